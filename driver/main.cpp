// main.cpp - the Tessivane program: everything happens in the driver library.
#include "driver.h"

int main(int argc, char **argv) { Tessivane_Main(argc, argv); }
