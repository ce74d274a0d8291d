// run_common.cpp - what the runs of Tessivane share: checksum lines, failure messages, writes in pieces.
#include "driver.h"

#include "console.h"
#include "platform.h"

#include <cstdarg>
#include <cstdlib>

static constexpr uint64_t kWritePiece = 1048576;

void PrintChecksum(const char *which, const uint8_t *data, uint64_t length)
{
    _ui64toaTAVUzerocomma4(FNV1A_Hash_VorlaineTRIAD(data, length), llTOaDigits2, 16);
    printf("%s-file-Hash(FNV1A_VorlaineTRIAD) = 0x%s\n", which, llTOaDigits2 + 17);
}

// Writes the message to messages after what standard output holds so far. A
// message meant for standard output that it cannot take (a closed pipe, a
// full disk) goes to standard error instead.
static void PrintFailureList(FILE *messages, const char *format, va_list args)
{
    va_list again;
    va_copy(again, args);
    fflush(stdout);
    bool shown = vfprintf(messages, format, args) >= 0 && fflush(messages) == 0;
    if (!shown && messages == stdout)
        vfprintf(stderr, format, again);
    va_end(again);
}

void PrintFailure(FILE *messages, const char *format, ...)
{
    va_list args;
    va_start(args, format);
    PrintFailureList(messages, format, args);
    va_end(args);
}

void FailWithMessage(FILE *messages, int code, const char *format, ...)
{
    va_list args;
    va_start(args, format);
    PrintFailureList(messages, format, args);
    va_end(args);
    exit(code);
}

void FailRead(const char *input_name)
{
    FailWithMessage(stderr, 13, "Tessivane: Can't read '%s' file.\n", input_name);
}

void FailStandardOutput(const char *what)
{
    FailWithMessage(stderr, 13, "Tessivane: Can't write the %s to standard output.\n", what);
}

void FailShortInput(FILE *messages)
{
    FailWithMessage(messages, 15,
                    "Tessivane: The file being compressed should be 4 bytes or longer due to Building-Blocks being "
                    "in range 4..!\n");
}

uint64_t NextWriteSize(uint64_t written, uint64_t n, uint64_t single_write_limit)
{
    uint64_t rest = n - written;
    if (n <= single_write_limit || rest <= kWritePiece)
        return rest;
    return kWritePiece;
}

bool WriteInPieces(int fd, const uint8_t *data, uint64_t n, uint64_t single_write_limit)
{
    for (uint64_t written = 0; written < n;) {
        uint64_t piece = NextWriteSize(written, n, single_write_limit);
        if (!Platform_WriteAll(fd, data + written, piece))
            return false;
        written += piece;
    }
    return true;
}
