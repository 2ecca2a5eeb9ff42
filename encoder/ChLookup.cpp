// The driver's channel lookups: which set and channel carry a mask bit or a global channel
// index, the input bin of a labelled channel, the list of input names, and set parameters.
#include "encoder/internal/ChSetHierarchy.h"
#include "encoder/internal/ConfigType.h"
#include "encoder/internal/KTLEncChSetObj.h"
#include "encoder/internal/KTLEncTimeDProc.h"

// Asks the sets in configuration order, and the first one that knows the mask wins. The channel
// returned counts within that set, not over the whole stream. When no set matches, both outputs
// keep their old values, so a caller must test the result before using them.
bool CKTLEncTimeDProc::GetChSetChIndexByChMask(unsigned mask, unsigned& channel, unsigned& set) const {
    const std::vector<CKTLEncChSetObj*>& sets = m_Config.m_ChSetObjs;
    for (unsigned s = 0; s < sets.size(); ++s) {
        unsigned ch = 0;
        if (sets[s]->GetChSetChIndexByChMask(mask, ch)) {
            channel = ch;
            set = s;
            return true;
        }
    }
    return false;
}

// Splits the global index into a set and a position inside it, then lets that set name the bit. A
// negative set number means the index is out of range, and it is tested first because it would
// otherwise be used to index the vector.
bool CKTLEncTimeDProc::GetChMaskForLLCh(int index, unsigned& mask) const {
    int inSet = 0;
    const int s = m_Config.GetObjectByChIndex(index, inSet);
    return s >= 0 && m_Config.m_ChSetObjs[size_t(s)]->GetChMaskForCh(inSet, mask);
}

// Finds the place of a mask bit in the fixed channel order of the configured AMODE. With AMODE 9
// the order is 1, 2, 4, 8, 16, so mask 8 gives index 3; with AMODE 2 the order is 2, 4, so mask 4
// gives index 1. A bit missing from the order gives false and leaves index alone.
bool CKTLEncTimeDProc::GetPrmChIndexFromAMODE(unsigned mask, int& index) const {
    static const unsigned kOne[] = {1}, kTwo[] = {2, 4}, kThree[] = {1, 2, 4}, kFour[] = {2, 4, 8, 16},
                          kFive[] = {1, 2, 4, 8, 16};
    const int amode = m_Config.m_nAMODE;
    const unsigned* order = nullptr;
    int n = 0;
    if (amode == 0)
        order = kOne, n = 1;
    else if (amode >= 1 && amode <= 4)
        order = kTwo, n = 2;
    else if (amode == 5)
        order = kThree, n = 3;
    else if (amode == 6 || amode == 8)
        order = kFour, n = 4;
    else if (amode == 7 || amode > 8)
        order = kFive, n = 5;
    else
        return false;
    // The LFE comes after the main channels of the layout, so its index equals their number: 5 for
    // AMODE 9, 2 for AMODE 2. It exists only when the configuration has an LFE.
    if (mask == 0x20) {
        if (m_Config.m_nLFE == 0) return false;
        index = n;
        return true;
    }
    for (int k = 0; k < n; ++k)
        if (order[k] == mask) {
            index = k;
            return true;
        }
    return false;
}

// Compares the channel label alone, without the set name, so when two sets use one label the
// earlier set answers. The mask reads 0 when nothing matches.
bool CKTLEncTimeDProc::GetChMaskForChSetChLabel(const char* name, unsigned& mask) {
    mask = 0;
    for (const CKTLEncChSetObj* s : m_Config.m_ChSetObjs)
        for (size_t k = 0; k < s->m_Channels.size(); ++k)
            if (s->m_Channels[k]->m_sLabel == name) return s->GetChMaskForCh(int(k), mask);
    return false;
}

// The hierarchy questions go to the chsets helpers with the whole set list, since a set's place
// can only be told from its neighbours.
int CKTLEncTimeDProc::GetNumChInPrevHierChSet(const CKTLEncChSetObj* set) const {
    return chsets::GetNumChInPrevHierChSet(m_Config.m_ChSetObjs, set);
}

int CKTLEncTimeDProc::GetPrevHierChSetIndex(const CKTLEncChSetObj* set) const {
    return chsets::GetPrevHierChSetIndex(m_Config.m_ChSetObjs, set);
}

int CKTLEncTimeDProc::GetHighHierChSetWithESDownMix() const {
    return chsets::GetHighHierChSetWithESDownMix(m_Config.m_ChSetObjs);
}

int CKTLEncTimeDProc::GetChIndexFromChSet(const CKTLEncChSetObj* set, int n) const {
    return chsets::GetChIndexFromChSet(m_Config.m_ChSetObjs, set, n);
}

void CKTLEncTimeDProc::CreateChMask(int, int, int, int) {
    m_Config.kERROR("CKTLEncTimeDProc::CreateChMask should not call here");
}

// The code after the error call relies on that call not returning: otherwise set 0 and channel 0
// would be read for an unknown mask.
CSampleBin<int>* CKTLEncTimeDProc::GetDataIn(unsigned mask) {
    unsigned ch = 0, set = 0;
    if (!GetChSetChIndexByChMask(mask, ch, set)) m_Config.kERROR("Channel is not specified");
    CKTLEncChSetObj* s = m_Config.m_ChSetObjs[set];
    // Called for its effect on the set; the bin handed back is taken from the channel list.
    s->GetDataIn(*this, ch);
    return s->m_Channels[ch];
}

CSampleBin<int>* CKTLEncTimeDProc::GetDataInByChIndex(unsigned index) {
    int inSet = 0;
    const int s = m_Config.GetObjectByChIndex(int(index), inSet);
    // The negative set number has to be tested first, as the second operand indexes with it. A
    // null from the set counts as a missing channel too.
    if (s < 0 || m_Config.m_ChSetObjs[size_t(s)]->GetDataIn(*this, unsigned(inSet)) == nullptr)
        m_Config.kERROR("Channel index %d is not specified in configuration", int(index));
    return m_Config.m_ChSetObjs[size_t(s)]->m_Channels[size_t(inSet)];
}

CSampleBin<int>* CKTLEncTimeDProc::GetDataIn(std::string& label) {
    // Splits at the last dot, so "A.B.L" is channel L of set A.B. Without a dot the text serves as
    // both names: "C" means channel C of a set called C. A dot at either end leaves one half empty
    // and is an error.
    const size_t dot = label.rfind('.');
    const std::string setName = dot == std::string::npos ? label : label.substr(0, dot);
    const std::string chName = dot == std::string::npos ? label : label.substr(dot + 1);
    if (label.empty() || setName.empty() || chName.empty()) m_Config.kERROR("Label is badly formed");
    for (CKTLEncChSetObj* s : m_Config.m_ChSetObjs) {
        if (s->m_sObjName != setName) continue;
        for (CSampleBin<int>* b : s->m_Channels)
            if (b->m_sLabel == chName) {
                s->GetDataIn(*this, chName);
                return b;
            }
        // Only the first set with this name is searched; a later set of the same name is not
        // tried.
        break;
    }
    // An unknown name is a warning and a null result, unlike an unknown mask or index, which is an
    // error. Callers have to test for null.
    m_Config.kWARN("Could not find (%s)\n", label.c_str());
    return nullptr;
}

// Builds "set.channel" texts and then an array of pointers to them, ended by a null pointer. The
// driver owns both, and the next call rebuilds them, so the result must not be kept across calls.
const char** CKTLEncTimeDProc::GetNamesOut() {
    m_NamesOutText.clear();
    for (const CKTLEncChSetObj* s : m_Config.m_ChSetObjs)
        for (const CSampleBin<int>* b : s->m_Channels)
            m_NamesOutText.push_back(s->m_sObjName + "." + b->m_sLabel);
    // Pointers are gathered only after the last text is stored, because a growing vector moves its
    // strings and would leave earlier pointers dangling.
    m_NamesOut.clear();
    for (const std::string& t : m_NamesOutText)
        m_NamesOut.push_back(t.c_str());
    m_NamesOut.push_back(nullptr);
    return m_NamesOut.data();
}

namespace {

// The set that holds a global channel index, or the error naming the index.
CKTLEncChSetObj& SetByIndex(const CKTLEncTimeDProc& d, Config_type& cfg, unsigned index) {
    int inSet = 0;
    const int s = d.m_Config.GetObjectByChIndex(int(index), inSet);
    if (s < 0) cfg.kERROR("Channel index %d is not specified in configuration", int(index));
    return *cfg.m_ChSetObjs[size_t(s)];
}

// The set that holds a mask bit. The reference is into the live configuration, so writing through
// it changes the set for all its channels.
CKTLEncChSetObj& SetByMask(const CKTLEncTimeDProc& d, Config_type& cfg, unsigned mask) {
    unsigned ch = 0, set = 0;
    if (!d.GetChSetChIndexByChMask(mask, ch, set)) cfg.kERROR("Channel is not specified");
    return *cfg.m_ChSetObjs[set];
}

} // namespace

// Success is the only value returned; an unknown index leaves through the error call in
// SetByIndex. The same holds for the other width and rate accessors below.
bool CKTLEncTimeDProc::GetChSetBitsPerSampleByChIndex(unsigned index, unsigned& bits) {
    bits = unsigned(SetByIndex(*this, m_Config, index).m_nBitWidth);
    return true;
}

bool CKTLEncTimeDProc::GetChSetSampleRateByChIndex(unsigned index, unsigned& rate) {
    rate = unsigned(SetByIndex(*this, m_Config, index).m_nFsChSet);
    return true;
}

// The index merely picks the set: the new width applies to every channel in it, not just to the
// one named.
bool CKTLEncTimeDProc::ReInitChSetBitsPerSampleByChIndex(unsigned index, unsigned bits) {
    SetByIndex(*this, m_Config, index).m_nBitWidth = int32_t(bits);
    return true;
}

bool CKTLEncTimeDProc::GetChSetBitsPerSampleByChMask(unsigned mask, unsigned& bits) {
    bits = unsigned(SetByMask(*this, m_Config, mask).m_nBitWidth);
    return true;
}

bool CKTLEncTimeDProc::GetChSetSampleRateByChMask(unsigned mask, unsigned& rate) {
    rate = unsigned(SetByMask(*this, m_Config, mask).m_nFsChSet);
    return true;
}

bool CKTLEncTimeDProc::ReInitChSetBitsPerSampleByChMask(unsigned mask, unsigned bits) {
    SetByMask(*this, m_Config, mask).m_nBitWidth = int32_t(bits);
    return true;
}

// Any channel of the set may be named by the mask; width and rate are then replaced for the set as
// a whole.
bool CKTLEncTimeDProc::ReInitChSetData(unsigned mask, unsigned bits, unsigned rate) {
    CKTLEncChSetObj& s = SetByMask(*this, m_Config, mask);
    s.m_nBitWidth = int32_t(bits);
    if (unsigned(s.m_nFsChSet) != rate) s.m_nFsChSet = int32_t(rate);
    return true;
}

// The result is the number of sets visited, not a success flag, and is 0 for an empty
// configuration.
int CKTLEncTimeDProc::SetFrmSize(int samples) {
    for (CKTLEncChSetObj* s : m_Config.m_ChSetObjs)
        s->SetFrmSizeInObj(samples);
    return int(m_Config.m_ChSetObjs.size());
}

int CKTLEncTimeDProc::ChangeBufferSize(float seconds) {
    for (CKTLEncChSetObj* s : m_Config.m_ChSetObjs)
        s->ChangeBufferSize(seconds);
    return int(m_Config.m_ChSetObjs.size());
}
