// The core encoder's quantisation loop over many frames of two channels: sines, noise,
// transients and a music-like mixture at budgets from generous to too small, and the subbands
// the 32-band filter bank makes of sox-made signals. Each frame runs
// the analysis, scale and VQ quantisation, shaping and the loop, then checks the allocation
// limits, the allocation factor, the bands kept, the bits left against a plain count of the
// side and sample codes, and the reconstruction (history carried over frames) against a plain
// decoder.
#include <gtest/gtest.h>

#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "core/CAnalSynthQMFCore.h"
#include "core/CoreBankConfig.h"
#include "core/CoreCodeTables.h"
#include "core/internal/EncQuantLoop.h"
#include "core/internal/EncSideBits.h"
#include "core/internal/EncSubbandAnalysis.h"
#include "core/tests/EncPlainDecoder.h"
#include "core/tests/EncTestFrames.h"

namespace {

using namespace coreenc;

using namespace plain;

constexpr int kCh = 2, kBands = 32, kSub = 2, kSsc = 4, kL = 32, kSamples = kSub * kL;
constexpr int kRow = 4 + kSamples, kParams = kSub * kCh * kBands;
constexpr int kSubs = 28, kVqsub = 24, kEntropyLimit = 10, kLinearAbits = 5, kLargest = 24;

// The plain count of sample-code bits of one channel: per Huffman class the cheapest book's
// total (none when the class is empty), fixed widths above the classes, 2 ADJ bits per class
// whose SEL selects a book.
int PlainSampleBits(const std::vector<int>& abits, const std::vector<int>& index, int c, int vqsub) {
    std::vector<std::pair<int, const int*>> bands;
    for (int s = 0; s < kSub; ++s)
        for (int k = 0; k < vqsub; ++k) {
            const int at = (s * kCh + c) * kBands + k;
            if (abits[at] > 0) bands.emplace_back(abits[at], index.data() + at * kL);
        }
    return PlainClassBits(bands, kEntropyLimit, kL, true);
}

// One frame's arrays with the analysis view and the allocation view over them, the quantiser
// record, the books and the loop's state.
struct LoopRig : enctest::LoopRecords {
    enctest::CoreStore cs{kSub, kCh, kBands, kSsc};
    enctest::BookStore bs{kSub, kCh, kBands, kSsc};
    EncCoreFrame& core = cs.f;
    std::vector<float>& in = cs.in;
    std::vector<float>& scales = cs.scales;
    std::vector<float>& subPower = cs.subPower;
    std::vector<int>& tmode = cs.tmode;
    std::vector<int>& pmode = cs.pmode;
    std::vector<int>& pvq = cs.pvq;
    std::vector<int>& subs = cs.subs;
    std::vector<int>& vqsub = cs.vqsub;
    std::vector<int>& abits = bs.abits;
    std::vector<int>& index = bs.index;
    std::vector<int>& minCopy = bs.minCopy;
    std::vector<int> vq = std::vector<int>(kParams);
    float weights[64];
    const int* minTables[kCh] = {kCoreMinAbits[1], kCoreMinAbits[1]};
    EncAudioCostCache cache;

    // cached: the counts keep each band's sample-code bits until it is quantised again.
    explicit LoopRig(bool cached = false) {
        if (cached) {
            cache.Resize(kParams);
            bs.f.pAudioCache = &cache;
        }
        enctest::InitQuantRecord(io, 2048, kSsc);
        for (int c = 0; c < kCh; ++c)
            CPrmCh_Thresholds(2.0f, cs.threshold.data() + 32 * c);
        CPrmCh_ShapingWeights(48000, weights);
        bs.ShareWith(cs);
        bs.f.nAbitsLinearBits = kLinearAbits;
        bs.f.nHuffClasses = kEntropyLimit;
        bs.a.pMinTable = minTables;
        bs.a.bHuffTMode = true;
        bs.a.bHuffScales = true;
        q.pCore = &core;
        q.pAlloc = &bs.a;
        q.pIO = &io;
        q.pBooks = &sets;
        MakeCoreAllocTables(kSsc, kLargest, q.tables);
        q.pVQIndex = vq.data();
        q.nEntropyLimit = kEntropyLimit;
        side.bCRC = true;
        q.SideBits = [this](int end, int first) { return GuessSideBits(sets, bs.a, side, end, first); };
        state.fAllocFactor = InitialAllocFactor(kEntropyLimit);
    }
    float& In(int c, int k, int n) { return cs.In(c, k, n); }
    int Rec(int c, int k, int n) { return cs.Rec(c, k, n); }
};

// Subband samples of one frame: kind 0 sines, 1 noise, 2 transients, 3 a music-like mixture.
void MakeFrame(LoopRig& rig, int frame, int kind, enctest::Lcg& rng) {
    for (int c = 0; c < kCh; ++c)
        for (int k = 0; k < kBands; ++k) {
            const double fall = std::pow(0.8, k);
            for (int n = 0; n < kSamples; ++n) {
                const double t = frame * kSamples + n;
                double x = 0.0;
                if (kind == 0)
                    x = 2.0e5 * fall * std::sin(0.05 * (k + 1) * t + c);
                else if (kind == 1)
                    x = 3.0e4 * fall * rng.Next();
                else if (kind == 2)
                    x = (n % kL >= 24 && k < 12 ? 1.0e6 : 2.0e3) * fall * rng.Next();
                else
                    x = 1.5e5 * fall *
                        (std::sin(0.031 * t * (1 + k % 3)) * (0.6 + 0.4 * std::sin(0.002 * t)) +
                         0.1 * rng.Next());
                rig.In(c, k, n) = float(x);
            }
        }
}

// What a run of frames showed.
struct LoopStats {
    int frames = 0;
    int fitted = 0;        // bits left within [0, tolerance]
    int dropped = 0;       // channels whose VQ start moved down
    std::vector<int> left; // bits left per frame
};

// Runs one frame whose subbands are in rig.in through the analysis and the loop within avail
// bits and checks it (see the file's comment); plainHistory is the plain decoder's history.
void RunAndCheckFrame(LoopRig& rig, int frame, int avail, std::vector<int64_t>& plainHistory,
                      LoopStats& stats) {
    for (int c = 0; c < kCh; ++c) {
        rig.subs[c] = kSubs;
        rig.vqsub[c] = kVqsub;
    }
    std::fill(rig.subPower.begin(), rig.subPower.end(), 0.0f);
    float all = 0.0f;
    for (int c = 0; c < kCh; ++c)
        all += CPrmCh_Sigma(rig.core, kSubs, 0, c);
    rig.q.fAllPower = all;
    TMode(rig.core, 0, 32, 8);
    EncAdpcmSettings adpcm;
    adpcm.nLimit = 4;
    ADPCM(&rig.io, rig.core, rig.adpcm, adpcm);
    for (int c = 0; c < kCh; ++c) {
        for (int k = 0; k < kSubs; ++k) {
            EncBandFrame band = BandView(rig.q, c, k);
            CSB_QuantizeScales(&rig.io, band);
            if (k >= kVqsub) CSB_VQ(&rig.io, band);
        }
        CPrmCh_ShapeSigma(rig.core, rig.weights, kSubs, 0, c);
    }
    const int left = Quantize(rig.q, rig.state, kCh, 0, avail);
    ++stats.frames;
    stats.left.push_back(left);

    // Allocation limits and the bands kept.
    for (int c = 0; c < kCh; ++c) {
        ASSERT_GE(rig.vqsub[c], 10) << frame;
        stats.dropped += rig.vqsub[c] < kVqsub;
        for (int s = 0; s < kSub; ++s)
            for (int k = 0; k < rig.vqsub[c]; ++k) {
                const int a = rig.abits[(s * kCh + c) * kBands + k];
                const int minimum = rig.minCopy[(s * kCh + c) * 64 + k];
                EXPECT_LE(a, kLargest);
                if (k < 10)
                    EXPECT_GE(a, minimum) << frame << " " << k;
                else
                    EXPECT_TRUE(a == 0 || a >= minimum);
            }
    }
    EXPECT_GE(rig.state.fAllocFactor, 0.8f);
    EXPECT_LE(rig.state.fAllocFactor, 4.0f);

    // Bits left: the side bits the loop last measured minus plain counts of the ABITS codes
    // (linear) and the sample codes.
    int plainBits = 0;
    for (int c = 0; c < kCh; ++c)
        plainBits +=
            kSub * rig.vqsub[c] * kLinearAbits + PlainSampleBits(rig.abits, rig.index, c, rig.vqsub[c]);
    EXPECT_EQ(left, rig.state.nSideBits - plainBits) << frame;
    const int tolerance = all > 10000.0f ? 30 : 2000;
    // Outside [0, tolerance] only at the loop's stated exits: nothing left to drop above band
    // 10, or more left than the up-walk takes on (a tenth of the water-filling budget).
    if (left >= 0 && left <= tolerance)
        ++stats.fitted;
    else if (avail >= 16000)
        ADD_FAILURE() << "frame " << frame << " of " << avail << " bits left " << left;
    else if (left < 0)
        EXPECT_TRUE(rig.vqsub[0] == 10 || rig.vqsub[1] == 10) << frame << " " << left;
    else
        EXPECT_GE(left, int(0.1f * float(rig.state.nWaterFillTarget))) << frame;

    // Reconstruction against the plain decoder, history carried from frame to frame.
    for (int c = 0; c < kCh; ++c)
        CPrmCh_ClearUnusedBands(rig.core, c);
    for (int c = 0; c < kCh; ++c)
        for (int k = 0; k < kBands; ++k) {
            int64_t* h = plainHistory.data() + (c * kBands + k) * 4;
            std::vector<int64_t> want(kSamples, 0);
            if (k < rig.vqsub[c]) {
                std::vector<int> a(kSub), pm(kSub), pv(kSub), tm(kSub), idx;
                std::vector<float> sc(2 * kSub);
                for (int s = 0; s < kSub; ++s) {
                    const int at = (s * kCh + c) * kBands + k;
                    a[s] = rig.abits[at];
                    pm[s] = rig.pmode[at];
                    pv[s] = rig.pvq[at];
                    tm[s] = rig.tmode[at];
                    sc[2 * s] = rig.scales[2 * at];
                    sc[2 * s + 1] = rig.scales[2 * at + 1];
                    idx.insert(idx.end(), rig.index.begin() + at * kL, rig.index.begin() + (at + 1) * kL);
                }
                want = PlainDecodeBand(a, pm, pv, tm, sc, idx, h, kL);
            } else if (k < rig.subs[c]) {
                for (int s = 0; s < kSub; ++s) {
                    const int at = (s * kCh + c) * kBands + k;
                    for (int n = 0; n < kL; ++n)
                        want[s * kL + n] = PlainVQ(rig.vq[at], n, int64_t(rig.scales[2 * at]));
                }
            }
            for (int n = 0; n < kSamples; ++n)
                ASSERT_EQ(rig.Rec(c, k, n), want[n]) << frame << " ch " << c << " band " << k;
            for (int i = 0; i < 4; ++i)
                h[i] = want[kSamples - 4 + i];
        }
    UpdateADPCMHistory(rig.core, 0, kCh, 0);
}

TEST(EncLoop, FramesFitTheirBudgetsAndRebuildAsADecoderDoes) {
    // The same frames without and with the cache of sample-code bits: same results.
    LoopStats runs[2];
    for (int cached = 0; cached < 2; ++cached) {
        LoopRig rig(cached == 1);
        enctest::Lcg rng;
        rng.s = 99u;
        std::vector<int64_t> plainHistory(kCh * kBands * 4, 0);
        // A budget holds for 12 frames, as a constant bit rate does, so the factor can settle.
        const int budgets[5] = {16000, 30000, 9000, 4000, 2500};
        LoopStats& stats = runs[cached];
        for (int frame = 0; frame < 60; ++frame) {
            MakeFrame(rig, frame, (frame / 3) % 4, rng);
            RunAndCheckFrame(rig, frame, budgets[frame / 12], plainHistory, stats);
            if (HasFatalFailure()) return;
        }
        EXPECT_GT(stats.fitted, stats.frames / 3);
        EXPECT_GT(stats.dropped, 0); // the small budgets move the VQ start down
    }
    EXPECT_EQ(runs[0].left, runs[1].left);
}

TEST(EncLoop, BitsLeftStayAgainstTheBudgetWhenTheSideInformationIsMeasuredAgain) {
    // Moving the VQ start down asks for the side information again; the bits for samples are
    // then the budget minus the new side bits. With side bits held at 600 every frame's bits
    // for samples are avail - 600, however often they were measured.
    LoopRig rig;
    rig.q.SideBits = [](int, int) { return 600; };
    enctest::Lcg rng;
    rng.s = 5u;
    std::vector<int64_t> plainHistory(kCh * kBands * 4, 0);
    LoopStats stats;
    for (int frame = 0; frame < 16; ++frame) {
        MakeFrame(rig, frame, frame % 4, rng);
        const int avail = frame < 8 ? 2600 : 3400;
        RunAndCheckFrame(rig, frame, avail, plainHistory, stats);
        if (HasFatalFailure()) return;
        EXPECT_EQ(rig.state.nSideBits, avail - 600) << frame;
    }
    EXPECT_GT(stats.dropped, 0);
}

// Runs sox with the arguments (no shell); true when it exits with 0.
bool RunSox(const std::vector<std::string>& args) {
    const pid_t pid = fork();
    if (pid == 0) {
        std::vector<char*> argv;
        argv.push_back(const_cast<char*>("sox"));
        for (const std::string& a : args)
            argv.push_back(const_cast<char*>(a.c_str()));
        argv.push_back(nullptr);
        execvp("sox", argv.data());
        _exit(127);
    }
    int status = 0;
    return pid > 0 && waitpid(pid, &status, 0) == pid && WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

TEST(EncLoop, SubbandsOfTheFilterBankFromSoxSignals) {
    // Two channels at 48 kHz, 24 bits: a plucked chord over a gliding sine, and pink noise
    // with a tremolo (level swings of 100 % every 0.3 s); 1.8 s.
    char path[] = "/tmp/encloop_XXXXXX";
    const int fd = mkstemp(path);
    ASSERT_GE(fd, 0);
    close(fd);
    const std::string raw = path;
    const bool made =
        RunSox({"-D", "-V1",       "-n",      "-t",  "raw", "-r",  "48000", "-e",  "signed-integer",
                "-b", "24",        "-c",      "2",   "-L",  raw,   "synth", "1.8", "pluck",
                "C3", "pinknoise", "tremolo", "3.3", "100", "vol", "0.5"});
    std::ifstream file(raw, std::ios::binary);
    std::vector<unsigned char> bytes((std::istreambuf_iterator<char>(file)),
                                     std::istreambuf_iterator<char>());
    unlink(path);
    ASSERT_TRUE(made);
    const size_t frames = bytes.size() / 6;
    ASSERT_GT(frames, size_t(40 * 2048));
    std::vector<float> pcm[kCh];
    for (int c = 0; c < kCh; ++c)
        pcm[c].resize(frames);
    for (size_t n = 0; n < frames; ++n)
        for (int c = 0; c < kCh; ++c) {
            const unsigned char* b = &bytes[6 * n + 3 * c];
            int32_t v = int32_t(uint32_t(b[0]) << 8 | uint32_t(b[1]) << 16 | uint32_t(b[2]) << 24) >> 8;
            pcm[c][n] = float(v);
        }

    LoopRig rig(true);
    CoreBankConfig bank;
    bank.m_nCoreInputRate = 48000;
    bank.m_nNumCoreCh = kCh;
    bank.m_nSubbandRowLength = kRow;
    bank.m_pSubbandBuf = rig.in.data();
    CAnalSynthQMFCore qmf(bank);
    std::vector<int64_t> plainHistory(kCh * kBands * 4, 0);
    LoopStats stats;
    float peak = 0.0f;
    for (int frame = 0; frame < 40; ++frame) {
        for (int c = 0; c < kCh; ++c)
            bank.m_pCoreInput[0][c] = pcm[c].data() + size_t(frame) * 2048;
        qmf.AnalQMFCoreAllCh(kSamples);
        for (float x : rig.in)
            peak = std::max(peak, std::fabs(x));
        RunAndCheckFrame(rig, frame, frame < 20 ? 16000 : 9000, plainHistory, stats);
        if (HasFatalFailure()) return;
    }
    EXPECT_GT(peak, 1.0e5f); // the signals reach the subbands
    EXPECT_GT(stats.fitted, 20);
}

} // namespace
