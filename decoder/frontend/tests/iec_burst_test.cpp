// IEC 61937 bursts: preambles byte for byte, the S/PDIF rate chosen for a frame, the duration
// codes, and the burst of a core frame read from a stream file.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "decoder/frontend/DecStream.h"
#include "decoder/frontend/internal/IECBurst.h"
#include "decoder/frontend/PCMAudioBuffer.h"
#include "streamformat/DecFrameBuffer.h"
#include "testsupport/CoreFrameWriter.h"
#include "testsupport/stream_maker.h"

namespace {

using namespace streammaker;

// Returns the preamble as bytes in memory order, or nothing if the header is refused. An empty
// result equals none of the expected preambles, so a refusal fails the comparison.
Bytes Preamble(unsigned wordBits, unsigned payload, unsigned type, unsigned frameSize) {
    CKTLDecRawFrameBuffer dst;
    // CreateIECHeader refuses a buffer without this flag, as the last check of the next test
    // shows.
    dst.m_bOwnBuffer = true;
    if (!CKTLDecLLInput::CreateIECHeader(dst, wordBits, payload, type, frameSize) || dst.m_nSize < 0)
        return {};
    // The bytes are copied out because dst ends with this function.
    return Bytes(dst.m_pbBuffer, dst.m_pbBuffer + dst.m_nSize);
}

TEST(IECBurst, PreamblesByteForByte) {
    struct Case {
        // wordBits changes only the byte order. The sync words F872 4E1F come out as 72 F8 1F 4E
        // for 16 and as F8 72 4E 1F for 8. For 32 they form one little-endian value, F8724E1F,
        // giving 1F 4E 72 F8; the Pc and Pd pair is treated the same way.
        unsigned wordBits, payload, type, frameSize;
        Bytes want;
    };
    // Pc = 17 + 512 = 0x0211, Pd = 2040 x 8 = 0x3FC0; 2013 x 8 = 0x3EE8; 268 = 0x010C;
    // 525 = 0x020D; another type carries the frame size (0x0200 = 512).
    const Case cases[] = {
        {16, 2040, 3, 2048, {0x72, 0xF8, 0x1F, 0x4E, 0x11, 0x02, 0xC0, 0x3F}},
        {16, 2013, 0, 512, {0x72, 0xF8, 0x1F, 0x4E, 0x0B, 0x00, 0xE8, 0x3E}},
        {16, 2013, 1, 512, {0x72, 0xF8, 0x1F, 0x4E, 0x0C, 0x01, 0xE8, 0x3E}},
        {16, 2013, 2, 512, {0x72, 0xF8, 0x1F, 0x4E, 0x0D, 0x02, 0xE8, 0x3E}},
        {16, 2013, 7, 512, {0x72, 0xF8, 0x1F, 0x4E, 0x00, 0x02, 0xE8, 0x3E}},
        {16, 100, 3, 1000, {0x72, 0xF8, 0x1F, 0x4E, 0x11, 0x00, 0x20, 0x03}}, // no size code: 17
        {32, 2040, 3, 2048, {0x1F, 0x4E, 0x72, 0xF8, 0xC0, 0x3F, 0x11, 0x02}},
        {8, 2013, 0, 512, {0xF8, 0x72, 0x4E, 0x1F, 0x00, 0x0B, 0x3E, 0xE8}},
        {16, 9000, 0, 0, {0x72, 0xF8, 0x1F, 0x4E, 0x0B, 0x00, 0x40, 0x19}}, // 72,000 bits: low 16 bits 0x1940
    };
    for (const Case& c : cases)
        EXPECT_EQ(Preamble(c.wordBits, c.payload, c.type, c.frameSize), c.want) << c.payload << " " << c.type;
    // A default-constructed buffer, without the flag that Preamble() sets.
    CKTLDecRawFrameBuffer notOwned;
    EXPECT_FALSE(CKTLDecLLInput::CreateIECHeader(notOwned, 16, 8, 0, 0));
}

TEST(IECBurst, FrameSizeCodes) {
    // Codes are multiples of 256, from 1 x 256 for 1024 up to 5 x 256 for 16384, so adding one to
    // a type number such as 17 leaves the low byte intact. Only exact sizes have a code: 3000 is
    // not rounded and gives 0.
    const unsigned sizes[][2] = {{1024, 256},   {2048, 512}, {4096, 768}, {8192, 1024},
                                 {16384, 1280}, {512, 0},    {3000, 0}};
    for (const auto& s : sizes)
        EXPECT_EQ(KTL_IECFrameSizeCode(s[0]), s[1]) << s[0];
}

TEST(IECBurst, RateFamiliesAndDurationCodes) {
    struct Case {
        unsigned rate;
        // 2 stands for rates related to 48 kHz, 1 for 44.1 kHz, 0 for 32 kHz and -1 for none.
        // Lower rates are not all accepted: 8000, a quarter of 32000, belongs to a family, but
        // 11025, a quarter of 44100, does not.
        int family;
    };
    for (const Case& c : {Case{48000, 2}, Case{96000, 2}, Case{192000, 2}, Case{24000, 2}, Case{44100, 1},
                          Case{88200, 1}, Case{176400, 1}, Case{22050, 1}, Case{32000, 0}, Case{64000, 0},
                          Case{128000, 0}, Case{8000, 0}, Case{11025, -1}, Case{50000, -1}, Case{0, -1}})
        EXPECT_EQ(KTL_BurstFamily(c.rate), c.family) << c.rate;
    struct Dur {
        KTLFrameDuration d;
        // The code is the smallest step that holds the duration, counted in samples at the
        // family's base rate: 512, 1024, 2048 and 4096 give 0 to 3. So 513 at 48 kHz moves up to
        // 1, 4097 has no code, and 1024 at 96 kHz lasts as long as 512 at 48 kHz and gives 0. No
        // samples or no family gives -1.
        int family, code;
    };
    for (const Dur& c : {Dur{{512, 48000}, 2, 0}, Dur{{513, 48000}, 2, 1}, Dur{{1024, 48000}, 2, 1},
                         Dur{{2048, 48000}, 2, 2}, Dur{{4096, 48000}, 2, 3}, Dur{{4097, 48000}, 2, -1},
                         Dur{{1024, 96000}, 2, 0}, Dur{{1024, 44100}, 1, 1}, Dur{{4096, 44100}, 1, 3},
                         Dur{{512, 32000}, 0, 0}, Dur{{512, 48000}, -1, -1}, Dur{{0, 48000}, 2, -1}})
        EXPECT_EQ(KTL_BurstDurationCode(c.d, c.family), c.code) << c.d.samples << "/" << c.d.rate;
}

TEST(IECBurst, LowestRateWhoseBurstHoldsTheFrame) {
    struct Case {
        KTLFrameDuration d;
        // drop leaves out that many of the family's highest rates. For 48 kHz, 0 allows up to
        // 192,000, 1 stops at 96,000 and 2 leaves only 48,000, so 2,049 bytes no longer fit.
        unsigned rate, need, drop;
        KTLBurstChoice result;
        // Capacity is the frame's duration at the S/PDIF rate times 4 bytes, that is 16-bit
        // stereo: 480 samples at 44,100 give 1,920, and 512 samples at 32 kHz sent at 96,000 give
        // 1,536 x 4 = 6,144. A need equal to the capacity still fits.
        unsigned spdif, capacity;
    };
    // 512 samples at 48 kHz: 2,048 bytes at 48,000 Hz, 4,096 at 96,000, 8,192 at 192,000.
    const Case cases[] = {
        {{512, 48000}, 48000, 1800, 1, KTL_BURST_OK, 48000, 2048},
        {{512, 48000}, 48000, 2048, 1, KTL_BURST_OK, 48000, 2048},
        {{512, 48000}, 48000, 2100, 1, KTL_BURST_OK, 96000, 4096},
        {{512, 48000}, 48000, 4097, 1, KTL_BURST_TOO_LARGE, 0, 0},
        {{512, 48000}, 48000, 4097, 0, KTL_BURST_OK, 192000, 8192},
        {{512, 48000}, 48000, 2049, 2, KTL_BURST_TOO_LARGE, 0, 0},
        {{1024, 96000}, 96000, 2000, 1, KTL_BURST_OK, 48000, 2048},
        // 512 samples at 44.1 kHz: 2,048 bytes at 44,100 Hz, 4,096 at 88,200.
        {{512, 44100}, 44100, 3000, 1, KTL_BURST_OK, 88200, 4096},
        {{512, 44100}, 44100, 4097, 1, KTL_BURST_TOO_LARGE, 0, 0},
        // 512 samples at 32 kHz: 2,048 at 32,000, 4,096 at 64,000, 6,144 at 96,000.
        {{512, 32000}, 32000, 5000, 1, KTL_BURST_OK, 96000, 6144},
        {{512, 32000}, 32000, 6145, 1, KTL_BURST_TOO_LARGE, 0, 0},
        {{512, 32000}, 32000, 6145, 0, KTL_BURST_OK, 192000, 12288},
        {{480, 44100}, 44100, 1000, 0, KTL_BURST_OK, 44100, 1920},
        {{512, 11025}, 11025, 10, 0, KTL_BURST_NO_FAMILY, 0, 0},
    };
    for (const Case& c : cases) {
        // Both outputs start non-zero so that the zeros expected on failure prove the function
        // wrote them.
        unsigned s = 1;
        uint32_t p = 1;
        EXPECT_EQ(KTL_ChooseBurstRate(c.d, c.rate, c.need, c.drop, s, p), c.result) << c.need;
        EXPECT_EQ(s, c.spdif) << c.need;
        EXPECT_EQ(p, c.capacity) << c.need;
    }
}

// A stream of header-only core frames of `bytes` bytes (512 samples at 48 kHz).
Bytes CoreStream(unsigned bytes, unsigned frames, int sfreq = 13) {
    coretest::HeaderFields h;
    // The header field holds the frame size minus one.
    h.fsize = int(bytes) - 1;
    h.sfreq = sfreq;
    const std::vector<uint32_t> words = coretest::HeaderFrame(h);
    Bytes one(bytes);
    // Unpacks each 32-bit word with its high byte first: i % 4 = 0 shifts by 24, 3 shifts by 0.
    // HeaderFrame must supply enough words; 2,013 bytes reach words[503].
    for (size_t i = 0; i < one.size(); ++i)
        one[i] = uint8_t(words[i / 4] >> (24 - 8 * (i % 4)));
    // The first 16 bytes keep the header; the rest becomes filler. The frame is built once and
    // repeated, so all frames in the stream are identical.
    for (size_t i = 16; i < one.size(); ++i)
        one[i] = Filler(unsigned(i), 1);
    Bytes out;
    for (unsigned k = 0; k < frames; ++k)
        out.insert(out.end(), one.begin(), one.end());
    return out;
}

struct BurstRun {
    bool ok = false;
    unsigned capacity = 0, rate = 0, bits = 0, frames = 0;
    std::string out;
};

// Opens the stream, reads one frame and only then asks for the burst parameters, which describe
// that frame. If either earlier step fails, the zeros in BurstRun stay.
BurstRun HeaderOf(const Bytes& stream, bool spdif) {
    TempStream file(stream, ".ktl");
    CKTLDecStream d;
    BurstRun r;
    testing::internal::CaptureStdout();
    if (d.Input().KTLParseFilterInit(file.path().c_str(), false) && d.KTLFillSingleFrame(false))
        r.ok = d.Input().GetCoreSPDIFHeader(r.capacity, r.rate, r.bits, r.frames, spdif);
    r.out = testing::internal::GetCapturedStdout();
    return r;
}

TEST(IECBurst, CoreFrameRatesFromTheStream) {
    struct Case {
        unsigned bytes;
        bool spdif, ok;
        unsigned capacity, rate;
        // Null means that no message is expected; the output is then not checked.
        const char* message;
    };
    for (const Case& c :
         {Case{1800, true, true, 2048, 48000, nullptr}, Case{2013, true, true, 2048, 48000, nullptr},
          Case{2100, true, true, 4096, 96000, nullptr},
          Case{5000, true, false, 0, 0, "Error: Bitrate exceeds SPDIF\n"},
          Case{5000, false, true, 8192, 192000, nullptr},
          Case{9000, false, false, 0, 0, "Error: Bitrate exceeds CBR Expander\n"}}) {
        // With spdif set, the largest burst is 4,096 bytes at 96,000 Hz, so 5,000 bytes are
        // refused. Without it, 192,000 Hz and 8,192 bytes are allowed, and 9,000 is still too
        // much.
        SCOPED_TRACE(c.bytes);
        const BurstRun r = HeaderOf(CoreStream(c.bytes, 4), c.spdif);
        EXPECT_EQ(r.ok, c.ok);
        // Checked outside the ok branch: the width is reported even when the frame is refused.
        EXPECT_EQ(r.bits, 16u);
        EXPECT_EQ(r.capacity, c.capacity);
        EXPECT_EQ(r.rate, c.rate);
        if (c.ok) {
            // Four is the number of frames put into the stream, not the one frame read so far.
            EXPECT_EQ(r.frames, 4u);
        }
        if (c.message) {
            EXPECT_NE(r.out.find(c.message), std::string::npos) << r.out;
        }
    }
}

TEST(IECBurst, CoreFramePayloadSwappedAndPadded) {
    for (bool little : {false, true}) {
        SCOPED_TRACE(little);
        // Little-endian frames of 2,013 bytes are stored in 1,007 whole words.
        const Bytes plain = CoreStream(2013, 3);
        const Bytes one(plain.begin(), plain.begin() + 2013);
        // Each frame is converted on its own. With an odd size of 2,013, converting the whole
        // stream at once would pair the last byte of one frame with the first of the next.
        TempStream file(little ? Concat({ToLE16(one), ToLE16(one), ToLE16(one)}) : plain, ".ktl");
        CKTLDecStream d;
        testing::internal::CaptureStdout();
        const bool read =
            d.Input().KTLParseFilterInit(file.path().c_str(), false) && d.KTLFillSingleFrame(false);
        // The capture is closed before the assertion below, which may leave the test and would
        // otherwise keep stdout redirected.
        testing::internal::GetCapturedStdout();
        ASSERT_TRUE(read);
        // The 0xAA fill makes visible both padding that was not written and writes beyond the
        // burst.
        std::vector<unsigned char> dst(4096, 0xAA);
        // len carries the room available in and the burst size out.
        int len = int(dst.size());
        EXPECT_TRUE(d.Input().GetCoreFrameSPDIFBuffer(&d.Engine(), dst.data(), len));
        EXPECT_EQ(len, 2048);
        // The frame as little-endian 16-bit words (its odd last byte paired with a zero), then zeros.
        Bytes want = ToLE16(one);
        // The swapped frame takes 2,014 bytes, so 34 zeros follow. The frame starts at byte 0,
        // with no preamble before it.
        want.resize(2048, 0);
        EXPECT_EQ(Bytes(dst.begin(), dst.begin() + 2048), want);
        EXPECT_EQ(dst[2048], 0xAA); // nothing past the burst
        // One byte short of the burst is refused, although the 2,014 bytes of the frame would fit,
        // and the length comes back as 0.
        int small = 2047;
        EXPECT_FALSE(d.Input().GetCoreFrameSPDIFBuffer(&d.Engine(), dst.data(), small));
        EXPECT_EQ(small, 0);
        // There is room enough here, so the missing engine is the only cause of the refusal.
        int room = 4096;
        EXPECT_FALSE(d.Input().GetCoreFrameSPDIFBuffer(nullptr, dst.data(), room));
    }
}

// The PCM-buffer form carries the same burst, described as 16-bit stereo at the burst rate.
TEST(IECBurst, CoreFramePayloadInAPCMAudioBuffer) {
    const Bytes plain = CoreStream(2013, 3);
    TempStream file(plain, ".ktl");
    CKTLDecStream d;
    testing::internal::CaptureStdout();
    const bool read = d.Input().KTLParseFilterInit(file.path().c_str(), false) && d.KTLFillSingleFrame(false);
    testing::internal::GetCapturedStdout();
    ASSERT_TRUE(read);
    CKTLPCMAudioBuffer buffer;
    // The two refusals come first; the same buffer must still be usable for the real call after
    // them.
    EXPECT_FALSE(d.Input().GetCoreFrameSPDIFBuffer(nullptr, &buffer));
    EXPECT_FALSE(d.Input().GetCoreFrameSPDIFBuffer(&d.Engine(), static_cast<CKTLPCMAudioBuffer*>(nullptr)));
    ASSERT_TRUE(d.Input().GetCoreFrameSPDIFBuffer(&d.Engine(), &buffer));
    Bytes want = ToLE16(Bytes(plain.begin(), plain.begin() + 2013));
    want.resize(2048, 0);
    // Fatal because the next line reads 2,048 bytes from m_pData.
    ASSERT_EQ(buffer.m_nDataSize, 2048);
    EXPECT_EQ(Bytes(buffer.m_pData, buffer.m_pData + 2048), want);
    EXPECT_EQ(buffer.m_nSampleRate, 48000);
    EXPECT_EQ(buffer.m_nNumCh, 2);
    EXPECT_EQ(buffer.m_nBitWidth, 16);
    // 2,048 bytes / (2 channels x 2 bytes) = 512, the same as the core frame's own sample count.
    EXPECT_EQ(buffer.m_nNumSamples, 512);
    unsigned mask = 0;
    EXPECT_TRUE(buffer.GetChMask(mask));
    // 6 has two bits set, one for each of the two channels.
    EXPECT_EQ(mask, 6u);
}

} // namespace
