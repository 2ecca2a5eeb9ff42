// Two MD5 digests advanced over the same bytes together: each ends as the digest made alone
// with MD5Update over the same bytes, whatever each held pending before and however long the
// bytes are.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "encoder/internal/Md5Both.h"

namespace {

std::vector<uint8_t> Pattern(size_t n, uint32_t seed) {
    std::vector<uint8_t> v(n);
    uint32_t x = seed;
    for (uint8_t& b : v) {
        x = x * 1664525u + 1013904223u;
        b = static_cast<uint8_t>(x >> 24);
    }
    return v;
}

std::string Hex(MD5_CTX ctx) {
    uint8_t digest[16];
    MD5Final(digest, &ctx);
    static const char hex[] = "0123456789abcdef";
    std::string s;
    for (uint8_t b : digest) {
        s += hex[b >> 4];
        s += hex[b & 15];
    }
    return s;
}

TEST(Md5Both, MatchesTwoSeparateUpdates) {
    const std::vector<uint8_t> bytes = Pattern(300000, 7);
    const std::vector<uint8_t> earlier = Pattern(200, 99);
    // Bytes each digest held before, and the length handed to both.
    const struct {
        size_t beforeA, beforeB, n;
    } cases[] = {
        {0, 0, 0},     {0, 0, 1},     {0, 0, 64},     {0, 0, 65},      {0, 0, 299999},
        {1, 0, 63},    {0, 1, 64},    {63, 0, 64},    {5, 130, 127},   {64, 128, 1000},
        {17, 100, 64}, {63, 1, 130},  {40, 40, 4096}, {100, 3, 1},     {3, 100, 200000},
        {128, 0, 191}, {0, 127, 192}, {1, 63, 63},    {62, 2, 300000},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(testing::Message() << c.beforeA << " " << c.beforeB << " " << c.n);
        MD5_CTX a, b;
        MD5Init(&a);
        MD5Init(&b);
        MD5Update(&a, earlier.data(), c.beforeA);
        MD5Update(&b, earlier.data() + 1, c.beforeB);
        MD5_CTX aloneA = a, aloneB = b;
        MD5Update(&aloneA, bytes.data(), c.n);
        MD5Update(&aloneB, bytes.data(), c.n);
        md5both::UpdateBoth(a, b, bytes.data(), c.n);
        EXPECT_EQ(a.count, aloneA.count);
        EXPECT_EQ(b.count, aloneB.count);
        EXPECT_EQ(Hex(a), Hex(aloneA));
        EXPECT_EQ(Hex(b), Hex(aloneB));
        // Further bytes after the joint update go on as after the separate ones.
        MD5Update(&a, earlier.data(), 70);
        MD5Update(&aloneA, earlier.data(), 70);
        EXPECT_EQ(Hex(a), Hex(aloneA));
    }
}

// The block step over two different block sequences: each state as MD5Transform leaves it.
TEST(Md5Both, BlockStepMatchesTheLibraryTransform) {
    const std::vector<uint8_t> bytes = Pattern(64 * 9 + 3, 1234);
    for (size_t blocks : {size_t(1), size_t(2), size_t(8)}) {
        SCOPED_TRACE(blocks);
        uint32_t sa[4] = {0x67452301, 0xefcdab89, 0x98badcfe, 0x10325476};
        uint32_t sb[4] = {1, 2, 0xffffffff, 0x80000000};
        uint32_t ra[4], rb[4];
        std::memcpy(ra, sa, sizeof ra);
        std::memcpy(rb, sb, sizeof rb);
        for (size_t i = 0; i < blocks; ++i) {
            MD5Transform(ra, bytes.data() + 64 * i);
            MD5Transform(rb, bytes.data() + 3 + 64 * i);
        }
        md5both::TransformBoth(sa, bytes.data(), sb, bytes.data() + 3, blocks);
        for (int k = 0; k < 4; ++k) {
            EXPECT_EQ(sa[k], ra[k]) << k;
            EXPECT_EQ(sb[k], rb[k]) << k;
        }
    }
}

} // namespace
