// compress_run_test.cpp - the compression run through the real program: its lines, its output file, its failures, round trips.
#include "compress_support.h"
#include "program_support.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <regex>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {

// Runs the built program on small inputs in a fresh Scratch directory per test and compares exit
// codes, console text and the files left behind with exact expectations. The usual path is to put
// an input there, compress it, then read the output back and often decompress it to compare with
// the source. Expected hash lines are computed from the bytes at hand, so a changed stream shows
// up in the console check as well as in the file. Runs inside one test share the directory, and
// CompressBytes overwrites in.txt and its stream there, so an earlier result must be read before
// the next call.
const std::string kTuningLine =
    "This compile uses B-trees only, no memmem() invocations - it compresses worse but much faster.\n";

// Builds the line from the uncompressed bytes, while TargetHashLine takes the finished stream;
// swapping the two arguments would make both expectations wrong.
std::string SourceHashLine(const std::string &bytes)
{
    return "Source-file-Hash(FNV1A_VorlaineTRIAD) = 0x" + ChecksumText(bytes) + "\n";
}

std::string TargetHashLine(const std::string &bytes)
{
    return "Target-file-Hash(FNV1A_VorlaineTRIAD) = 0x" + ChecksumText(bytes) + "\n";
}

// ---- the lines of a run ----

TEST(CompressionRun, PrintsItsLinesInOrderAndWritesTheStream)
{
    Scratch scratch;
    scratch.Put("abcd.txt", "abcd");
    RunResult r = scratch.Run({"abcd.txt", "abcd.txt.Tessivane", "12", "16", "i"});
    ASSERT_EQ(r.exit_code, 0) << r.out;
    // The literal is split because a hex escape takes in all following hex digits: "\x43abcd"
    // would be one oversized character instead of 0x43 followed by four letters.
    const std::string stream = "\x43" "abcd";
    EXPECT_EQ(ReadFileBytes(scratch.dir + "/abcd.txt.Tessivane"), stream);

    // The head is fixed text and is compared byte for byte. Four bytes and their buffer count as 0
    // MB, since the sizes are shown in whole megabytes.
    const std::string head = ConsolePrefix() + kTuningLine + "Allocating Source-Buffer 0 MB ... \n" +
                             "Allocating Target-Buffer 320 MB ... \n" + SourceHashLine("abcd");
    ASSERT_EQ(r.out.substr(0, head.size()), head);
    const std::string rest = r.out.substr(head.size());
    // The index's lines, then the encoder's, then the run's closing lines.
    EXPECT_EQ(rest.rfind("Marrowkind: Memory pool for B-trees is 16 MB.\n", 0), 0u);
    // The text between the head and this line is checked just for its beginning, so the index may
    // print further lines there without failing the test.
    const size_t compressing = rest.find("Compressing 4 bytes ...\n");
    ASSERT_NE(compressing, std::string::npos);
    const std::string tail = rest.substr(compressing);
    // Speed and performance depend on the clock, so 1 to 4 B/s is accepted; the rest is fixed. The
    // ratio is 4 source bytes over 5 stream bytes, 0.80. The hash lines contain parentheses, which
    // the regex_replace escapes: "Hash(FNV1A" becomes "Hash\(FNV1A". Unescaped they would form a
    // group and never match the printed ones.
    const std::regex expected(
        "Compressing 4 bytes \\.\\.\\.\n"
        "\\|; Each rotation means 64KB are encoded; Speed: 0,000,00[1-4] B/s; Done 100%; Compression Ratio: 0\\.80:1; "
        "Matches\\(16/24/48\\): 0/0/0; 128\\[\\+\\] long matches: 0; ETA: 0\\.00 hours  \n"
        "NumberOfFullLiterals \\(lower-the-better\\): 0\n"
        "Vantor_HEURISTIC_APPLIED_thrice_back-to-back: 0\n"
        "NumberOf\\(Tiny\\)Matches\\[Micro\\]Window \\(4\\)\\[16B\\]: 0\n"
        "NumberOfMatches\\[Grandor\\]Window \\[128GB window\\]: 0\n"
        "RAM-to-RAM performance: [1-4] B/s\\.\n"
        "Compressed to 5 bytes\\.\n" +
        std::regex_replace(SourceHashLine("abcd") + TargetHashLine(stream), std::regex("[()]"), "\\$&"));
    EXPECT_TRUE(std::regex_match(tail, expected)) << tail;
    EXPECT_EQ(ReadFileBytes(scratch.dir + "/Tessivane.ratio-graph.csv"), "abcd.txt:\n0.80\n");
}

// The sizes are kept as strings because they are pasted into the expected console lines as
// printed.
struct AllocationCase {
    uint64_t size;
    const char *source_mb, *target_mb;
};

class AllocationLines : public testing::TestWithParam<AllocationCase> {};

TEST_P(AllocationLines, ShowWholeMebibytesOfBothBuffers)
{
    const AllocationCase c = GetParam();
    Scratch scratch;
    const std::string zeros(c.size, '\0');
    scratch.Put("zeros", zeros);
    RunResult r = scratch.Run({"zeros", "zeros.Tessivane", "12", "16", "i"});
    ASSERT_EQ(r.exit_code, 0);
    EXPECT_NE(r.out.find(std::string("Allocating Source-Buffer ") + c.source_mb + " MB ... \nAllocating Target-Buffer " +
                         c.target_mb + " MB ... \n"),
              std::string::npos);
    // EXPECT_TRUE on the comparison keeps a mismatch from dumping a megabyte of bytes into the
    // log, as EXPECT_EQ would.
    EXPECT_TRUE(DecompressFile(scratch.dir, "zeros.Tessivane") == zeros);
}

// The two sizes differ by one byte around the step of the printed count. 1048064 is 1048576 - 512,
// so the source line changes from 0 to 1 MB when the file is still 512 bytes short of a mebibyte,
// and the target line moves with it from 320 to 321.
INSTANTIATE_TEST_SUITE_P(Edges, AllocationLines,
                         testing::Values(AllocationCase{1048063, "0", "320"}, AllocationCase{1048064, "1", "321"}));

// ---- output files ----

TEST(CompressionRun, WithoutAnOutputNameEverythingRunsAndNothingIsWritten)
{
    Scratch scratch;
    scratch.Put("abcd.txt", "abcd");
    RunResult r = scratch.Run({"abcd.txt"});
    EXPECT_EQ(r.exit_code, 13);
    // The target hash line directly before the message shows that the compression was complete
    // before the missing name failed the run.
    const std::string end = TargetHashLine("\x43" "abcd") + "Tessivane: Can't write '(no output name given)' file.\n";
    // Without this check a shorter output would wrap the unsigned subtraction below, and substr
    // would throw instead of giving a readable failure.
    ASSERT_GE(r.out.size(), end.size());
    EXPECT_EQ(r.out.substr(r.out.size() - end.size()), end);
    // The ratio graph is expected among the known names: it is written even though the stream has
    // nowhere to go.
    EXPECT_EQ(OtherFiles(scratch.dir, {"abcd.txt", "Tessivane.ratio-graph.csv"}), std::vector<std::string>{});
}

TEST(CompressionRun, OutputEqualToTheInputReplacesItByItsStream)
{
    Scratch scratch;
    const std::string text = WordText(50000, 1);
    scratch.Put("same.txt", text);
    RunResult r = CompressFile(scratch.dir, "same.txt", "same.txt");
    ASSERT_EQ(r.exit_code, 0);
    const std::string stream = ReadFileBytes(scratch.dir + "/same.txt");
    EXPECT_LT(stream.size(), text.size());
    EXPECT_NE(r.out.find(TargetHashLine(stream)), std::string::npos);
    // DecompressFile needs a name ending in .Tessivane, so the stream is renamed before it is
    // decoded.
    rename((scratch.dir + "/same.txt").c_str(), (scratch.dir + "/same.Tessivane").c_str());
    EXPECT_TRUE(DecompressFile(scratch.dir, "same.Tessivane") == text);
}

// A write cut short (here by the file size limit, as a full disk would)
// leaves an existing output, even the input itself, as it was, and no
// temporary file behind.
TEST(CompressionRun, AFailedWriteLeavesTheExistingOutputAlone)
{
    Scratch scratch;
    // Random bytes do not shrink, so the stream stays far above the 8,192-byte limit set below and
    // the write must fail part way. Compressible text of this size could slip under the limit.
    const std::string text = RandomBytes(20000, 2);
    scratch.Put("in.bin", text);
    scratch.Put("out.Tessivane", "the old contents");
    RunOptions limited;
    limited.file_size_limit = 8192;
    RunResult r = scratch.Run({"in.bin", "out.Tessivane", "12", "16", "i"}, limited);
    EXPECT_EQ(r.exit_code, 13);
    // Searching from size - 2 skips the newline that ends the output and finds the one before it;
    // the text after that is the last line.
    EXPECT_EQ(r.out.substr(r.out.rfind('\n', r.out.size() - 2) + 1), "Tessivane: Can't write 'out.Tessivane' file.\n");
    EXPECT_EQ(ReadFileBytes(scratch.dir + "/out.Tessivane"), "the old contents");

    // Here the input is its own output, so a write made straight into the file would already have
    // destroyed the source when the limit struck.
    RunResult same = scratch.Run({"in.bin", "in.bin", "12", "16", "i"}, limited);
    EXPECT_EQ(same.exit_code, 13);
    EXPECT_TRUE(ReadFileBytes(scratch.dir + "/in.bin") == text);
    EXPECT_EQ(OtherFiles(scratch.dir, {"in.bin", "out.Tessivane", "Tessivane.ratio-graph.csv"}),
              std::vector<std::string>{});
}

TEST(CompressionRun, AReplacedOutputKeepsItsPermissionsAndItsLink)
{
    Scratch scratch;
    scratch.Put("in.txt", WordText(3000, 5));
    scratch.Put("real.Tessivane", "old");
    // Set with chmod, the mode does not depend on the umask, and 0640 differs from the 0644 and
    // 0600 that a newly created file commonly gets.
    ASSERT_EQ(chmod((scratch.dir + "/real.Tessivane").c_str(), 0640), 0);
    ASSERT_EQ(symlink("real.Tessivane", (scratch.dir + "/link.Tessivane").c_str()), 0);
    RunResult r = scratch.Run({"in.txt", "link.Tessivane", "12", "16", "i"});
    ASSERT_EQ(r.exit_code, 0) << r.out;

    // lstat describes the link itself and stat the file behind it. Both are needed to tell a write
    // through the link from a link replaced by a regular file.
    struct stat link, real;
    ASSERT_EQ(lstat((scratch.dir + "/link.Tessivane").c_str(), &link), 0);
    EXPECT_TRUE(S_ISLNK(link.st_mode));
    ASSERT_EQ(stat((scratch.dir + "/real.Tessivane").c_str(), &real), 0);
    // The mask drops the file type bits and keeps the permission bits along with setuid, setgid
    // and sticky.
    EXPECT_EQ(real.st_mode & 07777, 0640u);
    // A single name ending in .Tessivane decompresses to standard output, so the captured output
    // is the text itself. WordText gives the same bytes again for the same size and seed.
    RunResult back = scratch.Run({"real.Tessivane"});
    EXPECT_EQ(back.exit_code, 0);
    EXPECT_TRUE(back.out == WordText(3000, 5));
}

struct UnwritableCase {
    const char *name;
    const char *outfile;
};

class UnwritableOutput : public testing::TestWithParam<UnwritableCase> {};

TEST_P(UnwritableOutput, EndsWithCantWriteAndCode13)
{
    Scratch scratch;
    scratch.Put("in.txt", WordText(3000, 3));
    scratch.Put("plain", "a file, not a directory");
    RunResult r = CompressFile(scratch.dir, "in.txt", GetParam().outfile);
    EXPECT_EQ(r.exit_code, 13);
    const std::string message = std::string("Tessivane: Can't write '") + GetParam().outfile + "' file.\n";
    ASSERT_GE(r.out.size(), message.size());
    EXPECT_EQ(r.out.substr(r.out.size() - message.size()), message);
    EXPECT_EQ(OtherFiles(scratch.dir, {"in.txt", "plain", "Tessivane.ratio-graph.csv"}), std::vector<std::string>{});
}

// Each case fails for a different reason: /dev/full opens but refuses every write, the next path
// has no parent directory, "plain" is a regular file used as a directory, and "." is itself a
// directory.
INSTANTIATE_TEST_SUITE_P(Outputs, UnwritableOutput,
                         testing::Values(UnwritableCase{"FullDevice", "/dev/full"},
                                         UnwritableCase{"MissingDirectory", "no/such/dir/out.Tessivane"},
                                         UnwritableCase{"PathThroughAFile", "plain/out.Tessivane"},
                                         UnwritableCase{"ADirectory", "."}),
                         [](const testing::TestParamInfo<UnwritableCase> &i) { return std::string(i.param.name); });

TEST(CompressionRun, ADirectoryWithoutWritePermissionIsRefused)
{
    if (geteuid() == 0)
        GTEST_SKIP() << "permissions do not bind the superuser";
    Scratch scratch;
    scratch.Put("in.txt", WordText(3000, 4));
    mkdir((scratch.dir + "/locked").c_str(), 0555);
    RunResult r = CompressFile(scratch.dir, "in.txt", "locked/out.Tessivane");
    EXPECT_EQ(r.exit_code, 13);
    EXPECT_NE(r.out.find("Tessivane: Can't write 'locked/out.Tessivane' file.\n"), std::string::npos);
}

// Devices and pipes are written directly: here standard output, a pipe.
TEST(CompressionRun, APipeAsOutputGetsTheStreamDirectly)
{
    Scratch scratch;
    const std::string text = WordText(30000, 5);
    // This call also leaves in.txt in the directory, which the two runs below compress again.
    const std::string stream = CompressBytes(scratch.dir, text);
    RunResult r = CompressFile(scratch.dir, "in.txt", "/dev/stdout");
    ASSERT_EQ(r.exit_code, 0);
    // Console lines and stream share the same pipe, so the stream is looked for at the very end,
    // after the lines.
    ASSERT_GE(r.out.size(), stream.size());
    EXPECT_TRUE(r.out.substr(r.out.size() - stream.size()) == stream);
    EXPECT_EQ(CompressFile(scratch.dir, "in.txt", "/dev/null").exit_code, 0);
}

// ---- the input ----

// A file that is shorter than its measured size (sysfs files measure 4,096
// bytes and read much less) is not compressed as if it were whole.
TEST(CompressionRun, AShortReadOfTheInputIsAFailure)
{
    const char *sysfs = "/sys/kernel/mm/transparent_hugepage/enabled";
    if (access(sysfs, R_OK) != 0)
        GTEST_SKIP() << sysfs << " is not readable here";
    Scratch scratch;
    RunResult r = CompressFile(scratch.dir, sysfs, "out.Tessivane");
    EXPECT_EQ(r.exit_code, 13);
    // Like every failure to read an input, the message goes to standard error.
    EXPECT_EQ(r.err, std::string("Tessivane: Can't read '") + sysfs + "' file.\n");
    // The missing hash line shows that the run stopped before it treated the partial bytes as the
    // source.
    EXPECT_EQ(r.out.find("Source-file-Hash"), std::string::npos);
    EXPECT_FALSE(FileExists(scratch.dir + "/out.Tessivane"));
}

RunOptions AddressSpaceOf(long bytes)
{
    RunOptions options;
    options.address_space_limit = bytes;
    return options;
}

TEST(CompressionRun, BuffersThatCannotBeAllocatedExit13)
{
    if (UnderAddressSanitizer())
        GTEST_SKIP() << "the sanitizer needs more address space than the limit leaves";
    Scratch scratch;
    scratch.Put("small.txt", "abcd");
    // 256 MB of address space is less than the 320 MB target buffer, while the tiny source buffer
    // still fits, so the second allocation is the one refused.
    RunResult target = scratch.Run({"small.txt", "o", "12", "16", "i"}, AddressSpaceOf(256l << 20));
    EXPECT_EQ(target.exit_code, 13);
    EXPECT_EQ(target.out, ConsolePrefix() + kTuningLine + "Allocating Source-Buffer 0 MB ... \n" +
                              "Allocating Target-Buffer 320 MB ... \n" +
                              "Tessivane: Needed memory (320MB) allocation denied!\n");

    int fd = open((scratch.dir + "/huge.txt").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(ftruncate(fd, 1ll << 31), 0); // sparse: measured, never read
    close(fd);
    // 2^31 bytes are 2,048 MB, twice the 1 GB limit, so the source buffer is refused first and no
    // target line is printed.
    RunResult source = scratch.Run({"huge.txt", "o", "12", "16", "i"}, AddressSpaceOf(1l << 30));
    EXPECT_EQ(source.exit_code, 13);
    EXPECT_EQ(source.out, ConsolePrefix() + kTuningLine + "Allocating Source-Buffer 2,048 MB ... \n" +
                              "Tessivane: Needed memory (2,048MB) allocation denied!\n");
    EXPECT_FALSE(FileExists(scratch.dir + "/o"));
}

// ---- round trips ----

struct RoundTripCase {
    std::string name;
    std::string bytes;
};

std::vector<RoundTripCase> RoundTripCases()
{
    std::vector<RoundTripCase> cases;
    // Size 4 is the shortest input the program accepts, and 65535 to 65537 surround 64 KB. The
    // size also serves as the seed, so a failing case can be repeated exactly.
    for (size_t size : {4, 5, 100, 705, 706, 1000, 65535, 65536, 65537, 300000}) {
        cases.push_back({"Random" + std::to_string(size), RandomBytes(size, (uint32_t)size)});
        cases.push_back({"Text" + std::to_string(size), WordText(size, (uint32_t)size + 1)});
    }
    cases.push_back({"OneByteValue", std::string(200000, 'a')});
    // A 300-byte block repeated at distances on both sides of the 9-, 12-,
    // 13- and 17-bit widths.
    const std::string block = RandomBytes(300, 9);
    // The filler is shortened by the block's 300 bytes, so consecutive copies start exactly the
    // given distance apart: for 511, 211 random bytes and then the block. Distances must stay at
    // or above 300, or the unsigned subtraction wraps.
    std::string blocks = block;
    for (size_t distance : {511, 512, 4095, 4096, 8191, 8192, 131071, 131072})
        blocks += RandomBytes(distance - block.size(), (uint32_t)distance) + block;
    cases.push_back({"BlocksAtWindowWidths", blocks});
    return cases;
}

class RoundTrip : public testing::TestWithParam<RoundTripCase> {};

TEST_P(RoundTrip, IsExact)
{
    const RoundTripCase &c = GetParam();
    Scratch scratch;
    const std::string stream = CompressBytes(scratch.dir, c.bytes);
    EXPECT_TRUE(DecompressFile(scratch.dir, "in.txt.Tessivane") == c.bytes);
    // The case name decides whether a size bound applies, so renaming a "Text" case silently drops
    // its check. Random inputs and texts up to 1,000 bytes are tested for exactness alone.
    const bool compressible = c.name.rfind("Text", 0) == 0 || c.name == "OneByteValue";
    if (compressible && c.bytes.size() > 1000) {
        EXPECT_LT(stream.size(), c.bytes.size() / 2);
    }
}

// The names become test names, so they must be unique and consist of letters, digits and
// underscores.
INSTANTIATE_TEST_SUITE_P(Inputs, RoundTrip, testing::ValuesIn(RoundTripCases()),
                         [](const testing::TestParamInfo<RoundTripCase> &i) { return i.param.name; });

TEST(CompressionRun, ConcatenatedStreamsDecompressToTheConcatenatedInputs)
{
    Scratch scratch;
    const std::string parts[] = {WordText(40000, 11), RandomBytes(3000, 12), std::string(10000, 'q'), "tiny"};
    std::string all_streams, all_inputs;
    for (const std::string &part : parts) {
        // The return value is a copy of the stream, so the next pass may overwrite the files it
        // came from.
        all_streams += CompressBytes(scratch.dir, part);
        all_inputs += part;
    }
    scratch.Put("all.Tessivane", all_streams);
    EXPECT_TRUE(DecompressFile(scratch.dir, "all.Tessivane") == all_inputs);
}

// The stream depends on the source alone, not on where or how the index
// keeps its trees: swap file or RAM, one tree per order or 2^24, a pool with
// just enough room (one tree per order in the swap file is left to the
// in-process reference test, it costs a file read per node).
TEST(CompressionRun, TheStreamIsTheSameForEveryTuning)
{
    Scratch scratch;
    const std::string text = WordText(60000, 13) + RandomBytes(2000, 14) + WordText(20000, 15);
    const std::string reference = CompressBytes(scratch.dir, text);
    // A reference that does not decode would make the comparisons below meaningless, so the test
    // stops here.
    ASSERT_TRUE(DecompressFile(scratch.dir, "in.txt.Tessivane") == text);
    // The fields are the exponent of the slots per order, the pool in MB and where the trees live:
    // i for RAM, e for the swap file, in either case of letter. "0" gives 2^0, one tree per order.
    const std::vector<std::vector<std::string>> tunings = {
        {"12", "64", "e"}, {"0", "64", "i"}, {"8", "64", "I"}, {"16", "64", "E"}, {"24", "16", "i"}, {"12", "9", "i"},
    };
    for (const std::vector<std::string> &tuning : tunings)
        EXPECT_TRUE(CompressBytes(scratch.dir, text, tuning) == reference)
            << tuning[0] << " " << tuning[1] << " " << tuning[2];
}

} // namespace
