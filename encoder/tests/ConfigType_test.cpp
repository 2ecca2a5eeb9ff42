// The configuration object: encode-mode bits, messages, byte buffers, digests, parse entry.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstring>
#include <sstream>
#include <string>
#include <vector>

#include "encoder/internal/ConfigType.h"
#include "streamformat/AlignedMem.h"
#include "encoder/internal/Matrix.h"
#include "encoder/internal/MixConfig.h"
#include "streamformat/SubStrmFrm.h"
#include "testsupport/ParseHelpers.h"
#include "encoder/EncReport.h"
#include "testsupport/report_capture.h"

using cfgtest::QuietConfig;

namespace {

// What the encoder's C interface does around a parse: a thrown text is logged as information.
int ParseLikeTheInterface(Config_type& cfg, const std::string& text) {
    // The parser gets a pointer to this local stream, which has to live until the parse returns or
    // throws.
    std::istringstream in(text);
    try {
        cfg.ParseConfigStream(&in);
        return 0;
    } catch (const char* thrown) {
        // Logging the thrown text replaces the last message. That is why the syntax error test
        // finds "PROGRAM TERMINATED" with one line end in GetLastMessage, while the error itself
        // is found only in the captured error report.
        cfg.kINFO("%s\n", thrown);
        return -1;
    }
}

// What the last callback passed on. The code starts at 99, so that a warning which really carries
// code 0 can be told from no call at all.
struct Received {
    void* owner = nullptr;
    unsigned code = 99;
    std::string text;
    int calls = 0;
};
// Global, because the callback is a plain function with no state of its own. A test using it
// resets it first, or the call count of an earlier test would remain.
Received g_received;

void Callback(void* owner, unsigned int code, char* text) {
    g_received.owner = owner;
    g_received.code = code;
    // The text is copied into a string, so the checks don't depend on how long the caller's buffer
    // lives.
    g_received.text = text;
    ++g_received.calls;
}

} // namespace

TEST(ConfigType, SyntaxErrorOnLineThreeFailsTheParse) {
    Config_type cfg(nullptr);
    testsupport::ReportCapture reports(g_encReport);
    const int r = ParseLikeTheInterface(cfg, "BEGIN CHSETOBJ a\nBITWIDTH=24\nBITWIDTH=$\n");
    const std::string out = reports.out;
    const std::string err = reports.err;
    EXPECT_EQ(r, -1);
    EXPECT_EQ(err, "Syntax error in configuration at line (3)\n\n");
    EXPECT_EQ(out, "PROGRAM TERMINATED\n");
    EXPECT_STREQ(cfg.GetLastMessage(), "PROGRAM TERMINATED\n");
}

TEST(ConfigType, SyntaxErrorWithCarriageReturnLineEndsIsOnLineOne) {
    Config_type cfg(nullptr);
    testsupport::ReportCapture reports(g_encReport);
    const int r = ParseLikeTheInterface(cfg, "BEGIN CHSETOBJ a\rBITWIDTH=24\rBITWIDTH=$\r");
    const std::string err = reports.err;
    EXPECT_EQ(r, -1);
    EXPECT_EQ(err, "Syntax error in configuration at line (1)\n\n");
}

TEST(ConfigType, EncodeModeBitsAreSingleBitsOnly) {
    QuietConfig q;
    Config_type& c = *q.cfg;
    c.SetEncodeMode(0x3, true); // a combination is not one bit
    EXPECT_EQ(c.m_nuEncodeMode, 0u);
    c.SetEncodeMode(0x1, true);
    c.SetEncodeMode(0x2, true);
    EXPECT_TRUE(c.GetEncodeMode(0x1));
    EXPECT_TRUE(c.GetEncodeMode(0x2));
    // A query for a combination answers false even though both of its bits are set, so callers
    // have to ask for one bit at a time.
    EXPECT_FALSE(c.GetEncodeMode(0x3));
    // Clearing follows the same rule as setting: a combination is ignored and both bits stay.
    c.SetEncodeMode(0x3, false);
    EXPECT_EQ(c.m_nuEncodeMode, 0x3u);
    // 0x400000 is 1 << 22, the first value out of range; 0x200000, which is 1 << 21, is the
    // highest accepted bit. The zero on the next line has no bit to set and is ignored too.
    c.SetEncodeMode(0x400000, true); // beyond the 22 bits
    c.SetEncodeMode(0x0, true);
    EXPECT_EQ(c.m_nuEncodeMode, 0x3u);
    c.SetEncodeMode(0x200000, true);
    EXPECT_TRUE(c.GetEncodeMode(0x200000));
    c.SetEncodeMode(0x1, false);
    EXPECT_FALSE(c.GetEncodeMode(0x1));
    EXPECT_FALSE(c.GetEncodeMode(0x400000));
}

// Both ends of the 0x20000 group are probed: 0x20003 still has a text and 0x20004 does not. Codes
// outside the table, negative ones included, get the fallback text rather than a null pointer.
TEST(ConfigType, MessageTable) {
    EXPECT_STREQ(Config_type::GetMessage(7), "Bad error number");
    EXPECT_STREQ(Config_type::GetMessage(0), "OK");
    EXPECT_STREQ(Config_type::GetMessage(0x20000), "Saturation in ES down-mix");
    EXPECT_STREQ(Config_type::GetMessage(0x20003), "PreProcess4ES(): Invalid XMode.");
    EXPECT_STREQ(Config_type::GetMessage(0x20004), "Bad error number");
    EXPECT_STREQ(Config_type::GetMessage(-1), "Bad error number");
}

TEST(ConfigType, DefaultsAfterConstruction) {
    QuietConfig q;
    const Config_type& c = *q.cfg;
    EXPECT_EQ(c.m_nMediaType, 0);
    EXPECT_EQ(c.Request().m_sMediaTypeName, "Not Set!");
    EXPECT_EQ(c.Request().m_nDialNorm, 31);
    EXPECT_EQ(c.m_nAMODE, -1);
    EXPECT_EQ(c.Request().m_sTCRate, "29.97 DROP");
    EXPECT_EQ(c.Request().m_sTCStart, "00:59:58;00");
    // The reference timecode starts empty, and the validation later fills it from the start
    // timecode.
    EXPECT_TRUE(c.m_sTCRef.empty());
    // This is -30 dB as a linear factor: 10^(-30/20) = 0.0316.
    EXPECT_DOUBLE_EQ(c.m_rFadeInStartLevel, 0.03162277660168379);
    EXPECT_EQ(c.Request().m_nCtrlMixerDRC, 2);
    EXPECT_EQ(c.Request().m_nLimitDRCPercent, 100);
    EXPECT_EQ(c.m_nuEncodeMode, 0u);
    // The dynamic arrays exist from construction on, each with 14 entries, so code that reads them
    // need not wait for a parse.
    for (CKTLintA* a : c.m_pDynArrays) {
        ASSERT_NE(a, nullptr);
        EXPECT_EQ(a->nCount, 14);
    }
}

TEST(ConfigType, PredefinedMatrices) {
    QuietConfig q;
    ASSERT_EQ(q.cfg->m_Matrices.size(), 2u);
    CMatrix& m = *q.cfg->m_Matrices[0];
    EXPECT_EQ(m.m_sName, "KTLES_LEGACY_DM_MATRIX");
    EXPECT_EQ(m.m_InputTags, (std::vector<std::string>{"es"}));
    EXPECT_EQ(m.m_OutputTags, (std::vector<std::string>{"r", "l", "sr", "sl", "lfe", "c"}));
    // There are two values for each output: 6 x 2 = 12 here, and 5 x 2 = 10 for the matrix without
    // lfe below.
    EXPECT_EQ(m.m_rCoeffs.size(), 12u);
    EXPECT_EQ(m.CheckMatrix(false, false), 12);
    EXPECT_TRUE(m.m_bScaleColumn);
    EXPECT_TRUE(m.m_bConstantScale);
    EXPECT_FALSE(m.m_bSilent); // es feeds sl and sr at -3 dB
    // The first index is the output and the second the input, in the order of the tag lists:
    // output 2 is sr, fed by es at -3 dB, while output 0 is r and stays at -100.
    EXPECT_FLOAT_EQ(m.Coeff(2, 0), -3.0f);
    EXPECT_FLOAT_EQ(m.Coeff(0, 0), -100.0f);

    CMatrix& n = *q.cfg->m_Matrices[1];
    EXPECT_EQ(n.m_sName, "KTLES_LEGACY_DM_MATRIX_NO_LFE");
    EXPECT_EQ(n.m_OutputTags, (std::vector<std::string>{"r", "l", "sr", "sl", "c"}));
    EXPECT_EQ(n.CheckMatrix(false, false), 10);
    // The lookup gives back the stored matrix itself and not a copy, so a change made through the
    // result changes the configuration.
    EXPECT_EQ(q.cfg->FindMatrix("KTLES_LEGACY_DM_MATRIX_NO_LFE"), &n);
}

// The thrown text is the same fixed string for any kERROR. The reason is found only in the last
// message and on the warning stream, so a handler must read it there.
TEST(ConfigType, ErrorStoresTextWithTwoLineEndsAndThrows) {
    QuietConfig q;
    try {
        q.cfg->kERROR("Bad timecode : %s", "25:00:00:00");
        FAIL() << "kERROR returned";
    } catch (const char* thrown) {
        EXPECT_STREQ(thrown, "PROGRAM TERMINATED");
    }
    EXPECT_STREQ(q.cfg->GetLastMessage(), "Bad timecode : 25:00:00:00\n\n");
    EXPECT_EQ(q.err.str(), "Bad timecode : 25:00:00:00\n\n");
}

TEST(ConfigType, MessagesAreCutAt2999Characters) {
    QuietConfig q;
    const std::string longText(5000, 'w');
    q.cfg->kWARN("%s", longText.c_str());
    EXPECT_EQ(std::strlen(q.cfg->GetLastMessage()), 2999u);
    EXPECT_EQ(q.err.str(), std::string(2999, 'w'));

    EXPECT_THROW(q.cfg->kERROR("%s%s", longText.c_str(), longText.c_str()), const char*);
    // The cut applies to the formatted text alone. The two line ends are added afterwards, which
    // makes 2999 + 2 = 3001 characters.
    EXPECT_EQ(std::string(q.cfg->GetLastMessage()), std::string(2999, 'w') + "\n\n");
}

TEST(ConfigType, WarningsWithoutCallbackGoToTheWarningStream) {
    QuietConfig q;
    q.cfg->kWARN(0x20001u);
    q.cfg->kWARN("level %d", 3);
    // Warnings are written as given, with no line end added, so the two texts run together on the
    // stream. The last message holds only the second.
    EXPECT_EQ(q.err.str(), "Buffer Out mis-matchlevel 3");
    EXPECT_STREQ(q.cfg->GetLastMessage(), "level 3");
}

// With a callback set, warnings go to it and not to the stream. A warning from the message table
// passes its number as the code; a formatted one passes 0.
TEST(ConfigType, WarningsWithCallbackCarryOwnerAndCode) {
    Config_type cfg(&Callback);
    std::ostringstream err;
    cfg.m_pWarnStream = &err;
    // Only the address matters here: the callback must get back the same pointer that SetOwner was
    // given.
    int handle = 0;
    cfg.SetOwner(&handle);
    g_received = Received{};
    cfg.kWARN(0x20000u);
    EXPECT_EQ(g_received.owner, &handle);
    EXPECT_EQ(g_received.code, 0x20000u);
    EXPECT_EQ(g_received.text, "Saturation in ES down-mix");
    cfg.kWARN("Could not find (%s)\n", "a.b");
    EXPECT_EQ(g_received.code, 0u);
    EXPECT_EQ(g_received.text, "Could not find (a.b)\n");
    EXPECT_EQ(g_received.calls, 2);
    EXPECT_TRUE(err.str().empty());
}

TEST(ConfigType, InfoGoesToTheInformationStream) {
    QuietConfig q;
    std::ostringstream info;
    q.cfg->m_pInfoStream = &info;
    q.cfg->kINFO("%d channels\n", 6);
    EXPECT_EQ(info.str(), "6 channels\n");
    EXPECT_STREQ(q.cfg->GetLastMessage(), "6 channels\n");
}

TEST(ConfigType, GeneratorWithoutSettingsParsesNothing) {
    QuietConfig q;
    EXPECT_FALSE(q.cfg->GenParseConfigStream());
    EXPECT_FALSE(q.cfg->m_bGenerated);
    // Setting the flag by hand is not enough to make the generator produce anything.
    q.cfg->m_bGenerated = true;
    EXPECT_FALSE(q.cfg->GenParseConfigStream());
}

TEST(ConfigCBuffer, PlusAppendsUsedBytes) {
    CBuffer<char> a, b;
    a.Alloc(8);
    std::memcpy(a.m_pData, "head", 4);
    a.m_nuBytesUsed = 4;
    b.Alloc(5);
    std::memcpy(b.m_pData, "tail!", 5);
    b.m_nuBytesUsed = 5;

    // Despite its form, a + b changes a and returns it. The new length is the sum of the used
    // bytes, 4 + 5 = 9, not of the allocated 8 + 5, so the second text follows the first without a
    // gap.
    CBuffer<char>& r = a + b;
    EXPECT_EQ(&r, &a);
    EXPECT_EQ(a.m_nuBytesUsed, 9u);
    EXPECT_EQ(a.m_nuByteLength, 9u);
    EXPECT_EQ(std::string(a.m_pData, a.m_nuBytesUsed), "headtail!");
    // The joined data must still start on a 32-byte boundary.
    EXPECT_EQ(reinterpret_cast<uintptr_t>(a.m_pData) % 32, 0u);
    EXPECT_EQ(std::string(b.m_pData, b.m_nuBytesUsed), "tail!");

    // Appending to an empty buffer and appending an empty one.
    CBuffer<char> empty, c;
    // c has never been allocated, so the append has to cope with a left side that has no data yet.
    c + b;
    EXPECT_EQ(std::string(c.m_pData, c.m_nuBytesUsed), "tail!");
    c + empty;
    EXPECT_EQ(std::string(c.m_pData, c.m_nuBytesUsed), "tail!");
    EXPECT_EQ(c.m_nuByteLength, 5u);
}

TEST(ConfigMD5, DigestAndFinalState) {
    MD5 d;
    EXPECT_TRUE(d.m_sDigest.empty());
    EXPECT_FALSE(d.m_bFinal);
    // Feeding "ab" and then "c" must give the known MD5 digest of "abc": the split into calls does
    // not affect the result.
    d.Update("ab", 2);
    d.Update("c", 1);
    d.Final();
    EXPECT_TRUE(d.m_bFinal);
    EXPECT_EQ(d.m_sDigest, "900150983cd24fb0d6963f7d28e17f72");
    d.Update("more", 4); // ignored once final
    d.Final();
    EXPECT_EQ(d.m_sDigest, "900150983cd24fb0d6963f7d28e17f72");
    // The raw digest holds the same bytes as the text; its first byte is the first hex pair, 90.
    EXPECT_EQ(d.m_Digest[0], 0x90);
}

TEST(ConfigType, DestructionReleasesEverythingItOwns) {
    // Under the leak checker: every owned object of a filled configuration is released.
    auto q = std::make_unique<QuietConfig>();
    ASSERT_TRUE(q->Parse("BEGIN CHSETOBJ a\nCHANNEL L KTL_CHCFG_LEFT\nEND CHSETOBJ\n"
                         "BEGIN MATRIX m\nINPUT L\nKTL_CHCFG_LEFT = [0.0] 0.0\nEND MATRIX\n"
                         "BEGIN MIXCONFIG\nm\nEND MIXCONFIG\n"));
    Config_type& c = *q->cfg;
    // The mix configuration now points to a matrix that is also in the configuration's own list.
    // It must be released once only, whereas the frame lists below get copies of their own.
    c.m_MixConfigs[0]->m_Matrices.push_back(c.FindMatrix("m"));
    c.m_FrmMatrices.push_back({new CMatrix(*c.FindMatrix("m"))});
    c.m_FrmMixConfigs.push_back({new CKTLEncMixConfig(*c.m_MixConfigs[0])});
    c.m_pEncSubStream = new CKTLEncSubStream();
    c.m_WorkBuffers.push_back(AssignMemChar(256));
    c.m_EncOutBuf.Alloc(64);
    // Destroying the object here, inside the test, makes a double release show up in this test.
    q.reset();
    SUCCEED();
}

TEST(ConfigType, DumpWritesPairsAsIntegers) {
    QuietConfig q;
    const std::string path = std::string(KTL_BINARY_DIR) + "/encoder_kdump_test.csv";
    const int a[] = {1, -2, 3};
    const float f[] = {1.9f, -2.5f, 300.0f};
    q.cfg->kDUMP(path.c_str(), a, f, 3);
    // Floats are cut towards zero, not rounded: 1.9 becomes 1 and -2.5 becomes -2.
    EXPECT_EQ(cfgtest::ReadFile(path), "1,1\n-2,-2\n3,300\n");
    // A second dump to the same path replaces the file, so only its single line is left.
    q.cfg->kDUMP(path.c_str(), f, f, 1);
    EXPECT_EQ(cfgtest::ReadFile(path), "1,1\n");
    std::remove(path.c_str());

    testsupport::ReportCapture reports(g_encReport);
    // A file that can't be opened is reported, and the call returns without throwing.
    q.cfg->kDUMP("/nonexistent-folder/x.csv", a, a, 3);
    EXPECT_EQ(reports.out, "ERROR: Close the .csv file in Excel");
}
