// Extension substreams after core frames in every word layout (16-bit big- and little-endian,
// 14-bit in both byte orders, 24-bit samples, WAV-wrapped), where the placement readings differ,
// their peak-bit-rate records, the core decoder's refusal; padded raw stream files; damaged inputs.
// Core frames are built here (valid headers, filler payload); the substream frames come from the
// substream header packer. Expected placements are worked out by hand in the tables.
#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "decoder/frontend/DecCInterface.h"
#include "decoder/frontend/DecStream.h"
#include "decoder/frontend/tests/sync_reader.h"
#include "testsupport/stream_decode.h"
#include "testsupport/stream_maker.h"

namespace {

using namespace streammaker;

enum class Packing { BE16, LE16, BE14, LE14, S24 };

// A substream frame of index `index` of exactly `size` bytes (the lossless part fills the rest);
// its asset's index id is assetId, or index + 1 when negative (after a core, id 0 is the core's).
Bytes SubStreamOfSize(unsigned size, unsigned seed, unsigned index = 0, int assetId = -1) {
    if (assetId < 0) assetId = int(index) + 1;
    const unsigned header = unsigned(LosslessFrame(400, seed, index, 0, assetId).size()) - 400u;
    return LosslessFrame(size - header, seed, index, 0, assetId);
}

// One frame: a core of fsize bytes, zero bytes up to `at` (counted in the stream's bytes from the
// core's sync, in content bytes for 24-bit samples), then the substream frames; packed as k.
Bytes Frame(Packing k, unsigned fsize, unsigned seed, const std::vector<Bytes>& subs, unsigned at) {
    const Bytes core = CoreFrame(fsize, seed);
    Bytes out;
    switch (k) {
    case Packing::BE16:
    case Packing::LE16:
    case Packing::S24:
        out = core;
        break;
    case Packing::BE14:
        out = To14Bit(core, true);
        break;
    case Packing::LE14:
        out = To14Bit(core, false);
        break;
    }
    EXPECT_LE(out.size(), at);
    out.resize(at, 0);
    Bytes tail = Concat(subs);
    if (k == Packing::LE14) tail = ToLE16(tail);
    out.insert(out.end(), tail.begin(), tail.end());
    if (k == Packing::LE16) out = ToLE16(out);
    if (k == Packing::S24) out = To24BitLE(out); // the frame ends with its last 12-byte group
    return out;
}

struct LayoutCase {
    const char* name;
    Packing packing;
    bool wav;
    unsigned type;
    unsigned at[3]; // first substream of each frame, for cores of 1006, 1000 and 1010 bytes
};

// By hand: 16-bit: FSIZE + 1 rounded up to 4. 14-bit: 8 * (FSIZE + 1) bits in 14-bit words
// (1006: 575 words, 1150 bytes; 1000: 572, 1144; 1010: 578, 1156), rounded up to 4. 24-bit:
// rounded up to 12 (4-byte boundary on a sample).
const LayoutCase kLayouts[] = {
    {"16-bit big-endian", Packing::BE16, false, KTLDEC_SYNC_CORE16, {1008, 1000, 1012}},
    {"16-bit little-endian", Packing::LE16, false, KTLDEC_SYNC_CORE16, {1008, 1000, 1012}},
    {"14-bit big-endian", Packing::BE14, false, KTLDEC_SYNC_CORE14, {1152, 1144, 1156}},
    {"14-bit little-endian", Packing::LE14, false, KTLDEC_SYNC_CORE14, {1152, 1144, 1156}},
    {"24-bit samples", Packing::S24, false, KTLDEC_SYNC_CORE24, {1008, 1008, 1020}},
    {"WAV-wrapped 16-bit", Packing::BE16, true, KTLDEC_SYNC_CORE16, {1008, 1000, 1012}},
    {"WAV-wrapped 24-bit", Packing::S24, true, KTLDEC_SYNC_CORE24, {1008, 1008, 1020}},
};

constexpr unsigned kCoreSizes[3] = {1006, 1000, 1010};

TEST(CoreSubStreams, ExtractedInEveryLayoutAtTheChosenPlace) {
    // Frame 2 carries two substreams (index 0 and 1).
    const std::vector<std::vector<Bytes>> subs = {
        {SubStreamOfSize(600, 1)},
        {SubStreamOfSize(640, 2), SubStreamOfSize(520, 3, 1)},
        {SubStreamOfSize(712, 4)},
    };
    for (const LayoutCase& l : kLayouts) {
        SCOPED_TRACE(l.name);
        std::vector<Bytes> frames;
        std::vector<long long> starts;
        long long pos = l.wav ? 44 : 0;
        for (unsigned i = 0; i < 3; ++i) {
            frames.push_back(Frame(l.packing, kCoreSizes[i], i + 1, subs[i], l.at[i]));
            starts.push_back(pos);
            pos += static_cast<long long>(frames.back().size());
        }
        const Bytes stream = l.wav ? WavWrap(Concat(frames)) : Concat(frames);
        KTLDecFrameStatus st;
        std::vector<CKTLDecFrame> got = FramesOfFile(stream, l.wav ? ".wav" : ".ktl", true, st);
        EXPECT_EQ(st, KTLDEC_FRAME_END);
        ASSERT_EQ(got.size(), 3u);
        for (unsigned i = 0; i < 3; ++i) {
            SCOPED_TRACE(i);
            EXPECT_EQ(got[i].nType, l.type);
            EXPECT_EQ(got[i].nPos, starts[i]);
            EXPECT_EQ(got[i].nCoreBytes, l.at[i]);
            Bytes core = CoreFrame(kCoreSizes[i], i + 1);
            core.resize((core.size() + 3) / 4 * 4, 0);
            EXPECT_EQ(got[i].coreWords, BigEndianWords(core));
            ASSERT_EQ(got[i].subStreams.size(), subs[i].size());
            for (size_t s = 0; s < subs[i].size(); ++s) {
                EXPECT_EQ(got[i].subStreams[s].nIndex, unsigned(s));
                EXPECT_EQ(got[i].subStreams[s].bytes, subs[i][s]) << "substream " << s;
            }
            EXPECT_EQ(got[i].subStreams[0].nPos, starts[i] + l.at[i]);
        }
    }
}

TEST(CoreSubStreams, AShortCoreEndsAtTheNextFrameEvenWhenThatFrameCarriesSubStreams) {
    // A core of 100 bytes (below the 200 bytes after which any sync ends a frame), then cores of
    // 1006 and 1000 bytes with a substream each. By hand, where each frame's substream (or the
    // next frame, for the short core) starts: 16-bit 100 / 1008 / 1000; 14-bit 800 bits in 58
    // words = 116 / 1152 / 1144; 24-bit 100 rounded up to 12 = 108 / 1008 / 1008.
    struct Case {
        const char* name;
        Packing packing;
        unsigned at[3];
    };
    const Case cases[] = {
        {"16-bit big-endian", Packing::BE16, {100, 1008, 1000}},
        {"16-bit little-endian", Packing::LE16, {100, 1008, 1000}},
        {"14-bit big-endian", Packing::BE14, {116, 1152, 1144}},
        {"14-bit little-endian", Packing::LE14, {116, 1152, 1144}},
        {"24-bit samples", Packing::S24, {108, 1008, 1008}},
    };
    const unsigned sizes[3] = {100, 1006, 1000};
    const std::vector<std::vector<Bytes>> subs = {{}, {SubStreamOfSize(600, 2)}, {SubStreamOfSize(640, 3)}};
    for (const Case& c : cases) {
        std::vector<Bytes> frames;
        for (unsigned i = 0; i < 3; ++i)
            frames.push_back(Frame(c.packing, sizes[i], i + 1, subs[i], c.at[i]));
        ASSERT_EQ(frames[0].size(), c.at[0]);
        const long long starts[3] = {0, static_cast<long long>(c.at[0]),
                                     static_cast<long long>(c.at[0] + frames[1].size())};
        for (bool verify : {true, false}) {
            SCOPED_TRACE(std::string(c.name) + (verify ? ", verifying" : ", decoding"));
            KTLDecFrameStatus st;
            const std::vector<CKTLDecFrame> got = FramesOfFile(Concat(frames), ".ktl", verify, st);
            EXPECT_EQ(st, KTLDEC_FRAME_END);
            ASSERT_EQ(got.size(), 3u);
            for (unsigned i = 0; i < 3; ++i) {
                SCOPED_TRACE(i);
                EXPECT_EQ(got[i].nPos, starts[i]);
                EXPECT_EQ(got[i].nCoreBytes, c.at[i]);
                Bytes core = CoreFrame(sizes[i], i + 1);
                core.resize((core.size() + 3) / 4 * 4, 0);
                EXPECT_EQ(got[i].coreWords, BigEndianWords(core));
                ASSERT_EQ(got[i].subStreams.size(), subs[i].size());
                if (!subs[i].empty()) {
                    EXPECT_EQ(got[i].subStreams[0].nPos, starts[i] + c.at[i]);
                    EXPECT_EQ(got[i].subStreams[0].bytes, subs[i][0]);
                }
            }
        }
    }
}

TEST(CoreSubStreams, WhereThePlacementReadingsDifferOnlyTheChosenOneIsRead) {
    struct Case {
        const char* name;
        Packing packing;
        unsigned fsize;
        unsigned at;
        bool accepted;
    };
    const Case cases[] = {
        {"16-bit LE, 1006 bytes, rounded to 4", Packing::LE16, 1006, 1008, true},
        {"16-bit LE, 1006 bytes, right after", Packing::LE16, 1006, 1006, false},
        {"14-bit, 1006 bytes in 1150, rounded to 4", Packing::BE14, 1006, 1152, true},
        {"14-bit, 1006 bytes in 1150, right after", Packing::BE14, 1006, 1150, false},
        {"14-bit LE, 1006 bytes in 1150, right after", Packing::LE14, 1006, 1150, false},
        {"24-bit, 1000 bytes, rounded to 12", Packing::S24, 1000, 1008, true},
        {"24-bit, 1000 bytes, right after (a multiple of 4 off a sample)", Packing::S24, 1000, 1000, false},
        {"24-bit, 1006 bytes, right after", Packing::S24, 1006, 1006, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const Bytes sub1 = SubStreamOfSize(600, 1), sub2 = SubStreamOfSize(640, 2);
        const Bytes stream =
            Concat({Frame(c.packing, c.fsize, 1, {sub1}, c.at), Frame(c.packing, c.fsize, 2, {sub2}, c.at)});
        KTLDecFrameStatus st;
        std::string out;
        std::vector<CKTLDecFrame> got = FramesOfFile(stream, ".ktl", true, st, &out);
        if (c.accepted) {
            EXPECT_EQ(st, KTLDEC_FRAME_END);
            ASSERT_EQ(got.size(), 2u);
            ASSERT_EQ(got[1].subStreams.size(), 1u);
            EXPECT_EQ(got[1].subStreams[0].bytes, sub2);
            continue;
        }
        EXPECT_EQ(st, KTLDEC_FRAME_ERROR);
        const std::string message =
            std::to_string(c.at) + " bytes found where its header gives " + std::to_string(c.fsize);
        EXPECT_NE(out.find(message), std::string::npos) << out;
        for (const CKTLDecFrame& f : got)
            EXPECT_TRUE(f.coreWords.empty() || f.subStreams.empty());
        // Decoding (not verifying) passes over such frames; it never hands out a core with the
        // misplaced substream.
        got = FramesOfFile(stream, ".ktl", false, st);
        for (const CKTLDecFrame& f : got)
            EXPECT_TRUE(f.coreWords.empty()) << f.nPos;
    }
}

// Sixty frames of 1006-byte cores, each followed by one substream frame, in a container.
struct CoreContainer {
    Bytes stream;
    std::vector<size_t> subStarts; // stream offset of each frame's substream
    std::vector<unsigned> subSizes;
    CoreContainer(Packing k, unsigned at) {
        std::vector<Bytes> frames;
        size_t pos = 0;
        for (unsigned i = 0; i < 60; ++i) {
            const unsigned size = 560 + 8 * (i % 5);
            frames.push_back(Frame(k, 1006, i + 1, {SubStreamOfSize(size, i + 1)}, at));
            subStarts.push_back(pos + at);
            subSizes.push_back(size);
            pos += frames.back().size();
        }
        stream = Concat(frames);
    }
};

// A substream frame whose one asset is an XBR component of the core before it (not stand-alone).
Bytes AttachedSubStream(unsigned xbrBytes, unsigned seed, unsigned index = 0) {
    CKTLSubStrmFrm f;
    CKTLAssetHeader* a = OneAssetSubStream(f, index, 48000, 512);
    Describe51(a);
    a->nuCodingMode = KTL_CODING_MODE_COMPONENTS;
    a->SetCompFsize(KTL_EXSUBSTREAM_XBR, xbrBytes);
    return PackWithFiller(f, seed);
}

TEST(CoreSubStreams, ASearchNeverStartsAFrameAtASubStreamThatBelongsToACore) {
    // The stream starts inside a frame: the substream of a core that was cut away.
    const Bytes orphan = AttachedSubStream(400, 1);
    ASSERT_FALSE(orphan.empty());
    const Bytes f1 = Frame(Packing::BE16, 1006, 1, {AttachedSubStream(420, 2)}, 1008);
    const Bytes f2 = Frame(Packing::BE16, 1006, 2, {AttachedSubStream(440, 3)}, 1008);
    for (const char* ext : {".cpt", ".ktl"}) {
        SCOPED_TRACE(ext);
        KTLDecFrameStatus st;
        const std::vector<CKTLDecFrame> got = FramesOfFile(Concat({orphan, f1, f2}), ext, true, st);
        EXPECT_EQ(st, KTLDEC_FRAME_END);
        ASSERT_EQ(got.size(), 2u);
        EXPECT_EQ(got[0].nPos, static_cast<long long>(orphan.size()));
        EXPECT_EQ(got[0].nType, KTLDEC_SYNC_CORE16);
        ASSERT_EQ(got[1].subStreams.size(), 1u);
        EXPECT_EQ(got[1].subStreams[0].bytes, AttachedSubStream(440, 3));
    }
}

TEST(CoreSubStreams, PeakBitRateAnalysisCountsTheCoreAndTheSubStream) {
    struct Case {
        const char* name;
        Packing packing;
        unsigned at; // core bytes as transmitted, padding included
    };
    const Case cases[] = {{"14-bit", Packing::BE14, 1152}, {"24-bit", Packing::S24, 1008}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const CoreContainer made(c.packing, c.at);
        const Bytes container = Container(made.stream, 60, 512, 48000);
        const size_t streamStart =
            size_t(std::search(container.begin(), container.end(), made.stream.begin(), made.stream.end()) -
                   container.begin());
        TempStream file(container, ".ktlhd");
        void* h = KTLDEC_SW_ALLOCATE_C_();
        testing::internal::CaptureStdout();
        ASSERT_EQ(KTLDEC_SW_INIT_PBR_C_(h, file.path().c_str(), 0), 1);
        int n = 0;
        while (KTLDEC_SW_PBR_LOAD_FRAME_C_(h, nullptr, 0) == 1)
            ++n;
        testing::internal::GetCapturedStdout();
        ASSERT_EQ(n, 60);
        const CPBRBuffer& buf = *KTLDecStreamFromHandle(h)->Input().pPBRBuffer;
        EXPECT_EQ(buf.nFixedBitsPerFrame, int(c.at) * 8);
        EXPECT_EQ(KTLDEC_SW_GetCoreFrmBytes(h), int(c.at));
        for (int i = 0; i < 60; ++i) {
            ASSERT_EQ(buf.records[i].nSubStrmPos, int64_t(streamStart + made.subStarts[size_t(i)])) << i;
            ASSERT_EQ(buf.records[i].nVBRBits + buf.records[i].nCBRBits, int(made.subSizes[size_t(i)] * 8))
                << i;
        }
        KTLDEC_SW_FREE_C_(h);
    }
}

// 14-bit and 24-bit packings reach the core decoder with the frame's own words: the filler
// frames' header fields read back the same in both (the invalid PCMR of the filler).
TEST(CoreSubStreams, DecodingReachesTheCoreDecoderInEveryPacking) {
    const CoreContainer made14(Packing::LE14, 1152), made24(Packing::S24, 1008);
    for (const Bytes* stream : {&made14.stream, &made24.stream}) {
        TempStream file(*stream, ".ktl");
        std::string out;
        DecodeFrames(file.path(), 2, out);
        EXPECT_NE(out.find("CFrame::UnpackHeader(): Invalid PCMR flag of 4\n"), std::string::npos) << out;
        EXPECT_EQ(out.find("not built"), std::string::npos) << out;
    }
}

// Substream-first frames of the given sizes, each padded with zero bytes to `distance` (none
// when 0), with substream index `index`.
Bytes PaddedStream(const std::vector<unsigned>& sizes, unsigned distance, unsigned index = 0) {
    Bytes out;
    for (size_t i = 0; i < sizes.size(); ++i) {
        Bytes f = SubStreamOfSize(sizes[i], unsigned(i) + 1, index);
        if (distance != 0) f.resize(distance, 0);
        out.insert(out.end(), f.begin(), f.end());
    }
    return out;
}

TEST(PaddedStreams, TheFrameDistanceIsMeasuredAndEveryFrameRead) {
    const std::vector<unsigned> sizes = {1000, 1412, 824, 2000, 1300};
    struct Case {
        const char* name;
        Bytes bytes;
        const char* ext;
        uint32_t distance;
    };
    const Case cases[] = {
        {"padded to 2048", PaddedStream(sizes, 2048), ".ktl", 2048},
        {"padded to 2048, little-endian", ToLE16(PaddedStream(sizes, 2048)), ".ktl", 2048},
        {"padded to 2050 (not a multiple of 4)", PaddedStream(sizes, 2050), ".ktl", 2050},
        {"padded, WAV-wrapped", WavWrap(PaddedStream(sizes, 2048)), ".wav", 2048},
        {"not padded", PaddedStream(sizes, 0), ".ktl", 0},
        {"one padded frame", PaddedStream({1000}, 2048), ".ktl", 0}, // nothing to measure to
        {"padded container: frames follow one another", Container(PaddedStream(sizes, 2048), 5, 512, 48000),
         ".ktlhd", 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Opened o(c.bytes, c.ext);
        ASSERT_TRUE(o.Open());
        std::vector<CKTLDecFrame> got;
        testing::internal::CaptureStdout();
        const KTLDecFrameStatus st = ReadAll(o.search, got, true);
        testing::internal::GetCapturedStdout();
        EXPECT_EQ(st, KTLDEC_FRAME_END);
        EXPECT_EQ(o.search.PadDistance(), c.distance);
        const size_t frames = std::string(c.name) == "one padded frame" ? 1 : sizes.size();
        ASSERT_EQ(got.size(), frames);
        for (size_t i = 0; i < frames; ++i) {
            ASSERT_EQ(got[i].subStreams.size(), 1u);
            EXPECT_EQ(got[i].subStreams[0].bytes, SubStreamOfSize(sizes[i], unsigned(i) + 1)) << i;
        }
    }
}

TEST(PaddedStreams, DistanceAndNextFrameChecksByHand) {
    // Frames of substreams 0 and 1 (600 + 400 bytes) padded to 1536.
    Bytes two;
    for (unsigned i = 0; i < 3; ++i) {
        Bytes f = Concat({SubStreamOfSize(600, i + 1, 0), SubStreamOfSize(400, i + 1, 1)});
        f.resize(1536, 0);
        two.insert(two.end(), f.begin(), f.end());
    }
    const Bytes sub = SubStreamOfSize(600, 1);
    Bytes lowerIndex = Concat({SubStreamOfSize(600, 1, 1), SubStreamOfSize(600, 2, 0)});
    const Bytes coreAfter = Concat({sub, CoreFrame(1008, 1)});
    Bytes farPadding = sub;
    farPadding.resize(600 + 40000, 0);
    farPadding = Concat({farPadding, SubStreamOfSize(600, 2)});
    struct Case {
        const char* name;
        Bytes bytes;
        bool measured;
        uint32_t distance;
        bool nextFrameFits;
    };
    const Case cases[] = {
        {"two substreams per frame, padded to 1536", two, true, 1536, true},
        {"a core frame follows", coreAfter, false, 0, false},
        {"the next frame has a lower index", lowerIndex, true, 600, false},
        {"padding beyond the search distance", farPadding, false, 0, true},
        {"one frame alone", sub, true, 0, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Opened o(c.bytes, ".ktl");
        ASSERT_TRUE(o.Open());
        uint32_t distance = 0;
        testing::internal::CaptureStdout();
        // The search's first frame sets the word layout the checks read with.
        CKTLDecFrame first;
        o.search.NextFrame(first, false);
        const long long at = o.input.Tell();
        EXPECT_EQ(o.search.ExtractExtSubStreamPadDistance(0, KTLDEC_SYNC_SEARCH_DISTANCE, distance),
                  c.measured);
        EXPECT_EQ(o.search.SyncExtSubStreamFrame(0, KTLDEC_SYNC_SEARCH_DISTANCE), c.nextFrameFits);
        const std::string out = testing::internal::GetCapturedStdout();
        if (c.measured) {
            EXPECT_EQ(distance, c.distance);
        }
        EXPECT_EQ(o.input.Tell(), at); // the position is restored
        if (std::string(c.name) == "padding beyond the search distance") {
            EXPECT_NE(out.find("Next sync in Padded stream exceeds max search distance"), std::string::npos)
                << out;
        }
    }
}

TEST(CoreSubStreamsAndPaddedStreams, DamagedInputsAreErrorsNeverWrongFrames) {
    const Bytes f1 = Frame(Packing::S24, 1006, 1, {SubStreamOfSize(600, 1)}, 1008);
    const Bytes f2 = Frame(Packing::S24, 1006, 2, {SubStreamOfSize(640, 2)}, 1008);
    const Bytes f3 = Frame(Packing::S24, 1006, 3, {SubStreamOfSize(600, 3)}, 1008);
    const Bytes g1 = Frame(Packing::BE14, 1006, 1, {SubStreamOfSize(600, 1)}, 1152);
    const Bytes g2 = Frame(Packing::BE14, 1006, 2, {SubStreamOfSize(640, 2)}, 1152);
    Bytes cut24 = Concat({f1, f2});
    cut24.resize(f1.size() + 1008 + 300); // inside the second frame's substream
    const Bytes g3 = Frame(Packing::BE14, 1006, 3, {SubStreamOfSize(600, 3)}, 1152);
    Bytes badHeader14 = Concat({g1, g2, g3});
    badHeader14[g1.size() + 1152 + 5] ^= 0x10; // the second substream header fails its check
    const Bytes garbage = {0x12, 0x34, 0x56, 0x78, 0x9A, 0x11};
    const Bytes gap24 = Concat({f1, garbage, f2, f3});
    const std::vector<unsigned> sizes = {1000, 1400, 2000};
    Bytes cutPadded = PaddedStream(sizes, 2048);
    cutPadded.resize(2048 + 700);
    // The first frame cut short by the second: its header gives 1006 bytes, 500 are there.
    const Bytes e1 = Frame(Packing::BE16, 1006, 1, {SubStreamOfSize(600, 1)}, 1008);
    const Bytes e2 = Frame(Packing::BE16, 1006, 2, {SubStreamOfSize(640, 2)}, 1008);
    const Bytes e3 = Frame(Packing::BE16, 1006, 3, {SubStreamOfSize(600, 3)}, 1008);
    const Bytes cutFirst = Concat({Bytes(e1.begin(), e1.begin() + 500), e2, e3});
    // Whole frames, then the first two bytes of one more (a sync cut after them).
    const Bytes twoBytesMore16 = Concat({e1, e2, Bytes{0x7F, 0xFE}});
    const Bytes twoBytesMore24 = Concat({f1, f2, Bytes{0x80, 0xFE}});
    // The first frame's header fails its check: a substream header (as in badHeader14), or the
    // frame-header bits after a core sync (the top bit of 63 cleared).
    const Bytes l1 = SubStreamOfSize(1000, 1), l2 = SubStreamOfSize(1400, 2), l3 = SubStreamOfSize(900, 3);
    Bytes firstHeaderBad = Concat({l1, l2, l3});
    firstHeaderBad[5] ^= 0x10;
    Bytes firstCoreHeaderBad = Concat({e1, e2, e3});
    firstCoreHeaderBad[4] ^= 0x80;
    const Bytes loneCut(l1.begin(), l1.begin() + 600);
    // The input ends inside the last frame's padding, with a non-zero byte in it.
    Bytes paddingCut = PaddedStream({1000, 1400}, 2048);
    paddingCut.resize(2048 + 1400 + 100);
    paddingCut[2048 + 1400 + 50] = 0x55;
    Bytes overlong = PaddedStream({1000, 1400}, 1536);
    overlong = Concat({overlong, SubStreamOfSize(1800, 3)}); // the third frame passes the distance
    struct Case {
        const char* name;
        Bytes bytes;
        bool verify;
        KTLDecFrameStatus last;
        size_t frames;
    };
    const Case cases[] = {
        {"24-bit frame cut inside its substream", cut24, true, KTLDEC_FRAME_ERROR, 1},
        // Verifying, a core without the substream its stream carries fails at once.
        {"14-bit frame whose substream header is damaged", badHeader14, true, KTLDEC_FRAME_ERROR, 1},
        // Decoding: that frame is core only, the next one is found again with its substream.
        {"14-bit frame whose substream header is damaged, decoding", badHeader14, false, KTLDEC_FRAME_END, 3},
        {"24-bit frames with garbage between them, verifying", gap24, true, KTLDEC_FRAME_ERROR, 1},
        {"24-bit frames with garbage between them, decoding", gap24, false, KTLDEC_FRAME_END, 3},
        {"padded frames cut short", cutPadded, true, KTLDEC_FRAME_ERROR, 1},
        {"a frame longer than the padded distance", overlong, true, KTLDEC_FRAME_ERROR, 2},
        {"first substream header damaged, verifying", firstHeaderBad, true, KTLDEC_FRAME_ERROR, 0},
        {"first substream header damaged, decoding", firstHeaderBad, false, KTLDEC_FRAME_END, 2},
        {"first core frame header damaged, verifying", firstCoreHeaderBad, true, KTLDEC_FRAME_ERROR, 0},
        {"first core frame header damaged, decoding", firstCoreHeaderBad, false, KTLDEC_FRAME_END, 2},
        {"a lone substream frame cut short", loneCut, true, KTLDEC_FRAME_ERROR, 0},
        {"padded frames, the input ends inside non-zero padding", paddingCut, true, KTLDEC_FRAME_ERROR, 2},
        {"padded frames, the input ends inside zero padding",
         Bytes(paddingCut.begin(), paddingCut.begin() + 3498), true, KTLDEC_FRAME_END, 2},
        {"zero bytes only", Bytes(48, 0), true, KTLDEC_FRAME_END, 0},
        {"16-bit frames and two bytes of another", twoBytesMore16, true, KTLDEC_FRAME_ERROR, 2},
        {"24-bit frames and two bytes of another", twoBytesMore24, true, KTLDEC_FRAME_ERROR, 2},
        {"16-bit first frame cut short by the next, verifying", cutFirst, true, KTLDEC_FRAME_ERROR, 0},
        {"16-bit first frame cut short by the next, decoding", cutFirst, false, KTLDEC_FRAME_END, 2},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        KTLDecFrameStatus st;
        std::vector<CKTLDecFrame> got = FramesOfFile(c.bytes, ".ktl", c.verify, st);
        EXPECT_EQ(st, c.last);
        ASSERT_EQ(got.size(), c.frames);
        if (c.frames > 0) {
            EXPECT_EQ(got[0].subStreams.size(), 1u);
        }
        if (c.frames > 0 && c.last == KTLDEC_FRAME_END) {
            EXPECT_EQ(got.back().subStreams.size(), 1u); // the frame after the damage is whole
        }
        for (const CKTLDecFrame& f : got)
            EXPECT_EQ(f.bSubStreamLost, f.subStreams.empty());
    }
    // Decoding, the damaged frame goes on as core only, marked as having lost its substream.
    KTLDecFrameStatus st;
    std::string out;
    const std::vector<CKTLDecFrame> got = FramesOfFile(badHeader14, ".ktl", false, st, &out);
    ASSERT_EQ(got.size(), 3u);
    EXPECT_TRUE(got[1].bSubStreamLost);
    EXPECT_TRUE(got[1].subStreams.empty());
    EXPECT_EQ(got[1].nPos, static_cast<long long>(g1.size()));
    EXPECT_EQ(got[2].nPos, static_cast<long long>(g1.size() + g2.size()));
    EXPECT_EQ(FramesOfFile(badHeader14, ".ktl", true, st, &out).size(), 1u);
    EXPECT_EQ(st, KTLDEC_FRAME_ERROR);
    EXPECT_NE(out.find("Core frame at byte " + std::to_string(g1.size()) +
                       ": its extension substream is missing or damaged"),
              std::string::npos)
        << out;
}

TEST(CoreSubStreams, OnlyTheFirstCoreFrameWithoutItsSubStreamIsMarkedLost) {
    // A frame with its substream, two core-only frames, then one with its substream again.
    const Bytes f1 = Frame(Packing::BE16, 1006, 1, {SubStreamOfSize(600, 1)}, 1008);
    const Bytes f4 = Frame(Packing::BE16, 1006, 4, {SubStreamOfSize(600, 4)}, 1008);
    const Bytes stream = Concat({f1, CoreFrame(1008, 2), CoreFrame(1008, 3), f4});
    KTLDecFrameStatus st;
    const std::vector<CKTLDecFrame> got = FramesOfFile(stream, ".ktl", false, st);
    EXPECT_EQ(st, KTLDEC_FRAME_END);
    ASSERT_EQ(got.size(), 4u);
    const long long positions[4] = {0, 1608, 2616, 3624};
    const bool lost[4] = {false, true, false, false};
    for (size_t i = 0; i < 4; ++i) {
        EXPECT_EQ(got[i].nPos, positions[i]);
        EXPECT_EQ(got[i].bSubStreamLost, lost[i]) << i;
    }
    EXPECT_EQ(FramesOfFile(stream, ".ktl", true, st).size(), 1u); // verifying: the loss fails
    EXPECT_EQ(st, KTLDEC_FRAME_ERROR);
}

TEST(PaddedStreams, TheNextFrameMustStandAlone) {
    // Two 600-byte frames of stand-alone substreams, then a substream that extends a core.
    const Bytes stream =
        Concat({SubStreamOfSize(600, 1), SubStreamOfSize(600, 2), AttachedSubStream(400, 3)});
    Opened o(stream, ".ktl");
    ASSERT_TRUE(o.Open());
    testing::internal::CaptureStdout();
    CKTLDecFrame first;
    ASSERT_EQ(o.search.NextFrame(first, true), KTLDEC_FRAME_OK);
    EXPECT_EQ(first.nPos, 0);
    const long long at = o.input.Tell();
    EXPECT_TRUE(o.search.SyncExtSubStreamFrame(0, KTLDEC_SYNC_SEARCH_DISTANCE));
    EXPECT_FALSE(o.search.SyncExtSubStreamFrame(600, KTLDEC_SYNC_SEARCH_DISTANCE));
    uint32_t distance = 0;
    EXPECT_TRUE(o.search.ExtractExtSubStreamPadDistance(600, KTLDEC_SYNC_SEARCH_DISTANCE, distance));
    EXPECT_EQ(distance, 600u);
    EXPECT_EQ(o.input.Tell(), at);
    // Read in sync, frame 2 ends before that substream, and verifying it cannot start frame 3.
    CKTLDecFrame second, third;
    EXPECT_EQ(o.search.NextFrame(second, true), KTLDEC_FRAME_OK);
    EXPECT_EQ(second.nPos, 600);
    EXPECT_EQ(second.subStreams.size(), 1u);
    EXPECT_EQ(o.search.NextFrame(third, true), KTLDEC_FRAME_ERROR);
    testing::internal::GetCapturedStdout();
}

TEST(CoreSubStreams, StandAloneRulesAsATable) {
    // Without a core every substream must stand alone (its own core, lossless or LBR asset);
    // after a core only the first substream may extend the core's asset.
    const Bytes attached0 = AttachedSubStream(400, 1), attached0b = AttachedSubStream(400, 2);
    const Bytes lone1 = SubStreamOfSize(600, 1), lone2 = SubStreamOfSize(600, 2);
    const Bytes withAttached1 =
        Concat({lone1, AttachedSubStream(400, 1, 1), lone2, AttachedSubStream(400, 2, 1)});
    auto coreFrame = [](unsigned seed, bool secondStandsAlone) {
        const Bytes second =
            secondStandsAlone ? SubStreamOfSize(600, seed, 1) : AttachedSubStream(400, seed, 1);
        return Frame(Packing::BE16, 1006, seed, {AttachedSubStream(420, seed), second}, 1008);
    };
    const Bytes good1 = coreFrame(1, true), bad2 = coreFrame(2, false), good3 = coreFrame(3, true);
    const Bytes coreStream = Concat({good1, bad2, good3});
    struct Case {
        const char* name;
        Bytes bytes;
        bool verify;
        KTLDecFrameStatus last;
        std::vector<long long> positions; // of the frames handed out
        std::vector<size_t> subStreams;   // substreams of each
        const char* message;              // printed, or null
    };
    const long long third = static_cast<long long>(good1.size() + bad2.size());
    // After a core, asset id 0 is the core's own asset: a stand-alone substream 0 cannot carry
    // another asset under it. With asset id 1 the same frame is sound.
    auto loneFrame = [](unsigned seed, int assetId) {
        return Frame(Packing::BE16, 1006, seed, {SubStreamOfSize(600, seed, 0, assetId)}, 1008);
    };
    const Bytes id1a = loneFrame(4, 1), id0 = loneFrame(5, 0), id1b = loneFrame(6, 1);
    const Bytes idZeroStream = Concat({id1a, id0, id1b});
    const long long idZeroThird = static_cast<long long>(id1a.size() + id0.size());
    const Case cases[] = {
        {"substream frames that stand alone",
         Concat({lone1, lone2}),
         true,
         KTLDEC_FRAME_END,
         {0, 600},
         {1, 1},
         nullptr},
        {"substream frames that do not stand alone",
         Concat({attached0, attached0b}),
         false,
         KTLDEC_FRAME_END,
         {},
         {},
         "The bit stream is not in KTL format"},
        {"a second substream that does not stand alone",
         withAttached1,
         false,
         KTLDEC_FRAME_END,
         {},
         {},
         "The bit stream is not in KTL format"},
        {"core, attached substream, stand-alone substream 1",
         Concat({good1, good3}),
         true,
         KTLDEC_FRAME_END,
         {0, static_cast<long long>(good1.size())},
         {2, 2},
         nullptr},
        {"second attached substream, verifying",
         coreStream,
         true,
         KTLDEC_FRAME_ERROR,
         {0},
         {2},
         "Extension not adjacent to core substream"},
        {"second attached substream, decoding",
         coreStream,
         false,
         KTLDEC_FRAME_END,
         {0, third},
         {2, 2},
         "Extension not adjacent to core substream"},
        {"stand-alone substream 0 with asset id 0 after a core, verifying",
         idZeroStream,
         true,
         KTLDEC_FRAME_ERROR,
         {0},
         {1},
         "\n****** Standalone Extension substream asset ID==0 conflicts w/ core stream *****"},
        {"stand-alone substream 0 with asset id 0 after a core, decoding",
         idZeroStream,
         false,
         KTLDEC_FRAME_END,
         {0, idZeroThird},
         {1, 1},
         "Standalone Extension substream asset ID==0 conflicts w/ core stream"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        KTLDecFrameStatus st;
        std::string out;
        const std::vector<CKTLDecFrame> got = FramesOfFile(c.bytes, ".ktl", c.verify, st, &out);
        EXPECT_EQ(st, c.last) << out;
        ASSERT_EQ(got.size(), c.positions.size()) << out;
        for (size_t i = 0; i < got.size(); ++i) {
            EXPECT_EQ(got[i].nPos, c.positions[i]);
            EXPECT_EQ(got[i].subStreams.size(), c.subStreams[i]);
        }
        if (c.message != nullptr) {
            EXPECT_NE(out.find(c.message), std::string::npos) << out;
        }
    }
}

} // namespace

namespace {

using namespace streammaker;

TEST(AliasSyncWords, WordsByHand) {
    const uint32_t s16 = 0x7FFE8001u, h16 = 0xFC3C3EF9u, s14 = 0x1FFFE800u, h14 = 0x07F3FC3Eu;
    struct Case {
        const char* name;
        std::vector<uint32_t> words;
        unsigned type;
        int64_t following;
        unsigned aliases;
    };
    const Case cases[] = {
        {"16-bit left", {s16, h16, 0x7FFE8001u, 0}, KTLDEC_SYNC_CORE16, -1, 1},
        {"16-bit right", {s16, h16, 0x12347FFEu, 0x80015678u}, KTLDEC_SYNC_CORE16, -1, 1},
        {"16-bit right from the header's low half",
         {s16, 0xFC007FFEu, 0x80010000u},
         KTLDEC_SYNC_CORE16,
         -1,
         1},
        {"16-bit two left", {s16, h16, 0x7FFE8001u, 0x7FFE8001u}, KTLDEC_SYNC_CORE16, -1, 2},
        {"16-bit sync as word 1 only", {s16, 0x7FFE8001u, 0}, KTLDEC_SYNC_CORE16, -1, 0},
        {"16-bit clean", {s16, h16, 0x12345678u, 0x9ABCDEF0u}, KTLDEC_SYNC_CORE16, -1, 0},
        {"14-bit left, header bits after", {s14, h14, s14, 0x07F00000u}, KTLDEC_SYNC_CORE14, -1, 1},
        {"14-bit left, other bits after", {s14, h14, s14, 0x12340000u}, KTLDEC_SYNC_CORE14, -1, 0},
        {"14-bit left at the end, read ahead", {s14, h14, s14}, KTLDEC_SYNC_CORE14, 0x07F12345, 1},
        {"14-bit left at the end of the input", {s14, h14, s14}, KTLDEC_SYNC_CORE14, -1, 0},
        {"14-bit right", {s14, h14, 0x00001FFFu, 0xE80007F0u}, KTLDEC_SYNC_CORE14, -1, 1},
        {"14-bit right, other bits", {s14, h14, 0x00001FFFu, 0xE8001234u}, KTLDEC_SYNC_CORE14, -1, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        testing::internal::CaptureStdout();
        EXPECT_EQ(WarnAliasSyncWords(c.words, c.type, c.following), c.aliases);
        const std::string out = testing::internal::GetCapturedStdout();
        size_t lines = 0;
        for (size_t at = out.find("Warning: alias sync word (0x7ffe8001) occurred in ");
             at != std::string::npos;
             at = out.find("Warning: alias sync word (0x7ffe8001) occurred in ", at + 1))
            ++lines;
        EXPECT_EQ(lines, c.aliases) << out;
    }
}

// Three 1008-byte core frames, each with a left alias at byte 100 and a right alias at bytes
// 150-153 (the low half of word 37, the high half of word 38). Only the frames read in sync
// (2 and 3) warn; the first is found by the search.
TEST(AliasSyncWords, FramesReadInSyncWarn) {
    std::vector<Bytes> frames;
    for (unsigned i = 0; i < 3; ++i) {
        Bytes f = CoreFrame(1008, i + 1);
        PutBE32(f, 100, 0x7FFE8001u);
        PutBE32(f, 150, 0x7FFE8001u);
        frames.push_back(f);
    }
    const Bytes be = Concat(frames);
    for (bool le : {false, true}) {
        SCOPED_TRACE(le ? "LE16" : "BE16");
        KTLDecFrameStatus st;
        std::string out;
        const std::vector<CKTLDecFrame> got = FramesOfFile(le ? ToLE16(be) : be, ".ktl", true, st, &out);
        EXPECT_EQ(st, KTLDEC_FRAME_END);
        ASSERT_EQ(got.size(), 3u);
        for (const char* side : {"left", "right"}) {
            const std::string line =
                std::string("Warning: alias sync word (0x7ffe8001) occurred in ") + side + " alignment.\n";
            const size_t first = out.find(line);
            ASSERT_NE(first, std::string::npos) << out;
            const size_t second = out.find(line, first + 1);
            ASSERT_NE(second, std::string::npos) << out;
            EXPECT_EQ(out.find(line, second + 1), std::string::npos) << out;
        }
        // The aliases stay core data.
        EXPECT_EQ(got[1].coreWords[25], 0x7FFE8001u);
        EXPECT_EQ(got[1].coreWords[37] & 0xFFFFu, 0x7FFEu);
    }
}

TEST(RawFrames, CorePartsAreKeptAsStoredOnlyWhenAsked) {
    // A 1006-byte core with its substream at 1008 (two zero bytes kept with the core), then a
    // 1008-byte core with its substream right after; big-endian and as little-endian 16-bit words.
    const Bytes f1 = Frame(Packing::BE16, 1006, 1, {SubStreamOfSize(600, 1)}, 1008);
    const Bytes f2 = Frame(Packing::BE16, 1008, 2, {SubStreamOfSize(640, 2)}, 1008);
    for (bool le : {false, true}) {
        SCOPED_TRACE(le ? "LE16" : "BE16");
        const Bytes stream = le ? ToLE16(Concat({f1, f2})) : Concat({f1, f2});
        for (bool keep : {false, true}) {
            Opened o(stream, ".ktl");
            ASSERT_TRUE(o.Open());
            o.search.KeepRawFrames(keep);
            std::vector<CKTLDecFrame> got;
            EXPECT_EQ(ReadAllQuietly(o.search, got, true), KTLDEC_FRAME_END);
            ASSERT_EQ(got.size(), 2u);
            if (!keep) {
                EXPECT_TRUE(got[0].rawCore.empty());
                EXPECT_TRUE(got[1].rawCore.empty());
                continue;
            }
            ASSERT_EQ(got[0].rawCore.size(), 1008u);
            ASSERT_EQ(got[1].rawCore.size(), 1008u);
            EXPECT_EQ(got[0].rawCore, Bytes(stream.begin(), stream.begin() + 1008));
            EXPECT_EQ(got[1].rawCore,
                      Bytes(stream.begin() + long(f1.size()), stream.begin() + long(f1.size()) + 1008));
            EXPECT_EQ(got[0].rawCore[1006], 0);
            EXPECT_EQ(got[0].rawCore[1007], 0);
        }
    }
}

} // namespace

namespace {

using namespace streammaker;

TEST(FirstFrameFacts, SizeAndSubStreamsByFileType) {
    // Cores of 1006 bytes (1008 with their padding) with substreams 0 and 1 of 600 and 400 bytes:
    // 2008 bytes from one frame to the next; the core part and the first substream: 1608.
    auto coreFrames = [](unsigned n) {
        std::vector<Bytes> frames;
        for (unsigned i = 0; i < n; ++i)
            frames.push_back(Frame(Packing::BE16, 1006, i + 1,
                                   {SubStreamOfSize(600, i + 1, 0), SubStreamOfSize(400, i + 1, 1)}, 1008));
        return Concat(frames);
    };
    const Bytes cores = coreFrames(3);
    const Bytes coresOnly = Concat({CoreFrame(1008, 1), CoreFrame(1008, 2)});
    const Bytes padded = PaddedStream({1000, 1400, 900}, 2048);
    struct Case {
        const char* name;
        Bytes bytes;
        const char* ext;
        bool hasSubStream;
        uint32_t frameSize;
    };
    const Case cases[] = {
        {"cores with substreams, raw stream file", cores, ".ktl", true, 2008},
        {"cores with substreams, WAV-wrapped", WavWrap(cores), ".wav", true, 2008},
        {"cores with substreams, frames file", cores, ".cpt", true, 1608},
        {"cores with substreams, container", Container(cores, 3, 512, 48000), ".ktlhd", true, 0},
        {"cores only, frames file", coresOnly, ".cpt", false, 1008},
        {"cores only, raw stream file", coresOnly, ".ktl", false, 1008},
        {"padded substream frames, raw stream file", padded, ".ktl", true, 2048},
        {"substream frames, frames file", PaddedStream({1000, 1400, 900}, 0), ".cpt", true, 1000},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Opened o(c.bytes, c.ext);
        ASSERT_TRUE(o.Open());
        std::vector<CKTLDecFrame> got;
        EXPECT_EQ(ReadAllQuietly(o.search, got, true), KTLDEC_FRAME_END);
        EXPECT_GE(got.size(), 2u);
        EXPECT_EQ(o.search.HasSubStream(), c.hasSubStream);
        EXPECT_EQ(o.search.FrameSize(), c.frameSize);
    }
}

} // namespace

namespace {

using namespace streammaker;

// A stream decoder of its own on a file, options as given; its messages are captured.
struct OpenedDecoder {
    TempStream file;
    CKTLDecStream stream;
    OpenedDecoder(const Bytes& bytes, const char* ext) : file(bytes, ext) {}
    bool Init(CKTLDecConfig options) {
        testing::internal::CaptureStdout();
        const bool ok = stream.KTLDecodeInit(&options, file.path().c_str());
        testing::internal::GetCapturedStdout();
        return ok;
    }
    bool Fill() {
        testing::internal::CaptureStdout();
        const bool ok = stream.KTLFillSingleFrame(false);
        testing::internal::GetCapturedStdout();
        return ok;
    }
};

// A frame with its substream, two core-only frames, then one with its substream again (frames at
// 0, 1608, 2616 and 3624; the second is the one that lost its substream).
Bytes CoresLosingTheirSubStream() {
    const Bytes f1 = Frame(Packing::BE16, 1006, 1, {SubStreamOfSize(600, 1)}, 1008);
    const Bytes f4 = Frame(Packing::BE16, 1006, 4, {SubStreamOfSize(600, 4)}, 1008);
    return Concat({f1, CoreFrame(1008, 2), CoreFrame(1008, 3), f4});
}

TEST(SubStreamLost, TheDecoderFlushesMarksAndFlagsTheFrame) {
    const Bytes stream = CoresLosingTheirSubStream();
    struct Case {
        const char* name;
        Bytes bytes;
        const char* ext;
        bool setLossless; // the caller marks the core's decoder lossless before the first frame
        bool noXLLData;   // the lost frame is marked as having no lossless data
    };
    const Case cases[] = {
        {"raw stream file, lossy frames", stream, ".ktl", false, false},
        {"raw stream file, lossless frames", stream, ".ktl", true, true},
        {"VBR container (lossless from its header)", Container(stream, 4, 512, 48000), ".ktlhd", false, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        OpenedDecoder d(c.bytes, c.ext);
        ASSERT_TRUE(d.Init(CKTLDecConfig()));
        if (c.setLossless) d.stream.LossyEngine().SetDecodeMode(KTLDEC_DMODE_LOSSLESS, true);
        CKTLDecEngine& core = d.stream.Engine();
        CKTLDecEngine& ext = *d.stream.GetSubStreamDecoderByIndex(2)->GetAssetDecoderByIndex(0);
        // Positions from the stream's start (after the container header in a container).
        const long long base =
            std::search(c.bytes.begin(), c.bytes.end(), stream.begin(), stream.end()) - c.bytes.begin();
        const long long positions[4] = {0, 1608, 2616, 3624};
        // The substream is missing from frames 2 and 3: lost in 2, still missing in 3.
        const bool lostFlag[4] = {false, true, true, false};
        for (int i = 0; i < 4; ++i) {
            SCOPED_TRACE(i);
            core.nXLLBufPeakFill = 77;
            ext.nXLLMaxInitDecDelay = 5;
            ASSERT_TRUE(d.Fill());
            EXPECT_EQ(d.stream.LastFrame().nPos, base + positions[i]);
            EXPECT_EQ(d.stream.bExtSubStreamLost, lostFlag[i]);
            // Only the frame that loses the substream flushes every engine.
            EXPECT_EQ(core.nXLLBufPeakFill, i == 1 ? 0u : 77u);
            EXPECT_EQ(ext.nXLLMaxInitDecDelay, i == 1 ? 0u : 5u);
            if (i < 2) {
                EXPECT_EQ(d.stream.LossyEngine().GetDecodeMode(KTLDEC_DMODE_NO_XLL_DATA),
                          i == 1 && c.noXLLData);
            }
        }
        EXPECT_FALSE(d.Fill());
        // A flush clears the flag.
        d.stream.bExtSubStreamLost = true;
        d.stream.Flush();
        EXPECT_FALSE(d.stream.bExtSubStreamLost);
    }
}

TEST(SubStreamLost, VerifyingTheFrameIsAnErrorAndNothingIsFlushed) {
    OpenedDecoder d(CoresLosingTheirSubStream(), ".ktl");
    CKTLDecConfig options;
    options.bStreamVerify = true;
    ASSERT_TRUE(d.Init(options));
    ASSERT_TRUE(d.Fill());
    EXPECT_FALSE(d.stream.bFrameErrorFlag);
    d.stream.Engine().nXLLBufPeakFill = 77;
    EXPECT_FALSE(d.Fill());
    EXPECT_TRUE(d.stream.bFrameErrorFlag);
    EXPECT_FALSE(d.stream.bExtSubStreamLost);
    EXPECT_EQ(d.stream.Engine().nXLLBufPeakFill, 77u);
}

TEST(RawFrames, DecodeModeTwoKeepsTheCorePartOfEveryFrame) {
    const Bytes f1 = Frame(Packing::BE16, 1006, 1, {SubStreamOfSize(600, 1)}, 1008);
    const Bytes f2 = Frame(Packing::BE16, 1008, 2, {SubStreamOfSize(640, 2)}, 1008);
    const Bytes stream = Concat({f1, f2});
    for (bool keep : {false, true}) {
        SCOPED_TRACE(keep ? "kept" : "not kept");
        OpenedDecoder d(stream, ".ktl");
        ASSERT_TRUE(d.Init(CKTLDecConfig()));
        d.stream.SetDecodeMode(KTLDEC_DMODE_KEEP_RAW_FRAME, keep);
        ASSERT_TRUE(d.Fill());
        const Bytes first = d.stream.LastFrame().rawCore;
        // Switched over between the frames: the second frame follows the new setting.
        d.stream.SetDecodeMode(KTLDEC_DMODE_KEEP_RAW_FRAME, !keep);
        ASSERT_TRUE(d.Fill());
        const Bytes second = d.stream.LastFrame().rawCore;
        const Bytes& kept = keep ? first : second;
        const Bytes& dropped = keep ? second : first;
        const size_t at = keep ? 0 : f1.size();
        EXPECT_TRUE(dropped.empty());
        ASSERT_EQ(kept.size(), 1008u);
        EXPECT_EQ(kept, Bytes(stream.begin() + long(at), stream.begin() + long(at) + 1008));
    }
}

TEST(ReInit, ASecondStreamIsSearchedFromItsStart) {
    // Frames in memory: first cores with substreams, then, after a new initialisation, a stream
    // that starts with extension substreams. Nothing learnt from the first may carry over: its
    // first frame (at byte 0, of another type) must not be read as a frame of the first kind.
    const Bytes cores = Concat({Frame(Packing::BE16, 1006, 1, {SubStreamOfSize(600, 1)}, 1008),
                                Frame(Packing::BE16, 1006, 2, {SubStreamOfSize(600, 2)}, 1008)});
    const Bytes subs = PaddedStream({1000, 1400, 900}, 0);
    CKTLDecConfig options;
    options.nuDecInputMode = 1;
    CKTLDecStream stream;
    auto readAll = [&](const Bytes& bytes, std::vector<CKTLDecFrame>& frames) {
        testing::internal::CaptureStdout();
        EXPECT_TRUE(stream.KTLDecodeInit(&options, nullptr));
        EXPECT_TRUE(stream.SetEncFrameBufferPtr(bytes.data(), bytes.size()));
        for (int guard = 0; guard < 10 && stream.KTLFillSingleFrame(false); ++guard)
            frames.push_back(stream.LastFrame());
        testing::internal::GetCapturedStdout();
    };
    std::vector<CKTLDecFrame> first, second;
    readAll(cores, first);
    ASSERT_EQ(first.size(), 2u);
    EXPECT_EQ(first[0].nType, KTLDEC_SYNC_CORE16);
    EXPECT_EQ(stream.LossyEngine().m_nCoreFrameBytes, 1008u);
    readAll(subs, second);
    ASSERT_EQ(second.size(), 3u);
    const long long positions[3] = {0, 1000, 2400};
    for (size_t i = 0; i < 3; ++i) {
        EXPECT_EQ(second[i].nType, KTLDEC_SYNC_SUBSTREAM) << i;
        EXPECT_EQ(second[i].nPos, positions[i]) << i;
        EXPECT_TRUE(second[i].coreWords.empty()) << i;
    }
    // The facts of the new stream's first frame: no core part, its first substream's bytes.
    unsigned frames = 0, samples = 0, coreBytes = 0, extBytes = 0;
    double duration = 0;
    ASSERT_TRUE(stream.GetLossyVerifyData(frames, samples, coreBytes, extBytes, duration));
    EXPECT_EQ(coreBytes, 0u);
    EXPECT_EQ(extBytes, 1000u);
    EXPECT_EQ(samples, 512u);
}

} // namespace
