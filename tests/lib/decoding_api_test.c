/* decoding_api_test.c - the decoding calls of tessivane.h, from C, in a program that links only the decoder.
 *
 * Its build links the objects of the decoding calls and of the decoder and
 * nothing else: if decoding needed the index or the platform layer, this
 * program would not link. It decodes a few hand-made streams, checks every
 * stream error code, the bounds, the growing output of
 * tessivane_decompress_alloc, NULL pointers, and that every error code has
 * a text of its own. */
#include "tessivane.h"

#include <stdio.h>
#include <stdlib.h>
#include <string.h>

static int failures;

#define CHECK(cond)                                                          \
    do {                                                                     \
        if (!(cond)) {                                                       \
            fprintf(stderr, "%s:%d: CHECK failed: %s\n", __FILE__, __LINE__, #cond); \
            failures++;                                                      \
        }                                                                    \
    } while (0)

/* "abcdefghijklmnop" twice: two full runs, a run of two, a 16-byte match from 16 back. */
static const unsigned char kTwice[] = {0x73, 'a', 'b', 'c', 'd', 'e', 'f', 'g', 0x73, 'h', 'i', 'j', 'k', 'l',
                                       'm', 'n', 0x23, 'o', 'p', 0x02, 0x01};
static const char kTwiceText[] = "abcdefghijklmnopabcdefghijklmnop";

/* Writes literal runs of the n bytes at text into out; returns the bytes written. */
static size_t WriteLiterals(unsigned char *out, const unsigned char *text, size_t n)
{
    size_t w = 0;
    for (size_t i = 0; i < n; i += 7) {
        size_t run = n - i < 7 ? n - i : 7;
        out[w++] = (unsigned char)(run * 16 + 3);
        memcpy(out + w, text + i, run);
        w += run;
    }
    return w;
}

struct StreamCase {
    const char *name;
    unsigned char bytes[32];
    size_t size;
    size_t capacity;
    tessivane_error_code code;
};

static void CheckErrorCases(void)
{
    static const struct StreamCase cases[] = {
        /* one literal, then a 16-byte match from 16 back */
        {"distance before start", {0x13, 'A', 0x02, 0x01}, 4, 64, TESSIVANE_ERROR_STREAM_DISTANCE_BEFORE_START},
        /* 16 literals, then a 16-byte match from 8 back */
        {"distance below length",
         {0x73, 'a', 'b', 'c', 'd', 'e', 'f', 'g', 0x73, 'h', 'i', 'j', 'k', 'l', 'm', 'n', 0x23, 'o', 'p', 0x82, 0x00},
         21, 64, TESSIVANE_ERROR_STREAM_DISTANCE_BELOW_LENGTH},
        {"literal run cut off", {0x73, 'a', 'b'}, 3, 64, TESSIVANE_ERROR_STREAM_TRUNCATED},
        {"far match cut off", {0x13, 'a', 0x93, 0x01, 0x00}, 5, 64, TESSIVANE_ERROR_STREAM_TRUNCATED},
        {"output one byte over", {0x73, 'a', 'b', 'c', 'd', 'e', 'f', 'g'}, 8, 6, TESSIVANE_ERROR_DST_TOO_SMALL},
    };
    for (size_t i = 0; i < sizeof cases / sizeof cases[0]; i++) {
        unsigned char out[64];
        size_t r = tessivane_decompress(out, cases[i].capacity, cases[i].bytes, cases[i].size);
        if (!tessivane_is_error(r) || tessivane_get_error_code(r) != cases[i].code) {
            fprintf(stderr, "case '%s': result %zu, code %d, expected code %d\n", cases[i].name, r,
                    (int)tessivane_get_error_code(r), (int)cases[i].code);
            failures++;
        }
        CHECK(strcmp(tessivane_error_text(r), "no error") != 0);
        void *grown = (void *)1;
        r = tessivane_decompress_alloc(&grown, cases[i].bytes, cases[i].size);
        if (cases[i].code == TESSIVANE_ERROR_DST_TOO_SMALL) {
            /* storage that grows has room for any valid stream */
            CHECK(r == 7);
            tessivane_free(grown);
        } else {
            CHECK(tessivane_get_error_code(r) == cases[i].code);
            CHECK(grown == NULL);
        }
    }
}

static void CheckDecoding(void)
{
    unsigned char out[64];
    size_t r = tessivane_decompress(out, sizeof out, kTwice, sizeof kTwice);
    CHECK(r == 32);
    CHECK(memcmp(out, kTwiceText, 32) == 0);
    /* an exact fit needs no margin */
    r = tessivane_decompress(out, 32, kTwice, sizeof kTwice);
    CHECK(r == 32);
    CHECK(tessivane_get_error_code(tessivane_decompress(out, 31, kTwice, sizeof kTwice)) ==
          TESSIVANE_ERROR_DST_TOO_SMALL);
    /* two streams back to back decode to both outputs back to back */
    unsigned char two[2 * sizeof kTwice];
    memcpy(two, kTwice, sizeof kTwice);
    memcpy(two + sizeof kTwice, kTwice, sizeof kTwice);
    r = tessivane_decompress(out, sizeof out, two, sizeof two);
    CHECK(r == 64);
    CHECK(memcmp(out + 32, kTwiceText, 32) == 0);
    /* the empty stream */
    CHECK(tessivane_decompress(out, 0, kTwice, 0) == 0);
    CHECK(tessivane_decompress(NULL, 0, NULL, 0) == 0);
}

/* 64 literals, a far match of 64 from 64 back and repeats repeat bytes:
 * 64 x (repeats + 2) bytes of output from few stream bytes, so that
 * tessivane_decompress_alloc must grow its block several times. */
static void CheckGrowingOutput(void)
{
    enum { REPEATS = 5000 };
    unsigned char text[64];
    for (int i = 0; i < 64; i++)
        text[i] = (unsigned char)('A' + i % 26);
    unsigned char *stream = malloc(128 + REPEATS);
    CHECK(stream != NULL);
    if (!stream)
        return;
    size_t n = WriteLiterals(stream, text, 64);
    const unsigned char far[] = {0x93, 64, 0, 0, 0, 0};
    memcpy(stream + n, far, sizeof far);
    n += sizeof far;
    memset(stream + n, 0x83, REPEATS);
    n += REPEATS;
    size_t expected = 64 * (REPEATS + 2);
    CHECK(expected > 8 * n);
    CHECK(tessivane_decompress_bound(n) >= expected);

    void *out = NULL;
    size_t r = tessivane_decompress_alloc(&out, stream, n);
    CHECK(r == expected);
    CHECK(out != NULL);
    if (out && r == expected) {
        const unsigned char *o = out;
        for (size_t i = 0; i < expected; i += 64)
            if (memcmp(o + i, text, 64) != 0) {
                CHECK(!"repeated block differs");
                break;
            }
    }
    tessivane_free(out);

    /* the same stream into a block exactly its size, and one byte short */
    unsigned char *exact = malloc(expected);
    CHECK(exact != NULL);
    if (exact) {
        CHECK(tessivane_decompress(exact, expected, stream, n) == expected);
        CHECK(tessivane_get_error_code(tessivane_decompress(exact, expected - 1, stream, n)) ==
              TESSIVANE_ERROR_DST_TOO_SMALL);
    }
    free(exact);
    free(stream);

    /* an empty output still comes in a block that can be freed */
    out = NULL;
    CHECK(tessivane_decompress_alloc(&out, kTwice, 0) == 0);
    CHECK(out != NULL);
    tessivane_free(out);
}

/* A NULL buffer with a size is an error value, never a fault; a NULL
 * result address too. */
static void CheckNullPointers(void)
{
    unsigned char out[64];
    void *grown = (void *)1;
    CHECK(tessivane_get_error_code(tessivane_decompress(NULL, 64, kTwice, sizeof kTwice)) ==
          TESSIVANE_ERROR_NULL_POINTER);
    CHECK(tessivane_get_error_code(tessivane_decompress(out, sizeof out, NULL, sizeof kTwice)) ==
          TESSIVANE_ERROR_NULL_POINTER);
    /* no room at all is the output's error, not a pointer's */
    CHECK(tessivane_get_error_code(tessivane_decompress(NULL, 0, kTwice, sizeof kTwice)) ==
          TESSIVANE_ERROR_DST_TOO_SMALL);
    CHECK(tessivane_get_error_code(tessivane_decompress_alloc(NULL, kTwice, sizeof kTwice)) ==
          TESSIVANE_ERROR_NULL_POINTER);
    CHECK(tessivane_get_error_code(tessivane_decompress_alloc(&grown, NULL, sizeof kTwice)) ==
          TESSIVANE_ERROR_NULL_POINTER);
    CHECK(grown == NULL);
    CHECK(tessivane_decompress_alloc(&grown, NULL, 0) == 0);
    CHECK(grown != NULL);
    tessivane_free(grown);
}

/* Every code has a text of its own. */
static void CheckErrorTexts(void)
{
    static const tessivane_error_code codes[] = {
        TESSIVANE_ERROR_GENERIC,          TESSIVANE_ERROR_NULL_POINTER,
        TESSIVANE_ERROR_STREAM_DISTANCE_BEFORE_START, TESSIVANE_ERROR_STREAM_DISTANCE_BELOW_LENGTH,
        TESSIVANE_ERROR_STREAM_TRUNCATED, TESSIVANE_ERROR_DST_TOO_SMALL,
        TESSIVANE_ERROR_SRC_TOO_SMALL,    TESSIVANE_ERROR_BAD_PARAMETER,
        TESSIVANE_ERROR_MEMORY,           TESSIVANE_ERROR_POOL_FULL,
        TESSIVANE_ERROR_SWAP_CREATE,      TESSIVANE_ERROR_SWAP_LOCKED,
        TESSIVANE_ERROR_SWAP_IO,          TESSIVANE_ERROR_RATIO_GRAPH,
        TESSIVANE_ERROR_CORRUPT_INDEX,    TESSIVANE_ERROR_REPORT_OUTPUT,
        TESSIVANE_ERROR_SCRATCH_FULL,
    };
    const size_t count = sizeof codes / sizeof codes[0];
    size_t i, j;
    for (i = 0; i < count; i++) {
        const char *text = tessivane_error_text((size_t)0 - (size_t)codes[i]);
        if (strcmp(text, "unknown error") == 0 || strcmp(text, "no error") == 0) {
            fprintf(stderr, "code %d has no text of its own: '%s'\n", (int)codes[i], text);
            failures++;
        }
        for (j = 0; j < i; j++)
            CHECK(strcmp(text, tessivane_error_text((size_t)0 - (size_t)codes[j])) != 0);
    }
}

static void CheckValues(void)
{
    CHECK(strcmp(tessivane_version(), TESSIVANE_VERSION_STRING) == 0);
    CHECK(tessivane_version_number() == TESSIVANE_VERSION_NUMBER);
    CHECK(!tessivane_is_error(0));
    CHECK(!tessivane_is_error((size_t)0 - TESSIVANE_ERROR_MAX_CODE - 1));
    CHECK(tessivane_is_error((size_t)0 - TESSIVANE_ERROR_MAX_CODE));
    CHECK(tessivane_is_error((size_t)-1));
    CHECK(tessivane_get_error_code(12345) == TESSIVANE_ERROR_NONE);
    CHECK(strcmp(tessivane_error_text(12345), "no error") == 0);
    CHECK(strcmp(tessivane_error_text((size_t)0 - 100), "unknown error") == 0);
    CHECK(tessivane_decompress_bound(10) == 640);
    CHECK(tessivane_decompress_bound((size_t)-1) == 0);
}

int main(void)
{
    CheckValues();
    CheckDecoding();
    CheckErrorCases();
    CheckGrowingOutput();
    CheckNullPointers();
    CheckErrorTexts();
    if (failures)
        fprintf(stderr, "%d check(s) failed\n", failures);
    return failures != 0;
}
