#include "streamformat/AlignedMem.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <cstdlib>
#include <new>
#include <cstring>
#include <string>
#include <vector>

#include "streamformat/SfReport.h"
#include "testsupport/report_capture.h"

namespace {

bool AllZero(const void* p, unsigned bytes) {
    const unsigned char* b = static_cast<const unsigned char*>(p);
    for (unsigned i = 0; i < bytes; ++i)
        if (b[i] != 0) return false;
    return true;
}

// (Under the sanitizers fresh system allocations are filled with a non-zero pattern, so the
// zero check really sees the allocator's own clearing.)
TEST(AlignedMem, BlocksAreAlignedZeroedAndWritable) {
    std::vector<void*> blocks;
    for (unsigned size : {0u, 1u, 3u, 4u, 31u, 32u, 33u, 100u, 4096u, 100000u}) {
        void* p = ktl_aligned_malloc(size);
        ASSERT_NE(p, nullptr);
        EXPECT_EQ(reinterpret_cast<std::uintptr_t>(p) % 32, 0u) << size;
        EXPECT_TRUE(AllZero(p, size)) << size;
        std::memset(p, 0x5C, size); // the whole block is ours (ASan checks the bounds)
        blocks.push_back(p);
    }
    for (void* p : blocks)
        ktl_aligned_free(p);
}

TEST(AlignedMem, AssignMemGivesWordsAndReclaimFreesThem) {
    int* words = AssignMem(0);
    ASSERT_NE(words, nullptr);
    EXPECT_EQ(reinterpret_cast<std::uintptr_t>(words) % 32, 0u);
    ReclaimMem(words);

    words = AssignMem(1000);
    ASSERT_NE(words, nullptr);
    EXPECT_EQ(reinterpret_cast<std::uintptr_t>(words) % 32, 0u);
    for (int i = 0; i < 1000; ++i)
        EXPECT_EQ(words[i], 0) << i;
    for (int i = 0; i < 1000; ++i)
        words[i] = i;
    EXPECT_EQ(words[999], 999);
    ReclaimMem(words);
    words = nullptr;

    char* bytes = static_cast<char*>(AssignMemChar(77));
    ASSERT_NE(bytes, nullptr);
    EXPECT_EQ(reinterpret_cast<std::uintptr_t>(bytes) % 32, 0u);
    EXPECT_TRUE(AllZero(bytes, 77));
    ReclaimMem(bytes);

    ReclaimMem(nullptr);
    ktl_aligned_free(nullptr);
    memoryscraps();
}

// The hidden slot holds the whole 64-bit region pointer: many blocks of odd sizes are freed in
// an order different from their allocation without any allocator complaint (ASan would report a
// bad free if the stored pointer were truncated).
TEST(AlignedMem, ManyBlocksFreeInAnyOrder) {
    std::vector<void*> blocks;
    for (unsigned i = 0; i < 200; ++i)
        blocks.push_back(ktl_aligned_malloc(i * 37 % 1000));
    for (size_t i = 0; i < blocks.size(); i += 2)
        ktl_aligned_free(blocks[i]);
    for (size_t i = 1; i < blocks.size(); i += 2)
        ktl_aligned_free(blocks[i]);
    // A large block lands in a mapped region far from the small ones.
    void* big = ktl_aligned_malloc(64u << 20);
    EXPECT_EQ(reinterpret_cast<std::uintptr_t>(big) % 32, 0u);
    ktl_aligned_free(big);
}

void* FailingAlloc(std::size_t) {
    return nullptr;
}

TEST(AlignedMem, ExhaustedMemoryReportsAndThrowsBadAlloc) {
    const auto saved = ktl_aligned_detail::systemAlloc;
    ktl_aligned_detail::systemAlloc = &FailingAlloc;
    testsupport::ReportCapture reports(g_sfReport);
    EXPECT_THROW(ktl_aligned_malloc(16), std::bad_alloc);
    EXPECT_THROW(AssignMem(4), std::bad_alloc);
    EXPECT_THROW(AssignMemChar(4), std::bad_alloc);
    const std::string out = reports.out;
    ktl_aligned_detail::systemAlloc = saved;
    EXPECT_EQ(out, "ktl_aligned_malloc failedktl_aligned_malloc failedktl_aligned_malloc failed");
}

TEST(AlignedMem, WordCountTooLargeToAddressFails) {
    testsupport::ReportCapture reports(g_sfReport);
    EXPECT_THROW(AssignMem(0x40000001u), std::bad_alloc); // x4 would wrap to 4 bytes
    EXPECT_EQ(reports.out, "ktl_aligned_malloc failed");
}

} // namespace
