// report_test.cpp - the timer's report without a child: line layout, arithmetic, and everything printed after the child ends.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>

#include <gtest/gtest.h>

#include "report.h"
#include "timer.h"

namespace {

// What a printing routine writes, as a string.
template <class Print> std::string Printed(Print print)
{
    char *data = nullptr;
    size_t size = 0;
    FILE *out = open_memstream(&data, &size);
    print(out);
    fclose(out);
    std::string text(data, size);
    free(data);
    return text;
}

struct LineCase {
    const char *label;
    uint64_t value;
    uint64_t total;
    const char *expected;
};

class ReportLine : public testing::TestWithParam<LineCase> {};

TEST_P(ReportLine, PrintsSecondsAndShare)
{
    const LineCase &c = GetParam();
    EXPECT_EQ(Printed([&](FILE *out) { Timer_PrintReportLine(out, c.label, c.value, c.total); }), c.expected);
}

INSTANTIATE_TEST_SUITE_P(
    Table, ReportLine,
    testing::Values(
        // The worked example: kernel, user, process and global time.
        LineCase{"Kernel  Time", 156250, 12600000, "\nKernel  Time =     0.015 =    1%"},
        LineCase{"User    Time", 12343750, 12600000, "\nUser    Time =     1.234 =   97%"},
        LineCase{"Process Time", 12500000, 12600000, "\nProcess Time =     1.250 =   99%"},
        LineCase{"Global  Time", 12600000, 12600000, "\nGlobal  Time =     1.260 =  100%"},
        // A total of 0 gives 0%, whatever the value.
        LineCase{"Global  Time", 0, 0, "\nGlobal  Time =     0.000 =    0%"},
        LineCase{"Kernel  Time", 5000000, 0, "\nKernel  Time =     0.500 =    0%"},
        // Above 100% the field keeps its width.
        LineCase{"Process Time", 25000000, 10000000, "\nProcess Time =     2.500 =  250%"},
        // Milliseconds are truncated: 0.9999999 s is 0.999, not 1.000.
        LineCase{"User    Time", 9999999, 9999999, "\nUser    Time =     0.999 =  100%"},
        // 2^56 itself is not halved; 100 × 2^56 still fits.
        LineCase{"Global  Time", uint64_t(1) << 56, uint64_t(1) << 56, "\nGlobal  Time =7205759403.792 =  100%"},
        // Above 2^56 value and total are halved together until value × 100 fits.
        LineCase{"Process Time", uint64_t(1) << 60, uint64_t(1) << 61, "\nProcess Time =115292150460.684 =   50%"},
        LineCase{"Process Time", uint64_t(1) << 58, uint64_t(1) << 56, "\nProcess Time =28823037615.171 =  400%"},
        LineCase{"Global  Time", UINT64_MAX, UINT64_MAX, "\nGlobal  Time =1844674407370.955 =  100%"},
        // A total that halves to 0 before the value fits gives 0%.
        LineCase{"Kernel  Time", uint64_t(1) << 57, 1, "\nKernel  Time =14411518807.585 =    0%"}));

struct MemoryCase {
    uint64_t bytes;
    const char *expected;
};

class MemoryFigure : public testing::TestWithParam<MemoryCase> {};

TEST_P(MemoryFigure, RoundsUpToWholeMegabytes)
{
    const MemoryCase &c = GetParam();
    EXPECT_EQ(Printed([&](FILE *out) { Timer_PrintMemoryFigure(out, "Physical Memory", c.bytes); }), c.expected);
}

INSTANTIATE_TEST_SUITE_P(Table, MemoryFigure,
                         testing::Values(MemoryCase{0, "    Physical Memory =      0 MB"},
                                         MemoryCase{1, "    Physical Memory =      1 MB"},
                                         MemoryCase{1048576, "    Physical Memory =      1 MB"},
                                         MemoryCase{1048577, "    Physical Memory =      2 MB"},
                                         MemoryCase{10485761, "    Physical Memory =     11 MB"},
                                         // No wrap near the 64-bit limit.
                                         MemoryCase{UINT64_MAX, "    Physical Memory =17592186044416 MB"}));

// The worked example's run: 0.015 s kernel, 1.234 s user, 1.260 s global.
ChildRun ExampleRun()
{
    ChildRun run;
    run.started = true;
    run.collected = true;
    run.exit_code = 0;
    run.kernel_time = 156250;
    run.user_time = 12343750;
    run.global_time = 12600000;
    run.memory_known = true;
    run.peak_virtual_bytes = 10485761;
    run.peak_resident_bytes = 5000000;
    return run;
}

// What the timer prints after its child has ended, and the status it exits with.
struct Printout {
    std::string text;
    int status;
};

Printout Outcome(const ChildRun &run)
{
    int status = -1;
    std::string text = Printed([&](FILE *out) { status = Timer_PrintOutcome(out, run); });
    return {text, status};
}

TEST(Outcome, WorkedExampleWithEveryBlank)
{
    Printout p = Outcome(ExampleRun());
    EXPECT_EQ(p.text, "\n"
                      "\nKernel  Time =     0.015 =    1%"
                      "\nUser    Time =     1.234 =   97%"
                      "\nProcess Time =     1.250 =   99%    Virtual  Memory =     11 MB"
                      "\nGlobal  Time =     1.260 =  100%    Physical Memory =      5 MB"
                      "\n");
    EXPECT_EQ(p.status, 0);
}

TEST(Outcome, NonZeroExitCodeComesFirstAndBecomesTheStatus)
{
    ChildRun run = ExampleRun();
    run.exit_code = 143;
    Printout p = Outcome(run);
    EXPECT_EQ(p.text, "\nExit code: 143\n" + Outcome(ExampleRun()).text);
    EXPECT_EQ(p.status, 143);
}

TEST(Outcome, UnknownMemoryLeavesBothFiguresOut)
{
    ChildRun run = ExampleRun();
    run.memory_known = false;
    Printout p = Outcome(run);
    EXPECT_EQ(p.text, "\n"
                      "\nKernel  Time =     0.015 =    1%"
                      "\nUser    Time =     1.234 =   97%"
                      "\nProcess Time =     1.250 =   99%"
                      "\nGlobal  Time =     1.260 =  100%"
                      "\n");
    EXPECT_EQ(p.status, 0);
}

TEST(Outcome, FailedStartPrintsTheErrorAndNothingElse)
{
    ChildRun run;
    run.start_error = 2;
    Printout p = Outcome(run);
    EXPECT_EQ(p.text, "\nCan't find program. Error code = 2\n");
    EXPECT_EQ(p.status, 999);
}

TEST(Outcome, UncollectedEndReportsTheWallClockAlone)
{
    ChildRun run = ExampleRun();
    run.collected = false;
    Printout p = Outcome(run);
    EXPECT_EQ(p.text, "\nGetExitCodeProcess error\n"
                      "\n"
                      "\nGlobal Time  =     1.260 =  100%"
                      "\n");
    EXPECT_EQ(p.status, 999);
}

} // namespace
