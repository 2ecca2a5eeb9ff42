// Test helper: one lossless frame handed to an asset engine as a lossless-only asset whose only
// component is the frame (24-bit, 48 kHz descriptor), with the decoder's printed lines kept.
#ifndef KTL_DECODER_ENGINE_TESTS_ENGINEASSET_H
#define KTL_DECODER_ENGINE_TESTS_ENGINEASSET_H

#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

#include "decoder/engine/DecEngine.h"

namespace enginetest {

// Fills an engine's mixing array with the values given.
inline void SetArray(CKTLintA& a, const std::vector<int32_t>& v) {
    a.clear();
    a.realloc(int(v.size()));
    a.SetSize(int(v.size()));
    for (size_t i = 0; i < v.size(); ++i) a.pData[i] = uint32_t(v[i]);
}

struct DecodeRun {
    bool ok;
    std::string text;  // what the decoder printed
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

}  // namespace enginetest

#endif
