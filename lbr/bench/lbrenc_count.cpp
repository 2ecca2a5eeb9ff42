// Symbol statistics for the low-bit-rate code books: encodes one half of every corpus item at
// every bit rate the three delivery targets' rate tables admit for its channel count and sample
// rate, plus points only the internal target allows (half rate, 96 kHz, 8 kHz, 7.1, tones without
// scale factors), and writes how often each Huffman symbol of each table went out, in the counts
// format of lbr/tables/design_huffman.py.
//   lbrenc_count CORPUS_DIR first|second OUT_FILE
// The first halves design the books; the second halves measure them. Items made from the corpus:
// channel subsets of Music51 (stereo L R, 3.0 L R C, 4.0 L R Ls Rs, 5.0), and, by sox, a speech
// and a stereo item at the target's lower sample rates and speech at 8 kHz. Three encodes run at
// a time. A tool of the code-book design, not part of the test suite.
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cinttypes>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "lbr/LBRENC_RateValidation.h"
#include "lbr/internal/LbrHuffman.h"
#include "lbr/bench/LbrEncWavInput.h"

namespace {

struct Item {
    std::string name;
    PlanarWav wav;
    std::vector<int> channels; // taken from the file, in this order
    bool lfe = false;          // the last listed channel is an LFE
};

struct Job {
    const Item* item;
    uint32_t bitRate;
    uint32_t flags;
    const char* why;
};

// The bit rates the three targets admit for (channels, sample rate), each once, ascending.
std::vector<uint32_t> admittedRates(int channels, int rate) {
    std::set<uint32_t> rates;
    if (channels < 1 || channels >= kLbrRateRows) return {};
    for (int i = 0; i < 5; ++i)
        if (gHDDVDSampleRates[i] == static_cast<uint32_t>(rate))
            for (uint32_t r : gHDDVDBitRates[channels][i])
                rates.insert(r);
    if (gBluRaySampleRates[0] == static_cast<uint32_t>(rate))
        for (uint32_t r : gBluRayBitRates[channels])
            rates.insert(r);
    if (gBroadcastSampleRates[0] == static_cast<uint32_t>(rate))
        for (uint32_t r : gBroadcastBitRates[channels])
            rates.insert(r);
    rates.erase(0);
    return {rates.begin(), rates.end()};
}

std::vector<int> allChannels(const PlanarWav& w) {
    std::vector<int> c;
    for (int i = 0; i < w.channels; ++i)
        c.push_back(i);
    return c;
}

} // namespace

int main(int argc, char** argv) {
    if (argc != 4 || (std::string(argv[2]) != "first" && std::string(argv[2]) != "second")) {
        std::fprintf(stderr, "usage: %s CORPUS_DIR first|second OUT_FILE\n", argv[0]);
        return 2;
    }
    const std::string dir = argv[1];
    const bool second = std::string(argv[2]) == "second";
    char scratch[] = "/tmp/lbrenc_count_XXXXXX";
    if (mkdtemp(scratch) == nullptr) {
        std::perror("mkdtemp");
        return 1;
    }
    std::vector<std::string> made;
    // A file made by sox from a corpus file, in the scratch folder.
    auto soxMade = [&](const std::string& from, const std::string& name,
                       const std::string& effects) -> std::string {
        const std::string out = std::string(scratch) + "/" + name + ".wav";
        const std::string cmd = "sox '" + dir + "/" + from + "' -b 24 " + out + " " + effects;
        if (std::system(cmd.c_str()) != 0) return "";
        made.push_back(out);
        return out;
    };

    std::vector<Item> items;
    bool failed = false;
    auto add = [&](const std::string& name, const std::string& path, std::vector<int> channels, bool lfe) {
        Item item;
        item.name = name;
        if (path.empty() || !readPlanar(path, item.wav)) {
            std::fprintf(stderr, "%s: cannot read %s\n", argv[0], path.empty() ? name.c_str() : path.c_str());
            failed = true;
            return;
        }
        item.channels = channels.empty() ? allChannels(item.wav) : channels;
        item.lfe = lfe;
        items.push_back(std::move(item));
    };
    const std::string music = dir + "/Music51_48k24.wav";
    add("Music51", music, {}, true);
    add("Music51 L R", music, {0, 1}, false);
    add("Music51 L R C", music, {0, 1, 2}, false);
    add("Music51 L R Ls Rs", music, {0, 1, 4, 5}, false);
    add("Music51 L R C Ls Rs", music, {0, 1, 2, 4, 5}, false);
    for (const char* c : {"L", "R", "C", "LFE", "Ls", "Rs"})
        add(std::string("Music51.") + c, dir + "/Music51_48k24." + c + ".wav", {}, false);
    add("Music71", dir + "/Music71_48k24.wav", {}, true);
    add("Noise51", dir + "/Noise51_48k24.wav", {}, true);
    add("Silence51", dir + "/Silence51_48k24.wav", {}, true);
    add("Stereo44k16", dir + "/Stereo44k16.wav", {}, false);
    add("Stereo96k24", dir + "/Stereo96k24.wav", {}, false);
    add("Speech48k24", dir + "/Speech48k24.wav", {}, false);
    add("SpeechHuman48k24", dir + "/SpeechHuman48k24.wav", {}, false);
    for (int rate : {12000, 22050, 24000, 44100}) {
        const std::string r = std::to_string(rate);
        add("Speech at " + r, soxMade("Speech48k24.wav", "speech" + r, "rate -v " + r), {}, false);
        add("Music51 L R at " + r, soxMade("Music51_48k24.wav", "stereo" + r, "remix 1 2 rate -v " + r), {},
            false);
    }
    add("Speech at 8000", soxMade("Speech48k24.wav", "speech8000", "rate -v 8000"), {}, false);
    for (const std::string& f : made)
        std::remove(f.c_str());
    rmdir(scratch);
    if (failed) return 1;

    std::vector<Job> jobs;
    for (const Item& item : items) {
        const int channels = static_cast<int>(item.channels.size());
        // The rate tables' rows count every input channel, the LFE included.
        for (uint32_t r : admittedRates(channels, item.wav.rate))
            jobs.push_back({&item, r, item.lfe ? kLbrEncFlagLfe : 0u, "admitted"});
    }
    // Points of the internal target.
    auto find = [&](const std::string& name) {
        return &*std::find_if(items.begin(), items.end(), [&](const Item& i) { return i.name == name; });
    };
    jobs.push_back({find("Music51"), 64000, kLbrEncFlagLfe | kLbrEncRate_1_2, "half rate"});
    jobs.push_back({find("Music51"), 256000, kLbrEncFlagLfe | kLbrEncFlagEmbeddedStereo, "embedded stereo"});
    jobs.push_back({find("Music51 L R"), 96000, kLbrEncRate_1_2, "half rate"});
    jobs.push_back({find("Music71"), 384000, kLbrEncFlagLfe, "7.1"});
    jobs.push_back({find("Stereo96k24"), 128000, 0, "96 kHz"});
    jobs.push_back({find("Stereo96k24"), 192000, 0, "96 kHz"});
    jobs.push_back({find("Stereo96k24"), 256000, 0, "96 kHz"});
    jobs.push_back({find("Speech at 8000"), 16000, 0, "8 kHz"});
    jobs.push_back({find("Speech at 8000"), 24000, 0, "8 kHz"});
    // Tones without scale factors code their amplitudes with their own table.
    jobs.push_back({find("Music51"), 256000, kLbrEncFlagLfe | kLbrEncFlagToggleTonalScale, "no tonal scale"});
    jobs.push_back({find("Music51 L R"), 128000, kLbrEncFlagToggleTonalScale, "no tonal scale"});
    jobs.push_back({find("Speech48k24"), 64000, kLbrEncFlagToggleTonalScale, "no tonal scale"});
    jobs.push_back({find("Stereo44k16"), 96000, kLbrEncFlagToggleTonalScale, "no tonal scale"});

    LbrSymbolCounts total;
    std::mutex lock;
    std::atomic<size_t> next{0};
    std::atomic<bool> jobFailed{false};
    auto worker = [&] {
        auto counts = std::make_unique<LbrSymbolCounts>();
        for (size_t j; (j = next++) < jobs.size();) {
            const Job& job = jobs[j];
            const PlanarWav& w = job.item->wav;
            const int64_t half = w.samples / 2;
            *counts = LbrSymbolCounts{};
            lbrenc_SetSymbolCounter(counts.get());
            const int64_t frames = encodeStretch(w, job.item->channels, second ? half : 0,
                                                 second ? w.samples - half : half, job.bitRate, job.flags);
            lbrenc_SetSymbolCounter(nullptr);
            std::lock_guard<std::mutex> guard(lock);
            std::fprintf(stderr, "%-22s %6u bit/s %-16s %6" PRId64 " frames\n", job.item->name.c_str(),
                         job.bitRate, job.why, frames);
            if (frames < 0) {
                jobFailed = true;
                continue;
            }
            for (int t = 0; t < kLbrHuffmanTableCount; ++t)
                for (int s = 0; s < 256; ++s)
                    total.counts[t][s] += counts->counts[t][s];
        }
    };
    std::vector<std::thread> threads;
    for (int i = 0; i < 3; ++i)
        threads.emplace_back(worker);
    for (std::thread& t : threads)
        t.join();
    if (jobFailed) {
        std::fprintf(stderr, "%s: an encode failed\n", argv[0]);
        return 1;
    }

    FILE* out = std::fopen(argv[3], "w");
    if (out == nullptr) {
        std::perror(argv[3]);
        return 1;
    }
    std::fprintf(out, "# Huffman symbols written by lbrenc_count over the %s half of every corpus item\n",
                 second ? "second" : "first");
    std::fprintf(out, "# (%zu encodes). table <id> <symbol>:<count> ...; symbol = value + 1 or bucket + 1.\n",
                 jobs.size());
    for (int t = 0; t < kLbrHuffmanTableCount; ++t) {
        std::fprintf(out, "table %d", t);
        for (int s = 0; s < 256; ++s)
            if (total.counts[t][s] != 0) std::fprintf(out, " %d:%" PRIu64, s, total.counts[t][s]);
        std::fprintf(out, "\n");
    }
    return std::fclose(out) == 0 ? 0 : 1;
}
