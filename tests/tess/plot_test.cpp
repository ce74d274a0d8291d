// plot_test.cpp - the ratio-graph record read back, and the SVG drawn from it.
#include "plot.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <regex>

namespace {

TEST(RatioRecord, TheLastRecordOfAFileIsRead)
{
    // The parser must pass over the complete a.txt record and return just the values after the
    // last name.
    std::vector<double> ratios;
    ASSERT_TRUE(ParseRatioRecord("a.txt:\n1.00,2.00\nb.txt:\n2.50,3.25,3.10\n", &ratios));
    EXPECT_EQ(ratios, (std::vector<double>{2.5, 3.25, 3.1}));
    // The vector still holds three values here, so this passes only if a parse replaces the old
    // contents instead of appending to them.
    ASSERT_TRUE(ParseRatioRecord("x:\n4.00\n", &ratios));
    EXPECT_EQ(ratios, std::vector<double>{4.0});
}

TEST(RatioRecord, AnythingElseIsRefused)
{
    // The 7 is a marker: a refused parse must leave the caller's vector untouched, which the last
    // check confirms after all eight bad texts.
    std::vector<double> ratios = {7};
    for (const char *text : {"", "\n", "only a name:\n", "x:\n1.00,,2.00\n", "x:\n1.00,abc\n", "x:\n1.00,\n",
                             "x:\n1.00 2.00\n", "x:\nnan\n"})
        EXPECT_FALSE(ParseRatioRecord(text, &ratios)) << text;
    EXPECT_EQ(ratios, std::vector<double>{7});
}

TEST(RatioRecord, EachValueStandsAt64KiBStepsAndTheLastAtTheEnd)
{
    // Value i stands at (i + 1) * 65536, except the last, which stands at the input's size: 150000
    // bytes hold two full steps and a rest, so three values.
    EXPECT_EQ(RatioPosition(0, 3, 150000), 65536u);
    EXPECT_EQ(RatioPosition(1, 3, 150000), 131072u);
    EXPECT_EQ(RatioPosition(2, 3, 150000), 150000u);
    EXPECT_EQ(RatioPosition(0, 1, 1000), 1000u);
}

TEST(RatioPlot, HasOnePointPerValueTheMeanAndLabelledAxes)
{
    std::vector<double> ratios;
    for (int i = 0; i < 40; i++)
        ratios.push_back(2.0 + i * 0.05);
    // The size is 100 bytes short of 40 steps, so the last of the 40 points stands at the end of
    // the input, off the 64 KiB grid.
    std::string svg = RatioPlotSvg(ratios, 40 * 65536 - 100, 3.5, "Compression ratio of <a & b>");
    std::smatch points;
    ASSERT_TRUE(std::regex_search(svg, points, std::regex("<polyline[^>]* points=\"([^\"]*)\"")));
    std::string list = points[1];
    // Each point is written as "x,y", so the commas count the points.
    EXPECT_EQ(std::count(list.begin(), list.end(), ','), 40);
    EXPECT_NE(svg.find(">input position (MiB)</text>"), std::string::npos);
    EXPECT_NE(svg.find(">compression ratio so far (input : output)</text>"), std::string::npos);
    EXPECT_NE(svg.find(">mean 3.50:1</text>"), std::string::npos);
    EXPECT_NE(svg.find("stroke-dasharray"), std::string::npos);
    EXPECT_NE(svg.find(">Compression ratio of &lt;a &amp; b&gt;</text>"), std::string::npos);
    EXPECT_EQ(svg.rfind("</svg>\n"), svg.size() - 7);
}

TEST(RatioPlot, TicksAreRoundNumbersCoveringTheData)
{
    // 10 MiB, ratios up to 4.2: x ticks 0, 2, ..., 10 and y ticks 0, 1, ..., 5.
    std::string svg = RatioPlotSvg({1.0, 4.2, 3.0}, 10 << 20, 3.0, "t");
    // The leading '>' ties each match to a whole label; a bare "0</text>" would also be found
    // inside "10</text>".
    for (const char *tick : {">0</text>", ">2</text>", ">4</text>", ">6</text>", ">8</text>", ">10</text>", ">5</text>"})
        EXPECT_NE(svg.find(tick), std::string::npos) << tick;
    EXPECT_EQ(svg.find(">12</text>"), std::string::npos);
    // 0.19 MiB: ticks of 0.05 MiB up to 0.20.
    std::string small = RatioPlotSvg({1.5}, 200000, 1.5, "t");
    EXPECT_NE(small.find(">0.05</text>"), std::string::npos);
    EXPECT_NE(small.find(">0.20</text>"), std::string::npos);
    EXPECT_EQ(small.find(">0.25</text>"), std::string::npos);
}

} // namespace
