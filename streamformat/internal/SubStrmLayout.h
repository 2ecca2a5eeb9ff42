// The bit layout of the extension-substream header and its asset descriptors, written once and
// walked by both the size calculation (a counting sink) and the packer (a CCmpCh sink), so that
// a header is always packed in exactly the number of bits it was sized for.
//
// Internal to the stream format library.
#pragma once

#include <algorithm>
#include <cstdint>

#include "streamformat/AssetHeader.h"
#include "streamformat/CmpCh.h"
#include "streamformat/SubStrmHdr.h"

namespace ktl_substrm {

inline uint32_t LowBits(unsigned n) {
    return n >= 32 ? 0xFFFFFFFFu : ((1u << n) - 1u);
}

inline unsigned PopCount(uint32_t v) {
    return unsigned(__builtin_popcount(v));
}

// Doublings of 1 needed to reach at least v (0 for v <= 1).
inline unsigned Log2Ceil(uint64_t v) {
    unsigned n = 0;
    uint64_t x = 1;
    while (x < v) {
        x <<= 1;
        ++n;
    }
    return n;
}

// Sync distance in frames as written: log2, 2 bits (1, 2, 4, 8 -> 0, 1, 2, 3).
inline unsigned SyncDistCode(unsigned frames) {
    return std::min(Log2Ceil(frames), 3u);
}

// Bits carrying an initial decoder delay of d frames (1 for d <= 1, at most 32).
inline unsigned BitsInitDecDly(uint32_t d) {
    return d <= 1 ? 1u : std::min(32u, 1u + Log2Ceil(d));
}

inline bool RateIndex(uint32_t rate, unsigned& index) {
    for (unsigned i = 0; i < 16; ++i)
        if (KTLLL_nFsTbl[i] == rate) {
            index = i;
            return true;
        }
    return false;
}

// A value that does not fit its field (a count or size of 0 written minus 1, a mask wider than
// its field) makes the walk fail instead of being cut to the field width.
inline bool Fits(unsigned n, uint32_t v) {
    return n >= 32 || (uint64_t(v) >> n) == 0;
}

// Sizing counts the bits only; the packer refuses values that do not fit.
struct CountSink {
    uint64_t bits = 0;
    bool ok = true;
    void Put(unsigned n, uint32_t) { bits += n; }
    void PutSize(unsigned n, uint32_t) { bits += n; }
};

struct PackSink {
    CCmpCh& packer;
    bool ok = true;
    void Put(unsigned n, uint32_t v) {
        ok = ok && Fits(n, v);
        if (n > 0) packer.Pack1Word(int(n), v & LowBits(n));
    }
    void PutSize(unsigned n, uint32_t v) { Put(n, v); }
};

// What a descriptor needs to know of its owning header.
struct OwnerFacts {
    bool staticFields = true;
    bool mixEnbl = false;
    unsigned configs = 0;
    const CKTLintA* numMixOutCh = nullptr;

    explicit OwnerFacts(const CKTLSubStrmHdr* h) {
        if (h == nullptr) return;
        staticFields = h->bStaticFieldsPresent;
        mixEnbl = h->bMixMetadataEnbl;
        configs = std::min<unsigned>(h->nuNumMixOutConfigs, unsigned(std::max(h->nuNumMixOutCh.nCount, 0)));
        numMixOutCh = &h->nuNumMixOutCh;
    }
    unsigned MixOutCh(unsigned c) const { return c < configs ? numMixOutCh->pData[c] : 0; }
};

// Main-audio scale codes: the per-channel flag, then per configuration all codes or the first.
template <class Sink> bool WalkMainAudioScale(const CKTLAssetHeader& a, const OwnerFacts& o, Sink& s) {
    s.Put(1, a.bEnblPerChMainAudioScale);
    for (unsigned c = 0; c < o.configs; ++c) {
        unsigned n = a.bEnblPerChMainAudioScale ? o.MixOutCh(c) : 1;
        for (unsigned ch = 0; ch < n; ++ch) {
            unsigned code = 0;
            if (!a.GetMainAudioScaleCode(c, ch, code)) return false;
            s.Put(6, code);
        }
    }
    return true;
}

// Every field of one descriptor up to bDecodeAssetInSecondaryDecoder, padding excluded.
// checkRate: fail when the sample rate is not in the table (packing); sizing does not need it.
template <class Sink> bool WalkAssetFields(const CKTLAssetHeader& a, Sink& s, unsigned W, bool checkRate) {
    const OwnerFacts o(a.pOwner);
    s.PutSize(9, a.nuAssetDescriptFsize - 1);
    s.Put(3, a.nuAssetIndex);
    // Down-mix flags the layout does not carry read back as false, so every field that depends
    // on them follows the carried flags, with or without static fields (a reader keeps the flags
    // of the last header that carried them).
    const bool stereo = a.bEmbeddedStereoFlag && a.HasEmbeddedStereoField();
    if (o.staticFields) {
        s.Put(1, a.bAssetTypeDescrPresent);
        if (a.bAssetTypeDescrPresent) s.Put(4, a.nuAssetTypeDecriptor);
        s.Put(1, a.bLanguageDescrPresent);
        if (a.bLanguageDescrPresent) s.Put(24, a.LanguageDescriptor);
        s.Put(1, a.bInfoTextPresent);
        if (a.bInfoTextPresent) {
            if (a.nuInfoTextByteSize < 1 || a.nuInfoTextByteSize > 1024 ||
                a.InfoText.size() < a.nuInfoTextByteSize)
                return false;
            s.Put(10, a.nuInfoTextByteSize - 1);
            for (uint32_t i = 0; i < a.nuInfoTextByteSize; ++i)
                s.Put(8, a.InfoText[i]);
        }
        s.Put(5, a.nuBitResolution - 1);
        unsigned rateIndex = 0;
        if (!RateIndex(a.nuMaxSampleRate, rateIndex) && checkRate) return false;
        s.Put(4, rateIndex);
        s.Put(8, a.nuTotalNumChs - 1);
        s.Put(1, a.bOne2OneMapChannels2Speakers);
        if (a.bOne2OneMapChannels2Speakers) {
            if (a.HasEmbeddedStereoField()) s.Put(1, a.bEmbeddedStereoFlag);
            if (a.HasEmbeddedSixChField()) s.Put(1, a.bEmbeddedSixChFlag);
            s.Put(1, a.bSpkrMaskEnabled);
            unsigned saBits = 16;
            if (a.bSpkrMaskEnabled) {
                saBits = a.nuNumBits4SAMask;
                if (saBits < 4 || saBits > 16 || saBits % 4 != 0) return false;
                s.Put(2, saBits / 4 - 1);
                s.Put(saBits, a.nuSpkrActivityMask);
            }
            unsigned sets = a.nuNumSpkrRemapSets;
            if (sets > 7 || int(sets) > a.nuStdSpkrLayoutMask.nCount || int(sets) > a.nuNumSpeakers.nCount ||
                int(sets) > a.nuNumDecCh4Remap.nCount)
                return false;
            s.Put(3, sets);
            for (unsigned k = 0; k < sets; ++k)
                s.Put(saBits, a.nuStdSpkrLayoutMask.pData[k]);
            for (unsigned k = 0; k < sets; ++k) {
                unsigned dec = a.nuNumDecCh4Remap.pData[k];
                if (dec < 1 || dec > 32) return false;
                s.Put(5, dec - 1);
                for (unsigned spk = 0; spk < a.nuNumSpeakers.pData[k]; ++spk) {
                    unsigned mask = 0;
                    if (!a.GetRemapDecChMask(k, spk, mask)) return false;
                    s.Put(dec, mask);
                    unsigned codes = PopCount(mask & LowBits(dec));
                    for (unsigned n = 0; n < codes; ++n) {
                        unsigned code = 0;
                        if (!a.GetSpkrRemapCode(k, spk, n, code)) return false;
                        s.Put(5, code);
                    }
                }
            }
        } else {
            s.Put(3, a.nuRepresentationType);
        }
    }
    s.Put(1, a.bDRCCoefPresent);
    if (a.bDRCCoefPresent) s.Put(8, a.nuDRCCode);
    s.Put(1, a.bDialNormPresent);
    if (a.bDialNormPresent) s.Put(5, a.nuDialNormCode);
    if (a.bDRCCoefPresent && stereo) s.Put(8, a.nuDRC2ChDmixCode);
    bool mixPresent = false;
    if (o.mixEnbl) {
        mixPresent = a.bMixMetadataPresent;
        s.Put(1, a.bMixMetadataPresent);
        if (a.bMixMetadataPresent) {
            s.Put(1, a.bExternalMixFlag);
            s.Put(6, a.nuPostMixGainAdjCode);
            s.Put(2, a.nuControlMixerDRC);
            if (a.nuControlMixerDRC < 3)
                s.Put(3, a.nuLimit4EmbededDRC);
            else
                s.Put(8, a.nuCustomDRCCode);
            if (!WalkMainAudioScale(a, o, s)) return false;
            unsigned groups[3];
            const unsigned numGroups = a.GetCarriedDmixGroups(groups);
            for (unsigned c = 0; c < o.configs; ++c) {
                unsigned outCh = o.MixOutCh(c);
                for (unsigned k = 0; k < numGroups; ++k)
                    for (unsigned ch = 0, g = groups[k]; ch < a.GetEmbeddedDmixGroupChs(g); ++ch) {
                        unsigned mask = 0;
                        if (!a.GetMixMapMask(c, g, ch, mask)) return false;
                        s.Put(outCh, mask);
                        unsigned codes = PopCount(mask & LowBits(outCh));
                        for (unsigned n = 0; n < codes; ++n) {
                            unsigned code = 0;
                            if (!a.GetMixCoeff(c, g, ch, n, code)) return false;
                            s.Put(6, code);
                        }
                    }
            }
        }
    }
    s.Put(2, a.nuCodingMode);
    auto lossless = [&]() {
        s.Put(W, a.nuCompFsize[KTL_EXSUBSTREAM_XLL] - 1);
        s.Put(1, a.bExSSLLSyncPresent);
        if (a.bExSSLLSyncPresent) {
            unsigned bits = BitsInitDecDly(a.nuInitLLDecDlyFrames);
            s.Put(4, a.nuPeakBRCntrlBuffSzkB / 16);
            s.Put(5, bits - 1);
            s.Put(bits, a.nuInitLLDecDlyFrames);
            s.Put(W, a.nuExSSXLLSyncOffset);
        }
    };
    auto lbr = [&]() {
        s.Put(14, a.nuCompFsize[KTL_EXSUBSTREAM_LBR] - 1);
        s.Put(1, a.bExSSLBRSyncPresent);
        if (a.bExSSLBRSyncPresent) s.Put(2, SyncDistCode(a.nuExSSLBRSyncDistInFrames));
    };
    const unsigned mask = a.nuCoreExtensionMask;
    switch (a.nuCodingMode) {
    case KTL_CODING_MODE_COMPONENTS:
        s.Put(12, mask);
        if (mask & KTL_EXSSMASK_CORE) {
            s.Put(14, a.nuCompFsize[KTL_EXSUBSTREAM_CORE] - 1);
            s.Put(1, a.bExSSCoreSyncPresent);
            if (a.bExSSCoreSyncPresent) s.Put(2, SyncDistCode(a.nuExSSCoreSyncDistInFrames));
        }
        if (mask & KTL_EXSSMASK_XBR) s.Put(14, a.nuCompFsize[KTL_EXSUBSTREAM_XBR] - 1);
        if (mask & KTL_EXSSMASK_XXCH) s.Put(14, a.nuCompFsize[KTL_EXSUBSTREAM_XXCH] - 1);
        if (mask & KTL_EXSSMASK_X96) s.Put(12, a.nuCompFsize[KTL_EXSUBSTREAM_X96] - 1);
        if (mask & KTL_EXSSMASK_LBR) lbr();
        if (mask & KTL_EXSSMASK_XLL) lossless();
        break;
    case KTL_CODING_MODE_LOSSLESS:
        lossless();
        break;
    case KTL_CODING_MODE_LBR:
        lbr();
        break;
    default:
        s.Put(14, a.nuCompFsize[KTL_EXSUBSTREAM_AUX] - 1);
        s.Put(8, a.nuAuxCodecID);
        s.Put(1, a.bExSSAuxSyncPresent);
        if (a.bExSSAuxSyncPresent) s.Put(3, a.nuExSSAuxSyncDistInFrames);
        break;
    }
    if (a.nuCodingMode == KTL_CODING_MODE_LOSSLESS ||
        (a.nuCodingMode == KTL_CODING_MODE_COMPONENTS && (mask & KTL_EXSSMASK_XLL)))
        s.Put(3, a.nuStreamID);
    if (a.bOne2OneMapChannels2Speakers && o.mixEnbl && !mixPresent) {
        s.Put(1, a.bOne2OneMixingFlag);
        if (a.bOne2OneMixingFlag && !WalkMainAudioScale(a, o, s)) return false;
    }
    s.Put(1, a.bDecodeAssetInSecondaryDecoder);
    return s.ok;
}

// The header fields from the sync word to the asset sizes (H, W: size-field widths).
template <class Sink> bool WalkHeaderPrefix(const CKTLSubStrmHdr& h, Sink& s, unsigned H, unsigned W) {
    const unsigned ss = h.nExtSSIndex + 1;
    const unsigned pres = h.nuNumAudioPresent;
    const unsigned assets = h.nuNumAssets;
    if (h.nExtSSIndex > 3 || assets > h.pAssetHdr.size() || h.nuAssetFsize.size() < assets) return false;
    if (!h.bStaticFieldsPresent && (pres != 1 || assets != 1))
        return false; // without static fields the reader assumes one of each
    s.Put(32, KTL_EXSS_SYNC);
    s.Put(8, h.nuUserDefinedBits);
    s.Put(2, h.nExtSSIndex);
    s.Put(1, H != 8 ? 1 : 0);
    s.PutSize(H, h.nuExtSSHeaderSize - 1);
    s.PutSize(W, h.nuExtSSFsize - 1);
    s.Put(1, h.bStaticFieldsPresent);
    if (h.bStaticFieldsPresent) {
        if (pres < 1 || pres > 8 || assets < 1 || assets > 8) return false;
        s.Put(2, h.nuRefClockCode);
        s.Put(3, h.nuExSSFrameDurationCode - 1);
        s.Put(1, h.bTimeStampFlag);
        if (h.bTimeStampFlag) {
            s.Put(4, uint32_t(h.nuTimeStamp >> 32) & 0xF);
            s.Put(32, uint32_t(h.nuTimeStamp & 0xFFFFFFFFu));
        }
        s.Put(3, pres - 1);
        s.Put(3, assets - 1);
        // Masks never set read as 0.
        for (unsigned p = 0; p < pres; ++p)
            s.Put(ss, h.GetActiveExSubStrmMask(p));
        for (unsigned p = 0; p < pres; ++p)
            for (unsigned k = 0; k < ss; ++k)
                if (h.GetActiveExSubStrmMask(p) & (1u << k)) s.Put(8, h.GetActiveAssetMask(p, int(k)));
        s.Put(1, h.bMixMetadataEnbl);
        if (h.bMixMetadataEnbl) {
            unsigned configs = h.nuNumMixOutConfigs;
            unsigned bits = h.nuBits4MixOutMask;
            if (configs < 1 || configs > 4 || int(configs) > h.nuMixOutChMask.nCount ||
                int(configs) > h.nuNumMixOutCh.nCount || bits < 4 || bits > 16 || bits % 4)
                return false;
            s.Put(2, h.nuMixMetadataAdjLevel);
            s.Put(2, bits / 4 - 1);
            s.Put(2, configs - 1);
            for (unsigned c = 0; c < configs; ++c)
                s.Put(bits, h.nuMixOutChMask.pData[c]);
        }
    }
    for (unsigned i = 0; i < assets; ++i)
        s.Put(W, h.nuAssetFsize[i] - 1);
    return s.ok;
}

// The backward-compatible-core fields after the descriptors.
template <class Sink> bool WalkHeaderSuffix(const CKTLSubStrmHdr& h, Sink& s) {
    const unsigned pres = h.nuNumAudioPresent;
    if (h.bBcCorePresent.size() < pres || h.nuBcCoreExtSSIndex.nCount < int(pres) ||
        h.nuBcCoreAssetIndex.nCount < int(pres))
        return false;
    for (unsigned p = 0; p < pres; ++p)
        s.Put(1, h.bBcCorePresent[p] ? 1 : 0);
    for (unsigned p = 0; p < pres; ++p)
        if (h.bBcCorePresent[p]) {
            s.Put(2, h.nuBcCoreExtSSIndex.pData[p]);
            s.Put(3, h.nuBcCoreAssetIndex.pData[p]);
        }
    return s.ok;
}

} // namespace ktl_substrm
