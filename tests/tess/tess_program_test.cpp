// tess_program_test.cpp - the tess program run as a user runs it: files and streams, refusals, options, exit codes.
#include "tess_support.h"

#include <gtest/gtest.h>

#include <csignal>
#include <fcntl.h>
#include <sys/stat.h>
#include <thread>

namespace {

const std::vector<std::string> kReferenceTuning = {"16", "256", "i"};

std::string Text(size_t size, uint32_t seed = 1) { return WordText(size, seed); }

// ---- files and streams ----

TEST(TessFiles, CompressionWritesFileDotTessivaneAndKeepsTheFile)
{
    TessScratch s;
    std::string text = Text(50000);
    s.Put("a.txt", text);
    RunResult r = s.Run({"a.txt"});
    ASSERT_EQ(r.exit_code, 0) << r.err;
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err, "");
    EXPECT_EQ(s.Get("a.txt"), text);
    EXPECT_EQ(s.Get("a.txt.Tessivane"), s.TessivaneStream("a.txt", kReferenceTuning));
    // Nothing else appears: no ratio graph, no swap file, no temporary file.
    EXPECT_EQ(s.Names(), (std::vector<std::string>{"a.txt", "a.txt.Tessivane"}));
}

TEST(TessFiles, DecompressionRestoresFileAndKeepsTheStream)
{
    TessScratch s;
    std::string text = Text(30000, 2);
    s.Put("b.txt", text);
    ASSERT_EQ(s.Run({"b.txt"}).exit_code, 0);
    std::string stream = s.Get("b.txt.Tessivane");
    ASSERT_EQ(unlink((s.dir + "/b.txt").c_str()), 0);
    RunResult r = s.Run({"-d", "b.txt.Tessivane"});
    ASSERT_EQ(r.exit_code, 0) << r.err;
    EXPECT_EQ(s.Get("b.txt"), text);
    EXPECT_EQ(s.Get("b.txt.Tessivane"), stream);
}

TEST(TessFiles, StandardInputGoesToStandardOutputBothWays)
{
    TessScratch s;
    std::string text = Text(40000, 3);
    RunOptions in;
    in.stdin_data = text;
    for (std::vector<std::string> args : {std::vector<std::string>{}, {"-"}}) {
        RunResult c = s.Run(args, in);
        ASSERT_EQ(c.exit_code, 0) << c.err;
        s.Put("t.txt", text);
        EXPECT_EQ(c.out, s.TessivaneStream("t.txt", kReferenceTuning));
        RunOptions back;
        back.stdin_data = c.out;
        args.insert(args.begin(), "-d");
        RunResult d = s.Run(args, back);
        ASSERT_EQ(d.exit_code, 0) << d.err;
        EXPECT_EQ(d.out, text);
    }
}

TEST(TessFiles, StdoutCarriesTheStreamsOfSeveralFilesThatDecodeAsOne)
{
    TessScratch s;
    std::string a = Text(20000, 4), b = Text(30000, 5);
    s.Put("a", a);
    s.Put("b", b);
    RunResult c = s.Run({"-c", "a", "b"});
    ASSERT_EQ(c.exit_code, 0) << c.err;
    EXPECT_FALSE(s.Has("a.Tessivane"));
    RunOptions in;
    in.stdin_data = c.out;
    RunResult d = s.Run({"-d"}, in);
    ASSERT_EQ(d.exit_code, 0) << d.err;
    EXPECT_EQ(d.out, a + b);
    // -dc to standard output as well.
    s.Put("ab.Tessivane", c.out);
    EXPECT_EQ(s.Run({"-dc", "ab.Tessivane"}).out, a + b);
}

// After "--" a name that starts with '-' is a file, both ways; "-" among
// files is standard input, at its place in the order.
TEST(TessFiles, NamesLikeOptionsAfterDoubleDashAndStandardInputAmongFiles)
{
    TessScratch s;
    const std::string dashed = Text(15000, 37), a = Text(12000, 38), piped = Text(9000, 39);
    s.Put("-d", dashed);
    s.Put("a", a);
    RunResult c = s.Run({"--", "-d"});
    ASSERT_EQ(c.exit_code, 0) << c.err;
    ASSERT_EQ(unlink((s.dir + "/-d").c_str()), 0);
    RunResult d = s.Run({"-d", "--", "-d.Tessivane"});
    ASSERT_EQ(d.exit_code, 0) << d.err;
    EXPECT_EQ(s.Get("-d"), dashed);
    RunOptions in;
    in.stdin_data = piped;
    RunResult mixed = s.Run({"-c", "a", "-", "--", "-d"}, in);
    ASSERT_EQ(mixed.exit_code, 0) << mixed.err;
    RunOptions back;
    back.stdin_data = mixed.out;
    EXPECT_EQ(s.Run({"-d"}, back).out, a + piped + dashed);
}

TEST(TessFiles, OutputNamesTheOutputOfOneInput)
{
    TessScratch s;
    std::string text = Text(20000, 6);
    s.Put("in", text);
    ASSERT_EQ(s.Run({"-o", "packed", "in"}).exit_code, 0);
    EXPECT_FALSE(s.Has("in.Tessivane"));
    ASSERT_EQ(s.Run({"-d", "-o", "unpacked", "packed"}).exit_code, 0);
    EXPECT_EQ(s.Get("unpacked"), text);
    // "-o -" is standard output.
    EXPECT_EQ(s.Run({"-d", "-o", "-", "packed"}).out, text);
}

TEST(TessFiles, SeveralFilesContinueAfterAMissingOneAndTheStatusSaysSo)
{
    TessScratch s;
    s.Put("one", Text(10000, 7));
    s.Put("three", Text(10000, 8));
    RunResult r = s.Run({"one", "two", "three"});
    EXPECT_EQ(r.exit_code, 1);
    EXPECT_EQ(r.err, "tess: two: No such file or directory\n");
    EXPECT_TRUE(s.Has("one.Tessivane"));
    EXPECT_TRUE(s.Has("three.Tessivane"));
    EXPECT_FALSE(s.Has("two.Tessivane"));
}

// A bad stream among several is reported and the others are still
// restored, to files or to standard output, and the status says so: a
// truncated, a corrupted and an empty stream, as zstd goes on past a bad
// frame. A bad stream writes nothing, not even part of its output.
TEST(TessFiles, DecompressionGoesOnAfterABadStreamAndTheStatusSaysSo)
{
    TessScratch s;
    const std::string a = Text(20000, 33), b = Text(15000, 34);
    s.Put("a", a);
    s.Put("b", b);
    ASSERT_EQ(s.Run({"a", "b"}).exit_code, 0);
    const std::string stream = s.Get("a.Tessivane");
    s.Put("cut.Tessivane", stream.substr(0, stream.size() - 1));
    s.Put("far.Tessivane", std::string("\x48\x06", 2) + stream); // a match before the first byte, then a good stream
    s.Put("empty.Tessivane", "");
    ASSERT_EQ(unlink((s.dir + "/a").c_str()), 0);
    ASSERT_EQ(unlink((s.dir + "/b").c_str()), 0);
    RunResult files = s.Run({"-d", "a.Tessivane", "cut.Tessivane", "far.Tessivane", "empty.Tessivane", "b.Tessivane"});
    EXPECT_EQ(files.exit_code, 1);
    EXPECT_NE(files.err.find("tess: cut.Tessivane: not a Tessivane stream: "), std::string::npos) << files.err;
    EXPECT_NE(files.err.find("tess: far.Tessivane: not a Tessivane stream: "), std::string::npos) << files.err;
    EXPECT_EQ(std::count(files.err.begin(), files.err.end(), '\n'), 2) << files.err;
    EXPECT_EQ(s.Get("a"), a);
    EXPECT_EQ(s.Get("b"), b);
    EXPECT_EQ(s.Get("empty"), "");
    EXPECT_FALSE(s.Has("cut"));
    EXPECT_FALSE(s.Has("far"));
    RunResult joined = s.Run({"-dc", "a.Tessivane", "cut.Tessivane", "b.Tessivane"});
    EXPECT_EQ(joined.exit_code, 1);
    EXPECT_EQ(joined.out, a + b);
    RunOptions cut;
    cut.stdin_data = stream.substr(0, stream.size() - 1);
    RunResult piped = s.Run({"-d"}, cut);
    EXPECT_EQ(piped.exit_code, 1);
    EXPECT_EQ(piped.out, "");
    EXPECT_EQ(piped.err.rfind("tess: (stdin): not a Tessivane stream: ", 0), 0u) << piped.err;
}

// A file name's control characters show as '?' in messages, as an
// argument's do: a line feed forges no second message, an escape reaches
// no terminal. The files themselves keep their names.
TEST(TessFiles, ControlCharactersOfAFileNameShowAsQuestionMarks)
{
    TessScratch s;
    const std::string odd = "in\ntess: forged\x1b[2J";
    s.Put(odd, Text(10000, 40));
    RunResult r = s.Run({"-v", odd, "missing\r"});
    EXPECT_EQ(r.exit_code, 1);
    EXPECT_EQ(r.err.find('\x1b'), std::string::npos) << r.err;
    EXPECT_NE(r.err.find("tess: in?tess: forged?[2J: "), std::string::npos) << r.err;
    EXPECT_NE(r.err.find("tess: missing?: No such file or directory\n"), std::string::npos) << r.err;
    // Two lines of tess's own (the summary, the failure), none forged.
    size_t own = 0;
    for (size_t at = 0; at < r.err.size(); at = r.err.find('\n', at) + 1) {
        own += r.err.compare(at, 6, "tess: ") == 0;
        if (r.err.find('\n', at) == std::string::npos)
            break;
    }
    EXPECT_EQ(own, 2u) << r.err;
    EXPECT_TRUE(s.Has(odd + ".Tessivane"));
}

// An output or a picture in a folder that is not there (or is no folder)
// is refused before the work, as zstd refuses it before it compresses:
// the compressor's reports never start.
TEST(TessFiles, AnOutputInAFolderThatIsNotThereIsRefusedBeforeTheWork)
{
    TessScratch s;
    s.Put("in", Text(20000, 42));
    s.Put("file", "a file");
    struct Case {
        std::vector<std::string> args;
        std::string err;
    };
    const std::vector<Case> cases = {
        {{"-v", "-o", "nowhere/out", "in"}, "tess: nowhere/out: No such file or directory\n"},
        {{"-v", "-o", "file/out", "in"}, "tess: file/out: Not a directory\n"},
        {{"-v", "--plot=nowhere/p.svg", "-o", "/dev/null", "in"}, "tess: nowhere/p.svg: No such file or directory\n"},
        {{"-v", "-d", "-o", "nowhere/back", "in.Tessivane"}, "tess: nowhere/back: No such file or directory\n"},
    };
    ASSERT_EQ(s.Run({"-k", "in"}).exit_code, 0);
    for (const Case &c : cases) {
        RunResult r = s.Run(c.args);
        EXPECT_EQ(r.exit_code, 1) << c.err;
        EXPECT_EQ(r.err, c.err);
        EXPECT_EQ(s.Names(), (std::vector<std::string>{"file", "in", "in.Tessivane"}));
    }
}

TEST(TessFiles, AnExistingOutputIsNotOverwrittenWithoutForce)
{
    TessScratch s;
    std::string text = Text(10000, 9);
    s.Put("f", text);
    s.Put("f.Tessivane", "precious");
    RunResult r = s.Run({"f"});
    EXPECT_EQ(r.exit_code, 1);
    EXPECT_EQ(r.err, "tess: f.Tessivane: already exists; not overwritten (use -f)\n");
    EXPECT_EQ(s.Get("f.Tessivane"), "precious");
    // A dangling symbolic link is a name taken too.
    ASSERT_EQ(symlink("/nonexistent/x", (s.dir + "/g.Tessivane").c_str()), 0);
    s.Put("g", text);
    EXPECT_EQ(s.Run({"g"}).exit_code, 1);
    // -f replaces it.
    RunResult forced = s.Run({"-f", "f"});
    ASSERT_EQ(forced.exit_code, 0) << forced.err;
    RunOptions in;
    in.stdin_data = s.Get("f.Tessivane");
    EXPECT_EQ(s.Run({"-d"}, in).out, text);
    // The same holds for decompression.
    s.Put("f", "precious");
    EXPECT_EQ(s.Run({"-d", "f.Tessivane"}).exit_code, 1);
    EXPECT_EQ(s.Get("f"), "precious");
}

// An output that names the input, by its own name, a hard link or a
// symbolic link, is refused even with -f: the input stays as it was.
TEST(TessFiles, AnOutputThatIsTheInputIsRefusedEvenWithForce)
{
    struct Case {
        std::vector<std::string> args;
        std::string output;
    };
    const std::vector<Case> cases = {
        {{"-f", "-o", "in", "in"}, "in"},
        {{"-f", "-o", "./in", "in"}, "./in"},
        {{"-f", "-o", "hard", "in"}, "hard"},
        {{"-f", "-o", "soft", "in"}, "soft"},
        {{"-f", "--rm", "-o", "hard", "in"}, "hard"},
        {{"-d", "-f", "-o", "in.Tessivane", "in.Tessivane"}, "in.Tessivane"},
        {{"-d", "-f", "stream.Tessivane"}, "stream"},
    };
    for (const Case &c : cases) {
        TessScratch s;
        std::string text = Text(12000, 4);
        s.Put("in", text);
        ASSERT_EQ(s.Run({"in"}).exit_code, 0);
        std::string stream = s.Get("in.Tessivane");
        ASSERT_EQ(link((s.dir + "/in").c_str(), (s.dir + "/hard").c_str()), 0);
        ASSERT_EQ(symlink("in", (s.dir + "/soft").c_str()), 0);
        ASSERT_EQ(symlink("stream.Tessivane", (s.dir + "/stream").c_str()), 0);
        ASSERT_EQ(link((s.dir + "/in.Tessivane").c_str(), (s.dir + "/stream.Tessivane").c_str()), 0);
        RunResult r = s.Run(c.args);
        EXPECT_EQ(r.exit_code, 1) << c.output;
        EXPECT_EQ(r.err, "tess: " + c.output + ": is the input itself; not overwritten\n");
        EXPECT_EQ(s.Get("in"), text) << c.output;
        EXPECT_EQ(s.Get("in.Tessivane"), stream) << c.output;
        EXPECT_EQ(s.Names(), (std::vector<std::string>{"hard", "in", "in.Tessivane", "soft", "stream",
                                                       "stream.Tessivane"}))
            << c.output;
    }
}

// Runs of tess and of Tessivane side by side in one folder each write
// through a temporary name of their own (.Tessivane-XXXXXX): none takes
// another's name, removes another's file, or touches what a killed run left
// (made here to look like it), and such a leftover is never an output.
TEST(TessFiles, RunsSideBySideInOneFolderKeepToTheirOwnTemporaryFiles)
{
    TessScratch s;
    const std::string leftover = "the partial output of a run that was killed";
    const std::vector<std::string> leftovers = {".Tessivane-AAAAAA", ".Tessivane-zZ09zZ"};
    for (const std::string &name : leftovers)
        s.Put(name, leftover);
    constexpr int kRuns = 4;
    std::vector<std::string> texts, expected = leftovers;
    for (int i = 0; i < kRuns; i++) {
        const std::string n = std::to_string(i);
        texts.push_back(Text(40000 + 5000 * i, 50 + i));
        s.Put("t" + n, texts[i]);
        s.Put("v" + n, texts[i]);
        for (const char *name : {"t", "v"})
            for (const char *suffix : {"", ".Tessivane"})
                expected.push_back(name + n + suffix);
    }
    std::vector<RunResult> results(2 * kRuns);
    std::vector<std::thread> runs;
    for (int i = 0; i < kRuns; i++) {
        const std::string n = std::to_string(i);
        runs.emplace_back([&, i, n] { results[i] = s.Run({"--hash-bits=16", "--pool=64", "t" + n}); });
        runs.emplace_back([&, i, n] { results[kRuns + i] = Tessivane({"v" + n, "v" + n + ".Tessivane", "16", "64", "i"}, s.dir); });
    }
    for (std::thread &run : runs)
        run.join();
    for (const RunResult &r : results)
        EXPECT_EQ(r.exit_code, 0) << r.err;
    for (int i = 0; i < kRuns; i++) {
        const std::string n = std::to_string(i);
        EXPECT_EQ(s.Get("t" + n + ".Tessivane"), s.Get("v" + n + ".Tessivane")) << n;
    }
    // Decompressions side by side, each into a new file.
    runs.clear();
    for (int i = 0; i < 2 * kRuns; i++) {
        const std::string name = (i < kRuns ? "t" : "v") + std::to_string(i % kRuns);
        expected.push_back(name + ".back");
        runs.emplace_back([&, i, name] { results[i] = s.Run({"-d", "-o", name + ".back", name + ".Tessivane"}); });
    }
    for (std::thread &run : runs)
        run.join();
    for (int i = 0; i < 2 * kRuns; i++) {
        EXPECT_EQ(results[i].exit_code, 0) << results[i].err;
        EXPECT_EQ(s.Get((i < kRuns ? "t" : "v") + std::to_string(i % kRuns) + ".back"), texts[i % kRuns]) << i;
    }
    for (const std::string &name : leftovers)
        EXPECT_EQ(s.Get(name), leftover);
    std::vector<std::string> names = s.Names();
    names.erase(std::remove(names.begin(), names.end(), "Tessivane.ratio-graph.csv"), names.end());
    std::sort(expected.begin(), expected.end());
    EXPECT_EQ(names, expected);
}

// The same holds for the files the standard streams are: standard output
// appended to the input file, an output or a picture over the file standard
// input reads, a picture or trace into the file or pipe standard output
// writes the stream to. Each is refused before any work, even with -f.
TEST(TessFiles, AStandardStreamThatIsTheInputOrTheOutputIsRefusedToo)
{
    struct Case {
        std::string command; // after "tess", in the scratch folder
        std::string err;
    };
    const std::vector<Case> cases = {
        {"-c in >> in", "tess: (stdout): is the input itself; not written\n"},
        {"-dc in.Tessivane >> in.Tessivane", "tess: (stdout): is the input itself; not written\n"},
        {"-f -o in < in", "tess: in: is the input itself; not overwritten\n"},
        {"-f --plot=in -o /dev/null < in", "tess: in: is the input itself: give --plot another name\n"},
        {"-c --plot=out.svg in > out.svg", "tess: out.svg: is the output too: give --plot another name\n"},
        {"-c --ratio-graph=/dev/stdout in | cat > out.svg",
         "tess: /dev/stdout: is the output too: give --ratio-graph another name\n"},
    };
    for (const Case &c : cases) {
        TessScratch s;
        std::string text = Text(12000, 36);
        s.Put("in", text);
        ASSERT_EQ(s.Run({"in"}).exit_code, 0);
        std::string stream = s.Get("in.Tessivane");
        RunResult r = RunProgram({"/bin/bash", "-o", "pipefail", "-c",
                                  "cd '" + s.dir + "' && '" + std::string(TESS_BIN) + "' " + c.command});
        EXPECT_EQ(r.exit_code, 1) << c.command;
        EXPECT_EQ(r.err, c.err) << c.command;
        EXPECT_EQ(s.Get("in"), text) << c.command;
        EXPECT_EQ(s.Get("in.Tessivane"), stream) << c.command;
        if (s.Has("out.svg")) {
            EXPECT_EQ(s.Get("out.svg"), "") << c.command;
        }
    }
    // A device that is standard output takes a picture too.
    TessScratch s;
    s.Put("in", Text(12000, 36));
    RunResult device = RunProgram({"/bin/sh", "-c", "cd '" + s.dir + "' && '" + std::string(TESS_BIN) +
                                                        "' -c --plot=/dev/null in > /dev/null"});
    EXPECT_EQ(device.exit_code, 0) << device.err;
}

// A device is written to as it is, without -f (zstd's -o /dev/null), and
// --rm keeps an input whose output went to no file.
TEST(TessFiles, ADeviceOutputNeedsNoForceAndKeepsTheInput)
{
    TessScratch s;
    std::string text = Text(12000, 5);
    s.Put("in", text);
    ASSERT_EQ(s.Run({"in"}).exit_code, 0);
    for (std::vector<std::string> args : {std::vector<std::string>{"-o", "/dev/null", "in"},
                                          {"-d", "-o", "/dev/null", "in.Tessivane"},
                                          {"--rm", "-o", "/dev/null", "in"},
                                          {"-d", "--rm", "-o", "/dev/null", "in.Tessivane"}}) {
        RunResult r = s.Run(args);
        EXPECT_EQ(r.exit_code, 0) << args[0] << " " << r.err;
        EXPECT_EQ(r.err, "");
        EXPECT_EQ(s.Names(), (std::vector<std::string>{"in", "in.Tessivane"})) << args[0];
    }
    EXPECT_EQ(s.Get("in"), text);
    EXPECT_EQ(s.Run({"-d", "-c", "in.Tessivane"}).out, text);
}

struct FileStat {
    mode_t permissions;
    struct timespec modified;
};

FileStat StatOf(const std::string &path)
{
    struct stat st = {};
    EXPECT_EQ(stat(path.c_str(), &st), 0) << path;
    return {st.st_mode & 07777, st.st_mtim};
}

// An output file takes the input's permissions and times, as zstd's does:
// a private file's stream is private too, both ways, and also where -f
// replaces a file anyone could read. Standard input's output gets a new
// file's permissions; a device is left as it was.
TEST(TessFiles, AnOutputFileTakesTheInputsPermissionsAndTimes)
{
    const struct timespec when[2] = {{1577872800, 123456789}, {1577872800, 987654321}};
    for (mode_t permissions : {0600, 0640, 0755, 0444}) {
        TessScratch s;
        std::string text = Text(12000, 6);
        s.Put("in", text);
        s.Put("old", text);
        s.Put("old.Tessivane", "anyone's");
        ASSERT_EQ(chmod((s.dir + "/old.Tessivane").c_str(), 0666), 0);
        for (const char *name : {"in", "old"}) {
            ASSERT_EQ(chmod((s.dir + "/" + name).c_str(), permissions), 0);
            ASSERT_EQ(utimensat(AT_FDCWD, (s.dir + "/" + name).c_str(), when, 0), 0);
        }
        ASSERT_EQ(s.Run({"--rm", "in"}).exit_code, 0);
        ASSERT_EQ(s.Run({"-f", "old"}).exit_code, 0);
        for (const char *name : {"in.Tessivane", "old.Tessivane"}) {
            FileStat out = StatOf(s.dir + "/" + name);
            EXPECT_EQ(out.permissions, permissions) << name;
            EXPECT_EQ(out.modified.tv_sec, when[1].tv_sec) << name;
            EXPECT_EQ(out.modified.tv_nsec, when[1].tv_nsec) << name;
        }
        ASSERT_EQ(s.Run({"-d", "--rm", "in.Tessivane"}).exit_code, 0);
        EXPECT_EQ(s.Get("in"), text);
        FileStat restored = StatOf(s.dir + "/in");
        EXPECT_EQ(restored.permissions, permissions);
        EXPECT_EQ(restored.modified.tv_nsec, when[1].tv_nsec);
    }
    TessScratch s;
    RunOptions in;
    in.stdin_data = Text(12000, 7);
    ASSERT_EQ(s.Run({"-o", "piped.Tessivane"}, in).exit_code, 0);
    mode_t mask = umask(0);
    umask(mask);
    EXPECT_EQ(StatOf(s.dir + "/piped.Tessivane").permissions, 0666 & ~mask);
    ASSERT_EQ(chmod((s.dir + "/piped.Tessivane").c_str(), 0600), 0);
    mode_t device = StatOf("/dev/null").permissions;
    ASSERT_EQ(s.Run({"-d", "-o", "/dev/null", "piped.Tessivane"}).exit_code, 0);
    EXPECT_EQ(StatOf("/dev/null").permissions, device);
}

// The output takes the input's owner and group where tess may give them
// (as root); a user who cannot give the group gives the output no group
// permissions, so that the stream of a file the group alone could read is
// not readable by the user's own group.
TEST(TessFiles, AnOutputFileTakesTheInputsOwnerOrNoGroupPermissions)
{
    if (geteuid() != 0)
        GTEST_SKIP() << "needs root to make files of another user";
    const uid_t nobody = 65534;
    TessScratch s;
    ASSERT_EQ(chmod(s.dir.c_str(), 0777), 0);
    s.Put("theirs", Text(12000, 12));
    s.Put("shared", Text(12000, 13));
    ASSERT_EQ(chown((s.dir + "/theirs").c_str(), nobody, nobody), 0);
    ASSERT_EQ(chmod((s.dir + "/theirs").c_str(), 0640), 0);
    ASSERT_EQ(chown((s.dir + "/shared").c_str(), nobody, 0), 0);
    ASSERT_EQ(chmod((s.dir + "/shared").c_str(), 0644), 0);
    ASSERT_EQ(s.Run({"theirs"}).exit_code, 0);
    struct stat st = {};
    ASSERT_EQ(stat((s.dir + "/theirs.Tessivane").c_str(), &st), 0);
    EXPECT_EQ(st.st_uid, nobody);
    EXPECT_EQ(st.st_gid, nobody);
    EXPECT_EQ(st.st_mode & 07777, 0640u);
    RunOptions options;
    options.cwd = s.dir;
    RunResult r = RunProgram({"/usr/bin/setpriv", "--reuid=65534", "--regid=65534", "--clear-groups", TESS_BIN, "shared"},
                             options);
    ASSERT_EQ(r.exit_code, 0) << r.err;
    ASSERT_EQ(stat((s.dir + "/shared.Tessivane").c_str(), &st), 0);
    EXPECT_EQ(st.st_uid, nobody);
    EXPECT_EQ(st.st_mode & 07777, 0604u);
    // scripts/tess-parallel's joined stream alike.
    RunResult joined = TessScratch::RunParallel({"--piece", "8K", s.dir + "/theirs", s.dir + "/joined"});
    ASSERT_EQ(joined.exit_code, 0) << joined.err;
    ASSERT_EQ(stat((s.dir + "/joined").c_str(), &st), 0);
    EXPECT_EQ(st.st_uid, nobody);
    EXPECT_EQ(st.st_gid, nobody);
    EXPECT_EQ(st.st_mode & 07777, 0640u);
}

TEST(TessFiles, DecompressionWantsTheSuffixOrANamedOutput)
{
    TessScratch s;
    s.Put("plain", Text(1000));
    RunResult r = s.Run({"-d", "plain"});
    EXPECT_EQ(r.exit_code, 1);
    EXPECT_EQ(r.err, "tess: plain: has no .Tessivane suffix: name the output with -o, or use -c\n");
    // The bare suffix names no file to restore either.
    s.Put(".Tessivane", "");
    EXPECT_EQ(s.Run({"-d", ".Tessivane"}).exit_code, 1);
}

TEST(TessFiles, EmptyInputIsTheEmptyStreamAndInputsOfOneToThreeBytesAreRefused)
{
    TessScratch s;
    s.Put("empty", "");
    ASSERT_EQ(s.Run({"empty"}).exit_code, 0);
    EXPECT_EQ(s.Get("empty.Tessivane"), "");
    ASSERT_EQ(s.Run({"-df", "empty.Tessivane"}).exit_code, 0);
    EXPECT_EQ(s.Get("empty"), "");
    s.Put("abc", "abc");
    RunResult r = s.Run({"abc"});
    EXPECT_EQ(r.exit_code, 1);
    EXPECT_EQ(r.err, "tess: abc: too short to compress: the smallest input is 4 bytes\n");
    EXPECT_FALSE(s.Has("abc.Tessivane"));
}

// What is wrong with the input is told before what is wrong with its
// output, as zstd tells it: a missing input, or a folder, whose output
// name is taken is reported as missing or a folder.
TEST(TessFiles, AMissingInputIsToldBeforeItsTakenOutput)
{
    TessScratch s;
    s.Put("gone.Tessivane", "old");
    ASSERT_EQ(mkdir((s.dir + "/d").c_str(), 0755), 0);
    s.Put("d.Tessivane", "old");
    RunResult r = s.Run({"gone", "d"});
    EXPECT_EQ(r.exit_code, 1);
    EXPECT_EQ(r.err, "tess: gone: No such file or directory\ntess: d: Is a directory\n");
    EXPECT_EQ(s.Get("gone.Tessivane"), "old");
    EXPECT_EQ(s.Get("d.Tessivane"), "old");
}

TEST(TessFiles, ADirectoryIsNoInput)
{
    TessScratch s;
    ASSERT_EQ(mkdir((s.dir + "/d").c_str(), 0755), 0);
    RunResult r = s.Run({"d"});
    EXPECT_EQ(r.exit_code, 1);
    EXPECT_EQ(r.err, "tess: d: Is a directory\n");
}

// A symbolic link given as input is skipped, as zstd skips it: the run
// says so, goes on with the other inputs and ends with status 1; -f follows
// it (and --rm then removes the link, not the file). A link to a pipe is
// read as it is (RemoveSourceKeepsWhatIsNoRegularFile).
TEST(TessFiles, ASymbolicLinkIsSkippedUnlessForced)
{
    struct Case {
        std::vector<std::string> args;
        int exit_code;
        std::string err;
        std::vector<std::string> names_made; // besides the fixture's
    };
    const std::string skipped = ": is a symbolic link -- ignored (use -f to follow it)\n";
    const std::vector<Case> cases = {
        {{"link"}, 1, "tess: link" + skipped, {}},
        {{"link", "other"}, 1, "tess: link" + skipped, {"other.Tessivane"}},
        {{"-c", "link"}, 1, "tess: link" + skipped, {}},
        {{"-o", "out", "link"}, 1, "tess: link" + skipped, {}},
        {{"-d", "stream"}, 1, "tess: stream" + skipped, {}},
        {{"-t", "stream"}, 1, "tess: stream" + skipped, {}},
        {{"folder"}, 1, "tess: folder" + skipped, {}},
        {{"dangling"}, 1, "tess: dangling" + skipped, {}},
        {{"-q", "link"}, 1, "tess: link" + skipped, {}},
        {{"-qq", "link"}, 1, "", {}},
        {{"-f", "link"}, 0, "", {"link.Tessivane"}},
        {{"-d", "-f", "-o", "out", "stream"}, 0, "", {"out"}},
        {{"-f", "folder"}, 1, "tess: folder: Is a directory\n", {}},
        {{"-f", "dangling"}, 1, "tess: dangling: No such file or directory\n", {}},
    };
    for (const Case &c : cases) {
        TessScratch s;
        std::string text = Text(12000, 30);
        s.Put("in", text);
        s.Put("other", Text(9000, 31));
        ASSERT_EQ(s.Run({"-o", "in.Tessivane", "in"}).exit_code, 0);
        ASSERT_EQ(symlink("in", (s.dir + "/link").c_str()), 0);
        ASSERT_EQ(symlink("in.Tessivane", (s.dir + "/stream").c_str()), 0);
        ASSERT_EQ(symlink("/tmp", (s.dir + "/folder").c_str()), 0);
        ASSERT_EQ(symlink("nowhere", (s.dir + "/dangling").c_str()), 0);
        RunResult r = s.Run(c.args);
        const std::string label = c.args[0] + " " + c.args.back();
        EXPECT_EQ(r.exit_code, c.exit_code) << label;
        EXPECT_EQ(r.err, c.err) << label;
        if (c.exit_code != 0) {
            EXPECT_EQ(r.out, "") << label;
        }
        std::vector<std::string> names = {"dangling", "folder", "in", "in.Tessivane", "link", "other", "stream"};
        names.insert(names.end(), c.names_made.begin(), c.names_made.end());
        std::sort(names.begin(), names.end());
        EXPECT_EQ(s.Names(), names) << label;
        EXPECT_EQ(s.Get("in"), text) << label;
    }
    TessScratch s;
    std::string text = Text(12000, 32);
    s.Put("in", text);
    ASSERT_EQ(symlink("in", (s.dir + "/link").c_str()), 0);
    RunResult forced = s.Run({"-f", "--rm", "link"});
    ASSERT_EQ(forced.exit_code, 0) << forced.err;
    EXPECT_EQ(s.Names(), (std::vector<std::string>{"in", "link.Tessivane"}));
    EXPECT_EQ(s.Run({"-dc", "link.Tessivane"}).out, text);
}

TEST(TessFiles, RemoveSourceOnlyAfterAVerifiedSuccess)
{
    TessScratch s;
    std::string text = Text(20000, 10);
    s.Put("r", text);
    ASSERT_EQ(s.Run({"--rm", "r"}).exit_code, 0);
    EXPECT_FALSE(s.Has("r"));
    ASSERT_EQ(s.Run({"-d", "--rm", "r.Tessivane"}).exit_code, 0);
    EXPECT_FALSE(s.Has("r.Tessivane"));
    EXPECT_EQ(s.Get("r"), text);
    // A failed write keeps the source: the output's folder does not exist.
    RunResult failed = s.Run({"--rm", "-o", "missing/r.Tessivane", "r"});
    EXPECT_EQ(failed.exit_code, 1);
    EXPECT_EQ(failed.err, "tess: missing/r.Tessivane: No such file or directory\n");
    EXPECT_EQ(s.Get("r"), text);
    // So does a refused one, and standard output.
    s.Put("r.Tessivane", "x");
    EXPECT_EQ(s.Run({"--rm", "r"}).exit_code, 1);
    EXPECT_EQ(s.Run({"--rm", "-c", "r"}).exit_code, 0);
    EXPECT_EQ(s.Get("r"), text);
}

// --rm removes regular files only: a named pipe, or a link to standard
// input (as /dev/stdin is), is read and compressed but stays.
TEST(TessFiles, RemoveSourceKeepsWhatIsNoRegularFile)
{
    TessScratch s;
    std::string text = Text(12000, 8);
    ASSERT_EQ(mkfifo((s.dir + "/pipe").c_str(), 0644), 0);
    pid_t writer = fork();
    if (writer == 0) {
        int fd = open((s.dir + "/pipe").c_str(), O_WRONLY);
        _exit(fd >= 0 && write(fd, text.data(), text.size()) == (ssize_t)text.size() ? 0 : 1);
    }
    RunResult piped = s.Run({"--rm", "pipe"});
    int status = 0;
    waitpid(writer, &status, 0);
    EXPECT_EQ(piped.exit_code, 0) << piped.err;
    ASSERT_EQ(symlink("/proc/self/fd/0", (s.dir + "/stdin").c_str()), 0);
    RunOptions in;
    in.stdin_data = text;
    RunResult linked = s.Run({"--rm", "stdin"}, in);
    EXPECT_EQ(linked.exit_code, 0) << linked.err;
    EXPECT_EQ(s.Names(), (std::vector<std::string>{"pipe", "pipe.Tessivane", "stdin", "stdin.Tessivane"}));
    EXPECT_EQ(s.Run({"-dc", "pipe.Tessivane", "stdin.Tessivane"}).out, text + text);
}

// A disk that fills up (a file-size limit here) fails the run and leaves
// every file as it was: the old output, the input despite --rm, the
// picture and the ratio graph, and no temporary file. A closed standard
// output fails too, and says so.
TEST(TessFiles, AFullDiskOrAClosedOutputLeavesEverythingAsItWas)
{
    TessScratch s;
    std::string text = Text(100000, 11);
    s.Put("in", text);
    ASSERT_EQ(s.Run({"-o", "stream.Tessivane", "in"}).exit_code, 0);
    s.Put("in.Tessivane", "old");
    s.Put("stream", "old");
    RunOptions limited;
    limited.file_size_limit = 4096;
    for (std::vector<std::string> args : {std::vector<std::string>{"-f", "--rm", "in"}, {"-df", "--rm", "stream.Tessivane"}}) {
        RunResult r = s.Run(args, limited);
        std::string output = args[0] == "-f" ? "in.Tessivane" : "stream";
        EXPECT_EQ(r.exit_code, 1) << output;
        EXPECT_EQ(r.err, "tess: " + output + ": File too large\n");
        EXPECT_EQ(s.Get(output), "old");
        EXPECT_EQ(s.Get("in"), text);
        EXPECT_EQ(s.Names(), (std::vector<std::string>{"in", "in.Tessivane", "stream", "stream.Tessivane"}));
    }
    // The picture and the trace go in only with the output: neither
    // appears, and the trace is not appended to.
    s.Put("r.csv", "in:\n1.00\n");
    RunResult side = s.Run({"-f", "--plot=p.svg", "--ratio-graph=r.csv", "in"}, limited);
    EXPECT_EQ(side.exit_code, 1);
    EXPECT_EQ(side.err, "tess: in.Tessivane: File too large\n");
    EXPECT_EQ(s.Get("in.Tessivane"), "old");
    EXPECT_EQ(s.Get("r.csv"), "in:\n1.00\n");
    EXPECT_EQ(s.Names(), (std::vector<std::string>{"in", "in.Tessivane", "r.csv", "stream", "stream.Tessivane"}));
    RunOptions closed;
    closed.close_stdout = true;
    RunResult r = s.Run({"-dc", "stream.Tessivane"}, closed);
    EXPECT_EQ(r.exit_code, 1);
    EXPECT_EQ(r.err, "tess: (stdout): Bad file descriptor\n");
}

// Standard error that cannot take the reports (-v into a full device) or
// is closed costs only the messages: the stream is complete and right, and
// no file tess opens (the swap file, the trace) takes the closed
// descriptor's number, where the reports would land in it. A closed
// standard input is an input that fails, as the closed output is.
TEST(TessFiles, AFullOrClosedStandardErrorCostsOnlyTheMessages)
{
    TessScratch s;
    std::string text = Text(60000, 35);
    s.Put("in", text);
    const std::string tess = TESS_BIN;
    for (const char *redirect : {"2>/dev/full", "2>&-"}) {
        RunResult r = RunProgram({"/bin/sh", "-c",
                                  "cd '" + s.dir + "' && exec '" + tess +
                                      "' -f -v --external-trees=. --ratio-graph=r.csv in " + redirect});
        EXPECT_EQ(r.exit_code, 0) << redirect;
        EXPECT_EQ(s.Run({"-dc", "in.Tessivane"}).out, text) << redirect;
        EXPECT_EQ(s.Get("in.Tessivane"), s.TessivaneStream("in", kReferenceTuning)) << redirect;
    }
    std::string trace = s.Get("r.csv");
    EXPECT_EQ(trace.substr(0, 4), "in:\n");
    EXPECT_EQ(trace.substr(0, trace.size() / 2), trace.substr(trace.size() / 2));
    EXPECT_EQ(s.Names(), (std::vector<std::string>{"in", "in.Tessivane", "r.csv"}));
    RunResult closed = RunProgram({"/bin/sh", "-c", "cd '" + s.dir + "' && exec '" + tess + "' -d <&-"});
    EXPECT_EQ(closed.exit_code, 1);
    EXPECT_EQ(closed.err, "tess: (stdin): Bad file descriptor\n");
}

// A reader of standard output that has gone (| head) ends the run at once
// and quietly, as the pipe's signal ends zstd: status 1, no message, and
// the inputs after it are not run (a missing one would be reported); the
// usage ends so too. A full disk is still reported.
TEST(TessFiles, AReaderThatLeftEndsTheRunQuietly)
{
    TessScratch s;
    s.Put("a", Text(12000, 9));
    ASSERT_EQ(s.Run({"a"}).exit_code, 0);
    for (std::vector<std::string> args :
         {std::vector<std::string>{"-c", "a", "missing"}, {"-dc", "a.Tessivane", "missing"}, {"--help"}}) {
        int fds[2];
        ASSERT_EQ(pipe(fds), 0);
        close(fds[0]);
        RunOptions gone;
        gone.stdout_fd = fds[1];
        RunResult r = s.Run(args, gone);
        close(fds[1]);
        EXPECT_EQ(r.exit_code, 1) << args[0];
        EXPECT_EQ(r.err, "") << args[0];
        RunOptions full;
        full.stdout_path = "/dev/full";
        RunResult f = s.Run(args, full);
        EXPECT_EQ(f.exit_code, 1);
        EXPECT_EQ(f.err, "tess: (stdout): No space left on device\n" +
                             std::string(args.size() > 1 ? "tess: missing: No such file or directory\n" : ""));
    }
}

// ---- terminals ----

TEST(TessTerminal, CompressedDataIsNotWrittenToATerminalWithoutForce)
{
    TessScratch s;
    std::string text = Text(5000, 11);
    s.Put("x", text);
    PtyResult refused = RunOnTerminal({TESS_BIN, "-c", "x"}, s.dir, 100);
    EXPECT_EQ(refused.exit_code, 1);
    EXPECT_EQ(refused.screen, "tess: x: compressed data is not written to a terminal (use -f to force it)\r\n");
    PtyResult forced = RunOnTerminal({TESS_BIN, "-cfq", "x"}, s.dir, 100);
    EXPECT_EQ(forced.exit_code, 0);
    EXPECT_GT(forced.screen.size(), 100u);
    // Decoded data may go to a terminal.
    ASSERT_EQ(s.Run({"x"}).exit_code, 0);
    PtyResult decoded = RunOnTerminal({TESS_BIN, "-dc", "x.Tessivane"}, s.dir, 100);
    EXPECT_EQ(decoded.exit_code, 0);
    EXPECT_GT(decoded.screen.size(), text.size() / 2);
    // Compressed data is not read from a terminal either.
    PtyResult keyboard = RunOnTerminal({TESS_BIN, "-d"}, s.dir, 100);
    EXPECT_EQ(keyboard.exit_code, 1);
    EXPECT_EQ(keyboard.screen, "tess: (stdin): standard input is a terminal: give a FILE (or use -f to read it)\r\n");
}

// A terminal named as the output (-o /dev/tty, or /dev/stdout on one) takes
// compressed data only with -f, as standard output does; a terminal named
// as the input is not read without -f. Nothing is written either way.
TEST(TessTerminal, ATerminalByNameIsRefusedAsStandardOutputIs)
{
    struct Case {
        std::vector<std::string> args;
        std::string screen;
    };
    const std::string not_written = "tess: x: compressed data is not written to a terminal (use -f to force it)\r\n";
    const std::vector<Case> cases = {
        {{"-o", "/dev/tty", "x"}, not_written},
        {{"-o", "/dev/stdout", "x"}, not_written},
        {{"-o", "out", "/dev/tty"}, "tess: /dev/tty: is a terminal: give a FILE (or use -f to read it)\r\n"},
        {{"-d", "-o", "out", "/dev/stdin"}, "tess: /dev/stdin: is a terminal: give a FILE (or use -f to read it)\r\n"},
    };
    TessScratch s;
    std::string text = Text(5000, 14);
    s.Put("x", text);
    for (const Case &c : cases) {
        std::vector<std::string> argv = c.args;
        argv.insert(argv.begin(), TESS_BIN);
        PtyResult r = RunOnTerminal(argv, s.dir, 100);
        EXPECT_EQ(r.exit_code, 1) << c.args[1];
        EXPECT_EQ(r.screen, c.screen) << c.args[1];
        EXPECT_EQ(s.Names(), std::vector<std::string>{"x"}) << c.args[1];
    }
    PtyResult forced = RunOnTerminal({TESS_BIN, "-qf", "-o", "/dev/tty", "x"}, s.dir, 100);
    EXPECT_EQ(forced.exit_code, 0);
    EXPECT_GT(forced.screen.size(), 100u);
    // Decoded data may go to a terminal by name too.
    ASSERT_EQ(s.Run({"x"}).exit_code, 0);
    PtyResult decoded = RunOnTerminal({TESS_BIN, "-d", "-o", "/dev/tty", "x.Tessivane"}, s.dir, 100);
    EXPECT_EQ(decoded.exit_code, 0);
    EXPECT_GT(decoded.screen.size(), text.size() / 2);
}

// The progress display: one line rewritten in place, within the width, cleared at the end.
TEST(TessTerminal, ProgressFitsTheTerminalAndEndsWithACleanLine)
{
    TessScratch s;
    s.Put("a-rather-long-input-name-for-a-narrow-terminal.txt", Text(1 << 20, 12));
    for (int columns : {40, 72}) {
        PtyResult r = RunOnTerminal({TESS_BIN, "-f", "a-rather-long-input-name-for-a-narrow-terminal.txt"}, s.dir,
                                    columns);
        ASSERT_EQ(r.exit_code, 0) << r.screen;
        EXPECT_EQ(r.screen.find('\n'), std::string::npos) << "no line feeds, only rewrites";
        ASSERT_FALSE(r.screen.empty());
        EXPECT_EQ(r.screen[0], '\r');
        std::vector<std::string> lines;
        for (size_t at = 1, next; at <= r.screen.size(); at = next + 1) {
            next = r.screen.find('\r', at);
            if (next == std::string::npos)
                next = r.screen.size();
            lines.push_back(r.screen.substr(at, next - at));
        }
        for (const std::string &line : lines)
            EXPECT_LT(line.size(), (size_t)columns) << line;
        EXPECT_NE(r.screen.find("indexing"), std::string::npos);
        EXPECT_NE(r.screen.find("encoding"), std::string::npos);
        // The last thing written blanks the line and returns to its start.
        EXPECT_EQ(r.screen.back(), '\r');
        std::string last = lines[lines.size() - 2];
        EXPECT_EQ(last.find_first_not_of(' '), std::string::npos) << last;
        EXPECT_EQ(lines.back(), "");
    }
}

TEST(TessTerminal, NothingButErrorsWhenStandardErrorIsNoTerminal)
{
    TessScratch s;
    s.Put("a", Text(200000, 13));
    RunResult r = s.Run({"a"});
    EXPECT_EQ(r.exit_code, 0);
    EXPECT_EQ(r.err, "");
    // -q on a terminal: no progress either.
    PtyResult quiet = RunOnTerminal({TESS_BIN, "-qf", "a"}, s.dir, 80);
    EXPECT_EQ(quiet.exit_code, 0);
    EXPECT_EQ(quiet.screen, "");
}

// ---- options ----

TEST(TessOptions, HelpVersionAndUsageErrors)
{
    TessScratch s;
    RunResult help = s.Run({"--help"});
    EXPECT_EQ(help.exit_code, 0);
    EXPECT_EQ(help.out.rfind("Usage: tess [OPTION]... [FILE]...\n", 0), 0u);
    EXPECT_EQ(help.err, "");
    EXPECT_EQ(s.Run({"-h"}).out, help.out);
    RunResult version = s.Run({"-V"});
    EXPECT_EQ(version.exit_code, 0);
    EXPECT_EQ(version.out, "tess 1.0.0\n");
    RunResult bad = s.Run({"--bogus", "x"});
    EXPECT_EQ(bad.exit_code, 2);
    EXPECT_EQ(bad.out, "");
    EXPECT_EQ(bad.err, "tess: unknown option '--bogus'\nTry 'tess --help' for more information.\n");
    EXPECT_EQ(s.Names(), std::vector<std::string>{});
}

TEST(TessOptions, HelpToAFullDeviceIsAFailure)
{
    TessScratch s;
    RunOptions full;
    full.stdout_path = "/dev/full";
    RunResult r = s.Run({"--help"}, full);
    EXPECT_EQ(r.exit_code, 1);
    EXPECT_EQ(r.err, "tess: (stdout): No space left on device\n");
}

TEST(TessOptions, QuietAndVerbose)
{
    TessScratch s;
    s.Put("v", Text(70000, 14));
    RunResult verbose = s.Run({"-v", "-c", "v"});
    ASSERT_EQ(verbose.exit_code, 0);
    EXPECT_NE(verbose.err.find("Marrowkind: Inserting keys/BBs of order 128"), std::string::npos);
    std::string stream = verbose.out;
    EXPECT_NE(verbose.err.find("tess: v: 70000 -> " + std::to_string(stream.size()) + " bytes"), std::string::npos);
    // The reports never mix into the data.
    EXPECT_EQ(stream, s.Run({"-c", "v"}).out);
    RunResult quiet = s.Run({"-q", "missing"});
    EXPECT_EQ(quiet.exit_code, 1);
    EXPECT_EQ(quiet.err, "tess: missing: No such file or directory\n");
    RunResult silent = s.Run({"-qq", "missing"});
    EXPECT_EQ(silent.exit_code, 1);
    EXPECT_EQ(silent.err, "");
}

TEST(TessOptions, KeepIsAcceptedAndKeeps)
{
    TessScratch s;
    s.Put("k", Text(5000));
    ASSERT_EQ(s.Run({"-k", "k"}).exit_code, 0);
    EXPECT_TRUE(s.Has("k"));
    EXPECT_TRUE(s.Has("k.Tessivane"));
}

TEST(TessOptions, TestChecksStreamsAndWritesNothing)
{
    TessScratch s;
    s.Put("ok", Text(20000, 15));
    ASSERT_EQ(s.Run({"ok"}).exit_code, 0);
    std::string stream = s.Get("ok.Tessivane");
    s.Put("cut.Tessivane", stream.substr(0, stream.size() - 1));
    s.Put("far.Tessivane", std::string("\x48\x06", 2)); // a match before the first byte
    std::vector<std::string> before = s.Names();
    RunResult good = s.Run({"-t", "ok.Tessivane"});
    EXPECT_EQ(good.exit_code, 0);
    EXPECT_EQ(good.out + good.err, "");
    RunResult bad = s.Run({"-t", "ok.Tessivane", "cut.Tessivane", "far.Tessivane"});
    EXPECT_EQ(bad.exit_code, 1);
    EXPECT_NE(bad.err.find("tess: cut.Tessivane: not a Tessivane stream: "), std::string::npos) << bad.err;
    EXPECT_NE(bad.err.find("tess: far.Tessivane: not a Tessivane stream: "), std::string::npos) << bad.err;
    EXPECT_EQ(bad.err.find("ok.Tessivane"), std::string::npos);
    EXPECT_EQ(s.Names(), before);
    RunResult verbose = s.Run({"-tv", "ok.Tessivane"});
    EXPECT_EQ(verbose.err, "tess: ok.Tessivane: OK, " + std::to_string(stream.size()) + " bytes decode to 20000\n");
}

// The stream depends on the input alone: every thread count, hash size, pool and tree type gives Tessivane's bytes.
struct SameStreamCase {
    const char *name;
    std::vector<std::string> args;
    std::vector<std::string> env;
};

class TessSameStream : public testing::TestWithParam<SameStreamCase> {};

TEST_P(TessSameStream, AsTessivaneWrites)
{
    struct Input {
        std::string bytes;
    } inputs[] = {{Text(70000, 16)}, {RepetitiveSource(50000, 17)}, {RandomBytes(3000, 18) + Text(30000, 19)}};
    TessScratch s;
    for (const Input &input : inputs) {
        s.Put("in", input.bytes);
        std::vector<std::string> args = GetParam().args;
        args.insert(args.end(), {"-c", "in"});
        RunResult r = s.Run(args, {}, GetParam().env);
        ASSERT_EQ(r.exit_code, 0) << r.err;
        EXPECT_TRUE(r.out == s.TessivaneStream("in", kReferenceTuning)) << input.bytes.size() << " bytes";
        EXPECT_EQ(s.Names(), std::vector<std::string>{"in"});
    }
}

INSTANTIATE_TEST_SUITE_P(
    Options, TessSameStream,
    testing::Values(SameStreamCase{"Automatic", {}, {}},
                    SameStreamCase{"OneThread", {"-T1"}, {}},
                    SameStreamCase{"FourThreads", {"-T", "4"}, {}},
                    SameStreamCase{"EveryProcessor", {"--threads=0"}, {}},
                    SameStreamCase{"ThreadsFromTheEnvironment", {}, {"TESSIVANE_THREADS=3"}},
                    SameStreamCase{"OneSlot", {"--hash-bits=0"}, {}},
                    SameStreamCase{"TwelveBits", {"--hash-bits", "12"}, {}},
                    SameStreamCase{"TwentyBits", {"--hash-bits=20"}, {}},
                    SameStreamCase{"SmallPool", {"--pool=40"}, {}},
                    SameStreamCase{"PlannedForLittleMemory", {"--memory=420"}, {}},
                    SameStreamCase{"PlannedForMoreMemory", {"--memory=2000"}, {}},
                    SameStreamCase{"ExternalTrees", {"--external-trees=."}, {}},
                    SameStreamCase{"ExternalTreesInTmp", {"--external-trees", "-T2"}, {}}),
    [](const testing::TestParamInfo<SameStreamCase> &info) { return info.param.name; });

TEST(TessOptions, ABadThreadCountInTheEnvironmentIsAUsageError)
{
    TessScratch s;
    s.Put("a", Text(1000));
    RunResult r = s.Run({"a"}, {}, {"TESSIVANE_THREADS=two"});
    EXPECT_EQ(r.exit_code, 2);
    EXPECT_EQ(r.err, "tess: TESSIVANE_THREADS: 'two' is not a number of threads (0 = one per processor)\n"
                     "Try 'tess --help' for more information.\n");
    EXPECT_FALSE(s.Has("a.Tessivane"));
}

TEST(TessMemory, AnInputThatCannotFitIsRefusedBeforeTheBuild)
{
    TessScratch s;
    s.Put("big", Text(100000, 20));
    // 64 GiB of holes, refused before it is read: reading it would take all memory and more.
    int fd = open((s.dir + "/huge").c_str(), O_WRONLY | O_CREAT, 0644);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(ftruncate(fd, 64ll << 30), 0);
    close(fd);
    struct {
        std::vector<std::string> args;
        std::string name, available;
    } cases[] = {{{"--memory=100", "big"}, "big", "), 100 MiB available"}, {{"huge"}, "huge", " MiB available"}};
    for (const auto &c : cases) {
        RunResult r = s.Run(c.args);
        EXPECT_EQ(r.exit_code, 1);
        EXPECT_EQ(r.err.rfind("tess: " + c.name + ": needs at least ", 0), 0u) << r.err;
        EXPECT_NE(r.err.find(" of memory (index "), std::string::npos) << r.err;
        EXPECT_NE(r.err.find(c.available + ": try --external-trees, or compress it in pieces "
                                           "(scripts/tess-parallel --piece SIZE)\n"),
                  std::string::npos)
            << r.err;
        EXPECT_FALSE(s.Has(c.name + ".Tessivane"));
    }
}

// An input that does not tell its size (a pipe, /dev/zero) is read only as
// far as a compression of it could go, or as the memory lets a stream
// decode, and then refused as a file of that size is: an endless one ends
// at once instead of taking all memory (the address-space limit here turns
// a regression into a failed allocation, not an exhausted machine).
TEST(TessMemory, AnInputOfNoSizeIsReadOnlyAsFarAsItCouldGo)
{
    if (UnderAddressSanitizer())
        GTEST_SKIP() << "the sanitizer needs more address space than the limit leaves";
    TessScratch s;
    struct Case {
        std::string command;
        std::string err_start, err_end;
    };
    const std::vector<Case> cases = {
        {"--memory=600 -c < /dev/zero", "tess: (stdin): needs at least ",
         "600 MiB available: try --external-trees, or compress it in pieces (scripts/tess-parallel --piece SIZE)\n"},
        {"--memory=600 /dev/zero", "tess: /dev/zero: needs at least ", "600 MiB available: try --external-trees, "
                                                                         "or compress it in pieces (scripts/tess-parallel --piece SIZE)\n"},
        {"--memory=300 -dc < /dev/zero", "tess: (stdin): is larger than 150 MiB, ",
         "the most a stream may be to be decoded in the memory available (--memory=MB)\n"},
        {"--memory=300 -t < /dev/zero", "tess: (stdin): is larger than 150 MiB, ",
         "the most a stream may be to be decoded in the memory available (--memory=MB)\n"},
    };
    RunOptions limited;
    limited.address_space_limit = 2000l << 20;
    for (const Case &c : cases) {
        RunResult r = RunProgram({"/bin/sh", "-c", "cd '" + s.dir + "' && exec '" + TESS_BIN + "' " + c.command},
                                 limited);
        EXPECT_EQ(r.exit_code, 1) << c.command;
        EXPECT_EQ(r.out, "") << c.command;
        EXPECT_EQ(r.err.rfind(c.err_start, 0), 0u) << c.command << ": " << r.err;
        ASSERT_GE(r.err.size(), c.err_end.size()) << r.err;
        EXPECT_EQ(r.err.substr(r.err.size() - c.err_end.size()), c.err_end) << c.command << ": " << r.err;
    }
}

// What fits is read whole, through a pipe as from a file.
TEST(TessMemory, AnInputOfNoSizeThatFitsIsReadWhole)
{
    TessScratch s;
    std::string text = Text(200000, 41);
    RunOptions piped;
    piped.stdin_data = text;
    RunResult c = s.Run({"--memory=1200"}, piped);
    ASSERT_EQ(c.exit_code, 0) << c.err;
    RunOptions back;
    back.stdin_data = c.out;
    EXPECT_EQ(s.Run({"-d", "--memory=1200"}, back).out, text);
}

TEST(TessMemory, APoolTooSmallSaysWhatToTry)
{
    TessScratch s;
    s.Put("p", Text(400000, 21));
    RunResult r = s.Run({"--pool=1", "p"});
    EXPECT_EQ(r.exit_code, 1);
    EXPECT_NE(r.err.find("--pool=MB, or keep them on disk with --external-trees"), std::string::npos) << r.err;
    EXPECT_FALSE(s.Has("p.Tessivane"));
}

TEST(TessMemory, ASwapFolderThatDoesNotExistIsReported)
{
    TessScratch s;
    s.Put("a", Text(5000));
    RunResult r = s.Run({"--external-trees=nowhere", "a"});
    EXPECT_EQ(r.exit_code, 1);
    EXPECT_EQ(r.err, "tess: nowhere: No such file or directory\n");
}

// A signal in the middle of a compression removes the swap file and the
// temporary files, and ends tess with the signal's status.
TEST(TessSignals, TemporaryFilesGoWithTheProcess)
{
    for (int sig : {SIGINT, SIGTERM, SIGHUP}) {
        TessScratch s;
        s.Put("slow", Text(2 << 20, 22));
        ASSERT_EQ(mkdir((s.dir + "/swap").c_str(), 0755), 0);
        pid_t pid = fork();
        if (pid == 0) {
            if (chdir(s.dir.c_str()) != 0)
                _exit(126);
            int null = open("/dev/null", O_RDWR);
            dup2(null, 1);
            dup2(null, 2);
            signal(sig, SIG_DFL);
            setenv("TMPDIR", "swap", 1);
            ExecProgram({TESS_BIN, "--hash-bits=0", "--external-trees=swap", "--plot=p.svg", "slow"});
        }
        // Wait until the swap file exists (beside the ratio trace), then a little more.
        for (int i = 0; i < 500 && TessScratch::NamesIn(s.dir + "/swap").empty(); i++)
            usleep(10000);
        ASSERT_FALSE(TessScratch::NamesIn(s.dir + "/swap").empty());
        usleep(100000);
        kill(pid, sig);
        int status = 0;
        waitpid(pid, &status, 0);
        ASSERT_TRUE(WIFSIGNALED(status)) << "exit " << WEXITSTATUS(status);
        EXPECT_EQ(WTERMSIG(status), sig);
        EXPECT_EQ(TessScratch::NamesIn(s.dir + "/swap"), std::vector<std::string>{});
        EXPECT_EQ(s.Names(), (std::vector<std::string>{"slow", "swap"}));
    }
}

// --no-progress, as zstd spells it, drops the progress display on a
// terminal and keeps every message (where -qq would drop them too).
TEST(TessTerminal, NoProgressKeepsTheMessages)
{
    TessScratch s;
    s.Put("a", Text(200000, 43));
    PtyResult shown = RunOnTerminal({TESS_BIN, "-f", "a", "missing"}, s.dir, 80);
    EXPECT_EQ(shown.exit_code, 1);
    EXPECT_NE(shown.screen.find("a: indexing"), std::string::npos) << shown.screen;
    PtyResult plain = RunOnTerminal({TESS_BIN, "--no-progress", "-f", "a", "missing"}, s.dir, 80);
    EXPECT_EQ(plain.exit_code, 1);
    EXPECT_EQ(plain.screen, "tess: missing: No such file or directory\r\n");
    EXPECT_EQ(s.Run({"-dc", "a.Tessivane"}).out, s.Get("a"));
}

// A signal that ends a compression on a terminal takes the progress line
// with it: the terminal's line is blank when the process has gone, and no
// file is left behind.
TEST(TessSignals, TheProgressLineGoesWithTheProcess)
{
    for (int sig : {SIGINT, SIGTERM}) {
        TessScratch s;
        s.Put("slow", Text(2 << 20, 22));
        PtyResult r = RunOnTerminal({"/usr/bin/env", "TMPDIR=.", TESS_BIN, "--hash-bits=0", "--external-trees=.", "slow"},
                                    s.dir, 80, sig, "indexing");
        EXPECT_EQ(r.exit_code, 128 + sig) << r.screen;
        EXPECT_NE(r.screen.find("slow: indexing"), std::string::npos) << r.screen;
        EXPECT_EQ(r.screen.back(), '\r');
        std::string shown = LastLineShown(r.screen);
        EXPECT_EQ(shown.find_first_not_of(' '), std::string::npos) << shown;
        EXPECT_EQ(s.Names(), std::vector<std::string>{"slow"});
    }
}

// ---- the ratio graph and the plot ----

TEST(TessRatio, RatioGraphAppendsOneRecordPerCompression)
{
    TessScratch s;
    s.Put("r", Text(200000, 23));
    ASSERT_EQ(s.Run({"--ratio-graph=trace.csv", "r"}).exit_code, 0);
    ASSERT_EQ(s.Run({"-f", "--ratio-graph", "trace.csv", "r"}).exit_code, 0);
    std::string csv = s.Get("trace.csv");
    // 200,000 bytes pass three multiples of 65,536: three values and the last.
    std::string record = csv.substr(0, csv.size() / 2);
    EXPECT_EQ(csv, record + record);
    ASSERT_EQ(record.rfind("r:\n", 0), 0u) << record;
    EXPECT_EQ(std::count(record.begin(), record.end(), ','), 3);
    EXPECT_EQ(record.back(), '\n');
}

// The picture and the trace never land on the input, on the output (by
// any spelling of its name, before it exists or after) or on each other:
// refused before any work, every file left as it was. A device takes both.
TEST(TessRatio, APictureOrTraceNeverLandsOnTheInputOrTheOutput)
{
    struct Case {
        std::vector<std::string> args;
        std::string err;
    };
    const std::vector<Case> cases = {
        {{"--plot=in", "in"}, "in: is the input itself: give --plot another name"},
        {{"--ratio-graph=./link", "in"}, "./link: is the input itself: give --ratio-graph another name"},
        {{"--plot=in.Tessivane", "in"}, "in.Tessivane: is the output too: give --plot another name"},
        {{"--ratio-graph=sub/../in.Tessivane", "in"}, "sub/../in.Tessivane: is the output too: give --ratio-graph another name"},
        {{"-f", "--plot=old", "-o", "./old", "in"}, "old: is the output too: give --plot another name"},
        {{"--plot=p.svg", "--ratio-graph=./p.svg", "in"}, "p.svg: is the ratio graph too: give --plot another name"},
        // The picture replaces a file only with -f, as an output does, and never a folder.
        {{"--plot=old", "in"}, "old: already exists; not overwritten (use -f)"},
        {{"--plot=./link", "-o", "/dev/null", "in"}, "./link: is the input itself: give --plot another name"},
        {{"--plot=sub", "in"}, "sub: already exists; not overwritten (use -f)"},
        {{"-f", "--plot=sub", "in"}, "sub: is a directory"},
        // A trace that could not be appended to is refused before the work too.
        {{"--ratio-graph=sub/none/r.csv", "in"}, "sub/none/r.csv: No such file or directory"},
        {{"--ratio-graph=sub", "in"}, "sub: Is a directory"},
    };
    for (const Case &c : cases) {
        TessScratch s;
        std::string text = Text(12000, 10);
        s.Put("in", text);
        s.Put("old", "old");
        ASSERT_EQ(symlink("in", (s.dir + "/link").c_str()), 0);
        ASSERT_EQ(mkdir((s.dir + "/sub").c_str(), 0755), 0);
        RunResult r = s.Run(c.args);
        EXPECT_EQ(r.exit_code, 1) << c.err;
        EXPECT_EQ(r.err, "tess: " + c.err + "\n");
        EXPECT_EQ(s.Get("in"), text) << c.err;
        EXPECT_EQ(s.Get("old"), "old") << c.err;
        EXPECT_EQ(s.Names(), (std::vector<std::string>{"in", "link", "old", "sub"})) << c.err;
    }
    TessScratch s;
    s.Put("in", Text(12000, 10));
    for (const char *side : {"--ratio-graph=/dev/null", "--plot=/dev/null"}) {
        RunResult device = s.Run({side, "-o", "/dev/null", "in"});
        EXPECT_EQ(device.exit_code, 0) << device.err;
    }
    EXPECT_EQ(s.Names(), std::vector<std::string>{"in"});
    s.Put("old.svg", "old");
    RunResult forced = s.Run({"-f", "--plot=old.svg", "-o", "/dev/null", "in"});
    EXPECT_EQ(forced.exit_code, 0) << forced.err;
    EXPECT_EQ(s.Get("old.svg").substr(0, 5), "<?xml");
}

TEST(TessRatio, PlotIsAWellFormedSvgWithOnePointPer64KiBThatRenders)
{
    TessScratch s;
    size_t size = 10 * 65536 + 1000;
    s.Put("in.txt", Text(size, 24));
    RunResult r = s.Run({"--plot=ratio.svg", "in.txt"});
    ASSERT_EQ(r.exit_code, 0) << r.err;
    EXPECT_EQ(s.Names(), (std::vector<std::string>{"in.txt", "in.txt.Tessivane", "ratio.svg"}));
    std::string svg = s.Get("ratio.svg");
    size_t points = svg.find(" points=\"");
    ASSERT_NE(points, std::string::npos);
    std::string list = svg.substr(points + 9, svg.find('"', points + 9) - points - 9);
    EXPECT_EQ(std::count(list.begin(), list.end(), ','), 11);
    EXPECT_NE(svg.find("input position (MiB)"), std::string::npos);
    EXPECT_NE(svg.find(">mean "), std::string::npos);

    RunResult xml = RunProgram({"/usr/bin/xmllint", "--noout", s.dir + "/ratio.svg"});
    EXPECT_EQ(xml.exit_code, 0) << xml.err;
    RunResult png = RunProgram({"/usr/bin/rsvg-convert", "-o", s.dir + "/ratio.png", s.dir + "/ratio.svg"});
    ASSERT_EQ(png.exit_code, 0) << png.err;
    std::string image = s.Get("ratio.png");
    EXPECT_GT(image.size(), 1000u);
    EXPECT_EQ(image.substr(0, 8), "\x89PNG\r\n\x1a\n");
}

// ---- scripts/tess-parallel ----

TEST(TessParallel, FourJobsOnThisHostRoundTripExactly)
{
    TessScratch s;
    // Twelve pieces and a tail of 2 bytes, which joins the piece before it.
    std::string text = Text(12 * 65536 + 2, 25);
    s.Put("corpus", text);
    RunResult r = TessScratch::RunParallel({"--piece", "64K", "--jobs", "4", s.dir + "/corpus", s.dir + "/corpus.Tessivane"});
    ASSERT_EQ(r.exit_code, 0) << r.err;
    EXPECT_EQ(s.Names(), (std::vector<std::string>{"corpus", "corpus.Tessivane"}));
    RunResult d = s.Run({"-dc", "corpus.Tessivane"});
    ASSERT_EQ(d.exit_code, 0) << d.err;
    EXPECT_TRUE(d.out == text);
    // The join is the pieces' streams in order.
    s.Put("first", text.substr(0, 65536));
    EXPECT_EQ(s.Get("corpus.Tessivane").rfind(s.Run({"-c", "first"}).out, 0), 0u);
    // The same through an ssh login file, which ':' makes this host.
    s.Put("hosts", ":\n");
    RunResult hosts = TessScratch::RunParallel({"--piece", "64K", "--jobs", "4", "--sshloginfile", s.dir + "/hosts",
                                                s.dir + "/corpus", s.dir + "/again.Tessivane"});
    ASSERT_EQ(hosts.exit_code, 0) << hosts.err;
    EXPECT_TRUE(s.Get("again.Tessivane") == s.Get("corpus.Tessivane"));
}

// A symbolic link as OUTPUT keeps naming its file, which -f replaces with
// the join, as tess's output does; one that leads nowhere is refused.
TEST(TessParallel, ALinkAsTheOutputKeepsNamingItsFile)
{
    TessScratch s;
    std::string text = Text(3 * 65536, 28);
    s.Put("corpus", text);
    s.Put("old", "old");
    ASSERT_EQ(symlink("old", (s.dir + "/link").c_str()), 0);
    ASSERT_EQ(symlink("nowhere", (s.dir + "/dangling").c_str()), 0);
    RunResult dangling = TessScratch::RunParallel({"--piece", "64K", "-f", s.dir + "/corpus", s.dir + "/dangling"});
    EXPECT_EQ(dangling.exit_code, 1);
    EXPECT_EQ(dangling.err, "tess-parallel: " + s.dir + "/dangling: No such file or directory\n");
    RunResult r = TessScratch::RunParallel({"--piece", "64K", "-f", s.dir + "/corpus", s.dir + "/link"});
    ASSERT_EQ(r.exit_code, 0) << r.err;
    EXPECT_EQ(s.Names(), (std::vector<std::string>{"corpus", "dangling", "link", "old"}));
    char target[64] = {};
    ASSERT_GT(readlink((s.dir + "/link").c_str(), target, sizeof target - 1), 0);
    EXPECT_STREQ(target, "old");
    EXPECT_EQ(s.Run({"-dc", "old"}).out, text);
}

TEST(TessParallel, AFailedPieceLeavesNoOutput)
{
    TessScratch s;
    s.Put("corpus", Text(4 * 65536, 26));
    s.Put("old.Tessivane", "old");
    RunResult r = TessScratch::RunParallel(
        {"--piece", "64K", "--jobs", "4", "--memory", "1", "-f", s.dir + "/corpus", s.dir + "/old.Tessivane"});
    EXPECT_EQ(r.exit_code, 1);
    EXPECT_NE(r.err.find("tess-parallel: a piece failed: "), std::string::npos) << r.err;
    EXPECT_EQ(s.Get("old.Tessivane"), "old");
    EXPECT_EQ(s.Names(), (std::vector<std::string>{"corpus", "old.Tessivane"}));
    RunResult exists = TessScratch::RunParallel({"--piece", "64K", s.dir + "/corpus", s.dir + "/old.Tessivane"});
    EXPECT_EQ(exists.exit_code, 1);
    EXPECT_EQ(exists.err, "tess-parallel: " + s.dir + "/old.Tessivane: already exists; not overwritten (use -f)\n");
    RunResult usage = TessScratch::RunParallel({s.dir + "/corpus", s.dir + "/x"});
    EXPECT_EQ(usage.exit_code, 2);
}

// The joined output never replaces the input, even with -f, nor lands in a
// folder given as OUTPUT, and takes the input's permissions and times as
// tess's output does.
TEST(TessParallel, TheOutputIsNeverTheInputAndTakesItsPermissions)
{
    TessScratch s;
    std::string text = Text(3 * 65536, 27);
    s.Put("corpus", text);
    ASSERT_EQ(symlink("corpus", (s.dir + "/link").c_str()), 0);
    ASSERT_EQ(mkdir((s.dir + "/folder").c_str(), 0755), 0);
    for (const char *output : {"corpus", "link", "folder"}) {
        RunResult r = TessScratch::RunParallel({"--piece", "64K", "-f", s.dir + "/corpus", s.dir + "/" + output});
        EXPECT_EQ(r.exit_code, 1) << output;
        EXPECT_EQ(r.err, "tess-parallel: " + s.dir + "/" + output +
                             (output == std::string("folder") ? ": is a directory\n" : ": is the input itself; not overwritten\n"));
        EXPECT_EQ(s.Get("corpus"), text);
    }
    EXPECT_EQ(TessScratch::NamesIn(s.dir + "/folder"), std::vector<std::string>{});
    ASSERT_EQ(rmdir((s.dir + "/folder").c_str()), 0);
    const struct timespec when[2] = {{1577872800, 0}, {1577872800, 250000000}};
    ASSERT_EQ(chmod((s.dir + "/corpus").c_str(), 0640), 0);
    ASSERT_EQ(utimensat(AT_FDCWD, (s.dir + "/corpus").c_str(), when, 0), 0);
    RunResult r = TessScratch::RunParallel({"--piece", "64K", s.dir + "/corpus", s.dir + "/corpus.Tessivane"});
    ASSERT_EQ(r.exit_code, 0) << r.err;
    FileStat joined = StatOf(s.dir + "/corpus.Tessivane");
    EXPECT_EQ(joined.permissions, 0640u);
    EXPECT_EQ(joined.modified.tv_sec, when[1].tv_sec);
    EXPECT_EQ(joined.modified.tv_nsec, when[1].tv_nsec);
    EXPECT_EQ(s.Names(), (std::vector<std::string>{"corpus", "corpus.Tessivane", "link"}));
}

} // namespace
