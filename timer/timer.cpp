// timer.cpp - the timer's main sequence: start a program, wait for it, report its times, memory and exit code.
#include "timer.h"

#include "platform.h"
#include "report.h"

#include <cerrno>

int Timer_PrintOutcome(FILE *out, const ChildRun &run)
{
    if (!run.started) {
        fprintf(out, "\nCan't find program. Error code = %d\n", run.start_error);
        return TIMER_FAILURE_STATUS;
    }
    int status = TIMER_FAILURE_STATUS;
    if (run.collected) {
        status = run.exit_code;
        if (status != 0)
            fprintf(out, "\nExit code: %d\n", status);
    } else {
        fputs("\nGetExitCodeProcess error\n", out);
    }
    fputs("\n", out);
    Timer_PrintReport(out, run);
    fputs("\n", out);
    return status;
}

int Timer_Main(int argc, char **argv)
{
    if (argc <= 1) {
        Timer_PrintBannerAndUsage(stdout);
        return 0;
    }
    Platform_KeepWaitingThroughInterrupts();
    // The child writes to the same standard output; nothing of the timer's
    // may be left in its buffer to come out after the child's text.
    fflush(stdout);
    ChildRun run = Platform_RunChild(argv + 1);
    Platform_ReportBrokenPipeAsError();
    int status = Timer_PrintOutcome(stdout, run);
    if (fflush(stdout) != 0 || ferror(stdout)) {
        fprintf(stderr, "\nCan't write the report. Error code = %d\n", errno);
        return TIMER_FAILURE_STATUS;
    }
    return status;
}
