// Speaker positions of lossless channels whose sets carry no channel mask: a set mapped one to
// one answers with its own channel's three position values, a set that is not with those of the
// speaker of its selected sound-field configuration; a channel mask, a speaker-mask
// configuration, an index out of range or a missing configuration answer no.
#include <gtest/gtest.h>

#include <vector>

#include "lossless/DecLossLessEngine.h"
#include "lossless/LLChSetDecoder.h"
#include "streamformat/AssetHeader.h"

namespace {

struct Positions {
    bool found;
    int a, b, c;
};

TEST(LosslessSpeakerConfig, PositionsOfChannelsWithoutAChannelMask) {
    struct Case {
        const char* name;
        bool oneToOne;
        bool chMask;          // the set (one to one) carries a channel mask
        bool speakerMaskMode; // the selected configuration gives its speakers by mask
        unsigned selected;    // the selected configuration
        int index;
        Positions want;
    };
    const Case cases[] = {
        {"one to one, channel 1", true, false, false, 0, 1, {true, 30, -4, 250}},
        {"one to one, last channel", true, false, false, 0, 2, {true, -110, 0, 180}},
        {"one to one, past the channels", true, false, false, 0, 3, {false, 0, 0, 0}},
        {"one to one, negative index", true, false, false, 0, -1, {false, 0, 0, 0}},
        {"one to one with a channel mask", true, true, false, 0, 0, {false, 0, 0, 0}},
        {"sound field, speaker 0 of configuration 1", false, false, false, 1, 0, {true, 45, 10, 300}},
        {"sound field, speaker 1 of configuration 1", false, false, false, 1, 1, {true, -45, 10, 300}},
        {"sound field, past the speakers", false, false, false, 1, 2, {false, 0, 0, 0}},
        {"sound field by speaker mask", false, false, true, 1, 0, {false, 0, 0, 0}},
        {"sound field, no such configuration", false, false, false, 2, 0, {false, 0, 0, 0}},
    };
    for (const Case& k : cases) {
        SCOPED_TRACE(k.name);
        CKTLAssetHeader asset;
        asset.bOne2OneMapChannels2Speakers = k.oneToOne;
        CDecLossLessEngine engine;
        engine.m_pAssetHdr = &asset;
        CKTLLLChSetDecoder set;
        set.m_pEngine = &engine;
        set.m_nNumChannels = 3;
        set.m_bChMaskEnabled = k.chMask;
        set.m_nChMask = k.chMask ? 0x7u : 0u;
        set.m_SpkrPositions = {{{0, 0, 200}}, {{30, -4, 250}}, {{-110, 0, 180}}};
        set.m_SndFieldCfgs.resize(2);
        set.m_SndFieldCfgs[1].nNumSpeakers = 2;
        set.m_SndFieldCfgs[1].bSpkrMaskMode = k.speakerMaskMode;
        set.m_SndFieldCfgs[1].pSpkrEntries = {{{45, 10, 300}}, {{-45, 10, 300}}};
        set.m_nSelectedSndFieldCfg = k.selected;
        Positions got{false, 0, 0, 0};
        got.found = set.GetChSpeakerConfig(k.index, got.a, got.b, got.c);
        EXPECT_EQ(got.found, k.want.found);
        if (got.found && k.want.found) {
            EXPECT_EQ(got.a, k.want.a);
            EXPECT_EQ(got.b, k.want.b);
            EXPECT_EQ(got.c, k.want.c);
        }
    }
}

} // namespace
