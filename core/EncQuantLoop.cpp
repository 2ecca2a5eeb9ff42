// The core encoder's quantisation loop.
#include "core/internal/EncQuantLoop.h"

#include <algorithm>
#include <vector>

#include "core/CoreCodeTables.h"

namespace coreenc {

const char* const kX96NotEnoughBits = "CEncoder::Encode96III(): Not enough bits to encode 96kHz extension.";

namespace {

constexpr int kMaxPasses = 64;

// One call of the loop: the channels, the tolerance and the measures it keeps.
struct Pass {
    EncQuantizeFrame& q;
    EncQuantizeState& state;
    int end;
    int first;
    int avail;
    bool x96; // the X96 form
    int tolerance;
    int side = 0;                            // A
    bool done = false;                       // X96: the frame's result is final
    std::vector<uint32_t> noiseAtStart = {}; // X96: each band's noise generator at the frame's start

    EncBookFrame& F() const { return *q.pAlloc->pBooks; }
    int& Abits(int s, int c, int k) const { return F().pAbits[F().ParamAt(s, c, k)]; }
    bool Loud() const { return q.fAllPower > 10000.0f; }

    void Requantize(int c, int k) const {
        if (F().pAudioCache != nullptr)
            for (int s = 0; s < F().nSubframes; ++s)
                F().pAudioCache->Invalidate(F().ParamAt(s, c, k));
        EncBandFrame band = BandView(q, c, k);
        if (band.pNoiseState != nullptr && !noiseAtStart.empty())
            *band.pNoiseState = noiseAtStart[std::size_t(c * 64 + k)];
        CSB_Quantize(q.pIO, band, q.nEntropyLimit);
    }

    // Exact bits left, re-measuring the side information first when a stage asked for it.
    int Measure() {
        if (q.pIO->nReEstimate) side = avail - q.SideBits(end, first);
        return BitsLeft(*q.pBooks, *q.pAlloc, side, end, first);
    }

    // Takes a band out of the allocation: ABITS 0 and, for a predicted band, its unpredicted
    // scale back (quantised again).
    void Silence(int s, int c, int k, bool requantize) const {
        EncCoreFrame& f = *q.pCore;
        const int at = f.ParamAt(s, c, k);
        Abits(s, c, k) = 0;
        if (f.pPMode[at] == 1) {
            f.pPMode[at] = 0;
            f.pScales[2 * at] = f.pUnpredScale[at];
            EncBandFrame band = BandView(q, c, k);
            CSB_QuantizeScales(q.pIO, band);
        }
        if (requantize) Requantize(c, k);
    }

    int TopVqsub() const {
        int b = 0;
        for (int c = first; c < end; ++c)
            b = std::max(b, F().pVqsub[c]);
        return b;
    }

    int UpWalk(int o, int b, int target) {
        const int p = q.tables.nHighestAbits;
        bool changed = true;
        while (changed && o > tolerance && Loud() && o < target) {
            const int before = o;
            bool estimated = false;
            for (int j = F().nFirstBand; j < b && o > tolerance; ++j)
                for (int c = first; c < end && o > tolerance; ++c) {
                    if (j >= F().pVqsub[c]) continue;
                    for (int s = 0; s < F().nSubframes && o > tolerance; ++s) {
                        int& a = Abits(s, c, j);
                        if (a >= p) continue;
                        o -= q.tables.nStepCost[a];
                        ++a;
                        Requantize(c, j);
                        estimated = true;
                        if (o > tolerance) {
                            o = Measure();
                            estimated = false;
                        }
                    }
                }
            if (estimated) o = Measure();
            changed = o != before;
        }
        return o;
    }

    // Turns band t of every channel whose VQSUB is b into a high-frequency VQ band.
    void MoveVqStart(int b, int t) {
        EncCoreFrame& f = *q.pCore;
        for (int c = first; c < end; ++c) {
            if (F().pVqsub[c] != b) continue;
            F().pVqsub[c] = t;
            for (int s = 0; s < f.nSubframes; ++s) {
                const int at = f.ParamAt(s, c, t);
                f.pTMode[at] = 0;
                if (f.pPMode[at] == 1) {
                    f.pPMode[at] = 0;
                    f.pScales[2 * at] = f.pUnpredScale[at];
                }
            }
            EncBandFrame band = BandView(q, c, t);
            CSB_QuantizeScales(q.pIO, band);
            CSB_VQ(q.pIO, band);
        }
    }

    // Asks the smoothed X96 budget to grow by the bits missing.
    void RaiseX96Budget(int missing) const {
        state.nX96BudgetRaise += missing * static_cast<int>(q.fX96Feedback);
    }

    // Side information and bits left measured afresh after a change of the coded bands.
    int MeasureAfresh() {
        side = avail - q.SideBits(end, first);
        return BitsLeft(*q.pBooks, *q.pAlloc, side, end, first);
    }

    // X96 with nothing left to lower: every band from 32 goes, then the top bands one by one
    // from the largest VQSUB (l) down to 33. Returns o once it fits; throws when it never does.
    int DropX96Bands(int o, int l) {
        done = true;
        if (avail >= q.nX96MaxBudget) return o;
        for (int c = first; c < end; ++c)
            if (F().pVqsub[c] > 32)
                for (int s = 0; s < F().nSubframes; ++s)
                    for (int k = 32; k < F().pVqsub[c]; ++k)
                        Silence(s, c, k, true);
        o = MeasureAfresh();
        if (o >= 0) return o;
        for (; l >= 33; --l) {
            bool changed = false;
            for (int c = end - 1; c >= first; --c)
                if (F().pVqsub[c] == l) {
                    --F().pVqsub[c];
                    --F().pSubs[c];
                    changed = true;
                }
            if (changed) {
                o = MeasureAfresh();
                if (o >= 0) return o;
            }
        }
        throw EncQuantizeError(kX96NotEnoughBits);
    }

    // Lowers allocations from the top band down until the bits fit; returns o. l is the largest
    // VQSUB of the call when the walks began (X96).
    int DownWalk(int o, int& b, int l) {
        const EncAllocFrame& al = *q.pAlloc;
        int t = b - 1;
        while (o < 0) {
            const int before = o;
            bool estimated = false;
            int m = t; // the last band met without bits (X96)
            for (int j = t; j >= F().nFirstBand && o < 0; --j)
                for (int c = first; c < end && o < 0; ++c) {
                    if (j >= F().pVqsub[c]) continue;
                    const int minimum = al.pMinAbits[c * 64 + j];
                    for (int s = 0; s < F().nSubframes && o < 0; ++s) {
                        int& a = Abits(s, c, j);
                        if (a > minimum) {
                            --a;
                            Requantize(c, j);
                            o += q.tables.nStepCost[a];
                            estimated = true;
                            if (o >= 0) {
                                o = Measure();
                                estimated = false;
                            }
                        }
                        if (a == 0) m = j;
                    }
                }
            if (estimated) o = Measure();
            if (o != before) {
                if (o >= 0) break;
                continue; // sweep again from the same top band
            }
            if (x96) {
                // Nothing left to lower: the band met last without bits is silenced everywhere,
                // or, when that is the first band, the X96 bands themselves go.
                if (m == F().nFirstBand) return DropX96Bands(o, l);
                RaiseX96Budget(-o);
                for (int c = first; c < end; ++c)
                    if (m < F().pVqsub[c])
                        for (int s = 0; s < F().nSubframes; ++s)
                            Silence(s, c, m, true);
                o = MeasureAfresh();
                b = m;
                t = b - 1;
                continue;
            }
            // Nothing left to lower: the top coded band becomes a VQ band, down to the lowest
            // band that may be dropped.
            if (t < q.nLowestDropBand) break;
            MoveVqStart(b, t);
            q.pIO->nReEstimate = 1;
            o = MeasureAfresh();
            b = t;
            t = b - 1;
        }
        return o;
    }
};

} // namespace

float InitialAllocFactor(int entropyLimit) {
    return entropyLimit != 0 ? 1.2f : 1.0f;
}

EncBandFrame BandView(const EncQuantizeFrame& q, int c, int k) {
    EncCoreFrame& f = *q.pCore;
    const EncBookFrame& b = *q.pAlloc->pBooks;
    const int at = f.ParamAt(0, c, k);
    EncBandFrame band;
    band.nSubframes = f.nSubframes;
    band.nSubsubframes = f.nSubsubframes;
    band.nStride = f.nParamChannels * f.nParamBands;
    band.pAbits = b.pAbits + at;
    band.pPMode = f.pPMode + at;
    band.pPVQ = f.pPVQ + at;
    band.pTMode = f.pTMode + at;
    band.pScales = f.pScales + 2 * at;
    band.pScaleIndex = f.pScaleIndex + 2 * at;
    band.pIn = f.InRow(c, k);
    band.pRecon = f.ReconRow(c, k) - 4;
    band.pIndex = const_cast<int*>(b.pIndex) + at * f.SamplesPerSubframe();
    band.pHistory = f.History(c, k);
    band.pVQIndex = q.pVQIndex != nullptr ? q.pVQIndex + at : nullptr;
    band.pNoiseState = q.pNoiseState != nullptr ? q.pNoiseState + c * 64 + k : nullptr;
    return band;
}

int Quantize(EncQuantizeFrame& q, EncQuantizeState& state, int end, int first, int avail) {
    EncBookFrame& f = *q.pAlloc->pBooks;
    const bool x96 = q.pIO->nCodingMode == 96;
    const bool loud = q.fAllPower > 10000.0f;
    const int tolerance = x96 ? (q.fX96Power > 1000.0f ? 30 : 1000) : (loud ? 30 : 2000);
    Pass pass{q, state, end, first, avail, x96, tolerance};
    const int samples = f.nSubframes * 8 * f.nSubsubframes;
    const float drop = (x96 ? 1.0f : 1.2f) / static_cast<float>((end - first) * samples);
    const int lowest = x96 ? std::max(32, f.nFirstBand) : q.nLowestDropBand;
    state.nX96BudgetRaise = 0;
    if (x96 && q.pNoiseState != nullptr) pass.noiseAtStart.assign(q.pNoiseState, q.pNoiseState + end * 64);

    // 1. Minimum allocation and what is left for the water-filling.
    q.pIO->nReEstimate = 0;
    const int minimum = AllocMinBits(*q.pAlloc, q.tables, end, first);
    pass.side = avail - q.SideBits(end, first);
    int g = pass.side - minimum - GuessAbitsBits(*q.pBooks, *q.pAlloc, end, first);

    // 2. The minimum does not fit: the top bands go, never below the lowest droppable band.
    if (g < 0) {
        if (x96) pass.RaiseX96Budget(-g);
        const int n = static_cast<int>(static_cast<float>(-g) * drop);
        for (int s = 0; s < f.nSubframes; ++s)
            for (int c = first; c < end; ++c)
                for (int k = std::max(f.pVqsub[c] - n, lowest); k < f.pVqsub[c]; ++k)
                    pass.Silence(s, c, k, false);
        pass.side = avail - q.SideBits(end, first);
        g = pass.side - minimum - GuessAbitsBits(*q.pBooks, *q.pAlloc, end, first);
    }

    // 3. Water-filling, scaled by the factor learnt on earlier frames.
    const int spare = std::max(g, 0);
    if (g >= 1 && loud) g = static_cast<int>(static_cast<float>(g) * state.fAllocFactor);
    state.nWaterFillTarget = g;
    int r = WaterFillSbFrm(*q.pAlloc, q.tables, end, first, g);

    // 4. Classes above the entropy limit keep their fixed codes; quantise every coded band.
    for (int c = first; c < end; ++c)
        for (int a = q.nEntropyLimit + 1; a <= 10; ++a)
            f.pSel[10 * c + a - 1] = kCoreHuffBooksPerAbits[a - 1];
    if (f.pAudioCache != nullptr) f.pAudioCache->InvalidateAll();
    for (int c = first; c < end; ++c)
        for (int k = f.nFirstBand; k < f.pVqsub[c]; ++k)
            pass.Requantize(c, k);

    // 5. The real count, and the factor's correction for the next frame.
    if (q.pIO->nReEstimate) pass.side = avail - q.SideBits(end, first);
    if (q.bReducedAlloc || q.nEntropyLimit >= 1 || q.pIO->nReEstimate) {
        r = BitsLeft(*q.pBooks, *q.pAlloc, pass.side, end, first);
        if (q.nEntropyLimit >= 1 && loud) {
            const float t = r < 1 ? 0.5f : 0.1f;
            const float factor =
                state.fAllocFactor + t * static_cast<float>(r) / static_cast<float>(spare + 1);
            state.fAllocFactor = std::min(std::max(factor, 0.8f), 4.0f);
        } else {
            state.fAllocFactor = 1.0f;
        }
    } else {
        state.fAllocFactor = 1.0f;
    }

    // 6, 7. Walk the allocation until the bits left lie within [0, tolerance].
    int b = pass.TopVqsub();
    const int l = b;
    const int target = static_cast<int>(0.1f * static_cast<float>(g));
    // A pass that returns to an earlier result (an up-walk overshooting, a down-walk taking the
    // same bits back) would repeat for ever; the passes are bounded.
    for (int passes = 0; passes < kMaxPasses && (r < 0 || r > pass.tolerance); ++passes) {
        q.pIO->nReEstimate = 0;
        int o = r;
        if (r > pass.tolerance) o = pass.UpWalk(o, b, target);
        if (o < 0) o = pass.DownWalk(o, b, l);
        if (pass.done || o <= pass.tolerance || o == r) {
            r = o;
            break;
        }
        r = o;
    }
    state.nSideBits = pass.side;
    return r;
}

} // namespace coreenc
