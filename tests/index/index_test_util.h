// index_test_util.h - shared helpers of the match-index unit tests: captured console output, scratch working directories, fresh indexes and pools.
#pragma once

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <list>
#include <string>
#include <sys/resource.h>
#include <unistd.h>

#include "index_internal.h"
#include "platform.h"
#include "run_program.h"

// What fn printed on standard output.
template <typename Fn> std::string CapturedStdout(Fn fn)
{
    fflush(stdout);
    testing::internal::CaptureStdout();
    fn();
    fflush(stdout);
    return testing::internal::GetCapturedStdout();
}

// Caps the address space so that a large allocation is denied; returns the
// old limit for RestoreAddressSpace.
inline rlimit LimitAddressSpace(rlim_t bytes)
{
    rlimit old{};
    getrlimit(RLIMIT_AS, &old);
    rlimit limit = {bytes, old.rlim_max};
    setrlimit(RLIMIT_AS, &limit);
    return old;
}
inline void RestoreAddressSpace(const rlimit &old) { setrlimit(RLIMIT_AS, &old); }

// Indexes with settings of their own (console on standard output) and one
// scratch, all freed when the test ends.
class IndexTest : public testing::Test {
protected:
    void SetUp() override { ASSERT_EQ(IndexScratch_Create(&scratch_), TV_OK); }
    void TearDown() override
    {
        for (Owned &owned : indexes_)
            Index_Free(&owned.index);
        IndexScratch_Free(scratch_);
    }
    // A new index holding nothing, with the default settings printing on standard output.
    Index *NewIndex()
    {
        Owned &owned = indexes_.emplace_back();
        owned.settings.console = stdout;
        Index_Init(&owned.index, &owned.settings);
        return &owned.index;
    }
    // The settings of an index made by NewIndex, to change before it is used.
    static CompressionSettings &SettingsOf(Index *index) { return *const_cast<CompressionSettings *>(index->settings); }
    // A new index with a fresh B-tree pool of mb MB, internal or external
    // (external in the current directory), its creation line swallowed and
    // the scratch's counts at 0.
    Index *FreshPool(int32_t treetype, int32_t mb)
    {
        Index *index = NewIndex();
        SettingsOf(index).BSTorBtree = treetype;
        SettingsOf(index).RAMpoolInKB_GLOBAL = mb;
        TvStatus status = TV_OK;
        CapturedStdout([&] { status = CreatePool(index, scratch_); });
        EXPECT_EQ(status, TV_OK);
        scratch_->Node_FreadCount = 0;
        scratch_->Node_FwriteCount = 0;
        return index;
    }
    // A fresh external pool whose trees are reached by positioned reads and
    // writes, as where the swap file cannot be mapped: the same file, its
    // mapping given up.
    Index *FreshPositionedPool(int32_t mb)
    {
        Index *index = FreshPool(BTREES_EXTERNAL, mb);
        EXPECT_EQ(index->store, STORE_MAPPED);
        Platform_Unmap(index->swap_map, index->swap_map_length);
        index->swap_map = nullptr;
        index->store = STORE_SWAP;
        return index;
    }

    IndexScratch *scratch_ = nullptr;

private:
    struct Owned {
        CompressionSettings settings;
        Index index;
    };
    std::list<Owned> indexes_; // a list: the settings must not move while their index lives
};

// Runs each test in its own empty working directory, since the swap file is
// created in the current directory.
class ScratchDirTest : public IndexTest {
protected:
    void SetUp() override
    {
        IndexTest::SetUp();
        old_cwd_ = std::filesystem::current_path();
        dir_ = MakeScratchDir();
        std::filesystem::current_path(dir_);
    }
    void TearDown() override
    {
        IndexTest::TearDown();
        std::filesystem::current_path(old_cwd_);
        std::error_code ignored;
        std::filesystem::remove_all(dir_, ignored);
    }
    std::string dir_;
    std::filesystem::path old_cwd_;
};
