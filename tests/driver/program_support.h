// program_support.h - what the driver's program tests expect around a run: the console prefix, checksum lines, scratch directories.
#pragma once

#include "console.h"
#include "driver.h"
#include "run_program.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <cstdio>
#include <string>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

inline const std::string kBuildingBlocksMessage =
    "Tessivane: The file being compressed should be 4 bytes or longer due to Building-Blocks being in range 4..!\n";

inline std::string Captured(void (*print)())
{
    testing::internal::CaptureStdout();
    print();
    return testing::internal::GetCapturedStdout();
}

// Whether this machine lets a process lower its nice value, and so whether
// the program can report the high priority class.
inline bool PriorityRaisePermitted()
{
    pid_t pid = fork();
    if (pid == 0) {
        errno = 0;
        bool raised = setpriority(PRIO_PROCESS, 0, -10) == 0 && getpriority(PRIO_PROCESS, 0) <= -10 && errno == 0;
        _exit(raised ? 0 : 1);
    }
    int status = 0;
    waitpid(pid, &status, 0);
    return WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

// What every run but the silent one prints before its own lines.
inline std::string ConsolePrefix()
{
    static const std::string prefix =
        Captured(PrintBanner) + (PriorityRaisePermitted() ? "Current priority class is HIGH_PRIORITY_CLASS.\n" : "");
    return prefix;
}

inline std::string ChecksumText(const std::string &bytes)
{
    uint32_t sum = FNV1A_Hash_VorlaineTRIAD((const uint8_t *)bytes.data(), bytes.size());
    char text[16];
    snprintf(text, sizeof text, "%04x,%04x", sum >> 16, sum & 0xFFFF);
    return text;
}

inline std::string ChecksumLines(const std::string &stream, const std::string &decoded)
{
    return "Source-file-Hash(FNV1A_VorlaineTRIAD) = 0x" + ChecksumText(stream) + "\n" +
           "Target-file-Hash(FNV1A_VorlaineTRIAD) = 0x" + ChecksumText(decoded) + "\n";
}

// The verbose lines before decoding, with the figures as the program formats them.
inline std::string PreparationLines(const std::string &source_mib, const std::string &stream_size)
{
    return "Allocating Source-Buffer " + source_mib + " MB ... \n" + "Allocating Target-Buffer 5,120 MB ... \n" +
           "Decompressing " + stream_size + " bytes (being the compressed stream) ...\n";
}

// A scratch directory to put inputs in and to run the program in.
struct Scratch {
    std::string dir = MakeScratchDir();
    std::string Put(const std::string &name, const std::string &bytes)
    {
        WriteFileBytes(dir + "/" + name, bytes);
        return name;
    }
    RunResult Run(std::vector<std::string> args, RunOptions options = {})
    {
        args.insert(args.begin(), TESSIVANE_BIN);
        options.cwd = dir;
        return RunProgram(args, options);
    }
};
