// Reading extension-substream headers back: unpacking, comparison and verification.
//
// Every read is bounded: the whole header must lie in the words the reader holds before its CRC
// is checked, every later read stays inside the header, and a header whose fields or descriptors
// run past its declared size fails.
#include <cstdio>

#include "streamformat/DecFrameBuffer.h"
#include "streamformat/SubStrmFrm.h"
#include "streamformat/internal/SubStrmLayout.h"
#include "streamformat/SfReport.h"

using namespace ktl_substrm;

namespace {

// Shared by the two places a descriptor can carry main audio scale codes: inside the mix metadata,
// or after the coding-mode fields when there is no mix metadata but one-to-one mixing is on.
// Returns false as soon as a code cannot be stored. Running out of bits is not detected here; the
// caller looks at the reader's overrun flag at its end.
bool ReadMainAudioScale(CKTLAssetHeader& a, CKTLDecFrameBuffer* r, unsigned configs,
                        const CKTLintA& numMixOutCh) {
    a.bEnblPerChMainAudioScale = r->ExtractBits(1) != 0;
    // The flag has to be read before this call, because it decides how many codes a configuration
    // holds.
    a.ReallocNumMainAudioScaleCode();
    for (unsigned c = 0; c < configs; ++c) {
        // Either one code per mixer output channel or a single code for the whole configuration.
        // With two configurations of 6 and 2 channels, a set flag means 8 codes (48 bits) and a
        // clear one means 2 codes (12 bits).
        unsigned n = a.bEnblPerChMainAudioScale ? numMixOutCh.pData[c] : 1;
        for (unsigned ch = 0; ch < n; ++ch)
            if (!a.SetMainAudioScaleCode(c, ch, r->ExtractBits(6))) return false;
    }
    return true;
}

} // namespace

// Reads one descriptor from the reader's current position, field by field in stream order; a field
// read too early or skipped shifts all that follow. W is the bit width of the substream's size
// fields, 16 or 20. Which blocks exist depends on the owning header, so its static fields and mix
// configurations must already be unpacked, as UnpackSubStreamHeader does. The position is left
// after the last field read, which may be before the declared end.
bool CKTLAssetHeader::UnpackAssetHeader(CKTLDecFrameBuffer* r, unsigned W) {
    if (r == nullptr) return false;
    const OwnerFacts o(pOwner);
    // Cleared before the first size is read, so a descriptor that fails halfway does not leave the
    // flag set beside partly replaced sizes.
    bNavOffsetsValid = false;
    // Sizes are stored less one: 9 bits give 1 to 512 bytes. The caller steps to the next
    // descriptor by this value, not by the number of bits consumed here.
    nuAssetDescriptFsize = r->ExtractBits(9) + 1;
    nuAssetIndex = uint8_t(r->ExtractBits(3));
    // Without static fields nothing in this block is read or reset, so the channel mapping and
    // embedded downmix flags that are tested further down keep the values the object already
    // holds.
    if (o.staticFields) {
        bAssetTypeDescrPresent = r->ExtractBits(1) != 0;
        if (bAssetTypeDescrPresent) nuAssetTypeDecriptor = uint8_t(r->ExtractBits(4));
        bLanguageDescrPresent = r->ExtractBits(1) != 0;
        if (bLanguageDescrPresent) LanguageDescriptor = r->ExtractBits(24);
        bInfoTextPresent = r->ExtractBits(1) != 0;
        if (bInfoTextPresent) {
            nuInfoTextByteSize = r->ExtractBits(10) + 1;
            // One byte more than the text, for the terminating zero. The buffer grows but does not
            // shrink, so the text length is nuInfoTextByteSize and not InfoText.size().
            if (InfoText.size() < nuInfoTextByteSize + 1) InfoText.resize(nuInfoTextByteSize + 1, 0);
            for (uint32_t i = 0; i < nuInfoTextByteSize; ++i)
                InfoText[i] = uint8_t(r->ExtractBits(8));
            InfoText[nuInfoTextByteSize] = 0;
        }
        nuBitResolution = r->ExtractBits(5) + 1;
        // The 4-bit code can be anything from 0 to 15, and the table is indexed without a check,
        // so it needs an entry for all 16 codes.
        nuMaxSampleRate = KTLLL_nFsTbl[r->ExtractBits(4)];
        nuTotalNumChs = r->ExtractBits(8) + 1;
        bOne2OneMapChannels2Speakers = r->ExtractBits(1) != 0;
        if (bOne2OneMapChannels2Speakers) {
            // A flag whose field is not present takes no bit from the stream and is stored as
            // false, which keeps a value from an earlier header out of the later tests.
            bEmbeddedStereoFlag = HasEmbeddedStereoField() ? r->ExtractBits(1) != 0 : false;
            bEmbeddedSixChFlag = HasEmbeddedSixChField() ? r->ExtractBits(1) != 0 : false;
            bSpkrMaskEnabled = r->ExtractBits(1) != 0;
            if (bSpkrMaskEnabled) {
                // Two bits select a mask width of 4, 8, 12 or 16 bits; a raw 1 gives (1 + 1) * 4 =
                // 8. The layout masks of the remap sets below are read with the same width.
                nuNumBits4SAMask = (r->ExtractBits(2) + 1) * 4;
                nuSpkrActivityMask = r->ExtractBits(int(nuNumBits4SAMask));
            } else {
                // The remap sets still need a width for their layout masks when no activity mask
                // is sent, so it falls back to 16.
                nuNumBits4SAMask = 16;
            }
            SetNumSpkrRemapSets(r->ExtractBits(3));
            // The layout masks of all sets come before the first set's remap data, hence two loops
            // over the sets instead of one.
            for (unsigned s = 0; s < nuNumSpkrRemapSets; ++s)
                SetStndrSpkrLayoutMask(s, r->ExtractBits(int(nuNumBits4SAMask)));
            // Masks left from an earlier header are dropped before the table is sized for the sets
            // just read.
            RemapDecChMask.clear();
            ReallocRemapDecChMask(false);
            for (unsigned s = 0; s < nuNumSpkrRemapSets; ++s) {
                // Between 1 and 32 decoded channels. This count is also the width of the channel
                // mask read for each speaker of the set.
                unsigned dec = r->ExtractBits(5) + 1;
                SetNumDecCh4Remap(s, dec);
                for (unsigned spk = 0; spk < nuNumSpeakers.pData[s]; ++spk) {
                    unsigned mask = r->ExtractBits(int(dec));
                    // The mask goes in first, then the code table is resized, and then the codes
                    // are stored. Resizing follows each mask because the number of codes is known
                    // no sooner than that.
                    if (!SetRemapDecChMask(s, spk, mask) || !ReallocSpkrRemapCode(true)) return false;
                    // One 5-bit code follows per set mask bit. With dec = 6 and mask 0x05, two
                    // channels feed the speaker, so two codes (10 bits) are read; a zero mask has
                    // none.
                    unsigned codes = PopCount(mask & LowBits(dec));
                    for (unsigned n = 0; n < codes; ++n)
                        if (!SetSpkrRemapCode(s, spk, n, unsigned(r->ExtractBits(5)))) return false;
                }
            }
        } else {
            // Cleared explicitly because the stereo flag is tested again below, where a leftover
            // true would consume 8 bits for a downmix DRC code that this kind of asset does not
            // carry.
            bEmbeddedStereoFlag = false;
            bEmbeddedSixChFlag = false;
            nuRepresentationType = uint8_t(r->ExtractBits(3));
        }
    }
    bDRCCoefPresent = r->ExtractBits(1) != 0;
    if (bDRCCoefPresent) nuDRCCode = uint8_t(r->ExtractBits(8));
    bDialNormPresent = r->ExtractBits(1) != 0;
    if (bDialNormPresent) nuDialNormCode = uint8_t(r->ExtractBits(5));
    // This code belongs to the DRC block but sits after the dialogue normalisation field in the
    // stream, so it cannot be merged into the DRC branch above.
    if (bDRCCoefPresent && bEmbeddedStereoFlag) nuDRC2ChDmixCode = uint8_t(r->ExtractBits(8));
    if (o.mixEnbl) {
        bMixMetadataPresent = r->ExtractBits(1) != 0;
        if (bMixMetadataPresent) {
            bExternalMixFlag = r->ExtractBits(1) != 0;
            nuPostMixGainAdjCode = uint8_t(r->ExtractBits(6));
            nuControlMixerDRC = uint8_t(r->ExtractBits(2));
            // Values 0 to 2 are followed by a 3-bit limit, and value 3 by an 8-bit custom code.
            // The two fields differ in width, so a wrong choice would misplace the rest of the
            // descriptor.
            if (nuControlMixerDRC < 3)
                nuLimit4EmbededDRC = uint8_t(r->ExtractBits(3));
            else
                nuCustomDRCCode = uint8_t(r->ExtractBits(8));
            if (!ReadMainAudioScale(*this, r, o.configs, *o.numMixOutCh)) return false;
            ReallocNumMixMapMask();
            // Coefficients are nested as configuration, downmix group, then channel in the group.
            // Each channel has a mask with one bit per mixer output channel, and a 6-bit
            // coefficient for each set bit: outCh = 6 with mask 0x03 takes 6 + 12 = 18 bits. As
            // with the speaker remap codes, the mask is stored and the table resized before the
            // coefficients are set.
            for (unsigned c = 0; c < o.configs; ++c) {
                unsigned outCh = o.MixOutCh(c);
                for (unsigned g = 0; g < GetNumEmbeddedDmixGroups(); ++g)
                    for (unsigned ch = 0; ch < GetEmbeddedDmixGroupChs(g); ++ch) {
                        unsigned mask = r->ExtractBits(int(outCh));
                        if (!SetMixMapMask(c, g, ch, mask) || !ReallocNumMixCoeffs(true)) return false;
                        unsigned codes = PopCount(mask & LowBits(outCh));
                        for (unsigned n = 0; n < codes; ++n)
                            if (!SetMixCoeff(c, g, ch, n, r->ExtractBits(6))) return false;
                    }
            }
        }
    } else {
        // The one-to-one mixing test further down depends on this flag, so it must not keep an
        // earlier header's value when mixing is disabled.
        bMixMetadataPresent = false;
    }
    nuCodingMode = uint8_t(r->ExtractBits(2));
    // Fields of the lossless component, shared by the lossless coding mode and by the components
    // mode when its mask has the XLL bit. The size and the sync offset are W bits wide, unlike the
    // sizes of the other components, which have fixed widths.
    auto lossless = [&]() {
        nuCompFsize[KTL_EXSUBSTREAM_XLL] = r->ExtractBits(int(W)) + 1;
        bExSSLLSyncPresent = r->ExtractBits(1) != 0;
        if (bExSSLLSyncPresent) {
            nuPeakBRCntrlBuffSzkB = r->ExtractBits(4) * 16;
            // The delay field is preceded by its own width, 1 to 32 bits. A raw 7 means that the
            // next 8 bits are the delay in frames.
            nuBitsInitDecDly = uint8_t(r->ExtractBits(5) + 1);
            nuInitLLDecDlyFrames = r->ExtractBits(nuBitsInitDecDly);
            nuExSSXLLSyncOffset = r->ExtractBits(int(W));
        }
    };
    // Fields of the LBR component, shared by its own coding mode and the components mode. The
    // 2-bit sync distance is an exponent, so 0 to 3 stand for 1, 2, 4 and 8 frames.
    auto lbr = [&]() {
        nuCompFsize[KTL_EXSUBSTREAM_LBR] = r->ExtractBits(14) + 1;
        bExSSLBRSyncPresent = r->ExtractBits(1) != 0;
        if (bExSSLBRSyncPresent) nuExSSLBRSyncDistInFrames = uint8_t(1u << r->ExtractBits(2));
    };
    switch (nuCodingMode) {
    case KTL_CODING_MODE_COMPONENTS:
        // The mask tells which component blocks follow. The tests below run in stream order, with
        // LBR before XLL, and must stay in that order. A component whose bit is clear takes no
        // bits, and its size entry is left as it was.
        nuCoreExtensionMask = uint16_t(r->ExtractBits(12));
        if (nuCoreExtensionMask & KTL_EXSSMASK_CORE) {
            nuCompFsize[KTL_EXSUBSTREAM_CORE] = r->ExtractBits(14) + 1;
            bExSSCoreSyncPresent = r->ExtractBits(1) != 0;
            if (bExSSCoreSyncPresent) nuExSSCoreSyncDistInFrames = uint8_t(1u << r->ExtractBits(2));
        }
        if (nuCoreExtensionMask & KTL_EXSSMASK_XBR) nuCompFsize[KTL_EXSUBSTREAM_XBR] = r->ExtractBits(14) + 1;
        if (nuCoreExtensionMask & KTL_EXSSMASK_XXCH)
            nuCompFsize[KTL_EXSUBSTREAM_XXCH] = r->ExtractBits(14) + 1;
        if (nuCoreExtensionMask & KTL_EXSSMASK_X96) nuCompFsize[KTL_EXSUBSTREAM_X96] = r->ExtractBits(12) + 1;
        if (nuCoreExtensionMask & KTL_EXSSMASK_LBR) lbr();
        if (nuCoreExtensionMask & KTL_EXSSMASK_XLL) lossless();
        break;
    case KTL_CODING_MODE_LOSSLESS:
        // The single-component modes carry no mask in the stream. It is set here so that code
        // testing nuCoreExtensionMask can treat them like the components mode.
        nuCoreExtensionMask = KTL_EXSSMASK_XLL;
        lossless();
        break;
    case KTL_CODING_MODE_LBR:
        nuCoreExtensionMask = KTL_EXSSMASK_LBR;
        lbr();
        break;
    // The mode is a 2-bit field, so this branch takes the one value that the three cases above
    // leave.
    default:
        nuCoreExtensionMask = KTL_EXSSMASK_AUX;
        nuCompFsize[KTL_EXSUBSTREAM_AUX] = r->ExtractBits(14) + 1;
        nuAuxCodecID = uint8_t(r->ExtractBits(8));
        bExSSAuxSyncPresent = r->ExtractBits(1) != 0;
        if (bExSSAuxSyncPresent) nuExSSAuxSyncDistInFrames = uint8_t(r->ExtractBits(3));
        break;
    }
    // The stream ID is present just when a lossless component is, whichever of the two modes
    // announced it.
    if (nuCodingMode == KTL_CODING_MODE_LOSSLESS ||
        (nuCodingMode == KTL_CODING_MODE_COMPONENTS && (nuCoreExtensionMask & KTL_EXSSMASK_XLL)))
        nuStreamID = uint8_t(r->ExtractBits(3));
    // Mix metadata and this block exclude each other, so the main audio scale codes are read at
    // most once per descriptor.
    if (bOne2OneMapChannels2Speakers && o.mixEnbl && !bMixMetadataPresent) {
        bOne2OneMixingFlag = r->ExtractBits(1) != 0;
        if (bOne2OneMixingFlag && !ReadMainAudioScale(*this, r, o.configs, *o.numMixOutCh)) return false;
    }
    bDecodeAssetInSecondaryDecoder = r->ExtractBits(1) != 0;
    // Single reads are not checked on the way; the overrun flag, looked at once here, covers all
    // of them.
    return !r->m_bReadOverrun;
}

// Works in three stages: read the size fields, check the CRC over the whole header, then unpack
// the fields with the reader limited to the header. Before the CRC passes, only the user bits,
// index, size and size type have been stored, but a later failure can leave the object partly
// overwritten, so its contents should be used only after a true result.
bool CKTLSubStrmHdr::UnpackSubStreamHeader(CKTLDecFrameBuffer* r, bool) {
    if (r == nullptr || r->m_nBufType != KTL_FRAMEBUFFER_WORDS) return false;
    r->ResetReader(); // first bit of the buffer, bounded by its fill mark
    // Whole bytes only, since the header size it is compared with counts bytes.
    const int64_t availBytes = r->ReadableBits() / 8;
    if (r->ExtractBits(32) != KTL_EXSS_SYNC || r->m_bReadOverrun) return false;
    nuUserDefinedBits = uint8_t(r->ExtractBits(8));
    nExtSSIndex = r->ExtractBits(2);
    const bool type = r->ExtractBits(1) != 0;
    // The type bit widens two kinds of field: the header size from 8 to 12 bits (at most 256 or
    // 4096 bytes) and, further down, the frame and asset sizes from 16 to 20 bits.
    const unsigned H = type ? 12 : 8;
    const unsigned size = r->ExtractBits(int(H)) + 1;
    if (r->m_bReadOverrun) return false;
    nuExtSSHeaderSize = size;
    bHeaderSizeType = type;
    if (int64_t(size) > availBytes) return false; // truncated: the header is not all there
    const int* words = reinterpret_cast<const int*>(r->m_pnBuffer);
    // The CRC starts at byte 5, after the 4-byte sync word and the user byte, and includes the
    // stored CRC, so an intact header gives zero. Seven bytes are the least that hold those five
    // and a 16-bit CRC. The size was compared with the available bytes first, which keeps this
    // calculation inside the buffer.
    if (size < 7 || KTLLLcrc16(words, 5, size, false) != 0) {
        g_sfReport.Say("Error with sub-stream header CRC!\n");
        return false;
    }
    // From here on every read stays inside the header.
    const int32_t savedLimit = r->m_nReadLimitBits;
    r->m_nReadLimitBits = int32_t(size * 8);
    // Once the limit has been narrowed, each exit must go through this lambda; a plain return
    // would leave the caller's reader confined to this header.
    auto finish = [&](bool ok) {
        ok = ok && !r->m_bReadOverrun;
        r->m_nReadLimitBits = savedLimit;
        return ok;
    };

    const unsigned W = type ? 20 : 16;
    nuBits4ExSSFsize = W;
    nuExtSSFsize = r->ExtractBits(int(W)) + 1;
    bStaticFieldsPresent = r->ExtractBits(1) != 0;
    if (bStaticFieldsPresent) {
        nuRefClockCode = uint8_t(r->ExtractBits(2));
        nuExSSFrameDurationCode = r->ExtractBits(3) + 1;
        // The stored code is the raw value plus one, so a duration is 512 to 4096 clock periods.
        // Raw 0 with clock code 2 gives 512 / 48000, about 10.7 ms. Clock code 3 has no rate here
        // and yields a duration of 0.
        nuExSSFrameDurationPeriods = nuExSSFrameDurationCode * 512;
        static const double clocks[4] = {32000.0, 44100.0, 48000.0, 0.0};
        ExSSFrameDuration = nuRefClockCode < 3 ? nuExSSFrameDurationPeriods / clocks[nuRefClockCode] : 0.0;
        bTimeStampFlag = r->ExtractBits(1) != 0;
        if (bTimeStampFlag) {
            // The time stamp has 36 bits, sent as the top 4 and then the low 32. The high part is
            // held in 64 bits because shifting a 32-bit value by 32 would be undefined.
            uint64_t high = r->ExtractBits(4);
            uint64_t low = r->ExtractBits(32);
            nuTimeStamp = (high << 32) | low;
        }
        nuNumAudioPresent = r->ExtractBits(3) + 1;
        nuNumAssets = r->ExtractBits(3) + 1;
    } else {
        // Without static fields the stream sends no counts, yet the size, descriptor and core
        // loops below still need them: one presentation and one asset.
        nuNumAudioPresent = 1;
        nuNumAssets = 1;
    }
    // Substreams up to and including this one, 1 to 4. It is both the width of a presentation's
    // substream mask and the row length of nuActiveAssetMask.
    const unsigned ss = nExtSSIndex + 1;
    ReallocNumAssetHeaders(nuNumAssets);
    ReallocNumActiveExSSMask(nuNumAudioPresent);
    ReallocNumActiveAssetMask(ss, nuNumAudioPresent);
    if (nuAssetFsize.size() < nuNumAssets) nuAssetFsize.resize(nuNumAssets, 0);
    if (bStaticFieldsPresent) {
        for (unsigned p = 0; p < nuNumAudioPresent; ++p)
            nuActiveExSSMask[p] = r->ExtractBits(int(ss));
        // All substream masks come before the first asset mask, so the loops cannot be joined. An
        // asset mask is sent only for an active substream; the rest are set to 0. The table is
        // flat: with ss = 2, presentation 1 and substream 1 land at 1 * 2 + 1 = 3.
        for (unsigned p = 0; p < nuNumAudioPresent; ++p)
            for (unsigned k = 0; k < ss; ++k)
                nuActiveAssetMask[size_t(p) * ss + k] =
                    (nuActiveExSSMask[p] & (1u << k)) ? r->ExtractBits(8) : 0;
        bMixMetadataEnbl = r->ExtractBits(1) != 0;
        if (bMixMetadataEnbl) {
            nuMixMetadataAdjLevel = uint8_t(r->ExtractBits(2));
            // Gives a mask width of 4, 8, 12 or 16 bits. The number of configurations, 1 to 4, is
            // set before their masks are stored.
            nuBits4MixOutMask = uint8_t(r->ExtractBits(2) * 4 + 4);
            SetNumMixConfigurations(r->ExtractBits(2) + 1);
            for (unsigned c = 0; c < nuNumMixOutConfigs; ++c)
                SetMixOutChMask(c, r->ExtractBits(nuBits4MixOutMask));
        }
    }
    for (unsigned i = 0; i < nuNumAssets; ++i)
        nuAssetFsize[i] = r->ExtractBits(int(W)) + 1;
    if (r->m_bReadOverrun) return finish(false);

    // Bit position of the first descriptor. The starts of all descriptors are worked out from here
    // and the declared sizes: if the first declares 40 bytes, the second starts at p + 320
    // wherever reading of the first ended.
    const int64_t p = r->m_nBitPos;
    int64_t offset = 0;
    for (unsigned i = 0; i < nuNumAssets; ++i) {
        if (p + offset >= int64_t(size) * 8) return finish(false); // descriptors run past the header
        r->m_nBitPos = int32_t(p + offset);
        pAssetHdr[i]->UnpackAssetHeader(r, W);
        // Bytes actually consumed, rounded up: a descriptor that used 13 bits counts as (13 + 7) /
        // 8 = 2.
        pAssetHdr[i]->nuAssetDescriptReadBytes = uint32_t((int64_t(r->m_nBitPos) - (p + offset) + 7) / 8);
        offset += int64_t(pAssetHdr[i]->nuAssetDescriptFsize) * 8;
    }
    // A descriptor may stop short of its declared size without disturbing the next one, but
    // none may reach past the header.
    if (p + offset > int64_t(size) * 8 || r->m_bReadOverrun) return finish(false);
    // Jumps to the declared end of the last descriptor, where the core fields begin.
    r->m_nBitPos = int32_t(p + offset);
    // The presence bits of all presentations come first, followed by the index pairs of those that
    // have a core.
    for (unsigned k = 0; k < nuNumAudioPresent; ++k)
        bBcCorePresent[k] = r->ExtractBits(1) != 0;
    for (unsigned k = 0; k < nuNumAudioPresent; ++k) {
        if (bBcCorePresent[k]) {
            nuBcCoreExtSSIndex.pData[k] = r->ExtractBits(2);
            nuBcCoreAssetIndex.pData[k] = r->ExtractBits(3);
        } else {
            nuBcCoreExtSSIndex.pData[k] = 0;
            nuBcCoreAssetIndex.pData[k] = 0;
        }
    }
    return finish(true);
}

// For callers that do not need the substream index; size is left untouched on failure, as in the
// longer form.
bool CKTLSubStrmHdr::ExtractSubStreamFsize(CKTLDecFrameBuffer* r, unsigned& size) {
    unsigned index = 0;
    return ExtractSubStreamFsize(r, size, index);
}

bool CKTLSubStrmHdr::ExtractSubStreamFsize(CKTLDecFrameBuffer* r, unsigned& size, unsigned& index) {
    // Peeks at the fixed start of a header. The value returned in size is the header's own size in
    // bytes, not that of the whole substream. The CRC is not checked and the rest of the header
    // need not be present: 51 bits are read, or 55 with the wide size field. Both outputs are
    // written only on success. The reader is rewound first and left after the size field.
    if (r == nullptr || r->m_nBufType != KTL_FRAMEBUFFER_WORDS) return false;
    r->ResetReader();
    if (r->ExtractBits(32) != KTL_EXSS_SYNC) return false;
    r->ExtractBits(8);
    unsigned idx = r->ExtractBits(2);
    unsigned H = r->ExtractBits(1) ? 12 : 8;
    unsigned s = r->ExtractBits(int(H)) + 1;
    if (r->m_bReadOverrun) return false;
    size = s;
    index = idx;
    return true;
}

// ---------------------------------------------------------------------------------------------
// Comparison

bool CKTLSubStrmHdr::Compare(const CKTLSubStrmHdr& o) const {
    // Stops at the first difference. Counts are compared before the loops that use them, so one
    // header's counts can drive the walk through both. The frame size and the user bits take no
    // part in the result.
    if (bHeaderSizeType != o.bHeaderSizeType || nuExtSSHeaderSize != o.nuExtSSHeaderSize ||
        bStaticFieldsPresent != o.bStaticFieldsPresent)
        return false;
    if (bStaticFieldsPresent) {
        if (nuRefClockCode != o.nuRefClockCode || nuExSSFrameDurationCode != o.nuExSSFrameDurationCode ||
            nuNumAssets != o.nuNumAssets || nuNumAudioPresent != o.nuNumAudioPresent ||
            bTimeStampFlag != o.bTimeStampFlag)
            return false;
        if (bTimeStampFlag && nuTimeStamp != o.nuTimeStamp) return false;
        const unsigned ss = nExtSSIndex + 1;
        for (unsigned p = 0; p < nuNumAudioPresent; ++p) {
            if (GetActiveExSubStrmMask(p) != o.GetActiveExSubStrmMask(p)) return false;
            for (unsigned k = 0; k < ss; ++k)
                if (GetActiveAssetMask(p, int(k)) != o.GetActiveAssetMask(p, int(k))) return false;
        }
        for (unsigned p = 0; p < nuNumAudioPresent; ++p) {
            // A presentation beyond the end of the stored flags counts as having no core, so a
            // shorter array matches one that holds false there.
            bool a = p < bBcCorePresent.size() && bBcCorePresent[p];
            bool b = p < o.bBcCorePresent.size() && o.bBcCorePresent[p];
            if (a != b) return false;
            if (a) {
                // The stored indices themselves: the getter refuses a substream index that is
                // not below the presentation count, which a header read from a stream may hold.
                if (int(p) >= nuBcCoreExtSSIndex.nCount || int(p) >= o.nuBcCoreExtSSIndex.nCount ||
                    int(p) >= nuBcCoreAssetIndex.nCount || int(p) >= o.nuBcCoreAssetIndex.nCount)
                    return false;
                if (nuBcCoreExtSSIndex.pData[p] != o.nuBcCoreExtSSIndex.pData[p] ||
                    nuBcCoreAssetIndex.pData[p] != o.nuBcCoreAssetIndex.pData[p])
                    return false;
            }
        }
        if (bMixMetadataEnbl != o.bMixMetadataEnbl) return false;
        if (bMixMetadataEnbl) {
            if (nuMixMetadataAdjLevel != o.nuMixMetadataAdjLevel ||
                nuBits4MixOutMask != o.nuBits4MixOutMask || nuNumMixOutConfigs != o.nuNumMixOutConfigs)
                return false;
            for (unsigned c = 0; c < nuNumMixOutConfigs; ++c) {
                // The arrays are sized separately from the count, so both sides are checked before
                // indexing; a missing entry makes the headers unequal.
                if (int(c) >= nuMixOutChMask.nCount || int(c) >= o.nuMixOutChMask.nCount ||
                    int(c) >= nuNumMixOutCh.nCount || int(c) >= o.nuNumMixOutCh.nCount)
                    return false;
                if (nuMixOutChMask.pData[c] != o.nuMixOutChMask.pData[c] ||
                    nuNumMixOutCh.pData[c] != o.nuNumMixOutCh.pData[c])
                    return false;
            }
        }
    }
    // Needed although the static branch compares this count too: without static fields that branch
    // is skipped, and the loop below indexes both headers by it.
    if (nuNumAssets != o.nuNumAssets) return false;
    for (unsigned i = 0; i < nuNumAssets; ++i) {
        if (i >= nuAssetFsize.size() || i >= o.nuAssetFsize.size() || nuAssetFsize[i] != o.nuAssetFsize[i])
            return false;
        const CKTLAssetHeader* a = GetAssetHdrByIndex(i);
        const CKTLAssetHeader* b = o.GetAssetHdrByIndex(i);
        if (a == nullptr || b == nullptr || !a->Compare(*b)) return false;
    }
    return true;
}

bool CKTLAssetHeader::Compare(const CKTLAssetHeader& o) const {
    // The block conditions come from this asset's owner and are applied to both sides. They follow
    // the conditions in UnpackAssetHeader, so a field added to one function has to be considered
    // in the other.
    const OwnerFacts f(pOwner);
    if (nuAssetDescriptFsize != o.nuAssetDescriptFsize || nuAssetIndex != o.nuAssetIndex) return false;
    if (f.staticFields) {
        // Here and below, an optional value is compared only when its flag is set. What an object
        // holds behind a cleared flag makes no difference.
        if (bAssetTypeDescrPresent != o.bAssetTypeDescrPresent ||
            (bAssetTypeDescrPresent && nuAssetTypeDecriptor != o.nuAssetTypeDecriptor))
            return false;
        if (bLanguageDescrPresent != o.bLanguageDescrPresent ||
            (bLanguageDescrPresent && LanguageDescriptor != o.LanguageDescriptor))
            return false;
        if (bInfoTextPresent != o.bInfoTextPresent) return false;
        if (bInfoTextPresent) {
            if (nuInfoTextByteSize != o.nuInfoTextByteSize || InfoText.size() < nuInfoTextByteSize ||
                o.InfoText.size() < nuInfoTextByteSize)
                return false;
            for (uint32_t i = 0; i < nuInfoTextByteSize; ++i)
                if (InfoText[i] != o.InfoText[i]) return false;
        }
        if (nuBitResolution != o.nuBitResolution || nuMaxSampleRate != o.nuMaxSampleRate ||
            nuTotalNumChs != o.nuTotalNumChs ||
            bOne2OneMapChannels2Speakers != o.bOne2OneMapChannels2Speakers)
            return false;
        if (bOne2OneMapChannels2Speakers) {
            if (bEmbeddedStereoFlag != o.bEmbeddedStereoFlag || bEmbeddedSixChFlag != o.bEmbeddedSixChFlag ||
                bSpkrMaskEnabled != o.bSpkrMaskEnabled)
                return false;
            if (bSpkrMaskEnabled &&
                (nuNumBits4SAMask != o.nuNumBits4SAMask || nuSpkrActivityMask != o.nuSpkrActivityMask))
                return false;
            if (nuNumSpkrRemapSets != o.nuNumSpkrRemapSets) return false;
            for (unsigned s = 0; s < nuNumSpkrRemapSets; ++s) {
                if (int(s) >= nuStdSpkrLayoutMask.nCount || int(s) >= o.nuStdSpkrLayoutMask.nCount ||
                    int(s) >= nuNumDecCh4Remap.nCount || int(s) >= o.nuNumDecCh4Remap.nCount)
                    return false;
                if (nuStdSpkrLayoutMask.pData[s] != o.nuStdSpkrLayoutMask.pData[s] ||
                    nuNumSpeakers.pData[s] != o.nuNumSpeakers.pData[s] ||
                    nuNumDecCh4Remap.pData[s] != o.nuNumDecCh4Remap.pData[s])
                    return false;
                for (unsigned spk = 0; spk < nuNumSpeakers.pData[s]; ++spk) {
                    unsigned m1 = 0, m2 = 0;
                    if (!GetRemapDecChMask(s, spk, m1) || !o.GetRemapDecChMask(s, spk, m2) || m1 != m2)
                        return false;
                    // The masks are known to be equal here, so one bit count serves both sides and
                    // gives the number of codes to compare.
                    unsigned codes = PopCount(m1 & LowBits(nuNumDecCh4Remap.pData[s]));
                    for (unsigned n = 0; n < codes; ++n) {
                        unsigned c1 = 0, c2 = 0;
                        if (!GetSpkrRemapCode(s, spk, n, c1) || !o.GetSpkrRemapCode(s, spk, n, c2) ||
                            c1 != c2)
                            return false;
                    }
                }
            }
        } else {
            if (bEmbeddedStereoFlag != o.bEmbeddedStereoFlag || bEmbeddedSixChFlag != o.bEmbeddedSixChFlag ||
                nuRepresentationType != o.nuRepresentationType)
                return false;
        }
    }
    if (bDRCCoefPresent != o.bDRCCoefPresent || (bDRCCoefPresent && nuDRCCode != o.nuDRCCode)) return false;
    if (bDialNormPresent != o.bDialNormPresent || (bDialNormPresent && nuDialNormCode != o.nuDialNormCode))
        return false;
    if (bDRCCoefPresent && bEmbeddedStereoFlag && nuDRC2ChDmixCode != o.nuDRC2ChDmixCode) return false;
    // Used for both places the scale codes can come from. The flag is compared first, as it
    // decides whether a configuration has one code or one per output channel.
    auto sameScale = [&]() {
        if (bEnblPerChMainAudioScale != o.bEnblPerChMainAudioScale) return false;
        for (unsigned c = 0; c < f.configs; ++c) {
            unsigned n = bEnblPerChMainAudioScale ? f.MixOutCh(c) : 1;
            for (unsigned ch = 0; ch < n; ++ch) {
                unsigned c1 = 0, c2 = 0;
                if (!GetMainAudioScaleCode(c, ch, c1) || !o.GetMainAudioScaleCode(c, ch, c2) || c1 != c2)
                    return false;
            }
        }
        return true;
    };
    if (bMixMetadataPresent != o.bMixMetadataPresent) return false;
    if (bMixMetadataPresent) {
        if (bExternalMixFlag != o.bExternalMixFlag || nuPostMixGainAdjCode != o.nuPostMixGainAdjCode ||
            nuControlMixerDRC != o.nuControlMixerDRC)
            return false;
        if (nuControlMixerDRC < 3 ? nuLimit4EmbededDRC != o.nuLimit4EmbededDRC
                                  : nuCustomDRCCode != o.nuCustomDRCCode)
            return false;
        if (!sameScale()) return false;
        for (unsigned c = 0; c < f.configs; ++c) {
            unsigned outCh = f.MixOutCh(c);
            for (unsigned g = 0; g < GetNumEmbeddedDmixGroups(); ++g)
                for (unsigned ch = 0; ch < GetEmbeddedDmixGroupChs(g); ++ch) {
                    unsigned m1 = 0, m2 = 0;
                    if (!GetMixMapMask(c, g, ch, m1) || !o.GetMixMapMask(c, g, ch, m2) || m1 != m2)
                        return false;
                    unsigned codes = PopCount(m1 & LowBits(outCh));
                    for (unsigned n = 0; n < codes; ++n) {
                        unsigned c1 = 0, c2 = 0;
                        if (!GetMixCoeff(c, g, ch, n, c1) || !o.GetMixCoeff(c, g, ch, n, c2) || c1 != c2)
                            return false;
                    }
                }
        }
    }
    if (nuCodingMode != o.nuCodingMode) return false;
    // The other modes imply their mask, as UnpackAssetHeader sets it, so the mode comparison
    // already covers them.
    if (nuCodingMode == KTL_CODING_MODE_COMPONENTS && nuCoreExtensionMask != o.nuCoreExtensionMask)
        return false;
    if (bExSSCoreSyncPresent != o.bExSSCoreSyncPresent ||
        (bExSSCoreSyncPresent && nuExSSCoreSyncDistInFrames != o.nuExSSCoreSyncDistInFrames))
        return false;
    if (bExSSLBRSyncPresent != o.bExSSLBRSyncPresent ||
        (bExSSLBRSyncPresent && nuExSSLBRSyncDistInFrames != o.nuExSSLBRSyncDistInFrames))
        return false;
    if (bExSSLLSyncPresent != o.bExSSLLSyncPresent) return false;
    if (bExSSLLSyncPresent &&
        (nuPeakBRCntrlBuffSzkB != o.nuPeakBRCntrlBuffSzkB || nuInitLLDecDlyFrames != o.nuInitLLDecDlyFrames ||
         nuExSSXLLSyncOffset != o.nuExSSXLLSyncOffset))
        return false;
    // All slots are compared, whether or not the coding mode uses them, so a size left in an
    // unused slot makes two headers differ.
    for (unsigned t = 0; t < KTL_NUM_EXSUBSTREAM_COMPS; ++t)
        if (nuCompFsize[t] != o.nuCompFsize[t]) return false;
    // Same condition under which UnpackAssetHeader reads the stream ID; elsewhere the member may
    // hold anything.
    if ((nuCodingMode == KTL_CODING_MODE_LOSSLESS ||
         (nuCodingMode == KTL_CODING_MODE_COMPONENTS && (nuCoreExtensionMask & KTL_EXSSMASK_XLL))) &&
        nuStreamID != o.nuStreamID)
        return false;
    if (bOne2OneMapChannels2Speakers && f.mixEnbl && !bMixMetadataPresent) {
        if (bOne2OneMixingFlag != o.bOne2OneMixingFlag) return false;
        if (bOne2OneMixingFlag && !sameScale()) return false;
    }
    return bDecodeAssetInSecondaryDecoder == o.bDecodeAssetInSecondaryDecoder;
}

// ---------------------------------------------------------------------------------------------
// Verification of a packed header

bool CKTLSubStrmFrm::DecodeandVerifyHeader(bool lastPacked) {
    // Reads the header back from the frame's word buffer and compares the result with this
    // object's own fields. With lastPacked set, the write position already lies past the header,
    // so the start moves back by the words the packer wrote: position 120 with nWordPtr 20 starts
    // at word 100. Otherwise the header starts at the write position itself.
    size_t start = m_nWritePos;
    if (lastPacked) {
        // Checked before subtracting, because start is unsigned and would wrap to a huge index.
        if (m_pPacker->nWordPtr < 0 || size_t(m_pPacker->nWordPtr) > start) return false;
        start -= size_t(m_pPacker->nWordPtr);
    }
    if (start >= m_WordBuffer.size()) return false;
    // A reader over the words where they are (not owned), bounded by the words held.
    CKTLDecFrameBuffer reader;
    reader.m_pnBuffer = m_WordBuffer.data() + start;
    reader.m_nSize = int32_t(m_WordBuffer.size() - start);
    // Unpacking goes into a separate object, so the fields being verified are not overwritten by
    // the ones read back.
    CKTLSubStrmHdr scratch;
    if (!scratch.UnpackSubStreamHeader(&reader)) return false;
    return scratch.Compare(*this);
}
