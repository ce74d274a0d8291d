// progress.cpp - the progress line of a compression: its text, fitted to the terminal, and its redraws.
#include "progress.h"

#include "platform.h"

#include <cstdio>

namespace {

// Redraws no more often than this.
constexpr uint32_t kRedrawMilliseconds = 200;
// Columns assumed when the terminal does not tell its width.
constexpr int kDefaultColumns = 80;

std::string SpeedText(double fraction, double elapsed, uint64_t input_size)
{
    if (fraction <= 0 || elapsed < 0.5)
        return "-- MiB/s";
    char text[32];
    snprintf(text, sizeof text, "%.1f MiB/s", fraction * (double)input_size / elapsed / 1048576.0);
    return text;
}

std::string TimeLeftText(double fraction, double elapsed)
{
    if (fraction <= 0 || elapsed < 0.5)
        return "--:-- left";
    double left = elapsed * (1 - fraction) / fraction;
    if (left > 359999)
        left = 359999;
    unsigned s = (unsigned)(left + 0.5);
    char text[32];
    if (s >= 3600)
        snprintf(text, sizeof text, "%u:%02u:%02u left", s / 3600, s / 60 % 60, s % 60);
    else
        snprintf(text, sizeof text, "%u:%02u left", s / 60, s % 60);
    return text;
}

// The last characters of name that fit in width, behind "...", cut at the
// start of a UTF-8 character.
std::string NameTail(const std::string &name, size_t width)
{
    if (name.size() <= width)
        return name;
    if (width <= 3)
        return "";
    size_t start = name.size() - (width - 3);
    while (start < name.size() && ((unsigned char)name[start] & 0xC0) == 0x80)
        start++;
    return "..." + name.substr(start);
}

} // namespace

std::string ProgressLine(const std::string &name, tessivane_phase phase, double fraction, double elapsed_seconds,
                         uint64_t input_size, int columns)
{
    size_t limit = columns > 1 ? (size_t)columns - 1 : 0;
    char percent[8];
    snprintf(percent, sizeof percent, "%d%%", (int)(fraction * 100));
    std::string state = std::string(phase == TESSIVANE_PHASE_BUILD ? "indexing " : "encoding ") + percent;
    std::string details[] = {SpeedText(fraction, elapsed_seconds, input_size),
                             TimeLeftText(fraction, elapsed_seconds)};
    // Drop the details from the right until the state fits with at least a
    // few characters of the name; then the name; then the phase.
    for (int kept = 2; kept >= 0; kept--) {
        std::string tail = ": " + state;
        for (int i = 0; i < kept; i++)
            tail += ", " + details[i];
        if (tail.size() + 8 <= limit)
            return NameTail(name, limit - tail.size()) + tail;
    }
    if (state.size() <= limit)
        return state;
    return std::string(percent).size() <= limit ? percent : "";
}

void ShowProgress(void *opaque, tessivane_phase phase, uint64_t done, uint64_t total)
{
    ProgressDisplay *d = (ProgressDisplay *)opaque;
    uint32_t now = (uint32_t)Platform_Milliseconds();
    if ((int)phase != d->phase) {
        d->phase = (int)phase;
        d->phase_start = now;
    } else if (now - d->last_draw < kRedrawMilliseconds) {
        return;
    }
    d->last_draw = now;
    int columns = Platform_TerminalColumns(d->fd);
    double fraction = total ? (double)done / (double)total : 0;
    std::string line = ProgressLine(d->name, phase, fraction > 1 ? 1 : fraction, (now - d->phase_start) / 1000.0,
                                    d->input_size, columns > 0 ? columns : kDefaultColumns);
    size_t length = line.size();
    // Blank what is left of a longer earlier line.
    if (length < d->drawn)
        line.append(d->drawn - length, ' ');
    // A signal that ends the process blanks the line: told before the line
    // is written, so that one arriving meanwhile blanks it all the same.
    Platform_BlankLineOnSignal(d->fd, (uint32_t)line.size());
    (void)Platform_WriteAll(d->fd, ("\r" + line).data(), line.size() + 1);
    d->drawn = length;
}

void ClearProgress(ProgressDisplay *d)
{
    if (d->phase < 0)
        return;
    std::string blank = "\r" + std::string(d->drawn, ' ') + "\r";
    (void)Platform_WriteAll(d->fd, blank.data(), blank.size());
    Platform_BlankLineOnSignal(d->fd, 0);
    d->drawn = 0;
    d->phase = -1;
}
