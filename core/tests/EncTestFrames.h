// Storage for the core encoder's frame views in tests: the per-frame arrays of a frame of S
// subframes, C channels and B bands (L = 8 nSSC samples per subframe), owned here and wired into
// an EncCoreFrame (samples, scales, modes, history) and an EncBookFrame with its EncAllocFrame
// (ABITS, indices, the books' outputs); the quantiser record's set-up and a deterministic test
// signal generator.
#pragma once

#include <cstdint>
#include <vector>

#include "core/internal/EncBitAlloc.h"
#include "core/EncCoreEncoder.h"
#include "core/internal/EncCoreFrame.h"
#include "core/internal/EncQuantLoop.h"
#include "core/internal/EncSideBits.h"
#include "core/internal/EncSubbandAnalysis.h"
#include "core/internal/EncSubbandQuant.h"

namespace enctest {

using namespace coreenc;

// 32-bit linear congruential generator, uniform in [-1, 1).
struct Lcg {
    uint32_t s = 12345u;
    double Next() {
        s = s * 1664525u + 1013904223u;
        return (s >> 8) / 8388608.0 - 1.0;
    }
};

// The quantiser record of a frame size with nssc subsubframes per subframe.
inline void InitQuantRecord(struc_KTLEncSB_IO& io, int frameSize, int nssc) {
    EncSBSettings settings;
    settings.nFrameSize = frameSize;
    settings.nSubsubframes = nssc;
    CSB_Init_SBs_IO(&io, settings);
}

struct CoreStore {
    int nSub, nCh, nBands, nSsc, nRow;
    std::vector<float> in, power, scales, energy, unpred, threshold, subPower, res;
    std::vector<int> recon, scaleIndex, tmode, pmode, pvq, joint, history;
    std::vector<int> joinx, subs, vqsub, cfgSubs;
    EncCoreFrame f;

    CoreStore(int subframes, int channels, int bands, int nssc)
        : nSub(subframes), nCh(channels), nBands(bands), nSsc(nssc), nRow(4 + 8 * nssc * subframes) {
        const int params = subframes * channels * bands;
        in.assign(channels * bands * nRow, 0.0f);
        recon.assign(channels * bands * nRow, 0);
        power.assign(params, 0.0f);
        scales.assign(2 * params, 0.0f);
        scaleIndex.assign(2 * params, 0);
        energy.assign(params * nssc, 0.0f);
        unpred.assign(params, -1.0f);
        tmode.assign(params, 0);
        pmode.assign(params, 0);
        pvq.assign(params, 0);
        joint.assign(params, 0);
        history.assign(channels * bands * 4, 0);
        threshold.assign(channels * 32, 0.0f);
        subPower.assign(subframes, 0.0f);
        res.assign(channels, -1.0f);
        joinx.assign(channels, 0);
        subs.assign(channels, bands);
        vqsub.assign(channels, bands);
        cfgSubs.assign(channels, bands);
        f.nChannels = channels;
        f.nSubframes = subframes;
        f.nSubsubframes = nssc;
        f.nBands = bands;
        f.nRowLength = nRow;
        f.pIn = in.data();
        f.pRecon = recon.data();
        f.nParamChannels = channels;
        f.nParamBands = bands;
        f.pPower = power.data();
        f.pScales = scales.data();
        f.pScaleIndex = scaleIndex.data();
        f.pSSEnergy = energy.data();
        f.pUnpredScale = unpred.data();
        f.pTMode = tmode.data();
        f.pPMode = pmode.data();
        f.pPVQ = pvq.data();
        f.pJointIndex = joint.data();
        f.pJoinx = joinx.data();
        f.pSubs = subs.data();
        f.pVqsub = vqsub.data();
        f.pConfigSubs = cfgSubs.data();
        f.pHistory = history.data();
        f.pThreshold = threshold.data();
        f.pSubframePower = subPower.data();
        f.pResPower = res.data();
    }
    CoreStore(const CoreStore&) = delete;
    CoreStore& operator=(const CoreStore&) = delete;
    float& In(int c, int k, int n) { return in[(c * nBands + k) * nRow + 4 + n]; }
    int& Rec(int c, int k, int n) { return recon[(c * nBands + k) * nRow + 4 + n]; }
    int& RecHistory(int c, int k, int n) { return recon[(c * nBands + k) * nRow + n]; }
    int At(int s, int c, int k) const { return f.ParamAt(s, c, k); }
};

struct BookStore {
    int nSub, nCh, nBands, nL;
    std::vector<int> abits, tmode, scale, joint, index, pmode, minCopy, joinShuff, sel;
    std::vector<int> subs, vqsub, joinx, thuff, bhuff, shuff;
    std::vector<float> power;
    EncBookFrame f;
    EncAllocFrame a;

    BookStore(int subframes, int channels, int bands, int nssc)
        : nSub(subframes), nCh(channels), nBands(bands), nL(8 * nssc) {
        const int n = subframes * channels * bands;
        abits.assign(n, 0);
        tmode.assign(n, 0);
        scale.assign(2 * n, 0);
        joint.assign(n, 0);
        index.assign(n * nL, 0);
        pmode.assign(n, 0);
        power.assign(n, 0.0f);
        minCopy.assign(subframes * channels * 64, -1);
        joinShuff.assign(subframes * channels, -1);
        sel.assign(10 * channels, 0);
        subs.assign(channels, bands);
        vqsub.assign(channels, bands);
        joinx.assign(channels, 0);
        thuff.assign(channels, -1);
        bhuff.assign(channels, -1);
        shuff.assign(channels, -1);
        f.nSubframes = subframes;
        f.nSubsubframes = nssc;
        f.nParamChannels = channels;
        f.nParamBands = bands;
        f.pAbits = abits.data();
        f.pTMode = tmode.data();
        f.pScaleIndex = scale.data();
        f.pJointIndex = joint.data();
        f.pIndex = index.data();
        f.pSubs = subs.data();
        f.pVqsub = vqsub.data();
        f.pJoinx = joinx.data();
        f.pTHuff = thuff.data();
        f.pBHuff = bhuff.data();
        f.pSHuff = shuff.data();
        f.pJoinShuff = joinShuff.data();
        f.pSel = sel.data();
        a.pBooks = &f;
        a.pPower = power.data();
        a.pPMode = pmode.data();
        a.pMinAbits = minCopy.data();
    }
    BookStore(const BookStore&) = delete;
    BookStore& operator=(const BookStore&) = delete;
    // Points the views at a core frame's arrays where both describe the same values.
    void ShareWith(CoreStore& core) {
        f.pTMode = core.tmode.data();
        f.pScaleIndex = core.scaleIndex.data();
        f.pJointIndex = core.joint.data();
        f.pSubs = core.subs.data();
        f.pVqsub = core.vqsub.data();
        f.pJoinx = core.joinx.data();
        a.pPower = core.power.data();
        a.pPMode = core.pmode.data();
    }
    int At(int s, int c, int k) const { return f.ParamAt(s, c, k); }
};

// The records of one encode beside a frame's views: the quantiser record, the books, the
// quantisation loop's frame and state, the prediction state and the side-information settings.
struct LoopRecords {
    struc_KTLEncSB_IO io;
    EncBooks sets;
    EncQuantizeFrame q;
    EncQuantizeState state;
    EncAdpcmState adpcm;
    EncSideBitsSettings side;
};

// Frame-entry settings of a core at `rate` with frames of n samples and `frameBytes` bytes:
// transients, prediction and every Huffman choice on, the bank record attached.
inline EncCoreSettings FrameEntrySettings(int n, int rate, int bitRate, int frameBytes, int amode,
                                          int primary, bool lfe, int sumf, CoreBankConfig* bank) {
    EncCoreSettings s;
    s.nFrameSize = s.nSamplesAtInputRate = n;
    s.nInputRate = rate;
    s.nCoreBitRate = bitRate;
    s.nFrameBytes = frameBytes;
    s.nFrameBits = s.nCoreFrameBits = 8 * frameBytes;
    s.nAMODE = amode;
    s.nPrimary = primary;
    s.bLFE = lfe;
    s.nSUMF = sumf;
    s.nTransientLimit = 4;
    s.nAdpcmLimit = 10;
    s.nEntropyLimit = 10;
    s.bHuffTMode = s.bHuffScales = s.bHuffAbits = true;
    s.pBankConfig = bank;
    return s;
}

} // namespace enctest
