// Per-frame dynamic metadata: a ring of frame slots holding the values that may change while
// an encode runs, their initialisation from the static configuration, the copy from slot to
// slot, the update operations of the client, and the fade-in gain.
#include <cmath>

#include "encoder/internal/ConfigType.h"
#include "encoder/internal/Matrix.h"
#include "encoder/internal/MixConfig.h"

namespace {
// The asterisk is a wildcard only when it is the whole pattern; "L*" matches nothing but a name
// spelled that way.
bool Matches(const std::string& pattern, const std::string& name) {
    return pattern == "*" || pattern == name;
}
} // namespace

unsigned Config_type::NumDynSlots() const {
    return GetEncodeMode(KTLENC_MODE_LBR) ? kDynSlotsLBR : kDynSlots;
}

// Gives each slot in use the same static values, so a slot holds valid metadata before the client
// changes anything. Both slot indices start at 0.
bool Config_type::InitDynMetaDataConfig() {
    const unsigned n = NumDynSlots();
    for (unsigned s = 0; s < n; ++s) {
        m_pDynArrays[kDynDRCProfile]->pData[s] = static_cast<uint32_t>(Plan().m_nDRCProfile);
        m_pDynArrays[kDynDialNorm]->pData[s] = static_cast<uint32_t>(Plan().m_nDialNormCode);
        m_bDynDisableESDmix[s] = false;
        m_bDynDisableADPCM[s] = false;
        m_bDynBranchPt[s] = false;
        m_rDynPostMixGain[s] = Request().m_rPostMixGainAdj;
    }
    InitDynMatrix();
    m_nuWriteSlot = 0;
    m_nuReadSlot = 0;
    InitDynMixConfig();
    return true;
}

// Gives each slot its own copies of the matrices, so a change for one frame leaves the others
// alone. Slots are appended in order, which makes the list index the slot number and requires an
// empty list at the start. Without matrices the ring stays empty, and later code tests for that.
bool Config_type::InitDynMatrix() {
    if (m_Matrices.empty()) return true;
    for (unsigned s = 0; s < NumDynSlots(); ++s) {
        std::vector<CMatrix*> list;
        for (const CMatrix* m : m_Matrices)
            list.push_back(new CMatrix(*m));
        m_FrmMatrices.push_back(std::move(list));
    }
    return true;
}

bool Config_type::InitDynMixConfig() {
    if (m_MixConfigs.empty()) return true;
    for (unsigned s = 0; s < NumDynSlots(); ++s) {
        std::vector<CKTLEncMixConfig*> list;
        for (const CKTLEncMixConfig* mc : m_MixConfigs)
            list.push_back(new CKTLEncMixConfig(*mc));
        m_FrmMixConfigs.push_back(std::move(list));
    }
    return true;
}

// Carries one slot's values over to another so that settings persist until the client changes
// them. The branch point flag is deliberately left out of the copy: it belongs to a single frame
// and is moved by InitDynMetaDataConfigForNextBlock.
bool Config_type::InitDynMetaDataConfigForNextFrm(unsigned to, unsigned from) {
    if (to == from) return true;
    // A slot outside the ring would overrun the per-slot arrays; a copy that cannot be made
    // would leave a frame with stale metadata. Both stop the encode.
    if (to >= kDynSlots || from >= kDynSlots)
        kERROR("Dynamic metadata slot %u or %u is outside the frame ring", to, from);
    m_pDynArrays[kDynDRCProfile]->pData[to] = m_pDynArrays[kDynDRCProfile]->pData[from];
    m_pDynArrays[kDynDialNorm]->pData[to] = m_pDynArrays[kDynDialNorm]->pData[from];
    m_bDynDisableESDmix[to] = m_bDynDisableESDmix[from];
    m_bDynDisableADPCM[to] = m_bDynDisableADPCM[from];
    m_rDynPostMixGain[to] = m_rDynPostMixGain[from];
    // The empty test is needed because the copy helper returns false for a ring without slots,
    // which would stop an encode that simply has no matrices.
    if (!m_FrmMatrices.empty() && !InitDynMatrixForNextFrm(to, from))
        kERROR("Dynamic metadata: matrices of frame slot %u could not be copied to slot %u", from, to);
    if (!m_FrmMixConfigs.empty() && !InitDynMixConfigForNextFrm(to, from))
        kERROR("Dynamic metadata: mix configurations of frame slot %u could not be copied to slot %u", from,
               to);
    return true;
}

// Copies values only, into the objects already in the target slot, so pointers to them stay valid.
// Names, tags and flags aren't copied. A difference in list length or matrix shape gives false,
// possibly after earlier matrices were copied; the caller then ends the encode.
bool Config_type::InitDynMatrixForNextFrm(unsigned to, unsigned from) {
    if (to == from) return true;
    if (to >= m_FrmMatrices.size() || from >= m_FrmMatrices.size()) return false;
    std::vector<CMatrix*>& dst = m_FrmMatrices[to];
    const std::vector<CMatrix*>& src = m_FrmMatrices[from];
    if (dst.size() != src.size()) return false;
    for (size_t i = 0; i < dst.size(); ++i) {
        if (dst[i]->NumInputs() != src[i]->NumInputs() || dst[i]->NumOutputs() != src[i]->NumOutputs())
            return false;
        dst[i]->m_rCoeffs = src[i]->m_rCoeffs;
        dst[i]->m_nCodes = src[i]->m_nCodes;
    }
    return true;
}

bool Config_type::InitDynMixConfigForNextFrm(unsigned to, unsigned from) {
    if (to == from) return true;
    if (to >= m_FrmMixConfigs.size() || from >= m_FrmMixConfigs.size()) return false;
    std::vector<CKTLEncMixConfig*>& dst = m_FrmMixConfigs[to];
    const std::vector<CKTLEncMixConfig*>& src = m_FrmMixConfigs[from];
    if (dst.size() != src.size()) return false;
    for (size_t i = 0; i < dst.size(); ++i) {
        // The matrix counts are compared before the coefficients are copied, so a block with a
        // different number of matrices is refused.
        if (dst[i]->m_Matrices.size() != src[i]->m_Matrices.size()) return false;
        if (!dst[i]->CopyMatrixCoeff(*src[i])) return false;
    }
    return true;
}

bool Config_type::InitDynMetaDataConfigForNextBlock(unsigned to, unsigned from) {
    if (to >= kDynSlots || from >= kDynSlots)
        kERROR("Dynamic metadata slot %u or %u is outside the frame ring", to, from);
    // This test must precede the move below: with equal slots, clearing the source would wipe the
    // flag just written.
    if (to == from) return true;
    // A move, not a copy: the source is cleared so that one request marks one place only.
    m_bDynBranchPt[to] = m_bDynBranchPt[from];
    m_bDynBranchPt[from] = false;
    return true;
}

// Takes a snapshot of the whole ring by value, for RestoreDynSlots. Arrays that don't exist are
// skipped here and again on restore, so their part of the snapshot is never read back.
Config_type::DynSlotState Config_type::SaveDynSlots() const {
    DynSlotState state;
    for (int a = 0; a < 4; ++a)
        if (m_pDynArrays[a] != nullptr && m_pDynArrays[a]->pData != nullptr)
            for (unsigned s = 0; s < kDynSlots; ++s)
                state.arrays[a][s] = m_pDynArrays[a]->pData[s];
    // Covers the full kDynSlots entries, whatever number of slots the encode mode uses; the
    // restore loop uses the same bound.
    for (unsigned s = 0; s < kDynSlots; ++s) {
        state.disableESDmix[s] = m_bDynDisableESDmix[s];
        state.disableADPCM[s] = m_bDynDisableADPCM[s];
        state.branchPt[s] = m_bDynBranchPt[s];
        state.postMixGain[s] = m_rDynPostMixGain[s];
    }
    for (const std::vector<CMatrix*>& slot : m_FrmMatrices) {
        state.matrices.emplace_back();
        // Only coefficients and codes are kept for a matrix, as a pair in that order; the restore
        // reads first and second accordingly.
        for (const CMatrix* m : slot)
            state.matrices.back().emplace_back(m->m_rCoeffs, m->m_nCodes);
    }
    for (const std::vector<CKTLEncMixConfig*>& slot : m_FrmMixConfigs) {
        state.mixConfigs.emplace_back();
        for (const CKTLEncMixConfig* mc : slot)
            state.mixConfigs.back().push_back(*mc);
    }
    state.writeSlot = m_nuWriteSlot;
    state.readSlot = m_nuReadSlot;
    return state;
}

// Writes a snapshot back into the same ring. The number of slots and of objects in each must equal
// those at the time of saving, otherwise the encode ends. The slot indices are restored last.
void Config_type::RestoreDynSlots(const DynSlotState& state) {
    for (int a = 0; a < 4; ++a)
        if (m_pDynArrays[a] != nullptr && m_pDynArrays[a]->pData != nullptr)
            for (unsigned s = 0; s < kDynSlots; ++s)
                m_pDynArrays[a]->pData[s] = state.arrays[a][s];
    for (unsigned s = 0; s < kDynSlots; ++s) {
        m_bDynDisableESDmix[s] = state.disableESDmix[s];
        m_bDynDisableADPCM[s] = state.disableADPCM[s];
        m_bDynBranchPt[s] = state.branchPt[s];
        m_rDynPostMixGain[s] = state.postMixGain[s];
    }
    // The slots' objects stay (the channel sets may point at them); their values come back.
    if (state.matrices.size() != m_FrmMatrices.size() || state.mixConfigs.size() != m_FrmMixConfigs.size())
        kERROR("Dynamic metadata: a saved frame ring does not match the encode's");
    for (size_t s = 0; s < m_FrmMatrices.size(); ++s) {
        if (state.matrices[s].size() != m_FrmMatrices[s].size())
            kERROR("Dynamic metadata: a saved frame ring does not match the encode's");
        for (size_t i = 0; i < m_FrmMatrices[s].size(); ++i) {
            m_FrmMatrices[s][i]->m_rCoeffs = state.matrices[s][i].first;
            m_FrmMatrices[s][i]->m_nCodes = state.matrices[s][i].second;
        }
    }
    for (size_t s = 0; s < m_FrmMixConfigs.size(); ++s) {
        if (state.mixConfigs[s].size() != m_FrmMixConfigs[s].size())
            kERROR("Dynamic metadata: a saved frame ring does not match the encode's");
        for (size_t i = 0; i < m_FrmMixConfigs[s].size(); ++i)
            if (!m_FrmMixConfigs[s][i]->CopyMatrixCoeff(state.mixConfigs[s][i]))
                kERROR("Dynamic metadata: a saved mix configuration cannot be put back");
    }
    m_nuWriteSlot = state.writeSlot;
    m_nuReadSlot = state.readSlot;
}

bool Config_type::UpdatePostEncodeFrameState() {
    // Clears the flag in the slot just read, so a branch point request acts on one frame and
    // doesn't return when the ring comes round. The modulo keeps the index inside the per-slot
    // arrays.
    m_bDynBranchPt[m_nuReadSlot % kDynSlots] = false;
    return true;
}

// Like the other client updates, this touches the write slot only. The value reaches later frames
// when InitDynMetaDataConfigForNextFrm copies the slot.
bool Config_type::UpdateDynDisableESDownMix(bool on) {
    m_bDynDisableESDmix[m_nuWriteSlot % kDynSlots] = on;
    return true;
}

bool Config_type::UpdateDynDisableADPCM(bool on) {
    m_bDynDisableADPCM[m_nuWriteSlot % kDynSlots] = on;
    return true;
}

// Unlike the neighbouring settings, this one isn't carried to the next frame by the slot copy, so
// it must be requested for each frame that needs it.
bool Config_type::UpdateDynEnableBranchPt(bool on) {
    m_bDynBranchPt[m_nuWriteSlot % kDynSlots] = on;
    return true;
}

bool Config_type::UpdateDynPostMixGainAdj(float dB) {
    m_rDynPostMixGain[m_nuWriteSlot % kDynSlots] = dB;
    return true;
}

bool Config_type::UpdateDRCProfile(unsigned profile) {
    // The profile can change only for media type 3; otherwise false is returned and the slot keeps
    // its value.
    if (m_nMediaType != 3) return false;
    m_pDynArrays[kDynDRCProfile]->pData[m_nuWriteSlot % kDynSlots] = profile;
    return true;
}

bool Config_type::UpdateDynDialNormPar(unsigned value) {
    m_pDynArrays[kDynDialNorm]->pData[m_nuWriteSlot % kDynSlots] = value;
    return true;
}

// Null means there is nothing to update: no ring, a write slot beyond it, or an empty list. The
// update methods treat that as success, and use false for names that matched nothing.
std::vector<CKTLEncMixConfig*>* Config_type::WriteSlotMixConfigs() {
    if (m_nuWriteSlot >= m_FrmMixConfigs.size() || m_FrmMixConfigs[m_nuWriteSlot].empty()) return nullptr;
    return &m_FrmMixConfigs[m_nuWriteSlot];
}

std::vector<CMatrix*>* Config_type::WriteSlotMatrices() {
    if (m_nuWriteSlot >= m_FrmMatrices.size() || m_FrmMatrices[m_nuWriteSlot].empty()) return nullptr;
    return &m_FrmMatrices[m_nuWriteSlot];
}

// Sets the primary scale in the write slot's mix configurations, for the matrices and outputs that
// match. Matrices without a scale column are passed over. The result is true once at least one row
// was set.
bool Config_type::UpdateMixPrmScale(const std::string& matrix, const std::string& output, float dB) {
    std::vector<CKTLEncMixConfig*>* list = WriteSlotMixConfigs();
    if (list == nullptr) return true;
    // The sign of the input doesn't matter: 6 and -6 are both stored as -6, so a scale can only
    // attenuate.
    const float v = -std::fabs(dB);
    bool set = false;
    for (CKTLEncMixConfig* mc : *list) {
        for (CMatrix* m : mc->m_Matrices) {
            if (!Matches(matrix, m->m_sName) || !m->m_bScaleColumn) continue;
            const size_t width = m->RowLength();
            for (size_t r = 0; r < m->NumOutputs(); ++r) {
                if (!Matches(output, m->m_OutputTags[r]) || r * width >= m->m_rCoeffs.size()) continue;
                m->m_rCoeffs[r * width] = v;
                set = true;
            }
        }
    }
    return set;
}

// Does the same for the downmix matrices, but stores the quantised code next to the dB value so
// that the two stay in step. The code is worked out once, as it is the same for each matrix that
// can match.
bool Config_type::UpdateDownMixPrmScale(const std::string& matrix, const std::string& output, float dB) {
    std::vector<CMatrix*>* list = WriteSlotMatrices();
    if (list == nullptr) return true;
    const float v = -std::fabs(dB);
    unsigned code = 0;
    KTLConvertDownMixCoeffToCode(true, m_bLossless, true, Request().m_b0dBDmixScale, v, code);
    bool set = false;
    for (CMatrix* m : *list) {
        if (!Matches(matrix, m->m_sName) || !m->m_bScaleColumn) continue;
        const size_t width = m->RowLength();
        bool rowSet = false;
        for (size_t r = 0; r < m->NumOutputs(); ++r) {
            const size_t at = r * width;
            if (!Matches(output, m->m_OutputTags[r]) || at >= m->m_rCoeffs.size()) continue;
            m->m_rCoeffs[at] = v;
            // The code list is tested separately because it may be shorter than the coefficient
            // list.
            if (at < m->m_nCodes.size()) m->m_nCodes[at] = static_cast<int32_t>(code);
            rowSet = true;
        }
        set = set || rowSet;
    }
    return set;
}

bool Config_type::UpdateMatrixPrmScale(const std::string& matrix, const std::string& output, float dB) {
    // Both updates run before their results are combined. Joining the calls directly with || would
    // skip the mix update whenever the downmix one succeeded. An absent list also counts as
    // success.
    const bool down = UpdateDownMixPrmScale(matrix, output, dB);
    const bool mix = UpdateMixPrmScale(matrix, output, dB);
    return down || mix;
}

bool Config_type::UpdateMixCoeff(const std::string& matrix, const std::string& input,
                                 const std::string& output, float dB) {
    std::vector<CKTLEncMixConfig*>* list = WriteSlotMixConfigs();
    if (list == nullptr) return true;
    const float v = -std::fabs(dB);
    bool set = false;
    for (CKTLEncMixConfig* mc : *list) {
        for (CMatrix* m : mc->m_Matrices) {
            if (!Matches(matrix, m->m_sName) || !m->m_bScaleColumn) continue;
            const size_t width = m->RowLength();
            for (size_t k = 0; k < m->NumOutputs(); ++k) {
                if (!Matches(output, m->m_OutputTags[k])) continue;
                for (size_t l = 0; l < m->NumInputs(); ++l) {
                    // The extra 1 steps over the scale at the start of the row. With a row length
                    // of 7, output 1 and input 2 give 7 + 2 + 1 = 10.
                    const size_t at = k * width + l + 1;
                    if (!Matches(input, m->m_InputTags[l]) || at >= m->m_rCoeffs.size()) continue;
                    m->m_rCoeffs[at] = v;
                    set = true;
                }
            }
        }
    }
    return set;
}

// Sets matching downmix coefficients in the write slot, both as dB value and as code. Unlike
// UpdateMixCoeff it also accepts matrices without a scale column.
bool Config_type::UpdateDownMixCoeff(const std::string& matrix, const std::string& input,
                                     const std::string& output, float dB) {
    std::vector<CMatrix*>* list = WriteSlotMatrices();
    if (list == nullptr) return true;
    const float v = -std::fabs(dB);
    bool set = false;
    for (CMatrix* m : *list) {
        if (!Matches(matrix, m->m_sName)) continue;
        unsigned code = 0;
        // Converted inside the loop because the code depends on whether this matrix has a scale
        // column.
        KTLConvertDownMixCoeffToCode(m->m_bScaleColumn, m_bLossless, false, Request().m_b0dBDmixScale, v,
                                     code);
        const size_t width = m->RowLength();
        const size_t skip = m->m_bScaleColumn ? 1 : 0;
        bool valueSet = false;
        for (size_t k = 0; k < m->NumOutputs(); ++k) {
            if (!Matches(output, m->m_OutputTags[k])) continue;
            for (size_t l = 0; l < m->NumInputs(); ++l) {
                // With a scale column and a row length of 7, output 1 and input 2 are at 7 + 2 + 1
                // = 10. Without one the row length is 6 and the place is 6 + 2 = 8.
                const size_t at = k * width + l + skip;
                if (!Matches(input, m->m_InputTags[l]) || at >= m->m_rCoeffs.size()) continue;
                m->m_rCoeffs[at] = v;
                if (at < m->m_nCodes.size()) m->m_nCodes[at] = static_cast<int32_t>(code);
                valueSet = true;
            }
        }
        set = set || valueSet;
    }
    return set;
}

bool Config_type::UpdateMatrixMixCoeff(const std::string& matrix, const std::string& input,
                                       const std::string& output, float dB) {
    const bool down = UpdateDownMixCoeff(matrix, input, output, dB);
    const bool mix = UpdateMixCoeff(matrix, input, output, dB);
    return down || mix;
}

// Sets one primary scale for all outputs of the mix configurations, in one-to-one mixing only. It
// refuses when each block in the read slot has per-channel scaling; a single block without it is
// enough to go ahead. The test looks at the read slot, the change goes to the write slot.
bool Config_type::ResetOne2OneMixPrmScale(float dB) {
    if (WriteSlotMixConfigs() == nullptr) return true;
    if (!m_bOne2OneMixing) return false;
    bool allPerCh = true;
    for (const CKTLEncMixConfig* mc : ReadSlotMixConfigs())
        if (!mc->m_bPerChScale) allPerCh = false;
    if (allPerCh) return false;
    return UpdateMixPrmScale("*", "*", dB);
}

// With zero fade-in frames there is no fade. Otherwise it lasts until the count of frames done
// reaches the number asked for.
bool Config_type::GetPerformFadeInFlag() const {
    return m_nNumFadeInFrames != 0 && m_nNumFadeInFramesDone < m_nNumFadeInFrames;
}

// Computes the gain at the end of a zero-based step, in fixed point with 0x8000 as 1.0. With two
// or more frames a step is a whole frame; with one frame it is a quarter of that frame.
void Config_type::CalFadeInScale(unsigned frameSize, int step, unsigned& gain) const {
    constexpr unsigned kUnity = 0x8000;
    const unsigned n = static_cast<unsigned>(m_nNumFadeInFrames);
    const uint32_t total = frameSize * n;
    // No fade-in frames (or no samples in them): nothing to fade, unity gain.
    if (total == 0) {
        gain = kUnity;
        return;
    }
    double position;
    if (n < 2) {
        // The four quarters are steps 0 to 3, and step 3 already reaches the end. Step 4 is
        // answered directly, because the formula would give 1.25 of the fade and a gain above
        // unity.
        if (step == 4) {
            gain = kUnity;
            return;
        }
        position = frameSize * 0.25 * (step + 1);
    } else {
        // The last frame returns exact unity without relying on floating-point rounding.
        if (step == static_cast<int>(n) - 1) {
            gain = kUnity;
            return;
        }
        position = static_cast<double>(step + 1) * frameSize;
    }
    const double r = position / total;
    // Runs linearly from the start level to 1 and is then squared for the gain. With 4 frames,
    // step 1 and start level 0, r is 0.5 and the gain is 0.25 * 32768 = 8192. With start level
    // 0.5, u is 0.75 and the gain is 18432. The added 0.5 rounds to the nearest integer.
    const double u = r + (1.0 - r) * m_rFadeInStartLevel;
    gain = static_cast<unsigned>(u * u * 32768.0 + 0.5);
}
