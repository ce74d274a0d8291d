// workers.cpp - the builder's team of threads: a generation counter under a mutex starts a run, a shared atomic counter deals out its tasks.
//
// The builder's parallel steps (sorting positions, the sweeps and moves of
// a pass's slot ranges) are short and many, a few thousand per build, so
// the threads are made once per build and sleep on a condition variable
// between runs. A run is published by bumping `generation`; every thread
// then takes task numbers from `next` until they are used up, and the last
// one to finish wakes the caller, which has been taking tasks too.
#include "workers.h"

#include <atomic>
#include <condition_variable>
#include <mutex>
#include <new>
#include <system_error>
#include <thread>
#include <vector>

struct WorkerTeam {
    std::vector<std::thread> threads;
    std::mutex mutex;
    std::condition_variable start; // a new generation, or the end
    std::condition_variable done;  // the last busy thread left the run
    uint64_t generation = 0;
    bool ending = false;
    uint32_t busy = 0; // team threads still in the current run

    // The current run.
    WorkerJob job = nullptr;
    void *context = nullptr;
    uint64_t tasks = 0;
    std::atomic<uint64_t> next{0};
};

namespace {

void TakeTasks(WorkerTeam *team, uint32_t worker)
{
    for (;;) {
        const uint64_t task = team->next.fetch_add(1, std::memory_order_relaxed);
        if (task >= team->tasks)
            return;
        team->job(team->context, worker, task);
    }
}

void WorkerLoop(WorkerTeam *team, uint32_t worker)
{
    uint64_t seen = 0;
    for (;;) {
        {
            std::unique_lock<std::mutex> lock(team->mutex);
            team->start.wait(lock, [&] { return team->ending || team->generation != seen; });
            if (team->ending)
                return;
            seen = team->generation;
        }
        TakeTasks(team, worker);
        std::lock_guard<std::mutex> lock(team->mutex);
        if (--team->busy == 0)
            team->done.notify_one();
    }
}

} // namespace

WorkerTeam *WorkerTeam_Create(uint32_t threads)
{
    WorkerTeam *team = new (std::nothrow) WorkerTeam;
    if (team == nullptr)
        return nullptr;
    for (uint32_t worker = 1; worker < threads; worker++) {
        try {
            team->threads.emplace_back(WorkerLoop, team, worker);
        } catch (const std::exception &) {
            break; // a smaller team computes the same
        }
    }
    return team;
}

uint32_t WorkerTeam_Size(const WorkerTeam *team)
{
    return (uint32_t)team->threads.size() + 1;
}

void WorkerTeam_Run(WorkerTeam *team, uint64_t tasks, WorkerJob job, void *context)
{
    team->job = job;
    team->context = context;
    team->tasks = tasks;
    team->next.store(0, std::memory_order_relaxed);
    if (!team->threads.empty()) {
        std::lock_guard<std::mutex> lock(team->mutex);
        team->busy = (uint32_t)team->threads.size();
        team->generation++;
        team->start.notify_all();
    }
    TakeTasks(team, 0);
    if (!team->threads.empty()) {
        std::unique_lock<std::mutex> lock(team->mutex);
        team->done.wait(lock, [&] { return team->busy == 0; });
    }
}

void WorkerTeam_Destroy(WorkerTeam *team)
{
    if (team == nullptr)
        return;
    {
        std::lock_guard<std::mutex> lock(team->mutex);
        team->ending = true;
        team->start.notify_all();
    }
    for (std::thread &thread : team->threads)
        thread.join();
    delete team;
}
