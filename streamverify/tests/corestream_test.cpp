// streamverify on core streams made by the core's test writer, raw or as core components of the
// extension substream: clean streams pass; a changed DSYNC or an unknown encoder revision fails
// with the core's messages and the failing verdict.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "testsupport/CoreFrameFixtures.h"
#include "testsupport/stream_maker.h"
#include "testsupport/verify_run.h"

using namespace coretest;
using namespace streammaker;

namespace {

// count frames of 5.1 at 48 kHz, 1024 samples each; frame `bad` (if any) is changed by `damage`.
std::vector<Bytes> CoreFrames(int count, int bad, void (*damage)(HeaderFields&, SubframeFields&)) {
    std::vector<Bytes> out;
    Lcg g{77};
    for (int f = 0; f < count; ++f) {
        HeaderFields h = Header(5, 20, 17);
        h.amode = 9;
        h.lff = 2;
        h.nblks = 31; // one subframe of four subsubframes: 1024 samples
        std::vector<SubframeFields> subs = {RandomSubframe(h, g, 3, 12)};
        subs[0].lfeScale = 70;
        if (f == bad) damage(h, subs[0]);
        // The frame as bytes.
        std::vector<uint32_t> words = BuildFrame(h, subs);
        words.pop_back(); // the guard word
        Bytes frame;
        for (uint32_t w : words)
            for (int b = 3; b >= 0; --b)
                frame.push_back(uint8_t(w >> (8 * b)));
        // All frames 2016 bytes (whole 14-bit and 24-bit word groups): FSIZE 2015 written over
        // the writer's own.
        const unsigned fsize = 2015;
        EXPECT_LE(frame.size(), fsize + 1);
        frame.resize(fsize + 1, 0);
        frame[5] = uint8_t((frame[5] & ~0x3u) | ((fsize >> 12) & 0x3u));
        frame[6] = uint8_t((fsize >> 4) & 0xFFu);
        frame[7] = uint8_t((frame[7] & 0x0Fu) | ((fsize & 0xFu) << 4));
        out.push_back(frame);
    }
    return out;
}

Bytes CoreStream(int count, int bad, void (*damage)(HeaderFields&, SubframeFields&)) {
    return Concat(CoreFrames(count, bad, damage));
}

// The same frames as core components of a 5.1 asset in extension-substream frames: each core's
// first word the substream's core sync, sync information in every frame.
Bytes SubstreamCoreStream(int count, int bad, void (*damage)(HeaderFields&, SubframeFields&)) {
    std::vector<Bytes> frames;
    for (Bytes& core : CoreFrames(count, bad, damage)) {
        PutBE32(core, 0, 0x02B09261u);
        CKTLSubStrmFrm f;
        CKTLAssetHeader* a = OneAssetSubStream(f, 0, 48000, 1024);
        Describe51(a);
        a->nuCodingMode = KTL_CODING_MODE_COMPONENTS;
        a->SetCompFsize(KTL_EXSUBSTREAM_CORE, unsigned(core.size()));
        a->SetCompSync(KTL_EXSUBSTREAM_CORE, true, 1, 0, 0);
        frames.push_back(PackSubStream(f, core));
        EXPECT_FALSE(frames.back().empty());
    }
    return Concat(frames);
}

void NoDamage(HeaderFields&, SubframeFields&) {}

bool Has(const std::string& text, const std::string& part) {
    return text.find(part) != std::string::npos;
}

// The stream passes with every one of its frames verified; what it printed is returned.
std::string ExpectPasses(const Bytes& stream, int frames) {
    TempStream file(stream, ".ktl");
    const VerifyRun r = RunStreamVerify(file.path());
    EXPECT_EQ(r.status, 0) << r.out;
    EXPECT_TRUE(Has(r.out, "Stream passes verification with no errors.")) << r.out;
    EXPECT_FALSE(Has(r.out, "not built")) << r.out;
    const std::string n = std::to_string(frames);
    EXPECT_TRUE(Has(r.out, n + " out of " + n + " frames verified successfully")) << r.out;
    return r.out;
}

// The stream fails at frame `bad` with the core's message and report.
void ExpectFailsAt(const Bytes& stream, int bad, const char* message) {
    TempStream file(stream, ".ktl");
    const VerifyRun r = RunStreamVerify(file.path());
    const std::string frame = std::to_string(bad);
    EXPECT_EQ(r.status, 1) << r.out;
    EXPECT_TRUE(Has(r.out, message)) << r.out;
    EXPECT_TRUE(Has(r.out, "Error found in Core for frame " + frame + ".\n")) << r.out;
    EXPECT_TRUE(Has(r.out, "Stream fails verification at frame#: " + frame + ".")) << r.out;
}

} // namespace

TEST(CoreStreamVerify, WriterStreamsPassAndDamageFailsWithTheCoresMessages) {
    const std::string out = ExpectPasses(CoreStream(6, -1, NoDamage), 6);
    EXPECT_TRUE(Has(out, "Lossy Encode\n")) << out;
    EXPECT_TRUE(Has(out, "Num Channels = 6\nSample Rate = 48000\n")) << out;
    EXPECT_TRUE(Has(out, "Samples per frame: 1024\n")) << out;
    const struct {
        int bad;
        void (*damage)(HeaderFields&, SubframeFields&);
        const char* message;
    } damaged[] = {
        {2, [](HeaderFields&, SubframeFields& s) { s.dsync = 0xFFF0; },
         "Wrong DSYNC fff0 detected at end of subframe 0 subsubframe 3\n\n"},
        {1, [](HeaderFields& h, SubframeFields&) { h.vernum = 8; },
         "ERROR: This code supports only Core Encoder Revisions Numbers < 8. \n"},
    };
    for (const auto& d : damaged)
        ExpectFailsAt(CoreStream(6, d.bad, d.damage), d.bad, d.message);
}

TEST(CoreStreamVerify, EveryWordLayoutAndWrappingOfACoreStreamPasses) {
    const Bytes stream = CoreStream(5, -1, NoDamage);
    const struct {
        const char* what;
        Bytes bytes;
        const char* extension;
    } cases[] = {
        {"raw, big-endian", stream, ".ktl"},
        {"little-endian 16-bit words", ToLE16(stream), ".ktl"},
        {"14-bit words, big-endian", To14Bit(stream, true), ".ktl"},
        {"14-bit words, little-endian", To14Bit(stream, false), ".ktl"},
        {"24-bit words", To24BitLE(stream), ".ktl"},
        {"WAV-wrapped", WavWrap(stream), ".wav"},
    };
    for (const auto& c : cases) {
        TempStream file(c.bytes, c.extension);
        const VerifyRun r = RunStreamVerify(file.path());
        EXPECT_EQ(r.status, 0) << c.what << "\n" << r.out;
        EXPECT_TRUE(Has(r.out, "Stream passes verification with no errors.")) << c.what << "\n" << r.out;
        EXPECT_TRUE(Has(r.out, "Num Channels = 6\nSample Rate = 48000\n")) << c.what << "\n" << r.out;
    }
}

TEST(CoreStreamVerify, CoreInTheExtensionSubstreamVerifies) {
    ExpectPasses(SubstreamCoreStream(5, -1, NoDamage), 5);
    ExpectFailsAt(SubstreamCoreStream(5, 3, [](HeaderFields&, SubframeFields& s) { s.dsync = 0xFFF0; }), 3,
                  "Wrong DSYNC fff0 detected at end of subframe 0 subsubframe 3\n\n");
}
