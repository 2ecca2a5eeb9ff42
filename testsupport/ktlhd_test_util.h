// Helpers shared by the container tests: building models, writing whole containers into
// byte vectors and real temporary files, reading text written to a FILE*, and filling asset
// headers.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>

#include "streamformat/AssetHeader.h"
#include "streamformat/KTLHDFile.h"

namespace ktlhdtest {

using Bytes = std::vector<uint8_t>;

// Header, stream and appendix of a model; the stream is `streamLength` bytes of a pattern.
inline Bytes WriteContainer(CKTLHDFile& f, uint64_t streamLength, bool* ok = nullptr) {
    bool good = true;
    f.GetStreamChunk()->nStreamSize = streamLength;
    Bytes out(f.PrepHeader());
    unsigned written = 0;
    good &= f.WriteHeaderToBuffer(out.data(), written);
    good &= written == out.size();
    for (uint64_t i = 0; i < streamLength; ++i)
        out.push_back(static_cast<uint8_t>(i * 7 + 1));
    Bytes app(f.PrepAppendix());
    good &= f.WriteAppendixToBuffer(app.data(), written);
    good &= written == app.size();
    out.insert(out.end(), app.begin(), app.end());
    if (ok) *ok = good;
    return out;
}

// A real temporary file holding the bytes, positioned at its start. The caller closes it.
inline FILE* TempFileWith(const Bytes& bytes) {
    FILE* f = tmpfile();
    if (!f) return nullptr;
    if (!bytes.empty() && fwrite(bytes.data(), 1, bytes.size(), f) != bytes.size()) {
        fclose(f);
        return nullptr;
    }
    rewind(f);
    return f;
}

// Runs fn(FILE*) on a temporary stream and returns what it wrote.
template <typename Fn> std::string CaptureText(Fn fn) {
    FILE* f = tmpfile();
    if (!f) return "<no tmpfile>";
    fn(f);
    fflush(f);
    rewind(f);
    std::string text;
    char buf[4096];
    size_t n;
    while ((n = fread(buf, 1, sizeof buf, f)) > 0)
        text.append(buf, n);
    fclose(f);
    return text;
}

// Appends a raw chunk (id, 8-byte size, payload as given: no fill added).
inline void AppendRawChunk(Bytes& b, const char* id, uint64_t size, const Bytes& payload) {
    b.insert(b.end(), id, id + 8);
    for (int i = 7; i >= 0; --i)
        b.push_back(static_cast<uint8_t>(size >> (8 * i)));
    b.insert(b.end(), payload.begin(), payload.end());
}

// A model using every chunk kind: core, VBR extension substream, one presentation with the
// backward-compatible core fields and the LSB-trim byte, and every appendix chunk.
inline void FillFullModel(CKTLHDFile& f) {
    CKTLHDMetaHdr* h = f.GetMetaHdr();
    h->nTCClockCode = 2;
    h->nTCStart = 172800000;
    h->nFrameRateCode = 3;
    f.SetHDHeaderMode(CKTLHDMetaHdr::kVBR, true);
    f.SetHDHeaderMode(CKTLHDMetaHdr::kPBRScheduled, true);
    f.SetHDHeaderMode(CKTLHDMetaHdr::kVBRNavTable, true);
    f.SetHDHeaderMode(CKTLHDMetaHdr::kCoreSubStream, true);
    f.SetHDHeaderMode(CKTLHDMetaHdr::kExtSubStream, true);
    f.SetNumAudioPresentations(1);
    f.SetCoreSSMaxSampleRate(48000);
    f.SetCoreSSBitRate(1509);
    f.SetCoreSSChMask(0x0F);
    f.SetCoreSSFramePayload(2012);
    f.SetExtSSAvgBitRate(3000);
    f.SetExtSSPBR(6000);
    f.SetExtSSPBRBufSize(128);
    CKTLHDAudioPresMetaHdr* p = f.GetAudioPresHdr(0);
    p->nIndex = 0;
    p->SetMetaDataMask(CKTLHDAudioPresMetaHdr::kBcCoreDesignated, true);
    p->SetMetaDataMask(CKTLHDAudioPresMetaHdr::kBcCoreFields, true);
    p->SetMetaDataMask(CKTLHDAudioPresMetaHdr::kLosslessVBR, true);
    p->nMaxSampleRate = 96000;
    p->nNumFrames = 30;
    p->nSamplesPerFrame = 1024;
    p->nNumSourceSamples = 30 * 1024 - 100;
    p->nSpkrActChMask = 0x0F;
    p->nCodecDelay = 2048;
    p->nBcCoreSampleRate = 48000;
    p->nBcCoreBitRate = 1509;
    p->nBcCoreSpkrActChMask = 0x0F;
    p->nLSBTrimPercent = 12;
    f.GetNavTable()->nFrameInterval = 10;
    f.InitNavTableSize(4, 2);
    for (unsigned frame = 1; frame <= 30; ++frame)
        f.AddSeekData(frame, uint64_t{frame - 1} * 100);
    f.SetMode(KTLHD_MODE_TIMECODE, true);
    f.GetTimeCodeHdr()->SetTimeCode(96000, "25", "01:00:00:00", "00:59:59:00");
    f.SetMode(KTLHD_MODE_BUILDVER, true);
    f.SetMode(KTLHD_MODE_FILEINFO, true);
    f.GetFileInfoHdr()->SetFileInfo("Title=Test\nChannels=5.1");
    f.SetMode(KTLHD_MODE_BLACKOUT, true);
    const char blk[] = {0x7f, 0x2e, 0x01, 0x02, 0x03, 0x04, 0x05};
    f.GetBlackoutHdr()->SetBlackout(blk, sizeof blk);
    f.SetMode(KTLHD_MODE_BRANCHPT, true);
    f.InitBranchTableSize(2, 0);
    f.AddBranchData(5);
    f.AddBranchData(17);
    f.AddBranchData(300);
    f.SetMode(KTLHD_MODE_ASSET_MD, true);
    CKTLHDAssetTable* a = f.GetAssetTable();
    a->AddAssetName("Main");
    a->AddAssetName("Commentary");
    a->AddAssetName("Music");
    a->AddFrameOffsetEntry(0, 0);
    a->AddFrameOffsetEntry(0, 2);
    a->AddFrameOffsetEntry(700, 1);
}

// Remap set 0 of an asset decoding L R (activity mask 0x2) onto the speakers C, L, R (layout
// mask 0x3): C from both decoded channels with the codes cFromL and cFromR, L from L with cL,
// R from R with cR. Call it inside ASSERT_NO_FATAL_FAILURE.
inline void SetStereoToCtrLRRemap(CKTLAssetHeader* a, unsigned cFromL, unsigned cFromR, unsigned cL,
                                  unsigned cR) {
    a->nuSpkrActivityMask = 0x2; // decoded channels L R
    ASSERT_TRUE(a->SetNumSpkrRemapSets(1));
    ASSERT_TRUE(a->SetStndrSpkrLayoutMask(0, 0x3)); // speakers C, L, R
    ASSERT_TRUE(a->SetNumDecCh4Remap(0, 2));
    ASSERT_TRUE(a->ReallocRemapDecChMask(false));
    ASSERT_TRUE(a->SetRemapDecChMask(0, 0, 0x3));
    ASSERT_TRUE(a->SetRemapDecChMask(0, 1, 0x1));
    ASSERT_TRUE(a->SetRemapDecChMask(0, 2, 0x2));
    ASSERT_TRUE(a->ReallocSpkrRemapCode(false));
    ASSERT_TRUE(a->SetSpkrRemapCode(0, 0, 0, cFromL));
    ASSERT_TRUE(a->SetSpkrRemapCode(0, 0, 1, cFromR));
    ASSERT_TRUE(a->SetSpkrRemapCode(0, 1, 0, cL));
    ASSERT_TRUE(a->SetSpkrRemapCode(0, 2, 0, cR));
}

} // namespace ktlhdtest
