// Statistics of the core encoder's own output, from which the core's code tables are designed.
//   core_book_stats CORPUS_DIR OUT_DIR first|second
// Encodes one half (the first or the second) of every corpus item through the core encoder on
// media type 7 with the statistics hook installed, and writes to OUT_DIR:
//   lists_<half>.txt  per book set and coding unit (a channel of a frame; a channel of a
//                     subframe for joint scales) the counts of the symbols the set codes, one
//                     line per distinct histogram: "<set> <units> <symbol>:<count> ...";
//                     the sets are named as the book sets of core/tables/design_codes.py
//                     (BitAlloc, Scale, Level3 .. Level129);
//   lpc_<half>.txt    predictors of bands with at least 2 dB of prediction gain, one per line:
//                     the 4 coefficients, then the autocorrelation R1..R4 divided by R0;
//   hif_<half>.txt    high-frequency vectors divided by their scale (silent ones left out): a
//                     count n, then n values.
// Vectors are thinned evenly to at most 40000 predictors and 150000 high-frequency vectors.
// Items and rates: the 5.1 items (Music71 as its front, centre, LFE and side channels) at
// 1509750 bit/s; at 256000 and 384000 bit/s the stereo and mono items: the 96 and 192 kHz ones
// resampled to 48 kHz by sox, Music51's L and R, Music71's back pair.
// A table-design tool: not part of the test suite.
#include <unistd.h>

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <string>
#include <vector>

#include "core/EncStatsHook.h"
#include "encoder/bench/BenchQuality.h"
#include "lossless/bench/BenchCorpus.h"

namespace {

// Book set names by ABITS class 1..10 (levels of the class's quantiser).
const char* const kLevelSets[10] = {"Level3",  "Level5",  "Level7",  "Level9",  "Level13",
                                    "Level17", "Level25", "Level33", "Level65", "Level129"};

class Collector : public coreenc::EncStatsHook {
  public:
    std::map<std::string, long> lists; // histogram line -> units
    std::vector<std::string> lpc, hif;

    void BeginCoreFrame() override { Flush(); }
    void Symbol(coreenc::EncStatsSet set, int channel, int subframe, int abits, int symbol) override {
        std::string name;
        int unit = channel;
        switch (set) {
        case coreenc::EncStatsSet::kAbits:
            name = "BitAlloc";
            break;
        case coreenc::EncStatsSet::kScales:
            name = "Scale";
            break;
        case coreenc::EncStatsSet::kJointScales:
            name = "Scale";
            unit = 1000 * (subframe + 1) + channel;
            break;
        case coreenc::EncStatsSet::kSamples:
            name = kLevelSets[abits - 1];
            break;
        }
        ++m_frame[{name, unit}][symbol];
    }
    void Predictor(const double R[5], const float coef[4]) override {
        if (!(R[0] > 0.0)) return;
        double e = 1.0;
        for (int k = 0; k < 4; ++k)
            e -= coef[k] * R[k + 1] / R[0];
        if (!(e > 0.0) || -10.0 * std::log10(e) < 2.0) return;
        char line[200];
        std::snprintf(line, sizeof(line), "%.5f %.5f %.5f %.5f %.6f %.6f %.6f %.6f", coef[0], coef[1],
                      coef[2], coef[3], R[1] / R[0], R[2] / R[0], R[3] / R[0], R[4] / R[0]);
        lpc.push_back(line);
    }
    void HighFreqVector(const float* v, int n) override {
        bool silent = true; // a silent band matches the zero vector whatever the codebook
        for (int i = 0; i < n; ++i)
            silent = silent && v[i] == 0.0f;
        if (silent) return;
        std::string line = std::to_string(n);
        char value[32];
        for (int i = 0; i < n; ++i) {
            std::snprintf(value, sizeof(value), " %.3f", v[i]);
            line += value;
        }
        hif.push_back(line);
    }
    void Flush() {
        for (const auto& [key, hist] : m_frame) {
            std::string line = key.first;
            char item[48];
            for (const auto& [symbol, count] : hist) {
                std::snprintf(item, sizeof(item), " %d:%ld", symbol, count);
                line += item;
            }
            ++lists[line];
        }
        m_frame.clear();
    }

  private:
    std::map<std::pair<std::string, int>, std::map<int, long>> m_frame;
};

// The most vectors each list keeps (thinned evenly over the encodes).
const size_t kMostLpc = 40000;
const size_t kMostHif = 150000;

bool WriteThinned(const std::string& path, const std::vector<std::string>& lines, size_t most) {
    FILE* f = std::fopen(path.c_str(), "w");
    if (f == nullptr) return false;
    const size_t step = (lines.size() + most - 1) / most;
    for (size_t i = 0; i < lines.size(); i += std::max<size_t>(step, 1))
        std::fprintf(f, "%s\n", lines[i].c_str());
    return std::fclose(f) == 0;
}

} // namespace

int main(int argc, char** argv) {
    if (argc != 4 || (std::string(argv[3]) != "first" && std::string(argv[3]) != "second")) {
        std::fprintf(stderr, "usage: %s CORPUS_DIR OUT_DIR first|second\n", argv[0]);
        return 2;
    }
    const std::string dir = argv[1], out = argv[2], half = argv[3];
    std::string tmpl = "/tmp/ktl_bookstats_XXXXXX";
    if (mkdtemp(tmpl.data()) == nullptr) return 1;
    const std::string work = tmpl;
    const std::string make =
        "sox '" + dir + "/Music51_48k24.wav' '" + work + "/Music51_LR.wav' remix 1 2 && sox '" + dir +
        "/Stereo96k24.wav' -b 24 '" + work + "/Stereo96k24_48k.wav' rate -v 48000 && sox '" + dir +
        "/Stereo192k24.wav' -b 24 '" + work + "/Stereo192k24_48k.wav' rate -v 48000 && sox '" + dir +
        "/Music71_48k24.wav' '" + work + "/Music71_51.wav' remix 1 2 3 4 7 8 && sox '" + dir +
        "/Music71_48k24.wav' '" + work + "/Music71_back.wav' remix 5 6";
    if (std::system(make.c_str()) != 0) {
        std::fprintf(stderr, "%s: cannot make the 48 kHz stereo items with sox from %s\n", argv[0],
                     dir.c_str());
        return 1;
    }
    struct Item {
        std::string path;
        std::vector<uint32_t> rates;
    };
    const std::vector<uint32_t> low = {256000, 384000};
    const Item items[] = {{dir + "/Music51_48k24.wav", {1509750}},   {dir + "/Noise51_48k24.wav", {1509750}},
                          {dir + "/Silence51_48k24.wav", {1509750}}, {work + "/Music71_51.wav", {1509750}},
                          {work + "/Music71_back.wav", low},         {work + "/Music51_LR.wav", low},
                          {work + "/Stereo96k24_48k.wav", low},      {work + "/Stereo192k24_48k.wav", low},
                          {dir + "/Stereo44k16.wav", low},           {dir + "/Speech48k24.wav", low},
                          {dir + "/SpeechHuman48k24.wav", low}};
    Collector hook;
    int status = 0;
    for (const Item& item : items) {
        llbench::Wav w;
        if (!llbench::ReadWav(item.path, w) || w.ch.empty()) {
            std::fprintf(stderr, "%s: unreadable or missing\n", item.path.c_str());
            status = 1;
            continue;
        }
        const size_t n = w.ch[0].size(), mid = n / 2;
        for (auto& c : w.ch)
            c = half == "first" ? std::vector<int32_t>(c.begin(), c.begin() + long(mid))
                                : std::vector<int32_t>(c.begin() + long(mid), c.end());
        const std::vector<uint32_t> bits = qualitybench::ChannelBits(w);
        for (uint32_t rate : item.rates) {
            std::vector<unsigned> slot;
            coreenc::SetEncStatsHook(&hook);
            const bool ok = encbench::Silenced(
                [&] { return qualitybench::EncodeCoreContainer(w, bits, rate, work + "/core.ktlhd", slot); });
            hook.Flush();
            coreenc::SetEncStatsHook(nullptr);
            std::fprintf(stderr, "%s at %u bit/s: %s\n", item.path.c_str(), rate, ok ? "encoded" : "FAILED");
            status |= ok ? 0 : 1;
        }
    }
    FILE* f = std::fopen((out + "/lists_" + half + ".txt").c_str(), "w");
    if (f == nullptr) return 1;
    std::fprintf(f, "# <set> <units> <symbol>:<count> ... (core_book_stats, %s halves)\n", half.c_str());
    for (const auto& [line, units] : hook.lists) {
        const size_t space = line.find(' ');
        std::fprintf(f, "%s %ld%s\n", line.substr(0, space).c_str(), units,
                     space == std::string::npos ? "" : line.substr(space).c_str());
    }
    std::fclose(f);
    if (!WriteThinned(out + "/lpc_" + half + ".txt", hook.lpc, kMostLpc) ||
        !WriteThinned(out + "/hif_" + half + ".txt", hook.hif, kMostHif))
        status = 1;
    std::fprintf(stderr, "%zu distinct histograms, %zu predictors, %zu high-frequency vectors\n",
                 hook.lists.size(), hook.lpc.size(), hook.hif.size());
    for (const char* name : {"/core.ktlhd", "/Music51_LR.wav", "/Stereo96k24_48k.wav",
                             "/Stereo192k24_48k.wav", "/Music71_51.wav", "/Music71_back.wav"})
        std::remove((work + name).c_str());
    rmdir(work.c_str());
    return status;
}
