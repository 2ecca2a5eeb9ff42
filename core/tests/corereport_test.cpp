// The core's report path: each failure of the library, driven through its public classes, reaches
// the sink with the library's own text on its own stream, and the C string callers catch is thrown
// after the sink has seen it. A sink may end a failure with an exception of its own.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstring>
#include <functional>
#include <stdexcept>
#include <string>
#include <vector>

#include "core/internal/BlockCoder.h"
#include "core/CAnalSynthQMFCore.h"
#include "core/CoreBankConfig.h"
#include "core/CoreCodeTables.h"
#include "core/internal/Huff.h"
#include "core/internal/Quantizers.h"
#include "core/internal/VQ.h"
#include "core/tests/BankHarness.h"
#include "core/tests/ReportCapture.h"

namespace {

// One row of the table. act runs under its own capture, and out and err must equal everything
// captured on their stream, so an unexpected extra message fails the row too.
struct FailureCase {
    const char* name;
    std::function<void()> act;
    const char* out;    // the text on standard output
    const char* err;    // the text on standard error
    const char* thrown; // the C string thrown, or null when the call goes on
};

// Also used by the test of a throwing sink below, which expects the same message text.
void SelectOutsideTheSet() {
    const CoreHuffSetInit& init = kCoreHuffSets[kHuffSetTMode];
    CHuff h(init.nTables, init.nEntries, init.pSet);
    h.Select(5);
}

void LookUpOutsideTheCodebook() {
    CVQ<float> vq("LPC_VQB", nullptr);
    float v[4];
    vq.LookUp(4096, v, 4);
}

// The one case that returns normally: it writes to the error stream, throws nothing and reports no
// failure.
void LookUpAnOversizedBlockCode() {
    CBlockCoder b(&kCoreBlockCodeInit[0]);
    int v[4];
    b.LookUp(81, v);
}

void AnalyseWithAnInvalidSimdFlag() {
    BankHarness hb(32, 48000, 1);
    CAnalSynthQMFCore bank(hb.config);
    // The flag is spoiled only after the bank is built, so the failure comes from the analysis
    // call and not from the constructor. The case relies on the bank seeing this later change.
    hb.config.nProcSIMDSupport = 5;
    bank.AnalQMFCoreAllCh(1);
}

// Texts are compared byte for byte, so tabs, trailing spaces and a missing final newline all
// count.
const FailureCase kCases[] = {
    {"CHuff::Select outside the set", SelectOutsideTheSet,
     "CHuff::Select: table 5 outside the set of 3 tables.\n", "", "RunTimeError"},
    {"CVQ::LookUp outside the codebook", LookUpOutsideTheCodebook,
     "CVQ::LookUp: index outside the codebook: 4096\n", "", "RunTimeError"},
    {"CHuffmanQ without a table", [] { CHuffmanQ().InitQTable(nullptr, 3); }, "ERROR: Invalid Quantizer", "",
     "DecoderConfigError"},
    {"CHuffmanQ from a missing file", [] { CHuffmanQ q("/nonexistent/ktl/qtable.txt"); },
     "ERROR: Can not open file /nonexistent/ktl/qtable.txt\n", "", "DecoderConfigError"},
    {"CoreBankConfig::Fail", [] { CoreBankConfig().Fail("A bank refuses its settings."); }, "",
     "A bank refuses its settings.\n\n", "PROGRAM TERMINATED"},
    {"CBlockCoder::LookUp of an oversized code", LookUpAnOversizedBlockCode, "",
     "CBlockCoder::LookUp: block code look-up fail.\n", nullptr},
    {"CAnalSynthQMFCore::AnalQMFCoreAllCh with a bad flag", AnalyseWithAnInvalidSimdFlag,
     "\t\tCAnalSynthQMFCore::AnalQMFCoreAllCh: Invalid nProcSIMDSupport flag! \n", "", "RunTimeError"},
};

} // namespace

TEST(CoreReport, EachFailureReachesTheSinkWithItsTextAndThrowsItsString) {
    for (const FailureCase& c : kCases) {
        // Declared inside the loop so that each row starts with empty texts and an empty failure
        // list.
        ReportCapture reports;
        const char* thrown = nullptr;
        try {
            c.act();
        } catch (const char* what) {
            thrown = what;
        }
        EXPECT_EQ(reports.out, c.out) << c.name;
        EXPECT_EQ(reports.err, c.err) << c.name;
        if (c.thrown == nullptr) {
            EXPECT_EQ(thrown, nullptr) << c.name;
            EXPECT_TRUE(reports.failures.empty()) << c.name;
        } else {
            // Fatal, unlike the checks around it: a row that throws nothing ends the test, and
            // later rows do not run.
            ASSERT_NE(thrown, nullptr) << c.name;
            EXPECT_STREQ(thrown, c.thrown) << c.name;
            // Exactly one failure must reach the sink, carrying the same string that was thrown.
            EXPECT_EQ(reports.failures, std::vector<std::string>{c.thrown}) << c.name;
        }
    }
}

TEST(CoreReport, ASinkMayEndAFailureWithItsOwnException) {
    struct Refusing final : corereport::Sink {
        void Message(corereport::Stream, std::string_view text) override { seen += text; }
        // Throws before the library can throw its C string. Prefixing the text seen so far lets
        // what() prove that the message arrived before the failure.
        void Failure(const char* thrown) override { throw std::runtime_error(seen + thrown); }
        std::string seen;
    } sink;
    corereport::Sink* before = corereport::SetSink(&sink);
    try {
        SelectOutsideTheSet();
        ADD_FAILURE() << "no failure";
    } catch (const std::runtime_error& e) {
        EXPECT_STREQ(e.what(), "CHuff::Select: table 5 outside the set of 3 tables.\nRunTimeError");
    }
    // Puts the earlier sink back before the local one goes out of scope, and checks that the
    // exception left the local one installed.
    EXPECT_EQ(corereport::SetSink(before), &sink);
}

TEST(CoreReport, SettingNoSinkPutsTheDefaultBack) {
    ReportCapture reports;
    corereport::Sink* mine = corereport::SetSink(nullptr);
    EXPECT_EQ(mine, &reports);
    // SetSink returns the sink it replaces, so restoring the capture also reveals what null had
    // installed.
    EXPECT_EQ(corereport::SetSink(mine), &corereport::StdioSink());
}

TEST(CoreReport, DecimalsAreWrittenAsPrintfWritesThem) {
    std::vector<long long> values = {0,
                                     1,
                                     -1,
                                     9,
                                     10,
                                     -10,
                                     99,
                                     100,
                                     -999,
                                     2147483647,
                                     -2147483647 - 1,
                                     4294967295,
                                     9223372036854775807LL,
                                     -9223372036854775807LL - 1};
    for (long long p = 10; p <= 1000000000000000000LL; p *= 10)
        values.insert(values.end(), {p - 1, p, p + 1, -p + 1, -p, -p - 1});
    // A fixed seed gives the same values on every run.
    unsigned long long state = 12345;
    for (int i = 0; i < 2000; ++i) {
        state = state * 6364136223846793005ull + 1442695040888963407ull;
        // The shift spreads the values over all bit lengths. Only odd i negates, and there the
        // shift is at least 1, so the value fits in 63 bits and its negation cannot overflow.
        values.push_back((long long)(state >> (i % 64)) * (i % 2 == 0 ? 1 : -1));
    }
    for (long long v : values) {
        char want[32];
        const int n = std::snprintf(want, sizeof want, "%lld", v);
        // The 8 spare characters keep the guard check below inside the array even for the longest
        // number.
        char got[corereport::kDecimalChars + 8];
        // No decimal number contains '#', so a changed byte at the returned end betrays a
        // terminator or an overrun.
        std::memset(got, '#', sizeof got);
        const char* end = corereport::PutDecimal(got, v);
        ASSERT_EQ(std::string(got, size_t(end - got)), std::string(want, size_t(n))) << v;
        ASSERT_EQ(got[end - got], '#') << v; // nothing written past the end it returns
    }
}

TEST(CoreReport, PutHandsItsTextToTheSinkAsItIs) {
    ReportCapture reports;
    corereport::Put("words unpacked\r");
    corereport::Put("100% %d\n"); // no formatting
    corereport::Put("");
    // The pieces are joined in call order with nothing added between them, and the empty text
    // leaves no trace.
    EXPECT_EQ(reports.out, "words unpacked\r100% %d\n");
    EXPECT_EQ(reports.err, "");
}
