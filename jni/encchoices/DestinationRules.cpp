// Per-destination rules: which stream types, sample rates, layouts and bit rates each
// destination format allows, given the rest of the selection.
//
// Every list is a constant ChoiceFilter built at compile time from the plain values it allows
// (rates in Hz, bit rates in kbps); a rule picks one and lists it, so no rule changes state.
#include "jni/encchoices/internal/DestinationRules.h"

#include "jni/encchoices/internal/ChoiceCodes.h"
#include "jni/encchoices/internal/EncChoices.h"

using namespace encchoices;

namespace {

// Lets a stream type code index the tables directly, without subtracting 1.
constexpr int kStreamTypes = 7; // stream type codes 1-6, index 0 unused

// A rule's answer: a list, or the code that rejects the selection.
struct Choice {
    // When this is not 0 the filter is empty and answer() never reads it.
    int result; // 0 list f; 2, 3 or 4 rejected
    ChoiceFilter f;
};
constexpr Choice allow(ChoiceFilter f) {
    return {0, f};
}
// The three codes tell which setting rules the query out: 2 the stream type, 3 the sample rate, 4
// the channel layout.
constexpr Choice kNoStreamType = {2, {}};
constexpr Choice kNoSampleRate = {3, {}};
constexpr Choice kNoChLayout = {4, {}};

// A rejection returns before the outputs are touched, so pValues and pCount hold nothing new
// unless the result is 0.
int answer(const Choice& c, int* pValues, int* pCount) {
    if (c.result != 0) return c.result;
    return filter(c.f, pValues, pCount);
}

// The returned reference points at a table entry or at kNoStreamType, both of static storage, so
// it stays valid after the call. Types outside 1-6 never reach the index.
const Choice& byStreamType(const Choice (&table)[kStreamTypes], const int* pSel) {
    const int type = pSel[kSelStreamType];
    return type > 0 && type < kStreamTypes ? table[type] : kNoStreamType;
}

// Rules run on a selection whose rates query() has already turned into codes, so they must compare
// with these constants; a comparison with plain 48000 would not match.
constexpr int k48000 = sampleRateCode(48000);
constexpr int k88200 = sampleRateCode(88200);
constexpr int k96000 = sampleRateCode(96000);
constexpr int k192000 = sampleRateCode(192000);

// ---- Sample rates, by stream type ----

constexpr Choice kRatesBD[kStreamTypes] = {
    kNoStreamType,
    allow(rates({48000})),
    allow(rates({48000})),
    allow(rates({96000})),
    allow(rates({48000})),
    allow(rates({48000, 96000})),
    allow(rates({48000, 96000, 192000})),
};
constexpr Choice kRatesDVD[kStreamTypes] = {
    kNoStreamType,         kNoStreamType, allow(rates({48000})), allow(rates({96000})),
    allow(rates({48000})), kNoStreamType, kNoStreamType,
};
constexpr Choice kRatesMusicDisc[kStreamTypes] = {
    kNoStreamType, kNoStreamType, allow(rates({44100, 88200})), kNoStreamType, allow(rates({44100})),
    kNoStreamType, kNoStreamType,
};
constexpr Choice kRatesDECE[kStreamTypes] = {
    kNoStreamType,         allow(rates({48000})),        allow(rates({48000})),        allow(rates({96000})),
    allow(rates({48000})), allow(rates({48000, 96000})), allow(rates({48000, 96000})),
};

// ---- Channel layouts ----

constexpr ChoiceFilter kLbrLayouts = codeRange(1, 3);
// Layout 8, the 2.1 Lt/Rt one, is left out of every list that spans it. The low-bit-rate layouts
// 1-3 appear only in kLbrLayouts.
constexpr ChoiceFilter k2chTo5ch = excluding(codeRange(6, 19), {8});        // 6, 7, 9, 10-19
constexpr ChoiceFilter kMonoTo5ch = excluding(codeRange(4, 19), {8});       // 4-7, 9, 10-19
constexpr ChoiceFilter kCTo6chMatrix = excluding(codeRange(4, 21), {5, 8}); // 4, 6, 7, 9, 10-21
constexpr ChoiceFilter kMonoTo6chMatrix = excluding(codeRange(4, 21), {8}); // 4-7, 9, 10-21
constexpr ChoiceFilter kEsLayouts = codeRange(20, 23);
constexpr ChoiceFilter k3chTo7ch = codeRange(10, 31);
constexpr ChoiceFilter k2chTo7ch = excluding(codeRange(6, 31), {8});  // 6, 7, 9, 10-31
constexpr ChoiceFilter kCTo7ch = excluding(codeRange(4, 31), {5, 8}); // 4, 6, 7, 9, 10-31
constexpr ChoiceFilter k2chOnly = codes({6, 7, 9});

// A layout list of stream type 5 or 6, whole and as the 7.x filter flag leaves it (without the
// 7.x layouts 24-27, 29 and 30; 28 and 31 stay).
struct Layouts7x {
    ChoiceFilter all, filtered;
};
// For the range 10-31 the filtered form keeps 10-23, 28 and 31.
constexpr Layouts7x with7x(ChoiceFilter f) {
    return {f, excluding(f, {24, 25, 26, 27, 29, 30})};
}
constexpr Layouts7x kType5At48k = with7x(k3chTo7ch);
constexpr Layouts7x kType5Other = with7x(k2chTo7ch);
// This list already stops at layout 19, so the flag makes no difference to it; the pair exists so
// that list7x() can treat both cases alike.
constexpr Layouts7x kType6At192k = with7x(k2chTo5ch);
constexpr Layouts7x kType6Other = with7x(kCTo7ch);

// The flag is read on each call, so a change shows up in the next query without any list being
// rebuilt.
int list7x(const Layouts7x& l, int* pValues, int* pCount) {
    return filter(filter7xChLayoutsEnabled() ? l.filtered : l.all, pValues, pCount);
}

// Stream types 1-5 as Blu-ray and DECE list them; stream type 6 differs between the two.
int chLayoutsBDOrDECE(const int* pSel, int* pValues, int* pCount) {
    const int rate = pSel[kSelSampleRate];
    switch (pSel[kSelStreamType]) {
    case 1:
        return filter(kLbrLayouts, pValues, pCount);
    case 2:
        return filter(k2chTo5ch, pValues, pCount);
    case 3:
        return filter(kCTo6chMatrix, pValues, pCount);
    case 4:
        return filter(kEsLayouts, pValues, pCount);
    case 5:
        // At 48 kHz the list starts at the 3-channel layouts. This agrees with kExtendedAt48k,
        // which rejects the 2-channel group at that rate; the two must be changed together.
        return list7x(rate == k48000 ? kType5At48k : kType5Other, pValues, pCount);
    default:
        // Type 6 would also end here, so both callers handle it before they call.
        return 2;
    }
}

// ---- Bit rates ----

// Channel count of a layout as the bit-rate tables group them: 2 for 6, 7, 9; 3 for 10-13;
// 4 for 14-17; 5 for 18-21; 6 for 22-23; 7 for 24-31; 0 for the others.
int channelGroup(int layout) {
    if (layout == 6 || layout == 7 || layout == 9) return 2;
    // LFE does not count: layout 13 (3.1) is group 3 and 19 (5.1) is group 5. The matrix ES
    // layouts 20 and 21 are grouped with 5 channels, the discrete ones 22 and 23 with 6.
    if (layout >= 10 && layout <= 31)
        return layout <= 13 ? 3 : layout <= 17 ? 4 : layout <= 21 ? 5 : layout <= 23 ? 6 : 7;
    return 0;
}
// The tables below are indexed with channelGroup() unchecked, so they need an entry for each value
// it can return.
constexpr int kGroups = 8; // channel groups 0-7

// The lists are spelled out because they are not unbroken runs of the known bit rates: this one
// skips 256, 754 and 1234, which other lists use.
constexpr ChoiceFilter kFrom255 = kbps({255, 318, 384, 447, 510, 639, 768, 960, 1152, 1344, 1509});
constexpr ChoiceFilter kFrom384 = kbps({384, 447, 510, 639, 768, 960, 1152, 1344, 1509});
constexpr ChoiceFilter kFrom510 = kbps({510, 639, 768, 960, 1152, 1344, 1509});
constexpr ChoiceFilter kFrom768 = kbps({768, 960, 1152, 1344, 1509});
constexpr ChoiceFilter kFrom960 = kbps({960, 1152, 1344, 1509});
constexpr ChoiceFilter kFrom1344 = kbps({1344, 1509});
constexpr ChoiceFilter kOnly1509 = kbps({1509});
constexpr ChoiceFilter kMonoLossless = kbps({192, 255, 318, 384, 447, 510, 639, 768});
// Zero is a real entry here. filter() accepts code 0 as its lowest code, and enum2bitRate() gives
// 0 back for it.
constexpr ChoiceFilter kZeroFrom255 = kbps({0, 255, 318, 384, 447, 510, 639, 768, 960, 1152, 1344, 1509});
constexpr ChoiceFilter kZeroFrom768 = kbps({0, 768, 960, 1152, 1344, 1509});

// Stream type 2 (core) at 48 kHz, by channel group.
constexpr Choice kCoreByGroup[kGroups] = {
    kNoChLayout,     kNoChLayout,     allow(kFrom255), allow(kFrom384),
    allow(kFrom510), allow(kFrom768), kNoChLayout,     kNoChLayout,
};
// Stream type 3 (core with 96 kHz extension) at 96 kHz, by channel group (layouts 4 and 5 apart).
constexpr Choice kCore96ByGroup[kGroups] = {
    kNoChLayout,      kNoChLayout,      allow(kFrom768),  allow(kFrom960),
    allow(kFrom1344), allow(kOnly1509), allow(kOnly1509), kNoChLayout,
};
// Stream type 5 (core with lossy extensions), by channel group.
constexpr Choice kExtendedAt48k[kGroups] = {
    kNoChLayout,
    kNoChLayout,
    kNoSampleRate,
    allow(kbps({2046, 2304})),
    allow(kbps({2046, 2304, 2559, 2814, 3018})),
    allow(kbps({2046, 2304, 2559, 2814, 3018, 3456, 3840})),
    allow(kbps({2046, 2304, 2559, 2814, 3018, 3456, 3840, 4224, 4608})),
    allow(kbps({2046, 2304, 2559, 2814, 3018, 3456, 3840, 4224, 4608, 4992, 5376})),
};
// Groups 4 to 6 share one list, while the 7-channel group starts higher, at 2559, and is the only
// one to reach 5760.
constexpr Choice kExtendedAt96k[kGroups] = {
    kNoChLayout,
    kNoChLayout,
    allow(kbps({2046})),
    allow(kbps({2046, 2304, 2559, 2814, 3018})),
    allow(kbps({2046, 2304, 2559, 2814, 3018, 3456, 3840, 4224})),
    allow(kbps({2046, 2304, 2559, 2814, 3018, 3456, 3840, 4224})),
    allow(kbps({2046, 2304, 2559, 2814, 3018, 3456, 3840, 4224})),
    allow(kbps({2559, 2814, 3018, 3456, 3840, 4224, 4608, 4992, 5376, 5760})),
};

// Low-bit-rate stream (type 1) by layout 1-3.
constexpr ChoiceFilter kLowrateBD[4] = {{}, kbps({48, 64, 96}), kbps({64, 96, 128, 192}), kbps({192, 256})};
// Entry 0 is a placeholder so that the layout code indexes directly. Compared with Blu-ray, mono
// gains 128, stereo gains 256 and 5.1 gains 318 to 510 but not 256.
constexpr ChoiceFilter kLowrateDECE[4] = {
    {}, kbps({48, 64, 96, 128}), kbps({64, 96, 128, 192, 256}), kbps({192, 256, 318, 384, 447, 510})};

// Lossless stream (type 6): Blu-ray and DECE lists by channel group; DECE also offers 0
// (no core bit rate) for 2.0 (layouts 6 and 7), 5.x (18, 19) and 7.x layouts.
constexpr Choice kLosslessByGroup[kGroups] = {
    kNoChLayout,     kNoChLayout,     allow(kFrom255), allow(kFrom384),
    allow(kFrom510), allow(kFrom768), allow(kFrom768), allow(kFrom768),
};

int bitRatesLowrate(const ChoiceFilter (&byLayout)[4], const int* pSel, int* pValues, int* pCount) {
    const int layout = pSel[kSelChLayout];
    // This check keeps the index inside the four entries. The sample rate plays no part in the
    // low-bit-rate lists.
    if (layout < 1 || layout > 3) return 4;
    return filter(byLayout[layout], pValues, pCount);
}

int bitRatesCore(const int* pSel, int* pValues, int* pCount) {
    // The rate is tested before the layout, so layout 24 at 96 kHz is answered with 3, not 4.
    if (pSel[kSelSampleRate] != k48000) return 3;
    return answer(kCoreByGroup[channelGroup(pSel[kSelChLayout])], pValues, pCount);
}

int bitRatesCore96(const int* pSel, int* pValues, int* pCount) {
    if (pSel[kSelSampleRate] != k96000) return 3;
    const int layout = pSel[kSelChLayout];
    // channelGroup() puts layouts 4 and 5 in group 0, which the table rejects, so they have to be
    // answered before the lookup.
    if (layout == 4 || layout == 5) return filter(kFrom384, pValues, pCount);
    return answer(kCore96ByGroup[channelGroup(layout)], pValues, pCount);
}

int bitRatesCoreES(const int* pSel, int* pValues, int* pCount) {
    const int layout = pSel[kSelChLayout];
    // Here the layout is tested first: layout 19 at 44.1 kHz gives 4. The four ES layouts share
    // one list, so no group table is needed.
    if (layout < 20 || layout > 23) return 4;
    if (pSel[kSelSampleRate] != k48000) return 3;
    return filter(kFrom768, pValues, pCount);
}

int bitRatesExtended(const int* pSel, int* pValues, int* pCount) {
    const int group = channelGroup(pSel[kSelChLayout]);
    if (group == 0) return 4;
    const int rate = pSel[kSelSampleRate];
    if (rate != k48000 && rate != k96000) return 3;
    // Layout 19 is group 5, so at 48 kHz the list runs from 2046 to 3840. Layout 7 is group 2,
    // which gives 3 at 48 kHz and the single rate 2046 at 96 kHz.
    return answer((rate == k48000 ? kExtendedAt48k : kExtendedAt96k)[group], pValues, pCount);
}

int bitRatesLossless(bool bDECE, const int* pSel, int* pValues, int* pCount) {
    const int layout = pSel[kSelChLayout];
    // Comes first for both destinations because the group table would reject these layouts; it
    // also means DECE offers no 0 for them.
    if (layout == 4 || layout == 5) return filter(kMonoLossless, pValues, pCount);
    if (bDECE) {
        if (layout == 6 || layout == 7) return filter(kZeroFrom255, pValues, pCount);
        if (layout == 18 || layout == 19 || (layout >= 24 && layout <= 31))
            return filter(kZeroFrom768, pValues, pCount);
    }
    // Takes all remaining layouts, for DECE too. Layout 19 on Blu-ray is group 5 and lists 768 to
    // 1509, while DECE has already returned the same rates with 0 in front. Layouts 1-3 and 8 fall
    // in group 0 and give 4.
    return answer(kLosslessByGroup[channelGroup(layout)], pValues, pCount);
}

int bitRatesBDOrDECE(bool bDECE, const int* pSel, int* pValues, int* pCount) {
    switch (pSel[kSelStreamType]) {
    case 1:
        return bitRatesLowrate(bDECE ? kLowrateDECE : kLowrateBD, pSel, pValues, pCount);
    case 2:
        return bitRatesCore(pSel, pValues, pCount);
    case 3:
        return bitRatesCore96(pSel, pValues, pCount);
    case 4:
        return bitRatesCoreES(pSel, pValues, pCount);
    case 5:
        return bitRatesExtended(pSel, pValues, pCount);
    case 6:
        return bitRatesLossless(bDECE, pSel, pValues, pCount);
    default:
        return 2;
    }
}

} // namespace

// ---- Blu-ray primary (1) and secondary (2) ----

int getStreamTypesBD(const int* pSel, int* pValues, int* pCount) {
    // Secondary audio has the low-bit-rate stream as its single choice, and primary has everything
    // except that stream.
    return filter(pSel[kSelDest] == kDestBDSecondary ? codes({1}) : codeRange(2, 6), pValues, pCount);
}
int getSampleRatesBD(const int* pSel, int* pValues, int* pCount) {
    // Primary and secondary share this table, which is why it has an entry for type 1 although
    // primary does not offer it.
    return answer(byStreamType(kRatesBD, pSel), pValues, pCount);
}
int getChLayoutsBD(const int* pSel, int* pValues, int* pCount) {
    // At 192 kHz the lossless layouts end at 5.1 (19); at the other rates they go up to 31.
    if (pSel[kSelStreamType] == 6)
        return list7x(pSel[kSelSampleRate] == k192000 ? kType6At192k : kType6Other, pValues, pCount);
    return chLayoutsBDOrDECE(pSel, pValues, pCount);
}
int getBitRatesBD(const int* pSel, int* pValues, int* pCount) {
    return bitRatesBDOrDECE(false, pSel, pValues, pCount);
}

// ---- DVD (3) ----

int getStreamTypesDVD(const int*, int* pValues, int* pCount) {
    return filter(codeRange(2, 4), pValues, pCount);
}
int getSampleRatesDVD(const int* pSel, int* pValues, int* pCount) {
    return answer(byStreamType(kRatesDVD, pSel), pValues, pCount);
}
int getChLayoutsDVD(const int* pSel, int* pValues, int* pCount) {
    switch (pSel[kSelStreamType]) {
    case 2:
        // Unlike the Blu-ray list for this type, DVD also offers the mono layouts 4 and 5.
        return filter(kMonoTo5ch, pValues, pCount);
    case 3:
        return filter(kMonoTo6chMatrix, pValues, pCount);
    case 4:
        return filter(kEsLayouts, pValues, pCount);
    default:
        return 2;
    }
}
int getBitRatesDVD(const int* pSel, int* pValues, int* pCount) {
    // The layout only picks between lists and is not validated, so 2 is the only rejection this
    // rule gives.
    const int layout = pSel[kSelChLayout];
    switch (pSel[kSelStreamType]) {
    case 2:
        return filter(layout == 4 || layout == 5 ? kbps({754}) : kbps({754, 1509}), pValues, pCount);
    case 3:
        // Layout 7 (L, R) gets both rates, but layout 6 (Lt, Rt) gets 1509 alone.
        return filter(layout == 4 || layout == 5 || layout == 7 ? kbps({754, 1509}) : kOnly1509, pValues,
                      pCount);
    case 4:
        return filter(kbps({754, 1509}), pValues, pCount);
    default:
        return 2;
    }
}

// ---- Music disc (4) ----

int getStreamTypesKTLMusicDisc(const int*, int* pValues, int* pCount) {
    return filter(codes({2, 4}), pValues, pCount);
}
int getSampleRatesKTLMusicDisc(const int* pSel, int* pValues, int* pCount) {
    return answer(byStreamType(kRatesMusicDisc, pSel), pValues, pCount);
}
int getChLayoutsKTLMusicDisc(const int* pSel, int* pValues, int* pCount) {
    switch (pSel[kSelStreamType]) {
    case 2:
        // 88.2 kHz is limited to the 2-channel layouts 6, 7 and 9; at 44.1 kHz the list goes up to
        // 5.1.
        return filter(pSel[kSelSampleRate] == k88200 ? k2chOnly : k2chTo5ch, pValues, pCount);
    case 4:
        return filter(kEsLayouts, pValues, pCount);
    default:
        return 2;
    }
}
int getBitRatesKTLMusicDisc(const int*, int* pValues, int* pCount) {
    // The answer is the same single rate for any selection, so this rule never rejects.
    return filter(kbps({1234}), pValues, pCount);
}

// ---- DECE (5) ----

int getStreamTypesDECE(const int*, int* pValues, int* pCount) {
    return filter(codeRange(1, 6), pValues, pCount);
}
int getSampleRatesDECE(const int* pSel, int* pValues, int* pCount) {
    return answer(byStreamType(kRatesDECE, pSel), pValues, pCount);
}
int getChLayoutsDECE(const int* pSel, int* pValues, int* pCount) {
    // No test for 192 kHz is needed as on Blu-ray, because kRatesDECE does not offer that rate.
    if (pSel[kSelStreamType] == 6) return list7x(kType6Other, pValues, pCount);
    return chLayoutsBDOrDECE(pSel, pValues, pCount);
}
int getBitRatesDECE(const int* pSel, int* pValues, int* pCount) {
    return bitRatesBDOrDECE(true, pSel, pValues, pCount);
}
