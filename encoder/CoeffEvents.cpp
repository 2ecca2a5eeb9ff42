/*
 * Collects timed encoder settings, then searches or prints them. The setters fill m_Current,
 * EventEnd appends a copy of it to m_Events, and the two searches store matching indices in
 * m_Results, one list per event type. The GetSearch methods read those lists, so each answers for
 * the latest search of its type. Events must be added in ascending position, because the searches
 * and Find stop at the first one that lies too late. Time and TCStart convert timecodes when
 * called, so a later change of rate or clock does not alter positions already stored.
 */
#include "encoder/internal/CoeffEvents.h"

#include <cstdlib>
#include <iostream>
#include <utility>

#include "encoder/EncReport.h"

// ---------------------------------------------------------------------------------------------
// Building the current event

void functions::Event(std::string /*name*/) {
    // The timecode outlives the reset, so an event that gets no Time call still carries the
    // previous one; the other fields return to their defaults.
    const std::string timecode = m_Current.m_sTimecode;
    m_Current = event();
    m_Current.m_sTimecode = timecode;
}

void functions::EventEnd(std::string /*name*/) {
    // Stores a copy and leaves m_Current filled, so without a call to Event the next event would
    // inherit these values.
    m_Events.push_back(m_Current);
}

// Works on its own copy of item, so the caller's string keeps the value that GetLastString cuts
// off.
void functions::Time(std::string item) {
    const std::string timecode = GetLastString(item);
    m_Current.m_nuPosition = m_TCmath.TimecodeToSamples(timecode).samples;
    m_Current.m_sTimecode = timecode;
    m_Current.m_bByFrame = false;
}

// The position now holds a frame number instead of a sample count, and m_bByFrame tells the
// searches which. Between Time and FrameIndex the later call wins.
void functions::FrameIndex(unsigned int frame) {
    m_Current.m_nuPosition = frame;
    m_Current.m_bByFrame = true;
}

void functions::Gain(float dB) {
    m_Current.m_rGain = dB;
}

void functions::Gain(std::string item) {
    // atof gives 0 for text that is not a number, so such an item is stored as a gain of 0 without
    // an error.
    m_Current.m_rGain = static_cast<float>(std::atof(GetLastString(item).c_str()));
}

void functions::SetIntValue(int value) {
    m_Current.m_nValue = value;
}

void functions::SetEventType(unsigned int type) {
    m_Current.m_nuType = type;
}

void functions::SetCoeffFlag(bool on) {
    m_Current.m_bCoeff = on;
}

void functions::SetMatrixName(std::string name) {
    m_Current.m_sMatrixName = std::move(name);
}

void functions::SetOutputName(std::string name) {
    m_Current.m_sOutputName = std::move(name);
}

void functions::SetInputName(std::string name) {
    m_Current.m_sInputName = std::move(name);
}

// ---------------------------------------------------------------------------------------------
// Timebase

void functions::TCRate(std::string rate) {
    m_TCmath.SetTimecodeRate(rate);
}

void functions::TCClock(std::string item) {
    m_TCmath.SetTimecodeClock(static_cast<unsigned>(std::atol(GetLastString(item).c_str())));
}

void functions::TCStart(std::string item) {
    // List subtracts this offset when printing; the searches compare the unshifted m_nuPosition.
    m_nuStartOffset = m_TCmath.TimecodeToSamples(GetLastString(item)).samples;
}

bool functions::CheckTimecode(std::string item) {
    return m_TCmath.CheckTimecode(GetLastString(item)) == 0;
}

// ---------------------------------------------------------------------------------------------
// Item values

static bool IsValueSeparator(char c) {
    return c == ' ' || c == '\t' || c == '=';
}

void functions::ChopLastString(std::string& item) {
    size_t n = item.size();
    // Stopping at one character means a string made up only of separators shrinks to a single one,
    // not to empty.
    while (n > 1 && IsValueSeparator(item[n - 1]))
        --n;
    item.resize(n);
}

// Cuts the last value off item and returns it, so repeated calls take values from right to left.
// For "Gain = -3.5" the last separator is at 6, the value is "-3.5" and item is left as "Gain".
std::string functions::GetLastString(std::string& item) {
    ChopLastString(item);
    std::string value;
    size_t cut;
    if (!item.empty() && item.back() == '"') {
        // A quoted value: the text between the last quote and the one before it (or the start).
        const size_t close = item.size() - 1;
        // With close at 0, close - 1 would wrap round and rfind would find the closing quote
        // itself.
        const size_t open = close == 0 ? std::string::npos : item.rfind('"', close - 1);
        const size_t from = open == std::string::npos ? 0 : open + 1;
        value = item.substr(from, close - from);
        // The cut falls on the opening quote, so both quotes leave item along with the text.
        cut = open == std::string::npos ? 0 : open;
    } else {
        const size_t at = item.find_last_of(" \t=");
        cut = at == std::string::npos ? 0 : at + 1;
        value = item.substr(cut);
    }
    item.resize(cut);
    ChopLastString(item);
    return value;
}

// ---------------------------------------------------------------------------------------------
// Searches

int functions::SearchEvents(unsigned long long start, unsigned long long end, unsigned int type) {
    // Types count from 1 and index m_Results as type - 1. A type out of range returns 0 and leaves
    // earlier results alone.
    if (type < 1 || type > KTLEVENT_NUM_TYPES) return 0;
    std::vector<size_t>& found = m_Results[type - 1];
    found.clear();
    // The events are taken to stand in ascending position: the walk ends at the first event
    // beyond the range that is not taken.
    for (size_t i = 0; i < m_Events.size(); ++i) {
        const event& e = m_Events[i];
        // Both ends are inclusive, so an event on a boundary shared by two ranges is found in
        // both.
        if (e.m_nuPosition >= start && e.m_nuPosition <= end && e.m_nuType == type && !e.m_bByFrame) {
            found.push_back(i);
        } else if (e.m_nuPosition > end) {
            break;
        }
    }
    return static_cast<int>(found.size());
}

int functions::SearchEventsByFrameIndex(unsigned int frame, unsigned int type) {
    if (type < 1 || type > KTLEVENT_NUM_TYPES) return 0;
    std::vector<size_t>& found = m_Results[type - 1];
    found.clear();
    for (size_t i = 0; i < m_Events.size(); ++i) {
        const event& e = m_Events[i];
        // Needs an exact frame match, unlike the range test of SearchEvents.
        if (e.m_nuPosition == frame && e.m_nuType == type && e.m_bByFrame) {
            found.push_back(i);
        } else if (e.m_nuPosition > frame) {
            break;
        }
    }
    return static_cast<int>(found.size());
}

const event* functions::Result(unsigned int type, unsigned int i) const {
    // The type is not checked here, so callers must pass one from 1 to KTLEVENT_NUM_TYPES. The
    // returned pointer goes into m_Events and may dangle once another event is appended.
    const std::vector<size_t>& found = m_Results[type - 1];
    if (i >= found.size()) return nullptr;
    return &m_Events[found[i]];
}

bool functions::GetSearchScale(unsigned int i, float& gain, std::string& matrix, std::string& output) const {
    const event* e = Result(KTLEVENT_PRM_SCALE, i);
    // On false the outputs are left untouched, so the caller's earlier values stay in force.
    if (e == nullptr) return false;
    gain = e->m_rGain;
    matrix = e->m_sMatrixName;
    output = e->m_sOutputName;
    return true;
}

bool functions::GetSearchCoeff(unsigned int i, float& gain, std::string& matrix, std::string& output,
                               std::string& input) const {
    const event* e = Result(KTLEVENT_MIX_COEFF, i);
    if (e == nullptr) return false;
    gain = e->m_rGain;
    matrix = e->m_sMatrixName;
    output = e->m_sOutputName;
    input = e->m_sInputName;
    return true;
}

bool functions::GetSearchDRCProfile(unsigned int i, int& profile) const {
    const event* e = Result(KTLEVENT_DRC_PROFILE, i);
    if (e == nullptr) return false;
    profile = e->m_nValue;
    return true;
}

bool functions::GetSearchDialNorm(unsigned int i, unsigned int& dialnorm) const {
    const event* e = Result(KTLEVENT_DIALNORM, i);
    if (e == nullptr) return false;
    dialnorm = static_cast<unsigned int>(e->m_nValue);
    return true;
}

bool functions::GetSearchDisableESDMix(unsigned int i, bool& disable) const {
    const event* e = Result(KTLEVENT_DISABLE_ES_DMIX, i);
    if (e == nullptr) return false;
    disable = e->m_nValue != 0;
    return true;
}

bool functions::GetSearchDisableADPCM(unsigned int i, bool& disable) const {
    const event* e = Result(KTLEVENT_DISABLE_ADPCM, i);
    if (e == nullptr) return false;
    disable = e->m_nValue != 0;
    return true;
}

bool functions::GetSearchEnableBranchPt(unsigned int i, bool& enable) const {
    const event* e = Result(KTLEVENT_BRANCH_POINT, i);
    if (e == nullptr) return false;
    // Only a value of exactly 1 enables, while the two disable queries accept any nonzero value.
    enable = e->m_nValue == 1;
    return true;
}

bool functions::GetSearchPostMixGain(unsigned int i, float& gain) const {
    const event* e = Result(KTLEVENT_POST_MIX_GAIN, i);
    if (e == nullptr) return false;
    gain = e->m_rGain;
    return true;
}

// Gives the gain of the last event at or before the position, without looking at its type. With
// events at 0 and 1000, position 999 takes the first and 1000 the second. A position before the
// first event also takes the first, since last starts at 0.
float functions::Find(unsigned long long position) const {
    // No event: nothing scales the audio.
    if (m_Events.empty()) return 0.0f;
    size_t last = 0;
    for (size_t i = 0; i < m_Events.size(); ++i) {
        if (m_Events[i].m_nuPosition > position) break;
        last = i;
    }
    return m_Events[last].m_rGain;
}

// ---------------------------------------------------------------------------------------------
// Listing

static const char* DRCProfileName(int32_t profile) {
    static const char* const kNames[] = {
        "DRC_PROFILE_NONE",        "DRC_PROFILE_FILM_LIGHT",     "DRC_PROFILE_FILM_STANDARD",
        "DRC_PROFILE_MUSIC_LIGHT", "DRC_PROFILE_MUSIC_STANDARD", "DRC_PROFILE_SPEECH",
    };
    // The bound must match the six names in the table; a new profile needs both changed.
    if (profile < 0 || profile > 5) return "UNDEFINED";
    return kNames[profile];
}

static bool IsSettingType(unsigned int type) {
    // Relies on the setting types having consecutive numbers between these two constants.
    return type >= KTLEVENT_DRC_PROFILE && type <= KTLEVENT_POST_MIX_GAIN;
}

// Prints events placed by sample position first, then those placed by frame.
void functions::List() const {
    List(false);
    g_encReport.Say("\n");
    List(true);
}

void functions::List(bool byFrame) const {
    std::ostream& out = encreport::Out();
    // Position relative to the start timecode; signed, as an event may stand before the start.
    auto fromStart = [this](const event& e) {
        // An unsigned difference would wrap: position 100 with start 300 must print -200.
        return static_cast<long long>(e.m_nuPosition) - static_cast<long long>(m_nuStartOffset);
    };

    out << "Dynamic coeffs\n";
    out << (byFrame ? "Frm\t\tScale(dB)\t\tTime code\tMatrix\tOutput Ch\tInput Ch\n"
                    : "SSM\t\tSamples\t\tScale(dB)\t\tTime code\tMatrix\tOutput Ch\tInput Ch\n");
    for (const event& e : m_Events) {
        if ((e.m_nuType != KTLEVENT_PRM_SCALE && e.m_nuType != KTLEVENT_MIX_COEFF) || e.m_bByFrame != byFrame)
            continue;
        out << e.m_nuPosition << "\t\t" << fromStart(e) << "\t\t" << e.m_rGain << '\t' << e.m_sTimecode
            << '\t' << e.m_sMatrixName << '\t' << e.m_sOutputName << '\t' << e.m_sInputName << '\n';
    }

    bool anySetting = false;
    for (const event& e : m_Events)
        anySetting = anySetting || IsSettingType(e.m_nuType);
    if (!anySetting) return;

    out << "\nDynamic Meta Data Settings\n";
    out << (byFrame ? "Frm\t\tSetting\n" : "SSM\t\tSamples\t\tSetting\t\tTime code\n");
    for (const event& e : m_Events) {
        if (!IsSettingType(e.m_nuType) || e.m_bByFrame != byFrame) continue;
        out << e.m_nuPosition << "\t\t" << fromStart(e) << "\t\t";
        switch (e.m_nuType) {
        case KTLEVENT_DRC_PROFILE:
            out << DRCProfileName(e.m_nValue);
            break;
        case KTLEVENT_DIALNORM:
            // The stored value counts down from 31, so 4 prints as 27. Widening first keeps the
            // subtraction from overflowing.
            out << "DialNorm=" << 31 - static_cast<long long>(e.m_nValue);
            break;
        case KTLEVENT_DISABLE_ES_DMIX:
            out << "\t\t" << (e.m_nValue != 0 ? "ES DMix Disable" : "ES DMix Enable");
            break;
        case KTLEVENT_DISABLE_ADPCM:
            out << "\t\t" << (e.m_nValue != 0 ? "ADPCM Disable" : "ADPCM Enable");
            break;
        case KTLEVENT_BRANCH_POINT:
            out << "\t\tBranch Point Enable";
            break;
        // Setting types without a case above end up here and are printed through m_rGain.
        default:
            out << "\t\tPostMixGain=" << e.m_rGain;
            break;
        }
        out << '\t' << e.m_sTimecode << '\n';
    }
}

// Only reports the text; m_Current and the stored events stay as they are.
void functions::Error(const char* text) {
    g_encReport.Say("ERROR: \"%s\" was not recognized\n", text);
}
