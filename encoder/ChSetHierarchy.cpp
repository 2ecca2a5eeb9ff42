// Channel-set hierarchy queries (see ChSetHierarchy.h).
#include "encoder/internal/ChSetHierarchy.h"

#include "encoder/internal/KTLEncChSetObj.h"

namespace chsets {

// Counts the channels of hierarchical sets standing before the given one. A set that is not in the
// list never stops the loop, so the total then covers the whole list.
int GetNumChInPrevHierChSet(const SetList& sets, const CKTLEncChSetObj* set) {
    if (set == nullptr || set->GetPrimaryChSetFlag()) return 0;
    int n = 0;
    for (const CKTLEncChSetObj* s : sets) {
        if (s == set) break;
        if (s->GetHierChSetFlag()) n += int(s->m_nNumCh);
    }
    return n;
}

// A primary set past the front gets 0 whatever the flags in between; otherwise the nearest
// hierarchical set before it wins.
int GetPrevHierChSetIndex(const SetList& sets, const CKTLEncChSetObj* set) {
    if (sets.empty() || sets[0] == set) return -1;
    if (set != nullptr && set->GetPrimaryChSetFlag()) return 0;
    int last = -1;
    for (size_t s = 0; s < sets.size() && sets[s] != set; ++s)
        if (sets[s]->GetHierChSetFlag()) last = int(s);
    return last;
}

int GetHighHierChSetWithESDownMix(const SetList& sets) {
    for (int s = int(sets.size()) - 1; s >= 1; --s) {
        const CKTLEncChSetObj& set = *sets[size_t(s)];
        // A primary set ends the search, so sets before it are not considered.
        if (set.GetPrimaryChSetFlag()) break;
        if (set.GetHierChSetFlag() && set.GetDownMixFlag() && set.GetDownMixEmbeddedFlag()) return s;
    }
    return -1;
}

int GetChIndexFromChSet(const SetList& sets, const CKTLEncChSetObj* set, int n) {
    if (set == nullptr || n < 0 || n >= int(set->m_nNumCh)) return -1;
    int first = 0;
    for (const CKTLEncChSetObj* s : sets) {
        // With sets of 6 and 2 channels, n = 1 in the second gives 6 + 1 = 7.
        if (s == set) return first + n;
        first += int(s->m_nNumCh);
    }
    return -1;
}

} // namespace chsets
