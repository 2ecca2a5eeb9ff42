// Lossless streams end to end: frames made by the lossless frame encoder, wrapped in
// extension-substream frames by the substream header packer, written raw and into a .ktlhd
// container, decoded through the KTLDEC_SW_* handle and checked sample for sample against the
// encoder's input; then the same files through the verifier, intact and with one damaged byte.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <string>
#include <vector>

#include "decoder/frontend/DecCInterface.h"
#include "decoder/frontend/DecStream.h"
#include "lossless/Decimate.h"
#include "lossless/LLFrameEncoder.h"
#include "testsupport/stream_decode.h"
#include "testsupport/stream_maker.h"
#include "testsupport/verify_run.h"

namespace {

using namespace streammaker;

// pcm[frame][channel][sample]
using Pcm = std::vector<std::vector<std::vector<int32_t>>>;

struct Layout {
    const char* name;
    unsigned channels;
    int bits;
    int rate;
    unsigned frameLength;
    uint32_t chMask;               // lossless channel-mask bits of the channels
    unsigned spkrActivity;         // asset's speaker-activity mask
    unsigned firstSetChannels = 0; // channels of a first channel set; 0: one set holds all
};

// The lowest `n` set bits of mask, and the rest.
uint32_t LowBits(uint32_t mask, unsigned n) {
    uint32_t out = 0;
    for (unsigned b = 0; b < 32 && n > 0; ++b)
        if (mask & (1u << b)) {
            out |= 1u << b;
            --n;
        }
    return out;
}

// A tone per channel with a little deterministic noise, at full width; frame 2 of channel 0
// is silent and channel 1 carries a full-scale square wave.
Pcm MakePcm(const Layout& l, unsigned frames) {
    Pcm pcm(frames, std::vector<std::vector<int32_t>>(l.channels, std::vector<int32_t>(l.frameLength)));
    const double peak = double((int64_t{1} << (l.bits - 1)) - 1);
    uint32_t noise = 12345;
    for (unsigned f = 0; f < frames; ++f)
        for (unsigned c = 0; c < l.channels; ++c)
            for (unsigned i = 0; i < l.frameLength; ++i) {
                noise = noise * 1664525u + 1013904223u;
                const double t = double(f * l.frameLength + i) / l.rate;
                double v = 0.6 * peak * std::sin(2 * M_PI * (220.0 * (c + 1)) * t) +
                           double(int32_t(noise >> 16) % 64);
                if (c == 1) v = (i / 37) % 2 ? peak : -peak - 1;
                if (c == 0 && f == 2) v = 0;
                pcm[f][c][i] = int32_t(std::lround(std::fmax(-peak - 1, std::fmin(peak, v))));
            }
    return pcm;
}

// The frame encoder's set-up of the layout: one channel set, or two when firstSetChannels says.
LLEncoderSetup EncoderSetup(const Layout& l) {
    const unsigned first = l.firstSetChannels != 0 ? l.firstSetChannels : l.channels;
    LLChSetInfo set;
    set.numCh = first;
    set.bitWidth = l.bits;
    set.sampleRate = l.rate;
    set.chMask = LowBits(l.chMask, first);
    LLEncoderSetup setup;
    setup.sets = {set};
    if (first < l.channels) {
        set.numCh = l.channels - first;
        set.chMask = l.chMask & ~LowBits(l.chMask, first);
        set.primary = false;
        setup.sets.push_back(set);
    }
    setup.frameLength = l.frameLength;
    setup.inputWidth = l.bits;
    return setup;
}

// One encoded frame as bytes in stream order.
Bytes EncodeOne(CLLFrameEncoder& enc, const std::vector<LLSetFrameInput>& in) {
    std::vector<int> words(enc.MaxFrameWords());
    const LLPackResult r = enc.EncodeFrame(in, words.data(), unsigned(words.size()));
    EXPECT_TRUE(r.ok) << r.error;
    Bytes b(r.bytes);
    for (uint64_t k = 0; k < r.bytes; ++k)
        b[k] = uint8_t(uint32_t(words[k / 4]) >> (24 - 8 * (k % 4)));
    return b;
}

// Every frame through the real lossless frame encoder; the frames' bytes in stream order.
std::vector<Bytes> EncodeFrames(const Layout& l, const Pcm& pcm, bool fullCrc = false) {
    const unsigned first = l.firstSetChannels != 0 ? l.firstSetChannels : l.channels;
    LLEncoderSetup setup = EncoderSetup(l);
    const unsigned bands = l.rate > 96000 ? 2 : 1;
    setup.fullCrc = fullCrc;
    CLLFrameEncoder enc(setup);
    EXPECT_TRUE(enc.Ok()) << enc.Error();
    std::vector<Bytes> frames;
    for (const auto& frame : pcm) {
        // Above 96 kHz the frame's two halves stand in for the two bands.
        std::vector<LLSetFrameInput> in(setup.sets.size());
        for (size_t c = 0; c < frame.size(); ++c) {
            LLSetFrameInput& target = in[c < first ? 0 : 1];
            target.bands.resize(bands);
            for (unsigned b = 0; b < bands; ++b)
                target.bands[b].push_back(frame[c].data() + b * l.frameLength / bands);
        }
        frames.push_back(EncodeOne(enc, in));
    }
    return frames;
}

struct XLLCarriage {
    unsigned delayFrames = 0; // initial lossless decoder delay
    unsigned bufferKB = 0;    // peak-bit-rate buffer size (16 kB steps); 0 = frames in place
    bool syncPresent = true;  // a lossless frame starts in this frame's XLL bytes
    unsigned syncOffset = 0;  // where it starts
};

// One extension-substream frame (index 0) carrying one lossless asset with the given XLL bytes.
Bytes SubStreamFrame(const Layout& l, const Bytes& xll, const XLLCarriage& carriage) {
    CKTLSubStrmFrm f;
    f.nExtSSIndex = 0;
    f.SetSubStrmFrmDuration(unsigned(l.rate), l.frameLength);
    f.SetNumAudioPresentations(1);
    f.SetNumAssets(1, true);
    f.SetActiveExSubStrmMask(0, 1u);
    f.SetActiveAssetMask(0, 0, 1);
    CKTLAssetHeader* a = f.GetAssetHdrByIndex(0);
    a->nuAssetIndex = 0;
    a->nuBitResolution = uint8_t(l.bits);
    a->nuMaxSampleRate = unsigned(l.rate);
    a->nuTotalNumChs = uint8_t(l.channels);
    a->bOne2OneMapChannels2Speakers = true;
    a->bSpkrMaskEnabled = true;
    a->nuSpkrActivityMask = l.spkrActivity;
    a->nuCodingMode = KTL_CODING_MODE_LOSSLESS;
    a->SetCompFsize(KTL_EXSUBSTREAM_XLL, unsigned(xll.size()));
    a->SetCompSync(KTL_EXSUBSTREAM_XLL, carriage.syncPresent, carriage.delayFrames, carriage.bufferKB,
                   carriage.syncOffset);
    Bytes out = PackedHeader(f);
    if (out.empty()) return {};
    out.insert(out.end(), xll.begin(), xll.end());
    EXPECT_EQ(out.size(), f.nuExtSSFsize);
    return out;
}

// Lossless frames carried one per substream frame.
std::vector<Bytes> AlignedStream(const Layout& l, const std::vector<Bytes>& xll, const XLLCarriage& c) {
    std::vector<Bytes> out;
    for (const Bytes& x : xll)
        out.push_back(SubStreamFrame(l, x, c));
    return out;
}

// Lossless frames spread over the substream frames as a peak-bit-rate buffer does: with an
// initial delay of one frame, substream frame i carries the end of lossless frame i-1 and the
// first half of lossless frame i, whose sync offset it gives; one more substream frame carries
// the rest and has no lossless frame start.
std::vector<Bytes> SpreadStream(const Layout& l, const std::vector<Bytes>& xll, unsigned bufferKB) {
    const Bytes all = Concat(xll);
    std::vector<size_t> cuts = {0};
    size_t end = 0;
    for (const Bytes& x : xll) {
        cuts.push_back(end + (x.size() / 2 & ~size_t(3)));
        end += x.size();
    }
    cuts.push_back(all.size());
    std::vector<Bytes> out;
    size_t start = 0; // where the next lossless frame starts
    for (size_t i = 0; i + 1 < cuts.size(); ++i) {
        const bool present = i < xll.size();
        const XLLCarriage c{1, bufferKB, present, present ? unsigned(start - cuts[i]) : 0};
        out.push_back(
            SubStreamFrame(l, Bytes(all.begin() + long(cuts[i]), all.begin() + long(cuts[i + 1])), c));
        if (present) start += xll[i].size();
    }
    return out;
}

// Decodes the file through the KTLDEC_SW_* handle: per decoded frame, the channels of the
// first asset's decoded buffers ([frame][channel][sample]).
Pcm DecodeFile(const std::string& path, unsigned channels, std::string& out) {
    return DecodeFrames(path, channels, out);
}

VerifyRun Verify(const std::string& path) {
    return RunStreamVerify(path);
}

bool Has(const std::string& text, const std::string& part) {
    return text.find(part) != std::string::npos;
}

const Layout kLayouts[] = {
    {"stereo 16-bit 48 kHz", 2, 16, 48000, 512, 0x6, 0x2},
    {"5.1 24-bit 48 kHz", 6, 24, 48000, 512, 0x3F, 0xF},
    {"stereo 24-bit 96 kHz", 2, 24, 96000, 1024, 0x6, 0x2},
    {"7.1 24-bit 48 kHz in two channel sets", 8, 24, 48000, 512, 0x1BF, 0x4F, 6},
};
constexpr unsigned kFrames = 5;

enum class Wrapping { raw, littleEndian, wav, container };
struct File {
    const char* kind;
    Wrapping wrapping;
    const char* ext;
    bool container;
};
const File kFiles[] = {{"raw", Wrapping::raw, ".ktl", false},
                       {"little-endian words", Wrapping::littleEndian, ".ktl", false},
                       {"WAV-wrapped", Wrapping::wav, ".wav", false},
                       {"container", Wrapping::container, ".ktlhd", true}};

Bytes Wrap(const File& f, const Layout& l, const std::vector<Bytes>& frames) {
    const Bytes stream = Concat(frames);
    switch (f.wrapping) {
    case Wrapping::littleEndian:
        return ToLE16(stream);
    case Wrapping::wav:
        return WavWrap(stream);
    case Wrapping::container:
        return Container(stream, unsigned(frames.size()), l.frameLength, unsigned(l.rate));
    default:
        return stream;
    }
}

TEST(LosslessStream, DecodesBitExactlyToTheEncoderInput) {
    for (const Layout& l : kLayouts)
        for (const File& f : kFiles) {
            SCOPED_TRACE(std::string(l.name) + ", " + f.kind);
            const Pcm pcm = MakePcm(l, kFrames);
            const std::vector<Bytes> xll = EncodeFrames(l, pcm);
            ASSERT_EQ(xll.size(), kFrames);
            TempStream file(Wrap(f, l, AlignedStream(l, xll, {})), f.ext);
            std::string out;
            const Pcm decoded = DecodeFile(file.path(), l.channels, out);
            ASSERT_EQ(decoded.size(), kFrames) << out;
            EXPECT_EQ(decoded, pcm);
        }
}

// Through the ring: frames in place but buffered (delay 0), and frames spread over the substream
// frames with an initial decoder delay of one frame, whose first output frame is silent.
TEST(LosslessStream, PeakBitRateBufferAndInitialDelay) {
    const Layout& l = kLayouts[1];
    const Pcm pcm = MakePcm(l, kFrames);
    const std::vector<Bytes> xll = EncodeFrames(l, pcm);
    {
        TempStream file(Concat(AlignedStream(l, xll, {0, 64})), ".ktl");
        std::string out;
        EXPECT_EQ(DecodeFile(file.path(), l.channels, out), pcm) << out;
    }
    TempStream file(Concat(SpreadStream(l, xll, 64)), ".ktl");
    std::string out;
    const Pcm decoded = DecodeFile(file.path(), l.channels, out);
    ASSERT_EQ(decoded.size(), kFrames + 1) << out;
    for (const auto& ch : decoded[0])
        for (int32_t s : ch)
            ASSERT_EQ(s, 0);
    EXPECT_EQ(Pcm(decoded.begin() + 1, decoded.end()), pcm);
}

// A frame whose common header is damaged: outside verification the frame comes out muted and
// decoding goes on with the next frame.
TEST(LosslessStream, DamagedFrameIsMutedOutsideVerification) {
    const Layout& l = kLayouts[1];
    const Pcm pcm = MakePcm(l, kFrames);
    const std::vector<Bytes> xll = EncodeFrames(l, pcm);
    std::vector<Bytes> frames = AlignedStream(l, xll, {});
    frames[2][frames[2].size() - xll[2].size() + 4] ^= 0x10;
    TempStream file(Concat(frames), ".ktl");
    std::string out;
    Pcm decoded = DecodeFile(file.path(), l.channels, out);
    ASSERT_EQ(decoded.size(), kFrames) << out;
    for (const auto& ch : decoded[2])
        for (int32_t s : ch)
            ASSERT_EQ(s, 0);
    decoded.erase(decoded.begin() + 2);
    Pcm expected = pcm;
    expected.erase(expected.begin() + 2);
    EXPECT_EQ(decoded, expected);
}

// Above 96 kHz every channel is split into two bands by the encoder's own splitter, the
// lattice state carried from frame to frame; each frame carries, as its band-1 history, the
// splitter's snapshot of the frame before (zeros for the first), which is what the decoder's
// joining of that frame leaves.
std::vector<Bytes> EncodeTwoBandFrames(const Layout& l, const Pcm& pcm) {
    const unsigned first = l.firstSetChannels != 0 ? l.firstSetChannels : l.channels;
    LLEncoderSetup setup = EncoderSetup(l);
    CLLFrameEncoder enc(setup);
    EXPECT_TRUE(enc.Ok()) << enc.Error();
    const int L = int(l.frameLength / 2);
    CDecimate<int> split;
    std::vector<std::vector<int>> state(l.channels, std::vector<int>(7, 0));
    std::vector<std::vector<int>> history(l.channels, std::vector<int>(7, 0));
    std::vector<Bytes> frames;
    for (const auto& frame : pcm) {
        std::vector<std::vector<int>> band0(l.channels, std::vector<int>(size_t(L)));
        std::vector<std::vector<int>> band1 = band0;
        std::vector<std::vector<int>> snapshot(l.channels, std::vector<int>(7, 0));
        std::vector<LLSetFrameInput> in(setup.sets.size());
        for (unsigned c = 0; c < l.channels; ++c) {
            split.Split(frame[c].data(), L, state[c].data(), snapshot[c].data(), 0, band0[c].data(),
                        band1[c].data());
            LLSetFrameInput& target = in[c < first ? 0 : 1];
            target.bands.resize(2);
            target.bands[0].push_back(band0[c].data());
            target.bands[1].push_back(band1[c].data());
            target.history.push_back(history[c].data());
        }
        frames.push_back(EncodeOne(enc, in));
        history = snapshot;
    }
    return frames;
}

// Samples the two-band split delays the output by.
constexpr size_t kTwoBandLag = 14;

// Input of a two-band stream: half scale, as the split bands of full-scale 24-bit input exceed
// the 24 bits the frame encoder takes.
Pcm TwoBandPcm(const Layout& l, unsigned frames) {
    Pcm pcm = MakePcm(l, frames);
    for (auto& fr : pcm)
        for (auto& ch : fr)
            for (int32_t& v : ch)
                v /= 2;
    return pcm;
}

// Every decoded frame holds the frame length of every channel, and each channel's frames, joined,
// are its input joined and `lag` samples late, the first `lag` samples zero.
void ExpectDecodedLate(const Layout& l, const Pcm& pcm, const Pcm& decoded, size_t lag) {
    for (unsigned c = 0; c < l.channels; ++c) {
        std::vector<int32_t> in, got;
        for (unsigned fr = 0; fr < pcm.size(); ++fr) {
            in.insert(in.end(), pcm[fr][c].begin(), pcm[fr][c].end());
            ASSERT_EQ(decoded[fr][c].size(), l.frameLength) << "frame " << fr;
            got.insert(got.end(), decoded[fr][c].begin(), decoded[fr][c].end());
        }
        for (size_t t = 0; t < lag; ++t)
            ASSERT_EQ(got[t], 0) << "channel " << c << " sample " << t;
        for (size_t t = lag; t < got.size(); ++t)
            ASSERT_EQ(got[t], in[t - lag]) << "channel " << c << " sample " << t;
    }
}

// Two-band streams (176.4 and 192 kHz, one and two channel sets) decode to the input 14 samples
// late: every channel's first 14 output samples come from the zero starting state, then the
// input follows sample for sample across frame boundaries; the verifier passes each stream.
TEST(LosslessStream, TwoBandStreamsDecodeBitExactlyAfterTheSplitLag) {
    const Layout layouts[] = {
        {"stereo 24-bit 192 kHz", 2, 24, 192000, 1024, 0x6, 0x2},
        {"stereo 24-bit 176.4 kHz", 2, 24, 176400, 1024, 0x6, 0x2},
        {"5.1 24-bit 192 kHz", 6, 24, 192000, 1024, 0x3F, 0xF},
        {"5.1 24-bit 176.4 kHz", 6, 24, 176400, 1024, 0x3F, 0xF},
        {"7.1 24-bit 192 kHz in two channel sets", 8, 24, 192000, 1024, 0x1BF, 0x4F, 6},
    };
    for (const Layout& l : layouts)
        for (const File& f : {kFiles[0], kFiles[3]}) {
            SCOPED_TRACE(std::string(l.name) + ", " + f.kind);
            const Pcm pcm = TwoBandPcm(l, kFrames);
            const std::vector<Bytes> xll = EncodeTwoBandFrames(l, pcm);
            ASSERT_EQ(xll.size(), kFrames);
            TempStream file(Wrap(f, l, AlignedStream(l, xll, {})), f.ext);
            std::string out;
            const Pcm decoded = DecodeFile(file.path(), l.channels, out);
            ASSERT_EQ(decoded.size(), kFrames) << out;
            ExpectDecodedLate(l, pcm, decoded, kTwoBandLag);
            const VerifyRun r = Verify(file.path());
            EXPECT_EQ(r.status, 0) << r.out;
            EXPECT_TRUE(Has(r.out, "Stream passes verification with no errors.\n")) << r.out;
            EXPECT_FALSE(Has(r.out, "Error")) << r.out;
        }
}

// Frame lengths from the shortest to the longest a substream frame carries, one and two bands,
// one to eight channels: each stream decodes to its input (two-band streams 14 samples late,
// their first 14 samples from the zero starting state) and the verifier passes it.
TEST(LosslessStream, EveryFrameLengthRateAndChannelCountDecodes) {
    const Layout layouts[] = {
        {"mono 16-bit 44.1 kHz, 512 samples", 1, 16, 44100, 512, 0x1, 0x1},
        {"3 channels 24-bit 44.1 kHz, 4096 samples", 3, 24, 44100, 4096, 0x7, 0x3},
        {"7.1 24-bit 96 kHz in one channel set, 8192 samples", 8, 24, 96000, 8192, 0x1BF, 0x4F},
        {"5.1 24-bit 48 kHz, 4096 samples", 6, 24, 48000, 4096, 0x3F, 0xF},
        {"stereo 24-bit 176.4 kHz, 8192 samples in two bands", 2, 24, 176400, 8192, 0x6, 0x2},
        {"7.1 24-bit 192 kHz in two channel sets, 4096 samples in two bands", 8, 24, 192000, 4096, 0x1BF,
         0x4F, 6},
    };
    constexpr unsigned kStreamFrames = 3;
    for (const Layout& l : layouts) {
        SCOPED_TRACE(l.name);
        const bool twoBands = l.rate > 96000;
        const Pcm pcm = twoBands ? TwoBandPcm(l, kStreamFrames) : MakePcm(l, kStreamFrames);
        const std::vector<Bytes> xll = twoBands ? EncodeTwoBandFrames(l, pcm) : EncodeFrames(l, pcm);
        ASSERT_EQ(xll.size(), kStreamFrames);
        TempStream file(Concat(AlignedStream(l, xll, {})), ".ktl");
        std::string out;
        const Pcm decoded = DecodeFile(file.path(), l.channels, out);
        ASSERT_EQ(decoded.size(), kStreamFrames) << out;
        ExpectDecodedLate(l, pcm, decoded, twoBands ? kTwoBandLag : 0);
        if (HasFatalFailure()) return;
        const VerifyRun r = Verify(file.path());
        EXPECT_EQ(r.status, 0) << r.out;
        EXPECT_TRUE(Has(r.out, "Stream passes verification with no errors.\n")) << r.out;
    }
}

// A ring smaller than the frames held back by the initial delay overflows: message, and the
// frame is decoded without lossless data.
TEST(LosslessStream, RingOverflowIsReported) {
    const Layout& l = kLayouts[1];
    const std::vector<Bytes> xll = EncodeFrames(l, MakePcm(l, 8));
    ASSERT_GT(Concat(xll).size(), 16u * 1024u);
    TempStream file(Concat(AlignedStream(l, xll, {7, 16})), ".ktl");
    std::string out;
    DecodeFile(file.path(), l.channels, out);
    EXPECT_NE(out.find("Error: Buffer overflow\n"), std::string::npos) << out;
}

TEST(LosslessStream, VerifierPassesIntactStreams) {
    for (const Layout& l : kLayouts)
        for (const File& f : kFiles) {
            SCOPED_TRACE(std::string(l.name) + ", " + f.kind);
            const std::vector<Bytes> xll = EncodeFrames(l, MakePcm(l, kFrames));
            TempStream file(Wrap(f, l, AlignedStream(l, xll, {})), f.ext);
            const VerifyRun r = Verify(file.path());
            EXPECT_EQ(r.status, 0) << r.out;
            // Only a container states how many frames there are to verify.
            EXPECT_EQ(Has(r.out, "5 out of 5 frames verified successfully\n"), f.container) << r.out;
            EXPECT_FALSE(Has(r.out, "Only ")) << r.out;
            EXPECT_TRUE(Has(r.out, "Stream passes verification with no errors.\n")) << r.out;
            EXPECT_FALSE(Has(r.out, "Error")) << r.out;
        }
}

// One byte of the third frame's lossless data changed: a byte of the common header (guarded by
// its CRC), and a byte in the middle of the band data of a frame coded with a CRC after every
// band part. The frame fails and so does the stream.
TEST(LosslessStream, VerifierFailsOnOneDamagedXLLByte) {
    const Layout& l = kLayouts[1];
    struct Case {
        const char* name;
        bool fullCrc;
        bool middle; // else byte 4 of the frame
    };
    const Case cases[] = {{"common header", false, false}, {"band data with CRCs", true, true}};
    for (const Case& c : cases) {
        const std::vector<Bytes> xll = EncodeFrames(l, MakePcm(l, kFrames), c.fullCrc);
        for (const File& f : kFiles) {
            SCOPED_TRACE(std::string(c.name) + ", " + f.kind);
            std::vector<Bytes> frames = AlignedStream(l, xll, {});
            Bytes& third = frames[2];
            third[third.size() - xll[2].size() + (c.middle ? xll[2].size() / 2 : 4)] ^= 0x10;
            TempStream file(Wrap(f, l, frames), f.ext);
            const VerifyRun r = Verify(file.path());
            EXPECT_NE(r.status, 0) << r.out;
            EXPECT_TRUE(Has(r.out, "Error found in XLL for frame #3\n")) << r.out;
            // Two frames verified before the damaged one.
            EXPECT_TRUE(Has(r.out, "\nStream fails verification at frame#: 2.\n")) << r.out;
            EXPECT_FALSE(Has(r.out, "Stream passes verification")) << r.out;
        }
    }
}

} // namespace

namespace {

// Peak-bit-rate analysis of real lossless frames: with the duration taken from each lossless
// frame header, the records carry the frames' own duration even where the substream header says
// otherwise (here it claims twice the samples per frame).
TEST(LosslessStream, PeakBitRateRecordsTakeTheirDurationFromTheLosslessHeader) {
    for (const Layout& l : {kLayouts[1], kLayouts[2]}) {
        const Pcm pcm = MakePcm(l, kFrames);
        const std::vector<Bytes> xll = EncodeFrames(l, pcm);
        Layout claimed = l;
        claimed.frameLength = 2 * l.frameLength;
        const std::vector<Bytes> frames = AlignedStream(claimed, xll, {});
        TempStream file(Container(Concat(frames), kFrames, l.frameLength, unsigned(l.rate)), ".ktlhd");
        for (const bool fromXLL : {true, false}) {
            CKTLDecStream s;
            CKTLDecLLInputApps& in = s.Input();
            ASSERT_TRUE(in.KTLInitPBRBuffer(file.path().c_str(), 0, 0, false, false)) << l.name;
            ASSERT_TRUE(in.KTLReadDataPBRBuffer(0, fromXLL, false, false));
            ASSERT_EQ(in.pPBRBuffer->records.nNumRecords, int(kFrames)) << l.name;
            const double expected = double(fromXLL ? l.frameLength : claimed.frameLength) / l.rate;
            for (int i = 0; i < int(kFrames); ++i) {
                EXPECT_DOUBLE_EQ(in.pPBRBuffer->records[i].rFrameDuration, expected) << l.name << " " << i;
                EXPECT_EQ(in.pPBRBuffer->records[i].nVBRBits, int32_t(xll[size_t(i)].size() * 8)) << l.name;
            }
            EXPECT_DOUBLE_EQ(in.pPBRBuffer->rFrameDuration, expected);
        }
    }
}

} // namespace
