// hash.cpp - the slot hash FNV1A_Tikka_Orrin, the hash pot and its console lines.
//
// Every building block of the source is sent to one slot of the hash pot by
// FNV1A_Tikka_Orrin, and the slot roots the order-3 B-tree in which the
// block is kept. The same block must land in the same slot in every pass of
// the builder, in the temporary pool, in its order's pool and in the match
// finder, so the function depends on nothing but the key bytes and the
// number of slot bits, which every caller passes from the run's settings.
//
// The hash is FNV-1a taken a whole 64-bit word at a time instead of a byte
// at a time:
//
//  - A key of up to 8 bytes is one word: the 8-byte load is masked down to
//    the key's bytes, so what lies behind the key never matters, and one
//    multiplication finishes it.
//  - A longer key is consumed from both ends at once: round k mixes word k
//    from the front and word k from a back window that ends at the key's
//    last byte. (n - 1) / 16 + 1 rounds cover every byte, the two windows
//    overlapping when the key is not a multiple of 16 bytes long. A 128-byte
//    key costs 16 loads and 16 multiplications, no loop over bytes.
//  - The 64-bit state is folded to 32 bits (high XOR low, then the high
//    half of that into the low half) so that the bits above the low 16
//    reach the slot number even for small pots.
//
// Why it is shaped like this: the builder hashes every source position in
// every pass of every order, and the match finder hashes 15 blocks per
// position, so the function is the hottest of compression. Its cost is the
// serial chain of multiplications that the definition prescribes, one per
// word. There is one loop for all lengths, inline in index.h: where a
// caller's loop runs at a length fixed when it is compiled, as the sort of
// an order's positions does (slot_order.cpp), the compiler unrolls the
// rounds and keeps the state in registers, which took hashing every
// position of 5 MiB at all 15 lengths from 0.33 s to 0.21 s. The sorts'
// first step hashes four consecutive positions at once
// (FNV1A_Tikka_Orrin4, the same steps for four keys, interleaved): a
// 128-byte key is a chain of 16 multiplications, each waiting for the
// one before, and the processor overlapped only about two positions'
// chains by itself. With four in one loop body the threads' sort of the
// 15 orders at 128 MiB took 15.59 s on one thread instead of 16.47 s, the
// 128-byte order 1.75 s instead of 2.12 s (bench_sorts -t 1).
//
// The hash pot: 16 pools of 2^bits 8-byte slots in one 64-byte aligned
// block. Pool 15 roots the temporary trees of the pass under way, slot n in
// entry n. Pools 0..14 hold the roots of the DEFRAGMENTED trees of each
// order, but not by slot: a slot's number is random, and rooting trees at
// their slots wrote to nearly every page of the 15 pools (1.9 GiB at 24
// bits) once a few MiB were indexed, paying the kernel's zeroing of every
// page even for a small input. The move roots the trees of an order in
// ascending slot order, pass after pass, so pool k takes its roots packed
// in that order, from its first entry on, and a bitmap of the slots that
// root a tree, with the rank of each 64-bit word (RootWord, 1/4 byte per
// slot and order, in a block of its own), finds the root of a slot again:
// entry rank + the set bits below it in its word. Pool k then takes 8 bytes
// per tree it roots, and the words only the pages of rooted slots (60 MiB
// for all orders at 24 bits). The pot keeps its size, so its allocation
// and its failure are what they were. Both blocks come zero-filled from
// calloc (large blocks are fresh pages), so nothing here touches them: only
// what is written ever gets paged in.
#include "index_internal.h"

#include <cstdio>
#include <cstdlib>

#include "console.h"
#include "unaligned.h"

TvStatus ValidateTuning(const CompressionSettings *settings)
{
    if (settings->HashInBITS_GLOBAL < 0 || settings->HashInBITS_GLOBAL > 32)
        return TV_HASHSIZE_OUT_OF_RANGE;
    if (settings->RAMpoolInKB_GLOBAL < 0)
        return TV_TREESIZE_OUT_OF_RANGE;
    return TV_OK;
}

void PrintRevisionLine(const CompressionSettings *settings)
{
    const char *where;
    if (settings->BSTorBtree == BTREES_INTERNAL)
        where = "internal";
    else if (settings->BSTorBtree == BTREES_EXTERNAL)
        where = "external";
    else
        return;
    int bits = settings->HashInBITS_GLOBAL;
    uint64_t pool_bytes = 8ull << bits;
    const char *unit = "bytes";
    uint64_t amount = pool_bytes;
    if (bits >= 17) {
        unit = "MB";
        amount = pool_bytes >> 20;
    } else if (bits >= 7) {
        unit = "KB";
        amount = pool_bytes >> 10;
    }
    char size[27], trees[27];
    Console_Printf(
        settings->console,
        "Marrowkind: In this revision %s%s %d-way hash is used which results in %d x %s %s B-Trees of order 3.\n",
        _ui64toaTAVUcomma(amount, size, 10), unit, ORDER_COUNT, ORDER_COUNT, _ui64toaTAVUcomma(1ull << bits, trees, 10),
        where);
}

TvStatus CreateHashPot(Index *index)
{
    FILE *console = index->settings->console;
    int bits = index->settings->HashInBITS_GLOBAL;
    uint64_t pot_bytes = 128ull << bits;
    uint64_t block_bytes = pot_bytes + 65;
    char size[27];
    Console_Printf(console, "Marrowkind: Allocating HASH memory %s bytes = 8*(%d+1)*2^(%d) ... ",
                   _ui64toaTAVUcomma(block_bytes, size, 10), ORDER_COUNT, bits);
    Console_Flush(console);
    // calloc hands out zero-filled memory; for a block of this size those are
    // untouched fresh pages, which is why the pot is not cleared again here.
    index->GLOBAL_HASHPOT = (uint64_t *)Index_CallocAligned(block_bytes, &index->pot_block);
    const uint64_t words = RootWordsPerOrder(bits);
    index->root_words_block = Index_Calloc(ORDER_COUNT * words * sizeof(RootWord));
    if (index->GLOBAL_HASHPOT == nullptr || index->root_words_block == nullptr)
        return TV_MEMORY_DENIED;
    for (int k = 0; k < ORDER_COUNT; k++)
        index->root_words[k] = (RootWord *)index->root_words_block + k * words;
    Console_PutLine(console, "OK");
    return TV_OK;
}

void Roots_Drop(Index *index, int k, uint64_t first_slot, uint64_t end_slot, uint64_t kept)
{
    RootWord *const words = index->root_words[k];
    for (uint64_t w = first_slot / 64; w * 64 < end_slot; w++) {
        const uint64_t from = first_slot > w * 64 ? first_slot - w * 64 : 0;
        const uint64_t to = end_slot < (w + 1) * 64 ? end_slot - w * 64 : 64;
        const uint64_t range = (to == 64 ? ~uint64_t{0} : (uint64_t{1} << to) - 1) & ~((uint64_t{1} << from) - 1);
        if ((words[w].occupied & range) != 0)
            words[w].occupied &= ~range;
    }
    uint64_t *const roots = HashPool(index, k);
    memset(roots + kept, 0, (index->root_count[k] - kept) * sizeof(uint64_t));
    index->root_count[k] = kept;
}
