// timer_program_test.cpp - the built timer on real children: texts, exit statuses, arguments, signals, times and memory.
#include <regex>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "run_program.h"

namespace {

RunResult Timer(const std::vector<std::string> &child)
{
    std::vector<std::string> argv = {TIMER_BIN};
    argv.insert(argv.end(), child.begin(), child.end());
    return RunProgram(argv);
}

// A right-aligned number filling a field of exactly `width` characters, then `tail`.
std::string Field(int width, const std::string &tail)
{
    return "(?= *[0-9]+" + tail + ")[ 0-9]{" + std::to_string(width) + "}" + tail;
}

std::string TimeLine(const std::string &label) { return "\n" + label + " =" + Field(6, "\\.") + "[0-9]{3} =" + Field(5, "%"); }

std::string MemoryFigure(const std::string &label) { return "    " + label + " =" + Field(7, " MB"); }

// The report with every blank in place and only the digits left open.
const std::regex kReportWithMemory("\n" + TimeLine("Kernel  Time") + TimeLine("User    Time") + TimeLine("Process Time") +
                                   MemoryFigure("Virtual  Memory") + TimeLine("Global  Time") +
                                   MemoryFigure("Physical Memory") + "\n");
const std::regex kReportWithoutMemory("\n" + TimeLine("Kernel  Time") + TimeLine("User    Time") +
                                      TimeLine("Process Time") + TimeLine("Global  Time") + "\n");

struct TimeFigure {
    double seconds;
    long percent;
};

TimeFigure TimeOf(const std::string &report, const std::string &label)
{
    std::smatch m;
    if (!std::regex_search(report, m, std::regex("\n" + label + " = *([0-9]+\\.[0-9]{3}) = *([0-9]+)%")))
        ADD_FAILURE() << "no " << label << " line in:\n" << report;
    return m.empty() ? TimeFigure{-1, -1} : TimeFigure{std::stod(m[1]), std::stol(m[2])};
}

long MegabytesOf(const std::string &report, const std::string &label)
{
    std::smatch m;
    if (!std::regex_search(report, m, std::regex(label + " = *([0-9]+) MB")))
        ADD_FAILURE() << "no " << label << " figure in:\n" << report;
    return m.empty() ? -1 : std::stol(m[1]);
}

// What the child printed and the exit-code line come first: checks that they
// are exactly `head`, and that the rest is the report.
void ExpectHeadThenReport(const std::string &out, const std::string &head, const std::regex &report)
{
    ASSERT_EQ(out.substr(0, head.size()), head) << out;
    EXPECT_TRUE(std::regex_match(out.substr(head.size()), report)) << out;
}

TEST(TimerProgram, NoArgumentsPrintsBannerAndUsage)
{
    RunResult r = RunProgram({TIMER_BIN});
    EXPECT_EQ(r.out, "Timer 14.00 : times and peak memory of a child program : 2014-01-04\n"
                     "Usage: timer program [parameter1] [parameter2] ...\n");
    EXPECT_EQ(r.err, "");
    EXPECT_EQ(r.exit_code, 0);
}

TEST(TimerProgram, CleanExitGivesTheBareReport)
{
    RunResult r = Timer({"true"});
    EXPECT_TRUE(std::regex_match(r.out, kReportWithMemory)) << r.out;
    EXPECT_EQ(r.exit_code, 0);
}

TEST(TimerProgram, ExitCodeLineFollowsTheChildsOutput)
{
    RunResult r = Timer({"sh", "-c", "echo hello; exit 3"});
    ExpectHeadThenReport(r.out, "hello\n\nExit code: 3\n", kReportWithMemory);
    EXPECT_EQ(r.exit_code, 3);
}

struct StartFailure {
    const char *program;
    int error;
};

class UnstartableChild : public testing::TestWithParam<StartFailure> {};

// 999 does not fit an 8-bit exit status; the parent sees 999 mod 256.
TEST_P(UnstartableChild, PrintsTheErrnoAndExits231)
{
    RunResult r = Timer({GetParam().program, "argument"});
    EXPECT_EQ(r.out, "\nCan't find program. Error code = " + std::to_string(GetParam().error) + "\n");
    EXPECT_EQ(r.exit_code, 231);
}

INSTANTIATE_TEST_SUITE_P(Table, UnstartableChild,
                         testing::Values(StartFailure{"timer-test-no-such-program", 2}, // ENOENT
                                         StartFailure{"/", 13}));                       // EACCES: a directory

TEST(TimerProgram, ChildKilledBySignalReports128PlusSignal)
{
    RunResult r = Timer({"sh", "-c", "kill -TERM $$"});
    ExpectHeadThenReport(r.out, "\nExit code: 143\n", kReportWithMemory);
    EXPECT_EQ(r.exit_code, 143);
}

TEST(TimerProgram, SignalsReachTheChildsHandlers)
{
    RunResult r = Timer({"sh", "-c", "trap 'echo caught' USR1; kill -USR1 $$; echo after"});
    ExpectHeadThenReport(r.out, "caught\nafter\n", kReportWithMemory);
    EXPECT_EQ(r.exit_code, 0);
}

TEST(TimerProgram, StoppedChildStaysStoppedUntilContinued)
{
    // The background job prints, then continues the stopped shell; "resumed"
    // after "continuing" shows the shell did not run on by itself. The second
    // of sleep leaves a loaded machine time to stop the shell first: a stop
    // after the continue would leave it stopped for good.
    RunResult r = Timer({"sh", "-c", "(sleep 1; echo continuing; kill -CONT $$) & kill -STOP $$; echo resumed"});
    ExpectHeadThenReport(r.out, "continuing\nresumed\n", kReportWithMemory);
    EXPECT_EQ(r.exit_code, 0);
}

TEST(TimerProgram, InterruptsToTheTimerDoNotEndIt)
{
    // The child's parent is the timer.
    RunResult r = Timer({"sh", "-c", "kill -INT $PPID; kill -QUIT $PPID; sleep 0.1; echo alive"});
    ExpectHeadThenReport(r.out, "alive\n", kReportWithMemory);
    EXPECT_EQ(r.exit_code, 0);
}

TEST(TimerProgram, ChildKeepsTheDefaultInterruptHandling)
{
    RunResult r = Timer({"sh", "-c", "kill -INT $$; echo survived"});
    ExpectHeadThenReport(r.out, "\nExit code: 130\n", kReportWithMemory);
    EXPECT_EQ(r.exit_code, 130);
}

TEST(TimerProgram, ArgumentsArriveUnchanged)
{
    RunResult r = Timer({TIMER_TEST_CHILD, "print-args", "two words", "\"double\"", "'single'", "a;b", "$HOME", "",
                         "back\\slash", "tab\there", "  "});
    ExpectHeadThenReport(r.out, "[two words]\n[\"double\"]\n['single']\n[a;b]\n[$HOME]\n[]\n[back\\slash]\n[tab\there]\n[  ]\n",
                         kReportWithMemory);
    EXPECT_EQ(r.exit_code, 0);
}

TEST(TimerProgram, PeakResidentSetOfATouchedBlock)
{
    RunResult r = Timer({TIMER_TEST_CHILD, "touch-mb", "200"});
    ASSERT_TRUE(std::regex_match(r.out, kReportWithMemory)) << r.out;
    long physical = MegabytesOf(r.out, "Physical Memory");
    EXPECT_GE(physical, 190);
    EXPECT_LE(physical, 260);
    EXPECT_GE(MegabytesOf(r.out, "Virtual  Memory"), physical);
    EXPECT_EQ(r.exit_code, 0);
}

// A shell that forks the toucher: both figures are the shell's own, not one
// the shell's and the other its child's.
TEST(TimerProgram, BothMemoryFiguresDescribeTheDirectChild)
{
    RunResult r = Timer({"sh", "-c", "\"$0\" touch-mb 100; exit 0", TIMER_TEST_CHILD});
    ASSERT_TRUE(std::regex_match(r.out, kReportWithMemory)) << r.out;
    long physical = MegabytesOf(r.out, "Physical Memory");
    EXPECT_LE(physical, MegabytesOf(r.out, "Virtual  Memory"));
    EXPECT_LT(physical, 50);
    EXPECT_EQ(r.exit_code, 0);
}

TEST(TimerProgram, AReportThatCannotBeWrittenIsAFailure)
{
    RunOptions full;
    full.stdout_path = "/dev/full";
    RunResult r = RunProgram({TIMER_BIN, "true"}, full);
    EXPECT_EQ(r.err, "\nCan't write the report. Error code = 28\n"); // ENOSPC
    EXPECT_EQ(r.exit_code, 231);
}

TEST(TimerProgram, BusyChildSpendsItsTimeInUserMode)
{
    RunResult r = Timer({TIMER_TEST_CHILD, "spin-ms", "300"});
    ASSERT_TRUE(std::regex_match(r.out, kReportWithMemory)) << r.out;
    TimeFigure user = TimeOf(r.out, "User    Time");
    TimeFigure process = TimeOf(r.out, "Process Time");
    TimeFigure global = TimeOf(r.out, "Global  Time");
    EXPECT_GE(process.seconds, 0.3);
    EXPECT_GE(user.seconds, 0.9 * process.seconds);
    EXPECT_LE(process.seconds, global.seconds);
    // How much of the wall time the child got depends on the machine's load
    // (tests run in parallel), so the share is checked against the printed
    // times, not against a fixed figure.
    double share = 100.0 * user.seconds / global.seconds;
    EXPECT_NEAR((double)user.percent, share, 1.5);
    EXPECT_EQ(global.percent, 100);
}

TEST(TimerProgram, WithoutPtraceTheMemoryFiguresAreLeftOut)
{
    RunResult r = RunProgram({TIMER_TEST_CHILD, "deny-ptrace", TIMER_BIN, "sh", "-c", "exit 5"});
    ExpectHeadThenReport(r.out, "\nExit code: 5\n", kReportWithoutMemory);
    EXPECT_EQ(r.exit_code, 5);
}

TEST(TimerProgram, InheritedIgnoredSigchldDoesNotLoseTheChildsEnd)
{
    // Only an untraced child is reaped unseen under an ignored SIGCHLD.
    RunResult r = RunProgram(
        {TIMER_TEST_CHILD, "ignore-sigchld", TIMER_TEST_CHILD, "deny-ptrace", TIMER_BIN, "sh", "-c", "exit 4"});
    ExpectHeadThenReport(r.out, "\nExit code: 4\n", kReportWithoutMemory);
    EXPECT_EQ(r.exit_code, 4);
}

} // namespace
