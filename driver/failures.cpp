// failures.cpp - the one table from the failures of a compression to the messages and exit codes of Tessivane.
#include "driver.h"

#include <cstdlib>
#include <cstring>

namespace {

// What a message shows besides its fixed text.
enum Arguments {
    NO_ARGUMENTS,
    HASHSIZE,     // the hashsize of the options
    TREESIZE,     // the treesize of the options
    SWAP_PATH,    // the swap file's path
    SWAP_DETAIL,  // bytes, offset, the swap file's path and the errno text (or "short count")
    RATIO_GRAPH,  // the ratio-graph file's path
    LIBRARY_TEXT, // the library's text of the code
};

struct FailureMessage {
    tessivane_error_code code;
    tessivane_cause cause;
    int exit_code;
    Arguments arguments;
    const char *format; // printed with a line break behind it
};

// The same words as the index's console line before each of its restarts.
const char kPoolFull[] = "\nMarrowkind: Failure! Increment 'Memory for B-trees'!";

const FailureMessage kFailureMessages[] = {
    {TESSIVANE_ERROR_SRC_TOO_SMALL, TESSIVANE_CAUSE_NONE, 15, NO_ARGUMENTS,
     "Tessivane: The file being compressed should be 4 bytes or longer due to Building-Blocks being in range 4..!"},
    {TESSIVANE_ERROR_BAD_PARAMETER, TESSIVANE_CAUSE_HASH_BITS, 7, HASHSIZE,
     "Marrowkind: hashsize %d is out of range, admitted are 0..32."},
    {TESSIVANE_ERROR_BAD_PARAMETER, TESSIVANE_CAUSE_POOL_MB, 7, TREESIZE,
     "Marrowkind: treesize %d is out of range, admitted are 0..2147483647 (MB)."},
    {TESSIVANE_ERROR_MEMORY, TESSIVANE_CAUSE_NONE, 7, NO_ARGUMENTS, "\nMarrowkind: Needed memory allocation denied!\n"},
    {TESSIVANE_ERROR_POOL_FULL, TESSIVANE_CAUSE_NONE, 7, NO_ARGUMENTS, kPoolFull},
    {TESSIVANE_ERROR_SCRATCH_FULL, TESSIVANE_CAUSE_NONE, 7, NO_ARGUMENTS, kPoolFull},
    {TESSIVANE_ERROR_SWAP_CREATE, TESSIVANE_CAUSE_NONE, 7, SWAP_PATH, "Marrowkind: Can't create file '%s'."},
    {TESSIVANE_ERROR_SWAP_LOCKED, TESSIVANE_CAUSE_NONE, 7, SWAP_PATH,
     "Marrowkind: Can't use file '%s': another process holds it locked."},
    {TESSIVANE_ERROR_SWAP_CREATE, TESSIVANE_CAUSE_SWAP_NOT_REGULAR, 7, SWAP_PATH,
     "Marrowkind: Can't use file '%s': it is a symbolic link or not a regular file."},
    {TESSIVANE_ERROR_SWAP_IO, TESSIVANE_CAUSE_SWAP_RESERVE, 7, SWAP_DETAIL,
     "\nMarrowkind: Failure! Can't reserve %llu bytes at offset %llu of the swap file '%s': %s."},
    {TESSIVANE_ERROR_SWAP_IO, TESSIVANE_CAUSE_SWAP_READ, 7, SWAP_DETAIL,
     "\nMarrowkind: Failure! Can't read %llu bytes at offset %llu of the swap file '%s': %s."},
    {TESSIVANE_ERROR_SWAP_IO, TESSIVANE_CAUSE_SWAP_WRITE, 7, SWAP_DETAIL,
     "\nMarrowkind: Failure! Can't write %llu bytes at offset %llu of the swap file '%s': %s."},
    {TESSIVANE_ERROR_SWAP_IO, TESSIVANE_CAUSE_SWAP_PAGE_LOST, 7, SWAP_DETAIL,
     "\nMarrowkind: Failure! Can't keep %llu bytes at offset %llu of the swap file '%s': %s."},
    {TESSIVANE_ERROR_CORRUPT_INDEX, TESSIVANE_CAUSE_DESCENT_DEPTH, 13, NO_ARGUMENTS,
     "\nMarrowkind: Failure! 'B-tree order 3' simulated stack overflow!"},
    {TESSIVANE_ERROR_CORRUPT_INDEX, TESSIVANE_CAUSE_TRAVERSAL_DEPTH, 13, NO_ARGUMENTS,
     "\nMarrowkind: Failure! B-tree simulated stack overflow, too high B-tree!"},
    {TESSIVANE_ERROR_RATIO_GRAPH, TESSIVANE_CAUSE_NONE, 13, RATIO_GRAPH, "Tessivane: Can't write '%s' file."},
    {TESSIVANE_ERROR_DST_TOO_SMALL, TESSIVANE_CAUSE_NONE, 13, NO_ARGUMENTS,
     "Tessivane: The stream does not fit into the Target Buffer."},
};

// What the library can report that the program's options never cause (a
// bad thread count, say): its own text, with the code of the program's
// other failures.
const FailureMessage kOtherFailure = {TESSIVANE_ERROR_GENERIC, TESSIVANE_CAUSE_NONE, 13, LIBRARY_TEXT,
                                      "Tessivane: %s."};

const FailureMessage &MessageOf(const tessivane_failure &failure)
{
    for (const FailureMessage &message : kFailureMessages)
        if (message.code == failure.code && message.cause == failure.cause)
            return message;
    return kOtherFailure;
}

} // namespace

int FailureExitCode(const tessivane_failure &failure) { return MessageOf(failure).exit_code; }

std::string FailureText(const tessivane_failure &failure, const tessivane_options &options)
{
    const FailureMessage &message = MessageOf(failure);
    char text[1024];
    switch (message.arguments) {
    case NO_ARGUMENTS:
        return message.format;
    case HASHSIZE:
        snprintf(text, sizeof text, message.format, options.hash_bits);
        break;
    case TREESIZE:
        snprintf(text, sizeof text, message.format, options.pool_mb);
        break;
    case SWAP_PATH:
        snprintf(text, sizeof text, message.format, options.swap_path);
        break;
    case SWAP_DETAIL:
        snprintf(text, sizeof text, message.format, (unsigned long long)failure.bytes,
                 (unsigned long long)failure.offset, options.swap_path,
                 failure.system_error != 0 ? strerror(failure.system_error) : "short count");
        break;
    case RATIO_GRAPH:
        snprintf(text, sizeof text, message.format, options.ratio_graph_path);
        break;
    case LIBRARY_TEXT:
        snprintf(text, sizeof text, message.format, tessivane_error_text((size_t)0 - failure.code));
        break;
    }
    return text;
}

void FailCompression(const tessivane_failure &failure, const tessivane_options &options)
{
    FailWithMessage(stdout, FailureExitCode(failure), "%s\n", FailureText(failure, options).c_str());
}
