// The driver's checks of a parsed configuration: PACKAGE and channel sets, matrices, mix
// configurations, speaker remaps and configurations, and their cross-references. The first
// failing rule ends the encode through kERROR.
#include <algorithm>
#include <bit>

#include "encoder/internal/ConfigType.h"
#include "encoder/internal/Matrix.h"
#include "encoder/internal/MixConfig.h"
#include "encoder/internal/KTLEncChSetObj.h"
#include "encoder/internal/KTLEncTimeDProc.h"
#include "encoder/EncReport.h"

namespace {

// The limit is inclusive: four blocks pass and a fifth is refused. It is cast to int where it is
// printed because the message uses %d.
constexpr size_t kMaxMixConfigs = 4;
constexpr size_t kMaxSpkrRemaps = 7;

// Compares each pair once, so the cost grows with the square of the list length. Names must match
// exactly, two empty names count as duplicates, and a list of zero or one item gives false.
template <typename T, typename Name> bool HasDuplicateNames(const std::vector<T>& items, Name name) {
    for (size_t i = 0; i < items.size(); ++i)
        for (size_t j = i + 1; j < items.size(); ++j)
            if (name(items[i]) == name(items[j])) return true;
    return false;
}

bool Names(const std::vector<std::string>& list, const std::string& name) {
    return std::find(list.begin(), list.end(), name) != list.end();
}

} // namespace

// Turns the PACKAGE list into the final content and order of m_ChSetObjs. Sets it doesn't name are
// deleted, the rest are put in PACKAGE order, and the first becomes the primary set. Later checks
// rely on that order, since they treat the front set as channel set 0 and compare each set with
// the one before it.
void CKTLEncTimeDProc::CheckPackage() {
    Config_type& cfg = m_Config;
    if (cfg.m_PackageList.empty()) cfg.kERROR("No PACKAGE defined");
    if (HasDuplicateNames(cfg.m_PackageList, [](const std::string& s) { return s; }))
        cfg.kERROR("PACKAGE has multiple chsetobjs with same name!");
    std::vector<CKTLEncChSetObj*>& sets = cfg.m_ChSetObjs;
    for (auto it = sets.begin(); it != sets.end();) {
        if (Names(cfg.m_PackageList, (*it)->m_sObjName)) {
            ++it;
        } else {
            // The list owns its sets, so an unlisted one is freed before its pointer is erased.
            // erase returns the next position, which is why only the other branch advances the
            // iterator.
            delete *it;
            it = sets.erase(it);
        }
    }
    // Moving each named set to the back, in PACKAGE order, sorts the list in place. With sets B, A
    // and PACKAGE A, B, the first pass moves A and leaves B, A; the second moves B and gives A, B.
    for (const std::string& name : cfg.m_PackageList) {
        auto it = std::find_if(sets.begin(), sets.end(),
                               [&](const CKTLEncChSetObj* s) { return s->m_sObjName == name; });
        if (it == sets.end()) cfg.kERROR("Missing CHSETOBJ definations required by PACKAGE");
        // The pointer is saved before the erase, which invalidates the iterator. The lines here
        // depend on kERROR not returning, as the iterator would otherwise be the end.
        CKTLEncChSetObj* s = *it;
        sets.erase(it);
        sets.push_back(s);
    }
    // front() is valid here: PACKAGE has at least one name, and each name was found among the
    // sets.
    sets.front()->SetPrimaryChSetFlag(true);
}

// Checks each matrix on its own and returns how many there are. The unique names enforced here
// matter later, because FindMatrix and the clean-up in CrossCheck both identify a matrix by name
// alone.
int CKTLEncTimeDProc::CheckMatrix() {
    Config_type& cfg = m_Config;
    if (HasDuplicateNames(cfg.m_Matrices, [](const CMatrix* m) { return m->m_sName; }))
        cfg.kERROR("MATRICES with identical names are not allowed!");
    for (CMatrix* m : cfg.m_Matrices) {
        try {
            m->CheckMatrix(cfg.m_bLossless, cfg.Request().m_b0dBDmixScale);
        } catch (const char* text) {
            // The matrix reports a broken rule by throwing its message text. It is passed as an
            // argument to %s so that a percent sign in it isn't read as a format.
            cfg.kERROR("%s", text);
        }
    }
    return int(cfg.m_Matrices.size());
}

void CKTLEncTimeDProc::CheckChSetObjs() {
    Config_type& cfg = m_Config;
    std::vector<CKTLEncChSetObj*>& sets = cfg.m_ChSetObjs;
    if (sets.empty()) cfg.kERROR("No CHSETOBJ(s) defined");
    if (HasDuplicateNames(sets, [](const CKTLEncChSetObj* s) { return s->m_sObjName; }))
        cfg.kERROR("CHSETOBJ(s) with identical names are not allowed!");
    m_nuTotalNumCh = 0;
    for (CKTLEncChSetObj* s : sets) {
        // Each set is told how many channels precede it. With sets of 6 and 2 channels the calls
        // receive 0 and then 6, and the total ends at 8. CheckMixConfig uses that total later to
        // recognise a mono encode, so this method has to run first.
        s->CheckChSetObjs(m_nuTotalNumCh);
        m_nuTotalNumCh += s->m_nNumCh;
    }
    m_nMaxFs = 0;
    for (const CKTLEncChSetObj* s : sets)
        m_nMaxFs = std::max(m_nMaxFs, s->m_nFsChSet);
    // An equal rate in a later set is accepted; only a higher one fails.
    if (sets.front()->m_nFsChSet < m_nMaxFs)
        cfg.kERROR("Channel Set 0 must have the largest sampling frequency !!!");
    m_bEmbeddedDownMix = false;
    uint32_t mask = 0;
    for (CKTLEncChSetObj* s : sets) {
        s->SetHierChSetFlag(true);
        if (s->GetDownMixFlag()) m_bEmbeddedDownMix = true;
        if (s->GetChMaskEnabledFlag()) mask |= s->m_nChMask1;
    }
    // The width is the position of the highest bit used in the combined masks, so 0x0F gives 4 and
    // 0x8001 gives 16. Only sets with their mask enabled contribute, but the one common width is
    // stored in all of them.
    const int width = mask == 0 ? 0 : 32 - std::countl_zero(mask);
    for (CKTLEncChSetObj* s : sets)
        s->m_nBitsChMask = width;
}

// Resolves the matrix names of each MIXCONFIG to pointers, derives the scaling and one-to-one
// flags, then applies the rules that depend on the encode mode. CheckMixConfigEmbDMix uses the
// pointers and m_bOne2OneMixing set here.
void CKTLEncTimeDProc::CheckMixConfig() {
    Config_type& cfg = m_Config;
    std::vector<CKTLEncMixConfig*>& blocks = cfg.m_MixConfigs;
    if (blocks.empty()) return;
    // Refusing empty blocks here is what makes the front() calls on m_Matrices further down valid.
    for (const CKTLEncMixConfig* b : blocks)
        if (b->m_MatrixNames.empty()) cfg.kERROR("Empty MIXCONFIG defined!");
    if (blocks.size() > kMaxMixConfigs)
        cfg.kERROR("Number of MIXCONFIG defined exceeds limit of %d!", int(kMaxMixConfigs));

    // Both flags live outside the loop and carry over from block to block. Once a matrix isn't
    // one-to-one, its block and the later ones get false; once a matrix lacks a constant scale,
    // its block and the later ones get per-channel scaling.
    bool one2one = true, perCh = false;
    for (CKTLEncMixConfig* b : blocks) {
        // Clearing first keeps a repeated check from appending the same pointers again. The
        // pointers are borrowed from m_Matrices of the configuration.
        b->m_Matrices.clear();
        for (const std::string& name : b->m_MatrixNames) {
            CMatrix* m = cfg.FindMatrix(name);
            if (m == nullptr) cfg.kERROR("Invalid MATRIX %s given for MIXCONFIG!", name.c_str());
            b->CheckMatrix(&cfg, m);
            b->m_Matrices.push_back(m);
            if (!m->m_bOne2One) one2one = false;
            if (!m->m_bConstantScale) perCh = true;
        }
        b->m_bOne2One = one2one;
        if (b->m_MatrixNames.size() > 1 && one2one)
            cfg.kERROR("One2OneMixing can not have embedded downmix configurations!\n");
        b->m_bPerChScale = perCh;
    }
    if (cfg.Request().m_nPrmScaleMode == 1 && cfg.GetMixingEnblPerChMainAudioScale())
        cfg.kERROR(
            "SINGLE_PRM_SCALE designated but multiple primary scaling designated in mixing configuration!\n");
    // Scale mode 2 forces per-channel scaling on the first block only, after the loop has set its
    // flag from the matrices.
    if (cfg.Request().m_nPrmScaleMode == 2) blocks.front()->m_bPerChScale = true;
    cfg.m_bOne2OneMixing = cfg.DeriveOne2OneMixingFlag(true);

    const bool secondary = cfg.GetEncodeMode(KTLENC_MODE_SECONDARY_AUDIO);
    // A mono secondary encode of disc kind 1 is forced out of one-to-one mixing, overriding the
    // derived flag. This must come before the panning test below, which refuses that state for
    // more than one channel but lets mono through.
    if (secondary && cfg.Request().m_nDiscKind == 1 && m_nuTotalNumCh == 1) {
        cfg.m_bOne2OneMixing = false;
        if (cfg.m_bLossy && cfg.m_bLossless)
            cfg.kERROR("Encoder does not allow Mixing asset with both CBR core + XLL");
    }
    // Only a notice: the remaining rules still run, so a faulty MIXCONFIG ends even an encode that
    // ignores it.
    if (!secondary && !cfg.GetEncodeMode(KTLENC_MODE_MIXING_ASSET))
        cfg.kINFO("\nMixing Config ignored for primary audio encode.\n");
    if (cfg.Request().m_nDiscKind == 1 && secondary) {
        if (!cfg.m_bOne2OneMixing && m_nuTotalNumCh > 1)
            cfg.kERROR("Panning mixing config only allowed for mono channel!\n");
        if (cfg.m_bOne2OneMixing)
            for (const CKTLEncMixConfig* b : blocks)
                if (b->m_Matrices.size() > 1)
                    cfg.kERROR("One2OneMixing can not have embedded downmix configurations!\n");
    }
    // In one-to-one mixing each block must target a different output channel mask. The first
    // matrix stands for its block, and each pair of blocks is compared once.
    if (cfg.m_bOne2OneMixing)
        for (size_t i = 0; i < blocks.size(); ++i)
            for (size_t j = i + 1; j < blocks.size(); ++j)
                if (blocks[i]->m_Matrices.front()->m_nuOutChMask ==
                    blocks[j]->m_Matrices.front()->m_nuOutChMask)
                    cfg.kERROR("One2OneMixing can not have two mix configurations with the same mixout!\n");
}

// Resolves the remap names to matrices and has each one accepted by the list's own check. An
// absent or empty list passes. The encode-mode test at the end only informs, so a bad name fails
// even where remapping is ignored.
void CKTLEncTimeDProc::CheckSpkrRemap() {
    Config_type& cfg = m_Config;
    CKTLEncSpkrRemap* list = cfg.m_pSpkrRemap;
    if (list == nullptr || list->m_MatrixNames.empty()) return;
    if (list->m_MatrixNames.size() > kMaxSpkrRemaps)
        cfg.kERROR("Number of Speaker Remaps defined exceeds limit of %d!", int(kMaxSpkrRemaps));
    list->m_Matrices.clear();
    for (const std::string& name : list->m_MatrixNames) {
        CMatrix* m = cfg.FindMatrix(name);
        // The null test comes first so that an unknown name never reaches the list's check. Both
        // failures give the same message.
        if (m == nullptr || !list->CheckMatrix(&cfg, m))
            cfg.kERROR("Invalid MATRIX %s given for REMAPSPEAKER!", name.c_str());
        list->m_Matrices.push_back(m);
    }
    if (cfg.GetEncodeMode(KTLENC_MODE_SECONDARY_AUDIO))
        cfg.kINFO("\nSpkr Remapping ignored for sub-audio encode.\n");
    else if (cfg.GetEncodeMode(KTLENC_MODE_MIXING_ASSET))
        cfg.kINFO("\nSpkr Remapping ignored for asset mixing encode.\n");
}

void CKTLEncTimeDProc::CheckSpkrConfig() {
    Config_type& cfg = m_Config;
    CKTLEncSpkrConfig* list = cfg.m_pSpkrConfig;
    if (list == nullptr || list->m_MatrixNames.empty()) return;
    list->m_Matrices.clear();
    for (const std::string& name : list->m_MatrixNames) {
        CMatrix* m = cfg.FindMatrix(name);
        if (m == nullptr || !list->CheckMatrix(&cfg, m))
            cfg.kERROR("Invalid MATRIX %s given for SPEAKER_CONFIG!", name.c_str());
        list->m_Matrices.push_back(m);
    }
    if (!cfg.GetEncodeMode(KTLENC_MODE_AMBISONIC))
        cfg.kINFO("\nSpkr Configuration ignored for non Ambisonic encode.\n");
}

// Links the channel sets to their matrices, frees the matrices that nothing refers to, then checks
// the downmix scales. It needs unique matrix names and the final order of the sets. The result is
// always 1, as failures leave through the error calls.
int CKTLEncTimeDProc::CrossCheck() {
    Config_type& cfg = m_Config;
    std::vector<CKTLEncChSetObj*>& sets = cfg.m_ChSetObjs;
    for (CKTLEncChSetObj* s : sets) {
        if (s->m_sMatrixTag.empty()) continue;
        s->m_pMatrix = cfg.FindMatrix(s->m_sMatrixTag);
        if (s->m_pMatrix == nullptr) cfg.kERROR("MATRIX defination required for CHSETOBJ!");
        // A silent matrix carries no downmix, so both downmix flags are taken back from the set
        // that names it.
        if (s->m_pMatrix->m_bSilent) {
            s->SetDownMixFlag(false);
            s->SetDownMixEmbeddedFlag(false);
        }
    }

    // Matrices nothing names are dropped.
    const auto used = [&](const CMatrix* m) {
        // Use is decided by name across the sets, mix configurations, speaker remap and speaker
        // configuration. Pointers resolved by the earlier checks stay valid because their matrices
        // are named there. A new kind of reference to a matrix must be added here, or its matrix
        // is deleted.
        for (const CKTLEncChSetObj* s : sets)
            if (s->m_sMatrixTag == m->m_sName) return true;
        for (const CKTLEncMixConfig* b : cfg.m_MixConfigs)
            if (Names(b->m_MatrixNames, m->m_sName)) return true;
        if (cfg.m_pSpkrRemap != nullptr && Names(cfg.m_pSpkrRemap->m_MatrixNames, m->m_sName)) return true;
        if (cfg.m_pSpkrConfig != nullptr && Names(cfg.m_pSpkrConfig->m_MatrixNames, m->m_sName)) return true;
        return false;
    };
    for (auto it = cfg.m_Matrices.begin(); it != cfg.m_Matrices.end();) {
        if (used(*it)) {
            ++it;
        } else {
            delete *it;
            it = cfg.m_Matrices.erase(it);
        }
    }

    // The first set needs no matrix; each later one must have one with a scale column.
    for (size_t k = 1; k < sets.size(); ++k) {
        const CMatrix* m = sets[k]->m_pMatrix;
        if (m == nullptr) cfg.kERROR("MATRIX defination must be provided");
        if (!m->m_bScaleColumn) cfg.kERROR("MATRIX defination must include scaling coefficients");
        const size_t rowLen = m->RowLength();
        for (size_t r = 0; r < m->NumOutputs(); ++r) {
            // The scale is the first entry of each row, so output r is read at r times the row
            // length.
            const int c = m->m_nCodes[r * rowLen];
            // Brings both code forms to one index that must lie in 40 to 240. Lossless uses the
            // low byte less one, so 41 gives 40 and passes. Otherwise code 11 gives 40, 61 gives
            // 240, and 62 gives 244 and fails. Code 0 maps to index 0 and is refused.
            const int index = c == 0 ? 0 : cfg.m_bLossless ? (c & 0xFF) - 1 : 4 * c - 4;
            if (index < 40 || index > 240) g_encReport.Fail("Downmix Scale restricted to range 0dB to -40dB");
        }
    }
    // Runs last, once the matrix pointers are set. Each set is checked against its predecessor,
    // and the first receives null.
    for (size_t k = 0; k < sets.size(); ++k)
        sets[k]->CheckMatrix(*this, k == 0 ? nullptr : sets[k - 1]);
    return 1;
}

// Checks that each MIXCONFIG has the matrices its embedded downmixes call for. One-to-one mixing
// is skipped, so CheckMixConfig must already have settled that flag and filled m_Matrices.
void CKTLEncTimeDProc::CheckMixConfigEmbDMix() {
    Config_type& cfg = m_Config;
    if (cfg.m_MixConfigs.empty() || cfg.m_bOne2OneMixing) return;
    const bool lbr = cfg.GetEncodeMode(KTLENC_MODE_LBR);
    // Also true when m_bLossless is set alongside m_bLossy. Such an encode takes the first branch
    // of the chain below, not the lossless one.
    const bool lossyOnly = cfg.m_bLossy && !lbr;
    const bool esExt = cfg.m_nDiscreteES != 0 && cfg.m_nExtendedChannels != 0;
    for (CKTLEncMixConfig* b : cfg.m_MixConfigs) {
        if (!b->Check4EmbedDMixMatrix(&cfg)) cfg.kERROR("MIXCONFIG definition error!\n");
        const size_t n = b->m_Matrices.size();
        const bool six = b->GetMixConfigMode(KTLMIXCFG_MODE_6CH_DMIX);
        const bool stereo = b->GetMixConfigMode(KTLMIXCFG_MODE_STEREO_DMIX);
        // A single matrix leaves no room for a separate downmix matrix. The error text depends on
        // whether that matrix already is the wanted downmix, in which case a second is missing, or
        // isn't.
        if (n <= 1) {
            if (lossyOnly && esExt)
                cfg.kERROR(six ? "MIXCONFIG requires 2 mix matrixs in MIXCONFIG!\n"
                               : "MIXCONFIG requires 6 channel downmix!\n");
            if (lbr && cfg.GetEncodeMode(KTLENC_MODE_LBR_EMBED_STEREO))
                cfg.kERROR(stereo
                               ? "Embedded stereo downmix requires 2 mix matrixs in MIXCONFIG!\n"
                               : "Embedded stereo downmix requires stereo dmix mix matrix in MIXCONFIG!\n");
            if (cfg.m_bLossless && cfg.GetEncodeMode(KTLENC_MODE_XLL_EMBED_STEREO))
                cfg.kERROR(stereo
                               ? "Embedded stereo downmix requires 2 mix matrixs in MIXCONFIG!\n"
                               : "Embedded stereo downmix requires stereo dmix mix matrix in MIXCONFIG!\n");
            if (cfg.m_bLossless && esExt && !six)
                cfg.kERROR("Designated MIXCONFIG requires 6 channel downmix encode!\n");
            continue;
        }
        if (lossyOnly) {
            if (n >= 3) cfg.kERROR("MIXCONFIG has 3 mixing matrixs defined!\n");
            if (stereo) cfg.kERROR("MIXCONFIG can not have two channel downmix!\n");
            if (cfg.m_nDiscreteES == 0) cfg.kERROR("MIXCONFIG can not have downmix configuration!\n");
            if (cfg.m_nExtendedChannels != 0 && !six) cfg.kERROR("MIXCONFIG requires 6 channel downmix!\n");
        } else if (lbr) {
            if (!cfg.GetEncodeMode(KTLENC_MODE_LBR_EMBED_STEREO) &&
                cfg.GetEncodeMode(KTLENC_MODE_SECONDARY_AUDIO))
                cfg.kERROR("Designated MIXCONFIG requires LBR two channel downmix encode!\n");
        } else if (cfg.m_bLossless) {
            if (n >= 4)
                cfg.kERROR("MIXCONFIG can only have max 4 mixing matrixs defined for single mix config!\n");
            if (n == 3 && !stereo && !six)
                cfg.kERROR("Designated MIXCONFIG requires two channel and six channel downmix encode!\n");
            if (cfg.GetEncodeMode(KTLENC_MODE_XLL_EMBED_STEREO) && !stereo)
                cfg.kERROR("Designated MIXCONFIG requires two channel downmix encode!\n");
            if (esExt && !six) cfg.kERROR("Designated MIXCONFIG requires 6 channel downmix encode!\n");
        }
        const CMatrix* first = b->m_Matrices.front();
        // Comparing each matrix with the first is enough, because equality with the first makes
        // them all equal to each other.
        for (size_t k = 1; k < n; ++k) {
            const CMatrix* other = b->m_Matrices[k];
            const char* a = first->m_sName.c_str();
            const char* o = other->m_sName.c_str();
            if (other->m_nuOutChMask != first->m_nuOutChMask)
                cfg.kERROR("All matrixs in same MIXCONFIG must have same output channels!\nMismatch between "
                           "%s and %s",
                           a, o);
            if (other->m_bConstantScale != first->m_bConstantScale)
                cfg.kERROR("All matrixs in same MIXCONFIG must have same primary scaling!\nMismatch between "
                           "%s and %s",
                           a, o);
            bool same = true;
            if (first->m_bConstantScale) {
                same = first->m_nCodes.at(0) == other->m_nCodes.at(0);
            } else {
                for (size_t r = 0; r < first->NumOutputs(); ++r) {
                    // The stride is taken per matrix because input counts may differ. With 6 and 2
                    // inputs the strides are 7 and 3, so the scale of row 1 is at 7 in one and 3
                    // in the other. A position past the end of either code list counts as a
                    // mismatch.
                    const size_t fa = r * (first->NumInputs() + 1), oa = r * (other->NumInputs() + 1);
                    if (fa >= first->m_nCodes.size() || oa >= other->m_nCodes.size() ||
                        first->m_nCodes[fa] != other->m_nCodes[oa])
                        same = false;
                }
            }
            if (!same)
                cfg.kERROR("All matrixs in same MIXCONFIG must have same primary scaling!\nMismatch between "
                           "%s and %s",
                           a, o);
        }
    }
}
