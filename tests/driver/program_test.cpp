// program_test.cpp - the Tessivane program run as a user runs it: run modes, exact output, exit codes and failures.
#include "console.h"
#include "driver.h"
#include "program_support.h"
#include "test_streams.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <fcntl.h>
#include <functional>
#include <string>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

namespace {

// ---- no arguments ----

TEST(TessivaneProgram, WithoutArgumentsPrintsBannerPictureAndUsageAndExits13)
{
    // The empty list still becomes a one-element command line, because Scratch::Run puts the
    // program's path in front. The program therefore sees argc 1.
    Scratch scratch;
    RunResult r = scratch.Run({});
    EXPECT_EQ(r.exit_code, 13);
    // no priority line: the priority is left alone
    EXPECT_EQ(r.out, Captured(PrintBanner) + Captured(PrintUsage));
    EXPECT_EQ(r.err, "");
}

// ---- silent decompression ----

struct DecodeCase {
    // Becomes the last part of the test's name, so it must be unique within the suite and hold
    // only letters, digits and underscores.
    const char *name;
    std::string stream, decoded;
};

class SilentDecompression : public testing::TestWithParam<DecodeCase> {};

TEST_P(SilentDecompression, WritesOnlyTheDecodedBytes)
{
    // Put returns the bare file name, not a path. That works as an argument because Run starts the
    // program with the scratch directory as its working directory.
    Scratch scratch;
    std::string input = scratch.Put("in.txt.Tessivane", GetParam().stream);
    RunResult r = scratch.Run({input});
    EXPECT_EQ(r.exit_code, 0);
    // Compared inside EXPECT_TRUE so that a mismatch in the 1 MiB case reports a size instead of
    // dumping both strings.
    EXPECT_TRUE(r.out == GetParam().decoded) << "got " << r.out.size() << " bytes";
    EXPECT_EQ(r.err, "");
}

INSTANTIATE_TEST_SUITE_P(Streams, SilentDecompression,
                         testing::Values(DecodeCase{"Literals", kAbcdStream, "abcd"},
                                         DecodeCase{"FourBytes", kFourByteStream, "abc"},
                                         DecodeCase{"WorkedExample", kTwiceAtoPStream, kTwiceAtoP},
                                         DecodeCase{"OneMiB", OneMiBStream(), OneMiBDecoded()}),
                         [](const testing::TestParamInfo<DecodeCase> &info) { return info.param.name; });

TEST(TessivaneProgram, NameThatIsOnlyTheExtensionIsACompressedStream)
{
    // With nothing before the extension, the name must still select decompression. Treated as a
    // plain file, it would not give back "abcd".
    Scratch scratch;
    scratch.Put(".Tessivane", kAbcdStream);
    RunResult r = scratch.Run({".Tessivane"});
    EXPECT_EQ(r.exit_code, 0);
    EXPECT_EQ(r.out, "abcd");
}

TEST(TessivaneProgram, DecompressesWhatItCompressed)
{
    Scratch scratch;
    std::string text;
    // The two numbers repeat with periods 37 and 1000, so no two of the 2000 lines are equal: i =
    // 1 gives 1 and 919, i = 2 gives 2 and 838. The fixed words between them supply the repetition
    // to compress.
    for (int i = 0; i < 2000; i++)
        text += "line " + std::to_string(i % 37) + " of a text that repeats itself, more or less: " +
                std::to_string(i * 7919 % 1000) + "\n";
    std::string input = scratch.Put("text.txt", text);
    RunResult compressed = scratch.Run({input, "text.txt.Tessivane", "10", "16", "i"});
    // These are assertions because the second run reads the file this one writes. The size check
    // rules out a stream that merely stores the text.
    ASSERT_EQ(compressed.exit_code, 0) << compressed.out << compressed.err;
    ASSERT_LT(ReadFileBytes(scratch.dir + "/text.txt.Tessivane").size(), text.size());

    // With the input as the only argument, standard output carries nothing but data and can be
    // compared with the text directly.
    RunResult decompressed = scratch.Run({"text.txt.Tessivane"});
    EXPECT_EQ(decompressed.exit_code, 0);
    EXPECT_TRUE(decompressed.out == text);
    EXPECT_EQ(decompressed.err, "");
}

// ---- verbose decompression ----

class VerboseDecompression : public testing::TestWithParam<std::vector<std::string>> {};

TEST_P(VerboseDecompression, PrintsTheLinesThenTheData)
{
    Scratch scratch;
    // The parameter's two to five extra arguments follow the input, so the program sees argc 4 to
    // 7. The expected output is the same for each. The source figure is 0 because 5 stream bytes
    // plus the 512-byte margin stay below one whole MiB.
    std::vector<std::string> args = {scratch.Put("v.Tessivane", kAbcdStream)};
    args.insert(args.end(), GetParam().begin(), GetParam().end());
    RunResult r = scratch.Run(args);
    EXPECT_EQ(r.exit_code, 0);
    // tuning arguments are ignored for a compressed input: no B-trees-only line
    EXPECT_EQ(r.out, ConsolePrefix() + PreparationLines("0", "5") + ChecksumLines(kAbcdStream, "abcd") + "abcd");
    EXPECT_EQ(r.err, "");
}

INSTANTIATE_TEST_SUITE_P(ExtraArguments, VerboseDecompression,
                         testing::Values(std::vector<std::string>{"out", "x"},
                                         std::vector<std::string>{"out", "x", "y"},
                                         std::vector<std::string>{"out", "8", "16", "e"},
                                         std::vector<std::string>{"out", "8", "16", "e", "more"}));

TEST(TessivaneProgram, VerboseSourceFigureCountsTheMarginOf512Bytes)
{
    Scratch scratch;
    // 1,048,064 + 512 bytes is exactly 1 MiB: literal runs of 7 (8 bytes each) and one of 7 more
    std::string stream, decoded;
    // 131,008 runs of 8 bytes make 1,048,064 bytes. Without the margin that is just under 1 MiB
    // and the figure would be 0, so the expected "1" shows that the margin is counted.
    for (int i = 0; i < 131008; i++) {
        std::string seven = "abcdefg";
        // The first letter cycles through the alphabet, so neighbouring runs differ and a run that
        // is lost, doubled or out of place changes the decoded text.
        seven[0] = (char)('a' + i % 26);
        stream += "\x73" + seven;
        decoded += seven;
    }
    // The expected figures below hold for this exact size only, so a change to the loop has to
    // stop here.
    ASSERT_EQ(stream.size(), 1048064u);
    std::string input = scratch.Put("m.Tessivane", stream);
    RunResult r = scratch.Run({input, "out", "x"});
    EXPECT_EQ(r.exit_code, 0);
    EXPECT_TRUE(r.out == ConsolePrefix() + PreparationLines("1", "1,048,064") + ChecksumLines(stream, decoded) + decoded);
}

// ---- inputs too short, missing, unreadable ----

class ShortInput : public testing::TestWithParam<std::tuple<std::string, int>> {};

// A decompression whose standard output carries the data (every mode but
// the benchmark) sends the message to standard error; the benchmark and the
// compression print it among their console lines.
TEST_P(ShortInput, GetsTheBuildingBlocksMessageAndCode15InEveryMode)
{
    auto [name, bytes] = GetParam();
    const bool compressed = IsCompressedName(name.c_str());
    // argc counts the program's own name: 2 passes the input alone, 3 adds "out", 4 adds "out" and
    // "8", and 6 adds all four extras.
    for (int argc : {2, 3, 4, 6}) {
        Scratch scratch;
        // The literal is split because \x43ab would be read as one hexadecimal escape. The
        // explicit length gives an empty file for 0 and three bytes, one short of the minimum, for
        // 3.
        std::vector<std::string> args = {scratch.Put(name, std::string("\x43" "ab", (size_t)bytes))};
        const std::vector<std::string> extra = {"out", "8", "16", "e"};
        args.insert(args.end(), extra.begin(), extra.begin() + (argc - 2));
        RunResult r = scratch.Run(args);
        const std::string console = argc == 2 ? "" : ConsolePrefix();
        // argc 3 is the benchmark. For example, s.Tessivane with argc 4 leaves only the console
        // prefix on standard output and the message on standard error, while s.txt with argc 4 has
        // both on standard output.
        const bool to_stderr = compressed && argc != 3;
        EXPECT_EQ(r.exit_code, 15) << name << " argc " << argc;
        EXPECT_EQ(r.out, console + (to_stderr ? "" : kBuildingBlocksMessage)) << name << " argc " << argc;
        EXPECT_EQ(r.err, to_stderr ? kBuildingBlocksMessage : "") << name << " argc " << argc;
    }
}

// Two names and two sizes give four tests, and each runs the program at four argument counts.
INSTANTIATE_TEST_SUITE_P(Sizes, ShortInput,
                         testing::Combine(testing::Values("s.Tessivane", "s.txt"), testing::Values(0, 3)));

TEST(TessivaneProgram, FourByteInputIsAcceptedForCompression)
{
    // Four bytes is the smallest size the building-blocks check lets through, the other side of
    // the 3-byte case above. Decoding the result shows that such a small input also survives the
    // round trip.
    Scratch scratch;
    std::string input = scratch.Put("four.txt", "abcd");
    RunResult r = scratch.Run({input, "four.txt.Tessivane", "8", "16", "i"});
    EXPECT_EQ(r.exit_code, 0);
    EXPECT_EQ(r.out.find(kBuildingBlocksMessage), std::string::npos);
    RunResult back = scratch.Run({"four.txt.Tessivane"});
    EXPECT_EQ(back.exit_code, 0);
    EXPECT_EQ(back.out, "abcd");
}

TEST(TessivaneProgram, InputThatCannotBeOpenedExits13)
{
    Scratch scratch;
    const struct {
        std::vector<std::string> args;
        std::string out, err;
    } cases[] = {
        // decompressions that write their data to standard output
        {{"missing.Tessivane"}, "", "Tessivane: Can't open 'missing.Tessivane' file.\n"},
        {{"missing.Tessivane", "o", "x"}, ConsolePrefix(), "Tessivane: Can't open 'missing.Tessivane' file.\n"},
        // the benchmark and the compression, among their console lines
        {{"missing.Tessivane", "benchmark"}, ConsolePrefix() + "Tessivane: Can't open 'missing.Tessivane' file.\n", ""},
        {{"missing.txt"}, "Tessivane: Can't open 'missing.txt' file.\n", ""},
    };
    // Each case checks both streams in full, so a message that moves to the other stream fails
    // twice: once where it is missing and once where it turns up.
    for (const auto &c : cases) {
        RunResult r = scratch.Run(c.args);
        EXPECT_EQ(r.exit_code, 13) << c.args.size() << " arguments, " << c.args[0];
        EXPECT_EQ(r.out, c.out) << c.args.size() << " arguments, " << c.args[0];
        EXPECT_EQ(r.err, c.err) << c.args.size() << " arguments, " << c.args[0];
    }
}

TEST(TessivaneProgram, DirectoryAsInputIsNotRead)
{
    Scratch scratch;
    // The message says "Can't read", not "Can't open" as for a missing file. It is expected on
    // standard error for the plain name "d" too, whereas a missing plain file is reported on
    // standard output.
    for (std::string name : {"d.Tessivane", "d"}) {
        ASSERT_EQ(mkdir((scratch.dir + "/" + name).c_str(), 0755), 0);
        RunResult r = scratch.Run({name});
        EXPECT_EQ(r.exit_code, 13) << name;
        EXPECT_EQ(r.out, "") << name;
        EXPECT_EQ(r.err, "Tessivane: Can't read '" + name + "' file.\n");
    }
}

// ---- rejected streams ----

class RejectedStream : public testing::TestWithParam<MalformedStream> {};

TEST_P(RejectedStream, ExitsWith13AndAMessageAndNoDataInEveryMode)
{
    const std::string &stream = GetParam().bytes;
    // One way of calling the program: the arguments after the input, the standard output expected
    // after the console prefix, and whether that prefix is printed at all.
    struct Mode {
        std::vector<std::string> extra;
        std::string out_after_prefix;
        bool console;
    };
    // std::to_string writes no thousands separators while the program does, so these lines match
    // only for streams under 1,000 bytes. Checksum lines are absent from the verbose mode because
    // a rejected stream never gets that far.
    const Mode modes[] = {
        {{}, "", false},
        {{"benchmark"}, PreparationLines("0", std::to_string(stream.size())) + "Warming up ...\n", true},
        {{"out", "x"}, PreparationLines("0", std::to_string(stream.size())), true},
    };
    for (const Mode &mode : modes) {
        Scratch scratch;
        std::vector<std::string> args = {scratch.Put("bad.Tessivane", stream)};
        args.insert(args.end(), mode.extra.begin(), mode.extra.end());
        RunResult r = scratch.Run(args);
        EXPECT_EQ(r.exit_code, 13) << "argc " << args.size() + 1;
        EXPECT_EQ(r.out, (mode.console ? ConsolePrefix() : "") + mode.out_after_prefix) << "argc " << args.size() + 1;
        const std::string head = "Tessivane: 'bad.Tessivane' is not a valid compressed stream: ";
        // rfind with position 0 can match only at the start, so this is a prefix test.
        EXPECT_EQ(r.err.rfind(head, 0), 0u) << r.err;
        // The 2 stands for the closing full stop and newline, so a reason must be given between
        // the head and the end. The wording of the reason is left open.
        EXPECT_GT(r.err.size(), head.size() + 2);
        EXPECT_EQ(r.err.substr(r.err.size() - 2), ".\n");
        EXPECT_EQ(std::count(r.err.begin(), r.err.end(), '\n'), 1);
    }
}

INSTANTIATE_TEST_SUITE_P(Streams, RejectedStream, testing::ValuesIn(kMalformedStreams),
                         [](const testing::TestParamInfo<MalformedStream> &info) { return info.param.name; });

// ---- standard output that fails ----

const std::string kWriteFailure = "Tessivane: Can't write the decompressed data to standard output.\n";

TEST(TessivaneProgram, FullDeviceOnStandardOutputIsAFailure)
{
    Scratch scratch;
    std::string input = scratch.Put("f.Tessivane", kAbcdStream);
    // The silent and the verbose mode both have to notice the failure. Only standard error is
    // checked, since the device keeps nothing of standard output.
    for (std::vector<std::string> args : {std::vector<std::string>{input}, std::vector<std::string>{input, "o", "x"}}) {
        RunOptions options;
        // Every write to this device fails with "no space left". With four bytes of data, buffered
        // output may not show that before the final flush.
        options.stdout_path = "/dev/full";
        RunResult r = scratch.Run(args, options);
        EXPECT_EQ(r.exit_code, 13) << "argc " << args.size() + 1;
        EXPECT_EQ(r.err, kWriteFailure);
    }
}

TEST(TessivaneProgram, OutputCutShortByTheFileSizeLimitIsAFailure)
{
    Scratch scratch;
    std::string input = scratch.Put("big.Tessivane", OneMiBStream());
    RunOptions options;
    options.stdout_path = scratch.dir + "/out";
    // By default, writing past a file size limit raises a signal that ends the process. Exit code
    // 13 with a message needs the run to see a failed write instead.
    options.file_size_limit = 100000;
    RunResult r = scratch.Run({input}, options);
    EXPECT_EQ(r.exit_code, 13);
    EXPECT_EQ(r.err, kWriteFailure);
    // the part that fit went out, and nothing claims the rest did
    EXPECT_TRUE(ReadFileBytes(scratch.dir + "/out") == OneMiBDecoded().substr(0, 100000));
}

TEST(TessivaneProgram, ClosedPipeOnStandardOutputIsAFailure)
{
    Scratch scratch;
    std::string input = scratch.Put("p.Tessivane", OneMiBStream());
    int fds[2];
    ASSERT_EQ(pipe(fds), 0);
    // The reading end is closed before the program starts, so its first write already finds no
    // reader, with no race against a reader that goes away later.
    close(fds[0]);
    RunOptions to_pipe; // the child gets the broken-pipe signal's default handling
    // The writing end stays open here until the run is over, because the child takes its standard
    // output from it.
    to_pipe.stdout_fd = fds[1];
    RunResult r = scratch.Run({input}, to_pipe);
    close(fds[1]);
    EXPECT_EQ(r.exit_code, 13);
    EXPECT_EQ(r.err, kWriteFailure);
}

// ---- buffers that cannot be allocated ----

RunOptions AddressSpaceOfOneGibibyte()
{
    RunOptions options;
    // 1l << 30 is 1,073,741,824 bytes: room for the program and a small source buffer, but not for
    // the 5,120 MB target buffer.
    options.address_space_limit = 1l << 30;
    return options;
}

TEST(TessivaneProgram, TargetBufferThatCannotBeAllocatedExits13)
{
    if (UnderAddressSanitizer())
        GTEST_SKIP() << "the sanitizer needs more address space than the limit leaves";
    Scratch scratch;
    std::string input = scratch.Put("t.Tessivane", kAbcdStream);
    const std::string denied = "Tessivane: Needed memory (5120MB) allocation denied!\n";
    RunResult silent = scratch.Run({input}, AddressSpaceOfOneGibibyte());
    EXPECT_EQ(silent.exit_code, 13);
    EXPECT_EQ(silent.out, "");
    EXPECT_EQ(silent.err, denied);

    // Each allocation is announced before it is tried, so the target buffer's line appears
    // although that allocation fails.
    RunResult verbose = scratch.Run({input, "o", "x"}, AddressSpaceOfOneGibibyte());
    EXPECT_EQ(verbose.exit_code, 13);
    EXPECT_EQ(verbose.out, ConsolePrefix() + "Allocating Source-Buffer 0 MB ... \n" +
                               "Allocating Target-Buffer 5,120 MB ... \n");
    EXPECT_EQ(verbose.err, denied);
}

TEST(TessivaneProgram, SourceBufferThatCannotBeAllocatedExits13)
{
    if (UnderAddressSanitizer())
        GTEST_SKIP() << "the sanitizer needs more address space than the limit leaves";
    Scratch scratch;
    // a sparse file of 2 GiB: measured, never read
    int fd = open((scratch.dir + "/huge.Tessivane").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    ASSERT_GE(fd, 0);
    // The shift needs a 64-bit operand, as 2,147,483,648 does not fit an int. Extending a file
    // this way takes up no disk space for its contents.
    ASSERT_EQ(ftruncate(fd, 1ll << 31), 0);
    close(fd);
    RunResult r = scratch.Run({"huge.Tessivane", "o", "x"}, AddressSpaceOfOneGibibyte());
    EXPECT_EQ(r.exit_code, 13);
    // The source buffer comes first, so no target line follows. The console groups the digits
    // (2,048) and the error message does not (2048). The 512-byte margin is too small to change
    // the figure.
    EXPECT_EQ(r.out, ConsolePrefix() + "Allocating Source-Buffer 2,048 MB ... \n");
    EXPECT_EQ(r.err, "Tessivane: Needed memory (2048MB) allocation denied!\n");
}

} // namespace
