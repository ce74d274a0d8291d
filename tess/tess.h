// tess.h - the tess program: a conventional command line over the Tessivane library.
#pragma once

// Exit status of tess.
enum { TESS_EXIT_OK = 0, TESS_EXIT_FAILED = 1, TESS_EXIT_USAGE = 2 };

// The whole program: parses the command line, runs every input, returns the exit status.
int Tess_Main(int argc, char **argv);
