// Frame input, encoding calls and output buffers: the client's way into the encode, with the
// digests of everything handed out, and the channel layout of the input for the engines.
#include <cmath>
#include <cstring>

#include "encoder/internal/AudioPtrs.h"
#include "encoder/internal/ConfigType.h"
#include "encoder/internal/DriverLink.h"
#include "encoder/internal/KTLEncChSetObj.h"
#include "encoder/internal/KTLEncTimeDProc.h"
#include "streamformat/SubStrmConv.h"

CSampleBin<int>* Config_type::GetDataIn(CKTLEncTimeDProc& driver, const std::string& label) {
    std::string text = label;
    return driver.GetDataIn(text);
}

CSampleBin<int>* Config_type::GetDataIn(CKTLEncTimeDProc& driver, unsigned int mask) {
    return driver.GetDataIn(mask);
}

CSampleBin<int>* Config_type::GetDataInByChIndex(CKTLEncTimeDProc& driver, unsigned int index) {
    return driver.GetDataInByChIndex(index);
}

unsigned Config_type::GetNumChannels(const CKTLEncTimeDProc& driver) const {
    return driver.m_nuTotalNumCh;
}

char** Config_type::GetNamesOut(CKTLEncTimeDProc& driver) {
    // The driver owns the list; the C interface hands it out as char** for reading only.
    return const_cast<char**>(driver.GetNamesOut());
}

CBuffer<char>* Config_type::EncodeFrame(CKTLEncTimeDProc& driver, bool last, unsigned int samples) {
    if (m_bLastCallSeen || !m_bReady) {
        m_EncOutBuf.m_nuBytesUsed = 0;
        return &m_EncOutBuf;
    }
    m_bLastCallSeen = last;
    m_bEncodeCalled = true;
    ktldrv::KTLEncodeFrame(driver, last, samples);
    // The stream's digest is made beside the encode; the container's parts wait for it.
    if (m_EncOutBuf.m_nuBytesUsed != 0) m_StreamDigest.Update(m_EncOutBuf.m_pData, m_EncOutBuf.m_nuBytesUsed);
    if (last && driver.m_bFlushFinished) {
        m_StreamDigest.Final();
        GetKTLHDHeader(driver);
        GetKTLHDAppendix(driver);
    }
    return &m_EncOutBuf;
}

// Rebuilds one container part; its digest is fixed by the first build after the flush.
void Config_type::BuildContainerPart(CKTLEncTimeDProc& driver, CBuffer<char>& buffer, MD5& digest,
                                     bool available, void (*create)(CKTLEncTimeDProc&)) {
    if (!available || GetEncodeMode(KTLENC_MODE_TEST_DMIX_SATURATION)) {
        buffer.m_nuBytesUsed = 0;
        return;
    }
    create(driver);
    if (m_bLastCallSeen && driver.m_bFlushFinished && !digest.m_bFinal) {
        digest.Update(buffer.m_pData, buffer.m_nuBytesUsed);
        digest.Final();
    }
}

CBuffer<char>* Config_type::GetKTLHDHeader(CKTLEncTimeDProc& driver) {
    BuildContainerPart(driver, m_KTLHDHeaderBuf, m_HeaderMD5, m_bReady, ktldrv::CreateKTLHDHeader);
    return &m_KTLHDHeaderBuf;
}

CBuffer<char>* Config_type::GetKTLHDAppendix(CKTLEncTimeDProc& driver) {
    BuildContainerPart(driver, m_KTLHDAppendixBuf, m_AppendixMD5, driver.m_bOutputStarted,
                       ktldrv::CreateKTLHDAppendix);
    return &m_KTLHDAppendixBuf;
}

bool Config_type::ReallocEncodeOutBuffer(unsigned int count) {
    // The block is kept while it holds the call's bytes, and a new one leaves room for calls a
    // little longer: a fresh block for every call would cost page faults on the encode's
    // ordered path, whose calls differ in length by a few bytes.
    CBuffer<char>& b = m_EncOutBuf;
    if (b.m_pData != nullptr && count <= b.m_nuByteLength) {
        std::memset(b.m_pData, 0, count);
    } else {
        b.Alloc(count < 0x40000000u ? count + count / 4 : count);
    }
    b.m_nuNumElements = count;
    b.m_nuBytesUsed = 0;
    return true;
}

namespace {
// Copies one channel into both planes at the plane positions, then advances them by stride.
void AppendChannel(CAudioPtrs& ptrs, size_t& pos, int stride, const CSampleBin<int>& bin, int width) {
    // The coded window: the first n_f samples of the bin's buffer (none while unallocated).
    const int* samples = bin.m_Buffer.m_pData;
    const uint32_t n = samples != nullptr ? bin.GetFrame() : 0;
    const float scale = std::ldexp(1.0f, 24 - width);
    for (uint32_t i = 0; i < n; ++i) {
        ptrs.m_prSamples[pos + i] = static_cast<float>(samples[i]) * scale;
        ptrs.m_pnSamples[pos + i] = samples[i];
    }
    pos += static_cast<size_t>(stride);
}

// The input bins of a set for a band: the band's own list, or the channels for band 0 before
// the set's processing has filled the band lists.
const std::vector<CSampleBin<int>*>& BandBins(const CKTLEncChSetObj& set, int band) {
    if (band >= 0 && band < 4 && !set.m_vBandBins[band].empty()) return set.m_vBandBins[band];
    return set.m_Channels;
}

const CSampleBin<int>* FindBit(const std::vector<CSampleBin<int>*>& bins, uint32_t bit) {
    for (const CSampleBin<int>* b : bins)
        if (b->m_nChMask == bit) return b;
    return nullptr;
}
} // namespace

int Config_type::CollectInputDataForBand(CAudioPtrs* ptrs, int band, int stride) {
    if (band > 1) kERROR("This encoder does not support bands 2 and 3.");
    size_t pos = 0;
    const size_t sets = m_ChSetObjs.size();
    // Beneath a lossy core the rows are the lossless channels in order (the core reads the
    // first set's pair from rows 0 and 1, the embedded down-mix mixes the later rows into them).
    if (!GetEncodeMode(KTLENC_MODE_XLL_EMBED_STEREO) || m_bLossy || GetEncodeMode(KTLENC_MODE_LOSSY)) {
        for (size_t s = 0; s < sets; ++s) {
            const CKTLEncChSetObj& set = *m_ChSetObjs[s];
            const std::vector<CSampleBin<int>*>& bins = BandBins(set, band);
            const bool lfeLast =
                s == 0 && (((!Request().m_bPreMixedES && set.PrmChSetHasCoreAltSrrdCsPrmCh(false)) ||
                            set.PrmChSetHasCoreAltSrrdPrmCh(false)));
            const CSampleBin<int>* lfe = lfeLast ? FindBit(bins, KTL_CH_LFE1) : nullptr;
            for (const CSampleBin<int>* b : bins)
                if (b != lfe) AppendChannel(*ptrs, pos, stride, *b, set.m_nBitWidth);
            if (lfe != nullptr) AppendChannel(*ptrs, pos, stride, *lfe, set.m_nBitWidth);
        }
        return static_cast<int>(sets);
    }
    if (sets < 2) kERROR("Embedded stereo needs a second channel set");
    const CKTLEncChSetObj& first = *m_ChSetObjs[0];
    const CKTLEncChSetObj& second = *m_ChSetObjs[1];
    const bool alt = second.PrmChSetHasCoreAltSrrdPrmCh(true) || second.PrmChSetHasCoreAltSrrdCsPrmCh(true);
    const CSampleBin<int>* lfe = FindBit(BandBins(second, band), KTL_CH_LFE1);
    // Bit number of set 1's highest channel; 32 when it is none of bits 1 to 31.
    int h = 32;
    for (int b = 31; b >= 1; --b)
        if (second.m_nChMask1 >> b & 1u) {
            h = b;
            break;
        }
    // The channel-mask bits run from 0 to 31: a highest bit of 32 covers them all.
    const int last = h > 31 ? 31 : h;
    for (int j = 0; j <= last; ++j) {
        const uint32_t bit = 1u << j;
        if (alt && lfe != nullptr && bit == KTL_CH_LFE1) continue;
        for (const CKTLEncChSetObj* set : {&first, &second}) {
            if (const CSampleBin<int>* b = FindBit(BandBins(*set, band), bit)) {
                AppendChannel(*ptrs, pos, stride, *b, set->m_nBitWidth);
                break;
            }
        }
    }
    if (alt && lfe != nullptr) AppendChannel(*ptrs, pos, stride, *lfe, second.m_nBitWidth);
    for (size_t s = 2; s < sets; ++s)
        for (const CSampleBin<int>* b : BandBins(*m_ChSetObjs[s], band))
            AppendChannel(*ptrs, pos, stride, *b, m_ChSetObjs[s]->m_nBitWidth);
    return static_cast<int>(sets);
}

bool Config_type::HaveExtSubStream() const {
    if (GetEncodeMode(KTLENC_MODE_PRIMARY_IN_EXTSS)) return true;
    if (GetEncodeMode(KTLENC_MODE_SECONDARY_AUDIO) && m_nMediaType == 7) return true;
    if (GetEncodeMode(KTLENC_MODE_EXTSS_ONLY)) return true;
    if (m_bLossless) return true;
    if (GetEncodeMode(KTLENC_MODE_LBR)) return true;
    const KTLCoreParams& p = Plan().m_Core;
    return (p.bXXCH && !p.bCoreFlag2) || (p.nX96Slot != 0 && !p.bCoreFlag1) || p.nXBRSlot != 0;
}
