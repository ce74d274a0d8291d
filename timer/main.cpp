// main.cpp - the timer program: everything happens in the timer library.
#include "timer.h"

int main(int argc, char **argv) { return Timer_Main(argc, argv); }
