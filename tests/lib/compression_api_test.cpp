// compression_api_test.cpp - the compression calls of tessivane.h: round trips, equal streams, errors as values, silence.
//
// Every compression uses small tuning (16-bit hash pools, a pool of 64 to
// 128 MB). The library is linked as a user links it (libtessivane.a), and
// the Tessivane program is run beside it for the streams it must equal.
#include "tessivane.h"

#include "../codec/compress_sources.h"
#include "run_program.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <string>
#include <sys/file.h>
#include <sys/mman.h>
#include <unistd.h>
#include <vector>

namespace {

// The options of every test compression: 16-bit hash pools, a 64 MB pool in RAM.
tessivane_options SmallOptions()
{
    // The struct starts out uninitialised, so the init call must come before the two assignments.
    // Fields a test does not set afterwards keep what init gave them.
    tessivane_options options;
    tessivane_options_init(&options);
    options.hash_bits = 16;
    options.pool_mb = 64;
    return options;
}

// The stream of source under options, or the error value.
struct Compressed {
    // Bytes written, or an error value in the same size_t. Two failed compressions both leave
    // stream empty and so compare equal, which is why a test that compares streams also needs a
    // check of result or of a non-empty stream.
    size_t result;
    std::string stream;
};
Compressed CompressString(const std::string &source, const tessivane_options *options)
{
    // A buffer of the bound's size, filled with zeros, is compressed into directly and then cut
    // down to the stream's length.
    std::string stream(tessivane_compress_bound(source.size()), '\0');
    size_t r = tessivane_compress(stream.data(), stream.size(), source.data(), source.size(), options);
    // An error value is no length, so it must not reach resize as one; the stream becomes empty
    // instead.
    stream.resize(tessivane_is_error(r) ? 0 : r);
    return {r, stream};
}

// Decodes into storage the library allocates. A failure is recorded without ending the test, and
// the empty string returned then also fails the caller's comparison with a non-empty source.
std::string Decode(const std::string &stream)
{
    void *out = nullptr;
    size_t r = tessivane_decompress_alloc(&out, stream.data(), stream.size());
    EXPECT_FALSE(tessivane_is_error(r)) << tessivane_error_text(r);
    // Built from pointer and length, as decoded data may hold zero bytes; the copy has to be made
    // before the library's storage is freed.
    std::string decoded = tessivane_is_error(r) ? std::string() : std::string((const char *)out, r);
    tessivane_free(out);
    return decoded;
}

// What the process writes to its standard output and error while body runs.
struct Captured {
    std::string out;
    std::string err;
};
// Redirects file descriptors 1 and 2 instead of replacing the stdio objects, so output written
// through printf and output written straight to a descriptor are both caught. This affects the
// whole process while body runs. Results of body have to leave through variables it captures by
// reference, since only the printed text is returned.
template <typename Body> Captured CaptureStandardStreams(Body body)
{
    std::string dir = MakeScratchDir();
    // Text still buffered from before must go to the real streams now, or it would be flushed into
    // the files and count as output of body.
    fflush(stdout);
    fflush(stderr);
    // Duplicates keep the real streams reachable, because the dup2 calls below close descriptors 1
    // and 2 before reusing them.
    int saved_out = dup(1), saved_err = dup(2);
    int out = open((dir + "/out").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    int err = open((dir + "/err").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    dup2(out, 1);
    dup2(err, 2);
    body();
    // What body left in the stdio buffers has to reach the files before the descriptors are put
    // back; otherwise it would show up on the real streams and be missing from the capture.
    fflush(stdout);
    fflush(stderr);
    dup2(saved_out, 1);
    dup2(saved_err, 2);
    close(saved_out);
    close(saved_err);
    close(out);
    close(err);
    return {ReadFileBytes(dir + "/out"), ReadFileBytes(dir + "/err")};
}

// Inside a scratch directory for the length of a test, so that a file the
// library writes by mistake (a default ratio graph, a swap file) is seen.
class InScratchDir : public ::testing::Test {
protected:
    // The old working directory is noted before the change, so that TearDown can return to it. The
    // working directory belongs to the process and would otherwise carry over into the next test.
    void SetUp() override
    {
        dir_ = MakeScratchDir();
        char here[4096];
        ASSERT_NE(getcwd(here, sizeof here), nullptr);
        cwd_ = here;
        ASSERT_EQ(chdir(dir_.c_str()), 0);
    }
    void TearDown() override { ASSERT_EQ(chdir(cwd_.c_str()), 0); }
    // Lists dir_ with ls -A, which includes names starting with a dot but leaves out "." and "..",
    // so an untouched directory gives an empty vector.
    std::vector<std::string> FilesHere() const
    {
        std::vector<std::string> names;
        RunResult r = RunProgram({"/bin/ls", "-A", dir_});
        // Takes one name per newline. For "a\nb\n" the pairs of start and end are 0,1 and 2,3,
        // giving "a" and "b"; at start 4 no newline is left and the loop ends. Empty output yields
        // no names.
        for (size_t start = 0, end; (end = r.out.find('\n', start)) != std::string::npos; start = end + 1)
            names.push_back(r.out.substr(start, end - start));
        return names;
    }
    // Relative paths put into the options, such as "trees.swp", resolve to this directory, while
    // the checks reach the same files through dir_ plus the name.
    std::string dir_;
    std::string cwd_;
};

using CompressionApi = InScratchDir;

TEST_F(CompressionApi, RoundTripsAndPrintsNothingByDefault)
{
    const std::string source = RepetitiveSource(300000, 7);
    tessivane_options options = SmallOptions();
    Compressed c;
    Captured printed = CaptureStandardStreams([&] { c = CompressString(source, &options); });
    ASSERT_FALSE(tessivane_is_error(c.result)) << tessivane_error_text(c.result);
    // For 300,000 bytes of source the stream must stay below 150,000, so a stream that merely
    // stores its input would not pass.
    EXPECT_LT(c.stream.size(), source.size() / 2);
    EXPECT_EQ(Decode(c.stream), source);
    EXPECT_EQ(printed.out, "");
    EXPECT_EQ(printed.err, "");
    // No ratio graph, no swap file: nothing it was not told to write.
    EXPECT_TRUE(FilesHere().empty());
}

// Reuses one context to show that nothing left over from the first compression changes the second,
// then shows that hash bits and pool size affect the resources used and not the bytes of the
// stream.
TEST_F(CompressionApi, TwoCompressionsInOneProcessGiveTheSameStream)
{
    const std::string source = RepetitiveSource(200000, 11);
    tessivane_options options = SmallOptions();
    tessivane_cctx *cctx = tessivane_create_cctx(&options);
    ASSERT_NE(cctx, nullptr);
    std::string first(tessivane_compress_bound(source.size()), '\0');
    std::string second = first;
    size_t r1 = tessivane_compress_cctx(cctx, first.data(), first.size(), source.data(), source.size());
    size_t r2 = tessivane_compress_cctx(cctx, second.data(), second.size(), source.data(), source.size());
    tessivane_free_cctx(cctx);
    ASSERT_FALSE(tessivane_is_error(r1)) << tessivane_error_text(r1);
    // With r1 known to be no error, equality also proves that r2 is none, so both can serve as
    // lengths below.
    ASSERT_EQ(r1, r2);
    EXPECT_EQ(first.substr(0, r1), second.substr(0, r2));
    // A fresh one-shot compression, other tuning: the same bytes again.
    options.hash_bits = 12;
    options.pool_mb = 128;
    EXPECT_EQ(CompressString(source, &options).stream, first.substr(0, r1));
}

// Every run of digits as one '#': what is left of console lines once times and speeds are set aside.
std::string WithoutNumbers(const std::string &text)
{
    // A digit adds '#' only when no digit stands before it, and all other characters stay. "1,234
    // bytes in 0.07 s" becomes "#,# bytes in #.# s", so the length of a number does not matter but
    // its commas and points do: 999 gives "#" and 1,000 gives "#,#".
    std::string masked;
    for (size_t i = 0; i < text.size(); i++) {
        if (!isdigit((unsigned char)text[i]))
            masked += text[i];
        else if (i == 0 || !isdigit((unsigned char)text[i - 1]))
            masked += '#';
    }
    return masked;
}

// Reads back a file that was just written through the same FILE. The rewind is required between
// writing and reading, and it also puts the position at the start. Afterwards the position is at
// the end.
std::string ContentsOf(FILE *file)
{
    std::string text;
    rewind(file);
    char buffer[65536];
    // A short read is appended by its true count, and a count of zero, at the end of the file or
    // on an error, ends the loop.
    for (size_t n; (n = fread(buffer, 1, sizeof buffer, file)) > 0;)
        text.append(buffer, n);
    return text;
}

// The same stream, the same ratio-graph record, and the report as the
// program prints it between its own lines.
TEST_F(CompressionApi, StreamReportAndRatioGraphEqualTheProgramsForTheSameInput)
{
    const std::string source = RepetitiveSource(250000, 3);
    WriteFileBytes(dir_ + "/in.txt", source);
    RunOptions in_dir;
    // The program runs in the scratch directory, so its stream and its ratio graph land beside the
    // file the library writes.
    in_dir.cwd = dir_;
    RunResult run = RunProgram({TESSIVANE_BIN, "in.txt", "in.txt.Tessivane", "16", "64", "i"}, in_dir);
    ASSERT_EQ(run.exit_code, 0) << run.err;

    tessivane_options options = SmallOptions();
    FILE *report = tmpfile();
    ASSERT_NE(report, nullptr);
    options.report = report;
    // A name different from the program's Tessivane.ratio-graph.csv keeps both records in the
    // directory for the comparison at the end.
    options.ratio_graph_path = "library.csv";
    // The library sees only a memory buffer, so it has to be told the name that the program takes
    // from its command line.
    options.input_name = "in.txt";
    EXPECT_EQ(CompressString(source, &options).stream, ReadFileBytes(dir_ + "/in.txt.Tessivane"));
    // Read before fclose, because a tmpfile is deleted when it is closed.
    const std::string lines = ContentsOf(report);
    fclose(report);
    // An empty text is found in every string, so the search below proves something only once the
    // report is known to have substance.
    EXPECT_GT(lines.size(), 1000u);
    EXPECT_NE(WithoutNumbers(run.out).find(WithoutNumbers(lines)), std::string::npos) << lines;
    EXPECT_EQ(ReadFileBytes(dir_ + "/library.csv"), ReadFileBytes(dir_ + "/Tessivane.ratio-graph.csv"));
}

// Moving the trees to a swap file must not change the stream. The file is expected to be still
// there after the compression, under the path given in the options.
TEST_F(CompressionApi, ExternalTreesGiveTheSameStreamAndLeaveTheSwapFile)
{
    const std::string source = RepetitiveSource(100000, 5);
    tessivane_options options = SmallOptions();
    const std::string internal = CompressString(source, &options).stream;
    options.external_trees = 1;
    options.swap_path = "trees.swp";
    Compressed external = CompressString(source, &options);
    ASSERT_FALSE(tessivane_is_error(external.result)) << tessivane_error_text(external.result);
    EXPECT_EQ(external.stream, internal);
    EXPECT_TRUE(FileExists(dir_ + "/trees.swp"));
}

TEST_F(CompressionApi, AReportGoesOnlyWhereItIsSent)
{
    const std::string source = RepetitiveSource(150000, 9);
    tessivane_options options = SmallOptions();
    FILE *report = tmpfile();
    ASSERT_NE(report, nullptr);
    options.report = report;
    Compressed c;
    Captured printed = CaptureStandardStreams([&] { c = CompressString(source, &options); });
    ASSERT_FALSE(tessivane_is_error(c.result)) << tessivane_error_text(c.result);
    EXPECT_EQ(printed.out, "");
    EXPECT_EQ(printed.err, "");
    // The report writes byte counts with commas between groups of three digits. Finding this line
    // also shows that the silence checked above does not come from a report that was never made.
    EXPECT_NE(ContentsOf(report).find("Compressing 150,000 bytes ...\n"), std::string::npos);
    fclose(report);
    // The report's tmpfile has no name in this directory, so the directory must still be empty.
    EXPECT_TRUE(FilesHere().empty());
}

struct ProgressLog {
    // The arrays are indexed by the phase value itself, so the two phases must have the values 0
    // and 1.
    int calls[2] = {0, 0};
    uint64_t last_done[2] = {0, 0};
    uint64_t last_total[2] = {0, 0};
    // Starts true, and one call with done above total turns it false for good, whatever later
    // calls report.
    bool within = true;
};
void RecordProgress(void *opaque, tessivane_phase phase, uint64_t done, uint64_t total)
{
    ProgressLog *log = (ProgressLog *)opaque;
    log->calls[phase]++;
    log->within = log->within && done <= total;
    log->last_done[phase] = done;
    log->last_total[phase] = total;
}

TEST_F(CompressionApi, ProgressReachesTheCallbackForBothPhases)
{
    const std::string source = RepetitiveSource(200000, 13);
    tessivane_options options = SmallOptions();
    ProgressLog log;
    options.progress = RecordProgress;
    options.progress_opaque = &log;
    ASSERT_FALSE(tessivane_is_error(CompressString(source, &options).result));
    // The call counts are lower bounds, so more frequent reporting still passes. For encoding, the
    // last call must also report the whole source as done, 200,000 of 200,000.
    EXPECT_GE(log.calls[TESSIVANE_PHASE_BUILD], 15);
    EXPECT_GE(log.calls[TESSIVANE_PHASE_ENCODE], 3);
    EXPECT_TRUE(log.within);
    EXPECT_EQ(log.last_done[TESSIVANE_PHASE_ENCODE], source.size());
    EXPECT_EQ(log.last_total[TESSIVANE_PHASE_ENCODE], source.size());
}

// Nothing behind the source is read: it ends at a page that cannot be read.
TEST_F(CompressionApi, ReadsNothingBehindTheSource)
{
    const long page = sysconf(_SC_PAGESIZE);
    for (size_t size : {(size_t)4, (size_t)5, (size_t)705, (size_t)706, (size_t)4096, (size_t)70001}) {
        const std::string source = RepetitiveSource(size, (uint32_t)size);
        // Rounds the size up to whole pages and adds one page as the barrier. With pages of 4096
        // bytes, size 705 gives 1 + 1 = 2, size 4096 also gives 2, and size 70001 gives 18 + 1 =
        // 19.
        size_t pages = (size + page - 1) / page + 1;
        uint8_t *block = (uint8_t *)mmap(nullptr, pages * page, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
        ASSERT_NE(block, MAP_FAILED);
        ASSERT_EQ(mprotect(block + (pages - 1) * page, page, PROT_NONE), 0);
        // Places the last source byte directly before the barrier page, so reading even one byte
        // too many ends in a memory fault. With 4096-byte pages and size 705, the source starts at
        // offset 4096 - 705 = 3391.
        uint8_t *at_end = block + (pages - 1) * page - size;
        memcpy(at_end, source.data(), size);
        tessivane_options options = SmallOptions();
        std::string stream(tessivane_compress_bound(size), '\0');
        size_t r = tessivane_compress(stream.data(), stream.size(), at_end, size, &options);
        ASSERT_FALSE(tessivane_is_error(r)) << size << ": " << tessivane_error_text(r);
        stream.resize(r);
        EXPECT_EQ(Decode(stream), source) << size;
        munmap(block, pages * page);
    }
}

// A destination as large as the scratch is used as the scratch: the same stream (320 MiB touched).
TEST_F(CompressionApi, ALargeDestinationServesAsTheScratch)
{
    const std::string source = RepetitiveSource(100000, 17);
    tessivane_options options = SmallOptions();
    const std::string expected = CompressString(source, &options).stream;
    // The source size plus 320 MiB and 512 bytes, the same sum the next test requires of
    // tessivane_compress_scratch_size.
    const size_t capacity = source.size() + 335544832;
    // Left as the allocator gives it: the library must clear it before use.
    char *dst = (char *)malloc(capacity);
    ASSERT_NE(dst, nullptr);
    // Fresh memory from malloc often reads as zero, so the first MiB is filled with 'x' to make
    // sure the library meets bytes that are not zero. dst_zeroed is left as init set it.
    memset(dst, 'x', 1 << 20);
    size_t r = tessivane_compress(dst, capacity, source.data(), source.size(), &options);
    ASSERT_FALSE(tessivane_is_error(r)) << tessivane_error_text(r);
    EXPECT_EQ(std::string(dst, r), expected);
    free(dst);
}

// A zero-filled destination as large as the scratch, said to be so, is used as it is.
TEST_F(CompressionApi, AZeroedLargeDestinationIsUsedWithoutClearing)
{
    const std::string source = RepetitiveSource(100000, 19);
    tessivane_options options = SmallOptions();
    const std::string expected = CompressString(source, &options).stream;
    const size_t capacity = tessivane_compress_scratch_size(source.size());
    // Pins the scratch size to the formula: for 100,000 bytes of source it is 335,644,832.
    ASSERT_EQ(capacity, source.size() + 335544832);
    char *dst = (char *)calloc(1, capacity);
    ASSERT_NE(dst, nullptr);
    // This is a promise by the caller, and it holds here because calloc cleared all of the
    // capacity and nothing has written to dst since.
    options.dst_zeroed = 1;
    size_t r = tessivane_compress(dst, capacity, source.data(), source.size(), &options);
    ASSERT_FALSE(tessivane_is_error(r)) << tessivane_error_text(r);
    EXPECT_EQ(std::string(dst, r), expected);
    free(dst);
}

// ---- Errors: each returns its code and a detail, prints nothing, and the process goes on ----

struct ErrorCase {
    // Also becomes the name of the test case, with every character that is not a letter or digit
    // turned into '_', so names must still differ after that.
    const char *name;
    // A plain function pointer, so the lambdas in the table cannot capture anything. Each one
    // changes a fresh copy of SmallOptions, which would succeed if left alone.
    void (*adjust)(tessivane_options *options);
    size_t source_size;
    size_t dst_capacity; // 0: the bound
    tessivane_error_code code;
};

// Each case departs from working settings in one respect, so the code can be traced to that
// departure. A pool of 0 MB is answered with TESSIVANE_ERROR_POOL_FULL, while a negative one is a
// bad parameter.
const ErrorCase kErrorCases[] = {
    {"hash bits above 32", [](tessivane_options *o) { o->hash_bits = 33; }, 50000, 0, TESSIVANE_ERROR_BAD_PARAMETER},
    {"negative hash bits", [](tessivane_options *o) { o->hash_bits = -1; }, 50000, 0, TESSIVANE_ERROR_BAD_PARAMETER},
    {"negative pool", [](tessivane_options *o) { o->pool_mb = -5; }, 50000, 0, TESSIVANE_ERROR_BAD_PARAMETER},
    {"negative threads", [](tessivane_options *o) { o->threads = -2; }, 50000, 0, TESSIVANE_ERROR_BAD_PARAMETER},
    {"tree type neither 0 nor 1", [](tessivane_options *o) { o->external_trees = 2; }, 50000, 0,
     TESSIVANE_ERROR_BAD_PARAMETER},
    {"pool too small", [](tessivane_options *o) { o->pool_mb = 0; }, 50000, 0, TESSIVANE_ERROR_POOL_FULL},
    {"swap file in a missing directory",
     [](tessivane_options *o) {
         // The swap path cases turn external trees on, since the swap file belongs to that mode.
         o->external_trees = 1;
         o->swap_path = "no/such/dir/trees.swp";
     },
     50000, 0, TESSIVANE_ERROR_SWAP_CREATE},
    {"swap path naming a directory",
     [](tessivane_options *o) {
         o->external_trees = 1;
         o->swap_path = ".";
     },
     50000, 0, TESSIVANE_ERROR_SWAP_CREATE},
    {"ratio graph in a missing directory", [](tessivane_options *o) { o->ratio_graph_path = "no/such/dir/r.csv"; },
     50000, 0, TESSIVANE_ERROR_RATIO_GRAPH},
    {"three input bytes", [](tessivane_options *) {}, 3, 0, TESSIVANE_ERROR_SRC_TOO_SMALL},
    {"destination too small", [](tessivane_options *) {}, 50000, 100, TESSIVANE_ERROR_DST_TOO_SMALL},
};

// Built on the scratch directory fixture so that relative paths such as "no/such/dir" are sure to
// be missing.
class CompressionErrors : public InScratchDir, public ::testing::WithParamInterface<ErrorCase> {};

TEST_P(CompressionErrors, ReturnTheirCodeSilently)
{
    const ErrorCase &c = GetParam();
    const std::string source = RepetitiveSource(c.source_size, 21);
    tessivane_options options = SmallOptions();
    c.adjust(&options);
    tessivane_cctx *cctx = tessivane_create_cctx(&options);
    // Creating the context must succeed even with options out of range; the error is expected from
    // the compression call, where the context can hold its detail.
    ASSERT_NE(cctx, nullptr);
    std::string dst(c.dst_capacity ? c.dst_capacity : tessivane_compress_bound(source.size()), '\0');
    size_t r = 0;
    Captured printed = CaptureStandardStreams(
        [&] { r = tessivane_compress_cctx(cctx, dst.data(), dst.size(), source.data(), source.size()); });
    EXPECT_TRUE(tessivane_is_error(r));
    EXPECT_EQ(tessivane_get_error_code(r), c.code) << tessivane_error_text(r);
    // "unknown error" is the text for a code the library does not know, so each code tested here
    // needs a text of its own.
    EXPECT_STRNE(tessivane_error_text(r), "unknown error");
    // The detail belongs to the context and has to be read before the context is freed.
    EXPECT_STRNE(tessivane_cctx_error_detail(cctx), "");
    EXPECT_EQ(printed.out, "");
    EXPECT_EQ(printed.err, "");
    tessivane_free_cctx(cctx);

    // The process goes on, and the next compression succeeds.
    tessivane_options good = SmallOptions();
    const std::string next = RepetitiveSource(30000, 23);
    Compressed after = CompressString(next, &good);
    ASSERT_FALSE(tessivane_is_error(after.result)) << tessivane_error_text(after.result);
    EXPECT_EQ(Decode(after.stream), next);
}

INSTANTIATE_TEST_SUITE_P(Cases, CompressionErrors, ::testing::ValuesIn(kErrorCases),
                         [](const ::testing::TestParamInfo<ErrorCase> &info) {
                             // googletest accepts only letters, digits and underscores in these
                             // names, so "tree type neither 0 nor 1" becomes
                             // "tree_type_neither_0_nor_1".
                             std::string name = info.param.name;
                             for (char &ch : name)
                                 if (!isalnum((unsigned char)ch))
                                     ch = '_';
                             return name;
                         });

// A NULL pointer with a size, or a NULL context, is an error value before
// any work, as a size too small is, never a fault; a NULL buffer with no
// size is no error of its own.
struct NullCase {
    const char *name;
    // Pointer and size are set apart, so that a NULL pointer can be paired with a size that is
    // zero or not.
    bool null_src;
    size_t src_size;
    bool null_dst;
    size_t dst_capacity; // for a non-NULL dst: 0 means the bound
    tessivane_error_code code;
    tessivane_cause cause;
    const char *detail_word; // a word the detail line must hold
};

// The cases also fix which complaint wins: with both pointers NULL, the source is the one named. A
// NULL buffer of size zero gets the ordinary too-small code with no cause.
const NullCase kNullCases[] = {
    {"NULL src with a size", true, 50000, false, 0, TESSIVANE_ERROR_NULL_POINTER, TESSIVANE_CAUSE_NULL_SRC, "src"},
    {"NULL dst with a capacity", false, 50000, true, 4096, TESSIVANE_ERROR_NULL_POINTER, TESSIVANE_CAUSE_NULL_DST,
     "dst"},
    {"both NULL", true, 50000, true, 4096, TESSIVANE_ERROR_NULL_POINTER, TESSIVANE_CAUSE_NULL_SRC, "src"},
    {"NULL dst without a capacity", false, 50000, true, 0, TESSIVANE_ERROR_DST_TOO_SMALL, TESSIVANE_CAUSE_NONE,
     "dst_capacity"},
    {"NULL src without a size", true, 0, false, 0, TESSIVANE_ERROR_SRC_TOO_SMALL, TESSIVANE_CAUSE_NONE, "input"},
};

TEST_F(CompressionApi, NullPointersAreErrorValues)
{
    tessivane_options options = SmallOptions();
    for (const NullCase &c : kNullCases) {
        const std::string source = RepetitiveSource(c.src_size, 41);
        // The extra byte keeps dst from being empty whatever the bound is for a source of size 0.
        std::string dst(c.dst_capacity ? c.dst_capacity : tessivane_compress_bound(source.size()) + 1, '\0');
        const void *src = c.null_src ? nullptr : source.data();
        void *out = c.null_dst ? nullptr : dst.data();
        // For a NULL dst the table's value is passed on unchanged, so that a capacity of 0 reaches
        // the library as 0 and is not replaced by the bound.
        const size_t capacity = c.null_dst ? c.dst_capacity : dst.size();
        tessivane_cctx *cctx = tessivane_create_cctx(&options);
        ASSERT_NE(cctx, nullptr);
        size_t with_context = 0, one_shot = 0;
        Captured printed = CaptureStandardStreams([&] {
            with_context = tessivane_compress_cctx(cctx, out, capacity, src, c.src_size);
            // The one-shot call must give the same code as the call with a context; it has no
            // context to ask, so cause and detail are checked for the other call only.
            one_shot = tessivane_compress(out, capacity, src, c.src_size, &options);
        });
        EXPECT_EQ(tessivane_get_error_code(with_context), c.code) << c.name;
        EXPECT_EQ(tessivane_get_error_code(one_shot), c.code) << c.name;
        EXPECT_STRNE(tessivane_error_text(with_context), "unknown error") << c.name;
        tessivane_failure failure;
        tessivane_cctx_get_failure(cctx, &failure);
        EXPECT_EQ(failure.code, c.code) << c.name;
        EXPECT_EQ(failure.cause, c.cause) << c.name;
        EXPECT_NE(std::string(tessivane_cctx_error_detail(cctx)).find(c.detail_word), std::string::npos)
            << c.name << ": " << tessivane_cctx_error_detail(cctx);
        EXPECT_EQ(printed.out + printed.err, "") << c.name;
        tessivane_free_cctx(cctx);
    }
    // The calls on a context take a NULL one too.
    const std::string source = RepetitiveSource(50000, 43);
    std::string dst(tessivane_compress_bound(source.size()), '\0');
    EXPECT_EQ(tessivane_get_error_code(tessivane_compress_cctx(nullptr, dst.data(), dst.size(), source.data(),
                                                               source.size())),
              TESSIVANE_ERROR_NULL_POINTER);
    EXPECT_STREQ(tessivane_cctx_error_detail(nullptr), "");
    tessivane_failure failure;
    // Set to another code first, so that the check below proves the call filled in the struct.
    failure.code = TESSIVANE_ERROR_NONE;
    tessivane_cctx_get_failure(nullptr, &failure);
    EXPECT_EQ(failure.code, TESSIVANE_ERROR_NULL_POINTER);
    tessivane_cctx *cctx = tessivane_create_cctx(&options);
    ASSERT_NE(cctx, nullptr);
    // Nothing is compared here or for the NULL options below; these calls pass by returning.
    tessivane_cctx_get_failure(cctx, nullptr);
    tessivane_free_cctx(cctx);
    tessivane_options_init(nullptr);
    tessivane_options defaults;
    tessivane_options_init(&defaults);
    // NULL options must count as the defaults, so both estimates have to agree.
    EXPECT_EQ(tessivane_compress_memory(1000, nullptr), tessivane_compress_memory(1000, &defaults));
    // After all that, a compression still succeeds.
    Compressed after = CompressString(source, &options);
    ASSERT_FALSE(tessivane_is_error(after.result)) << tessivane_error_text(after.result);
    EXPECT_EQ(Decode(after.stream), source);
}

TEST_F(CompressionApi, ASwapFileHeldByAnotherIsLockedOut)
{
    // An flock lock belongs to one opening of a file, so it conflicts with a lock tried through a
    // second opening even within the same process. No second process is needed to play the other
    // holder.
    int held = open("trees.swp", O_RDWR | O_CREAT, 0600);
    ASSERT_GE(held, 0);
    // LOCK_NB makes a lock that cannot be had fail the test at once instead of waiting.
    ASSERT_EQ(flock(held, LOCK_EX | LOCK_NB), 0);
    tessivane_options options = SmallOptions();
    options.external_trees = 1;
    options.swap_path = "trees.swp";
    const std::string source = RepetitiveSource(20000, 29);
    Compressed c;
    Captured printed = CaptureStandardStreams([&] { c = CompressString(source, &options); });
    EXPECT_EQ(tessivane_get_error_code(c.result), TESSIVANE_ERROR_SWAP_LOCKED) << tessivane_error_text(c.result);
    EXPECT_EQ(printed.out + printed.err, "");
    // Closing the descriptor releases the lock, so this has to wait until the compression has been
    // tried.
    close(held);
}

// A report that cannot be written is an error, but the stream is complete.
TEST_F(CompressionApi, AReportThatCannotBeWrittenLeavesTheStreamComplete)
{
    // On Linux /dev/full can be opened for writing, but data sent to it fails as if the disk were
    // full, so the report fails after a successful fopen.
    FILE *full = fopen("/dev/full", "w");
    ASSERT_NE(full, nullptr);
    tessivane_options options = SmallOptions();
    const std::string source = RepetitiveSource(60000, 31);
    // The expected stream is made before the report is set, so this compression does not meet the
    // failure.
    const std::string expected = CompressString(source, &options).stream;
    options.report = full;
    tessivane_cctx *cctx = tessivane_create_cctx(&options);
    ASSERT_NE(cctx, nullptr);
    std::string dst(tessivane_compress_bound(source.size()), '\0');
    size_t r = 0;
    Captured printed = CaptureStandardStreams(
        [&] { r = tessivane_compress_cctx(cctx, dst.data(), dst.size(), source.data(), source.size()); });
    EXPECT_EQ(tessivane_get_error_code(r), TESSIVANE_ERROR_REPORT_OUTPUT);
    tessivane_failure failure;
    tessivane_cctx_get_failure(cctx, &failure);
    EXPECT_EQ(failure.code, TESSIVANE_ERROR_REPORT_OUTPUT);
    // The return value holds the error here, so the length of the finished stream is available
    // only from the failure record.
    ASSERT_EQ(failure.stream_size, expected.size());
    EXPECT_EQ(dst.substr(0, failure.stream_size), expected);
    EXPECT_EQ(printed.out + printed.err, "");
    tessivane_free_cctx(cctx);
    // The context was given this FILE through its options, so the file is closed after the context
    // is freed.
    fclose(full);
}

TEST_F(CompressionApi, AMalformedStreamIsAnErrorValueAndPrintsNothing)
{
    const unsigned char truncated[] = {0x73, 'a', 'b'};
    std::string out(64, '\0');
    size_t r = 0;
    Captured printed = CaptureStandardStreams(
        [&] { r = tessivane_decompress(out.data(), out.size(), truncated, sizeof truncated); });
    EXPECT_EQ(tessivane_get_error_code(r), TESSIVANE_ERROR_STREAM_TRUNCATED);
    EXPECT_EQ(printed.out + printed.err, "");
}

TEST(CompressionThreads, CountsAreCappedAndZeroMeansEveryProcessor)
{
    EXPECT_EQ(tessivane_compress_thread_count(1), 1u);
    EXPECT_EQ(tessivane_compress_thread_count(3), 3u);
    // Requests above 16 are cut to 16 and not refused, whereas a negative count gives 0, which no
    // valid request returns. The result for 0 depends on the machine, so only its range of 1 to 16
    // is checked.
    EXPECT_EQ(tessivane_compress_thread_count(1000), 16u);
    const unsigned every = tessivane_compress_thread_count(0);
    EXPECT_GE(every, 1u);
    EXPECT_LE(every, 16u);
    EXPECT_EQ(tessivane_compress_thread_count(-1), 0u);
}

TEST_F(CompressionApi, EveryThreadCountGivesTheSameStream)
{
    const std::string source = RepetitiveSource(300000, 37);
    tessivane_options options = SmallOptions();
    const std::string one = CompressString(source, &options).stream;
    // If every compression failed, all the streams would be empty and equal, so the first one must
    // hold something.
    ASSERT_FALSE(one.empty());
    // The thread count 0 takes its number from the machine, and the others are fixed; none of them
    // may change a byte.
    for (int threads : {0, 2, 5, 16}) {
        options.threads = threads;
        EXPECT_EQ(CompressString(source, &options).stream, one) << threads;
    }
}

TEST(CompressionMemory, CountsThePotThePoolAndTheScratch)
{
    tessivane_options options = SmallOptions();
    const uint64_t internal = tessivane_compress_memory(1000000, &options);
    // The sum is 8,388,608 for the hash pools, 67,108,864 for the pool, 1,000,000 for the source
    // size and 335,544,832 for the scratch, together 412,042,304. It is a lower bound, so the
    // estimate may include more.
    EXPECT_GE(internal, (128ull << 16) + (64ull << 20) + 1000000 + 335544832);
    options.hash_bits = 20;
    // The hash pools take 128 bytes for each of 2^hash_bits slots, so going from 16 to 20 bits
    // must add exactly 134,217,728 - 8,388,608 = 125,829,120 bytes.
    EXPECT_EQ(tessivane_compress_memory(1000000, &options) - internal, (128ull << 20) - (128ull << 16));
    // Put back to 16 so that the next difference from internal comes from external trees alone:
    // the 64 MB pool no longer counts as memory.
    options.hash_bits = 16;
    options.external_trees = 1;
    EXPECT_EQ(internal - tessivane_compress_memory(1000000, &options), 64ull << 20);
}

} // namespace
