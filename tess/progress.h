// progress.h - the one-line progress display of a compression, on a terminal.
//
// The library reports the fraction done of each phase (the index build, then
// the encoding); the display redraws one line on standard error at most five
// times a second, with the phase, its percentage, the speed in input bytes
// and the time the phase has left. The line is fitted to the terminal's
// width, read again at every redraw so that a resized window is followed,
// and never reaches its last column, so that no terminal wraps it. Clearing
// it leaves the cursor at the start of an empty line; a signal that ends the
// process (SIGINT, SIGTERM, SIGHUP) clears it too, through the platform's
// termination handler.
#pragma once

#include "tessivane.h"

#include <cstdint>
#include <string>

// The line for a phase at fraction (0..1) after elapsed seconds, for an
// input of input_size bytes, fitted into columns - 1 characters (a name
// too long keeps its end behind "..."). Speed and time left show as "--"
// until they can be told.
std::string ProgressLine(const std::string &name, tessivane_phase phase, double fraction, double elapsed_seconds,
                         uint64_t input_size, int columns);

struct ProgressDisplay {
    int fd = 2;            // the terminal
    std::string name;      // the input, as shown
    uint64_t input_size = 0;
    int phase = -1;        // the phase being shown, -1 before the first report
    uint32_t phase_start = 0, last_draw = 0; // Platform_Milliseconds() at those moments
    size_t drawn = 0;      // characters of the line on screen
};

// The library's progress callback; opaque is a ProgressDisplay.
void ShowProgress(void *opaque, tessivane_phase phase, uint64_t done, uint64_t total);
// Blanks the line and returns the cursor to its start.
void ClearProgress(ProgressDisplay *display);
