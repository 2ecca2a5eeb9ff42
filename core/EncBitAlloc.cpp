// Bit allocation of the core encoder.
#include "core/internal/EncBitAlloc.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <vector>

#include "core/CoreCodeTables.h"
#include "core/CoreReport.h"
#include "core/internal/EncCoreSetup.h"

namespace coreenc {

namespace {

// Calls op(entry, channel, band) for every coded band below VQSUB of every subframe.
template <typename Op> void ForCodedBands(const EncBookFrame& f, int end, int first, int s, Op op) {
    for (int c = first; c < end; ++c)
        for (int k = f.nFirstBand; k < f.pVqsub[c]; ++k)
            op(f.ParamAt(s, c, k), c, k);
}

[[noreturn]] void ReportOverdraw(bool x96) {
    corereport::Say("\n\nCEncoder::WaterFillSbFrm():\n\tBit rate too low to satisfy minimum bit "
                    "allocation.\n");
    corereport::Say("\tConsider turn on joint intensity coding\n");
    corereport::Say("\t\t and/or \n\tReduce the number of active subbands.\n");
    corereport::Say("\tThis occured when encoding ");
    corereport::Say(x96 ? "the upper band (up to 48 kHz) of \n\textended audio (up to 96 kHz).\n"
                        : "core audio (up to 48 kHz).\n");
    corereport::Flush();
    corereport::Fail("RunTimeError");
}

} // namespace

void MakeCoreAllocTables(int nSubsubframes, int highestAbits, EncAllocTables& tables) {
    for (int i = 0; i < 26; ++i) {
        tables.nStepCost[i] = kCoreStepCost[i] * nSubsubframes;
        tables.dPowerFactor[i] = kCorePowerFactor[i];
    }
    tables.nHighestAbits = highestAbits;
    tables.bX96 = false;
}

void MakeX96AllocTables(int nSubsubframes, int highestAbits, EncAllocTables& tables) {
    const int vectors = nSubsubframes < 2 ? 1 : (nSubsubframes + 1) / 2;
    tables.nStepCost[0] = 10 * vectors;
    tables.dPowerFactor[0] = kCoreX96FirstPowerFactor;
    for (int i = 0; i < 26; ++i) {
        tables.nStepCost[i + 1] = kCoreStepCost[i] * nSubsubframes;
        tables.dPowerFactor[i + 1] = kCorePowerFactor[i];
    }
    tables.nStepCost[1] -= 10 * vectors;
    tables.nHighestAbits = highestAbits;
    tables.bX96 = true;
}

namespace {

// Power of channels [first, end) over their coded bands and all subframes.
double CallPower(const EncAllocFrame& a, int end, int first) {
    const EncBookFrame& f = *a.pBooks;
    double sum = 0.0;
    for (int s = 0; s < f.nSubframes; ++s)
        ForCodedBands(f, end, first, s, [&](int at, int, int) { sum += a.pPower[at]; });
    return sum;
}

} // namespace

void ChooseMinAbitsTables(const EncAllocFrame& a, const EncMinTableChoice& c, int end, int first,
                          const int** tables) {
    if (first > 0 && c.bXXChOwnSubstream) {
        const double perSecond =
            double(c.nFrameBits) * c.nRate / c.nFrameLength * (c.nRate > 48000 ? 2.0 : 1.0);
        const int kbit = static_cast<int>(perSecond / (1000.0 * std::max(c.nExtChannels, 1)));
        for (int ch = first; ch < end; ++ch)
            tables[ch] = kCoreMinAbits[CoreMinAbitsRow(kbit)];
        return;
    }
    for (int ch = first; ch < end; ++ch)
        tables[ch] = c.pCoreTable;
    if (c.nExtChannels <= 0 || c.bXXChOwnSubstream || end - first <= c.nExtChannels)
        return; // no XCh channel in the call
    const int n = std::max(c.nExtChannels, 1);
    const int coreEnd = end - n;
    double g = CallPower(a, end, first);
    const double f = CallPower(a, coreEnd, first);
    if (c.nFrameBytes > 1024 && !c.bES && g > 100.0 * f)
        for (int ch = first; ch < coreEnd; ++ch)
            tables[ch] = c.pTableD;
    if (!(g > 0.0)) g = 1.0;
    if (g * 0.9999 < f) {
        const bool grown = c.nLastConfigSubs + 5 < a.pBooks->pSubs[end - 1];
        for (int ch = coreEnd; ch < end; ++ch)
            tables[ch] = grown ? c.pCoreTable : c.pTableD;
    }
}

int AllocMinBits(EncAllocFrame& a, const EncAllocTables& t, int end, int first) {
    EncBookFrame& f = *a.pBooks;
    int bits = 0;
    for (int s = 0; s < f.nSubframes; ++s)
        ForCodedBands(f, end, first, s, [&](int at, int c, int k) {
            int m = a.pMinTable[c][k];
            if (m == 0) m = a.pPMode[at];
            f.pAbits[at] = m;
            a.pMinAbits[(s * f.nParamChannels + c) * 64 + k] = m;
            for (int i = 0; i < m; ++i) {
                bits += t.nStepCost[i];
                if (t.bX96) a.pPower[at] = static_cast<float>(a.pPower[at] * t.dPowerFactor[i]);
            }
        });
    return bits;
}

namespace {

// The band the water-filling serves next: the first band of highest priority, among priorities
// above -1000 (a NaN never wins); band 0 when no band qualifies. A tournament tree over the
// bands keeps each step's search to one path from a leaf to the root, with exactly the choice
// of a scan from band 0 that takes a priority only when it beats the best so far. Each node
// holds its winner and the winner's key: the priority, or minus infinity for one that does not
// qualify, so that a node compares its two children's keys alone (the left one on a tie).
class PriorityTree {
  public:
    void Reset(const std::vector<double>& priority) {
        nLeaves = 1;
        while (nLeaves < priority.size())
            nLeaves *= 2;
        pr.assign(nLeaves, -HUGE_VAL);
        std::copy(priority.begin(), priority.end(), pr.begin());
        key.assign(2 * nLeaves, -HUGE_VAL);
        win.assign(2 * nLeaves, 0);
        for (size_t i = 0; i < nLeaves; ++i) {
            win[nLeaves + i] = i;
            key[nLeaves + i] = Key(pr[i]);
        }
        for (size_t n = nLeaves - 1; n >= 1; --n)
            Play(n);
    }
    size_t Best() const { return key[1] == -HUGE_VAL ? 0 : win[1]; }
    double Priority(size_t i) const { return pr[i]; }
    // The path from band i's leaf up is played again with the new priority, the running winner
    // kept in registers and each sibling's winner read from the tree.
    void Set(size_t i, double value) {
        pr[i] = value;
        double k = Key(value);
        size_t w = i;
        size_t n = nLeaves + i;
        key[n] = k;
        win[n] = w;
        for (; n > 1; n /= 2) {
            const double ks = key[n ^ 1];
            // A left sibling keeps a tie; a right one needs a higher key.
            const bool sibling = (ks > k) | ((n & 1) != 0 && ks == k);
            const size_t ws = win[n ^ 1];
            k = sibling ? ks : k;
            w = sibling ? ws : w;
            key[n / 2] = k;
            win[n / 2] = w;
        }
    }

  private:
    static double Key(double p) { return p > -1000.0 ? p : -HUGE_VAL; }
    void Play(size_t n) {
        // Arithmetic rather than a branch: which child wins is as good as random.
        const size_t w = 2 * n + size_t(key[2 * n + 1] > key[2 * n]);
        key[n] = key[w];
        win[n] = win[w];
    }

    size_t nLeaves = 1;
    std::vector<double> pr;  // priority per band; leaves past the bands never qualify
    std::vector<double> key; // key of each node's winner; node 1 is the root, leaves from nLeaves
    std::vector<size_t> win; // winner (band) of each node
};

} // namespace

int WaterFillSbFrm(EncAllocFrame& a, const EncAllocTables& t, int end, int first, int budget) {
    if (budget < -10000) ReportOverdraw(t.bX96);
    if (budget < 1) return budget;
    EncBookFrame& f = *a.pBooks;
    const int subframes = f.nSubframes;
    int running = budget % subframes;
    const int share = budget / subframes;
    int saturated = 0;
    std::vector<int> entries;
    std::vector<double> priority;
    PriorityTree tree;
    for (int s = 0; s < subframes; ++s) {
        running += share;
        entries.clear();
        priority.clear();
        ForCodedBands(f, end, first, s, [&](int at, int, int) {
            entries.push_back(at);
            priority.push_back(a.pPower[at]);
        });
        const int saturationEnd = int(entries.size()) * subframes - 3;
        if (entries.empty()) continue;
        tree.Reset(priority);
        while (running >= 1 && saturated < saturationEnd) {
            const size_t best = tree.Best();
            int& abits = f.pAbits[entries[best]];
            if (abits < t.nHighestAbits) {
                if (t.nStepCost[abits] > running) break;
                running -= t.nStepCost[abits];
                tree.Set(best, tree.Priority(best) * t.dPowerFactor[abits]);
                ++abits;
            } else {
                tree.Set(best, -1.0);
                ++saturated;
            }
        }
    }
    return running;
}

int LinearAbitsBits(EncAllocFrame& a, int end, int first) {
    EncBookFrame& f = *a.pBooks;
    int count = 0;
    for (int s = 0; s < f.nSubframes; ++s)
        ForCodedBands(f, end, first, s, [&](int, int, int) { ++count; });
    // X96 ABITS are linear in the X96 width, selected by BHUFF 7.
    const int width = f.bX96 ? f.nX96AbitsLinearBits : f.nAbitsLinearBits;
    for (int c = first; c < end; ++c)
        f.pBHuff[c] = f.bX96 ? 7 : width + 1;
    return count * width;
}

int LinearTModeBits(EncAllocFrame& a, int end, int first) {
    EncBookFrame& f = *a.pBooks;
    if (f.nSubsubframes < 2) return 0;
    int count = 0;
    for (int s = 0; s < f.nSubframes; ++s)
        ForCodedBands(f, end, first, s, [&](int at, int, int) { count += f.pAbits[at] > 0; });
    for (int c = first; c < end; ++c)
        f.pTHuff[c] = 3;
    return 2 * count;
}

int LinearScalesBits(EncAllocFrame& a, int end, int first) {
    EncBookFrame& f = *a.pBooks;
    int count = 0;
    for (int s = 0; s < f.nSubframes; ++s) {
        if (f.bX96) {
            // X96: one scale for every band below VQSUB, whatever its allocation.
            ForCodedBands(f, end, first, s, [&](int, int, int) { ++count; });
            continue;
        }
        ForCodedBands(f, end, first, s, [&](int at, int, int) {
            if (f.pAbits[at] > 0) count += f.pTMode[at] > 0 ? 2 : 1;
        });
        for (int c = first; c < end; ++c)
            count += f.pSubs[c] - f.pVqsub[c];
    }
    const int width = f.b7BitScales && !f.bX96 ? 7 : 6;
    for (int c = first; c < end; ++c)
        f.pSHuff[c] = width - 1;
    return count * width;
}

int GuessAbitsBits(const EncBooks& books, EncAllocFrame& a, int end, int first) {
    return a.bHuffAbits ? SelectAbitsHuff(books, *a.pBooks, end, first) : LinearAbitsBits(a, end, first);
}

int GuessTModeBits(const EncBooks& books, EncAllocFrame& a, int end, int first) {
    return a.bHuffTMode ? SelectTModeHuff(books, *a.pBooks, end, first) : LinearTModeBits(a, end, first);
}

int GuessScalesBits(const EncBooks& books, EncAllocFrame& a, int end, int first) {
    const int scales =
        a.bHuffScales ? SelectScalesHuff(books, *a.pBooks, end, first) : LinearScalesBits(a, end, first);
    return scales + SelectJointScalesHuff(books, *a.pBooks, end, first);
}

int BitsLeft(const EncBooks& books, EncAllocFrame& a, int budget, int end, int first) {
    return budget - GuessAbitsBits(books, a, end, first) - SelectAudioHuff(books, *a.pBooks, end, first);
}

} // namespace coreenc
