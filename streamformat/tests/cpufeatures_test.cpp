// The vector-form switch: the recorded answer that UseVectorForms reads follows the processor
// and every change of the allow switch, in any order of the calls.
#include <gtest/gtest.h>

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
