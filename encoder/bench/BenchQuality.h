// Helpers of the quality benchmarks: the speakers of the corpus's WAV files and the encoder's
// name for each, and channels measured by the quality library after the lag it finds, printed as
// table rows (per channel and over all channels) with the critical bands where the noise sits.
// The decoding helper is decoder/frontend/bench/BenchDecode.h. Benchmarks only; not in any library.
#pragma once

#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "encoder/bench/BenchEncode.h"
#include "lossless/bench/BenchCorpus.h"
#include "quality/Quality.h"

namespace qualitybench {

// WAV speaker bits the items use and the encoder's speaker of each.
struct Speaker {
    uint32_t bit;
    const char* tag;
    const char* cfg;
};
inline constexpr Speaker kSpeakers[] = {
    {0x1, "L", "KTL_CHCFG_LEFT"},        {0x2, "R", "KTL_CHCFG_RIGHT"},
    {0x4, "C", "KTL_CHCFG_CENTER"},      {0x8, "LFE", "KTL_CHCFG_LFE_1"},
    {0x10, "Ls", "KTL_CHCFG_SRRD_LEFT"}, {0x20, "Rs", "KTL_CHCFG_SRRD_RIGHT"}};

inline const Speaker* SpeakerOf(uint32_t bit) {
    for (const Speaker& s : kSpeakers)
        if (s.bit == bit) return &s;
    return nullptr;
}

// The speaker bit of each channel of a WAV file, in file order: the set bits of its mask, or the
// usual speakers of a file without one. Side surrounds count as the surrounds.
inline std::vector<uint32_t> ChannelBits(const llbench::Wav& w) {
    uint32_t mask = w.mask;
    if (mask == 0) mask = w.channels == 1 ? 0x4 : w.channels == 2 ? 0x3 : w.channels == 6 ? 0x3F : 0;
    std::vector<uint32_t> bits;
    for (uint32_t b = 1; b != 0 && bits.size() < w.channels; b <<= 1)
        if (mask & b) bits.push_back(b == 0x200 ? 0x10 : b == 0x400 ? 0x20 : b);
    return bits;
}

// The core's decoded channel order: the centre, the front pair, the surround pair, the LFE.
inline constexpr const char* kCoreOrder[] = {"C", "L", "R", "Ls", "Rs", "LFE"};

// The source's core encode at bitRate on BD into a container at path, and the decoder's channel
// of each source channel; false with a message on failure.
inline bool EncodeCoreContainer(const llbench::Wav& w, const std::vector<uint32_t>& bits, uint32_t bitRate,
                                const std::string& path, std::vector<unsigned>& slot) {
    std::ostringstream cfg;
    cfg << "BEGIN CHSETOBJ main\n";
    for (uint32_t b : bits)
        cfg << " CHANNEL " << SpeakerOf(b)->tag << " " << SpeakerOf(b)->cfg << "\n";
    cfg << " BITWIDTH = " << w.bits << "\n SAMPLERATE = " << w.rate
        << "\n BEGIN LOSSY\n  BITRATE = " << bitRate
        << "\n END LOSSY\nEND CHSETOBJ\nBEGIN PACKAGE\n main\n MEDIA_TYPE = BD\nEND PACKAGE\n";
    CEnc* h = KTLEnc_CreateEncoder(&encbench::Quiet);
    std::istringstream in(cfg.str());
    if (!encbench::Silenced(
            [&] { return KTLEnc_ParseConfigStream(h, &in) == 0 && KTLEnc_ValidateConfigStream(h) == 0; })) {
        std::fprintf(stderr, "core encoder at %u bit/s: %s\n", bitRate, KTLEnc_GetLastError(h));
        KTLEnc_DestroyEncoder(h);
        return false;
    }
    std::vector<std::string> labels;
    slot.clear();
    for (uint32_t b : bits) {
        labels.push_back(std::string("main.") + SpeakerOf(b)->tag);
        unsigned at = 0;
        for (const char* tag : kCoreOrder) {
            if (std::string(tag) == SpeakerOf(b)->tag) break;
            for (uint32_t other : bits)
                at += std::string(SpeakerOf(other)->tag) == tag;
        }
        slot.push_back(at);
    }
    return encbench::EncodeToContainer(h, w.ch, labels, path);
}

// The lag of test against ref, found by the quality library on the 2^18-sample stretch of the
// reference with the most energy (so a channel silent in places still lines up).
inline int MeasuredLag(const std::vector<double>& ref, const std::vector<double>& test, int maxLag) {
    const size_t n = std::min<size_t>(size_t(1) << 18, ref.size());
    size_t best = 0;
    double bestEnergy = -1.0;
    for (size_t at = 0; at + n <= ref.size(); at += n / 2) {
        double e = 0.0;
        for (size_t i = at; i < at + n; ++i)
            e += ref[i] * ref[i];
        if (e > bestEnergy) bestEnergy = e, best = at;
    }
    const std::vector<double> r(ref.begin() + long(best), ref.begin() + long(best + n));
    const size_t from = std::min(best, test.size()), to = std::min(best + n + size_t(maxLag), test.size());
    const std::vector<double> t(test.begin() + long(from), test.begin() + long(to));
    return ktlquality::FindDelay(r, t, maxLag);
}

struct ChannelResult {
    int lag = 0;
    ktlquality::Measures m;
};

// Every channel measured, on up to four threads.
inline std::vector<ChannelResult> MeasureChannels(const std::vector<std::vector<double>>& ref,
                                                  const std::vector<std::vector<double>>& test, unsigned rate,
                                                  int maxLag) {
    std::vector<ChannelResult> r(ref.size());
    std::atomic<size_t> next{0};
    auto work = [&] {
        for (size_t c; (c = next++) < ref.size();) {
            r[c].lag = MeasuredLag(ref[c], test[c], maxLag);
            r[c].m = ktlquality::Measure(ref[c], test[c], int(rate), r[c].lag);
        }
    };
    std::vector<std::thread> pool;
    for (size_t k = 0; k < std::min<size_t>(4, ref.size()); ++k)
        pool.emplace_back(work);
    for (auto& th : pool)
        th.join();
    return r;
}

inline std::string BandName(int b) {
    const int lo = b == 0 ? 0 : int(ktlquality::BandEdge(b - 1));
    return b == ktlquality::kBands - 1
               ? std::to_string(lo) + "+ Hz"
               : std::to_string(lo) + "-" + std::to_string(int(ktlquality::BandEdge(b))) + " Hz";
}

// Mean noise-to-mask per critical band (dB of the mean ratio over the frames).
inline std::vector<double> BandMeans(const ktlquality::Measures& m) {
    std::vector<double> sum(ktlquality::kBands, 0.0);
    const size_t frames = m.nmr.size() / ktlquality::kBands;
    for (size_t i = 0; i < frames * ktlquality::kBands; ++i)
        sum[i % ktlquality::kBands] += std::pow(10.0, m.nmr[i] / 10.0);
    for (double& s : sum)
        s = 10.0 * std::log10(std::max(s / std::max<size_t>(frames, 1), 1e-30));
    return sum;
}

struct Row {
    std::string item, coder, channel;
    uint32_t bitRate;
    std::vector<double> bands;
};

// A decode's channels together: the mean of every band-frame's noise-to-mask ratio (dB), the
// worst band-frame, the mean segmental SNR, and the band-frames above 0 dB.
struct Overall {
    double nmrMean = 0.0, worst = -1e300, segSnr = 0.0, share = 0.0;
    long frames = 0, above = 0;
};

inline Overall Combine(const std::vector<ChannelResult>& r) {
    Overall o;
    double ratioSum = 0.0;
    for (const ChannelResult& c : r) {
        const ktlquality::Measures& m = c.m;
        ratioSum += std::pow(10.0, m.dNMRMean / 10.0) * m.nBandFrames;
        o.segSnr += m.dSegSNR / double(r.size());
        o.worst = std::max(o.worst, m.dNMRWorst);
        o.frames += m.nBandFrames;
        o.above += std::lround(m.dShareAbove0 * m.nBandFrames);
    }
    if (o.frames > 0) {
        o.nmrMean = 10.0 * std::log10(ratioSum / double(o.frames));
        o.share = double(o.above) / double(o.frames);
    }
    return o;
}

// The table rows of one coder's decode: per channel, then over all channels together.
inline void PrintRows(const std::string& item, uint32_t bitRate, const std::string& coder,
                      const std::vector<uint32_t>& bits, const std::vector<ChannelResult>& r,
                      std::vector<Row>& bandRows) {
    for (size_t c = 0; c < r.size(); ++c) {
        const ktlquality::Measures& m = r[c].m;
        std::printf("| %s | %u | %s | %s | %d | %.2f | %.2f | %.2f | %.2f | %.2f%% (%ld) |\n", item.c_str(),
                    bitRate, coder.c_str(), SpeakerOf(bits[c])->tag, r[c].lag, m.dSNR, m.dSegSNR, m.dNMRMean,
                    m.dNMRWorst, 100.0 * m.dShareAbove0, std::lround(m.dShareAbove0 * m.nBandFrames));
        bandRows.push_back({item, coder, SpeakerOf(bits[c])->tag, bitRate, BandMeans(m)});
    }
    const Overall o = Combine(r);
    if (r.size() > 1 && o.frames > 0)
        std::printf("| %s | %u | %s | all | | | %.2f | **%.2f** | %.2f | %.2f%% (%ld of %ld) |\n",
                    item.c_str(), bitRate, coder.c_str(), o.segSnr, o.nmrMean, o.worst, 100.0 * o.share,
                    o.above, o.frames);
    std::fflush(stdout);
}

// The quality benchmarks' command line "NAME CORPUS_DIR": the corpus folder in dir and a new
// temporary folder /tmp/<prefix>_XXXXXX in work; false after the usage line or when the folder
// cannot be made.
inline bool CorpusAndWorkFolder(int argc, char** argv, const std::string& prefix, std::string& dir,
                                std::string& work) {
    if (argc != 2) {
        std::fprintf(stderr, "usage: %s CORPUS_DIR\n", argv[0]);
        return false;
    }
    dir = argv[1];
    std::string tmpl = "/tmp/" + prefix + "_XXXXXX";
    if (mkdtemp(tmpl.data()) == nullptr) return false;
    work = tmpl;
    return true;
}

// The samples of a WAV file at full scale 1.0, per channel.
inline std::vector<std::vector<double>> Scaled(const llbench::Wav& w) {
    std::vector<std::vector<double>> ref(w.channels);
    for (unsigned c = 0; c < w.channels; ++c)
        for (int32_t x : w.ch[c])
            ref[c].push_back(x / double(1u << (w.bits - 1)));
    return ref;
}

// The second table of a quality benchmark: per coder and channel, the three critical bands of
// highest mean noise-to-mask.
inline void PrintBandRows(const std::vector<Row>& bandRows) {
    std::printf("\nWhere the noise sits: per coder and channel, the three critical bands of highest mean "
                "noise-to-mask (dB)\n\n| item | bit/s | coder | channel | 1st | 2nd | 3rd "
                "|\n|---|---:|---|---|---|---|---|\n");
    for (const Row& r : bandRows) {
        std::vector<int> order(ktlquality::kBands);
        for (int b = 0; b < ktlquality::kBands; ++b)
            order[size_t(b)] = b;
        std::sort(order.begin(), order.end(),
                  [&](int a, int b) { return r.bands[size_t(a)] > r.bands[size_t(b)]; });
        std::printf("| %s | %u | %s | %s |", r.item.c_str(), r.bitRate, r.coder.c_str(), r.channel.c_str());
        for (int k = 0; k < 3; ++k)
            std::printf(" %s %.1f |", BandName(order[size_t(k)]).c_str(), r.bands[size_t(order[size_t(k)])]);
        std::printf("\n");
    }
}

} // namespace qualitybench
