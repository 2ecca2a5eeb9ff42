/*
 * Checks the CRC-32 functions against independent answers: fixed values, a slow loop that works
 * bit by bit, and the output of the system's cksum command. The three-argument form updates a raw
 * register from a given start, while the two-argument form over data gives the value cksum prints.
 * Random data come from fixed seeds, so a failure repeats with the same bytes.
 */
#include "streamformat/Crc32.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <random>
#include <string>
#include <unistd.h>
#include <vector>

namespace {

// The register update done one bit at a time, as the polynomial defines it.
uint32_t BitwiseCrc(const std::vector<unsigned char>& data, uint32_t crc) {
    for (unsigned char byte : data) {
        // Bytes enter at the top of the register, high bit first. From register 0, byte 0x01 gives
        // 0x01000000; seven shifts bring that bit to the top and the eighth replaces it with
        // 0x04C11DB7.
        crc ^= static_cast<uint32_t>(byte) << 24;
        for (int bit = 0; bit < 8; ++bit)
            crc = (crc & 0x80000000u) ? (crc << 1) ^ 0x04C11DB7u : (crc << 1);
    }
    return crc;
}

std::vector<unsigned char> RandomBytes(size_t n, unsigned seed) {
    std::mt19937 gen(seed);
    std::vector<unsigned char> v(n);
    for (auto& b : v)
        b = static_cast<unsigned char>(gen());
    return v;
}

const unsigned char kAbc[] = {'a', 'b', 'c'};

TEST(Crc32, AbcGivesTheRegisterAndTheCksumValue) {
    EXPECT_EQ(KTL_crc32(kAbc, 3, 0), 0x2C17398Cu);
    EXPECT_EQ(KTL_crc32(kAbc, 3), 1219131554u);
    // The reflected CRC of zlib gives 0x352441C2 for the same bytes: a different checksum.
    EXPECT_NE(KTL_crc32(kAbc, 3, 0), 0x352441C2u);
    // Starting from all ones and complementing the result, as zlib does, still gives another
    // value, because zlib also takes the bits of each byte in the opposite order.
    EXPECT_NE(~KTL_crc32(kAbc, 3, 0xFFFFFFFFu), 0x352441C2u);
}

TEST(Crc32, LengthOfZeroOnlyComplements) {
    for (uint32_t crc : {0u, 1u, 0x2C17398Cu, 0xFFFFFFFFu})
        EXPECT_EQ(KTL_crc32(0u, crc), ~crc);
}

TEST(Crc32, TableFormEqualsBitAtATimeLoop) {
    std::mt19937 gen(7);
    for (size_t n : {0u, 1u, 2u, 3u, 4u, 17u, 255u, 256u, 1000u, 4099u}) {
        const auto data = RandomBytes(n, static_cast<unsigned>(n) + 11);
        const uint32_t start = gen();
        EXPECT_EQ(KTL_crc32(data.data(), static_cast<unsigned>(n), start), BitwiseCrc(data, start)) << n;
        EXPECT_EQ(KTL_crc32(data.data(), static_cast<unsigned>(n), 0), BitwiseCrc(data, 0)) << n;
    }
}

// After the data the register equals the CRC, so feeding the CRC high byte first cancels it byte
// by byte and leaves 0. Low byte first would not cancel.
TEST(Crc32, DataFollowedByItsBigEndianCrcGivesZero) {
    for (size_t n : {1u, 5u, 64u, 1023u}) {
        auto data = RandomBytes(n, static_cast<unsigned>(n));
        const uint32_t crc = KTL_crc32(data.data(), static_cast<unsigned>(n), 0);
        for (int s = 24; s >= 0; s -= 8)
            data.push_back(static_cast<unsigned char>(crc >> s));
        EXPECT_EQ(KTL_crc32(data.data(), static_cast<unsigned>(data.size()), 0), 0u) << n;
        // One flipped bit must leave a remainder, since a CRC detects every single-bit error.
        data[0] ^= 0x10;
        EXPECT_NE(KTL_crc32(data.data(), static_cast<unsigned>(data.size()), 0), 0u) << n;
    }
}

// The cksum utility's first field for a file.
uint32_t CksumOfFile(const std::string& path) {
    const std::string cmd = "cksum '" + path + "'";
    FILE* p = popen(cmd.c_str(), "r");
    if (p == nullptr) return 0;
    unsigned long v = 0;
    unsigned long long size = 0;
    const int got = std::fscanf(p, "%lu %llu", &v, &size);
    pclose(p);
    // Checked after pclose so that the pipe is closed on a mismatch too. ASSERT_EQ would not
    // compile here, as it returns without a value.
    EXPECT_EQ(got, 2);
    return static_cast<uint32_t>(v);
}

TEST(Crc32, PosixFormEqualsCksumOnFiles) {
    char dir[] = "/tmp/crc32_testXXXXXX";
    ASSERT_NE(mkdtemp(dir), nullptr);
    // The sizes sit on both sides of 256 and 65536, where the length that cksum appends to the
    // data needs one more byte.
    for (size_t n : {0u, 1u, 2u, 255u, 256u, 257u, 65535u, 65536u, 65537u}) {
        const auto data = RandomBytes(n, static_cast<unsigned>(n) * 3 + 1);
        const std::string path = std::string(dir) + "/f" + std::to_string(n);
        FILE* f = std::fopen(path.c_str(), "wb");
        ASSERT_NE(f, nullptr);
        if (n > 0) {
            ASSERT_EQ(std::fwrite(data.data(), 1, n, f), n);
        }
        // Closing flushes the buffered bytes; cksum must not run on the file before that.
        std::fclose(f);
        EXPECT_EQ(KTL_crc32(data.data(), static_cast<unsigned>(n)), CksumOfFile(path)) << n;
        // rmdir below succeeds only on an empty directory.
        std::remove(path.c_str());
    }
    rmdir(dir);
}

TEST(Crc32, NullPointerFeedsNothing) {
    EXPECT_EQ(KTL_crc32(nullptr, 10, 0x1234u), 0x1234u);
}

} // namespace
