// Least-significant-byte-first radix sort over a linked list: each pass deals the nodes into 256
// buckets by one key byte, keeping their order, and links the buckets from 255 down to 0, so the
// result is stable and descending.
#include "lbr/internal/LBRENC_DigiSort.h"

int32_t digital_sort(LbrEncSortNode* nodes, int keyBytes) {
    int32_t head = 0;
    for (int pass = 0; pass < keyBytes && pass < 4; ++pass) {
        int32_t first[256], last[256];
        for (int b = 0; b < 256; ++b)
            first[b] = last[b] = -1;
        const int shift = 8 * pass;
        for (int32_t n = head; n >= 0; n = nodes[n].next) {
            const int b = static_cast<int>((nodes[n].key >> shift) & 0xFFu);
            if (first[b] < 0)
                first[b] = n;
            else
                nodes[last[b]].next = n;
            last[b] = n;
        }
        int32_t tail = -1;
        for (int b = 255; b >= 0; --b) {
            if (first[b] < 0) continue;
            if (tail < 0)
                head = first[b];
            else
                nodes[tail].next = first[b];
            tail = last[b];
        }
        nodes[tail].next = -1;
    }
    return head;
}
