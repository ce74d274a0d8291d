// options_test.cpp - tess's option parser: every option, its spellings and values, and the usage errors.
#include "options.h"

#include <gtest/gtest.h>

#include <cctype>
#include <fstream>
#include <functional>
#include <regex>
#include <set>
#include <sstream>
#include <string>
#include <vector>

namespace {

// Checks a command-line parser by handing it argument lists and comparing the status, message and
// options that come back. Two tables carry most of the cases, one of lines that must parse and one
// of lines that must be refused, and each row becomes a test of its own. The parses go through one
// helper, which adds the program name and passes the thread variable's value as an argument. The
// last tests read the help text, the manual page and the README as plain text, reduce each to a
// set of option names, and compare the sets.
std::string TestName(const std::string &text)
{
    std::string name;
    // isalnum is defined only for unsigned char values and EOF, hence the cast of a char that may
    // be negative.
    for (char c : text)
        name += isalnum((unsigned char)c) ? c : '_';
    return name;
}

// args is taken by value because the program name is put in front of it. A null threads_env stands
// for an unset variable.
ParseResult Parse(std::vector<std::string> args, TessOptions *options, const char *threads_env = nullptr)
{
    args.insert(args.begin(), "tess");
    // These pointers lead into the strings of args, so args must not change once they are taken.
    // Both vectors end with this call, so whatever the parser keeps in options has to be a copy.
    // No null pointer closes the array: argc alone gives its length.
    std::vector<const char *> argv;
    for (const std::string &a : args)
        argv.push_back(a.c_str());
    return ParseCommandLine((int)argv.size(), argv.data(), threads_env, options);
}

// One command line that must parse, without the program name. holds looks only at the fields its
// row is about.
struct RunCase {
    std::vector<std::string> args;
    std::function<bool(const TessOptions &)> holds;
    // Shown when holds fails, and also turned into the test's name by TestName. Two texts must
    // therefore differ in more than punctuation: "--pool=1" and "--pool 1" would both become
    // "__pool_1", and names within a suite have to be unique.
    const char *what;
};

class ParsedRun : public testing::TestWithParam<RunCase> {};

TEST_P(ParsedRun, SetsWhatTheOptionSays)
{
    // A fresh object for each row, so that the "defaults" row sees initial values and no row sees
    // another's settings.
    TessOptions options;
    ParseResult result = Parse(GetParam().args, &options);
    // ASSERT rather than EXPECT: after a refused parse the predicate would judge options that were
    // never set.
    ASSERT_EQ(result.status, PARSE_RUN) << result.message;
    EXPECT_TRUE(GetParam().holds(options)) << GetParam().what;
}

// Several rows depend on the order of their arguments: "-d" then "-z" compresses, "--rm" then "-k"
// keeps the source. Two check a limit by overshooting it. Verbosity starts at 1, so "-qq --quiet"
// would reach -2 but must stop at -1, and "-vvv --verbose" would reach 5 but must stop at 2.
INSTANTIATE_TEST_SUITE_P(
    Options, ParsedRun,
    testing::Values(
        RunCase{{"a"}, [](const TessOptions &o) { return o.mode == TESS_COMPRESS && o.inputs == std::vector<std::string>{"a"} && o.threads == 1 && o.verbosity == 1 && !o.force && !o.remove_source && o.hash_bits == TESS_AUTOMATIC && o.pool_mb == TESS_AUTOMATIC; }, "defaults"},
        RunCase{{}, [](const TessOptions &o) { return o.inputs.empty(); }, "no file: standard input"},
        RunCase{{"-d", "a.Tessivane"}, [](const TessOptions &o) { return o.mode == TESS_DECOMPRESS; }, "-d"},
        RunCase{{"--decompress"}, [](const TessOptions &o) { return o.mode == TESS_DECOMPRESS; }, "--decompress"},
        RunCase{{"--uncompress"}, [](const TessOptions &o) { return o.mode == TESS_DECOMPRESS; }, "--uncompress"},
        RunCase{{"-d", "-z"}, [](const TessOptions &o) { return o.mode == TESS_COMPRESS; }, "the last mode wins"},
        RunCase{{"-t"}, [](const TessOptions &o) { return o.mode == TESS_TEST; }, "-t"},
        RunCase{{"--test"}, [](const TessOptions &o) { return o.mode == TESS_TEST; }, "--test"},
        RunCase{{"-c", "a"}, [](const TessOptions &o) { return o.to_stdout; }, "-c"},
        RunCase{{"--stdout"}, [](const TessOptions &o) { return o.to_stdout; }, "--stdout"},
        RunCase{{"-o", "out", "a"}, [](const TessOptions &o) { return o.output == "out"; }, "-o OUT"},
        RunCase{{"-oout", "a"}, [](const TessOptions &o) { return o.output == "out"; }, "-oOUT"},
        RunCase{{"-f", "--force"}, [](const TessOptions &o) { return o.force; }, "-f"},
        RunCase{{"--rm", "-k"}, [](const TessOptions &o) { return !o.remove_source; }, "-k after --rm keeps"},
        RunCase{{"--keep", "--rm"}, [](const TessOptions &o) { return o.remove_source; }, "--rm"},
        RunCase{{"-q"}, [](const TessOptions &o) { return o.verbosity == 0; }, "-q"},
        RunCase{{"-qq", "--quiet"}, [](const TessOptions &o) { return o.verbosity == -1; }, "-q at most -1"},
        RunCase{{"-v"}, [](const TessOptions &o) { return o.verbosity == 2; }, "-v"},
        RunCase{{"-vvv", "--verbose"}, [](const TessOptions &o) { return o.verbosity == 2; }, "-v at most 2"},
        RunCase{{"-T4"}, [](const TessOptions &o) { return o.threads == 4; }, "-T4"},
        RunCase{{"-T", "0"}, [](const TessOptions &o) { return o.threads == 0; }, "-T 0"},
        RunCase{{"--threads=2147483647"}, [](const TessOptions &o) { return o.threads == 2147483647; }, "--threads=MAX"},
        RunCase{{"--threads", "3"}, [](const TessOptions &o) { return o.threads == 3; }, "--threads N"},
        RunCase{{"--hash-bits=0"}, [](const TessOptions &o) { return o.hash_bits == 0; }, "--hash-bits=0"},
        RunCase{{"--hash-bits", "32"}, [](const TessOptions &o) { return o.hash_bits == 32; }, "--hash-bits 32"},
        RunCase{{"--pool=1"}, [](const TessOptions &o) { return o.pool_mb == 1; }, "--pool=1"},
        RunCase{{"--memory", "600"}, [](const TessOptions &o) { return o.memory_mb == 600; }, "--memory 600"},
        RunCase{{"--external-trees", "a"}, [](const TessOptions &o) { return o.external_trees && o.swap_dir.empty() && o.inputs.size() == 1; }, "--external-trees takes no next argument"},
        RunCase{{"--external-trees=/var/tmp"}, [](const TessOptions &o) { return o.external_trees && o.swap_dir == "/var/tmp"; }, "--external-trees=DIR"},
        RunCase{{"--ratio-graph", "r.csv"}, [](const TessOptions &o) { return o.ratio_graph == "r.csv"; }, "--ratio-graph FILE"},
        RunCase{{"--plot=p.svg", "a"}, [](const TessOptions &o) { return o.plot == "p.svg"; }, "--plot=FILE"},
        RunCase{{"-dcf", "a.Tessivane"}, [](const TessOptions &o) { return o.mode == TESS_DECOMPRESS && o.to_stdout && o.force; }, "bundled flags"},
        RunCase{{"-cT2", "a"}, [](const TessOptions &o) { return o.to_stdout && o.threads == 2; }, "a value ends a bundle"},
        RunCase{{"-", "b"}, [](const TessOptions &o) { return o.inputs == std::vector<std::string>{"-", "b"}; }, "- is standard input"},
        RunCase{{"--", "-d", "--x"}, [](const TessOptions &o) { return o.mode == TESS_COMPRESS && o.inputs == std::vector<std::string>{"-d", "--x"}; }, "-- ends the options"},
        RunCase{{"a", "-d", "b"}, [](const TessOptions &o) { return o.mode == TESS_DECOMPRESS && o.inputs.size() == 2; }, "options after files"}),
    [](const testing::TestParamInfo<RunCase> &info) { return TestName(info.param.what); });

// One command line that must be refused. The message is compared whole, so any change of wording
// in the parser has to be made here too.
struct ErrorCase {
    std::vector<std::string> args;
    const char *message;
};

class UsageError : public testing::TestWithParam<ErrorCase> {};

TEST_P(UsageError, IsRefusedWithItsMessageAndTouchesNoOptions)
{
    TessOptions options;
    // A marker that a refused parse must leave in place. It matters most for rows such as "-o x a
    // b", where a valid -o comes before the error is known: the parser may not store "x" in the
    // caller's options until the whole line has passed.
    options.output = "untouched";
    ParseResult result = Parse(GetParam().args, &options);
    EXPECT_EQ(result.status, PARSE_USAGE_ERROR);
    EXPECT_EQ(result.message, GetParam().message);
    EXPECT_EQ(options.output, "untouched");
}

INSTANTIATE_TEST_SUITE_P(
    Options, UsageError,
    testing::Values(
        ErrorCase{{"-x"}, "unknown option '-x'"},
        ErrorCase{{"--best"}, "unknown option '--best'"},
        ErrorCase{{"-19", "a"}, "unknown option '-19': tess has no compression levels (every setting writes the same stream)"},
        ErrorCase{{"-d9"}, "unknown option '-9': tess has no compression levels (every setting writes the same stream)"},
        ErrorCase{{"--force=1"}, "option '--force' takes no value"},
        ErrorCase{{"-o"}, "option '-o' needs a value"},
        ErrorCase{{"--plot"}, "option '--plot' needs a value"},
        ErrorCase{{"-T"}, "option '-T' needs a value"},
        ErrorCase{{"-T", "-1"}, "-T: '-1' is not a number from 0 to 2147483647"},
        ErrorCase{{"-T2147483648"}, "-T: '2147483648' is not a number from 0 to 2147483647"},
        ErrorCase{{"--threads=4x"}, "--threads: '4x' is not a number from 0 to 2147483647"},
        ErrorCase{{"--threads="}, "--threads: '' is not a number from 0 to 2147483647"},
        ErrorCase{{"--hash-bits=33"}, "--hash-bits: '33' is not a number from 0 to 32"},
        ErrorCase{{"--hash-bits=0x10"}, "--hash-bits: '0x10' is not a number from 0 to 32"},
        ErrorCase{{"--hash-bits", " 8"}, "--hash-bits: ' 8' is not a number from 0 to 32"},
        ErrorCase{{"--pool=0"}, "--pool: '0' is not a number from 1 to 2147483647"},
        ErrorCase{{"--pool=12.5"}, "--pool: '12.5' is not a number from 1 to 2147483647"},
        ErrorCase{{"--memory=99999999999999999999"}, "--memory: '99999999999999999999' is not a number from 1 to 8796093022207"},
        ErrorCase{{"--external-trees="}, "--external-trees: the directory name is empty"},
        ErrorCase{{"-o", ""}, "-o: the output name is empty"},
        ErrorCase{{"-o", "x", "a", "b"}, "-o names the output of a single input"},
        ErrorCase{{"-o", "x", "-c", "a"}, "-o and -c both name the output: give one"},
        ErrorCase{{"-t", "-c", "a"}, "-t writes nothing: -o and -c do not go with it"},
        ErrorCase{{"-d", "--plot=p.svg", "a"}, "--plot and --ratio-graph describe a compression: they do not go with -d or -t"},
        ErrorCase{{"-t", "--ratio-graph=r.csv"}, "--plot and --ratio-graph describe a compression: they do not go with -d or -t"},
        ErrorCase{{"--plot=p.svg", "a", "b"}, "--plot draws the ratio of a single input"},
        ErrorCase{{"--x\ntess: forged"}, "unknown option '--x?tess: forged'"},
        ErrorCase{{"-T", "1\r\x1b[2K"}, "-T: '1??[2K' is not a number from 0 to 2147483647"}),
    [](const testing::TestParamInfo<ErrorCase> &info) { return "Case" + std::to_string(info.index); });

// The unknown "--bogus" after "-h" must not turn the help request into an error, and "-qV" shows
// that a request inside a bundle counts as well. Only the status is checked, so one options object
// serves all the calls.
TEST(TessOptions, HelpAndVersionStopTheParse)
{
    TessOptions options;
    EXPECT_EQ(Parse({"a", "-h", "--bogus"}, &options).status, PARSE_HELP);
    EXPECT_EQ(Parse({"--help"}, &options).status, PARSE_HELP);
    EXPECT_EQ(Parse({"-V"}, &options).status, PARSE_VERSION);
    EXPECT_EQ(Parse({"-qV"}, &options).status, PARSE_VERSION);
    EXPECT_EQ(Parse({"--version"}, &options).status, PARSE_VERSION);
}

TEST(TessOptions, ThreadsComeFromTheEnvironmentUnlessGiven)
{
    // An empty variable counts as unset and gives 1, while "0" is a value of its own and stays 0.
    // In the last row -T2 wins over the 6.
    struct {
        const char *env;
        std::vector<std::string> args;
        int threads;
    } cases[] = {{nullptr, {}, 1}, {"", {}, 1}, {"1", {}, 1}, {"0", {}, 0}, {"6", {}, 6}, {"6", {"-T2"}, 2}};
    for (const auto &c : cases) {
        TessOptions options;
        ASSERT_EQ(Parse(c.args, &options, c.env).status, PARSE_RUN) << (c.env ? c.env : "unset");
        EXPECT_EQ(options.threads, c.threads) << (c.env ? c.env : "unset");
    }
}

TEST(TessOptions, AThreadCountInTheEnvironmentThatIsNoNumberIsAUsageError)
{
    // "+2" and " 3" are forms strtol would accept, and 4294967296 is 2^32, which cut to 32 bits
    // would pass as a valid 0.
    for (const char *env : {"-1", "+2", "1.5", "two", "4294967296", " 3"}) {
        TessOptions options;
        ParseResult result = Parse({"a"}, &options, env);
        EXPECT_EQ(result.status, PARSE_USAGE_ERROR) << env;
        EXPECT_EQ(result.message,
                  std::string("TESSIVANE_THREADS: '") + env + "' is not a number of threads (0 = one per processor)");
        // -T stands in for it; --help and --version answer all the same.
        ParseResult given = Parse({"-T3", "a"}, &options, env);
        EXPECT_EQ(given.status, PARSE_RUN) << env;
        EXPECT_EQ(options.threads, 3);
        EXPECT_EQ(Parse({"--help"}, &options, env).status, PARSE_HELP) << env;
        EXPECT_EQ(Parse({"-V"}, &options, env).status, PARSE_VERSION) << env;
    }
}

// A plain substring search, so it shows only that the text occurs somewhere. -o is looked for
// between blanks because its two characters could also turn up inside a longer word.
TEST(TessOptions, UsageNamesEveryLongOption)
{
    std::string usage = TessUsage();
    for (const char *name : {"--decompress", "--compress", "--test", "--stdout", "--force", "--keep", "--rm", "--quiet",
                             "--verbose", "--threads", "--hash-bits", "--pool", "--memory", "--external-trees",
                             "--ratio-graph", "--plot", "--help", "--version", " -o "})
        EXPECT_NE(usage.find(name), std::string::npos) << name;
}

// The option names in text: "-x" and "--name" after a blank, a comma, a
// parenthesis or a backquote, or at the start.
std::set<std::string> OptionNamesIn(const std::string &text)
{
    // Group 2 is the name; group 1 is what must precede it, which keeps the "-bits" of
    // "--hash-bits" from counting as an option. The name ends at the first character that is
    // neither a letter nor a hyphen, so "--plot=FILE" yields "--plot", and "-1" yields nothing.
    static const std::regex name("(^|[\\s,(`])(--?[A-Za-z][A-Za-z-]*)");
    std::set<std::string> names;
    for (std::sregex_iterator m(text.begin(), text.end(), name), end; m != end; ++m)
        names.insert((*m)[2]);
    return names;
}

// A file that cannot be opened gives an empty string. The two extractors below then find no
// heading, and their substr throws std::out_of_range, which fails the test.
std::string FileText(const char *path)
{
    std::ifstream file(path);
    std::stringstream text;
    text << file.rdbuf();
    return text.str();
}

// The heads of the manual page's option list (the line after each .TP of OPTIONS), unescaped.
std::string ManualOptionHeads(const std::string &page)
{
    // The second argument of substr is a length, hence the subtraction. The list has to lie
    // between these two headings, in this order.
    std::istringstream lines(page.substr(page.find(".SH OPTIONS"), page.find(".SH MEMORY") - page.find(".SH OPTIONS")));
    std::string heads, line;
    bool head = false;
    while (std::getline(lines, line)) {
        // head still describes the previous line here, so the .TP line itself is not collected.
        // Only the hyphen escape is undone: "\fB\-d" would become "\fB-d", where the letter before
        // the hyphen hides the name from OptionNamesIn.
        if (head)
            heads += std::regex_replace(line, std::regex("\\\\-"), "-") + "\n";
        // Only a bare ".TP" counts; with an indent after it the next line would be passed over.
        head = line == ".TP";
    }
    return heads;
}

// The first cells of the README's table of tess's options.
std::string ReadmeOptionCells(const std::string &readme)
{
    std::istringstream lines(readme.substr(readme.find("| Option | Meaning |")));
    std::string cells, line;
    // Drops the heading row, which begins with "|" like the rows to be read.
    std::getline(lines, line);
    // The table ends at the first line without a leading "|". The row of dashes under the heading
    // is collected too, but has no letters after its hyphens and so adds no name. Cutting at the
    // first " | " keeps options mentioned in the Meaning column out.
    while (std::getline(lines, line) && line.rfind("|", 0) == 0)
        cells += line.substr(0, line.find(" | ")) + "\n";
    return cells;
}

// --help, the manual page and the README name the same options, and the
// parser knows every one of them.
TEST(TessOptions, HelpManualPageAndReadmeNameTheSameOptions)
{
    std::set<std::string> help = OptionNamesIn(TessUsage());
    std::set<std::string> manual = OptionNamesIn(ManualOptionHeads(FileText(TESS_MANUAL_PAGE)));
    std::set<std::string> readme = OptionNamesIn(ReadmeOptionCells(FileText(TESS_README)));
    // Guards against an extraction that finds too little: three empty sets would be equal as well.
    EXPECT_GE(help.size(), 30u);
    EXPECT_EQ(manual, help);
    EXPECT_EQ(readme, help);
    for (const std::string &name : help) {
        TessOptions options;
        // Each name is given bare, so "-o" or "--plot" is refused for lack of a value. That is
        // fine here: only a message that begins with "unknown option" fails the check.
        ParseResult result = Parse({name}, &options);
        EXPECT_NE(result.message.rfind("unknown option", 0), 0u) << name;
    }
}

} // namespace
