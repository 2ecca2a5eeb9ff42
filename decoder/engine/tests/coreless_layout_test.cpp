// Lossless-only assets whose channels are not mapped one to one to speakers: how the decoded
// buffers are described. Mixing/replacement channels carry their mix channel index, a
// matrix-surround pair becomes L and R with the Lt/Rt flag, a sound field not rendered to
// speakers keeps its coded channels by mix index, and one rendered to speakers gives the speaker
// feeds of its configuration.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <string>
#include <vector>

#include "decoder/engine/DecEngine.h"
#include "decoder/engine/tests/EngineAsset.h"
#include "streamformat/SubStrmConv.h"
#include "testsupport/LLFrameWriter.h"

namespace {

constexpr size_t kN = 64;

TEST(CorelessLayout, BuffersAreDescribedByRepresentationType) {
    std::vector<std::vector<int32_t>> pcm(2, std::vector<int32_t>(kN));
    for (size_t i = 0; i < kN; ++i) {
        pcm[0][i] = int32_t(std::lround(2e5 * std::sin(0.05 * double(i))));
        pcm[1][i] = int32_t(i * 1000) - 30000;
    }
    llw::Frame f;
    f.oneToOne = false;
    f.sets = {llw::MakeSet(48000, 24, 0, pcm, 1)};
    // One sound-field configuration (needed by sound-field assets): both channels to L and R.
    llw::SoundField sf;
    sf.activeMask = 0x3;
    sf.speakerMask = 0x6;
    sf.speakers = 2;
    sf.coeffs = {64, 0, 0, 64};
    f.sets[0].soundFields = {sf};
    const llw::Bytes bytes = llw::Write(f);
    struct Case {
        unsigned type;
        bool spkrOut, ok;
        unsigned kind;     // KTL_CHTYPE_* of both buffers
        uint32_t masks[2]; // with KTL_CHTYPE_CHMASK
        bool ltrt;
    };
    const Case cases[] = {
        {0, false, true, KTL_CHTYPE_MIXCH, {0, 0}, false},
        {2, false, true, KTL_CHTYPE_CHMASK, {KTL_CH_L, KTL_CH_R}, true},
        {1, false, true, KTL_CHTYPE_MIXCH, {0, 0}, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << "type " << c.type << " speaker out " << c.spkrOut);
        CKTLDecEngine e;
        e.m_pLossLessEngine->m_bSpkrOutSelect = c.spkrOut;
        const enginetest::DecodeRun run =
            enginetest::DecodeXLL(e, bytes.data(), bytes.size(), 2, false, c.type);
        const bool ok = run.ok;
        const std::string& text = run.text;
        ASSERT_EQ(ok, c.ok) << text;
        for (unsigned ch = 0; ch < 2; ++ch) {
            const CBufferAudioCh& b = e.m_pLossyEngine->m_DecBuffer[ch];
            EXPECT_EQ(b.nChTypeEnabled, c.kind) << ch;
            unsigned index = 99, mask = 0;
            if (c.kind == KTL_CHTYPE_MIXCH) {
                ASSERT_TRUE(b.GetMixChIndex(index));
                EXPECT_EQ(index, ch);
            } else {
                ASSERT_TRUE(b.GetChMask(mask));
                EXPECT_EQ(mask, c.masks[ch]);
            }
            EXPECT_EQ(b.GetLtRtFlag(), c.ltrt) << ch;
            EXPECT_EQ(std::vector<int32_t>(b.pnSamples, b.pnSamples + b.nNumSamples), pcm[ch]) << ch;
        }
    }
}

// Speaker feed of one speaker from the coded channels, computed plainly: coefficients of width w
// are signed (above 2^(w-1) they stand for b - 2^w) with 2^(w-4) as unity, samples are taken
// to the 24-bit scale, and the sum is rounded to the nearest (halves up).
std::vector<int32_t> Feed(const std::vector<std::vector<int32_t>>& pcm, const std::vector<uint32_t>& coeffs,
                          unsigned w, unsigned bits) {
    std::vector<int32_t> out(pcm[0].size());
    for (size_t k = 0; k < out.size(); ++k) {
        int64_t sum = 0;
        for (size_t c = 0; c < pcm.size(); ++c) {
            const int64_t b = coeffs[c];
            const int64_t signedCoeff = b > (int64_t(1) << (w - 1)) ? b - (int64_t(1) << w) : b;
            sum += signedCoeff * pcm[c][k] * (int64_t(1) << (24 - bits));
        }
        const int64_t unity = int64_t(1) << (w - 4);
        const int64_t num = sum + unity / 2;
        out[k] = int32_t(num >= 0 ? num / unity : -((-num + unity - 1) / unity));
    }
    return out;
}

TEST(CorelessLayout, SoundFieldIsRenderedToTheSelectedSpeakers) {
    struct Case {
        const char* name;
        unsigned channels, bits, width;
        std::vector<llw::SoundField> configs;
        unsigned request; // speaker-out channel mask asked for (0: none)
        size_t chosen;    // the configuration expected
    };
    const auto cfg = [](unsigned channels, unsigned mask, unsigned width, unsigned seed) {
        llw::SoundField sf;
        sf.activeMask = (1u << channels) - 1;
        sf.speakerMask = mask;
        sf.speakers = unsigned(__builtin_popcount(mask));
        for (unsigned s = 0; s < sf.speakers; ++s)
            for (unsigned c = 0; c < channels; ++c)
                sf.coeffs.push_back(((s * 7 + c * 13 + seed) * 37) % (1u << width));
        return sf;
    };
    const Case cases[] = {
        {"two channels to stereo, unity and negative", 2, 24, 8, {}, 0, 0},
        {"three channels to 5.1", 3, 24, 10, {cfg(3, 0x3F, 10, 1)}, 0, 0},
        {"three 16-bit channels to stereo", 3, 16, 12, {cfg(3, 0x06, 12, 2)}, 0, 0},
        {"requested 5.1 of two configurations",
         3,
         24,
         10,
         {cfg(3, 0x06, 10, 3), cfg(3, 0x3F, 10, 4)},
         0x3F,
         1},
    };
    for (Case c : cases) {
        SCOPED_TRACE(c.name);
        if (c.configs.empty()) {
            llw::SoundField sf;
            sf.activeMask = 0x3;
            sf.speakerMask = 0x6;
            sf.speakers = 2;
            sf.coeffs = {16, 256 - 8, 200, 16}; // L = x0 - x1 / 2, R = -3.5 x0 + x1 (width 8)
            c.configs = {sf};
        }
        std::vector<std::vector<int32_t>> pcm(c.channels, std::vector<int32_t>(kN));
        // Gains reach 8 on three channels: the feeds stay inside 24 bits, clear of the output limiter.
        const double peak = c.bits == 16 ? 1200.0 : 3e5;
        for (unsigned ch = 0; ch < c.channels; ++ch)
            for (size_t i = 0; i < kN; ++i)
                pcm[ch][i] = int32_t(std::lround(peak * std::sin(0.04 * double((ch + 1) * i) + ch)));
        llw::Frame f;
        f.oneToOne = false;
        f.sets = {llw::MakeSet(48000, c.bits, 0, pcm, 1)};
        f.sets[0].soundFields = c.configs;
        f.sets[0].coeffWidth = c.width;
        const llw::Bytes bytes = llw::Write(f);
        CKTLDecEngine e;
        e.m_pLossLessEngine->m_bSpkrOutSelect = true;
        e.m_pLossLessEngine->m_nuSpkrOutChMask = c.request;
        const enginetest::DecodeRun run =
            enginetest::DecodeXLL(e, bytes.data(), bytes.size(), c.channels, false, 1);
        ASSERT_TRUE(run.ok) << run.text;
        const llw::SoundField& sf = c.configs[c.chosen];
        ASSERT_EQ(e.m_pLossLessEngine->GetTotalNumChannels(true, -1), sf.speakers);
        unsigned remaining = sf.speakerMask;
        for (unsigned s = 0; s < sf.speakers; ++s) {
            const CBufferAudioCh& b = e.m_pLossyEngine->m_DecBuffer[s];
            const std::vector<uint32_t> row(sf.coeffs.begin() + s * c.channels,
                                            sf.coeffs.begin() + (s + 1) * c.channels);
            EXPECT_EQ(std::vector<int32_t>(b.pnSamples, b.pnSamples + b.nNumSamples),
                      Feed(pcm, row, c.width, c.bits))
                << "speaker " << s;
            EXPECT_EQ(b.nBitWidth, 24);
            unsigned mask = 0;
            ASSERT_TRUE(b.GetChMask(mask));
            EXPECT_EQ(mask, remaining & (0u - remaining)) << "speaker " << s; // the speakers in mask order
            remaining &= remaining - 1;
        }
    }
}

} // namespace
