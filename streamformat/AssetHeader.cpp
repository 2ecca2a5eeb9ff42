// The asset descriptor model: component sizes and sync data, metadata arrays and their
// flattened indexing, dynamic-range and gain conversions.
#include "streamformat/AssetHeader.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <new>

#include "streamformat/SubStrmConv.h"
#include "streamformat/SubStrmHdr.h"

// The index order is not the order of the rates: index 6 is 44100, 10 is 12000 and 12 is 48000, so
// comparing two indexes does not compare their rates.
const uint32_t KTLLL_nFsTbl[16] = {8000,   16000,  32000, 64000, 128000, 22050, 44100,  88200,
                                   176400, 352800, 12000, 24000, 48000,  96000, 192000, 384000};

// Percentages for codes 0 to 7 in steps of 15, except the last step, which goes from 90 to 100.
const uint32_t KTLAsset_naScaleDRCTbl[8] = {0, 15, 30, 45, 60, 75, 90, 100};

namespace {

// A mask of the n lowest bits: 0 gives 0, 3 gives 7. 32 and above are handled apart because
// shifting a 32-bit value by 32 is undefined.
uint32_t LowBits(unsigned n) {
    return n >= 32 ? 0xFFFFFFFFu : ((1u << n) - 1u);
}

unsigned PopCount(uint32_t v) {
    return unsigned(__builtin_popcount(v));
}

// Bits that carry an initial decoder delay of d frames.
uint8_t BitsForDelay(uint32_t d) {
    // Delays 0 and 1 both take one bit. Otherwise n counts the doublings needed to reach d and the
    // answer is n + 1: for 5, v runs 1, 2, 4, 8, so n is 3 and the width 4.
    if (d <= 1) return 1;
    unsigned n = 0;
    // 64 bits wide, so that doubling can pass a delay above 2^31; in 32 bits it would wrap to 0
    // and the loop would not end.
    uint64_t v = 1;
    while (v < d) {
        v <<= 1;
        ++n;
    }
    return uint8_t(n >= 32 ? 32 : 1 + n);
}

} // namespace

CKTLAssetHeader::CKTLAssetHeader() : nuStdSpkrLayoutMask(0, 1), nuNumSpeakers(0, 1), nuNumDecCh4Remap(0, 1) {}

// Copies every member, the owner pointer included; assignment differs in keeping the owner of the
// target.
CKTLAssetHeader::CKTLAssetHeader(const CKTLAssetHeader& other) = default;

CKTLAssetHeader& CKTLAssetHeader::operator=(const CKTLAssetHeader& other) {
    if (this == &other) return *this;
    // Copy into a temporary first, then move the arrays in: a deep copy that keeps the owner.
    CKTLAssetHeader copy(other);
    // Saved before the destructor ends this object's life. The rebuilt object carries the other
    // header's owner, so the saved one is put back and assignment never moves a header to another
    // owner.
    CKTLSubStrmHdr* owner = pOwner;
    this->~CKTLAssetHeader();
    new (this) CKTLAssetHeader(copy);
    pOwner = owner;
    return *this;
}

// ---------------------------------------------------------------------------------------------
// Owner-dependent facts

bool CKTLAssetHeader::OwnerStaticFields() const {
    // Without an owner the static fields count as present, whereas the mixing facts below count as
    // absent.
    return pOwner == nullptr || pOwner->bStaticFieldsPresent;
}

bool CKTLAssetHeader::OwnerMixMetadataEnbl() const {
    return pOwner != nullptr && pOwner->bMixMetadataEnbl;
}

unsigned CKTLAssetHeader::NumMixOutConfigs() const {
    if (pOwner == nullptr) return 0;
    // The declared count is held down to the entries the array really has, and a negative nCount
    // counts as none. Loops bounded by this result can therefore index nuNumMixOutCh directly.
    unsigned n = pOwner->nuNumMixOutConfigs;
    unsigned have = unsigned(std::max(pOwner->nuNumMixOutCh.nCount, 0));
    return std::min(n, have);
}

unsigned CKTLAssetHeader::NumMixOutCh(unsigned config) const {
    // The bound also covers a missing owner, for which there are 0 configurations, so pOwner is
    // not null below.
    if (config >= NumMixOutConfigs()) return 0;
    return pOwner->nuNumMixOutCh.pData[config];
}

bool CKTLAssetHeader::One2OneMixingFlagCarried() const {
    return bOne2OneMapChannels2Speakers && OwnerMixMetadataEnbl() && !bMixMetadataPresent;
}

bool CKTLAssetHeader::HasEmbeddedMixConfig() const {
    // Looks at the declared count alone, so it can be true while NumMixOutConfigs answers 0 for an
    // empty channel array.
    return pOwner != nullptr && pOwner->nuNumMixOutConfigs > 0;
}

// ---------------------------------------------------------------------------------------------
// Identity and components

bool CKTLAssetHeader::SetAssetIndexID(unsigned id) {
    if (id > 7) return false;
    nuAssetIndex = uint8_t(id);
    return true;
}

bool CKTLAssetHeader::SetCompFsize(unsigned type, unsigned bytes) {
    if (type >= KTL_NUM_EXSUBSTREAM_COMPS) return false;
    nuCompFsize[type] = bytes;
    // Storing a size also marks the component as included, even when the size is 0. Component bits
    // start at 0x10: type 0 sets 0x10, type 2 sets 0x40.
    nuCoreExtensionMask = uint16_t(nuCoreExtensionMask | (0x10u << type));
    return true;
}

unsigned CKTLAssetHeader::GetCompFsize(unsigned type) const {
    // A component that is not included answers 0, whatever size is still stored for it.
    return IsCompTypeIncluded(type) ? nuCompFsize[type] : 0;
}

bool CKTLAssetHeader::SetCompSync(unsigned type, bool present, unsigned a, unsigned b, unsigned c) {
    // What a, b and c mean depends on the type, and values a type does not use are ignored. Frame
    // distances and the codec ID keep only their low 8 bits. The inclusion mask is not touched;
    // SetCompFsize does that.
    switch (type) {
    case KTL_EXSUBSTREAM_CORE:
        bExSSCoreSyncPresent = present;
        nuExSSCoreSyncDistInFrames = uint8_t(a);
        return true;
    case KTL_EXSUBSTREAM_LBR:
        bExSSLBRSyncPresent = present;
        nuExSSLBRSyncDistInFrames = uint8_t(a);
        return true;
    case KTL_EXSUBSTREAM_XLL:
        bExSSLLSyncPresent = present;
        nuInitLLDecDlyFrames = a;
        nuPeakBRCntrlBuffSzkB = b;
        nuExSSXLLSyncOffset = c;
        // The field width follows from the delay and is renewed with it, so the two stay in step.
        nuBitsInitDecDly = BitsForDelay(a);
        return true;
    case KTL_EXSUBSTREAM_AUX:
        bExSSAuxSyncPresent = present;
        nuExSSAuxSyncDistInFrames = uint8_t(a);
        nuAuxCodecID = uint8_t(b);
        return true;
    default:
        return false;
    }
}

bool CKTLAssetHeader::GetCompSync(unsigned type, bool& present, unsigned& a, unsigned& b) const {
    unsigned c = 0;
    return GetCompSync(type, present, a, b, c);
}

bool CKTLAssetHeader::GetCompSync(unsigned type, bool& present, unsigned& a, unsigned& b, unsigned& c) const {
    // Cleared first, so an unknown type leaves zeros behind. The return value says whether the
    // type is known; whether sync data exists is told by present.
    present = false;
    a = b = c = 0;
    switch (type) {
    case KTL_EXSUBSTREAM_CORE:
        present = bExSSCoreSyncPresent;
        a = nuExSSCoreSyncDistInFrames;
        return true;
    case KTL_EXSUBSTREAM_LBR:
        present = bExSSLBRSyncPresent;
        a = nuExSSLBRSyncDistInFrames;
        return true;
    case KTL_EXSUBSTREAM_XLL:
        present = bExSSLLSyncPresent;
        a = nuInitLLDecDlyFrames;
        b = nuPeakBRCntrlBuffSzkB;
        c = nuExSSXLLSyncOffset;
        return true;
    case KTL_EXSUBSTREAM_AUX:
        present = bExSSAuxSyncPresent;
        a = nuExSSAuxSyncDistInFrames;
        b = nuAuxCodecID;
        return true;
    default:
        return false;
    }
}

bool CKTLAssetHeader::IsCompTypeIncluded(unsigned type) const {
    if (type >= KTL_NUM_EXSUBSTREAM_COMPS) return false;
    return (nuCoreExtensionMask & (0x10u << type)) != 0;
}

bool CKTLAssetHeader::DisableIncludedCompType(unsigned type) {
    if (type >= KTL_NUM_EXSUBSTREAM_COMPS) return false;
    // Clears only the mask bit. The size and sync data stay stored, and a later SetCompFsize
    // includes the component again.
    nuCoreExtensionMask = uint16_t(nuCoreExtensionMask & ~(0x10u << type));
    return true;
}

unsigned CKTLAssetHeader::CalAssetTotalFsize() const {
    // Adds every stored size without looking at the inclusion mask, in 64 bits so that the sum
    // cannot wrap.
    uint64_t sum = 0;
    for (unsigned t = 0; t < KTL_NUM_EXSUBSTREAM_COMPS; ++t)
        sum += nuCompFsize[t];
    // Rounds up to a multiple of 4, so 10 becomes 12; the cap below is the largest such multiple
    // that fits 32 bits.
    sum = (sum + 3) & ~uint64_t(3);
    return sum > 0xFFFFFFFCu ? 0xFFFFFFFCu : unsigned(sum);
}

void CKTLAssetHeader::GenerateNavOffset() {
    // The offsets are computed once and then reused until ClearCompData drops the flag, so sizes
    // and inclusion must be settled before the first request.
    if (bNavOffsetsValid) return;
    uint32_t offset = 0;
    for (unsigned t = 0; t < KTL_NUM_EXSUBSTREAM_COMPS; ++t) {
        // Included components lie back to back in type order: if the first has 100 bytes, the next
        // starts at 100. Excluded ones take no room and their offset entry is left as it was.
        if (IsCompTypeIncluded(t)) {
            nuCompNavOffset[t] = offset;
            offset += nuCompFsize[t];
        }
    }
    bNavOffsetsValid = true;
}

bool CKTLAssetHeader::GetCompTypeNavOffset(unsigned type, unsigned& offset) {
    offset = 0;
    // 0 is also the genuine offset of the first included component, so callers have to check the
    // return value.
    if (!IsCompTypeIncluded(type)) return false;
    GenerateNavOffset();
    offset = nuCompNavOffset[type];
    return true;
}

bool CKTLAssetHeader::IsPrimaryCoreMember() const {
    return nuCodingMode == KTL_CODING_MODE_COMPONENTS && !(nuCoreExtensionMask & KTL_EXSSMASK_CORE);
}

bool CKTLAssetHeader::IsAssetStandAlone() const {
    // In component mode the core bit decides between the two answers: without it the asset is a
    // primary core member, with it the asset stands alone. A coding mode not listed here is
    // neither.
    if (IsPrimaryCoreMember()) return false;
    return nuCodingMode == KTL_CODING_MODE_LOSSLESS || nuCodingMode == KTL_CODING_MODE_LBR ||
           (nuCodingMode == KTL_CODING_MODE_COMPONENTS && (nuCoreExtensionMask & KTL_EXSSMASK_CORE));
}

// ---------------------------------------------------------------------------------------------
// Dynamic range, dialogue normalisation, post-mix gain

bool CKTLAssetHeader::GetDRCdB(float& dB) const {
    dB = 0.0f;
    if (!bDRCCoefPresent) return false;
    // Quarter-decibel steps: code 0 gives -31.75 dB, 127 gives 0 dB and 255 gives 32 dB.
    dB = float(nuDRCCode + 1) / 4.0f - 32.0f;
    return true;
}

bool CKTLAssetHeader::GetDRC2ChDMixdB(float& dB) const {
    dB = 0.0f;
    // The stereo downmix code counts only when the stereo downmix itself is present.
    if (!bDRCCoefPresent || !bEmbeddedStereoFlag) return false;
    dB = float(nuDRC2ChDmixCode + 1) / 4.0f - 32.0f;
    return true;
}

bool CKTLAssetHeader::GetDialNormdB(float& dB) const {
    dB = 0.0f;
    if (!bDialNormPresent) return false;
    // The code is a whole number of decibels of attenuation, so 27 reads as -27 dB.
    dB = -float(nuDialNormCode);
    return true;
}

bool CKTLAssetHeader::GetControlMixerDRC(unsigned& mode) const {
    mode = 0;
    if (!bMixMetadataPresent) return false;
    mode = nuControlMixerDRC;
    return true;
}

bool CKTLAssetHeader::SetLimit4EmbededScaleDRCPercent(float percent) {
    double p = percent < 0.0f ? 0.0 : double(percent);
    // Adding half a step before the division rounds to the nearest code: 50 gives 57.5 / 15, so
    // code 3, which reads back as 45 percent. 100 gives code 7. From 112.5 upwards the code would
    // be 8 and is refused, leaving the old one; negative input counts as 0.
    double code = std::trunc((p + 7.5) / 15.0);
    if (code > 7.0) return false;
    nuLimit4EmbededDRC = uint8_t(code);
    return true;
}

bool CKTLAssetHeader::GetLimit4EmbededScaleDRCPercent(float& percent) const {
    percent = 0.0f;
    if (!bMixMetadataPresent || nuLimit4EmbededDRC > 7) return false;
    percent = float(KTLAsset_naScaleDRCTbl[nuLimit4EmbededDRC]);
    return true;
}

bool CKTLAssetHeader::SetCustomDRCdB(float dB) {
    double x = double(dB);
    if (x > 32.0)
        nuCustomDRCCode = 255;
    else if (x < -31.75)
        nuCustomDRCCode = 0;
    else
        nuCustomDRCCode = uint8_t(int(std::trunc((32.0 + x) * 4.0)) - 1);
    return true;
}

bool CKTLAssetHeader::GetCustomDRCdB(float& dB) const {
    dB = 0.0f;
    // The custom code applies only in mixer modes 3 and above; in lower modes it is not reported
    // even if one is stored.
    if (!bMixMetadataPresent || nuControlMixerDRC < 3) return false;
    dB = float(nuCustomDRCCode + 1) / 4.0f - 32.0f;
    return true;
}

bool CKTLAssetHeader::SetPostMixGain(float dB) {
    // 30 is the code that GetPostMixGainCoeff answers as a gain of exactly 1.
    unsigned code = 30;
    KTLConvertPostMixGainCoeffToCode(dB, code);
    nuPostMixGainAdjCode = uint8_t(code);
    return true;
}

bool CKTLAssetHeader::GetPostMixGainCoeff(unsigned& q20) const {
    q20 = 0;
    if (!bMixMetadataPresent || nuPostMixGainAdjCode > 60) return false;
    // Unity is answered directly as 1 << 20, free of the rounding in the table path.
    if (nuPostMixGainAdjCode == 30) {
        q20 = 0x100000;
        return true;
    }
    // The product needs 64 bits: a table value of 738 already exceeds 32. Adding 512 before
    // dividing by 1024 rounds to nearest.
    uint64_t v = uint64_t(CKTLSubStrmHdr::nDmixCoeffTable[nuPostMixGainAdjCode]) * 5827066u;
    q20 = unsigned((v + 512) / 1024);
    return true;
}

// ---------------------------------------------------------------------------------------------
// Info text

bool CKTLAssetHeader::SetInfoTextString(const std::string& text) {
    // Empty text only drops the flag; the old bytes and size stay stored but GetInfoTextString no
    // longer returns them.
    if (text.empty()) {
        bInfoTextPresent = false;
        return true;
    }
    size_t n = std::min<size_t>(text.size(), 1024);
    // The buffer grows but never shrinks, with one byte more than the text for the closing zero,
    // which the stored size does not count. A text of 1500 bytes is cut to 1024, with the zero at
    // index 1024.
    if (InfoText.size() < n + 1) InfoText.resize(n + 1, 0);
    std::memcpy(InfoText.data(), text.data(), n);
    InfoText[n] = 0;
    nuInfoTextByteSize = uint32_t(n);
    bInfoTextPresent = true;
    return true;
}

bool CKTLAssetHeader::GetInfoTextString(std::string& text) const {
    text.clear();
    if (!bInfoTextPresent) return false;
    // Bounded by both the declared size and the real buffer, in case they disagree. Reading also
    // stops at the first zero byte, so text with an embedded zero comes back cut.
    size_t limit = std::min<size_t>(nuInfoTextByteSize, InfoText.size());
    size_t n = 0;
    while (n < limit && InfoText[n] != 0)
        ++n;
    text.assign(reinterpret_cast<const char*>(InfoText.data()), n);
    return true;
}

// ---------------------------------------------------------------------------------------------
// Speaker remap sets

bool CKTLAssetHeader::SetNumSpkrRemapSets(unsigned n) {
    if (n > 7) return false;
    nuNumSpkrRemapSets = n;
    // These three arrays run in parallel, one entry per set, and are emptied together. The
    // flattened masks and codes are not resized here: speaker masks come next, then
    // ReallocRemapDecChMask, the decoder channel counts and remap masks, and finally
    // ReallocSpkrRemapCode.
    for (CKTLintA* a : {&nuStdSpkrLayoutMask, &nuNumSpeakers, &nuNumDecCh4Remap}) {
        a->realloc(int(n));
        a->clear();
        a->SetSize(int(n));
    }
    return true;
}

bool CKTLAssetHeader::SetStndrSpkrLayoutMask(unsigned set, unsigned mask) {
    if (set >= nuNumSpkrRemapSets || int(set) >= nuStdSpkrLayoutMask.nCount ||
        int(set) >= nuNumSpeakers.nCount)
        return false;
    nuStdSpkrLayoutMask.pData[set] = mask;
    // The speaker count is derived from the mask here so that they agree. Flattened positions are
    // sums of these counts, so changing one set shifts where the entries of later sets are found.
    nuNumSpeakers.pData[set] = GetNumSpkrFromSpkrMask(mask);
    return true;
}

bool CKTLAssetHeader::SetNumDecCh4Remap(unsigned set, unsigned n) {
    if (set >= nuNumSpkrRemapSets || int(set) >= nuNumDecCh4Remap.nCount) return false;
    nuNumDecCh4Remap.pData[set] = n;
    return true;
}

unsigned CKTLAssetHeader::GetNumSpkrFromSpkrMask(unsigned mask) {
    return KTLGetNumSpkrFromSpkrActMask(mask);
}

static unsigned SetCount(const CKTLintA& a, unsigned sets) {
    // Limits the declared number of sets to the entries present; a negative count gives 0.
    return std::min<unsigned>(sets, unsigned(std::max(a.nCount, 0)));
}

bool CKTLAssetHeader::ReallocRemapDecChMask(bool keep) {
    // One mask per speaker over all sets: sets of 6 and 2 speakers need 8.
    size_t need = 0;
    unsigned sets = SetCount(nuNumSpeakers, nuNumSpkrRemapSets);
    for (unsigned s = 0; s < sets; ++s)
        need += nuNumSpeakers.pData[s];
    // Only growth changes anything. Then keep decides whether old masks survive or all become 0; a
    // vector already large enough keeps its contents in both cases.
    if (RemapDecChMask.size() < need) {
        if (!keep)
            RemapDecChMask.assign(need, 0);
        else
            RemapDecChMask.resize(need, 0);
    }
    return true;
}

bool CKTLAssetHeader::ReallocSpkrRemapCode(bool keep) {
    size_t need = 0;
    unsigned sets = SetCount(nuNumSpeakers, nuNumSpkrRemapSets);
    for (unsigned s = 0; s < sets; ++s) {
        for (unsigned spk = 0; spk < nuNumSpeakers.pData[s]; ++spk) {
            unsigned mask = 0;
            // The number of codes depends on the masks, so room for them must exist already;
            // otherwise this fails without resizing.
            if (!GetRemapDecChMask(s, spk, mask)) return false;
            unsigned dec = int(s) < nuNumDecCh4Remap.nCount ? nuNumDecCh4Remap.pData[s] : 0;
            // Mask bits at or above the set's decoder channel count carry no code: with 2
            // channels, mask 0b111 needs 2 codes.
            need += PopCount(mask & LowBits(dec));
        }
    }
    if (nuSpkrRemapCodes.size() < need) {
        if (!keep)
            nuSpkrRemapCodes.assign(need, 0);
        else
            nuSpkrRemapCodes.resize(need, 0);
    }
    return true;
}

bool CKTLAssetHeader::RemapMaskIndex(unsigned set, unsigned spk, unsigned& index) const {
    unsigned sets = SetCount(nuNumSpeakers, nuNumSpkrRemapSets);
    if (set >= sets || spk >= nuNumSpeakers.pData[set]) return false;
    // The position is the speakers of all earlier sets plus spk: with sets of 6 and 2 speakers,
    // set 1 speaker 1 is at 7.
    size_t idx = 0;
    for (unsigned s = 0; s < set; ++s)
        idx += nuNumSpeakers.pData[s];
    idx += spk;
    if (idx >= RemapDecChMask.size()) return false;
    index = unsigned(idx);
    return true;
}

bool CKTLAssetHeader::RemapCodeIndex(unsigned set, unsigned spk, unsigned n, unsigned& index) const {
    unsigned mi = 0;
    if (!RemapMaskIndex(set, spk, mi)) return false;
    size_t idx = 0;
    for (unsigned s = 0; s <= set; ++s) {
        unsigned dec = int(s) < nuNumDecCh4Remap.nCount ? nuNumDecCh4Remap.pData[s] : 0;
        // Earlier sets count in full, the wanted set only up to the speaker before spk. With 3
        // decoder channels and masks 0b101 and 0b011, code 1 of speaker 1 lies at 2 + 1 = 3.
        unsigned last = s == set ? spk : nuNumSpeakers.pData[s];
        for (unsigned k = 0; k < last; ++k) {
            unsigned i = 0;
            if (!RemapMaskIndex(s, k, i)) return false;
            idx += PopCount(RemapDecChMask[i] & LowBits(dec));
        }
    }
    unsigned dec = int(set) < nuNumDecCh4Remap.nCount ? nuNumDecCh4Remap.pData[set] : 0;
    // n is the rank among the mask's set bits, not a channel number, so it must stay below the
    // number of set bits that count.
    if (n >= PopCount(RemapDecChMask[mi] & LowBits(dec))) return false;
    idx += n;
    if (idx >= nuSpkrRemapCodes.size()) return false;
    index = unsigned(idx);
    return true;
}

bool CKTLAssetHeader::SetRemapDecChMask(unsigned set, unsigned spk, unsigned mask) {
    unsigned i = 0;
    if (!RemapMaskIndex(set, spk, i)) return false;
    RemapDecChMask[i] = mask;
    return true;
}

bool CKTLAssetHeader::GetRemapDecChMask(unsigned set, unsigned spk, unsigned& mask) const {
    unsigned i = 0;
    if (!RemapMaskIndex(set, spk, i)) return false;
    mask = RemapDecChMask[i];
    return true;
}

bool CKTLAssetHeader::SetSpkrRemapCode(unsigned set, unsigned spk, unsigned n, unsigned code) {
    // Codes are placed by the masks before them, so all masks should be final before codes are
    // stored; a later mask change moves the positions.
    unsigned i = 0;
    if (!RemapCodeIndex(set, spk, n, i)) return false;
    nuSpkrRemapCodes[i] = code;
    return true;
}

bool CKTLAssetHeader::SetSpkrRemapCode(unsigned set, unsigned spk, unsigned n, float dB) {
    // The type of the fourth argument picks the overload: unsigned is a ready code, float is
    // decibels. A plain int converts equally well to both and would not compile.
    unsigned code = 0;
    KTLConvertSpkrRemapCoeffToCode(dB, code);
    return SetSpkrRemapCode(set, spk, n, code);
}

bool CKTLAssetHeader::GetSpkrRemapCode(unsigned set, unsigned spk, unsigned n, unsigned& code) const {
    unsigned i = 0;
    if (!RemapCodeIndex(set, spk, n, i)) return false;
    code = nuSpkrRemapCodes[i];
    return true;
}

// ---------------------------------------------------------------------------------------------
// Mix metadata

unsigned CKTLAssetHeader::GetNumEmbeddedDmixGroups() const {
    // Group 0, the full channel set, exists even when no embedded downmix does.
    return 1u + (bEmbeddedSixChFlag ? 1u : 0u) + (bEmbeddedStereoFlag ? 1u : 0u);
}

unsigned CKTLAssetHeader::GetEmbeddedDmixGroupChs(unsigned group) const {
    if (group == 0) return nuTotalNumChs;
    // Groups are numbered without gaps: the stereo downmix is group 1 on its own, but group 2 when
    // a six-channel downmix is there as well.
    if (group == 1) return bEmbeddedSixChFlag ? 6u : (bEmbeddedStereoFlag ? 2u : 0u);
    if (group == 2) return (bEmbeddedSixChFlag && bEmbeddedStereoFlag) ? 2u : 0u;
    return 0;
}

bool CKTLAssetHeader::HasEmbeddedStereoField() const {
    // A downmix field exists only if the asset has more channels than the downmix would: over 2
    // here, over 6 for six channels.
    return bOne2OneMapChannels2Speakers && nuTotalNumChs > 2;
}

bool CKTLAssetHeader::HasEmbeddedSixChField() const {
    return bOne2OneMapChannels2Speakers && nuTotalNumChs > 6;
}

unsigned CKTLAssetHeader::GetCarriedDmixGroups(unsigned groups[3]) const {
    unsigned n = 0;
    groups[n++] = 0;
    if (bEmbeddedSixChFlag && HasEmbeddedSixChField()) groups[n++] = 1;
    // The number follows the six-channel flag, not whether that group is carried, to match
    // GetEmbeddedDmixGroupChs. With both flags set, 8 channels give groups 0, 1, 2, while 6
    // channels give 0 and 2. Entries past the returned count are not written.
    if (bEmbeddedStereoFlag && HasEmbeddedStereoField()) groups[n++] = bEmbeddedSixChFlag ? 2u : 1u;
    return n;
}

bool CKTLAssetHeader::MixMapIndex(unsigned config, unsigned group, unsigned ch, unsigned& index) const {
    unsigned groups = GetNumEmbeddedDmixGroups();
    if (config >= NumMixOutConfigs() || group >= groups || ch >= GetEmbeddedDmixGroupChs(group)) return false;
    // Every configuration takes the same number of masks. With 8 channels and both downmixes that
    // is 8 + 6 + 2 = 16, so configuration 1, group 1, channel 2 lies at 16 + 8 + 2 = 26.
    size_t perConfig = 0;
    for (unsigned g = 0; g < groups; ++g)
        perConfig += GetEmbeddedDmixGroupChs(g);
    size_t idx = perConfig * config;
    for (unsigned g = 0; g < group; ++g)
        idx += GetEmbeddedDmixGroupChs(g);
    idx += ch;
    if (idx >= nuMixMapMask.size()) return false;
    index = unsigned(idx);
    return true;
}

bool CKTLAssetHeader::MixCoeffIndex(unsigned config, unsigned group, unsigned ch, unsigned n,
                                    unsigned& index) const {
    unsigned mi = 0;
    if (!MixMapIndex(config, group, ch, mi)) return false;
    // Codes of every mask before this one, in flattened order.
    size_t idx = 0;
    unsigned groups = GetNumEmbeddedDmixGroups();
    for (unsigned c = 0; c <= config; ++c) {
        // Outputs differ between configurations, so each gets its own limit; mask bits above it
        // have no coefficient.
        uint32_t low = LowBits(NumMixOutCh(c));
        for (unsigned g = 0; g < groups; ++g) {
            if (c == config && g > group) break;
            unsigned chs = GetEmbeddedDmixGroupChs(g);
            // In the wanted group only the channels before ch count. With 2 outputs and masks 0b11
            // and 0b10, the first code of channel 1 lies at 2.
            if (c == config && g == group) chs = ch;
            for (unsigned k = 0; k < chs; ++k) {
                unsigned i = 0;
                if (!MixMapIndex(c, g, k, i)) return false;
                idx += PopCount(nuMixMapMask[i] & low);
            }
        }
    }
    if (n >= PopCount(nuMixMapMask[mi] & LowBits(NumMixOutCh(config)))) return false;
    idx += n;
    if (idx >= nuMixCoeffs.size()) return false;
    index = unsigned(idx);
    return true;
}

bool CKTLAssetHeader::ReallocNumMixMapMask() {
    size_t perConfig = 0;
    for (unsigned g = 0; g < GetNumEmbeddedDmixGroups(); ++g)
        perConfig += GetEmbeddedDmixGroupChs(g);
    size_t count = perConfig * NumMixOutConfigs();
    // The exact number in use; the vector itself may be longer, since it is never shrunk.
    nuNumMixMapMask = uint32_t(count);
    // Growth sets all masks to 0, so the channel count, downmix flags and output configurations
    // must be settled before masks are stored.
    if (nuMixMapMask.size() < count) nuMixMapMask.assign(count, 0);
    return true;
}

bool CKTLAssetHeader::SetMixMapMask(unsigned config, unsigned group, unsigned ch, unsigned mask) {
    unsigned i = 0;
    if (!MixMapIndex(config, group, ch, i)) return false;
    nuMixMapMask[i] = mask;
    return true;
}

bool CKTLAssetHeader::GetMixMapMask(unsigned config, unsigned group, unsigned ch, unsigned& mask) const {
    unsigned i = 0;
    if (!MixMapIndex(config, group, ch, i)) return false;
    mask = nuMixMapMask[i];
    return true;
}

bool CKTLAssetHeader::ReallocNumMixCoeffs(bool keep) {
    size_t need = 0;
    for (unsigned c = 0; c < NumMixOutConfigs(); ++c) {
        uint32_t low = LowBits(NumMixOutCh(c));
        for (unsigned g = 0; g < GetNumEmbeddedDmixGroups(); ++g)
            for (unsigned ch = 0; ch < GetEmbeddedDmixGroupChs(g); ++ch) {
                unsigned mask = 0;
                // Masks come first: they determine how many coefficients there are, and one that
                // cannot be read stops the call before anything is resized.
                if (!GetMixMapMask(c, g, ch, mask)) return false;
                need += PopCount(mask & low);
            }
    }
    if (nuMixCoeffs.size() < need) {
        if (!keep)
            nuMixCoeffs.assign(need, 0);
        else
            nuMixCoeffs.resize(need, 0);
    }
    return true;
}

bool CKTLAssetHeader::SetMixCoeff(unsigned config, unsigned group, unsigned ch, unsigned n, unsigned code) {
    unsigned i = 0;
    if (!MixCoeffIndex(config, group, ch, n, i)) return false;
    nuMixCoeffs[i] = code;
    return true;
}

bool CKTLAssetHeader::GetMixCoeff(unsigned config, unsigned group, unsigned ch, unsigned n,
                                  unsigned& code) const {
    unsigned i = 0;
    if (!MixCoeffIndex(config, group, ch, n, i)) return false;
    code = nuMixCoeffs[i];
    return true;
}

bool CKTLAssetHeader::SetMixCoeffByPrmSecCh(unsigned config, unsigned group, unsigned outBit, unsigned ch,
                                            unsigned code) {
    unsigned mask = 0;
    // Tested before the shift, which is undefined from 32 on. An output the mask does not select
    // has no coefficient and is refused.
    if (!GetMixMapMask(config, group, ch, mask) || outBit >= 32 || outBit >= NumMixOutCh(config) ||
        !(mask & (1u << outBit)))
        return false;
    // Turns an output number into a rank among the set bits: with mask 0b1011, output 3 has two
    // set bits below it, so n is 2.
    unsigned n = PopCount(mask & LowBits(outBit));
    return SetMixCoeff(config, group, ch, n, code);
}

unsigned CKTLAssetHeader::CalNumMixCoeffs(unsigned config, unsigned group) const {
    if (config >= NumMixOutConfigs() || group >= GetNumEmbeddedDmixGroups()) return 0;
    unsigned count = 0;
    uint32_t low = LowBits(NumMixOutCh(config));
    for (unsigned ch = 0; ch < GetEmbeddedDmixGroupChs(group); ++ch) {
        unsigned mask = 0;
        // Answers 0 for an unreadable mask as well, so callers cannot tell that from a group
        // without coefficients.
        if (!GetMixMapMask(config, group, ch, mask)) return 0;
        count += PopCount(mask & low);
    }
    return count;
}

void CKTLAssetHeader::ClearMixCoeffs() {
    // Only the values become 0; the size stays, so positions found before remain valid.
    std::fill(nuMixCoeffs.begin(), nuMixCoeffs.end(), 0u);
}

bool CKTLAssetHeader::ReallocNumMainAudioScaleCode() {
    size_t need = 0;
    for (unsigned c = 0; c < NumMixOutConfigs(); ++c)
        need += NumMixOutCh(c);
    // One code per output channel of each configuration; growing resets the codes already stored
    // to 0.
    if (nuMainAudioScaleCode.size() < need) nuMainAudioScaleCode.assign(need, 0);
    return true;
}

bool CKTLAssetHeader::MainScaleIndex(unsigned config, unsigned ch, unsigned& index) const {
    if (config >= NumMixOutConfigs() || ch >= NumMixOutCh(config)) return false;
    // Configurations may differ in width, so the earlier ones are added up: with 2 and 6 outputs,
    // configuration 1 channel 3 lies at 5.
    size_t idx = 0;
    for (unsigned c = 0; c < config; ++c)
        idx += NumMixOutCh(c);
    idx += ch;
    if (idx >= nuMainAudioScaleCode.size()) return false;
    index = unsigned(idx);
    return true;
}

bool CKTLAssetHeader::SetMainAudioScaleCode(unsigned config, unsigned ch, unsigned code) {
    // Makes its own room, unlike SetMixCoeff, which relies on ReallocNumMixCoeffs having been
    // called.
    ReallocNumMainAudioScaleCode();
    unsigned i = 0;
    if (!MainScaleIndex(config, ch, i)) return false;
    nuMainAudioScaleCode[i] = code;
    return true;
}

bool CKTLAssetHeader::SetMainAudioScaleCoeff(unsigned config, unsigned ch, float dB) {
    unsigned code = 0;
    KTLConvertMixCoeffToCode(dB, code);
    return SetMainAudioScaleCode(config, ch, code);
}

bool CKTLAssetHeader::GetMainAudioScaleCode(unsigned config, unsigned ch, unsigned& code) const {
    unsigned i = 0;
    if (!MainScaleIndex(config, ch, i)) return false;
    code = nuMainAudioScaleCode[i];
    return true;
}

// ---------------------------------------------------------------------------------------------
// Clearing

void CKTLAssetHeader::ClearCompData() {
    nuAssetDescriptFsize = 0;
    nuCodingMode = 0;
    nuCoreExtensionMask = 0;
    std::fill(std::begin(nuCompFsize), std::end(nuCompFsize), 0u);
    std::fill(std::begin(nuCompNavOffset), std::end(nuCompNavOffset), 0u);
    bExSSCoreSyncPresent = false;
    nuExSSCoreSyncDistInFrames = 0;
    bExSSLBRSyncPresent = false;
    nuExSSLBRSyncDistInFrames = 0;
    bExSSLLSyncPresent = false;
    nuPeakBRCntrlBuffSzkB = 0;
    nuInitLLDecDlyFrames = 0;
    nuBitsInitDecDly = 0;
    nuExSSXLLSyncOffset = 0;
    nuAuxCodecID = 0;
    bExSSAuxSyncPresent = false;
    nuExSSAuxSyncDistInFrames = 0;
    nuStreamID = 0;
    // Forces the navigation offsets to be computed anew from the next sizes.
    bNavOffsetsValid = false;
    // These vectors are zeroed but keep their length, so the next asset can reuse the room. The
    // per-set arrays, the owner and the mixing flags are left alone.
    for (auto* v : {&nuMainAudioScaleCode, &RemapDecChMask, &nuSpkrRemapCodes, &nuMixMapMask, &nuMixCoeffs})
        std::fill(v->begin(), v->end(), 0u);
    nuNumMixMapMask = 0;
}

void CKTLAssetHeader::Empty() {
    // Drops the type and language descriptors on top of what ClearCompData resets; the asset index
    // and the owner stay.
    nuAssetDescriptFsize = 0;
    bAssetTypeDescrPresent = false;
    bLanguageDescrPresent = false;
    nuAssetTypeDecriptor = 0;
    nuCodingMode = 0;
    ClearCompData();
}
