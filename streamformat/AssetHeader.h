// One audio asset descriptor of the extension substream.
//
// CKTLAssetHeader holds the descriptor in memory: coding mode, component sizes, channel layout,
// down-mix, remap and dynamic-range metadata. The owning CKTLSubStrmHdr creates it and sets
// pOwner, because several fields are present or sized only according to header fields (static
// fields present, mix metadata enable, mix-out configurations).
//
// Variable-size metadata lives in flat arrays whose order is fixed:
//  1. Embedded down-mix groups: group 0 has nuTotalNumChs channels; then, with
//     bEmbeddedSixChFlag, a group of 6; then, with bEmbeddedStereoFlag, a group of 2.
//  2. nuMixMapMask: per mix-out configuration, per group, per channel of the group.
//  3. nuMixCoeffs: same order, one code per set bit of each mix-map mask (low nuNumMixOutCh[c]
//     bits only).
//  4. nuMainAudioScaleCode: per configuration, nuNumMixOutCh[c] slots.
//  5. RemapDecChMask: per remap set, nuNumSpeakers[s] entries; nuSpkrRemapCodes: same order,
//     one code per set bit of each mask (low nuNumDecCh4Remap[s] bits only).
// Every index function fails when an index is out of range (an index equal to a count is out of
// range). Setters and getters report failure as false and leave the model unchanged.
#pragma once

#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>

#include "streamformat/KTLintA.h"

class CKTLSubStrmHdr;
class CKTLDecFrameBuffer;
class CCmpCh;

// Component type numbers; type t owns bit 0x10 << t of nuCoreExtensionMask.
enum : unsigned {
    KTL_EXSUBSTREAM_CORE = 0,
    KTL_EXSUBSTREAM_XBR = 1,
    KTL_EXSUBSTREAM_XXCH = 2,
    KTL_EXSUBSTREAM_X96 = 3,
    KTL_EXSUBSTREAM_LBR = 4,
    KTL_EXSUBSTREAM_XLL = 5,
    KTL_EXSUBSTREAM_AUX = 6,
    KTL_NUM_EXSUBSTREAM_COMPS = 7
};

// Bits of nuCoreExtensionMask.
enum : uint16_t {
    KTL_BCCORE_CORE = 0x001, // core carried in the core substream
    KTL_BCCORE_XXCH = 0x002,
    KTL_BCCORE_X96 = 0x004,
    KTL_BCCORE_XCH = 0x008,
    KTL_EXSSMASK_CORE = 0x010,
    KTL_EXSSMASK_XBR = 0x020,
    KTL_EXSSMASK_XXCH = 0x040,
    KTL_EXSSMASK_X96 = 0x080,
    KTL_EXSSMASK_LBR = 0x100,
    KTL_EXSSMASK_XLL = 0x200,
    KTL_EXSSMASK_AUX = 0x400
};

// Coding modes (nuCodingMode).
enum : uint8_t {
    KTL_CODING_MODE_COMPONENTS = 0, // components listed by nuCoreExtensionMask
    KTL_CODING_MODE_LOSSLESS = 1,   // lossless without CBR components
    KTL_CODING_MODE_LBR = 2,
    KTL_CODING_MODE_AUX = 3
};

// The 16 sample rates of the lossless stream; a descriptor packs the index of its rate.
extern const uint32_t KTLLL_nFsTbl[16];
// Percent of each nuLimit4EmbededDRC code.
extern const uint32_t KTLAsset_naScaleDRCTbl[8];

class CKTLAssetHeader {
  public:
    uint32_t nuAssetDescriptFsize = 0;     // packed descriptor size in bytes, 1-512
    uint32_t nuAssetDescriptReadBytes = 0; // bytes its fields took when unpacked, whole bytes
    uint8_t nuAssetIndex = 0;              // asset index id, 0-7
    bool bAssetTypeDescrPresent = false;
    uint8_t nuAssetTypeDecriptor = 0; // 4 bits
    bool bLanguageDescrPresent = false;
    uint32_t LanguageDescriptor = 0; // 24 bits
    bool bInfoTextPresent = false;
    uint32_t nuInfoTextByteSize = 0; // 1-1024
    std::vector<uint8_t> InfoText;   // text bytes and a terminating zero; grows only
    uint32_t nuBitResolution = 0;    // 1-32
    uint32_t nuMaxSampleRate = 0;    // Hz, one of KTLLL_nFsTbl
    uint32_t nuTotalNumChs = 0;      // 1-256
    bool bOne2OneMapChannels2Speakers = true;
    bool bEmbeddedStereoFlag = false;
    bool bEmbeddedSixChFlag = false;
    bool bSpkrMaskEnabled = false;
    uint32_t nuNumBits4SAMask = 0; // 4, 8, 12 or 16
    uint32_t nuSpkrActivityMask = 0;
    uint32_t nuNumSpkrRemapSets = 0;        // 0-7
    CKTLintA nuStdSpkrLayoutMask;           // per remap set: speaker-activity mask of its layout
    CKTLintA nuNumSpeakers;                 // per remap set: speaker count of that mask
    CKTLintA nuNumDecCh4Remap;              // per remap set: decoded channels feeding it, 1-32
    std::vector<uint32_t> RemapDecChMask;   // flattened order 5
    std::vector<uint32_t> nuSpkrRemapCodes; // flattened order 5, 5-bit codes
    uint8_t nuRepresentationType = 0;       // 3 bits, without one-to-one mapping
    bool bMixMetadataPresent = false;
    bool bDRCCoefPresent = false;
    uint8_t nuDRCCode = 0;
    bool bDialNormPresent = false;
    uint8_t nuDialNormCode = 0; // 5 bits
    uint8_t nuDRC2ChDmixCode = 0;
    bool bExternalMixFlag = false;
    uint8_t nuPostMixGainAdjCode = 30; // 0-60, 30 = 0 dB
    uint8_t nuControlMixerDRC = 0;     // 2 bits
    uint8_t nuLimit4EmbededDRC = 0;    // 3 bits, index into KTLAsset_naScaleDRCTbl
    uint8_t nuCustomDRCCode = 0;       // used when nuControlMixerDRC is 3
    bool bEnblPerChMainAudioScale = false;
    std::vector<uint32_t> nuMainAudioScaleCode; // flattened order 4, 6-bit codes
    uint32_t nuNumMixMapMask = 0;               // mix-map masks the descriptor needs
    std::vector<uint32_t> nuMixMapMask;         // flattened order 2
    std::vector<uint32_t> nuMixCoeffs;          // flattened order 3, 6-bit codes
    uint8_t nuCodingMode = 0;
    uint16_t nuCoreExtensionMask = 0; // 12 bits
    bool bExSSCoreSyncPresent = false;
    uint8_t nuExSSCoreSyncDistInFrames = 0; // 1, 2, 4 or 8
    bool bExSSLBRSyncPresent = false;
    uint8_t nuExSSLBRSyncDistInFrames = 0;
    bool bExSSLLSyncPresent = false;
    uint32_t nuPeakBRCntrlBuffSzkB = 0; // multiple of 16 up to 240
    uint32_t nuInitLLDecDlyFrames = 0;
    uint8_t nuBitsInitDecDly = 0; // 1-32, derived from nuInitLLDecDlyFrames
    uint32_t nuExSSXLLSyncOffset = 0;
    uint8_t nuAuxCodecID = 0;
    bool bExSSAuxSyncPresent = false;
    uint8_t nuExSSAuxSyncDistInFrames = 0;                    // 3 bits, stored as written
    uint8_t nuStreamID = 0;                                   // 3 bits, with a lossless component
    uint32_t nuCompFsize[KTL_NUM_EXSUBSTREAM_COMPS] = {};     // bytes per component type
    uint32_t nuCompNavOffset[KTL_NUM_EXSUBSTREAM_COMPS] = {}; // offset inside the asset
    bool bNavOffsetsValid = false;
    bool bDecodeAssetInSecondaryDecoder = false;
    bool bOne2OneMixingFlag = false;
    CKTLSubStrmHdr* pOwner = nullptr; // not owned, not copied

    CKTLAssetHeader();
    CKTLAssetHeader(const CKTLAssetHeader& other);
    // Deep copy of every field and array; the owner pointer is kept.
    CKTLAssetHeader& operator=(const CKTLAssetHeader& other);
    ~CKTLAssetHeader() = default;

    bool SetAssetIndexID(unsigned id);
    unsigned GetAssetIndexID() const { return nuAssetIndex; }

    // Component sizes and sync data (component types 0-6).
    bool SetCompFsize(unsigned type, unsigned bytes);
    unsigned GetCompFsize(unsigned type) const;
    bool SetCompSync(unsigned type, bool present, unsigned a, unsigned b, unsigned c);
    bool GetCompSync(unsigned type, bool& present, unsigned& a, unsigned& b) const;
    bool GetCompSync(unsigned type, bool& present, unsigned& a, unsigned& b, unsigned& c) const;
    bool IsCompTypeIncluded(unsigned type) const;
    bool DisableIncludedCompType(unsigned type);
    unsigned CalAssetTotalFsize() const;
    void GenerateNavOffset();
    bool GetCompTypeNavOffset(unsigned type, unsigned& offset);
    bool IsPrimaryCoreMember() const;
    bool IsAssetStandAlone() const;
    bool HasEmbeddedMixConfig() const;

    // Dynamic range, dialogue normalisation and post-mix gain.
    bool GetDRCdB(float& dB) const;
    bool GetDRC2ChDMixdB(float& dB) const;
    bool GetDialNormdB(float& dB) const;
    bool GetControlMixerDRC(unsigned& mode) const;
    bool SetLimit4EmbededScaleDRCPercent(float percent);
    bool GetLimit4EmbededScaleDRCPercent(float& percent) const;
    bool SetCustomDRCdB(float dB);
    bool GetCustomDRCdB(float& dB) const;
    bool SetPostMixGain(float dB);
    bool GetPostMixGainCoeff(unsigned& q20) const;

    // Info text: at most 1024 bytes kept; an empty text clears the flag.
    bool SetInfoTextString(const std::string& text);
    bool GetInfoTextString(std::string& text) const;

    // Speaker remap sets.
    bool SetNumSpkrRemapSets(unsigned n);
    bool SetStndrSpkrLayoutMask(unsigned set, unsigned mask);
    bool SetNumDecCh4Remap(unsigned set, unsigned n);
    static unsigned GetNumSpkrFromSpkrMask(unsigned mask);
    bool ReallocRemapDecChMask(bool keep);
    bool ReallocSpkrRemapCode(bool keep);
    bool SetRemapDecChMask(unsigned set, unsigned spk, unsigned mask);
    bool GetRemapDecChMask(unsigned set, unsigned spk, unsigned& mask) const;
    bool SetSpkrRemapCode(unsigned set, unsigned spk, unsigned n, unsigned code);
    bool SetSpkrRemapCode(unsigned set, unsigned spk, unsigned n, float dB);
    bool GetSpkrRemapCode(unsigned set, unsigned spk, unsigned n, unsigned& code) const;

    // Mix metadata.
    unsigned GetNumEmbeddedDmixGroups() const;
    unsigned GetEmbeddedDmixGroupChs(unsigned group) const; // 0 when the group does not exist
    // Whether the packed descriptor carries the embedded stereo / six-channel flag: only with
    // one-to-one mapping, above 2 / above 6 channels. A flag it does not carry reads back false.
    bool HasEmbeddedStereoField() const;
    bool HasEmbeddedSixChField() const;
    // The down-mix groups a packed descriptor carries, in packed order, as this model's group
    // numbers: group 0, then the six-channel and the stereo group when their flags are set and
    // carried. Returns their count (1 to 3). Sizing and packing walk these groups, so that a
    // reader, which numbers the groups by the flags it reads, finds every mask where it was put.
    unsigned GetCarriedDmixGroups(unsigned groups[3]) const;
    bool ReallocNumMixMapMask();
    bool SetMixMapMask(unsigned config, unsigned group, unsigned ch, unsigned mask);
    bool GetMixMapMask(unsigned config, unsigned group, unsigned ch, unsigned& mask) const;
    bool ReallocNumMixCoeffs(bool keep);
    bool SetMixCoeff(unsigned config, unsigned group, unsigned ch, unsigned n, unsigned code);
    bool GetMixCoeff(unsigned config, unsigned group, unsigned ch, unsigned n, unsigned& code) const;
    bool SetMixCoeffByPrmSecCh(unsigned config, unsigned group, unsigned outBit, unsigned ch, unsigned code);
    unsigned CalNumMixCoeffs(unsigned config, unsigned group) const;
    void ClearMixCoeffs();
    bool ReallocNumMainAudioScaleCode();
    bool SetMainAudioScaleCode(unsigned config, unsigned ch, unsigned code);
    bool SetMainAudioScaleCoeff(unsigned config, unsigned ch, float dB);
    bool GetMainAudioScaleCode(unsigned config, unsigned ch, unsigned& code) const;

    void ClearCompData();
    void Empty();

    // Packing, sizing, unpacking and comparison. W is the width of the lossless size and sync
    // offset fields (the header's nuBits4ExSSFsize, 16 or 20).
    bool PackAssetHeader(CCmpCh& packer, unsigned W);
    unsigned GetAssetHeaderFsize(unsigned W, bool inBits);
    bool UnpackAssetHeader(CKTLDecFrameBuffer* reader, unsigned W);
    bool Compare(const CKTLAssetHeader& other) const;

    // Text dump and the mix-configuration and remap queries, forwarded to KTLDumpAssetHeader
    // (SubStrmDump.h) and CKTLAssetMixQuery (AssetMixQuery.h).
    bool DumpInfo(FILE* file) const;
    bool GetMainAudioScaleTable(unsigned config, uint32_t (*table)[2]) const;
    bool GetMixCoeffTable(unsigned config, unsigned group, unsigned& channels, uint32_t (*table)[9]) const;
    bool GetSpkrRemapTable(unsigned set, uint32_t (*table)[9]) const;
    bool GetSpkrRemapFromSpkrRemapMask(unsigned layoutMask, unsigned& set) const;
    bool FindPrmSecMixConfig(unsigned chMask, bool swapSurround, unsigned groupChannels, bool& flag,
                             unsigned& group, unsigned& config) const;
    bool FindOneToOneMixConfig(unsigned chMask, bool swapSurround, unsigned minSpeakers,
                               unsigned& config) const;

  private:
    // Flattened indices; false when out of range.
    bool MixMapIndex(unsigned config, unsigned group, unsigned ch, unsigned& index) const;
    bool MixCoeffIndex(unsigned config, unsigned group, unsigned ch, unsigned n, unsigned& index) const;
    bool RemapMaskIndex(unsigned set, unsigned spk, unsigned& index) const;
    bool RemapCodeIndex(unsigned set, unsigned spk, unsigned n, unsigned& index) const;
    bool MainScaleIndex(unsigned config, unsigned ch, unsigned& index) const;
    unsigned NumMixOutCh(unsigned config) const;
    unsigned NumMixOutConfigs() const;
    bool OwnerStaticFields() const;
    bool OwnerMixMetadataEnbl() const;
    bool One2OneMixingFlagCarried() const;
    unsigned DeriveNumBits4SAMask() const;
};
