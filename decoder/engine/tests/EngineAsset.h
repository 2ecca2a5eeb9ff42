// Test helper: one lossless frame handed to an asset engine as a lossless-only asset whose only
// component is the frame (24-bit, 48 kHz descriptor), with the decoder's printed lines kept.
#pragma once

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <string>
#include <vector>

#include "decoder/engine/DecEngine.h"
#include "streamformat/SubStrmHdr.h"

namespace enginetest {

// Mix metadata of a secondary asset for one mix-out configuration: a main-audio scale code per
// row, per column the mask of rows it feeds and the coefficient codes of those rows in row order.
struct MixDescriptor {
    uint32_t mixOut;
    std::vector<unsigned> scales;
    std::vector<unsigned> maps;
    std::vector<std::vector<unsigned>> codes;
    unsigned gainCode;
};

inline void DescribeMix(CKTLDecEngine& e, CKTLSubStrmHdr& ss, const MixDescriptor& d) {
    ss.SetMixMetadataEnable(true);
    ss.SetNumMixConfigurations(1);
    EXPECT_TRUE(ss.SetMixOutChMaskByChMask(0, d.mixOut));
    CKTLAssetHeader& a = e.m_AssetHdr;
    a.pOwner = &ss;
    a.nuTotalNumChs = unsigned(d.maps.size());
    a.bMixMetadataPresent = true;
    a.bEnblPerChMainAudioScale = true;
    a.nuPostMixGainAdjCode = uint8_t(d.gainCode);
    EXPECT_TRUE(a.ReallocNumMainAudioScaleCode());
    for (unsigned r = 0; r < d.scales.size(); ++r)
        EXPECT_TRUE(a.SetMainAudioScaleCode(0, r, d.scales[r]));
    EXPECT_TRUE(a.ReallocNumMixMapMask());
    for (unsigned c = 0; c < d.maps.size(); ++c)
        EXPECT_TRUE(a.SetMixMapMask(0, 0, c, d.maps[c]));
    EXPECT_TRUE(a.ReallocNumMixCoeffs(false));
    for (unsigned c = 0; c < d.codes.size(); ++c)
        for (unsigned k = 0; k < d.codes[c].size(); ++k)
            EXPECT_TRUE(a.SetMixCoeff(0, 0, c, k, d.codes[c][k]));
}

// A 24-bit channel buffer holding `v`, described by the channel mask.
inline void FillChannel(CBufferAudioCh& b, uint32_t mask, int rate, const std::vector<int>& v) {
    ASSERT_TRUE(b.ReallocBuffer(unsigned(v.size())));
    std::copy(v.begin(), v.end(), b.pnSamples);
    b.nNumSamples = unsigned(v.size());
    b.nSampleRate = rate;
    b.nBitWidth = 24;
    b.SetChMaskEnabled();
    b.SetChMask(mask);
}

// Fills an engine's mixing array with the values given.
inline void SetArray(CKTLintA& a, const std::vector<int32_t>& v) {
    a.clear();
    a.realloc(int(v.size()));
    a.SetSize(int(v.size()));
    for (size_t i = 0; i < v.size(); ++i)
        a.pData[i] = uint32_t(v[i]);
}

struct DecodeRun {
    bool ok;
    std::string text; // what the decoder printed
};

// An asset of one component (`component`, of coding mode `mode`) that is all of `bytes`.
inline CKTLAssetHeader OneComponentAsset(unsigned mode, unsigned component, size_t size, unsigned channels,
                                         bool one2one, unsigned repType) {
    CKTLAssetHeader a;
    a.nuBitResolution = 24;
    a.nuMaxSampleRate = 48000;
    a.nuTotalNumChs = channels;
    a.bOne2OneMapChannels2Speakers = one2one;
    a.nuRepresentationType = uint8_t(repType);
    a.nuCodingMode = uint8_t(mode);
    a.SetCompFsize(component, unsigned(size));
    return a;
}

inline DecodeRun DecodeXLL(CKTLDecEngine& e, const unsigned char* bytes, size_t size, unsigned channels,
                           bool one2one = true, unsigned repType = 0) {
    CKTLAssetHeader a =
        OneComponentAsset(KTL_CODING_MODE_LOSSLESS, KTL_EXSUBSTREAM_XLL, size, channels, one2one, repType);
    a.SetCompSync(KTL_EXSUBSTREAM_XLL, true, 0, 0, 0);
    testing::internal::CaptureStdout();
    const bool ok = e.DecodeAsset(a, bytes, uint32_t(size));
    return {ok, testing::internal::GetCapturedStdout()};
}

} // namespace enginetest
