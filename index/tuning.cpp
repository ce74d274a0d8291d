// tuning.cpp - the table of key lengths of the match index.
#include "index.h"

// Order index -> key length. Not sorted: the builder runs the orders in this
// sequence and the match finder keeps one cursor per entry. 256 is never indexed.
const int32_t MatchLens[16] = {4, 6, 8, 10, 12, 14, 16, 18, 36, 64, 24, 28, 48, 56, 128, 256};
