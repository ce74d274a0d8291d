// failures.cpp - the one table from the failures of a compression to the messages and exit codes of Tessivane.
#include "driver.h"

#include "index.h"

#include <cstdlib>
#include <cstring>

namespace {

// What a message shows besides its fixed text.
enum Arguments {
    NO_ARGUMENTS,
    HASHSIZE,    // the hashsize of the settings
    TREESIZE,    // the treesize of the settings
    SWAP_PATH,   // the swap file's path
    SWAP_DETAIL, // bytes, offset, the swap file's path and the errno text (or "short count")
    RATIO_GRAPH, // the ratio-graph file's path
};

struct FailureMessage {
    TvStatus status;
    int exit_code;
    Arguments arguments;
    const char *format; // printed with a line break behind it
};

const FailureMessage kFailureMessages[] = {
    {TV_SOURCE_TOO_SHORT, 15, NO_ARGUMENTS,
     "Tessivane: The file being compressed should be 4 bytes or longer due to Building-Blocks being in range 4..!"},
    {TV_HASHSIZE_OUT_OF_RANGE, 7, HASHSIZE, "Marrowkind: hashsize %d is out of range, admitted are 0..32."},
    {TV_TREESIZE_OUT_OF_RANGE, 7, TREESIZE,
     "Marrowkind: treesize %d is out of range, admitted are 0..2147483647 (MB)."},
    {TV_MEMORY_DENIED, 7, NO_ARGUMENTS, "\nMarrowkind: Needed memory allocation denied!\n"},
    {TV_POOL_FULL, 7, NO_ARGUMENTS, INDEX_POOL_FULL},
    {TV_TARGET_BUFFER_FULL, 7, NO_ARGUMENTS, INDEX_POOL_FULL},
    {TV_SWAP_CANNOT_CREATE, 7, SWAP_PATH, "Marrowkind: Can't create file '%s'."},
    {TV_SWAP_LOCKED, 7, SWAP_PATH, "Marrowkind: Can't use file '%s': another process holds it locked."},
    {TV_SWAP_NOT_REGULAR, 7, SWAP_PATH,
     "Marrowkind: Can't use file '%s': it is a symbolic link or not a regular file."},
    {TV_SWAP_RESERVE_FAILED, 7, SWAP_DETAIL,
     "\nMarrowkind: Failure! Can't reserve %llu bytes at offset %llu of the swap file '%s': %s."},
    {TV_SWAP_READ_FAILED, 7, SWAP_DETAIL,
     "\nMarrowkind: Failure! Can't read %llu bytes at offset %llu of the swap file '%s': %s."},
    {TV_SWAP_WRITE_FAILED, 7, SWAP_DETAIL,
     "\nMarrowkind: Failure! Can't write %llu bytes at offset %llu of the swap file '%s': %s."},
    {TV_DESCENT_STACK_OVERFLOW, 13, NO_ARGUMENTS, "\nMarrowkind: Failure! 'B-tree order 3' simulated stack overflow!"},
    {TV_TRAVERSAL_STACK_OVERFLOW, 13, NO_ARGUMENTS,
     "\nMarrowkind: Failure! B-tree simulated stack overflow, too high B-tree!"},
    {TV_RATIO_GRAPH_UNWRITABLE, 13, RATIO_GRAPH, "Tessivane: Can't write '%s' file."},
    {TV_TARGET_TOO_SMALL, 13, NO_ARGUMENTS, "Tessivane: The stream does not fit into the Target Buffer."},
};

const FailureMessage &MessageOf(TvStatus status)
{
    for (const FailureMessage &message : kFailureMessages)
        if (message.status == status)
            return message;
    // Every status but TV_OK has its row: a missing one is a fault of this table.
    abort();
}

} // namespace

int FailureExitCode(TvStatus status) { return MessageOf(status).exit_code; }

std::string FailureText(TvStatus status, const TvFailure &failure, const CompressionSettings &settings)
{
    const FailureMessage &message = MessageOf(status);
    char text[1024];
    switch (message.arguments) {
    case NO_ARGUMENTS:
        return message.format;
    case HASHSIZE:
        snprintf(text, sizeof text, message.format, (int)settings.HashInBITS_GLOBAL);
        break;
    case TREESIZE:
        snprintf(text, sizeof text, message.format, (int)settings.RAMpoolInKB_GLOBAL);
        break;
    case SWAP_PATH:
        snprintf(text, sizeof text, message.format, settings.swap_path);
        break;
    case SWAP_DETAIL:
        snprintf(text, sizeof text, message.format, (unsigned long long)failure.bytes,
                 (unsigned long long)failure.offset, settings.swap_path,
                 failure.error_number != 0 ? strerror(failure.error_number) : "short count");
        break;
    case RATIO_GRAPH:
        snprintf(text, sizeof text, message.format, settings.ratio_graph_path);
        break;
    }
    return text;
}

void FailCompression(TvStatus status, const TvFailure &failure, const CompressionSettings &settings)
{
    FailWithMessage(stdout, FailureExitCode(status), "%s\n", FailureText(status, failure, settings).c_str());
}
