// The selection state and its five-step refresh.
#include "jni/encchoices/internal/SettingsState.h"

namespace encchoices {

namespace {

SettingsState gState = {{kDestBD, 6, 48000, 31, 1509}, {}};

using Query = int (*)(int* pSel, int* pValues, int* pCount);

// One refresh step: the query that lists a setting, and whether a setting that is not in the
// list becomes its first entry (sample rates) or its last (the others).
struct RefreshStep {
    Query query;
    bool takeFirst;
};
constexpr RefreshStep kSteps[kSelFields] = {
    {EncChoices_GetDestFormats, false}, {EncChoices_GetStreamTypes, false}, {EncChoices_GetSampleRates, true},
    {EncChoices_GetChLayouts, false},   {EncChoices_GetBitRates, false},
};

bool listed(const ChoiceList& list, int value) {
    for (int i = 0; i < list.count; ++i)
        if (list.values[i] == value) return true;
    return false;
}

} // namespace

SettingsState& settingsState() {
    return gState;
}

void encConfigRefresh() {
    for (int field = 0; field < kSelFields; ++field) {
        ChoiceList fresh = {};
        // A rejected query ends the refresh and leaves this list and the later ones as they were.
        if (kSteps[field].query(gState.encConfig, fresh.values, &fresh.count) != 0) return;
        gState.lists[field] = fresh;
        int& setting = gState.encConfig[field];
        if (fresh.count > 0 && !listed(fresh, setting))
            setting = kSteps[field].takeFirst ? fresh.values[0] : fresh.values[fresh.count - 1];
    }
}

void setEncConfigValue(SelectionField field, int value) {
    gState.encConfig[field] = value;
    if (field == kSelDest && value == kDestDVD) gState.encConfig[kSelStreamType] = 2;
    encConfigRefresh();
}

void initEncConfig() {
    ChoiceList& dest = gState.lists[kSelDest];
    filter(ChoiceFilter{{kDestBD, kDestDECE, 0}}, dest.values, &dest.count);
    const int dvd[kSelFields] = {kDestDVD, 2, 48000, 19, 1509};
    for (int field = 0; field < kSelFields; ++field)
        gState.encConfig[field] = dvd[field];
    encConfigRefresh();
}

void setFilter7x(int bOn) {
    EncChoices_Filter7xChLayouts(bOn);
    encConfigRefresh();
}

} // namespace encchoices
