// Validation of a channel set after the configuration file is read: channel count, rate,
// width, band factor, channel mask and order, core layout code, and its downmix matrix
// against the channels it mixes from and into.
#include <algorithm>
#include <bit>
#include <cstring>
#include <string>

#include "encoder/internal/ConfigType.h"
#include "encoder/internal/Matrix.h"
#include "encoder/internal/KTLEncChSetObj.h"
#include "encoder/internal/KTLEncTimeDProc.h"
#include "lossless/LLObjEncEngine.h"
#include "streamformat/SubStrmConv.h"

namespace {

// The numeric order of these bits is also the order channels get when a set is sorted: C, L, R,
// Ls, Rs, LFE, Cs and then the rear and side pairs. L and R together read as 6.
constexpr uint32_t kC = 0x1, kL = 0x2, kR = 0x4, kLs = 0x8, kRs = 0x10, kLFE = 0x20, kCs = 0x40;
constexpr uint32_t kLsr = 0x80, kRsr = 0x100, kLss = 0x200, kRss = 0x400;

// Where a channel-configuration name puts its bit: m_nChMask1 bit, m_nChMask2 value, or the
// undefined flag.
struct ChCfgPlace {
    uint32_t mask1 = 0, mask2 = 0, undefined = 0;
};

// A name found in none of the lists leaves all three fields 0. That is not reported here; it shows
// up in CheckChSetObjs as fewer mask bits than channels.
ChCfgPlace PlaceOf(const std::string& name) {
    ChCfgPlace p;
    const int bit = KTLChCfgBit(name);
    if (bit >= 0) {
        p.mask1 = 1u << bit;
        return p;
    }
    static const char* const kReserved[4] = {"KTL_CHCFG_RESERVED4", "KTL_CHCFG_RESERVED5",
                                             "KTL_CHCFG_RESERVED6", "KTL_CHCFG_RESERVED7"};
    // The reserved names take the top four bits, 28 to 31, so the first of them becomes
    // 0x10000000.
    for (int k = 0; k < 4; ++k)
        if (name == kReserved[k]) p.mask1 = 1u << (28 + k);
    // These values live in the second mask, where SUM with DIFF adds up to 24 and LT with RT to
    // 96, the two totals CheckChSetObjs compares when it picks an AMODE.
    if (name == "KTL_CHCFG_SUM") p.mask2 = 8;
    if (name == "KTL_CHCFG_DIFF") p.mask2 = 16;
    if (name == "KTL_CHCFG_LT") p.mask2 = 32;
    if (name == "KTL_CHCFG_RT") p.mask2 = 64;
    if (name == "KTL_CHCFG_UNDEFINED") p.undefined = 1;
    return p;
}

// The number of bits needed to write v: 0x6 needs 3, 0x2F needs 6, and an empty mask 0.
int HighBitPlusOne(uint32_t v) {
    return v == 0 ? 0 : 32 - std::countl_zero(v);
}

// Whether every tag of `tags` is among `names`.
bool AllAmong(const std::vector<std::string>& tags, std::initializer_list<const char*> names) {
    // Tests membership only, not how many tags there are; callers pick the candidate list by the
    // number of outputs first.
    for (const std::string& t : tags)
        if (std::none_of(names.begin(), names.end(), [&](const char* n) { return t == n; })) return false;
    return true;
}

// For a channel set that names one of the built-in ES down-mix matrices: a sentence saying which
// labels that matrix takes (its input labels and its output labels, as it lists them), so that
// a set whose labels differ learns what to call its channels. Empty for a matrix of the file.
std::string BuiltInMatrixLabels(const CMatrix& m) {
    if (m.m_sName != "KTLES_LEGACY_DM_MATRIX" && m.m_sName != "KTLES_LEGACY_DM_MATRIX_NO_LFE") return {};
    auto list = [](const std::vector<std::string>& tags) {
        std::string text;
        for (const std::string& t : tags)
            text += (text.empty() ? "" : ", ") + t;
        return text;
    };
    // Starts with a space because callers append it directly to an error text; the empty result
    // for other matrices then adds nothing.
    return " The matrix " + m.m_sName + " takes the channel labels " + list(m.m_InputTags) +
           " in the channel set it mixes from and " + list(m.m_OutputTags) +
           " in the channel sets it mixes into.";
}

// Puts the matrix inputs into the order of `tags`: the input named like tag k swaps places
// with input k. False when a tag is not an input.
bool OrderInputs(CMatrix& m, const std::vector<std::string>& tags) {
    // After step k, columns 0 to k are final. Inputs B, C, A with tags A, B, C become A, C, B and
    // then A, B, C. The search is repeated at each step because earlier swaps move inputs about,
    // which relies on SwitchCols moving the tags with the codes. Swaps made before a failure stay
    // in place.
    for (size_t k = 0; k < tags.size(); ++k) {
        auto it = std::find(m.m_InputTags.begin(), m.m_InputTags.end(), tags[k]);
        if (it == m.m_InputTags.end()) return false;
        m.SwitchCols(int(k), int(it - m.m_InputTags.begin()));
    }
    return true;
}

// Labels in the present channel order, so the matrix checks must come after CheckChSetObjs has
// sorted the channels.
std::vector<std::string> TagsOf(const CKTLEncChSetObj& s) {
    std::vector<std::string> tags;
    for (const CSampleBin<int>* b : s.m_Channels)
        tags.push_back(b->m_sLabel);
    return tags;
}

} // namespace

// Checks the plain limits, then builds the masks, sorts the channels, and finally derives AMODE
// and the surround flags from the masks. It has to run before CheckMatrix, which lines up matrix
// columns with the channel order settled here. prevChannels is the channel count of the sets
// before this one and matters only for undefined placement.
void CKTLEncChSetObj::CheckChSetObjs(unsigned prevChannels) {
    Config_type& cfg = m_Config;
    m_nNumCh = unsigned(m_Channels.size());
    if (m_nNumCh == 0) cfg.kERROR("No channels associated with channel set object!");
    // The set header carries the channel count in 4 bits.
    if (m_nNumCh > unsigned(KTL_MAX_CH_PER_CHSET))
        cfg.kERROR("Channel set %s has %u channels; a channel set holds at most %d!", m_sObjName.c_str(),
                   m_nNumCh, KTL_MAX_CH_PER_CHSET);
    // A rate out of range only warns and the checks go on, whereas a bad width is an error.
    if (m_nFsChSet < 8000 || m_nFsChSet > 384000) cfg.kWARN("Unsupported samplerate (8000...384000)");
    if (m_nBitWidth < 1 || m_nBitWidth > 32) cfg.kERROR("Unsupported bitwidth (1...32)");
    // A lossless set header names its rate by a 4-bit index into the rate table.
    if (cfg.GetEncodeMode(KTLENC_MODE_LOSSLESS) && LLSampleRateIndex(m_nFsChSet) < 0)
        cfg.kERROR("Channel set %s: sample rate %d Hz has no lossless rate index!", m_sObjName.c_str(),
                   m_nFsChSet);
    if (GetDownMixEmbeddedFlag() && !GetDownMixFlag())
        cfg.kERROR("No downmix matrix specified to support embedding.");
    // The replacement group is a 2-bit field.
    if (m_nReplaceChSetGrp < 0 || m_nReplaceChSetGrp > 3)
        cfg.kERROR("Replacement channel set group %d is outside 0...3!", m_nReplaceChSetGrp);
    if (m_nBitWidth > 24) {
        cfg.kWARN("32bit residuals are not implemented in this encoder\n");
        // Brings the width down to 24 bits: a 32-bit set drops 8.
        m_nTruncateBits = m_nBitWidth - 24;
    }

    // Rates up to 96000 keep factor 1. Above that, 176400 and 192000 give 2, and 352800 and 384000
    // give 4. A rate that is a multiple of neither base, such as 128000, is an error.
    m_nDecimationFactor = 1;
    if (m_nFsChSet > 96000) {
        if (m_nFsChSet % 88200 == 0)
            m_nDecimationFactor = uint32_t(m_nFsChSet / 88200);
        else if (m_nFsChSet % 96000 == 0)
            m_nDecimationFactor = uint32_t(m_nFsChSet / 96000);
        else
            cfg.kERROR("Upper frequency bands do not support this samplerate (%d)", m_nFsChSet);
        // Factor 3, as from 288000, is refused. So is 5 from 441000, which the range test above
        // merely warned about.
        if (m_nDecimationFactor == 3 || m_nDecimationFactor > 4)
            cfg.kERROR("ChSetObj sample rate is not acceptable");
    }

    for (CSampleBin<int>* b : m_Channels) {
        const ChCfgPlace p = PlaceOf(b->m_sChCfg);
        m_nChMask1 |= p.mask1;
        m_nChMask2 |= p.mask2;
        m_nChMaskUndefined |= p.undefined;
        // Each channel keeps just its first-mask bit. Sum, difference, Lt, Rt and undefined
        // channels therefore carry 0 and sort ahead of placed ones.
        b->m_nChMask = p.mask1;
    }
    if (m_nChMask1 != 0 && m_nChMask2 != 0 && m_nChMaskUndefined != 0)
        cfg.kERROR("Channel configuration is not supported");

    if (m_nChMaskUndefined != 0) {
        // Undefined placement is accepted only for secondary audio or mixing assets. The set mode
        // switched on here steers the later steps: no duplicate test, no sorting, and a generated
        // mask.
        if (cfg.GetEncodeMode(KTLENC_MODE_SECONDARY_AUDIO) || cfg.GetEncodeMode(KTLENC_MODE_MIXING_ASSET)) {
            SetMode(KTLCHSETOBJ_MODE_CHMASK_UNDEFINED, true);
            cfg.SetEncodeMode(KTLENC_MODE_UNDEFINED_CHCFG, true);
        } else {
            cfg.kERROR("KTL_CHCFG_UNDEFINED is only supported for encodes of mixing assets or sub-audio!");
        }
    }

    // Undefined sets are left out because their channels all bear the same placement name and
    // would fail as duplicates. For the others, each pair is compared once, by label and by
    // position. Sorting then turns L, R, C (bits 2, 4, 1) into C, L, R.
    if (!GetMode(KTLCHSETOBJ_MODE_CHMASK_UNDEFINED)) {
        for (size_t i = 0; i < m_Channels.size(); ++i)
            for (size_t j = i + 1; j < m_Channels.size(); ++j) {
                if (m_Channels[i]->m_sLabel == m_Channels[j]->m_sLabel)
                    cfg.kERROR("Channels with identical tags are not allowed!");
                if (m_Channels[i]->m_sChCfg == m_Channels[j]->m_sChCfg)
                    cfg.kERROR("Channels with identical positions are not allowed!");
            }
        // Mask order; channels without a bit stay in front in their order.
        std::stable_sort(
            m_Channels.begin(), m_Channels.end(),
            [](const CSampleBin<int>* a, const CSampleBin<int>* b) { return a->m_nChMask < b->m_nChMask; });
    }

    // Embedding stereo needs both L and R in the set and at least one further channel to mix into
    // them.
    if (GetMode(KTLCHSETOBJ_MODE_EMBED_STEREO_SET)) {
        if (m_nChMask1 == (kL | kR)) cfg.kERROR("Pointless to embed stereo when only stereo present");
        if ((m_nChMask1 & kL) == 0 || (m_nChMask1 & kR) == 0)
            cfg.kERROR("No LR set present for embedded stereo to downmix into\n");
        // The stereo pair has to lead the set. Sorting left C, L, R at the front, so the rotation
        // gives L, R, C and keeps the rest in place. This works only after the sort.
        if ((m_nChMask1 & kC) != 0)
            std::rotate(m_Channels.begin(), m_Channels.begin() + 1, m_Channels.begin() + 3);
    }

    if (GetMode(KTLCHSETOBJ_MODE_CHMASK_UNDEFINED)) {
        if (prevChannels + m_nNumCh > 26)
            cfg.kERROR("Exceeded max number of channels for this version of encoder\n");
        // The mask is built anew from the channel count and the number of channels before the set,
        // replacing bits gathered from names.
        m_nChMask1 = 0;
        KTLDeriveChMaskForUndefinedChMask(m_nNumCh, true, prevChannels, m_nChMask1);
    }

    m_nBitsChMask = std::max(HighBitPlusOne(m_nChMask1), HighBitPlusOne(m_nChMask2));
    // Each channel must own exactly one bit over both masks. Six channels with mask 0x3F pass. A
    // shortfall with some bits set means placed and unplaced channels are mixed; no bits at all
    // means that no name was recognized.
    const unsigned bits = unsigned(std::popcount(m_nChMask1) + std::popcount(m_nChMask2));
    if (bits != m_nNumCh) {
        if (bits != 0) cfg.kERROR("Mixing of polar and channel mask positions not allowed!");
        cfg.kERROR("Placement keyword(s) not recognized or polar assignment was attempted");
    }
    SetChMaskEnabledFlag(true);

    // Only an AMODE still at -1 is derived; one set earlier is kept.
    if (m_nAMODE == -1) {
        if (m_nChMask2 == 24) {
            m_nAMODE = 3;
        } else if (m_nChMask2 == 96) {
            m_nAMODE = 4;
            cfg.SetEncodeMode(KTLENC_MODE_LTRT, true);
            // An Lt/Rt pair is given the L and R bits. This must follow the bit count above, since
            // the pair would then count twice: two bits in each mask for two channels. The LFE bit
            // survives only for media type 3 with the LFE as the sole other position.
            m_nChMask1 = (cfg.m_nMediaType == 3 && m_nChMask1 == kLFE) ? (kL | kR | kLFE) : (kL | kR);
        } else {
            // LFE and Cs are set aside so that only the base layout is compared. Mask 0x67 leaves
            // 0x7 with Cs present, giving 7; mask 0x3F leaves 0x1F, giving 9. A layout that
            // matches nothing keeps -1.
            const uint32_t m = m_nChMask1 & ~(kLFE | kCs);
            const bool cs = (m_nChMask1 & kCs) != 0;
            if (m == kC)
                m_nAMODE = 0;
            else if (m == (kL | kR))
                m_nAMODE = cs ? 6 : 2;
            else if (m == (kC | kL | kR))
                m_nAMODE = cs ? 7 : 5;
            else if (m == (kL | kR | kLs | kRs))
                m_nAMODE = 8;
            else if (m == (kC | kL | kR | kLs | kRs))
                m_nAMODE = 9;
            else if ((m == (kC | kL | kR | kLsr | kRsr) || m == (kC | kL | kR | kLss | kRss)) &&
                     PrmChSetHasCoreAltSrrdPrmCh(false))
                m_nAMODE = 9;
            // With a surround pair present, Cs does not alter the AMODE; it marks the set as
            // extended surround instead.
            if ((m_nAMODE == 8 || m_nAMODE == 9) && cs) m_bExtSurround = true;
        }
    }
    if ((m_nChMask1 & kLFE) != 0) m_bLFE = true;
    // A set holding just Cs is a surround extension. If it names a built-in matrix, the whole
    // encode switches to the legacy ES downmix.
    if (m_nChMask1 == kCs) {
        m_bExtSurround = true;
        if (m_sMatrixTag == "KTLES_LEGACY_DM_MATRIX" || m_sMatrixTag == "KTLES_LEGACY_DM_MATRIX_NO_LFE")
            cfg.SetEncodeMode(KTLENC_MODE_LEGACY_ES_DMIX, true);
    }
    if (m_nChMask1 == (kLsr | kRsr)) m_bExtSurround = true;
    // Has to come last: a generated mask can happen to equal one of the extension patterns above,
    // though its bits say nothing about real positions.
    if (m_nChMaskUndefined != 0) {
        m_bExtSurround = false;
        cfg.SetEncodeMode(KTLENC_MODE_LEGACY_ES_DMIX, false);
    }
}

// Matches the matrix to the channels by name, then permutes its columns and rows into channel
// order, because later code reads the codes by position. A null target means the primary set,
// which follows its own rules. A set without a matrix passes unchecked.
void CKTLEncChSetObj::CheckMatrix(CKTLEncTimeDProc& driver, CKTLEncChSetObj* target) {
    if (m_pMatrix == nullptr) return;
    Config_type& cfg = m_Config;
    CMatrix& m = *m_pMatrix;
    const std::string labels = BuiltInMatrixLabels(m);
    if (m.NumInputs() != m_nNumCh)
        cfg.kERROR("Numbers of matrix sources and channels do not equate!%s", labels.c_str());
    if (target == nullptr) {
        CheckMatrixPrimaryChSet(driver);
        return;
    }
    if (!m.m_bScaleColumn) cfg.kERROR("Downmix matrix for non primary channel set must have scaling!");

    // The rows cover every channel from the first set up to and including the target, in order. A
    // six-channel first set followed by a two-channel target needs eight outputs.
    std::vector<std::string> dest;
    for (const CKTLEncChSetObj* s : cfg.m_ChSetObjs) {
        for (const CSampleBin<int>* b : s->m_Channels)
            dest.push_back(b->m_sLabel);
        if (s == target) break;
    }
    if (m.NumOutputs() != dest.size())
        cfg.kERROR("Number of matrix outputs and channel sum do not equate for %s!%s", m.m_sName.c_str(),
                   labels.c_str());
    const std::vector<std::string> own = TagsOf(*this);
    // Checking each label beforehand is what allows the result of OrderInputs to be ignored below.
    for (const std::string& t : own)
        if (std::find(m.m_InputTags.begin(), m.m_InputTags.end(), t) == m.m_InputTags.end())
            cfg.kERROR("Originating CHSETOBJ does not contain inputs referenced by MATRIX!%s",
                       labels.c_str());
    for (const std::string& t : TagsOf(*target))
        if (std::find(m.m_OutputTags.begin(), m.m_OutputTags.end(), t) == m.m_OutputTags.end())
            cfg.kERROR("Destination CHSETOBJ does not contain outputs referenced by MATRIX!%s",
                       labels.c_str());
    OrderInputs(m, own);
    // Same swapping scheme as for the columns: row k ends up belonging to dest[k]. This loop also
    // catches channels of sets before the target that the matrix does not name.
    for (size_t k = 0; k < dest.size(); ++k) {
        auto it = std::find(m.m_OutputTags.begin(), m.m_OutputTags.end(), dest[k]);
        if (it == m.m_OutputTags.end())
            cfg.kERROR("Destination CHSETOBJ does not contain outputs referenced by MATRIX!%s",
                       labels.c_str());
        m.SwitchRows(int(k), int(it - m.m_OutputTags.begin()));
    }
    // Must follow the swaps, as the coefficient arrays take over the row and column order of the
    // codes.
    CreateLLDownMixCoefArray();
    m_pDwnMixTarget = target;
}

// Lines the primary matrix up with the channels, finds its downmix type and copies the codes into
// the driver's record. With embedded stereo the record is left alone, since
// DerivePrmChDwnMixFromEmbedStereo fills it in another layout.
void CKTLEncChSetObj::CheckMatrixPrimaryChSet(CKTLEncTimeDProc& driver) {
    Config_type& cfg = m_Config;
    KTLPrmDwnMixRecord& rec = driver.m_PrmDwnMix;
    if (cfg.GetEncodeMode(KTLENC_MODE_XLL_EMBED_STEREO)) return;
    if (!GetDownMixFlag()) {
        rec.bEnabled = false;
        return;
    }
    // Without known positions a primary downmix has no meaning, so the flag on the set itself is
    // cleared as well as the record.
    if (GetMode(KTLCHSETOBJ_MODE_CHMASK_UNDEFINED)) {
        SetDownMixFlag(false);
        rec.bEnabled = false;
        return;
    }
    CMatrix& m = *m_pMatrix;
    if (m.m_bScaleColumn) cfg.kERROR("Primary ch set can not have downmix matrix with scaling!");
    if (!OrderInputs(m, TagsOf(*this)))
        cfg.kERROR("Originating CHSETOBJ does not contain inputs referenced by MATRIX!");

    if ((m_nChMask1 & kLFE) != 0) {
        // For the alternate surround layouts the LFE column goes last. Swapping neighbours step by
        // step keeps the others in order: C, L, R, LFE, Lsr, Rsr becomes C, L, R, Lsr, Rsr, LFE.
        // The channel index can serve as the column index because OrderInputs ran first.
        const bool moveLFE =
            (!cfg.GetEncodeMode(KTLENC_MODE_TEST_DMIX_SATURATION) && PrmChSetHasCoreAltSrrdCsPrmCh(false)) ||
            PrmChSetHasCoreAltSrrdPrmCh(false);
        if (moveLFE) {
            unsigned lfe = 0;
            if (GetChSetChIndexByChMask(kLFE, lfe))
                for (size_t k = lfe; k + 1 < m.NumInputs(); ++k)
                    m.SwitchCols(int(k), int(k + 1));
        }
    }

    // The position in this list is the type number stored in the set and the record, and it also
    // selects the row count in DeriveNumDwnMixCodeCoeffs. Entries must not be reordered.
    static const std::vector<std::vector<const char*>> kTypeOrder = {{"C"},
                                                                     {"Lo", "Ro"},
                                                                     {"Lt", "Rt"},
                                                                     {"C", "L", "R"},
                                                                     {"L", "R", "Cs"},
                                                                     {"L", "R", "Ls", "Rs"},
                                                                     {"C", "L", "R", "Cs"}};
    const std::vector<std::string>& out = m.m_OutputTags;
    int type = -1;
    // The number of outputs narrows the choice and the labels decide, in whatever order they come:
    // R, L, C is type 3. More than four outputs match no type.
    switch (out.size()) {
    case 1:
        type = out[0] == "C" ? 0 : -1;
        break;
    case 2:
        type = AllAmong(out, {"Lo", "Ro"}) ? 1 : AllAmong(out, {"Lt", "Rt"}) ? 2 : -1;
        break;
    case 3:
        type = AllAmong(out, {"C", "L", "R"}) ? 3 : AllAmong(out, {"L", "R", "Cs"}) ? 4 : -1;
        break;
    case 4:
        type = AllAmong(out, {"L", "R", "Ls", "Rs"}) ? 5 : AllAmong(out, {"C", "L", "R", "Cs"}) ? 6 : -1;
        break;
    default:
        break;
    }
    if (type < 0) cfg.kERROR("Outputs defined for primary chsetobj downmix is invalid!");
    m_nLLDownMixType = type;
    const std::vector<const char*>& order = kTypeOrder[size_t(type)];
    // Puts the rows into the order of the chosen type, so R, L, C becomes C, L, R.
    for (size_t i = 0; i < order.size(); ++i) {
        auto it = std::find(m.m_OutputTags.begin(), m.m_OutputTags.end(), order[i]);
        if (it != m.m_OutputTags.end()) m.SwitchRows(int(i), int(it - m.m_OutputTags.begin()));
    }

    // Needs m_nLLDownMixType set just above; with no type the count would be 0. It is compared
    // with the record's capacity before any code is written.
    const int count = DeriveNumDwnMixCodeCoeffs();
    if (count > int(std::size(rec.nCodes)))
        cfg.kERROR("Primary downmix has %d coefficients; at most %d are carried!", count,
                   int(std::size(rec.nCodes)));
    rec.nCount = count;
    rec.nType = m_nLLDownMixType;
    // The codes are copied after all the swaps, so the record holds them in final row and channel
    // order.
    for (int n = 0; n < count; ++n)
        rec.nCodes[n] = GetDwnMixCodeCoeffByIndex(n);
    rec.bEnabled = true;
}
