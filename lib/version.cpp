// version.cpp - the version of the library linked at run time.
#include "tessivane.h"

const char *tessivane_version(void)
{
    return TESSIVANE_VERSION_STRING;
}

unsigned tessivane_version_number(void)
{
    return TESSIVANE_VERSION_NUMBER;
}
