// compress_run.cpp - the compression run: read the input, build the index, encode, report, write the stream.
//
// The whole input and the whole stream live in memory. The output is never
// left half-written: a regular (or absent) outfile receives the stream in a
// temporary file beside it, renamed over it only once every byte has been
// written and the file closed without error, so an existing outfile (the
// input itself included) stays as it was until that moment; a signal that
// ends the run meanwhile takes the temporary file with it. A symbolic link
// is written through to the file it names and never replaced; one that
// leads nowhere is refused. Devices and pipes are written directly. Every
// read and write is checked, the console's too: lines it could not take
// fail the run, but only once the stream is safe.
#include "driver.h"

#include "console.h"
#include "platform.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace {

// The margin behind the source. Nothing reads it (the compression reads only
// the source's own bytes); the buffer keeps its length because the
// allocation line shows it.
constexpr uint64_t SOURCE_MARGIN = 512;
constexpr uint64_t WRITE_PIECE = 1048576;

// What the "Can't write" message names when no outfile was given.
constexpr const char *NO_OUTPUT_NAME = "(no output name given)";

[[noreturn]] void CantWrite(const char *name)
{
    FailWithMessage(stdout, 13, "Tessivane: Can't write '%s' file.\n", name);
}

// Prints the allocation line with the MiB figure, then allocates; on failure
// prints the denial with the same figure and returns nullptr. The block comes
// zero-filled from the allocator (untouched pages cost nothing), in huge
// pages where the system gives them: the library takes the Target Buffer,
// said to be zero-filled, as its scratch as it is.
uint8_t *AllocateAnnounced(uint64_t bytes, const char *line)
{
    const char *mib = _ui64toaTAVUcomma(bytes / 1048576, llTOaDigits2, 10);
    printf(line, mib);
    uint8_t *buffer = (uint8_t *)calloc(1, bytes);
    if (!buffer)
        PrintFailure(stdout, "Tessivane: Needed memory (%sMB) allocation denied!\n", mib);
    else
        Platform_AdviseHugePages(buffer, bytes);
    return buffer;
}

// The stream goes out in 1,048,576-byte pieces, in one write when it is no longer.
struct Stream {
    const uint8_t *bytes;
    uint64_t n;
};
bool WriteStream(int fd, void *context)
{
    const Stream *stream = (const Stream *)context;
    return WriteInPieces(fd, stream->bytes, stream->n, WRITE_PIECE);
}

// Puts the stream into path, or ends the process with the "Can't write"
// message (exit 13), leaving whatever path names as it was.
void WriteOutput(const char *path, const uint8_t *stream, uint64_t n)
{
    Stream out = {stream, n};
    if (!Platform_WriteOutputFile(path, WriteStream, &out))
        CantWrite(path);
}

// Compresses the source into the Target Buffer through the library; returns
// the stream's size or ends the process with the failure's message. A
// console that could not take the report does not stop the run here: the
// stream is complete, and the run fails for it once the stream is safe.
uint64_t CompressIntoTarget(const tessivane_options &options, const uint8_t *source, uint64_t size,
                            uint8_t *target, uint64_t target_size)
{
    tessivane_failure failure = {};
    tessivane_cctx *cctx = tessivane_create_cctx(&options);
    if (cctx == nullptr) {
        failure.code = TESSIVANE_ERROR_MEMORY;
        FailCompression(failure, options);
    }
    const size_t result = tessivane_compress_cctx(cctx, target, target_size, source, size);
    tessivane_cctx_get_failure(cctx, &failure);
    tessivane_free_cctx(cctx);
    if (failure.code == TESSIVANE_ERROR_REPORT_OUTPUT)
        return failure.stream_size;
    if (tessivane_is_error(result))
        FailCompression(failure, options);
    return result;
}

} // namespace

void RunCompression(FILE *input, uint64_t size, int argc, char **argv, const tessivane_options &options)
{
    uint8_t *source = AllocateAnnounced(size + SOURCE_MARGIN, "Allocating Source-Buffer %s MB ... \n");
    if (!source)
        exit(13);

    // The Target Buffer: the index's scratch during building, the stream afterwards.
    const uint64_t target_size = tessivane_compress_scratch_size(size);
    uint8_t *target = AllocateAnnounced(target_size, "Allocating Target-Buffer %s MB ... \n");
    if (!target) {
        free(source);
        exit(13);
    }

    // A file that shrank since it was measured, or a read error, must not
    // turn into a stream of some other content.
    if (!Platform_ReadExact(input, source, size))
        FailRead(argv[1]);
    fclose(input);
    PrintChecksum("Source", source, size);

    const uint64_t n = CompressIntoTarget(options, source, size, target, target_size);
    printf("Compressed to %s bytes.\n", _ui64toaTAVUcomma(n, llTOaDigits2, 10));
    PrintChecksum("Source", source, size);
    PrintChecksum("Target", target, n);

    // The console lines go out before the stream, which may go to the same
    // place (an outfile of /dev/stdout).
    fflush(stdout);
    if (argc < 3)
        CantWrite(NO_OUTPUT_NAME);
    WriteOutput(argv[2], target, n);
    // Only with the stream safe in its file does a console that could not
    // take the lines (a closed pipe, a full disk) fail the run.
    if (ferror(stdout))
        FailStandardOutput("console lines");
    free(target);
    free(source);
    exit(0);
}
