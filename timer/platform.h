// platform.h - the operating-system calls of timer, in one place.
//
// The rest of the timer is portable C++ that prints a ChildRun; this layer
// starts the child, waits for it and fills the record, on Linux:
// - the child is argv[0] searched on PATH with argv unchanged (no shell, no
//   joined command line), in the timer's environment, working directory and
//   standard streams;
// - kernel and user time come from the child's resource usage at its end,
//   the global time from a monotonic clock around the start and the wait;
// - "Virtual  Memory" and "Physical Memory" are the child's peak virtual size
//   (VmPeak) and peak resident set (VmHWM), both of the child itself (not of
//   its descendants). They exist only while the child does, so the child is
//   traced and stopped at its exit for the moment of reading.
#pragma once

#include "child_run.h"

// Ctrl-C and Ctrl-\ go to the whole foreground group; the timer ignores
// SIGINT and SIGQUIT so that it keeps waiting while the child decides for
// itself. The child is started with the handling the timer itself started
// with. An inherited "ignore" for SIGCHLD is reset to the default: under it
// an untraced child is reaped unseen, and its end could not be collected.
void Platform_KeepWaitingThroughInterrupts();

// Starts argv[0] with argv (NULL-terminated), waits for its end and returns
// what was learnt. Never returns with the child still running.
ChildRun Platform_RunChild(char *const argv[]);

// A write to a closed pipe reports EPIPE instead of ending the timer. Called
// once the child has ended: it would inherit the ignored signal.
void Platform_ReportBrokenPipeAsError();
