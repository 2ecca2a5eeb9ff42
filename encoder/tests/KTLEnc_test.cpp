// The C interface: its failure conventions (nothing throws across it), null handles, the
// callback owner and the settings it forwards.
#include <gtest/gtest.h>

#include <cstdint>
#include <functional>
#include <sstream>
#include <string>
#include <vector>

#include "encoder/internal/KTLEncHandle.h"
#include "encoder/tests/ChSetHelpers.h"
#include "streamformat/KTLHDFile.h"
#include "encoder/EncReport.h"
#include "testsupport/ParseHelpers.h"
#include "testsupport/report_capture.h"

using cfgtest::AddSet;

namespace {

// One message as the callback saw it. The characters are copied into a std::string, so a record
// stays readable after the callback has returned, whatever becomes of the buffer it was given.
struct Received {
    void* owner = nullptr;
    unsigned code = 99;
    std::string text;
};
// Shared by every use of Callback in the process. A test must clear it just before the call it
// measures, or element 0 may belong to earlier set-up.
std::vector<Received> g_received;

// The encoder takes a plain function pointer, which cannot capture anything, so the messages go to
// a global. The text must not be null, because a std::string is built from it.
void Callback(void* owner, unsigned int code, char* text) {
    g_received.push_back({owner, code, text});
}

// An encoder whose error and warning streams are kept.
struct Handle {
    // The streams are redirected after the encoder exists, so output from its creation is not
    // collected. Errors and warnings share err: a test can tell them from info messages but not
    // from each other.
    Handle(KTLEncMsgCallback cb = nullptr) : h(KTLEnc_CreateEncoder(cb)) {
        h->m_pConfig->m_pErrStream = &err;
        h->m_pConfig->m_pWarnStream = &err;
        h->m_pConfig->m_pInfoStream = &info;
    }
    // Members are destroyed after this body runs, so err and info still exist while the encoder
    // that points to them is torn down. The string streams also make Handle non-copyable, which
    // keeps one owner per encoder.
    ~Handle() { KTLEnc_DestroyEncoder(h); }
    Config_type& cfg() { return *h->m_pConfig; }
    CKTLEncTimeDProc& drv() { return *h->m_pEncTimeDProc; }
    // Returns a copy, so a later call on the handle cannot change a message a test has already
    // fetched.
    std::string Last() { return KTLEnc_GetLastError(h); }
    CEnc* h;
    std::ostringstream err, info;
};

// Fills in by hand what a parsed 5.1 lossy configuration would hold: one 24-bit, 48 kHz set named
// main. Request values go through Amend, while the mode and the media type are set directly on the
// configuration. A caller may add further sets afterwards, as the 17-set case does.
void Lossy51(CKTLEncTimeDProc& d) {
    Config_type& c = d.m_Config;
    c.SetEncodeMode(KTLENC_MODE_LOSSY, true);
    c.m_nMediaType = 7;
    cfgtest::Amend(c, [&](ConfigRequest& r) { r.m_nDiscKind = 1; });
    cfgtest::Amend(c, [&](ConfigRequest& r) { r.m_nRequestedBitRate = 1509000; });
    AddSet(d, "main", cfgtest::kMask51, 24, 48000, 9);
    cfgtest::MarkChecked(c);
}

} // namespace

// Each entry point answers a null handle with its own failure value: a count gives 0, a pointer
// result gives null, parsing, validation and searches give -1, and setters and getters give false.
// Destroying null simply returns.
TEST(KTLEnc, NullHandles) {
    KTLEnc_DestroyEncoder(nullptr);
    EXPECT_EQ(KTLEnc_GetNumInChannels(nullptr), 0u);
    EXPECT_EQ(KTLEnc_GetDataInCh(nullptr, 1), nullptr);
    EXPECT_EQ(KTLEnc_GetDataInByChIndex(nullptr, 0), nullptr);
    EXPECT_EQ(KTLEnc_ValidateConfigStream(nullptr), -1);
    EXPECT_EQ(KTLEnc_EncodeFrame(nullptr, true, 0), nullptr);
    EXPECT_FALSE(KTLEnc_SetDRCProfile(nullptr, 1));
    // The stream itself is valid, and the same text parses to 0 on a live handle further down, so
    // the -1 here is owed to the null handle alone.
    std::istringstream text("EXIT\n");
    EXPECT_EQ(KTLEnc_ParseCoeffStream(nullptr, &text), -1);
    EXPECT_EQ(KTLEnc_SearchDynDialNorm(nullptr, 0, 1), -1);
    EXPECT_EQ(KTLEnc_SearchDynDialNormByFrameIndex(nullptr, 0), -1);
    unsigned dialnorm = 0;
    EXPECT_FALSE(KTLEnc_GetDynDialNorm(nullptr, 0, dialnorm));
    float gain = 0.0f;
    EXPECT_FALSE(KTLEnc_GetDynCoeffMixPrmGain(nullptr, 0, &gain));
    // The same arguments succeed on a configured encoder in the secondary fade test, so only the
    // handle can cause this refusal.
    EXPECT_FALSE(KTLEnc_CreateDynSecFadeInOut(nullptr, 3, 0, 0, 480000, 6.0f));
}

TEST(KTLEnc, SyntaxErrorIsCaughtAndLogged) {
    Handle e;
    std::istringstream text("BEGIN CHSETOBJ a\nBITWIDTH=24\nBITWIDTH=$\n");
    EXPECT_EQ(KTLEnc_ParseConfigStream(e.h, &text), -1);
    EXPECT_EQ(e.err.str(), "Syntax error in configuration at line (3)\n\n");
    // One failure writes to two streams: the detail goes to the error stream and the closing line
    // to the info stream. The closing line comes last, so it is what the last-error query returns.
    EXPECT_EQ(e.info.str(), "PROGRAM TERMINATED\n");
    EXPECT_EQ(e.Last(), "PROGRAM TERMINATED\n");
    // The failed text had already opened a set named a. Parsing the same name again on the same
    // handle shows that the aborted attempt does not block a later one.
    std::istringstream good("BEGIN CHSETOBJ a\nBITWIDTH=24\nEND CHSETOBJ\n");
    EXPECT_EQ(KTLEnc_ParseConfigStream(e.h, &good), 0);
}

// Each block builds a fresh Handle, so neither settings nor the last error can leak from one case
// into the next.
TEST(KTLEnc, ValidationFailuresComeBackAsMinusOne) {
    {
        Handle e; // the driver's first check fails: said so, not thrown
        EXPECT_EQ(KTLEnc_ValidateConfigStream(e.h), -1);
        EXPECT_EQ(e.Last(), "No PACKAGE defined\n\n");
        // On the same empty configuration the two entry points leave different last errors: full
        // validation leaves the reason, pre-validation the closing line.
        EXPECT_EQ(KTLEnc_PreValidateConfigStream(e.h), -1);
        EXPECT_EQ(e.Last(), "PROGRAM TERMINATED\n");
    }
    {
        Handle e;
        Lossy51(e.drv());
        // Lossy51 has already added one set, so i = 1 to 16 brings the total to 17, one above the
        // maximum named in the message.
        for (int i = 1; i < 17; ++i)
            AddSet(e.drv(), std::string("s").append(std::to_string(i)), 0x800, 24, 48000, -1);
        EXPECT_EQ(KTLEnc_ValidateConfigStream(e.h), -1);
        EXPECT_EQ(e.Last(), "17 channel sets applied. Encoder maximum is 16.\n\n");
    }
    {
        Handle e; // the lossless ES-matrixing refusal is not a kERROR: its text is kept
        e.cfg().SetEncodeMode(KTLENC_MODE_LOSSLESS, true);
        e.cfg().m_nMediaType = 7;
        AddSet(e.drv(), "main", cfgtest::kMask51, 24, 48000, 9)->m_bExtSurround = true;
        e.drv().m_nuTotalNumCh = 7;
        cfgtest::MarkChecked(e.cfg());
        EXPECT_EQ(KTLEnc_ValidateConfigStream(e.h), -1);
        // The whole string is compared, so the test also shows that no closing PROGRAM TERMINATED
        // line replaces this text.
        EXPECT_EQ(e.Last(), "EncoderConfigError");
    }
    {
        Handle e; // a valid lossy configuration is derived and set up for the core road
        Lossy51(e.drv());
        // Handle redirects only the configuration's own streams, so anything validation prints on
        // stdout is captured here and dropped. Google Test allows one stdout capture at a time, so
        // it must be ended before another starts.
        testing::internal::CaptureStdout();
        EXPECT_EQ(KTLEnc_ValidateConfigStream(e.h), 0) << e.Last();
        testing::internal::GetCapturedStdout();
        // A return of 0 is not enough: a positive core frame size shows that the plan was really
        // derived, and the ready flag that set-up was completed.
        EXPECT_GT(e.cfg().Plan().m_Core.nProjFSIZE, 0);
        EXPECT_TRUE(e.cfg().m_bReady);
    }
}

TEST(KTLEnc, WarningsReachTheCallbackWithTheHandle) {
    Handle e(Callback);
    e.cfg().SetEncodeMode(KTLENC_MODE_LOSSLESS, true);
    e.cfg().SetEncodeMode(KTLENC_MODE_MIXING_ASSET, true);
    e.cfg().m_nMediaType = 7;
    AddSet(e.drv(), "main", cfgtest::kMask51, 24, 48000, 9);
    cfgtest::MarkChecked(e.cfg());
    // Cleared after all the set-up calls, so element 0 is the first message that validation itself
    // sends.
    g_received.clear();
    // The result is ignored on purpose of scope: this test checks only how the warning is
    // delivered, not whether the configuration passes.
    KTLEnc_ValidateConfigStream(e.h);
    // A fatal assertion, because the lines below read element 0, which does not exist in an empty
    // vector.
    ASSERT_FALSE(g_received.empty());
    // The owner passed back is the encoder handle itself, so one callback function can serve
    // several encoders and still tell them apart.
    EXPECT_EQ(g_received[0].owner, static_cast<void*>(e.h));
    EXPECT_EQ(g_received[0].code, 0u);
    EXPECT_EQ(g_received[0].text, "MIXING ASSET does NOT have asset name defined\n");
    EXPECT_EQ(e.err.str().find("MIXING ASSET"), std::string::npos); // not to the warning stream
}

TEST(KTLEnc, SettingsAndQueries) {
    Handle e;
    Config_type& c = e.cfg();
    EXPECT_FALSE(KTLEnc_SetDRCProfile(e.h, 6));
    EXPECT_TRUE(KTLEnc_SetDRCProfile(e.h, 3)); // true whatever the update answers
    EXPECT_FALSE(KTLEnc_SetBCastDialNorm(e.h, 0));
    EXPECT_FALSE(KTLEnc_SetBCastDialNorm(e.h, 32));
    // Preloaded with 9 so that the 0 expected below must have been written by the setter. The
    // stored value fits 31 minus the level: 31 - 31 = 0, just as the coefficient listing shows 31
    // - 24 = 7.
    c.m_pDynArrays[Config_type::kDynDialNorm]->pData[0] = 9;
    EXPECT_TRUE(KTLEnc_SetBCastDialNorm(e.h, 31));
    EXPECT_EQ(c.m_pDynArrays[Config_type::kDynDialNorm]->pData[0], 0u);
    EXPECT_TRUE(KTLEnc_EnableBranchPoint(e.h));
    EXPECT_TRUE(c.m_bDynBranchPt[0]);
    std::string name = "Commentary";
    EXPECT_TRUE(KTLEnc_SetMixAssetName(e.h, name));
    EXPECT_TRUE(c.m_bMixAssetNameSet);

    c.m_nMediaType = 2;
    cfgtest::Amend(c, [&](ConfigRequest& r) { r.m_nRequestedBitRate = 1234800; });
    EXPECT_TRUE(KTLEnc_IsCDEncode(e.h));
    EXPECT_FALSE(KTLEnc_IsKTLHDEncode(e.h));

    // The width and rate differ from each other and from the initial 0 in v, so a query that
    // returns the wrong field or writes nothing is noticed.
    AddSet(e.drv(), "main", cfgtest::kMask51, 20, 96000, 9);
    unsigned v = 0;
    EXPECT_TRUE(KTLEnc_GetChSetBitsPerSampleByChIndex(e.h, 0, &v));
    EXPECT_EQ(v, 20u);
    EXPECT_TRUE(KTLEnc_GetChSetSampleRateByChMask(e.h, 0x20, &v));
    EXPECT_EQ(v, 96000u);
    // The 5.1 set holds channel indices 0 to 5, so 6 is the first one past the end. The refusal
    // also leaves a message that names the index.
    EXPECT_FALSE(KTLEnc_GetChSetBitsPerSampleByChIndex(e.h, 6, &v));
    EXPECT_EQ(e.Last(), "Channel index 6 is not specified in configuration\n\n");
    // The channel is picked by its mask bit, but the new width lands on the set that contains it,
    // as the next check on the set object shows.
    EXPECT_TRUE(KTLEnc_ReInitChSetData(e.h, 0x2, 16, 48000));
    EXPECT_EQ(c.m_ChSetObjs[0]->m_nBitWidth, 16);

    // Outside the container media both figures are the core substream's rate.
    c.m_pKTLHDFile->SetHDHeaderMode(CKTLHDMetaHdr::kCoreSubStream, true);
    c.m_pKTLHDFile->SetCoreSSBitRate(1509);
    int peak = 0, average = 0;
    EXPECT_TRUE(KTLEnc_GetPBR(e.h, &peak, &average));
    EXPECT_EQ(peak, 1509);
    EXPECT_EQ(average, 1509);
    // A variable-rate container stream with nothing encoded has no figures: refused, not thrown.
    c.m_nMediaType = 7;
    c.m_pKTLHDFile->SetHDHeaderMode(CKTLHDMetaHdr::kVBR, true);
    EXPECT_FALSE(KTLEnc_GetPBR(e.h, &peak, &average));
    c.m_nMediaType = 2;
    EXPECT_EQ(KTLEnc_SearchDynScale(e.h, 0, 100), 0); // an empty event list finds nothing
    // Room for the 32 hex digits of an MD5 and a terminator. It starts non-empty so that the check
    // below proves a failed verification empties the buffer.
    char md5[33] = "x";
    EXPECT_FALSE(KTLEnc_VerifyMedia(e.h, "/nonexistent/file", md5));
    EXPECT_EQ(md5[0], '\0');
}

// ---------------------------------------------------------------------------------------------
// The coeff-file event list through the interface.

namespace {

// Frame events first (all at frame 7), then scale events by timecode at 25 fps and a 32 kHz
// clock (1280 samples a frame): 00:00:01:00 is sample 32000, 00:00:10:00 sample 320000 and
// 00:00:05:00 sample 160000.
const char* const kCoeffFile =
    "TIMECODE_RATE=25\n"
    "TIMECODE_CLOCK=32000\n"
    "BEGIN TRANSITION a\nFRAME=7\nMATRIX_NAME=M\nOUTPUT_NAME=o\nINPUT_NAME=i\nMIX_COEFF=4.5\nEND TRANSITION\n"
    "BEGIN TRANSITION b\nFRAME=7\nDIALOGNORM=-24\nEND TRANSITION\n"
    "BEGIN TRANSITION c\nFRAME=7\nDRC_PROFILE=DRC_PROFILE_SPEECH\nEND TRANSITION\n"
    "BEGIN TRANSITION d\nFRAME=7\nDISABLE_ES_DMIX\nEND TRANSITION\n"
    "BEGIN TRANSITION e\nFRAME=7\nDISABLE_ADPCM\nEND TRANSITION\n"
    "BEGIN TRANSITION f\nFRAME=7\nENABLE_BRANCH\nEND TRANSITION\n"
    "BEGIN TRANSITION g\nFRAME=7\nPOSTMIXGAINADJ=-3.0\nEND TRANSITION\n"
    "BEGIN TRANSITION h\nTIMECODE=00:00:01:00\nALL_PRIMARY_CH_SCALE=1.5\nEND TRANSITION\n"
    "BEGIN TRANSITION i\nTIMECODE=00:00:10:00\nALL_PRIMARY_CH_SCALE=2.5\nEND TRANSITION\n"
    "BEGIN TRANSITION j\nTIMECODE=00:00:05:00\nALL_PRIMARY_CH_SCALE=3.5\nEND TRANSITION\n";

// Parses coeff text through the interface; what it printed goes to *printed.
int ParseCoeff(CEnc* h, const std::string& text, std::string* printed) {
    std::istringstream in(text);
    // The capture has to be in place before the parse starts, and its text is copied out while it
    // is still in scope.
    testsupport::ReportCapture reports(g_encReport);
    const int result = KTLEnc_ParseCoeffStream(h, &in);
    *printed = reports.out;
    return result;
}

} // namespace

TEST(KTLEncCoeff, ParsedFileIsSearchableAndReadable) {
    Handle e;
    std::string printed;
    ASSERT_EQ(ParseCoeff(e.h, kCoeffFile, &printed), 0);
    EXPECT_NE(printed.find("DialNorm=7"), std::string::npos); // DIALOGNORM=-24 is listed as 31 - 24

    // Searches: the result count of each type.
    struct Search {
        const char* what;
        std::function<int()> run;
        int found;
    };
    // Range searches walk the list in file order and stop at the first event beyond the end. Up to
    // 200000 they take 32000, stop at 320000 and never reach 160000, giving 1; up to 400000 they
    // find all 3. Frame events and timecode events are never matched by the other kind of search.
    const Search searches[] = {
        {"scale to 200000 stops at 320000", [&] { return KTLEnc_SearchDynScale(e.h, 0, 200000); }, 1},
        {"scale to 400000", [&] { return KTLEnc_SearchDynScale(e.h, 0, 400000); }, 3},
        {"scale 32001 to 159999", [&] { return KTLEnc_SearchDynScale(e.h, 32001, 159999); }, 0},
        {"frame events not by range", [&] { return KTLEnc_SearchDynDialNorm(e.h, 0, 400000); }, 0},
        {"scale events not by frame", [&] { return KTLEnc_SearchDynScaleByFrameIndex(e.h, 7); }, 0},
        {"coeff by range", [&] { return KTLEnc_SearchDynCoeff(e.h, 0, 400000); }, 0},
        {"DRC by range", [&] { return KTLEnc_SearchDynDRCProfile(e.h, 0, 400000); }, 0},
        {"ES downmix by range", [&] { return KTLEnc_SearchDynDisableESDMix(e.h, 0, 400000); }, 0},
        {"ADPCM by range", [&] { return KTLEnc_SearchDynDisableADPCM(e.h, 0, 400000); }, 0},
        {"branch by range", [&] { return KTLEnc_SearchDynEnableBranchPt(e.h, 0, 400000); }, 0},
        {"post-mix gain by range", [&] { return KTLEnc_SearchDynPostMixGainAdj(e.h, 0, 400000); }, 0},
        {"coeff at 8", [&] { return KTLEnc_SearchDynCoeffByFrameIndex(e.h, 8); }, 0},
        {"coeff at 7", [&] { return KTLEnc_SearchDynCoeffByFrameIndex(e.h, 7); }, 1},
        {"DRC at 7", [&] { return KTLEnc_SearchDynDRCProfileByFrameIndex(e.h, 7); }, 1},
        {"dialnorm at 7", [&] { return KTLEnc_SearchDynDialNormByFrameIndex(e.h, 7); }, 1},
        {"ES downmix at 7", [&] { return KTLEnc_SearchDynDisableESDMixByFrameIndex(e.h, 7); }, 1},
        {"ADPCM at 7", [&] { return KTLEnc_SearchDynDisableADPCMByFrameIndex(e.h, 7); }, 1},
        {"branch at 7", [&] { return KTLEnc_SearchDynEnableBranchPtByFrameIndex(e.h, 7); }, 1},
        {"post-mix gain at 7", [&] { return KTLEnc_SearchDynPostMixGainAdjByFrameIndex(e.h, 7); }, 1},
    };
    // Row order matters: a search replaces the earlier results of its type, and the getters below
    // read what the last one left. That is why the coefficient search at frame 8, which finds
    // nothing, precedes the one at 7.
    for (const Search& s : searches)
        EXPECT_EQ(s.run(), s.found) << s.what;

    // Reading the results: the last search of each type above found its event at frame 7.
    ASSERT_EQ(KTLEnc_SearchDynScale(e.h, 0, 400000), 3);
    float gain = 0.0f;
    std::string matrix, output, input;
    // Results keep file order, not time order: the event at 10 seconds (2.5) comes before the one
    // at 5 seconds (3.5).
    const float scales[] = {1.5f, 2.5f, 3.5f};
    for (int i = 0; i < 3; ++i) {
        ASSERT_TRUE(KTLEnc_GetDynScale(e.h, i, gain, matrix, output)) << i;
        EXPECT_FLOAT_EQ(gain, scales[i]);
        // ALL_PRIMARY_CH_SCALE names no matrix or output, and each of the two reads back as a
        // single asterisk.
        EXPECT_EQ(matrix + output, "**");
    }
    // Three results make 0 to 2 the valid indices; one past the end and a negative index are both
    // refused.
    EXPECT_FALSE(KTLEnc_GetDynScale(e.h, 3, gain, matrix, output));
    EXPECT_FALSE(KTLEnc_GetDynScale(e.h, -1, gain, matrix, output));

    ASSERT_TRUE(KTLEnc_GetDynCoeff(e.h, 0, gain, matrix, output, input));
    EXPECT_FLOAT_EQ(gain, 4.5f);
    EXPECT_EQ(matrix + output + input, "Moi");
    int profile = -1;
    ASSERT_TRUE(KTLEnc_GetDynDRCProfile(e.h, 0, profile));
    EXPECT_EQ(profile, 5);
    unsigned dialnorm = 0;
    ASSERT_TRUE(KTLEnc_GetDynDialNorm(e.h, 0, dialnorm));
    // The getter returns the level without its sign, 24 for DIALOGNORM=-24, whereas the printed
    // listing shows the same event as 7.
    EXPECT_EQ(dialnorm, 24u);
    EXPECT_FALSE(KTLEnc_GetDynDialNorm(e.h, 1, dialnorm));
    bool flag = false;
    ASSERT_TRUE(KTLEnc_GetDynDisableESDMix(e.h, 0, flag));
    EXPECT_TRUE(flag);
    // Reset before each getter, so a call that returns true without writing the flag cannot pass
    // on the value left by the one before.
    flag = false;
    ASSERT_TRUE(KTLEnc_GetDynDisableADPCM(e.h, 0, flag));
    EXPECT_TRUE(flag);
    flag = false;
    ASSERT_TRUE(KTLEnc_GetDynEnableBranchPoint(e.h, 0, flag));
    EXPECT_TRUE(flag);
    ASSERT_TRUE(KTLEnc_GetDynPostMixGainAdj(e.h, 0, gain));
    EXPECT_FLOAT_EQ(gain, -3.0f);

    // The gain in force at a position: the last event not beyond it, the first one's before it.
    ASSERT_TRUE(KTLEnc_GetDynCoeffMixPrmGain(e.h, 100000, &gain));
    // Position 100000 lies after the event at sample 32000 and before the next one in the list at
    // 320000, so the gain is still 1.5.
    EXPECT_FLOAT_EQ(gain, 1.5f);
    ASSERT_TRUE(KTLEnc_GetDynCoeffMixPrmGain(e.h, 5, &gain));
    // 4.5 is the MIX_COEFF of transition a, the first in the file, so this lookup covers
    // coefficient events as well as scale events.
    EXPECT_FLOAT_EQ(gain, 4.5f);
}

// The coefficient keys the file above leaves out, each read back through the interface: the
// scale of one named matrix and output, the switches that turn the ES down-mix and ADPCM back
// on (value 0, read as false), EXIT ending the file (the transition after it is not in the
// list), and TIMECODE_START, the offset the listing takes from each position: at 25 frames and
// a 32 kHz clock, 00:00:02:00 is sample 64000 and a start of 00:00:01:00 leaves 32000.
TEST(KTLEncCoeff, NamedScaleSwitchesBackOnExitAndStartOffset) {
    Handle e;
    std::string printed;
    ASSERT_EQ(ParseCoeff(e.h,
                         "TIMECODE_RATE=25\nTIMECODE_CLOCK=32000\nTIMECODE_START=00:00:01:00\n"
                         "BEGIN TRANSITION a\nFRAME=3\nMATRIX_NAME=Mx\nOUTPUT_NAME=Lo\nPRIMARY_CH_SCALE=2.5\n"
                         "END TRANSITION\n"
                         "BEGIN TRANSITION b\nFRAME=3\nENABLE_ES_DMIX\nEND TRANSITION\n"
                         "BEGIN TRANSITION c\nFRAME=3\nENABLE_ADPCM\nEND TRANSITION\n"
                         "BEGIN TRANSITION d\nTIMECODE=00:00:02:00\nMATRIX_NAME=Mx\nOUTPUT_NAME=Ro\n"
                         "PRIMARY_CH_SCALE=1.5\nEND TRANSITION\n"
                         "EXIT\n"
                         "BEGIN TRANSITION e\nFRAME=3\nDISABLE_ADPCM\nEND TRANSITION\n",
                         &printed),
              0);
    ASSERT_EQ(KTLEnc_SearchDynScaleByFrameIndex(e.h, 3), 1);
    float gain = 0.0f;
    std::string matrix, output;
    ASSERT_TRUE(KTLEnc_GetDynScale(e.h, 0, gain, matrix, output));
    EXPECT_FLOAT_EQ(gain, 2.5f);
    EXPECT_EQ(matrix, "Mx");
    EXPECT_EQ(output, "Lo");
    // Starts as true because the expected answer is false; an untouched flag would fail the check.
    bool flag = true;
    ASSERT_EQ(KTLEnc_SearchDynDisableESDMixByFrameIndex(e.h, 3), 1);
    ASSERT_TRUE(KTLEnc_GetDynDisableESDMix(e.h, 0, flag));
    EXPECT_FALSE(flag);
    flag = true;
    ASSERT_EQ(KTLEnc_SearchDynDisableADPCMByFrameIndex(e.h, 3), 1); // not the one after EXIT
    ASSERT_TRUE(KTLEnc_GetDynDisableADPCM(e.h, 0, flag));
    EXPECT_FALSE(flag);
    // Both ends of a range are inclusive: a range of the single sample 64000 finds the event
    // there. Searches use the full position, without taking off TIMECODE_START.
    ASSERT_EQ(KTLEnc_SearchDynScale(e.h, 64000, 64000), 1);
    ASSERT_TRUE(KTLEnc_GetDynScale(e.h, 0, gain, matrix, output));
    EXPECT_FLOAT_EQ(gain, 1.5f);
    EXPECT_EQ(output, "Ro");
    // The row shows the full position and then the position less the start offset, 64000 - 32000 =
    // 32000. The leading newline ties the match to the start of a row, so a longer number that
    // ends in 64000 cannot satisfy it.
    EXPECT_NE(printed.find("\n64000\t\t32000\t\t"), std::string::npos) << printed;
}

TEST(KTLEncCoeff, FailedParseComesBackAsMinusOne) {
    Handle e;
    std::string printed;
    // 01:00:00;00 is a drop-frame timecode, invalid at 30 frames without drop.
    EXPECT_EQ(ParseCoeff(e.h,
                         "TIMECODE_RATE=30\nTIMECODE_CLOCK=48000\nBEGIN TRANSITION t\n"
                         "TIMECODE=01:00:00;00\nENABLE_BRANCH\nEND TRANSITION\n",
                         &printed),
              -1);
    EXPECT_NE(printed.find("Invalid timecode"), std::string::npos);
    EXPECT_NE(printed.find("PROGRAM TERMINATED\n"), std::string::npos);
    EXPECT_NE(e.Last().find("Syntax error in coefficents at line (4)"), std::string::npos);
    // The handle stays usable.
    EXPECT_EQ(ParseCoeff(e.h, "EXIT\n", &printed), 0);
}

// ---------------------------------------------------------------------------------------------
// Secondary-audio fade events through the interface.

TEST(KTLEncCoeff, SecondaryFadeEventsAreSearchable) {
    Handle e;
    std::istringstream config("BEGIN CHSETOBJ a\nCHANNEL L KTL_CHCFG_LEFT\nBITWIDTH=24\nSAMPLERATE=48000\n"
                              "BEGIN LOSSY\nSECONDARY_AUDIO\nEND LOSSY\nEND CHSETOBJ\n"
                              "BEGIN PACKAGE\na\nMEDIA_TYPE=BD\nEND PACKAGE\n");
    ASSERT_EQ(KTLEnc_ParseConfigStream(e.h, &config), 0);
    e.cfg().m_nMaxSampleRate = 48000; // as validation leaves it

    // Default rate "29.97 DROP" and start 00:59:58;00: F0 = 59*1800 + 58*30 - 108 dropped.
    constexpr uint64_t f0 = 107832;
    // Sample position of a frame at 30000/1001 fps and 48 kHz, rounded half up.
    auto samples = [](uint64_t frame) {
        // Adding 15000, half the divisor, before the integer division does the rounding. A frame
        // lasts 1601.6 samples, so frame 107832 falls at 172703731.2 and gives 172703731. The
        // product is about 5.2e12, which needs the 64-bit frame type.
        return static_cast<long long>((frame * 1001 * 48000 + 15000) / 30000);
    };

    testing::internal::CaptureStdout();
    // The result is kept and asserted only after the capture has ended, because a fatal assertion
    // leaves the test at once and would leave stdout captured.
    const bool made = KTLEnc_CreateDynSecFadeInOut(e.h, 3, 0, 0, 480000, 6.0f);
    testing::internal::GetCapturedStdout();
    ASSERT_TRUE(made);

    // The fade-in: three steps of 5 frames over the 15 default frames of 29.97 drop.
    const float fadeIn[] = {0.0f, 1.7792516f, 3.7617526f, 6.0f};
    // Three steps need four events, the starting gain and one at the end of each step. The
    // inclusive upper bound takes in the last, at F0 + 15.
    ASSERT_EQ(KTLEnc_SearchDynScale(e.h, samples(f0), samples(f0 + 15)), 4);
    // Starts at -1 because the first expected gain is 0.0, which a zero initial value would match
    // without any write.
    float gain = -1.0f;
    std::string matrix, output;
    for (int i = 0; i < 4; ++i) {
        ASSERT_TRUE(KTLEnc_GetDynScale(e.h, i, gain, matrix, output)) << i;
        EXPECT_FLOAT_EQ(gain, fadeIn[i]) << i;
        EXPECT_EQ(matrix + output, "**");
    }
    // Each step holds from its own frame: F0 + 5 starts the second gain.
    ASSERT_TRUE(KTLEnc_GetDynCoeffMixPrmGain(e.h, samples(f0 + 5) - 1, &gain));
    // One sample before the rounded position of frame F0 + 5 the starting gain still holds, so the
    // change falls on exactly that sample.
    EXPECT_FLOAT_EQ(gain, 0.0f);
    ASSERT_TRUE(KTLEnc_GetDynCoeffMixPrmGain(e.h, samples(f0 + 5), &gain));
    EXPECT_FLOAT_EQ(gain, 1.7792516f);
    // A list that already holds events takes no fade.
    EXPECT_FALSE(KTLEnc_CreateDynSecFadeInOut(e.h, 3, 0, 0, 480000, 6.0f));
}

// ---------------------------------------------------------------------------------------------
// The configuration generator through the interface.

TEST(KTLEncGen, SettingsProduceAConfigurationThatParsesBack) {
    Handle e;
    struct Setting {
        const char* what;
        std::function<bool()> set;
        bool accepted;
    };
    // The setters run in this order on one encoder. The refused width 8 and dialnorm 0 each come
    // before an accepted value of the same setting, which shows that a refusal does not block a
    // later valid call.
    const Setting settings[] = {
        {"mode 1", [&] { return e.h->KTLSetGenConfigEncodeMode(1); }, true},
        {"layout 5", [&] { return e.h->KTLSetGenConfigChType(5); }, true},
        {"LFE", [&] { return e.h->KTLSetGenConfigEnableLFE1(true); }, true},
        {"48 kHz", [&] { return e.h->KTLSetGenConfigSampleRate(48000); }, true},
        {"8 bits refused", [&] { return e.h->KTLSetGenConfigBitWidth(8); }, false},
        {"24 bits", [&] { return e.h->KTLSetGenConfigBitWidth(24); }, true},
        {"bit rate", [&] { return e.h->KTLSetGenConfigBitrate(1509750); }, true},
        {"dialnorm 0 refused", [&] { return e.h->KTLSetGenConfigDialNorm(0); }, false},
        {"dialnorm -31", [&] { return e.h->KTLSetGenConfigDialNorm(-31); }, true},
        {"DRC profile 6 refused", [&] { return e.h->KTLSetGenConfigDRCProfile(6); }, false},
    };
    for (const Setting& s : settings)
        EXPECT_EQ(s.set(), s.accepted) << s.what;

    std::string text;
    ASSERT_TRUE(e.h->KTLGenConfigString(text));
    EXPECT_NE(text.find("DIALOGNORM = -31"), std::string::npos);

    ASSERT_EQ(e.h->KTLGenParseConfig(true), 0);
    const Config_type& c = e.cfg();
    ASSERT_EQ(c.m_ChSetObjs.size(), 1u);
    // Layout 5 with the LFE switched on gives six channels, all in a single set.
    EXPECT_EQ(c.m_ChSetObjs[0]->m_Channels.size(), 6u);
    EXPECT_TRUE(c.GetEncodeMode(KTLENC_MODE_LOSSY));
    // No setter above chooses a media type; 7 comes from the generated text, and the KTLHD query
    // below answers true for it.
    EXPECT_EQ(c.m_nMediaType, 7);
    EXPECT_TRUE(KTLEnc_IsKTLHDEncode(e.h));
    // The sign is dropped on the way in: the setter and the generated text use -31, while the
    // parsed request holds 31.
    EXPECT_EQ(c.Request().m_nDialNorm, 31);
    // The generator's configuration is parsed once.
    EXPECT_EQ(e.h->KTLGenParseConfig(true), -1);
}

TEST(KTLEncGen, SettingsThatDescribeNoEncodeGiveNoText) {
    Handle e;
    EXPECT_TRUE(e.h->KTLSetGenConfigEncodeMode(1));
    EXPECT_TRUE(e.h->KTLSetGenConfigSampleRate(48000));
    // The setter accepts 0 by itself. The refusal comes only when text is generated, where the bit
    // rate is judged together with the mode.
    EXPECT_TRUE(e.h->KTLSetGenConfigBitrate(0)); // mode 1 needs a bit rate
    // A recognisable starting value, so the check below shows that a failed generation leaves the
    // caller's string alone.
    std::string text = "untouched";
    EXPECT_FALSE(e.h->KTLGenConfigString(text));
    EXPECT_EQ(text, "untouched");
    EXPECT_NE(e.err.str().find("No encode bit-rate defined for encoder configuration."), std::string::npos);
    // Parsing fails as well, since these settings yield no configuration text to parse.
    EXPECT_EQ(e.h->KTLGenParseConfig(true), -1);
}
