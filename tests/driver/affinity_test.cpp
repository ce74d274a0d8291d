// affinity_test.cpp - the processor a run of the program pins itself to: one of its allowed set.
#include "processors.h"
#include "run_program.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

namespace {

bool IsOneProcessor(const std::string &list)
{
    return !list.empty() && list.find_first_of("-,") == std::string::npos;
}

// The processor a decompression of a named pipe pins itself to (-1 if it
// never did).
int ProcessorChosenBy(const std::vector<int> &allowed)
{
    const std::string list = AllowedListOfAWaitingRun("p.Tessivane", {}, allowed, nullptr, IsOneProcessor);
    return IsOneProcessor(list) ? std::stoi(list) : -1;
}

TEST(Affinity, TheProgramPinsItselfToOneProcessorOfItsAllowedSet)
{
    const std::vector<int> mine = AllowedProcessors();
    if (mine.size() < 2)
        GTEST_SKIP() << "needs two processors";
    // The first two, the last two (without the first processor of all), and every one.
    const std::vector<std::vector<int>> sets = {
        {mine[0], mine[1]}, {mine[mine.size() - 2], mine.back()}, mine};
    for (const std::vector<int> &set : sets) {
        const int chosen = ProcessorChosenBy(set);
        EXPECT_NE(std::find(set.begin(), set.end(), chosen), set.end())
            << "chose " << chosen << " of " << set.size() << " from " << set.front();
    }
}

} // namespace
