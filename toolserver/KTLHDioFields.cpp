// KTLHDio: the timecode fields of "TIMECODE" and "KTLHDHDR", the first presentation's fields
// of "AUPR-HDR", read and rewritten in place, and the timecode arithmetic on top of them.

#include "streamformat/KTLHDFile.h"
#include "toolserver/internal/KTLHDio.h"
#include "toolserver/ToolReport.h"

namespace {

// Offsets in the "TIMECODE" payload.
constexpr uint64_t kTcClock = 0, kTcRate = 4, kTcStart = 5, kTcStartRem = 13, kTcRef = 17, kTcRefRem = 25;
// Offsets in the first "AUPR-HDR" payload.
constexpr uint64_t kApMaxRate = 3, kApFrames = 6, kApSpf = 10, kApSamples = 12, kApDelay = 19;
// Offsets in the "KTLHDHDR" payload.
constexpr uint64_t kHdClockByte = 4, kHdStartLow = 5, kHdFrameRate = 9;

// Accepts one to ten decimal digits and nothing else, so std::stoull in SetTimecodeRefClock cannot
// throw or overflow on what passes. Signs and leading spaces, which stoull would take, are refused
// here.
bool AllDigits(const std::string& s) {
    if (s.empty() || s.size() > 10) return false;
    for (char c : s) {
        if (c < '0' || c > '9') return false;
    }
    return true;
}

} // namespace

// How many times the clock must be halved to reach its base rate: 192000 >> 2 is 48000 and 352800
// >> 3 is 44100. A clock outside the list gives 0, so SetTimecode leaves its sample count
// unshifted.
unsigned TimecodeBaseRateShift(uint32_t clock) {
    switch (clock) {
    case 64000:
    case 88200:
    case 96000:
        return 1;
    case 128000:
    case 176400:
    case 192000:
        return 2;
    case 256000:
    case 352800:
    case 384000:
        return 3;
    default:
        return 0;
    }
}

// Prepares tc with the file's own rate and reference clock. On false tc is not set up for this
// file, and callers must return before doing arithmetic with it. HasTimecode gives 0 when the
// timecode is there.
bool KTLHDio::FileTC(TCmath& tc) {
    if (HasTimecode() != 0) return false;
    try {
        tc.SetTimecodeRate(GetTimecodeRate(), GetTimecodeRefClock());
    } catch (...) {
        return false; // a rate code the arithmetic does not know
    }
    return true;
}

// The length of a day in frames at tc's rate, 24 x 3600 x 25 = 2160000 at 25 frames per second.
// The separator before the frames has to match the drop setting.
uint64_t KTLHDio::DayFrames(TCmath& tc) {
    return tc.TimecodeToFrames(tc.GetDrop() ? "24:00:00;00" : "24:00:00:00");
}

// Places a timecode on the file's own timeline, where a file running over midnight goes on
// counting past 24 hours. At 25 frames per second, for a file from 23:00:00:00 lasting two hours,
// 00:30:00:00 is frame 45000, earlier than start frame 2070000, so it becomes 45000 + 2160000 =
// 2205000. In a file that does not cross midnight an early timecode stays before the start, and
// the caller has to clamp or refuse it.
Position KTLHDio::TimelinePosition(TCmath& tc, const std::string& timecode) {
    const uint64_t frames = tc.TimecodeToFrames(timecode);
    const uint64_t day = DayFrames(tc);
    const bool crosses = GetSSM(true).samples > tc.FramesToSamples(static_cast<long long>(day)).samples;
    const bool early = frames < tc.SamplesToFrames(GetSSM(false));
    return tc.FramesToSamples(static_cast<long long>(crosses && early ? frames + day : frames));
}

namespace {

// The divisor of a position's remainder at tc's rate: frames per second x 1000 (the arithmetic
// keeps a frame's length as 1000ths or 1001sts of a second over frames per second). A second
// counts its frames per second, at drop-frame rates too: no frame of a minute's first second is
// dropped.
uint64_t RemainderDivisor(TCmath& tc) {
    return tc.TimecodeToFrames(tc.GetDrop() ? "00:00:01;00" : "00:00:01:00") * 1000;
}

// A position in units of 1 / d samples (d the remainder's divisor): its samples before the
// rounding up of FramesToSamples (undone as SamplesToFrames undoes it), times d, plus its
// remainder.
uint64_t ExactUnits(const Position& p, uint64_t d) {
    // With d = 25000, {101, 15000} had its samples rounded up because 15000 >= 12500, so it stands
    // for 100 x 25000 + 15000 = 2515000 units. The test for samples above 0 keeps the subtraction
    // from wrapping.
    const uint64_t whole = p.remainder >= d / 2 && p.samples > 0 ? p.samples - 1 : p.samples;
    return whole * d + p.remainder;
}

// The position of `units` (1 / d samples), rounded as FramesToSamples rounds.
Position FromExactUnits(uint64_t units, uint64_t d) {
    const uint64_t remainder = units % d;
    // The threshold must stay the same as in ExactUnits, or a position would not survive the way
    // there and back: 2515000 units at d = 25000 give {101, 15000} again.
    return Position{units / d + (remainder >= d / 2 ? 1 : 0), remainder};
}

} // namespace

// Adds in exact units because adding the rounded samples would count the rounding twice. With d =
// 25000, {101, 15000} plus itself is 5030000 units, which is {201, 5000} and not 202 samples.
Position KTLHDio::PositionSum(TCmath& tc, const Position& a, const Position& b) {
    const uint64_t d = RemainderDivisor(tc);
    // Without a divisor there are no units to count in, and FromExactUnits would divide by zero,
    // so whole samples are added and a's remainder is kept.
    if (d == 0) return Position{a.samples + b.samples, a.remainder};
    return FromExactUnits(ExactUnits(a, d) + ExactUnits(b, d), d);
}

Position KTLHDio::PositionDifference(TCmath& tc, const Position& a, const Position& b) {
    const uint64_t d = RemainderDivisor(tc);
    if (d == 0) return Position{a.samples - b.samples, a.remainder};
    const uint64_t ua = ExactUnits(a, d), ub = ExactUnits(b, d);
    // A b later than a gives position zero, since the unsigned difference would wrap.
    return FromExactUnits(ua > ub ? ua - ub : 0, d);
}

// Takes one day off a position that lies at or past 24 hours, so 25:00:00:00 becomes 01:00:00:00.
// Earlier positions, and those of a file whose timecode cannot be used, come back unchanged.
Position KTLHDio::TimeOfDay(const Position& p) {
    TCmath tc;
    if (!FileTC(tc)) return p;
    const uint64_t day = DayFrames(tc);
    if (tc.SamplesToFrames(p) < day) return p;
    // The same place a day earlier, on a timecode frame or between two: the day's remainder
    // counts, so that the position keeps its place against the frames of its own day.
    const Position dayLength = tc.FramesToSamples(static_cast<long long>(day));
    return PositionDifference(tc, p, dayLength);
}

// ---- timecode chunk ----------------------------------------------------------------------------

int KTLHDio::GetTimecodeRate() {
    return static_cast<int>(FieldOr0("TIMECODE", kTcRate, 1));
}

uint32_t KTLHDio::GetTimecodeRefClock() {
    return static_cast<uint32_t>(FieldOr0("TIMECODE", kTcClock, 4));
}

// The end is the position just after the last sample: a start of 1000 with 500 samples gives 1500.
// It is not wrapped at midnight, which is how TimelinePosition recognizes a file that crosses it.
// The remainder is the start's in both cases, since whole samples are added.
Position KTLHDio::GetSSM(bool end) {
    Position p;
    uint64_t rem = 0;
    ReadField("TIMECODE", kTcStart, 8, p.samples);
    ReadField("TIMECODE", kTcStartRem, 4, rem);
    p.remainder = rem;
    if (end) p.samples += GetNumSamples();
    return p;
}

Position KTLHDio::GetREF() {
    Position p;
    uint64_t rem = 0;
    ReadField("TIMECODE", kTcRef, 8, p.samples);
    ReadField("TIMECODE", kTcRefRem, 4, rem);
    p.remainder = rem;
    return p;
}

int KTLHDio::SetREF(Position p) {
    if (HasTimecode() != 0) return kToolNoTimecode;
    WriteField("TIMECODE", kTcRef, 8, p.samples);
    WriteField("TIMECODE", kTcRefRem, 4, p.remainder & 0xFFFFFFFFu);
    return kToolOK;
}

int KTLHDio::SetTimecodeRate(const std::string& name) {
    if (HasTimecode() != 0) return kToolNoTimecode;
    TCmath tc;
    try {
        tc.SetTimecodeRate(name);
    } catch (...) {
        return kToolUnrecognizedTimecode;
    }
    // The rate is kept twice, as a full byte in "TIMECODE", which GetTimecodeRate reads, and as
    // its low four bits in "KTLHDHDR". Both are written here so that they agree. An unknown name
    // has already returned, before either write.
    const uint32_t code = tc.GetTimecodeRateCode();
    WriteField("TIMECODE", kTcRate, 1, code);
    WriteField("KTLHDHDR", kHdFrameRate, 1, code & 0xF);
    return kToolOK;
}

int KTLHDio::SetTimecodeRefClock(uint32_t clock) {
    if (HasTimecode() != 0) return kToolNoTimecode;
    uint64_t b4 = 0;
    if (ReadField("KTLHDHDR", kHdClockByte, 1, b4)) {
        // The clock code of the clock's family, as the encoder writes it.
        const uint64_t code = CKTLHDFile::ClockCodeForSampleRate(clock);
        // The byte is shared: the clock code sits in the top two bits, and the low six are the
        // high bits of the header start and must be kept. Code 2 over an old byte of 0x41 gives
        // 0x81.
        WriteField("KTLHDHDR", kHdClockByte, 1, (code << 6) | (b4 & 0x3F));
    }
    WriteField("TIMECODE", kTcClock, 4, clock);
    return kToolOK;
}

int KTLHDio::SetTimecodeRefClock(const std::string& clock) {
    if (!AllDigits(clock)) return kToolUnrecognizedTimecode;
    const uint64_t v = std::stoull(clock);
    // Ten digits can still exceed 32 bits: 4294967296 would be cast to 0.
    if (v > 0xFFFFFFFFu) return kToolUnrecognizedTimecode;
    return SetTimecodeRefClock(static_cast<uint32_t>(v));
}

int KTLHDio::SetTimecode(Position p) {
    if (HasTimecode() != 0) return kToolNoTimecode;
    // The header start counts at the base rate: one hour at 192000 is 691200000 samples, stored
    // there as 172800000. The shift comes from the stored reference clock, so a new clock has to
    // be set before the start.
    const uint64_t base = p.samples >> TimecodeBaseRateShift(GetTimecodeRefClock());
    // Tested before the first write, so a refused start leaves both chunks as they were. At a
    // 48000 base the limit is a little under 24.9 hours.
    if (base > 0xFFFFFFFFu) {
        ToolReport().Say("Old format timecode samples overflow\n");
        return kToolNotValidTime;
    }
    uint64_t b4 = 0;
    if (ReadField("KTLHDHDR", kHdClockByte, 1, b4)) {
        // The start fits in 32 bits: the six high bits of the 38-bit header start are 0.
        WriteField("KTLHDHDR", kHdClockByte, 1, b4 & 0xC0);
        WriteField("KTLHDHDR", kHdStartLow, 4, base);
    }
    // This chunk has eight bytes for the start and takes the full, unshifted count.
    WriteField("TIMECODE", kTcStart, 8, p.samples);
    WriteField("TIMECODE", kTcStartRem, 4, p.remainder & 0xFFFFFFFFu);
    return kToolOK;
}

int KTLHDio::SetTimecode(const std::string& timecode) {
    if (HasTimecode() != 0) return kToolNoTimecode;
    const int valid = TimecodeValid(timecode);
    // The text is checked before it is converted, and the caller gets the specific code of what is
    // wrong with it.
    if (valid != 0) return valid;
    TCmath tc;
    if (!FileTC(tc)) return kToolUnrecognizedTimecode;
    return SetTimecode(tc.TimecodeToSamples(timecode));
}

std::string KTLHDio::GetTimecodeStart() {
    return GetTimecodeString(false);
}

std::string KTLHDio::GetTimecodeString(bool end) {
    TCmath tc;
    if (!FileTC(tc)) return std::string();
    return tc.SamplesToTimecode(GetSSM(end), false);
}

std::string KTLHDio::GetTimecodeStop(bool) {
    TCmath tc;
    if (!FileTC(tc)) return std::string();
    const Position end = GetSSM(true);
    uint64_t f = tc.SamplesToFrames(end);
    // An end inside a frame counts that frame whole.
    if (tc.FramesToSamples(static_cast<long long>(f)).remainder != end.remainder) f += 1;
    return tc.FramesToTimecode(static_cast<long long>(f));
}

std::string KTLHDio::GetTimecodeRange(bool) {
    if (HasTimecode() != 0) return "File contains no timecode";
    return GetTimecodeStart() + " " + GetTimecodeStop(false);
}

std::string KTLHDio::GetTimecodeDuration() {
    TCmath tc;
    if (!FileTC(tc)) return std::string();
    // The sample count is converted like a position counted from zero, so the file's start plays
    // no part.
    return tc.SamplesToTimecode(GetNumSamples(), false, 0);
}

std::string KTLHDio::GetTimecodeRateString() {
    TCmath tc;
    if (!FileTC(tc)) return std::string();
    return tc.GetTimecodeRate();
}

int KTLHDio::TimecodeValid(const std::string& timecode) {
    TCmath tc;
    if (!FileTC(tc)) return kToolUnrecognizedTimecode;
    return TimecodeCheckToToolCode(tc.CheckTimecode(timecode));
}

// Clamps to the file instead of reporting an error: with a start of 1000 and an end of 1500, 900
// gives 1000 and 1600 gives 1500. TrimDelay and TrimFirstFrame rely on this when they subtract the
// start.
Position KTLHDio::Timecode2Samples(const std::string& timecode) {
    TCmath tc;
    if (!FileTC(tc)) return Position{};
    const Position p = TimelinePosition(tc, timecode);
    const Position start = GetSSM(false);
    const Position end = GetSSM(true);
    if (p.samples > end.samples) return end;
    if (p.samples < start.samples) return start;
    return p;
}

void KTLHDio::TimecodeBump(std::string& t, bool assign, bool up) {
    TCmath tc;
    if (!FileTC(tc)) return;
    const long long frames = static_cast<long long>(tc.TimecodeToFrames(t));
    // Moving down from frame 0 stays at 0, as there is no frame before it.
    const std::string b = tc.FramesToTimecode(up ? frames + 1 : (frames > 0 ? frames - 1 : 0));
    // Without assign, t changes only if the neighbouring frame reaches the file's end.
    // Timecode2Samples clamps to that end, so a frame beyond it compares as equal.
    if (assign || Timecode2Samples(b).samples >= GetSSM(true).samples) t = b;
}

int KTLHDio::CheckTimes(const std::string& in, const std::string& out) {
    if (HasChunk("TIMEORIG")) return kToolRestriped;
    if (const int v = TimecodeValid(in)) return v;
    if (const int v = TimecodeValid(out)) return v;
    TCmath tc;
    if (!FileTC(tc)) return kToolNoTimecode;
    // Uses TimelinePosition because the clamping in Timecode2Samples would hide an in point
    // outside the file.
    const uint64_t i = TimelinePosition(tc, in).samples;
    const uint64_t o = TimelinePosition(tc, out).samples;
    if (i < GetSSM(false).samples || i > GetSSM(true).samples || o < i) return kToolOutOfRange;
    return kToolOK;
}

void KTLHDio::TCminusFrames(const std::string& length, _BLACKTIME& bt) {
    TCmath tc;
    const uint64_t spf = GetSamplesPerFrame();
    if (!FileTC(tc) || spf == 0) return;
    const uint64_t d = GetDelay();
    const std::string midnight = tc.GetDrop() ? "24:00:00;00" : "24:00:00:00";
    const uint64_t s = tc.TimecodeToFrames(GetTimecodeStart());
    const uint64_t len = tc.TimecodeToFrames(length);
    // At 25 frames per second, a start of 00:00:05:00 and a length of ten seconds give 125 and 250
    // frames. The silence then starts at 2160000 + 125 - 250 = 2159875, which is 23:59:55:00.
    // Adding the day first keeps the unsigned result from wrapping.
    if (s < len) {
        // The silence reaches back over midnight.
        bt.silenceStartFrame = tc.TimecodeToFrames(midnight) + s - len;
        bt.silenceTimecode = tc.FramesToTimecode(static_cast<long long>(bt.silenceStartFrame));
        bt.silenceSamples = tc.TimecodeToSamples(length).samples - d;
    } else {
        bt.silenceStartFrame = s - len;
        bt.silenceTimecode = tc.FramesToTimecode(static_cast<long long>(bt.silenceStartFrame));
        bt.silencePos = tc.FramesToSamples(static_cast<long long>(bt.silenceStartFrame)).samples;
        bt.silenceSamples = GetSSM(false).samples - d - bt.silencePos;
    }
    // The pad runs from 1 to spf: 1000 samples at 512 per frame leave 488 in the last frame, so it
    // is 24.
    const uint64_t pad = spf - bt.silenceSamples % spf; // a whole frame when the length is whole frames
    // Continuing with a source delay of 600, the frames are (24 + 1000 + 600) / 512 = 3. The new
    // delay keeps the source delay's whole frames and adds the pad, 512 + 24 = 536.
    bt.silenceFrames = (pad + bt.silenceSamples + d) / spf;
    bt.silenceDelay = (d - d % spf) + pad;
}

void KTLHDio::TCplusFrames(const std::string& length, _BLACKTIME& bt) {
    TCmath tc;
    const uint64_t spf = GetSamplesPerFrame();
    if (!FileTC(tc) || spf == 0) return;
    bt.silenceEndFrame = tc.TimecodeToFrames(GetTimecodeStop(false)) + tc.TimecodeToFrames(length);
    // Here silencePos is where the silence ends, while TCminusFrames stores where it starts.
    bt.silencePos = tc.FramesToSamples(static_cast<long long>(bt.silenceEndFrame)).samples;
    bt.silenceSamples = bt.silencePos - GetSSM(true).samples;
    // The rest of the file's last frame already holds silence.
    if (const uint32_t e = GetEndSamples()) bt.silenceSamples -= spf - e;
    // Rounded up, so a partly filled frame counts: 1025 samples at 512 per frame need 3 frames.
    bt.silenceFrames = (bt.silenceSamples + spf - 1) / spf;
}

std::string KTLHDio::GetSilenceRangeTime(const std::string& x, const std::string& y, const std::string& z,
                                         const std::string& start, const std::string& stop) {
    if (HasTimecode() != 0) return "File contains no timecode";
    TCmath tc;
    if (!FileTC(tc)) return std::string();
    // The length from start to stop plus the three others. At 25 frames per second, ten seconds
    // with 2, 0 and 3 more give 250 + 50 + 0 + 75 = 375 frames, or 00:00:15:00.
    const uint64_t f = tc.TimecodeToFrames(stop) + tc.TimecodeToFrames(x) + tc.TimecodeToFrames(y) +
                       tc.TimecodeToFrames(z) - tc.TimecodeToFrames(start);
    return tc.FramesToTimecode(static_cast<long long>(f));
}

// ---- first presentation ----------------------------------------------------------------------------

uint32_t KTLHDio::GetSampleRate() {
    return static_cast<uint32_t>(FieldOr0("AUPR-HDR", kApMaxRate, 3));
}

int KTLHDio::GetNumFrames() {
    return static_cast<int>(static_cast<uint32_t>(FieldOr0("AUPR-HDR", kApFrames, 4)));
}

int KTLHDio::SetNumFrames(uint32_t frames) {
    return WriteField("AUPR-HDR", kApFrames, 4, frames) ? kToolOK : kToolCorrupt;
}

uint16_t KTLHDio::GetSamplesPerFrame() {
    return static_cast<uint16_t>(FieldOr0("AUPR-HDR", kApSpf, 2));
}

uint64_t KTLHDio::GetNumSamples() {
    return FieldOr0("AUPR-HDR", kApSamples, 5);
}

int KTLHDio::SetNumSamples(uint64_t samples) {
    // The field is five bytes wide, so the low 40 bits are what is stored.
    return WriteField("AUPR-HDR", kApSamples, 5, samples & 0xFFFFFFFFFFull) ? kToolOK : kToolCorrupt;
}

uint16_t KTLHDio::GetDelay() {
    return static_cast<uint16_t>(FieldOr0("AUPR-HDR", kApDelay, 2));
}

int KTLHDio::SetDelay(uint64_t delay) {
    // A delay that does not fit the two-byte field is refused before anything is written.
    if (delay > 0xFFFF) {
        ToolReport().Say("Attempt at SetDelay with value too large\n");
        return kToolDelayIncorrect;
    }
    return WriteField("AUPR-HDR", kApDelay, 2, delay) ? kToolOK : kToolCorrupt;
}

// Input samples in the frame where the delay ends: a delay of 600 at 512 per frame fills 88
// samples of the second frame and leaves 424. The result is 0 when the delay is whole frames, and
// then the first input frame is full.
uint32_t KTLHDio::GetStartSamples() {
    const uint32_t spf = GetSamplesPerFrame();
    if (spf == 0) return 0;
    const uint32_t r = GetDelay() % spf;
    return r == 0 ? 0 : spf - r;
}

// Samples used in the last frame, delay included: 1000 + 600 = 1600 leaves 64 at 512 per frame. A
// result of 0 means that the last frame is full, and TCplusFrames then has no rest to subtract.
uint32_t KTLHDio::GetEndSamples() {
    const uint32_t spf = GetSamplesPerFrame();
    if (spf == 0) return 0;
    return static_cast<uint32_t>(GetNumSamples() + GetDelay()) % spf;
}

// Frames needed for the delay and the samples, rounded up: 1600 at 512 per frame needs 4.
uint64_t KTLHDio::GetMinFrameReqd() {
    const uint64_t spf = GetSamplesPerFrame();
    if (spf == 0) return 0;
    return (GetNumSamples() + GetDelay() + spf - 1) / spf;
}

uint32_t KTLHDio::CalcFrame(uint64_t position, int mode) {
    const uint64_t spf = GetSamplesPerFrame();
    if (spf == 0) return 0;
    const uint64_t s = GetSSM(false).samples;
    const uint64_t e = GetSSM(true).samples;
    const uint64_t d = GetDelay();
    // Turns the position into a sample of the decoded stream, counted with the delay ahead of the
    // input and held between the first input sample and the end. It is at least d, so mode 1 can
    // subtract d without wrapping.
    uint64_t v = position < s ? d : position <= e ? d + position - s : GetNumSamples() + d;
    // Mode 1 counts frames without the delay, mode 2 rounds up, and other modes round down. With d
    // = 600, spf = 512 and a position 500 samples after the start, v is 1100: mode 0 gives 2, mode
    // 1 gives 0 and mode 2 gives 3.
    if (mode == 1)
        v -= d;
    else if (mode == 2)
        v += spf - 1;
    return static_cast<uint32_t>(v / spf);
}

uint32_t KTLHDio::CalcFrame(const std::string& timecode, int mode) {
    return CalcFrame(Timecode2Samples(timecode).samples, mode);
}

uint32_t KTLHDio::CalcDelay(const std::string& timecode, int mode) {
    const uint64_t spf = GetSamplesPerFrame();
    if (spf == 0) return 0;
    const uint64_t r = (Timecode2Samples(timecode).samples - GetREF().samples) % spf;
    // Mode 1 adds the whole frames of the source delay: a delay of 1100 at 512 per frame adds
    // 1024.
    if (mode == 1) return static_cast<uint32_t>(r + (GetDelay() / spf) * spf);
    return static_cast<uint32_t>(r);
}

uint32_t KTLHDio::TrimDelay(const std::string& timecode) {
    const uint64_t spf = GetSamplesPerFrame();
    if (spf == 0) return 0;
    const uint64_t d = GetDelay();
    // Raw sample of the position in the decoded stream (the delay ahead of the first input
    // sample): its offset within its frame, plus the source delay's whole frames.
    const uint64_t raw = d + Timecode2Samples(timecode).samples - GetSSM(false).samples;
    // For d = 600, spf = 512 and a position 1000 samples after the start, raw is 1600 and the
    // delay is 64 + 512 = 576. The division must come before the multiplication, as it drops the
    // part of d below a whole frame.
    return static_cast<uint32_t>(raw % spf + d / spf * spf);
}

uint32_t KTLHDio::TrimFirstFrame(const std::string& timecode) {
    const uint64_t spf = GetSamplesPerFrame();
    if (spf == 0) return 0;
    const uint64_t raw = GetDelay() + Timecode2Samples(timecode).samples - GetSSM(false).samples;
    // TrimDelay has the same offset within a frame as raw, so the division is exact: (1600 - 576)
    // / 512 = 2. The two methods must keep computing raw alike.
    return static_cast<uint32_t>((raw - TrimDelay(timecode)) / spf);
}

int KTLHDio::CheckDelay() {
    const uint64_t spf = GetSamplesPerFrame();
    if (spf == 0) return kToolDelayIncorrect;
    // Compares places within a frame only: at 512 samples per frame, delays of 88 and 600 count as
    // the same.
    return (GetSSM(false).samples - GetREF().samples) % spf != GetDelay() % spf ? kToolDelayIncorrect
                                                                                : kToolOK;
}
