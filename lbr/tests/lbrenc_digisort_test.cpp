// The radix sort of linked node lists against a plain stable sort of the same keys.
#include <gtest/gtest.h>

#include <algorithm>
#include <vector>

#include "lbr/internal/LBRENC_DigiSort.h"

namespace {

// Walks a list from its head and returns the node indices in order.
std::vector<int32_t> walk(const std::vector<LbrEncSortNode>& nodes, int32_t head) {
    std::vector<int32_t> order;
    for (int32_t n = head; n >= 0 && order.size() <= nodes.size(); n = nodes[static_cast<size_t>(n)].next)
        order.push_back(n);
    return order;
}

// Lists of up to 1024 nodes are sorted as an array, longer ones by the byte passes: the cases
// cover both, with many equal keys among short runs and across the merges.
TEST(LbrEncDigiSort, MatchesAStableDescendingSort) {
    struct Case {
        int count, keyBytes;
        uint32_t keyMask; // range of the random keys, wider than the sorted bytes in some cases
    } cases[] = {{1, 3, 0xFFFFFF},  {2, 3, 0xFF},    {500, 3, 0xFFFFFFFF}, {1000, 4, 0x7FFFFFFF},
                 {300, 1, 0x3FF},   {700, 2, 0xF0F}, {17, 3, 0x3},         {33, 2, 0x1FF},
                 {1024, 3, 0xFFFF}, {1025, 3, 0xFF}, {3000, 4, 0xFFFFF}};
    uint32_t seed = 99u;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.count);
        std::vector<LbrEncSortNode> nodes(static_cast<size_t>(c.count));
        // A list through the nodes in a scrambled order starting at node 0 (node i links to i * 7 mod
        // count when that is a permutation, else to i + 1).
        std::vector<int32_t> listOrder(static_cast<size_t>(c.count));
        for (int i = 0; i < c.count; ++i)
            listOrder[static_cast<size_t>(i)] = i;
        if (c.count % 7 != 0)
            for (int i = 0; i < c.count; ++i)
                listOrder[static_cast<size_t>(i)] = (i * 7) % c.count;
        for (int i = 0; i < c.count; ++i) {
            seed = seed * 1103515245u + 12345u;
            nodes[static_cast<size_t>(listOrder[static_cast<size_t>(i)])].key =
                (seed ^ (seed >> 13)) & c.keyMask;
            nodes[static_cast<size_t>(listOrder[static_cast<size_t>(i)])].next =
                i + 1 < c.count ? listOrder[static_cast<size_t>(i + 1)] : -1;
        }
        const uint32_t mask = c.keyBytes == 4 ? 0xFFFFFFFFu : (1u << (8 * c.keyBytes)) - 1u;
        std::vector<int32_t> expected = listOrder;
        std::stable_sort(expected.begin(), expected.end(), [&](int32_t a, int32_t b) {
            return (nodes[static_cast<size_t>(a)].key & mask) > (nodes[static_cast<size_t>(b)].key & mask);
        });
        const int32_t head = digital_sort(nodes.data(), c.keyBytes);
        EXPECT_EQ(walk(nodes, head), expected);
    }
}

TEST(LbrEncDigiSort, EqualKeysKeepTheirOrderAndHighBytesAreIgnored) {
    // List 0 -> 1 -> 2 -> 3; keys modulo 2^24: 5, 9, 5, 9.
    std::vector<LbrEncSortNode> nodes = {{1, 0x01000005u}, {2, 9u}, {3, 0xFF000005u}, {-1, 0x02000009u}};
    const int32_t head = digital_sort(nodes.data(), 3);
    EXPECT_EQ(walk(nodes, head), (std::vector<int32_t>{1, 3, 0, 2}));
}

} // namespace
