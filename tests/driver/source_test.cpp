// source_test.cpp - where a decompression reads its stream from: a mapping of the input file, and a file cut short under it.
#include "driver.h"
#include "platform.h"
#include "program_support.h"
#include "test_streams.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <fcntl.h>
#include <string>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

namespace {

// The decoder of the runs below: it cuts the input file short, to cut_length
// bytes, before it decodes, as another process could while a run reads it.
std::string g_cut_path;
off_t g_cut_length;

size_t CutTheInputThenDecompress(void *target, size_t capacity, const void *source, size_t size)
{
    if (truncate(g_cut_path.c_str(), g_cut_length) != 0)
        return 0;
    return tessivane_decompress(target, capacity, source, size);
}

uint8_t *RefuseToMap(int, uint64_t)
{
    errno = ENODEV;
    return nullptr;
}

struct CutRun {
    int exit_code;
    std::string out, err;
};

// RunDecompression of name in dir, in a child, on the cutting decoder, with
// the input mapped or (where mapped is false) read into a buffer.
CutRun RunWhileTheInputIsCut(const std::string &dir, const std::string &name, DecompressionMode mode, bool mapped)
{
    const std::string path = dir + "/" + name;
    struct stat st;
    EXPECT_EQ(stat(path.c_str(), &st), 0);
    g_cut_path = path;
    fflush(stdout);
    fflush(stderr);
    pid_t child = fork();
    if (child == 0) {
        dup2(open((dir + "/out").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644), 1);
        dup2(open((dir + "/err").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644), 2);
        const DecompressionEnvironment env = {Platform_Milliseconds, Platform_SleepUntil, CutTheInputThenDecompress,
                                              mapped ? Platform_MapForReading : RefuseToMap};
        RunDecompression(fopen(path.c_str(), "rb"), name.c_str(), (uint64_t)st.st_size, mode, 1, env);
    }
    int status = 0;
    waitpid(child, &status, 0);
    return {ExitCodeOf(status), ReadFileBytes(dir + "/out"), ReadFileBytes(dir + "/err")};
}

// A file cut short while the run reads it through its mapping is a failed
// read, in either mode that writes data: no crash, no data, and not the
// message of a bad stream (what lay beyond the cut reads as zeros), whether
// it lost every page or was cut inside one. A file read into a buffer before
// it is cut decodes whole.
TEST(MappedInput, AFileCutShortWhileItIsDecodedIsAFailedReadWithNothingWritten)
{
    const std::string stream = OneMiBStream(); // many pages
    const std::string mib = std::to_string((stream.size() + 512) / 1048576);
    const std::string size = _ui64toaTAVUcomma(stream.size(), llTOaDigits2, 10);
    for (bool mapped : {true, false}) {
        for (off_t cut : {(off_t)0, (off_t)(stream.size() / 2)}) {
            for (DecompressionMode mode : {DECOMPRESS_SILENT, DECOMPRESS_VERBOSE}) {
                Scratch scratch;
                scratch.Put("cut.Tessivane", stream);
                g_cut_length = cut;
                const CutRun r = RunWhileTheInputIsCut(scratch.dir, "cut.Tessivane", mode, mapped);
                const std::string what =
                    (mapped ? "mapped" : "read") + std::string(", cut to ") + std::to_string(cut) + ", mode " +
                    std::to_string(mode);
                const std::string lines = mode == DECOMPRESS_SILENT ? "" : PreparationLines(mib, size);
                if (mapped) {
                    EXPECT_EQ(r.exit_code, 13) << what;
                    EXPECT_EQ(r.err, "Tessivane: Can't read 'cut.Tessivane' file.\n") << what;
                    EXPECT_EQ(r.out, lines) << what;
                } else {
                    EXPECT_EQ(r.exit_code, 0) << what;
                    EXPECT_EQ(r.err, "") << what;
                    const std::string checksums =
                        mode == DECOMPRESS_SILENT ? "" : ChecksumLines(stream, OneMiBDecoded());
                    EXPECT_TRUE(r.out == lines + checksums + OneMiBDecoded()) << what;
                }
            }
        }
    }
}

// Left whole, the same stream gives the same bytes and lines from the
// mapping as from the buffer, in both modes that write data.
TEST(MappedInput, AFileLeftWholeDecodesAsFromTheBuffer)
{
    const std::string stream = OneMiBStream();
    for (DecompressionMode mode : {DECOMPRESS_SILENT, DECOMPRESS_VERBOSE}) {
        std::string outputs[2];
        for (bool mapped : {true, false}) {
            Scratch scratch;
            scratch.Put("whole.Tessivane", stream);
            g_cut_length = (off_t)stream.size();
            const CutRun r = RunWhileTheInputIsCut(scratch.dir, "whole.Tessivane", mode, mapped);
            EXPECT_EQ(r.exit_code, 0) << mapped << " " << mode;
            EXPECT_EQ(r.err, "") << mapped << " " << mode;
            outputs[mapped] = r.out;
        }
        EXPECT_TRUE(outputs[0] == outputs[1]) << "mode " << mode;
        EXPECT_EQ(outputs[1].substr(outputs[1].size() - OneMiBDecoded().size()), OneMiBDecoded()) << "mode " << mode;
    }
}

// A pipe has no size until it ends: a decompression reads it to its end
// and then runs as on a file of the same bytes (the same data and lines in
// the modes that write data, the same failures), where a compression still
// cannot read it.
TEST(PipedInput, DecodesAsTheSameBytesInAFile)
{
    const struct {
        std::string stream;
        std::vector<std::string> extra;
    } cases[] = {
        {OneMiBStream(), {}},
        {OneMiBStream(), {"out", "x"}},
        {kAbcdStream, {}},
        {kMalformedStreams[0].bytes, {}},
        {std::string("\x43" "ab", 3), {}},          // too short: code 15
        {std::string("\x43" "ab", 3), {"benchmark"}}, // its message among the console lines
        {"", {}},
    };
    for (const auto &c : cases) {
        Scratch scratch;
        ASSERT_EQ(symlink("/dev/stdin", (scratch.dir + "/piped.Tessivane").c_str()), 0);
        std::vector<std::string> piped = {"piped.Tessivane"}, file = {scratch.Put("file.Tessivane", c.stream)};
        piped.insert(piped.end(), c.extra.begin(), c.extra.end());
        file.insert(file.end(), c.extra.begin(), c.extra.end());
        RunOptions options;
        options.stdin_data = c.stream;
        const RunResult from_pipe = scratch.Run(piped, options);
        const RunResult from_file = scratch.Run(file);
        const std::string what = std::to_string(c.stream.size()) + " bytes, " + std::to_string(c.extra.size()) +
                                 " more arguments";
        EXPECT_EQ(from_pipe.exit_code, from_file.exit_code) << what;
        EXPECT_TRUE(from_pipe.out == from_file.out) << what;
        std::string err = from_file.err;
        const size_t name = err.find("file.Tessivane");
        if (name != std::string::npos)
            err.replace(name, 4, "piped");
        EXPECT_EQ(from_pipe.err, err) << what;
    }
}

TEST(PipedInput, IsNotReadForACompression)
{
    Scratch scratch;
    ASSERT_EQ(symlink("/dev/stdin", (scratch.dir + "/piped.txt").c_str()), 0);
    RunOptions options;
    options.stdin_data = "some text to compress";
    const RunResult r = scratch.Run({"piped.txt", "piped.txt.Tessivane", "8", "16", "i"}, options);
    EXPECT_EQ(r.exit_code, 13);
    EXPECT_EQ(r.err, "Tessivane: Can't read 'piped.txt' file.\n");
    EXPECT_FALSE(FileExists(scratch.dir + "/piped.txt.Tessivane"));
}

} // namespace
