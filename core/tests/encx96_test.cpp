// The X96 extension of the core encoder against the core decoder: multi-frame 96 kHz encodes from
// PCM (64-band analysis, frame entry with X96 behind the core, the encoder's 64-band
// reconstruction) decoded by the core frame decoder in fixed point (24 bits, no dither) must give
// the encoder's PCM sample for sample in every channel and frame, at a revision that codes the
// core's error (the core from its own 32-band analysis) and at one whose core covers the lower
// 32 of the 64 bands. The decoded output carries the band above 24 kHz. Beside it: the header
// sizes from the field tables, the slot limits and the refusals of the core-substream form.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <string>
#include <vector>

#include "core/CAnalSynthQMFCore.h"
#include "core/CAnalSynthQMFExt.h"
#include "core/EncCoreEncoder.h"
#include "core/internal/EncX96.h"
#include "core/Frame.h"
#include "core/tests/EncTestFrames.h"
#include "streamformat/CmpCh.h"
#include "testsupport/CoreFrameReader.h"

namespace {

using namespace coreenc;

constexpr int kN = 512;           // core frame, samples at 48 kHz
constexpr int kFull = 2 * kN;     // samples per frame at 96 kHz
constexpr int kRow = 4 + kN / 32; // subband row: 4 history slots, 16 samples
constexpr int kFrameBytes = 2048; // 1536 kbit/s at 48 kHz frames of 512

// Frame `frame` of channel c at 96 kHz: tones below and above 24 kHz (the upper ones at 30 and
// 37 kHz), noise, and a share of channel 0 in channel 1.
void MakePcm(std::vector<float>& pcm, int frame, enctest::Lcg& rng) {
    for (int i = 0; i < kFull; ++i) {
        const double t = double(frame * kFull + i) / 96000.0;
        double first = 0.0;
        for (int c = 0; c < 2; ++c) {
            double x = 1.2e6 * std::sin(2 * M_PI * 440.0 * (c + 1) * t) +
                       3.0e5 * std::sin(2 * M_PI * 5150.0 * t + c) +
                       2.0e5 * std::sin(2 * M_PI * 30000.0 * t + 0.3 * c) +
                       1.0e5 * std::sin(2 * M_PI * 37000.0 * t) + 2.0e4 * rng.Next();
            if (c == 0)
                first = x;
            else
                x = 0.3 * first + 0.7 * x;
            pcm[size_t(c) * kFull + size_t(i)] = float(x);
        }
    }
}

// Energy of x above 24 kHz (a first difference weights the upper band) over its energy.
double UpperShare(const int* x, int n) {
    double high = 0.0, all = 0.0;
    for (int i = 1; i < n; ++i) {
        // Alternate-sign sum isolates the band near 48 kHz crudely; the difference filter does
        // better: |1 - z^-1|^2 = 2 - 2 cos w, above 24 kHz at least 2.
        const double d = double(x[i]) - double(x[i - 1]);
        high += d * d;
        all += double(x[i]) * x[i];
    }
    return all > 0.0 ? high / all : 0.0;
}

struct Case {
    const char* what;
    int revNo;       // 7: X96 codes the core's error; 8: the core is bands 0..31 of the 64
    bool resolution; // X96 resolution flag
    int budget;      // the X96 slot's largest budget, bits
    int wordBits;    // stream word width: 16, or 14 (two bytes each, 14 data bits)
    int alignBits;   // the stream's alignment unit: 32 for 16-bit words, 224 for 14-bit words
};

const Case kCases[] = {
    {"revision 7, the core's error in X96, standard resolution", 7, false, 8 * 700, 16, 32},
    {"revision 8, the core over the lower 32 bands, high resolution", 8, true, 8 * 700, 16, 32},
    {"revision 8 at a tight X96 budget", 8, true, 8 * 160, 16, 32},
    // In 14-bit words X96 starts on a multiple of 224 data bits: a whole number of stream words
    // and of the 32-bit words a decoder searches once the data bits are contiguous.
    {"revision 7 in 14-bit words", 7, false, 8 * 700, 14, 224},
    {"revision 8 in 14-bit words, high resolution", 8, true, 8 * 700, 14, 224},
};

// Eight frames of stereo 96 kHz through the encoder and the core decoder. coreResidual: the
// encode is the base of a lossless stream, which a decoder decodes without X96 in fixed point of
// 24 bits: its PCM must equal the encoder's reconstruction. Otherwise the decoder decodes X96 and
// the 64 bands it synthesises (core and X96 added) must equal the encoder's reconstructed bands.
// Returns the share of the upper band in the last frame's output of the encoder (see UpperShare).
// kinds counts the X96 bands decoded as noise, as vectors, quantised and predicted.
double RoundTrip(const Case& k, bool coreResidual, int kinds[4]) {
    const int frames = 8;
    CoreBankConfig bank;
    bank.m_bLossy = true;
    bank.m_bLossless = coreResidual;
    bank.m_nCoreInputRate = 96000;
    bank.m_nNumCoreCh = 2;
    bank.m_nCoreInputFrameLength = kFull;
    bank.m_nSubbandRowLength = kRow;
    EncCoreSettings s =
        enctest::FrameEntrySettings(kN, 96000, 1536000 * 17 / 20, kFrameBytes, 2, 2, false, 0, &bank);
    s.nSamplesAtInputRate = kFull;
    s.bX96 = true;
    s.bX96InCore = true;
    s.nX96RevNo = s.nLayoutValue = k.revNo;
    s.nX96LimitHz = 48000;
    s.bX96Resolution = k.resolution;
    s.nX96Budget = k.budget;
    s.nX96MinBits = std::min(k.budget, 8 * 300);
    s.nX96EntropyLimit = 7;
    s.fX96Feedback = 1.5f;
    s.bCoreResidual = coreResidual;
    s.nStreamWordBits = k.wordBits;
    CEncoder e(s);
    e.SetupAudioChSubb();
    EncCoreHeader hdr;
    hdr.nAMODE = 2;
    hdr.nSFREQ = 13;
    EncAuxSettings aux;
    aux.nAlignBits = k.alignBits;
    e.SetFrameFormat(hdr, aux, {});
    const int words = (8 * kFrameBytes + k.wordBits - 1) / k.wordBits;
    std::vector<int> buffer(size_t(words), 0);
    e.SetWordBuffer(buffer.data(), words);

    // 64-band rows of the whole input; below revision 8 the core has 32-band rows of its own
    // from a 48 kHz input (every second sample of a 2-tap average, a plain band limit).
    const size_t rows64 = size_t(e.SizedChannels()) * 64 * kRow;
    std::vector<float> in64(rows64, 0.0f);
    std::vector<int> recon64(rows64, 0);
    std::vector<float> in32(size_t(e.SizedChannels()) * 32 * kRow, 0.0f);
    std::vector<int> recon32(in32.size(), 0);
    const bool ownCore = k.revNo <= 7;
    if (ownCore) {
        e.AttachSubbands(in32.data(), recon32.data(), 32, kRow);
        e.AttachX96Subbands(in64.data(), recon64.data(), kRow);
    } else {
        e.AttachSubbands(in64.data(), recon64.data(), 64, kRow);
    }
    std::vector<float> pcm(size_t(2) * kFull);
    std::vector<float> half(size_t(2) * kN);
    std::vector<int> out(size_t(3) * kFull, 0);
    bank.m_pSubband64Buf = in64.data();
    bank.m_pDecSubband64Buf = recon64.data();
    bank.m_pCoreRecon = out.data();
    bank.m_nCoreReconStride = kFull;
    CAnalSynthQMFExt ext(bank);
    CoreBankConfig bank48;
    bank48.m_bLossy = true;
    bank48.m_nCoreInputRate = 48000;
    bank48.m_nNumCoreCh = 2;
    bank48.m_nCoreInputFrameLength = kN;
    bank48.m_nSubbandRowLength = kRow;
    bank48.m_pSubbandBuf = in32.data();
    bank48.m_pDecSubbandBuf = recon32.data();
    for (int c = 0; c < 2; ++c) {
        bank.m_pCoreInput[0][c] = pcm.data() + size_t(c) * kFull;
        bank48.m_pCoreInput[0][c] = half.data() + size_t(c) * kN;
    }
    CAnalSynthQMFCore core(bank48);

    CFrame decoder;
    decoder.SetDecodeMode(coreResidual ? DECMODE_LOSSLESS : DECMODE_FIXED_POINT, true);
    if (coreResidual) decoder.SetDecodeMode(DECMODE_96K_OUTPUT, true);
    enctest::Lcg rng;
    int x96Frames = 0;
    for (int frame = 0; frame < frames; ++frame) {
        MakePcm(pcm, frame, rng);
        ext.AnalQMFExtAllCh(kN / 32);
        if (ownCore) {
            for (int c = 0; c < 2; ++c)
                for (int i = 0; i < kN; ++i)
                    half[size_t(c) * kN + size_t(i)] = 0.5f * (pcm[size_t(c) * kFull + size_t(2 * i)] +
                                                               pcm[size_t(c) * kFull + size_t(2 * i + 1)]);
            core.AnalQMFCoreAllCh(kN / 32);
        }
        const CEncoder::FrameResult r = e.KTLEncoder(frame, 0, nullptr);
        EXPECT_GE(r.nX96Bytes, kX96MinSlotBytes);
        ext.ExtQMFSynthAllCh(kN / 32, 0);

        std::vector<uint8_t> bits = packtest::DataBits(buffer.data(), words, k.wordBits);
        bits.resize(size_t(8 * kFrameBytes), 0);
        int syncBit = -1; // the X96 sync's first data bit
        for (size_t i = 0; i + 32 <= bits.size() && syncBit < 0; ++i) {
            uint32_t w = 0;
            for (size_t j = 0; j < 32; ++j)
                w = w << 1 | bits[i + j];
            if (w == 0x1D95F262u) syncBit = int(i);
        }
        EXPECT_GE(syncBit, 0) << frame;
        EXPECT_EQ(syncBit % k.alignBits, 0) << frame << ": X96 sync at data bit " << syncBit;
        std::vector<uint32_t> frameWords = packtest::Words32(bits);
        decoder.m_FrameBuffer.SetFrameWords(frameWords.data(), int(frameWords.size()) - 1);
        decoder.m_FrameBuffer.m_bInSync = true;
        EXPECT_EQ(decoder.DecodeCoreFrame(frame), 0) << frame;
        EXPECT_TRUE(decoder.m_bX96Present) << frame;
        EXPECT_EQ(decoder.m_nX96Status, 0) << frame;
        x96Frames += decoder.GetDecodeMode(DECMODE_X96) ? 1 : 0;
        for (int c = 0; c < 2 && !coreResidual; ++c) {
            const CX96ChFields& ch = decoder.m_X96Engine.m_Ch[c];
            for (int b = decoder.m_X96Engine.m_ChSet[0].m_nStartSubband; b < ch.nNSUBS96; ++b) {
                kinds[0] += ch.nABITS96[b] == 0 && ch.nScale[b] >= 2;
                kinds[1] += ch.nABITS96[b] == 1;
                kinds[2] += ch.nABITS96[b] >= 2;
                kinds[3] += ch.nPMODE[b];
            }
        }
        EXPECT_EQ(decoder.m_nOutputChannels, 2);
        EXPECT_EQ(decoder.m_nOutputSubframes * decoder.m_nOutputSamplesPerSubframe, kFull);
        const int L = kN / 32;
        for (int c = 0; c < 2; ++c) {
            if (coreResidual) {
                for (int i = 0; i < kFull; ++i)
                    if (decoder.m_OutputPCM[c][size_t(i)] != out[size_t(c) * kFull + size_t(i)]) {
                        ADD_FAILURE() << "frame " << frame << " channel " << c << " sample " << i << ": "
                                      << decoder.m_OutputPCM[c][size_t(i)] << " against "
                                      << out[size_t(c) * kFull + size_t(i)];
                        return 0.0;
                    }
                continue;
            }
            for (int b = 0; b < 64; ++b) {
                const CSubband& band = decoder.m_PrmCh[c].m_Subband[b];
                const int* y = recon64.data() + (size_t(c) * 64 + size_t(b)) * kRow + 4;
                for (int i = 0; i < L; ++i) {
                    const int decoded = b < 32 ? band.nCore[4 + i] + band.nX96[4 + i] : band.nX96[4 + i];
                    if (decoded != y[i]) {
                        ADD_FAILURE() << "frame " << frame << " channel " << c << " band " << b << " sample "
                                      << i << ": " << decoded << " against " << y[i];
                        return 0.0;
                    }
                }
            }
        }
    }
    EXPECT_EQ(x96Frames, coreResidual ? 0 : frames); // beneath a lossless stream X96 is left out
    return UpperShare(out.data(), kFull);
}

TEST(EncX96, DecodedBandsEqualTheEncodersReconstruction) {
    int kinds[4] = {};
    for (const Case& k : kCases) {
        SCOPED_TRACE(k.what);
        // The tones above 24 kHz come through: a first difference of a signal band-limited to
        // 24 kHz keeps at most 2 - 2 cos(pi / 2) = 2 of its energy, and the 440 Hz tones that
        // dominate keep almost none; the 30 and 37 kHz tones keep more than 3 of theirs.
        EXPECT_GT(RoundTrip(k, false, kinds), 0.05);
    }
    // The encodes reach every kind of X96 band a decoder rebuilds.
    EXPECT_GT(kinds[0], 0) << "noise";
    EXPECT_GT(kinds[1], 0) << "vectors";
    EXPECT_GT(kinds[2], 0) << "quantised";
    EXPECT_GT(kinds[3], 0) << "predicted";
}

TEST(EncX96, LosslessBaseDecoderPcmEqualsTheEncodersPcm) {
    for (const Case& k : kCases) {
        SCOPED_TRACE(k.what);
        // Without X96 nothing above 24 kHz is left.
        int kinds[4] = {};
        EXPECT_LT(RoundTrip(k, true, kinds), 0.05);
    }
}

// A hand-set X96 frame of two channels (bands 32..63, one subframe of two subsubframes) packed by
// the X96 packers into a buffer of 16-bit words.
struct PackRig : enctest::LoopRecords {
    static constexpr int kSsc = 2, kL = 16;
    enctest::CoreStore cs{1, 2, 64, kSsc};
    enctest::BookStore bs{1, 2, 64, kSsc};
    std::vector<int> vq = std::vector<int>(2 * 64, 0);
    std::vector<int> words = std::vector<int>(4096, 0);
    CCmpCh packer{16};
    EncCoreHeader hdr;
    CCoreAux aux{EncAuxSettings{}};
    EncX96Header x96;

    PackRig() {
        enctest::InitQuantRecord(io, 512, kSsc);
        io.nCodingMode = 96;
        bs.ShareWith(cs);
        bs.f.bX96 = true;
        bs.f.nFirstBand = 32;
        bs.f.nX96LargestAbits = 15;
        bs.f.nX96AbitsLinearBits = 4;
        for (int c = 0; c < 2; ++c) {
            bs.shuff[size_t(c)] = 5;
            bs.bhuff[size_t(c)] = 7;
            for (int a = 1; a <= 10; ++a)
                bs.sel[size_t(10 * c + a - 1)] = DefaultSel(a);
            for (int k = 32; k < 64; ++k) {
                bs.abits[size_t(bs.At(0, c, k))] = 3; // 5-level codes of the core's ABITS 2
                cs.scaleIndex[size_t(2 * cs.At(0, c, k))] = 20;
            }
        }
        q.pCore = &cs.f;
        q.pAlloc = &bs.a;
        q.pIO = &io;
        q.pBooks = &sets;
        q.pVQIndex = vq.data();
        side.nX96SelCount = 10;
        q.SideBits = [this](int end, int first) { return GuessSideBits(sets, bs.a, side, end, first); };
        packer.pnBuffer = words.data();
        packer.nBufSizeWords = int(words.size());
        packer.ResetBuffer();
        packer.nAlignBits = 32;
        hdr.nPrimary = 2;
    }
    // Packs `before` zero bytes, then the X96 frame: in the core substream within a frame of
    // frameBytes, else from word 0 of a slot. Returns the X96 bytes.
    int Pack(int before, int frameBytes, bool inCore, int sets = 1) {
        packer.ResetBuffer();
        for (int b = 0; b < before; ++b)
            packer.Pack1Word(8, 0);
        std::vector<int> setChannels(size_t(sets), 2 / sets);
        x96 = InitX96kHeader(inCore, 8, 2, setChannels, false);
        if (inCore && sets > 1) {
            x96.nSets = sets;
            x96.nChannels[0] = x96.nChannels[1] = 1;
        }
        CCorePacker p(packer, q, hdr, EncCoreExtras{}, aux);
        p.SetX96(&x96);
        return p.PackX96kStream(0, 0, 100000, frameBytes, 0);
    }
    int BitsOfSet() const { return 8 * x96.nSetBytes[0]; }
};

TEST(EncX96, CoreSubstreamSlotOf95BytesIsRefusedAnd96Passes) {
    PackRig r;
    // 1000 bytes of core: the sync lands on byte 1000 (a multiple of 4).
    EXPECT_GT(r.Pack(1000, 1000 + 96, true), 0);
    EXPECT_EQ(r.x96.nSlotBytes, 96);
    // FSIZE96 (12 bits after the sync) is the slot's bytes less 1.
    EXPECT_EQ((uint32_t(r.words[1000 / 2 + 2]) & 0xFFFFu) >> 4, 95u);
    EXPECT_THROW(r.Pack(1000, 1000 + 95, true), const char*);
    EXPECT_THROW(r.Pack(1000, 1000 + 4097, true), const char*);
    EXPECT_GT(r.Pack(1000, 1000 + 4096, true), 0);
}

TEST(EncX96, TwoSetsInTheCoreSubstreamAreRefused) {
    PackRig r;
    try {
        r.Pack(0, 1000, true, 2);
        ADD_FAILURE() << "two sets packed";
    } catch (const EncSetupError& error) {
        EXPECT_EQ(std::string(error.what()),
                  "For bitrates <= 1.5Mbps only one channel set is allowed in X96k extension.");
    }
}

TEST(EncX96, AbitsOneWritesOnlyItsVectorIndices) {
    // In the core substream nothing is byte-aligned behind the header: the packer's bit count
    // measures the frame exactly.
    PackRig r;
    r.Pack(0, 2000, true);
    const int all = r.packer.BitsUsed();
    // Band 40 of channel 1 becomes a vector band: its samples, coded as the core's ABITS 2 (5
    // levels, 4 samples in one block code of ceil(log2 625) = 10 bits, two per subsubframe, two
    // subsubframes) go; one 10-bit index ((2 + 1) / 2 vectors) comes; its ABITS and scale stay.
    r.bs.abits[size_t(r.bs.At(0, 1, 40))] = 1;
    r.bs.index[size_t(r.bs.At(0, 1, 40) * PackRig::kL)] = 0x2A5;
    r.Pack(0, 2000, true);
    EXPECT_EQ(r.packer.BitsUsed() - all, 10 - 2 * 2 * 10);
}

TEST(EncX96, ExtensionSubstreamHeaderReadsBackAndAChangedByteFailsItsCrc) {
    PackRig r;
    const int bytes = r.Pack(0, 0, false);
    EXPECT_EQ(r.x96.nHeaderBytes, 10);
    EXPECT_EQ(r.x96.nSetStart[0], 10);
    EXPECT_EQ(bytes, r.x96.nHeaderBytes + r.x96.nSetBytes[0]);
    std::vector<uint8_t> bits = packtest::DataBits(r.words.data(), (bytes + 1) / 2, 16);
    std::vector<uint32_t> w = packtest::Words32(bits);
    CFrame frame;
    frame.m_nNumPrmCh = 2;
    frame.m_X96Engine.SetX96Words(w.data(), int(w.size()));
    EXPECT_EQ(frame.m_X96Engine.UnpackHeader96kHz(0, false), 0);
    EXPECT_EQ(frame.m_X96Engine.m_nNumChSets, 1);
    EXPECT_EQ(frame.m_X96Engine.m_nChSetBytes[0], r.x96.nSetBytes[0]);
    EXPECT_EQ(frame.m_X96Engine.m_nChSetChannels[0], 2);
    EXPECT_EQ(frame.m_X96Engine.m_Ch[1].nNSUBS96, 64);
    // A changed byte of the frame header, then of the set header, fails its CRC.
    for (int at : {6, 12}) {
        std::vector<uint32_t> bad = w;
        bad[size_t(at / 4)] ^= 0x01u << (8 * (3 - at % 4));
        frame.m_X96Engine.SetX96Words(bad.data(), int(bad.size()));
        EXPECT_EQ(frame.m_X96Engine.UnpackHeader96kHz(0, false), 5) << at;
    }
}

TEST(EncX96, HeaderSizesFromTheFieldTables) {
    // SYNC 32, header size 6, REVNO 4, CRC flag 1, set count 2, then per set a size of 12 and a
    // channel count of 3 bits; whole bytes, then 2 bytes of CRC.
    for (int sets = 1; sets <= kX96MaxSets; ++sets) {
        const int bits = 32 + 6 + 4 + 1 + 2 + sets * (12 + 3);
        EXPECT_EQ(X96ExtHeaderBytes(sets), (bits + 7) / 8 + 2) << sets;
    }
    EXPECT_EQ(X96ExtHeaderBytes(1), 10);
    // One set per channel set; with an LFE the first set codes one channel fewer.
    const EncX96Header plain = InitX96kHeader(false, 8, 5, {5, 2}, false);
    EXPECT_EQ(plain.nSets, 2);
    EXPECT_EQ(plain.nHeaderBytes, (45 + 30 + 7) / 8 + 2);
    EXPECT_EQ(plain.nChannels[0], 5);
    EXPECT_EQ(plain.nChannels[1], 2);
    const EncX96Header lfe = InitX96kHeader(false, 8, 5, {6}, true);
    EXPECT_EQ(lfe.nChannels[0], 5);
    const EncX96Header core = InitX96kHeader(true, 7, 2, {}, false);
    EXPECT_EQ(core.nSets, 1);
    EXPECT_EQ(core.nHeaderBytes, kX96CoreHeaderBytes);
    EXPECT_EQ(core.nChannels[0], 2);
    EXPECT_THROW(InitX96kHeader(false, 8, 2, {2, 2, 2, 2, 2}, false), EncSetupError);
}

} // namespace
