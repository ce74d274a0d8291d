// PLACEHOLDER until the driver lands.
#include "driver.h"
#include <cstdlib>
void Tessivane_Main(int, char **) { exit(13); }
