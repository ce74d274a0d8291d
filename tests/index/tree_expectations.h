// tree_expectations.h - what every sound build leaves behind, checked against brute force: the repeated BBs in their trees, sound nodes, and nothing of the temporary trees or aborted passes.
#pragma once

#include <gtest/gtest.h>

#include <string>

#include "build_harness.h"

// The build succeeded, its trees hold exactly the repeated BBs of every
// order with no broken node, the pool holds their nodes and nothing else,
// hash pool 15 and the temporary trees are empty, and every order's roots
// lie packed at the start of its hash pool, with nothing written beyond.
inline void ExpectExactTrees(const std::string &source, const BuildRun &run, const char *what)
{
    SCOPED_TRACE(what);
    ASSERT_EQ(run.status, TV_OK) << run.out;
    ASSERT_TRUE(run.dumped);
    EXPECT_TRUE(run.dump.violations.empty()) << run.dump.violations.front();
    uint64_t tree_bytes = 0;
    for (int i = 0; i < ORDER_COUNT; i++) {
        EXPECT_EQ(run.dump.keys[i], RepeatedBlocks(source, (uint32_t)MatchLens[i])) << "order " << MatchLens[i];
        for (const auto &tree : run.dump.tree_bytes[i])
            tree_bytes += tree.second;
    }
    EXPECT_EQ(run.dump.used_bytes, tree_bytes);
    EXPECT_TRUE(run.dump.zero_beyond_pointer);
    EXPECT_TRUE(run.dump.temp_pool_empty);
    EXPECT_TRUE(run.dump.temporary_trees_taken_apart);
    EXPECT_TRUE(run.dump.roots_packed);
}
