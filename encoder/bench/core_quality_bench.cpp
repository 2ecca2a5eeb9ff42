// Core (lossy-only) quality on the corpus beside twolame, in one run.
//   core_quality_bench CORPUS_DIR
// Stereo items at 48 kHz: Stereo96k24.wav resampled by sox (rate -v 48000, 24-bit) and the L and
// R of Music51_48k24.wav, each at 256000 and 384000 bit/s: the core encoded in this process on
// media type 7 (BD) into a container and decoded by the stream decoder, beside `twolame -m s -b
// <kbit/s>` decoded by `mpg123 -e s32`. Then the 5.1 item itself at 1509750 bit/s (BD), where the
// figure that counts is the band-frames above 0 dB noise-to-mask of the main channels (the LFE,
// coded band-limited, is shown but measured against its full-band source, so its figures mean
// little). Then the 7.1 item (Music71_48k24.wav) with its second surround pair in XXCh on BD
// (1509750 and 2046000 bit/s) and in XCh on DVD-Video (1509750 bit/s), the pair's noise-to-mask
// beside the core channels'. Every decode is measured by the
// quality library against its source after the lag the library finds: per channel the lag, SNR,
// segmental SNR, noise-to-mask mean, worst and share (and count) of band-frames above 0 dB, a
// row over all channels, a line per item and rate saying which coder has the lower mean
// noise-to-mask and the lower share above 0 dB, and the critical bands where the noise sits. A
// missing peer shows as a row that says so. Not part of the test suite.
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "decoder/frontend/bench/BenchDecode.h"
#include "encoder/KTLEnc.h"
#include "encoder/bench/BenchEncode.h"
#include "encoder/bench/BenchQuality.h"
#include "encoder/bench/SevenOneConfig.h"
#include "lossless/bench/BenchCorpus.h"

namespace {

using namespace qualitybench;

// The 7.1 item's file channels (L R C LFE, a surround pair, a second surround pair) encoded at
// bitRate on BD with the second pair in a channel set of its own that mixes into nothing: XXCh
// inside the core substream up to 1536 kbit/s, in the extension substream above. The decoder's
// channel of each file channel: the core's C L R Ls Rs, the XXCh pair, then the LFE.
// With dvd, DVD-Video media at 1509.75 kbit/s: the second pair travels in XCh, folded into the
// core's surrounds (its matrix mixes each rear channel into its side's surround at -3 dB).
bool EncodeSevenOne(const llbench::Wav& w, uint32_t bitRate, const std::string& path,
                    std::vector<unsigned>& slot, bool dvd = false) {
    std::string config = encbench::SevenOneConfig(
        dvd ? "Ls = 0.0 3.0 INF\nRs = 0.0 INF 3.0\n" : encbench::kSilentRearRows, std::to_string(bitRate));
    if (dvd) config.replace(config.find("MEDIA_TYPE = BD"), 15, "MEDIA_TYPE = DVDVideo");
    std::istringstream in(config);
    CEnc* h = KTLEnc_CreateEncoder(&encbench::Quiet);
    if (!encbench::Silenced(
            [&] { return KTLEnc_ParseConfigStream(h, &in) == 0 && KTLEnc_ValidateConfigStream(h) == 0; })) {
        std::fprintf(stderr, "7.1 core encoder at %u bit/s: %s\n", bitRate, KTLEnc_GetLastError(h));
        KTLEnc_DestroyEncoder(h);
        return false;
    }
    slot = {1, 2, 0, 7, 3, 4, 5, 6};
    return encbench::EncodeToContainer(
        h, w.ch, {"main.L", "main.R", "main.C", "main.LFE", "main.Ls", "main.Rs", "back.Lsr", "back.Rsr"},
        path);
}

// twolame -m s at bitRate on the stereo WAV, decoded by mpg123 to 32-bit samples at full scale
// 1.0; false when a step fails.
bool Layer2RoundTrip(const std::string& wav, const std::string& work, uint32_t bitRate,
                     std::vector<std::vector<double>>& out) {
    const std::string mp2 = work + "/peer.mp2", dec = work + "/peer.wav";
    const std::string enc = "twolame --quiet -m s -b " + std::to_string(bitRate / 1000) + " '" + wav + "' '" +
                            mp2 + "' 2>/dev/null";
    const std::string back = "mpg123 -q -e s32 -w '" + dec + "' '" + mp2 + "' 2>/dev/null";
    llbench::Wav w;
    if (std::system(enc.c_str()) != 0 || std::system(back.c_str()) != 0 || !llbench::ReadWav(dec, w) ||
        w.channels != 2)
        return false;
    out = Scaled(w);
    return true;
}

struct Item {
    const char* name;
    std::string path;
    std::vector<uint32_t> rates;
    bool peer; // twolame codes it (stereo)
};

} // namespace

int main(int argc, char** argv) {
    std::string dir, work;
    if (!CorpusAndWorkFolder(argc, argv, "ktl_corequality", dir, work)) return 2;
    const std::string music = dir + "/Music51_48k24.wav";
    const std::string pair = work + "/Music51_LR.wav", stereo48 = work + "/Stereo96k24_48k.wav";
    const std::string make = "sox '" + music + "' '" + pair + "' remix 1 2 && sox '" + dir +
                             "/Stereo96k24.wav' -b 24 '" + stereo48 + "' rate -v 48000";
    if (std::system(make.c_str()) != 0) {
        std::fprintf(stderr, "%s: cannot make the 48 kHz stereo items with sox from %s\n", argv[0],
                     dir.c_str());
        return 1;
    }
    const Item items[] = {{"Stereo96k24 at 48 kHz", stereo48, {256000, 384000}, true},
                          {"Music51 L+R 48/24", pair, {256000, 384000}, true},
                          {"Music51 5.1/48/24", music, {1509750}, false}};
    std::printf("| item | bit/s | coder | channel | lag | SNR dB | segSNR dB | NMR mean dB | NMR worst dB | "
                "band-frames > 0 dB |\n|---|---:|---|---|---:|---:|---:|---:|---:|---:|\n");
    std::vector<Row> bandRows;
    std::vector<std::string> verdicts;
    int status = 0;
    for (const Item& item : items) {
        llbench::Wav w;
        if (!llbench::ReadWav(item.path, w) || w.ch.empty()) {
            std::printf("| %s | | unreadable or missing | | | | | | | |\n", item.name);
            status = 1;
            continue;
        }
        const std::vector<uint32_t> bits = ChannelBits(w);
        const std::vector<std::vector<double>> ref = Scaled(w);
        for (uint32_t bitRate : item.rates) {
            const std::string stream = work + "/core.ktlhd";
            std::vector<unsigned> slot;
            std::vector<std::vector<double>> dec, ours(w.channels);
            Overall mine, peer;
            bool haveMine = false, havePeer = false;
            if (!EncodeCoreContainer(w, bits, bitRate, stream, slot) ||
                !DecodeContainer(stream, w.channels, dec)) {
                std::printf("| %s | %u | ours: encode or decode failed | | | | | | | |\n", item.name,
                            bitRate);
                status = 1;
            } else {
                for (unsigned c = 0; c < w.channels; ++c)
                    ours[c] = std::move(dec[slot[c]]);
                const std::vector<ChannelResult> r = MeasureChannels(ref, ours, w.rate, 4 * 4096);
                PrintRows(item.name, bitRate, "core (BD)", bits, r, bandRows);
                // The LFE is coded band-limited: the verdict counts the main channels.
                std::vector<ChannelResult> main;
                for (size_t c = 0; c < r.size(); ++c)
                    if (bits[c] != 0x8) main.push_back(r[c]);
                mine = Combine(main);
                haveMine = true;
            }
            if (item.peer) {
                std::vector<std::vector<double>> decoded;
                if (!Layer2RoundTrip(item.path, work, bitRate, decoded)) {
                    std::printf("| %s | %u | twolame -m s: missing or failed | | | | | | | |\n", item.name,
                                bitRate);
                } else {
                    const std::vector<ChannelResult> r = MeasureChannels(ref, decoded, w.rate, 4800);
                    PrintRows(item.name, bitRate, "twolame -m s", bits, r, bandRows);
                    peer = Combine(r);
                    havePeer = true;
                }
            }
            char line[320];
            if (haveMine && havePeer)
                std::snprintf(
                    line, sizeof(line),
                    "%s at %u bit/s: mean NMR core %.2f dB vs twolame %.2f dB (%s); above 0 dB core %.2f%% "
                    "vs twolame %.2f%% (%s)",
                    item.name, bitRate, mine.nmrMean, peer.nmrMean,
                    mine.nmrMean < peer.nmrMean ? "core lower" : "core NOT lower", 100.0 * mine.share,
                    100.0 * peer.share, mine.share < peer.share ? "core lower" : "core NOT lower");
            else if (haveMine)
                std::snprintf(line, sizeof(line),
                              "%s at %u bit/s, main channels: %ld of %ld band-frames above 0 dB (%.3f%%), "
                              "worst %.2f dB",
                              item.name, bitRate, mine.above, mine.frames, 100.0 * mine.share, mine.worst);
            else
                continue;
            verdicts.push_back(line);
        }
    }
    // The 7.1 item with XXCh or XCh: the noise-to-mask of the extended pair beside the core's
    // channels.
    llbench::Wav w71;
    if (!llbench::ReadWav(dir + "/Music71_48k24.wav", w71) || w71.channels != 8) {
        std::printf("| Music71 7.1/48/24 | | unreadable or missing | | | | | | | |\n");
    } else {
        const std::vector<std::vector<double>> ref = Scaled(w71);
        // The file's second surround pair is reported as the XXCh pair (tags of the 5.1 speakers).
        const std::vector<uint32_t> bits = {0x1, 0x2, 0x4, 0x8, 0x10, 0x20, 0x10, 0x20};
        // Blu-ray (XXCh in the core substream, then in the extension substream), then DVD-Video
        // (XCh).
        const struct {
            uint32_t bitRate;
            bool dvd;
        } runs[] = {{1509750u, false}, {2046000u, false}, {1509750u, true}};
        for (const auto& run : runs) {
            const uint32_t bitRate = run.bitRate;
            const bool dvd = run.dvd;
            const std::string stream = work + (dvd ? "/core.cpt" : "/core.ktlhd");
            std::vector<unsigned> slot;
            std::vector<std::vector<double>> dec, ours(8);
            if (!EncodeSevenOne(w71, bitRate, stream, slot, dvd) || !DecodeContainer(stream, 8, dec)) {
                std::printf("| Music71 7.1/48/24 | %u | ours: encode or decode failed | | | | | | | |\n",
                            bitRate);
                status = 1;
                continue;
            }
            for (unsigned c = 0; c < 8; ++c)
                ours[c] = std::move(dec[slot[c]]);
            const std::vector<ChannelResult> r = MeasureChannels(ref, ours, w71.rate, 4 * 4096);
            const char* coder = dvd                 ? "core + XCh (DVD-Video)"
                                : bitRate > 1536000 ? "core + XXCh (ext. substream)"
                                                    : "core + XXCh (core substream)";
            PrintRows("Music71 7.1/48/24", bitRate, coder, bits, r, bandRows);
            const Overall core = Combine({r[0], r[1], r[2], r[4], r[5]}), ext = Combine({r[6], r[7]});
            char line[320];
            std::snprintf(
                line, sizeof(line),
                "Music71 at %u bit/s, %s: mean NMR core channels %.2f dB (%.3f%% above 0 dB), extended "
                "pair %.2f dB (%.3f%% above 0 dB)",
                bitRate, coder, core.nmrMean, 100.0 * core.share, ext.nmrMean, 100.0 * ext.share);
            verdicts.push_back(line);
        }
    }
    std::printf("\n");
    for (const std::string& v : verdicts)
        std::printf("%s\n", v.c_str());
    PrintBandRows(bandRows);
    for (const char* f :
         {"/core.ktlhd", "/core.cpt", "/peer.mp2", "/peer.wav", "/Music51_LR.wav", "/Stereo96k24_48k.wav"})
        std::remove((work + f).c_str());
    rmdir(work.c_str());
    return status;
}
