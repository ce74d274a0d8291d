/* tessivane.h - the Tessivane library: encode and decode Tessivane streams in memory.
 *
 * A Tessivane stream is a sequence of byte-aligned LZSS tokens (literal runs
 * and matches reaching up to 1,099,511,627,775 bytes back) with no header,
 * size, checksum or end marker. Streams compressed separately may be
 * concatenated: the concatenation decodes to the concatenated inputs.
 *
 * Decoding is fast and needs nothing but the caller's buffers. Encoding
 * first indexes the whole input with order-3 B-trees (in RAM, or in a swap
 * file for inputs larger than memory) and is memory hungry: see
 * tessivane_compress_memory() before choosing the options.
 *
 * Results. Every call that can fail returns a size_t that is either a size
 * or an error value; tessivane_is_error() tells which, and
 * tessivane_get_error_code() / tessivane_error_text() say what went wrong.
 * No function of the library prints anything, ends the process, or touches a
 * file it was not told to, unless the caller asks for it through the options.
 *
 * Threads. All functions are thread-safe on distinct objects: any number of
 * threads may decode and encode at the same time, each with its own
 * tessivane_cctx. One tessivane_cctx must not be used by two threads at once.
 * Compressions that run at the same time must name different files: each
 * holds its swap file locked (TESSIVANE_ERROR_SWAP_LOCKED for the second),
 * and ratio-graph records appended to one file would interleave. A
 * compression may itself use several threads (tessivane_options.threads);
 * the stream is the same for every thread count.
 *
 * Decoding alone (the version, error and decoding calls) needs only the
 * decoder's object files: a program that only decodes, linked with
 * libtessivane.a, takes neither the index nor the platform layer, nor the
 * C++ runtime. Compression needs the C++ runtime and the threads library
 * (pkg-config --static and the CMake package name them).
 */
#ifndef TESSIVANE_H
#define TESSIVANE_H

#include <stddef.h>
#include <stdint.h>
#include <stdio.h>

#if defined(TESSIVANE_STATIC_DEFINE) || !defined(__GNUC__)
#define TESSIVANE_API
#else
#define TESSIVANE_API __attribute__((visibility("default")))
#endif

#ifdef __cplusplus
extern "C" {
#endif

/* ---- Version ---- */
#define TESSIVANE_VERSION_MAJOR 1
#define TESSIVANE_VERSION_MINOR 0
#define TESSIVANE_VERSION_PATCH 0
#define TESSIVANE_VERSION_NUMBER (TESSIVANE_VERSION_MAJOR * 10000 + TESSIVANE_VERSION_MINOR * 100 + TESSIVANE_VERSION_PATCH)
#define TESSIVANE_VERSION_STRING "1.0.0"

/* The version of the library linked at run time, as TESSIVANE_VERSION_STRING / _NUMBER. */
TESSIVANE_API const char *tessivane_version(void);
TESSIVANE_API unsigned tessivane_version_number(void);

/* ---- Errors ---- */
/* An error value is (size_t)-code, at the top of the size_t range, where no size reaches. */
typedef enum {
    TESSIVANE_ERROR_NONE = 0,
    TESSIVANE_ERROR_GENERIC = 1,
    /* Every call: a buffer pointer is NULL with a non-zero size, or a required
     * pointer (a context, the address of a result) is NULL. */
    TESSIVANE_ERROR_NULL_POINTER = 2,
    /* Decoding: the stream is malformed (nothing else reads as a stream error). */
    TESSIVANE_ERROR_STREAM_DISTANCE_BEFORE_START = 10, /* a match reaches before the first output byte */
    TESSIVANE_ERROR_STREAM_DISTANCE_BELOW_LENGTH = 11, /* a match would overlap the bytes it produces */
    TESSIVANE_ERROR_STREAM_TRUNCATED = 12,             /* the stream ends inside a token */
    TESSIVANE_ERROR_DST_TOO_SMALL = 13,                /* the output does not fit dst_capacity */
    /* Compression. */
    TESSIVANE_ERROR_SRC_TOO_SMALL = 20,  /* fewer than 4 input bytes: nothing to index */
    TESSIVANE_ERROR_BAD_PARAMETER = 21,  /* an option out of range (hash_bits, pool_mb, threads) */
    TESSIVANE_ERROR_MEMORY = 22,         /* an allocation was denied */
    TESSIVANE_ERROR_POOL_FULL = 23,      /* the B-trees do not fit pool_mb: raise it */
    TESSIVANE_ERROR_SWAP_CREATE = 24,    /* the swap file cannot be created or opened */
    TESSIVANE_ERROR_SWAP_LOCKED = 25,    /* another process holds the swap file */
    TESSIVANE_ERROR_SWAP_IO = 26,        /* a read, write or reservation of the swap file failed */
    TESSIVANE_ERROR_RATIO_GRAPH = 27,    /* the ratio-graph file cannot be written */
    TESSIVANE_ERROR_CORRUPT_INDEX = 28,  /* a B-tree deeper than any valid one (a fault, never expected) */
    TESSIVANE_ERROR_REPORT_OUTPUT = 29,  /* the report FILE* could not be written (the stream
                                          * itself is complete in dst: see tessivane_failure) */
    TESSIVANE_ERROR_SCRATCH_FULL = 30,   /* the temporary B-trees of a single hash slot outgrow the
                                          * scratch (tessivane_compress_scratch_size): raise hash_bits */
    /* No code is larger: every value from (size_t)-TESSIVANE_ERROR_MAX_CODE up
     * is an error value; codes added later stay below it. */
    TESSIVANE_ERROR_MAX_CODE = 127
} tessivane_error_code;

/* Non-zero when result is an error value. */
TESSIVANE_API int tessivane_is_error(size_t result);
/* The code of an error value; TESSIVANE_ERROR_NONE for a size. */
TESSIVANE_API tessivane_error_code tessivane_get_error_code(size_t result);
/* A short English text for an error value ("no error" for a size). Static storage, never NULL. */
TESSIVANE_API const char *tessivane_error_text(size_t result);

/* ---- Decoding ---- */
/* Decodes the src_size bytes at src (one stream or several back to back)
 * into dst, which has room for dst_capacity bytes. Returns the decoded size,
 * or an error value when the stream is malformed or its output exceeds
 * dst_capacity. Never reads outside [src, src + src_size) nor writes outside
 * [dst, dst + dst_capacity), whatever the bytes: no margin is needed behind
 * either buffer. src and dst must point to that many bytes; either may be
 * NULL with a size of 0, and a NULL one with a non-zero size is
 * TESSIVANE_ERROR_NULL_POINTER. After an error dst holds an unspecified
 * partial output. */
TESSIVANE_API size_t tessivane_decompress(void *dst, size_t dst_capacity, const void *src, size_t src_size);

/* The largest output that src_size bytes of stream can decode to: 64 x
 * src_size (a repeat byte behind a 64-byte match yields 64 bytes), or 0 when
 * that does not fit a size_t. A caller who does not know the decoded size
 * can reserve this much address space (untouched pages cost nothing) or use
 * tessivane_decompress_alloc. */
TESSIVANE_API size_t tessivane_decompress_bound(size_t src_size);

/* Decodes into storage that the library obtains (malloc) and grows as
 * needed: a first block of 4 x src_size, doubled and decoded again while the
 * output does not fit. On success *dst points to the decoded bytes (free it
 * with tessivane_free; a valid pointer even for an empty output) and the
 * decoded size is returned; on error (TESSIVANE_ERROR_MEMORY or a stream
 * error) *dst is NULL and nothing needs freeing. A NULL dst, or a NULL src
 * with a non-zero src_size, is TESSIVANE_ERROR_NULL_POINTER. */
TESSIVANE_API size_t tessivane_decompress_alloc(void **dst, const void *src, size_t src_size);
TESSIVANE_API void tessivane_free(void *buffer);

/* ---- Compression ---- */
/* The largest stream that src_size input bytes can compress to: all
 * literals, src_size + ceil(src_size / 7) (one control byte per seven bytes;
 * every match token is shorter than the bytes it stands for), or 0 when that
 * does not fit a size_t. */
TESSIVANE_API size_t tessivane_compress_bound(size_t src_size);

typedef enum { TESSIVANE_PHASE_BUILD = 0, TESSIVANE_PHASE_ENCODE = 1 } tessivane_phase;
/* Progress: done out of total is the fraction of the phase completed. Called
 * from the compressing thread, a few times per second of work at most. */
typedef void (*tessivane_progress_fn)(void *opaque, tessivane_phase phase, uint64_t done, uint64_t total);

typedef struct tessivane_options {
    int hash_bits;          /* bits of each hash pool, 0..32 (24): 128 x 2^bits bytes of address space */
    int pool_mb;            /* the B-tree pool in MiB (5120); too small gives TESSIVANE_ERROR_POOL_FULL */
    int external_trees;     /* 0: B-trees in RAM (default); 1: in the swap file at swap_path */
    const char *swap_path;  /* the swap file (default "Marrowkind_64bit.swp"); left on disk afterwards */
    int threads;            /* 1: single-threaded (default); N: up to N; 0: one per usable processor */
    FILE *report;           /* where the console reports go (progress lines, statistics); NULL: nowhere */
    const char *ratio_graph_path; /* CSV file the ratio trace is appended to; NULL (default): none */
    const char *input_name; /* the name the ratio-graph record carries (default "-") */
    tessivane_progress_fn progress; /* NULL (default): none */
    void *progress_opaque;
    int dst_zeroed;         /* 1: dst arrives zero-filled (as calloc gives it), so that a dst large
                             * enough to serve as the scratch is used as it is, without being
                             * cleared (its untouched pages stay free); 0 (default): dst's
                             * contents do not matter */
} tessivane_options;

/* Fills options with the defaults above; NULL options: nothing is done. */
TESSIVANE_API void tessivane_options_init(tessivane_options *options);

/* The threads a compression with options.threads = threads runs on: 0
 * stands for one per processor the process may run on, and no count goes
 * beyond the 16 a compression can keep busy (the encoder's and one per
 * order of the match finder); 0 for a negative count, which the
 * compression refuses (TESSIVANE_ERROR_BAD_PARAMETER). */
TESSIVANE_API unsigned tessivane_compress_thread_count(int threads);

/* Memory a compression of src_size bytes with these options touches at
 * most, in bytes: the hash pot (128 x 2^hash_bits), the pool (the whole
 * pool_mb, with trees in RAM; nothing with trees in the swap file), the
 * scratch (tessivane_compress_scratch_size) and the context's own few
 * hundred KiB. The source and dst are the caller's and not counted. A
 * planning figure, not a promise to the byte. NULL options: the defaults. */
TESSIVANE_API uint64_t tessivane_compress_memory(size_t src_size, const tessivane_options *options);

/* The scratch a compression of src_size bytes works in: src_size +
 * 335,544,832 bytes, zero-filled (0 when that does not fit a size_t). It
 * holds the index's temporary B-trees while the index is built, and the
 * stream afterwards. When dst_capacity is at least this much, dst itself
 * (all dst_capacity bytes of it) is the scratch, cleared first unless
 * options.dst_zeroed says it is zero-filled already; otherwise the library
 * allocates the scratch for the call (this much, or
 * tessivane_compress_bound(src_size) where that is more, beyond 2 GiB),
 * and only its touched pages cost memory. */
TESSIVANE_API size_t tessivane_compress_scratch_size(size_t src_size);

/* A compression context: the options and, during a call, the index. */
typedef struct tessivane_cctx tessivane_cctx;

/* NULL options: the defaults. The options (and the strings they point to)
 * are copied. Returns NULL when memory is denied. */
TESSIVANE_API tessivane_cctx *tessivane_create_cctx(const tessivane_options *options);
TESSIVANE_API void tessivane_free_cctx(tessivane_cctx *cctx);

/* Compresses src_size >= 4 bytes at src into dst (room for dst_capacity
 * bytes; tessivane_compress_bound(src_size) always suffices). Returns the
 * stream's size or an error value. Nothing outside [src, src + src_size)
 * is read: src needs no margin behind it. src and dst must not overlap,
 * and must point to src_size and dst_capacity bytes; a NULL cctx, or a NULL
 * src or dst with a non-zero size, is TESSIVANE_ERROR_NULL_POINTER (before
 * any work; a NULL dst with dst_capacity 0 is TESSIVANE_ERROR_DST_TOO_SMALL
 * for any input that compresses).
 * The stream depends on the input alone: every option that succeeds gives
 * the same bytes. Each call builds a new index and releases it before
 * returning; nothing of one call survives into the next. After an error dst
 * holds nothing of use, except after TESSIVANE_ERROR_REPORT_OUTPUT.
 *
 * Files: only those the options name. With external_trees the swap file
 * is created (or cut), locked for the call, and left on disk; with a
 * ratio_graph_path the trace is appended to it. With a report, the
 * console lines of the index and the encoder (pass lines, histogram,
 * progress lines ending in a carriage return, statistics) are written to
 * it, exactly as the Tessivane program prints them.
 *
 * Signals: the swap file of external trees is used through a shared
 * mapping where the system allows it. The first such compression in a
 * process installs a SIGBUS handler, kept for the process's life, that
 * turns a page of the mapping the system could not read or keep into
 * TESSIVANE_ERROR_SWAP_IO (TESSIVANE_CAUSE_SWAP_PAGE_LOST) and passes every
 * other SIGBUS on to the action installed before it. Nothing else of the
 * process's signal handling is touched. */
TESSIVANE_API size_t tessivane_compress_cctx(tessivane_cctx *cctx, void *dst, size_t dst_capacity,
                                             const void *src, size_t src_size);

/* After an error of the last tessivane_compress_cctx call: a line with its
 * details (the value, the file, the operation, the system's error text), or
 * "" when there are none (and for a NULL cctx). Valid until the next call with cctx. */
TESSIVANE_API const char *tessivane_cctx_error_detail(const tessivane_cctx *cctx);

/* The same detail as values, for a program that words its own messages. */
typedef enum {
    TESSIVANE_CAUSE_NONE = 0,
    TESSIVANE_CAUSE_HASH_BITS = 1,       /* BAD_PARAMETER: hash_bits */
    TESSIVANE_CAUSE_POOL_MB = 2,         /* BAD_PARAMETER: pool_mb */
    TESSIVANE_CAUSE_THREADS = 3,         /* BAD_PARAMETER: threads */
    TESSIVANE_CAUSE_EXTERNAL_TREES = 4,  /* BAD_PARAMETER: external_trees */
    TESSIVANE_CAUSE_SWAP_RESERVE = 5,    /* SWAP_IO: giving the swap file its length */
    TESSIVANE_CAUSE_SWAP_READ = 6,       /* SWAP_IO: a read */
    TESSIVANE_CAUSE_SWAP_WRITE = 7,      /* SWAP_IO: a write */
    TESSIVANE_CAUSE_DESCENT_DEPTH = 8,   /* CORRUPT_INDEX: a walk down a tree, 12,288 steps deep */
    TESSIVANE_CAUSE_TRAVERSAL_DEPTH = 9, /* CORRUPT_INDEX: the walk over a whole tree, 24,576 nodes deep */
    TESSIVANE_CAUSE_SWAP_NOT_REGULAR = 10, /* SWAP_CREATE: swap_path is a symbolic link or no regular file */
    TESSIVANE_CAUSE_SWAP_PAGE_LOST = 11,   /* SWAP_IO: a page of the mapped swap file could not be read in or kept */
    TESSIVANE_CAUSE_NULL_SRC = 12,         /* NULL_POINTER: src, with a non-zero src_size */
    TESSIVANE_CAUSE_NULL_DST = 13          /* NULL_POINTER: dst, with a non-zero dst_capacity */
} tessivane_cause;
typedef struct {
    tessivane_error_code code; /* as the call returned it; TESSIVANE_ERROR_NONE after a success */
    tessivane_cause cause;
    uint64_t bytes;            /* SWAP_IO: the bytes of the failed operation */
    uint64_t offset;           /* SWAP_IO: their offset in the swap file */
    int system_error;          /* SWAP_IO, REPORT_OUTPUT: errno at the failure; 0 for a short count */
    uint64_t stream_size;      /* REPORT_OUTPUT: the stream, complete in dst all the same, is this long */
} tessivane_failure;
/* Fills *failure for the last tessivane_compress_cctx call; for a NULL cctx
 * its code is TESSIVANE_ERROR_NULL_POINTER, and a NULL failure is left alone. */
TESSIVANE_API void tessivane_cctx_get_failure(const tessivane_cctx *cctx, tessivane_failure *failure);

/* One-shot: a context with the options (NULL: the defaults), one compression, freed again. */
TESSIVANE_API size_t tessivane_compress(void *dst, size_t dst_capacity, const void *src, size_t src_size,
                                        const tessivane_options *options);

#ifdef __cplusplus
}
#endif

#endif /* TESSIVANE_H */
