// The vector-form switch: the recorded answer that UseVectorForms reads follows the processor
// and every change of the allow switch, in any order of the calls.
#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <vector>

#include "streamformat/CpuFeatures.h"

namespace {

// The answer worked out from its parts, independently of the recorded one.
bool Expected(bool allowed) {
    return allowed && CpuHasAvx2();
}

TEST(CpuFeatures, VectorFormsFollowTheAllowSwitch) {
    // A table of switch sequences, each checked after every step and again on a second query.
    const std::vector<std::vector<bool>> sequences = {{true},
                                                      {false},
                                                      {false, true},
                                                      {true, false},
                                                      {false, false, true, true, false},
                                                      {true, true, false}};
    for (const std::vector<bool>& steps : sequences) {
        for (bool allowed : steps) {
            SetVectorFormsAllowed(allowed);
            EXPECT_EQ(UseVectorForms(), Expected(allowed));
            EXPECT_EQ(UseVectorForms(), Expected(allowed));
            EXPECT_EQ(UseAvx512Forms(), allowed && CpuHasAvx512());
            EXPECT_EQ(UseCarrylessForms(), allowed && CpuHasCarrylessMultiply());
        }
    }
    SetVectorFormsAllowed(true);
}

TEST(CpuFeatures, WideFormsFollowBothSwitches) {
    // Every order of the two switches: the 512-bit forms run only with both allowed, and the
    // 256-bit forms follow the general switch alone.
    struct Step {
        bool vector, wide;
    };
    const std::vector<std::vector<Step>> sequences = {{{true, true}},
                                                      {{true, false}, {true, true}},
                                                      {{false, true}, {true, true}},
                                                      {{true, false}, {false, false}, {true, false}},
                                                      {{false, false}, {false, true}, {true, true}}};
    for (const std::vector<Step>& steps : sequences) {
        for (const Step& s : steps) {
            SetVectorFormsAllowed(s.vector);
            SetAvx512FormsAllowed(s.wide);
            EXPECT_EQ(UseVectorForms(), Expected(s.vector));
            EXPECT_EQ(UseAvx512Forms(), s.vector && s.wide && CpuHasAvx512());
        }
        // The same answers when the switches are set the other way round.
        for (const Step& s : steps) {
            SetAvx512FormsAllowed(s.wide);
            SetVectorFormsAllowed(s.vector);
            EXPECT_EQ(UseVectorForms(), Expected(s.vector));
            EXPECT_EQ(UseAvx512Forms(), s.vector && s.wide && CpuHasAvx512());
        }
    }
    SetVectorFormsAllowed(true);
    SetAvx512FormsAllowed(true);
}

TEST(CpuFeatures, SwitchesChangedAtOnceLeaveTheAnswerOfBoth) {
    // Two threads change one switch each, from the other setting, released together; after each
    // round the recorded answers must be those of the switches as they were left.
    for (int round = 0; round < 2000; ++round) {
        const bool vector = round & 1, wide = (round >> 1) & 1;
        SetVectorFormsAllowed(!vector);
        SetAvx512FormsAllowed(!wide);
        std::atomic<int> ready{0};
        const auto together = [&] {
            ++ready;
            while (ready.load() < 2)
                std::this_thread::yield();
        };
        std::thread a([&] {
            together();
            SetVectorFormsAllowed(vector);
        });
        std::thread b([&] {
            together();
            SetAvx512FormsAllowed(wide);
        });
        a.join();
        b.join();
        ASSERT_EQ(UseVectorForms(), Expected(vector)) << "round " << round;
        ASSERT_EQ(UseAvx512Forms(), vector && wide && CpuHasAvx512()) << "round " << round;
    }
    SetVectorFormsAllowed(true);
    SetAvx512FormsAllowed(true);
}

TEST(CpuFeatures, FirstQueryOnAFreshThreadSeesTheSwitch) {
    SetVectorFormsAllowed(false);
    bool seen = true;
    std::thread([&] { seen = UseVectorForms(); }).join();
    EXPECT_FALSE(seen);
    SetVectorFormsAllowed(true);
    std::thread([&] { seen = UseVectorForms(); }).join();
    EXPECT_EQ(seen, CpuHasAvx2());
}

} // namespace
