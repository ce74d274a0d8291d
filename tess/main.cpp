// main.cpp - the tess program: everything happens in the tess library.
#include "tess.h"

int main(int argc, char **argv) { return Tess_Main(argc, argv); }
