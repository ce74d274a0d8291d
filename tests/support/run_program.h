// run_program.h - test support: run a built program and capture what it did, scratch directories and files.
#pragma once

#include <string>
#include <vector>

struct RunResult {
    int exit_code = -1;  // the exit status, or 128 + signal for a killed child
    std::string out;     // everything written to standard output
    std::string err;     // everything written to standard error
};

struct RunOptions {
    std::string cwd;          // working directory of the child; empty: the test's own
    std::string stdin_data;   // fed to standard input, then closed
    std::string stdout_path;  // if set, standard output goes to this file instead of being captured
    int stdout_fd = -1;       // if >= 0, standard output goes to this descriptor (say, a pipe) instead
    bool close_stdout = false; // if set, the child starts with standard output closed (a shell's >&-)
    // If >= 0, RLIMIT_FSIZE in bytes for the child. A write beyond it raises
    // SIGXFSZ with its default handling, as under a shell's ulimit -f.
    long file_size_limit = -1;
    long address_space_limit = -1; // if >= 0, RLIMIT_AS in bytes for the child (larger allocations fail)
    // If set, the kernel refuses the child every shared mapping of a file with
    // ENODEV, as for a file system that cannot map (a seccomp filter on mmap;
    // anonymous and private mappings are left alone). Where the filter cannot
    // be installed the child ends at once with kNoMappingFilter.
    bool refuse_shared_file_mappings = false;
    // Changes to the child's environment: "NAME=value" sets, "NAME" alone unsets.
    std::vector<std::string> environment;
    int processors = 1; // how many processors of the allowed set the child may run on
};

// The exit code of a child whose refusal of shared file mappings could not be set up.
constexpr int kNoMappingFilter = 125;

// Runs argv[0] (a path) with the given arguments and waits for it. Each
// child is confined to one processor, a different one for each, so that
// programs that pin themselves to a processor of their allowed set stay
// apart however the scheduler placed them.
RunResult RunProgram(const std::vector<std::string> &argv, const RunOptions &options = {});

// In a forked child: executes argv[0] (a path) with the arguments, or ends with 127.
[[noreturn]] void ExecProgram(const std::vector<std::string> &argv);
// A wait status as the shells report it: the exit code, or 128 + the signal.
int ExitCodeOf(int status);

// A new empty directory under the system's temporary directory, removed with
// everything in it when the test process that made it ends (a forked child
// that ends through exit() leaves it alone), or, where that process was
// killed, by the next test process that makes one.
std::string MakeScratchDir();
std::string ReadFileBytes(const std::string &path);
void WriteFileBytes(const std::string &path, const std::string &bytes);
bool FileExists(const std::string &path);

// Whether this test program runs under AddressSanitizer, which needs far
// more address space than an allocation-failure test leaves a program, and
// takes a bus error outside the guarded mappings with a handler of its own.
inline bool UnderAddressSanitizer()
{
#if defined(__SANITIZE_ADDRESS__)
    return true;
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
    return true;
#endif
#endif
    return false;
}
