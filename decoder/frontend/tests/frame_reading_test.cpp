// The way a frame travels from the file to the frame's words: the input's reads and positionings
// from a file (served from the block cache where it can) against the same from memory.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <string>
#include <vector>

#include "decoder/frontend/StreamInput.h"
#include "decoder/frontend/SyncSearch.h"
#include "decoder/frontend/tests/sync_reader.h"
#include "testsupport/stream_maker.h"

namespace {

using namespace streammaker;

constexpr long long kBlock = 262144; // the block cache's block

// A small repeatable generator for the tests' random choices.
struct Lcg {
    uint64_t state;
    explicit Lcg(uint64_t seed) : state(seed) {}
    uint32_t Next() {
        state = state * 6364136223846793005ull + 1442695040888963407ull;
        return uint32_t(state >> 33);
    }
    uint32_t Below(uint32_t n) { return Next() % n; }
};

Bytes RandomBytes(size_t n, uint64_t seed) {
    Lcg r(seed);
    Bytes b(n);
    for (uint8_t& v : b)
        v = uint8_t(r.Next());
    return b;
}

// A position for the next operation: near a block edge, near the end, past the end, before the
// start, or anywhere.
long long PickPosition(Lcg& r, long long size) {
    switch (r.Below(6)) {
    case 0:
        return kBlock + static_cast<long long>(r.Below(64)) - 32;
    case 1:
        return 2 * kBlock + static_cast<long long>(r.Below(64)) - 32;
    case 2:
        return size - static_cast<long long>(r.Below(40));
    case 3:
        return size + 1 + static_cast<long long>(r.Below(3));
    case 4:
        return -1 - static_cast<long long>(r.Below(2));
    default:
        return static_cast<long long>(r.Below(uint32_t(size)));
    }
}

// Every operation gives the same result, bytes and position from the file (the block cache's
// path and the general one) as from the same bytes in memory.
void ExpectFileReadsAsMemory(const Bytes& bytes, const char* ext, size_t memoryBytes, long long maxPos,
                             uint64_t seed) {
    TempStream file(bytes, ext);
    CKTLDecLLInput fromFile, fromMemory;
    ASSERT_TRUE(fromFile.Open(file.path().c_str(), 0));
    ASSERT_TRUE(fromMemory.OpenMemory(bytes.data(), memoryBytes));
    long long start = fromFile.Tell();
    ASSERT_TRUE(fromMemory.KTL_FileSetPos(start));
    Lcg r(seed);
    std::vector<unsigned char> a(300000), b(300000);
    for (int op = 0; op < 4000; ++op) {
        SCOPED_TRACE(op);
        const unsigned kind = r.Below(10);
        if (kind < 3) {
            long long pos = PickPosition(r, static_cast<long long>(bytes.size()));
            if (pos > maxPos) pos = maxPos;
            ASSERT_EQ(fromFile.KTL_fsetpos(&pos), fromMemory.KTL_fsetpos(&pos)) << pos;
        } else if (kind == 3) {
            const long delta = long(r.Below(2000)) - 1000;
            long long here = fromMemory.Tell();
            if (here + delta > maxPos) continue;
            ASSERT_EQ(fromFile.KTL_FileSetDeltaPos(delta) == 0, fromMemory.KTL_FileSetDeltaPos(delta) == 0);
        } else {
            // Items of 1 to 3 bytes; mostly small reads, some as large as a block or more.
            const unsigned size = 1 + r.Below(3);
            const unsigned n = r.Below(8) == 0 ? r.Below(300000 / size) : r.Below(600);
            std::fill(a.begin(), a.begin() + size * n, 0xEE);
            std::fill(b.begin(), b.begin() + size * n, 0xEE);
            const unsigned got = fromFile.KTL_fread(a.data(), size, n);
            ASSERT_EQ(got, fromMemory.KTL_fread(b.data(), size, n)) << size << " x " << n;
            ASSERT_TRUE(std::equal(a.begin(), a.begin() + size * n, b.begin()));
        }
        ASSERT_EQ(fromFile.Tell(), fromMemory.Tell());
    }
}

TEST(FrameReading, FileReadsAndPositionsAsFromMemoryAcrossBlockEdgesAndTheEnd) {
    for (size_t size : {size_t(1000), size_t(kBlock), size_t(kBlock + 1), size_t(2 * kBlock + 777)}) {
        SCOPED_TRACE(size);
        const Bytes bytes = RandomBytes(size, size);
        ExpectFileReadsAsMemory(bytes, ".ktl", size, 1ll << 40, 11 + size);
    }
}

TEST(FrameReading, ContainerReadsStopAtTheStreamDataEndAsMemoryEndsThere) {
    const Bytes stream = RandomBytes(2 * kBlock + 4320, 5);
    const Bytes file = Container(stream, 2, 512, 48000);
    CKTLDecLLInput probe;
    TempStream t(file, ".ktlhd");
    ASSERT_TRUE(probe.Open(t.path().c_str(), 0));
    const long long end = probe.m_nStreamDataEnd;
    ASSERT_EQ(end - probe.m_nStreamDataStart, static_cast<long long>(stream.size()));
    ASSERT_LE(end, static_cast<long long>(file.size()));
    // From memory the input ends where the stream data does; positions stay before there (the
    // end itself is a position the cache refuses unless it holds the block that ends there).
    ExpectFileReadsAsMemory(file, ".ktlhd", size_t(end), end - 1, 77);
}

} // namespace
