// Channel queries of the configuration across its channel sets.
#include "encoder/internal/ConfigType.h"
#include "encoder/internal/KTLEncChSetObj.h"

bool Config_type::PrmChSetHasCoreAltSrrdPrmCh() const {
    for (const CKTLEncChSetObj* set : m_ChSetObjs)
        if (set->PrmChSetHasCoreAltSrrdPrmCh(false)) return true;
    return false;
}

bool Config_type::PrmChSetHasCoreAltSrrdCsPrmCh() const {
    for (const CKTLEncChSetObj* set : m_ChSetObjs)
        if (set->PrmChSetHasCoreAltSrrdCsPrmCh(false)) return true;
    return false;
}

// With sets of 6 and 2 channels, ch 7 gives set 1 and inSet 1. A negative or too large ch returns
// -1 and leaves inSet as it was.
int Config_type::GetObjectByChIndex(int ch, int& inSet) const {
    int base = 0;
    for (size_t s = 0; s < m_ChSetObjs.size(); ++s) {
        const int n = static_cast<int>(m_ChSetObjs[s]->m_nNumCh);
        if (ch >= base && ch < base + n) {
            inSet = ch - base;
            return static_cast<int>(s);
        }
        base += n;
    }
    return -1;
}

bool Config_type::GetChMaskForCh(int ch, unsigned int& mask) const {
    int inSet = 0;
    const int s = GetObjectByChIndex(ch, inSet);
    return s >= 0 && m_ChSetObjs[static_cast<size_t>(s)]->GetChMaskForCh(inSet, mask);
}

bool Config_type::GetChIndexFromChMask(unsigned int mask, int& ch, int& set) const {
    int base = 0;
    for (size_t s = 0; s < m_ChSetObjs.size(); ++s) {
        const CKTLEncChSetObj& cs = *m_ChSetObjs[s];
        const uint32_t shared = cs.m_nChMask1 & mask;
        if (cs.GetChMaskEnabledFlag() && shared != 0) {
            // Isolates the lowest set bit: 1100 in binary gives 0100.
            const uint32_t first = shared & (~shared + 1);
            int below = 0;
            // A channel's place in its set is the number of mask bits below its own: with mask
            // 10110 and first 10000, below is 2.
            for (uint32_t b = 1; b < first; b <<= 1)
                if (cs.m_nChMask1 & b) ++below;
            ch = base + below;
            set = static_cast<int>(s);
            return true;
        }
        // Sets without an enabled mask still occupy channel indices, so base moves past them too.
        base += static_cast<int>(cs.m_nNumCh);
    }
    // On a miss only ch is reset; set keeps the caller's value.
    ch = -1;
    return false;
}
