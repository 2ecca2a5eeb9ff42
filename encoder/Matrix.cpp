/*
 * Turns a table of dB coefficients, one row per output channel and one column per input channel,
 * into integer codes, and puts its rows and columns into channel order. CMatrix::CheckMatrix comes
 * first: it tells from the number of coefficients whether each row opens with a scale entry, and
 * Coeff and SwitchCols index by that flag. The speaker checks then look up the input channels in
 * the configuration, sort rows and columns, and record for each row which inputs are loud enough.
 * Coefficients and codes share one row-by-row layout, so a swap has to move both along with the
 * tags.
 */
#include "encoder/internal/Matrix.h"

#include <cmath>
#include <utility>

#include "encoder/internal/ConfigType.h"
#include "encoder/internal/KTLEncChSetObj.h"
#include "encoder/EncReport.h"

// A name's place is its bit number in a channel mask, so the order must not change:
// KTL_CHCFG_LFE_1 stands sixth and gives bit 5, mask 0x20.
const char* const KTL_CHCFG_NAMES[KTL_CHCFG_COUNT] = {
    "KTL_CHCFG_CENTER",
    "KTL_CHCFG_LEFT",
    "KTL_CHCFG_RIGHT",
    "KTL_CHCFG_SRRD_LEFT",
    "KTL_CHCFG_SRRD_RIGHT",
    "KTL_CHCFG_LFE_1",
    "KTL_CHCFG_SRRD_CENTER",
    "KTL_CHCFG_REAR_SRRD_LEFT",
    "KTL_CHCFG_REAR_SRRD_RIGHT",
    "KTL_CHCFG_SIDE_SRRD_LEFT",
    "KTL_CHCFG_SIDE_SRRD_RIGHT",
    "KTL_CHCFG_LEFT_CENTER",
    "KTL_CHCFG_RIGHT_CENTER",
    "KTL_CHCFG_HIGH_LEFT",
    "KTL_CHCFG_HIGH_CENTER",
    "KTL_CHCFG_HIGH_RIGHT",
    "KTL_CHCFG_LFE_2",
    "KTL_CHCFG_LEFT_WIDE",
    "KTL_CHCFG_RIGHT_WIDE",
    "KTL_CHCFG_TOP_CENTER_SRRD",
    "KTL_CHCFG_HIGH_SIDE_LEFT",
    "KTL_CHCFG_HIGH_SIDE_RIGHT",
    "KTL_CHCFG_HIGH_REAR_CENTER",
    "KTL_CHCFG_HIGH_REAR_LEFT",
    "KTL_CHCFG_HIGH_REAR_RIGHT",
    "KTL_CHCFG_LOW_FRONT_CENTER",
    "KTL_CHCFG_LOW_FRONT_LEFT",
    "KTL_CHCFG_LOW_FRONT_RIGHT",
};

int KTLChCfgBit(const std::string& name) {
    for (int b = 0; b < KTL_CHCFG_COUNT; ++b)
        if (name == KTL_CHCFG_NAMES[b]) return b;
    return -1;
}

// The sign is dropped and the level coded in steps that get finer towards 0 dB: 1/2 dB up to -30,
// 1/4 dB up to -15, then 1/8 dB. The ranges join without a gap: -60 gives 1, -30 gives 61, -15
// gives 121 and 0 gives 241, while -6 gives 9 * 8 + 121 = 193. The cast rounds down between steps,
// and 0 is left for levels below -60 dB.
int32_t KTLMatrixFullCode(float dB) {
    const float m = -std::fabs(dB);
    if (m < -60.0f) return 0;
    if (m <= -30.0f) return static_cast<int32_t>((m + 60.0f) * 2.0f + 1.0f);
    if (m <= -15.0f) return static_cast<int32_t>((m + 30.0f) * 4.0f + 61.0f);
    return static_cast<int32_t>((m + 15.0f) * 8.0f + 121.0f);
}

CMatrix::CMatrix(std::string name) : m_sName(std::move(name)) {}

// Counts the scale entry too when there is one; the test for no outputs avoids a division by zero.
size_t CMatrix::RowLength() const {
    return m_OutputTags.empty() ? 0 : m_rCoeffs.size() / m_OutputTags.size();
}

float CMatrix::Coeff(size_t r, size_t c) const {
    return m_rCoeffs[r * RowLength() + c + (m_bScaleColumn ? 1 : 0)];
}

// Holds a scale only if m_bScaleColumn is set; otherwise this is the row's first coefficient.
float CMatrix::Scale(size_t r) const {
    return m_rCoeffs[r * RowLength()];
}

int CMatrix::CheckMatrix(bool lossless, bool /*enable0dBDmixScale*/) {
    if (m_InputTags.empty()) g_encReport.Fail("No Inputs defined");
    if (m_OutputTags.empty()) g_encReport.Fail("No Outputs defined");
    for (size_t i = 0; i < m_InputTags.size(); ++i)
        for (size_t j = i + 1; j < m_InputTags.size(); ++j)
            if (m_InputTags[i] == m_InputTags[j])
                g_encReport.Fail("Identical input/column tags are not allowed!");
    for (size_t i = 0; i < m_OutputTags.size(); ++i)
        for (size_t j = i + 1; j < m_OutputTags.size(); ++j)
            if (m_OutputTags[i] == m_OutputTags[j])
                g_encReport.Fail("Identical output/row tags are not allowed!");

    const size_t ni = m_InputTags.size(), no = m_OutputTags.size(), n = m_rCoeffs.size();
    // The count alone decides the layout: 6 inputs and 2 outputs need 12 values, or 14 when each
    // row starts with its scale.
    if (n == ni * no) {
        m_bScaleColumn = false;
    } else if (n == ni * no + no) {
        m_bScaleColumn = true;
    } else {
        g_encReport.Fail(
            "Insufficient coefficients to complete matrix - Check you have correctly typed floats "
            "e.g. 1 is 1.0");
    }

    const size_t rowLen = RowLength();
    m_nCodes.assign(n, 0);
    size_t silent = 0;
    for (size_t i = 0; i < n; ++i) {
        const float x = m_rCoeffs[i];
        const bool isScale = m_bScaleColumn && i % rowLen == 0;
        const bool notPositive = x <= 0.0f; // +0.0 and -0.0 alike
        const int32_t full = KTLMatrixFullCode(x);
        int32_t code;
        if (lossless || !m_bScaleColumn) {
            // The full code stays at or below 241, so bit 8 is free to mark values that are not
            // positive: -6 dB becomes 193 + 256 = 449.
            code = full | (notPositive ? 0x100 : 0);
        } else {
            // The coarse code keeps every fourth step and stays at or below 61, which leaves bit 6
            // free for the mark: -6 dB gives 193 / 4 + 1 = 49, or 113 with the mark. The added 1
            // keeps the quietest coded levels apart from 0.
            code = full != 0 ? full / 4 + 1 : 0;
            if (!isScale && notPositive) code |= 0x40;
        }
        m_nCodes[i] = code;
        // Exactly -60 dB does not count as silent, since it still has a code; a scale of 0.0 does.
        if (x < -60.0f || (isScale && x == 0.0f)) ++silent;
    }
    m_bSilent = silent == n;

    m_bConstantScale = false;
    // Compares codes rather than floats, so scales that differ by less than a step can count as
    // equal: -6.0 and -6.05 both have the coarse code 49. A single row is constant by itself.
    if (m_bScaleColumn) {
        m_bConstantScale = true;
        for (size_t r = 1; r < no; ++r)
            if (m_nCodes[r * rowLen] != m_nCodes[0]) m_bConstantScale = false;
    }
    m_bOne2One = false;
    return static_cast<int>(n);
}

void CMatrix::SwitchRows(int a, int b) {
    if (a == b) return;
    const size_t rowLen = RowLength();
    std::swap(m_OutputTags[a], m_OutputTags[b]);
    for (size_t k = 0; k < rowLen; ++k) {
        std::swap(m_rCoeffs[a * rowLen + k], m_rCoeffs[b * rowLen + k]);
        // Codes are swapped only once CheckMatrix has made them; before that the array does not
        // match the coefficients in size.
        if (m_nCodes.size() == m_rCoeffs.size())
            std::swap(m_nCodes[a * rowLen + k], m_nCodes[b * rowLen + k]);
    }
}

// Here a and b count inputs, so the scale column is stepped over and stays in front. Lists the
// caller keeps in parallel to the columns must be swapped by the caller.
void CMatrix::SwitchCols(int a, int b) {
    if (a == b) return;
    std::swap(m_InputTags[a], m_InputTags[b]);
    const size_t rowLen = RowLength();
    const size_t off = m_bScaleColumn ? 1 : 0;
    for (size_t r = 0; r < m_OutputTags.size(); ++r) {
        std::swap(m_rCoeffs[r * rowLen + off + a], m_rCoeffs[r * rowLen + off + b]);
        if (m_nCodes.size() == m_rCoeffs.size())
            std::swap(m_nCodes[r * rowLen + off + a], m_nCodes[r * rowLen + off + b]);
    }
}

// Copies by position without comparing tags; on a size mismatch nothing is changed.
bool CMatrix::CopyCoeff(const CMatrix& other) {
    if (NumInputs() != other.NumInputs() || NumOutputs() != other.NumOutputs()) return false;
    m_rCoeffs = other.m_rCoeffs;
    m_nCodes = other.m_nCodes;
    return true;
}

namespace ktlmatrix {

bool FindInputChannels(const Config_type& config, const CMatrix& m, std::vector<CSampleBin<int>*>& channels,
                       std::vector<uint32_t>& positions) {
    channels.clear();
    positions.clear();
    for (const std::string& tag : m.m_InputTags) {
        CSampleBin<int>* found = nullptr;
        uint32_t pos = 0, at = 0;
        for (const CKTLEncChSetObj* set : config.m_ChSetObjs) {
            for (CSampleBin<int>* bin : set->m_Channels) {
                if (found == nullptr && bin->GetName() == tag) {
                    found = bin;
                    pos = at;
                }
                // Counts on across all sets, so the second channel of a set that follows one of
                // six has position 7. The first channel with a matching name wins.
                ++at;
            }
        }
        if (found == nullptr) return false;
        channels.push_back(found);
        positions.push_back(pos);
    }
    return true;
}

void OrderColumns(CMatrix& m, std::vector<CSampleBin<int>*>& channels, std::vector<uint64_t>& keys) {
    // Stable: adjacent swaps only.
    for (size_t pass = 0; pass + 1 < keys.size(); ++pass) {
        for (size_t i = 0; i + 1 < keys.size() - pass; ++i) {
            // The strict comparison leaves equal keys in their order. Columns, keys and channels
            // move together, so index i means the same input in all three.
            if (keys[i + 1] < keys[i]) {
                m.SwitchCols(static_cast<int>(i), static_cast<int>(i + 1));
                std::swap(keys[i], keys[i + 1]);
                std::swap(channels[i], channels[i + 1]);
            }
        }
    }
}

bool OutputMask(const CMatrix& m, uint32_t& mask) {
    mask = 0;
    for (const std::string& tag : m.m_OutputTags) {
        const int bit = KTLChCfgBit(tag);
        // On an unknown tag the mask holds just the bits gathered so far, so it is of use only
        // when the result is true.
        if (bit < 0) return false;
        mask |= 1u << bit;
    }
    return true;
}

void OrderRowsByChMask(CMatrix& m) {
    std::vector<int> bits;
    for (const std::string& tag : m.m_OutputTags)
        bits.push_back(KTLChCfgBit(tag));
    for (size_t pass = 0; pass + 1 < bits.size(); ++pass) {
        for (size_t i = 0; i + 1 < bits.size() - pass; ++i) {
            if (bits[i + 1] < bits[i]) {
                m.SwitchRows(static_cast<int>(i), static_cast<int>(i + 1));
                std::swap(bits[i], bits[i + 1]);
            }
        }
    }
}

} // namespace ktlmatrix

// Shared by the remap and speaker-configuration checks; sortByMask orders the input columns by
// channel-mask bit, otherwise by their place among all channels; globalBits numbers the
// decoded-channel mask bits over all channels instead of the matrix inputs.
static int CheckListMatrix(Config_type* config, CMatrix* m, bool sortByMask, bool globalBits,
                           const char* scaleText, const char* maskText) {
    if (m->m_bScaleColumn) config->kERROR(scaleText, m->m_sName.c_str());
    std::vector<CSampleBin<int>*> channels;
    std::vector<uint32_t> positions;
    if (!ktlmatrix::FindInputChannels(*config, *m, channels, positions))
        config->kERROR("CHSETOBJs does not contain inputs referenced by MATRIX (%s)!", m->m_sName.c_str());
    uint32_t mask = 0;
    if (!ktlmatrix::OutputMask(*m, mask)) config->kERROR(maskText, m->m_sName.c_str());
    m->m_nuOutChMask = mask;
    ktlmatrix::OrderRowsByChMask(*m);

    std::vector<uint64_t> keys;
    // Built before the sort from the same index as the columns; OrderColumns then keeps keys[k] in
    // line with column k.
    for (size_t k = 0; k < channels.size(); ++k)
        keys.push_back(sortByMask ? channels[k]->GetChMask() : positions[k]);
    ktlmatrix::OrderColumns(*m, channels, keys);

    m->m_nuDecChMasks.assign(m->NumOutputs(), 0);
    for (size_t r = 0; r < m->NumOutputs(); ++r) {
        for (size_t k = 0; k < m->NumInputs(); ++k) {
            // An input counts for the row when its level is within 15 dB of 0 dB, whatever its
            // sign: -12 is in, -20 is out. The rows and columns must be in final order by now, as
            // the swaps do not touch these masks.
            if (-std::fabs(m->Coeff(r, k)) >= -15.0f) {
                // Without sorting by mask the keys are the channels' places among all channels.
                const uint64_t bit = globalBits ? keys[k] : k;
                // Inputs at places 2 and 5 among all channels give 0x24 with globalBits, but 0x3
                // as the first two columns. The test keeps the shift within the 32-bit word.
                if (bit < 32) m->m_nuDecChMasks[r] |= 1u << bit;
            }
        }
    }
    m->m_InputChannels = channels;
    return 1;
}

int CKTLEncSpkrRemap::CheckMatrix(Config_type* config, CMatrix* m) {
    return CheckListMatrix(config, m, true, false, "Speaker Remapping Matrix (%s) contain scaling!",
                           "Invalid channel mask designated for remap output channel in matrix(%s)!");
}

int CKTLEncSpkrConfig::CheckMatrix(Config_type* config, CMatrix* m) {
    return CheckListMatrix(
        config, m, false, true, "Speaker Config Matrix (%s) contain scaling!",
        "Invalid channel mask designated for speaker config output channel in matrix(%s)!");
}
