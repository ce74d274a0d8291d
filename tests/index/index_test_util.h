// index_test_util.h - shared helpers of the match-index unit tests: captured console output, scratch working directories, fresh stores.
#pragma once

#include <gtest/gtest.h>

#include <array>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <sys/resource.h>
#include <unistd.h>

#include "index_internal.h"

#if defined(__SANITIZE_ADDRESS__)
#define INDEX_TEST_ASAN 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
#define INDEX_TEST_ASAN 1
#endif
#endif

// What fn printed on standard output.
template <typename Fn> std::string CapturedStdout(Fn fn)
{
    fflush(stdout);
    testing::internal::CaptureStdout();
    fn();
    fflush(stdout);
    return testing::internal::GetCapturedStdout();
}

// Death tests match their pattern against standard error, while the index
// prints its failures on standard output: route one into the other first.
#define EXPECT_INDEX_EXIT(statement, code, pattern)                                                                    \
    EXPECT_EXIT(                                                                                                       \
        {                                                                                                              \
            fflush(stdout);                                                                                            \
            dup2(2, 1);                                                                                                \
            statement;                                                                                                 \
        },                                                                                                             \
        testing::ExitedWithCode(code), pattern)

// Keeps the tuning globals that a test changes from leaking into the next test.
class TuningTest : public testing::Test {
protected:
    void SetUp() override { saved_ = {HashInBITS_GLOBAL, HashChunkSizeInBITS_GLOBAL, RAMpoolInKB_GLOBAL, BSTorBtree}; }
    void TearDown() override
    {
        HashInBITS_GLOBAL = saved_[0];
        HashChunkSizeInBITS_GLOBAL = saved_[1];
        RAMpoolInKB_GLOBAL = saved_[2];
        BSTorBtree = saved_[3];
    }

private:
    std::array<int32_t, 4> saved_{};
};

// Caps the address space so that a large allocation is denied.
inline void LimitAddressSpace(rlim_t bytes)
{
    struct rlimit limit = {bytes, bytes};
    setrlimit(RLIMIT_AS, &limit);
}

// Runs each test in its own empty working directory, since the swap file is
// always created in the current directory. The directory is made here rather
// than by the shared test support, whose exit-time cleanup would also run in
// the children of death tests and remove it under the parent's feet.
class ScratchDirTest : public TuningTest {
protected:
    void SetUp() override
    {
        TuningTest::SetUp();
        old_cwd_ = std::filesystem::current_path();
        char pattern[] = "/tmp/tessivane-index-XXXXXX";
        ASSERT_NE(mkdtemp(pattern), nullptr);
        dir_ = pattern;
        std::filesystem::current_path(dir_);
    }
    void TearDown() override
    {
        std::filesystem::current_path(old_cwd_);
        std::error_code ignored;
        std::filesystem::remove_all(dir_, ignored);
        TuningTest::TearDown();
    }
    std::string dir_;
    std::filesystem::path old_cwd_;
};

// A fresh B-tree pool of mb MB, internal or external (external in the
// current directory). Pools are never freed; tests keep them tiny.
inline void FreshPool(int32_t treetype, int32_t mb)
{
    BSTorBtree = treetype;
    RAMpoolInKB_GLOBAL = mb;
    CapturedStdout([] { CreatePool(); });
    Node_FreadCount = 0;
    Node_FwriteCount = 0;
}
