// The AAF mix-scaling module: automation values written into the block metadata (and a scaled
// copy made from them against one computed independently), the fade curve, the one-time report
// of positive gains, and the refused set-ups.
#include <gtest/gtest.h>

#include <cmath>
#include <string>
#include <vector>

#include "graph/KtlAAFFile.h"
#include "graph/ModuleFactory.h"
#include "graph/tests/chain_rig.h"
#include "testsupport/pcm_test_util.h"

using namespace graphtest;

namespace {

// One automation slot: (position, gain dB) points.
using Slot = std::vector<std::pair<uint64_t, double>>;

// Builds the text form: a header line, the rate code, then a "slot" line before each slot's
// points, one "position gain" pair per line. Gains keep four decimals, which represents the test
// slots exactly.
std::string automationText(int rate, const std::vector<Slot>& slots) {
    std::string t = "KTL-AUTOMATION 1\nrate " + std::to_string(rate) + "\n";
    for (const Slot& s : slots) {
        t += "slot\n";
        for (const auto& [pos, db] : s) {
            char line[64];
            std::snprintf(line, sizeof line, "%llu %.4f\n", (unsigned long long)pos, db);
            t += line;
        }
    }
    return t;
}

std::string writeAutomation(const TempDir& dir, const std::string& name, int rate,
                            const std::vector<Slot>& slots) {
    const std::string text = automationText(rate, slots);
    writeFile(dir.file(name), std::vector<uint8_t>(text.begin(), text.end()));
    return dir.file(name);
}

// The slot's gain at a position, by plain linear interpolation between its points.
double gainAt(const Slot& s, uint64_t pos) {
    // Outside its points a slot holds its end values. The slot must have at least one point, with
    // positions strictly ascending, or the division below could be by zero.
    if (pos <= s.front().first) return s.front().second;
    for (size_t i = 1; i < s.size(); ++i) {
        if (pos <= s[i].first) {
            // With t0 = 0, slot 1 at position 20000 gives t = 20000 / 40000 = 0.5 and so -1 + (-8
            // x 0.5) = -5 dB.
            const double t = double(pos - s[i - 1].first) / double(s[i].first - s[i - 1].first);
            return s[i - 1].second + (s[i].second - s[i - 1].second) * t;
        }
    }
    return s.back().second;
}

// Eight slots with different shapes (gains in dB; slot 5 turns positive).
std::vector<Slot> eightSlots(uint64_t t0) {
    // Slot 5 climbs 3 dB over 48000 samples from -1 dB, so it crosses 0 dB 16000 samples after t0.
    // The other slots never exceed 0 dB.
    return {
        {{t0, 0.0}},
        {{t0, -1.0}, {t0 + 40000, -9.0}},
        {{t0 + 10000, -3.0}, {t0 + 20000, -12.0}, {t0 + 30000, -3.0}},
        {{t0, -6.0}, {t0 + 25000, 0.0}, {t0 + 48000, -20.0}},
        {{t0, -2.5}},
        {{t0, -1.0}, {t0 + 48000, 2.0}},
        {{t0, -0.5}, {t0 + 5000, -4.0}},
        {{t0, -10.0}, {t0 + 48000, -30.0}},
    };
}

// Takes the init record by value, so the test's own copy stays unchanged. On failure the result is
// null and rc holds the error; on success the test must release the module with moduleObjDestroy.
KtlModule* makeAAF(KtlAAFFileInit init, int32_t& rc) {
    KtlModule* m = nullptr;
    rc = moduleObjCreate(13000, m, &init, nullptr);
    return m;
}

TEST(AAFFile, SingleSlotScalesEveryPrimaryChannelAsTheFileSays) {
    TempDir dir;
    // A nonzero start shows that automation is looked up by timeline position and not by offset
    // into the audio file.
    const uint64_t t0 = 96000; // the files' timeline start
    const auto slots = eightSlots(t0);
    ASSERT_TRUE(makeSoxFile(dir, "in.wav", 48000, 16, 2, 48000));
    ChainRig rig({dir.file("in.wav")}, t0, 2, 1000);
    ASSERT_EQ(rig.createRc, 0);
    KtlAAFFileInit init;
    init.scaleFlags = 1;
    // The rate written into the file must equal tcRateCode below, otherwise creation fails with a
    // rate-mismatch error.
    init.aafPath = writeAutomation(dir, "mix.auto", 3, slots);
    init.tcRateCode = 3;
    // In mode 1 a single slot index drives all six primary scales.
    init.prmScaleSlots = {3};
    int32_t rc = 0;
    KtlModule* aaf = makeAAF(init, rc);
    ASSERT_EQ(rc, 0);
    ASSERT_EQ(rig.run({aaf}), 0);
    ASSERT_EQ(rig.sink->seen.size(), 48u);
    for (size_t b = 0; b < rig.sink->seen.size(); ++b) {
        const SeenBlock& s = rig.sink->seen[b];
        const uint64_t pos = t0 + b * 1000;
        ASSERT_EQ(s.md.position, pos);
        EXPECT_EQ(s.md.flags, KTL_META_PRM_SCALES) << b;
        // The metadata holds attenuation, so the sign is reversed. Block 5 lies 5000 samples in:
        // the gain is -6 + 6 x 0.2 = -4.8 dB and the expected scale is 4.8.
        const double expectDb = -gainAt(slots[3], pos);
        for (int c = 0; c < 6; ++c)
            EXPECT_NEAR(s.md.prmScale[c], expectDb, 1e-4) << b << " " << c;
        for (int c = 0; c < 5; ++c)
            EXPECT_EQ(s.md.mixCoeff[c], -1.0f);
        // The scaled copy the stamped attenuation gives equals one made from the generator's samples
        // and the independently interpolated gain.
        const double fromMd = std::pow(10.0, -double(s.md.prmScale[0]) / 20.0);
        const double indep = std::pow(10.0, gainAt(slots[3], pos) / 20.0);
        for (uint32_t ch = 0; ch < 2; ++ch) {
            for (uint32_t i = 0; i < s.size; ++i) {
                // The samples must arrive exactly as generated: the module only stamps metadata,
                // and the scaling is worked out here from the stamp.
                ASSERT_EQ(s.samples[ch][i], genSample(ch, b * 1000 + i, 16));
                ASSERT_NEAR(s.samples[ch][i] * fromMd, genSample(ch, b * 1000 + i, 16) * indep, 0.01)
                    << b << " " << i;
            }
        }
    }
    EXPECT_TRUE(rig.messages.empty()); // no positive gain in slot 3
    moduleObjDestroy(aaf);
}

TEST(AAFFile, MultipleSlotsAndMixCoefficientsWithOnePositiveGainReport) {
    TempDir dir;
    const uint64_t t0 = 0;
    const auto slots = eightSlots(t0);
    ASSERT_TRUE(makeSoxFile(dir, "in.wav", 48000, 24, 1, 48000));
    ChainRig rig({dir.file("in.wav")}, t0, 1, 4096, 2432);
    ASSERT_EQ(rig.createRc, 0);
    KtlAAFFileInit init;
    // Mode 2 takes one slot per primary channel, six in all; flag 8 adds the five mix
    // coefficients, each with its own slot.
    init.scaleFlags = 2 | 8;
    init.aafPath = writeAutomation(dir, "mix.auto", 7, slots);
    init.tcRateCode = 7;
    init.prmScaleSlots = {0, 1, 2, 3, 5, 7};
    init.mixCoeffSlots = {6, 5, 4, 2, 1};
    int32_t rc = 0;
    KtlModule* aaf = makeAAF(init, rc);
    ASSERT_EQ(rc, 0);
    ASSERT_EQ(rig.run({aaf}), 0);
    // Eleven full blocks cover 45056 samples and a twelfth carries the remaining 2944.
    ASSERT_EQ(rig.sink->seen.size(), 12u); // 48,000 samples in blocks of 4,096
    int clamped = 0;
    for (size_t b = 0; b < rig.sink->seen.size(); ++b) {
        const SeenBlock& s = rig.sink->seen[b];
        const uint64_t pos = b * 4096;
        EXPECT_EQ(s.md.flags, KTL_META_PRM_SCALES | KTL_META_MIX_COEFFS);
        for (int c = 0; c < 6; ++c) {
            const double g = gainAt(slots[init.prmScaleSlots[c]], pos);
            // Slot 5 is above 0 dB from block 4 (position 16384) to block 11. It appears once in
            // each list, so the count reaches 16, yet just one message is expected.
            if (g > 0) ++clamped;
            EXPECT_NEAR(s.md.prmScale[c], g > 0 ? 0.0 : -g, 1e-4) << b << " " << c;
        }
        for (int c = 0; c < 5; ++c) {
            const double g = gainAt(slots[init.mixCoeffSlots[c]], pos);
            if (g > 0) ++clamped;
            EXPECT_NEAR(s.md.mixCoeff[c], g > 0 ? 0.0 : -g, 1e-4) << b << " " << c;
        }
    }
    EXPECT_GT(clamped, 2); // slot 5 turns positive in both lists
    ASSERT_EQ(rig.messages.size(), 1u);
    EXPECT_EQ(rig.messages[0].code, 13001);
    EXPECT_EQ(rig.messages[0].text, "\nPositive mix gain coefficient reduced to 0dB\n");
    moduleObjDestroy(aaf);
}

// The fade value of one block, written out from the fade's definition: 0 rising to the
// attenuation over the fade-down, held, then falling back to 0 over the fade-up, linear in sqrt(A).
struct FadeModel {
    double db;
    uint64_t down, up, length;
    // Walks the blocks as a state machine: 0 is the first block, 1 the fade-down, 2 the first held
    // block, 3 the rest of the hold, 4 the fade-up. Each block gets one value, taken at its start
    // position, and the state for the next block is chosen from that block's start, p + block. The
    // blocks must therefore be walked in order from 0, and up must not exceed length.
    std::vector<double> values(uint64_t block, uint64_t blocks) const {
        const double rootA = std::sqrt(std::pow(10.0, db / 20.0));
        const uint64_t upStart = length - up;
        std::vector<double> v;
        int state = 0;
        double cur = 0;
        for (uint64_t i = 0; i < blocks; ++i) {
            const uint64_t p = i * block;
            if (state == 0) {
                // Without a fade-down the first block already has the full attenuation, so the
                // model goes straight to the hold.
                cur = down ? 0.0 : db;
                state = down ? 1 : 3;
            } else if (state == 1) {
                const double g = double(float(p) / float(down));
                cur = 20 * std::log10(std::pow((1 - g) + g * rootA, 2));
                if (p + block >= down) state = 2;
            } else if (state == 2) {
                cur = db;
                state = p + block < upStart ? 3 : 4;
            } else if (state == 3) {
                // The value set earlier is kept. With length 40960 and up 4096, upStart is 36864,
                // so block 35 is the last one in this state and block 36 starts the fade-up with g
                // = 0.
                if (p + block >= upStart) state = 4;
            } else {
                // State 4 is entered only once the next start has reached upStart, so the unsigned
                // subtraction cannot wrap. A zero-length fade-up takes g = 1 and avoids the
                // division.
                const double g = up ? double(p - upStart) / double(up) : 1.0;
                // The block that reaches the end is forced to 0, because its start still lies
                // before the end and the curve alone would leave some attenuation.
                cur = p + block >= length ? 0.0 : 20 * std::log10(std::pow(g + (1 - g) * rootA, 2));
            }
            v.push_back(cur);
        }
        return v;
    }
};

TEST(AAFFile, FadeCurves) {
    // The last case runs two blocks past its length of 20480: with no fade-up, block 19 still
    // holds 3 dB and the drop to 0 shows only from block 20.
    const struct {
        const char* name;
        FadeModel model;
        uint32_t block;
        uint64_t blocks;
    } cases[] = {
        {"fade-down of two blocks", {6.0, 2048, 4096, 40960}, 1024, 40},
        {"no fade-down", {6.0, 0, 8192, 40960}, 1024, 40},
        {"long fades", {12.5, 10000, 15000, 48000}, 512, 94},
        {"no fade-up", {3.0, 3000, 0, 20480}, 1024, 22},
    };
    for (const auto& c : cases) {
        KtlAAFFileInit init;
        // Mode 4 works from the attenuation and lengths alone, so creation must succeed with no
        // automation path or slot indices set.
        init.scaleFlags = 4;
        init.attenuationDb = float(c.model.db);
        init.fadeDownLength = c.model.down;
        init.fadeUpLength = c.model.up;
        init.encodeLength = c.model.length;
        int32_t rc = 0;
        KtlModule* m = makeAAF(init, rc);
        ASSERT_EQ(rc, 0) << c.name;
        const auto expect = c.model.values(c.block, c.blocks);
        KtlAudioMetadata md;
        KtlAudioData b;
        b.metadata = &md;
        b.size = c.block;
        for (uint64_t i = 0; i < c.blocks; ++i) {
            md.position = i * c.block;
            // The module works in place and hands back the very block it was given.
            ASSERT_EQ((*m)(&b), &b);
            EXPECT_EQ(md.flags, KTL_META_PRM_SCALES);
            for (int ch = 0; ch < 6; ++ch)
                ASSERT_NEAR(md.prmScale[ch], expect[i], 1e-4) << c.name << " block " << i;
        }
        moduleObjDestroy(m);
    }
    // The worked values: with the fade-down two blocks long, the second block sits half way in
    // sqrt(A); the first is 0, the third the attenuation, and the block reaching the end is 0.
    const double rootA = std::sqrt(std::pow(10.0, 6.0 / 20.0));
    const auto v = cases[0].model.values(1024, 40);
    EXPECT_EQ(v[0], 0.0);
    // For 6 dB, rootA is about 1.4125, so half way gives 1.2063 squared, or about 3.26 dB rather
    // than 3.
    EXPECT_NEAR(v[1], 20 * std::log10(std::pow(0.5 + 0.5 * rootA, 2)), 1e-9);
    EXPECT_EQ(v[2], 6.0);
    EXPECT_EQ(v[39], 0.0);
    EXPECT_EQ(cases[1].model.values(1024, 40)[0], 6.0);
}

TEST(AAFFile, FadeWithMixCoefficients) {
    TempDir dir;
    KtlAAFFileInit init;
    init.scaleFlags = 4 | 8;
    init.aafPath = writeAutomation(dir, "mix.auto", 1, eightSlots(0));
    init.tcRateCode = 1;
    init.mixCoeffSlots = {1, 2, 3, 4, 7};
    init.attenuationDb = 6.0f;
    init.encodeLength = 10240;
    int32_t rc = 0;
    KtlModule* m = makeAAF(init, rc);
    ASSERT_EQ(rc, 0);
    KtlAudioMetadata md;
    KtlAudioData b;
    b.metadata = &md;
    b.size = 1024;
    // The first block this module sees is already at 2048, so the automation has to be read at the
    // block's position, not from a count of calls.
    md.position = 2048;
    ASSERT_EQ((*m)(&b), &b);
    EXPECT_EQ(md.flags, KTL_META_PRM_SCALES | KTL_META_MIX_COEFFS);
    EXPECT_EQ(md.prmScale[0], 6.0f);
    // Coefficient 0 uses slot 1, giving 1 + 0.4096 = 1.4096 dB; coefficient 4 uses slot 7, giving
    // about 10.853 dB.
    EXPECT_NEAR(md.mixCoeff[0], 1.0 + 8.0 * 2048 / 40000, 1e-4);
    EXPECT_NEAR(md.mixCoeff[4], 10.0 + 20.0 * 2048 / 48000, 1e-4);
    // The null that marks the end of the stream must be passed on as null.
    EXPECT_EQ((*m)(nullptr), nullptr);
    moduleObjDestroy(m);
}

TEST(AAFFile, RefusedSetUps) {
    TempDir dir;
    const std::string good = writeAutomation(dir, "mix.auto", 2, eightSlots(0));
    ASSERT_TRUE(makeSoxFile(dir, "real.wav", 48000, 16, 1, 100));
    const std::string text = "not automation\n";
    writeFile(dir.file("text.auto"), std::vector<uint8_t>(text.begin(), text.end()));
    struct Case {
        const char* name;
        int32_t flags;
        std::string path;
        int rate;
        std::vector<int32_t> prm, mix;
        int32_t rc;
    };
    // The index cases use the valid file with its matching rate, so only the indices can be
    // refused. The file has eight slots, making 0 to 7 the valid range. A wrong count and a
    // negative index share one error (13034 primary, 13036 mix), while an index past the last slot
    // has the next one.
    std::vector<Case> cases = {
        {"missing file", 1, dir.file("none.auto"), 2, {0}, {}, 13019},
        {"a WAV file", 1, dir.file("real.wav"), 2, {0}, {}, 13019},
        {"another text file", 8, dir.file("text.auto"), 2, {}, {0, 1, 2, 3, 4}, 13019},
        {"two primary modes", 3, good, 2, {0}, {}, 13033},
        {"fade and single", 5, good, 2, {0}, {}, 13033},
        {"five indices in mode 2", 2, good, 2, {0, 1, 2, 3, 4}, {}, 13034},
        {"index equal to the slot count", 2, good, 2, {0, 1, 2, 3, 4, 8}, {}, 13035},
        {"negative index", 2, good, 2, {0, 1, -1, 3, 4, 5}, {}, 13034},
        {"no index in mode 1", 1, good, 2, {}, {}, 13034},
        {"four mix indices", 8, good, 2, {}, {0, 1, 2, 3}, 13036},
        {"negative mix index", 8, good, 2, {}, {0, 1, 2, -3, 4}, 13036},
        {"mix index beyond", 8, good, 2, {}, {0, 1, 2, 3, 9}, 13037},
    };
    // A file at rate code r for an encode at another rate: 13019 + r.
    for (int r = 1; r <= 12; ++r) {
        const std::string p = writeAutomation(dir, "r" + std::to_string(r) + ".auto", r, eightSlots(0));
        // The encode's rate is 2, or 3 when the file itself is at 2, so the two always differ. The
        // error names the file's rate: code 4 gives 13023.
        cases.push_back({"rate mismatch", 1, p, r == 2 ? 3 : 2, {0}, {}, 13019 + r});
    }
    for (const auto& c : cases) {
        KtlAAFFileInit init;
        init.scaleFlags = c.flags;
        init.aafPath = c.path;
        init.tcRateCode = c.rate;
        init.prmScaleSlots = c.prm;
        init.mixCoeffSlots = c.mix;
        int32_t rc = 0;
        KtlModule* m = makeAAF(init, rc);
        EXPECT_EQ(rc, c.rc) << c.name << " " << c.path;
        // Nothing needs destroying here, because a refused module has already been deleted by the
        // factory.
        EXPECT_EQ(m, nullptr) << c.name;
    }
    // Codes outside 1 to 12 share one error, 13032, which follows directly after the twelve
    // per-rate ones.
    EXPECT_EQ(KtlAAFFile::getFrameRateError(0), 13032);
    EXPECT_EQ(KtlAAFFile::getFrameRateError(13), 13032);
    EXPECT_EQ(KtlAAFFile::getFrameRateError(4), 13023);
}

TEST(AAFFile, StatesAndPassThrough) {
    // Built directly rather than through the factory, so that the calls can be made out of order
    // and each state checked.
    KtlAAFFile m;
    EXPECT_EQ(m.getId(), 13000u);
    EXPECT_EQ(m.getName(), "KTL AAF File Module");
    KtlAAFFileInit init; // no mode: blocks pass through unchanged
    EXPECT_EQ(m.initialize(&init), 13003);
    ASSERT_EQ(m.open(nullptr), 0);
    // A missing init record must leave the module open, since the next initialize is expected to
    // succeed without another open.
    EXPECT_EQ(m.initialize(nullptr), 13005);
    ASSERT_EQ(m.initialize(&init), 0);
    KtlAudioMetadata md;
    KtlAudioData b;
    b.metadata = &md;
    EXPECT_EQ(m(&b), &b);
    EXPECT_EQ(md.flags, 0u);
    EXPECT_EQ(md.prmScale[0], -1.0f);
    KtlAudioData noMetadata;
    // Metadata is required even when no scaling mode is set.
    EXPECT_THROW(m(&noMetadata), KtlError);
    KtlAudioBus bus(1, 1632, 64, 0);
    EXPECT_EQ(m.assignBus(1, &bus), 0);
    EXPECT_EQ(m.assignBus(2, &bus), 0);
    // Ports 1 and 2 are the only ones tried that are accepted; a bad port and a null bus have
    // separate errors.
    EXPECT_EQ(m.assignBus(0, &bus), 13013);
    EXPECT_EQ(m.assignBus(1, nullptr), 13014);
    EXPECT_EQ(m.unassignBus(&bus), 13001);
    EXPECT_EQ(m.getParameter(1, nullptr), 13001);
    EXPECT_EQ(m.uninitialize(), 0);
    // One uninitialize returns to open, not closed, so the module could be initialized again.
    EXPECT_EQ(m.getState(), 2u);
}

} // namespace
