// timer.h - the timer's main sequence: start a program, wait for it, report its times, memory and exit code.
#pragma once

#include <cstdio>

#include "child_run.h"

// The exit status when the child cannot be started, its end cannot be
// collected or the report cannot be written. Linux keeps only the low 8 bits
// of an exit status, so the timer's parent sees 999 as 231.
inline constexpr int TIMER_FAILURE_STATUS = 999;

// Runs argv[1] with argv[2..] and returns the timer's exit status. With no
// program named, prints the banner and the usage line and returns 0. A
// report that standard output cannot take is told on standard error.
int Timer_Main(int argc, char **argv);

// Everything the timer prints after its child has ended: the start failure,
// or the exit-code line, the report and its line breaks. Returns the timer's
// exit status: the child's exit code, or TIMER_FAILURE_STATUS.
int Timer_PrintOutcome(FILE *out, const ChildRun &run);
