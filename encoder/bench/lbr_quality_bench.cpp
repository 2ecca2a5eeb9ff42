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

#include "decoder/frontend/bench/BenchDecode.h"
#include "encoder/KTLEnc.h"
#include "encoder/bench/BenchEncode.h"
#include "encoder/bench/BenchQuality.h"
#include "lbr/LBRENC_RateValidation.h"
#include "lossless/bench/BenchCorpus.h"
#include "streamformat/SubStrmConv.h"

namespace {

using encbench::EncodeToContainer;
using encbench::Quiet;
using encbench::Silenced;
using namespace qualitybench;

// The bit rates (bit/s) a target's tables admit for the channel count at the sample rate.
std::vector<uint32_t> AdmittedRates(const std::string& media, unsigned channels, unsigned rate) {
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
bool EncodeLbr(const llbench::Wav& w, const std::vector<uint32_t>& bits, const std::string& media,
               uint32_t bitRate, const std::string& path, std::vector<unsigned>& slot) {
    std::ostringstream cfg;
    cfg << "BEGIN CHSETOBJ main\n";
    for (uint32_t b : bits)
        cfg << " CHANNEL " << SpeakerOf(b)->tag << " " << SpeakerOf(b)->cfg << "\n";
    cfg << " BITWIDTH = " << w.bits << "\n SAMPLERATE = " << w.rate
        << "\nEND CHSETOBJ\nBEGIN LBR\n BITRATE = " << bitRate
        << "\nEND LBR\nBEGIN PACKAGE\n main\n MEDIA_TYPE = " << media << "\nEND PACKAGE\n";
    CEnc* h = KTLEnc_CreateEncoder(&Quiet);
    std::istringstream in(cfg.str());
    if (!Silenced(
            [&] { return KTLEnc_ParseConfigStream(h, &in) == 0 && KTLEnc_ValidateConfigStream(h) == 0; })) {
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
    for (unsigned t = 0; t < bits.size(); ++t)
        slot[t] = unsigned(std::popcount(lbrMask & (lbrBit[t] - 1)));
    return EncodeToContainer(h, w.ch, labels, path);
}

// The opus encode of the file (CBR or VBR at bitRate) decoded at the source's rate, its channels
// put in the order of `bits` by their speaker masks; false when a step fails.
bool OpusRoundTrip(const std::string& wav, const std::string& work, uint32_t bitRate, bool cbr, unsigned rate,
                   const std::vector<uint32_t>& bits, std::vector<std::vector<double>>& out) {
    const std::string opus = work + "/peer.opus", dec = work + "/peer.wav";
    const std::string enc = "opusenc --quiet --bitrate " + std::to_string(bitRate / 1000.0) +
                            (cbr ? " --hard-cbr '" : " --vbr '") + wav + "' '" + opus + "' 2>/dev/null";
    const std::string back = "opusdec --quiet --no-dither --rate " + std::to_string(rate) + " '" + opus +
                             "' '" + dec + "' 2>/dev/null";
    llbench::Wav w;
    if (std::system(enc.c_str()) != 0 || std::system(back.c_str()) != 0 || !llbench::ReadWav(dec, w))
        return false;
    const std::vector<uint32_t> got = ChannelBits(w);
    out.assign(bits.size(), {});
    for (size_t t = 0; t < bits.size(); ++t) {
        const auto at = std::find(got.begin(), got.end(), bits[t]);
        if (at == got.end()) return false;
        const auto& src = w.ch[size_t(at - got.begin())];
        out[t].reserve(src.size());
        for (int32_t x : src)
            out[t].push_back(x / double(1u << (w.bits - 1)));
    }
    return true;
}

struct Item {
    const char* name;
    std::string path;
    const char* media;
};

} // namespace

int main(int argc, char** argv) {
    std::string dir, work;
    if (!CorpusAndWorkFolder(argc, argv, "ktl_lbrquality", dir, work)) return 2;
    const std::string music = dir + "/Music51_48k24.wav", pair = work + "/Music51_LR.wav";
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
        if (bits.size() != w.channels ||
            std::any_of(bits.begin(), bits.end(), [](uint32_t b) { return !SpeakerOf(b); })) {
            std::printf("| %s | | speakers not coded here | | | | | | | |\n", item.name);
            continue;
        }
        const std::vector<std::vector<double>> ref = Scaled(w);
        for (uint32_t bitRate : AdmittedRates(item.media, w.channels, w.rate)) {
            const std::string stream = work + "/lbr.ktlhd";
            std::vector<unsigned> slot;
            std::vector<std::vector<double>> dec, ours(w.channels);
            if (!EncodeLbr(w, bits, item.media, bitRate, stream, slot) ||
                !DecodeContainer(stream, w.channels, dec)) {
                std::printf("| %s | %u | ours: encode or decode failed | | | | | | | |\n", item.name,
                            bitRate);
            } else {
                for (unsigned c = 0; c < w.channels; ++c)
                    ours[c] = std::move(dec[slot[c]]);
                // The decode lags the source by a few frames of up to 8192 samples.
                PrintRows(item.name, bitRate, "ours", bits, MeasureChannels(ref, ours, w.rate, 6 * 8192),
                          bandRows);
            }
            for (bool cbr : {true, false}) {
                const std::string coder = cbr ? "opus hard-cbr" : "opus vbr";
                std::vector<std::vector<double>> peer;
                if (!OpusRoundTrip(item.path, work, bitRate, cbr, w.rate, bits, peer)) {
                    std::printf("| %s | %u | %s: missing or failed | | | | | | | |\n", item.name, bitRate,
                                coder.c_str());
                    continue;
                }
                PrintRows(item.name, bitRate, coder, bits, MeasureChannels(ref, peer, w.rate, 4800),
                          bandRows);
            }
        }
    }
    PrintBandRows(bandRows);
    std::remove((work + "/lbr.ktlhd").c_str());
    std::remove((work + "/peer.opus").c_str());
    std::remove((work + "/peer.wav").c_str());
    std::remove(pair.c_str());
    rmdir(work.c_str());
    return 0;
}
