// WAV files made for the job server tests: linear PCM, optionally with a broadcast-wave
// extension carrying a time reference. The sample data is left as zeros (the file is extended
// to its full length without writing it), so that long files cost no disk space.
#pragma once

#include <fcntl.h>
#include <unistd.h>

#include <cstdint>
#include <string>
#include <vector>

namespace ktltest {

struct WavSpec {
    uint16_t channels = 1;
    uint16_t bits = 16;
    uint32_t rate = 48000;
    uint64_t frames = 0;
    bool bext = false;
    uint64_t timeReference = 0; // samples, in the broadcast-wave extension
};

inline void putLe(std::vector<uint8_t>& b, uint64_t v, int bytes) {
    for (int i = 0; i < bytes; ++i)
        b.push_back(uint8_t(v >> (8 * i)));
}

// Writes the file; false when it cannot be written.
inline bool writeWav(const std::string& path, const WavSpec& s) {
    const uint64_t dataBytes = s.frames * s.channels * (s.bits / 8);
    constexpr uint32_t kBextSize = 602;
    std::vector<uint8_t> h;
    const uint64_t riffSize = 4 + (s.bext ? 8 + kBextSize : 0) + 8 + 16 + 8 + dataBytes;
    h.insert(h.end(), {'R', 'I', 'F', 'F'});
    putLe(h, riffSize, 4);
    h.insert(h.end(), {'W', 'A', 'V', 'E'});
    if (s.bext) {
        h.insert(h.end(), {'b', 'e', 'x', 't'});
        putLe(h, kBextSize, 4);
        std::vector<uint8_t> bext(kBextSize, 0);
        for (int i = 0; i < 8; ++i)
            bext[338 + i] = uint8_t(s.timeReference >> (8 * i));
        h.insert(h.end(), bext.begin(), bext.end());
    }
    h.insert(h.end(), {'f', 'm', 't', ' '});
    putLe(h, 16, 4);
    putLe(h, 1, 2); // linear PCM
    putLe(h, s.channels, 2);
    putLe(h, s.rate, 4);
    putLe(h, uint64_t(s.rate) * s.channels * (s.bits / 8), 4);
    putLe(h, s.channels * (s.bits / 8), 2);
    putLe(h, s.bits, 2);
    h.insert(h.end(), {'d', 'a', 't', 'a'});
    putLe(h, dataBytes, 4);
    const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    if (fd < 0) return false;
    bool ok = ::write(fd, h.data(), h.size()) == ssize_t(h.size()) &&
              ::ftruncate(fd, off_t(h.size() + dataBytes)) == 0;
    return ::close(fd) == 0 && ok;
}

} // namespace ktltest
