// Radix sort of the low-bit-rate encoder's linked node lists (tonal candidates, the tonal priority
// list): nodes carry the index of the next node (-1 ends the list) and a key of which only the low
// keyBytes bytes count. Sorting re-links the nodes in place; nothing is allocated.
#pragma once

#include <cstdint>

struct LbrEncSortNode {
    int32_t next; // index of the next node, -1 after the last
    uint32_t key; // sort key; bytes above keyBytes are ignored
};

// Sorts the list that starts at node 0 by its low keyBytes (1..4) key bytes, largest first, equal
// keys keeping their order; returns the index of the new first node.
int32_t digital_sort(LbrEncSortNode* nodes, int keyBytes);
