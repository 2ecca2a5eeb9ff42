// The core frame header: fields read back as the test writer wrote them, the limits that make a
// frame unusable, the look-ups that keep the previous frame's values, and header damage.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "core/Frame.h"
#include "testsupport/CoreFrameFixtures.h"
#include "testsupport/CoreFrameWriter.h"

using coretest::HeaderFields;

namespace {

// Parses a header frame; returns UnpackHeader's result.
int Parse(CFrame& f, std::vector<uint32_t>& words, bool sizeOnly = false) {
    // The length is counted in 32-bit words, not bytes. words.data() must stay valid for as long
    // as the frame is read, so the caller owns the vector.
    f.m_FrameBuffer.SetFrameWords(words.data(), int(words.size()));
    return f.UnpackHeader(sizeOnly);
}

// Stores the built frame in the caller's vector rather than in a local one, so the words are still
// there when a test goes on to question f.m_FrameBuffer after the parse.
int Parse(CFrame& f, const HeaderFields& h, std::vector<uint32_t>& keep) {
    keep = coretest::HeaderFrame(h);
    return Parse(f, keep);
}

} // namespace

TEST(CoreFrameHeader, FieldsReadBackAsWritten) {
    HeaderFields h;
    h.ftype = 1;
    h.shrt = 31;
    h.cpf = 1;
    h.nblks = 15;
    h.fsize = 2047;
    h.amode = 9;
    h.sfreq = 8;
    h.rate = 24;
    h.dmix = 1;
    h.dynf = 1;
    h.timef = 0;
    h.auxf = 1;
    h.hdcd = 0;
    h.extAudioId = 2;
    h.extAudio = 1;
    h.aspf = 1;
    h.lff = 2;
    h.hflag = 1;
    h.hcrc = 0xBEEF;
    h.filts = 1;
    h.vernum = 7;
    h.chist = 2;
    h.pcmr = 5;
    h.sumf = 1;
    h.sums = 0;
    h.dialnorm = 6;
    h.subfs = 3;
    h.pchs = 4;
    h.ahcrc = 0x1234;
    // Each channel gets its own values, so a field stored under the wrong channel shows. SHUFF
    // rises with the channel while BHUFF falls from 6, which would also show the two being swapped
    // on every channel but 3.
    for (int c = 0; c < 5; ++c) {
        h.subs[c] = 20 + c;
        h.vqsub[c] = 10 + c;
        h.joinx[c] = c == 2 ? 1 : 0;
        h.thuff[c] = c % 4;
        h.shuff[c] = c;
        h.bhuff[c] = 6 - c;
        for (int q = 1; q <= 10; ++q) {
            // The modulus lets sel run from 0 up to and including BooksOfIndex(q). That top value
            // selects no Huffman book, so the adjustment written beside it is expected to have no
            // effect below.
            h.sel[c][q - 1] = (c + q) % (coretest::BooksOfIndex(q) + 1);
            h.adj[c][q - 1] = (c + 2 * q) % 4;
        }
    }
    std::vector<uint32_t> words;
    CFrame f;
    ASSERT_EQ(Parse(f, h, words), 0);
    const CCoreFrameHeader& r = f.m_Hdr;
    EXPECT_EQ(r.nFTYPE, 1);
    EXPECT_EQ(r.nSHORT, 31);
    EXPECT_EQ(r.nCPF, 1);
    // Count fields hold one less than the count: NBLKS 15 is 16 blocks and FSIZE 2047 is 2048
    // bytes. In the same way SUBFS 3 gives 4 subframes and PCHS 4 gives 5 channels further down.
    EXPECT_EQ(r.nNumBlocks, 16);
    EXPECT_EQ(r.nFrameBytes, 2048);
    EXPECT_EQ(r.nAMODE, 9);
    EXPECT_EQ(r.nSFREQ, 8);
    EXPECT_EQ(r.nSampleRate, 44100);
    EXPECT_EQ(r.nRATE, 24);
    EXPECT_EQ(r.nDMIX, 1);
    EXPECT_EQ(r.nDYNF, 1);
    EXPECT_EQ(r.nAUXF, 1);
    EXPECT_EQ(r.nEXT_AUDIO_ID, 2);
    EXPECT_EQ(r.nEXT_AUDIO, 1);
    EXPECT_EQ(r.nASPF, 1);
    EXPECT_EQ(r.nLFF, 2);
    EXPECT_EQ(r.nHCRC, 0xBEEF);
    EXPECT_EQ(r.nFILTS, 1);
    EXPECT_EQ(r.nVERNUM, 7);
    EXPECT_EQ(r.nCHIST, 2);
    // Both this and bES come from the one code PCMR 5, which stands for 24 bits with extended
    // surround.
    EXPECT_EQ(r.nSourcePCMRes, 24);
    EXPECT_TRUE(r.bES);
    EXPECT_EQ(r.nSUMF, 1);
    EXPECT_EQ(r.nDIALNORM, 6);
    // With revision 7 the field is the attenuation in dB: 6 gives 10^(-6/20), about 0.501.
    EXPECT_FLOAT_EQ(r.fDialNormGain, float(std::pow(10.0, -6 / 20.0)));
    EXPECT_EQ(r.nNumSubframes, 4);
    EXPECT_EQ(f.m_nNumPrmCh, 5);
    EXPECT_EQ(r.nAHCRC, 0x1234);
    // The four adjustment codes as factors with 22 fraction bits, where 0x400000 is 1.0: they are
    // 1.0, 1.125, 1.25 and 1.4375.
    const int adjQ22[4] = {0x400000, 0x480000, 0x500000, 0x5C0000};
    for (int c = 0; c < 5; ++c) {
        EXPECT_EQ(r.nSUBS[c], 20 + c);
        EXPECT_EQ(r.nVQSUB[c], 10 + c);
        EXPECT_EQ(r.nJOINX[c], h.joinx[c]);
        EXPECT_EQ(r.nTHUFF[c], c % 4);
        EXPECT_EQ(r.nSHUFF[c], c);
        EXPECT_EQ(r.nBHUFF[c], 6 - c);
        // Only indices 1 to 10 were given a selector by this test. From 11 on the reader has to
        // fill in selector 0 and a factor of 1.0 itself.
        for (int q = 1; q <= 27; ++q) {
            const int sel = q <= 10 ? h.sel[c][q - 1] : 0;
            EXPECT_EQ(r.nSEL[c][q - 1], sel) << c << " " << q;
            // An adjustment counts only when the selector names a Huffman book; for any other
            // selector the factor has to be 1.0, whatever h.adj holds.
            const bool huff = q <= 10 && sel < coretest::BooksOfIndex(q);
            EXPECT_EQ(r.nADJ[c][q - 1], huff ? adjQ22[h.adj[c][q - 1]] : 0x400000) << c << " " << q;
        }
    }
    EXPECT_FALSE(f.m_FrameBuffer.ReadPastFrame());
}

// UnpackHeader returns 0 for a usable header and 5 for one that makes the frame unusable. Most
// limits are tried from both sides, with the last accepted value and the first refused one.
TEST(CoreFrameHeader, LimitsOfTheHeaderFields) {
    struct Case {
        const char* what;
        // Changes the default header in place. The defaults must parse by themselves, or a case
        // that expects 5 could fail for a reason other than the field it names.
        std::function<void(HeaderFields&)> set;
        int expected;
    };
    const Case cases[] = {
        {"NBLKS 5, FSIZE 95",
         [](HeaderFields& h) {
             // Both lower limits at once: 6 blocks and 96 bytes are the smallest accepted. The
             // next two cases go one below each of them in turn.
             h.nblks = 5;
             h.fsize = 95;
         },
         0},
        {"NBLKS 4", [](HeaderFields& h) { h.nblks = 4; }, 5},
        {"FSIZE 94", [](HeaderFields& h) { h.fsize = 94; }, 5},
        {"PCHS 4", [](HeaderFields& h) { h.pchs = 4; }, 0},
        {"PCHS 5", [](HeaderFields& h) { h.pchs = 5; }, 5},
        {"VQSUB 0", [](HeaderFields& h) { h.vqsub[1] = 0; }, 5},
        {"VQSUB 1", [](HeaderFields& h) { h.vqsub[1] = 1; }, 0},
        {"SUBS 30", [](HeaderFields& h) { h.subs[0] = 30; }, 0},
        {"SUBS 31", [](HeaderFields& h) { h.subs[0] = 31; }, 5},
        {"JOINX 4", [](HeaderFields& h) { h.joinx[1] = 4; }, 0},
        {"JOINX 5", [](HeaderFields& h) { h.joinx[1] = 5; }, 5},
        {"SHUFF 7", [](HeaderFields& h) { h.shuff[0] = 7; }, 5},
        {"BHUFF 7", [](HeaderFields& h) { h.bhuff[1] = 7; }, 5},
        {"SHUFF 6, BHUFF 6",
         [](HeaderFields& h) {
             // 6 is the last selector accepted for both fields; the two cases before this one show
             // 7 refused for each.
             h.shuff[0] = 6;
             h.bhuff[1] = 6;
         },
         0},
        {"bad sync", [](HeaderFields& h) { h.sync = 0x7FFE8002u; }, 5},
    };
    for (const Case& c : cases) {
        // Header and frame are both new for every case, because a CFrame carries values over from
        // one parse to the next.
        HeaderFields h;
        c.set(h);
        std::vector<uint32_t> words;
        CFrame f;
        EXPECT_EQ(Parse(f, h, words), c.expected) << c.what;
    }
}

TEST(CoreFrameHeader, SourceResolutionAndExtendedSurroundFromPCMR) {
    const struct {
        int pcmr;
        int bits;
        // In these rows the odd codes carry extended surround and the even ones do not. Code 4 is
        // left out because its look-up fails; the next test covers it.
        bool es;
    } cases[] = {{0, 16, false}, {1, 16, true}, {2, 20, false}, {3, 20, true}, {5, 24, true}, {6, 24, false}};
    for (const auto& c : cases) {
        HeaderFields h;
        h.pcmr = c.pcmr;
        std::vector<uint32_t> words;
        CFrame f;
        ASSERT_EQ(Parse(f, h, words), 0);
        EXPECT_EQ(f.m_Hdr.nSourcePCMRes, c.bits) << c.pcmr;
        EXPECT_EQ(f.m_Hdr.bES, c.es) << c.pcmr;
    }
}

TEST(CoreFrameHeader, FailedLookUpsKeepThePreviousFramesValues) {
    // One CFrame serves both parses here. The values to be kept live in its m_Hdr, so a new frame
    // for the second parse would have nothing to fall back on.
    CFrame f;
    HeaderFields h; // 48 kHz, PCMR 6
    // Code 3 gives 20 bits with extended surround, unlike the default code 6, so a value kept from
    // this parse can be told from one set by the default.
    h.pcmr = 3;
    std::vector<uint32_t> words;
    ASSERT_EQ(Parse(f, h, words), 0);
    h.sfreq = 0; // no rate for code 0
    h.pcmr = 4;
    testing::internal::CaptureStdout();
    // A failed look-up only prints; the frame stays usable and the result is 0. Both messages are
    // expected, the sampling rate first, since that field is read before PCMR.
    EXPECT_EQ(Parse(f, h, words), 0);
    EXPECT_EQ(testing::internal::GetCapturedStdout(),
              "\nCFrame::UnpackHeader():\n sampling frequency lookup failure --- lookup key = 0!\n"
              "\tUsing the value from previous frame!\n"
              "\nCFrame::UnpackHeader(): Invalid PCMR flag of 4\n! \tUsing the value from "
              "previous frame!\n");
    EXPECT_EQ(f.m_Hdr.nSampleRate, 48000);
    EXPECT_EQ(f.m_Hdr.nSourcePCMRes, 20);
    // Unlike the resolution, this flag is not kept: the first frame had it set through code 3, and
    // code 4 clears it although its look-up fails.
    EXPECT_FALSE(f.m_Hdr.bES);
}

// Revision 7 attenuates by DIALNORM dB, revision 6 by 16 more: code 4 there is 20 dB, a gain of
// 0.1, while 12 under revision 7 gives about 0.251. The older revisions tried ignore the field and
// keep a gain of 1.
TEST(CoreFrameHeader, DialogueNormalisationGainByRevision) {
    const struct {
        int vernum;
        int dialnorm;
        double gain;
    } cases[] = {{6, 4, 0.1}, {7, 12, 0.25118864315095801}, {7, 0, 1.0}, {5, 15, 1.0}, {0, 9, 1.0}};
    for (const auto& c : cases) {
        HeaderFields h;
        h.vernum = c.vernum;
        h.dialnorm = c.dialnorm;
        std::vector<uint32_t> words;
        CFrame f;
        ASSERT_EQ(Parse(f, h, words), 0);
        EXPECT_NEAR(f.m_Hdr.fDialNormGain, c.gain, 1e-6) << c.vernum << " " << c.dialnorm;
    }
}

TEST(CoreFrameHeader, UnknownRevisionFailsTheFrameWithItsMessage) {
    HeaderFields h;
    // The first refused revision; 7 is accepted by the tests above.
    h.vernum = 8;
    std::vector<uint32_t> words;
    CFrame f;
    testing::internal::CaptureStdout();
    EXPECT_EQ(Parse(f, h, words), 5);
    EXPECT_EQ(testing::internal::GetCapturedStdout(),
              "ERROR: This code supports only Core Encoder Revisions Numbers < 8. \n");
}

TEST(CoreFrameHeader, SizeOnlyStopsAfterAMODE) {
    HeaderFields h;
    h.fsize = 95;
    h.amode = 9;
    // The rate look-up for code 0 prints a message, so the empty output checked below proves that
    // reading stopped before this field.
    h.sfreq = 0; // would print when read
    std::vector<uint32_t> words = coretest::HeaderFrame(h);
    // Three words are 12 bytes, far fewer than the 96 the header announces, so the size-only parse
    // must not need the whole frame to be present.
    words.resize(3); // the rest of the header is not there
    CFrame f;
    testing::internal::CaptureStdout();
    EXPECT_EQ(Parse(f, words, true), 0);
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "");
    EXPECT_EQ(f.m_Hdr.nFrameBytes, 96);
    EXPECT_EQ(f.m_Hdr.nAMODE, 9);
}

TEST(CoreFrameHeader, CutAndDamagedHeadersFailOrParseInsideTheFrame) {
    HeaderFields h;
    // Five channels make the coding header long, which leaves more places for a cut or a flipped
    // bit to fall in.
    h.pchs = 4;
    const std::vector<uint32_t> whole = coretest::HeaderFrame(h);
    // Cut: every shorter frame either fails or reads nothing past its words.
    for (size_t n = 0; n < 12; ++n) {
        // std::min keeps the end iterator inside the vector should the built frame be shorter than
        // n words.
        std::vector<uint32_t> cut(whole.begin(), whole.begin() + std::min(n, whole.size()));
        cut.push_back(0xA5A5A5A5u); // guard word outside the frame
        CFrame f;
        // The frame is given n words, one less than the vector holds, so the guard word lies just
        // beyond its end. For n = 0 the guard also means there is still an element for data() to
        // point at.
        f.m_FrameBuffer.SetFrameWords(cut.data(), int(n));
        testing::internal::CaptureStdout();
        const int result = f.UnpackHeader();
        testing::internal::GetCapturedStdout();
        EXPECT_EQ(result, 5) << n << " words";
    }
    // Every single flipped bit of the header: a usable header or 5, never a read past the frame.
    for (int bit = 0; bit < 400; ++bit) {
        std::vector<uint32_t> words = whole;
        // Bits count from the top of each word, in the order they are read: bit 33 is the second
        // highest bit of word 1, mask 1 << 30. Bits up to 399 need a frame of at least 13 words.
        words[bit / 32] ^= 1u << (31 - bit % 32);
        CFrame f;
        f.m_FrameBuffer.SetFrameWords(words.data(), int(words.size()));
        testing::internal::CaptureStdout();
        const int result = f.UnpackHeader();
        testing::internal::GetCapturedStdout();
        EXPECT_TRUE(result == 0 || result == 5) << bit;
        // The first word is the sync word, and no single wrong bit in it may be accepted.
        if (bit < 32) {
            EXPECT_EQ(result, 5) << "sync bit " << bit;
        }
    }
}

namespace {

// Every field UnpackHeader and the coding header fill, the gain by its bits.
std::vector<int64_t> HeaderValues(const CFrame& f) {
    const CCoreFrameHeader& h = f.m_Hdr;
    uint32_t gain = 0;
    // Copying the bits makes the comparison exact, with no float tolerance that could hide a
    // difference between the two ways of reading.
    std::memcpy(&gain, &h.fDialNormGain, sizeof gain);
    std::vector<int64_t> v = {
        h.nFTYPE,        h.nSHORT,     h.nCPF,   h.nNumBlocks,    h.nFrameBytes, h.nAMODE, h.nSFREQ,
        h.nSampleRate,   h.nRATE,      h.nDMIX,  h.nDYNF,         h.nTIMEF,      h.nAUXF,  h.nHDCD,
        h.nEXT_AUDIO_ID, h.nEXT_AUDIO, h.nASPF,  h.nLFF,          h.nHFLAG,      h.nHCRC,  h.nFILTS,
        h.nVERNUM,       h.nCHIST,     h.nPCMR,  h.nSourcePCMRes, h.bES,         h.nSUMF,  h.nSUMS,
        h.nDIALNORM,     gain,         h.nSUBFS, h.nNumSubframes, h.nPCHS,       h.nAHCRC, h.nFirstCh};
    // Goes through all kMaxCh channels rather than only the coded ones, so a stray write to an
    // unused channel makes the two lists differ as well.
    for (int c = 0; c < CCoreFrameHeader::kMaxCh; ++c) {
        v.insert(v.end(), {h.nSUBS[c], h.nVQSUB[c], h.nJOINX[c], h.nTHUFF[c], h.nSHUFF[c], h.nBHUFF[c]});
        v.insert(v.end(), h.nSEL[c], h.nSEL[c] + CCoreFrameHeader::kNumQIndex);
        v.insert(v.end(), h.nADJ[c], h.nADJ[c] + CCoreFrameHeader::kNumQIndex);
    }
    return v;
}

} // namespace

TEST(CoreFrameHeader, FieldsFromTheRegisterBufferReadAsFieldByField) {
    // A header well inside its frame is read from one register bit buffer; the same bits in a
    // frame that ends just after the last field read are read field by field. Random headers
    // (valid ones and ones with random bits after the sync word, many of them unusable), with
    // and without the size-only stop: the same result, fields, position and read-past-frame flag.
    coretest::Lcg g{77};
    int usable = 0;
    for (int k = 0; k < 600; ++k) {
        std::vector<uint32_t> words;
        if (k % 2 == 0) {
            HeaderFields h;
            h.cpf = g.Next(0, 1);
            h.nblks = g.Next(5, 127);
            // Several ranges reach one step past what is accepted, such as revision 8, SUBS 31,
            // VQSUB 0, PCHS 5 and SHUFF 7, so refused headers are compared too.
            h.vernum = g.Next(5, 8);
            h.pcmr = g.Next(0, 7);
            h.dialnorm = g.Next(0, 15);
            h.hflag = g.Next(0, 1);
            h.subfs = g.Next(0, 15);
            h.pchs = g.Next(0, 5);
            for (int c = 0; c < 8; ++c) {
                h.subs[c] = g.Next(0, 31);
                h.vqsub[c] = g.Next(0, 31);
                h.joinx[c] = g.Next(0, 5);
                h.thuff[c] = g.Next(0, 3);
                h.shuff[c] = g.Next(0, 7);
                h.bhuff[c] = g.Next(0, 7);
                for (int q = 1; q <= 10; ++q) {
                    h.sel[c][q - 1] = g.Next(0, (1 << coretest::SelBits(q)) - 1);
                    h.adj[c][q - 1] = g.Next(0, 3);
                }
            }
            h.ahcrc = g.Next(0, 0xFFFF);
            words = coretest::HeaderFrame(h);
        } else {
            words.assign(40, 0);
            for (uint32_t& w : words)
                w = uint32_t(g.Next(0, 0xFFFF)) << 16 | uint32_t(g.Next(0, 0xFFFF));
            words[0] = 0x7FFE8001u;
            // 16 blocks, FSIZE at least 3840.
            words[1] = (words[1] & 0xFE03FFFFu) | (15u << 18) | 0x3C000u;
        }
        // Padding to at least 40 words leaves the room behind the header that the register buffer
        // needs.
        words.resize(std::max<size_t>(words.size(), 40), 0);
        // 7 is odd, so the size-only parses (k = 3, 10, 17 and so on) fall on written and random
        // headers alike.
        const bool sizeOnly = k % 7 == 3;
        CFrame whole;
        whole.m_FrameBuffer.SetFrameWords(words.data(), int(words.size()));
        testing::internal::CaptureStdout();
        const int wholeResult = whole.UnpackHeader(sizeOnly);
        const std::string wholeText = testing::internal::GetCapturedStdout();
        const int64_t read = whole.m_FrameBuffer.BitsFromFrameStart();
        ASSERT_FALSE(whole.m_FrameBuffer.ReadPastFrame()) << k;
        // The words the read touched, and no more: no room for the register buffer.
        CFrame cut;
        // Rounds the bits read up to whole words: 96 bits give 3 words, 97 give 4. The buffer in
        // memory is the same; only the length the frame is told changes.
        cut.m_FrameBuffer.SetFrameWords(words.data(), int((read + 31) / 32));
        testing::internal::CaptureStdout();
        const int cutResult = cut.UnpackHeader(sizeOnly);
        const std::string cutText = testing::internal::GetCapturedStdout();
        ASSERT_EQ(cutResult, wholeResult) << k;
        ASSERT_EQ(cutText, wholeText) << k;
        ASSERT_EQ(cut.m_FrameBuffer.BitsFromFrameStart(), read) << k;
        ASSERT_FALSE(cut.m_FrameBuffer.ReadPastFrame()) << k;
        // Also compared when the header was refused: both frames start out new, so they must have
        // filled the same fields before they stopped.
        ASSERT_EQ(HeaderValues(cut), HeaderValues(whole)) << k;
        usable += wholeResult == 0 ? 1 : 0;
    }
    // Guards the test itself: at least 51 of the 600 parses must succeed and at least 51 must
    // fail, or one of the two outcomes would hardly be compared.
    EXPECT_GT(usable, 50);
    EXPECT_LT(usable, 550);
}
