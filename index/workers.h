// workers.h - a team of threads that runs the builder's parallel steps: one job over numbered tasks, taken in turn.
#pragma once

#include <cstdint>

// A job: do task number `task` as worker `worker` (0 is the calling
// thread, 1 .. size - 1 the team's own threads). Tasks of one run may run
// in any order and at the same time, each exactly once.
typedef void (*WorkerJob)(void *context, uint32_t worker, uint64_t task);

struct WorkerTeam;

// A team of `threads` workers, the calling thread included; threads <= 1
// gives a team of the caller alone, which starts no thread. When the system
// refuses a thread the team is smaller: nothing that a team computes
// depends on its size. nullptr only when memory is denied.
WorkerTeam *WorkerTeam_Create(uint32_t threads);
uint32_t WorkerTeam_Size(const WorkerTeam *team);
// Runs tasks 0 .. tasks - 1 of job and returns once all are done. The
// workers take the next task number from a shared counter, so long and
// short tasks even out; the caller works along.
void WorkerTeam_Run(WorkerTeam *team, uint64_t tasks, WorkerJob job, void *context);
// Ends the team's threads and frees it (nullptr is ignored).
void WorkerTeam_Destroy(WorkerTeam *team);
