// The current encoder-settings selection of the front end and the five lists of allowed values
// computed from it (internal to libEncChoices; process-wide, not reentrant, no locking).
//
// The selection changes one setting at a time; each change recomputes the lists in order
// (destinations, stream types, sample rates, layouts, bit rates) and replaces every setting that
// is no longer allowed before the next list is computed.
#pragma once

#include "jni/encchoices/internal/EncChoices.h"

namespace encchoices {

// One list of allowed values: codes, except sample rates in Hz and bit rates in kbps.
struct ChoiceList {
    int values[kChoiceListRoom];
    int count; // 0 until the first refresh
};

struct SettingsState {
    int encConfig[kSelFields];    // destination, stream type, rate (Hz), layout, bit rate (kbps)
    ChoiceList lists[kSelFields]; // destFormatTbl, streamTypeTbl, sampleRateTbl, chLayoutTbl, bitRateTbl
};

// The process-wide state: at load the selection is 1, 6, 48000, 31, 1509 and the lists are empty.
SettingsState& settingsState();

// Recomputes the five lists and replaces settings that are not allowed (encConfigRefresh).
void encConfigRefresh();
// Sets one setting (DVD as destination also sets stream type 2), then refreshes.
void setEncConfigValue(SelectionField field, int value);
// Selection DVD, stream type 2, 48000 Hz, layout 19, 1509 kbps with destinations 1-5; refresh.
void initEncConfig();
// Sets the 7.x filter flag, then refreshes.
void setFilter7x(int bOn);

} // namespace encchoices
