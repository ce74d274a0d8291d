// workers.cpp - the builder's team of threads: a run is published under a sequence number, its tasks claimed from a counter that names the run, and it ends when its tasks are done.
//
// The builder's parallel steps (sorting positions, the sweeps and moves of
// a pass's slot ranges, the roots' copies) are short and many, a few
// thousand per build, some of a few microseconds a task, so the threads
// are made once per build, and a run must cost little more than its tasks:
//
//  - A run ends when its last task is done, not when every thread has
//    looked in. A thread that wakes late finds the tasks taken and waits
//    for the next run; the caller never waits for it. (It used to wait for
//    all 14 to wake and check out, a millisecond or more a run on a busy
//    machine, and 240 runs of the roots' copies at 64 MiB spent most of
//    their time so.)
//  - A thread waits for the next run spinning (yielding the processor) for
//    SPIN_WAIT first, and the caller for the last tasks alike: the runs of
//    a pass follow one another within microseconds, and a thread asleep on
//    the condition variable takes far longer to wake. Only after that does
//    either sleep, and is woken.
//  - The run is a sequence number (odd while the caller writes the run's
//    job, context and task count, even once they are whole) and the task
//    counter names the run in its top bits: a thread reads the run, then
//    claims a task with a compare-and-swap that fails if the counter
//    belongs to another run. So a thread that read a run late, or read it
//    while the next was being written, runs no task of it, and each task
//    of a run is run exactly once, by a thread that read that run whole.
#include "workers.h"

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <new>
#include <system_error>
#include <thread>
#include <vector>

namespace {

// How long a thread spins for the next run, and the caller for a run's
// last tasks, before it sleeps.
constexpr std::chrono::microseconds SPIN_WAIT{500};
// The task counter: the run's number in the top bits, the next task below.
constexpr int TASK_BITS = 40;
constexpr uint64_t TASK_MASK = (uint64_t{1} << TASK_BITS) - 1;

} // namespace

struct WorkerTeam {
    std::vector<std::thread> threads;
    std::mutex mutex;
    std::condition_variable start; // a new run, or the end
    std::condition_variable done;  // the run's last task is done
    uint32_t sleeping = 0;         // team threads asleep on start
    bool caller_sleeping = false;  // the caller asleep on done
    bool ending = false;

    // The run: its sequence number (odd while being written), what it
    // runs, the counter of claimed tasks and the count of tasks done.
    std::atomic<uint64_t> sequence{0};
    std::atomic<WorkerJob> job{nullptr};
    std::atomic<void *> context{nullptr};
    std::atomic<uint64_t> tasks{0};
    std::atomic<uint64_t> claimed{0};
    std::atomic<uint64_t> finished{0};
};

namespace {

// The run under way as a thread read it whole.
struct Run {
    uint64_t sequence;
    WorkerJob job;
    void *context;
    uint64_t tasks;
};

// The run published after `seen`, if it is whole and there is one.
bool ReadRun(WorkerTeam *team, uint64_t seen, Run *run)
{
    const uint64_t sequence = team->sequence.load(std::memory_order_acquire);
    if (sequence == seen || sequence % 2 != 0)
        return false;
    run->job = team->job.load(std::memory_order_relaxed);
    run->context = team->context.load(std::memory_order_relaxed);
    run->tasks = team->tasks.load(std::memory_order_relaxed);
    std::atomic_thread_fence(std::memory_order_acquire);
    run->sequence = sequence;
    return team->sequence.load(std::memory_order_relaxed) == sequence;
}

// The run's number in the task counter.
uint64_t RunTag(uint64_t sequence)
{
    return (sequence / 2) << TASK_BITS;
}

// Claims and runs tasks of the run until none is left (or the counter
// belongs to another run); the thread that finishes the last one wakes a
// sleeping caller.
void TakeTasks(WorkerTeam *team, const Run &run, uint32_t worker)
{
    const uint64_t tag = RunTag(run.sequence);
    uint64_t claimed = team->claimed.load(std::memory_order_relaxed);
    for (;;) {
        if ((claimed & ~TASK_MASK) != tag || (claimed & TASK_MASK) >= run.tasks)
            return;
        if (!team->claimed.compare_exchange_weak(claimed, claimed + 1, std::memory_order_acquire,
                                                 std::memory_order_relaxed))
            continue;
        run.job(run.context, worker, claimed & TASK_MASK);
        if (team->finished.fetch_add(1, std::memory_order_acq_rel) + 1 == run.tasks) {
            std::lock_guard<std::mutex> lock(team->mutex);
            if (team->caller_sleeping)
                team->done.notify_one();
        }
        claimed = team->claimed.load(std::memory_order_relaxed);
    }
}

// The next run after `seen`: spun for, then slept for. False: the team ends.
bool WaitForRun(WorkerTeam *team, uint64_t seen, Run *run)
{
    const auto until = std::chrono::steady_clock::now() + SPIN_WAIT;
    while (std::chrono::steady_clock::now() < until) {
        if (ReadRun(team, seen, run))
            return true;
        std::this_thread::yield();
    }
    std::unique_lock<std::mutex> lock(team->mutex);
    for (;;) {
        if (team->ending)
            return false;
        if (ReadRun(team, seen, run))
            return true;
        team->sleeping++;
        team->start.wait(lock);
        team->sleeping--;
    }
}

void WorkerLoop(WorkerTeam *team, uint32_t worker)
{
    Run run{};
    while (WaitForRun(team, run.sequence, &run))
        TakeTasks(team, run, worker);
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
    const uint64_t sequence = team->sequence.load(std::memory_order_relaxed) + 2;
    team->sequence.store(sequence - 1, std::memory_order_relaxed);
    std::atomic_thread_fence(std::memory_order_release);
    team->job.store(job, std::memory_order_relaxed);
    team->context.store(context, std::memory_order_relaxed);
    team->tasks.store(tasks, std::memory_order_relaxed);
    team->finished.store(0, std::memory_order_relaxed);
    team->claimed.store(RunTag(sequence), std::memory_order_relaxed);
    team->sequence.store(sequence, std::memory_order_release);
    {
        std::lock_guard<std::mutex> lock(team->mutex);
        if (team->sleeping > 0)
            team->start.notify_all();
    }
    const Run run{sequence, job, context, tasks};
    TakeTasks(team, run, 0);
    const auto until = std::chrono::steady_clock::now() + SPIN_WAIT;
    while (team->finished.load(std::memory_order_acquire) < tasks && std::chrono::steady_clock::now() < until)
        std::this_thread::yield();
    if (team->finished.load(std::memory_order_acquire) < tasks) {
        std::unique_lock<std::mutex> lock(team->mutex);
        team->caller_sleeping = true;
        team->done.wait(lock, [&] { return team->finished.load(std::memory_order_acquire) >= tasks; });
        team->caller_sleeping = false;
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
