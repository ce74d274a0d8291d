// settings.cpp - the console output and the progress reports of a run, which go only where its settings say.
#include "settings.h"

#include <cstdarg>

void Console_Printf(FILE *console, const char *format, ...)
{
    if (console == nullptr)
        return;
    va_list arguments;
    va_start(arguments, format);
    vfprintf(console, format, arguments);
    va_end(arguments);
}

void Console_PutLine(FILE *console, const char *line)
{
    if (console == nullptr)
        return;
    fputs(line, console);
    fputc('\n', console);
}

void Console_Flush(FILE *console)
{
    if (console != nullptr)
        fflush(console);
}

void Settings_ReportProgress(const CompressionSettings *settings, TvPhase phase, uint64_t done, uint64_t total)
{
    if (settings->progress != nullptr)
        settings->progress(settings->progress_opaque, phase, done, total);
}
