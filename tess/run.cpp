// run.cpp - what tess does with each input: name the output, read, compress or decode, check, write, remove.
//
// Every input goes through the same steps, and a failure at any of them
// prints one line, "tess: NAME: reason", and moves on to the next input
// (but a reader of standard output that has gone ends the run, silently):
//
// 0. Skip a symbolic link given as input (unless -f, or it leads to a pipe
//    or a device), as zstd does; with -f the file it leads to is read under
//    the link's name. An input that is missing or a folder is reported as
//    such before its output is looked at.
// 1. Name the output (FILE.Tessivane, FILE without the suffix, -o, or
//    standard output) and refuse, before any work, what must be refused: an
//    output that is the input itself (even with -f), a picture or ratio
//    trace that would land on the input or the output, a ratio graph that
//    could not be appended to, an output or a
//    picture that exists (unless -f; a device or a pipe is written to as it
//    is), compressed data for a terminal, by standard output or by name
//    (unless -f), an input to decode without the suffix, an input that is a
//    terminal (unless -f).
// 2. Read the whole input: the library works on buffers in memory. A
//    compression is planned (memory_plan.h) from the file's size before it
//    is read, where the file tells it, so that an input too large is
//    refused at once.
// 3. Compress or decode it. With
//    --rm a compression is decoded again and compared with the input, so
//    that nothing is removed on the word of an unchecked stream.
// 4. Put the output in place: through a temporary file renamed over the
//    name only once every byte is written, so that no name ever holds a
//    partial file; standard output is written directly. An output file
//    takes the owner, permissions and times of the input file, as with zstd.
//    The picture of --plot is written beside it the same way and takes its
//    name just after the output, and the ratio trace is appended to the
//    --ratio-graph file last, so that a run that fails before its output
//    is in place has changed neither.
// 5. Remove the input (--rm), if it is a regular file, the output went to
//    a regular file and the name still names the file that was read.
//
// The swap file of external trees and the ratio trace behind --plot and
// --ratio-graph are temporary files of tess: created unique, removed when
// the input's run ends, and removed by SIGINT, SIGTERM and SIGHUP too
// (Platform_RemoveOnSignal).
#include "tess.h"

#include "memory_plan.h"
#include "options.h"
#include "platform.h"
#include "plot.h"
#include "progress.h"
#include "tessivane.h"

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>

namespace {

constexpr char kSuffix[] = ".Tessivane";
constexpr size_t kSuffixLength = sizeof kSuffix - 1;
constexpr uint64_t kMiB = 1ull << 20;
// Where the system grants less address space than a stream's largest
// output, a decoding asks at least for this many times the stream: text
// decodes to 2 to 6 times its stream.
constexpr uint64_t kDecodeLeast = 16;
// How inputs and outputs on the standard streams are named in messages.
constexpr char kStdinName[] = "(stdin)";
constexpr char kStdoutName[] = "(stdout)";

// A block from malloc, freed with free.
using Block = std::unique_ptr<uint8_t, decltype(&free)>;

// Address space for a large output (Platform_ReserveLarge): zero-filled,
// and only the pages written cost memory. Released when the object goes.
class Reservation {
  public:
    Reservation() = default;
    Reservation(const Reservation &) = delete;
    Reservation &operator=(const Reservation &) = delete;
    ~Reservation() { Release(); }
    // Up to most bytes, at least least; false (errno set) when not even least is granted.
    bool Reserve(uint64_t most, uint64_t least)
    {
        Release();
        data_ = Platform_ReserveLarge(most, least, &granted_);
        return data_ != nullptr;
    }
    uint8_t *data() const { return data_; }
    uint64_t granted() const { return granted_; }

  private:
    void Release()
    {
        if (data_)
            Platform_ReleaseLarge(data_, granted_);
        data_ = nullptr;
    }
    uint8_t *data_ = nullptr;
    uint64_t granted_ = 0;
};

struct Bytes {
    const uint8_t *data;
    uint64_t size;
};

// An output file's bytes and the stamp of the input it is made from
// (nullptr: an input from standard input, whose output gets a new file's).
struct StampedBytes {
    Bytes bytes;
    const PlatformFileStamp *stamp;
};

// A file tess makes for the length of one compression: unique in its
// directory, removed when the object goes or when a signal ends the process.
class TempFile {
  public:
    TempFile() = default;
    TempFile(const TempFile &) = delete;
    TempFile &operator=(const TempFile &) = delete;
    ~TempFile()
    {
        if (created_)
            (void)Platform_RemoveRegistered(name_, handle_);
    }
    bool Create(const char *dir, const char *stem)
    {
        int fd = Platform_CreateTempIn(dir, stem, name_, sizeof name_);
        if (fd < 0)
            return false;
        created_ = true;
        handle_ = Platform_RemoveOnSignal(name_);
        return Platform_Close(fd);
    }
    const char *name() const { return name_; }

  private:
    char name_[PATH_MAX + 32] = {};
    int handle_ = -1;
    bool created_ = false;
};

// An output file written under a temporary name and waiting to take its
// own (Platform_StageOutputFile): removed when the object goes uncommitted.
class StagedFile {
  public:
    StagedFile() { staged_.temp_name[0] = '\0'; }
    StagedFile(const StagedFile &) = delete;
    StagedFile &operator=(const StagedFile &) = delete;
    ~StagedFile() { Platform_DiscardOutputFile(&staged_); }
    bool Stage(const std::string &path, Platform_Writer write, void *context)
    {
        return Platform_StageOutputFile(path.c_str(), write, context, &staged_);
    }
    bool Commit() { return Platform_CommitOutputFile(&staged_); }

  private:
    PlatformStagedOutput staged_;
};

enum TargetKind { TARGET_NONE, TARGET_STDOUT, TARGET_FILE };

struct Target {
    TargetKind kind;
    std::string path;
};

class InputRun {
  public:
    // stdin_closed: standard input was closed when tess started.
    InputRun(const TessOptions &options, const std::string &input, bool stdin_closed)
        : o_(options), input_(input), stdin_closed_(stdin_closed)
    {
        from_stdin_ = input == "-";
        name_ = from_stdin_ ? kStdinName : input;
    }
    InputRun(const InputRun &) = delete;
    InputRun &operator=(const InputRun &) = delete;
    ~InputRun()
    {
        if (input_fd_ > 0)
            (void)Platform_Close(input_fd_);
    }
    // True when every step succeeded; a failure has been reported, unless
    // the reader of standard output went away (ReaderGone).
    bool Go();
    bool ReaderGone() const { return reader_gone_; }

  private:
    // "tess: NAME: reason" (unless -qq); false.
    bool FailAt(const std::string &name, const std::string &reason) const
    {
        if (o_.verbosity >= 0)
            fprintf(stderr, "tess: %s: %s\n", Shown(name).c_str(), reason.c_str());
        return false;
    }
    bool Fail(const std::string &reason) const { return FailAt(name_, reason); }
    bool FailErrno(const std::string &name, int error) const { return FailAt(name, strerror(error)); }
    // Whether the input is a symbolic link that is not followed without -f, as with zstd.
    bool IsIgnoredLink() const;
    // Whether the input is there and no folder, told before its output is
    // looked at (a missing input is reported as missing, as zstd reports it).
    bool IsAnInput() const;
    bool ChooseTarget();
    // Whether an output may go to path: a file that exists only with -f, a
    // folder never, a new name only in a folder that takes it.
    bool MayWriteOver(const std::string &path) const;
    // Whether path names the input file (by another name, a link, or the
    // same name; for standard input, the file it reads).
    bool IsTheInput(const std::string &path) const;
    // Whether path names the output file, or the file or pipe standard output writes to.
    bool IsTheOutput(const std::string &path) const;
    // The picture and the ratio trace never land on the input, the output or each other.
    bool CheckSideFiles() const;
    bool Open();
    // The memory to plan with, and the disk free for a swap file.
    bool PlanningRoom(uint64_t *budget, uint64_t *disk_free) const;
    MemoryPlan PlanFor(uint64_t input_size, uint64_t budget, uint64_t disk_free) const;
    bool Plan(uint64_t input_size);
    // The most bytes worth reading from an input that did not tell its size.
    bool ReadLimit(uint64_t *most) const;
    bool Read();
    bool RefuseAsTooLarge(uint64_t most);
    bool Compress();
    bool CompressInPlan(tessivane_options *library);
    bool CheckRoundTrip() const;
    bool Decode();
    bool ReadTrace();
    // Writes the output, the picture and the trace so that, where any fails, none has changed a file.
    bool PutInPlace();
    bool WriteOutput(StagedFile *file);
    bool RemoveSource() const;
    void Summarize() const;

    const TessOptions &o_;
    std::string input_, name_;
    bool stdin_closed_;
    bool from_stdin_;
    Target target_{TARGET_NONE, ""};
    int input_fd_ = -1;
    MemoryPlan plan_{};
    uint64_t planned_size_ = UINT64_MAX; // the input size plan_ is for
    Block input_data_{nullptr, free};
    uint64_t input_size_ = 0;
    PlatformFileId input_id_{};
    PlatformFileStamp input_stamp_{};
    bool stamped_ = false; // input_stamp_ holds the input file's
    bool input_regular_ = false; // the input opened is a regular file (--rm removes no other)
    Reservation output_;
    uint64_t output_size_ = 0;
    TempFile trace_;         // the ratio trace of --ratio-graph and --plot, until it is in place
    std::string trace_text_; // what the compression wrote to it
    std::string picture_;    // the --plot picture
    bool reader_gone_ = false;
};

bool SameId(const std::string &a, const std::string &b)
{
    PlatformFileId x, y;
    return Platform_FileIdOf(a.c_str(), &x) && Platform_FileIdOf(b.c_str(), &y) && x.device == y.device &&
           x.inode == y.inode;
}

std::string FolderOf(const std::string &path)
{
    size_t slash = path.find_last_of('/');
    return slash == std::string::npos ? "." : slash == 0 ? "/" : path.substr(0, slash);
}

std::string LastNameOf(const std::string &path) { return path.substr(path.find_last_of('/') + 1); }

// Whether two names name one file that a write would replace or extend:
// the same file, through any link, where both exist; the same name in the
// same folder where neither does. A device or a pipe, written in place,
// never counts.
bool NameTheSameFile(const std::string &a, const std::string &b)
{
    PlatformFileKind kind_a = Platform_FileKind(a.c_str()), kind_b = Platform_FileKind(b.c_str());
    if (kind_a == PLATFORM_OTHER || kind_b == PLATFORM_OTHER)
        return false;
    if (kind_a != PLATFORM_ABSENT && kind_b != PLATFORM_ABSENT)
        return SameId(a, b);
    return kind_a == kind_b && LastNameOf(a) == LastNameOf(b) && SameId(FolderOf(a), FolderOf(b));
}

bool EndsWithSuffix(const std::string &name)
{
    return name.size() > kSuffixLength && name.compare(name.size() - kSuffixLength, kSuffixLength, kSuffix) == 0;
}

bool InputRun::ChooseTarget()
{
    if (o_.mode == TESS_TEST) {
        target_ = {TARGET_NONE, ""};
    } else if (o_.to_stdout || o_.output == "-" || (from_stdin_ && o_.output.empty())) {
        target_ = {TARGET_STDOUT, ""};
    } else if (!o_.output.empty()) {
        target_ = {TARGET_FILE, o_.output};
    } else if (o_.mode == TESS_COMPRESS) {
        target_ = {TARGET_FILE, input_ + kSuffix};
    } else if (EndsWithSuffix(input_)) {
        target_ = {TARGET_FILE, input_.substr(0, input_.size() - kSuffixLength)};
    } else {
        return Fail(std::string("has no ") + kSuffix + " suffix: name the output with -o, or use -c");
    }
    // Compressed data goes to a terminal, by standard output or by name
    // (-o /dev/tty), only with -f.
    const bool to_terminal = target_.kind == TARGET_STDOUT ? Platform_IsTerminal(1)
                             : target_.kind == TARGET_FILE ? Platform_NamesTerminal(target_.path.c_str())
                                                           : false;
    if (to_terminal && o_.mode == TESS_COMPRESS && !o_.force)
        return Fail("compressed data is not written to a terminal (use -f to force it)");
    if (from_stdin_ && !o_.force && Platform_IsTerminal(0))
        return Fail("standard input is a terminal: give a FILE (or use -f to read it)");
    if (target_.kind == TARGET_FILE && IsTheInput(target_.path))
        return FailAt(target_.path, "is the input itself; not overwritten");
    // Standard output into the input's own file (>> FILE) would write into what is read.
    if (target_.kind == TARGET_STDOUT && !from_stdin_ && IsTheOutput(input_))
        return FailAt(kStdoutName, "is the input itself; not written");
    if (target_.kind == TARGET_FILE && !MayWriteOver(target_.path))
        return false;
    return CheckSideFiles();
}

bool InputRun::MayWriteOver(const std::string &path) const
{
    const bool taken = Platform_NameTaken(path.c_str());
    // A device or a pipe is written to, not replaced: -o /dev/null needs no -f.
    if (!o_.force && taken && Platform_FileKind(path.c_str()) != PLATFORM_OTHER)
        return FailAt(path, "already exists; not overwritten (use -f)");
    if (Platform_FileKind(path.c_str()) == PLATFORM_DIRECTORY)
        return FailAt(path, "is a directory");
    // A new name needs a folder that takes it, which is told before the work.
    if (!taken && !Platform_MayAppendTo(path.c_str()))
        return FailErrno(path, errno);
    return true;
}

bool InputRun::IsTheInput(const std::string &path) const
{
    return from_stdin_ ? Platform_NamesFileOf(path.c_str(), 0) : NameTheSameFile(input_, path);
}

bool InputRun::IsTheOutput(const std::string &path) const
{
    switch (target_.kind) {
    case TARGET_FILE:
        return NameTheSameFile(target_.path, path);
    case TARGET_STDOUT:
        return Platform_NamesFileOf(path.c_str(), 1);
    default:
        return false;
    }
}

bool InputRun::CheckSideFiles() const
{
    const std::pair<const char *, const std::string *> side_files[] = {{"--plot", &o_.plot},
                                                                        {"--ratio-graph", &o_.ratio_graph}};
    for (const auto &[option, name] : side_files) {
        if (name->empty())
            continue;
        if (IsTheInput(*name))
            return FailAt(*name, std::string("is the input itself: give ") + option + " another name");
        if (IsTheOutput(*name))
            return FailAt(*name, std::string("is the output too: give ") + option + " another name");
    }
    if (!o_.plot.empty() && !o_.ratio_graph.empty() && NameTheSameFile(o_.plot, o_.ratio_graph))
        return FailAt(o_.plot, "is the ratio graph too: give --plot another name");
    if (!o_.ratio_graph.empty() && !Platform_MayAppendTo(o_.ratio_graph.c_str()))
        return FailErrno(o_.ratio_graph, errno);
    // The picture replaces a file as an output does; the trace is appended to.
    return o_.plot.empty() || MayWriteOver(o_.plot);
}

bool InputRun::Open()
{
    if (from_stdin_ && stdin_closed_)
        return FailErrno(name_, EBADF);
    input_fd_ = from_stdin_ ? 0 : Platform_OpenForReading(input_.c_str());
    if (input_fd_ < 0)
        return FailErrno(name_, errno);
    if (!from_stdin_ && !o_.force && Platform_IsTerminal(input_fd_))
        return Fail("is a terminal: give a FILE (or use -f to read it)");
    if (!from_stdin_) {
        (void)Platform_FileIdOf(input_.c_str(), &input_id_);
        stamped_ = Platform_FileStampOf(input_fd_, &input_stamp_);
        uint64_t size;
        input_regular_ = Platform_RegularFileSize(input_fd_, &size);
    }
    return true;
}

bool InputRun::Read()
{
    // An input planned for by its size is read whole; any other only as far
    // as a compression of it could go, or as the memory allows a stream to
    // decode (half of it), so that an endless one (/dev/zero, yes |) ends
    // with a refusal instead of taking all memory.
    uint64_t most = UINT64_MAX;
    if (planned_size_ == UINT64_MAX && !ReadLimit(&most))
        return false;
    uint8_t *data = nullptr;
    bool read = Platform_ReadToEndWithin(input_fd_, most, &data, &input_size_);
    int error = errno;
    if (input_fd_ > 0)
        (void)Platform_Close(input_fd_);
    input_fd_ = -1;
    if (!read && error == EFBIG)
        return RefuseAsTooLarge(most);
    if (!read)
        return FailErrno(name_, error);
    input_data_.reset(data);
    return true;
}

bool InputRun::RefuseAsTooLarge(uint64_t most)
{
    // The plan says what a compression of it would need, and what to try.
    if (o_.mode == TESS_COMPRESS && !Plan(most + 1))
        return false;
    return Fail("is larger than " + std::to_string(most >> 20) +
                " MiB, the most a stream may be to be decoded in the memory available (--memory=MB)");
}

std::string SwapDirectory(const TessOptions &o)
{
    return o.swap_dir.empty() ? Platform_TemporaryDirectory() : o.swap_dir;
}

// What the library touches for n bytes with this hash size, the pool aside.
uint64_t LibraryIndexMemory(uint64_t input_size, int hash_bits)
{
    tessivane_options options;
    tessivane_options_init(&options);
    options.hash_bits = hash_bits;
    options.pool_mb = 0;
    return tessivane_compress_memory((size_t)input_size, &options);
}

std::string LibraryFailure(size_t result, const char *detail)
{
    std::string reason = tessivane_error_text(result);
    if (detail && *detail)
        reason += std::string(" (") + detail + ")";
    switch (tessivane_get_error_code(result)) {
    case TESSIVANE_ERROR_POOL_FULL:
        reason += ": give the trees more room with --pool=MB, or keep them on disk with --external-trees";
        break;
    case TESSIVANE_ERROR_MEMORY:
        reason += ": try a smaller --hash-bits, --external-trees, or pieces with scripts/tess-parallel";
        break;
    case TESSIVANE_ERROR_SCRATCH_FULL:
        reason += ": give the hash more slots with a larger --hash-bits";
        break;
    default:
        break;
    }
    return reason;
}

bool InputRun::PlanningRoom(uint64_t *budget, uint64_t *disk_free) const
{
    *budget = o_.memory_mb == TESS_AUTOMATIC ? AvailableBudget() : (uint64_t)o_.memory_mb * kMiB;
    *disk_free = 0;
    std::string swap_dir = SwapDirectory(o_);
    if (o_.external_trees && !Platform_FreeDiskSpace(swap_dir.c_str(), disk_free))
        return FailErrno(swap_dir, errno);
    return true;
}

MemoryPlan InputRun::PlanFor(uint64_t input_size, uint64_t budget, uint64_t disk_free) const
{
    MemoryRequest request{};
    request.input_size = input_size;
    request.budget = budget;
    request.hash_bits = o_.hash_bits;
    request.pool_mb = o_.pool_mb;
    request.external_trees = o_.external_trees;
    request.disk_free = disk_free;
    // The library counts the output, which is its scratch too (CompressInPlan).
    request.own_bytes = o_.remove_source ? 2 * input_size : input_size;
    return PlanMemory(request, LibraryIndexMemory);
}

bool InputRun::Plan(uint64_t input_size)
{
    // Too small for an index: Compress says so.
    if (input_size < 4)
        return true;
    uint64_t budget, disk_free;
    if (!PlanningRoom(&budget, &disk_free))
        return false;
    plan_ = PlanFor(input_size, budget, disk_free);
    planned_size_ = input_size;
    return plan_.fits || Fail(plan_.message);
}

bool InputRun::ReadLimit(uint64_t *most) const
{
    uint64_t budget, disk_free;
    if (!PlanningRoom(&budget, &disk_free))
        return false;
    // A decoding holds the stream and an output at least as large.
    *most = budget / 2;
    if (o_.mode != TESS_COMPRESS)
        return true;
    // The largest size the plan admits (more needs more of everything).
    uint64_t fits = 0, refused = budget + 1;
    while (refused - fits > 1) {
        uint64_t middle = fits + (refused - fits) / 2;
        (PlanFor(middle, budget, disk_free).fits ? fits : refused) = middle;
    }
    *most = std::max<uint64_t>(fits, 3);
    return true;
}

bool InputRun::Compress()
{
    // No bytes, no streams: the empty stream is the concatenation of none.
    if (input_size_ == 0)
        return o_.plot.empty() || Fail("is empty: there is no ratio to plot");
    if (input_size_ < 4)
        return Fail("too short to compress: the smallest input is 4 bytes");

    // A file that changed its size since it was planned for is planned for again.
    if (planned_size_ != input_size_ && !Plan(input_size_))
        return false;
    tessivane_options library;
    tessivane_options_init(&library);
    library.hash_bits = plan_.hash_bits;
    library.pool_mb = plan_.pool_mb;
    library.threads = o_.threads;
    library.input_name = name_.c_str();
    library.report = o_.verbosity >= 2 ? stderr : nullptr;

    TempFile swap;
    std::string swap_dir = SwapDirectory(o_);
    if (o_.external_trees) {
        if (!swap.Create(swap_dir.c_str(), "tess-swap"))
            return FailErrno(swap_dir, errno);
        library.external_trees = 1;
        library.swap_path = swap.name();
    }
    // The trace goes to a file of its own, which the picture is drawn from
    // and which is appended to the user's CSV only once the output is in place.
    if (!o_.ratio_graph.empty() || !o_.plot.empty()) {
        if (!trace_.Create(Platform_TemporaryDirectory(), "tess-ratio"))
            return FailErrno(Platform_TemporaryDirectory(), errno);
        library.ratio_graph_path = trace_.name();
    }
    if (!CompressInPlan(&library))
        return false;
    if (o_.remove_source && !CheckRoundTrip())
        return false;
    if (!o_.ratio_graph.empty() || !o_.plot.empty()) {
        if (!ReadTrace())
            return false;
    }
    if (o_.plot.empty())
        return true;
    std::vector<double> ratios;
    if (!ParseRatioRecord(trace_text_, &ratios))
        return Fail(std::string("the ratio trace in ") + trace_.name() + " cannot be read back for the plot");
    picture_ = RatioPlotSvg(ratios, input_size_, (double)input_size_ / (double)output_size_,
                            "Compression ratio of " + name_);
    return true;
}

bool InputRun::CompressInPlan(tessivane_options *library)
{
    // The output, zero-filled and as large as the library's scratch, serves
    // as the scratch too: one block instead of two.
    size_t capacity =
        std::max(tessivane_compress_bound((size_t)input_size_), tessivane_compress_scratch_size((size_t)input_size_));
    if (!output_.Reserve(capacity, capacity))
        return FailErrno(name_, errno);
    library->dst_zeroed = 1;
    ProgressDisplay display;
    display.name = Shown(name_);
    display.input_size = input_size_;
    if (o_.verbosity == 1 && o_.progress && Platform_IsTerminal(2)) {
        library->progress = ShowProgress;
        library->progress_opaque = &display;
    }
    tessivane_cctx *cctx = tessivane_create_cctx(library);
    if (!cctx)
        return FailErrno(name_, ENOMEM);
    size_t result = tessivane_compress_cctx(cctx, output_.data(), capacity, input_data_.get(), (size_t)input_size_);
    ClearProgress(&display);
    // Reports that standard error could not take (-v 2>/dev/full) cost
    // only the reports, as a message that cannot be shown does: the stream
    // is complete.
    if (tessivane_get_error_code(result) == TESSIVANE_ERROR_REPORT_OUTPUT) {
        tessivane_failure failure;
        tessivane_cctx_get_failure(cctx, &failure);
        result = (size_t)failure.stream_size;
    }
    std::string failure = tessivane_is_error(result) ? LibraryFailure(result, tessivane_cctx_error_detail(cctx)) : "";
    tessivane_free_cctx(cctx);
    if (!failure.empty())
        return Fail(failure);
    output_size_ = result;
    return true;
}

bool InputRun::CheckRoundTrip() const
{
    Block decoded((uint8_t *)malloc(input_size_), free);
    if (!decoded)
        return FailErrno(name_, ENOMEM);
    size_t n = tessivane_decompress(decoded.get(), input_size_, output_.data(), output_size_);
    if (tessivane_is_error(n) || n != input_size_ || memcmp(decoded.get(), input_data_.get(), input_size_) != 0)
        return Fail("the stream does not decode to the input: nothing written, the input kept");
    return true;
}

bool InputRun::Decode()
{
    if (input_size_ == 0)
        return true;
    // Room for the largest output the stream can have, as address space:
    // one decoding, and only what the output fills costs memory.
    uint64_t bound = tessivane_decompress_bound((size_t)input_size_);
    uint64_t most = bound ? bound : UINT64_MAX;
    if (!output_.Reserve(most, std::min<uint64_t>(most, kDecodeLeast * input_size_)))
        return FailErrno(name_, errno);
    size_t result = tessivane_decompress(output_.data(), (size_t)std::min(most, output_.granted()),
                                         input_data_.get(), (size_t)input_size_);
    if (tessivane_get_error_code(result) == TESSIVANE_ERROR_DST_TOO_SMALL)
        return Fail("decodes to more than the " + std::to_string(output_.granted() >> 20) +
                    " MiB of address space the system grants");
    if (tessivane_is_error(result))
        return Fail(std::string("not a Tessivane stream: ") + tessivane_error_text(result));
    output_size_ = result;
    return true;
}

bool WriteBytes(int fd, void *context)
{
    const Bytes *bytes = (const Bytes *)context;
    return Platform_WriteAll(fd, bytes->data, bytes->size);
}

// The output takes the input's owner and permissions before its bytes go
// in, and its times once they are all in.
bool WriteStampedBytes(int fd, void *context)
{
    const StampedBytes *output = (const StampedBytes *)context;
    if (output->stamp && !Platform_StampPermissions(fd, *output->stamp))
        return false;
    return WriteBytes(fd, (void *)&output->bytes) && (!output->stamp || Platform_StampTimes(fd, *output->stamp));
}

bool InputRun::ReadTrace()
{
    int fd = Platform_OpenForReading(trace_.name());
    if (fd < 0)
        return FailErrno(trace_.name(), errno);
    uint8_t *text = nullptr;
    uint64_t size = 0;
    bool read = Platform_ReadToEnd(fd, &text, &size);
    int error = errno;
    (void)Platform_Close(fd);
    if (!read)
        return FailErrno(trace_.name(), error);
    Block held(text, free);
    trace_text_.assign((const char *)text, (size_t)size);
    return true;
}

bool InputRun::WriteOutput(StagedFile *file)
{
    Bytes bytes = {output_.data(), output_size_};
    if (target_.kind == TARGET_STDOUT) {
        if (Platform_WriteAll(1, bytes.data, bytes.size))
            return true;
        // A reader that left (| head) wants no more: that is no error to
        // report, and no reason to compress the inputs still to come.
        reader_gone_ = errno == EPIPE;
        return reader_gone_ ? false : FailErrno(kStdoutName, errno);
    }
    StampedBytes stamped = {bytes, stamped_ ? &input_stamp_ : nullptr};
    if (target_.kind == TARGET_FILE && !file->Stage(target_.path, WriteStampedBytes, &stamped))
        return FailErrno(target_.path, errno);
    return true;
}

bool InputRun::PutInPlace()
{
    // Every file is written under a temporary name first; only once all
    // are written do they take their names, the output first, and the
    // trace is appended last: a failure before that changes nothing.
    StagedFile picture, output;
    Bytes svg = {(const uint8_t *)picture_.data(), picture_.size()};
    if (!o_.plot.empty() && !picture.Stage(o_.plot, WriteBytes, &svg))
        return FailErrno(o_.plot, errno);
    if (!WriteOutput(&output))
        return false;
    if (!output.Commit())
        return FailErrno(target_.path, errno);
    if (!picture.Commit())
        return FailErrno(o_.plot, errno);
    if (!o_.ratio_graph.empty() &&
        !Platform_AppendFile(o_.ratio_graph.c_str(), trace_text_.data(), trace_text_.size()))
        return FailErrno(o_.ratio_graph, errno);
    return true;
}

bool InputRun::RemoveSource() const
{
    // Standard output leaves the source in place, as zstd does; so does an
    // output that is no file (-o /dev/null keeps nothing), an input that is
    // no regular file (a pipe, or /dev/stdin, is no file to remove), and a
    // name that no longer names the file read (the output replaced it).
    if (!o_.remove_source || from_stdin_ || !input_regular_ || target_.kind != TARGET_FILE ||
        Platform_FileKind(target_.path.c_str()) != PLATFORM_REGULAR)
        return true;
    PlatformFileId now;
    if (!Platform_FileIdOf(input_.c_str(), &now) || now.device != input_id_.device || now.inode != input_id_.inode)
        return true;
    if (!Platform_Remove(input_.c_str()))
        return FailErrno(name_, errno);
    return true;
}

void InputRun::Summarize() const
{
    if (o_.verbosity < 2)
        return;
    if (o_.mode == TESS_TEST) {
        fprintf(stderr, "tess: %s: OK, %llu bytes decode to %llu\n", Shown(name_).c_str(), (unsigned long long)input_size_,
                (unsigned long long)output_size_);
        return;
    }
    uint64_t original = o_.mode == TESS_COMPRESS ? input_size_ : output_size_;
    uint64_t stream = o_.mode == TESS_COMPRESS ? output_size_ : input_size_;
    fprintf(stderr, "tess: %s: %llu -> %llu bytes (ratio %.3f), %s\n", Shown(name_).c_str(),
            (unsigned long long)input_size_, (unsigned long long)output_size_,
            stream ? (double)original / (double)stream : 0.0,
            target_.kind == TARGET_STDOUT ? kStdoutName : Shown(target_.path).c_str());
}

bool InputRun::IsIgnoredLink() const
{
    // A link to a pipe or a device (/dev/stdin, which leads to standard
    // input) is read as it is; one to a file or a folder only with -f.
    return !from_stdin_ && !o_.force && Platform_IsSymbolicLink(input_.c_str()) &&
           Platform_FileKind(input_.c_str()) != PLATFORM_OTHER;
}

bool InputRun::IsAnInput() const
{
    if (from_stdin_)
        return true;
    switch (Platform_FileKind(input_.c_str())) {
    case PLATFORM_ABSENT:
        return FailErrno(name_, errno);
    case PLATFORM_DIRECTORY:
        return FailErrno(name_, EISDIR);
    default:
        return true;
    }
}

bool InputRun::Go()
{
    if (IsIgnoredLink())
        return Fail("is a symbolic link -- ignored (use -f to follow it)");
    if (!IsAnInput() || !ChooseTarget() || !Open())
        return false;
    // A file that tells its size is planned for before it is read, so that
    // an input too large is refused at once.
    uint64_t size;
    if (o_.mode == TESS_COMPRESS && Platform_RegularFileSize(input_fd_, &size) && !Plan(size))
        return false;
    if (!Read())
        return false;
    bool done = o_.mode == TESS_COMPRESS ? Compress() : Decode();
    if (!done || !PutInPlace() || !RemoveSource())
        return false;
    Summarize();
    return true;
}

// The usage or the version on standard output; a reader that has gone is
// a failure without a message, as for a stream.
int PrintOrFail(const char *text)
{
    if (fputs(text, stdout) < 0 || fflush(stdout) != 0) {
        if (errno != EPIPE)
            fprintf(stderr, "tess: %s: %s\n", kStdoutName, strerror(errno));
        return TESS_EXIT_FAILED;
    }
    return TESS_EXIT_OK;
}

} // namespace

int Tess_Main(int argc, char **argv)
{
    // No file tess opens takes the number of a closed standard descriptor,
    // where messages or the stream would land in it.
    const bool stdin_closed = (Platform_OccupyClosedStandardDescriptors() & 1u) != 0;
    Platform_IgnoreBrokenPipe();
    Platform_IgnoreFileSizeSignal();
    Platform_TrapTermination();
    TessOptions options;
    ParseResult parsed = ParseCommandLine(argc, argv, getenv("TESSIVANE_THREADS"), &options);
    switch (parsed.status) {
    case PARSE_HELP:
        return PrintOrFail(TessUsage());
    case PARSE_VERSION:
        return PrintOrFail((std::string("tess ") + tessivane_version() + "\n").c_str());
    case PARSE_USAGE_ERROR:
        fprintf(stderr, "tess: %s\nTry 'tess --help' for more information.\n", parsed.message.c_str());
        return TESS_EXIT_USAGE;
    case PARSE_RUN:
        break;
    }
    if (options.inputs.empty())
        options.inputs.push_back("-");
    int status = TESS_EXIT_OK;
    for (const std::string &input : options.inputs) {
        InputRun run(options, input, stdin_closed);
        if (run.Go())
            continue;
        status = TESS_EXIT_FAILED;
        if (run.ReaderGone())
            break;
    }
    return status;
}
