// The way a frame travels from the file to the frame's words: the input's reads and positionings
// from a file (served from the block cache where it can) against the same from memory, the
// stored 16-bit words turned into 32-bit words four at a time against the word-by-word form, the
// alias check over long cores against a plain count, and core frames full of bytes that end
// either sync word.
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

// The alias warnings in a verification's printed text.
size_t AliasWarnings(const std::string& out) {
    size_t lines = 0;
    for (size_t at = out.find("Warning: alias sync word"); at != std::string::npos;
         at = out.find("Warning: alias sync word", at + 1))
        ++lines;
    return lines;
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

// The layout's word of the four stored bytes at p, by the word-by-word form.
uint32_t PlainWord(const unsigned char* p, unsigned layout) {
    return Create4ByteWord(p, layout);
}

TEST(FrameReading, StoredWordsFourAtATimeAsWordByWord) {
    const Bytes bytes = RandomBytes(4 * 64 + 16, 3);
    for (unsigned layout : {0u, 1u}) {
        for (size_t offset = 0; offset < 16; ++offset) {
            for (size_t count = 0; count <= 40; ++count) {
                SCOPED_TRACE(std::to_string(layout) + " " + std::to_string(offset) + " " +
                             std::to_string(count));
                std::vector<uint32_t> out(count + 4, 0xDEADBEEFu);
                const size_t done = StoredWordsInto(bytes.data() + offset, count, layout, out.data());
                EXPECT_EQ(done, count / 4 * 4);
                for (size_t k = 0; k < done; ++k)
                    ASSERT_EQ(out[k], PlainWord(bytes.data() + offset + 4 * k, layout)) << k;
                for (size_t k = done; k < out.size(); ++k)
                    ASSERT_EQ(out[k], 0xDEADBEEFu) << k; // nothing written past the words it did
            }
        }
    }
}

// The alias rule spelled out word by word: from word 2 on, a word equal to the sync (in 14-bit
// words only when the top 6 bits of the next word, or `following` after the last, are 1), and the
// low half of the word before with the high half of this one forming it (in 14-bit words only
// when the top 6 bits of this word's low half are 1).
unsigned PlainAliasCount(const std::vector<uint32_t>& w, bool is14, int64_t following) {
    const uint32_t sync = is14 ? KTL_CORE14_SYNC : KTL_CORE_SYNC;
    unsigned n = 0;
    for (size_t i = 2; i < w.size(); ++i) {
        const int64_t next = i + 1 < w.size() ? int64_t(w[i + 1]) : following;
        if (w[i] == sync && (!is14 || (next >= 0 && (uint32_t(next) >> 26) == 1u))) ++n;
        if (((w[i - 1] << 16) | (w[i] >> 16)) == sync && (!is14 || ((w[i] & 0xFFFFu) >> 10) == 1u)) ++n;
    }
    return n;
}

TEST(FrameReading, AliasCheckOverLongCoresCountsAsThePlainRule) {
    Lcg r(99);
    testing::internal::CaptureStdout();
    unsigned total = 0;
    std::string mismatches;
    for (bool is14 : {false, true}) {
        const uint32_t sync = is14 ? KTL_CORE14_SYNC : KTL_CORE_SYNC;
        for (size_t size = 2; size <= 41; ++size) {
            // Each word position gets a left alias, a right alias, a near miss (the sync's upper
            // half with other low bits), or nothing, in turn.
            for (size_t at = 2; at < size; ++at) {
                for (unsigned kind = 0; kind < 4; ++kind) {
                    std::vector<uint32_t> w(size);
                    for (uint32_t& v : w)
                        v = r.Next() & 0x3FFF3FFFu; // no half of the sync by chance
                    w[0] = sync;
                    if (kind == 0) w[at] = sync;
                    if (kind == 1) {
                        w[at - 1] = (w[at - 1] & 0xFFFF0000u) | (sync >> 16);
                        w[at] = (sync << 16) | (w[at] & 0xFFFFu) | (r.Below(2) != 0 ? 0x0400u : 0u);
                    }
                    if (kind == 2) w[at] = (sync & 0xFFFF0000u) | 0x1234u;
                    if (kind != 3 && at + 1 < size && r.Below(2) != 0) w[at + 1] |= 0x04000000u;
                    const int64_t following = r.Below(3) == 0 ? -1 : int64_t(r.Next() | (r.Below(2) << 26));
                    const unsigned expect = PlainAliasCount(w, is14, following);
                    total += expect;
                    const unsigned got =
                        WarnAliasSyncWords(w, is14 ? KTLDEC_SYNC_CORE14 : KTLDEC_SYNC_CORE16, following);
                    // Noted, not asserted, while the output is captured.
                    if (got != expect && mismatches.size() < 400)
                        mismatches += std::to_string(size) + "/" + std::to_string(at) + "/" +
                                      std::to_string(kind) + ": " + std::to_string(got) + " not " +
                                      std::to_string(expect) + "\n";
                }
            }
        }
    }
    const std::string out = testing::internal::GetCapturedStdout();
    EXPECT_EQ(mismatches, "");
    EXPECT_EQ(AliasWarnings(out), total);
    EXPECT_GT(total, 1000u); // the cases did plant aliases
}

// A core frame whose filler is dense with the last bytes of both sync words, with imitations of
// both that do not check out (a core sync without a frame header after it, a substream sync
// without a valid header).
Bytes BusyCoreFrame(unsigned coreBytes, unsigned seed) {
    Bytes out = CoreFrame(coreBytes, seed);
    Lcg r(seed);
    static const uint8_t kBusy[] = {0x01, 0x25, 0x80, 0x20, 0x01, 0x25};
    for (unsigned i = 8; i < coreBytes; ++i)
        out[i] = r.Below(3) == 0 ? kBusy[r.Below(6)] : uint8_t(r.Below(0x40));
    for (unsigned i = 16; i + 12 < coreBytes; i += 40 + r.Below(200)) {
        if (r.Below(2) != 0) {
            PutBE32(out, i, KTL_CORE_SYNC);
            PutBE32(out, i + 4, 0x00112233u); // not a frame header
        } else {
            PutBE32(out, i, KTL_EXSS_SYNC);
            PutBE32(out, i + 4, 0xFFFFFFFFu);
        }
    }
    return out;
}

TEST(FrameReading, CoreFramesFullOfSyncEndingBytesReadWholeInBothLayouts) {
    std::vector<Bytes> frames;
    std::vector<long long> positions;
    long long at = 0;
    Lcg r(7);
    // Sizes from small to over a scan chunk, and enough of them to pass two block edges.
    for (unsigned k = 0; at < 2 * kBlock + 20000; ++k) {
        const unsigned size = 4 * (64 + r.Below(k % 5 == 0 ? 1400 : 300)) + (k % 3 == 0 ? 1 : 0);
        frames.push_back(BusyCoreFrame(size, k + 1));
        positions.push_back(at);
        at += (size + 3) / 4 * 4;
        frames.back().resize((size + 3) / 4 * 4, 0); // zero padding to a whole word
    }
    const Bytes stream = Concat(frames);
    for (bool bigEndian : {true, false}) {
        SCOPED_TRACE(bigEndian ? "big-endian" : "little-endian");
        Opened o(bigEndian ? stream : ToLE16(stream), ".ktl");
        ASSERT_TRUE(o.Open());
        std::vector<CKTLDecFrame> got;
        KTLDecFrameStatus last = KTLDEC_FRAME_OK;
        testing::internal::CaptureStdout(); // the imitated core syncs are warned of as aliases
        while (last == KTLDEC_FRAME_OK && got.size() <= frames.size()) {
            CKTLDecFrame f;
            last = o.search.NextFrame(f, true);
            if (last == KTLDEC_FRAME_OK) got.push_back(std::move(f));
        }
        testing::internal::GetCapturedStdout();
        EXPECT_EQ(last, KTLDEC_FRAME_END);
        ASSERT_EQ(got.size(), frames.size());
        for (size_t i = 0; i < got.size(); ++i) {
            SCOPED_TRACE(i);
            EXPECT_EQ(got[i].nPos, positions[i]);
            std::vector<uint32_t> words = BigEndianWords(frames[i]);
            const uint32_t fsize = ((words[1] >> 4) & 0x3FFFu) + 1u;
            words.resize((fsize + 3) / 4);
            EXPECT_EQ(got[i].coreWords, words);
        }
    }
}

// The number of alias warnings over a stream read in sync from a file is what the plain rule
// counts in the stored words of each frame after the first (its bytes up to the next frame,
// zero-padded to whole words; the word after them, or none at the end, for the 14-bit rule).
// Aliases are planted at every alignment, with and without what the 14-bit rule asks after them,
// and across words 1 and 2 (the header's last half and the word after it), in frames of whole
// words and not, 16-bit and 14-bit words in both byte orders, over two block edges.
TEST(FrameReading, AliasWarningsOfFramesReadInSyncCountAsThePlainRule) {
    struct Case {
        bool is14, bigEndian;
    };
    for (const Case c : {Case{false, true}, Case{false, false}, Case{true, true}, Case{true, false}}) {
        SCOPED_TRACE(std::string(c.is14 ? "14-bit" : "16-bit") +
                     (c.bigEndian ? " big-endian" : " little-endian"));
        Lcg r(c.is14 ? 31 : 37);
        const uint32_t sync = c.is14 ? KTL_CORE14_SYNC : KTL_CORE_SYNC;
        std::vector<Bytes> frames; // as stored, big-endian
        size_t total = 0;
        while (total < 2 * kBlock + 30000) {
            const bool straddle = !c.is14 && frames.size() % 7 == 3;
            // 16-bit frames of whole words and of 2 bytes more (in both byte orders), or 1 or 3
            // more (big-endian); 14-bit frames of an even or odd count of 16-bit words.
            const unsigned tail = c.bigEndian ? r.Below(4) : 2 * r.Below(2);
            const unsigned size = straddle ? 2048u
                                  : c.is14 ? 40u + r.Below(1400)
                                           : 4 * (64 + r.Below(400)) + tail;
            Bytes f = CoreFrame(size, unsigned(frames.size()) + 1);
            if (straddle) {
                // FSIZE 2047 and the header's last 4 bits 0xE: its last half is the sync's first.
                f[7] = 0xFE;
                f[8] = 0x80;
                f[9] = 0x01;
            }
            if (c.is14) f = To14Bit(f, true);
            const uint8_t s4[4] = {uint8_t(sync >> 24), uint8_t(sync >> 16), uint8_t(sync >> 8),
                                   uint8_t(sync)};
            for (unsigned k = 0, count = 1 + r.Below(6); k < count && f.size() > 40; ++k) {
                const size_t at = 10 + r.Below(unsigned(f.size()) - 20);
                std::copy(s4, s4 + 4, f.begin() + long(at));
                // Never a frame header after it; 0x05 meets the 14-bit rule's condition.
                f[at + 4] = r.Below(2) != 0 ? 0x05 : 0x00;
            }
            total += f.size();
            frames.push_back(std::move(f));
        }
        unsigned expect = 0;
        for (size_t i = 1; i < frames.size(); ++i) {
            Bytes padded = frames[i];
            padded.resize((padded.size() + 3) / 4 * 4, 0);
            const int64_t following =
                i + 1 < frames.size() ? int64_t(Create4ByteWord(frames[i + 1].data(), 1)) : -1;
            expect += PlainAliasCount(BigEndianWords(padded), c.is14, following);
        }
        const Bytes stream = Concat(frames);
        Opened o(c.bigEndian ? stream : ToLE16(stream), ".ktl");
        ASSERT_TRUE(o.Open());
        testing::internal::CaptureStdout();
        KTLDecFrameStatus last = KTLDEC_FRAME_OK;
        size_t read = 0;
        while (last == KTLDEC_FRAME_OK && read <= frames.size()) {
            CKTLDecFrame f;
            last = o.search.NextFrame(f, true);
            if (last == KTLDEC_FRAME_OK) ++read;
        }
        const std::string out = testing::internal::GetCapturedStdout();
        EXPECT_EQ(last, KTLDEC_FRAME_END);
        EXPECT_EQ(read, frames.size());
        EXPECT_EQ(AliasWarnings(out), expect);
        EXPECT_GT(expect, 50u); // the frames did plant aliases
    }
}

// A read in place from a file gives, where the block holds the bytes, the bytes and the position
// that a positioning and a read of them give; elsewhere nothing, the input left where it was, and
// the positioned read then behaves as on an input that never tried: near block edges, the end of
// the file, past it and before the start, small reads and reads of a block or more.
TEST(FrameReading, ReadsInPlaceGiveTheBytesAndPositionOfAPositionedRead) {
    const Bytes bytes = RandomBytes(size_t(3 * kBlock + 5000), 17);
    TempStream file(bytes, ".ktl");
    CKTLDecLLInput inPlace, plain;
    ASSERT_TRUE(inPlace.Open(file.path().c_str(), 0));
    ASSERT_TRUE(plain.Open(file.path().c_str(), 0));
    Lcg r(23);
    std::vector<unsigned char> a(300000), b(300000);
    unsigned held = 0, notHeld = 0;
    for (int op = 0; op < 4000; ++op) {
        SCOPED_TRACE(op);
        const long long pos = PickPosition(r, static_cast<long long>(bytes.size()));
        const unsigned n = r.Below(6) == 0 ? r.Below(300000) : r.Below(64);
        const long long before = inPlace.Tell();
        ASSERT_EQ(before, plain.Tell());
        const unsigned char* p = inPlace.ReadInPlaceAt(pos, n);
        long long at = pos;
        const bool placed = plain.KTL_fsetpos(&at) == 0;
        const unsigned got = placed ? plain.KTL_fread(b.data(), 1, n) : 0;
        if (p != nullptr) {
            ++held;
            ASSERT_TRUE(placed);
            ASSERT_EQ(got, n);
            ASSERT_TRUE(std::equal(p, p + n, b.begin()));
            ASSERT_TRUE(std::equal(p, p + n, bytes.begin() + long(pos)));
        } else {
            ++notHeld;
            ASSERT_EQ(inPlace.Tell(), before);
            at = pos;
            ASSERT_EQ(inPlace.KTL_fsetpos(&at) == 0, placed);
            if (placed) {
                ASSERT_EQ(inPlace.KTL_fread(a.data(), 1, n), got);
                ASSERT_TRUE(std::equal(a.begin(), a.begin() + got, b.begin()));
            }
        }
        ASSERT_EQ(inPlace.Tell(), plain.Tell());
    }
    EXPECT_GT(held, 300u);
    EXPECT_GT(notHeld, 300u);
}

} // namespace
