// ratio_graph_test.cpp - the ratio-graph file through the real program: a file that cannot take the input's record or a ratio fails the run with code 13.
#include "compress_support.h"
#include "program_support.h"

#include <gtest/gtest.h>

#include <regex>
#include <unistd.h>

namespace {

const std::string kCantWrite = "Tessivane: Can't write 'Tessivane.ratio-graph.csv' file.\n";

// A ratio-graph file on a full device takes nothing: the record's write
// fails as an open would, right after the revision line, and no stream is written.
TEST(RatioGraph, OnAFullDeviceTheRunFailsBeforeThePot)
{
    Scratch scratch;
    scratch.Put("in.txt", WordText(20000, 31));
    ASSERT_EQ(symlink("/dev/full", (scratch.dir + "/Tessivane.ratio-graph.csv").c_str()), 0);
    RunResult r = CompressFile(scratch.dir, "in.txt", "out.Tessivane", {"12", "16", "i"});
    EXPECT_EQ(r.exit_code, 13);
    EXPECT_TRUE(EndsWith(r.out, "Marrowkind: In this revision 32KB 15-way hash is used which results in 15 x 4,096 "
                                "internal B-Trees of order 3.\n" +
                                    kCantWrite))
        << r.out.substr(r.out.size() > 500 ? r.out.size() - 500 : 0);
    EXPECT_EQ(OtherFiles(scratch.dir, {"in.txt", "Tessivane.ratio-graph.csv"}), std::vector<std::string>{});
}

// A file that takes the record but fills up (the file size limit stands for
// a full disk) fails the run at the progress line whose ratio it refused.
TEST(RatioGraph, ThatFillsUpDuringTheEncodingFailsTheRunThere)
{
    Scratch scratch;
    scratch.Put("in.txt", WordText(150000, 32));
    const std::string earlier(100000, 'x'); // the records of earlier runs
    scratch.Put("Tessivane.ratio-graph.csv", earlier);
    RunOptions limited;
    limited.file_size_limit = (long)(earlier.size() + std::string("in.txt:\n").size() + 2);
    RunResult r = scratch.Run({"in.txt", "out.Tessivane", "12", "16", "i"}, limited);
    EXPECT_EQ(r.exit_code, 13);
    ASSERT_TRUE(EndsWith(r.out, kCantWrite)) << r.out.substr(r.out.size() > 500 ? r.out.size() - 500 : 0);
    const std::string before = r.out.substr(0, r.out.size() - kCantWrite.size());
    const std::string last = before.substr(before.rfind("\n") + 1);
    EXPECT_TRUE(std::regex_match(last, std::regex("\\|; Each rotation means 64KB are encoded; [^\r\n]*Done 43%[^\r\n]*\r")))
        << last;
    EXPECT_EQ(ReadFileBytes(scratch.dir + "/Tessivane.ratio-graph.csv").substr(0, earlier.size() + 8), earlier + "in.txt:\n");
    EXPECT_EQ(OtherFiles(scratch.dir, {"in.txt", "Tessivane.ratio-graph.csv"}), std::vector<std::string>{});
}

} // namespace
