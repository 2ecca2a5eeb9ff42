// The coeff file: scanner items, the event list's searches, Find and listing, and the parse
// entry point with its failures.
#include <gtest/gtest.h>

#include <sstream>
#include <string>
#include <vector>

#include "encoder/internal/CoeffEvents.h"
#include "encoder/internal/ConfigType.h"
#include "testsupport/ParseHelpers.h"
#include "encoder/EncReport.h"
#include "testsupport/report_capture.h"

using cfgtest::QuietConfig;

namespace {

// Reads coeff text into the configuration's event list; false when the parse ended in a
// configuration error. What the parse printed goes to *printed.
bool ParseCoeff(Config_type& cfg, const std::string& text, std::string* printed = nullptr) {
    // The capture is in place before the parse and ends with this function, so the text has to be
    // copied out before returning.
    testsupport::ReportCapture reports(g_encReport);
    std::istringstream in(text);
    bool ok = true;
    try {
        // A configuration error arrives as a thrown C string. It becomes a plain false here, and
        // tests that need the wording read it from GetLastMessage.
        cfg.ParseCoeffStream(&in);
    } catch (const char*) {
        ok = false;
    }
    // Copied after a failed parse as well, since the scanner reports an invalid timecode before
    // the parse gives up.
    if (printed != nullptr) *printed = reports.out;
    return ok;
}

// Samples of a frame count at rate fps * 1000 / ratio and a clock, rounded half up.
uint64_t FrameSamples(uint64_t frames, uint64_t ratio, uint64_t fps, uint64_t clock) {
    // One frame lasts ratio / (fps * 1000) seconds, so 29.97 fps is ratio 1001 with fps 30.
    // Multiplying everything before the single division keeps the result exact: 25 frames at ratio
    // 1000, fps 25 and clock 48000 give 48000 samples.
    const uint64_t n = frames * ratio * clock;
    const uint64_t d = fps * 1000;
    // Half the divisor is added first, because integer division alone would round down.
    return (n + d / 2) / d;
}

// One event at a timecode of a list whose timebase counts one sample per frame at 25 fps.
void AddAt(functions& list, const char* timecode, float gain, unsigned type = 1) {
    // Event opens the event and EventEnd closes it, so the position, gain and type have to be set
    // between the two.
    list.Event("");
    list.Time(timecode);
    list.Gain(gain);
    list.SetEventType(type);
    list.EventEnd("");
}

// With rate and clock both 25, a timecode's sample position equals its frame count: 00:00:01:05 is
// 25 + 5 = 30. The search and Find tests below rely on this to keep their positions small.
functions FramesAsSamples() {
    functions list;
    list.TCRate("25");
    list.TCClock("25");
    return list;
}

} // namespace

// ---------------------------------------------------------------------------------------------
// Scanner items

TEST(CoeffScanner, TransitionItemsBuildOneEventEach) {
    // The three transitions cover a timecode position with a scale, a frame position with a
    // coefficient, and no position at all. They are read in one parse, so the test also shows what
    // carries over from one transition to the next.
    QuietConfig q;
    const std::string text = "TIMECODE_RATE=25\n"
                             "TIMECODE_CLOCK=48000\n"
                             "BEGIN TRANSITION one\n"
                             "TIMECODE=00:00:01:00\n"
                             "PRIMARY_CH_SCALE=3.5\n"
                             "MATRIX_NAME=MixMatrix0\n"
                             "OUTPUT_NAME=KTL_CHCFG_LEFT\n"
                             "END TRANSITION\n"
                             "BEGIN TRANSITION two\n"
                             "FRAME=12\n"
                             "MATRIX_NAME=M\n"
                             "INPUT_NAME=c\n"
                             "OUTPUT_NAME=Lo\n"
                             "MIX_COEFF=6.0\n"
                             "END TRANSITION\n"
                             "BEGIN TRANSITION three\n"
                             "MATRIX_NAME=M\n"
                             "ALL_PRIMARY_CH_SCALE=2.0\n"
                             "END TRANSITION\n";
    ASSERT_TRUE(ParseCoeff(*q.cfg, text));
    const std::vector<event>& e = q.cfg->m_DynEvents.Events();
    ASSERT_EQ(e.size(), 3u);

    // One second at 25 fps and 48 kHz.
    EXPECT_EQ(e[0].m_nuPosition, 48000u);
    // The flag tells how to read m_nuPosition: samples when false, a frame index when true.
    EXPECT_FALSE(e[0].m_bByFrame);
    EXPECT_EQ(e[0].m_sTimecode, "00:00:01:00");
    EXPECT_EQ(e[0].m_nuType, 1u);
    EXPECT_FLOAT_EQ(e[0].m_rGain, 3.5f);
    EXPECT_EQ(e[0].m_sMatrixName, "MixMatrix0");
    EXPECT_EQ(e[0].m_sOutputName, "KTL_CHCFG_LEFT");
    // A name the transition doesn't give stays "*".
    EXPECT_EQ(e[0].m_sInputName, "*");
    EXPECT_FALSE(e[0].m_bCoeff);

    // FRAME=12 is stored as it stands, without conversion through the rate and clock.
    EXPECT_EQ(e[1].m_nuPosition, 12u);
    EXPECT_TRUE(e[1].m_bByFrame);
    EXPECT_EQ(e[1].m_sTimecode, "00:00:01:00"); // the last timecode read
    EXPECT_EQ(e[1].m_nuType, 2u);
    // A coefficient differs from a scale in both its type, 2 instead of 1, and this flag, although
    // both keep their number in m_rGain.
    EXPECT_TRUE(e[1].m_bCoeff);
    EXPECT_FLOAT_EQ(e[1].m_rGain, 6.0f);
    EXPECT_EQ(e[1].m_sMatrixName, "M");
    EXPECT_EQ(e[1].m_sInputName, "c");
    EXPECT_EQ(e[1].m_sOutputName, "Lo");

    // ALL_PRIMARY_CH_SCALE puts the names back to "*" where it stands.
    EXPECT_EQ(e[2].m_sMatrixName, "*");
    EXPECT_EQ(e[2].m_nuPosition, 1u); // no TIMECODE or FRAME: position 1 as a timecode event
    EXPECT_FALSE(e[2].m_bByFrame);
    EXPECT_FLOAT_EQ(e[2].m_rGain, 2.0f);
}

// One value line, or a few, with the event it must produce. Both value and gain are checked in
// each case, so a field the item doesn't use must show its 0.
struct ItemCase {
    const char* name;
    std::string body; // lines inside one transition
    // 0 means that no value item was read, only a position.
    unsigned type;
    int value;
    float gain;
};

// The last value item decides the type, but it doesn't clear what an earlier one stored:
// MIX_COEFF=3.0 followed by a profile gives type 3 with value 5 and still gain 3.0. DIALOGNORM is
// kept without its sign, so -24 becomes 24.
TEST(CoeffScanner, ValueItemsSetTypeAndValue) {
    const std::vector<ItemCase> cases = {
        {"DrcNone", "DRC_PROFILE=DRC_PROFILE_NONE\n", 3, 0, 0.0f},
        {"DrcFilmLight", "DRC_PROFILE = DRC_PROFILE_FILM_LIGHT\n", 3, 1, 0.0f},
        {"DrcFilmStandard", "DRC_PROFILE=DRC_PROFILE_FILM_STANDARD\n", 3, 2, 0.0f},
        {"DrcMusicLight", "DRC_PROFILE=DRC_PROFILE_MUSIC_LIGHT\n", 3, 3, 0.0f},
        {"DrcMusicStandard", "DRC_PROFILE=DRC_PROFILE_MUSIC_STANDARD\n", 3, 4, 0.0f},
        {"DrcSpeech", "DRC_PROFILE=DRC_PROFILE_SPEECH\n", 3, 5, 0.0f},
        {"DialNorm", "DIALOGNORM=-24\n", 4, 24, 0.0f},
        {"DisableES", "DISABLE_ES_DMIX\n", 5, 1, 0.0f},
        {"EnableES", "DISABLE_ES_DMIX\nENABLE_ES_DMIX\n", 5, 0, 0.0f},
        {"DisableADPCM", "DISABLE_ADPCM\n", 6, 1, 0.0f},
        {"EnableADPCM", "ENABLE_ADPCM\n", 6, 0, 0.0f},
        {"Branch", "ENABLE_BRANCH\n", 7, 1, 0.0f},
        {"PostMixNegative", "POSTMIXGAINADJ=-3.0\n", 8, 0, -3.0f},
        {"PostMixPositive", "POSTMIXGAINADJ = 1.5\n", 8, 0, 1.5f},
        {"CoeffThenProfile", "MIX_COEFF=3.0\nDRC_PROFILE=DRC_PROFILE_SPEECH\n", 3, 5, 3.0f},
        {"TimecodeAloneHasNoValue", "TIMECODE=00:00:00:10\n", 0, 0, 0.0f},
        {"CrLfLineEnds", "DIALOGNORM=-20\r\n", 4, 20, 0.0f},
    };
    for (const ItemCase& c : cases) {
        SCOPED_TRACE(c.name);
        // A fresh configuration for each case starts with an empty event list, which the size
        // check of 1 depends on.
        QuietConfig q;
        ASSERT_TRUE(ParseCoeff(*q.cfg, "BEGIN TRANSITION t\n" + c.body + "END TRANSITION\n"));
        const std::vector<event>& e = q.cfg->m_DynEvents.Events();
        ASSERT_EQ(e.size(), 1u);
        EXPECT_EQ(e[0].m_nuType, c.type);
        EXPECT_EQ(e[0].m_nValue, c.value);
        EXPECT_FLOAT_EQ(e[0].m_rGain, c.gain);
    }
}

// An unrecognised line is reported but doesn't fail the parse, and the open transition goes on as
// if the line weren't there. Items must match from the first column to the line's end and in upper
// case.
TEST(CoeffScanner, UnrecognisedLinesAreReportedAndSkipped) {
    QuietConfig q;
    std::string printed;
    const std::string text = "BEGIN TRANSITION t\n"
                             "FRAME=3\n"
                             "FRAME=5 \n"       // a blank after the item: the whole line is text
                             "MIX_COEFF=-3.0\n" // scales and coefficients carry no sign
                             "  ENABLE_BRANCH\n"
                             "frame=7\n"
                             "; a comment\n"
                             "END TRANSITION\n"
                             "TIMECODE=00:00:00:00\n"; // only inside a transition
    ASSERT_TRUE(ParseCoeff(*q.cfg, text, &printed));
    // The report quotes the line whole, with its trailing or leading blanks, so the reader can see
    // why it didn't match.
    EXPECT_NE(printed.find("ERROR: \"FRAME=5 \" was not recognized\n"), std::string::npos);
    EXPECT_NE(printed.find("ERROR: \"MIX_COEFF=-3.0\" was not recognized\n"), std::string::npos);
    EXPECT_NE(printed.find("ERROR: \"  ENABLE_BRANCH\" was not recognized\n"), std::string::npos);
    EXPECT_NE(printed.find("ERROR: \"frame=7\" was not recognized\n"), std::string::npos);
    EXPECT_NE(printed.find("ERROR: \"TIMECODE=00:00:00:00\" was not recognized\n"), std::string::npos);
    // A line starting with ';' is dropped silently, unlike the rejected lines above.
    EXPECT_EQ(printed.find("comment"), std::string::npos);

    const std::vector<event>& e = q.cfg->m_DynEvents.Events();
    ASSERT_EQ(e.size(), 1u);
    EXPECT_EQ(e[0].m_nuPosition, 3u); // the transition keeps its earlier position
    // Both value lines were rejected, MIX_COEFF for its sign and ENABLE_BRANCH for its indent, so
    // the event is stored with a position but no type.
    EXPECT_EQ(e[0].m_nuType, 0u);
}

// EXIT counts as a normal end of input: the parse succeeds and whatever was closed before it stays
// in the list.
TEST(CoeffScanner, ExitEndsTheParseAndKeepsEarlierTransitions) {
    QuietConfig q;
    const std::string text = "BEGIN TRANSITION a\nFRAME=1\nENABLE_BRANCH\nEND TRANSITION\n"
                             "EXIT\n"
                             "BEGIN TRANSITION b\nFRAME=2\nENABLE_BRANCH\nEND TRANSITION\n"
                             "this line is never read\n";
    std::string printed;
    ASSERT_TRUE(ParseCoeff(*q.cfg, text, &printed));
    ASSERT_EQ(q.cfg->m_DynEvents.GetEventSize(), 1);
    EXPECT_EQ(q.cfg->m_DynEvents.Events()[0].m_nuPosition, 1u);
    // Had the scanner read on, the last line would have been reported as unrecognised, so its
    // absence shows that reading stopped at EXIT.
    EXPECT_EQ(printed.find("never read"), std::string::npos);
}

// An event enters the list only at END TRANSITION. The second BEGIN discards transition a, and c
// never reaches its END, which leaves b alone at frame 2.
TEST(CoeffScanner, TransitionLeftOpenIsDropped) {
    QuietConfig q;
    ASSERT_TRUE(ParseCoeff(*q.cfg, "BEGIN TRANSITION a\nFRAME=1\nBEGIN TRANSITION b\nFRAME=2\n"
                                   "ENABLE_BRANCH\nEND TRANSITION\nBEGIN TRANSITION c\nFRAME=3\n"));
    ASSERT_EQ(q.cfg->m_DynEvents.GetEventSize(), 1);
    EXPECT_EQ(q.cfg->m_DynEvents.Events()[0].m_nuPosition, 2u);
}

// Rate 30 is given without DROP, so the ';' before the frames makes the timecode invalid. Unlike
// an unrecognised line, this ends the parse at once.
TEST(CoeffScanner, InvalidTimecodeFailsTheParseAtItsLine) {
    QuietConfig q;
    std::string printed;
    const std::string text = "TIMECODE_RATE=30\n"
                             "BEGIN TRANSITION t\n"
                             "TIMECODE=01:00:00;00\n"
                             "END TRANSITION\n";
    EXPECT_FALSE(ParseCoeff(*q.cfg, text, &printed));
    // Two messages come out of one failure: the scanner reports the offending item, and the
    // configuration keeps a syntax error with the line number, here 3.
    EXPECT_NE(printed.find("Invalid timecode TIMECODE=01:00:00;00 specifed for tc rate and clock\n"),
              std::string::npos);
    EXPECT_EQ(std::string(q.cfg->GetLastMessage()), "Syntax error in coefficents at line (3)\n\n");
    // The transition was still open when the parse stopped, so nothing was added.
    EXPECT_EQ(q.cfg->m_DynEvents.GetEventSize(), 0);
}

TEST(CoeffScanner, DropFrameTimecodesAndTheConfigurationTimebase) {
    // A channel set at 48 kHz: the list takes the configuration's rate "29.97 DROP" and its
    // start "00:59:58;00" before the file is read.
    QuietConfig q;
    // The configuration must be parsed first, because the coeff text below sets no rate or clock
    // of its own and its timecode can't become samples without them.
    ASSERT_TRUE(q.Parse("BEGIN CHSETOBJ a\nSAMPLERATE=48000\nEND CHSETOBJ\n"));
    ASSERT_TRUE(ParseCoeff(*q.cfg, "BEGIN TRANSITION t\nTIMECODE=00:01:00;02\nENABLE_BRANCH\n"
                                   "END TRANSITION\n"));
    // 00:59:58;00 is 59*1800 + 58*30 frames less 108 dropped: 107832 frames.
    EXPECT_EQ(q.cfg->m_DynEvents.GetStartOffset(), FrameSamples(107832, 1001, 30, 48000));
    // The literal checks the helper as well: 107832 * 1001 * 48000 / 30000 is 172703731.2, rounded
    // to 172703731. The 108 dropped frames are 2 for each of the first 59 minutes except 10, 20,
    // 30, 40 and 50, so 54 * 2.
    EXPECT_EQ(q.cfg->m_DynEvents.GetStartOffset(), 172703731u);
    // 00:01:00;02 is the 1800th frame (frames ;00 and ;01 of minute 1 are dropped).
    ASSERT_EQ(q.cfg->m_DynEvents.GetEventSize(), 1);
    // The stored position counts from timecode zero and not from the start offset: 1800 * 1001 *
    // 48000 / 30000 = 2882880, although the list starts much later.
    EXPECT_EQ(q.cfg->m_DynEvents.Events()[0].m_nuPosition, FrameSamples(1800, 1001, 30, 48000));
}

// 40000 characters don't fit the initial 16384 bytes, so the buffer has to double twice, to 32768
// and then 65536, while one item is being matched.
TEST(CoeffScanner, LineLongerThanTheBufferIsReadWhole) {
    QuietConfig q;
    const std::string longLine(40000, 'x');
    std::string printed;
    ASSERT_TRUE(
        ParseCoeff(*q.cfg, longLine + "\nBEGIN TRANSITION t\nENABLE_BRANCH\nEND TRANSITION\n", &printed));
    // Finding the complete line in a single report shows that no part was lost or split off when
    // the buffer grew.
    EXPECT_NE(printed.find("ERROR: \"" + longLine + "\" was not recognized"), std::string::npos);
    EXPECT_EQ(q.cfg->m_DynEvents.GetEventSize(), 1);
}

namespace {
// A stream whose reads fail: the scanner's input reports an error.
class FailingBuf : public std::streambuf {
  protected:
    // An istream's read functions catch what the buffer throws and set badbit, rethrowing only if
    // the stream's exception mask asks for it. The failure therefore reaches the scanner as the
    // state of the stream.
    int_type underflow() override { throw std::ios_base::failure("read error"); }
};
} // namespace

// A scanner failure must leave the configuration usable, so the same object is given a second
// stream after the error.
TEST(CoeffScanner, FailingStreamFailsThatParseOnly) {
    QuietConfig q;
    FailingBuf buf;
    std::istream in(&buf);
    testsupport::ReportCapture out(g_encReport);
    // ParseCoeffStream is called directly because the ParseCoeff helper builds its own stream from
    // text and would swallow the exception.
    EXPECT_THROW(q.cfg->ParseCoeffStream(&in), const char*);
    EXPECT_EQ(std::string(q.cfg->GetLastMessage()), "input in flex scanner failed at line (1)\n\n");
    // The configuration reads the next coeff file as usual.
    std::istringstream good("BEGIN TRANSITION t\nENABLE_BRANCH\nEND TRANSITION\n");
    // The good stream leaves exactly one event, so the failed parse added nothing to the list.
    EXPECT_NO_THROW(q.cfg->ParseCoeffStream(&good));
    EXPECT_EQ(q.cfg->m_DynEvents.GetEventSize(), 1);
}

// ---------------------------------------------------------------------------------------------
// Listing

TEST(CoeffListing, ParseListsScalesAndSettingsFromTheStart) {
    // Timecode events are listed first and frame events after them, each group split into scales
    // and settings. With the start at 1 second, or 48000 samples, the event at 2 seconds shows
    // 96000 as its position and 96000 - 48000 = 48000 counted from the start.
    QuietConfig q;
    const std::string text = "TIMECODE_RATE=25\n"
                             "TIMECODE_CLOCK=48000\n"
                             "TIMECODE_START=00:00:01:00\n"
                             "BEGIN TRANSITION a\n"
                             "TIMECODE=00:00:02:00\n"
                             "PRIMARY_CH_SCALE=3.5\n"
                             "MATRIX_NAME=MixMatrix0\n"
                             "OUTPUT_NAME=L\n"
                             "END TRANSITION\n"
                             "BEGIN TRANSITION b\n"
                             "TIMECODE=00:00:03:00\n"
                             "DIALOGNORM=-24\n"
                             "END TRANSITION\n"
                             "BEGIN TRANSITION c\n"
                             "FRAME=7\n"
                             "DISABLE_ADPCM\n"
                             "END TRANSITION\n";
    std::string printed;
    // DIALOGNORM=-24 is listed as 31 - 24 = 7. The frame event gives no timecode of its own and
    // shows 00:00:03:00, the last one read.
    ASSERT_TRUE(ParseCoeff(*q.cfg, text, &printed));
    const std::string expected = "\n\n"
                                 "Dynamic coeffs\n"
                                 "SSM\t\tSamples\t\tScale(dB)\t\tTime code\tMatrix\tOutput Ch\tInput Ch\n"
                                 "96000\t\t48000\t\t3.5\t00:00:02:00\tMixMatrix0\tL\t*\n"
                                 "\n"
                                 "Dynamic Meta Data Settings\n"
                                 "SSM\t\tSamples\t\tSetting\t\tTime code\n"
                                 "144000\t\t96000\t\tDialNorm=7\t00:00:03:00\n"
                                 "\n"
                                 "Dynamic coeffs\n"
                                 "Frm\t\tScale(dB)\t\tTime code\tMatrix\tOutput Ch\tInput Ch\n"
                                 "\n"
                                 "Dynamic Meta Data Settings\n"
                                 "Frm\t\tSetting\n"
                                 "7\t\t-47993\t\t\t\tADPCM Disable\t00:00:03:00\n"
                                 "\n\n";
    // The text is compared whole, so a change to a tab, a blank line or the order of the sections
    // fails here.
    EXPECT_EQ(printed, expected);
}

// The table covers the setting types 3 to 8 and the edges of their texts: profile 9 lies beyond
// the known 0 to 5 and prints UNDEFINED, and a DialNorm value of 31 prints 31 - 31 = 0.
TEST(CoeffListing, SettingTextsByType) {
    functions list;
    struct Setting {
        unsigned type;
        int value;
        float gain;
        const char* text;
    };
    const std::vector<Setting> settings = {
        {3, 2, 0.0f, "DRC_PROFILE_FILM_STANDARD"},
        {3, 9, 0.0f, "UNDEFINED"},
        {4, 31, 0.0f, "DialNorm=0"},
        {5, 0, 0.0f, "\t\tES DMix Enable"},
        {5, 1, 0.0f, "\t\tES DMix Disable"},
        {6, 0, 0.0f, "\t\tADPCM Enable"},
        {7, 1, 0.0f, "\t\tBranch Point Enable"},
        {8, 0, -2.5f, "\t\tPostMixGain=-2.5"},
    };
    for (const Setting& s : settings) {
        list.Event("");
        list.FrameIndex(4);
        // Each event gets both an integer and a gain, and its type decides which one is printed.
        // Only type 8 prints the gain.
        list.SetIntValue(s.value);
        list.Gain(s.gain);
        list.SetEventType(s.type);
        list.EventEnd("");
    }
    testsupport::ReportCapture out(g_encReport);
    // True lists the events placed by frame index, false those placed by timecode.
    list.List(true);
    const std::string printed = out.out;
    for (const Setting& s : settings) {
        SCOPED_TRACE(s.text);
        // The first two columns are both 4 because this list has no start offset to subtract.
        EXPECT_NE(printed.find(std::string("4\t\t4\t\t") + s.text + "\t\n"), std::string::npos);
    }
    // Settings only: no scale rows under the first heading.
    EXPECT_EQ(printed.find("Dynamic coeffs\nFrm\t\tScale(dB)\t\tTime code\tMatrix\tOutput Ch\tInput Ch\n"
                           "\nDynamic Meta Data Settings\n"),
              0u);
}

// The only event is a scale of type 1, so the settings heading must be left out altogether and not
// printed over an empty section.
TEST(CoeffListing, NoSettingsSectionWithoutSettings) {
    functions list = FramesAsSamples();
    AddAt(list, "00:00:00:10", 1.0f);
    testsupport::ReportCapture out(g_encReport);
    list.List(false);
    EXPECT_EQ(out.out.find("Dynamic Meta Data Settings"), std::string::npos);
}

// ---------------------------------------------------------------------------------------------
// Searches and Find

TEST(CoeffSearch, WalkStopsAtTheFirstEventBeyondTheRange) {
    // The events are deliberately out of order, at 10, 2000 and 500. A search walks the list as it
    // was read and doesn't sort it.
    functions list = FramesAsSamples();
    AddAt(list, "00:00:00:10", 1.0f); // sample 10
    AddAt(list, "00:01:20:00", 2.0f); // sample 2000
    AddAt(list, "00:00:20:00", 3.0f); // sample 500
    ASSERT_EQ(list.Events()[1].m_nuPosition, 2000u);
    ASSERT_EQ(list.Events()[2].m_nuPosition, 500u);

    // Event 10 matches and 2000 ends the walk, so 500 isn't counted although it lies inside the
    // range. Transitions must stand in ascending order to be found reliably.
    EXPECT_EQ(list.SearchEvents(0, 1000, 1), 1);
    float gain = 0.0f;
    std::string matrix;
    std::string output;
    // Results are read by index from the latest search of that type. An index at or past the count
    // returns false.
    ASSERT_TRUE(list.GetSearchScale(0, gain, matrix, output));
    EXPECT_FLOAT_EQ(gain, 1.0f);
    EXPECT_EQ(matrix, "*");
    EXPECT_EQ(output, "*");
    EXPECT_FALSE(list.GetSearchScale(1, gain, matrix, output));

    // Nothing lies beyond 5000, so the walk reaches the end and finds all three, in whatever order
    // they stand.
    EXPECT_EQ(list.SearchEvents(0, 5000, 1), 3);
    // Both ends of the range are included.
    EXPECT_EQ(list.SearchEvents(10, 10, 1), 1);
    // Event 10 lies below the range and is passed over, then 2000 ends the walk.
    EXPECT_EQ(list.SearchEvents(11, 499, 1), 0);
    EXPECT_EQ(list.SearchEvents(0, 5000, 2), 0);
    // Types outside 1 to 8 match nothing and cause no error.
    EXPECT_EQ(list.SearchEvents(0, 5000, 0), 0);
    EXPECT_EQ(list.SearchEvents(0, 5000, 9), 0);
}

// The frames stand in the order 5, 5, 5, 9, 5. Only events of the wanted type are counted, but an
// event of another type doesn't stop the walk: the branch event between the first two dialnorms is
// simply passed over.
TEST(CoeffSearch, ByFrameIndexMatchesFrameEventsOnly) {
    QuietConfig q;
    const std::string text = "BEGIN TRANSITION a\nFRAME=5\nDIALOGNORM=-20\nEND TRANSITION\n"
                             "BEGIN TRANSITION b\nFRAME=5\nENABLE_BRANCH\nEND TRANSITION\n"
                             "BEGIN TRANSITION c\nFRAME=5\nDIALOGNORM=-10\nEND TRANSITION\n"
                             "BEGIN TRANSITION d\nFRAME=9\nDIALOGNORM=-1\nEND TRANSITION\n"
                             "BEGIN TRANSITION e\nFRAME=5\nDIALOGNORM=-2\nEND TRANSITION\n";
    ASSERT_TRUE(ParseCoeff(*q.cfg, text));
    functions& list = q.cfg->m_DynEvents;
    // The walk stops at frame 9: the last event at frame 5 is not reached.
    ASSERT_EQ(list.SearchEventsByFrameIndex(5, 4), 2);
    unsigned dialnorm = 0;
    ASSERT_TRUE(list.GetSearchDialNorm(0, dialnorm));
    EXPECT_EQ(dialnorm, 20u);
    ASSERT_TRUE(list.GetSearchDialNorm(1, dialnorm));
    EXPECT_EQ(dialnorm, 10u);
    // Index 2 would be the -2 of transition e, which lies behind frame 9 and was never collected.
    EXPECT_FALSE(list.GetSearchDialNorm(2, dialnorm));
    ASSERT_EQ(list.SearchEventsByFrameIndex(5, 7), 1);
    bool branch = false;
    ASSERT_TRUE(list.GetSearchEnableBranchPt(0, branch));
    EXPECT_TRUE(branch);
    // Frame events are never found by sample range, and the other way round.
    EXPECT_EQ(list.SearchEvents(0, 100, 4), 0);
    // Smaller frame indices are skipped without ending the walk, so frame 9 is found behind three
    // events at frame 5.
    EXPECT_EQ(list.SearchEventsByFrameIndex(9, 4), 1);
    EXPECT_EQ(list.SearchEventsByFrameIndex(9, 0), 0);
}

// One event of each of five types sits at the same frame, so only the type can tell them apart.
TEST(CoeffSearch, ResultReadersByType) {
    QuietConfig q;
    const std::string text =
        "BEGIN TRANSITION a\nFRAME=1\nMATRIX_NAME=M\nOUTPUT_NAME=o\nINPUT_NAME=i\nMIX_COEFF=4.5\nEND "
        "TRANSITION\n"
        "BEGIN TRANSITION b\nFRAME=1\nDRC_PROFILE=DRC_PROFILE_MUSIC_LIGHT\nEND TRANSITION\n"
        "BEGIN TRANSITION c\nFRAME=1\nDISABLE_ES_DMIX\nEND TRANSITION\n"
        "BEGIN TRANSITION d\nFRAME=1\nENABLE_ADPCM\nEND TRANSITION\n"
        "BEGIN TRANSITION e\nFRAME=1\nPOSTMIXGAINADJ=-1.25\nEND TRANSITION\n";
    ASSERT_TRUE(ParseCoeff(*q.cfg, text));
    functions& list = q.cfg->m_DynEvents;
    // All types are searched before any result is read. Each type keeps its own results, so a
    // later search for another type doesn't overwrite them.
    for (unsigned type = 1; type <= 8; ++type)
        list.SearchEventsByFrameIndex(1, type);

    float gain = 0.0f;
    std::string m, o, i;
    ASSERT_TRUE(list.GetSearchCoeff(0, gain, m, o, i));
    EXPECT_FLOAT_EQ(gain, 4.5f);
    // The joined names would read differently if any two of matrix, output and input were swapped.
    EXPECT_EQ(m + o + i, "Moi");
    int profile = -1;
    ASSERT_TRUE(list.GetSearchDRCProfile(0, profile));
    EXPECT_EQ(profile, 3);
    bool flag = false;
    ASSERT_TRUE(list.GetSearchDisableESDMix(0, flag));
    EXPECT_TRUE(flag);
    // Set to the opposite of the expected answer, so that a reader which returns true without
    // writing the flag is caught.
    flag = true;
    ASSERT_TRUE(list.GetSearchDisableADPCM(0, flag));
    // The return value says that an event was found and the flag says what it sets: ENABLE_ADPCM
    // is a found event whose disable flag is false.
    EXPECT_FALSE(flag);
    ASSERT_TRUE(list.GetSearchPostMixGain(0, gain));
    EXPECT_FLOAT_EQ(gain, -1.25f);
    // Types without results.
    EXPECT_FALSE(list.GetSearchScale(0, gain, m, o));
    EXPECT_FALSE(list.GetSearchEnableBranchPt(0, flag));
    unsigned dialnorm = 0;
    EXPECT_FALSE(list.GetSearchDialNorm(0, dialnorm));
}

// Find returns the gain of the last event at or before the position, here among 10, 20 and 30. For
// 25 that is the event at 20.
TEST(CoeffFind, LastEventNotBeyondThePosition) {
    functions list = FramesAsSamples();
    EXPECT_FLOAT_EQ(list.Find(100), 0.0f); // an empty list scales nothing
    AddAt(list, "00:00:00:10", 1.0f);
    AddAt(list, "00:00:00:20", 2.0f);
    AddAt(list, "00:00:01:05", 3.0f); // sample 30
    EXPECT_FLOAT_EQ(list.Find(25), 2.0f);
    EXPECT_FLOAT_EQ(list.Find(5), 1.0f); // before the first event: the first event's gain
    EXPECT_FLOAT_EQ(list.Find(10), 1.0f);
    // An event applies from its own position on, so 30 already gives the third gain.
    EXPECT_FLOAT_EQ(list.Find(30), 3.0f);
    EXPECT_FLOAT_EQ(list.Find(1000), 3.0f);
}

// The walk goes 10, then 30, and stops there for position 25. The event at 20 would be the closer
// one but stands behind the stop, so the result depends on the transitions being in ascending
// order.
TEST(CoeffFind, WalkStopsAtTheFirstEventBeyond) {
    functions list = FramesAsSamples();
    AddAt(list, "00:00:00:10", 1.0f);
    AddAt(list, "00:00:01:05", 3.0f); // sample 30
    AddAt(list, "00:00:00:20", 2.0f); // out of order: not reached for position 25
    EXPECT_FLOAT_EQ(list.Find(25), 1.0f);
}

// ---------------------------------------------------------------------------------------------
// Item values

TEST(CoeffItems, GetLastStringAndChop) {
    // The item as read, the value taken from its end, and what remains of the item afterwards.
    struct Case {
        const char* item;
        const char* value;
        const char* rest;
    };
    // Blanks and '=' separate a value from its key unless the value is quoted, which is how "a
    // b=c" stays whole. An item without a separator is all value and leaves nothing behind.
    const std::vector<Case> cases = {
        {"MATRIX_NAME = foo", "foo", "MATRIX_NAME"},
        {"TIMECODE=00:00:01:00", "00:00:01:00", "TIMECODE"},
        {"TIMECODE_CLOCK=48000 \t", "48000", "TIMECODE_CLOCK"},
        {"NAME=\"a b=c\"", "a b=c", "NAME"},
        {"48000", "48000", ""},
        {"\"quoted\"", "quoted", ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.item);
        // GetLastString shortens the string it is given, so it works on a copy.
        std::string item = c.item;
        EXPECT_EQ(functions::GetLastString(item), c.value);
        EXPECT_EQ(item, c.rest);
    }
    // Besides blanks and tabs, at most one '=' is removed from the end. Here the tab, the second
    // '=' and the blank go, and the first '=' stays.
    std::string chop = "= =\t";
    functions::ChopLastString(chop);
    EXPECT_EQ(chop, "=");
    chop = "KEY = ";
    functions::ChopLastString(chop);
    EXPECT_EQ(chop, "KEY");
}

// The timebase setters take a bare value such as "29.97 DROP" as well as a whole item with its
// key, since the value is whatever follows the last separator.
TEST(CoeffItems, TimebaseFromItems) {
    functions list;
    list.TCRate("29.97 DROP");
    list.TCClock("TIMECODE_CLOCK=48000");
    // Frames ;00 and ;01 don't exist in minute 1 at a drop rate, so ;02 is the first valid number
    // there.
    EXPECT_TRUE(list.CheckTimecode("TIMECODE=00:01:00;02"));
    EXPECT_FALSE(list.CheckTimecode("TIMECODE=00:01:00;00")); // a dropped frame number
    EXPECT_FALSE(list.CheckTimecode("TIMECODE=00:01:00:02")); // ':' at a drop rate
    list.TCStart("TIMECODE_START=00:00:01;00");
    // One second of timecode is 30 frames at this rate, which makes 30 * 1001 * 48000 / 30000 =
    // 48048 samples and not 48000.
    EXPECT_EQ(list.GetStartOffset(), FrameSamples(30, 1001, 30, 48000));
    // An unsupported rate throws a C string, as other configuration errors do.
    EXPECT_THROW(list.TCRate("31"), const char*);
}
