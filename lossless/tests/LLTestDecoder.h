// A lossless decoder engine for tests: one-to-one asset, Decode() runs a whole frame through
// every band and joins the MSB and LSB parts, leaving channel c of band b in m_pnMsbCh[b][c].
#pragma once

#include <cstdint>
#include <vector>

#include "lossless/DecLossLessEngine.h"
#include "streamformat/AssetHeader.h"

namespace lltest {

struct Decoder {
    CKTLAssetHeader asset;
    CDecLossLessEngine e;
    Decoder() {
        asset.bOne2OneMapChannels2Speakers = true;
        e.m_pAssetHdr = &asset;
        e.Init(false);
    }
    // Parses the headers of the frame in words (bytes bytes), deciding which sets are decoded.
    bool Header(const std::vector<int>& words, uint64_t bytes) {
        e.SetNumFrmLossLessBytes(int(bytes));
        unsigned pos = 0;
        return e.UnpackLLHeader(words.data(), pos, false);
    }
    // words holds bytes bytes of one frame.
    bool Decode(const std::vector<int>& words, uint64_t bytes) {
        e.SetNumFrmLossLessBytes(int(bytes));
        if (!e.DecodeFrame(words.data())) return false;
        for (unsigned b = 0; b < e.m_nNumFreqBands; ++b)
            if (!e.AssembleMsbLsbParts(e.m_pnMsbCh[b], 9, b)) return false;
        return true;
    }
    // Band b of lossless channel ch.
    std::vector<int32_t> Channel(unsigned b, unsigned ch, size_t n) const {
        return std::vector<int32_t>(e.m_pnMsbCh[b][ch], e.m_pnMsbCh[b][ch] + n);
    }
};

} // namespace lltest
