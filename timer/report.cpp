// report.cpp - the timer's console texts: banner, usage, the report lines and the memory figures.
#include "report.h"

#include <cinttypes>

// Turns a ChildRun into text, with times counted in 100 ns units. Timer_PrintReport picks the
// lines, and each starts with its line break and stays open at the end, so a memory figure can
// follow on the same line.
static constexpr uint64_t kUnitsPerMillisecond = kUnitsPerSecond / 1000;
// Above this, value × 100 could overflow 64 bits.
static constexpr uint64_t kPercentageLimit = uint64_t(1) << 56;

void Timer_PrintBannerAndUsage(FILE *out)
{
    fputs("Timer 14.00 : times and peak memory of a child program : 2014-01-04\n", out);
    fputs("Usage: timer program [parameter1] [parameter2] ...\n", out);
}

uint64_t Timer_Percentage(uint64_t value, uint64_t total)
{
    while (value > kPercentageLimit) {
        value >>= 1;
        total >>= 1;
    }
    // Tested after the halving, which can shift a small total down to 0.
    return total == 0 ? 0 : value * 100 / total;
}

uint64_t Timer_WholeMB(uint64_t bytes)
{
    // The same as (bytes + 0xFFFFF) >> 20, without the wrap for byte counts
    // within 2^20 of the 64-bit limit.
    return (bytes >> 20) + ((bytes & 0xFFFFF) != 0);
}

void Timer_PrintReportLine(FILE *out, const char *label, uint64_t value, uint64_t total)
{
    fprintf(out, "\n%s", label);
    // 12345678 units print as 1.234: the remainder 2345678 div 10000 gives 234, cut rather than
    // rounded.
    fprintf(out, " =%6" PRIu64 ".%03u", value / kUnitsPerSecond,
            (unsigned)(value % kUnitsPerSecond / kUnitsPerMillisecond));
    fprintf(out, " =%5" PRIu64 "%%", Timer_Percentage(value, total));
}

void Timer_PrintMemoryFigure(FILE *out, const char *label, uint64_t bytes)
{
    fprintf(out, "    %s =%7" PRIu64 " MB", label, Timer_WholeMB(bytes));
}

void Timer_PrintReport(FILE *out, const ChildRun &run)
{
    // Without a collected end the kernel and user times were never filled in.
    if (!run.collected) {
        Timer_PrintReportLine(out, "Global Time ", run.global_time, run.global_time);
        return;
    }
    Timer_PrintReportLine(out, "Kernel  Time", run.kernel_time, run.global_time);
    Timer_PrintReportLine(out, "User    Time", run.user_time, run.global_time);
    // Can exceed 100% when threads run in parallel: 3 s of processor time in 2 s gives 150%.
    Timer_PrintReportLine(out, "Process Time", run.kernel_time + run.user_time, run.global_time);
    if (run.memory_known)
        Timer_PrintMemoryFigure(out, "Virtual  Memory", run.peak_virtual_bytes);
    Timer_PrintReportLine(out, "Global  Time", run.global_time, run.global_time);
    // Must directly follow the Global line it extends.
    if (run.memory_known)
        Timer_PrintMemoryFigure(out, "Physical Memory", run.peak_resident_bytes);
}
