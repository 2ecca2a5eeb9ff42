// Speaker layout of a lossless channel set: the sound-field (speaker-out) configurations of a
// set that is not mapped one to one, their choice, and the per-set channel-mask queries.
#include <cstdio>
#include <cstdlib>
#include <string>

#include "lossless/DecLossLessEngine.h"
#include "lossless/LLChSetDecoder.h"
#include "lossless/LLReport.h"
#include "streamformat/SubStrmConv.h"

namespace {

// Main channels of AMODE 0..9.
const unsigned kMainChannels[10] = {1, 2, 2, 2, 2, 3, 3, 4, 4, 5};

// A configuration whose speaker count fits its AMODE: the AMODE (and LFE flag) it gives.
bool FitsAmode(const CKTLSndFieldCfg& cfg, unsigned& amode, int& lfe) {
    if (!cfg.bSpkrMaskMode) return false;
    unsigned a = 0;
    // The bound on a also keeps the table lookup below in range.
    if (!KTLDeriveAMODEFromChMask(unsigned(cfg.nSpkrChMask), a, false) || a > 9) return false;
    const bool hasLfe = (cfg.nSpkrChMask & 32) != 0;
    // Mask bit 32 is the LFE speaker: AMODE 9 has five main channels, so with that bit set the
    // configuration must list six speakers. On failure the outputs are left untouched.
    if (cfg.nNumSpeakers != kMainChannels[a] + (hasLfe ? 1 : 0)) return false;
    amode = a;
    lfe = hasLfe ? 2 : 0;
    return true;
}

// The speaker names of a configuration as its own listing writes them (nothing for one that is
// not given by channel mask), for a message.
std::string SpeakerNames(const CKTLSndFieldCfg& cfg) {
    char* bytes = nullptr;
    size_t size = 0;
    FILE* listing = open_memstream(&bytes, &size);
    if (listing == nullptr) return {};
    cfg.DumpSpeakerInfo(listing);
    // Closing the stream finalises bytes and size, so the string is built only afterwards; the
    // buffer then belongs to this function and is freed here.
    std::fclose(listing);
    std::string names(bytes, size);
    std::free(bytes);
    return names;
}

} // namespace

// Reads the speaker-out configurations in stream order and returns false if the cursor overruns.
// By then the old configurations are gone and the new ones may be partly filled.
bool CKTLLLChSetDecoder::UnpackSndFieldCfgs(unsigned channelMaskBits) {
    CLLBitCursor& cur = m_pEngine->m_Cursor;
    if (cur.ReadBits(1) == 0) return !cur.m_bOverrun; // the configurations of an earlier frame stay
    // Gives even widths from 6 to 20 bits, shared by all configurations of the set.
    m_nSndFieldCoeffWidth = 6 + 2 * cur.ReadBits(3);
    const unsigned count = cur.ReadBits(2) + 1;
    m_SndFieldCfgs.assign(count, CKTLSndFieldCfg());
    for (CKTLSndFieldCfg& cfg : m_SndFieldCfgs) {
        cfg.nChBitMaskLo = cur.ReadBits(m_nNumChannels);
        cfg.nNumSpeakers = cur.ReadBits(6) + 1;
        cfg.bSpkrMaskMode = cur.ReadBits(1) != 0;
        if (cfg.bSpkrMaskMode)
            cfg.nSpkrChMask = int32_t(cur.ReadBits(channelMaskBits));
        else
            cfg.pSpkrEntries.resize(cfg.nNumSpeakers);
        cfg.ReallocCh2SpkerMapCoeffs(cfg.nNumSpeakers * m_nNumChannels);
        for (unsigned s = 0; s < cfg.nNumSpeakers; ++s) {
            // Each speaker's position comes directly before its own coefficients, so the two reads
            // cannot be split into separate loops.
            if (!cfg.bSpkrMaskMode) {
                cfg.pSpkrEntries[s].nValue[0] = int32_t(cur.ReadBits(9));
                cfg.pSpkrEntries[s].nValue[1] = int32_t(cur.ReadBits(9));
                cfg.pSpkrEntries[s].nValue[2] = int32_t(cur.ReadBits(7));
            }
            for (unsigned j = 0; j < m_nNumChannels; ++j)
                if ((cfg.nChBitMaskLo >> j) & 1)
                    cfg.pCh2SpkrCoeffs[s * m_nNumChannels + j] = int32_t(cur.ReadBits(m_nSndFieldCoeffWidth));
        }
        if (cur.m_bOverrun) return false;
    }
    // The converted coefficients belong to the old configurations, so InitSndFieldCoeff has to
    // build them again.
    m_bSndFieldCoeffsReady = false;
    m_nSelectedSndFieldCfg = 0;
    return true;
}

// Picks the configuration to play, trying in turn the requested speaker mask, a layout suited to
// the downmix, and the largest layout that fits an AMODE. If none matches, the index already held
// by the engine decides. The early successful returns leave amode, lfe and bDownMix as the caller
// set them.
bool CKTLLLChSetDecoder::SelectSoundFieldCfg(bool& bDownMix, int dmixAMODE, unsigned& amode, int& lfe) {
    m_nSelectedSndFieldCfg = 0;
    if (One2One()) return true;
    if (m_SndFieldCfgs.empty()) return false;
    if (m_SndFieldCfgs.size() == 1 || m_pEngine == nullptr) return true;
    if (!m_pEngine->m_bSpkrOutSelect) return true;
    amode = 0;
    lfe = 0;
    int chosen = -1;
    const unsigned want = m_pEngine->m_nuSpkrOutChMask;
    for (size_t i = 0; want > 0 && i < m_SndFieldCfgs.size() && chosen < 0; ++i) {
        const CKTLSndFieldCfg& cfg = m_SndFieldCfgs[i];
        // The LFE speaker may be missing from the configuration but not from the request: a wanted
        // mask of 63 accepts 63 or 31, while a wanted 31 does not accept 63.
        if (cfg.bSpkrMaskMode &&
            (unsigned(cfg.nSpkrChMask) == want || (unsigned(cfg.nSpkrChMask) | 32) == want)) {
            chosen = int(i);
            unsigned a = 0;
            KTLDeriveAMODEFromChMask(unsigned(cfg.nSpkrChMask), a, false);
            amode = a;
            lfe = (cfg.nSpkrChMask & 32) != 0 ? 2 : 0;
            bDownMix = false;
        }
    }
    // The first match in stream order wins, and bDownMix stays true, unlike in the other two
    // searches.
    for (size_t i = 0; chosen < 0 && bDownMix && i < m_SndFieldCfgs.size(); ++i) {
        unsigned a = 0;
        int l = 0;
        if (m_SndFieldCfgs[i].nNumSpeakers <= 6 && FitsAmode(m_SndFieldCfgs[i], a, l) &&
            int(a) >= dmixAMODE) {
            chosen = int(i);
            amode = a;
            lfe = l;
        }
    }
    if (chosen < 0) {
        for (size_t i = 0; i < m_SndFieldCfgs.size(); ++i) {
            unsigned a = 0;
            int l = 0;
            // The strict comparison keeps the earlier of two equally large layouts.
            if (FitsAmode(m_SndFieldCfgs[i], a, l) &&
                (chosen < 0 || m_SndFieldCfgs[i].nNumSpeakers > m_SndFieldCfgs[chosen].nNumSpeakers)) {
                chosen = int(i);
                amode = a;
                lfe = l;
            }
        }
        if (chosen >= 0) bDownMix = false;
    }
    if (chosen >= 0) m_pEngine->m_nSelectedSndFldCfg = chosen;
    // With no match above, this is the index the engine held before the call, which is how a
    // configuration without a channel mask can be selected. A negative or too large index lists
    // the choices and fails.
    const int idx = m_pEngine->m_nSelectedSndFldCfg;
    if (idx < 0 || unsigned(idx) >= m_SndFieldCfgs.size()) {
        llreport::Say("Sound field has %d speaker out configurations!\n", int(m_SndFieldCfgs.size()));
        for (size_t i = 0; i < m_SndFieldCfgs.size(); ++i) {
            llreport::Say("ConfigIndex=%d, has %d speakers\n", int(i), int(m_SndFieldCfgs[i].nNumSpeakers));
            llreport::Say("\t%s\n", SpeakerNames(m_SndFieldCfgs[i]).c_str());
        }
        llreport::Say("Please use --SpkrOut command option to designate speaker out configuration\n");
        llreport::Say("Or --SndFldSpkOutIndex command option to designate speaker out configuration\n");
        llreport::Say("\tfor non channel mask based speaker out configuration.\n");
        return false;
    }
    m_nSelectedSndFieldCfg = unsigned(idx);
    return true;
}

// Converts the selected configuration's raw coefficients to signed values. Select the
// configuration before the first call, because the result is kept until UnpackSndFieldCfgs clears
// the flag.
bool CKTLLLChSetDecoder::InitSndFieldCoeff() {
    if (One2One() || m_nSelectedSndFieldCfg >= m_SndFieldCfgs.size()) return false;
    if (m_bSndFieldCoeffsReady) return true;
    const CKTLSndFieldCfg& cfg = m_SndFieldCfgs[m_nSelectedSndFieldCfg];
    const unsigned w = m_nSndFieldCoeffWidth;
    const size_t n = size_t(cfg.nNumSpeakers) * m_nNumChannels;
    m_SndFieldCoeffs.assign(n, 0);
    for (size_t i = 0; i < n && i < cfg.pCh2SpkrCoeffs.size(); ++i) {
        const int64_t b = cfg.pCh2SpkrCoeffs[i];
        // Raw values in the upper half of the range are negative: at a width of 6, 63 becomes 63 -
        // 64 = -1, while 5 stays 5.
        m_SndFieldCoeffs[i] = int32_t(b > (int64_t(1) << (w - 1)) ? b - (int64_t(1) << w) : b);
    }
    m_bSndFieldCoeffsReady = true;
    return true;
}

// Gives the speaker count only for output that is really mapped to a selected configuration; in
// all other cases it is the coded channel count.
unsigned CKTLLLChSetDecoder::GetNumChannels(bool bOutput) const {
    if (bOutput && !One2One() && RepresentationType() == 1 && m_pEngine != nullptr &&
        m_pEngine->m_bSpkrOutSelect && m_nSelectedSndFieldCfg < m_SndFieldCfgs.size())
        return m_SndFieldCfgs[m_nSelectedSndFieldCfg].nNumSpeakers;
    return m_nNumChannels;
}

// Mapped sets answer from the selected configuration, and an index out of range counts as no mask.
bool CKTLLLChSetDecoder::GetChMaskEnabledFlag() const {
    if (One2One()) return m_bChMaskEnabled;
    return m_nSelectedSndFieldCfg < m_SndFieldCfgs.size() &&
           m_SndFieldCfgs[m_nSelectedSndFieldCfg].bSpkrMaskMode;
}

unsigned CKTLLLChSetDecoder::GetChannelMask() const {
    if (One2One()) return m_nChMask;
    return m_nSelectedSndFieldCfg < m_SndFieldCfgs.size()
               ? unsigned(m_SndFieldCfgs[m_nSelectedSndFieldCfg].nSpkrChMask)
               : 0;
}

// Succeeds only for layouts given by position, since a channel mask and a position list exclude
// each other here. On failure a, b and c are not written.
bool CKTLLLChSetDecoder::GetChSpeakerConfig(int i, int& a, int& b, int& c) const {
    if (GetChMaskEnabledFlag() || i < 0) return false;
    const std::vector<KTLSpkrEntry>* positions = nullptr;
    if (One2One()) {
        positions = &m_SpkrPositions;
    } else {
        if (m_nSelectedSndFieldCfg >= m_SndFieldCfgs.size()) return false;
        positions = &m_SndFieldCfgs[m_nSelectedSndFieldCfg].pSpkrEntries;
    }
    if (size_t(i) >= positions->size()) return false;
    const KTLSpkrEntry& p = (*positions)[size_t(i)];
    a = p.nValue[0];
    b = p.nValue[1];
    c = p.nValue[2];
    return true;
}

// Finds the speaker bit of channel ch by counting set bits from the lowest: in mask 11 (bits 0, 1
// and 3), channel 2 gets 8. A channel beyond the last set bit fails.
bool CKTLLLChSetDecoder::GetChMaskForCh(int ch, unsigned& mask) const {
    if (!GetChMaskEnabledFlag() || ch < 0 || unsigned(ch) >= m_nNumChannels) return false;
    // Sets not mapped one to one carry no channel mask of their own (m_nChMask is 0).
    int seen = 0;
    for (unsigned bit = 0; bit < 32; ++bit)
        if ((m_nChMask >> bit) & 1) {
            if (seen == ch) {
                mask = 1u << bit;
                return true;
            }
            ++seen;
        }
    return false;
}

bool CKTLLLChSetDecoder::HasResidualEncCh() const {
    // Shifting a 32-bit value by 32 is undefined, so that count is handled apart.
    const unsigned all = m_nNumChannels >= 32 ? ~0u : (1u << m_nNumChannels) - 1;
    // A clear bit marks a residual-coded channel: for six channels, mask 63 gives false and 31
    // gives true.
    return (m_nResidualEncMask & all) != all;
}
