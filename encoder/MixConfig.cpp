/*
 * Keeps the mixing matrices of one configuration and derives from their dB coefficients what the
 * stream header needs: the outputs each input feeds, whether the mix is one-to-one and whether the
 * row scales are constant. CheckMatrix has to see a matrix first: it orders rows and columns,
 * computes the masks and flags that depend on that order, and stores the matched input channels.
 * ReDeriveMixMapMask later repeats the mask and flag part from those stored channels.
 * Check4EmbedDMixMatrix sorts the matrices by input count and notes in m_nuMode whether those
 * after the first look like stereo or six-channel down-mixes.
 */
#include "encoder/internal/MixConfig.h"

#include <algorithm>
#include <cmath>

#include "encoder/internal/ConfigType.h"
#include "encoder/internal/Matrix.h"
#include "encoder/internal/KTLEncChSetObj.h"
#include "streamformat/SubStrmConv.h"

namespace {

constexpr uint32_t kLFE1 = 1u << 5;
constexpr uint32_t kLs = 1u << 3, kRs = 1u << 4, kLss = 1u << 9, kRss = 1u << 10;

// Whether every audible coefficient of the mix goes at exactly 0 dB into the input's own
// channel (or from Ls, Rs into Lss, Rss for a 5.1 to 7.1 mix).
bool IsOne2One(const CMatrix& m, const std::vector<CSampleBin<int>*>& channels) {
    std::vector<uint32_t> outBits;
    uint32_t outMask = 0, inMask = 0;
    for (const std::string& tag : m.m_OutputTags) {
        const int bit = KTLChCfgBit(tag);
        // A tag without a channel bit becomes 0, which keeps a negative number out of the shift
        // and adds nothing to outMask.
        outBits.push_back(bit < 0 ? 0u : 1u << bit);
        outMask |= outBits.back();
    }
    for (const CSampleBin<int>* ch : channels)
        inMask |= ch->GetChMask();
    // OR-ing in kLFE1 makes that channel optional on both sides: input masks 0x1F and 0x3F both
    // pass. The other bits must match exactly, so the surround exception below applies to this
    // pair of layouts alone.
    const bool sideFromSurround = (outMask | kLFE1) == 0x7A7 && (inMask | kLFE1) == 0x3F;

    for (size_t k = 0; k < m.NumInputs() && k < channels.size(); ++k) {
        const uint32_t in = channels[k]->GetChMask();
        for (size_t u = 0; u < m.NumOutputs(); ++u) {
            const float x = m.Coeff(u, k);
            // Anything below -60 dB is silent and may sit in any cell. Exactly -60 dB is still
            // audible and, not being 0 dB, makes the mix not one-to-one.
            if (x < -60.0f) continue;
            if (x == 0.0f && outBits[u] == in) continue;
            if (x == 0.0f && sideFromSurround &&
                ((in == kLs && outBits[u] == kLss) || (in == kRs && outBits[u] == kRss)))
                continue;
            return false;
        }
    }
    return true;
}

// Per input: bit u for every output row u the input feeds (|gain| of 60 dB or less); with pan
// also every output that is not LFE1.
void DeriveMixMapMasks(CMatrix& m, bool pan) {
    // Resetting to zero lets this run again after coefficients change without keeping stale bits.
    m.m_nuMixMapMasks.assign(m.NumInputs(), 0);
    for (size_t k = 0; k < m.NumInputs(); ++k) {
        for (size_t u = 0; u < m.NumOutputs() && u < 32; ++u) {
            if (std::fabs(m.Coeff(u, k)) <= 60.0f || (pan && m.m_OutputTags[u] != "KTL_CHCFG_LFE_1"))
                m.m_nuMixMapMasks[k] |= 1u << u;
        }
    }
}

} // namespace

CKTLEncMixConfig::CKTLEncMixConfig(std::string name) : m_sName(std::move(name)) {}

CKTLEncMixConfig::CKTLEncMixConfig(const CKTLEncMixConfig& other) {
    CopyFrom(other);
}

// The old matrices are freed before copying because CopyFrom clears the pointer list without
// deleting anything. Without the self test, freeing would destroy the matrices about to be copied.
CKTLEncMixConfig& CKTLEncMixConfig::operator=(const CKTLEncMixConfig& other) {
    if (this != &other) {
        FreeOwned();
        CopyFrom(other);
    }
    return *this;
}

CKTLEncMixConfig::~CKTLEncMixConfig() {
    FreeOwned();
}

// Clones each matrix, so the copy owns its matrices even when other merely borrows its own.
void CKTLEncMixConfig::CopyFrom(const CKTLEncMixConfig& other) {
    m_sName = other.m_sName;
    m_MatrixNames = other.m_MatrixNames;
    m_bOne2One = other.m_bOne2One;
    m_bPerChScale = other.m_bPerChScale;
    m_nuMode = other.m_nuMode;
    m_Matrices.clear();
    for (const CMatrix* m : other.m_Matrices)
        m_Matrices.push_back(new CMatrix(*m));
    m_bOwnsMatrices = true;
}

// Borrowed matrices are only dropped from the list. Clearing it also keeps a second call from
// deleting anything twice.
void CKTLEncMixConfig::FreeOwned() {
    if (m_bOwnsMatrices)
        for (CMatrix* m : m_Matrices)
            delete m;
    m_Matrices.clear();
}

int CKTLEncMixConfig::CheckMatrix(Config_type* config, CMatrix* m) {
    const char* name = m->m_sName.c_str();
    if (!m->m_bScaleColumn) config->kERROR("Mixing Matrix (%s) does not contain scaling!", name);

    std::vector<CSampleBin<int>*> channels;
    std::vector<uint32_t> positions;
    if (!ktlmatrix::FindInputChannels(*config, *m, channels, positions))
        config->kERROR("CHSETOBJs does not contain inputs referenced by MATRIX (%s)!", name);

    uint32_t outMask = 0;
    if (!ktlmatrix::OutputMask(*m, outMask))
        config->kERROR("Invalid channel mask designated for mixout channel in matrix(%s)!", name);
    m->m_nuOutChMask = outMask;
    // Rows are ordered before any mask is built, because bit u of the masks below stands for row
    // u.
    ktlmatrix::OrderRowsByChMask(*m);

    std::vector<uint64_t> keys;
    if (!config->GetEncodeMode(KTLENC_MODE_UNDEFINED_CHCFG)) {
        for (CSampleBin<int>* ch : channels)
            keys.push_back(ch->GetChMask());
        // channels goes along with the columns because IsOne2One reads channels[k] as the source
        // of column k.
        ktlmatrix::OrderColumns(*m, channels, keys);
        m->m_bOne2One = IsOne2One(*m, channels);
        DeriveMixMapMasks(*m, false);
    } else {
        m->m_bOne2One = false;
        keys.assign(positions.begin(), positions.end());
        ktlmatrix::OrderColumns(*m, channels, keys);
        DeriveMixMapMasks(*m, false);
        if (config->m_ChSetObjs.size() == 1) {
            size_t found = 0;
            for (CSampleBin<int>* bin : config->m_ChSetObjs[0]->m_Channels)
                if (std::find(m->m_InputTags.begin(), m->m_InputTags.end(), bin->GetName()) !=
                    m->m_InputTags.end())
                    ++found;
            if (m->NumInputs() != found)
                config->kERROR("Matrix (%s) is missing input channels defined in CHSETOBJ!", name);
        }
    }

    // The bits are row numbers after ordering, not channel-mask bits: an LFE1 in row 3 of six
    // leaves 0x37.
    m->m_nuNonLFEOutMask = 0;
    for (size_t u = 0; u < m->NumOutputs() && u < 32; ++u)
        if (m->m_OutputTags[u] != "KTL_CHCFG_LFE_1") m->m_nuNonLFEOutMask |= 1u << u;

    // Stored only after the columns are ordered, so that entry k belongs to column k when
    // ReDeriveMixMapMask tests the matrix again.
    m->m_InputChannels = channels;

    bool feeds = false;
    for (size_t u = 0; u < m->NumOutputs(); ++u)
        for (size_t k = 0; k < m->NumInputs(); ++k)
            if (m->Coeff(u, k) >= -60.0f) feeds = true;
    if (!feeds) config->kERROR("Matrix (%s) does not mix any input channels to any mixout channels!", name);
    return 1;
}

// Needs the channels stored by CheckMatrix: with an empty list IsOne2One has nothing to test and
// answers true. pan takes effect only for an undefined channel layout.
int CKTLEncMixConfig::ReDeriveMixMapMask(Config_type* config, CMatrix* m, bool pan) {
    if (config->GetEncodeMode(KTLENC_MODE_UNDEFINED_CHCFG)) {
        m->m_bOne2One = false;
        DeriveMixMapMasks(*m, pan);
    } else {
        m->m_bOne2One = IsOne2One(*m, m->m_InputChannels);
        DeriveMixMapMasks(*m, false);
    }
    return 1;
}

// Largest input count first: counts 2, 8, 6 become 8, 2, 6 and then 8, 6, 2. Matrices with equal
// counts may change places.
int CKTLEncMixConfig::SortMatrix() {
    for (size_t i = 0; i < m_Matrices.size(); ++i)
        for (size_t j = i + 1; j < m_Matrices.size(); ++j)
            if (m_Matrices[j]->NumInputs() > m_Matrices[i]->NumInputs())
                std::swap(m_Matrices[i], m_Matrices[j]);
    return 1;
}

int CKTLEncMixConfig::Check4EmbedDMixMatrix(Config_type* config) {
    SortMatrix();
    if (m_Matrices.size() < 2) return 1;
    // After the sort, entry 0 has the most inputs and is taken as the full mix, so only the later
    // ones are tested as down-mixes.
    for (size_t i = 1; i < m_Matrices.size(); ++i)
        Check4EmbedDMixMatrix(config, m_Matrices[i]);
    return 1;
}

int CKTLEncMixConfig::Check4EmbedDMixMatrix(Config_type* config, CMatrix* m) {
    uint32_t mask = 0;
    for (const CKTLEncChSetObj* set : config->m_ChSetObjs)
        for (const CSampleBin<int>* bin : set->m_Channels)
            if (std::find(m->m_InputTags.begin(), m->m_InputTags.end(), bin->GetName()) !=
                m->m_InputTags.end())
                mask |= bin->GetChMask();
    const size_t n = m->NumInputs();
    // Two inputs count as stereo only if they are exactly channel bits 1 and 2, whereas five or
    // six inputs qualify whatever their channels are.
    if (n == 2 && mask == 0x6) SetMixConfigMode(KTLMIXCFG_MODE_STEREO_DMIX, true);
    if (n == 5 || n == 6) SetMixConfigMode(KTLMIXCFG_MODE_6CH_DMIX, true);
    return 1;
}

void CKTLEncMixConfig::SetMixConfigMode(unsigned int mode, bool on) {
    if (mode != KTLMIXCFG_MODE_6CH_DMIX && mode != KTLMIXCFG_MODE_STEREO_DMIX) return;
    if (on)
        m_nuMode |= mode;
    else
        m_nuMode &= ~mode;
}

bool CKTLEncMixConfig::GetMixConfigMode(unsigned int mode) const {
    if (mode != KTLMIXCFG_MODE_6CH_DMIX && mode != KTLMIXCFG_MODE_STEREO_DMIX) return false;
    return (m_nuMode & mode) != 0;
}

bool CKTLEncMixConfig::DeriveMatrixConstantScaleFactor(bool& constant) {
    if (m_Matrices.empty()) return false;
    constant = true;
    for (CMatrix* m : m_Matrices) {
        if (!m->m_bScaleColumn || m->NumOutputs() == 0) continue;
        unsigned first = 0;
        // Comparing codes instead of dB treats scales that quantise alike as equal. The floor of
        // -40 dB does the same for very low ones: -45 and -80 dB give one code.
        KTLConvertMixCoeffToCode(std::max(m->Scale(0), -40.0f), first);
        bool same = true;
        for (size_t r = 0; r < m->NumOutputs(); ++r) {
            unsigned code = 0;
            KTLConvertMixCoeffToCode(std::max(m->Scale(r), -40.0f), code);
            if (code != first) same = false;
        }
        m->m_bConstantScale = same;
        constant = same;
    }
    return true;
}

// Matrices are paired by index, so both configurations must hold them in the same order. A failure
// part way leaves the earlier matrices already updated.
bool CKTLEncMixConfig::CopyMatrixCoeff(const CKTLEncMixConfig& other) {
    if (m_Matrices.size() != other.m_Matrices.size()) return false;
    for (size_t i = 0; i < m_Matrices.size(); ++i)
        if (!m_Matrices[i]->CopyCoeff(*other.m_Matrices[i])) return false;
    return true;
}
