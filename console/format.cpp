// format.cpp - thousands-separated and fixed-width zero-padded number texts.
#include "console.h"

char llTOaDigits[27];
char llTOaDigits2[27];
char llTOaDigits3[27];
char llTOaDigits4[27];
char llTOaDigits5[27];

// First stage of every routine: the digit string, most significant first,
// from index 0, with a NUL behind it and another at index 26. Returns the
// index of the last digit.
static int WriteDigitString(uint64_t value, char *buffer, unsigned radix)
{
    int n = 0;
    do {
        unsigned digit = (unsigned)(value % radix);
        buffer[n++] = (char)(digit < 10 ? '0' + digit : 'a' + (digit - 10));
        value /= radix;
    } while (value != 0);
    buffer[n] = '\0';
    for (int i = 0, j = n - 1; i < j; i++, j--) {
        char t = buffer[i];
        buffer[i] = buffer[j];
        buffer[j] = t;
    }
    buffer[26] = '\0';
    return n - 1;
}

char *_ui64toaTAVUcomma(uint64_t value, char *buffer, unsigned radix)
{
    int src = WriteDigitString(value, buffer, radix);
    // Right to left, the destination never left of the source: no digit is
    // overwritten before it is read.
    int dst = 25;
    int count = 0;
    for (;;) {
        buffer[dst] = buffer[src];
        count++;
        if (src == 0)
            return buffer + dst;
        src--;
        dst--;
        if (count % 3 == 0)
            buffer[dst--] = ',';
    }
}

// Second stage of the fixed-width routines: 26 positions from index 25
// leftwards, digits of the digit string then '0', a comma after every group.
static char *FillZeroPadded(uint64_t value, char *buffer, unsigned radix, int group)
{
    char digits[27];
    int src = WriteDigitString(value, digits, radix);
    int count = 0;
    for (int dst = 25; dst >= 0; dst--) {
        if (count == group) {
            buffer[dst] = ',';
            count = 0;
            continue;
        }
        buffer[dst] = src >= 0 ? digits[src--] : '0';
        count++;
    }
    buffer[26] = '\0';
    return buffer;
}

char *_ui64toaTAVUzerocomma(uint64_t value, char *buffer, unsigned radix)
{
    return FillZeroPadded(value, buffer, radix, 3);
}

char *_ui64toaTAVUzerocomma4(uint64_t value, char *buffer, unsigned radix)
{
    return FillZeroPadded(value, buffer, radix, 4);
}
