// Where the low-bit-rate encoder's bits go, and what they buy beside a peer codec:
//   lbrenc_quality CORPUS_DIR [SECONDS [ITEM]]
// Per configuration (stereo 128k, 192k and 256k from the L/R pair of Music51_48k24.wav, 5.1 at
// 256k from the whole file with its LFE, mono 64k from Speech48k24.wav), a stretch of SECONDS
// (default 20; ITEM 0-4 picks one configuration) is cut by sox, coded by the encoder library frame by frame
// and decoded by the decoder library; the same WAV goes through `opusenc --hard-cbr` and `opusdec` as child
// processes. Both decodes are aligned with the input by cross-correlation and measured by the
// project's quality tool: SNR and mean noise-to-mask ratio per channel (the LFE is coded but left
// out of the figures), ours beside the peer's and the difference. Then the encoder's average
// bits a frame by part: tones, first grids (scale factors), high grids, residual (first and
// second part of the time samples), LFE, embedded map, and the rest (chunk headers, checksum,
// padding). A design tool, built with the benchmarks, never run by the tests.
#include <unistd.h>

#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>
#include <vector>

#include "lbr/LBRENC_Instance.h"
#include "lbr/LbrDec.h"
#include "lbr/bench/LbrEncWavInput.h"
#include "quality/Quality.h"

namespace {

using Signal = std::vector<std::vector<double>>;

struct DecoderDeleter {
    void operator()(LbrDecInstance* d) const { LBRDEC_Free(&d); }
};

// The planes of a WAV as doubles of full scale 1.0.
Signal toDoubles(const PlanarWav& w) {
    Signal s(static_cast<size_t>(w.channels));
    const double scale = w.width == 3 ? 8388608.0 : 32768.0;
    for (int c = 0; c < w.channels; ++c) {
        const std::vector<uint8_t>& p = w.planes[static_cast<size_t>(c)];
        for (int64_t i = 0; i < w.samples; ++i) {
            uint32_t v = wavLittleEndian(&p[static_cast<size_t>(i * w.width)], w.width);
            if (w.width == 3 && (v & 0x800000u) != 0) v |= 0xFF000000u;
            if (w.width == 2 && (v & 0x8000u) != 0) v |= 0xFFFF0000u;
            s[static_cast<size_t>(c)].push_back(static_cast<int32_t>(v) / scale);
        }
    }
    return s;
}

// Average bits a frame by part.
struct Split {
    double tones = 0, grid1 = 0, highGrids = 0, residual1 = 0, residual2 = 0, lfe = 0, embedded = 0,
           frame = 0;
    // Per pair: the residual bits (both time-sample chunks) and the mean profile of its quantisation code.
    double pairResidual[4] = {}, pairProfile[4] = {};
    int pairs = 0;
    int64_t frames = 0;
};

// Our encode and decode of the whole of `w` (the LFE, when there is one, the fourth of six):
// the decoded signal, or an empty one when a call fails.
Signal ours(const PlanarWav& w, uint32_t bitRate, bool lfe, Split& split) {
    LbrEncInstance* raw = nullptr;
    if (LBRENC_Allocate(&raw) != 0) return {};
    std::unique_ptr<LbrEncInstance, LbrEncInstanceDeleter> e(raw);
    LbrEncParams p;
    p.channels = static_cast<uint16_t>(w.channels);
    p.sampleRate = static_cast<uint32_t>(w.rate);
    p.bitRateA = bitRate;
    p.flags = kLbrEncRateFull | kLbrEncFlagPlanar | (w.width == 3 ? kLbrEncFlag24Bit : 0u) |
              (lfe ? kLbrEncFlagLfe : 0u);
    if (LBRENC_Initialize(e.get(), &p) != 0) return {};
    LbrDecInstance* rawDecoder = nullptr;
    if (LBRDEC_Allocate(&rawDecoder) != 0) return {};
    std::unique_ptr<LbrDecInstance, DecoderDeleter> d(rawDecoder);
    LbrDecParams dp;
    dp.nVersion = 0x800;
    dp.nChannels = static_cast<uint16_t>(w.channels);
    dp.nSampleRate = static_cast<uint32_t>(w.rate);
    dp.nBitRate = bitRate;
    dp.nOptions =
        kLbrDecOptStrict | kLbrDecOpt24Bit | (lfe ? kLbrDecOptLfe : 0u) | (p.flags & kLbrEncRateMask);
    if (LBRDEC_Initialize(d.get(), &dp) != 0) return {};
    const int64_t n = p.dataLength / p.channels / static_cast<uint32_t>(w.width);
    // Four frames of silence lead, as the encoder's caller hands the window over, and eight follow
    // so that the decoder's delay is flushed.
    std::vector<std::vector<uint8_t>> planes;
    for (const std::vector<uint8_t>& plane : w.planes) {
        planes.emplace_back(static_cast<size_t>(4 * n * w.width), 0);
        planes.back().insert(planes.back().end(), plane.begin(), plane.end());
        planes.back().resize(planes.back().size() + static_cast<size_t>(8 * n * w.width), 0);
    }
    const int64_t frames = (w.samples + 4 * n) / n;
    std::vector<uint8_t> frame(p.frameSize), pcm(dp.nOutFrameBytes);
    Signal out(static_cast<size_t>(w.channels));
    for (int64_t f = 0; f < frames; ++f) {
        LbrEncInputWindow view;
        for (size_t c = 0; c < planes.size(); ++c) {
            view.data[c] = planes[c].data() + f * n * w.width;
            view.bytes[c] = static_cast<int32_t>(5 * n * w.width);
        }
        int32_t consumed = 0;
        if (LBRENC_EncodeFrame(e.get(), view, LbrEncOutput{p.frameSize, frame.data()}, nullptr, &consumed) !=
            0)
            return {};
        for (int q = 0; q < e->pairs; ++q) {
            split.grid1 += e->grid1[q].bits;
            split.highGrids += e->highGrids[q].bits;
            split.residual1 += e->residual1[q].bits;
            split.residual2 += e->residual2[q].bits;
            split.pairResidual[q] += e->residual1[q].bits + e->residual2[q].bits;
            split.pairProfile[q] += e->profile.code[q] >> 3;
        }
        split.pairs = e->pairs;
        split.tones += e->tonalPool.bits;
        split.lfe += e->lfePool.bits;
        split.embedded += e->embeddedPool.bits;
        split.frame += 8.0 * p.frameSize;
        ++split.frames;
        LbrDecBuffer fb{p.frameSize, frame.data()};
        LbrDecBuffer ob{static_cast<uint32_t>(pcm.size()), pcm.data()};
        if (LBRDEC_DecodeFrame(d.get(), &fb, &ob, nullptr) != 0) return {};
        for (int64_t i = 0; i < n; ++i)
            for (int c = 0; c < w.channels; ++c) {
                const size_t at =
                    3 * (static_cast<size_t>(i) * static_cast<size_t>(w.channels) + static_cast<size_t>(c));
                uint32_t v = pcm[at] | (pcm[at + 1] << 8) | (pcm[at + 2] << 16);
                if ((v & 0x800000u) != 0) v |= 0xFF000000u;
                out[static_cast<size_t>(c)].push_back(static_cast<int32_t>(v) / 8388608.0);
            }
    }
    return out;
}

// The peer's encode and decode of the file at the bit rate, or an empty signal.
Signal peer(const std::string& wav, uint32_t bitRate, const std::string& work) {
    const std::string opus = work + "/peer.opus", back = work + "/peer.wav";
    const std::string cmd = "opusenc --quiet --hard-cbr --bitrate " + std::to_string(bitRate / 1000) + " '" +
                            wav + "' '" + opus + "' 2>/dev/null && opusdec --quiet --rate 48000 '" + opus +
                            "' '" + back + "' 2>/dev/null";
    PlanarWav w;
    if (std::system(cmd.c_str()) != 0 || !readPlanar(back, w)) return {};
    return toDoubles(w);
}

struct Figures {
    double snr = 0, nmr = 0;
    int delay = 0;
};

// The measures of every channel of `test` against `ref`, aligned on the first channel (within
// a second past or ahead).
std::vector<Figures> measure(const Signal& ref, const Signal& test, int rate) {
    std::vector<Figures> figures;
    if (test.size() != ref.size()) return figures;
    const int delay = ktlquality::FindDelay(ref[0], test[0], rate);
    for (size_t c = 0; c < ref.size(); ++c) {
        const ktlquality::Measures m = ktlquality::Measure(ref[c], test[c], rate, delay);
        figures.push_back(Figures{m.dSNR, m.dNMRMean, delay});
    }
    return figures;
}

} // namespace

int main(int argc, char** argv) {
    if (argc < 2 || argc > 4) {
        std::fprintf(stderr, "usage: %s CORPUS_DIR [SECONDS [ITEM]]\n", argv[0]);
        return 2;
    }
    const std::string corpus = argv[1];
    const int seconds = argc >= 3 ? std::atoi(argv[2]) : 20;
    const int only = argc == 4 ? std::atoi(argv[3]) : -1;
    char tmpl[] = "/tmp/lbrenc_quality_XXXXXX";
    if (mkdtemp(tmpl) == nullptr) return 1;
    const std::string work = tmpl;
    const std::string trim = " trim 5 " + std::to_string(seconds);
    const struct {
        const char* name;
        std::string source, remix;
        uint32_t bitRate;
        bool lfe;
    } items[] = {
        {"stereo (L/R of Music51)", "Music51_48k24.wav", " remix 1 2", 128000, false},
        {"stereo (L/R of Music51)", "Music51_48k24.wav", " remix 1 2", 192000, false},
        {"stereo (L/R of Music51)", "Music51_48k24.wav", " remix 1 2", 256000, false},
        {"5.1 (Music51, LFE left out)", "Music51_48k24.wav", "", 256000, true},
        {"mono (Speech48k24)", "Speech48k24.wav", "", 64000, false},
    };
    int status = 0, index = -1;
    for (const auto& item : items) {
        if (++index != only && only >= 0) continue;
        const std::string wav = work + "/in.wav";
        const std::string cut =
            "sox -D '" + corpus + "/" + item.source + "' '" + wav + "'" + item.remix + trim;
        PlanarWav w;
        if (std::system(cut.c_str()) != 0 || !readPlanar(wav, w)) {
            std::printf("%s %u: cannot cut the stretch from %s\n", item.name, item.bitRate,
                        item.source.c_str());
            status = 1;
            continue;
        }
        const Signal ref = toDoubles(w);
        Split split;
        const Signal a = ours(w, item.bitRate, item.lfe, split);
        const Signal b = peer(wav, item.bitRate, work);
        const std::vector<Figures> fa = measure(ref, a, w.rate), fb = measure(ref, b, w.rate);
        std::printf("\n== %s at %u bit/s, %d s (delay ours %d, peer %d)\n", item.name, item.bitRate, seconds,
                    fa.empty() ? 0 : fa[0].delay, fb.empty() ? 0 : fb[0].delay);
        std::printf("channel  SNR ours  SNR peer  diff | NMR ours  NMR peer  diff (dB)\n");
        double sums[6] = {};
        int counted = 0;
        for (size_t c = 0; c < ref.size(); ++c) {
            if (item.lfe && c == 3) continue;
            const Figures x = c < fa.size() ? fa[c] : Figures{}, y = c < fb.size() ? fb[c] : Figures{};
            std::printf("%7zu %9.2f %9.2f %5.2f | %8.2f %9.2f %5.2f\n", c, x.snr, y.snr, x.snr - y.snr, x.nmr,
                        y.nmr, x.nmr - y.nmr);
            const double v[6] = {x.snr, y.snr, x.snr - y.snr, x.nmr, y.nmr, x.nmr - y.nmr};
            for (int k = 0; k < 6; ++k)
                sums[k] += v[k];
            ++counted;
        }
        if (counted > 0)
            std::printf("   mean %9.2f %9.2f %5.2f | %8.2f %9.2f %5.2f\n", sums[0] / counted,
                        sums[1] / counted, sums[2] / counted, sums[3] / counted, sums[4] / counted,
                        sums[5] / counted);
        if (split.frames > 0) {
            const double f = static_cast<double>(split.frames);
            const double used = split.tones + split.grid1 + split.highGrids + split.residual1 +
                                split.residual2 + split.lfe + split.embedded;
            std::printf(
                "bits/frame %.0f: tones %.0f, grid1 %.0f, high grids %.0f, residual %.0f + %.0f, LFE %.0f, "
                "embedded %.0f, rest %.0f (%.1f %%)\n",
                split.frame / f, split.tones / f, split.grid1 / f, split.highGrids / f, split.residual1 / f,
                split.residual2 / f, split.lfe / f, split.embedded / f, (split.frame - used) / f,
                100.0 * (split.frame - used) / split.frame);
            for (int q = 0; q < split.pairs && q < 4; ++q)
                std::printf("pair %d: residual %.0f bits/frame, profile %.2f\n", q, split.pairResidual[q] / f,
                            split.pairProfile[q] / f);
        }
        std::fflush(stdout);
    }
    std::system(("rm -rf '" + work + "'").c_str());
    return status;
}
