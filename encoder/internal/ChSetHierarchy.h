// The channel-set hierarchy queries over an encode's list of channel sets, in one place for the
// lossless encoder, the driver and the lossy core's extended-surround down-mix.
//
// A hierarchical set builds on the sets before it: its embedded down-mix goes into the channels
// of the hierarchical sets before it. Indices count sets in list order from 0; channel indices
// count the channels of all sets in list order.
#pragma once

#include <vector>

class CKTLEncChSetObj;

namespace chsets {

using SetList = std::vector<CKTLEncChSetObj*>;

// The channels of the hierarchical sets before set: 0 for a primary set, the first set or an
// empty list.
int GetNumChInPrevHierChSet(const SetList& sets, const CKTLEncChSetObj* set);
// -1 for an empty list or the first set; 0 for a primary set; else the index of the last
// hierarchical set before it (-1 when none).
int GetPrevHierChSetIndex(const SetList& sets, const CKTLEncChSetObj* set);
// From the last set back to set 1, stopping at a primary set: the first set that is
// hierarchical with a down-mix that is embedded; -1 when none.
int GetHighHierChSetWithESDownMix(const SetList& sets);
// Global index of channel n of set: n plus the channels of the sets before it; -1 when set is
// null, n is not one of its channels, or set is not in the list.
int GetChIndexFromChSet(const SetList& sets, const CKTLEncChSetObj* set, int n);

} // namespace chsets
