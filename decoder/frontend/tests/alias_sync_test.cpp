// Alias-sync checks: sync words planted inside core and extension-substream frames are reported
// at their exact file positions, by byte steps wherever they are, by word steps only when they
// are word-aligned; a clean stream gives only the running count and the closing line.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "decoder/frontend/DecStream.h"
#include "testsupport/stream_maker.h"
#include "testsupport/DecReportCapture.h"

namespace {

using namespace streammaker;

struct Planted {
    size_t at;     // byte offset in the stream
    uint32_t word; // big-endian word planted there
};

// Three substream-only frames of header + 600 bytes, with the words planted in stream order.
Bytes SubStreamOnly(const std::vector<Planted>& plants, std::vector<size_t>& frameStart) {
    Bytes out;
    for (unsigned k = 0; k < 3; ++k) {
        frameStart.push_back(out.size());
        const Bytes f = LosslessFrame(600, k + 1);
        out.insert(out.end(), f.begin(), f.end());
    }
    for (const Planted& p : plants)
        PutBE32(out, p.at, p.word);
    return out;
}

// Three frames of a 1,000-byte core and a lossless substream frame (asset id 1: id 0 is the
// core's own asset).
Bytes CoreAndSubStream(const std::vector<Planted>& plants, std::vector<size_t>& frameStart) {
    Bytes out;
    for (unsigned k = 0; k < 3; ++k) {
        frameStart.push_back(out.size());
        const Bytes c = CoreFrame(1000, k + 1), s = LosslessFrame(600, k + 1, 0, 0, 1);
        out.insert(out.end(), c.begin(), c.end());
        out.insert(out.end(), s.begin(), s.end());
    }
    for (const Planted& p : plants)
        PutBE32(out, p.at, p.word);
    return out;
}

struct Printout {
    bool result = false;
    std::string out, err;
};

Printout Check(const Bytes& stream, bool wordStep, bool checkCore, bool checkSS) {
    TempStream file(stream, ".ktl");
    CKTLDecStream d;
    CKTLDecConfig options;
    testing::internal::CaptureStdout();
    const bool opened = d.KTLDecodeInit(&options, file.path().c_str());
    testing::internal::GetCapturedStdout();
    EXPECT_TRUE(opened);
    Printout r;
    DecReportCapture reports;
    r.result = d.KTLHD_CheckAliasSyncInExtSS(nullptr, wordStep, checkCore, checkSS);
    r.out = reports.out;
    r.err = reports.err;
    return r;
}

std::string Counts(int n) {
    std::string s;
    for (int i = 1; i <= n; ++i)
        s += std::to_string(i) + " frames checked\r";
    return s;
}

constexpr uint32_t kCore = 0x7FFE8001u, kExtSS = 0x64582025u;
const char* const kNone = "No alias core sync words found in ext substream\n";

TEST(AliasCheck, CleanStreamGivesCountAndClosingLineOnly) {
    std::vector<size_t> starts;
    const Bytes s = SubStreamOnly({}, starts);
    for (bool word : {false, true}) {
        const Printout r = Check(s, word, true, true);
        EXPECT_TRUE(r.result);
        // The substream's own sync word at its start is never reported.
        EXPECT_EQ(r.err, kNone);
        EXPECT_EQ(r.out.substr(r.out.size() - Counts(3).size()), Counts(3));
    }
}

TEST(AliasCheck, ExtSubStreamAliasesAtOddAndAlignedOffsets) {
    std::vector<size_t> starts;
    SubStreamOnly({}, starts);
    // Frame 2: planted 101 (odd) and 200 (aligned) bytes into its substream frame.
    const size_t odd = starts[1] + 101, aligned = starts[1] + 200;
    const Bytes s = SubStreamOnly({{odd, kCore}, {aligned, kCore}}, starts);
    struct Case {
        bool wordStep;
        std::string err;
    };
    const std::string lineOdd = "Alias core syncword found in ext at pos = " + std::to_string(odd) + "\n";
    const std::string lineAligned =
        "Alias core syncword found in ext at pos = " + std::to_string(aligned) + "\n";
    for (const Case& c : {Case{false, lineOdd + lineAligned + "Alias found in frame=2\n"},
                          Case{true, lineAligned + "Alias found in frame=2\n"}}) {
        SCOPED_TRACE(c.wordStep);
        const Printout r = Check(s, c.wordStep, false, false);
        EXPECT_TRUE(r.result);
        EXPECT_EQ(r.err, c.err);
        EXPECT_EQ(r.out.substr(r.out.size() - Counts(3).size()), Counts(3));
    }
}

TEST(AliasCheck, ExtSubStreamSyncReportedOnlyWhenAsked) {
    std::vector<size_t> starts;
    SubStreamOnly({}, starts);
    const size_t at = starts[2] + 300;
    const Bytes s = SubStreamOnly({{at, kExtSS}}, starts);
    EXPECT_EQ(Check(s, true, false, false).err, kNone);
    EXPECT_EQ(Check(s, true, false, true).err, "Alias ext substream syncword found in ext at pos = " +
                                                   std::to_string(at) + "\nAlias found in frame=3\n");
}

TEST(AliasCheck, LittleEndianWordsFoundInTheirOwnLayout) {
    std::vector<size_t> starts;
    SubStreamOnly({}, starts);
    const size_t aligned = starts[0] + 200;
    const Bytes s = ToLE16(SubStreamOnly({{aligned, kCore}}, starts));
    const std::string want =
        "Alias core syncword found in ext at pos = " + std::to_string(aligned) + "\nAlias found in frame=1\n";
    for (bool word : {false, true})
        EXPECT_EQ(Check(s, word, false, false).err, want) << word;
}

TEST(AliasCheck, CoreScannedOnlyWithCoreCheck) {
    std::vector<size_t> starts;
    CoreAndSubStream({}, starts);
    const size_t coreOdd = starts[0] + 301, coreSS = starts[0] + 400;
    const Bytes s = CoreAndSubStream({{coreOdd, kCore}, {coreSS, kExtSS}}, starts);
    const Printout withCore = Check(s, false, true, true);
    EXPECT_TRUE(withCore.result);
    EXPECT_EQ(withCore.err, "Alias core syncword found in core at pos = " + std::to_string(coreOdd) +
                                "\nAlias ext substream syncword found in core at pos = " +
                                std::to_string(coreSS) + "\nAlias found in frame=1\n");
    // Without the core check the core part is not looked at; the substreams are still walked.
    const Printout without = Check(s, false, false, true);
    EXPECT_EQ(without.err, kNone);
    EXPECT_EQ(without.out.substr(without.out.size() - Counts(3).size()), Counts(3));
}

TEST(AliasCheck, CoreOnlyStreamStopsAfterFirstFrameWithoutCoreCheck) {
    Bytes s;
    for (unsigned k = 0; k < 3; ++k) {
        const Bytes c = CoreFrame(1000, k + 1);
        s.insert(s.end(), c.begin(), c.end());
    }
    // The first frame is read and ends the walk: no frame counts as checked.
    const Printout off = Check(s, true, false, false);
    EXPECT_TRUE(off.result);
    EXPECT_EQ(off.out.find("frames checked"), std::string::npos);
    EXPECT_EQ(off.err, kNone);
    const Printout on = Check(s, true, true, false);
    EXPECT_EQ(on.out.substr(on.out.size() - Counts(3).size()), Counts(3));
    EXPECT_EQ(on.err, kNone);
}

TEST(AliasCheck, RefusedWithoutOpenStream) {
    CKTLDecStream d;
    EXPECT_FALSE(d.KTLHD_CheckAliasSyncInExtSS("/nonexistent.ktl", true, true, true));
    CKTLDecLLInputApps detached;
    bool found = true;
    EXPECT_FALSE(detached.KTLCheckExtSubStrmFrm4AliasCoreSync(found, true, true, true));
    EXPECT_FALSE(found);
}

} // namespace
