// fuzz_tess_options.cpp - libFuzzer target: tess's command-line parser on arbitrary argument vectors.
//
// The input is cut at its zero bytes into strings: the first is the value of
// TESSIVANE_THREADS (an input that starts with a zero byte leaves it unset),
// the rest are the arguments. Beyond what AddressSanitizer sees, the target
// checks what a run relies on: a parse that succeeds yields values within
// their ranges and options that agree, a usage error carries a message of
// one line, and the parse is a function of its arguments (a second parse of
// the same vector gives the same result).
#include "options.h"

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace {

void Require(bool ok)
{
    if (!ok)
        __builtin_trap();
}

bool Same(const TessOptions &a, const TessOptions &b)
{
    return a.mode == b.mode && a.to_stdout == b.to_stdout && a.output == b.output && a.force == b.force &&
           a.remove_source == b.remove_source && a.verbosity == b.verbosity && a.threads == b.threads &&
           a.hash_bits == b.hash_bits && a.pool_mb == b.pool_mb && a.memory_mb == b.memory_mb &&
           a.external_trees == b.external_trees && a.swap_dir == b.swap_dir && a.ratio_graph == b.ratio_graph &&
           a.plot == b.plot && a.inputs == b.inputs;
}

void CheckRun(const TessOptions &o)
{
    Require(o.verbosity >= -1 && o.verbosity <= 2);
    Require(o.threads >= 0);
    Require(o.hash_bits == TESS_AUTOMATIC || (o.hash_bits >= 0 && o.hash_bits <= 32));
    Require(o.pool_mb == TESS_AUTOMATIC || (o.pool_mb >= 1 && o.pool_mb <= INT32_MAX));
    Require(o.memory_mb == TESS_AUTOMATIC || o.memory_mb >= 1);
    Require(o.output.empty() || (o.inputs.size() <= 1 && !o.to_stdout));
    Require(o.mode != TESS_TEST || (o.output.empty() && !o.to_stdout));
    Require(o.mode == TESS_COMPRESS || (o.plot.empty() && o.ratio_graph.empty()));
    Require(o.plot.empty() || o.inputs.size() <= 1);
    Require(o.swap_dir.empty() || o.external_trees);
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    std::vector<std::string> strings(1);
    for (size_t i = 0; i < size; i++) {
        if (data[i] == 0)
            strings.emplace_back();
        else
            strings.back().push_back((char)data[i]);
    }
    bool env_set = size > 0 && data[0] != 0;
    std::vector<const char *> argv = {"tess"};
    for (size_t i = 1; i < strings.size(); i++)
        argv.push_back(strings[i].c_str());
    const char *env = env_set ? strings[0].c_str() : nullptr;

    TessOptions first, second;
    ParseResult a = ParseCommandLine((int)argv.size(), argv.data(), env, &first);
    ParseResult b = ParseCommandLine((int)argv.size(), argv.data(), env, &second);
    Require(a.status == b.status && a.message == b.message);
    if (a.status == PARSE_RUN) {
        CheckRun(first);
        Require(Same(first, second));
    }
    if (a.status == PARSE_USAGE_ERROR)
        Require(!a.message.empty() && a.message.find('\n') == std::string::npos);
    else
        Require(a.message.empty());
    return 0;
}
