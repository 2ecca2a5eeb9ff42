// The stream digest made on a thread of its own: the bytes handed in piece by piece give the
// digest of all of them in order, whether they wait or not, and a digest dropped half-way
// neither hangs nor touches its record afterwards.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <string>
#include <vector>

#include "encoder/internal/ConfigType.h"

namespace {

std::vector<unsigned char> Pattern(size_t n) {
    std::vector<unsigned char> v(n);
    uint32_t x = 12345;
    for (unsigned char& b : v) {
        x = x * 1103515245u + 12345u;
        b = static_cast<unsigned char>(x >> 24);
    }
    return v;
}

TEST(BackgroundDigest, PiecesDigestAsTheWholeInOrder) {
    // The test suite's "abc" and "message digest" values.
    const struct {
        std::vector<std::string> pieces;
        const char* digest;
    } cases[] = {
        {{"a", "b", "c"}, "900150983cd24fb0d6963f7d28e17f72"},
        {{"message ", "", "digest"}, "f96b697d7cb7938d525a2f31aaf161d0"},
        {{}, "d41d8cd98f00b204e9800998ecf8427e"},
    };
    for (const auto& c : cases) {
        MD5 md5;
        CBackgroundDigest digest(md5);
        for (const std::string& p : c.pieces)
            digest.Update(p.data(), p.size());
        digest.Final();
        EXPECT_TRUE(md5.m_bFinal);
        EXPECT_EQ(md5.m_sDigest, c.digest);
    }
}

TEST(BackgroundDigest, MoreThanMayWaitAtOnceGivesTheDigestOfTheWhole) {
    // Pieces of 3 MB whose sum passes the bytes that may wait, so the caller waits for room.
    const std::vector<unsigned char> bytes = Pattern(CBackgroundDigest::kMaxQueued + (size_t(9) << 20));
    MD5 whole; // the same bytes digested at once, on this thread
    whole.Update(bytes.data(), bytes.size());
    whole.Final();

    MD5 md5;
    CBackgroundDigest digest(md5);
    const size_t piece = size_t(3) << 20;
    for (size_t at = 0; at < bytes.size(); at += piece)
        digest.Update(bytes.data() + at, std::min(piece, bytes.size() - at));
    digest.Final();
    EXPECT_EQ(md5.m_sDigest, whole.m_sDigest);
    // Bytes after the end change nothing.
    digest.Update(bytes.data(), 16);
    EXPECT_EQ(md5.m_sDigest, whole.m_sDigest);
}

TEST(BackgroundDigest, SmallPiecesAroundTheWakeBatchGiveTheDigestOfTheWhole) {
    // Pieces of a few kilobytes: batches gather and are digested while more arrive, and what
    // is left below a batch at the end is digested by Final. Piece sizes vary so that the
    // batch edge falls inside pieces.
    const std::vector<unsigned char> bytes = Pattern(CBackgroundDigest::kWakeBytes * 5 + 777);
    MD5 whole;
    whole.Update(bytes.data(), bytes.size());
    whole.Final();
    for (const size_t step : {size_t(1000), size_t(9731)}) {
        SCOPED_TRACE(step);
        MD5 md5;
        CBackgroundDigest digest(md5);
        size_t n = 0;
        for (size_t at = 0; at < bytes.size(); at += n) {
            n = std::min(step + at % 13, bytes.size() - at);
            digest.Update(bytes.data() + at, n);
        }
        digest.Final();
        EXPECT_EQ(md5.m_sDigest, whole.m_sDigest);
    }
}

TEST(BackgroundDigest, ADigestDroppedHalfWayEndsAtOnce) {
    const std::vector<unsigned char> bytes = Pattern(size_t(8) << 20);
    MD5 md5;
    {
        CBackgroundDigest digest(md5);
        for (int i = 0; i < 4; ++i)
            digest.Update(bytes.data(), bytes.size());
    }
    EXPECT_FALSE(md5.m_bFinal);
}

} // namespace

TEST(BackgroundDigest, OneReusedBufferOfChangingLengthsGivesTheDigestOfTheWhole) {
    // As the encoder hands its output: one buffer, overwritten after each call, its length
    // changing up and down, over many batches (pieces taken back after digesting are copied
    // into again, longer and shorter than before).
    const std::vector<unsigned char> bytes = Pattern(CBackgroundDigest::kWakeBytes * 7 + 4321);
    MD5 whole;
    whole.Update(bytes.data(), bytes.size());
    whole.Final();
    const size_t lengths[] = {20000, 3, 150000, 777, 65536, 1, 9000};
    MD5 md5;
    CBackgroundDigest digest(md5);
    std::vector<unsigned char> buffer(150000);
    size_t n = 0;
    for (size_t at = 0, i = 0; at < bytes.size(); at += n, ++i) {
        n = std::min(lengths[i % 7], bytes.size() - at);
        std::memcpy(buffer.data(), bytes.data() + at, n);
        digest.Update(buffer.data(), n);
        std::fill(buffer.begin(), buffer.end(), static_cast<unsigned char>(i));
    }
    digest.Final();
    EXPECT_EQ(md5.m_sDigest, whole.m_sDigest);
}
