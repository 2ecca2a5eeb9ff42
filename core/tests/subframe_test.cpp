// Core subframes: writer frames over every coding path decode to the subband samples this test
// computes from the written codes with its own dequantisation; the known answers of the
// dequantiser and the LFE; the subframe's hard and soft errors; damage.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "core/CoreCodeTables.h"
#include "core/Frame.h"
#include "core/internal/VQ.h"
#include "streamformat/CpuFeatures.h"
#include "testsupport/CoreFrameFixtures.h"

using namespace coretest;

namespace {

void ExpectSubframe(const CFrame& f, const HeaderFields& h, const SubframeFields& s, Expected& e,
                    const std::string& what) {
    OwnSubbands(h, s, e);
    const int n = 8 * (s.ssc + 1) + s.psc;
    const int chans = h.pchs + 1;
    for (int c = 0; c < chans; ++c)
        for (int b = 0; b < 32; ++b) {
            for (int i = 0; i < n; ++i)
                ASSERT_EQ(f.m_PrmCh[c].m_Subband[b].nCore[4 + i], e.x[c][b][i])
                    << what << " channel " << c << " band " << b << " sample " << i << " (ABITS "
                    << s.abits[c][b] << ")";
        }
}

// Decodes every subframe of the frame and checks each against the expectation, in the portable
// form and in the 256-bit and 512-bit vector forms (each where the processor has it).
void DecodeAndCheck(const HeaderFields& h, const std::vector<SubframeFields>& subs, const std::string& what) {
    std::vector<uint32_t> words = BuildFrame(h, subs);
    struct Restore {
        ~Restore() {
            SetVectorFormsAllowed(true);
            SetAvx512FormsAllowed(true);
        }
    } restore;
    for (int form = 0; form < 3; ++form) {
        SetVectorFormsAllowed(form > 0);
        SetAvx512FormsAllowed(form == 2);
        const std::string in = what + (form == 0   ? ", portable form"
                                       : form == 1 ? ", 256-bit form"
                                                   : ", 512-bit form");
        auto f = std::make_unique<CFrame>();
        f->m_FrameBuffer.SetFrameWords(words.data(), int(words.size()) - 1);
        ASSERT_EQ(f->UnpackHeader(), 0) << in;
        auto e = std::make_unique<Expected>();
        for (size_t k = 0; k < subs.size(); ++k) {
            ASSERT_EQ(f->UnpackSubFrame(int(k)), 0) << in << " subframe " << k;
            f->AssembleSubbands();
            ExpectSubframe(*f, h, subs[k], *e, in + " subframe " + std::to_string(k));
        }
        EXPECT_FALSE(f->m_FrameBuffer.ReadPastFrame()) << in;
    }
}

// ABITS 2's first book without its longest entry (the last of the largest length): the triples,
// and in longest that entry's index in the book.
std::vector<int> FirstBookOfAbits2WithoutLongest(int& longest) {
    const int* book = kCoreDecBooks[AudioBook(2, 0)].pTriples;
    longest = 0;
    for (int i = 1; i < book[0]; ++i)
        if (book[2 + 3 * i] >= book[2 + 3 * longest]) longest = i;
    std::vector<int> without;
    for (int i = 0; i < book[0]; ++i)
        if (i != longest) without.insert(without.end(), book + 1 + 3 * i, book + 4 + 3 * i);
    return without;
}

// Subframe 0 of the frame unpacked with ABITS 2's first book replaced by `triples`, in
// stream-verify mode or not: the frame, its result and the printed text.
std::unique_ptr<CFrame> UnpackWithBook(const HeaderFields& h, const SubframeFields& s,
                                       const std::vector<int>& triples, bool verify, int& result,
                                       std::string& out) {
    std::vector<uint32_t> words = BuildFrame(h, {s});
    auto f = std::make_unique<CFrame>();
    f->m_Tables.m_AudioQ[1].InitHuffQuantizer(0, triples.data(), int(triples.size() / 3));
    f->SetDecodeMode(DECMODE_STREAM_VERIFY, verify);
    f->m_FrameBuffer.SetFrameWords(words.data(), int(words.size()) - 1);
    result = f->UnpackHeader() == 0 ? 0 : -1;
    testing::internal::CaptureStdout();
    if (result == 0) result = f->UnpackSubFrame(0);
    out = testing::internal::GetCapturedStdout();
    return f;
}

// Subframe 0 of a 4000-byte frame of h and s, unpacked with its printed text caught: the words
// (which the frame reads), the frame, its result (-1 where the header did not read) and the text.
struct Unpacked {
    std::vector<uint32_t> words;
    std::unique_ptr<CFrame> frame = std::make_unique<CFrame>();
    int result = -1;
    std::string out;
};
std::unique_ptr<Unpacked> UnpackCaught(HeaderFields h, const SubframeFields& s) {
    auto u = std::make_unique<Unpacked>();
    coretest::BitWriter w;
    h.fsize = 4000;
    coretest::WriteHeader(w, h);
    coretest::WriteSubframe(w, h, s);
    w.PadToBytes(h.fsize + 1);
    u->words = w.Words();
    u->frame->m_FrameBuffer.SetFrameWords(u->words.data(), int(u->words.size()));
    if (u->frame->UnpackHeader() != 0) return u;
    testing::internal::CaptureStdout();
    u->result = u->frame->UnpackSubFrame(0);
    u->out = testing::internal::GetCapturedStdout();
    return u;
}

} // namespace

TEST(CoreDequantize, KnownAnswers) {
    EXPECT_EQ(CFrame::Dequantize(3, 1000, 0x400000, 1 << 20), 750);
    EXPECT_EQ(CFrame::Dequantize(1, 1 << 22, 0x400000, 1 << 22), 1 << 22); // M 2^22, S 0
    EXPECT_EQ(CFrame::Dequantize(2, 1 << 22, 0x400000, 1 << 22), 8388607);
    EXPECT_EQ(CFrame::Dequantize(-3, 1 << 22, 0x400000, 1 << 22), -8388608);
    // S below 0 (scale 8388607 at the largest step): any non-zero sample saturates.
    EXPECT_EQ(CFrame::Dequantize(1, 8388607, 0x5C0000, 6710886), 8388607);
    EXPECT_EQ(CFrame::Dequantize(-1, 8388607, 0x5C0000, 6710886), -8388608);
    EXPECT_EQ(CFrame::Dequantize(0, 8388607, 0x5C0000, 6710886), 0);
    EXPECT_EQ(CFrame::Dequantize(5, 0, 0x400000, 6710886), 0);
    EXPECT_EQ(CFrame::LFEScaleFactor(100), 56);
    EXPECT_EQ((CFrame::LFEScaleFactor(100) * 16) >> 4, 56);
}

TEST(CoreDequantize, VectorAndJointScaleKnownAnswers) {
    // Channel 0: bands 6..11 by vectors; channel 1: bands 6..11 by joint intensity from it.
    Lcg g{5};
    HeaderFields h = Header(2, 10, 5);
    h.subs[1] = 4;
    h.joinx[1] = 1;
    std::vector<SubframeFields> subs = {RandomSubframe(h, g, 0, 8)};
    subs[0].joinShuff[1] = 2;
    for (int b = 6; b < 12; ++b)
        subs[0].joint[1][b] = g.Next(-20, 20);
    std::vector<uint32_t> words = BuildFrame(h, subs);
    auto f = std::make_unique<CFrame>();
    f->m_FrameBuffer.SetFrameWords(words.data(), int(words.size()) - 1);
    ASSERT_EQ(f->UnpackHeader(), 0);
    ASSERT_EQ(f->UnpackSubFrame(0), 0);
    // A vector value of 16 at scale 1 gives (16 + 8) >> 4 = 1; a joint scale of 0x20000 copies
    // the source sample.
    for (int i = 0; i < 8; ++i)
        f->m_Sub.nVQSample[0][8][i] = 16;
    f->m_Sub.nScale[0][8][0] = 1;
    f->m_Sub.nJointScale[1][9] = 0x20000;
    f->AssembleSubbands();
    for (int i = 0; i < 8; ++i) {
        EXPECT_EQ(f->m_PrmCh[0].m_Subband[8].pnSample[4 + i], 1) << i;
        EXPECT_EQ(f->m_PrmCh[1].m_Subband[9].pnSample[4 + i], f->m_PrmCh[0].m_Subband[9].pnSample[4 + i])
            << i;
    }
    int nonZero = 0; // a source that is not silence
    for (int i = 0; i < 8; ++i)
        nonZero += f->m_PrmCh[0].m_Subband[9].pnSample[4 + i] != 0;
    EXPECT_GT(nonZero, 0);
}

TEST(CoreSubframe, LinearAndBlockCodedBandsOverEveryAbits) {
    Lcg g{1};
    HeaderFields h = Header(2, 26, 27); // 28 bands, all coded by allocation
    std::vector<SubframeFields> subs = {RandomSubframe(h, g, 3, 26)};
    for (int b = 0; b < 26; ++b)
        subs[0].abits[0][b] = b + 1; // channel 0: ABITS 1..26 once each
    for (int i = 0; i < 32; ++i)
        subs[0].audio[0][25][i] = i % 2 ? MaxLevel(26) : -MaxLevel(26);
    for (int b = 0; b < 26; ++b)
        for (int i = 0; i < 32; ++i)
            subs[0].audio[0][b][i] = std::clamp(subs[0].audio[0][b][i], -MaxLevel(b + 1), MaxLevel(b + 1));
    DecodeAndCheck(h, subs, "linear/block");
    h.rate = 31; // lossless step sizes
    DecodeAndCheck(h, subs, "linear/block, RATE 31");
}

TEST(CoreSubframe, EveryHuffmanBookOfAudioAllocationScalesAndTransients) {
    for (int sel = 0; sel < 7; ++sel) {
        Lcg g{uint32_t(100 + sel)};
        HeaderFields h = Header(5, 20, 21);
        for (int c = 0; c < 5; ++c) {
            h.bhuff[c] = c; // bit-allocation books 0..4
            h.shuff[c] = c; // delta-coded scale books 0..4
            h.thuff[c] = (c + sel) % 4;
            for (int q = 1; q <= 10; ++q) {
                h.sel[c][q - 1] = std::min(sel, coretest::BooksOfIndex(q) - 1);
                h.adj[c][q - 1] = (c + q + sel) % 4;
            }
        }
        std::vector<SubframeFields> subs = {RandomSubframe(h, g, 3, 10)};
        DecodeAndCheck(h, subs, "books, SEL " + std::to_string(sel));
    }
}

// Side information in long runs of codes: linear bit-allocation fields of 4 and 5 bits, linear
// scale fields of 6 and 7 bits and every transient-mode book over up to 31 allocated bands, so
// that the runs cross many refills of the register buffer and the transient modes fill several
// look-up runs of eight codes.
TEST(CoreSubframe, LinearSideFieldsOfEveryWidthOverManyBands) {
    struct Case {
        int bhuff, shuff, thuff, ssc, vqsub;
    };
    const Case cases[] = {{5, 5, 0, 1, 30}, {5, 6, 1, 2, 30}, {6, 5, 2, 3, 30}, {6, 6, 3, 1, 29},
                          {6, 6, 0, 3, 17}, {5, 5, 3, 2, 8},  {6, 6, 1, 1, 1}};
    uint32_t seed = 300;
    for (const Case& k : cases) {
        Lcg g{seed++};
        HeaderFields h = Header(2, 30, k.vqsub);
        for (int c = 0; c < 2; ++c) {
            h.bhuff[c] = k.bhuff;
            h.shuff[c] = k.shuff;
            h.thuff[c] = (k.thuff + c) % 4;
        }
        std::vector<SubframeFields> subs = {RandomSubframe(h, g, k.ssc, 26)};
        DecodeAndCheck(h, subs,
                       "BHUFF " + std::to_string(k.bhuff) + " SHUFF " + std::to_string(k.shuff) + " THUFF " +
                           std::to_string(k.thuff) + " SSC " + std::to_string(k.ssc) + " VQSUB " +
                           std::to_string(k.vqsub));
    }
}

// A bit-allocation code at or above the level count, at the start, inside and at the end of a
// run of codes (5-bit fields: six to a refill): that band alone fails with its message and
// reads as 0, every other band of both channels keeps its code.
TEST(CoreSubframe, AnAllocationCodeOutsideItsLevelsFailsAloneInItsRun) {
    for (int bad : {0, 5, 6, 7, 11, 12, 20, 22}) {
        Lcg g{11};
        HeaderFields h = Header(2, 22, 22);
        SubframeFields s = RandomSubframe(h, g, 1, 10);
        s.abits[0][bad] = 27;
        const auto u = UnpackCaught(h, s);
        const CFrame* f = u->frame.get();
        EXPECT_EQ(u->result, 1) << "band " << bad;
        EXPECT_EQ(u->out,
                  "ERROR: CLinear look-up failure --- code=27\nERROR: ABITS quantizer look-up failure --- "
                  "BHUFF=6\n")
            << "band " << bad;
        for (int c = 0; c < 2; ++c)
            for (int b = 0; b < 23; ++b) {
                const int written = c == 0 && b == bad ? 0 : s.abits[c][b];
                EXPECT_EQ(f->m_Sub.nABITS[c][b], written)
                    << "band " << bad << " channel " << c << " band " << b;
                const int tmode = written > 0 ? s.tmode[c][b] : 0;
                EXPECT_EQ(f->m_Sub.nTMODE[c][b], tmode)
                    << "band " << bad << " channel " << c << " band " << b;
            }
    }
}

TEST(CoreSubframe, PredictionVectorsJointIntensityAndSubframes) {
    struct Case {
        const char* what;
        int subframes;
        std::function<void(HeaderFields&)> header;
        std::function<void(const HeaderFields&, SubframeFields&, Lcg&)> fields;
    };
    const Case cases[] = {
        {"ADPCM over two subframes", 2, [](HeaderFields&) {},
         [](const HeaderFields&, SubframeFields& s, Lcg& g) {
             for (int c = 0; c < 2; ++c)
                 for (int b = 0; b < 12; b += 2) {
                     s.pmode[c][b] = 1;
                     s.pvq[c][b] = g.Next(0, 4095);
                 }
         }},
        {"high-frequency vectors", 1,
         [](HeaderFields& h) {
             h.vqsub[0] = 9;
             h.vqsub[1] = 1;
         },
         [](const HeaderFields&, SubframeFields&, Lcg&) {}},
        {"joint intensity", 3,
         [](HeaderFields& h) {
             h.subs[1] = 10;
             h.vqsub[1] = 11;
             h.joinx[1] = 1;
         },
         [](const HeaderFields& h, SubframeFields& s, Lcg& g) {
             s.joinShuff[1] = 2;
             for (int b = h.subs[1] + 2; b < h.subs[0] + 2; ++b)
                 s.joint[1][b] = g.Next(-20, 20);
         }},
        {"four subframes, one subsubframe each", 4, [](HeaderFields&) {},
         [](const HeaderFields&, SubframeFields&, Lcg&) {}},
        {"subsubframe syncs", 2, [](HeaderFields& h) { h.aspf = 1; },
         [](const HeaderFields&, SubframeFields&, Lcg&) {}},
        {"LFE and side fields", 1,
         [](HeaderFields& h) {
             h.lff = 2;
             h.dynf = 1;
             h.cpf = 1;
             h.dmix = 1;
             h.pchs = 2;
         },
         [](const HeaderFields&, SubframeFields& s, Lcg& g) {
             for (int i = 0; i < 16; ++i)
                 s.lfe[i] = g.Next(-128, 127);
             s.lfeScale = 100;
             s.dynIndex = 200;
             s.dmix[2][1] = 99;
         }},
    };
    for (const Case& k : cases) {
        Lcg g{7};
        HeaderFields h = Header(2, 24, 25);
        k.header(h);
        std::vector<SubframeFields> subs;
        for (int i = 0; i < k.subframes; ++i) {
            subs.push_back(RandomSubframe(h, g, k.subframes == 4 ? 0 : 3, 16));
            k.fields(h, subs.back(), g);
        }
        DecodeAndCheck(h, subs, k.what);
    }
}

TEST(CoreSubframe, LFESamplesAndSideFields) {
    Lcg g{3};
    HeaderFields h = Header(3, 4, 5);
    h.lff = 2;
    h.dynf = 1;
    h.cpf = 1;
    h.dmix = 1;
    std::vector<SubframeFields> subs = {RandomSubframe(h, g, 1, 8)};
    SubframeFields& s = subs[0];
    const int codes[8] = {16, -16, 127, -128, 0, 1, -1, 64};
    std::copy(codes, codes + 8, s.lfe);
    s.lfeScale = 60;
    s.dynIndex = 127;
    s.sicrc = 0xABCD;
    s.dmix[1][0] = 5;
    std::vector<uint32_t> words = BuildFrame(h, subs);
    auto f = std::make_unique<CFrame>();
    f->m_FrameBuffer.SetFrameWords(words.data(), int(words.size()) - 1);
    ASSERT_EQ(f->UnpackHeader(), 0);
    ASSERT_EQ(f->UnpackSubFrame(0), 0);
    const int64_t rms = kCoreDecScaleFactor7Bit[60];
    const int64_t factor = (rms * 4697620 + (1 << 22)) >> 23;
    ASSERT_EQ(f->m_LFECh.m_nNumSamples, 8);
    for (int i = 0; i < 8; ++i)
        EXPECT_EQ(f->m_LFECh.m_nSamples[8 + i], (factor * codes[i]) >> 4) << i;
    EXPECT_FLOAT_EQ(f->m_Sub.fDynRange, 1.0f);
    EXPECT_EQ(f->m_Sub.nSICRC, 0xABCD);
    EXPECT_EQ(f->m_Sub.nDmixCode[1][0], 5);
    EXPECT_EQ(f->m_Sub.nSubSubframes, 2);
    EXPECT_EQ(f->m_nBandSamples, 16);
    EXPECT_EQ(f->m_nPCMSamples, 512);
}

TEST(CoreSubframe, HardAndSoftErrors) {
    struct Case {
        const char* what;
        std::function<void(HeaderFields&, SubframeFields&)> set;
        int expected;
        std::string message;
    };
    const Case cases[] = {
        {"DSYNC", [](HeaderFields&, SubframeFields& s) { s.dsync = 0xFFFE; }, 5,
         "Wrong DSYNC fffe detected at end of subframe 0 subsubframe 1\n\n"},
        {"JOIN_SHUFF 7",
         [](HeaderFields& h, SubframeFields& s) {
             h.joinx[1] = 1;
             h.subs[1] = 20;
             s.joinShuff[1] = 7;
         },
         5, ""},
        {"more than 32 samples per band",
         [](HeaderFields&, SubframeFields& s) {
             s.ssc = 3;
             s.psc = 1;
         },
         5, ""},
        {"LFF 3", [](HeaderFields& h, SubframeFields&) { h.lff = 3; }, 5, ""},
        {"LFE scale index 200",
         [](HeaderFields& h, SubframeFields& s) {
             h.lff = 1;
             s.lfeScale = 200;
         },
         1, "LFE: RMS lookup failure (index=200, returned value=0)\n"},
        {"ABITS 27", [](HeaderFields&, SubframeFields& s) { s.abits[0][0] = 27; }, 1,
         "ERROR: CLinear look-up failure --- code=27\nERROR: ABITS quantizer look-up failure --- BHUFF=6\n"},
    };
    for (const Case& k : cases) {
        Lcg g{11};
        HeaderFields h = Header(2, 22, 23);
        SubframeFields s = RandomSubframe(h, g, 1, 10);
        k.set(h, s);
        const auto u = UnpackCaught(h, s);
        EXPECT_EQ(u->result, k.expected) << k.what;
        if (!k.message.empty()) {
            EXPECT_EQ(u->out, k.message) << k.what;
        }
    }
}

TEST(CoreSubframe, DamagedAndCutFramesStayInsideTheFrame) {
    Lcg g{5};
    HeaderFields h = Header(2, 14, 11);
    h.bhuff[0] = 2;
    h.shuff[0] = 1;
    h.thuff[0] = 1;
    for (int q = 1; q <= 10; ++q)
        h.sel[0][q - 1] = 0;
    const std::vector<SubframeFields> subs = {RandomSubframe(h, g, 2, 12)};
    const std::vector<uint32_t> whole = BuildFrame(h, subs);
    const int frameWords = int(whole.size()) - 1;
    auto f = std::make_unique<CFrame>();
    for (int bit = 0; bit < 32 * frameWords; bit += 3) {
        std::vector<uint32_t> words = whole;
        words[size_t(bit / 32)] ^= 1u << (31 - bit % 32);
        f->m_FrameBuffer.SetFrameWords(words.data(), frameWords);
        testing::internal::CaptureStdout();
        int result = 0;
        if (f->UnpackHeader() == 0) {
            result = f->UnpackSubFrame(0);
            if (result >= 0 && result < 5) f->AssembleSubbands();
        }
        testing::internal::GetCapturedStdout();
        EXPECT_TRUE(result >= 0) << bit;
        EXPECT_EQ(words.back(), 0xA5A5A5A5u);
    }
    for (int cut = 1; cut < frameWords; cut += 5) {
        std::vector<uint32_t> words = whole;
        f->m_FrameBuffer.SetFrameWords(words.data(), cut);
        testing::internal::CaptureStdout();
        const int header = f->UnpackHeader();
        const int result = header == 0 ? f->UnpackSubFrame(0) : 5;
        testing::internal::GetCapturedStdout();
        EXPECT_EQ(result, 5) << cut;
    }
}

TEST(CoreSubframe, FailedAudioReadsCountOnlyWhenVerifying) {
    // ABITS 2 with its first book, one band whose eight samples use the book's longest code;
    // the frame's copy of the book then loses that entry, so each of the eight reads fails after
    // the same number of bits.
    const int* book = kCoreDecBooks[AudioBook(2, 0)].pTriples;
    int longest = 0;
    const std::vector<int> without = FirstBookOfAbits2WithoutLongest(longest);
    HeaderFields h = Header(1, 0, 1);
    h.sel[0][1] = 0;
    Lcg g{9};
    SubframeFields s = RandomSubframe(h, g, 0, 0);
    s.abits[0][0] = 2;
    s.abits[0][1] = 0;
    for (int i = 0; i < 8; ++i)
        s.audio[0][0][i] = book[1 + 3 * longest];
    for (bool verify : {false, true}) {
        int result = 0;
        std::string out;
        const auto f = UnpackWithBook(h, s, without, verify, result, out);
        EXPECT_EQ(result, verify ? 8 : 0);
        EXPECT_NE(out.find("AUDIO: Huffman quantizer (2,0) failed --- code=0.\n"), std::string::npos);
        for (int i = 0; i < 8; ++i)
            EXPECT_EQ(f->m_Sub.nAudio[0][0][i], 0);
    }
}

TEST(CoreSubframe, AFailedCodeAmongBandsOfOneBookLeavesTheOtherBandsAndCodesIntact) {
    // Three bands of ABITS 2 with its first book; the frame's copy of the book lacks its longest
    // entry, which only the middle band's third sample uses. That read fails after the longest
    // length (exactly that code's bits), so every other sample of the three bands decodes to its
    // value and the failed one to 0, counted only when verifying.
    const int* book = kCoreDecBooks[AudioBook(2, 0)].pTriples;
    int longest = 0;
    const std::vector<int> without = FirstBookOfAbits2WithoutLongest(longest);
    HeaderFields h = Header(1, 2, 2);
    h.sel[0][1] = 0;
    Lcg g{11};
    SubframeFields s = RandomSubframe(h, g, 0, 0);
    int want[3][8];
    for (int b = 0; b < 3; ++b) {
        s.abits[0][b] = 2;
        for (int i = 0; i < 8; ++i) {
            int entry = (5 * b + 3 * i) % book[0];
            if (entry == longest) entry = (entry + 1) % book[0];
            if (b == 1 && i == 2) entry = longest;
            s.audio[0][b][i] = book[1 + 3 * entry];
            want[b][i] = entry == longest ? 0 : book[1 + 3 * entry];
        }
    }
    for (bool verify : {false, true}) {
        int result = 0;
        std::string out;
        const auto f = UnpackWithBook(h, s, without, verify, result, out);
        EXPECT_EQ(result, verify ? 1 : 0);
        EXPECT_NE(out.find("AUDIO: Huffman quantizer (2,0) failed --- code=0.\n"), std::string::npos);
        for (int b = 0; b < 3; ++b)
            for (int i = 0; i < 8; ++i)
                EXPECT_EQ(f->m_Sub.nAudio[0][b][i], want[b][i]) << "band " << b << " sample " << i;
    }
}

TEST(CoreSubframe, WordsPastACutFrameNeverReachItsAudio) {
    // Frames cut inside their audio, whose bands mix Huffman, block and linear codes: reads past
    // the valid words give zeros, so whatever lies behind them, the audio, the result and the
    // messages are the same.
    Lcg g{21};
    HeaderFields h = Header(2, 30, 31);
    for (int c = 0; c < 2; ++c)
        for (int q = 1; q <= 10; ++q)
            h.sel[c][q - 1] = (q + c) % 2 == 0 ? 0 : coretest::BooksOfIndex(q);
    const std::vector<SubframeFields> subs = {RandomSubframe(h, g, 1, 26)};
    const std::vector<uint32_t> whole = BuildFrame(h, subs);
    const int frameWords = int(whole.size()) - 1;
    auto f = std::make_unique<CFrame>();
    int cutsInsideAudio = 0;
    for (int cut = frameWords; cut > frameWords / 2; --cut) {
        std::string first;
        for (const uint32_t fill : {0u, 0xFFFFFFFFu, 0x5A5A5A5Au}) {
            std::vector<uint32_t> words = whole;
            std::fill(words.begin() + cut, words.end(), fill);
            f->m_FrameBuffer.SetFrameWords(words.data(), cut);
            ASSERT_EQ(f->UnpackHeader(), 0) << cut;
            std::memset(f->m_Sub.nAudio, 0x33, sizeof f->m_Sub.nAudio);
            testing::internal::CaptureStdout();
            const int result = f->UnpackSubFrame(0);
            std::string seen = testing::internal::GetCapturedStdout();
            seen.append(" result ").append(std::to_string(result));
            for (int c = 0; c < 2; ++c)
                for (int b = 0; b < 32; ++b)
                    for (int i = 0; i < 16; ++i)
                        seen.append(" ").append(std::to_string(f->m_Sub.nAudio[c][b][i]));
            if (fill == 0) {
                first = seen;
                cutsInsideAudio += result == 5;
            } else {
                EXPECT_EQ(seen, first) << "cut at word " << cut << ", fill " << std::hex << fill;
            }
        }
    }
    EXPECT_GT(cutsInsideAudio, 10);
}
