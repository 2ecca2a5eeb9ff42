// Least-significant-byte-first radix sort over a linked list: each pass deals the nodes into 256
// buckets by one key byte, keeping their order, and links the buckets from 255 down to 0, so the
// result is stable and descending. Lists of up to a thousand nodes (the tonal candidates of a
// window run to a few dozen) are sorted as an array instead, by a stable merge sort on the same
// keys: the same order, without the passes' 256 buckets.
#include "lbr/internal/LBRENC_DigiSort.h"

#include <algorithm>

namespace {

constexpr int32_t kArrayLimit = 1024; // longest list sorted as an array
constexpr int32_t kRun = 16;          // insertion-sorted run before the merges

struct Item {
    uint32_t key; // the key's counted bytes
    int32_t node;
};

int32_t radixSort(LbrEncSortNode* nodes, int keyBytes) {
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

// Largest key first; an item moves ahead of an earlier one only for a strictly larger key.
void insertionSort(Item* a, int32_t count) {
    for (int32_t i = 1; i < count; ++i) {
        const Item x = a[i];
        int32_t j = i;
        for (; j > 0 && a[j - 1].key < x.key; --j)
            a[j] = a[j - 1];
        a[j] = x;
    }
}

// Merges the sorted runs a[lo, mid) and a[mid, hi) into out[lo, hi); on equal keys the left run's
// item, the earlier one, goes first.
void merge(const Item* a, int32_t lo, int32_t mid, int32_t hi, Item* out) {
    int32_t i = lo, j = mid, k = lo;
    while (i < mid && j < hi)
        out[k++] = a[j].key > a[i].key ? a[j++] : a[i++];
    while (i < mid)
        out[k++] = a[i++];
    while (j < hi)
        out[k++] = a[j++];
}

// Stable descending sort of items[0, count); returns the buffer that holds the result.
Item* mergeSort(Item* items, Item* spare, int32_t count) {
    for (int32_t lo = 0; lo < count; lo += kRun)
        insertionSort(items + lo, std::min(kRun, count - lo));
    Item* from = items;
    Item* to = spare;
    for (int32_t width = kRun; width < count; width *= 2) {
        for (int32_t lo = 0; lo < count; lo += 2 * width)
            merge(from, lo, std::min(lo + width, count), std::min(lo + 2 * width, count), to);
        std::swap(from, to);
    }
    return from;
}

} // namespace

int32_t digital_sort(LbrEncSortNode* nodes, int keyBytes) {
    if (keyBytes < 1) return 0;
    const uint32_t mask = keyBytes >= 4 ? 0xFFFFFFFFu : (1u << (8 * keyBytes)) - 1u;
    Item items[kArrayLimit], spare[kArrayLimit];
    int32_t count = 0;
    for (int32_t n = 0; n >= 0; n = nodes[n].next) {
        if (count == kArrayLimit) return radixSort(nodes, keyBytes);
        items[count++] = {nodes[n].key & mask, n};
    }
    const Item* sorted = mergeSort(items, spare, count);
    for (int32_t i = 0; i + 1 < count; ++i)
        nodes[sorted[i].node].next = sorted[i + 1].node;
    nodes[sorted[count - 1].node].next = -1;
    return sorted[0].node;
}
