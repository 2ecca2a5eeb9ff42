// Lossless-only assets whose channels are not mapped one to one to speakers: how the decoded
// buffers are described. Mixing/replacement channels carry their mix channel index, a
// matrix-surround pair becomes L and R with the Lt/Rt flag, a sound field not rendered to
// speakers keeps its coded channels by mix index, and rendering it (not built) fails by name.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <string>
#include <vector>

#include "decoder/engine/DecEngine.h"
#include "decoder/engine/tests/EngineAsset.h"
#include "lossless/tests/LLFrameWriter.h"
#include "streamformat/SubStrmConv.h"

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
        unsigned kind;       // KTL_CHTYPE_* of both buffers
        uint32_t masks[2];   // with KTL_CHTYPE_CHMASK
        bool ltrt;
    };
    const Case cases[] = {
        {0, false, true, KTL_CHTYPE_MIXCH, {0, 0}, false},
        {2, false, true, KTL_CHTYPE_CHMASK, {KTL_CH_L, KTL_CH_R}, true},
        {1, false, true, KTL_CHTYPE_MIXCH, {0, 0}, false},
        {1, true, false, 0, {0, 0}, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << "type " << c.type << " speaker out " << c.spkrOut);
        CKTLDecEngine e;
        e.m_pLossLessEngine->m_bSpkrOutSelect = c.spkrOut;
        const enginetest::DecodeRun run = enginetest::DecodeXLL(e, bytes.data(), bytes.size(), 2, false, c.type);
        const bool ok = run.ok;
        const std::string& text = run.text;
        ASSERT_EQ(ok, c.ok) << text;
        if (!ok) {
            EXPECT_NE(text.find("rendering the sound field to speakers"), std::string::npos) << text;
            continue;
        }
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

}  // namespace
