// report.h - the timer's console texts: banner, usage, the report lines and the memory figures.
//
// Pure formatting: every routine writes to the stream it is given and reads
// nothing else, so the whole report can be checked without starting a child.
#pragma once

#include <cstdint>
#include <cstdio>

#include "child_run.h"

// The banner line, then the usage line.
void Timer_PrintBannerAndUsage(FILE *out);

// (value × 100) div total, truncated; 0 when total is 0. Both are halved
// together while value exceeds 2^56, so that value × 100 fits in 64 bits.
uint64_t Timer_Percentage(uint64_t value, uint64_t total);

// Bytes rounded up to whole MB (units of 2^20 bytes).
uint64_t Timer_WholeMB(uint64_t bytes);

// One report line: a line break, the 12-character label, the value in seconds
// with truncated milliseconds, and its share of total.
void Timer_PrintReportLine(FILE *out, const char *label, uint64_t value, uint64_t total);

// One memory figure, appended to the current report line.
void Timer_PrintMemoryFigure(FILE *out, const char *label, uint64_t bytes);

// The report proper: kernel, user, process and global time with the memory
// figures when the child's end was collected, otherwise the single line
// "Global Time " from the wall-clock time alone.
void Timer_PrintReport(FILE *out, const ChildRun &run);
