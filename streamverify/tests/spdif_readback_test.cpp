// S/PDIF stream files of the suite read back by the suite: core streams, core streams with an
// extension substream and substream-only lossless streams, put into IEC 61937 bursts of every
// size their frames need (48, 96 and 192 kHz bursts), with and without the burst preamble, by the
// S/PDIF file conversion and by the core-to-S/PDIF conversion. Every file passes the verifier
// with every frame, and the compactor turns a core-only one back into the original frames.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <cstdio>
#include <functional>
#include <string>
#include <vector>

#include "decoder/engine/DecConfig.h"
#include "decoder/frontend/DecStream.h"
#include "testsupport/CoreFrameFixtures.h"
#include "testsupport/core_streams.h"
#include "testsupport/lossless_frames.h"
#include "testsupport/stream_maker.h"
#include "testsupport/verify_run.h"

namespace {

using namespace coretest;
using namespace streammaker;

constexpr unsigned kFrames = 6;

// kFrames decodable 5.1 core frames at 48 kHz of `samples` (512 or 1024) samples, each
// `bytes` long (FSIZE bytes - 1 written over the writer's own, zeros behind the coded data).
std::vector<Bytes> CoreFrames(unsigned samples, unsigned bytes, unsigned seed) {
    std::vector<Bytes> out;
    Lcg g{seed};
    for (unsigned f = 0; f < kFrames; ++f) {
        HeaderFields h = Header(5, 20, 17);
        h.amode = 9;
        h.lff = 2;
        h.nblks = int(samples / 32) - 1;
        std::vector<SubframeFields> subs = {RandomSubframe(h, g, int(samples / 256) - 1, 12)};
        subs[0].lfeScale = 70;
        std::vector<uint32_t> words = BuildFrame(h, subs);
        words.pop_back(); // the guard word
        Bytes frame;
        for (uint32_t w : words)
            for (int b = 3; b >= 0; --b)
                frame.push_back(uint8_t(w >> (8 * b)));
        const unsigned fsize = bytes - 1;
        EXPECT_LE(frame.size(), bytes);
        frame.resize(bytes, 0);
        frame[5] = uint8_t((frame[5] & ~0x3u) | ((fsize >> 12) & 0x3u));
        frame[6] = uint8_t((fsize >> 4) & 0xFFu);
        frame[7] = uint8_t((frame[7] & 0x0Fu) | ((fsize & 0xFu) << 4));
        out.push_back(frame);
    }
    return out;
}

// kFrames lossless frames of 48 kHz 24-bit stereo, `samples` a frame, each in its own
// stand-alone extension substream frame of index 0 whose asset has id `assetId`; `noise` adds
// bits the coder cannot predict, so that the frames grow.
std::vector<Bytes> LosslessFrames(unsigned samples, unsigned assetId, int noise) {
    std::vector<std::vector<std::vector<int32_t>>> pcm(
        kFrames, std::vector<std::vector<int32_t>>(2, std::vector<int32_t>(samples)));
    uint32_t g = 99;
    for (unsigned f = 0; f < kFrames; ++f)
        for (unsigned c = 0; c < 2; ++c)
            for (unsigned i = 0; i < samples; ++i) {
                g = g * 1664525u + 1013904223u;
                const double t = double(f * samples + i) / 48000.0;
                pcm[f][c][i] = int32_t(std::lround(3e6 * std::sin(2 * M_PI * 440.0 * (c + 1) * t))) +
                               int32_t(g >> 8) % (noise + 1);
            }
    std::vector<Bytes> out;
    for (const Bytes& xll : EncodeLosslessFrames(pcm, 0x6, 48000)) {
        CKTLSubStrmFrm s;
        CKTLAssetHeader* a = OneAssetSubStream(s, 0, 48000, samples);
        a->nuAssetIndex = uint8_t(assetId);
        a->nuBitResolution = 24;
        a->nuMaxSampleRate = 48000;
        a->nuTotalNumChs = 2;
        a->bOne2OneMapChannels2Speakers = true;
        a->bSpkrMaskEnabled = true;
        a->nuSpkrActivityMask = 0x2;
        a->nuCodingMode = KTL_CODING_MODE_LOSSLESS;
        a->SetCompFsize(KTL_EXSUBSTREAM_XLL, unsigned(xll.size()));
        a->SetCompSync(KTL_EXSUBSTREAM_XLL, true, 0, 0, 0);
        out.push_back(PackSubStream(s, xll));
        EXPECT_FALSE(out.back().empty());
    }
    return out;
}

// Core frames each followed by a lossless substream frame (asset id 1 beside the core's 0).
std::vector<Bytes> CoreAndSubStream(unsigned samples, unsigned coreBytes) {
    const std::vector<Bytes> cores = CoreFrames(samples, coreBytes, 5);
    const std::vector<Bytes> subs = LosslessFrames(samples, 1, 0);
    std::vector<Bytes> out;
    for (unsigned f = 0; f < kFrames; ++f)
        out.push_back(Concat({cores[f], subs[f]}));
    return out;
}

enum Writer { kSpdifFile, kCoreToSpdif };

struct Case {
    const char* name;
    std::vector<Bytes> frames;
    Writer writer;
    bool iec;
    unsigned rate; // S/PDIF rate of the file: the burst size its frames need
    bool coreOnly;
};

std::string Capture(const char* what, const std::function<bool()>& f, bool& ok) {
    testing::internal::CaptureStdout();
    ok = f();
    return what + testing::internal::GetCapturedStdout();
}

// Frames a stream-verifying decode of the file reads, and whether one failed.
unsigned DecodedFrames(const std::string& path, bool& failed) {
    CKTLDecStream d;
    CKTLDecConfig options;
    options.bStreamVerify = true;
    testing::internal::CaptureStdout();
    unsigned frames = 0;
    if (d.KTLDecodeInit(&options, path.c_str()))
        while (d.KTLDecodeFrame())
            ++frames;
    testing::internal::GetCapturedStdout();
    failed = d.bFrameErrorFlag;
    return frames;
}

TEST(SpdifReadBack, EveryStreamKindAndBurstSizePassesTheVerifierAndTheCompactor) {
    const Case cases[] = {
        {"core 512 x 2016 bytes, 2048-byte bursts, preamble", CoreFrames(512, 2016, 1), kSpdifFile, true,
         48000, true},
        {"core 512 x 2016 bytes, 2048-byte bursts, bare", CoreFrames(512, 2016, 1), kSpdifFile, false, 48000,
         true},
        {"core 512 x 3000 bytes, 4096-byte bursts, preamble", CoreFrames(512, 3000, 2), kSpdifFile, true,
         96000, true},
        {"core 512 x 6000 bytes, 8192-byte bursts, preamble", CoreFrames(512, 6000, 3), kSpdifFile, true,
         192000, true},
        {"core 1024 x 2016 bytes, 4096-byte bursts, bare", CoreFrames(1024, 2016, 4), kSpdifFile, false,
         48000, true},
        {"core to S/PDIF 512 x 2016 bytes, preamble", CoreFrames(512, 2016, 1), kCoreToSpdif, true, 48000,
         true},
        {"core to S/PDIF 512 x 3000 bytes, bare", CoreFrames(512, 3000, 2), kCoreToSpdif, false, 96000, true},
        {"core + substream, preamble", CoreAndSubStream(512, 2016), kSpdifFile, true, 0, false},
        {"core + substream, bare", CoreAndSubStream(512, 2016), kSpdifFile, false, 0, false},
        {"substream only, preamble", LosslessFrames(512, 0, 0), kSpdifFile, true, 0, false},
        {"substream only, bare", LosslessFrames(512, 0, 0), kSpdifFile, false, 0, false},
        {"substream only, larger frames, preamble", LosslessFrames(512, 0, 1 << 20), kSpdifFile, true, 0,
         false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const Bytes stream = Concat(c.frames);
        // The stream itself passes: what the S/PDIF file must pass too.
        {
            TempStream raw(stream, ".cpt");
            const VerifyRun r = RunStreamVerify(raw.path());
            ASSERT_EQ(r.status, 0) << r.out;
        }
        TempStream in(stream, ".cpt");
        const std::string base = in.path().substr(0, in.path().size() - 4);
        const std::string wav = base + ".wav";
        bool ok = false;
        CKTLDecStream d;
        const std::string made = Capture(
            "conversion: ",
            [&] {
                return c.writer == kSpdifFile
                           ? d.Input().KTLGenKTLHD_SPDIF(in.path().c_str(), c.iec, false, false)
                           : d.Input().KTLHD_CoreToSPDIF(in.path().c_str(), c.iec);
            },
            ok);
        ASSERT_TRUE(ok) << made;
        const Bytes file = ReadAll(wav);
        ASSERT_GT(file.size(), 44u);
        if (c.rate != 0) {
            EXPECT_EQ(LE32(file, 24), c.rate) << made;
        }
        // The verifier reads every frame of it (it counts a lossy stream's frames against the
        // bursts the file holds), and so does a decode.
        const VerifyRun r = RunStreamVerify(wav);
        EXPECT_EQ(r.status, 0) << made << r.out;
        if (c.coreOnly) {
            EXPECT_NE(r.out.find(std::to_string(kFrames) + " out of " + std::to_string(kFrames) +
                                 " frames verified successfully"),
                      std::string::npos)
                << r.out;
        }
        EXPECT_NE(r.out.find("Stream passes verification with no errors."), std::string::npos) << r.out;
        bool failed = true;
        EXPECT_EQ(DecodedFrames(wav, failed), kFrames);
        EXPECT_FALSE(failed);
        // The compactor gives back the core frames, byte for byte (under another name, so that
        // its output does not meet the input's).
        if (c.coreOnly) {
            const std::string copy = base + "_spdif.wav";
            ASSERT_EQ(std::rename(wav.c_str(), copy.c_str()), 0);
            CKTLDecStream e;
            const std::string compacted = Capture(
                "compactor: ", [&] { return e.Input().KTLPaddedFileToCPT(copy.c_str()); }, ok);
            EXPECT_TRUE(ok) << compacted;
            const std::string cpt = base + "_spdif.cpt";
            EXPECT_EQ(ReadAll(cpt), stream) << compacted;
            std::remove(cpt.c_str());
            std::remove(copy.c_str());
        }
        std::remove(wav.c_str());
    }
}

} // namespace
