// The dynamic-metadata (coeff file) event list.
//
// `functions` holds the transitions of one encode's coeff file (and the secondary-audio fade
// events) in the order they were appended; nothing is ever removed or sorted. It has a timebase
// (timecode rate and clock) that turns timecodes into sample positions, a start offset in
// samples, the event being built by the current transition, and one result list per event type
// 1 to 8 that the searches fill. Result lists hold indices into the event list, so they stay
// valid while events are only appended. The object belongs to its Config_type and serves one
// thread at a time; the timebase's rate setters throw TCmath::kRateNotRecognized for a rate
// name they do not know. Listings and unrecognised-line reports go to standard output through
// the encoder's report channel (EncReport.h).
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "timecode/TCmath.h"

// Event types of the list.
enum : unsigned int {
    KTLEVENT_NONE = 0,            // a TIMECODE or FRAME without a value yet
    KTLEVENT_PRM_SCALE = 1,       // primary-audio scale: gain, matrix and output names
    KTLEVENT_MIX_COEFF = 2,       // mix coefficient: gain, matrix, output and input names
    KTLEVENT_DRC_PROFILE = 3,     // value 0 to 5
    KTLEVENT_DIALNORM = 4,        // value: dB below full scale, positive
    KTLEVENT_DISABLE_ES_DMIX = 5, // value 1 disable, 0 enable
    KTLEVENT_DISABLE_ADPCM = 6,   // value 1 disable, 0 enable
    KTLEVENT_BRANCH_POINT = 7,    // value 1
    KTLEVENT_POST_MIX_GAIN = 8,   // gain
    KTLEVENT_NUM_TYPES = 8,
};

// One transition of the coeff file's event list.
class event {
  public:
    uint64_t m_nuPosition = 1;                  // sample position, or a frame index when m_bByFrame
    float m_rGain = 0.0f;                       // dB of types 1, 2 and 8
    int32_t m_nValue = 0;                       // value of types 3 to 7
    std::string m_sTimecode;                    // the timecode as written (frame events: the last one read)
    std::string m_sMatrixName = "*";            // "*" matches every matrix
    std::string m_sOutputName = "*";            // "*" matches every output
    std::string m_sInputName = "*";             // "*" matches every input
    bool m_bCoeff = false;                      // on for mix coefficients
    unsigned int m_nuType = KTLEVENT_PRM_SCALE; // 0 to 8
    bool m_bByFrame = false;                    // position is a frame index
};

// The event list a Config_type holds as a member; filled by the coeff-file scanner and the
// secondary-audio fade.
class functions {
  public:
    functions() = default;
    ~functions() = default;

    // ---- building the current event; the string arguments of Event and EventEnd are unused
    void Event(std::string name);        // resets the current event (its timecode text stays)
    void EventEnd(std::string name);     // appends a copy of the current event
    void Time(std::string item);         // position from the item's timecode, by-frame off
    void FrameIndex(unsigned int frame); // position = frame, by-frame on
    void Gain(float dB);
    void Gain(std::string item); // the item's value as by atof
    void SetIntValue(int value);
    void SetEventType(unsigned int type);
    void SetCoeffFlag(bool on);
    void SetMatrixName(std::string name);
    void SetOutputName(std::string name);
    void SetInputName(std::string name);

    // ---- timebase
    void TCRate(std::string rate);  // a rate name; throws for a name TCmath does not know
    void TCClock(std::string item); // samples per second, the item's value as by atol
    void TCStart(std::string item); // start offset from the item's timecode
    // True when the item's timecode is valid at the list's rate.
    bool CheckTimecode(std::string item);

    // The value of an item ("KEY = value" or a double-quoted value); the item is cut back to
    // the text before the value.
    static std::string GetLastString(std::string& item);
    // Removes trailing blanks, tabs and '=' (keeping at least the first character).
    static void ChopLastString(std::string& item);

    // ---- searches
    int GetEventSize() const { return static_cast<int>(m_Events.size()); }
    // Fill the result list of a type (1 to 8) and return its length; 0 for any other type.
    int SearchEvents(unsigned long long start, unsigned long long end, unsigned int type);
    int SearchEventsByFrameIndex(unsigned int frame, unsigned int type);
    // Result i of a type's list; false when i is past its end.
    bool GetSearchScale(unsigned int i, float& gain, std::string& matrix, std::string& output) const;
    bool GetSearchCoeff(unsigned int i, float& gain, std::string& matrix, std::string& output,
                        std::string& input) const;
    bool GetSearchDRCProfile(unsigned int i, int& profile) const;
    bool GetSearchDialNorm(unsigned int i, unsigned int& dialnorm) const;
    bool GetSearchDisableESDMix(unsigned int i, bool& disable) const;
    bool GetSearchDisableADPCM(unsigned int i, bool& disable) const;
    bool GetSearchEnableBranchPt(unsigned int i, bool& enable) const;
    bool GetSearchPostMixGain(unsigned int i, float& gain) const;

    // The gain of the last event, walking from the first, whose position is not beyond the
    // given one; the first event's gain when it is already beyond; 0 dB for an empty list.
    float Find(unsigned long long position) const;

    // Listings on standard output (EncReport.h): the timecode events, a line end, the frame events.
    void List() const;
    void List(bool byFrame) const;

    // Reports an unrecognised coeff-file line on standard output (EncReport.h).
    static void Error(const char* text);

    const std::vector<event>& Events() const { return m_Events; }
    uint64_t GetStartOffset() const { return m_nuStartOffset; }

  private:
    // The result i of a type's list, or null when i is past its end.
    const event* Result(unsigned int type, unsigned int i) const;

    TCmath m_TCmath;                                   // the list's timebase
    uint64_t m_nuStartOffset = 0;                      // samples of the start timecode
    event m_Current;                                   // the event being built
    std::vector<event> m_Events;                       // in the order appended
    std::vector<size_t> m_Results[KTLEVENT_NUM_TYPES]; // per type 1 to 8: indices of events
};
