// console.h - number-to-text routines and the content checksum behind every console message.
#pragma once

#include <cstdint>

// The five shared result buffers. A message that shows several formatted
// numbers takes each from its own buffer; a result is valid only until the
// next call on the same buffer.
extern char llTOaDigits[27];
extern char llTOaDigits2[27];
extern char llTOaDigits3[27];
extern char llTOaDigits4[27];
extern char llTOaDigits5[27];

// Each routine writes into a 27-byte buffer (text at indexes 0..25, NUL at
// 26) and may use the buffer's start as scratch.

// Decimal digits without leading zeros, a comma between groups of three
// (1,234,567). Returns buffer + 26 - length.
char *_ui64toaTAVUcomma(uint64_t value, char *buffer, unsigned radix);

// Always 26 characters, 20 zero-padded digit positions in groups of three
// (dd,ddd,ddd,ddd,ddd,ddd,ddd). Returns the buffer; callers print a tail.
char *_ui64toaTAVUzerocomma(uint64_t value, char *buffer, unsigned radix);

// Always 26 characters, 21 zero-padded digit positions in groups of four
// (d,dddd,dddd,dddd,dddd,dddd). With radix 16 the tail from index 17 is the
// low 32 bits as hhhh,hhhh. Returns the buffer.
char *_ui64toaTAVUzerocomma4(uint64_t value, char *buffer, unsigned radix);

// The 32-bit content checksum of length bytes at data. Reads exactly length
// bytes (none for length 0); any alignment.
uint32_t FNV1A_Hash_VorlaineTRIAD(const uint8_t *data, uint64_t length);
