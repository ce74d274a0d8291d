// threads_test.cpp - builds with 2, 4, 8 and 16 threads: the console text, the status and every tree are those of one thread, with restarts, full pools, hash size 0 and the swap file.
#include <gtest/gtest.h>

#include <random>
#include <string>

#include "build_harness.h"

namespace {

// Text with long repeats: every order has repeated BBs and deep trees.
std::string Text(unsigned seed, size_t size)
{
    static const char *const words[] = {"index ", "tree ", "slot ", "pass ", "order ", "node ", "key ", "\n",
                                        "restart ", "buffer ", "thread ", "move "};
    std::mt19937 random(seed);
    std::string text;
    while (text.size() < size) {
        if (text.size() > 64 && random() % 8 == 0)
            text += text.substr(random() % (text.size() - 32), 8 + random() % 200);
        else
            text += words[random() % 12];
    }
    text.resize(size);
    return text;
}

struct Case {
    const char *what;
    size_t size;
    int32_t bits;
    int32_t pool_mb;
    int32_t treetype;
    uint64_t scratch_size;
};

class ThreadsTest : public testing::TestWithParam<Case> {};

TEST_P(ThreadsTest, EveryThreadCountBuildsWhatOneThreadBuilds)
{
    const Case &c = GetParam();
    const std::string source = Text((unsigned)c.size, c.size);
    BuildSettings settings;
    settings.bits = c.bits;
    settings.pool_mb = c.pool_mb;
    settings.treetype = c.treetype;
    settings.scratch_size = c.scratch_size;
    const BuildRun alone = RunBuild(source, settings);
    for (int32_t threads : {2, 4, 8, 16}) {
        SCOPED_TRACE(threads);
        settings.threads = threads;
        const BuildRun run = RunBuild(source, settings);
        EXPECT_EQ(run.status, alone.status);
        EXPECT_EQ(MaskClockFigures(run.out), MaskClockFigures(alone.out));
        ASSERT_EQ(run.dumped, alone.dumped);
        if (!run.dumped)
            continue;
        EXPECT_TRUE(run.dump.violations.empty()) << run.dump.violations.front();
        EXPECT_EQ(run.dump.used_bytes, alone.dump.used_bytes);
        EXPECT_EQ(run.dump.final_chunk, alone.dump.final_chunk);
        for (int i = 0; i < ORDER_COUNT; i++) {
            EXPECT_EQ(run.dump.keys[i], alone.dump.keys[i]) << "order " << MatchLens[i];
            EXPECT_EQ(run.dump.shapes[i], alone.dump.shapes[i]) << "order " << MatchLens[i];
        }
    }
}

// Hash sizes of 12 bits or more give passes that threads split (ranges of
// 512 slots at least); the Target Buffers of 64 to 512 KB restart orders.
INSTANTIATE_TEST_SUITE_P(
    Cases, ThreadsTest,
    testing::Values(Case{"roomy", 200000, 14, 8, BTREES_INTERNAL, 8 << 20},
                    Case{"restarts", 200000, 14, 8, BTREES_INTERNAL, 512 << 10},
                    Case{"many restarts", 120000, 16, 8, BTREES_INTERNAL, 64 << 10},
                    Case{"full pool", 200000, 14, 1, BTREES_INTERNAL, 8 << 20},
                    Case{"full pool after restarts", 200000, 14, 1, BTREES_INTERNAL, 256 << 10},
                    Case{"hash size 0", 3000, 0, 2, BTREES_INTERNAL, 8 << 20},
                    Case{"swap file", 60000, 12, 4, BTREES_EXTERNAL, 256 << 10}),
    [](const testing::TestParamInfo<Case> &info) {
        std::string name = info.param.what;
        for (char &ch : name)
            if (ch == ' ')
                ch = '_';
        return name;
    });

} // namespace
