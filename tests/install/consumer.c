/* consumer.c - a program outside the project that uses the installed libtessivane through tessivane.h.
 *
 * consumer STREAM ORIGINAL, where STREAM is what the Tessivane program
 * wrote for ORIGINAL with the tuning 16 64 i:
 *  - decodes STREAM in memory and checks that it gives ORIGINAL byte for
 *    byte, once into a buffer of the original's size and once into storage
 *    that grows;
 *  - compresses ORIGINAL with the same tuning, checks that the stream is
 *    STREAM's bytes and that it decodes to ORIGINAL;
 *  - asks for a compression with a hash size out of range and checks that
 *    it comes back as TESSIVANE_ERROR_BAD_PARAMETER, with this process
 *    still running.
 * Exit code 0 when everything holds; each failure is named on standard
 * error. */
#include <tessivane.h>

#include <stdio.h>
#include <stdlib.h>
#include <string.h>

/* Reads the whole file at path; NULL when it cannot. */
static unsigned char *ReadFile(const char *path, size_t *size)
{
    FILE *f = fopen(path, "rb");
    if (!f)
        return NULL;
    unsigned char *data = NULL;
    if (fseek(f, 0, SEEK_END) == 0) {
        long length = ftell(f);
        if (length >= 0 && fseek(f, 0, SEEK_SET) == 0) {
            data = malloc((size_t)length + 1);
            if (data && fread(data, 1, (size_t)length, f) != (size_t)length) {
                free(data);
                data = NULL;
            }
            *size = (size_t)length;
        }
    }
    fclose(f);
    return data;
}

static int Fail(const char *what, size_t result)
{
    fprintf(stderr, "consumer: %s (%s)\n", what, tessivane_error_text(result));
    return 1;
}

int main(int argc, char **argv)
{
    if (argc != 3) {
        fprintf(stderr, "usage: consumer STREAM ORIGINAL\n");
        return 2;
    }
    if (strcmp(tessivane_version(), TESSIVANE_VERSION_STRING) != 0)
        return Fail("the library's version differs from the header's", 0);
    size_t stream_size, original_size;
    unsigned char *stream = ReadFile(argv[1], &stream_size);
    unsigned char *original = ReadFile(argv[2], &original_size);
    if (!stream || !original)
        return Fail("cannot read the files", 0);

    unsigned char *decoded = malloc(original_size);
    size_t r = tessivane_decompress(decoded, original_size, stream, stream_size);
    if (tessivane_is_error(r))
        return Fail("the program's stream does not decode", r);
    if (r != original_size || memcmp(decoded, original, r) != 0)
        return Fail("the program's stream decodes to other bytes", r);

    void *grown = NULL;
    r = tessivane_decompress_alloc(&grown, stream, stream_size);
    if (tessivane_is_error(r))
        return Fail("the program's stream does not decode into growing storage", r);
    if (r != original_size || memcmp(grown, original, r) != 0)
        return Fail("the program's stream decodes to other bytes in growing storage", r);
    tessivane_free(grown);

    tessivane_options options;
    tessivane_options_init(&options);
    options.hash_bits = 16;
    options.pool_mb = 64;
    size_t capacity = tessivane_compress_bound(original_size);
    unsigned char *compressed = malloc(capacity);
    r = tessivane_compress(compressed, capacity, original, original_size, &options);
    if (tessivane_is_error(r))
        return Fail("the library cannot compress the original", r);
    if (r != stream_size || memcmp(compressed, stream, r) != 0)
        return Fail("the library's stream differs from the program's", r);
    r = tessivane_decompress(decoded, original_size, compressed, r);
    if (r != original_size || memcmp(decoded, original, r) != 0)
        return Fail("the library's stream does not decode to the original", r);

    options.hash_bits = 40;
    r = tessivane_compress(compressed, capacity, original, original_size, &options);
    if (tessivane_get_error_code(r) != TESSIVANE_ERROR_BAD_PARAMETER)
        return Fail("a hash size of 40 bits is not refused as a bad parameter", r);

    free(compressed);
    free(decoded);
    free(original);
    free(stream);
    printf("consumer: %zu stream bytes decode to the %zu original bytes, and compress back to the same stream\n",
           stream_size, original_size);
    return 0;
}
