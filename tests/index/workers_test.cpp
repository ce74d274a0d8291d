// workers_test.cpp - the builder's team of threads: every task of every run exactly once, by a worker of the team, and done when the run returns, whether the threads spin for the next run or sleep.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>
#include <vector>

#include "workers.h"

namespace {

// One run's record: how often each task ran, and by which workers.
struct Tally {
    std::vector<std::atomic<uint32_t>> runs;
    std::atomic<uint32_t> bad_worker{0};
    uint32_t size = 0;
    explicit Tally(uint64_t tasks) : runs(tasks) {}
};

void CountTask(void *context, uint32_t worker, uint64_t task)
{
    Tally *tally = (Tally *)context;
    if (worker >= tally->size)
        tally->bad_worker++;
    tally->runs[task].fetch_add(1, std::memory_order_relaxed);
}

// The same with a task that takes a while, so that threads are still
// working when others find the tasks taken.
void SlowTask(void *context, uint32_t worker, uint64_t task)
{
    if (task % 7 == 0)
        std::this_thread::sleep_for(std::chrono::microseconds(200));
    CountTask(context, worker, task);
}

struct TeamCase {
    uint32_t threads;
    uint64_t tasks;
    int runs;
    int pause_every; // a pause longer than the threads spin after every n-th run (0: none)
};

class WorkerTeamTest : public testing::TestWithParam<TeamCase> {};

TEST_P(WorkerTeamTest, EveryTaskRunsOnceAndIsDoneWhenTheRunReturns)
{
    const TeamCase c = GetParam();
    WorkerTeam *team = WorkerTeam_Create(c.threads);
    ASSERT_NE(team, nullptr);
    const uint32_t size = WorkerTeam_Size(team);
    EXPECT_GE(size, 1u);
    EXPECT_LE(size, c.threads > 0 ? c.threads : 1u);
    for (int r = 0; r < c.runs; r++) {
        // Each run has its own context and a task count of its own, so a
        // task of one run taken under another's would show.
        const uint64_t tasks = c.tasks + (uint64_t)(r % 3);
        Tally tally(tasks);
        tally.size = size;
        WorkerTeam_Run(team, tasks, r % 2 == 0 ? CountTask : SlowTask, &tally);
        uint64_t wrong = 0;
        for (uint64_t t = 0; t < tasks; t++)
            wrong += tally.runs[t].load() != 1;
        ASSERT_EQ(wrong, 0u) << "run " << r;
        ASSERT_EQ(tally.bad_worker.load(), 0u) << "run " << r;
        if (c.pause_every > 0 && r % c.pause_every == 0)
            std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    WorkerTeam_Destroy(team);
}

INSTANTIATE_TEST_SUITE_P(Teams, WorkerTeamTest,
                         testing::Values(TeamCase{1, 5, 50, 0}, TeamCase{2, 0, 300, 7}, TeamCase{4, 1, 2000, 0},
                                         TeamCase{4, 3, 500, 5}, TeamCase{16, 2, 2000, 0},
                                         TeamCase{16, 500, 200, 3}, TeamCase{16, 15, 300, 1}));

} // namespace
