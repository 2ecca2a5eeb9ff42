// Packing, sizing and reading back extension-substream headers.
#include <gtest/gtest.h>

#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "streamformat/DecFrameBuffer.h"
#include "streamformat/CmpCh.h"
#include "streamformat/SubStrmConv.h"
#include "streamformat/SubStrmFrm.h"
#include "streamformat/SfReport.h"
#include "testsupport/report_capture.h"

namespace {

// One small lossless 5.1 header: 48 kHz, 512-sample frames, one presentation, one asset of
// 1000 bytes (a lossless component with sync data), 24-bit, speaker mask 0x0F.
void BuildLossless51(CKTLSubStrmHdr& h) {
    h.nExtSSIndex = 0;
    h.SetSubStrmFrmDuration(48000, 512);
    h.SetNumAudioPresentations(1);
    h.SetNumAssets(1, true);
    h.SetActiveExSubStrmMask(0, 1);
    h.SetActiveAssetMask(0, 0, 1);
    CKTLAssetHeader* a = h.GetAssetHdrByIndex(0);
    a->nuBitResolution = 24;
    a->nuMaxSampleRate = 48000;
    a->nuTotalNumChs = 6;
    a->bSpkrMaskEnabled = true;
    a->nuSpkrActivityMask = 0x0F;
    a->nuCodingMode = KTL_CODING_MODE_LOSSLESS;
    a->SetCompFsize(KTL_EXSUBSTREAM_XLL, 1000);
    a->SetCompSync(KTL_EXSUBSTREAM_XLL, true, 1, 32, 0);
}

// The packed header as bytes in stream order.
std::vector<uint8_t> HeaderBytes(CKTLSubStrmFrm& f) {
    EXPECT_TRUE(f.CreateEncodedOutBuffer(32));
    return std::vector<uint8_t>(f.m_OutBuffer.begin(), f.m_OutBuffer.begin() + f.m_nOutBufferLen);
}

// A reader owning a copy of the given bytes, as the decoder fills it from a stream.
void FillReader(CKTLDecFrameBuffer& r, const std::vector<uint8_t>& bytes) {
    r.m_bOwnBuffer = true;
    ASSERT_TRUE(r.FillFrameBuffer(bytes.data(), unsigned(bytes.size()), 1));
    r.ResetReader();
}

bool Unpack(CKTLSubStrmHdr& out, const std::vector<uint8_t>& bytes) {
    CKTLDecFrameBuffer r;
    FillReader(r, bytes);
    return out.UnpackSubStreamHeader(&r);
}

TEST(SubStrmPack, HandWorkedLossless51Header) {
    // Field by field, most significant bit first (bit counts in brackets):
    //   sync [32] 64 58 20 25; user bits [8] 00;
    // then from byte 5: substream index [2] 00, size type [1] 0, header size - 1 [8] 27,
    //   frame size - 1 [16] 1027 (1000 asset bytes + 28 header bytes), static fields [1] 1,
    //   clock code [2] 2 (48 kHz), duration code - 1 [3] 0 (512 samples), time stamp [1] 0,
    //   presentations - 1 [3] 0, assets - 1 [3] 0, active substream mask [1] 1,
    //   active asset mask [8] 0x01, mix metadata [1] 0, asset size - 1 [16] 999;
    // the descriptor (96 bits, 12 bytes):
    //   size - 1 [9] 11, asset index [3] 0, type/language/text flags [1+1+1] 0 0 0,
    //   bit resolution - 1 [5] 23, rate index [4] 12 (48000), channels - 1 [8] 5,
    //   one-to-one [1] 1, embedded stereo [1] 0 (6 channels: no six-channel flag),
    //   speaker mask present [1] 1, mask width / 4 - 1 [2] 0, mask [4] 1111, remap sets [3] 0,
    //   DRC [1] 0, dialogue normalisation [1] 0, coding mode [2] 1 (lossless),
    //   lossless size - 1 [16] 999, lossless sync [1] 1, buffer kB / 16 [4] 2 (32 kB),
    //   delay bits - 1 [5] 0, delay [1] 1, sync offset [16] 0, stream id [3] 0,
    //   secondary decoder [1] 0, then 1 zero bit to 96 bits;
    //   descriptor bytes on their own: 05 81 7C 05 A7 81 03 E7 90 20 00 00;
    // backward-compatible core [1] 0, 5 zero bits to the byte: 168 bits after byte 4, 21 bytes.
    // The descriptor starts at bit 2 of byte 13, so its bytes appear shifted by two bits.
    // 26 bytes + 2 CRC bytes = 28, a multiple of 4: no reserved bytes.
    // CRC-16 (0x1021, init 0xFFFF) of bytes 5..25 = 0xD376.
    const std::vector<uint8_t> expected = {
        0x64, 0x58, 0x20, 0x25, // sync
        0x00,                   // user-defined bits
        0x03, // 00 0 00011        index, size type, header size - 1 (high 5 bits of 00011011)
        0x60, // 011 00000         header size low bits, frame size - 1 bits 15..11
        0x80, // 10000000          frame size - 1 bits 10..3 (1027 = 0000010000000011)
        0x78, // 011 1 10 00       frame size low bits, static, clock 2, duration high bits
        0x00, // 0 0 000 000       duration low bit, time stamp, presentations, assets
        0x80, // 1 0000000         active substream mask, active asset mask bits 7..1
        0x80, // 1 0 000000        active asset mask bit 0, mix metadata, asset size - 1 high
        0xF9, // 11111001          asset size - 1 (999 = 0000001111100111) middle bits
        0xC1, // 11 000001         asset size low bits, descriptor bits 0..5
        0x60, 0x5F, 0x01, 0x69, 0xE0, 0x40, 0xF9, 0xE4, 0x08, 0x00, 0x00, // descriptor
        0x00,       // 00 0 00000        descriptor last bits, core flag, byte padding
        0xD3, 0x76, // CRC
    };
    CKTLSubStrmFrm f;
    BuildLossless51(f);
    unsigned size = 0;
    ASSERT_TRUE(f.EncodeHeader(size));
    EXPECT_EQ(size, 28u);
    EXPECT_EQ(f.nuExtSSHeaderSize, 28u);
    EXPECT_EQ(f.nuExtSSFsize, 1028u);
    EXPECT_EQ(f.GetAssetHdrByIndex(0)->nuAssetDescriptFsize, 12u);
    EXPECT_EQ(HeaderBytes(f), expected);

    // The hand-worked bytes also read back into the header that was packed.
    CKTLSubStrmHdr back;
    ASSERT_TRUE(Unpack(back, expected));
    EXPECT_TRUE(back.Compare(f));
    const CKTLAssetHeader* a = back.GetAssetHdrByIndex(0);
    ASSERT_NE(a, nullptr);
    EXPECT_EQ(a->nuMaxSampleRate, 48000u);
    EXPECT_EQ(a->nuTotalNumChs, 6u);
    EXPECT_EQ(a->GetCompFsize(KTL_EXSUBSTREAM_XLL), 1000u);
    EXPECT_EQ(a->nuPeakBRCntrlBuffSzkB, 32u);
    EXPECT_EQ(back.nuExSSFrameDurationPeriods, 512u);
    EXPECT_DOUBLE_EQ(back.ExSSFrameDuration, 512.0 / 48000.0);
}

// A second hand-worked header that reaches the groups the first one leaves out: substream
// index 1, a time stamp, mix metadata, two assets (components listed by mask with a core sync
// distance, and an auxiliary asset with its raw sync distance, not one-to-one, with mix
// coefficients), a backward-compatible core and 2 reserved bytes.
void BuildTwoAssetMixHeader(CKTLSubStrmHdr& h) {
    h.nuUserDefinedBits = 0x3C;
    h.nExtSSIndex = 1;
    h.SetSubStrmFrmDuration(44100, 1024);
    h.bTimeStampFlag = true;
    h.nuTimeStamp = 0x123456789ull;
    h.SetNumAudioPresentations(1);
    h.SetNumAssets(2, true);
    h.SetActiveExSubStrmMask(0, 0x2); // only substream 1 is active
    h.SetActiveAssetMask(0, 1, 0x03);
    h.SetBackwardCompatCoreIndex(0, 0, 5, true);
    h.SetMixMetadataEnable(true);
    h.nuMixMetadataAdjLevel = 1;
    h.SetNumMixConfigurations(1);
    h.SetMixOutChMask(0, 0x2); // L R: 2 mix-out channels

    CKTLAssetHeader* a = h.GetAssetHdrByIndex(0);
    a->bLanguageDescrPresent = true;
    a->LanguageDescriptor = 0x656E67;
    a->SetInfoTextString("Hi");
    a->nuBitResolution = 16;
    a->nuMaxSampleRate = 44100;
    a->nuTotalNumChs = 2;
    a->bDRCCoefPresent = true;
    a->nuDRCCode = 0x80;
    a->nuCodingMode = KTL_CODING_MODE_COMPONENTS;
    a->SetCompFsize(KTL_EXSUBSTREAM_CORE, 1000);
    a->SetCompSync(KTL_EXSUBSTREAM_CORE, true, 3, 0, 0);
    a->SetCompFsize(KTL_EXSUBSTREAM_XBR, 200);
    a->bOne2OneMixingFlag = true;
    a->SetMainAudioScaleCode(0, 0, 58);

    CKTLAssetHeader* b = h.GetAssetHdrByIndex(1);
    b->bAssetTypeDescrPresent = true;
    b->nuAssetTypeDecriptor = 2;
    b->nuBitResolution = 24;
    b->nuMaxSampleRate = 48000;
    b->nuTotalNumChs = 1;
    b->bOne2OneMapChannels2Speakers = false;
    b->nuRepresentationType = 1;
    b->bDialNormPresent = true;
    b->nuDialNormCode = 24;
    b->bMixMetadataPresent = true;
    b->nuPostMixGainAdjCode = 30;
    b->nuControlMixerDRC = 3;
    b->nuCustomDRCCode = 127;
    b->SetMainAudioScaleCode(0, 0, 61);
    b->ReallocNumMixMapMask();
    b->SetMixMapMask(0, 0, 0, 0x3);
    b->ReallocNumMixCoeffs(false);
    b->SetMixCoeff(0, 0, 0, 0, 55);
    b->SetMixCoeff(0, 0, 0, 1, 49);
    b->nuCodingMode = KTL_CODING_MODE_AUX;
    b->SetCompFsize(KTL_EXSUBSTREAM_AUX, 64);
    b->SetCompSync(KTL_EXSUBSTREAM_AUX, true, 5, 0x42, 0);
    b->bDecodeAssetInSecondaryDecoder = true;
}

TEST(SubStrmPack, HandWorkedTwoAssetMixHeader) {
    // Header fields, most significant bit first (bit counts in brackets):
    //   sync [32] 64 58 20 25, user bits [8] 3C, substream index [2] 1, size type [1] 0,
    //   header size - 1 [8] 59, frame size - 1 [16] 1323 (60 + 1200 + 64 - 1), static [1] 1,
    //   clock [2] 1 (44.1 kHz), duration - 1 [3] 1 (1024 samples), time stamp flag [1] 1,
    //   time stamp [4] 1 then [32] 23456789, presentations - 1 [3] 0, assets - 1 [3] 1,
    //   active substream mask [2] 10, active asset mask of substream 1 [8] 03 (none for
    //   substream 0), mix metadata [1] 1, adjustment level [2] 1, mask bits / 4 - 1 [2] 0,
    //   configurations - 1 [2] 0, mix-out mask [4] 0010, asset sizes - 1 [16] 1199, [16] 63.
    // Descriptor 0, 152 bits = 19 bytes, no padding:
    //   size - 1 [9] 18, index [3] 0, type [1] 0, language [1] 1 [24] 656E67, text [1] 1,
    //   text bytes - 1 [10] 1, "Hi" [8] 48 [8] 69, resolution - 1 [5] 15, rate index [4] 6,
    //   channels - 1 [8] 1, one-to-one [1] 1 (2 channels: no embedded flags), speaker mask [1] 0,
    //   remap sets [3] 0, DRC [1] 1 [8] 80, dialogue normalisation [1] 0, mix metadata [1] 0,
    //   coding mode [2] 0, component mask [12] 030, core size - 1 [14] 999, core sync [1] 1,
    //   distance [2] 2 (3 frames round up to 4), XBR size - 1 [14] 199,
    //   one-to-one mixing [1] 1, per-channel scale [1] 0, scale code [6] 58, secondary [1] 0:
    //   09 05 95 B9 9E 00 A4 34 BD 80 61 80 00 30 0F 9F 01 8F 74.
    // Descriptor 1, 115 bits + 5 padding bits = 15 bytes:
    //   size - 1 [9] 14, index [3] 1, type [1] 1 [4] 2, language [1] 0, text [1] 0,
    //   resolution - 1 [5] 23, rate index [4] 12, channels - 1 [8] 0, one-to-one [1] 0,
    //   representation [3] 1, DRC [1] 0, dialogue normalisation [1] 1 [5] 24,
    //   mix metadata [1] 1, external mix [1] 0, post-mix gain [6] 30, control mixer [2] 3,
    //   custom DRC [8] 127, per-channel scale [1] 0, scale code [6] 61, mix map of the single
    //   channel [2] 11 with codes [6] 55 [6] 49, coding mode [2] 3, auxiliary size - 1 [14] 63,
    //   codec id [8] 42, sync [1] 1, distance as stored [3] 5, secondary [1] 1:
    //   07 19 17 C0 01 71 3D BF BD F7 C7 00 FD 0B 60.
    // Backward-compatible core [1] 1, substream [2] 0, asset [3] 5, 2 bits to the byte:
    // 448 bits = 56 bytes, + 2 CRC bytes = 58, rounded up to 60 with 2 reserved zero bytes.
    // CRC-16 of bytes 5..57 (reserved bytes included) = 0xAFF0.
    const std::vector<uint8_t> expected = {
        0x64, 0x58, 0x20, 0x25, 0x3C, 0x47, 0x60, 0xA5, 0x74, 0xC4, 0x8D, 0x15, 0x9E, 0x24, 0x18,
        0x0E, 0x81, 0x02, 0x57, 0x80, 0x1F, 0x84, 0x82, 0xCA, 0xDC, 0xCF, 0x00, 0x52, 0x1A, 0x5E,
        0xC0, 0x30, 0xC0, 0x00, 0x18, 0x07, 0xCF, 0x80, 0xC7, 0xBA, 0x03, 0x8C, 0x8B, 0xE0, 0x00,
        0xB8, 0x9E, 0xDF, 0xDE, 0xFB, 0xE3, 0x80, 0x7E, 0x85, 0xB0, 0x4A, 0x00, 0x00, 0xAF, 0xF0,
    };
    CKTLSubStrmFrm f;
    BuildTwoAssetMixHeader(f);
    unsigned size = 0;
    ASSERT_TRUE(f.EncodeHeader(size));
    EXPECT_EQ(size, 60u);
    EXPECT_EQ(f.nuExtSSFsize, 60u + 1200u + 64u);
    EXPECT_EQ(f.GetAssetHdrByIndex(0)->nuAssetDescriptFsize, 19u);
    EXPECT_EQ(f.GetAssetHdrByIndex(1)->nuAssetDescriptFsize, 15u);
    EXPECT_EQ(f.nuBits4MixOutMask, 4u);
    EXPECT_EQ(HeaderBytes(f), expected);

    CKTLSubStrmHdr back;
    ASSERT_TRUE(Unpack(back, expected));
    // The core sync distance reads back as the 4 frames it was rounded up to; with that, the
    // header read back equals the one packed.
    EXPECT_FALSE(back.Compare(f));
    f.GetAssetHdrByIndex(0)->nuExSSCoreSyncDistInFrames = 4;
    EXPECT_TRUE(back.Compare(f));
    EXPECT_EQ(back.nuUserDefinedBits, 0x3C);
    EXPECT_EQ(back.nExtSSIndex, 1u);
    EXPECT_EQ(back.nuTimeStamp, 0x123456789ull);
    EXPECT_EQ(back.GetActiveAssetMask(0, 0), 0u);
    EXPECT_EQ(back.GetActiveAssetMask(0, 1), 0x03u);
    EXPECT_EQ(back.GetAssetHdrByIndex(0)->nuExSSCoreSyncDistInFrames, 4); // 3 rounded up
    EXPECT_EQ(back.GetAssetHdrByIndex(1)->nuExSSAuxSyncDistInFrames, 5);  // raw
    EXPECT_EQ(back.GetAssetHdrByIndex(1)->nuAuxCodecID, 0x42);
    unsigned code = 0;
    EXPECT_TRUE(back.GetAssetHdrByIndex(1)->GetMixCoeff(0, 0, 0, 1, code));
    EXPECT_EQ(code, 49u);
    unsigned ss = 9, asset = 9;
    EXPECT_TRUE(back.GetBackwardCompatCoreIndex(0, ss, asset));
    EXPECT_EQ(ss, 0u);
    EXPECT_EQ(asset, 5u);
}

TEST(SubStrmPack, CompareSeesEveryBackwardCompatibleCoreIndex) {
    CKTLSubStrmFrm f;
    BuildTwoAssetMixHeader(f);
    f.GetAssetHdrByIndex(0)->nuExSSCoreSyncDistInFrames = 4;
    unsigned size = 0;
    ASSERT_TRUE(f.EncodeHeader(size));
    CKTLSubStrmHdr back;
    ASSERT_TRUE(Unpack(back, HeaderBytes(f)));
    ASSERT_TRUE(back.Compare(f));
    // A stream may name substream 1 in a one-presentation header; the indices still count.
    for (CKTLSubStrmHdr* h : {static_cast<CKTLSubStrmHdr*>(&f), &back})
        h->nuBcCoreExtSSIndex.pData[0] = 1;
    EXPECT_TRUE(back.Compare(f));
    back.nuBcCoreAssetIndex.pData[0] = 2;
    EXPECT_FALSE(back.Compare(f));
    EXPECT_FALSE(f.Compare(back));
    back.nuBcCoreAssetIndex.pData[0] = 5;
    back.nuBcCoreExtSSIndex.pData[0] = 3;
    EXPECT_FALSE(back.Compare(f));
}

TEST(SubStrmPack, CompareCoversTheCarriedFieldsOnly) {
    struct Case {
        const char* what;
        void (*change)(CKTLSubStrmHdr&);
        bool equal;
    };
    const Case cases[] = {
        {"user-defined bits", [](CKTLSubStrmHdr& h) { h.nuUserDefinedBits ^= 0xFF; }, true},
        {"frame size", [](CKTLSubStrmHdr& h) { h.nuExtSSFsize += 4; }, true},
        {"size field width", [](CKTLSubStrmHdr& h) { h.nuBits4ExSSFsize = 20; }, true},
        {"auxiliary codec id", [](CKTLSubStrmHdr& h) { h.GetAssetHdrByIndex(1)->nuAuxCodecID = 7; }, true},
        {"auxiliary sync distance",
         [](CKTLSubStrmHdr& h) { h.GetAssetHdrByIndex(1)->nuExSSAuxSyncDistInFrames = 2; }, true},
        {"stream id without a lossless component",
         [](CKTLSubStrmHdr& h) { h.GetAssetHdrByIndex(0)->nuStreamID = 6; }, true},
        {"limit code under a custom DRC",
         [](CKTLSubStrmHdr& h) { h.GetAssetHdrByIndex(1)->nuLimit4EmbededDRC = 5; }, true},
        {"dialogue normalisation code",
         [](CKTLSubStrmHdr& h) { h.GetAssetHdrByIndex(1)->nuDialNormCode = 25; }, false},
        {"time stamp", [](CKTLSubStrmHdr& h) { h.nuTimeStamp = 0x23456789ull; }, false},
        {"mix-out mask", [](CKTLSubStrmHdr& h) { h.SetMixOutChMask(0, 0x1); }, false},
        {"custom DRC", [](CKTLSubStrmHdr& h) { h.GetAssetHdrByIndex(1)->nuCustomDRCCode = 1; }, false},
        {"mix coefficient", [](CKTLSubStrmHdr& h) { h.GetAssetHdrByIndex(1)->SetMixCoeff(0, 0, 0, 0, 54); },
         false},
        {"one-to-one scale code",
         [](CKTLSubStrmHdr& h) { h.GetAssetHdrByIndex(0)->SetMainAudioScaleCode(0, 0, 57); }, false},
        {"asset size", [](CKTLSubStrmHdr& h) { h.nuAssetFsize[1] += 4; }, false},
        {"core sync distance",
         [](CKTLSubStrmHdr& h) { h.GetAssetHdrByIndex(0)->nuExSSCoreSyncDistInFrames = 8; }, false},
        {"secondary decoder",
         [](CKTLSubStrmHdr& h) { h.GetAssetHdrByIndex(1)->bDecodeAssetInSecondaryDecoder = false; }, false},
        {"language", [](CKTLSubStrmHdr& h) { h.GetAssetHdrByIndex(0)->LanguageDescriptor = 1; }, false},
    };
    CKTLSubStrmFrm f;
    BuildTwoAssetMixHeader(f);
    f.GetAssetHdrByIndex(0)->nuExSSCoreSyncDistInFrames = 4;
    unsigned size = 0;
    ASSERT_TRUE(f.EncodeHeader(size));
    CKTLSubStrmHdr packed;
    ASSERT_TRUE(Unpack(packed, HeaderBytes(f)));
    for (const Case& c : cases) {
        CKTLSubStrmHdr changed;
        changed = packed;
        ASSERT_TRUE(changed.Compare(packed)) << c.what;
        c.change(changed);
        EXPECT_EQ(changed.Compare(packed), c.equal) << c.what;
        EXPECT_EQ(packed.Compare(changed), c.equal) << c.what;
    }
}

TEST(SubStrmPack, OmittedFieldsKeepThePreviousFramesValues) {
    CKTLSubStrmFrm first;
    BuildTwoAssetMixHeader(first);
    unsigned size = 0;
    ASSERT_TRUE(first.EncodeHeader(size));
    CKTLSubStrmFrm second;
    BuildLossless51(second); // static fields, no time stamp, no mix metadata, one asset
    ASSERT_TRUE(second.EncodeHeader(size));

    CKTLSubStrmHdr h;
    ASSERT_TRUE(Unpack(h, HeaderBytes(first)));
    ASSERT_TRUE(Unpack(h, HeaderBytes(second)));
    EXPECT_FALSE(h.bTimeStampFlag);
    EXPECT_EQ(h.nuTimeStamp, 0x123456789ull); // not carried: kept
    CKTLAssetHeader* a = h.GetAssetHdrByIndex(0);
    // The component mask is rebuilt; sizes and sync data of absent components stay.
    EXPECT_EQ(a->nuCoreExtensionMask, KTL_EXSSMASK_XLL);
    EXPECT_EQ(a->GetCompFsize(KTL_EXSUBSTREAM_CORE), 0u);
    EXPECT_EQ(a->nuCompFsize[KTL_EXSUBSTREAM_CORE], 1000u);
    EXPECT_TRUE(a->bExSSCoreSyncPresent);
    EXPECT_EQ(a->nuExSSCoreSyncDistInFrames, 4);
    // Not carried without mix metadata in the header: read as absent.
    EXPECT_FALSE(a->bMixMetadataPresent);
}

// Options for the round-trip table: every optional field group present or absent.
struct Shape {
    const char* name;
    unsigned ssIndex = 0;
    unsigned presentations = 1;
    unsigned assets = 1;
    bool timeStamp = false;
    bool mix = false;        // mix metadata in the header and the assets
    bool one2oneMix = false; // mix enabled, assets without mix metadata, one-to-one mixing
    bool remap = false;      // speaker remap sets
    bool texts = false;      // type, language, info text
    bool notOne2One = false; // representation type instead of one-to-one rows
    bool drc = false;        // DRC, dialogue normalisation, stereo down-mix DRC
    unsigned codingMode = 1;
    bool bcCore = false;
    bool customDrc = false;
    bool noStatic = false;
    unsigned channels = 8; // every asset's channel count; at most 6 leaves flags uncarried
};

void BuildShape(CKTLSubStrmHdr& h, const Shape& s) {
    h.nExtSSIndex = s.ssIndex;
    h.nuUserDefinedBits = 0xA5;
    h.bStaticFieldsPresent = !s.noStatic;
    h.SetSubStrmFrmDuration(96000, 2048);
    h.bTimeStampFlag = s.timeStamp;
    h.nuTimeStamp = 0x123456789ull;
    h.SetNumAudioPresentations(s.presentations);
    h.SetNumAssets(s.assets, true);
    for (unsigned p = 0; p < s.presentations; ++p) {
        unsigned ssMask = (1u << (s.ssIndex + 1)) - 1;
        if (p % 2 == 1) ssMask &= ~1u; // substream 0 inactive in odd presentations
        h.SetActiveExSubStrmMask(p, ssMask);
        for (unsigned k = 0; k <= s.ssIndex; ++k)
            if (ssMask & (1u << k)) h.SetActiveAssetMask(p, k, (1u << s.assets) - 1 - (k & 1));
    }
    if (s.bcCore && s.presentations > 0)
        h.SetBackwardCompatCoreIndex(s.presentations - 1, 0, s.assets - 1, true);
    if (s.mix || s.one2oneMix) {
        h.SetMixMetadataEnable(true);
        h.nuMixMetadataAdjLevel = 2;
        h.SetNumMixConfigurations(2);
        h.SetMixOutChMask(0, 0x0F); // 5.1: 6 mix-out channels
        h.SetMixOutChMaskByChMask(1, KTL_CH_L | KTL_CH_R);
    }
    for (unsigned i = 0; i < s.assets; ++i) {
        CKTLAssetHeader* a = h.GetAssetHdrByIndex(i);
        a->SetAssetIndexID(i);
        a->nuBitResolution = 16 + i;
        a->nuMaxSampleRate = i % 2 ? 44100 : 96000;
        a->nuTotalNumChs = s.channels;
        a->bOne2OneMapChannels2Speakers = !s.notOne2One;
        a->bEmbeddedStereoFlag = !s.notOne2One;
        a->bEmbeddedSixChFlag = !s.notOne2One && i % 2 == 0;
        if (s.texts) {
            a->bAssetTypeDescrPresent = true;
            a->nuAssetTypeDecriptor = uint8_t(3 + i);
            a->bLanguageDescrPresent = true;
            a->LanguageDescriptor = 0x656E67; // "eng"
            a->SetInfoTextString("asset " + std::to_string(i) + " text");
        }
        if (s.notOne2One) a->nuRepresentationType = 2;
        a->bSpkrMaskEnabled = i != 1;
        a->nuSpkrActivityMask = 0x10F; // needs 12 bits
        if (s.remap) {
            a->SetNumSpkrRemapSets(2);
            a->SetStndrSpkrLayoutMask(0, 0x0F); // 6 speakers
            a->SetStndrSpkrLayoutMask(1, 0x02); // 2 speakers
            a->SetNumDecCh4Remap(0, 8);
            a->SetNumDecCh4Remap(1, 5);
            a->ReallocRemapDecChMask(false);
            for (unsigned spk = 0; spk < 6; ++spk)
                a->SetRemapDecChMask(0, spk, (0x3u << spk) | 0x80);
            a->SetRemapDecChMask(1, 0, 0x15);
            a->SetRemapDecChMask(1, 1, 0x0A);
            a->ReallocSpkrRemapCode(false);
            for (unsigned spk = 0; spk < 6; ++spk)
                for (unsigned n = 0; n < (spk < 5 ? 3u : 2u); ++n)
                    a->SetSpkrRemapCode(0, spk, n, unsigned(spk * 3 + n));
            for (unsigned n = 0; n < 3; ++n)
                a->SetSpkrRemapCode(1, 0, n, 30u - n);
            for (unsigned n = 0; n < 2; ++n)
                a->SetSpkrRemapCode(1, 1, n, 20u + n);
        }
        if (s.drc) {
            a->bDRCCoefPresent = true;
            a->nuDRCCode = uint8_t(100 + i);
            a->bDialNormPresent = true;
            a->nuDialNormCode = uint8_t(20 + i);
            a->nuDRC2ChDmixCode = uint8_t(50 + i);
        }
        if (s.mix) {
            a->bMixMetadataPresent = true;
            a->bExternalMixFlag = i == 0;
            a->SetPostMixGain(-3.0f);
            a->nuControlMixerDRC = s.customDrc ? 3 : 1;
            a->SetLimit4EmbededScaleDRCPercent(60.0f);
            a->SetCustomDRCdB(-6.0f);
            a->bEnblPerChMainAudioScale = i == 0;
            for (unsigned c = 0; c < 2; ++c)
                for (unsigned ch = 0; ch < (c == 0 ? 6u : 2u); ++ch)
                    a->SetMainAudioScaleCode(c, ch, 61 - ch - c);
            a->ReallocNumMixMapMask();
            for (unsigned c = 0; c < 2; ++c)
                for (unsigned g = 0; g < a->GetNumEmbeddedDmixGroups(); ++g)
                    for (unsigned ch = 0; ch < a->GetEmbeddedDmixGroupChs(g); ++ch)
                        a->SetMixMapMask(c, g, ch, c == 0 ? ((ch * 5 + g) & 0x3F) : (1u + ch % 3));
            a->ReallocNumMixCoeffs(false);
            for (unsigned c = 0; c < 2; ++c)
                for (unsigned g = 0; g < a->GetNumEmbeddedDmixGroups(); ++g)
                    for (unsigned ch = 0; ch < a->GetEmbeddedDmixGroupChs(g); ++ch)
                        for (unsigned n = 0; n < 6; ++n)
                            a->SetMixCoeff(c, g, ch, n, 1 + (ch * 7 + n * 3 + g) % 61);
        }
        if (s.one2oneMix) {
            a->bOne2OneMixingFlag = i == 0;
            a->bEnblPerChMainAudioScale = true;
            for (unsigned c = 0; c < 2; ++c)
                for (unsigned ch = 0; ch < (c == 0 ? 6u : 2u); ++ch)
                    a->SetMainAudioScaleCode(c, ch, 40 + ch);
        }
        a->nuCodingMode = uint8_t(s.codingMode);
        a->nuStreamID = uint8_t(7 - i);
        a->bDecodeAssetInSecondaryDecoder = i == 1;
        switch (s.codingMode) {
        case 0:
            a->SetCompFsize(KTL_EXSUBSTREAM_CORE, 2000 + i);
            a->SetCompSync(KTL_EXSUBSTREAM_CORE, true, 4, 0, 0);
            a->SetCompFsize(KTL_EXSUBSTREAM_XBR, 300);
            a->SetCompFsize(KTL_EXSUBSTREAM_XXCH, 400);
            a->SetCompFsize(KTL_EXSUBSTREAM_X96, 500);
            a->SetCompFsize(KTL_EXSUBSTREAM_LBR, 600);
            a->SetCompSync(KTL_EXSUBSTREAM_LBR, i == 0, 2, 0, 0);
            a->SetCompFsize(KTL_EXSUBSTREAM_XLL, 7000);
            a->SetCompSync(KTL_EXSUBSTREAM_XLL, true, 5, 240, 1234);
            break;
        case 1:
            a->SetCompFsize(KTL_EXSUBSTREAM_XLL, 9000 + 16 * i);
            a->SetCompSync(KTL_EXSUBSTREAM_XLL, i == 0, 1, 16, 77);
            break;
        case 2:
            a->SetCompFsize(KTL_EXSUBSTREAM_LBR, 1500);
            a->SetCompSync(KTL_EXSUBSTREAM_LBR, true, 8, 0, 0);
            break;
        default:
            a->SetCompFsize(KTL_EXSUBSTREAM_AUX, 800);
            a->SetCompSync(KTL_EXSUBSTREAM_AUX, true, 5, 0x42, 0);
            break;
        }
    }
}

// The descriptor a reader makes of `model`, written into `out` (a copy of it inside a copy of its
// header). An embedded down-mix flag is carried only with one-to-one mapping, the stereo flag above
// 2 channels and the six-channel flag above 6; one that is not carried reads as false, and the
// down-mix groups still carried keep their mix-map masks and coefficients under their new numbers.
void ReadBackOf(const CKTLAssetHeader& model, const CKTLSubStrmHdr& owner, CKTLAssetHeader& out) {
    const bool one2one = model.bOne2OneMapChannels2Speakers;
    const bool six = one2one && model.nuTotalNumChs > 6 && model.bEmbeddedSixChFlag;
    const bool stereo = one2one && model.nuTotalNumChs > 2 && model.bEmbeddedStereoFlag;
    // (group as read, group of the model); the model numbers its groups by its own flags.
    std::vector<std::pair<unsigned, unsigned>> groups = {{0, 0}};
    if (six) groups.push_back({1, 1});
    if (stereo) groups.push_back({unsigned(groups.size()), model.bEmbeddedSixChFlag ? 2u : 1u});
    out.bEmbeddedSixChFlag = six;
    out.bEmbeddedStereoFlag = stereo;
    if (!owner.bMixMetadataEnbl || !model.bMixMetadataPresent) return;
    ASSERT_TRUE(out.ReallocNumMixMapMask());
    for (unsigned c = 0; c < owner.nuNumMixOutConfigs; ++c)
        for (auto [read, own] : groups)
            for (unsigned ch = 0; ch < model.GetEmbeddedDmixGroupChs(own); ++ch) {
                unsigned mask = 0;
                ASSERT_TRUE(model.GetMixMapMask(c, own, ch, mask));
                ASSERT_TRUE(out.SetMixMapMask(c, read, ch, mask));
            }
    ASSERT_TRUE(out.ReallocNumMixCoeffs(false));
    for (unsigned c = 0; c < owner.nuNumMixOutConfigs; ++c)
        for (auto [read, own] : groups)
            for (unsigned ch = 0; ch < model.GetEmbeddedDmixGroupChs(own); ++ch) {
                unsigned mask = 0;
                ASSERT_TRUE(model.GetMixMapMask(c, own, ch, mask));
                const unsigned codes =
                    unsigned(__builtin_popcount(mask & ((1u << owner.nuNumMixOutCh.pData[c]) - 1)));
                for (unsigned n = 0; n < codes; ++n) {
                    unsigned code = 0;
                    ASSERT_TRUE(model.GetMixCoeff(c, own, ch, n, code));
                    ASSERT_TRUE(out.SetMixCoeff(c, read, ch, n, code));
                }
            }
}

class RoundTrip : public ::testing::TestWithParam<Shape> {};

TEST_P(RoundTrip, PackUnpackCompareEqual) {
    const Shape& s = GetParam();
    CKTLSubStrmFrm f;
    BuildShape(f, s);
    unsigned size = 0;
    ASSERT_TRUE(f.EncodeHeader(size)) << s.name;
    // The packed length is the computed header size and the frame size adds the assets.
    EXPECT_EQ(unsigned(f.m_pPacker->nWordPtr) * 4, f.nuExtSSHeaderSize);
    EXPECT_EQ(size, f.nuExtSSHeaderSize);
    EXPECT_EQ(f.nuExtSSHeaderSize % 4, 0u);
    uint32_t total = 0;
    for (unsigned i = 0; i < f.nuNumAssets; ++i)
        total += f.nuAssetFsize[i];
    EXPECT_EQ(f.nuExtSSFsize, total + f.nuExtSSHeaderSize);

    std::vector<uint8_t> bytes = HeaderBytes(f);
    ASSERT_EQ(bytes.size(), f.nuExtSSHeaderSize);
    EXPECT_EQ(bytes[0], 0x64);
    EXPECT_EQ(bytes[1], 0x58);
    EXPECT_EQ(bytes[2], 0x20);
    EXPECT_EQ(bytes[3], 0x25);
    CKTLSubStrmHdr back;
    if (s.noStatic) {
        // Without static fields the reader keeps what an earlier header set.
        back = f;
    }
    ASSERT_TRUE(Unpack(back, bytes)) << s.name;
    EXPECT_EQ(back.nuUserDefinedBits, 0xA5);
    EXPECT_EQ(back.nExtSSIndex, s.ssIndex);
    // Every field reads back as packed: the model, except for down-mix flags it cannot carry.
    CKTLSubStrmHdr expected;
    expected = f;
    for (unsigned i = 0; i < f.nuNumAssets; ++i)
        ASSERT_NO_FATAL_FAILURE(ReadBackOf(*f.GetAssetHdrByIndex(i), f, *expected.GetAssetHdrByIndex(i)));
    EXPECT_TRUE(back.Compare(expected)) << s.name;
    EXPECT_TRUE(expected.Compare(back)) << s.name;
    const bool flagsCarried = s.notOne2One || s.channels > 6;
    if (flagsCarried) {
        EXPECT_TRUE(back.Compare(f)) << s.name;
        EXPECT_TRUE(f.Compare(back)) << s.name;
        // The frame object verifies the header at its write position the same way.
        EXPECT_TRUE(f.DecodeandVerifyHeader(false));
    } else {
        // The model holds a flag no reader can see: verification reports the difference.
        EXPECT_FALSE(f.DecodeandVerifyHeader(false));
    }
    if (s.timeStamp) {
        EXPECT_EQ(back.nuTimeStamp, 0x123456789ull);
    }
}

const Shape kShapes[] = {
    {"minimal"},
    {.name = "timestamp", .timeStamp = true},
    {.name = "three assets two presentations", .ssIndex = 2, .presentations = 2, .assets = 3, .bcCore = true},
    {.name = "eight assets eight presentations", .ssIndex = 3, .presentations = 8, .assets = 8},
    {.name = "mix metadata", .presentations = 2, .assets = 2, .mix = true, .drc = true},
    {.name = "mix metadata custom drc", .assets = 2, .mix = true, .customDrc = true},
    {.name = "one-to-one mixing", .assets = 2, .one2oneMix = true},
    {.name = "remap and texts", .assets = 2, .remap = true, .texts = true, .drc = true},
    {.name = "not one-to-one", .assets = 2, .texts = true, .notOne2One = true, .drc = true},
    {.name = "all components", .assets = 2, .drc = true, .codingMode = 0},
    {.name = "low bit rate", .codingMode = 2},
    {.name = "auxiliary", .codingMode = 3},
    {.name = "everything",
     .ssIndex = 1,
     .presentations = 3,
     .assets = 3,
     .timeStamp = true,
     .mix = true,
     .remap = true,
     .texts = true,
     .drc = true,
     .codingMode = 0,
     .bcCore = true},
    {.name = "no static fields", .noStatic = true},
    // Embedded down-mix flags set where the layout does not carry them: on two channels neither
    // flag is carried, on six only the stereo one (its group moves from 2 to 1).
    {.name = "down-mix flags on two channels",
     .presentations = 2,
     .assets = 2,
     .mix = true,
     .drc = true,
     .channels = 2},
    {.name = "six-channel flag on six channels", .assets = 2, .mix = true, .drc = true, .channels = 6},
};

INSTANTIATE_TEST_SUITE_P(Shapes, RoundTrip, ::testing::ValuesIn(kShapes),
                         [](const ::testing::TestParamInfo<Shape>& info) {
                             std::string n = info.param.name;
                             for (char& c : n)
                                 if (!isalnum(static_cast<unsigned char>(c))) c = '_';
                             return n;
                         });

TEST(SubStrmPack, TimeStampIsWrittenHighNibbleThenLowWord) {
    CKTLSubStrmFrm f;
    BuildLossless51(f);
    f.bTimeStampFlag = true;
    f.nuTimeStamp = 0x123456789ull;
    unsigned size = 0;
    ASSERT_TRUE(f.EncodeHeader(size));
    std::vector<uint8_t> b = HeaderBytes(f);
    // The time stamp follows the duration code: header bit 40 + 3 + 8 + 16 + 1 + 2 + 3 + 1 = 74.
    CKTLDecFrameBuffer r;
    FillReader(r, b);
    r.m_nBitPos = 74;
    EXPECT_EQ(r.ExtractBits(4), 0x1u);
    EXPECT_EQ(r.ExtractBits(32), 0x23456789u);
}

TEST(SubStrmPack, AnyFlippedBitAfterTheUserByteFailsTheCrc) {
    // The second header ends with 2 reserved bytes: the CRC covers them too.
    for (void (*build)(CKTLSubStrmHdr&) : {BuildLossless51, BuildTwoAssetMixHeader}) {
        CKTLSubStrmFrm f;
        build(f);
        unsigned size = 0;
        ASSERT_TRUE(f.EncodeHeader(size));
        std::vector<uint8_t> frame = HeaderBytes(f);
        frame.resize(f.nuExtSSFsize, 0x5A); // the asset bytes follow the header in the stream
        for (size_t bit = 40; bit < size * 8; ++bit) {
            std::vector<uint8_t> bad = frame;
            bad[bit / 8] ^= uint8_t(0x80 >> (bit % 8));
            CKTLSubStrmHdr h;
            testsupport::ReportCapture reports(g_sfReport);
            bool ok = Unpack(h, bad);
            std::string out = reports.out;
            EXPECT_FALSE(ok) << "bit " << bit;
            EXPECT_EQ(out, "Error with sub-stream header CRC!\n") << "bit " << bit;
        }
        for (size_t bit = 32; bit < 40; ++bit) {
            std::vector<uint8_t> changed = frame;
            changed[bit / 8] ^= uint8_t(0x80 >> (bit % 8));
            CKTLSubStrmHdr h;
            EXPECT_TRUE(Unpack(h, changed)) << "bit " << bit;
            CKTLSubStrmHdr unchanged;
            ASSERT_TRUE(Unpack(unchanged, frame));
            EXPECT_TRUE(h.Compare(unchanged));
            EXPECT_NE(h.nuUserDefinedBits, f.nuUserDefinedBits);
        }
    }
}

TEST(SubStrmPack, WrongSyncFailsSilently) {
    CKTLSubStrmFrm f;
    BuildLossless51(f);
    unsigned size = 0;
    ASSERT_TRUE(f.EncodeHeader(size));
    std::vector<uint8_t> b = HeaderBytes(f);
    b[3] ^= 1;
    CKTLSubStrmHdr h;
    testsupport::ReportCapture reports(g_sfReport);
    EXPECT_FALSE(Unpack(h, b));
    EXPECT_EQ(reports.out, "");
}

TEST(SubStrmPack, TruncatedHeaderFailsWithoutReadingPastTheBytes) {
    CKTLSubStrmFrm f;
    BuildShape(f, kShapes[12]); // a large header
    unsigned size = 0;
    ASSERT_TRUE(f.EncodeHeader(size));
    std::vector<uint8_t> b = HeaderBytes(f);
    for (size_t keep : {size_t(0), size_t(3), size_t(4), size_t(7), b.size() / 2, b.size() - 1}) {
        std::vector<uint8_t> cut(b.begin(), b.begin() + keep);
        CKTLDecFrameBuffer r;
        r.m_bOwnBuffer = true;
        // Exactly `keep` bytes on the heap (rounded to words by the fill), so the sanitizer
        // reports any read beyond them.
        ASSERT_TRUE(r.FillFrameBuffer(cut.data(), unsigned(cut.size()), 1));
        r.ResetReader();
        CKTLSubStrmHdr h;
        unsigned hs = 0;
        EXPECT_FALSE(h.UnpackSubStreamHeader(&r)) << keep;
        EXPECT_EQ(CKTLSubStrmHdr::ExtractSubStreamFsize(&r, hs), keep >= 7) << keep;
    }
    // Words kept elsewhere, with their count as the fill mark, are bounded the same way.
    std::vector<uint32_t> words((b.size() / 2) / 4);
    for (size_t w = 0; w < words.size(); ++w)
        words[w] = uint32_t(b[4 * w]) << 24 | uint32_t(b[4 * w + 1]) << 16 | uint32_t(b[4 * w + 2]) << 8 |
                   b[4 * w + 3];
    CKTLDecFrameBuffer r;
    r.m_pnBuffer = words.data();
    r.m_nSize = int32_t(words.size());
    CKTLSubStrmHdr h;
    EXPECT_FALSE(h.UnpackSubStreamHeader(&r));
}

// Sets the CRC of a header held as bytes so that it passes the check.
void FixCrc(std::vector<uint8_t>& b, unsigned size) {
    int crc = crc16(b.data() + 5, int(size) - 7);
    b[size - 2] = uint8_t(crc >> 8);
    b[size - 1] = uint8_t(crc);
}

TEST(SubStrmPack, HostileHeadersWithValidCrcFailCleanly) {
    CKTLSubStrmFrm f;
    BuildShape(f, kShapes[12]);
    unsigned size = 0;
    ASSERT_TRUE(f.EncodeHeader(size));
    const std::vector<uint8_t> good = HeaderBytes(f);
    std::mt19937 rng(12345);
    int accepted = 0;
    for (int iter = 0; iter < 3000; ++iter) {
        std::vector<uint8_t> b = good;
        int flips = 1 + int(rng() % 6);
        for (int k = 0; k < flips; ++k) {
            size_t pos = 5 + rng() % (size - 7);
            if (pos == 5 || pos == 6) continue; // keep the declared header size
            b[pos] = uint8_t(rng());
        }
        FixCrc(b, size);
        CKTLSubStrmHdr h;
        testsupport::ReportCapture reports(g_sfReport);
        if (Unpack(h, b)) ++accepted;
    }
    // Some mutations are harmless, most break the layout; none may crash or overrun.
    EXPECT_LT(accepted, 3000);

    // A descriptor that claims 512 bytes inside a small header is refused.
    CKTLSubStrmFrm small;
    BuildLossless51(small);
    ASSERT_TRUE(small.EncodeHeader(size));
    std::vector<uint8_t> b = HeaderBytes(small);
    b[13] |= 0x3F; // descriptor size bits 8..3 -> at least 505
    b[14] |= 0xC0;
    FixCrc(b, size);
    CKTLSubStrmHdr h;
    EXPECT_FALSE(Unpack(h, b));
}

TEST(SubStrmPack, UnpackingIsStateful) {
    CKTLSubStrmFrm withStatic;
    Shape s;
    s.name = "mix";
    s.presentations = 2;
    s.assets = 2;
    s.mix = true;
    BuildShape(withStatic, s);
    unsigned size = 0;
    ASSERT_TRUE(withStatic.EncodeHeader(size));
    std::vector<uint8_t> first = HeaderBytes(withStatic);

    // A later frame without static fields, packed under the same mix-metadata set-up.
    CKTLSubStrmFrm noStatic;
    s.presentations = 1;
    s.assets = 1;
    s.noStatic = true;
    BuildShape(noStatic, s);
    noStatic.GetAssetHdrByIndex(0)->SetCompFsize(KTL_EXSUBSTREAM_XLL, 1000);
    ASSERT_TRUE(noStatic.EncodeHeader(size));
    std::vector<uint8_t> second = HeaderBytes(noStatic);

    CKTLSubStrmHdr h;
    ASSERT_TRUE(Unpack(h, first));
    ASSERT_TRUE(Unpack(h, second));
    EXPECT_FALSE(h.bStaticFieldsPresent);
    EXPECT_EQ(h.nuNumAssets, 1u);
    EXPECT_EQ(h.nuNumAudioPresent, 1u);
    // Clock, duration and mix metadata of the earlier header stay in force.
    EXPECT_EQ(h.nuRefClockCode, withStatic.nuRefClockCode);
    EXPECT_EQ(h.nuExSSFrameDurationCode, withStatic.nuExSSFrameDurationCode);
    EXPECT_TRUE(h.bMixMetadataEnbl);
    EXPECT_EQ(h.nuNumMixOutConfigs, 2u);
    // The lossless size comes from the second header.
    EXPECT_EQ(h.GetAssetHdrByIndex(0)->GetCompFsize(KTL_EXSUBSTREAM_XLL), 1000u);
}

TEST(SubStrmPack, DescriptorPaddingKeepsLaterFieldsInPlace) {
    CKTLSubStrmFrm f;
    Shape s;
    s.name = "two";
    s.assets = 2;
    s.presentations = 2;
    s.bcCore = true;
    BuildShape(f, s);
    unsigned size = 0;
    ASSERT_TRUE(f.EncodeHeader(size));
    // Declare the first descriptor 4 bytes longer than its fields and pack again by hand.
    unsigned d0 = f.GetAssetHdrByIndex(0)->nuAssetDescriptFsize;
    f.GetAssetHdrByIndex(0)->nuAssetDescriptFsize = d0 + 4;
    unsigned s2 = 0, r2 = 0;
    f.nuBits4Header = 8;
    ASSERT_TRUE(f.VerifyBits4HeaderSize(s2, r2, true));
    unsigned bits = f.GetHeaderFsize(true, false) + 32;
    unsigned bytes = (bits + 7) / 8 + 2;
    unsigned rounded = (bytes + 3) / 4 * 4;
    f.SetHeaderFSIZE(rounded);
    f.m_nWritePos = 0;
    ASSERT_TRUE(f.PackSubStreamHeader(rounded, rounded - bytes));
    std::vector<uint8_t> b = HeaderBytes(f);
    CKTLSubStrmHdr h;
    ASSERT_TRUE(Unpack(h, b));
    EXPECT_EQ(h.GetAssetHdrByIndex(0)->nuAssetDescriptFsize, d0 + 4);
    EXPECT_TRUE(h.GetAssetHdrByIndex(1)->Compare(*f.GetAssetHdrByIndex(1)));
    unsigned ss = 9, asset = 9;
    EXPECT_TRUE(h.GetBackwardCompatCoreIndex(1, ss, asset));
    EXPECT_EQ(asset, 1u);
    EXPECT_FALSE(h.GetBackwardCompatCoreIndex(0, ss, asset));
}

TEST(SubStrmPack, SampleRateOutsideTheTableFailsPacking) {
    CKTLSubStrmFrm f;
    BuildLossless51(f);
    f.GetAssetHdrByIndex(0)->nuMaxSampleRate = 11025;
    unsigned size = 0;
    EXPECT_FALSE(f.EncodeHeader(size));
}

TEST(SubStrmPack, ExtractSubStreamFsizeGivesTheHeaderSize) {
    CKTLSubStrmFrm f;
    Shape s;
    s.name = "texts";
    s.assets = 3;
    s.texts = true;
    BuildShape(f, s);
    for (unsigned i = 0; i < 3; ++i)
        f.GetAssetHdrByIndex(i)->SetInfoTextString(std::string(100, char('a' + i)));
    unsigned size = 0;
    ASSERT_TRUE(f.EncodeHeader(size));
    // More than 256 bytes: the header moves to the 12-bit header-size and 20-bit size fields.
    EXPECT_GT(size, 256u);
    EXPECT_TRUE(f.bHeaderSizeType);
    EXPECT_EQ(f.nuBits4ExSSFsize, 20u);
    std::vector<uint8_t> b = HeaderBytes(f);
    CKTLDecFrameBuffer r;
    FillReader(r, b);
    unsigned hs = 0, idx = 9;
    ASSERT_TRUE(CKTLSubStrmHdr::ExtractSubStreamFsize(&r, hs, idx));
    EXPECT_EQ(hs, size);
    EXPECT_EQ(idx, 0u);
    CKTLSubStrmHdr h;
    ASSERT_TRUE(Unpack(h, b));
    EXPECT_TRUE(h.Compare(f));
    std::string text;
    EXPECT_TRUE(h.GetAssetInfoTextString(2, text));
    EXPECT_EQ(text, std::string(100, 'c'));
}

TEST(SubStrmPack, HeaderBeyondTheWidestFormFailsWithAMessage) {
    // A 1024-byte info text makes a descriptor larger than its 9-bit size field can say.
    CKTLSubStrmFrm f;
    BuildLossless51(f);
    f.GetAssetHdrByIndex(0)->SetInfoTextString(std::string(1024, 'x'));
    unsigned size = 0;
    testsupport::ReportCapture reports(g_sfReport);
    EXPECT_FALSE(f.EncodeHeader(size));
    EXPECT_NE(reports.err.find("too large"), std::string::npos);

    // Eight assets with 500-byte texts exceed the 4096 bytes of the 12-bit header size.
    CKTLSubStrmFrm g;
    Shape s;
    s.name = "big";
    s.presentations = 1;
    s.assets = 8;
    s.ssIndex = 0;
    BuildShape(g, s);
    // Choose the text so that each descriptor is at most 512 bytes: within its own limit, but eight of
    // them exceed the header's.
    size_t textLen = 400;
    while (textLen < 1024) {
        g.GetAssetHdrByIndex(0)->SetInfoTextString(std::string(textLen, 'y'));
        if (g.GetAssetHdrByIndex(0)->GetAssetHeaderFsize(20, false) >= 512) break;
        ++textLen;
    }
    for (unsigned i = 0; i < 8; ++i)
        g.GetAssetHdrByIndex(i)->SetInfoTextString(std::string(textLen, 'y'));
    unsigned sum = 0;
    for (unsigned i = 0; i < 8; ++i) {
        unsigned d = g.GetAssetHdrByIndex(i)->GetAssetHeaderFsize(20, false);
        EXPECT_LE(d, 512u);
        sum += d;
    }
    EXPECT_GT(sum, 4096u - 64); // with the header fields the total passes 4096
    testsupport::ReportCapture reports2(g_sfReport);
    EXPECT_FALSE(g.EncodeHeader(size));
    EXPECT_NE(reports2.err.find("header too large"), std::string::npos);
}

} // namespace

namespace {

TEST(SubStrmPack, ValuesThatDoNotFitTheirFieldsFailPacking) {
    struct Case {
        const char* what;
        void (*spoil)(CKTLSubStrmHdr&);
    };
    const Case cases[] = {
        {"asset without components",
         [](CKTLSubStrmHdr& h) { h.GetAssetHdrByIndex(0)->nuCompFsize[KTL_EXSUBSTREAM_XLL] = 0; }},
        {"bit resolution 0", [](CKTLSubStrmHdr& h) { h.GetAssetHdrByIndex(0)->nuBitResolution = 0; }},
        {"bit resolution 33", [](CKTLSubStrmHdr& h) { h.GetAssetHdrByIndex(0)->nuBitResolution = 33; }},
        {"257 channels", [](CKTLSubStrmHdr& h) { h.GetAssetHdrByIndex(0)->nuTotalNumChs = 257; }},
        {"duration code 0", [](CKTLSubStrmHdr& h) { h.nuExSSFrameDurationCode = 0; }},
        {"active substream mask wider than the substreams",
         [](CKTLSubStrmHdr& h) { h.nuActiveExSSMask[0] = 3; }},
        {"dialogue normalisation code of 6 bits",
         [](CKTLSubStrmHdr& h) {
             h.GetAssetHdrByIndex(0)->bDialNormPresent = true;
             h.GetAssetHdrByIndex(0)->nuDialNormCode = 32;
         }},
    };
    for (const Case& c : cases) {
        CKTLSubStrmFrm f;
        BuildLossless51(f);
        unsigned size = 0;
        ASSERT_TRUE(f.EncodeHeader(size)) << c.what;
        c.spoil(f);
        EXPECT_FALSE(f.EncodeHeader(size)) << c.what;
    }
}

TEST(SubStrmPack, DumpAndQueryForwarders) {
    CKTLSubStrmFrm f;
    BuildLossless51(f);
    EXPECT_FALSE(f.DumpInfo(nullptr));
    FILE* out = tmpfile();
    ASSERT_NE(out, nullptr);
    EXPECT_TRUE(f.DumpInfo(out));
    EXPECT_GT(ftell(out), 0L);
    fclose(out);
    const CKTLAssetHeader* a = f.GetAssetHdrByIndex(0);
    EXPECT_FALSE(a->DumpInfo(nullptr));
    uint32_t scale[9][2] = {};
    EXPECT_FALSE(a->GetMainAudioScaleTable(0, scale)); // no mix-out configurations
    unsigned set = 9;
    EXPECT_FALSE(a->GetSpkrRemapFromSpkrRemapMask(0x0F, set));
}

} // namespace

namespace {

// A header without static fields and one asset: the descriptor starts at bit
// 43 + 8 (header size) + 16 (frame size) + 1 (static flag) + 16 (asset size) = 84, and its
// first 16 bits are size, index, DRC flag, dialogue-normalisation flag and coding mode.
struct SyncCase {
    const char* what;
    uint8_t mode;
    unsigned type;
    unsigned distance;
    unsigned bitInHeader; // where the distance field lies
    unsigned width;
    unsigned written;
    unsigned readBack;
};

TEST(SubStrmPack, SyncDistancesCoreAndLbrAsLog2AuxiliaryRaw) {
    const SyncCase cases[] = {
        // mode 3: size [14], codec id [8], sync flag [1], then the distance as stored
        {"auxiliary 5 frames", 3, KTL_EXSUBSTREAM_AUX, 5, 84 + 16 + 14 + 8 + 1, 3, 5, 5},
        // mode 0: mask [12], core size [14], sync flag [1], then log2 of the distance
        {"core 3 frames", 0, KTL_EXSUBSTREAM_CORE, 3, 84 + 16 + 12 + 14 + 1, 2, 2, 4},
        {"core 1 frame", 0, KTL_EXSUBSTREAM_CORE, 1, 84 + 16 + 12 + 14 + 1, 2, 0, 1},
        // mode 2: size [14], sync flag [1], then log2 of the distance
        {"lbr 8 frames", 2, KTL_EXSUBSTREAM_LBR, 8, 84 + 16 + 14 + 1, 2, 3, 8},
    };
    for (const SyncCase& c : cases) {
        CKTLSubStrmFrm f;
        f.bStaticFieldsPresent = false;
        f.SetNumAudioPresentations(1);
        f.SetNumAssets(1, true);
        CKTLAssetHeader* a = f.GetAssetHdrByIndex(0);
        a->nuCodingMode = c.mode;
        a->SetCompFsize(c.type, 100);
        a->SetCompSync(c.type, true, c.distance, 0x42, 0);
        unsigned size = 0;
        ASSERT_TRUE(f.EncodeHeader(size)) << c.what;
        std::vector<uint8_t> b = HeaderBytes(f);
        CKTLDecFrameBuffer r;
        FillReader(r, b);
        r.m_nBitPos = int32_t(c.bitInHeader - 1);
        EXPECT_EQ(r.ExtractBits(1), 1u) << c.what; // the sync flag
        EXPECT_EQ(r.ExtractBits(int(c.width)), c.written) << c.what;
        CKTLSubStrmHdr h;
        h.bStaticFieldsPresent = false;
        ASSERT_TRUE(Unpack(h, b)) << c.what;
        bool present = false;
        unsigned dist = 0, x = 0;
        ASSERT_TRUE(h.GetAssetCompSync(0, c.type, present, dist, x)) << c.what;
        EXPECT_TRUE(present);
        EXPECT_EQ(dist, c.readBack) << c.what;
    }
}

} // namespace
