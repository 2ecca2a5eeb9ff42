// ktlquality <reference.wav> <test.wav> [delay]: per channel the delay of the test against the
// reference (given, or found by cross-correlation within one second), SNR, segmental SNR and the
// noise-to-mask ratio of the band-frames: worst, mean and the share above 0 dB. Exit status 0, or
// 1 with a message when a file cannot be read or the two do not match.
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "pcmfile/WaveIO.h"
#include "quality/Quality.h"

namespace {

// The channels of a WAV file as doubles of full scale 1.0; false when it cannot be read.
bool ReadWav(const char* path, std::vector<std::vector<double>>& channels, int& rate) {
    WaveIO file(0);
    if (file.openRead(path) != 0) {
        std::fprintf(stderr, "ktlquality: cannot read %s\n", path);
        return false;
    }
    const uint32_t count = file.getChannelCnt();
    rate = int(file.getSampleRate());
    channels.assign(count, {});
    std::vector<std::vector<int32_t>> block(count, std::vector<int32_t>(4096));
    std::vector<int32_t*> pointers(count);
    for (uint32_t c = 0; c < count; ++c)
        pointers[c] = block[c].data();
    for (;;) {
        uint32_t got = 0;
        const int32_t result = file.readSamples(pointers.data(), 4096, &got, 0);
        for (uint32_t c = 0; c < count; ++c)
            for (uint32_t i = 0; i < got; ++i)
                channels[c].push_back(block[c][i] / 2147483648.0);
        if (result > 0) {
            std::fprintf(stderr, "ktlquality: %s ends before its samples do\n", path);
            return false;
        }
        if (result != 0 || got == 0) break;
    }
    file.close();
    return true;
}

} // namespace

int main(int argc, char** argv) {
    if (argc < 3 || argc > 4) {
        std::fprintf(stderr, "usage: ktlquality <reference.wav> <test.wav> [delay]\n");
        return 1;
    }
    std::vector<std::vector<double>> ref, test;
    int rate = 0, testRate = 0;
    if (!ReadWav(argv[1], ref, rate) || !ReadWav(argv[2], test, testRate)) return 1;
    if (ref.size() != test.size() || rate != testRate || ref.empty()) {
        std::fprintf(stderr, "ktlquality: the files differ in channels or sample rate\n");
        return 1;
    }
    std::printf("channel delay    SNR dB  segSNR dB  NMR worst  NMR mean  share>0dB\n");
    for (size_t c = 0; c < ref.size(); ++c) {
        const int delay = argc == 4 ? std::atoi(argv[3]) : ktlquality::FindDelay(ref[c], test[c], rate);
        const ktlquality::Measures m = ktlquality::Measure(ref[c], test[c], rate, delay);
        std::printf("%7zu %6d %9.2f %10.2f %10.2f %9.2f %9.4f%%\n", c, delay, m.dSNR, m.dSegSNR, m.dNMRWorst,
                    m.dNMRMean, 100.0 * m.dShareAbove0);
    }
    return 0;
}
