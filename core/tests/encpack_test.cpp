// The core frame packer on the encoder's stage outputs: streams of whole frames walked by the
// tests' own reader (written from the field tables) read back exactly what the stages left
// (header choices, ABITS, scales, TMODE, PMODE, PVQ, VQ, joint scales, LFE, DYNRNG and sample
// codes), with SYNC, NBLKS, FSIZE + 1 = bytes to the next sync, DIALNORM, the CRC places and
// DSYNC; the core decoder turns the frames into the PCM that the decoder's own synthesis makes
// of the stages' reconstruction. Then the PMODE check, the recode of a false sync and the refusals.
#include <gtest/gtest.h>

#include <algorithm>
#include <bit>
#include <cmath>
#include <cstring>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "core/CoreCodeTables.h"
#include "core/EncCoreEncoder.h"
#include "core/internal/EncCoreSetup.h"
#include "core/internal/EncJointCoding.h"
#include "core/EncPack.h"
#include "core/internal/EncSideBits.h"
#include "core/EncStatsHook.h"
#include "core/internal/EncSubbandAnalysis.h"
#include "core/Frame.h"
#include "core/FrameBuffer.h"
#include "core/tests/EncTestFrames.h"
#include "streamformat/CmpCh.h"
#include "testsupport/CoreFrameReader.h"
#include "testsupport/XXChReader.h"

namespace {

using namespace coreenc;
using packtest::ReadFrame;

// One stream configuration. The tests fill it by position, so a field added anywhere but at the
// end shifts every value after it in those brace lists. Besides Huffman side codes, huffSide picks
// the scale table (6-bit indices when true, 7-bit when false) and the largest ABITS the loop may
// give (12 or 24).
struct Case {
    const char* what;
    // frameSize counts PCM samples per channel and fixes the subframe geometry. width is the
    // stream word size in bits; the cases use 14, 16 and 24. entropyLimit is the highest ABITS
    // class that may use Huffman sample books, so 0 leaves block and linear codes alone.
    int channels, frameSize, width, entropyLimit;
    bool huffSide; // TMODE, scale factors and ABITS may be Huffman coded
    // These go to the frame header as they are, and cpf, aspf, lff and dynf also steer the
    // side-bit estimate. frameBytes is the whole frame, one more than the FSIZE field holds.
    int cpf, aspf, lff, dynf, dialnorm, frameBytes;
    bool timeStamps; // an AUX block with the frame's time stamp follows the subframes
    int jointFrom;   // > 0: channel 1 joint-intensity coded from channel 0 from this band at most
};

// One encode's frames through the stages: the views, the record, the books and the state.
struct Rig : enctest::LoopRecords {
    // nL is the number of samples per band and subframe, 8 per subsubframe. A 2048-sample frame
    // has 64 samples per band, in two subframes of four subsubframes, so nL is 32. These counts
    // are declared ahead of the stores because the constructor sizes the stores from them, and
    // members are initialised in declaration order.
    int nCh, nSub, nSsc, nL, nSubs, nVqsub;
    enctest::CoreStore cs;
    enctest::BookStore bs;
    // vq is indexed like the other per-band parameters, by subframe, channel and band. adj holds
    // ten entries per channel, one for each ABITS class from 1 to 10, downmix two per channel and
    // lfeScale one per subframe.
    std::vector<int> vq, adj, downmix, lfeScale; // ADJ codes 0 (scale x 1.0), as the encoder keeps them
    // Integer LFE codes kept as floats. There is room for 4 * nSsc per subframe, the amount for
    // LFF 2; with LFF 1 the first half of the vector is in use, since subframes are laid out 2 *
    // LFF * nSsc apart.
    std::vector<float> lfeCodes;
    std::vector<const int*> minTables;
    float weights[64];
    enctest::Lcg rng;

    // Static, because the constructor calls it in its initialiser list, where the other members do
    // not exist yet.
    static int Sub(int n) {
        int ss = 0, sf = 0;
        CoreFrameGeometry(n, ss, sf);
        return sf;
    }
    static int Ssc(int n) {
        int ss = 0, sf = 0;
        CoreFrameGeometry(n, ss, sf);
        return ss;
    }

    // Joins the stores, the quantiser record and the books into the one loop object q. q points at
    // members of this Rig and its SideBits callback holds this, so a Rig has to stay where it was
    // built: a copy would go on working on the original's arrays.
    Rig(const Case& k, int subs, int vqsub)
        : nCh(k.channels), nSub(Sub(k.frameSize)), nSsc(Ssc(k.frameSize)), nL(8 * Ssc(k.frameSize)),
          nSubs(subs), nVqsub(vqsub), cs(nSub, nCh, 32, nSsc), bs(nSub, nCh, 32, nSsc),
          vq(size_t(nSub * nCh * 32), 0), adj(size_t(10 * nCh), 0), downmix(size_t(2 * nCh), 0),
          lfeScale(size_t(nSub), 0), lfeCodes(size_t(nSub * 2 * 2 * nSsc), 0.0f),
          minTables(size_t(nCh), kCoreMinAbits[1]) {
        // The scale table is chosen here and again in the book settings below. Both have to agree,
        // or the indices the quantiser makes would be costed and packed with the wrong code width.
        EncSBSettings settings;
        settings.nFrameSize = k.frameSize;
        settings.nSubsubframes = nSsc;
        settings.b7BitScales = !k.huffSide;
        CSB_Init_SBs_IO(&io, settings);
        for (int c = 0; c < nCh; ++c)
            CPrmCh_Thresholds(2.0f, cs.threshold.data() + 32 * c);
        CPrmCh_ShapingWeights(48000, weights);
        bs.ShareWith(cs);
        bs.f.nAbitsLinearBits = 5;
        bs.f.nHuffClasses = k.entropyLimit;
        bs.f.b7BitScales = !k.huffSide;
        // Starting coding parameters as the channel set-up leaves them: THUFF 3 (linear).
        std::fill(bs.thuff.begin(), bs.thuff.end(), 3);
        // SEL is stored in rows of ten per channel, with class a at a - 1: channel 1, ABITS 3 lies
        // at 10 + 2 = 12.
        for (int c = 0; c < nCh; ++c)
            for (int a = 1; a <= 10; ++a)
                bs.sel[size_t(10 * c + a - 1)] = DefaultSel(a);
        bs.a.pMinTable = minTables.data();
        bs.a.bHuffTMode = k.huffSide;
        bs.a.bHuffScales = k.huffSide;
        bs.a.bHuffAbits = k.huffSide;
        q.pCore = &cs.f;
        q.pAlloc = &bs.a;
        q.pIO = &io;
        q.pBooks = &sets;
        // With Huffman side information the allocation stops at 12, the last value the ABITS books
        // can code; the linear 5-bit field leaves room for 24.
        MakeCoreAllocTables(nSsc, k.huffSide ? 12 : 24, q.tables);
        q.pVQIndex = vq.data();
        q.nEntropyLimit = k.entropyLimit;
        // The optional fields counted by the estimate follow the same case values as the header.
        // If one were set in the header but not here, the loop would hand its bits to the samples
        // and the packed frame could outgrow its budget.
        side.bCRC = k.cpf == 1;
        side.bDynRange = k.dynf == 1;
        side.nLFF = k.lff;
        side.bASPF = k.aspf == 1;
        side.bAuxData = k.timeStamps;
        q.SideBits = [this](int end, int first) { return GuessSideBits(sets, bs.a, side, end, first); };
        state.fAllocFactor = InitialAllocFactor(k.entropyLimit);
        // A fixed seed per geometry keeps runs repeatable: stereo with four subsubframes starts
        // from 7 * 2 + 4 = 18.
        rng.s = uint32_t(7 * nCh + nSsc);
        // JOINX stores the source channel plus one, so 1 names channel 0 and 0 means no joint
        // coding. The second value caps the band from which channel 1 gives up its own samples.
        if (k.jointFrom > 0) {
            cs.joinx[1] = 1;
            cs.cfgSubs[1] = k.jointFrom;
        }
    }

    // Subband samples of frame `frame`: decaying tones with noise, a transient now and then.
    void MakeFrame(int frame) {
        // Fills the inputs of one frame: the subband samples, then LFE codes, LFE scales and
        // down-mix codes, which no stage computes here. Everything draws from one generator, so an
        // added draw changes all the data that follow.
        const int samples = nSub * nL;
        for (int c = 0; c < nCh; ++c)
            for (int b = 0; b < 32; ++b) {
                const double fall = std::pow(0.82, b);
                for (int n = 0; n < samples; ++n) {
                    // Time runs on across frames, so the tones keep their phase at a frame
                    // boundary and prediction from the carried history still has something to
                    // predict.
                    const double t = double(frame * samples + n);
                    // Bursts fall in the last half of every second subframe of odd frames. With nL
                    // 32 these are samples 49 to 63 of each 64. A frame of one subframe has fewer
                    // than nL + 1 samples and gets no burst.
                    const bool hit = b < 10 && n % (2 * nL) > nL + nL / 2 && frame % 2 == 1;
                    const double x = 1.2e5 * fall * std::sin(0.037 * t * (1 + (b + c) % 3) + c) +
                                     (hit ? 4.0e5 : 3.0e3) * fall * rng.Next();
                    cs.In(c, b, n) = float(x);
                }
            }
        for (float& v : lfeCodes)
            v = float(int(rng.Next() * 127.0));
        // Maps the generator's -1 to 1 onto scale codes 60 to 120.
        for (int& v : lfeScale)
            v = int(60 + 60 * (rng.Next() + 1.0) / 2.0);
        // Codes from 4 to 124, within the 7 bits of a down-mix code.
        for (int& v : downmix)
            v = int(64 + 60 * rng.Next());
    }

    // The stages of one frame, from the subband samples to the quantisation loop.
    void RunStages(int avail) {
        // Every frame starts again from the configured limits, because the stages change them:
        // joint coding can lower SUBS and the loop can move the VQ start down. Without the reset
        // one tight frame would narrow all later ones.
        for (int c = 0; c < nCh; ++c) {
            cs.subs[size_t(c)] = nSubs;
            cs.vqsub[size_t(c)] = nVqsub;
        }
        std::fill(cs.subPower.begin(), cs.subPower.end(), 0.0f);
        float all = 0.0f;
        for (int c = 0; c < nCh; ++c)
            all += CPrmCh_Sigma(cs.f, nSubs, 0, c);
        q.fAllPower = all;
        // Joint coding comes ahead of prediction, scales and allocation because it settles which
        // bands a channel still codes itself. It does nothing for channels whose JOINX is 0.
        JIC(cs.f, EncJICSettings{});
        // With a single subsubframe there is no later one for a transient to start in, so TMODE
        // stays 0 and the search is skipped.
        if (nSsc >= 2) TMode(cs.f, 0, 32, 8);
        EncAdpcmSettings settings;
        settings.nLimit = 20;
        ADPCM(&io, cs.f, adpcm, settings);
        for (int c = 0; c < nCh; ++c) {
            for (int b = 0; b < nSubs; ++b) {
                // Scales are quantised for each band before anything relies on them; bands from
                // the VQ start upwards also get their vector index now, ahead of the loop.
                EncBandFrame band = BandView(q, c, b);
                CSB_QuantizeScales(&io, band);
                if (b >= nVqsub) CSB_VQ(&io, band);
            }
            CPrmCh_ShapeSigma(cs.f, weights, nSubs, 0, c);
        }
        // avail covers side information and samples together. The bits left over are not looked at
        // here, since the callers check the size of the packed frame instead.
        Quantize(q, state, nCh, 0, avail);
    }
};

// Turns a case into the header the packer writes. Any channel count above two gets AMODE 9 and the
// down-mix flag, and nPrimary starts as all channels; tests with an extension channel lower it to
// 5 afterwards so the rest can be packed behind the core.
EncCoreHeader HeaderOf(const Case& k) {
    EncCoreHeader h;
    h.nCPF = k.cpf;
    h.nFrameSize = k.frameSize;
    h.nFrameBytes = k.frameBytes;
    h.nAMODE = k.channels == 1 ? 0 : k.channels == 2 ? 2 : 9;
    h.nASPF = k.aspf;
    h.nLFF = k.lff;
    h.nDYNF = k.dynf;
    h.nDialNorm = k.dialnorm;
    h.nPrimary = k.channels;
    h.nMIX = k.channels > 2 ? 1 : 0;
    h.nVERNUM = 7;
    h.nPCMR = 6;
    return h;
}

// Checks a frame read by the test reader against the stage outputs it was packed from.
void ExpectStageOutputs(const ReadFrame& f, const Rig& r, const Case& k, const CCoreAux& aux) {
    // Compares only what the stream really carries, following the same conditions as the syntax: a
    // field left out of the frame is not checked. The ASSERTs leave this function alone, not the
    // test, so callers have to look at HasFatalFailure before they go on.
    const EncCoreFrame& cf = r.cs.f;
    ASSERT_EQ(f.pchs + 1, r.nCh);
    ASSERT_EQ(f.subfs + 1, r.nSub);
    for (int c = 0; c < r.nCh; ++c) {
        EXPECT_EQ(f.subs[c], cf.pSubs[c]);
        EXPECT_EQ(f.vqsub[c], cf.pVqsub[c]);
        EXPECT_EQ(f.joinx[c], cf.pJoinx[c]);
        EXPECT_EQ(f.thuff[c], r.bs.thuff[size_t(c)]);
        EXPECT_EQ(f.shuff[c], r.bs.shuff[size_t(c)]);
        EXPECT_EQ(f.bhuff[c], r.bs.bhuff[size_t(c)]);
        for (int a = 1; a <= 10; ++a) {
            EXPECT_EQ(f.sel[c][a - 1], r.bs.sel[size_t(10 * c + a - 1)]);
            // A SEL equal to the book count stands for the linear or block code, and then no ADJ
            // is sent. The reader's value would mean nothing, so ADJ is compared just for classes
            // with a Huffman book.
            if (f.sel[c][a - 1] < kCoreHuffBooksPerAbits[a - 1]) {
                EXPECT_EQ(f.adj[c][a - 1], r.adj[size_t(10 * c + a - 1)]);
            }
        }
    }
    for (int s = 0; s < r.nSub; ++s) {
        const packtest::ReadSubframe& sf = f.sub[size_t(s)];
        // The stream holds the subsubframe count less one.
        EXPECT_EQ(sf.ssc, r.nSsc - 1);
        EXPECT_EQ(sf.psc, 0);
        for (int c = 0; c < r.nCh; ++c) {
            for (int b = 0; b < cf.pSubs[c]; ++b) {
                const int at = cf.ParamAt(s, c, b);
                // An ASSERT, since PMODE decides whether a PVQ index follows in the stream; once
                // it differs, later differences tell nothing.
                ASSERT_EQ(sf.pmode[c][b], cf.pPMode[at]) << s << " " << c << " " << b;
                if (sf.pmode[c][b]) {
                    EXPECT_EQ(sf.pvq[c][b], cf.pPVQ[at]);
                }
                if (b < cf.pVqsub[c]) {
                    const int a = r.bs.abits[size_t(at)];
                    ASSERT_EQ(sf.abits[c][b], a) << s << " " << c << " " << b;
                    // A band with no allocation sends neither TMODE, scale nor samples, so the
                    // reader has nothing to compare.
                    if (a == 0) continue;
                    if (r.nSsc >= 2) {
                        EXPECT_EQ(sf.tmode[c][b], cf.pTMode[at]);
                    }
                    EXPECT_EQ(sf.scale[c][b][0], cf.pScaleIndex[2 * at]);
                    // The second scale is sent just for a band with a transient; otherwise one
                    // scale serves the whole subframe.
                    if (r.nSsc >= 2 && cf.pTMode[at] > 0) {
                        EXPECT_EQ(sf.scale[c][b][1], cf.pScaleIndex[2 * at + 1]);
                    }
                    const std::vector<int>& codes = sf.audio[c][b];
                    ASSERT_EQ(int(codes.size()), r.nL);
                    for (int n = 0; n < r.nL; ++n)
                        ASSERT_EQ(codes[size_t(n)], r.bs.index[size_t(at * r.nL + n)])
                            << s << " " << c << " " << b << " " << n;
                } else {
                    // A band at or above the VQ start carries one scale and one vector index per
                    // subframe in place of sample codes.
                    EXPECT_EQ(sf.scale[c][b][0], cf.pScaleIndex[2 * at]);
                    EXPECT_EQ(sf.vq[c][b], r.vq[size_t(at)]);
                }
            }
            // The joint scales cover the bands from this channel's SUBS up to the source
            // channel's. With SUBS 14 here and 28 in the source, fourteen of them, for bands 14 to
            // 27, are read.
            if (cf.pJoinx[c] > 0) {
                EXPECT_EQ(sf.joinShuff[c], r.bs.joinShuff[size_t(s * r.nCh + c)]);
                for (int b = cf.pSubs[c]; b < cf.pSubs[cf.pJoinx[c] - 1]; ++b)
                    EXPECT_EQ(sf.joint[c][b], cf.pJointIndex[cf.ParamAt(s, c, b)]) << s << " " << b;
            }
            if (k.channels > 2) {
                EXPECT_EQ(sf.dmix[c][0], r.downmix[size_t(2 * c)]);
                EXPECT_EQ(sf.dmix[c][1], r.downmix[size_t(2 * c + 1)]);
            }
        }
        // The reader gives -1 for a field that is not in the frame, so these lines check presence
        // as well as value. The side CRC place holds 0xFFFF and not a computed checksum.
        EXPECT_EQ(sf.dynrng, k.dynf ? aux.DynRange(s) : -1);
        EXPECT_EQ(sf.sicrc, k.cpf ? 0xFFFF : -1);
        if (k.lff > 0) {
            // LFF 2 with four subsubframes gives 16 codes per subframe, so subframe 1 starts at
            // code 16 of the vector.
            const int n = 2 * k.lff * r.nSsc;
            ASSERT_EQ(int(sf.lfe.size()), n);
            for (int i = 0; i < n; ++i)
                EXPECT_EQ(sf.lfe[size_t(i)], int(r.lfeCodes[size_t(s * n + i)]));
            EXPECT_EQ(sf.lfeScale, r.lfeScale[size_t(s)]);
        }
        // With ASPF a DSYNC closes each subsubframe; without it a single one closes the subframe.
        ASSERT_EQ(int(sf.dsync.size()), k.aspf ? r.nSsc : 1);
        for (uint32_t d : sf.dsync)
            EXPECT_EQ(d, 0xFFFFu);
    }
}

// The decoder's own 32-band fixed-point synthesis of subband samples, history kept per channel.
struct Synthesis {
    // Sets up a 24-bit fixed-point bank with one history per channel. Run has to be called for
    // each channel's subframes in stream order, with none left out or repeated, as every call
    // filters on from the state the last one left.
    explicit Synthesis(int channels) {
        bank.m_nNumPrmCh = channels;
        bank.m_nFixedWidth = 24;
        bank.InitializeQMF_FastFixed();
    }
    std::vector<int> Run(int c, const Rig& r, int s) {
        ::CPrmCh& ch = bank.m_PrmCh[c]; // the decoder's channel, not the encoder stage
        ch.AllocResources4QMFHist(false, false);
        // A row holds four history samples ahead of the frame's own, in the rig and in the
        // decoder's subband alike. Subframe s therefore starts at 4 + s * nL in the rig, and is
        // always placed at 4 in the decoder's row.
        for (int b = 0; b < 32; ++b)
            for (int i = 0; i < r.nL; ++i)
                ch.m_Subband[b].nCore[4 + i] =
                    r.cs.recon[size_t((c * 32 + b) * r.cs.nRow + 4 + s * r.nL + i)];
        std::vector<int> out(size_t(32 * r.nL));
        ch.SynthQMF_FastFixed(4, 4 + r.nL, out.data(), static_cast<int*>(ch.m_pHist32),
                              static_cast<int*>(ch.m_pPartial32), bank.m_pQMFWindowFixed[0].get(), 24);
        return out;
    }
    CFrame bank;
};

TEST(EncPack, StreamsReadBackTheStageOutputsAndDecodeToTheirReconstruction) {
    // Together the cases vary word width, geometry, side coding, optional fields and joint coding.
    // The counters at the end of the loop check that each case really produced the kind of data it
    // was chosen for.
    const Case cases[] = {
        {"stereo 2048, Huffman side and samples, CRC places, time stamps", 2, 2048, 16, 10, true, 1, 0, 0, 0,
         31, 1800, true, 0},
        {"5.1 4096, linear side, 4 Huffman classes, ASPF, DYNRNG", 5, 4096, 16, 4, false, 0, 1, 2, 1, 15,
         12000, false, 0},
        {"mono 256 on 14-bit words, block and linear codes, time stamps", 1, 256, 14, 0, false, 0, 0, 0, 0,
         16, 300, true, 0},
        {"stereo 3840 on 24-bit words, five subframes", 2, 3840, 24, 7, true, 1, 0, 0, 1, 1, 3000, false, 0},
        {"stereo 512, Huffman, LFE by 128 (read back only)", 2, 512, 16, 10, true, 0, 1, 1, 0, 20, 700, false,
         0},
        {"stereo 2048, joint intensity from band 14 at most", 2, 2048, 16, 10, true, 0, 0, 0, 0, 31, 1500,
         false, 14},
        {"stereo 1024, joint intensity, linear side", 2, 1024, 16, 5, false, 1, 0, 0, 0, 31, 800, false, 12},
    };
    for (const Case& k : cases) {
        SCOPED_TRACE(k.what);
        Rig rig(k, 28, 24);
        EncAuxSettings auxSettings;
        // The AUX alignment is the least common multiple of the stream word and 32 bits: 32 for
        // 16-bit words, 224 for 14-bit ones and 96 for 24-bit ones.
        auxSettings.nAlignBits = k.width == 16 ? 32 : k.width == 14 ? 224 : 96;
        auxSettings.bTimeStamps = k.timeStamps;
        CCoreAux aux(auxSettings);
        const int auxBits = aux.CalAUXFSize();
        // Four different codes, so a DYNRNG value written for the wrong subframe shows up.
        const int codes[4] = {100, 110, 120, 130};
        for (int i = 0; i < 4; ++i)
            ASSERT_EQ(aux.SetDynRange(i, codes[i]), 1);
        const EncCoreHeader hdr = HeaderOf(k);
        // Enough words for the frame, rounded up, and four spare. 300 bytes in 14-bit words need
        // 172 words, so the buffer has 176; the 14-bit repacking below may read one word past the
        // last one written.
        const int words = (8 * k.frameBytes + k.width - 1) / k.width + 4;
        std::vector<int> buffer(size_t(words), 0);
        CCmpCh packer(k.width);
        packer.pnBuffer = buffer.data();
        packer.nBufSizeWords = words;
        // The extras point straight into the rig's vectors. The frames below change the values in
        // place, which is fine as long as no vector is resized.
        EncCoreExtras extras;
        extras.pAdj = rig.adj.data();
        extras.pDownmix = rig.downmix.data();
        extras.pLfeCodes = rig.lfeCodes.data();
        extras.pLfeScale = rig.lfeScale.data();

        std::vector<uint8_t> stream;
        // Counts of what the read frames contained. Comparing stage outputs alone would also pass
        // if, say, no band were ever predicted.
        struct {
            int predicted = 0, transients = 0, vq = 0, linear = 0, block = 0, huffSide = 0, joint = 0;
        } seen;
        // The reference synthesis and the decoder live across all frames of a case, because both
        // carry filter history, and the decoder prediction history too.
        Synthesis synth(k.channels);
        CFrame decoder;
        decoder.SetDecodeMode(DECMODE_LOSSLESS, true);
        const int frames = 4;
        for (int frame = 0; frame < frames; ++frame) {
            rig.MakeFrame(frame);
            aux.SetTimeStamp(uint32_t(frame * k.frameSize), 0);
            // The loop does not know the AUX block's alignment or the exact packed size, so 300
            // bits and the AUX size are held back. For 1800 bytes the stages get 14400 - 300 bits,
            // less the AUX size.
            rig.RunStages(8 * k.frameBytes - 300 - auxBits);
            CCorePacker packerView(packer, rig.q, hdr, extras, aux);
            // PackCore returns the number of bits its sync avoidance freed. 0 means the stage
            // outputs went into the frame unchanged.
            ASSERT_EQ(packerView.PackCore(frame), 0);
            const int used = packer.BitsUsed();
            ASSERT_LE(used, 8 * k.frameBytes);

            // The frame as stream data bits, padded to its FSIZE + 1 bytes.
            std::vector<uint8_t> bits = packtest::DataBits(buffer.data(), packer.nWordPtr + 1, k.width);
            // nWordPtr is the index of the last word in use, so that word is included above. The
            // frame is then filled with zero bits to its full length, which puts the next sync
            // where FSIZE says it is.
            bits.resize(size_t(8 * k.frameBytes), 0);
            const size_t start = stream.size();
            stream.insert(stream.end(), bits.begin(), bits.end());

            const ReadFrame f = packtest::ReadCoreFrame(stream, start);
            if (k.timeStamps) {
                // AUXCT, alignment to the unit, the AUX sync, the time stamp's flag and marker.
                packtest::BitReader r(stream, f.end);
                // The AUX length of 13 bytes is counted from the AUX sync and not from this field.
                // The last check in this block relies on that: the distance to the sync plus 8 *
                // 13 bits is the end of what was packed.
                EXPECT_EQ(r.Read(6), 13u);
                while ((r.Pos() - start) % size_t(auxSettings.nAlignBits) != 0)
                    ASSERT_EQ(r.Read(1), 0u);
                const size_t sync = r.Pos();
                EXPECT_EQ(r.Read(32), 0x9A1105A0u);
                EXPECT_EQ(r.Read(4), 0x8u);
                // The time stamp is split: its upper 8 bits, a 4-bit marker, then its lower 28
                // bits. Frame 3 of 2048 samples has stamp 6144, so the upper part reads 0 and the
                // lower part 6144.
                EXPECT_EQ(r.Read(8), uint32_t(frame * k.frameSize) >> 28);
                EXPECT_EQ(r.Read(4), 0xBu);
                EXPECT_EQ(r.Read(28), uint32_t(frame * k.frameSize));
                EXPECT_EQ(int(sync - start) + 8 * 13, used);
            } else {
                ASSERT_EQ(int(f.end), int(start) + used);
            }
            for (const packtest::ReadSubframe& sf : f.sub)
                for (int c = 0; c < k.channels; ++c) {
                    for (int b = 0; b < 32; ++b) {
                        seen.predicted += sf.pmode[c][b];
                        seen.transients += sf.tmode[c][b] > 0;
                        seen.vq += b >= f.vqsub[c] && b < f.subs[c];
                        // ABITS 11 and up have no books and are linear in any case; from 8 to 10 a
                        // SEL equal to the book count means linear. The tests on ABITS come first
                        // so that the SEL row is not indexed outside its ten entries.
                        seen.linear +=
                            sf.abits[c][b] >= 8 &&
                            (sf.abits[c][b] > 10 ||
                             f.sel[c][sf.abits[c][b] - 1] == kCoreHuffBooksPerAbits[sf.abits[c][b] - 1]);
                        // The same SEL value means a block code for ABITS 1 to 7. The check for a
                        // value above 0 keeps the index from becoming -1.
                        seen.block +=
                            sf.abits[c][b] > 0 && sf.abits[c][b] < 8 &&
                            f.sel[c][sf.abits[c][b] - 1] == kCoreHuffBooksPerAbits[sf.abits[c][b] - 1];
                    }
                    // THUFF below 3 and SHUFF or BHUFF below 5 name Huffman books; the values from
                    // there on are linear codes.
                    seen.huffSide += f.thuff[c] < 3 || f.shuff[c] < 5 || f.bhuff[c] < 5;
                    if (f.joinx[c] > 0) seen.joint += f.subs[f.joinx[c] - 1] - f.subs[c];
                }
            ExpectStageOutputs(f, rig, k, aux);
            if (HasFatalFailure()) return;

            if (k.width == 14) {
                // The 16-bit containers of the 14-bit words repack into the same bits.
                std::vector<uint32_t> pairs;
                // Two 14-bit words make a pair, first word in the upper half. With an odd number
                // of words the last pair takes in one word after the end: five words give three
                // pairs. Both sides of the comparison read that same word.
                for (int i = 0; i + 1 <= packer.nWordPtr + 1; i += 2)
                    pairs.push_back(uint32_t(buffer[size_t(i)] & 0xFFFF) << 16 |
                                    uint32_t(buffer[size_t(i + 1)] & 0xFFFF));
                const std::vector<uint32_t> want =
                    packtest::Words32(packtest::DataBits(buffer.data(), 2 * int(pairs.size()), 14));
                const int packed = Pack14BitWords(pairs.data(), int(pairs.size()));
                for (int i = 0; i < packed; ++i)
                    ASSERT_EQ(pairs[size_t(i)], want[size_t(i)]) << i;
                // The sync 0x7FFE8001 as 14-bit words: its first 14 bits are 0x1FFF and the next
                // 14 are 0x2800. The second has its top bit set, so sign extension to 16 bits
                // turns it into 0xE800.
                EXPECT_EQ(buffer[0] & 0xFFFF, 0x1FFF);
                EXPECT_EQ(buffer[1] & 0xFFFF, 0xE800);
            }

            // The core decoder's subbands are the stages' reconstruction and its PCM their
            // synthesis (the fixed-point path of a lossless base refuses LFE decimation by 128,
            // so that frame is read back only).
            for (int c = 0; c < k.channels; ++c)
                CPrmCh_ClearUnusedBands(rig.cs.f, c);
            // Follows the clearing of unused bands for all channels. The other way round, bands
            // rebuilt here for a joint channel above its own SUBS could be cleared again.
            JICReverse(rig.cs.f, k.channels);
            if (k.lff == 1) {
                // The early exit must still move the history on, or the next frame would predict
                // from samples that are one frame too old.
                UpdateADPCMHistory(rig.cs.f, 0, k.channels, 0);
                continue;
            }
            std::vector<uint32_t> frameWords = packtest::Words32(bits);
            // The frame is handed over directly, with no sync search, so the buffer is marked as
            // in sync by hand. The length argument is the word count less one.
            decoder.m_FrameBuffer.SetFrameWords(frameWords.data(), int(frameWords.size()) - 1);
            decoder.m_FrameBuffer.m_bInSync = true;
            ASSERT_EQ(decoder.DecodeCoreFrame(frame), 0);
            for (int c = 0; c < k.channels; ++c)
                for (int b = 0; b < 32; ++b)
                    for (int i = 0; i < rig.nL; ++i)
                        ASSERT_EQ(
                            decoder.m_PrmCh[c].m_Subband[b].nCore[4 + i],
                            rig.cs
                                .recon[size_t((c * 32 + b) * rig.cs.nRow + 4 + (rig.nSub - 1) * rig.nL + i)])
                            << "last subframe, frame " << frame << " c " << c << " b " << b << " i " << i;
            // Subframes form the outer loop so that each channel's synthesis runs through them in
            // time order. One subframe gives 32 * nL PCM samples: 1024 for nL 32.
            for (int s = 0; s < rig.nSub; ++s)
                for (int c = 0; c < k.channels; ++c) {
                    const std::vector<int> pcm = synth.Run(c, rig, s);
                    for (int i = 0; i < 32 * rig.nL; ++i)
                        ASSERT_EQ(decoder.m_OutputPCM[c][size_t(s * 32 * rig.nL + i)], pcm[size_t(i)])
                            << "frame " << frame << " subframe " << s << " channel " << c << " sample " << i;
                }
            // Comes after the comparisons and before the next frame is made, so the last samples
            // of this reconstruction become the history the next frame's prediction starts from.
            UpdateADPCMHistory(rig.cs.f, 0, k.channels, 0);
        }

        // The stream walked from sync to sync.
        size_t pos = 0;
        int count = 0;
        while (pos < stream.size()) {
            const ReadFrame f = packtest::ReadCoreFrame(stream, pos);
            EXPECT_EQ(f.sync, 0x7FFE8001u);
            EXPECT_EQ(f.ftype, 1);
            EXPECT_EQ(f.shrt, 31);
            EXPECT_EQ(f.nblks, k.frameSize / 32 - 1);
            EXPECT_EQ(f.cpf, k.cpf);
            EXPECT_EQ(f.hcrc, k.cpf ? 0xFFFF : -1);
            EXPECT_EQ(f.ahcrc, k.cpf ? 0xFFFF : -1);
            // The field has four bits, so settings from 16 up are written less 16: 31 reads back
            // as 15 and 16 as 0, while 15 stays 15.
            EXPECT_EQ(f.dialnorm, k.dialnorm >= 16 ? k.dialnorm - 16 : k.dialnorm);
            EXPECT_EQ(f.lff, k.lff);
            EXPECT_EQ(f.aspf, k.aspf);
            EXPECT_EQ(f.dynf, k.dynf);
            EXPECT_EQ(f.auxf, k.timeStamps ? 1 : 0);
            EXPECT_EQ(f.amode, hdr.nAMODE);
            // The walk goes by the FSIZE read from the stream and not by the case, so a wrong size
            // breaks the sync check on the next frame or the final position check.
            pos += size_t(8 * (f.fsize + 1));
            ++count;
            if (pos < stream.size()) {
                packtest::BitReader next(stream, pos);
                EXPECT_EQ(next.Read(32), 0x7FFE8001u) << "the next sync lies FSIZE + 1 bytes on";
            }
        }
        EXPECT_EQ(count, frames);
        // The frames exercise what the case is about.
        EXPECT_GT(seen.predicted, 0);
        // The equalities below work both ways: a feature must turn up when the case allows it and
        // stay away when it does not. Block codes, for example, need an ABITS class of 7 or less
        // above the Huffman limit, so a limit of 7 or 10 must show none.
        EXPECT_GT(seen.vq, 0);
        EXPECT_GT(seen.linear, 0);
        EXPECT_EQ(seen.transients > 0, Rig::Ssc(k.frameSize) >= 2);
        EXPECT_EQ(seen.huffSide > 0, k.huffSide);
        EXPECT_EQ(seen.block > 0, k.entropyLimit < 7);
        EXPECT_EQ(seen.joint > 0, k.jointFrom > 0);
        EXPECT_EQ(pos, stream.size());
    }
}

} // namespace

namespace {

// A frame of two channels whose allocation the test sets: every band of 32 coded with `abits`
// (linear or block codes), PMODE from pmode(c, b) with a PVQ of its own, scales from the band
// power, samples quantised and rebuilt by the stages.
template <typename PMode> void ManualFrame(Rig& r, int abits, PMode pmode) {
    // Goes round the allocation loop, so the packed size depends just on the arguments and not on
    // the signal. Tests use this to place bits at known positions.
    r.MakeFrame(0);
    for (int c = 0; c < r.nCh; ++c) {
        r.cs.subs[size_t(c)] = 32;
        r.cs.vqsub[size_t(c)] = 32;
        CPrmCh_Sigma(r.cs.f, 32, 0, c);
    }
    // All linear: SHUFF 6 is the 7-bit scale code and BHUFF 6 the widest ABITS code. Side fields
    // then have a fixed width, and a changed value does not move the bits behind it.
    std::fill(r.bs.thuff.begin(), r.bs.thuff.end(), 3);
    std::fill(r.bs.shuff.begin(), r.bs.shuff.end(), 6);
    std::fill(r.bs.bhuff.begin(), r.bs.bhuff.end(), 6);
    for (int s = 0; s < r.nSub; ++s)
        for (int c = 0; c < r.nCh; ++c)
            for (int b = 0; b < 32; ++b) {
                const int at = r.cs.f.ParamAt(s, c, b);
                r.bs.abits[size_t(at)] = abits;
                r.cs.pmode[size_t(at)] = pmode(c, b);
                // Values differ from band to band and stay within the 12 bits of a PVQ index, so a
                // swapped index is noticed.
                r.cs.pvq[size_t(at)] = (37 * b + 11 * c) % 4096;
                r.cs.tmode[size_t(at)] = 0;
                // Keeps the scale before the halving on the next line, for when the packer turns
                // prediction off and the band has to be quantised without it.
                r.cs.unpred[size_t(at)] = r.cs.scales[size_t(2 * at)];
                r.cs.scales[size_t(2 * at)] *= 0.5f; // the predicted residual's scale
            }
    for (int c = 0; c < r.nCh; ++c)
        for (int b = 0; b < 32; ++b) {
            // The scale has to be quantised first, because the samples are divided by the
            // quantised scale that the decoder will also see.
            EncBandFrame band = BandView(r.q, c, b);
            CSB_QuantizeScales(&r.io, band);
            CSB_Quantize(&r.io, band, r.q.nEntropyLimit);
        }
}

// A packer over a buffer of the case's frame.
struct Packed {
    // The packer writes into buffer through a raw pointer, so an object of this type has to stay
    // in place; the pointer in a copy would still lead to the first object's buffer.
    explicit Packed(const Case& k)
        : words((8 * k.frameBytes + k.width - 1) / k.width + 4), buffer(size_t(words), 0), packer(k.width) {
        packer.pnBuffer = buffer.data();
        packer.nBufSizeWords = words;
    }
    std::vector<uint8_t> Bits(int frameBytes) {
        // Returns the frame as one entry per bit, zero-filled to the given size, or cut there if
        // more was written.
        std::vector<uint8_t> bits = packtest::DataBits(buffer.data(), packer.nWordPtr + 1, packer.nStrmType);
        bits.resize(size_t(8 * frameBytes), 0);
        return bits;
    }
    // Declared ahead of buffer because the constructor sizes buffer from it.
    int words;
    std::vector<int> buffer;
    CCmpCh packer;
};

// Records what the statistics hook reports: (set, channel, subframe, ABITS class, symbol) counts.
struct RecordingHook : EncStatsHook {
    // Keeps counts and not the order of calls, so the test does not depend on the sequence in
    // which the packer visits bands. The two empty callbacks receive values that are not part of
    // the coded symbols.
    int frames = 0;
    std::map<std::vector<int>, int> seen;
    void BeginCoreFrame() override { ++frames; }
    void Symbol(EncStatsSet set, int channel, int subframe, int abits, int symbol) override {
        ++seen[{int(set), channel, subframe, abits, symbol}];
    }
    void Predictor(const double*, const float*) override {}
    void HighFreqVector(const float*, int) override {}
};

TEST(EncPack, TheStatisticsHookSeesTheCodedValuesAndLeavesTheBytesAlone) {
    const Case cases[] = {
        {"stereo 2048, Huffman side and samples", 2, 2048, 16, 10, true, 0, 0, 0, 0, 31, 1800, false, 0},
        {"stereo 2048, joint intensity", 2, 2048, 16, 10, true, 0, 0, 0, 0, 31, 1500, false, 14},
        {"5.1 4096, linear side, 4 Huffman classes", 5, 4096, 16, 4, false, 0, 1, 0, 0, 15, 12000, false, 0},
    };
    for (const Case& k : cases) {
        SCOPED_TRACE(k.what);
        Rig rig(k, 28, 24);
        CCoreAux aux(EncAuxSettings{});
        const EncCoreHeader hdr = HeaderOf(k);
        const int words = (8 * k.frameBytes + k.width - 1) / k.width + 4;
        std::vector<int> plain(size_t(words), 0), hooked(size_t(words), 0);
        EncCoreExtras extras;
        extras.pAdj = rig.adj.data();
        extras.pDownmix = rig.downmix.data();
        for (int frame = 0; frame < 2; ++frame) {
            // The stages run once and the result is packed twice, first without and then with the
            // hook. Both packers read the same arrays, so a differing word can only come from the
            // hook being set.
            rig.MakeFrame(frame);
            rig.RunStages(8 * k.frameBytes - 300 - aux.CalAUXFSize());
            CCmpCh a(k.width), b(k.width);
            a.pnBuffer = plain.data();
            b.pnBuffer = hooked.data();
            a.nBufSizeWords = b.nBufSizeWords = words;
            ASSERT_EQ(CCorePacker(a, rig.q, hdr, extras, aux).PackCore(frame), 0);
            RecordingHook hook;
            SetEncStatsHook(&hook);
            // The result is kept and tested after the hook is taken out. An ASSERT around the call
            // itself could leave the test with the global pointer still aimed at a local object.
            const int result = CCorePacker(b, rig.q, hdr, extras, aux).PackCore(frame);
            SetEncStatsHook(nullptr);
            ASSERT_EQ(result, 0);
            ASSERT_EQ(a.nWordPtr, b.nWordPtr);
            for (int i = 0; i <= a.nWordPtr; ++i) {
                ASSERT_EQ(plain[size_t(i)], hooked[size_t(i)]) << i;
            }
            EXPECT_EQ(hook.frames, 1);

            // What the hook should have seen, from the frame read back by the test reader.
            std::vector<uint8_t> bits = packtest::DataBits(plain.data(), a.nWordPtr + 1, k.width);
            bits.resize(size_t(8 * k.frameBytes), 0);
            const ReadFrame f = packtest::ReadCoreFrame(bits, 0);
            std::map<std::vector<int>, int> want;
            // Maps signed codes to symbols from 0 up: 0, 1, -1, 2, -2 become 0, 1, 2, 3, 4.
            auto symbolOf = [](int v) { return v > 0 ? 2 * v - 1 : -2 * v; };
            int joint = 0;
            for (size_t s = 0; s < f.sub.size(); ++s) {
                const packtest::ReadSubframe& sf = f.sub[s];
                const int si = int(s);
                for (int c = 0; c < k.channels; ++c) {
                    for (int band = 0; band < f.vqsub[c]; ++band) {
                        const int ab = sf.abits[c][band];
                        // ABITS symbols count from 0, so an allocation of 1 is expected as symbol
                        // 0. Allocations of 0 or above 12 have no place in the books and are not
                        // reported.
                        if (ab >= 1 && ab <= 12) // the ABITS books' range
                            ++want[{int(EncStatsSet::kAbits), c, si, 0, ab - 1}];
                        if (ab >= 1 && ab <= 10)
                            for (int v : sf.audio[c][band])
                                ++want[{int(EncStatsSet::kSamples), c, si, ab, symbolOf(v)}];
                    }
                    // Joint scales are those between this channel's SUBS and the source's; JOINX
                    // less one is the source channel.
                    if (f.joinx[c] > 0)
                        for (int band = f.subs[c]; band < f.subs[f.joinx[c] - 1]; ++band, ++joint)
                            ++want[{int(EncStatsSet::kJointScales), c, si, 0, symbolOf(sf.joint[c][band])}];
                }
            }
            if (k.jointFrom > 0) {
                EXPECT_GT(joint, 0);
            }
            // Scale differences are reported whatever their code, so they are only counted here;
            // everything else is compared exactly.
            std::map<std::vector<int>, int> got;
            int scales = 0;
            for (const auto& [key, n] : hook.seen) {
                if (key[0] == int(EncStatsSet::kScales))
                    scales += n;
                else
                    got[key] = n;
            }
            // Comparing whole maps finds missing symbols, extra ones and wrong counts alike.
            EXPECT_EQ(got, want);
            if (k.huffSide) { // scale indices of the 6-bit table (the 7-bit one has linear codes only)
                EXPECT_GT(scales, 0);
            }
        }
    }
}

TEST(EncPack, PModeBitsCompletingASyncTurnTheLastPredictedBandOff) {
    // Syncs start on a word boundary; a 24-bit word's sync ends 8 bits into the next word.
    for (int width : {16, 14, 24}) {
        SCOPED_TRACE(width);
        // A 512-sample frame has one subframe, so its two channels put 64 PMODE bits in a row,
        // long enough to hold a 32-bit sync on a word boundary. All side codes are linear.
        const Case k{
            "two channels, ABITS 8 everywhere", 2, 512, width, 0, false, 0, 0, 0, 0, 1, 900, false, 0};
        const EncCoreHeader hdr = HeaderOf(k);
        // Where the PMODE bits start: after the header, SSC and PSC.
        Rig probe(k, 32, 32);
        // A first frame with no prediction shows where PMODE starts. Everything ahead of it has
        // the same width in the second frame, so the position carries over. Its length serves as
        // the base for the size check.
        ManualFrame(probe, 8, [](int, int) { return 0; });
        CCoreAux aux{EncAuxSettings{}};
        Packed p0(k);
        CCorePacker(p0.packer, probe.q, hdr, EncCoreExtras{}, aux).PackCore(0);
        const std::vector<uint8_t> plainBits = p0.Bits(k.frameBytes);
        const packtest::ReadFrame plain = packtest::ReadCoreFrame(plainBits, 0);
        const int start = int(plain.sub[0].pmodePos);
        const int plainUsed = p0.packer.BitsUsed();

        // The sync in a word-aligned window inside the 64 PMODE bits.
        const uint64_t pattern = width == 14 ? 0x7FFE800u : 0x7FFE8001u;
        const int span = width == 14 ? 28 : 32;
        // Rounds the start up to a word boundary and adds the span. If PMODE began at bit 230 with
        // 16-bit words, the window would run from 240 to 272, inside the 64 bits that end at 294.
        const int end = (start + width - 1) / width * width + span;
        ASSERT_LE(end, start + 64);
        int ones = 0, lastOne = -1;
        // The PMODE of channel c, band b sits at start + 32 * c + b. Inside the window it takes
        // the matching sync bit, highest bit first; outside it is 0.
        auto pm = [&](int c, int b) {
            const int pos = start + 32 * c + b;
            if (pos < end - span || pos >= end) return 0;
            return int((pattern >> (end - 1 - pos)) & 1u);
        };
        // The full sync has 16 ones and the 28-bit form 15. The position of the last one tells
        // which band the packer has to switch off.
        for (int j = 0; j < 64; ++j)
            if (pm(j / 32, j % 32)) {
                ++ones;
                lastOne = j;
            }
        Rig r(k, 32, 32);
        ManualFrame(r, 8, pm);
        Packed p(k);
        CCorePacker packer(p.packer, r.q, hdr, EncCoreExtras{}, aux);
        // Switching one band off saves its 12-bit PVQ index, and those freed bits are the return
        // value.
        EXPECT_EQ(packer.PackCore(0), 12);
        EXPECT_EQ(packer.DetectAliasSyncs(), 0);
        const int used = p.packer.BitsUsed();
        // Each band still predicted adds 12 bits to the probe's frame: with 16 ones, 15 * 12 =
        // 180.
        EXPECT_EQ(used, plainUsed + 12 * (ones - 1)); // 12 bits fewer than the pattern needed

        const std::vector<uint8_t> bits = p.Bits(k.frameBytes);
        const packtest::ReadFrame f = packtest::ReadCoreFrame(bits, 0);
        int pvqs = 0;
        for (int j = 0; j < 64; ++j) {
            const int want = j == lastOne ? 0 : pm(j / 32, j % 32);
            EXPECT_EQ(f.sub[0].pmode[j / 32][j % 32], want) << j;
            // The packer has to change the stage's own array as well as the stream, or the
            // encoder's reconstruction and history would no longer match the decoder.
            EXPECT_EQ(r.cs.pmode[size_t(r.cs.f.ParamAt(0, j / 32, j % 32))], want) << j;
            pvqs += want;
        }
        EXPECT_EQ(pvqs, ones - 1);

        // A decoder rebuilds the band, now unpredicted, as the stages re-quantised it.
        std::vector<uint32_t> words = packtest::Words32(bits);
        CFrame decoder;
        decoder.SetDecodeMode(DECMODE_LOSSLESS, true);
        decoder.m_FrameBuffer.SetFrameWords(words.data(), int(words.size()) - 1);
        decoder.m_FrameBuffer.m_bInSync = true;
        ASSERT_EQ(decoder.DecodeCoreFrame(0), 0);
        for (int c = 0; c < 2; ++c)
            for (int b = 0; b < 32; ++b)
                for (int i = 0; i < r.nL; ++i)
                    ASSERT_EQ(decoder.m_PrmCh[c].m_Subband[b].nCore[4 + i], r.cs.Rec(c, b, i))
                        << c << " " << b << " " << i;
    }
}

// Sets the 16-bit sample codes of band (c, b), subsubframe 0, so that the stream's bits from the
// first word boundary 16 bits into them read 0x7FFE8001.
void PlantSync(Rig& r, const packtest::ReadFrame& f, int c, int b) {
    // If the codes start at bit 1000, end is 1056 and the sync fills bits 1024 to 1055. Code 1
    // then becomes 0x007F, code 2 0xFE80 and code 3 0x0100, with zeros in the other five.
    const int p = int(f.sub[0].audioPos[c][b][0]);
    const int end = (p + 16 + 32 + 15) / 16 * 16;
    for (int i = 0; i < 8; ++i) {
        uint32_t code = 0;
        for (int bit = 0; bit < 16; ++bit) {
            const int pos = p + 16 * i + bit;
            const uint32_t v = pos >= end - 32 && pos < end ? (0x7FFE8001u >> (end - 1 - pos)) & 1u : 0u;
            code = (code << 1) | v;
        }
        // The cast gives the code its sign: 0xFE80 is stored as -384, the value the packer writes
        // back as the same 16 bits.
        r.bs.index[size_t(r.cs.f.ParamAt(0, c, b) * r.nL + i)] = int16_t(code);
    }
}

TEST(EncPack, AFalseSyncLeftAfterPackingIsRecodedAwayOrReported) {
    struct Row {
        int frameSize;
        bool recoded;
    };
    // The removal uses a transient at subsubframe 1. A 512-sample frame has one, while a
    // 256-sample frame has a single subsubframe, so there the false sync has to stay and be
    // reported.
    for (const Row& row : {Row{512, true}, Row{256, false}}) {
        SCOPED_TRACE(row.frameSize);
        const Case k{"two channels, 16-bit sample codes",
                     2,
                     row.frameSize,
                     16,
                     0,
                     false,
                     0,
                     0,
                     0,
                     0,
                     1,
                     2400,
                     false,
                     0};
        const EncCoreHeader hdr = HeaderOf(k);
        Rig r(k, 32, 32);
        // ABITS 19 gives linear codes of 16 bits, so sample values can spell out stream bits
        // directly.
        ManualFrame(r, 19, [](int, int) { return 0; });
        CCoreAux aux{EncAuxSettings{}};
        Packed p(k);
        CCorePacker packer(p.packer, r.q, hdr, EncCoreExtras{}, aux);
        ASSERT_EQ(packer.PackCore(2), 0);
        ASSERT_EQ(packer.DetectAliasSyncs(), 0);
        // The positions come from the frame just packed. They hold for the second packing because
        // fixed-width codes are replaced by others of the same width. Channel 1, band 20 lies well
        // behind the band that will be recoded.
        PlantSync(r, packtest::ReadCoreFrame(p.Bits(k.frameBytes), 0), 1, 20);
        const int scale = r.cs.scaleIndex[size_t(2 * r.cs.f.ParamAt(0, 0, 0))];

        testing::internal::CaptureStdout();
        const int result = packer.PackCore(3);
        const std::string out = testing::internal::GetCapturedStdout();
        EXPECT_NE(out.find("Alias Core Sync Word Detected in Frame #3 of the Core Stream"),
                  std::string::npos);
        const packtest::ReadFrame f = packtest::ReadCoreFrame(p.Bits(k.frameBytes), 0);
        for (int i = 0; i < 8; ++i)
            EXPECT_EQ(f.sub[0].audio[1][20][size_t(i)],
                      r.bs.index[size_t(r.cs.f.ParamAt(0, 1, 20) * r.nL + i)]);
        if (row.recoded) {
            // The result counts bits freed, so it is negative here: the repeated 7-bit scale makes
            // the frame longer. That also moves everything behind it by 7 bits, which takes the
            // planted pattern off its word boundary.
            EXPECT_EQ(result, -7);
            EXPECT_EQ(packer.DetectAliasSyncs(), 0);
            EXPECT_NE(out.find("Info: Encoder has removed the alias core sync word \n\t in the frame #3"),
                      std::string::npos);
            // The first band of the first channel now has a transient at subsubframe 1 with its
            // scale repeated: the same audio, other bits.
            EXPECT_EQ(f.sub[0].tmode[0][0], 1);
            EXPECT_EQ(f.sub[0].scale[0][0][0], scale);
            EXPECT_EQ(f.sub[0].scale[0][0][1], scale);
            EXPECT_EQ(f.sub[0].tmode[0][1], 0);
        } else {
            EXPECT_EQ(result, 0);
            // The frame is still written and PackCore gives 0, so a caller learns of the remaining
            // sync from DetectAliasSyncs or the printed warning.
            EXPECT_EQ(packer.DetectAliasSyncs(), 1);
            EXPECT_NE(
                out.find("Warning: Encoder can not remove an alias core sync word \n\t in the frame #3"),
                std::string::npos);
        }
    }
}

TEST(EncPack, RefusalsAndTheFifthSubframesDynamicRange) {
    const Case k{"stereo 3840", 2, 3840, 16, 0, false, 0, 0, 0, 1, 1, 16384, false, 0};
    EncCoreHeader hdr = HeaderOf(k);
    Rig r(k, 32, 32);
    ManualFrame(r, 8, [](int, int) { return 0; });
    CCoreAux aux{EncAuxSettings{}};
    for (int i = 0; i < 4; ++i)
        ASSERT_EQ(aux.SetDynRange(i, 200 + i), 1);
    // There are four DYNRNG slots, 0 to 3; an index outside them is turned down with 0 and leaves
    // the stored codes as they were.
    EXPECT_EQ(aux.SetDynRange(4, 17), 0);
    EXPECT_EQ(aux.SetDynRange(-1, 17), 0);
    Packed p(Case{"", 2, 3840, 16, 0, false, 0, 0, 0, 1, 1, 16500, false, 0});
    {
        // 16384 bytes is the largest frame FSIZE holds.
        CCorePacker packer(p.packer, r.q, hdr, EncCoreExtras{}, aux);
        packer.PackCore(0);
        const packtest::ReadFrame f = packtest::ReadCoreFrame(p.Bits(16384), 0);
        EXPECT_EQ(f.fsize, 16383);
        ASSERT_EQ(f.sub.size(), 5u);
        const int want[5] = {200, 201, 202, 203, 203}; // the fifth repeats the fourth
        for (int s = 0; s < 5; ++s)
            EXPECT_EQ(f.sub[size_t(s)].dynrng, want[s]) << s;
    }
    // Two sizes above the 16384 bytes the field can express, and one just below the smallest
    // frame. The reason is printed and a C string thrown, so output is captured around each call.
    for (int bytes : {16385, 20000, 95}) {
        hdr.nFrameBytes = bytes;
        CCorePacker packer(p.packer, r.q, hdr, EncCoreExtras{}, aux);
        testing::internal::CaptureStdout();
        EXPECT_THROW(packer.PackFrmHeader(false), const char*) << bytes;
        EXPECT_NE(testing::internal::GetCapturedStdout().find("FSIZE has 14 bits"), std::string::npos);
    }
    hdr.nFrameBytes = 16384;
    // A value that does not fit its field is refused, never cut to its low bits.
    r.cs.subs[1] = 34;
    testing::internal::CaptureStdout();
    EXPECT_THROW(CCorePacker(p.packer, r.q, hdr, EncCoreExtras{}, aux).PackFrmHeader(true), const char*);
    EXPECT_NE(testing::internal::GetCapturedStdout().find("SUBS 32"), std::string::npos);
    r.cs.subs[1] = 32;
    CCorePacker packer(p.packer, r.q, hdr, EncCoreExtras{}, aux);
    testing::internal::CaptureStdout();
    // An extension form that starts at channel 0 would leave no core channels ahead of it and is
    // refused by name.
    char name[] = "XCh_";
    EXPECT_THROW(packer.PackSubFrames(name, 0, 0, 2), const char*);
    EXPECT_NE(testing::internal::GetCapturedStdout().find("\"XCh_\" form from channel 0 is not built"),
              std::string::npos);
}

TEST(EncPack, HeaderOnlyAndTheCoreSyncInsideTheSubstream) {
    const Case k{"stereo 1024", 2, 1024, 16, 0, false, 1, 0, 0, 0, 15, 1000, false, 0};
    Rig r(k, 32, 20);
    ManualFrame(r, 8, [](int, int) { return 0; });
    // Different SUBS and VQSUB values make their fields tell apart: 30 - 2 = 28 and 20 - 1 = 19.
    r.cs.subs.assign(2, 30);
    r.cs.vqsub.assign(2, 20);
    CCoreAux aux{EncAuxSettings{}};
    for (bool inSubstream : {false, true}) {
        EncCoreHeader hdr = HeaderOf(k);
        hdr.bCoreInSubstream = inSubstream;
        Packed p(k);
        CCorePacker(p.packer, r.q, hdr, EncCoreExtras{}, aux).PackFrmHeader(true);
        // Flushes the unfinished word: 147 bits do not fill a whole number of 16-bit words.
        // BitsUsed still reports 147 afterwards.
        p.packer.PackLastWord();
        const std::vector<uint8_t> bits = p.Bits(k.frameBytes);
        packtest::BitReader rd(bits, 0);
        EXPECT_EQ(rd.Read(32), inSubstream ? 0x02B09261u : 0x7FFE8001u);
        // SYNC to HFLAG: 32 + 1 + 5 + 1 + 7 + 14 + 6 + 4 + 5 + 5 + 3 + 1 + 1 + 2 + 1 = 88 bits; HCRC;
        // FILTS to DIALNORM 16 bits; SUBFS and PCHS 7; then SUBS - 2 and VQSUB - 1 per channel.
        EXPECT_EQ(p.packer.BitsUsed(), 88 + 16 + 16 + 7 + 2 * 10);
        // The first 127 bits are the frame header and the two shared counts. SUBS comes for both
        // channels before VQSUB for both.
        packtest::BitReader channels(bits, 88 + 16 + 16 + 7);
        EXPECT_EQ(channels.Read(5), 28u);
        EXPECT_EQ(channels.Read(5), 28u);
        EXPECT_EQ(channels.Read(5), 19u);
        EXPECT_EQ(channels.Read(5), 19u);
    }
}

// Every code path of every field on random choices: all books of every parameter, linear and
// block codes, joint scales, LFE, down-mix and DYNRNG codes, on all word widths; the test's
// reader reads back exactly the arrays the packer was given.
TEST(EncPack, RandomChoicesReadBackOnEveryPath) {
    enctest::Lcg g;
    g.s = 2024u;
    // Gives an integer from lo to hi, both included. The factor just below 1 keeps the top of the
    // generator's range from reaching hi + 1: pick(0, 3) gives at most 3.999996, cut to 3.
    auto pick = [&](int lo, int hi) { return lo + int((g.Next() + 1.0) / 2.0 * (hi - lo + 1) * 0.999999); };
    const int sizes[6] = {256, 512, 1024, 2048, 4096, 3840};
    // Quantiser levels for ABITS 1 to 10, all odd, so the codes run evenly around 0: 3 levels give
    // -1 to 1, and 129 give -64 to 64.
    static const int kLevels[10] = {3, 5, 7, 9, 13, 17, 25, 33, 65, 129};
    for (int trial = 0; trial < 120; ++trial) {
        SCOPED_TRACE(trial);
        const int channels = pick(1, 5);
        const int widths[3] = {16, 14, 24};
        const Case k{"random",   channels,   sizes[pick(0, 5)], widths[pick(0, 2)], 10,    false, pick(0, 1),
                     pick(0, 1), pick(0, 2), pick(0, 1),        pick(1, 31),        16384, false, 0};
        Rig r(k, 32, 32);
        EncCoreFrame& f = r.cs.f;
        for (int c = 0; c < channels; ++c) {
            // The source is the channel just before, so JOINX, which is source plus one, equals c.
            // The source needs more than 2 bands so that this channel can have at least 2 and
            // still leave one to be joint coded.
            const bool joint = c > 0 && pick(0, 3) == 0 && r.cs.subs[size_t(c - 1)] > 2;
            r.cs.joinx[size_t(c)] = joint ? c : 0;
            r.cs.subs[size_t(c)] = joint ? pick(2, r.cs.subs[size_t(c - 1)] - 1) : pick(2, 32);
            r.cs.vqsub[size_t(c)] = pick(1, r.cs.subs[size_t(c)]);
            r.bs.thuff[size_t(c)] = pick(0, 3);
            r.bs.shuff[size_t(c)] = pick(0, 6);
            r.bs.bhuff[size_t(c)] = pick(0, 6);
            for (int a = 1; a <= 10; ++a) {
                // The upper end is included on purpose: it selects the linear or block code.
                r.bs.sel[size_t(10 * c + a - 1)] = pick(0, kCoreHuffBooksPerAbits[a - 1]);
                r.adj[size_t(10 * c + a - 1)] = pick(0, 3);
            }
            r.downmix[size_t(2 * c)] = pick(0, 127);
            r.downmix[size_t(2 * c + 1)] = pick(0, 127);
        }
        for (int s = 0; s < r.nSub; ++s) {
            for (int c = 0; c < channels; ++c) {
                r.bs.joinShuff[size_t(s * channels + c)] = pick(0, 4);
                const int bhuff = r.bs.bhuff[size_t(c)];
                const int shuff = r.bs.shuff[size_t(c)];
                // Huffman-coded scales index the 6-bit table (the first is coded as itself).
                const int top = shuff == 6 ? 127 : shuff == 5 ? 63 : 62;
                int scale = pick(0, top);
                for (int b = 0; b < 32; ++b) {
                    const int at = f.ParamAt(s, c, b);
                    // The ABITS books cover 1 to 12 and cannot code 0. BHUFF 5 is a 4-bit field,
                    // so up to 15, and BHUFF 6 reaches 26.
                    const int a = bhuff < 5 ? pick(1, 12) : pick(0, bhuff == 5 ? 15 : 26);
                    r.bs.abits[size_t(at)] = a;
                    r.cs.pmode[size_t(at)] = pick(0, 2) == 0;
                    r.cs.pvq[size_t(at)] = pick(0, 4095);
                    r.cs.tmode[size_t(at)] = r.nSsc >= 2 ? pick(0, r.nSsc - 1) : 0;
                    for (int slot = 0; slot < 2; ++slot) {
                        // A random walk in place of free choices, since Huffman-coded scales are
                        // sent as differences. A step is at most 9, so neighbouring bands differ
                        // by no more than 18 when the second scale between them is not sent.
                        scale = std::clamp(scale + pick(-9, 9), 0, top);
                        r.cs.scaleIndex[size_t(2 * at + slot)] = scale;
                    }
                    r.cs.joint[size_t(at)] = pick(-64, 64);
                    r.vq[size_t(at)] = pick(0, 1023);
                    const int sel = a >= 1 && a <= 10 ? r.bs.sel[size_t(10 * c + a - 1)] : 0;
                    const bool huff = a >= 1 && a <= 10 && sel < kCoreHuffBooksPerAbits[a - 1];
                    for (int n = 0; n < r.nL; ++n) {
                        // Codes stay within what the chosen form can carry: the level range for
                        // Huffman and block codes, two's complement of a - 3 bits for linear ones.
                        // ABITS 8 gives -16 to 15 and ABITS 26 needs 23 bits; ABITS 0 keeps zeros
                        // that are not sent.
                        int v = 0;
                        if (huff || (a >= 1 && a <= 7))
                            v = pick(-(kLevels[a - 1] - 1) / 2, (kLevels[a - 1] - 1) / 2);
                        else if (a >= 8)
                            v = pick(-(1 << (a - 4)), (1 << (a - 4)) - 1);
                        r.bs.index[size_t(at * r.nL + n)] = v;
                    }
                }
            }
            r.lfeScale[size_t(s)] = pick(0, 255);
        }
        for (float& v : r.lfeCodes)
            v = float(pick(-128, 127));
        CCoreAux aux{EncAuxSettings{}};
        for (int i = 0; i < 4; ++i)
            aux.SetDynRange(i, pick(0, 255));
        EncCoreExtras extras;
        extras.pAdj = r.adj.data();
        extras.pDownmix = r.downmix.data();
        extras.pLfeCodes = r.lfeCodes.data();
        extras.pLfeScale = r.lfeScale.data();
        Packed p(k);
        CCorePacker packer(p.packer, r.q, HeaderOf(k), extras, aux);
        // Header and subframes are packed directly and not through PackCore, whose sync avoidance
        // may change PMODE or TMODE. The arrays therefore have to come back exactly as filled.
        packer.PackFrmHeader(false);
        packer.PackSubFrames("core", 0, 0, channels);
        const std::vector<uint8_t> bits = p.Bits(k.frameBytes);
        const ReadFrame rf = packtest::ReadCoreFrame(bits, 0);
        EXPECT_EQ(int(rf.end), p.packer.BitsUsed());
        ExpectStageOutputs(rf, r, k, aux);
        if (HasFatalFailure()) return;
    }
}

} // namespace

namespace {

// Bytes of a bit vector (one entry per bit) from bit `from`.
std::vector<uint8_t> BytesFrom(const std::vector<uint8_t>& bits, size_t from, size_t count) {
    // Takes the highest bit first; bits past the end of the vector count as 0.
    std::vector<uint8_t> out(count, 0);
    for (size_t i = 0; i < 8 * count && from + i < bits.size(); ++i)
        out[i / 8] = uint8_t(out[i / 8] | (bits[from + i] << (7 - i % 8)));
    return out;
}

} // namespace

TEST(EncPack, XChHeaderSizesAndItsHandWorkedBytes) {
    // The XCh data from their sync to the frame's end: 96 and 1024 bytes pass, 95 and 1025 are
    // refused with the system's text. SUBS 28 and VQSUB 24 of the one XCh channel.
    const Case k{"5 + 1 channels", 6, 2048, 16, 0, false, 0, 0, 0, 0, 1, 4000, false, 0};
    Rig r(k, 32, 32);
    ManualFrame(r, 8, [](int, int) { return 0; });
    // Set after ManualFrame, which puts all channels at 32.
    r.cs.subs[5] = 28;
    r.cs.vqsub[5] = 24;
    CCoreAux aux{EncAuxSettings{}};
    EncCoreHeader hdr = HeaderOf(k);
    hdr.nPrimary = 5;
    Packed p(k);
    // A header alone is packed first to learn how long the core part is. The size of each XCh case
    // can then be set through the frame size.
    CCorePacker(p.packer, r.q, hdr, EncCoreExtras{}, aux).PackFrmHeader(false);
    p.packer.PackLastWord();
    const int coreBytes = (p.packer.BitsUsed() + 31) / 32 * 4; // the sync on a 32-bit boundary
    struct Want {
        int bytes;
        bool ok;
        uint8_t first;
    };
    // FSIZE is written less one in ten bits, so the byte after the sync holds its upper eight: 95
    // gives 0x17 and 1023 gives 0xFF.
    const Want cases[] = {{95, false, 0}, {96, true, 0x17}, {1024, true, 0xFF}, {1025, false, 0}};
    for (const Want& w : cases) {
        hdr.nFrameBytes = coreBytes + w.bytes;
        CCorePacker packer(p.packer, r.q, hdr, EncCoreExtras{}, aux);
        packer.PackFrmHeader(false);
        testing::internal::CaptureStdout();
        if (!w.ok) {
            EXPECT_THROW(packer.PackXChHeader(1), const char*) << w.bytes;
            EXPECT_EQ(testing::internal::GetCapturedStdout(),
                      "\tThe Size of the XCh stream (" + std::to_string(w.bytes) +
                          ") is out of the range (96<=nXChFSize+1<=1024).");
            continue;
        }
        const int sync = packer.PackXChHeader(1);
        EXPECT_EQ(testing::internal::GetCapturedStdout(), "");
        // The return value is the word index of the sync, so twice that is its byte position.
        EXPECT_EQ(sync * 2, coreBytes); // 16-bit stream words
        p.packer.PackLastWord();
        const std::vector<uint8_t> bytes = BytesFrom(p.Bits(hdr.nFrameBytes), size_t(8 * coreBytes), 8);
        // Sync; FSIZE (bytes - 1, 10 bits), AMODE 1, PCHS 0, SUBS 26, VQSUB 23 by hand.
        const uint8_t want[7] = {0x5A, 0x5A, 0x5A, 0x5A, w.first, 0xC4, 0x6A};
        for (int i = 0; i < 7; ++i)
            EXPECT_EQ(bytes[size_t(i)], want[i]) << w.bytes << " byte " << i;
        EXPECT_EQ(bytes[7] & 0xE0, 0xE0);
    }
}

TEST(EncPack, XChChannelPacksBehindTheCoreAndDecodesToItsReconstruction) {
    const Case k{"5 + 1 channels", 6, 2048, 16, 4, true, 0, 0, 0, 0, 1, 3000, false, 0};
    Rig rig(k, 24, 20);
    CCoreAux aux{EncAuxSettings{}};
    EncCoreHeader hdr = HeaderOf(k);
    // The stages treat all six channels as one frame, sharing one budget. Only the packing splits
    // them: five in the core, and the sixth behind it as the extension the two header fields
    // announce.
    hdr.nPrimary = 5;
    hdr.nEXT_AUDIO = 1;
    hdr.nEXT_AUDIO_ID = 0;
    Packed p(k);
    CFrame decoder;
    decoder.SetDecodeMode(DECMODE_LOSSLESS, true); // the fixed-point path the stages mirror
    for (int frame = 0; frame < 3; ++frame) {
        rig.MakeFrame(frame);
        rig.RunStages(8 * k.frameBytes - 400);
        EncCoreExtras extras;
        extras.pAdj = rig.adj.data();
        extras.pDownmix = rig.downmix.data();
        CCorePacker packer(p.packer, rig.q, hdr, extras, aux);
        ASSERT_EQ(packer.PackCore(frame), 0);
        // Works on the buffer PackCore has just filled and returns the bits of core and extension
        // together, so the limit is the whole frame.
        const int used = packer.PackXChStream(frame, 0, 1, 8 * k.frameBytes);
        EXPECT_LE(used, 8 * k.frameBytes);
        const std::vector<uint8_t> bits = p.Bits(k.frameBytes);
        for (int c = 0; c < k.channels; ++c)
            CPrmCh_ClearUnusedBands(rig.cs.f, c);
        JICReverse(rig.cs.f, k.channels);
        std::vector<uint32_t> words = packtest::Words32(bits);
        decoder.m_FrameBuffer.SetFrameWords(words.data(), int(words.size()) - 1);
        decoder.m_FrameBuffer.m_bInSync = true;
        ASSERT_EQ(decoder.DecodeCoreFrame(frame), 0);
        ASSERT_EQ(decoder.m_nXChStatus, 0) << frame;
        ASSERT_EQ(decoder.m_nOutputChannels, 6);
        // Only channel 5, the one from the extension, is compared; its data also depend on the
        // decoder having found the XCh sync behind the core.
        for (int b = 0; b < 32; ++b)
            for (int i = 0; i < rig.nL; ++i)
                ASSERT_EQ(decoder.m_PrmCh[5].m_Subband[b].nCore[4 + i],
                          rig.cs.recon[size_t((5 * 32 + b) * rig.cs.nRow + 4 + (rig.nSub - 1) * rig.nL + i)])
                    << "frame " << frame << " b " << b << " i " << i;
        UpdateADPCMHistory(rig.cs.f, 0, k.channels, 0);
    }
}

namespace {

// Channel sets of a 5.1 core (its LFE counted in set 0) and XXCh sets of the given channel
// counts and masks, every channel's speaker bit in set order.
EncXXChSettings XXChSets(const std::vector<int>& channels, const std::vector<uint32_t>& masks) {
    // Set 0 always describes the core, so the caller's sets start at index 1. chMasks lists one
    // speaker bit per channel, lowest bit first within a set: a set with mask 0x180 adds 0x80 and
    // then 0x100.
    EncXXChSettings s;
    EncXXChChSet core;
    core.nNumCh = 6;
    core.nChMask1 = 0x3F;
    core.nBitsChMask = 6;
    s.sets.push_back(core);
    for (uint32_t b = 0; b < 6; ++b)
        s.chMasks.push_back(1u << b);
    for (size_t i = 0; i < channels.size(); ++i) {
        EncXXChChSet set;
        set.nNumCh = channels[i];
        set.nChMask1 = masks[i];
        // The mask width is the position of the highest speaker bit: 0x180 needs 9 bits.
        set.nBitsChMask = std::bit_width(masks[i]);
        s.sets.push_back(set);
        for (int b = 0; b < 32; ++b)
            if ((masks[i] >> b) & 1u) s.chMasks.push_back(1u << b);
    }
    return s;
}

// The XXCh channels' coding header and subframes, as read, against the stage outputs.
void ExpectXXChChannels(const packtest::ReadFrame& f, const Rig& r, int first) {
    // The reader numbers the set's channels from 0 while the rig numbers all channels, so j and
    // first + j name the same one.
    const EncCoreFrame& cf = r.cs.f;
    for (int j = 0; j <= f.pchs; ++j) {
        const int c = first + j;
        EXPECT_EQ(f.subs[j], cf.pSubs[c]);
        EXPECT_EQ(f.vqsub[j], cf.pVqsub[c]);
        EXPECT_EQ(f.bhuff[j], r.bs.bhuff[size_t(c)]);
        for (int s = 0; s < r.nSub; ++s) {
            const packtest::ReadSubframe& sf = f.sub[size_t(s)];
            ASSERT_EQ(sf.dsync.size(), 1u);
            EXPECT_EQ(sf.dsync[0], 0xFFFFu);
            for (int b = 0; b < cf.pVqsub[c]; ++b) {
                const int at = cf.ParamAt(s, c, b);
                ASSERT_EQ(sf.pmode[j][b], cf.pPMode[at]);
                const int a = r.bs.abits[size_t(at)];
                ASSERT_EQ(sf.abits[j][b], a) << s << " " << c << " " << b;
                if (a == 0) continue;
                EXPECT_EQ(sf.scale[j][b][0], cf.pScaleIndex[2 * at]);
                const std::vector<int>& codes = sf.audio[j][b];
                ASSERT_EQ(int(codes.size()), r.nL);
                for (int n = 0; n < r.nL; ++n)
                    ASSERT_EQ(codes[size_t(n)], r.bs.index[size_t(at * r.nL + n)])
                        << s << " " << b << " " << n;
            }
        }
    }
}

} // namespace

TEST(EncPack, XXChHeaderBytesFollowTheMaskWidthAndSetCount) {
    // ceil((46 + 14n + w) / 8) + 2, worked by hand.
    struct Row {
        int n, w, bytes;
    };
    const Row rows[] = {{1, 6, 11}, {1, 9, 11},  {1, 12, 11}, {1, 13, 12},
                        {2, 6, 12}, {4, 32, 19}, {3, 20, 16}};
    // For one set and width 6 the sum is 66 bits, which is 9 bytes, plus 2 for 11. At width 13 it
    // is 73 bits, 10 bytes, for 12.
    for (const Row& row : rows)
        EXPECT_EQ(XXChHeaderBytes(row.n, row.w), row.bytes) << row.n << " " << row.w;
    EncXXChState state;
    InitXXCh(XXChSets({2}, {0x180}), state);
    EXPECT_EQ(state.nSets, 1);
    EXPECT_EQ(state.nMaskBits, 9);
    EXPECT_EQ(state.nHeaderBytes, 11);
    EXPECT_EQ(state.nCRCFlag, 1);
    // What the frame format cannot carry is refused by name.
    struct Bad {
        EncXXChSettings s;
        const char* text;
    };
    EncXXChSettings five = XXChSets({1, 1, 1, 1, 1}, {0x40, 0x80, 0x100, 0x200, 0x400});
    EncXXChSettings nine = XXChSets({9}, {0x1FF << 6});
    EncXXChSettings embedded = XXChSets({1}, {0x40});
    embedded.sets[1].nMode = kXXChModeDownmix | kXXChModeEmbedded;
    embedded.sets[1].downmixCodes = {12, 0, 0}; // 2 of the 1 + 5 * 2 + 1 = 12 codes it needs
    const Bad bad[] = {{five, "at most 4 channel sets"}, {nine, "9 channels"}, {embedded, "needs 12"}};
    for (const Bad& b : bad) {
        // Each refusal must name its own limit; the ADD_FAILURE is reached just when InitXXCh
        // accepts the settings.
        try {
            InitXXCh(b.s, state);
            ADD_FAILURE() << b.text;
        } catch (const EncSetupError& e) {
            EXPECT_NE(std::string(e.what()).find(b.text), std::string::npos) << e.what();
        }
    }
}

// Five primary channels and two more, one frame staged, with a packer whose core is the five.
struct FivePlusTwo {
    // The order of these members matters. The rig is built from k, staged runs the stages on it,
    // and the packer at the end refers to the packer in p, the rig's loop object, hdr and aux.
    // Like Rig, the object has to stay in place.
    Case k;
    Rig rig;
    bool staged;
    CCoreAux aux{EncAuxSettings{}};
    EncCoreHeader hdr;
    Packed p;
    CCorePacker packer;
    FivePlusTwo(int frameBytes, int spareBits)
        : k{"5 + 2 channels", 7, 512, 16, 4, true, 0, 0, 0, 0, 1, frameBytes, false, 0}, rig(k, 20, 16),
          staged(Stage(rig, k, spareBits)), hdr(FivePrimary(k)), p(k),
          packer(p.packer, rig.q, hdr, EncCoreExtras{}, aux) {}
    // Returns a value so that it can run inside the initialiser list, after the rig exists and
    // before the packer is built.
    static bool Stage(Rig& r, const Case& c, int spareBits) {
        r.MakeFrame(0);
        r.RunStages(8 * c.frameBytes - spareBits);
        return true;
    }
    static EncCoreHeader FivePrimary(const Case& c) {
        EncCoreHeader h = HeaderOf(c);
        h.nPrimary = 5;
        return h;
    }
};

TEST(EncPack, XXChDownmixRowsKeepOnlyCodesWithLowBits) {
    // Set 1 of two channels mixes into the six channels of set 0. Codes: row p holds the row
    // scale then one code per channel; 0x40 and 0 have no low bits and are dropped.
    EncXXChSettings s = XXChSets({2}, {0x180});
    EncXXChChSet& set = s.sets[1];
    set.nMode = kXXChModeDownmix | kXXChModeEmbedded;
    set.downmixCodes.assign(1 + 6 * 3, 0);
    set.downmixCodes[0] = 37; // scale
    // With two channels a row takes three entries, so code(3, 1) is entry 1 + 9 + 1 = 11.
    auto code = [&](int p, int j) -> int& { return set.downmixCodes[size_t(1 + p * 3 + j)]; };
    code(1, 0) = 0x45; // L into channel 0
    code(3, 0) = 0x40; // Ls: low bits 0, no bit
    code(3, 1) = 0x12; // Ls into channel 1
    code(4, 1) = 0x7F; // Rs into channel 1
    code(2, 1) = 0x01; // R into channel 1
    EncXXChState state;
    InitXXCh(s, state);
    const EncXXChDownmix& d = state.downmix[0];
    ASSERT_TRUE(d.bPresent);
    ASSERT_TRUE(d.bEmbedded);
    EXPECT_EQ(d.nScale, 37);
    ASSERT_EQ(d.masks.size(), 2u);
    EXPECT_EQ(d.masks[0], 0x2u);
    EXPECT_EQ(d.masks[1], 0x4u | 0x8u | 0x10u);

    // The header walks them low bit first: channel 0 writes 0x45; channel 1 writes 0x01, 0x12, 0x7F.
    FivePlusTwo five(2000, 400);
    Rig& rig = five.rig;
    Packed& p = five.p;
    CCorePacker& packer = five.packer;
    CCoreAux& aux = five.aux;
    packer.PackCore(0); // the books are the ones the core's packing leaves
    // The packer is given the address of the state, so state has to outlive its use below.
    packer.SetXXCh(&state);
    // Empties the buffer so the set header starts at bit 0, where the reader begins.
    p.packer.ResetBuffer();
    packer.PackChSetHeaderXXCh(0, 5, 7);
    p.packer.PackLastWord();
    const std::vector<uint8_t> bits = p.Bits(200);
    packtest::BitReader r(bits, 0);
    // Seven bits holding the size less one allow at most 128 bytes; the last part of this test
    // goes past that.
    const int size = int(r.Read(7)) + 1;
    EXPECT_EQ(r.Read(3), 1u);          // two channels
    EXPECT_EQ(r.Read(3), 0x180u >> 6); // w - 6 = 3 bits
    EXPECT_EQ(r.Read(1), 1u);
    EXPECT_EQ(r.Read(1), 1u);
    EXPECT_EQ(r.Read(6), 37u);
    EXPECT_EQ(r.Read(9), 0x2u);
    EXPECT_EQ(r.Read(9), 0x1Cu);
    EXPECT_EQ(r.Read(7), 0x45u);
    EXPECT_EQ(r.Read(7), 0x01u);
    EXPECT_EQ(r.Read(7), 0x12u);
    EXPECT_EQ(r.Read(7), 0x7Fu);
    // Coding header of 2 channels: 21 bits each, SEL 24 bits each, ADJ 2 bits per SEL below the
    // book count; byte padding; CRC of the bytes before it.
    int adj = 0;
    for (int c = 5; c < 7; ++c)
        for (int a = 0; a < 10; ++a)
            adj += rig.bs.sel[size_t(10 * c + a)] < kCoreHuffBooksPerAbits[a] ? 2 : 0;
    // Without ADJ this comes to 157 bits, 20 bytes after padding, so the size field would stand
    // for 22 with the CRC.
    const int headerBits = 7 + 3 + 3 + 1 + 1 + 6 + 2 * 9 + 4 * 7 + 2 * (21 + 24) + adj;
    EXPECT_EQ(size, (headerBits + 7) / 8 + 2);
    const std::vector<uint8_t> bytes = packtest::BytesOfBits(bits);
    const size_t crcAt = size_t((headerBits + 7) / 8);
    EXPECT_EQ(int(bytes[crcAt]) << 8 | bytes[crcAt + 1], packtest::PlainCrc16(bytes, 0, crcAt));

    // Eight channels mixing into eight targets with 32-bit masks: above 128 bytes, refused.
    const Case big{"8 channels", 8, 512, 16, 4, true, 0, 0, 0, 0, 1, 3000, false, 0};
    Rig wide(big, 20, 16);
    EncXXChState many;
    // Filled in by hand, not through InitXXCh, so that the size check of the set header is what
    // gets tested.
    many.nSets = 1;
    many.nMaskBits = 32;
    many.nHeaderBytes = XXChHeaderBytes(1, 32);
    many.channels = {8};
    many.masks = {0xFF000000u};
    many.setStart = many.setBytes = {0};
    EncXXChDownmix full;
    full.bPresent = full.bEmbedded = true;
    full.nTargets = 8;
    for (int t = 0; t < 8; ++t)
        full.targetMasks.push_back(1u << t);
    full.masks.assign(8, 0xFFu);
    // Sixty-four codes of 7 bits make 448 bits. Eight target masks of 32 bits add 256, the coding
    // header at least 8 * 45 = 360 and the leading fields 44: 1108 bits or 139 bytes, before the
    // CRC.
    full.codes.assign(64, 0x21);
    many.downmix = {full};
    Packed q(big);
    CCorePacker wider(q.packer, wide.q, HeaderOf(big), EncCoreExtras{}, aux);
    wide.MakeFrame(0);
    wide.RunStages(8 * big.frameBytes - 600);
    wider.PackCore(0);
    wider.SetXXCh(&many);
    q.packer.ResetBuffer();
    try {
        wider.PackChSetHeaderXXCh(0, 0, 8);
        ADD_FAILURE() << "a set header above 128 bytes";
    } catch (const EncSetupError& e) {
        EXPECT_NE(std::string(e.what()).find("The Size of the XXCh ChSet header ("), std::string::npos);
        EXPECT_NE(std::string(e.what()).find("(nuChSetFsizeXXCh<128)."), std::string::npos);
    }
}

// JOINX of an XXCh set is written as JOINX - first + 1 (JOINX = source channel + 1): 1 names the
// channel just before the set, 2 the set's first channel. A decoder takes 0 to the set's channel
// count, so a source below the channel before the set or the set's last channel is refused.
TEST(EncPack, XXChSetJoinxCountsFromTheChannelBeforeTheSet) {
    FivePlusTwo five(2000, 400);
    Rig& rig = five.rig;
    Packed& p = five.p;
    CCorePacker& packer = five.packer;
    packer.PackCore(0);
    EncXXChState state;
    InitXXCh(XXChSets({2}, {0x180}), state);
    packer.SetXXCh(&state);
    // JOINX of channel 6 (the set's second channel); -1: refused.
    const struct {
        int joinx;
        int field;
    } rows[] = {{6, 2}, {5, 1}, {0, 0}, {7, -1}, {4, -1}};
    // With the set starting at channel 5, JOINX 6 becomes 6 - 5 + 1 = 2 and 5 becomes 1. JOINX 4
    // would become 0, which reads as no joint coding, and 7 would name channel 6 itself as its
    // source.
    for (const auto& row : rows) {
        SCOPED_TRACE(row.joinx);
        rig.cs.joinx[5] = 0;
        rig.cs.joinx[6] = row.joinx;
        // Each row starts with an empty buffer, since a refused header may have left bits behind.
        p.packer.ResetBuffer();
        if (row.field < 0) {
            try {
                packer.PackChSetHeaderXXCh(0, 5, 7);
                ADD_FAILURE() << "JOINX outside the set";
            } catch (const EncSetupError& e) {
                EXPECT_STREQ(e.what(),
                             "XXCh_JIC is only allowed between the channel in the same channel set.");
            }
            continue;
        }
        packer.PackChSetHeaderXXCh(0, 5, 7);
        p.packer.PackLastWord();
        const std::vector<uint8_t> bits = p.Bits(64);
        packtest::BitReader r(bits, 0);
        // Skips to JOINX by field widths: 14 bits of set fields, where the mask takes 9 - 6 = 3,
        // then SUBS and VQSUB of two channels at 5 bits each.
        r.Read(7 + 3 + 3 + 1); // size, channels, mask, no down-mix
        r.Read(2 * 5 + 2 * 5); // SUBS, VQSUB
        EXPECT_EQ(r.Read(3), 0u);
        EXPECT_EQ(r.Read(3), unsigned(row.field));
    }
    rig.cs.joinx[6] = 0;
}

TEST(EncPack, XXChSetPacksBehindTheCoreAndReadsBack) {
    // 5 primary channels and one XXCh channel (the centre surround) in the core substream.
    for (int frameSize : {512, 2048}) {
        SCOPED_TRACE(frameSize);
        const Case k{"5 + 1 channels", 6, frameSize, 16, 4, true, 0, 0, 0, 0, 1, 3000, false, 0};
        Rig rig(k, 24, 20);
        CCoreAux aux{EncAuxSettings{}};
        EncCoreHeader hdr = HeaderOf(k);
        hdr.nPrimary = 5;
        hdr.nEXT_AUDIO = 1;
        hdr.nEXT_AUDIO_ID = 6;
        Packed p(k);
        EncXXChState state;
        InitXXCh(XXChSets({1}, {0x40}), state);
        ASSERT_EQ(state.nHeaderBytes, 11);
        CFrame decoder;
        decoder.SetDecodeMode(DECMODE_LOSSLESS, true);
        for (int frame = 0; frame < 3; ++frame) {
            rig.MakeFrame(frame);
            rig.RunStages(8 * k.frameBytes - 600);
            CCorePacker packer(p.packer, rig.q, hdr, EncCoreExtras{}, aux);
            ASSERT_EQ(packer.PackCore(frame), 0);
            // The extension state is set after the core is packed, once per frame, because the
            // packer itself is built anew for each frame.
            packer.SetXXCh(&state);
            const int used = packer.QuantizeandPackXXChStream(frame, 0, 8 * k.frameBytes);
            EXPECT_LE(used, 8 * k.frameBytes);
            const std::vector<uint8_t> bits = p.Bits(k.frameBytes);
            const packtest::ReadFrame core = packtest::ReadCoreFrame(bits, 0);
            ASSERT_EQ(core.pchs + 1, 5);
            EXPECT_EQ(core.extId, 6);
            // The XXCh sync stands on the next 32-bit boundary after the core: a core ending at
            // bit 1001 puts it at 1024.
            const size_t sync = (core.end + 31) / 32 * 32;
            const packtest::ReadXXCh x = packtest::ReadXXChFrame(bits, sync, core);
            EXPECT_EQ(x.headerBytes, 11);
            EXPECT_EQ(x.crcFlag, 1);
            EXPECT_EQ(x.maskBits, 7);
            ASSERT_EQ(x.sets, 1);
            EXPECT_EQ(x.coreMask, 0x3Fu);
            const packtest::ReadXXChSet& set = x.set[0];
            EXPECT_EQ(set.channels, 1);
            EXPECT_EQ(set.mask, 0x40u);
            EXPECT_EQ(set.dmixPresent, 0);
            // No down-mix: only the 7, 3, w - 6 and 1-bit fields before the coding header.
            EXPECT_EQ(set.codingHeader - set.start, size_t(7 + 3 + 1 + 1));
            EXPECT_EQ(size_t(used), x.end - 0);
            ExpectXXChChannels(set.coding, rig, 5);
            // The core part still decodes: the decoder's subbands are the stages' reconstruction.
            for (int c = 0; c < k.channels; ++c)
                CPrmCh_ClearUnusedBands(rig.cs.f, c);
            JICReverse(rig.cs.f, k.channels);
            std::vector<uint32_t> words = packtest::Words32(bits);
            decoder.m_FrameBuffer.SetFrameWords(words.data(), int(words.size()) - 1);
            decoder.m_FrameBuffer.m_bInSync = true;
            ASSERT_EQ(decoder.DecodeCoreFrame(frame), 0);
            // The first five channels are compared in the decoder; the sixth was checked above
            // through the test reader.
            for (int c = 0; c < 5; ++c)
                for (int b = 0; b < 32; ++b)
                    for (int i = 0; i < rig.nL; ++i)
                        ASSERT_EQ(
                            decoder.m_PrmCh[c].m_Subband[b].nCore[4 + i],
                            rig.cs
                                .recon[size_t((c * 32 + b) * rig.cs.nRow + 4 + (rig.nSub - 1) * rig.nL + i)]);
            UpdateADPCMHistory(rig.cs.f, 0, k.channels, 0);
        }
    }
}

TEST(EncPack, XXChInTheCoreSubstreamRefusesTwoSetsAndAnOverrun) {
    FivePlusTwo five(3000, 600);
    const Case& k = five.k;
    Packed& p = five.p;
    CCorePacker& packer = five.packer;
    EncXXChState two;
    InitXXCh(XXChSets({1, 1}, {0x80, 0x100}), two);
    packer.PackCore(0);
    packer.SetXXCh(&two);
    try {
        packer.QuantizeandPackXXChStream(0, 0, 8 * k.frameBytes);
        ADD_FAILURE() << "two XXCh sets in the core substream";
    } catch (const EncSetupError& e) {
        EXPECT_STREQ(e.what(), "For bitrates <= 1.5Mbps only one channel set is allowed in XXCh extension.");
    }
    // One set of both channels, against a budget the core alone already fills.
    EncXXChState one;
    InitXXCh(XXChSets({2}, {0x180}), one);
    // The core is packed afresh, since the refused call worked on the same buffer. Its size then
    // sets a budget that is sure to be too small.
    packer.PackCore(0);
    const int coreBits = p.packer.BitsUsed();
    packer.SetXXCh(&one);
    testing::internal::CaptureStdout();
    // 64 bits behind the core cannot hold even the XXCh header, which takes 11 bytes, or 88 bits,
    // for this set.
    EXPECT_THROW(packer.QuantizeandPackXXChStream(0, 0, coreBits + 64), const char*);
    EXPECT_NE(
        testing::internal::GetCapturedStdout().find("Bits used for core+XCh exceed the allocated bit-pool !"),
        std::string::npos);
}
