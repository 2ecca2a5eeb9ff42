// An integer vector codebook read in place from its source gives, for every vector and every
// count, what a copied codebook of the same source gives, and refuses the same look-ups.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "core/internal/Quantizers.h"
#include "testsupport/CoreFrameFixtures.h"

// Fills a random source for each case, loads it into one codebook through InitializeTable and
// another through ViewTable, then compares their sizes and every look-up, result and output buffer
// alike.
TEST(CoreVectorCodebookView, ReadsInPlaceAsTheCopiedCodebook) {
    struct Case {
        const char* name;
        int bits, dimension, packing;
    };
    const Case cases[] = {
        {"two signed bytes per int", 6, 32, 2},
        {"two signed bytes per int, odd dimension", 4, 19, 2},
        {"one value per int", 8, 4, 1},
        {"one value per int, odd dimension", 3, 5, 0},
    };
    for (const Case& c : cases) {
        coretest::Lcg g{uint32_t(c.bits * 131 + c.dimension)};
        const int values = (1 << c.bits) * c.dimension;
        // Packing 2 holds two values per int: 4 bits and dimension 19 give 16 * 19 = 304 values in
        // 152 ints, so vector 1 starts at value 19, halfway through int 9.
        std::vector<int> source(size_t(c.packing == 2 ? values / 2 : values));
        // For packed sources the upper 16 bits are randomly all clear or all set, as they carry no
        // values and must not affect a look-up.
        for (int& v : source)
            v = c.packing == 2 ? g.Next(0, 0xFFFF) | (g.Next(0, 1) == 0 ? 0 : int(0xFFFF0000u))
                               : g.Next(-40000, 40000);
        CVQ<int> copied, view;
        copied.InitializeTable(c.bits, c.dimension, c.packing, 0, source.data());
        view.ViewTable(c.bits, c.dimension, c.packing, source.data());
        EXPECT_EQ(view.m_nEntries, copied.m_nEntries) << c.name;
        EXPECT_EQ(view.m_nDim, copied.m_nDim) << c.name;
        // Runs one index past either end, and one count past the dimension.
        for (int index = -1; index <= (1 << c.bits); ++index)
            for (int n : {0, 1, c.dimension - 1, c.dimension, c.dimension + 1}) {
                // The spare element and the -7 fill expose writes beyond n or during a refused
                // look-up.
                std::vector<int> want(size_t(c.dimension + 1), -7), got(size_t(c.dimension + 1), -7);
                const bool ok = copied.LookUp(index, want.data(), n);
                ASSERT_EQ(view.LookUp(index, got.data(), n), ok) << c.name << " " << index << " " << n;
                ASSERT_EQ(got, want) << c.name << " " << index << " " << n;
            }
    }
}
