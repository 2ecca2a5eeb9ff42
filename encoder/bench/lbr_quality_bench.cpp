// Low-bit-rate quality on the corpus beside opus, in one run.
//   lbr_quality_bench CORPUS_DIR
// Items: Music51_48k24.wav (5.1, Blu-ray), its L and R as a stereo file (Blu-ray; made by sox in
// a temporary folder), Stereo44k16.wav (HD DVD) and Speech48k24.wav (mono, Blu-ray), each at every
// bit rate the rate tables admit for its channel count and sample rate. Each is encoded by the
// encoder in this process (low bit rate only) into a container, decoded by the stream decoder,
// and measured by the quality library against the source, channel by channel after the lag the
// quality library finds; beside it, `opusenc --bitrate <the same> --hard-cbr` and its VBR
// encode, decoded by `opusdec --rate <the source's> --no-dither` to 16-bit WAV, channels matched
// to the source's by WAV speaker mask. Printed: per coder and channel the lag, SNR, segmental SNR
// and noise-to-mask (mean, worst, share of band-frames above 0 dB), a row over all channels, and
// a second table of the three critical bands of highest mean noise-to-mask per channel. A missing
// opusenc shows as a row that says so. Not part of the test suite.
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <bit>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "decoder/frontend/DecStream.h"
#include "encoder/KTLEnc.h"
#include "encoder/bench/BenchEncode.h"
#include "lbr/LBRENC_RateValidation.h"
#include "lossless/bench/BenchCorpus.h"
#include "quality/Quality.h"
#include "streamformat/SubStrmConv.h"

namespace {

using encbench::EncodeToContainer;
using encbench::Quiet;
using encbench::Silenced;

// WAV speaker bits the items use and the encoder's speaker of each.
struct Speaker {
    uint32_t bit;
    const char* tag;
    const char* cfg;
};
constexpr Speaker kSpeakers[] = {{0x1, "L", "KTL_CHCFG_LEFT"},          {0x2, "R", "KTL_CHCFG_RIGHT"},
                                 {0x4, "C", "KTL_CHCFG_CENTER"},        {0x8, "LFE", "KTL_CHCFG_LFE_1"},
                                 {0x10, "Ls", "KTL_CHCFG_SRRD_LEFT"},   {0x20, "Rs", "KTL_CHCFG_SRRD_RIGHT"}};

const Speaker* SpeakerOf(uint32_t bit)
{
    for (const Speaker& s : kSpeakers)
        if (s.bit == bit) return &s;
    return nullptr;
}

// The speaker bit of each channel of a WAV file, in file order: the set bits of its mask, or the
// usual speakers of a file without one. Side surrounds count as the surrounds.
std::vector<uint32_t> ChannelBits(const llbench::Wav& w)
{
    uint32_t mask = w.mask;
    if (mask == 0) mask = w.channels == 1 ? 0x4 : w.channels == 2 ? 0x3 : w.channels == 6 ? 0x3F : 0;
    std::vector<uint32_t> bits;
    for (uint32_t b = 1; b != 0 && bits.size() < w.channels; b <<= 1)
        if (mask & b) bits.push_back(b == 0x200 ? 0x10 : b == 0x400 ? 0x20 : b);
    return bits;
}

// The bit rates (bit/s) a target's tables admit for the channel count at the sample rate.
std::vector<uint32_t> AdmittedRates(const std::string& media, unsigned channels, unsigned rate)
{
    std::vector<uint32_t> rates;
    if (channels >= unsigned(kLbrRateRows)) return rates;
    if (media == "BD" && rate == gBluRaySampleRates[0]) {
        rates.assign(std::begin(gBluRayBitRates[channels]), std::end(gBluRayBitRates[channels]));
    } else if (media == "HD-DVD") {
        for (int i = 0; i < 5; ++i)
            if (gHDDVDSampleRates[i] == rate)
                rates.assign(std::begin(gHDDVDBitRates[channels][i]), std::end(gHDDVDBitRates[channels][i]));
    }
    rates.erase(std::remove(rates.begin(), rates.end(), 0u), rates.end());
    return rates;
}

// The source's low-bit-rate encode at bitRate for media into a container at path, and the
// decoder's channel of each source channel (its low-bit-rate mask bit's place among the
// layout's); false with a message on failure.
bool EncodeLbr(const llbench::Wav& w, const std::vector<uint32_t>& bits, const std::string& media, uint32_t bitRate,
               const std::string& path, std::vector<unsigned>& slot)
{
    std::ostringstream cfg;
    cfg << "BEGIN CHSETOBJ main\n";
    for (uint32_t b : bits) cfg << " CHANNEL " << SpeakerOf(b)->tag << " " << SpeakerOf(b)->cfg << "\n";
    cfg << " BITWIDTH = " << w.bits << "\n SAMPLERATE = " << w.rate << "\nEND CHSETOBJ\nBEGIN LBR\n BITRATE = "
        << bitRate << "\nEND LBR\nBEGIN PACKAGE\n main\n MEDIA_TYPE = " << media << "\nEND PACKAGE\n";
    CEnc* h = KTLEnc_CreateEncoder(&Quiet);
    std::istringstream in(cfg.str());
    if (!Silenced([&] { return KTLEnc_ParseConfigStream(h, &in) == 0 && KTLEnc_ValidateConfigStream(h) == 0; })) {
        std::fprintf(stderr, "encoder at %u bit/s: %s\n", bitRate, KTLEnc_GetLastError(h));
        KTLEnc_DestroyEncoder(h);
        return false;
    }
    // The encoder's inputs are found by name: its own channel order is not the file's.
    std::vector<std::string> labels;
    std::vector<unsigned> lbrBit(bits.size());
    unsigned lbrMask = 0;
    for (unsigned t = 0; t < bits.size(); ++t) {
        labels.push_back(std::string("main.") + SpeakerOf(bits[t])->tag);
        KTLGetLBRChMaskFromChMask(KTLEnc_GetDataIn(h, labels[t])->m_nChMask, lbrBit[t]);
        lbrMask |= lbrBit[t];
    }
    slot.resize(bits.size());
    for (unsigned t = 0; t < bits.size(); ++t) slot[t] = unsigned(std::popcount(lbrMask & (lbrBit[t] - 1)));
    return EncodeToContainer(h, w.ch, labels, path);
}

// The container's frames decoded by the stream decoder: per decoder channel the samples of
// every frame in order, full scale 1.0 (the decoded buffers are at the 24-bit scale).
bool DecodeLbr(const std::string& path, unsigned channels, std::vector<std::vector<double>>& out)
{
    out.assign(channels, {});
    return Silenced([&] {
        CKTLDecStream s;
        CKTLDecConfig cfg;
        if (!s.KTLDecodeInit(&cfg, path.c_str())) return false;
        while (s.KTLDecodeFrame()) {
            const CKTLDecEngine* first = s.GetFirstActiveAsset();
            const CDecLossyEngine& lossy = first != nullptr ? *first->m_pLossyEngine : s.LossyEngine();
            for (unsigned c = 0; c < channels; ++c) {
                const CBufferAudioCh& b = lossy.m_DecBuffer[c];
                for (unsigned i = 0; i < b.nNumSamples; ++i) out[c].push_back(b.pnSamples[i] / 8388608.0);
            }
        }
        return !out[0].empty();
    });
}

// The opus encode of the file (CBR or VBR at bitRate) decoded at the source's rate, its channels
// put in the order of `bits` by their speaker masks; false when a step fails.
bool OpusRoundTrip(const std::string& wav, const std::string& work, uint32_t bitRate, bool cbr, unsigned rate,
                   const std::vector<uint32_t>& bits, std::vector<std::vector<double>>& out)
{
    const std::string opus = work + "/peer.opus", dec = work + "/peer.wav";
    const std::string enc = "opusenc --quiet --bitrate " + std::to_string(bitRate / 1000.0) +
                            (cbr ? " --hard-cbr '" : " --vbr '") + wav + "' '" + opus + "' 2>/dev/null";
    const std::string back =
        "opusdec --quiet --no-dither --rate " + std::to_string(rate) + " '" + opus + "' '" + dec + "' 2>/dev/null";
    llbench::Wav w;
    if (std::system(enc.c_str()) != 0 || std::system(back.c_str()) != 0 || !llbench::ReadWav(dec, w)) return false;
    const std::vector<uint32_t> got = ChannelBits(w);
    out.assign(bits.size(), {});
    for (size_t t = 0; t < bits.size(); ++t) {
        const auto at = std::find(got.begin(), got.end(), bits[t]);
        if (at == got.end()) return false;
        const auto& src = w.ch[size_t(at - got.begin())];
        out[t].reserve(src.size());
        for (int32_t x : src) out[t].push_back(x / double(1u << (w.bits - 1)));
    }
    return true;
}

// The lag of test against ref, found by the quality library on the 2^18-sample stretch of the
// reference with the most energy (so a channel silent in places still lines up).
int MeasuredLag(const std::vector<double>& ref, const std::vector<double>& test, int maxLag)
{
    const size_t n = std::min<size_t>(size_t(1) << 18, ref.size());
    size_t best = 0;
    double bestEnergy = -1.0;
    for (size_t at = 0; at + n <= ref.size(); at += n / 2) {
        double e = 0.0;
        for (size_t i = at; i < at + n; ++i) e += ref[i] * ref[i];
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
std::vector<ChannelResult> MeasureChannels(const std::vector<std::vector<double>>& ref,
                                           const std::vector<std::vector<double>>& test, unsigned rate, int maxLag)
{
    std::vector<ChannelResult> r(ref.size());
    std::atomic<size_t> next{0};
    auto work = [&] {
        for (size_t c; (c = next++) < ref.size();) {
            r[c].lag = MeasuredLag(ref[c], test[c], maxLag);
            r[c].m = ktlquality::Measure(ref[c], test[c], int(rate), r[c].lag);
        }
    };
    std::vector<std::thread> pool;
    for (size_t k = 0; k < std::min<size_t>(4, ref.size()); ++k) pool.emplace_back(work);
    for (auto& th : pool) th.join();
    return r;
}

std::string BandName(int b)
{
    const int lo = b == 0 ? 0 : int(ktlquality::BandEdge(b - 1));
    return b == ktlquality::kBands - 1 ? std::to_string(lo) + "+ Hz"
                                       : std::to_string(lo) + "-" + std::to_string(int(ktlquality::BandEdge(b))) + " Hz";
}

// Mean noise-to-mask per critical band (dB of the mean ratio over the frames).
std::vector<double> BandMeans(const ktlquality::Measures& m)
{
    std::vector<double> sum(ktlquality::kBands, 0.0);
    const size_t frames = m.nmr.size() / ktlquality::kBands;
    for (size_t i = 0; i < frames * ktlquality::kBands; ++i) sum[i % ktlquality::kBands] += std::pow(10.0, m.nmr[i] / 10.0);
    for (double& s : sum) s = 10.0 * std::log10(std::max(s / std::max<size_t>(frames, 1), 1e-30));
    return sum;
}

struct Row {
    std::string item, coder, channel;
    uint32_t bitRate;
    std::vector<double> bands;
};

// The table rows of one coder's decode: per channel, then over all channels together.
void PrintRows(const std::string& item, uint32_t bitRate, const std::string& coder, const std::vector<uint32_t>& bits,
               const std::vector<ChannelResult>& r, std::vector<Row>& bandRows)
{
    double ratioSum = 0.0, segSum = 0.0, worst = -1e300;
    long frames = 0, above = 0;
    for (size_t c = 0; c < r.size(); ++c) {
        const ktlquality::Measures& m = r[c].m;
        std::printf("| %s | %u | %s | %s | %d | %.2f | %.2f | %.2f | %.2f | %.1f%% |\n", item.c_str(), bitRate,
                    coder.c_str(), SpeakerOf(bits[c])->tag, r[c].lag, m.dSNR, m.dSegSNR, m.dNMRMean, m.dNMRWorst,
                    100.0 * m.dShareAbove0);
        ratioSum += std::pow(10.0, m.dNMRMean / 10.0) * m.nBandFrames;
        segSum += m.dSegSNR;
        worst = std::max(worst, m.dNMRWorst);
        frames += m.nBandFrames;
        above += std::lround(m.dShareAbove0 * m.nBandFrames);
        bandRows.push_back({item, coder, SpeakerOf(bits[c])->tag, bitRate, BandMeans(m)});
    }
    if (r.size() > 1 && frames > 0)
        std::printf("| %s | %u | %s | all | | | %.2f | **%.2f** | %.2f | %.1f%% |\n", item.c_str(), bitRate,
                    coder.c_str(), segSum / double(r.size()), 10.0 * std::log10(ratioSum / double(frames)), worst,
                    100.0 * double(above) / double(frames));
    std::fflush(stdout);
}

struct Item {
    const char* name;
    std::string path;
    const char* media;
};

}  // namespace

int main(int argc, char** argv)
{
    if (argc != 2) {
        std::fprintf(stderr, "usage: %s CORPUS_DIR\n", argv[0]);
        return 2;
    }
    const std::string dir = argv[1];
    char tmpl[] = "/tmp/ktl_lbrquality_XXXXXX";
    if (mkdtemp(tmpl) == nullptr) return 1;
    const std::string work = tmpl, music = dir + "/Music51_48k24.wav", pair = work + "/Music51_LR.wav";
    const std::string remix = "sox '" + music + "' '" + pair + "' remix 1 2";
    if (std::system(remix.c_str()) != 0) {
        std::fprintf(stderr, "%s: cannot make the stereo item from %s with sox\n", argv[0], music.c_str());
        return 1;
    }
    const Item items[] = {{"Music51 5.1/48/24 BD", music, "BD"},
                          {"Music51 L+R 48/24 BD", pair, "BD"},
                          {"Stereo44k16 HD-DVD", dir + "/Stereo44k16.wav", "HD-DVD"},
                          {"Speech48k24 mono BD", dir + "/Speech48k24.wav", "BD"}};
    std::printf("| item | bit/s | coder | channel | lag | SNR dB | segSNR dB | NMR mean dB | NMR worst dB | "
                "band-frames > 0 dB |\n|---|---:|---|---|---:|---:|---:|---:|---:|---:|\n");
    std::vector<Row> bandRows;
    for (const Item& item : items) {
        llbench::Wav w;
        if (!llbench::ReadWav(item.path, w) || w.ch.empty()) {
            std::printf("| %s | | unreadable or missing | | | | | | | |\n", item.name);
            continue;
        }
        const std::vector<uint32_t> bits = ChannelBits(w);
        if (bits.size() != w.channels || std::any_of(bits.begin(), bits.end(), [](uint32_t b) { return !SpeakerOf(b); })) {
            std::printf("| %s | | speakers not coded here | | | | | | | |\n", item.name);
            continue;
        }
        std::vector<std::vector<double>> ref(w.channels);
        for (unsigned c = 0; c < w.channels; ++c)
            for (int32_t x : w.ch[c]) ref[c].push_back(x / double(1u << (w.bits - 1)));
        for (uint32_t bitRate : AdmittedRates(item.media, w.channels, w.rate)) {
            const std::string stream = work + "/lbr.ktlhd";
            std::vector<unsigned> slot;
            std::vector<std::vector<double>> dec, ours(w.channels);
            if (!EncodeLbr(w, bits, item.media, bitRate, stream, slot) || !DecodeLbr(stream, w.channels, dec)) {
                std::printf("| %s | %u | ours: encode or decode failed | | | | | | | |\n", item.name, bitRate);
            } else {
                for (unsigned c = 0; c < w.channels; ++c) ours[c] = std::move(dec[slot[c]]);
                // The decode lags the source by a few frames of up to 8192 samples.
                PrintRows(item.name, bitRate, "ours", bits, MeasureChannels(ref, ours, w.rate, 6 * 8192), bandRows);
            }
            for (bool cbr : {true, false}) {
                const std::string coder = cbr ? "opus hard-cbr" : "opus vbr";
                std::vector<std::vector<double>> peer;
                if (!OpusRoundTrip(item.path, work, bitRate, cbr, w.rate, bits, peer)) {
                    std::printf("| %s | %u | %s: missing or failed | | | | | | | |\n", item.name, bitRate, coder.c_str());
                    continue;
                }
                PrintRows(item.name, bitRate, coder, bits, MeasureChannels(ref, peer, w.rate, 4800), bandRows);
            }
        }
    }
    std::printf("\nWhere the noise sits: per coder and channel, the three critical bands of highest mean "
                "noise-to-mask (dB)\n\n| item | bit/s | coder | channel | 1st | 2nd | 3rd |\n|---|---:|---|---|---|---|---|\n");
    for (const Row& r : bandRows) {
        std::vector<int> order(ktlquality::kBands);
        for (int b = 0; b < ktlquality::kBands; ++b) order[size_t(b)] = b;
        std::sort(order.begin(), order.end(), [&](int a, int b) { return r.bands[size_t(a)] > r.bands[size_t(b)]; });
        std::printf("| %s | %u | %s | %s |", r.item.c_str(), r.bitRate, r.coder.c_str(), r.channel.c_str());
        for (int k = 0; k < 3; ++k)
            std::printf(" %s %.1f |", BandName(order[size_t(k)]).c_str(), r.bands[size_t(order[size_t(k)])]);
        std::printf("\n");
    }
    std::remove((work + "/lbr.ktlhd").c_str());
    std::remove((work + "/peer.opus").c_str());
    std::remove((work + "/peer.wav").c_str());
    std::remove(pair.c_str());
    rmdir(work.c_str());
    return 0;
}
