// The extension-substream header model: presentations, assets, mix-out configurations and the
// forwarders to the asset descriptors.
#include "streamformat/SubStrmHdr.h"

#include <algorithm>

#include "streamformat/SubStrmConv.h"

namespace {

// Resizes a CKTLintA to n zeroed entries in use.
void ResizeZeroed(CKTLintA& a, unsigned n) {
    a.realloc(int(n));
    a.clear();
    a.SetSize(int(n));
}

} // namespace

CKTLSubStrmHdr::CKTLSubStrmHdr()
    : nuBcCoreExtSSIndex(0, 1), nuBcCoreAssetIndex(0, 1), nuMixOutChMask(0, 1), nuNumMixOutCh(0, 1) {}

// The descriptors are held by unique_ptr, so a memberwise copy is impossible; the arrays are set
// up as in the default constructor and CopyFrom then fills everything.
CKTLSubStrmHdr::CKTLSubStrmHdr(const CKTLSubStrmHdr& other)
    : nuBcCoreExtSSIndex(0, 1), nuBcCoreAssetIndex(0, 1), nuMixOutChMask(0, 1), nuNumMixOutCh(0, 1) {
    CopyFrom(other);
}

CKTLSubStrmHdr& CKTLSubStrmHdr::operator=(const CKTLSubStrmHdr& other) {
    if (this != &other) CopyFrom(other);
    return *this;
}

CKTLSubStrmHdr::~CKTLSubStrmHdr() = default;

// Copies field by field, so a new member of the class has to be added here or copies will lack it.
void CKTLSubStrmHdr::CopyFrom(const CKTLSubStrmHdr& o) {
    nuUserDefinedBits = o.nuUserDefinedBits;
    nExtSSIndex = o.nExtSSIndex;
    bHeaderSizeType = o.bHeaderSizeType;
    nuExtSSHeaderSize = o.nuExtSSHeaderSize;
    bStaticFieldsPresent = o.bStaticFieldsPresent;
    nuRefClockCode = o.nuRefClockCode;
    nuExSSFrameDurationCode = o.nuExSSFrameDurationCode;
    nuExSSFrameDurationPeriods = o.nuExSSFrameDurationPeriods;
    ExSSFrameDuration = o.ExSSFrameDuration;
    bTimeStampFlag = o.bTimeStampFlag;
    nuTimeStamp = o.nuTimeStamp;
    nuNumAudioPresent = o.nuNumAudioPresent;
    nuActiveExSSMask = o.nuActiveExSSMask;
    nuActiveAssetMask = o.nuActiveAssetMask;
    bBcCorePresent = o.bBcCorePresent;
    nuBcCoreExtSSIndex = o.nuBcCoreExtSSIndex;
    nuBcCoreAssetIndex = o.nuBcCoreAssetIndex;
    bMixMetadataEnbl = o.bMixMetadataEnbl;
    nuMixMetadataAdjLevel = o.nuMixMetadataAdjLevel;
    nuBits4MixOutMask = o.nuBits4MixOutMask;
    nuNumMixOutConfigs = o.nuNumMixOutConfigs;
    nuMixOutChMask = o.nuMixOutChMask;
    nuNumMixOutCh = o.nuNumMixOutCh;
    // Must come before nuAssetFsize is copied, because growing the descriptor list resets the
    // sizes to 0. The list does not shrink: a target with more descriptors than the source keeps
    // the extra ones, and nuNumAssets marks how many are in use.
    ReallocNumAssetHeaders(unsigned(o.pAssetHdr.size()));
    for (size_t i = 0; i < o.pAssetHdr.size(); ++i)
        *pAssetHdr[i] = *o.pAssetHdr[i];
    nuNumAssets = o.nuNumAssets;
    nuAssetFsize = o.nuAssetFsize;
    // Keeps one size entry per allocated descriptor when this object holds more of them than the
    // source.
    if (nuAssetFsize.size() < pAssetHdr.size()) nuAssetFsize.resize(pAssetHdr.size(), 0);
    nuBits4ExSSFsize = o.nuBits4ExSSFsize;
    nuTotalAssetFsize = o.nuTotalAssetFsize;
    nuExtSSFsize = o.nuExtSSFsize;
}

// ---------------------------------------------------------------------------------------------
// Assets

bool CKTLSubStrmHdr::SetNumAssets(unsigned n, bool realloc) {
    if (realloc)
        ReallocNumAssetHeaders(n);
    else if (n > pAssetHdr.size())
        return false;
    nuNumAssets = n;
    return true;
}

// Does nothing when enough descriptors exist. Otherwise all of them are replaced by new ones,
// which loses their contents, zeroes the sizes and invalidates pointers obtained from
// GetAssetHdrByIndex. The asset count is left alone.
bool CKTLSubStrmHdr::ReallocNumAssetHeaders(unsigned n) {
    if (pAssetHdr.size() >= n) return true;
    pAssetHdr.clear();
    for (unsigned i = 0; i < n; ++i) {
        pAssetHdr.push_back(std::make_unique<CKTLAssetHeader>());
        pAssetHdr.back()->pOwner = this;
        // The index ID starts out equal to the position; SetAssetIndexID can change it later.
        pAssetHdr.back()->nuAssetIndex = uint8_t(i);
    }
    nuAssetFsize.assign(n, 0);
    return true;
}

bool CKTLSubStrmHdr::SetAssetHdr(unsigned i, const CKTLAssetHeader& descriptor) {
    if (i >= nuNumAssets || i >= pAssetHdr.size()) return false;
    *pAssetHdr[i] = descriptor;
    return true;
}

// Checks both limits because the count and the list are changed separately. The pointer is
// borrowed: this object owns the descriptor, and growing the list destroys it.
CKTLAssetHeader* CKTLSubStrmHdr::GetAssetHdrByIndex(unsigned i) const {
    if (i >= nuNumAssets || i >= pAssetHdr.size()) return nullptr;
    return pAssetHdr[i].get();
}

// Translates an asset's ID into its position in the list, as the two can differ. With duplicate
// IDs the lowest position wins; without a match position is not written.
bool CKTLSubStrmHdr::GetAssetIndexByAssetIndexID(unsigned id, unsigned& position) const {
    unsigned n = std::min<unsigned>(nuNumAssets, unsigned(pAssetHdr.size()));
    for (unsigned i = 0; i < n; ++i)
        if (pAssetHdr[i]->nuAssetIndex == id) {
            position = i;
            return true;
        }
    return false;
}

// ---------------------------------------------------------------------------------------------
// Presentations

bool CKTLSubStrmHdr::SetNumAudioPresentations(unsigned n) {
    nuNumAudioPresent = n;
    return ReallocNumActiveExSSMask(n);
}

// The two core index arrays are zeroed on each call, whereas the masks and core flags are reset
// only when they have to grow. SetActiveExSubStrmMask passes through here too, so call
// SetBackwardCompatCoreIndex after the masks are set.
bool CKTLSubStrmHdr::ReallocNumActiveExSSMask(unsigned n) {
    ResizeZeroed(nuBcCoreExtSSIndex, n);
    ResizeZeroed(nuBcCoreAssetIndex, n);
    if (nuActiveExSSMask.size() < n) {
        nuActiveExSSMask.assign(n, 0);
        bBcCorePresent.assign(n, false);
    }
    return true;
}

// Holds one mask for each pair of presentation and substream. Growing zeroes all the masks, so fix
// the number of presentations and nExtSSIndex before filling them in.
bool CKTLSubStrmHdr::ReallocNumActiveAssetMask(unsigned ss, unsigned n) {
    size_t need = size_t(ss) * n;
    if (nuActiveAssetMask.size() < need) nuActiveAssetMask.assign(need, 0);
    return true;
}

bool CKTLSubStrmHdr::SetActiveExSubStrmMask(unsigned p, unsigned mask) {
    if (p >= nuNumAudioPresent) return false;
    ReallocNumActiveExSSMask(nuNumAudioPresent);
    nuActiveExSSMask[p] = mask;
    return true;
}

unsigned CKTLSubStrmHdr::GetActiveExSubStrmMask(unsigned p) const {
    if (p >= nuNumAudioPresent || p >= nuActiveExSSMask.size()) return 0;
    return nuActiveExSSMask[p];
}

// Masks lie presentation by presentation, with nExtSSIndex + 1 entries in each row. With
// nExtSSIndex 1, presentation 2 and substream 1 use entry 2 * 2 + 1 = 5. Changing nExtSSIndex
// afterwards changes the row length and so the meaning of the stored entries.
bool CKTLSubStrmHdr::SetActiveAssetMask(unsigned p, unsigned s, unsigned mask) {
    if (p >= nuNumAudioPresent || s > nExtSSIndex) return false;
    ReallocNumActiveAssetMask(nExtSSIndex + 1, nuNumAudioPresent);
    nuActiveAssetMask[size_t(p) * (nExtSSIndex + 1) + s] = mask;
    return true;
}

// A negative s selects this header's own substream, nExtSSIndex. An index out of range gives 0,
// the same as an empty mask.
unsigned CKTLSubStrmHdr::GetActiveAssetMask(unsigned p, int s) const {
    unsigned ss = s < 0 ? nExtSSIndex : unsigned(s);
    if (p >= nuNumAudioPresent || ss > nExtSSIndex) return 0;
    size_t i = size_t(p) * (nExtSSIndex + 1) + ss;
    return i < nuActiveAssetMask.size() ? nuActiveAssetMask[i] : 0;
}

bool CKTLSubStrmHdr::SetMixMetadataEnable(bool b) {
    bMixMetadataEnbl = b;
    return true;
}

// The count is kept in 8 bits, hence the limit of 255. Both arrays are zeroed even if the count
// stays the same, so the masks must be set again afterwards.
bool CKTLSubStrmHdr::SetNumMixConfigurations(unsigned n) {
    if (n > 255) return false;
    nuNumMixOutConfigs = uint8_t(n);
    ResizeZeroed(nuMixOutChMask, n);
    ResizeZeroed(nuNumMixOutCh, n);
    return true;
}

// Stores the speaker count together with the mask it is derived from, so the two cannot drift
// apart. SetNumMixConfigurations has to come first to make room.
bool CKTLSubStrmHdr::SetMixOutChMask(unsigned c, unsigned spkrActMask) {
    if (c >= nuNumMixOutConfigs || int(c) >= nuMixOutChMask.nCount || int(c) >= nuNumMixOutCh.nCount)
        return false;
    nuMixOutChMask.pData[c] = spkrActMask;
    nuNumMixOutCh.pData[c] = KTLGetNumSpkrFromSpkrActMask(spkrActMask);
    return true;
}

// Takes a channel mask and converts it to the speaker-activity form that SetMixOutChMask stores.
bool CKTLSubStrmHdr::SetMixOutChMaskByChMask(unsigned c, unsigned chMask) {
    unsigned act = 0;
    ConvertChMaskToSpkrActChMask(chMask, act);
    return SetMixOutChMask(c, act);
}

bool CKTLSubStrmHdr::SetBackwardCompatCoreIndex(unsigned p, unsigned ss, unsigned asset, bool present) {
    // The usable slots are the smallest of the three array sizes, so one index is valid in all of
    // them. nCount is signed and is raised to at least 0 before the cast, since a negative value
    // would turn into a huge one.
    unsigned slots =
        unsigned(std::min<size_t>(bBcCorePresent.size(), size_t(std::max(nuBcCoreExtSSIndex.nCount, 0))));
    slots = std::min<unsigned>(slots, unsigned(std::max(nuBcCoreAssetIndex.nCount, 0)));
    if (p >= slots || ss >= slots) return false;
    bBcCorePresent[p] = present;
    nuBcCoreExtSSIndex.pData[p] = ss;
    nuBcCoreAssetIndex.pData[p] = asset;
    return true;
}

// On false, ss and asset are not written. That covers both an index out of range and a
// presentation whose core flag is off.
bool CKTLSubStrmHdr::GetBackwardCompatCoreIndex(unsigned p, unsigned& ss, unsigned& asset) const {
    unsigned slots =
        unsigned(std::min<size_t>(bBcCorePresent.size(), size_t(std::max(nuBcCoreExtSSIndex.nCount, 0))));
    slots = std::min<unsigned>(slots, unsigned(std::max(nuBcCoreAssetIndex.nCount, 0)));
    if (p >= slots || nuBcCoreExtSSIndex.pData[p] >= slots || !bBcCorePresent[p]) return false;
    ss = nuBcCoreExtSSIndex.pData[p];
    asset = nuBcCoreAssetIndex.pData[p];
    return true;
}

// Expresses the frame length in periods of 512 reference clock ticks: samples * clock / (rate *
// 512), with any fraction dropped. At 8000 Hz, 512 samples give 512 * 32000 / (8000 * 512) = 4.
bool CKTLSubStrmHdr::SetSubStrmFrmDuration(unsigned rate, unsigned samplesPerFrame) {
    uint32_t r = rate;
    // High rates are first brought down to a base rate: 192000 becomes 48000 by the division by 4,
    // and 176400 becomes 88200 by the division by 2. A rate of exactly 96000 is not reduced.
    if (r >= 192000)
        r /= 4;
    else if (r >= 96001)
        r /= 2;
    uint32_t n = samplesPerFrame;
    if (r == 8000) {
        nuRefClockCode = 0;
        nuExSSFrameDurationCode = uint32_t(uint64_t(n) * 32000 / (uint64_t(r) * 512));
        return true;
    }
    for (unsigned i = 1; i < 15; ++i) {
        if (KTLLL_nFsTbl[i] != r) continue;
        // The position in the rate table selects the clock: entries 1 to 3 use 32000, 4 to 8 use
        // 44100 and the rest 48000. This ties the loop to the table's order. The 64-bit products
        // keep long frames from overflowing.
        uint64_t clock = i <= 3 ? 32000 : (i <= 8 ? 44100 : 48000);
        nuRefClockCode = uint8_t(i <= 3 ? 0 : (i <= 8 ? 1 : 2));
        nuExSSFrameDurationCode = uint32_t(uint64_t(n) * clock / (uint64_t(r) * 512));
        return true;
    }
    // A rate that is not in the table still counts as success, with clock code 3 and duration code
    // 1.
    nuRefClockCode = 3;
    nuExSSFrameDurationCode = 1;
    return true;
}

// Also refreshes nuAssetFsize, which GetAssetCompNavOffset reads, so call this after changing
// component sizes. The sum is built in 64 bits and capped at the largest 32-bit value instead of
// wrapping. It is returned, not stored in nuTotalAssetFsize.
unsigned CKTLSubStrmHdr::CalTotalAssetFSize() {
    unsigned n = std::min<unsigned>(nuNumAssets, unsigned(pAssetHdr.size()));
    if (nuAssetFsize.size() < n) nuAssetFsize.resize(n, 0);
    uint64_t sum = 0;
    for (unsigned i = 0; i < n; ++i) {
        nuAssetFsize[i] = pAssetHdr[i]->CalAssetTotalFsize();
        sum += nuAssetFsize[i];
    }
    return sum > 0xFFFFFFFFu ? 0xFFFFFFFFu : unsigned(sum);
}

// Adds up the header, the assets before this one and the component's offset inside its own asset.
// With a 52-byte header, a first asset of 1000 bytes and a component 40 bytes into asset 1, the
// offset is 1092. The header size and nuAssetFsize must be up to date. On failure offset is 0.
bool CKTLSubStrmHdr::GetAssetCompNavOffset(unsigned asset, unsigned comp, unsigned& offset) {
    offset = 0;
    CKTLAssetHeader* a = GetAssetHdrByIndex(asset);
    unsigned inAsset = 0;
    if (a == nullptr || !a->GetCompTypeNavOffset(comp, inAsset)) return false;
    uint64_t off = nuExtSSHeaderSize;
    for (unsigned i = 0; i < asset && i < nuAssetFsize.size(); ++i)
        off += nuAssetFsize[i];
    off += inAsset;
    offset = unsigned(off);
    return true;
}

// A result of 0 can mean a missing asset, no lossless component or a real delay of zero frames.
unsigned CKTLSubStrmHdr::GetXLLFrmOffset(unsigned asset) const {
    CKTLAssetHeader* a = GetAssetHdrByIndex(asset);
    if (a == nullptr || !a->IsCompTypeIncluded(KTL_EXSUBSTREAM_XLL)) return 0;
    return a->nuInitLLDecDlyFrames;
}

// Asset 0 decides for the substream as a whole.
bool CKTLSubStrmHdr::GetStandAloneFlag() const {
    return IsSubStreamStandAlone(0);
}

bool CKTLSubStrmHdr::IsSubStreamStandAlone(unsigned asset) const {
    CKTLAssetHeader* a = GetAssetHdrByIndex(asset);
    return a != nullptr && a->IsAssetStandAlone();
}

// A component counts as enabled exactly when its asset includes it; no separate switch is kept.
bool CKTLSubStrmHdr::GetSubStrmDecEnabled(unsigned asset, unsigned comp) const {
    return IsCompTypeIncluded(asset, comp);
}

bool CKTLSubStrmHdr::IsCompTypeIncluded(unsigned asset, unsigned comp) const {
    CKTLAssetHeader* a = GetAssetHdrByIndex(asset);
    return a != nullptr && a->IsCompTypeIncluded(comp);
}

bool CKTLSubStrmHdr::HavePrimaryCoreAssetMember() const {
    CKTLAssetHeader* a = GetAssetHdrByIndex(0);
    return a != nullptr && a->IsPrimaryCoreMember();
}

// Takes the asset's index ID, unlike the forwarders below, which take its position.
bool CKTLSubStrmHdr::SetAssetInfoTextString(unsigned id, const std::string& text) {
    unsigned pos = 0;
    if (!GetAssetIndexByAssetIndexID(id, pos)) return false;
    return pAssetHdr[pos]->SetInfoTextString(text);
}

bool CKTLSubStrmHdr::GetAssetInfoTextString(unsigned id, std::string& text) const {
    text.clear();
    unsigned pos = 0;
    if (!GetAssetIndexByAssetIndexID(id, pos)) return false;
    return pAssetHdr[pos]->GetInfoTextString(text);
}

// Within each asset the map masks are sized before the coefficients. The first failure ends the
// loop, leaving earlier assets already resized.
bool CKTLSubStrmHdr::ReallocAssetMixMetaData() {
    unsigned n = std::min<unsigned>(nuNumAssets, unsigned(pAssetHdr.size()));
    for (unsigned i = 0; i < n; ++i)
        if (!pAssetHdr[i]->ReallocNumMixMapMask() || !pAssetHdr[i]->ReallocNumMixCoeffs(false)) return false;
    return true;
}

// ---------------------------------------------------------------------------------------------
// Forwarders

#define KTL_ASSET_OR_FAIL(i)                                                                                 \
    CKTLAssetHeader* a = GetAssetHdrByIndex(i);                                                              \
    if (a == nullptr) return false;

// Here and in the methods below, the macro declares the local pointer a and returns false when
// position i holds no asset in use.
bool CKTLSubStrmHdr::SetAssetIndexID(unsigned i, unsigned id) {
    KTL_ASSET_OR_FAIL(i)
    return a->SetAssetIndexID(id);
}

bool CKTLSubStrmHdr::GetAssetIndexID(unsigned i, unsigned& id) const {
    KTL_ASSET_OR_FAIL(i)
    id = a->GetAssetIndexID();
    return true;
}

bool CKTLSubStrmHdr::SetAssetCompFsize(unsigned i, unsigned comp, unsigned bytes) {
    KTL_ASSET_OR_FAIL(i)
    return a->SetCompFsize(comp, bytes);
}

bool CKTLSubStrmHdr::GetAssetCompFsize(unsigned i, unsigned comp, unsigned& bytes) const {
    // Cleared before the macro can return, so a missing asset yields 0 bytes along with false.
    bytes = 0;
    KTL_ASSET_OR_FAIL(i)
    bytes = a->GetCompFsize(comp);
    return true;
}

// The parameter is called a1 because the macro already declares a local named a.
bool CKTLSubStrmHdr::SetAssetCompSync(unsigned i, unsigned comp, bool present, unsigned a1, unsigned b,
                                      unsigned c) {
    KTL_ASSET_OR_FAIL(i)
    return a->SetCompSync(comp, present, a1, b, c);
}

// The shorter overloads pass dummies for the values the caller does not want and leave the work to
// the full version.
bool CKTLSubStrmHdr::GetAssetCompSync(unsigned i, unsigned comp, bool& present, unsigned& a1) const {
    unsigned b = 0, c = 0;
    return GetAssetCompSync(i, comp, present, a1, b, c);
}

bool CKTLSubStrmHdr::GetAssetCompSync(unsigned i, unsigned comp, bool& present, unsigned& a1,
                                      unsigned& b) const {
    unsigned c = 0;
    return GetAssetCompSync(i, comp, present, a1, b, c);
}

bool CKTLSubStrmHdr::GetAssetCompSync(unsigned i, unsigned comp, bool& present, unsigned& a1, unsigned& b,
                                      unsigned& c) const {
    // The outputs are reset before the asset is looked up, so a caller that ignores the result
    // sees no stale sync data.
    present = false;
    a1 = b = c = 0;
    KTL_ASSET_OR_FAIL(i)
    return a->GetCompSync(comp, present, a1, b, c);
}

// Modes 0 to 3 are accepted; a higher one leaves the stored mode unchanged.
bool CKTLSubStrmHdr::SetAssetCodeMode(unsigned i, unsigned mode) {
    KTL_ASSET_OR_FAIL(i)
    if (mode > 3) return false;
    a->nuCodingMode = uint8_t(mode);
    return true;
}

bool CKTLSubStrmHdr::DisableIncludedCompType(unsigned i, unsigned comp) {
    KTL_ASSET_OR_FAIL(i)
    return a->DisableIncludedCompType(comp);
}

bool CKTLSubStrmHdr::SetAssetOne2OneMapChs2SpkrsFlag(unsigned i, bool b) {
    KTL_ASSET_OR_FAIL(i)
    a->bOne2OneMapChannels2Speakers = b;
    return true;
}

// Only the low 12 bits are kept: 0x1FFF is stored as 0x0FFF.
bool CKTLSubStrmHdr::SetAssetCoreExtensionMask(unsigned i, unsigned mask) {
    KTL_ASSET_OR_FAIL(i)
    a->nuCoreExtensionMask = uint16_t(mask & 0xFFF);
    return true;
}

bool CKTLSubStrmHdr::SetAssetBitResolution(unsigned i, unsigned bits) {
    KTL_ASSET_OR_FAIL(i)
    a->nuBitResolution = bits;
    return true;
}

bool CKTLSubStrmHdr::SetAssetMaxSampleRate(unsigned i, unsigned rate) {
    KTL_ASSET_OR_FAIL(i)
    a->nuMaxSampleRate = rate;
    return true;
}

bool CKTLSubStrmHdr::SetAssetTotalNumChannels(unsigned i, unsigned n) {
    KTL_ASSET_OR_FAIL(i)
    a->nuTotalNumChs = n;
    return true;
}

bool CKTLSubStrmHdr::SetAssetMixMapMask(unsigned i, unsigned config, unsigned group, unsigned ch,
                                        unsigned mask) {
    KTL_ASSET_OR_FAIL(i)
    return a->SetMixMapMask(config, group, ch, mask);
}

// Converts the level from dB to its code and stores it through the same call as SetAssetMixCode,
// so whichever of the two runs last for a coefficient decides its value.
bool CKTLSubStrmHdr::SetAssetMixCoeff(unsigned i, unsigned config, unsigned group, unsigned ch, unsigned n,
                                      float dB) {
    KTL_ASSET_OR_FAIL(i)
    unsigned code = 0;
    KTLConvertMixCoeffToCode(dB, code);
    return a->SetMixCoeff(config, group, ch, n, code);
}

bool CKTLSubStrmHdr::SetAssetMixCode(unsigned i, unsigned config, unsigned group, unsigned ch, unsigned n,
                                     unsigned code) {
    KTL_ASSET_OR_FAIL(i)
    return a->SetMixCoeff(config, group, ch, n, code);
}

// Hands the dB value on as it is; unlike SetAssetMixCoeff, no conversion to a code takes place
// here.
bool CKTLSubStrmHdr::SetSpkrRemapCode(unsigned i, unsigned set, unsigned spk, unsigned n, float dB) {
    KTL_ASSET_OR_FAIL(i)
    return a->SetSpkrRemapCode(set, spk, n, dB);
}

#undef KTL_ASSET_OR_FAIL
