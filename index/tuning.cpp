// tuning.cpp - the tuning globals of the match index and its table of key lengths.
#include "index.h"

int32_t HashInBITS_GLOBAL = 24;
int32_t HashChunkSizeInBITS_GLOBAL = 24;
int32_t RAMpoolInKB_GLOBAL = 5120;
int32_t BSTorBtree = BTREES_INTERNAL;

// Order index -> key length. Not sorted: the builder runs the orders in this
// sequence and the match finder keeps one cursor per entry. 256 is never indexed.
const int32_t MatchLens[16] = {4, 6, 8, 10, 12, 14, 16, 18, 36, 64, 24, 28, 48, 56, 128, 256};

int64_t time1;
