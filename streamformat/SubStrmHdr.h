// The extension-substream header model.
//
// CKTLSubStrmHdr holds one extension-substream header: the substream's index and sizes, its
// reference clock and frame duration, the audio presentations and the assets each uses, the mix
// metadata of the presentation and one CKTLAssetHeader descriptor per asset (owned). The encoder
// fills, sizes and packs it (CKTLSubStrmFrm); decoders and tools unpack it and query it.
//
// Unpacking is stateful: fields a header does not carry keep the values of the previous header,
// so one object serves all frames of a stream.
#pragma once

#include <cstdint>
#include <cstdio>
#include <memory>
#include <string>
#include <vector>

#include "streamformat/AssetHeader.h"
#include "streamformat/KTLintA.h"

class CKTLDecFrameBuffer;

// The sync word that starts every extension-substream header.
constexpr uint32_t KTL_EXSS_SYNC = 0x64582025u;

class CKTLSubStrmHdr {
  public:
    uint8_t nuUserDefinedBits = 0;
    uint32_t nExtSSIndex = 0;       // 0-3
    bool bHeaderSizeType = false;   // false: 8/16-bit size fields; true: 12/20 bits
    uint32_t nuExtSSHeaderSize = 0; // bytes, CRC and padding included (1-4096)
    bool bStaticFieldsPresent = true;
    uint8_t nuRefClockCode = 0;              // 0 = 1/32000 s, 1 = 1/44100 s, 2 = 1/48000 s, 3 undefined
    uint32_t nuExSSFrameDurationCode = 0;    // units of 512 reference-clock periods, 1-8
    uint32_t nuExSSFrameDurationPeriods = 0; // code x 512 (set by unpacking)
    double ExSSFrameDuration = 0.0;          // seconds (set by unpacking)
    bool bTimeStampFlag = false;
    uint64_t nuTimeStamp = 0;                // 36 bits
    uint32_t nuNumAssets = 0;                // 1-8
    uint32_t nuNumAudioPresent = 0;          // 1-8
    std::vector<uint32_t> nuActiveExSSMask;  // per presentation
    std::vector<uint32_t> nuActiveAssetMask; // presentation p, substream s: p*(nExtSSIndex+1)+s
    std::vector<bool> bBcCorePresent;        // per presentation
    CKTLintA nuBcCoreExtSSIndex;             // per presentation
    CKTLintA nuBcCoreAssetIndex;             // per presentation
    bool bMixMetadataEnbl = false;
    uint8_t nuMixMetadataAdjLevel = 0;                       // 2 bits
    uint8_t nuBits4MixOutMask = 0;                           // 4, 8, 12 or 16
    uint8_t nuNumMixOutConfigs = 0;                          // 1-4
    CKTLintA nuMixOutChMask;                                 // per configuration: speaker-activity mask
    CKTLintA nuNumMixOutCh;                                  // per configuration: speaker count of that mask
    std::vector<std::unique_ptr<CKTLAssetHeader>> pAssetHdr; // descriptors allocated
    std::vector<uint32_t> nuAssetFsize;                      // per asset, bytes
    uint32_t nuBits4ExSSFsize = 0;                           // 16 or 20
    uint32_t nuTotalAssetFsize = 0;
    uint32_t nuExtSSFsize = 0; // whole extension-substream frame, header included

    // The Q15 down-mix coefficient table (-60 dB .. 0 dB) and its Q16 inverses (-40 dB .. 0 dB).
    static const uint32_t nDmixCoeffTable[241];
    static const uint32_t nInvDmixCoeffTable[201];
    static const unsigned nDmixCoeffTableSize;    // 241
    static const unsigned nInvDmixCoeffTableSize; // 201

    CKTLSubStrmHdr();
    CKTLSubStrmHdr(const CKTLSubStrmHdr& other);
    // Deep copy: every field and array, each descriptor into this header's own descriptors.
    CKTLSubStrmHdr& operator=(const CKTLSubStrmHdr& other);
    virtual ~CKTLSubStrmHdr();

    unsigned GetNumAssetHdrsAllocated() const { return unsigned(pAssetHdr.size()); }

    bool SetNumAssets(unsigned n, bool realloc);
    bool ReallocNumAssetHeaders(unsigned n);
    bool SetAssetHdr(unsigned i, const CKTLAssetHeader& descriptor);
    CKTLAssetHeader* GetAssetHdrByIndex(unsigned i) const;
    bool GetAssetIndexByAssetIndexID(unsigned id, unsigned& position) const;

    bool SetNumAudioPresentations(unsigned n);
    bool ReallocNumActiveExSSMask(unsigned n);
    bool ReallocNumActiveAssetMask(unsigned ss, unsigned n);
    bool SetActiveExSubStrmMask(unsigned p, unsigned mask);
    unsigned GetActiveExSubStrmMask(unsigned p) const;
    bool SetActiveAssetMask(unsigned p, unsigned s, unsigned mask);
    unsigned GetActiveAssetMask(unsigned p, int s) const; // s < 0: this header's own index
    bool SetMixMetadataEnable(bool b);
    bool SetNumMixConfigurations(unsigned n);
    bool SetMixOutChMask(unsigned c, unsigned spkrActMask);
    bool SetMixOutChMaskByChMask(unsigned c, unsigned chMask);
    bool SetBackwardCompatCoreIndex(unsigned p, unsigned ss, unsigned asset, bool present);
    bool GetBackwardCompatCoreIndex(unsigned p, unsigned& ss, unsigned& asset) const;
    bool SetSubStrmFrmDuration(unsigned rate, unsigned samplesPerFrame);
    unsigned CalTotalAssetFSize();
    bool GetAssetCompNavOffset(unsigned asset, unsigned comp, unsigned& offset);
    unsigned GetXLLFrmOffset(unsigned asset) const;
    bool GetStandAloneFlag() const;
    bool IsSubStreamStandAlone(unsigned asset) const;
    bool GetSubStrmDecEnabled(unsigned asset, unsigned comp) const;
    bool IsCompTypeIncluded(unsigned asset, unsigned comp) const;
    bool HavePrimaryCoreAssetMember() const;
    bool SetAssetInfoTextString(unsigned id, const std::string& text);
    bool GetAssetInfoTextString(unsigned id, std::string& text) const;
    bool ReallocAssetMixMetaData();

    // Asset forwarders: descriptor i by position, i < nuNumAssets.
    bool SetAssetIndexID(unsigned i, unsigned id);
    bool GetAssetIndexID(unsigned i, unsigned& id) const;
    bool SetAssetCompFsize(unsigned i, unsigned comp, unsigned bytes);
    bool GetAssetCompFsize(unsigned i, unsigned comp, unsigned& bytes) const;
    bool SetAssetCompSync(unsigned i, unsigned comp, bool present, unsigned a, unsigned b, unsigned c);
    bool GetAssetCompSync(unsigned i, unsigned comp, bool& present, unsigned& a) const;
    bool GetAssetCompSync(unsigned i, unsigned comp, bool& present, unsigned& a, unsigned& b) const;
    bool GetAssetCompSync(unsigned i, unsigned comp, bool& present, unsigned& a, unsigned& b,
                          unsigned& c) const;
    bool SetAssetCodeMode(unsigned i, unsigned mode);
    bool DisableIncludedCompType(unsigned i, unsigned comp);
    bool SetAssetOne2OneMapChs2SpkrsFlag(unsigned i, bool b);
    bool SetAssetCoreExtensionMask(unsigned i, unsigned mask);
    bool SetAssetBitResolution(unsigned i, unsigned bits);
    bool SetAssetMaxSampleRate(unsigned i, unsigned rate);
    bool SetAssetTotalNumChannels(unsigned i, unsigned n);
    bool SetAssetMixMapMask(unsigned i, unsigned config, unsigned group, unsigned ch, unsigned mask);
    bool SetAssetMixCoeff(unsigned i, unsigned config, unsigned group, unsigned ch, unsigned n, float dB);
    bool SetAssetMixCode(unsigned i, unsigned config, unsigned group, unsigned ch, unsigned n, unsigned code);
    bool SetSpkrRemapCode(unsigned i, unsigned set, unsigned spk, unsigned n, float dB);

    // Reading. The reader must start with the sync word; reads never go past the words it
    // holds (its fill mark). The flag is not used.
    bool UnpackSubStreamHeader(CKTLDecFrameBuffer* reader, bool flag = false);
    static bool ExtractSubStreamFsize(CKTLDecFrameBuffer* reader, unsigned& size);
    static bool ExtractSubStreamFsize(CKTLDecFrameBuffer* reader, unsigned& size, unsigned& index);
    bool Compare(const CKTLSubStrmHdr& other) const;

    // Text dump of the header and its descriptors (KTLDumpSubStrmHdr, SubStrmDump.h).
    bool DumpInfo(FILE* file) const;

    // Sizing: every nuAssetDescriptFsize from the final W.
    void PrepEncAssetHeader();

  private:
    void CopyFrom(const CKTLSubStrmHdr& other);
};
