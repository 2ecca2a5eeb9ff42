// Low-bit-rate assets through the asset engine: frames coded here by the LBR encoder library,
// each behind its LBR stream header as the LBR component of an asset, decoded by the engine and
// held against the LBR decoder library's own output of the same frames (16-bit samples x 256,
// 24-bit samples sign-extended), the channel labels the header's mask gives, when the library
// instance is kept or made again, the header reader's statuses, and the faults of a frame.
#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "decoder/engine/DecConfig.h"
#include "decoder/engine/DecEngine.h"
#include "decoder/engine/tests/EngineAsset.h"
#include "lbr/LBRENC.h"
#include "lbr/LBRENC_Instance.h"
#include "lbr/LbrDec.h"
#include "lbr/LbrStreamHeader.h"

namespace {

using Bytes = std::vector<uint8_t>;

// Coded frames of tones (300 + 70c Hz on channel c, at 16-bit level 8000 and falling through
// zero, so that negative samples occur) and the header fields that describe them.
struct LbrFrames {
    std::vector<Bytes> frames;
    LbrStreamHeader header;
    unsigned samples = 0; // per frame and channel
};

LbrFrames Encode(int channels, uint32_t rate, uint32_t bitRate, uint32_t speakerMask, int count,
                 bool lfe = false) {
    LbrFrames out;
    LbrEncInstance* e = nullptr;
    EXPECT_EQ(LBRENC_Allocate(&e), 0);
    LbrEncParams p;
    p.channels = uint16_t(channels);
    p.sampleRate = rate;
    p.bitRateA = bitRate;
    p.flags = kLbrEncFlagPlanar | kLbrEncRateFull | (lfe ? kLbrEncFlagLfe : 0u);
    EXPECT_EQ(LBRENC_Initialize(e, &p), 0);
    const int n = int(p.dataLength) / (2 * channels);
    out.samples = unsigned(n);
    std::vector<Bytes> window{size_t(channels)};
    for (int f = 0; f < count; ++f) {
        LbrEncInputWindow view;
        for (int c = 0; c < channels; ++c) {
            window[size_t(c)].clear();
            for (int i = 0; i < 5 * n; ++i) {
                const long t = long(f - 4) * n + i;
                const double hz = (lfe && c == 3) ? 60.0 : 300.0 + 70.0 * c;
                const auto v =
                    int16_t(t < 0 ? 0 : std::lround(8000.0 * std::sin(2 * M_PI * hz * double(t) / rate)));
                window[size_t(c)].push_back(uint8_t(v & 0xFF));
                window[size_t(c)].push_back(uint8_t((v >> 8) & 0xFF));
            }
            view.data[c] = window[size_t(c)].data();
            view.bytes[c] = int32_t(window[size_t(c)].size());
        }
        Bytes frame(p.frameSize, 0);
        int32_t consumed = 0;
        EXPECT_EQ(LBRENC_EncodeFrame(e, view, LbrEncOutput{p.frameSize, frame.data()}, nullptr, &consumed),
                  0);
        out.frames.push_back(frame);
    }
    LBRENC_Free(&e);
    out.header.rateIndex = uint32_t(lbr_SampleRateIndex(rate));
    out.header.speakerMask = speakerMask;
    out.header.version = uint32_t(uint16_t(p.version));
    out.header.flags = (p.flags >> 8) & 0x3F;
    out.header.bitRateA = p.bitRateA;
    out.header.bitRateB = p.bitRateB;
    return out;
}

// The LBR component: the header, then the frame.
Bytes Component(const LbrStreamHeader& h, const Bytes& frame) {
    Bytes b(kLbrFullHeaderBytes);
    EXPECT_EQ(lbr_PackStreamHeader(h, b.data(), uint32_t(b.size())), h.headerType == 2 ? 16u : 5u);
    b.resize(h.headerType == 2 ? 16 : 5);
    b.insert(b.end(), frame.begin(), frame.end());
    return b;
}

using enginetest::DecodeRun;

DecodeRun DecodeLBR(CKTLDecEngine& e, const Bytes& component, unsigned channels, bool one2one = true,
                    unsigned rep = 0) {
    CKTLAssetHeader a = enginetest::OneComponentAsset(KTL_CODING_MODE_LBR, KTL_EXSUBSTREAM_LBR,
                                                      component.size(), channels, one2one, rep);
    // The asset states the stream's sample width, as an encode's does (flags bit 0: 24-bit).
    if (component.size() >= kLbrFullHeaderBytes && component[4] == kLbrHeaderTypeFull)
        a.nuBitResolution = (component[10] & kLbrFlag24BitInput) != 0 ? 24 : 16;
    testing::internal::CaptureStdout();
    const bool ok = e.DecodeAsset(a, component.data(), uint32_t(component.size()));
    return {ok, testing::internal::GetCapturedStdout()};
}

std::unique_ptr<CKTLDecEngine> NewEngine(bool verify = false) {
    auto e = std::make_unique<CKTLDecEngine>();
    CKTLDecConfig c;
    c.bStreamVerify = verify;
    EXPECT_TRUE(e->KTLDecodeInit(&c));
    return e;
}

// The library's own decode of frames (one instance, kept across them) with the header's
// parameters, as per-channel sample values at the stream's width.
struct LibraryDecode {
    LbrDecInstance* d = nullptr;
    LbrDecParams p;
    bool bits24 = false;
    unsigned channels = 0;
    LibraryDecode(const LbrStreamHeader& h, unsigned ch) : channels(ch) {
        EXPECT_EQ(LBRDEC_Allocate(&d), 0);
        p.nVersion = uint16_t(h.version);
        p.nChannels = uint16_t(ch);
        p.nSampleRate = lbr_SampleRates[h.rateIndex];
        p.nBitRate = h.bitRateA;
        p.nFrameBitRate = h.bitRateB;
        p.nOptions = ((h.flags & 0x3F) << 8) | kLbrDecOptNonInterleaved;
        bits24 = (h.flags & 1) != 0;
        EXPECT_EQ(LBRDEC_Initialize(d, &p), 0);
    }
    ~LibraryDecode() { LBRDEC_Free(&d); }
    std::vector<std::vector<int32_t>> Frame(const Bytes& frame) {
        const uint32_t per = p.nOutFrameBytes / channels;
        std::vector<Bytes> pcm(channels, Bytes(per));
        LbrDecBuffer out[kLbrDecMaxChannels];
        for (unsigned c = 0; c < channels; ++c)
            out[c] = {per, pcm[c].data()};
        LbrDecBuffer in{uint32_t(frame.size()), const_cast<uint8_t*>(frame.data())};
        EXPECT_EQ(LBRDEC_DecodeFrame(d, &in, out, nullptr), 0);
        std::vector<std::vector<int32_t>> v(channels);
        const unsigned w = bits24 ? 3 : 2;
        for (unsigned c = 0; c < channels; ++c)
            for (uint32_t i = 0; i + w <= per; i += w) {
                const uint8_t* s = &pcm[c][i];
                // Plain arithmetic, not shifts: the value the bytes stand for.
                long x = w == 3 ? long(s[0]) + 256L * s[1] + 65536L * s[2] : long(s[0]) + 256L * s[1];
                if (x >= (w == 3 ? 8388608L : 32768L)) x -= (w == 3 ? 16777216L : 65536L);
                v[c].push_back(int32_t(x));
            }
        return v;
    }
};

std::vector<int32_t> Samples(const CBufferAudioCh& b) {
    return {b.pnSamples, b.pnSamples + b.nNumSamples};
}

TEST(LBRAsset, HeaderReadsAsATable) {
    const Bytes full = {0x0A, 0x80, 0x19, 0x21, 0x02, 0x0C, 0x02, 0x00,
                        0x00, 0x08, 0x14, 0x11, 0xD0, 0x69, 0xC0, 0x69};
    struct Case {
        const char* name;
        Bytes bytes;
        int status;
        unsigned long pos;
        bool read; // the outputs were written
    };
    auto with = [&](size_t at, uint8_t v) {
        Bytes b = full;
        b[at] = v;
        return b;
    };
    const Case cases[] = {
        {"full", full, 0, 16, true},
        {"type 1, five bytes", {0x0A, 0x80, 0x19, 0x21, 0x01}, 0, 5, false},
        {"type 0", {0x0A, 0x80, 0x19, 0x21, 0x00, 0x55}, 0, 5, false},
        {"three bytes", {0x0A, 0x80, 0x19}, -1, 0, false},
        {"sync only", {0x0A, 0x80, 0x19, 0x21}, -1, 4, false},
        {"bad sync", with(3, 0x20), -7, 4, false},
        {"type 2 cut", Bytes(full.begin(), full.begin() + 15), -1, 5, false},
        {"type 3", with(4, 3), -1, 5, false},
        {"index 16", with(5, 16), -5, 16, false},
    };
    for (const Case& c : cases) {
        CDecXLBREngine x;
        uint16_t version = 7, mask = 7;
        unsigned long rate = 7, a = 7, b = 7, options = 7, pos = 99;
        EXPECT_EQ(x.ReadLBRHeader(c.bytes.data(), c.bytes.size(), version, mask, rate, a, b, options, pos),
                  c.status)
            << c.name;
        EXPECT_EQ(pos, c.pos) << c.name;
        if (c.read) {
            EXPECT_EQ(rate, 48000u);
            EXPECT_EQ(mask, 2u);
            EXPECT_EQ(version, 0x800u);
            EXPECT_EQ(options, 0x1400u);
            EXPECT_EQ(a, 0x169D0u); // 92624: low nibble of byte 11 above bytes 12-13
            EXPECT_EQ(b, 0x169C0u); // high nibble above bytes 14-15
        } else if (c.status == -5) {
            EXPECT_EQ(rate, 256000u);
        } else {
            EXPECT_EQ(version, 7u) << c.name;
            EXPECT_EQ(rate, 7u) << c.name;
            EXPECT_EQ(a, 7u) << c.name;
        }
    }
}

// 16-bit output arrives as sample x 256, 24-bit output sign-extended; stereo labelled L and R.
TEST(LBRAsset, PcmIsTheLibraryOutputAtTheTwentyFourBitScale) {
    LbrFrames s = Encode(2, 48000, 96000, 0x2, 4);
    for (bool bits24 : {false, true}) {
        SCOPED_TRACE(bits24);
        LbrStreamHeader h = s.header;
        if (bits24) h.flags |= kLbrFlag24BitInput;
        auto e = NewEngine();
        LibraryDecode ref(h, 2);
        bool negative = false;
        for (size_t f = 0; f < s.frames.size(); ++f) {
            const DecodeRun r = DecodeLBR(*e, Component(h, s.frames[f]), 2);
            ASSERT_TRUE(r.ok) << r.text;
            const auto want = ref.Frame(s.frames[f]);
            const CDecLossyEngine& lossy = *e->m_pLossyEngine;
            for (unsigned c = 0; c < 2; ++c) {
                const CBufferAudioCh& b = lossy.m_DecBuffer[c];
                unsigned mask = 0;
                ASSERT_TRUE(b.GetChMask(mask));
                EXPECT_EQ(mask, c == 0 ? 2u : 4u);
                EXPECT_EQ(b.nNumSamples, s.samples);
                EXPECT_EQ(b.nSampleRate, 48000);
                EXPECT_EQ(b.nBitWidth, bits24 ? 24 : 16);
                std::vector<int32_t> expect = want[c];
                for (int32_t& x : expect) {
                    if (!bits24) x *= 256;
                    negative = negative || x < -1000;
                }
                EXPECT_EQ(Samples(b), expect) << "frame " << f << " channel " << c;
            }
        }
        EXPECT_TRUE(negative);
        EXPECT_EQ(e->m_pLBREngine->GetTotalNumChannels(), 2u);
    }
}

// In 512-sample sub-frame mode at 48 kHz a 4096-sample frame (sub-frames of 256) lasts 8 calls,
// each delivering 512 samples from two sub-frames; the blocks in order are the frame's PCM.
TEST(LBRAsset, SubFrameModeDeliversBlocksOfTwoSubFrames) {
    const LbrFrames s = Encode(2, 48000, 96000, 0x2, 2);
    ASSERT_EQ(s.samples, 4096u);
    auto e = NewEngine();
    e->m_pLossyEngine->SetDecodeMode(DECMODE_512_SUBFRAME, true);
    LibraryDecode ref(s.header, 2);
    for (size_t f = 0; f < s.frames.size(); ++f) {
        const auto want = ref.Frame(s.frames[f]);
        std::vector<std::vector<int32_t>> got(2);
        for (unsigned call = 0; call < 8; ++call) {
            const DecodeRun r = DecodeLBR(*e, Component(s.header, s.frames[f]), 2);
            ASSERT_TRUE(r.ok) << r.text;
            EXPECT_EQ(e->m_pLBREngine->m_nPendingSamples, 4096u - 512u * (call + 1));
            for (unsigned c = 0; c < 2; ++c) {
                const CBufferAudioCh& b = e->m_pLossyEngine->m_DecBuffer[c];
                ASSERT_EQ(b.nNumSamples, 512u);
                got[c].insert(got[c].end(), b.pnSamples, b.pnSamples + 512);
            }
        }
        EXPECT_EQ(e->m_pLBREngine->m_nFrameCount, f + 1); // one frame read per 8 calls
        for (unsigned c = 0; c < 2; ++c) {
            std::vector<int32_t> expect = want[c];
            for (int32_t& x : expect)
                x *= 256;
            EXPECT_EQ(got[c], expect) << "frame " << f << " channel " << c;
        }
    }
}

// Frame 2's header changed alone: a changed mask or second bit rate keeps the instance (the
// frame continues the decode); a changed width or first bit rate makes a new one (the frame
// decodes as a first frame).
TEST(LBRAsset, MaskOrSecondRateChangedAloneKeepsTheInstance) {
    const LbrFrames s = Encode(1, 48000, 64000, 0x1, 4);
    struct Case {
        const char* name;
        std::function<void(LbrStreamHeader&)> change;
        bool keeps;
        unsigned label; // channel mask of frame 2
    };
    const Case cases[] = {
        {"mask C to Cs", [](LbrStreamHeader& h) { h.speakerMask = 0x10; }, true, 0x40},
        {"second bit rate", [](LbrStreamHeader& h) { h.bitRateB -= 800; }, true, 0x1},
        {"first bit rate", [](LbrStreamHeader& h) { h.bitRateA -= 800; }, false, 0x1},
        {"width", [](LbrStreamHeader& h) { h.flags |= kLbrFlag24BitInput; }, false, 0x1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        auto e = NewEngine();
        LibraryDecode continuous(s.header, 1);
        LbrStreamHeader changed = s.header;
        c.change(changed);
        for (size_t f = 0; f < 3; ++f) {
            const bool last = f == 2;
            const DecodeRun r = DecodeLBR(*e, Component(last ? changed : s.header, s.frames[f]), 1);
            ASSERT_TRUE(r.ok) << r.text;
            std::vector<int32_t> want = continuous.Frame(s.frames[f])[0];
            if (last && !c.keeps) want = LibraryDecode(changed, 1).Frame(s.frames[f])[0];
            const bool scale = !last || (changed.flags & kLbrFlag24BitInput) == 0;
            if (scale)
                for (int32_t& x : want)
                    x *= 256;
            const CBufferAudioCh& b = e->m_pLossyEngine->m_DecBuffer[0];
            EXPECT_EQ(Samples(b), want) << "frame " << f;
            if (last) {
                unsigned mask = 0;
                EXPECT_TRUE(b.GetChMask(mask));
                EXPECT_EQ(mask, c.label);
            }
        }
    }
}

// A matrix-surround asset (no channel-to-speaker mapping, representation 2) labels its pair
// L and R with the Lt/Rt flag and is arrangement 4; a layout with side surrounds (Lss Rss) and no
// Ls Rs maps them into the surround places of the core order.
TEST(LBRAsset, LtRtPairAndSideSurrounds) {
    {
        const LbrFrames s = Encode(2, 48000, 96000, 0x2, 1);
        auto e = NewEngine();
        const DecodeRun r = DecodeLBR(*e, Component(s.header, s.frames[0]), 2, false, 2);
        ASSERT_TRUE(r.ok) << r.text;
        for (unsigned c = 0; c < 2; ++c) {
            const CBufferAudioCh& b = e->m_pLossyEngine->m_DecBuffer[c];
            unsigned mask = 0;
            ASSERT_TRUE(b.GetChMask(mask));
            EXPECT_EQ(mask, c == 0 ? 2u : 4u);
            EXPECT_TRUE(b.GetLtRtFlag());
        }
        unsigned amode = 0;
        ASSERT_TRUE(e->m_pLBREngine->DeriveAMODE(amode));
        EXPECT_EQ(amode, 4u);
    }
    {
        // Speaker-activity bits 1 (L R) and 11 (Lss Rss).
        const LbrFrames s = Encode(4, 48000, 192000, 0x802, 1);
        auto e = NewEngine();
        const DecodeRun r = DecodeLBR(*e, Component(s.header, s.frames[0]), 4);
        ASSERT_TRUE(r.ok) << r.text;
        const unsigned labels[4] = {0x2, 0x4, 0x200, 0x400};
        for (unsigned c = 0; c < 4; ++c) {
            unsigned mask = 0;
            ASSERT_TRUE(e->m_pLossyEngine->m_DecBuffer[c].GetChMask(mask));
            EXPECT_EQ(mask, labels[c]) << c;
        }
        const CDecXLBREngine& x = *e->m_pLBREngine;
        EXPECT_TRUE(x.HasAltSrrd());
        unsigned amode = 0;
        ASSERT_TRUE(x.DeriveAMODE(amode));
        EXPECT_EQ(amode, 8u); // two fronts, two surrounds
        // Core order C L R Ls Rs: no centre, the side pair in the surround places.
        EXPECT_EQ(std::vector<int>(e->nLBRChMap, e->nLBRChMap + 4), (std::vector<int>{0, 1, 2, 3}));
        EXPECT_EQ(e->nLBRLFEChIndex, -1);
    }
}

// Faults of a frame: a false result, muted buffers, the text where the decoder has one, and
// nothing thrown.
TEST(LBRAsset, FaultsFailTheFrameWithTheirText) {
    const LbrFrames s = Encode(2, 48000, 96000, 0x2, 2);
    const Bytes good = Component(s.header, s.frames[0]);
    struct Case {
        const char* name;
        std::function<Bytes()> make;
        bool verify;
        bool ok;
        const char* text; // null: silent
    };
    const Case cases[] = {
        {"index 16",
         [&] {
             Bytes b = good;
             b[5] = 16;
             return b;
         },
         false, false, nullptr},
        {"bad sync",
         [&] {
             Bytes b = good;
             b[0] = 0x0B;
             return b;
         },
         false, false, nullptr},
        {"short header first",
         [&] {
             LbrStreamHeader h = s.header;
             h.headerType = kLbrHeaderTypeShort;
             return Component(h, s.frames[0]);
         },
         false, false, "initializing LBR decoder: "},
        {"cut frame", [&] { return Bytes(good.begin(), good.end() - 40); }, false, false, nullptr},
        {"flipped byte, verify",
         [&] {
             Bytes b = good;
             b[16 + 200] ^= 0x5A;
             return b;
         },
         true, false, "\nChecksum failure at frame 1.\n"},
        {"flipped byte, decode",
         [&] {
             Bytes b = good;
             b[16 + 200] ^= 0x5A;
             return b;
         },
         false, true, "\nChecksum failure at frame 1.\n"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        auto e = NewEngine(c.verify);
        DecodeRun r{};
        EXPECT_NO_THROW(r = DecodeLBR(*e, c.make(), 2));
        EXPECT_EQ(r.ok, c.ok) << r.text;
        if (c.text != nullptr) {
            EXPECT_NE(r.text.find(c.text), std::string::npos) << r.text;
        } else {
            EXPECT_EQ(r.text.find("LBR decoder"), std::string::npos) << r.text;
        }
        if (!c.ok) {
            const CBufferAudioCh& b = e->m_pLossyEngine->m_DecBuffer[0];
            for (uint32_t i = 0; b.pnSamples != nullptr && i < b.nNumSamples; ++i)
                ASSERT_EQ(b.pnSamples[i], 0);
        }
        // The engine decodes the next intact frame after any of these.
        const DecodeRun next = DecodeLBR(*e, Component(s.header, s.frames[0]), 2);
        EXPECT_TRUE(next.ok) << next.text;
    }
}

// 5.1 to stereo in the PCM domain: source arrangement 9 (C L R Ls Rs) plus the LFE, rows of the
// LBR down-mix table for target 2 (C 0.7078, L 1, Ls 0.7078 into L; C, R, Rs into R), the LFE at
// 0.7078 into both, every coefficient then at -6 dB (the LFE is mixed in). Checked against the
// same frames decoded without a down-mix by a second engine.
TEST(LBRAsset, FiveOneDownMixesToStereoByTheLBRTable) {
    const LbrFrames s = Encode(6, 48000, 256000, 0xF, 2, true);
    auto plain = NewEngine();
    auto mixed = NewEngine();
    KTLDecDownMixSettings d;
    d.nDwnMixAMODE = 2;
    mixed->ResetDownMixConfig(d);
    const int64_t lfe = (int64_t(32768) * 5937457 + (int64_t(1) << 22)) >> 23; // 0.7078, Q15
    // [output][input], inputs C L R Ls Rs LFE, before the -6 dB level.
    const int64_t table[2][6] = {{23193, 32768, 0, 23193, 0, lfe}, {23193, 0, 32768, 0, 23193, lfe}};
    // Decoded buffers of the LBR order L R C LFE Ls Rs for the inputs C L R Ls Rs LFE.
    const int buffer[6] = {2, 0, 1, 4, 5, 3};
    for (size_t f = 0; f < s.frames.size(); ++f) {
        const Bytes c = Component(s.header, s.frames[f]);
        ASSERT_TRUE(DecodeLBR(*plain, c, 6).ok);
        const DecodeRun r = DecodeLBR(*mixed, c, 6);
        ASSERT_TRUE(r.ok) << r.text;
        EXPECT_TRUE(mixed->bDwnMixActive);
        CDecLossyEngine& out = *mixed->m_pLossyEngine;
        const CDecLossyEngine& in = *plain->m_pLossyEngine;
        for (int o = 0; o < 2; ++o) {
            CBufferAudioCh* b = out.GetAudioBufferByChMask(o == 0 ? 2u : 4u);
            ASSERT_NE(b, nullptr);
            double worst = 0;
            for (uint32_t i = 0; i < s.samples; ++i) {
                double want = 0;
                for (int j = 0; j < 6; ++j) {
                    const int64_t k = (table[o][j] * 16384 + (1 << 14)) >> 15;
                    want += double(k) * in.m_DecBuffer[buffer[j]].pnSamples[i] / 32768.0;
                }
                worst = std::max(worst, std::fabs(b->pnSamples[i] - want));
            }
            EXPECT_LT(worst, 4.0) << "frame " << f << " output " << o; // per-term rounding
        }
    }
}

// Down-mix set-ups the decoder cannot make print their text and fail the frame.
TEST(LBRAsset, DownMixSetUpFaultsPrintTheirTextAndFailTheFrame) {
    const LbrFrames mono = Encode(1, 48000, 64000, 0x1, 1);
    const LbrFrames stereo = Encode(2, 48000, 96000, 0x2, 1);
    const LbrFrames fiveOne = Encode(6, 48000, 256000, 0xF, 1, true);
    struct Case {
        const char* name;
        const LbrFrames* s;
        unsigned channels;
        int target;
        bool ltrt;
        const char* text;
    };
    const Case cases[] = {
        {"Lt/Rt from stereo to mono", &stereo, 2, 0, true,
         "Lt/Rt down-mix mode is not supported for this channel layout !"},
        {"LFE into target 1", &fiveOne, 6, 1, false, "The DwnMixAMODE=1 is not a valid down-mix mode !\n"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        auto e = NewEngine();
        KTLDecDownMixSettings d;
        d.nDwnMixAMODE = c.target;
        d.bLtRtDwnMix = c.ltrt;
        e->ResetDownMixConfig(d);
        DecodeRun r{};
        EXPECT_NO_THROW(r = DecodeLBR(*e, Component(c.s->header, c.s->frames[0]), c.channels));
        EXPECT_FALSE(r.ok);
        EXPECT_NE(r.text.find(c.text), std::string::npos) << r.text;
    }
    // A mono asset with no down-mix to make decodes.
    auto e = NewEngine();
    KTLDecDownMixSettings d;
    d.nDwnMixAMODE = 0;
    e->ResetDownMixConfig(d);
    const DecodeRun m = DecodeLBR(*e, Component(mono.header, mono.frames[0]), 1);
    EXPECT_TRUE(m.ok) << m.text;
}

} // namespace
