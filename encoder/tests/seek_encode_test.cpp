// Seek tables of the encoder's own lossless encodes: a table generated and embedded by the
// decoder's stream input into an encode written without one equals the table the encoder
// writes for the same audio and interval, and the decoder seeks through either, decoding from
// the landing exactly what a decode from the start gives at that frame.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdio>
#include <sstream>
#include <string>
#include <vector>

#include "decoder/frontend/DecStream.h"
#include "encoder/KTLEnc.h"
#include "streamformat/KTLHDFile.h"
#include "testsupport/seek_streams.h"
#include "testsupport/stream_maker.h"

namespace {

using seekstreams::Frame;
using seekstreams::NavEntries;
using seekstreams::Output;
using streammaker::Bytes;
using streammaker::TempStream;

// Input length per channel: 144000 samples. It must yield more than 48 frames, because
// ExpectSeekDecodes asks for frame 45 and requires at least four frames beyond it.
constexpr unsigned kSamples = 48000 * 3;

// The argument is pasted inside the LOSSLESS block, so it must consist of whole lines, each ending
// in a newline. The one-hour TIMECODE START is also assumed by ExpectSeekDecodes when it works out
// sample positions.
std::string Config(const std::string& lossless) {
    return "BEGIN CHSETOBJ main\n    CHANNEL L KTL_CHCFG_LEFT\n    CHANNEL R KTL_CHCFG_RIGHT\n"
           "    BITWIDTH = 24\n    SAMPLERATE = 48000\n    BEGIN LOSSLESS\n" +
           lossless +
           "    END LOSSLESS\nEND CHSETOBJ\n\nBEGIN PACKAGE\n    main\n    MEDIA_TYPE = BD\n"
           "    TIMECODE RATE = 25\n    TIMECODE START = 01:00:00:00\nEND PACKAGE\n";
}

// A pure function of channel and index, so the expected output can be recomputed instead of
// stored. The peak of 2,040,000 fits in 24 bits, and the main tone differs between channels, so
// swapped channels would show.
int32_t Sample(unsigned c, unsigned i) {
    return int32_t(std::lround(2000000.0 * std::sin(0.0021 * (c + 1) * i) + 40000.0 * std::sin(0.37 * i)));
}

// Copies the bytes out, so the result stays valid after the encoder is destroyed; a null or empty
// buffer gives no bytes.
Bytes Take(const CBuffer<char>* b) {
    if (b == nullptr || b->m_nuBytesUsed == 0) return {};
    return Bytes(b->m_pData, b->m_pData + b->m_nuBytesUsed);
}

// Drops the encoder's callbacks; Encode reports a failed configuration through KTLEnc_GetLastError
// instead.
void Ignore(void*, unsigned, char*) {}

// A whole encode as a container file's bytes: header, stream, appendix.
Bytes Encode(const std::string& lossless) {
    CEnc* h = KTLEnc_CreateEncoder(&Ignore);
    std::istringstream cfg(Config(lossless));
    Bytes out;
    testing::internal::CaptureStdout();
    const bool ready = KTLEnc_ParseConfigStream(h, &cfg) == 0 && KTLEnc_ValidateConfigStream(h) == 0;
    testing::internal::GetCapturedStdout();
    EXPECT_TRUE(ready) << KTLEnc_GetLastError(h);
    Bytes stream;
    // A failed configuration skips the loop; otherwise only a short frame ends it.
    for (unsigned pos = 0; ready;) {
        CSampleBin<int>* bin0 = KTLEnc_GetDataInByChIndex(h, 0);
        const unsigned frame = bin0->m_Window.m_nuNumElements;
        // The remainder may be 0: if the input fills its last frame exactly, one more call with n
        // = 0 still tells the encoder that the input has ended.
        const unsigned n = std::min(frame, kSamples - pos);
        for (unsigned c = 0; c < 2; ++c) {
            CSampleBin<int>* bin = KTLEnc_GetDataInByChIndex(h, c);
            for (unsigned i = 0; i < n; ++i)
                bin->m_Window.m_pData[i] = Sample(c, pos + i);
        }
        const Bytes b = Take(KTLEnc_EncodeFrame(h, n < frame, n));
        stream.insert(stream.end(), b.begin(), b.end());
        pos += n;
        if (n < frame) break;
    }
    // The header is fetched only after the last frame has been encoded, although it goes first in
    // the file.
    out = Take(KTLEnc_GetKTLHDHeader(h));
    out.insert(out.end(), stream.begin(), stream.end());
    const Bytes app = Take(KTLEnc_GetKTLHDAppendix(h));
    out.insert(out.end(), app.begin(), app.end());
    KTLEnc_DestroyEncoder(h);
    return out;
}

// Gives no frames when the file does not open, which the caller's size check then catches.
std::vector<Frame> DecodeAll(const std::string& path) {
    std::vector<Frame> frames;
    CKTLDecStream s;
    CKTLDecConfig options;
    testing::internal::CaptureStdout();
    if (s.KTLDecodeInit(&options, path.c_str()))
        while (s.KTLDecodeFrame())
            frames.push_back(Output(s));
    testing::internal::GetCapturedStdout();
    return frames;
}

// Seeks the file to frame `frame` by sample position and checks three decoded frames against
// the decode from the start and against the input (delayed by the codec delay).
void ExpectSeekDecodes(const std::string& path, unsigned wantFrame, unsigned tableInterval) {
    const std::vector<Frame> all = DecodeAll(path);
    ASSERT_GT(all.size(), wantFrame + 3);
    CKTLDecStream s;
    CKTLDecConfig options;
    testing::internal::CaptureStdout();
    ASSERT_TRUE(s.KTLDecodeInit(&options, path.c_str()));
    testing::internal::GetCapturedStdout();
    ASSERT_TRUE(s.IsSeekable());
    const CKTLHDAudioPresMetaHdr& pres = *s.Input().m_pHDFile->GetAudioPresHdr(0);
    const unsigned spf = pres.nSamplesPerFrame, delay = pres.nCodecDelay;
    // Positions count from the timecode start, 3600 x 48000 = 172800000. The first frame begins a
    // codec delay earlier, since the decoded output leads with that many samples of silence.
    const unsigned long long start = 3600ull * 48000 - delay;
    // Aims a quarter of a frame past the start of the wanted frame, so the seek has to round down
    // to a table entry.
    unsigned long long samples = start + (unsigned long long)(wantFrame - 1) * spf + spf / 4;
    int frame = 0;
    // Both samples and frame are overwritten with the place actually reached.
    ASSERT_TRUE(s.KTLSeekDecoder(samples, frame, false, 0));
    // Integer division rounds down to the last frame with an entry: for frame 45 and interval 10,
    // 1 + 44 / 10 * 10 = 41; with interval 1 it is the wanted frame itself.
    const unsigned landed = 1 + (wantFrame - 1) / tableInterval * tableInterval;
    EXPECT_EQ(unsigned(frame), landed);
    EXPECT_EQ(samples, start + (unsigned long long)(landed - 1) * spf);
    for (unsigned k = 0; k < 3; ++k) {
        testing::internal::CaptureStdout();
        const bool ok = s.KTLDecodeFrame();
        testing::internal::GetCapturedStdout();
        ASSERT_TRUE(ok);
        const Frame got = Output(s);
        ASSERT_EQ(got, all[landed - 1 + k]) << "frame " << landed + k;
        for (unsigned c = 0; c < 2; ++c) {
            const unsigned long long at = (unsigned long long)(landed - 1 + k) * spf;
            // The whole frame already matched the straight decode, so every 97th sample is enough
            // to tie it to the input.
            for (unsigned i = 0; i < got[c].size(); i += 97) {
                const unsigned long long t = at + i;
                // Output sample t carries input sample t - delay, with zeros on both sides of the
                // input. Testing t < delay first keeps the unsigned subtraction from wrapping.
                const int32_t want = t < delay || t >= delay + kSamples ? 0 : Sample(c, unsigned(t - delay));
                ASSERT_EQ(got[c][i], want) << "frame " << landed + k << " sample " << i;
            }
        }
    }
}

TEST(SeekEncode, GeneratedTableEqualsTheEncodersAndSeeks) {
    TempStream with(Encode("        NAV_TABLE_FRAME_INTERVAL = 10\n"), ".ktlhd");
    TempStream without(Encode("        NAV_TABLE_FRAME_INTERVAL = 0\n"), ".ktlhd"); // no table
    unsigned intervalWith = 0, intervalWithout = 0;
    const std::vector<uint64_t> encoders = NavEntries(with.path(), intervalWith);
    ASSERT_EQ(intervalWith, 10u);
    ASSERT_GE(encoders.size(), 7u);
    EXPECT_TRUE(NavEntries(without.path(), intervalWithout).empty());

    {
        // A separate decoder in its own scope, so the refused attempt leaves no state for the
        // generation below.
        CKTLDecStream s;
        testing::internal::CaptureStdout();
        EXPECT_FALSE(s.KTLInitGenSeekTable(with.path().c_str())); // it has a table
        testing::internal::GetCapturedStdout();
    }
    CKTLDecStream s;
    testing::internal::CaptureStdout();
    // Initialise, generate, then embed, all on one decoder and path. The interval of 10 must equal
    // the encoder's, or the tables could not match.
    ASSERT_TRUE(s.KTLInitGenSeekTable(without.path().c_str()));
    ASSERT_TRUE(s.KTLGenerateSeekTable(without.path().c_str(), 1, 10));
    ASSERT_TRUE(s.EmbedSeekTable(without.path().c_str()));
    testing::internal::GetCapturedStdout();
    // The file was changed in place: the same path gave no entries before.
    EXPECT_EQ(NavEntries(without.path(), intervalWithout), encoders);
    EXPECT_EQ(intervalWithout, 10u);

    // Frame 45 lies between entries, so both files must land on 41.
    ExpectSeekDecodes(with.path(), 45, 10);
    ExpectSeekDecodes(without.path(), 45, 10);
}

// With an entry for each frame nothing is rounded to an earlier one: frame 37 gives 1 + 36 / 1 * 1
// = 37.
TEST(SeekEncode, EveryFrameTableLandsOnTheFrame) {
    TempStream every(Encode("        NAV_TABLE_FRAME_INTERVAL = 1\n"), ".ktlhd");
    ExpectSeekDecodes(every.path(), 37, 1);
}

} // namespace
