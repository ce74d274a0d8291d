// PLACEHOLDER until the compression run lands.
#include "driver.h"
#include <cstdlib>
void RunCompression(FILE *, uint64_t, int, char **) { exit(13); }
