// Code-book choice of the core encoder.
#include "core/internal/EncBookSelect.h"

#include "core/CoreCodeTables.h"

#include <algorithm>

namespace coreenc {

namespace {

// Picks, per channel, the cheapest Huffman book for the side information and the audio samples of
// a frame, stores the choice in the frame's selector arrays and returns the bits it costs. Each
// public selector gathers a channel's symbols, measures them under the books of one set and, where
// a linear code competes, keeps whichever is smaller. EncBooks supplies the sets read-only. Audio
// costs can be kept per band in EncAudioCostCache, so repeated calls while the allocation changes
// measure only bands whose class differs from the stored one.
CHuff MakeSet(int set) {
    const CoreHuffSetInit& init = kCoreHuffSets[set];
    return CHuff(init.nTables, init.nEntries, init.pSet);
}

// The cheapest book of a set for the symbols: books tried from 0, a later one taken only when
// strictly cheaper. Returns the bits; book receives the choice.
int Cheapest(const CHuff& set, const std::vector<int>& symbols, int& book) {
    // Select is called on a copy, because the shared set is const and serves every caller.
    CHuff h = set;
    // A set without tables returns this start value with book 0.
    int best = 999999999;
    book = 0;
    for (int j = 0; j < h.nTables; ++j) {
        h.Select(j);
        const int bits = h.GetBitConsumption(symbols.data(), int(symbols.size()));
        if (bits < best) {
            best = bits;
            book = j;
        }
    }
    return best;
}

// Symbols of a run coded as differences: the first element itself, each later one its step.
void AppendDifferences(const std::vector<int>& run, std::vector<int>& symbols) {
    // The run {20, 24, 21} yields the mapped symbols of 20, 4 and -3. The chain starts afresh with
    // each call, and an empty run appends nothing.
    for (size_t i = 0; i < run.size(); ++i)
        symbols.push_back(CHuff::SignedSymbol(i == 0 ? run[0] : run[i] - run[i - 1]));
}

} // namespace

EncBooks::EncBooks()
    : tmode(MakeSet(kHuffSetTMode)), abits(MakeSet(kHuffSetBitAlloc)), scales(MakeSet(kHuffSetScale)),
      x96Abits17(MakeSet(kHuffSetX96Level17)), x96Abits33(MakeSet(kHuffSetX96Level33)) {
    // audio[a] serves ABITS a + 1, which relies on the ten sets being numbered consecutively.
    for (int a = 0; a < 10; ++a)
        audio.push_back(MakeSet(kHuffSetAbits1 + a));
}

void EncAudioCostCache::Resize(int entries) {
    // Each entry has room for eight book costs, addressed as 8 * entry + book. Class -1 marks an
    // entry as not measured, since lookups use classes from 1 up.
    nBits.assign(8 * std::size_t(entries), 0);
    nClass.assign(std::size_t(entries), -1);
}

void EncAudioCostCache::InvalidateAll() {
    // The old costs may stay, as they are read only when the stored class matches.
    std::fill(nClass.begin(), nClass.end(), -1);
}

// ABITS must be at least 1. The result is a count of books, so a selector below it names a real
// book.
int DefaultSel(int abits) {
    return kCoreHuffBooksPerAbits[abits - 1];
}

int SelectTModeHuff(const EncBooks& books, EncBookFrame& f, int end, int first) {
    // The THUFF entries are left as they were on this path.
    if (f.nSubsubframes <= 1) return 0;
    int total = 0;
    for (int c = first; c < end; ++c) {
        std::vector<int> symbols;
        // Bands without bits contribute no symbol, so this cost depends on the current ABITS and
        // has to be taken again when they change.
        for (int k = f.nFirstBand; k < f.pVqsub[c]; ++k)
            for (int s = 0; s < f.nSubframes; ++s)
                if (f.pAbits[f.ParamAt(s, c, k)] > 0) symbols.push_back(f.pTMode[f.ParamAt(s, c, k)]);
        int book = 0;
        const int huff = Cheapest(books.tmode, symbols, book);
        const int linear = 2 * int(symbols.size());
        // Ten symbols cost 20 bits linearly: a book at 19 bits wins, one at 20 loses to the linear
        // code, selector 3. A channel without symbols also ends at 3.
        if (huff < linear) {
            f.pTHuff[c] = book;
            total += huff;
        } else {
            f.pTHuff[c] = 3;
            total += linear;
        }
    }
    return total;
}

namespace {

// X96 ABITS: differences within each subframe's run on the 17- or 33-symbol books against the
// X96 linear width; BHUFF 7 selects the linear code.
int SelectX96AbitsHuff(const EncBooks& books, EncBookFrame& f, int end, int first) {
    // Values 0 to 7 differ by -7 to 7, 15 cases that fit 17 symbols; values 0 to 15 give 31 cases,
    // which need the 33-symbol books.
    const CHuff& set = f.nX96LargestAbits < 8 ? books.x96Abits17 : books.x96Abits33;
    int total = 0;
    for (int c = first; c < end; ++c) {
        std::vector<int> symbols;
        for (int s = 0; s < f.nSubframes; ++s) {
            std::vector<int> run;
            for (int k = f.nFirstBand; k < f.pVqsub[c]; ++k)
                run.push_back(f.pAbits[f.ParamAt(s, c, k)]);
            AppendDifferences(run, symbols);
        }
        bool possible = true;
        // One symbol beyond the books' entries has no code, so it forces the whole channel to
        // linear.
        for (int sym : symbols)
            possible = possible && sym < set.nEntries;
        const int linear = int(symbols.size()) * f.nX96AbitsLinearBits;
        // Linear is stored first, so it stands both when the books cannot carry the symbols and
        // when they are no cheaper.
        f.pBHuff[c] = 7;
        int cost = linear;
        if (possible) {
            int book = 0;
            const int huff = Cheapest(set, symbols, book);
            if (huff < linear) {
                f.pBHuff[c] = book;
                cost = huff;
            }
        }
        total += cost;
    }
    return total;
}

} // namespace

int SelectAbitsHuff(const EncBooks& books, EncBookFrame& f, int end, int first) {
    if (f.bX96) return SelectX96AbitsHuff(books, f, end, first);
    int total = 0;
    for (int c = first; c < end; ++c) {
        std::vector<int> symbols;
        bool possible = true;
        for (int s = 0; s < f.nSubframes; ++s)
            for (int k = f.nFirstBand; k < f.pVqsub[c]; ++k) {
                const int a = f.pAbits[f.ParamAt(s, c, k)];
                // The books carry ABITS 1..12 only; 0 or anything above needs the linear code.
                possible = possible && a >= 1 && a <= books.abits.nEntries;
                // Books count from symbol 0 for ABITS 1. An ABITS of 0 pushes -1, which still
                // counts towards the linear length but never reaches the books, because possible
                // is false by then.
                symbols.push_back(a - 1);
            }
        const int linear = int(symbols.size()) * f.nAbitsLinearBits;
        // The linear selector follows from the width: 4-bit codes give 5, 5-bit codes give 6.
        f.pBHuff[c] = f.nAbitsLinearBits + 1;
        int cost = linear;
        if (possible) {
            int book = 0;
            const int huff = Cheapest(books.abits, symbols, book);
            if (huff < linear) {
                f.pBHuff[c] = book;
                cost = huff;
            }
        }
        total += cost;
    }
    return total;
}

int SelectScalesHuff(const EncBooks& books, EncBookFrame& f, int end, int first) {
    int total = 0;
    for (int c = first; c < end; ++c) {
        std::vector<int> symbols;
        for (int s = 0; s < f.nSubframes; ++s) {
            std::vector<int> run;
            for (int k = f.nFirstBand; k < f.pVqsub[c]; ++k) {
                const int at = f.ParamAt(s, c, k);
                // X96 takes one scale from every band, whatever its ABITS or TMODE.
                if (f.bX96) {
                    run.push_back(f.pScaleIndex[2 * at]);
                    continue;
                }
                if (f.pAbits[at] <= 0) continue;
                run.push_back(f.pScaleIndex[2 * at]);
                // A transient band's second scale joins the same chain: bands with 20, then 24 and
                // 30, then 22 are coded as 20, 4, 6, -8.
                if (f.pTMode[at] > 0) run.push_back(f.pScaleIndex[2 * at + 1]);
            }
            // Bands from VQSUB up to SUBS carry one scale each without a look at ABITS.
            for (int k = f.pVqsub[c]; k < f.pSubs[c] && !f.bX96; ++k)
                run.push_back(f.pScaleIndex[2 * f.ParamAt(s, c, k)]);
            AppendDifferences(run, symbols);
        }
        if (f.b7BitScales) {
            // A decoder reads 7-bit scale indices only through the linear code (SHUFF 6).
            f.pSHuff[c] = 6;
            total += 7 * int(symbols.size());
            continue;
        }
        int book = 0;
        // No linear code competes here, so the cheapest book is taken whatever it costs.
        total += Cheapest(books.scales, symbols, book);
        f.pSHuff[c] = book;
    }
    return total;
}

int SelectJointScalesHuff(const EncBooks& books, EncBookFrame& f, int end, int first) {
    int total = 0;
    for (int c = first; c < end; ++c) {
        if (f.pJoinx[c] == 0) continue;
        // JOINX holds the source channel plus one, which leaves 0 free to mean no joint coding.
        const int source = f.pJoinx[c] - 1;
        for (int s = 0; s < f.nSubframes; ++s) {
            // The book is chosen per subframe, not per channel as elsewhere, so the symbols start
            // empty each time. The indices are coded directly, without differences.
            std::vector<int> symbols;
            // Joint bands begin where the channel's own end and stop where the source's end; if
            // the source reaches no higher, the list is empty.
            for (int k = f.pSubs[c]; k < f.pSubs[source]; ++k)
                symbols.push_back(CHuff::SignedSymbol(f.pJointIndex[f.ParamAt(s, c, k)]));
            int book = 0;
            total += Cheapest(books.scales, symbols, book);
            f.pJoinShuff[s * f.nParamChannels + c] = book;
        }
    }
    return total;
}

int SelectAudioHuff(const EncBooks& books, EncBookFrame& f, int end, int first) {
    const int length = 8 * f.nSubsubframes;
    // The clamp keeps class indices within the ten rows of cost and the ten sets of books.
    const int classes = f.nHuffClasses < 0 ? 0 : (f.nHuffClasses > 10 ? 10 : f.nHuffClasses);
    int total = 0;
    for (int c = first; c < end; ++c) {
        int cost[10][8] = {};
        std::vector<int> symbols(length);
        for (int k = f.nFirstBand; k < f.pVqsub[c]; ++k)
            for (int s = 0; s < f.nSubframes; ++s) {
                const int at = f.ParamAt(s, c, k);
                // X96 stores ABITS one higher: 1 is the vector class and 2 is class 1. A stored 0
                // becomes -1 and is skipped below.
                const int a = f.bX96 ? f.pAbits[at] - 1 : f.pAbits[at];
                // Four sub-subframes are 32 samples and cost (4 + 1) / 2 = 2 indices, 20 bits;
                // three round up to two as well.
                if (f.bX96 && a == 0) {
                    // Vector class: one 10-bit index per 16 samples.
                    total += 10 * (f.nSubsubframes < 2 ? 1 : (f.nSubsubframes + 1) / 2);
                    continue;
                }
                if (a < 1) continue;
                // With 32 samples, ABITS 8 costs 5 * 32 = 160 bits. Block codes cover four samples
                // each, so 32 samples take eight codes.
                if (a > classes) {
                    // Fixed-width codes: block codes up to ABITS 7, else ABITS - 3 bits each.
                    total += a >= 8 ? (a - 3) * length : kCoreBlockCodeInit[a - 1].nCodeBits * length / 4;
                    continue;
                }
                EncAudioCostCache* cache = f.pAudioCache;
                int* bookBits = cache != nullptr ? &cache->nBits[8 * at] : nullptr;
                // Only the class is compared, so new samples under an unchanged ABITS need
                // InvalidateAll first, or the old costs are used again.
                if (cache == nullptr || cache->nClass[at] != a) {
                    // Measure the band's codes under every book of its class (and keep them).
                    int local[8];
                    int* out = bookBits != nullptr ? bookBits : local;
                    const int* q = f.pIndex + at * length;
                    for (int n = 0; n < length; ++n)
                        symbols[n] = CHuff::SignedSymbol(q[n]);
                    CHuff h = books.audio[a - 1];
                    for (int j = 0; j < h.nTables; ++j) {
                        h.Select(j);
                        out[j] = h.GetBitConsumption(symbols.data(), length);
                    }
                    // The class is stored once all book costs are in place, which makes the entry
                    // valid as a whole.
                    if (cache != nullptr) cache->nClass[at] = a;
                    for (int j = 0; j < h.nTables; ++j)
                        cost[a - 1][j] += out[j];
                    continue;
                }
                for (int j = 0; j < books.audio[a - 1].nTables; ++j)
                    cost[a - 1][j] += bookBits[j];
            }
        int* sel = f.pSel + 10 * c;
        for (int a = 1; a <= classes; ++a) {
            // Zero cost means that no band of the channel used this class, so book 0 is stored and
            // no sample bits are added.
            if (cost[a - 1][0] == 0) {
                sel[a - 1] = 0;
                continue;
            }
            int best = 0;
            for (int j = 1; j < books.audio[a - 1].nTables; ++j)
                if (cost[a - 1][j] < cost[a - 1][best]) best = j;
            sel[a - 1] = best;
            total += cost[a - 1][best];
        }
        // This runs over all ten classes, while the loop above writes only those up to classes;
        // the remaining selectors count with whatever they held before the call.
        for (int a = 1; a <= 10 && !f.bX96; ++a)
            if (sel[a - 1] < DefaultSel(a)) total += 2; // ADJ of a class coded with a Huffman book
    }
    return total;
}

} // namespace coreenc
