// Extension-substream header dumps: every frame's header with its index, one chosen frame's
// headers, a core-only stream, a frame past the end, and a container's header first.
#include <gtest/gtest.h>

#include <cstdio>
#include <string>
#include <vector>

#include "decoder/frontend/DecStream.h"
#include "streamformat/SubStrmDump.h"
#include "testsupport/DecReportCapture.h"
#include "testsupport/stream_maker.h"

namespace {

using namespace streammaker;

// What a dump function writes to a stream, as text.
template <typename F> std::string Printed(F dump) {
    // The fallback text matches no expected header, so a missing temporary file shows up as a
    // failed comparison in the test that called this.
    FILE* f = std::tmpfile();
    if (f == nullptr) return "<no tmpfile>";
    dump(f);
    std::string s;
    // C requires a repositioning call between writing and reading the same stream, and the text
    // has to be read from its start.
    std::rewind(f);
    // c is an int so that EOF stays distinct from a byte of value 0xFF.
    for (int c; (c = std::fgetc(f)) != EOF;)
        s += char(c);
    std::fclose(f);
    return s;
}

// Three substream frames of different sizes; the headers as the writer filled them in.
struct DumpStream {
    // The packed frames lie back to back, in the same order as headerText.
    Bytes stream;
    std::vector<std::string> headerText; // the writer's model of each frame, printed
    DumpStream() {
        for (unsigned k = 0; k < 3; ++k) {
            CKTLSubStrmFrm f;
            CKTLAssetHeader* a = OneAssetSubStream(f, 0, 48000, 512);
            Describe51(a);
            a->nuCodingMode = KTL_CODING_MODE_LOSSLESS;
            // The sizes are 500, 600 and 700, so a header printed for the wrong frame cannot match
            // by accident.
            a->SetCompFsize(KTL_EXSUBSTREAM_XLL, 500 + 100 * k);
            const Bytes sub = PackWithFiller(f, k);
            EXPECT_FALSE(sub.empty());
            stream.insert(stream.end(), sub.begin(), sub.end());
            // The text is taken after packing, from the same f whose bytes went into the stream.
            std::string text = Printed([&](FILE* out) { KTLDumpSubStrmHdr(f, out); });
            // The reader works out the frame duration from its code: 512 samples at 48 kHz.
            const std::string unset = "ExSSFrameDuration=0 (sec)";
            const size_t at = text.find(unset);
            EXPECT_NE(at, std::string::npos);
            // GoogleTest's fatal assertions cannot be used in a constructor, so the check above
            // does not stop here. Without this guard, replace() at npos would throw. The new value
            // is 512 / 48000 = 0.0106667.
            if (at != std::string::npos) text.replace(at, unset.size(), "ExSSFrameDuration=0.0106667 (sec)");
            headerText.push_back(text);
        }
    }
};

// The sync search announces the first sync word it finds.
const std::string kFoundExt = "Find sync word: 64582025\n";
const std::string kFoundCore = "Find sync word: 7ffe8001\n";

struct Printout {
    bool result = false;
    std::string out;
};

// Runs one call on a fresh decoder over a temporary file with the given extension. No parsing
// state carries over from an earlier dump, which lets a test compare several dumps of the same
// bytes.
template <typename F> Printout Dump(const Bytes& bytes, const std::string& extension, F call) {
    TempStream file(bytes, extension);
    CKTLDecStream d;
    Printout r;
    // Capture starts once the file and decoder exist, so r.out holds only what the call prints.
    // GoogleTest allows one stdout capture at a time, so call must not start its own.
    testing::internal::CaptureStdout();
    r.result = call(d, file.path().c_str());
    r.out = testing::internal::GetCapturedStdout();
    return r;
}

TEST(ExtSSHeaderDump, EveryFrameWithItsIndex) {
    const DumpStream s;
    const Printout r = Dump(s.stream, ".ktl",
                            [](CKTLDecStream& d, const char* p) { return d.KTLDumpExtSubStreamHdrInfo(p); });
    EXPECT_TRUE(r.result);
    // The sync message is expected once, before frame 1, although three frames are read. Indexes
    // count from 1.
    EXPECT_EQ(r.out, kFoundExt + "Frame Index = 1\n" + s.headerText[0] + "Frame Index = 2\n" +
                         s.headerText[1] + "Frame Index = 3\n" + s.headerText[2]);
}

TEST(ExtSSHeaderDump, ChosenFrameOnly) {
    const DumpStream s;
    // Frame numbers are 1-based, hence headerText[n - 1]. Unlike the full dump, this form prints
    // no "Frame Index" line, and frames passed over on the way to n leave no text.
    for (unsigned n = 1; n <= 3; ++n) {
        const Printout r = Dump(s.stream, ".ktl", [n](CKTLDecStream& d, const char* p) {
            return d.KTLGenExtSubStreamHdrInfo(p, n);
        });
        EXPECT_TRUE(r.result) << n;
        EXPECT_EQ(r.out, kFoundExt + s.headerText[n - 1]) << n;
    }
}

TEST(ExtSSHeaderDump, ContainerHeaderFirstAndFramePastTheEnd) {
    const DumpStream s;
    const Bytes container = Container(s.stream, 3, 512, 48000);
    ASSERT_FALSE(container.empty());
    const Printout all = Dump(
        container, ".ktlhd", [](CKTLDecStream& d, const char* p) { return d.KTLDumpExtSubStreamHdrInfo(p); });
    EXPECT_TRUE(all.result);
    const std::string frames = kFoundExt + "Frame Index = 1\n" + s.headerText[0] + "Frame Index = 2\n" +
                               s.headerText[1] + "Frame Index = 3\n" + s.headerText[2];
    // Must be fatal: the sizes are unsigned, so a shorter output would make the subtraction below
    // wrap and substr() throw.
    ASSERT_GT(all.out.size(), frames.size());
    EXPECT_EQ(all.out.substr(all.out.size() - frames.size()), frames);
    // The container text is whatever precedes the frames. Only its first line is checked, but the
    // later dumps must repeat all of it exactly.
    const std::string containerHeader = all.out.substr(0, all.out.size() - frames.size());
    // rfind() with position 0 can match only at the start, which makes this a prefix test.
    EXPECT_EQ(containerHeader.rfind("KTLHD Header Chunk\n", 0), 0u);
    // Frame 2 of the container, then a frame beyond its end: only the container header.
    const Printout second = Dump(container, ".ktlhd", [](CKTLDecStream& d, const char* p) {
        return d.KTLGenExtSubStreamHdrInfo(p, 2);
    });
    EXPECT_TRUE(second.result);
    EXPECT_EQ(second.out, containerHeader + kFoundExt + s.headerText[1]);
    const Printout past = Dump(container, ".ktlhd", [](CKTLDecStream& d, const char* p) {
        return d.KTLGenExtSubStreamHdrInfo(p, 4);
    });
    // Running out of frames still counts as success, whereas frame 0 is refused in the last test.
    EXPECT_TRUE(past.result);
    // The three frames are read (the search announces the first), then the end comes.
    EXPECT_EQ(past.out, containerHeader + kFoundExt);
}

TEST(ExtSSHeaderDump, CoreOnlyStreamSaysSoOnce) {
    Bytes cores;
    for (unsigned k = 0; k < 3; ++k) {
        const Bytes c = CoreFrame(1000, k + 1);
        cores.insert(cores.end(), c.begin(), c.end());
    }
    const Printout all =
        Dump(cores, ".ktl", [](CKTLDecStream& d, const char* p) { return d.KTLDumpExtSubStreamHdrInfo(p); });
    EXPECT_TRUE(all.result);
    // The notice stands in place of all frame output: no index lines, and no repeat for the second
    // and third core frames.
    EXPECT_EQ(all.out, kFoundCore + "No extension substream defined\n");
    const Printout one = Dump(
        cores, ".ktl", [](CKTLDecStream& d, const char* p) { return d.KTLGenExtSubStreamHdrInfo(p, 2); });
    EXPECT_TRUE(one.result);
    EXPECT_EQ(one.out, kFoundCore + "No extension substream defined\n");
}

TEST(ExtSSHeaderDump, TheDumpGoesToTheFileGivenAndTheSearchMessageToTheReportSink) {
    const DumpStream s;
    TempStream file(s.stream, ".ktl");
    CKTLDecStream d;
    // The capture has to exist before the dump runs, because the sync message is reported during
    // the search.
    DecReportCapture reports;
    // Stays false if Printed() cannot open its file and so never runs the dump.
    bool ok = false;
    const std::string dumped =
        Printed([&](FILE* out) { ok = d.KTLDumpExtSubStreamHdrInfo(file.path().c_str(), out); });
    EXPECT_TRUE(ok);
    EXPECT_EQ(dumped, "Frame Index = 1\n" + s.headerText[0] + "Frame Index = 2\n" + s.headerText[1] +
                          "Frame Index = 3\n" + s.headerText[2]);
    EXPECT_EQ(reports.out, kFoundExt);
}

TEST(ExtSSHeaderDump, RefusesFrameZeroAndUnopenableFiles) {
    const DumpStream s;
    // The stream is one that dumps correctly elsewhere, so the frame number alone causes the
    // refusal. In the next check it is the extension alone.
    EXPECT_FALSE(Dump(s.stream, ".ktl", [](CKTLDecStream& d, const char* p) {
                     return d.KTLGenExtSubStreamHdrInfo(p, 0);
                 }).result);
    EXPECT_FALSE(Dump(s.stream, ".xyz", [](CKTLDecStream& d, const char* p) {
                     return d.KTLDumpExtSubStreamHdrInfo(p);
                 }).result);
    CKTLDecStream d;
    // Called directly, since Dump() passes the path of a real file.
    EXPECT_FALSE(d.KTLDumpExtSubStreamHdrInfo(nullptr));
}

} // namespace
