// List and membership operations, code conversions and the query dispatch by destination.
#include "jni/encchoices/internal/EncChoices.h"

#include "jni/encchoices/internal/ChoiceCodes.h"
#include "jni/encchoices/internal/DestinationRules.h"

using namespace encchoices;

namespace {

int g7xFilter = 0; // the 7.x filter flag

// Number of excluded codes that may be read from f: its count clamped to 0-17.
int exclusionCount(const ChoiceFilter& f) {
    if (f.v[2] < 0) return 0;
    return f.v[2] > kMaxExcludedCodes ? kMaxExcludedCodes : f.v[2];
}

bool excluded(int nCode, const ChoiceFilter& f) {
    const int n = exclusionCount(f);
    for (int i = 0; i < n; ++i)
        if (f.v[3 + i] == nCode) return true;
    return false;
}

// One destination's rule for one setting: the selection with codes, the output list and count.
using Rule = int (*)(const int* pSel, int* pValues, int* pCount);

// Rules by destination code; entry 0 is never reached.
struct RuleSet {
    Rule streamTypes, sampleRates, chLayouts, bitRates;
};
constexpr RuleSet kRules[] = {
    {nullptr, nullptr, nullptr, nullptr},
    {getStreamTypesBD, getSampleRatesBD, getChLayoutsBD, getBitRatesBD},
    {getStreamTypesBD, getSampleRatesBD, getChLayoutsBD, getBitRatesBD},
    {getStreamTypesDVD, getSampleRatesDVD, getChLayoutsDVD, getBitRatesDVD},
    {getStreamTypesKTLMusicDisc, getSampleRatesKTLMusicDisc, getChLayoutsKTLMusicDisc,
     getBitRatesKTLMusicDisc},
    {getStreamTypesDECE, getSampleRatesDECE, getChLayoutsDECE, getBitRatesDECE},
};

bool knownDestination(const int* pSel) {
    return pSel[kSelDest] >= kDestBD && pSel[kSelDest] <= kDestDECE;
}

// Turns the selection's sample rate and bit rate into codes and back around a query.
struct SelectionCodes {
    explicit SelectionCodes(int* pSel) : sel(pSel) {
        sampleRate2enum(&sel[kSelSampleRate]);
        bitRate2enum(&sel[kSelBitRate]);
    }
    ~SelectionCodes() {
        enum2sampleRate(&sel[kSelSampleRate]);
        enum2bitRate(&sel[kSelBitRate]);
    }
    SelectionCodes(const SelectionCodes&) = delete;
    SelectionCodes& operator=(const SelectionCodes&) = delete;
    int* sel;
};

// Runs one destination rule on the coded selection; Convert turns the listed codes into values.
int query(Rule RuleSet::*setting, int (*convert)(int*), int* pSel, int* pValues, int* pCount) {
    if (!knownDestination(pSel)) return 1;
    SelectionCodes coded(pSel);
    const int result = (kRules[pSel[kSelDest]].*setting)(pSel, pValues, pCount);
    if (result == 0 && convert != nullptr)
        for (int i = 0; i < *pCount; ++i)
            convert(&pValues[i]);
    return result;
}

} // namespace

int filter(ChoiceFilter f, int* pValues, int* pCount) {
    const int lowest = f.v[0] < 0 ? 0 : f.v[0];
    const int highest = f.v[1] > kChoiceListRoom - 1 ? kChoiceListRoom - 1 : f.v[1];
    int n = 0;
    for (int code = lowest; code <= highest; ++code)
        if (!excluded(code, f)) pValues[n++] = code;
    *pCount = n;
    return 0;
}

int inBand(int nCode, ChoiceFilter f) {
    return nCode >= f.v[0] && nCode <= f.v[1] && !excluded(nCode, f) ? 1 : 0;
}

int sampleRate2enum(int* p) {
    return *p = sampleRateCode(*p);
}
int bitRate2enum(int* p) {
    return *p = bitRateCode(*p);
}

int enum2sampleRate(int* p) {
    return *p = (*p > 0 && *p < kSampleRateCodes) ? kSampleRateHz[*p] : 0;
}
int enum2bitRate(int* p) {
    return *p = (*p > 0 && *p < kBitRateCodes) ? kBitRateKbps[*p] : 0;
}

int EncChoices_GetDestFormats(int* pSel, int* pValues, int* pCount) {
    SelectionCodes coded(pSel);
    return filter(codeRange(kDestBD, kDestDECE), pValues, pCount);
}

int EncChoices_GetStreamTypes(int* pSel, int* pValues, int* pCount) {
    return query(&RuleSet::streamTypes, nullptr, pSel, pValues, pCount);
}
int EncChoices_GetSampleRates(int* pSel, int* pValues, int* pCount) {
    return query(&RuleSet::sampleRates, enum2sampleRate, pSel, pValues, pCount);
}
int EncChoices_GetChLayouts(int* pSel, int* pValues, int* pCount) {
    return query(&RuleSet::chLayouts, nullptr, pSel, pValues, pCount);
}
int EncChoices_GetBitRates(int* pSel, int* pValues, int* pCount) {
    return query(&RuleSet::bitRates, enum2bitRate, pSel, pValues, pCount);
}

void EncChoices_Filter7xChLayouts(int bOn) {
    g7xFilter = bOn;
}
int filter7xChLayoutsEnabled() {
    return g7xFilter;
}
