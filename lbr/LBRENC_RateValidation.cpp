// The rate tables of the three delivery targets and the check against them.
#include "lbr/LBRENC_RateValidation.h"

#include <cstdarg>
#include <cstdio>

// A rate's position here is the index into the middle dimension of gHDDVDBitRates, so both tables
// must keep the same order.
const uint32_t gHDDVDSampleRates[5] = {12000, 22050, 24000, 44100, 48000};

// Only the mono and stereo rows are filled. Places left out of the braces become 0, which the
// readers take as unused. Stereo at 44100 Hz is [2][3] and admits 64000, 96000, 128000 and 192000.
const uint32_t gHDDVDBitRates[kLbrRateRows][5][5] = {
    {},
    {{24000, 32000}, {32000, 48000}, {32000, 48000}, {48000, 64000, 96000}, {48000, 64000, 96000}},
    {{48000, 64000},
     {48000, 64000, 96000},
     {48000, 64000, 96000},
     {64000, 96000, 128000, 192000},
     {64000, 96000, 128000, 192000}},
    {},
    {},
    {},
    {},
};

const uint32_t gBluRaySampleRates[1] = {48000};

const uint32_t gBluRayBitRates[kLbrRateRows][6] = {
    {},
    {48000, 64000, 96000},
    {64000, 96000, 128000, 192000},
    {96000, 144000, 192000},
    {128000, 192000, 256000},
    {192000, 256000},
    {192000, 256000},
};

const uint32_t gBroadcastSampleRates[1] = {48000};

const uint32_t gBroadcastBitRates[kLbrRateRows][8] = {
    {},
    {60000, 64000, 80000, 96000, 112000, 128000, 160000, 192000},
    {120000, 128000, 160000, 192000, 224000, 256000, 320000, 384000},
    {120000, 128000, 160000, 192000, 224000, 256000, 320000, 384000},
    {256000, 320000, 384000, 448000},
    {256000, 320000, 384000, 448000},
    {256000, 320000, 384000, 448000},
};

namespace {

void Append(std::string& text, const char* format, ...) __attribute__((format(printf, 2, 3)));
void Append(std::string& text, const char* format, ...) {
    char line[256];
    va_list args;
    va_start(args, format);
    // vsnprintf cuts the piece at 255 characters and still terminates it, so an overlong message
    // loses its tail instead of overrunning the buffer.
    std::vsnprintf(line, sizeof line, format, args);
    va_end(args);
    text += line;
}

// One target's tables: its sample rates and, per channel count and rate index, a row of places.
struct TargetRates {
    const char* name;
    const uint32_t* sampleRates;
    int rateCount;
    // Length of the row that row() returns. The pointer carries no size, so this must equal the
    // last dimension of the target's bit-rate table.
    int places;
    // The row for (channels, rate index); null beyond the table's channel counts.
    const uint32_t* (*row)(unsigned channels, int rateIndex);
};

// The channel count is bounded here but rateIndex is not, so it must come from a successful
// SampleRateIndex.
const uint32_t* HDDVDRow(unsigned channels, int rateIndex) {
    return channels < kLbrRateRows ? gHDDVDBitRates[channels][rateIndex] : nullptr;
}
const uint32_t* BluRayRow(unsigned channels, int) {
    return channels < kLbrRateRows ? gBluRayBitRates[channels] : nullptr;
}
const uint32_t* BroadcastRow(unsigned channels, int) {
    return channels < kLbrRateRows ? gBroadcastBitRates[channels] : nullptr;
}

// Ordered by target constant, because ValidateRates indexes with target - 1: target 1 takes entry
// 0, target 3 takes entry 2.
const TargetRates kTargets[3] = {
    {"HD DVD", gHDDVDSampleRates, 5, 5, HDDVDRow},
    {"Blu-Ray", gBluRaySampleRates, 1, 6, BluRayRow},
    {"Broadcast", gBroadcastSampleRates, 1, 8, BroadcastRow},
};

int SampleRateIndex(const TargetRates& t, uint32_t rate) {
    for (int i = 0; i < t.rateCount; ++i)
        if (t.sampleRates[i] == rate) return i;
    return -1;
}

void ReportSampleRate(const TargetRates& t, uint32_t rate, std::string& text) {
    Append(text, "\n*** An input file has an unsupported %lu Hz sample rate.",
           static_cast<unsigned long>(rate));
    text += "\n*** Supported sample rates: ";
    for (int i = 0; i < t.rateCount; ++i)
        Append(text, "%s%lu Hz", i == 0 ? "" : ", ", static_cast<unsigned long>(t.sampleRates[i]));
    text += "\n";
}

// A null row, from more than six channels, still gives a complete message, with an empty list of
// rates. The requested rate is shown in whole kbits (64500 prints as 64), the admitted ones in
// bits.
void ReportBitRate(const TargetRates& t, const LbrEncParams& p, const uint32_t* row, std::string& text) {
    Append(text, "\n*** You have requested a %lu kbits/sec bit rate,\n",
           static_cast<unsigned long>(p.bitRateA / 1000));
    Append(text, "*** which is not supported with %lu Hz sample rates\n",
           static_cast<unsigned long>(p.sampleRate));
    Append(text, "*** for %u channel encoding ", static_cast<unsigned>(p.channels));
    Append(text, "in recording for %s\n", t.name);
    // The table pointer identifies the target. The HD DVD rows above two channels are empty, so
    // the message ends here rather than with a list that has no entries.
    if (t.sampleRates == gHDDVDSampleRates && p.channels > 2) {
        text += "\n*** Only mono and stereo recording supported for HD DVD in this version:\n";
        return;
    }
    Append(text, "\n*** Supported bit rates for %lu Hz sample rate:\n*** ",
           static_cast<unsigned long>(p.sampleRate));
    bool first = true;
    for (int i = 0; row != nullptr && i < t.places; ++i) {
        if (row[i] == 0) continue;
        Append(text, "%s%lu", first ? "" : ", ", static_cast<unsigned long>(row[i]));
        first = false;
    }
    text += " bits/second\n";
}

} // namespace

int ValidateRates(const LbrEncParams* params, int target, std::string& text) {
    // Tested before params is looked at, so the internal target passes even with a null record.
    if (target == kLbrTargetInternal) return 0;
    if (target < kLbrTargetHDDVD || target > kLbrTargetBroadcast || params == nullptr) {
        Append(text, "Illegal recording mode %d in rate validation.\n", target);
        return -6;
    }
    const TargetRates& t = kTargets[target - 1];
    const int rateIndex = SampleRateIndex(t, params->sampleRate);
    // The lookup has to succeed before a row is fetched, since -1 would index outside the bit-rate
    // table.
    if (rateIndex < 0) {
        ReportSampleRate(t, params->sampleRate, text);
        return -5;
    }
    const uint32_t* row = t.row(params->channels, rateIndex);
    // Spare zeros are passed over, so a requested bit rate of 0 is refused. Blu-ray with 2
    // channels at 48000 Hz accepts 192000 at the fourth place, while 256000 matches none of the
    // six and ends in -6.
    for (int i = 0; row != nullptr && i < t.places; ++i)
        if (row[i] != 0 && row[i] == params->bitRateA) return 0;
    ReportBitRate(t, *params, row, text);
    return -6;
}
