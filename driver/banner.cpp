// banner.cpp - the banner and the usage text of Tessivane.
#include "driver.h"

#include <cstdio>

// Shown below the title picture, one entry per line.
static const char *const kBannerLines[] = {
    "Tessivane, LITE edition, written by Vorlaine; inspired by Lempel, Ziv, Storer and Szymanski (LZSS), Bayer and McCreight (B-trees), Fowler, Noll and Vo (FNV hashing).",
    "Build of 2020-Jul-19, called 'LITE' because its match finder relies on B-trees only.",
    "",
    "Highlights of the SUPRALITE edition:",
    "",
    "- It rips only the orders 4..16, then quickly tries to expand the match at the position found;",
    "",
    "Highlights of the LITE edition:",
    "",
    "- A file-to-file LZSS microdeduplicator for textual data, free of charge;",
    "- A single-threaded, non-SIMD console tool, written by one man;",
    "- The first Lempel-Ziv-Storer-Szymanski (LZSS) compressor using 1TB sliding window;",
    "- It targets superfast decompression of huge/tera corpora of textual data;",
    "",
    "- LITE means no memmem() (Skalder) invocations are to be made;",
    "- Compressing at Linear Rate due to Matchfinding based on B-trees only;",
    "- Its internal and external B-trees of order 3 (2 keys at most) are brutally optimised;",
    "",
    "- Ability to deduplicate (as little as) 64 bytes long chunks 1TB backwards;",
    "- Ability to deduplicate 256[+] bytes long chunks 1TB backwards - when SHA3 enabled;",
    "",
    "- CHUNKABLE! Since there are no headers/metadata in .Tessivane files, arbitrary chunks/blocks can be compressed-n-concatenated;",
    "",
    "- SCALABLE! Gets faster when more Physical or/and External RAM is available;",
    "- Dynamical (as command line parameters) selection of HASH & B-trees memory blocks;",
    "- AUTO-RESETTING PASSES (when TargetBuffer is filled then automaticaly restart building by doubling the passes);",
    "- DEFRAGMENTED B-trees are in use during compression stage, their leaves contain only BBs appearing 2[+] times;",
    "",
    "- Compileable under Windows and Linux, most suitable to run on 3TB machines;",
    "Many thanks to Orla, Bastien, Iveta and Ruben for their tests, ideas and patience.",
    "",
    "Further notes of the author:",
    "",
    "- The B-trees form the second layer, the first being HASH table handled by FNV1A-Tikka - the fastest lookup-hash;",
    "- Hashpot a.k.a. hashpools (residing in Physical RAM) could be tuned via command line parameter, thus lessening the B-trees heights;",
    "- The building of B-trees is done dynamically-n-automatically in PASSES, thus LOCALITY/LOCALIZATION leads to cache-friendliness, for example, instead of confusing/blinding",
    "  the SSD controller with building 2^27 ~= 128M B-trees at a time, 'PASSES' revision lowers the \"noise/mayhem\" 128 times by processing e.g. (20bit) 1M B-trees at a time;",
    "",
    "- For so long, the main goal was to throw it in battle, thus to forge one battle-ready *nix/windows tool with superb hash/search/decompress capabilities.",
    "- Wanna see the XML dump of a huge encyclopedia decompressed straight into physical RAM and searched there by a dedicated search tool;",
    "- Through the years, such a transparent decompressor (load booster) has been losing momentum and kinda became unnecessary, but not for me, when HDDs had 40MB/s sequential read speeds it was ...",
    "  a must, now SSDs read at 1700+MB/s and the gain is smaller, yet loading the whole encyclopedia compressed (~20GB instead of 72GB, on 128GB machines) is still better for its size;",
    "",
    "- Currently, having 16 (4,6,8,10,12,14,16,18,36,64,24,28,48,56,128,256) MatchLens being hashed (plus 1 being phantomic/temporary), 29bit hashtable results in: (16+1)*8*(2^29) = (16+1)*8*(1<<29) =",
    "  69632MB hashpot (the cluster of all hashpools), each slot houses a QWORD (being an offset/address of a B-tree root).",
    "- In near future, wanna see a machine (256GB RAM) crunching the 77,265,813,300 bytes file with this command line (it requires 2x72GB + 68GB + 2930GB = 212GB physical RAM + 2.9TB SSD RAM):",
    "  timer Tessivane encyclopedia-pages-articles.xml encyclopedia-pages-articles.xml.Tessivane 29 3000000 e",
    "- In not so far future, wanna see a machine (4096GB RAM) crunching the 72GB file with this command line (it requires 2x72GB + 272GB + 2930GB = 3.3TB physical RAM):",
    "  timer Tessivane encyclopedia-pages-articles.xml encyclopedia-pages-articles.xml.Tessivane 31 3000000 i",
    "",
    "Q: - HOW TO BOOST [BUILDING/COMPRESSION] SPEED?",
    "A: - Now, the name of the game is \"RAM in spades\", if we have a lot then speed is going to jump a lot. How?",
    "- First, by enlarging the hash pool: the more slots it has, the fewer keys share one B-tree, so the B-trees get lower and the compression faster;",
    "  the price is the memory for the hash, 8 bytes per slot and order: the SUPRALITE edition used 20 bits, while 27 bits already cost 16GB;",
    "  so, having RAM in spades, give the hash as many bits as the machine can afford;",
    "- Second, by lowering passes in building the B-trees - the trick is to increase the number in compile-time parameter -DSpeedUpBuilding=32 - (didn't make it as an execute-time parameter, lazy).",
    "  The log of the SUPRALITE edition shows 106MB TargetBuffer x 64 passes = 6784MB being needed to build the B-trees in one pass, thus that parameter should be 6784.",
    "",
    "Enfun!",
    "",
};

// One entry per output line, without a trailing newline, since puts adds it. Entries need the
// comma between them: two literals with none between are joined by the compiler into one entry,
// which prints as one long line and lowers the count by one without an error. The figures are
// fixed text that nothing here computes, so related ones have to be edited together: the 24 and
// 49000 of Example3 come back in Note1 as 2^24 and ~48GB (49000 / 1024 is about 47.9).
static const char *const kUsageLines[] = {
    "Syntax: Tessivane infile [outfile hashsize treesize treetype]",
    "        hashsize - hash pool in bits, 0..32, 0 meaning 2^0=1 B-tree per keysize",
    "        treesize - B-trees pool in MB",
    "        treetype - i|e or I|E, meaning (Internal|External)",
    "Example1: Tessivane VEXA.TXT",
    "Example2: Tessivane VEXA.TXT.Tessivane > VEXA.TXT",
    "Example3: Tessivane VEXA.TXT VEXA.TXT.Tessivane 24 49000 i",
    "Note1: Example above uses (8x2^24)x(16+1) bytes for hash, 2N+32~=400+32 and ~48GB for B-trees of physical RAM.",
    "Note2: The bigger the hash pool, the lesser B-tree tiering, i.e. significantly faster the compression is.",
    "Note3: The 'outfile' name is a dummy, it always is 'infile'+'.Tessivane', not a bug, just enforcing avoidance of filename mayhem.",
    "Note4: Since 2020-Jan-13, above is deprecated and the 'outfile' name is NOT dummy, also, when decompressing, the 'stdout' is used instead.",
};

// Shared by the pictures and the texts. An array passed to a function arrives as a bare pointer
// that no longer knows its length, so the caller hands over the count too. The count must not
// exceed the entries of the table, as nothing here checks it, and each entry must be a non-null,
// NUL-terminated string.
static void PrintLines(const char *const *lines, int count)
{
    // Rises from 0, so the table's order is the order on the screen; a count of 0 prints nothing.
    // puts takes the text as it stands, so a percent sign or a backslash in a picture or a note
    // needs no escaping against a format string, as it would with printf.
    for (int i = 0; i < count; i++)
        puts(lines[i]);
}

// Bytes of the whole array divided by the bytes of one element: the 11 pointers of kUsageLines
// take 88 bytes where a pointer has 8, and 88 / 8 = 11. The compiler works it out, so a line added
// to a table is printed with no count to adjust. It needs the array itself: given a pointer, such
// as the lines parameter of PrintLines, it would still compile but divide the size of one pointer
// by that of another and yield 1. The cast matches the int count of PrintLines.
#define COUNT_OF(array) ((int)(sizeof(array) / sizeof((array)[0])))

// Takes no arguments and keeps no state, so each call prints the same text again.
void PrintBanner()
{
    // The picture comes with its own line count instead of COUNT_OF; the two have to change
    // together, because a count larger than the table would make PrintLines read past its end.
    PrintLines(TitlePicture, TITLE_PICTURE_LINES);
    PrintLines(kBannerLines, COUNT_OF(kBannerLines));
}

// Only prints: it neither ends the program nor returns a status, so what happens after the usage
// text is up to the caller.
void PrintUsage()
{
    puts("");
    // As with the title picture, the count is a separate constant that must match the table.
    PrintLines(SecondPicture, SECOND_PICTURE_LINES);
    puts("");
    PrintLines(kUsageLines, COUNT_OF(kUsageLines));
}
