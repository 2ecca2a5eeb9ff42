// Core streams of the core's test writer carrying what the encoder does not make, decoded
// through the stream decoder: a Rev2 AUX chunk with an ES scale and broadcast metadata in every
// frame, reported on standard error with broadcast decoding ("--BCastDecode") through the
// stream, substream and asset engines, and only where the asking engine decodes a core of its
// own; and 5.1 ES frames with an XCh rear pair (layout 2), which decode with the pair taken out
// of the surrounds, verify, and down-mix to stereo as their full decode gives it.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <string>
#include <vector>

#include "decoder/frontend/DecCmdLine.h"
#include "testsupport/CoreFrameFixtures.h"
#include "testsupport/core_downmix_reference.h"
#include "testsupport/stream_decode.h"
#include "testsupport/stream_maker.h"
#include "testsupport/verify_run.h"

using namespace coretest;
using namespace streammaker;

namespace {

Bytes BytesOfWords(std::vector<uint32_t> words) {
    words.pop_back(); // the writer's guard word
    Bytes frame;
    for (uint32_t w : words)
        for (int b = 3; b >= 0; --b)
            frame.push_back(uint8_t(w >> (8 * b)));
    return frame;
}

// A 5.1 header of the writer: 48 kHz, one subframe of four subsubframes (1024 samples).
HeaderFields FiveOne() {
    return FivePointOneHeader(20, 17, 31);
}

// The level in dB of an 8-bit dynamic-range code: mantissa bits 4..0 weigh 1/4 .. 1/64 above
// 0.5, the top three bits count 6.02 dB steps from one.
double DrcDb(int code) {
    double m = 0.5;
    for (int n = 4; n >= 0; --n)
        if ((code >> n) & 1) m += std::ldexp(1.0, n - 6);
    return 20.0 * std::log10(m) + ((code >> 5) + 1) * 6.02;
}

// Every scale index lowered by `steps` (not below 0): the frame's audio well below full scale,
// so that neither the ES removal nor the down-mix meets a limit.
void Quieter(SubframeFields& s, int steps) {
    for (auto& channel : s.scale)
        for (auto& band : channel)
            for (int& k : band)
                k = std::max(0, k - steps);
}

bool Parse(const char* option, CKTLDecConfig& c) {
    testing::internal::CaptureStdout();
    const bool ok = KTLDecParseCmdLine(option, &c);
    testing::internal::GetCapturedStdout();
    return ok;
}

// What the report of one call wrote to standard error, and its answer.
struct Report {
    bool written = false;
    std::string text;
};

Report Dump(const CKTLDecStream& s) {
    testing::internal::CaptureStderr();
    Report r;
    r.written = s.DumpBCastRev2Aux();
    r.text = testing::internal::GetCapturedStderr();
    return r;
}

} // namespace

TEST(CoreChunkStream, BroadcastDecodingReportsEachFramesRev2Chunk) {
    // Three frames with the chunk (ES scale code 200, -5 dB; DRC codes of the four
    // subsubframes; dialogue normalisation 27), then one without it.
    Rev2Fields r;
    r.es = true;
    r.code = 200;
    r.bcast = r.drc = r.dialnorm = true;
    r.drcCodes = {10, 11, 0x90, 0x3F};
    r.dialnormCode = 27;
    std::vector<Bytes> frames;
    Lcg g{41};
    for (int f = 0; f < 4; ++f) {
        HeaderFields h = FiveOne();
        std::vector<SubframeFields> subs = {RandomSubframe(h, g, 3, 8)};
        subs[0].lfeScale = 60;
        frames.push_back(
            BytesOfWords(f < 3 ? BuildFrameWithChunks(h, subs, {Rev2Chunk(r)}) : BuildFrame(h, subs)));
    }
    TempStream file(Concat(frames), ".cpt");

    const int scale = int(std::lround(32768.0 * std::pow(10.0, -5.0 / 20.0))); // code 200: -0.125 x 40 dB
    char line[160];
    std::snprintf(line, sizeof line, "ES Downmix Prm Scale=%d (nuPrmScaleCoeff=%fdB)\n", scale,
                  20.0 * std::log10(scale / 32768.0));
    std::string want = std::string("\nStart Rev2AUX\n\tm_bESMetaDataFlag = true\n") + line +
                       "\nEnd Rev2AUX\n\nStart BCast Rev2AUX\n\tm_bBCastMetadataPresent = true\n"
                       "\tm_bDRCMetadataPresent = true\n\tm_bDialNormMetadata = true\n";
    for (int code : r.drcCodes) {
        std::snprintf(line, sizeof line, "SubSubFramedB=%g\n", DrcDb(code));
        want += line;
    }
    want += "\tm_nDynDialNorm = 27\nEnd BCast Rev2AUX\n\n";

    for (const bool bcast : {false, true}) {
        SCOPED_TRACE(bcast ? "--BCastDecode" : "no option");
        CKTLDecConfig options;
        if (bcast) {
            ASSERT_TRUE(Parse("--BCastDecode", options));
        }
        std::vector<Report> reports;
        std::string out;
        const auto decoded = DecodeFrames(file.path(), 1, out, &options, [&](CKTLDecStream& s) {
            reports.push_back(Dump(s));
            if (reports.size() != 1) return;
            // The asking engine must decode a core of its own in this frame: not for an asset
            // without a core, an asset of the extension substream alone, or an inactive engine.
            CKTLDecEngine* e = s.GetSubStreamDecoderByIndex(0)->GetAssetDecoderByIndex(0);
            ASSERT_NE(e, nullptr);
            for (const unsigned bit :
                 {unsigned(KTLDEC_DMODE_NO_CORE), unsigned(KTLDEC_DMODE_IN_EXT_SUBSTREAM)}) {
                e->m_pLossyEngine->SetDecodeMode(bit, true);
                const Report gated = Dump(s);
                EXPECT_FALSE(gated.written) << bit;
                EXPECT_EQ(gated.text, "") << bit;
                e->m_pLossyEngine->SetDecodeMode(bit, false);
            }
            e->bInactive = true;
            const Report inactive = Dump(s);
            EXPECT_FALSE(inactive.written);
            EXPECT_EQ(inactive.text, "");
            e->bInactive = false;
        });
        ASSERT_EQ(decoded.size(), 4u);
        ASSERT_EQ(reports.size(), 4u);
        for (size_t f = 0; f < 3; ++f) {
            EXPECT_EQ(reports[f].written, bcast) << "frame " << f;
            EXPECT_EQ(reports[f].text, bcast ? want : "") << "frame " << f;
        }
        // A frame without the chunk has nothing to report.
        EXPECT_FALSE(reports[3].written);
        EXPECT_EQ(reports[3].text, "");
    }
    const VerifyRun v = RunStreamVerify(file.path());
    EXPECT_EQ(v.status, 0) << v.out;
    EXPECT_NE(v.out.find("Stream passes verification with no errors."), std::string::npos) << v.out;
}

// 5.1 ES frames (PCMR 5) with XCh layout 2: the rear pair is decoded into buffers 5 and 6 and
// taken out of Ls and Rs at -3 dB; the stream verifies; a stereo down-mix drops the pair and
// mixes the surrounds as coded (the pair in them).
TEST(CoreChunkStream, RearPairESFramesDecodeVerifyAndDownMix) {
    std::vector<Bytes> frames;
    Lcg g{57};
    for (int f = 0; f < 4; ++f) {
        HeaderFields h = FiveOne();
        h.extAudio = 1; // EXT_AUDIO_ID 0: XCh
        h.pcmr = 5;     // 24 bits with ES
        HeaderFields all = h;
        all.pchs = 6;
        std::vector<SubframeFields> subs = {RandomSubframe(all, g, 3, 6)};
        subs[0].lfeScale = 60;
        Quieter(subs[0], 24);
        std::vector<uint8_t> xch = XChBytes(h, subs, 0, 2, 2);
        const int size = std::max<int>(int(xch.size()), 96);
        xch = XChBytes(h, subs, size - 1, 2, 2);
        xch.resize(size_t(size), 0);
        frames.push_back(BytesOfWords(BuildFrameEndingWith(h, subs, xch)));
    }
    TempStream file(Concat(frames), ".cpt");
    std::string out;
    const auto decoded = DecodeFrames(file.path(), 7, out);
    ASSERT_EQ(decoded.size(), 4u) << out;
    for (const auto& f : decoded)
        for (size_t c = 5; c < 7; ++c) {
            ASSERT_EQ(f[c].size(), f[0].size()) << "rear channel " << c;
            bool sound = false;
            for (int32_t x : f[c])
                sound = sound || x != 0;
            EXPECT_TRUE(sound) << "rear channel " << c;
        }
    const VerifyRun v = RunStreamVerify(file.path());
    EXPECT_EQ(v.status, 0) << v.out;
    EXPECT_NE(v.out.find("Stream passes verification with no errors."), std::string::npos) << v.out;
    dmixref::ExpectStereoDownMixOfTheFullDecode(file.path(), 2, dmixref::StereoDownMixOptions(),
                                                dmixref::kLevelLFEMixed, 1000.0);
}
