// status.h - the failures of a compression as values: one code per way a run can fail, and the detail its message needs.
//
// Every function of the index and the encoder that can fail returns a
// TvStatus. A failure travels up unchanged (TV_FORWARD_IF_ERROR) to the
// program, which alone turns it into a message and an exit code; nothing
// below the program prints a failure or ends the process. What a message
// shows beyond the code comes from the run's settings (the tuning values,
// the file paths) or, for the swap-file input and output, from the
// TvFailure that the failing operation filled in.
#pragma once

#include <cstdint>

enum TvStatus : int {
    TV_OK = 0,
    TV_SOURCE_TOO_SHORT,         // a source of fewer than 4 bytes, the shortest building block
    TV_HASHSIZE_OUT_OF_RANGE,    // HashInBITS_GLOBAL outside 0..32
    TV_TREESIZE_OUT_OF_RANGE,    // RAMpoolInKB_GLOBAL below 0
    TV_MEMORY_DENIED,            // the allocator refused a block of the index or the encoder
    TV_POOL_FULL,                // the B-tree pool has no room for another DEFRAGMENTED node
    TV_TARGET_BUFFER_FULL,       // a pass of a single slot overflows the Target Buffer: no restart is left
    TV_SWAP_CANNOT_CREATE,       // the swap file cannot be opened or cut to length 0
    TV_SWAP_LOCKED,              // another process holds the swap file locked
    TV_SWAP_NOT_REGULAR,         // the swap path is a symbolic link or names no regular file
    TV_SWAP_RESERVE_FAILED,      // the swap file cannot get its length (TvFailure: bytes, offset 0, errno)
    TV_SWAP_READ_FAILED,         // a positioned read of the swap file failed (TvFailure)
    TV_SWAP_WRITE_FAILED,        // a positioned write of the swap file failed (TvFailure)
    TV_SWAP_PAGE_LOST,           // a page of the mapped swap file could not be kept (TvFailure: the page)
    TV_DESCENT_STACK_OVERFLOW,   // a tree walk would step down a 12,289th time: the tree is corrupt
    TV_TRAVERSAL_STACK_OVERFLOW, // the move's walk would go deeper than 24,576 nodes
    TV_RATIO_GRAPH_UNWRITABLE,   // the ratio-graph file cannot be opened, written or closed
    TV_TARGET_TOO_SMALL,         // the stream would not fit into the target's capacity
};

// The detail of a failed swap-file operation: how many bytes at which
// offset, and errno at the failure (0 when the call came up short without one).
struct TvFailure {
    uint64_t bytes;
    uint64_t offset;
    int error_number;
};

// Returns the status of expression from the enclosing function unless it is TV_OK.
#define TV_FORWARD_IF_ERROR(expression)                                                                                \
    do {                                                                                                               \
        const TvStatus tv_forwarded_ = (expression);                                                                   \
        if (tv_forwarded_ != TV_OK)                                                                                    \
            return tv_forwarded_;                                                                                      \
    } while (0)
