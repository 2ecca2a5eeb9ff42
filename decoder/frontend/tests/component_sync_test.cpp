// Sync words of the coding components of an asset, checked by the stream input before the asset
// is routed: XBR, XXCH and X96 (fatal only in stream-verify mode), LBR and a core carried in the
// extension substream (always fatal). One-frame raw streams made here (the core a frame of the
// core tests' writer), decoded by the stream decoder with and without stream-verify mode.
#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "decoder/frontend/internal/ComponentSync.h"
#include "decoder/frontend/DecStream.h"
#include "testsupport/CoreFrameFixtures.h"
#include "testsupport/stream_maker.h"

namespace {

using namespace streammaker;

struct Component {
    unsigned type;
    uint32_t firstWord; // written at the component's start
};

// A stereo core frame of the test writer (1024 samples) as the extension substream carries it:
// its first word replaced by `firstWord`.
Bytes SubstreamCore(uint32_t firstWord) {
    coretest::Lcg g{7};
    coretest::HeaderFields h = coretest::Header(2, 16, 13);
    h.nblks = 31;
    std::vector<uint32_t> words = coretest::BuildFrame(h, {coretest::RandomSubframe(h, g, 3, 8)});
    words.pop_back(); // the guard word
    Bytes b(4 * words.size());
    for (size_t i = 0; i < words.size(); ++i)
        PutBE32(b, 4 * i, words[i]);
    PutBE32(b, 0, firstWord);
    return b;
}

// One extension-substream frame with one asset of the coding mode and components (the core a
// writer frame, the others 64 bytes, in component order), the LBR and core components carrying
// sync information. A frame without a core part must stand alone: XBR, XXCH and X96 then extend
// an intact core carried in the substream, added when the components do not include one.
Bytes AssetWith(uint8_t codingMode, std::vector<Component> comps) {
    const bool hasCore = std::any_of(comps.begin(), comps.end(),
                                     [](const Component& c) { return c.type == KTL_EXSUBSTREAM_CORE; });
    if (codingMode == KTL_CODING_MODE_COMPONENTS && !hasCore)
        comps.push_back({KTL_EXSUBSTREAM_CORE, KTL_SUBSTREAM_CORE_SYNC});
    std::sort(comps.begin(), comps.end(),
              [](const Component& x, const Component& y) { return x.type < y.type; });
    CKTLSubStrmFrm f;
    CKTLAssetHeader* a = OneAssetSubStream(f, 0, 48000, 512);
    a->nuBitResolution = 24;
    a->nuMaxSampleRate = 48000;
    a->nuTotalNumChs = 2;
    a->nuCodingMode = codingMode;
    std::vector<Bytes> parts;
    for (const Component& c : comps) {
        Bytes part(64, 0);
        if (c.type == KTL_EXSUBSTREAM_CORE) {
            part = SubstreamCore(c.firstWord);
        } else {
            PutBE32(part, 0, c.firstWord);
        }
        a->SetCompFsize(c.type, unsigned(part.size()));
        if (c.type == KTL_EXSUBSTREAM_LBR || c.type == KTL_EXSUBSTREAM_CORE)
            a->SetCompSync(c.type, true, 1, 0, 0);
        parts.push_back(part);
    }
    Bytes out = PackWithFiller(f, 3);
    if (out.empty()) return {};
    // Components lie in type order after the header.
    size_t at = f.m_nOutBufferLen;
    for (const Bytes& part : parts) {
        std::copy(part.begin(), part.end(), out.begin() + ptrdiff_t(at));
        at += part.size();
    }
    return out;
}

struct DecodeRun {
    bool decoded;
    std::string out;
};

DecodeRun DecodeOne(const Bytes& frame, bool verify) {
    TempStream file(Concat({frame, frame}), ".ktl");
    CKTLDecStream s;
    CKTLDecConfig options;
    options.bStreamVerify = verify;
    testing::internal::CaptureStdout();
    const bool ok = s.KTLDecodeInit(&options, file.path().c_str()) && s.KTLDecodeFrame();
    return {ok, testing::internal::GetCapturedStdout()};
}

bool Has(const std::string& text, const std::string& part) {
    return text.find(part) != std::string::npos;
}

const char* kFound = "CKTLDecLLInput::CheckDecBufferSyncWords sync word of ext sub-stream component = ";
// XBR, XXCH and X96 components are all decoded: no asset says its extensions are not built.
const char* kExtNotBuilt = "are not decoded: their decoders are not built.";
// An X96 and an XBR component of a sync word and zeros reach their decoders, whose header
// checks (X96 first, then XBR) fail on the CRC.
const char* kExtHeadersReached = "Error with X96 header CRC!\nError with XBR header CRC!\n";
// An LBR component of a sync word and zeros: a header of type 0 leaves the stream parameters
// at zero, and the LBR decoder refuses to initialise with its own message.
const char* kLBRReached = "initializing LBR decoder: ";

TEST(ComponentSync, DamagedSyncWordsAsATable) {
    struct Case {
        const char* name;
        uint8_t mode;
        std::vector<Component> comps;
        bool verify;
        const char* mismatch; // expected "found = " value and expected line; null: no mismatch
        const char* expectedLine;
        const char* reached; // what the engine said that shows the asset went on, or null
        bool decoded;        // the core decodes; its extensions fail only stream verification
    };
    const char* extExpected =
        "CKTLDecLLInput::CheckDecBufferSyncWords expected sync word of ext sub-stream component = ";
    const Case cases[] = {
        {"intact XBR and X96",
         0,
         {{1, KTL_XBR_SYNC}, {3, KTL_X96_SYNC}},
         true,
         nullptr,
         nullptr,
         kExtHeadersReached,
         false},
        {"XBR damaged, verify", 0, {{1, 0x655E315Fu}}, true, "655e315f\n", "655e315e\n", nullptr, false},
        {"XBR damaged, decode", 0, {{1, 0x655E315Fu}}, false, "655e315f\n", "655e315e\n", nullptr, true},
        {"XXCH damaged, verify", 0, {{2, 0x12345678u}}, true, "12345678\n", "47004a03\n", nullptr, false},
        // X96 is decoded: a damaged one is dropped for the frame and the core decodes alone.
        {"X96 damaged, decode", 0, {{3, 0u}}, false, "0\n", "1d95f262\n", nullptr, true},
        {"LBR intact", 2, {{4, KTL_LBR_SYNC}}, false, nullptr, nullptr, kLBRReached, false},
        {"LBR damaged, decode", 2, {{4, 0x0A801920u}}, false, "a801920\n", "a801921\n", nullptr, false},
    };
    for (const Case& c : cases) {
        const DecodeRun r = DecodeOne(AssetWith(c.mode, c.comps), c.verify);
        EXPECT_EQ(r.decoded, c.decoded) << c.name << "\n" << r.out;
        if (c.mismatch != nullptr) {
            EXPECT_TRUE(Has(r.out, std::string(kFound) + c.mismatch)) << c.name << "\n" << r.out;
            EXPECT_TRUE(Has(r.out, std::string(extExpected) + c.expectedLine)) << c.name << "\n" << r.out;
        } else {
            EXPECT_FALSE(Has(r.out, kFound)) << c.name << "\n" << r.out;
        }
        if (c.reached != nullptr) {
            EXPECT_TRUE(Has(r.out, c.reached)) << c.name << "\n" << r.out;
        } else {
            EXPECT_FALSE(Has(r.out, kExtHeadersReached) || Has(r.out, kLBRReached)) << c.name << "\n"
                                                                                    << r.out;
        }
        EXPECT_FALSE(Has(r.out, kExtNotBuilt)) << c.name << "\n" << r.out;
        EXPECT_FALSE(Has(r.out, "Error found in Core")) << c.name << "\n" << r.out;
    }
}

// In 512-sample sub-frame mode an LBR asset goes to its own decoder (here, whose data is no LBR
// stream, to fail there), not refused before its decode.
TEST(ComponentSync, AnLBRAssetInSubFramesReachesItsDecoder) {
    TempStream file(Concat({AssetWith(KTL_CODING_MODE_LBR, {{4, KTL_LBR_SYNC}}),
                            AssetWith(KTL_CODING_MODE_LBR, {{4, KTL_LBR_SYNC}})}),
                    ".ktl");
    CKTLDecStream s;
    CKTLDecConfig options;
    options.SetSpecialDecodeMode(KTLDEC_SPECIAL_SUBFRAME_512, true);
    testing::internal::CaptureStdout();
    const bool ok = s.KTLDecodeInit(&options, file.path().c_str()) && s.KTLDecodeFrame();
    const std::string out = testing::internal::GetCapturedStdout();
    EXPECT_FALSE(ok);
    EXPECT_TRUE(Has(out, kLBRReached)) << out;
    EXPECT_FALSE(Has(out, "not built")) << out;
}

TEST(ComponentSync, CoreInTheSubstreamAndItsSyncDistance) {
    // Intact: the core decodes, in stream-verify mode too; damaged: its own message, even outside
    // verification, and the core is not decoded.
    DecodeRun r = DecodeOne(AssetWith(0, {{0, KTL_SUBSTREAM_CORE_SYNC}}), true);
    EXPECT_TRUE(r.decoded) << r.out;
    EXPECT_FALSE(Has(r.out, "Error")) << r.out;
    r = DecodeOne(AssetWith(0, {{0, KTL_CORE_SYNC}}), false);
    EXPECT_FALSE(r.decoded) << r.out;
    EXPECT_TRUE(Has(r.out, std::string(kFound) + "7ffe8001\n")) << r.out;
    EXPECT_TRUE(Has(
        r.out,
        "CKTLDecLLInput::CheckDecBufferSyncWords expected sync word of ext sub-stream  component= 2b09261\n"))
        << r.out;

    // The countdown: sync information with distance 2 makes the check fall one frame later.
    CKTLAssetHeader asset;
    asset.SetCompFsize(KTL_EXSUBSTREAM_CORE, 8);
    const unsigned char damaged[8] = {0x7F, 0xFE, 0x80, 0x01, 0, 0, 0, 0};
    KTLDecComponentSyncModes modes;
    KTLDecComponentSyncState state;
    testing::internal::CaptureStdout();
    asset.SetCompSync(KTL_EXSUBSTREAM_CORE, true, 2, 0, 0);
    EXPECT_TRUE(KTLCheckComponentSyncWords(asset, damaged, 8, modes, state)); // 2 -> 1: not due
    asset.SetCompSync(KTL_EXSUBSTREAM_CORE, false, 0, 0, 0);
    EXPECT_FALSE(KTLCheckComponentSyncWords(asset, damaged, 8, modes, state)); // due: checked
    EXPECT_TRUE(KTLCheckComponentSyncWords(asset, damaged, 8, modes, state));  // no sync pending
    // In the core-only modes the core of the core substream alone decodes: nothing here is checked.
    modes.coreOnly = true;
    modes.coreDecoded = false;
    asset.SetCompSync(KTL_EXSUBSTREAM_CORE, true, 1, 0, 0);
    EXPECT_TRUE(KTLCheckComponentSyncWords(asset, damaged, 8, modes, state));
    testing::internal::GetCapturedStdout();
    // A component shorter than its sync word fails as damaged; nothing outside it is read.
    modes = KTLDecComponentSyncModes{};
    state = KTLDecComponentSyncState{};
    testing::internal::CaptureStdout();
    EXPECT_FALSE(KTLCheckComponentSyncWords(asset, damaged, 3, modes, state));
    testing::internal::GetCapturedStdout();
}

} // namespace
