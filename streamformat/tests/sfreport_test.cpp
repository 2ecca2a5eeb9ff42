// The stream-format library's report path: each failure and message of its readers and writers,
// driven through their public classes, reaches the sink with the library's own text on its own
// stream, and what callers catch is thrown after the sink has seen the failure. A sink may end
// a failure with an exception of its own; setting no sink puts the default back.
#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <new>
#include <stdexcept>
#include <string>
#include <vector>

#include "streamformat/AlignedMem.h"
#include "streamformat/AssetMixQuery.h"
#include "streamformat/CmpCh.h"
#include "streamformat/KTLHDFile.h"
#include "streamformat/SeekTable.h"
#include "streamformat/SfReport.h"
#include "streamformat/SubStrmHdr.h"
#include "testsupport/ktlhd_test_util.h"
#include "testsupport/report_capture.h"

namespace {

// A 16-bit packer over a buffer of `words` words.
struct Packer {
    // One word more than the packer is told about, so moving the word position up to the end of
    // the buffer still points into owned memory.
    std::vector<int> storage;
    CCmpCh p{16};
    explicit Packer(int words) : storage(size_t(words) + 1, 0) {
        // The packer gets a bare pointer into storage. Storage is declared first, so it already
        // exists here and is destroyed after the packer.
        p.pnBuffer = storage.data();
        p.nBufSizeWords = words;
        p.ResetBuffer();
    }
};

// The first call uses all 16 bits of the single word, so one more bit is enough to trip the limit.
// The case table expects this to throw.
void PackPastTheBuffer() {
    Packer pk(1);
    pk.p.Pack1Word(16, 0x1234); // exactly full
    pk.p.Pack1Word(1, 1);
}

void CountBitsPastTheBuffer() {
    Packer pk(2);
    // Word index 2 is the third word of a two-word buffer, which is where the factor 3 in the sum
    // below comes from.
    pk.p.SetWordPtr(2);
    pk.p.nBitsEmpty = 8; // 16 x 3 - 8 = 40 bits used of 32
    pk.p.BitsUsed();
}

// Failing to open the file is reported but not thrown: the call returns false. The message names
// noneST.cptl, derived from the none.cpt passed in, so the table checks that derivation too.
void ReadAMissingSeekTable() {
    CSeekTable t;
    EXPECT_FALSE(t.ReadTable("/nonexistent/ktl/none.cpt"));
}

void WriteAnAppendixThatOutgrewItsSize() {
    CKTLHDFile f;
    ktlhdtest::FillFullModel(f);
    // The size is fixed here, before the file info grows by a 100-character string. Swapping these
    // two steps would make the sizes agree and the case would no longer fail.
    const unsigned size = f.PrepAppendixByType(KTLHD_CHUNK_FILEINFO);
    f.GetFileInfoHdr()->SetFileInfo(std::string(100, 'x'));
    std::vector<unsigned char> b(size + 8);
    unsigned written = 0;
    EXPECT_FALSE(f.WriteAppendixToBuffer(KTLHD_CHUNK_FILEINFO, b.data(), written));
}

void QueryAnUnknownRemapCode() {
    auto h = std::make_unique<CKTLSubStrmHdr>();
    ASSERT_TRUE(h->SetNumAssets(1, true));
    ASSERT_TRUE(h->SetNumAudioPresentations(1));
    CKTLAssetHeader* a = h->GetAssetHdrByIndex(0);
    a->nuTotalNumChs = 2;
    a->bOne2OneMapChannels2Speakers = true;
    // Only the last code is bad: 30 is the highest remap code the converters give, so 31 is the
    // first value past the range.
    ASSERT_NO_FATAL_FAILURE(ktlhdtest::SetStereoToCtrLRRemap(a, 24u, 30u, 30u, 31u));
    KTLSpkrRemapTable t;
    EXPECT_FALSE(CKTLAssetMixQuery::GetSpkrRemapTable(*a, 0, t));
}

// A row holds a name, the action, the text expected on each of two streams, and the name of the
// thrown type. A null type means the action reports and returns normally.
const testsupport::ReportCase kCases[] = {
    {"CCmpCh::Pack1Word past the buffer", PackPastTheBuffer,
     "CCmpCh::Pack1Word: ERROR - Stream exceeds the buffer size !\n", "", "RunTimeError"},
    {"CCmpCh::BitsUsed past the buffer", CountBitsPastTheBuffer,
     "\nCCmpCh::BitsUsed(): Buffer limit exceeded !\n"
     "        Bits used   = 40\n"
     "        Buffer size = 32 bits.\n",
     "", "RunTimeError"},
    {"AssignMem of more than 4 GiB", [] { AssignMem(0x40000001u); }, "ktl_aligned_malloc failed", "",
     "std::bad_alloc"},
    {"CSeekTable::ReadTable without its side file", ReadAMissingSeekTable,
     "Can not open bit stream file: /nonexistent/ktl/noneST.cptl\n", "", nullptr},
    {"CKTLHDFile::WriteAppendixToBuffer after the model grew", WriteAnAppendixThatOutgrewItsSize,
     "Error: Mis-match in meta data appendix.\n", "", nullptr},
    {"CKTLAssetMixQuery::GetSpkrRemapTable with code 31", QueryAnUnknownRemapCode,
     "Error extracting spkr remap code!\n", "", nullptr},
};

} // namespace

TEST(SfReport, EachFailureReachesTheSinkWithItsTextAndThrowsAsBefore) {
    for (const testsupport::ReportCase& c : kCases)
        testsupport::ExpectReport(g_sfReport, c);
}

TEST(SfReport, ASinkMayEndAFailureWithItsOwnException) {
    struct Refusing final : ktlreport::Sink {
        void Message(ktlreport::Stream, std::string_view text) override { seen += text; }
        // Throwing the collected text with the type name shows the order of calls: the text can be
        // in the exception only if Message ran before Failure.
        void Failure(const char* thrown) override { throw std::runtime_error(seen + thrown); }
        std::string seen;
    } sink;
    // SetSink hands back the sink it replaces. It is kept because this one is a local object and
    // must be taken out before the test returns.
    ktlreport::Sink* before = g_sfReport.SetSink(&sink);
    try {
        PackPastTheBuffer();
        ADD_FAILURE() << "no failure";
    } catch (const std::runtime_error& e) {
        EXPECT_STREQ(e.what(), "CCmpCh::Pack1Word: ERROR - Stream exceeds the buffer size !\nRunTimeError");
    }
    // Getting the local sink back also shows that throwing from it did not uninstall it.
    EXPECT_EQ(g_sfReport.SetSink(before), &sink);
}

TEST(SfReport, SettingNoSinkPutsTheDefaultBack) {
    testsupport::ReportCapture reports(g_sfReport);
    // The capture had installed itself, so it comes back as the previous sink. The second exchange
    // then returns the stdio sink, which shows that null was replaced by the default, and leaves
    // the capture in place for its own clean-up.
    ktlreport::Sink* mine = g_sfReport.SetSink(nullptr);
    EXPECT_EQ(mine, &reports);
    EXPECT_EQ(g_sfReport.SetSink(mine), &ktlreport::StdioSink());
}
