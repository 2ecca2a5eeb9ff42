// Frame headers read by KTLHDio from frames built byte by byte: a hand-packed core header with
// its auxiliary data, the extension substream header written out field by field, a lossless
// common header packed here with its CRC, low-bit-rate headers, and the refusals.
#include <gtest/gtest.h>

#include "toolserver/internal/KTLHDio.h"
#include "toolserver/tests/tool_fixture.h"

using ktlhdtest::AppendRawChunk;
using tooltest::Bytes;
using tooltest::TempDir;
using tooltest::WriteBytes;

using tooltest::Bits;
using tooltest::CoreFields;
using tooltest::CoreFrame;
using tooltest::kSubstream;
using tooltest::LosslessHeader;

namespace {

// A container whose stream holds the given frames, each listed in the navigation table.
std::string FramesFile(const TempDir& dir, const std::vector<Bytes>& frames) {
    Bytes stream, navi = {0, 0, 0, static_cast<uint8_t>(frames.size()), 0, 1, 4};
    for (const Bytes& f : frames) {
        const uint32_t at = static_cast<uint32_t>(stream.size());
        for (int i = 3; i >= 0; --i)
            navi.push_back(static_cast<uint8_t>(at >> (8 * i)));
        stream.insert(stream.end(), f.begin(), f.end());
    }
    stream.resize((stream.size() + 3) / 4 * 4, 0);
    navi.resize((navi.size() + 3) / 4 * 4, 0);
    Bytes b;
    AppendRawChunk(b, "KTLHDHDR", 16, {0, 0, 0, 0, 0x80, 0, 0, 0, 0, 3, 0, 0x1D, 1, 0, 0, 0});
    AppendRawChunk(b, "NAVI-TBL", navi.size(), navi);
    AppendRawChunk(b, "STRMDATA", stream.size(), stream);
    const std::string path = dir.File("frames.ktlhd");
    WriteBytes(path, b);
    return path;
}

// Opens the file of the frames with its navigation and loads frame 0, bit position 0.
::testing::AssertionResult OpenAtFrame0(KTLHDio& io, const std::string& path) {
    if (io.SetOpen(path) != 0 || io.ReadNavigation() != 0) return ::testing::AssertionFailure() << path;
    io.UnpackFrame(0, 0);
    io.SetBitPosition(0);
    return ::testing::AssertionSuccess();
}

} // namespace

TEST(FrameHeaders, CoreThenSubstreamThenLosslessFollowEachOther) {
    TempDir dir;
    Bytes frame = CoreFrame(CoreFields());
    frame.insert(frame.end(), kSubstream.begin(), kSubstream.end());
    const Bytes ll = LosslessHeader();
    frame.insert(frame.end(), ll.begin(), ll.end());
    frame.resize(1024 + 1028, 0);
    KTLHDio io;
    ASSERT_TRUE(OpenAtFrame0(io, FramesFile(dir, {frame})));
    io.UnpackLOSSYheader();
    const LOSSYHDR& c = io.LossyHeader();
    EXPECT_EQ(c.sync(), 0x7FFE8001u);
    EXPECT_EQ(c.field[kCoreSHORT], 32u);
    EXPECT_EQ(c.field[kCoreNBLKS], 16u);
    EXPECT_EQ(c.field[kCoreFSIZE], 1024u);
    EXPECT_EQ(c.field[kCoreRATE], 24u);
    EXPECT_EQ(c.field[kCoreHCRC], 0u);
    EXPECT_EQ(c.auxDmixType, 2u);
    EXPECT_EQ(io.BitPosition(), 1024u * 8);
    EXPECT_EQ(c.summary(),
              "LOSSY:\n\tFSize=1024\n\tAmode=9 [C+L+R+SL+SR]\n\tLFF=1\n\tSFreq=13 [48kHz]\n\tPCMR=24 bit\n"
              "\tDialNorm=-31 dBFS LeqA\n\tAuxf=1\n\t- Downmix Type=LtRt\n");
    EXPECT_EQ(io.UnpackSUBSTREAMheader(), 0);
    EXPECT_EQ(io.SubstreamHeader().sync, 0x64582025u);
    EXPECT_EQ(io.SubstreamHeader().hdr.nuNumAudioPresent, 1u);
    EXPECT_EQ(io.SubstreamHeader().hdr.nuNumAssets, 1u);
    EXPECT_EQ(io.SubstreamHeader().hdr.nuExtSSFsize, 1028u);
    EXPECT_EQ(io.BitPosition(), (1024u + 28u) * 8);
    io.UnpackLOSSLESSheader();
    const LLHDR& l = io.LosslessHeader();
    EXPECT_EQ(l.sync, 0x41A29547u);
    EXPECT_EQ(l.version, 2u);
    EXPECT_EQ(l.headerSize, 14u);
    EXPECT_EQ(l.bits4FrameSize, 16u);
    EXPECT_EQ(l.frameSize, 1000u);
    EXPECT_EQ(l.chSets, 2u);
    EXPECT_EQ(l.segments, 2u);
    EXPECT_EQ(l.segmentSize, 512u);
    EXPECT_EQ(l.bits4SegSize, 16u);
    EXPECT_EQ(l.bits4ChMask, 8u);
    EXPECT_EQ(io.BitPosition(), (1024u + 28u + 14u) * 8);
}

TEST(FrameHeaders, SubstreamAtTheStartLeavesTheCoreRecordEmpty) {
    TempDir dir;
    Bytes frame = kSubstream;
    frame.resize(1028, 0);
    KTLHDio io;
    ASSERT_TRUE(OpenAtFrame0(io, FramesFile(dir, {frame})));
    io.UnpackLOSSYheader();
    EXPECT_EQ(io.LossyHeader(), LOSSYHDR());
    EXPECT_EQ(io.LossyHeader().summary(), "");
    EXPECT_EQ(io.BitPosition(), 0u);
    // Off the 32-bit grid nothing is recognised.
    io.SetBitPosition(8);
    EXPECT_EQ(io.UnpackSUBSTREAMheader(), 0);
    EXPECT_EQ(io.SubstreamHeader().sync, 0u);
    EXPECT_EQ(io.BitPosition(), 8u);
    io.SetBitPosition(0);
    EXPECT_EQ(io.UnpackSUBSTREAMheader(), 0);
    EXPECT_EQ(io.BitPosition(), 28u * 8);
    // The lossless reader finds no sync word after the header (zeros): an empty record.
    io.UnpackLOSSLESSheader();
    EXPECT_EQ(io.LosslessHeader().sync, 0u);
    EXPECT_EQ(io.BitPosition(), 28u * 8);
}

TEST(FrameHeaders, SubstreamHeadersTheToolsCannotHold) {
    const unsigned shapes[][2] = {{3, 1}, {1, 3}, {2, 2}}; // presentations, assets
    for (const auto& shape : shapes) {
        Bytes frame = tooltest::PackedSubstream(shape[0], shape[1]);
        ASSERT_FALSE(frame.empty());
        frame.resize(frame.size() + 100 * shape[1], 0);
        TempDir dir;
        KTLHDio io;
        ASSERT_TRUE(OpenAtFrame0(io, FramesFile(dir, {frame})));
        const int want = shape[0] > 2 || shape[1] > 2 ? 18 : 0;
        EXPECT_EQ(io.UnpackSUBSTREAMheader(), want) << shape[0] << " " << shape[1];
    }
    // A flipped bit fails the header's CRC.
    TempDir dir;
    Bytes bad = kSubstream;
    bad[9] ^= 0x10;
    bad.resize(1028, 0);
    KTLHDio io;
    ASSERT_TRUE(OpenAtFrame0(io, FramesFile(dir, {bad})));
    EXPECT_EQ(io.UnpackSUBSTREAMheader(), 5);
    EXPECT_EQ(io.SubstreamHeader().sync, 0u);
}

TEST(FrameHeaders, LowBitRateHeaders) {
    TempDir dir;
    // Type 2: rate index 12, speaker mask 0x000F and version 0x0800 stored least significant
    // byte first, flags 1, nibbles 0x21, bit rates 0x1F400 and 0x23E80.
    const Bytes two = {0x0A, 0x80, 0x19, 0x21, 0x02, 0x0C, 0x0F, 0x00,
                       0x00, 0x08, 0x01, 0x21, 0xF4, 0x00, 0x3E, 0x80};
    const Bytes one = {0x0A, 0x80, 0x19, 0x21, 0x01, 0x0C, 0x0F, 0x00,
                       0x00, 0x08, 0x01, 0x21, 0xF4, 0x00, 0x3E, 0x80};
    KTLHDio io;
    ASSERT_TRUE(OpenAtFrame0(io, FramesFile(dir, {two, one})));
    io.UnpackLBRheader();
    const LBRHDR& h = io.LbrHeader();
    EXPECT_EQ(h.sync, 0x0A801921u);
    EXPECT_EQ(h.headerType, 2u);
    EXPECT_EQ(h.rateIndex, 12u);
    EXPECT_EQ(h.spkrMask, 0x0F00u);
    EXPECT_EQ(h.version, 8u);
    EXPECT_EQ(h.flags, 1u);
    EXPECT_EQ(h.rate1, 0x1F400u);
    EXPECT_EQ(h.rate2, 0x23E80u);
    io.UnpackFrame(1, 0);
    io.SetBitPosition(0);
    io.UnpackLBRheader();
    EXPECT_EQ(io.LbrHeader().sync, 0x0A801921u);
    EXPECT_EQ(io.LbrHeader().headerType, 1u);
    EXPECT_EQ(io.LbrHeader().rateIndex, 0u);
    EXPECT_EQ(io.LbrHeader().version, 0u);
}

TEST(FrameHeaders, FrameLoadedCountsBack) {
    TempDir dir;
    std::vector<Bytes> frames;
    for (uint8_t i = 0; i < 8; ++i)
        frames.push_back(Bytes(8 + i, static_cast<uint8_t>(0xA0 + i)));
    KTLHDio io;
    ASSERT_EQ(io.SetOpen(FramesFile(dir, frames)), 0);
    ASSERT_EQ(io.ReadNavigation(), 0);
    const struct {
        uint64_t n, back;
        uint8_t frame;
    } cases[] = {{3, 5, 0}, {7, 2, 5}, {0, 0, 0}, {7, 0, 7}, {3, 3, 0}};
    for (const auto& c : cases) {
        io.UnpackFrame(c.n, c.back);
        io.SetBitPosition(0);
        EXPECT_EQ(io.ExtractBits(8), 0xA0u + c.frame) << c.n << " " << c.back;
        EXPECT_EQ(io.LoadedBytes(), 8u + c.frame) << c.n; // 92 stream bytes: no padding
    }
    io.UnpackFrame(9, 0);
    EXPECT_EQ(io.LoadedBytes(), 0u);
}

TEST(FrameHeaders, CoreSummaryTexts) {
    const struct {
        CoreFields c;
        const char* text;
    } cases[] = {
        {{5, 8, 2, 6, 4, 0, 0, 0, 96, false, false, 0},
         "LOSSY:\n\tFSize=96\n\tAmode=5 [C+L+R]\n\tLFF=0\n\tSFreq=8 [44.1kHz]\n\tPCMR=20 bit\n"
         "\tDialNorm=-11 dBFS LeqA\n\tAuxf=0\n"},
        {{12, 4, 7, 5, 0, 2, 1, 1, 512, true, false, 0},
         "LOSSY:\n\tFSize=512\n\tAmode=12 [Invalid]\n\tLFF=2\n\tSFreq=4 [Invalid]\n\tPCMR=Invalid\n"
         "\tDialNorm=Invalid Version\n\tAuxf=1\n\t- Time Stamp=\n"},
        {{2, 13, 1, 7, 15, 1, 1, 0, 2048, true, true, 7},
         "LOSSY:\n\tFSize=2048\n\tAmode=2 [L+R]\n\tLFF=1\n\tSFreq=13 [48kHz]\n\tPCMR=16 bit (ES)\n"
         "\tDialNorm=-16 dBFS LeqA\n\tAuxf=1\n\t- Time Stamp=\n\t- Downmix Type=Unused\n"},
    };
    for (const auto& k : cases) {
        TempDir dir;
        KTLHDio io;
        ASSERT_TRUE(OpenAtFrame0(io, FramesFile(dir, {CoreFrame(k.c)})));
        io.UnpackLOSSYheader();
        EXPECT_EQ(io.LossyHeader().summary(), k.text);
        EXPECT_EQ(io.LossyHeader().field[kCoreHCRC], k.c.cpf ? 0xBEEFu : 0u);
        EXPECT_EQ(io.BitPosition(), k.c.fsize * 8);
    }
}

namespace {

// The lossless 5.1 substream header of kSubstream packed field by field, its descriptor
// declaring `declared` bytes of which its fields use 12 (the rest zeros), padded with zero
// bytes to a multiple of 4 with the CRC.
Bytes SubstreamWithDescriptor(unsigned declared) {
    Bits d; // the descriptor's fields, 96 bits
    d.Put(9, declared - 1);
    d.Put(3, 0);   // asset index
    d.Put(3, 0);   // type, language, info text
    d.Put(5, 23);  // bit resolution - 1
    d.Put(4, 12);  // 48000
    d.Put(8, 5);   // channels - 1
    d.Put(1, 1);   // one-to-one
    d.Put(1, 0);   // embedded stereo
    d.Put(1, 1);   // speaker mask present
    d.Put(2, 0);   // mask width / 4 - 1
    d.Put(4, 0xF); // mask
    d.Put(3, 0);   // remap sets
    d.Put(1, 0);   // DRC
    d.Put(1, 0);   // dialogue normalisation
    d.Put(2, 1);   // coding mode: lossless
    d.Put(16, 999);
    d.Put(1, 1);  // lossless sync
    d.Put(4, 2);  // buffer
    d.Put(5, 0);  // delay bits - 1
    d.Put(1, 1);  // delay
    d.Put(16, 0); // sync offset
    d.Put(3, 0);  // stream id
    d.Put(1, 0);  // secondary decoder
    d.Put(1, 0);  // to 96 bits
    d.Put(8 * (declared - 12), 0);
    const unsigned fieldsBits =
        32 + 8 + 2 + 1 + 8 + 16 + 1 + 2 + 3 + 1 + 3 + 3 + 1 + 8 + 1 + 16 + 8 * declared + 1;
    const unsigned size = ((fieldsBits + 7) / 8 + 2 + 3) / 4 * 4;
    Bits h;
    h.Put(32, 0x64582025);
    h.Put(8, 0);
    h.Put(2, 0);
    h.Put(1, 0);
    h.Put(8, size - 1);
    h.Put(16, size + 1000 - 1);
    h.Put(1, 1);
    h.Put(2, 2);
    h.Put(3, 0);
    h.Put(1, 0);
    h.Put(3, 0);
    h.Put(3, 0);
    h.Put(1, 1);
    h.Put(8, 1);
    h.Put(1, 0);
    h.Put(16, 999);
    for (uint8_t byte : d.b)
        h.Put(8, byte);
    h.Put(1, 0); // no backward-compatible core
    h.b.resize(size - 2, 0);
    const uint16_t crc = tooltest::Crc16(h.b, 5, h.b.size());
    h.b.push_back(static_cast<uint8_t>(crc >> 8));
    h.b.push_back(static_cast<uint8_t>(crc));
    return h.b;
}

} // namespace

TEST(FrameHeaders, DescriptorShorterThanDeclaredIsReportedAndSkipped) {
    ASSERT_EQ(SubstreamWithDescriptor(12), kSubstream); // the packing above is the known header
    for (const unsigned declared : {12u, 14u}) {
        TempDir dir;
        Bytes frame = SubstreamWithDescriptor(declared);
        const size_t headerSize = frame.size();
        frame.resize(headerSize + 1000, 0);
        KTLHDio io;
        ASSERT_TRUE(OpenAtFrame0(io, FramesFile(dir, {frame})));
        testing::internal::CaptureStdout();
        EXPECT_EQ(io.UnpackSUBSTREAMheader(), 0) << declared;
        const std::string said = testing::internal::GetCapturedStdout();
        EXPECT_EQ(said, declared == 12 ? "" : "WARNING UNPACK LOST\n") << declared;
        EXPECT_EQ(io.SubstreamHeader().hdr.pAssetHdr[0]->nuAssetDescriptFsize, declared);
        EXPECT_EQ(io.BitPosition(), headerSize * 8) << declared;
    }
}
