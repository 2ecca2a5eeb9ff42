// KTLHDio on files written by our encoder through encserver (made once per build by
// make_encodes.sh, see its head for the five encodes): opening, the navigation against the
// container reader's table and the substream headers found at every frame, the report composed
// from the container reader's values and the configuration, frame operations on files whose
// navigation cannot address every frame, and a whole-file save that the verifier passes.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>

#include "decoder/frontend/StreamInput.h"
#include "decoder/frontend/SyncSearch.h"
#include "streamformat/DecFrameBuffer.h"
#include "toolserver/internal/KTLHDio.h"
#include "toolserver/tests/sparse_fixture.h"
#include "toolserver/tests/tool_fixture.h"

using tooltest::Bytes;
using tooltest::ReadBytes;
using tooltest::ReadModel;
using tooltest::TempDir;

namespace {

std::string Encode(const std::string& name) {
    return std::string(KTL_TOOL_ENCODES) + "/" + name + ".ktlhd";
}

// Opens with the information pass, the "DATA:" lines kept off the test's output.
int OpenQuietly(KTLHDio& io, const std::string& path) {
    testing::internal::CaptureStdout();
    const int code = io.Open(path);
    testing::internal::GetCapturedStdout();
    return code;
}

struct Stream {
    int64_t start = 0;          // file position of the stream data
    uint64_t size = 0;          // its size field
    std::vector<uint64_t> navi; // navigation entries relative to the stream data
};

Stream ReadStream(const std::string& path) {
    Stream s;
    CKTLHDFile model;
    FILE* f = fopen(path.c_str(), "rb");
    if (!f) return s;
    if (model.ReadFile(f)) {
        model.GetStreamDataStartPos(&s.start);
        s.size = model.GetStreamChunk()->nStreamSize;
        CKTLHDNavTable* t = model.GetNavTable();
        for (unsigned i = 0; model.GetMode(KTLHD_MODE_NAVI) && i < t->nEntries; ++i) {
            uint64_t pos = 0;
            if (!t->ReadFileEntry(i, pos)) break;
            s.navi.push_back(pos - static_cast<uint64_t>(s.start));
        }
    }
    fclose(f);
    return s;
}

std::string YesNo(bool b) {
    return b ? "(YES)" : "(NO)";
}

} // namespace

TEST(ToolEncodes, NavigationAgreesWithTheTableAndTheFramesFound) {
    for (const char* name : {"grid51", "off51", "drop44"}) {
        const std::string path = Encode(name);
        KTLHDio io;
        ASSERT_EQ(OpenQuietly(io, path), 0) << name;
        const Stream s = ReadStream(path);
        EXPECT_EQ(io.StreamDataSize(), s.size) << name;
        EXPECT_EQ(io.FrameStarts(), s.navi) << name;
        EXPECT_EQ(io.FrameOps(), 0) << name;
        // Every listed frame begins with an extension substream header whose frame size is the
        // frame's size (the last frame also holds the stream's padding).
        const Bytes file = ReadBytes(path);
        ASSERT_FALSE(io.FrameStarts().empty());
        for (size_t i = 0; i < io.FrameStarts().size(); ++i) {
            const size_t at = static_cast<size_t>(s.start) + io.FrameStarts()[i];
            const uint64_t listed = io.FrameSizes()[i];
            ASSERT_LE(at + listed, file.size());
            CKTLDecFrameBuffer r;
            r.m_bOwnBuffer = true;
            ASSERT_TRUE(r.FillFrameBuffer(file.data() + at, static_cast<unsigned>(listed), 1));
            CKTLSubStrmHdr hdr;
            ASSERT_TRUE(hdr.UnpackSubStreamHeader(&r)) << name << " frame " << i;
            const unsigned size = hdr.nuExtSSFsize;
            if (i + 1 < io.FrameStarts().size()) {
                EXPECT_EQ(listed, size) << name << " frame " << i;
            } else {
                EXPECT_GE(listed, size);
                EXPECT_LT(listed, size + 4u);
            }
        }
    }
}

// The report of a 3-second encode, composed from the report's formats with the values the
// container reader reads and the configuration; `end` is the timecode 3 s after the start,
// worked by hand, and `frameSections` are the sections of frame 0's headers (core or
// lossless), which differ by kind of encode.
std::string ComposedReport(const std::string& name, const std::string& end,
                           const std::string& frameSections) {
    const std::string path = Encode(name);
    CKTLHDFile model;
    if (!ReadModel(path, model)) return "unreadable " + path;
    const CKTLHDMetaHdr* h = model.GetMetaHdr();
    const unsigned flags = h->nMetaDataFlags;
    const CKTLHDAudioPresMetaHdr* p = model.GetAudioPresHdr(0);
    const CKTLHDTimeCodeHdr* t = model.GetTimeCodeHdr();
    const uint64_t spf = p->nSamplesPerFrame, delay = p->nCodecDelay, samples = p->nNumSourceSamples;
    const uint64_t startSamples = delay % spf == 0 ? 0 : spf - delay % spf;
    std::string build = model.GetBuildVerHdr()->sBuildText;
    while (!build.empty() && (build.back() == '\n' || build.back() == '\r'))
        build.pop_back();
    const Stream s = ReadStream(path);
    std::string expected = "KTLHDHDR:\n\tHeader Version=" + std::to_string(h->nVersion) +
                           "\n\tNum Audio Presentations=1\n" + "\tcbr" + YesNo(!(flags & 1)) + ", pbrs" +
                           YesNo(flags & 2) + ", navi" + YesNo(flags & 4) + "\n\tcore" + YesNo(flags & 8) +
                           ", ext" + YesNo(flags & 16) + "\n";
    if (model.GetMode(KTLHD_MODE_CORESS)) {
        const CKTLHDCoreSSMetaHdr* c = model.GetCoreSSHdr();
        char mask[16];
        snprintf(mask, sizeof mask, "%08X", unsigned{c->nSpkrActChMask});
        expected += "\nCORESS:\n\tMax_Sample_Rate_Hz=" + std::to_string(c->nSampleRate) +
                    "\n\tBit_Rate_Kbps=" + std::to_string(c->nBitRate) + "\n\tChannel_Mask=" + mask +
                    "\n\tFrame_Payload_In_Bytes=" + std::to_string(c->nFramePayload) + "\n";
    }
    const CKTLHDExtSSMetaHdr* e = model.GetExtSSHdr();
    if (model.GetMode(KTLHD_MODE_EXTSS) && (flags & 1))
        expected += "\nEXTSS:\n\tExt_Ss_Avg_Bit_Rate_Kbps=" + std::to_string(e->nAvgBitRate) +
                    "\n\tExt_Ss_Peak_Bit_Rate_Kbps=" + std::to_string(e->nPeakBitRate) +
                    "\n\tPbr_Smooth_Buff_Size_Kb=" + std::to_string(e->nPBRBufSize) + "\n";
    else if (model.GetMode(KTLHD_MODE_EXTSS))
        expected += "\nEXTSS:\n\tExt_Ss_Avg_Bit_Rate_Kbps=" + std::to_string(e->nAvgBitRate) +
                    "\n\tExt_Ss_Frame_Payload_In_Bytes=" + std::to_string(e->nFramePayload) + "\n";
    // Frames of the navigation: the table's entries, or for a file without one the stream data
    // cut into frames of the fixed core and extension payloads.
    const uint64_t payload = (model.GetMode(KTLHD_MODE_CORESS) ? model.GetCoreSSHdr()->nFramePayload : 0) +
                             (model.GetMode(KTLHD_MODE_EXTSS) ? e->nFramePayload : 0);
    const uint64_t naviFrames = (flags & 4) || payload == 0 ? s.navi.size() : s.size / payload;
    const bool bcCore = p->GetMetaDataMask(CKTLHDAudioPresMetaHdr::kBcCoreDesignated);
    const bool bcFields = p->GetMetaDataMask(CKTLHDAudioPresMetaHdr::kBcCoreFields);
    expected += std::string(bcCore && bcFields ? "\tbcc(EXT)"
                            : bcCore           ? "\tbcc(CORE)"
                                               : "\tbcc(NO)") +
                ", ll" + YesNo(p->GetMetaDataMask(CKTLHDAudioPresMetaHdr::kLosslessVBR)) +
                ", lbr(NO)\n\nSource Samples    : " + std::to_string(samples) +
                "\nSample Rate       : " + std::to_string(p->nMaxSampleRate) +
                "Hz\nSamples Per Frame : " + std::to_string(spf) +
                "\nCodec Delay       : " + std::to_string(delay) + "\n" + frameSections +
                "\nFrames Content    : " + std::to_string(startSamples) + " + " +
                std::to_string((samples - startSamples) / spf) + " frames + " +
                std::to_string((samples + delay) % spf) +
                "\nFrames Min Reqd   : " + std::to_string((samples + delay + spf - 1) / spf) +
                "\nFrames Hdr        : " + std::to_string(p->nNumFrames) +
                "\nFrames Navi       : " + std::to_string(naviFrames) + "\n" +
                (p->nNumFrames != naviFrames ? "*** WARNING ***\n" : "") +
                "\nTimecode RATE     : " + t->sRate + "\nTimecode START    : " + t->sStart +
                "\nTimecode END      : " + end + "\nTimecode REF      : " + t->sReference + "\n\n" + build +
                "\n\n" + "Title: tool fixture " + name + "\n";
    return expected;
}

// Every lossless fixture encode: 3 s of audio from the configured start, so the end lies
// 3 s later. At 29.97 DROP that is 3 x 30000/1001 = 89.9 frames, and the end counts a frame
// partly covered as a whole one: 90 frames from 00:59:59;28 are 2 to 01:00:00;00 (a minute
// that drops no labels) and 88 more, 01:00:02;28.
TEST(ToolEncodes, ReportOfEveryLosslessEncode) {
    const struct {
        const char* name;
        const char* start;
        const char* end;
        unsigned rate;
    } cases[] = {
        {"grid51", "01:00:00:00", "01:00:03:00", 48000}, {"off51", "01:00:00:01", "01:00:03:01", 48000},
        {"drop44", "00:59:59;28", "01:00:02;28", 44100}, {"hi96", "01:00:00:00", "01:00:03:00", 96000},
        {"nav47", "01:00:00:00", "01:00:03:00", 48000},
    };
    for (const auto& k : cases) {
        SCOPED_TRACE(k.name);
        const std::string path = Encode(k.name);
        CKTLHDFile model;
        ASSERT_TRUE(ReadModel(path, model));
        EXPECT_EQ(model.GetTimeCodeHdr()->sStart, k.start);
        EXPECT_EQ(model.GetAudioPresHdr(0)->nNumSourceSamples, 3u * k.rate);
        // One channel set in the configuration; the lossless writer's version field 0.
        const std::string expected =
            ComposedReport(k.name, k.end, "\nLOSSLESS:\n\tVersion=1\n\tNumChSets=1\n");
        KTLHDio io;
        ASSERT_EQ(OpenQuietly(io, path), 0);
        EXPECT_EQ(io.GetProperties(), expected);
        if (std::string(k.name) == "grid51") {
            EXPECT_EQ(io.CheckDelay(), 0);
        }
    }
}

// Bits of a byte string, most significant first, read plainly.
uint32_t PlainBits(const Bytes& b, size_t at, unsigned bit, unsigned width) {
    uint32_t v = 0;
    for (unsigned i = 0; i < width; ++i) {
        const size_t n = bit + i;
        v = (v << 1) | ((b.at(at + n / 8) >> (7 - n % 8)) & 1);
    }
    return v;
}

// The core frame section of a 48 kHz core header as the configuration asks for it: FSIZE bytes
// per frame, the layout's AMODE and name, the dialogue level of DIALOGNORM (a level of -N dB is
// coded N - 31 below 0 dB with VERNUM 7), and the LFF and AUXF fields the first frame carries
// (read plainly at their places in the header: AUXF after 78 bits, LFF after 85).
std::string CoreSection(const Bytes& frame, size_t at, unsigned fsize, const char* amode, const char* pcmr,
                        int dialogue) {
    EXPECT_EQ(PlainBits(frame, at, 0, 32), 0x7FFE8001u);
    const unsigned auxf = PlainBits(frame, at, 78, 1), lff = PlainBits(frame, at, 85, 2);
    return "LOSSY:\n\tFSize=" + std::to_string(fsize) + "\n\tAmode=" + amode +
           "\n\tLFF=" + std::to_string(lff) + "\n\tSFreq=13 [48kHz]\n\tPCMR=" + pcmr +
           "\n\tDialNorm=" + std::to_string(dialogue) + " dBFS LeqA\n\tAuxf=" + std::to_string(auxf) + "\n";
}

// The lossy-only 5.1 core encode: its header, core metadata and core frame sections.
TEST(ToolEncodes, ReportOfTheCoreEncode) {
    const std::string path = Encode("core51");
    CKTLHDFile model;
    ASSERT_TRUE(ReadModel(path, model));
    ASSERT_TRUE(model.GetMode(KTLHD_MODE_CORESS));
    const CKTLHDCoreSSMetaHdr* c = model.GetCoreSSHdr();
    EXPECT_EQ(c->nSampleRate, 48000u);
    // 1509.75 kbit/s over frames of 512 samples at 48 kHz are 2013 bytes; BD carries such a
    // core in frames of 2012 bytes.
    const unsigned fsize = c->nFramePayload;
    EXPECT_EQ(fsize, 2012u);
    EXPECT_EQ(c->nSpkrActChMask & 0x0F, 0x0Fu); // C, L/R, Ls/Rs, LFE
    const Stream s = ReadStream(path);
    const Bytes file = ReadBytes(path);
    const std::string core =
        CoreSection(file, static_cast<size_t>(s.start), fsize, "9 [C+L+R+SL+SR]", "24 bit", -20);
    const std::string expected = ComposedReport("core51", "01:00:03:00", "\n" + core + "\n");
    KTLHDio io;
    ASSERT_EQ(OpenQuietly(io, path), 0);
    EXPECT_EQ(io.GetProperties(), expected);
    EXPECT_EQ(io.LossyHeader().sync(), 0x7FFE8001u);
    EXPECT_FALSE(io.IsSACA());
    // The join test on real core headers: the encode matches itself, not the lossless encode.
    KTLHDio lossless;
    ASSERT_EQ(OpenQuietly(lossless, Encode("grid51")), 0);
    EXPECT_EQ(io.Match(io, true), 0);
    EXPECT_EQ(io.Match(lossless, true), 21);
}

// The 5.1 96 kHz encode at 3018 kbit/s: its core is capped at 2012 bytes of every 1024-sample
// frame (512 samples of the decimated 48 kHz core) and its 96 kHz extension travels in the
// extension substream behind it. The core metadata chunk gives the core substream's own
// figures: 2012 bytes, 2012 x 8 x 96,000 / (1024 x 1000) = 1509 kbit/s, and 48,000 Hz, the rate
// the core substream decodes at on its own. The tool server reports the same figures, and the
// frames it sizes from the chunks are the frames in the file: each a core frame whose own size
// field says 2012 bytes, followed by an extension substream frame of the chunk's payload.
TEST(ToolEncodes, CappedCoreSizesAgreeWithTheCoreMetadata) {
    const std::string path = Encode("cap96");
    CKTLHDFile model;
    ASSERT_TRUE(ReadModel(path, model));
    ASSERT_TRUE(model.GetMode(KTLHD_MODE_CORESS));
    ASSERT_TRUE(model.GetMode(KTLHD_MODE_EXTSS));
    const CKTLHDCoreSSMetaHdr* c = model.GetCoreSSHdr();
    const CKTLHDAudioPresMetaHdr* p = model.GetAudioPresHdr(0);
    ASSERT_NE(p, nullptr);
    EXPECT_EQ(p->nMaxSampleRate, 96000u);
    EXPECT_EQ(p->nSamplesPerFrame, 1024u);
    EXPECT_EQ(c->nFramePayload, 2012u);
    EXPECT_EQ(c->nBitRate, 1509u);
    EXPECT_EQ(c->nSampleRate, 48000u);
    const uint64_t ext = model.GetExtSSHdr()->nFramePayload;
    ASSERT_GT(ext, 0u);
    char section[200];
    std::snprintf(section, sizeof section,
                  "\nCORESS:\n\tMax_Sample_Rate_Hz=48000\n\tBit_Rate_Kbps=1509\n\tChannel_Mask=%08X\n\tFrame_"
                  "Payload_In_Bytes=2012\n",
                  unsigned{c->nSpkrActChMask});
    KTLHDio io;
    ASSERT_EQ(OpenQuietly(io, path), 0);
    EXPECT_NE(io.GetProperties().find(section), std::string::npos) << io.GetProperties();
    const Stream s = ReadStream(path);
    const Bytes file = ReadBytes(path);
    auto frameSizesAgree = [&](const char* what) {
        SCOPED_TRACE(what);
        ASSERT_EQ(io.FrameStarts().size(), p->nNumFrames);
        ASSERT_EQ(static_cast<uint64_t>(p->nNumFrames) * (2012 + ext), s.size);
        for (size_t i = 0; i < io.FrameStarts().size(); ++i) {
            const uint64_t at = static_cast<uint64_t>(s.start) + io.FrameStarts()[i];
            ASSERT_EQ(io.FrameStarts()[i], i * (2012 + ext)) << "frame " << i;
            ASSERT_EQ(io.FrameSizes()[i], 2012 + ext) << "frame " << i;
            ASSERT_EQ(tooltest::BE(file, at, 4), 0x7FFE8001u) << "frame " << i;
            // FSIZE, 14 bits after the sync, the frame type, the deficit count, the CRC flag
            // and the block count (32 + 1 + 5 + 1 + 7 bits), holds the frame's bytes less one.
            ASSERT_EQ(((tooltest::BE(file, at + 4, 4) >> 4) & 0x3FFF) + 1, 2012u) << "frame " << i;
            ASSERT_EQ(tooltest::BE(file, at + 2012, 4), 0x64582025u) << "frame " << i;
        }
    };
    frameSizesAgree(io.NoNavi() ? "synthesised from the chunks" : "navigation table");
    EXPECT_EQ(io.FakeNavigation(), static_cast<int>(p->nNumFrames));
    frameSizesAgree("synthesised from the chunks");
}

// The raw core stream of a stereo DVD-Video encode: the short report of the first frame's
// header, no extension found.
TEST(ToolEncodes, ReportOfARawCoreStream) {
    const std::string path = std::string(KTL_TOOL_ENCODES) + "/corecpt.cpt";
    const Bytes file = ReadBytes(path);
    // 754.5 kbit/s over frames of 512 samples at 48 kHz: 1006 bytes.
    const unsigned fsize = 754500 * 512 / 48000 / 8;
    ASSERT_FALSE(file.empty());
    EXPECT_EQ(file.size() % fsize, 0u);
    KTLHDio io;
    ASSERT_EQ(OpenQuietly(io, path), 0);
    EXPECT_EQ(io.GetProperties(), CoreSection(file, 0, fsize, "2 [L+R]", "16 bit", -27) + "\n");
}

TEST(ToolEncodes, DropFrameStereoAndAStartOffTheReferenceGrid) {
    KTLHDio drop, off, grid;
    ASSERT_EQ(OpenQuietly(drop, Encode("drop44")), 0);
    ASSERT_EQ(OpenQuietly(off, Encode("off51")), 0);
    ASSERT_EQ(OpenQuietly(grid, Encode("grid51")), 0);
    const std::string r = drop.GetProperties();
    EXPECT_NE(r.find("Sample Rate       : 44100Hz\n"), std::string::npos) << r;
    EXPECT_NE(r.find("\nTimecode RATE     : 29.97 DROP\nTimecode START    : 00:59:59;28\n"),
              std::string::npos)
        << r;
    EXPECT_EQ(drop.GetTimecodeRateString(), "29.97 DROP");
    EXPECT_EQ(drop.GetTimecodeRefClock(), 44100u);
    // The start one timecode frame (1920 samples) after REF: the delay keeps the REF frame grid.
    EXPECT_EQ(off.GetSSM(false).samples - off.GetREF().samples, 1920u);
    EXPECT_EQ(off.CheckDelay(), 0);
    EXPECT_EQ(off.GetTimecodeStart(), "01:00:00:01");
    EXPECT_EQ(grid.Match(grid, true), 0);
    EXPECT_EQ(grid.Match(drop, true), 21);
}

TEST(ToolEncodes, NavigationThatCannotAddressEveryFrame) {
    for (const char* name : {"nav47", "nonav"}) {
        KTLHDio io;
        ASSERT_EQ(OpenQuietly(io, Encode(name)), 0) << name;
        EXPECT_EQ(io.FrameOps(), 30) << name;
        int code = 0;
        try {
            io.EstimateSize(0, 0);
        } catch (const ErrorCodes& e) {
            code = e.code;
        }
        EXPECT_EQ(code, 30) << name;
    }
    KTLHDio nav47;
    ASSERT_EQ(OpenQuietly(nav47, Encode("nav47")), 0);
    EXPECT_NE(nav47.GetProperties().find("*** WARNING ***\n"), std::string::npos);
    EXPECT_EQ(nav47.FrameStarts(), ReadStream(Encode("nav47")).navi);
}

TEST(ToolEncodes, WholeFileSaveKeepsTheStreamAndPassesTheVerifier) {
    TempDir dir;
    KTLHDio io;
    ASSERT_EQ(OpenQuietly(io, Encode("grid51")), 0);
    const std::string out = dir.File("copy.ktlhd");
    testing::internal::CaptureStdout();
    ASSERT_EQ(io.Save(io.GetTimecodeStart(), io.GetTimecodeStop(false), out), 0);
    testing::internal::GetCapturedStdout();
    const Stream a = ReadStream(Encode("grid51")), b = ReadStream(out);
    const Bytes fa = ReadBytes(Encode("grid51")), fb = ReadBytes(out);
    ASSERT_EQ(a.size, b.size);
    EXPECT_TRUE(std::equal(fa.begin() + a.start, fa.begin() + a.start + static_cast<int64_t>(a.size),
                           fb.begin() + b.start));
    EXPECT_EQ(a.navi, b.navi);
    const std::string cmd =
        std::string(KTL_STREAMVERIFY) + " \"" + out + "\" > \"" + dir.File("verify.txt") + "\" 2>&1";
    EXPECT_EQ(std::system(cmd.c_str()), 0) << ReadBytes(dir.File("verify.txt")).size();
}

TEST(ToolEncodes, OverlappingEncodesUnderOneReference) {
    const struct {
        const char* name;
        const char* range;
    } cases[] = {{"overA", "01:00:00:00 01:00:20:00"},
                 {"overB", "01:00:10:00 01:00:30:00"},
                 {"inside", "01:00:05:00 01:00:08:00"}};
    KTLHDio first;
    ASSERT_EQ(OpenQuietly(first, Encode("overA")), 0);
    for (const auto& c : cases) {
        KTLHDio io;
        ASSERT_EQ(OpenQuietly(io, Encode(c.name)), 0) << c.name;
        EXPECT_EQ(io.GetTimecodeRange(false), c.range) << c.name;
        EXPECT_EQ(io.GetREF().samples, first.GetREF().samples) << c.name;
        EXPECT_EQ(first.Match(io, true), 0) << c.name;
    }
}

TEST(ToolEncodes, StartAtTheNinetySixKilohertzClockKeepsTheHeaderAtTheBaseRate) {
    TempDir dir;
    const std::string path = dir.File("hi.ktlhd");
    const Bytes original = ReadBytes(Encode("hi96"));
    tooltest::WriteBytes(path, original);
    CKTLHDFile before;
    ASSERT_TRUE(ReadModel(path, before));
    EXPECT_EQ(before.GetTimeCodeHdr()->nClock, 96000u);
    EXPECT_EQ(before.GetMetaHdr()->nTCClockCode, 2u);
    EXPECT_EQ(before.GetMetaHdr()->nTCStart * 2, before.GetTimeCodeHdr()->nStartSamples);
    KTLHDio io;
    ASSERT_EQ(io.SetOpen(path), 0);
    EXPECT_EQ(io.SetTimecode("02:00:00:00"), 0); // 7200 s at 96000 = 691200000 samples
    io.Close();
    CKTLHDFile after;
    ASSERT_TRUE(ReadModel(path, after));
    EXPECT_EQ(after.GetTimeCodeHdr()->nStartSamples, 691200000u);
    EXPECT_EQ(after.GetMetaHdr()->nTCStart, 345600000u);
    EXPECT_EQ(after.GetMetaHdr()->nTCClockCode, 2u);
    EXPECT_EQ(after.GetTimeCodeHdr()->sStart, "02:00:00:00");
}

// Every frame the decoder's sync search finds in the stream data starts where the navigation
// says and is as long as the navigation's frame (the last one also holds the stream's padding).
TEST(ToolEncodes, NavigationAgreesWithTheDecodersSyncSearch) {
    for (const char* name : {"grid51", "off51", "drop44", "hi96"}) {
        const std::string path = Encode(name);
        KTLHDio io;
        ASSERT_EQ(OpenQuietly(io, path), 0) << name;
        const Stream s = ReadStream(path);
        CKTLDecLLInput input;
        ASSERT_TRUE(input.Open(path.c_str(), 0)) << name;
        CKTLDecSyncSearch search(input);
        std::vector<int64_t> positions;
        std::vector<uint64_t> sizes;
        testing::internal::CaptureStdout();
        for (;;) {
            CKTLDecFrame f;
            if (search.NextFrame(f, true) != KTLDEC_FRAME_OK || positions.size() > io.FrameStarts().size())
                break;
            positions.push_back(f.nPos - s.start);
            uint64_t bytes = f.nCoreBytes;
            for (const CKTLDecSubStreamFrame& sub : f.subStreams)
                bytes += sub.bytes.size();
            sizes.push_back(bytes);
        }
        testing::internal::GetCapturedStdout();
        ASSERT_EQ(positions.size(), io.FrameStarts().size()) << name;
        for (size_t i = 0; i < positions.size(); ++i) {
            EXPECT_EQ(static_cast<uint64_t>(positions[i]), io.FrameStarts()[i]) << name << " frame " << i;
            if (i + 1 < positions.size()) {
                EXPECT_EQ(sizes[i], io.FrameSizes()[i]) << name << " frame " << i;
            } else {
                EXPECT_GE(io.FrameSizes()[i], sizes[i]);
                EXPECT_LT(io.FrameSizes()[i], sizes[i] + 4u);
            }
        }
    }
}

// A copy of the 5.1 encode whose frames from frame 1 on lie past 4 GiB of stream data, with
// 5-byte navigation entries: it opens with the source's report, lists the moved frames,
// estimates ranges across and past the hole, and saves a range past 4 GiB that holds the
// source's frames byte for byte and passes the verifier.
TEST(ToolEncodes, SparseFileWithFramesPastFourGibibytes) {
    TempDir dir;
    const std::string sparse = dir.File("sparse.ktlhd");
    const uint64_t hole = (uint64_t{1} << 32) + 64;
    tooltest::SparseCopy info;
    ASSERT_TRUE(tooltest::MakeSparseCopy(Encode("grid51"), sparse, hole, info));
    CKTLHDFile model;
    ASSERT_TRUE(ReadModel(sparse, model));
    EXPECT_EQ(model.GetStreamChunk()->nStreamSize, info.streamSize);
    KTLHDio source, io;
    ASSERT_EQ(OpenQuietly(source, Encode("grid51")), 0);
    ASSERT_EQ(OpenQuietly(io, sparse), 0);
    EXPECT_EQ(io.GetProperties(), source.GetProperties());
    EXPECT_EQ(io.FrameStarts(), info.navi);
    EXPECT_EQ(io.NaviWidth(), 5);
    EXPECT_EQ(io.FrameOps(), 0);
    // Frame 0 spans the hole: only what a frame can hold is loaded, the source's frame first.
    io.UnpackFrame(0, 0);
    EXPECT_EQ(io.LoadedBytes(), KTLHDio::kMaxFrameBytes);
    io.SetBitPosition(0);
    EXPECT_EQ(io.UnpackSUBSTREAMheader(), 0);
    EXPECT_EQ(io.SubstreamHeader().hdr.nuExtSSFsize, info.sourceNavi[1]);
    const size_t n = info.navi.size();
    const uint64_t f0 = info.sourceNavi[1], f1 = info.sourceNavi[2] - info.sourceNavi[1];
    EXPECT_EQ(io.EstimateSize(0, 1), f0 + hole);
    EXPECT_EQ(io.EstimateSize(0, 2), f0 + hole + f1);
    EXPECT_EQ(io.EstimateSize(1, 3), info.sourceNavi[3] - info.sourceNavi[1]);
    EXPECT_EQ(io.EstimateSize(1, 0), info.streamSize - info.navi[1]);
    EXPECT_EQ(io.EstimateSize(0, 0), info.streamSize);

    // Seconds 1 to 2: frames (48000) / spf up to, not including, ceil((96000 + delay) / spf).
    const CKTLHDAudioPresMetaHdr* p = model.GetAudioPresHdr(0);
    const uint64_t spf = p->nSamplesPerFrame, delay = p->nCodecDelay;
    const uint64_t first = 48000 / spf, end = (96000 + delay + spf - 1) / spf;
    ASSERT_GE(first, 1u);
    ASSERT_LT(end, n);
    const std::string out = dir.File("past4g.ktlhd");
    testing::internal::CaptureStdout();
    const int code = io.Save("01:00:01:00", "01:00:02:00", out);
    testing::internal::GetCapturedStdout();
    ASSERT_EQ(code, 0);
    const Stream o = ReadStream(out);
    const Bytes fs = ReadBytes(Encode("grid51")), fo = ReadBytes(out);
    const Stream s = ReadStream(Encode("grid51"));
    const uint64_t from = info.sourceNavi[first], to = info.sourceNavi[end];
    ASSERT_EQ(o.size, to - from);
    EXPECT_TRUE(std::equal(fs.begin() + s.start + static_cast<int64_t>(from),
                           fs.begin() + s.start + static_cast<int64_t>(to), fo.begin() + o.start));
    ASSERT_EQ(o.navi.size(), end - first);
    for (uint64_t i = first; i < end; ++i)
        EXPECT_EQ(o.navi[i - first], info.sourceNavi[i] - from);
    const std::string cmd =
        std::string(KTL_STREAMVERIFY) + " \"" + out + "\" > \"" + dir.File("verify.txt") + "\" 2>&1";
    EXPECT_EQ(std::system(cmd.c_str()), 0);
}
