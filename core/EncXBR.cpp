// The XBR layer of the core encoder (see EncXBR.h): set-up, the frame's residual and budget
// split, scale factors, allocation, quantisation into the reconstruction, and the packing of
// the component (header in front, then each channel set byte-aligned).
#include "core/internal/EncXBR.h"

#include <algorithm>
#include <bit>
#include <cmath>
#include <cstdio>

#include "core/internal/BlockCoder.h"
#include "core/CoreCodeTables.h"
#include "core/CoreReport.h"
#include "core/EncCoreEncoder.h"
#include "core/EncPack.h"
#include "streamformat/CmpCh.h"

namespace coreenc {

// Codes the part of the signal the core's quantiser left over and adds the coded part back into
// the frame's reconstruction. XBR_Initialization must come first: it checks the settings and
// builds the state that m_pXBR owns. XBR_EncodeFrame then runs the stages in a fixed order, each
// reading arrays that earlier ones filled: budget, residual with peaks and priorities, scale
// indices, step allocation, quantisation, packing. Arrays per subframe, channel and band are
// addressed through At. Unusable settings mostly throw EncSetupError, while broken size rules go
// to RunTimeError.
const char* const kXBRBadBandCount = "XBR_Initialization: Incorrect maximum number of sub-bands!";
const char* const kXBRWithX96 = "XBR_Initialization: XBR cannot share a frame with X96: the frame's rest "
                                "beside a capped core goes to one of them";

// Predicts the header size before anything is packed: 32 sync, 6 size, 2 set-count and 1 flag bits
// make 41, each set adds a 14-bit size and 5 bits of its own, and each channel one band count. The
// bits are rounded up to bytes and 2 CRC bytes follow. One set of 5 channels at width 5 gives 85
// bits, so 11 + 2 = 13 bytes. Any change in XBR_FrameHeaderPacker must be matched here.
int XBRHeaderBytes(const std::vector<int>& setChannels, int bandWidth) {
    int g = 41 + 14 * int(setChannels.size());
    for (int n : setChannels)
        g += 5 + n * bandWidth;
    return (g + 7) / 8 + 2;
}

namespace {

// Callers give the detail through corereport::Say first; control does not come back from here.
[[noreturn]] void RunTimeError() {
    corereport::Flush();
    corereport::Fail("RunTimeError");
}

} // namespace

// Works on a local state and hands it to m_pXBR in the last line, so a setting refused with an
// exception leaves an earlier state in place. A null prm is accepted and gives every band the
// weight 1.
void CEncoder::XBR_Initialization(struc_KTLPrmChs_IO* prm) {
    const EncXBRSettings& cfg = m_s.xbr;
    if (cfg.nMaxBands > kXBRMaxBands || cfg.nMaxBands < 1) throw EncSetupError(kXBRBadBandCount);
    // With X96 the XBR budget would be read from the XXCh slot's: nothing splits the frame.
    if (m_s.bX96) throw EncSetupError(kXBRWithX96);
    auto x = std::make_unique<EncXBRState>();
    x->nChannels = Channels();
    x->nMaxBands = cfg.nMaxBands;
    // The header stores the band count minus one, so 5 bits reach 32 bands and 6 bits reach 64.
    x->nBandWidth = cfg.nMaxBands > 32 ? 6 : 5;
    // The sets as the encode counts them; the first set's LFE carries no XBR data.
    std::vector<int> sets = cfg.setChannels;
    if (sets.empty()) sets.push_back(x->nChannels + (m_s.bLFE ? 1 : 0));
    if (int(sets.size()) > kXBRMaxSets) throw EncSetupError("XBR_Initialization: more than 4 channel sets");
    // The LFE is counted in the first set up to here and then taken out: 5 channels plus LFE
    // arrive as 6 and leave as 5. Without an LFE the first set is cut to 5, so more coded channels
    // than that need further sets in the settings, or the total check below refuses them.
    sets[0] = std::min(sets[0], m_s.bLFE ? 6 : 5);
    if (m_s.bLFE) --sets[0];
    int total = 0;
    for (int n : sets) {
        if (n < 1 || n > 8)
            throw EncSetupError("XBR_Initialization: a channel set of XBR holds 1 to 8 channels");
        total += n;
    }
    // The packers walk the channels by adding up the set sizes, so the sum has to match the coded
    // channels exactly.
    if (total != x->nChannels)
        throw EncSetupError("XBR_Initialization: the channel sets do not hold the coded channels");
    x->setChannels = sets;
    x->nSets = int(sets.size());
    x->setBytes.assign(sets.size(), 0);
    x->nHeaderBytes = XBRHeaderBytes(sets, x->nBandWidth);
    if (x->nHeaderBytes > kXBRMaxHeaderBytes) {
        corereport::Say("\tSize of the XBR stream header is larger then %d", kXBRMaxHeaderBytes);
        RunTimeError();
    }
    // The weights of the 64-band continuation the core's own shaping uses (bands 32 and above
    // are reached only with more than 32 bands configured).
    for (int k = 0; k < kXBRMaxBands; ++k)
        x->weight[k] = prm != nullptr ? prm->fShapingWeight[k] : 1.0f;
    // L is the number of samples one band holds in a subframe, 8 for each subsubframe.
    const int C = x->nChannels, S = m_nSubframes, L = 8 * m_nSsc;
    x->bands.assign(size_t(C), 0);
    x->bandsReciprocal.assign(size_t(C), 0.0f);
    x->budget.assign(size_t(S * C), 0);
    x->powerSum.assign(size_t(S * C), 0.0f);
    x->abitsWidth.assign(size_t(S * C), 3);
    x->scaleWidth.assign(size_t(S * C), 1);
    const size_t entries = size_t(S * C * kXBRMaxBands);
    x->priority.assign(entries, 0.0f);
    x->abits.assign(entries, 0);
    // Scales and their indices have two places per band; XBR uses one scale per subframe and keeps
    // both places equal.
    x->scales.assign(2 * entries, 0.0f);
    x->scaleIndex.assign(2 * entries, 0);
    x->index.assign(entries * size_t(L), 0);
    x->residual.assign(entries * size_t(L), 0.0f);
    x->pStepTable = std::make_unique<CScalarTable<int>>(&kCoreLosslessStepSizeInit);
    m_pXBR = std::move(x);
}

void CEncoder::XBR_CleanUp() {
    m_pXBR.reset();
}

// A reserved XBR slot in the frame's table takes precedence; slot number 0 or one outside the
// table falls back to the subtraction at the end. Without an aux component 32 bits are kept for
// alignment.
int CEncoder::XBRFrameBudget() const {
    // What the frame leaves beside the fixed core and the substream header, less the alignment
    // reserved for the component's start.
    const int A = m_pAux != nullptr ? m_pAux->Settings().nAlignBits : 32;
    // Beside an XXCh slot the XBR slot of the frame's table has what the XXCh slot leaves.
    if (m_s.nXBRSlot > 0 && m_s.nXBRSlot < kExtSlots && m_slots.slot[m_s.nXBRSlot].nComponent == kSlotXBR &&
        m_slots.slot[m_s.nXBRSlot].bReserved)
        return m_slots.slot[m_s.nXBRSlot].nBudget;
    return m_s.nFrameBits - m_s.nCoreFrameBits - m_s.nSubstreamHeaderBits - A;
}

// Fills the band counts, residual, peaks, priorities and channel budgets that the later stages
// read. Returns 1 if at least one subframe was too quiet to receive a budget, otherwise 0. It must
// run before XBR_QuantizeAllSubChSB, which changes the reconstruction the residual is taken from.
int CEncoder::XBR_GenRes_Sigma_BitAllo2Ch(int budget) {
    EncXBRState& x = *m_pXBR;
    const int C = x.nChannels, S = m_nSubframes, N = 8 * m_nSsc, E = x.nSets;
    // D counts the 16-bit sync words of one set, by the same condition XBR_SubFramesPacker uses to
    // write them.
    const int D = m_header.nASPF == 1 ? S * m_nSsc : S;
    int sumBands = 0;
    for (int c = 0; c < C; ++c) {
        // At least one band stays, since the header writes the count minus one.
        x.bands[size_t(c)] = uint8_t(std::clamp(std::min(m_frame.pSubs[c], x.nMaxBands), 1, kXBRMaxBands));
        sumBands += x.bands[size_t(c)];
    }
    // 1: the usable bits; too few for the least cost of every band: fewer bands.
    const int B = budget - 8 * x.nHeaderBytes - 5 * C * S - 16 * D * E - 8 * E;
    const int m = 14 * m_nSsc + 10;
    // With 5 channels, 2 subframes and 2 subsubframes, m is 38; 32 bands each would need 2 * 38 *
    // 160 = 12160 bits. If B is 6000, every channel gets 6000 / 380 = 15 bands instead.
    if (B < S * m * sumBands)
        for (int c = 0; c < C; ++c)
            x.bands[size_t(c)] = uint8_t(std::clamp(std::min(B / (C * S * m), x.nMaxBands), 1, kXBRMaxBands));
    for (int c = 0; c < C; ++c)
        x.bandsReciprocal[size_t(c)] = 1.0f / float(x.bands[size_t(c)]);
    // 2.
    std::fill(x.budget.begin(), x.budget.end(), 0);
    int flag = 0;
    std::vector<float> mean(size_t(C), 0.0f);
    for (int s = 0; s < S; ++s) {
        // 3: residual, peak, priority and the channel's mean.
        for (int c = 0; c < C; ++c) {
            float sum = 0.0f;
            for (int k = 0; k < x.bands[size_t(c)]; ++k) {
                const int at = x.At(s, c, k);
                const float* in = m_frame.InRow(c, k) + s * N;
                const int* rec = m_frame.ReconRow(c, k) + s * N;
                float* r = x.residual.data() + size_t(at) * size_t(N);
                float peak = 0.0f, energy = 0.0f;
                for (int n = 0; n < N; ++n) {
                    r[n] = in[n] - float(rec[n]);
                    peak = std::max(peak, std::fabs(r[n]));
                    energy += r[n] * r[n];
                }
                // The peak serves as the scale that XBR_QuantizeScales takes up next.
                x.scales[2 * size_t(at)] = x.scales[2 * size_t(at) + 1] = peak;
                // The priority is the weighted mean energy per sample; XBR_BitAlloc_Frame uses it
                // up, so it has to be formed anew for each frame.
                x.priority[size_t(at)] = x.weight[k] * energy / float(N);
                sum += x.priority[size_t(at)];
            }
            x.powerSum[size_t(x.At(s, c))] = sum;
            mean[size_t(c)] = sum * x.bandsReciprocal[size_t(c)];
            // Width 4 allows ABITS up to 15, width 3 only up to 7. With 2 subframes and 5 channels
            // the wider field needs B above 10000.
            x.abitsWidth[size_t(x.At(s, c))] = S * C * 1000 < B ? 4 : 3;
        }
        // 4: the subframe's share over the channels, loudest first.
        if (*std::max_element(mean.begin(), mean.end()) > 100.0f) {
            // The ABITS fields are paid for here because they are packed for every band, even one
            // without bits.
            int remaining = B / S;
            for (int c = 0; c < C; ++c)
                remaining -= x.abitsWidth[size_t(x.At(s, c))] * x.bands[size_t(c)];
            // Each round gives the channel with the highest mean up to a quarter bit per sample,
            // then halves that mean. 32 bands of 16 samples get 128 bits a round; means of 800 and
            // 300 serve the first channel twice (800, 400) before the second has its turn at 300.
            // A remainder of zero or less gives nothing.
            while (remaining > 0) {
                const int c = int(std::max_element(mean.begin(), mean.end()) - mean.begin());
                const int g = std::min(remaining, x.bands[size_t(c)] * N / 4);
                x.budget[size_t(x.At(s, c))] += g;
                remaining -= g;
                mean[size_t(c)] *= 0.5f;
            }
        } else {
            flag = 1;
        }
    }
    return flag;
}

// Runs the core's scale quantiser over one band at a time, through all subframes, then finds the
// field width for each channel and subframe. The widths must be ready before allocation, which
// charges them.
void CEncoder::XBR_QuantizeScales(struc_KTLEncSB_IO* io) {
    EncXBRState& x = *m_pXBR;
    const int C = x.nChannels, S = m_nSubframes;
    for (int c = 0; c < C; ++c)
        for (int k = 0; k < x.bands[size_t(c)]; ++k) {
            EncBandFrame band;
            band.nSubframes = S;
            band.nSubsubframes = m_nSsc;
            // The distance between the same band in successive subframes, in band entries.
            band.nStride = C * kXBRMaxBands;
            band.pScales = x.scales.data() + 2 * x.At(0, c, k);
            band.pScaleIndex = x.scaleIndex.data() + 2 * x.At(0, c, k);
            band.pTMode = nullptr; // one scale for the whole subframe
            CSB_QuantizeScales(io, band);
            for (int s = 0; s < S; ++s) {
                const size_t at = 2 * size_t(x.At(s, c, k));
                x.scales[at + 1] = x.scales[at];
                x.scaleIndex[at + 1] = x.scaleIndex[at];
            }
        }
    for (int s = 0; s < S; ++s)
        for (int c = 0; c < C; ++c) {
            // The width has to hold the largest index of all the channel's bands, since it is not
            // yet known which will get bits. A largest index of 75 needs 7 bits; index 0 still
            // takes 1. The packer writes the width itself in 3 bits, so 7 is the most it can
            // carry.
            int g = 0;
            for (int k = 0; k < x.bands[size_t(c)]; ++k)
                g = std::max({g, x.scaleIndex[2 * size_t(x.At(s, c, k))],
                              x.scaleIndex[2 * size_t(x.At(s, c, k)) + 1]});
            x.scaleWidth[size_t(x.At(s, c))] = uint8_t(std::max(1, int(std::bit_width(unsigned(g)))));
        }
}

// Spends each channel's budget one ABITS step at a time on the band of highest priority, which
// drops with every step it gets. Returns the bits left over in all channels and subframes; budgets
// do not move between channels.
int CEncoder::XBR_BitAlloc_Frame() {
    EncXBRState& x = *m_pXBR;
    const int C = x.nChannels, S = m_nSubframes;
    std::fill(x.abits.begin(), x.abits.end(), 0);
    int unspent = 0;
    for (int s = 0; s < S; ++s)
        for (int c = 0; c < C; ++c) {
            int b = x.budget[size_t(x.At(s, c))];
            const int bands = x.bands[size_t(c)];
            if (b <= 8 || bands == 0) {
                unspent += b;
                continue;
            }
            const int largest = (1 << x.abitsWidth[size_t(x.At(s, c))]) - 1;
            const int scaleBits = x.scaleWidth[size_t(x.At(s, c))];
            int saturated = 0;
            for (;;) {
                int best = -1;
                // Starting at -10 keeps out the bands retired with -100 below, so best stays -1
                // once none can go on.
                float top = -10.0f;
                for (int k = 0; k < bands; ++k)
                    if (x.priority[size_t(x.At(s, c, k))] > top) {
                        top = x.priority[size_t(x.At(s, c, k))];
                        best = k;
                    }
                if (best < 0) break;
                const size_t at = size_t(x.At(s, c, best));
                const int h = x.abits[at];
                // The first step also pays for the band's scale index, which is packed only for
                // bands with ABITS above 0.
                const int cost = m_coreTables.nStepCost[h] + (h == 0 ? scaleBits : 0);
                // The channel is finished as soon as its top band cannot pay for the next step,
                // even if a lower one could.
                if (b - cost < 0) break;
                const int core = m_bookFrame.pAbits[m_bookFrame.ParamAt(s, c, best)];
                // The next step must leave core + XBR ABITS below the end of the step table.
                if (h < largest && core + h + 1 < kXBRAbitsLimit) {
                    x.priority[at] = float(x.priority[at] * m_coreTables.dPowerFactor[h]);
                    x.abits[at] = uint8_t(h + 1);
                    b -= cost;
                } else {
                    x.priority[at] = -100.0f;
                    ++saturated;
                }
                if (b < 9 || saturated >= bands) break;
            }
            unspent += b;
        }
    return unspent;
}

// Turns the residual into indices within the range of the band's ABITS and adds the rebuilt values
// to the reconstruction, so that it then holds core plus XBR. Bands without bits keep the core's
// values.
void CEncoder::XBR_QuantizeAllSubChSB(struc_KTLEncSB_IO* io) {
    EncXBRState& x = *m_pXBR;
    const int C = x.nChannels, S = m_nSubframes, N = 8 * m_nSsc;
    std::fill(x.index.begin(), x.index.end(), 0);
    for (int s = 0; s < S; ++s)
        for (int c = 0; c < C; ++c)
            for (int k = 0; k < x.bands[size_t(c)]; ++k) {
                const size_t at = size_t(x.At(s, c, k));
                const int a = x.abits[at];
                if (a == 0) continue;
                int lo, hi;
                // Up to 7 the range is symmetric, as the block codes need. Above that it is the
                // two's complement range of the a - 3 bits the packer writes: ABITS 8 gives -16 to
                // 15 in 5 bits.
                if (a <= 7) {
                    hi = io->nLargestIndex[a - 1];
                    lo = -hi;
                } else {
                    hi = (1 << (a - 4)) - 1;
                    lo = -(1 << (a - 4));
                }
                const int32_t step = x.pStepTable->LookUp(a);
                const float scale = x.scales[2 * at];
                // The step is an integer scaled by 2^22, so q is one over the real step size. A
                // scale of 100 and a step of 2097152 make a step size of 50 and q = 0.02; a
                // residual of 60 becomes 1.2 and is rounded to index 1.
                const double q = 4194304.0 / (double(scale) * double(step));
                const float* r = x.residual.data() + at * size_t(N);
                int* idx = x.index.data() + at * size_t(N);
                int* rec = m_frame.ReconRow(c, k) + s * N;
                for (int n = 0; n < N; ++n) {
                    idx[n] = int(std::clamp(std::floor(double(r[n]) * q + 0.5), double(lo), double(hi)));
                    // A decoder limits each addition to 24 bits, not the sum.
                    rec[n] += CSB_Rebuild(idx[n], int32_t(scale), step);
                }
            }
}

// Packs the channels first up to but not including end. In each subframe one kind of field is
// written for all channels before the next kind starts. The fixed field sizes here are the ones
// XBR_GenRes_Sigma_BitAllo2Ch subtracts, so both must change together.
void CEncoder::XBR_SubFramesPacker(CCmpCh* packer, unsigned first, unsigned end) {
    EncXBRState& x = *m_pXBR;
    const int S = m_nSubframes;
    for (int s = 0; s < S; ++s) {
        // Widths 3 and 4 are written as 1 and 2.
        for (unsigned c = first; c < end; ++c)
            packer->Pack1Word(2, x.abitsWidth[size_t(x.At(s, int(c)))] - 2u);
        for (unsigned c = first; c < end; ++c)
            for (int k = 0; k < x.bands[c]; ++k)
                packer->Pack1Word(x.abitsWidth[size_t(x.At(s, int(c)))], x.abits[size_t(x.At(s, int(c), k))]);
        for (unsigned c = first; c < end; ++c)
            packer->Pack1Word(3, x.scaleWidth[size_t(x.At(s, int(c)))]);
        for (unsigned c = first; c < end; ++c)
            for (int k = 0; k < x.bands[c]; ++k)
                if (x.abits[size_t(x.At(s, int(c), k))] > 0)
                    packer->Pack1Word(x.scaleWidth[size_t(x.At(s, int(c)))],
                                      unsigned(x.scaleIndex[2 * size_t(x.At(s, int(c), k))]));
        for (int t = 0; t < m_nSsc; ++t) {
            for (unsigned c = first; c < end; ++c)
                for (int k = 0; k < x.bands[c]; ++k) {
                    const size_t at = size_t(x.At(s, int(c), k));
                    const int a = x.abits[at];
                    if (a == 0) continue;
                    const int* v = x.index.data() + at * size_t(8 * m_nSsc) + 8 * t;
                    // Low ABITS pack the 8 samples as two block codes of 4; higher ones write each
                    // sample alone, masked to its low a - 3 bits, so -3 in 5 bits becomes 29.
                    if (a <= 7) {
                        const CBlockCoder& coder = CoreBlockCoder(a);
                        packer->Pack1Word(coder.nCodeBits, unsigned(coder.Encode(v)));
                        packer->Pack1Word(coder.nCodeBits, unsigned(coder.Encode(v + 4)));
                    } else {
                        for (int n = 0; n < 8; ++n)
                            packer->Pack1Word(a - 3, unsigned(v[n]) & ((1u << (a - 3)) - 1u));
                    }
                }
            if (m_header.nASPF == 1 || t == m_nSsc - 1) packer->Pack1Word(16, 0xFFFFu);
        }
    }
}

// Can only run after the sets are packed, because it needs their sizes in setBytes. Sizes, counts
// and bands are stored minus one.
void CEncoder::XBR_FrameHeaderPacker(CCmpCh* packer) {
    EncXBRState& x = *m_pXBR;
    const int start = packer->BitsUsed();
    packer->Pack1Word(32, kXBRSync);
    packer->Pack1Word(6, unsigned(x.nHeaderBytes - 1));
    packer->Pack1Word(2, unsigned(x.nSets - 1));
    for (int i = 0; i < x.nSets; ++i)
        packer->Pack1Word(14, unsigned(x.setBytes[size_t(i)] - 1));
    packer->Pack1Word(1, 0); // no second scale factors
    int channel = 0;
    for (int i = 0; i < x.nSets; ++i) {
        const int n = x.setChannels[size_t(i)];
        packer->Pack1Word(3, unsigned(n - 1));
        packer->Pack1Word(2, unsigned(x.nBandWidth - 5));
        for (int c = channel; c < channel + n; ++c)
            packer->Pack1Word(x.nBandWidth, x.bands[size_t(c)] - 1u);
        channel += n;
    }
    // The CRC works on whole bytes in the buffer, so the header is aligned and the pending word
    // written out first. The range starts 4 bytes in, leaving out the sync word.
    packer->AlignByte();
    packer->PackLastWord();
    const int crc = KTLLLcrc16(packer->pnBuffer, packer->nPendingWord, ~0u, unsigned(start / 8 + 4),
                               unsigned(packer->BitsUsed() / 8), unsigned(packer->nStrmType), true);
    packer->Pack1Word(16, unsigned(crc));
    // The set data already lies right behind the nHeaderBytes reserved for the header, so a
    // different length would overlap it or leave a gap.
    if (packer->BitsUsed() - start != 8 * x.nHeaderBytes) {
        corereport::Say("\tThe XBR stream header does not fill its %d bytes", x.nHeaderBytes);
        RunTimeError();
    }
}

// Reserves the header with zero bytes, packs the sets behind it, then goes back to write the real
// header in the same place. Returns the padding bits of all sets together.
int CEncoder::XBR_Packer(CCmpCh* packer) {
    EncXBRState& x = *m_pXBR;
    const int start = packer->BitsUsed();
    // The sizes and the CRC range are counted in whole bytes from here.
    if (start % 8 != 0) {
        corereport::Say("\tThe XBR component does not start on a byte");
        RunTimeError();
    }
    int saved[5];
    packer->SavePackerState(saved);
    for (int i = 0; i < x.nHeaderBytes; ++i)
        packer->Pack1Word(8, 0);
    int alignment = 0;
    int channel = 0;
    for (int i = 0; i < x.nSets; ++i) {
        const int n = x.setChannels[size_t(i)];
        const int setStart = packer->BitsUsed();
        XBR_SubFramesPacker(packer, unsigned(channel), unsigned(channel + n));
        packer->AlignByte();
        alignment += packer->nPadBits;
        x.setBytes[size_t(i)] = (packer->BitsUsed() - setStart) / 8;
        // The size minus one goes into a 14-bit field, which ends at 16384 bytes.
        if (x.setBytes[size_t(i)] > kXBRMaxSetBytes) {
            corereport::Say("\tSize of the XBR channel set %d is larger then %d", i, kXBRMaxSetBytes);
            RunTimeError();
        }
        channel += n;
    }
    // The last word of the sets is written out and the end position kept before the packer goes
    // back; recalling it after the header lets the next writer continue behind the sets.
    const int end = packer->BitsUsed();
    packer->PackLastWord();
    int after[5];
    packer->SavePackerState(after);
    packer->RecallPackerState(saved);
    XBR_FrameHeaderPacker(packer);
    packer->PackLastWord();
    packer->RecallPackerState(after);
    x.nFrameBytes = (end - start) / 8;
    return alignment;
}

// Encodes one frame of XBR and returns its budget less the unspent and alignment bits.
int CEncoder::XBR_EncodeFrame(struc_KTLEncSB_IO* io, CCmpCh* packer) {
    if (m_pXBR == nullptr) throw EncSetupError("Core encoder: XBR_EncodeFrame before XBR_Initialization");
    EncXBRState& x = *m_pXBR;
    x.nBudget = XBRFrameBudget();
    x.nResidualFlag = XBR_GenRes_Sigma_BitAllo2Ch(x.nBudget);
    XBR_QuantizeScales(io);
    x.nUnspent = XBR_BitAlloc_Frame();
    XBR_QuantizeAllSubChSB(io);
    const int alignment = XBR_Packer(packer);
    const int expected = x.nBudget - x.nUnspent - alignment;
    // Packing beyond the budget would run into space other parts of the frame count on, so it ends
    // the encode.
    if (8 * x.nFrameBytes > x.nBudget) {
        corereport::Say("\nXBR_EncodeFrame(): %d bits packed for %d bits of budget.\n", 8 * x.nFrameBytes,
                        x.nBudget);
        RunTimeError();
    }
    // A difference here is only reported. Quiet subframes are excepted, since the bits they were
    // never given are missing from nUnspent.
    if (expected != 8 * x.nFrameBytes && x.nResidualFlag == 0) {
        corereport::Say("\nXBR_EncodeFrame(): ");
        corereport::Say("Bits allocated for XBR Extension - used = %d.\n", expected - 8 * x.nFrameBytes);
    }
    return expected;
}

} // namespace coreenc
