// Low-bit-rate encoder benchmark on the corpus: seconds of audio coded per CPU second on one
// thread, beside opusenc --hard-cbr at the same bit rate on the same WAV in the same run.
//   lbrenc_bench CORPUS_DIR
// Items: Music51_48k24.wav (5.1 with its LFE) at 256000 and 192000 bit/s, and its L and R as a
// stereo file (made by sox in /tmp, removed after) at 192000 and 96000 bit/s. Our time is the
// encoder alone (frames from PCM already in memory); opusenc's is its CPU time as a child
// process, reading and writing files. A missing opusenc shows as "-". Not part of the test suite.
#include <sys/resource.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <fstream>
#include <iterator>
#include <memory>
#include <string>
#include <vector>

#include "lbr/LBRENC_Instance.h"

namespace {

// A PCM WAV file as planar little-endian bytes, one vector per channel.
struct PlanarWav {
  int channels = 0, rate = 0, width = 0;  // width: bytes per sample
  int64_t samples = 0;                    // per channel
  std::vector<std::vector<uint8_t>> planes;
};

uint32_t littleEndian(const uint8_t* p, int n) {
  uint32_t v = 0;
  for (int i = n - 1; i >= 0; --i) v = (v << 8) | p[i];
  return v;
}

// False when the file is not a PCM WAV of 16- or 24-bit samples.
bool readPlanar(const std::string& path, PlanarWav& w) {
  std::ifstream f(path, std::ios::binary);
  const std::vector<uint8_t> d((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
  if (d.size() < 12 || std::string(d.begin(), d.begin() + 4) != "RIFF" ||
      std::string(d.begin() + 8, d.begin() + 12) != "WAVE") {
    return false;
  }
  for (size_t pos = 12; pos + 8 <= d.size();) {
    const std::string id(d.begin() + static_cast<long>(pos), d.begin() + static_cast<long>(pos) + 4);
    const size_t size = littleEndian(&d[pos + 4], 4), body = pos + 8;
    if (body + size > d.size()) return false;
    if (id == "fmt " && size >= 16) {
      w.channels = static_cast<int>(littleEndian(&d[body + 2], 2));
      w.rate = static_cast<int>(littleEndian(&d[body + 4], 4));
      w.width = static_cast<int>(littleEndian(&d[body + 14], 2)) / 8;
    } else if (id == "data" && w.channels > 0 && (w.width == 2 || w.width == 3)) {
      const size_t frame = static_cast<size_t>(w.width) * static_cast<size_t>(w.channels);
      w.samples = static_cast<int64_t>(size / frame);
      w.planes.assign(static_cast<size_t>(w.channels),
                      std::vector<uint8_t>(static_cast<size_t>(w.samples * w.width), 0));
      for (int64_t j = 0; j < w.samples; ++j) {
        for (int c = 0; c < w.channels; ++c) {
          const uint8_t* p = &d[body + static_cast<size_t>(j) * frame + static_cast<size_t>(c * w.width)];
          std::copy(p, p + w.width, &w.planes[static_cast<size_t>(c)][static_cast<size_t>(j * w.width)]);
        }
      }
      return true;
    }
    pos = body + size + (size & 1);
  }
  return false;
}

double processCpuSeconds() {
  timespec t{};
  clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &t);
  return static_cast<double>(t.tv_sec) + 1e-9 * static_cast<double>(t.tv_nsec);
}

double childCpuSeconds() {
  rusage u{};
  getrusage(RUSAGE_CHILDREN, &u);
  return static_cast<double>(u.ru_utime.tv_sec + u.ru_stime.tv_sec) +
         1e-6 * static_cast<double>(u.ru_utime.tv_usec + u.ru_stime.tv_usec);
}

struct EncoderDeleter {
  void operator()(LbrEncInstance* e) const { LBRENC_Free(&e); }
};

// Our encode of the whole file: CPU seconds, or a negative value when the set-up or a frame fails.
double encodeSeconds(const PlanarWav& w, uint32_t bitRate, bool lfe) {
  LbrEncInstance* raw = nullptr;
  if (LBRENC_Allocate(&raw) != 0) return -1.0;
  std::unique_ptr<LbrEncInstance, EncoderDeleter> e(raw);
  LbrEncParams p;
  p.channels = static_cast<uint16_t>(w.channels);
  p.sampleRate = static_cast<uint32_t>(w.rate);
  p.bitRateA = bitRate;
  p.flags = kLbrEncFlagPlanar | kLbrEncRateFull | (w.width == 3 ? kLbrEncFlag24Bit : 0u) | (lfe ? kLbrEncFlagLfe : 0u);
  if (LBRENC_Initialize(e.get(), &p) != 0) return -1.0;
  // The window holds the last five frames, newest last: four frames of silence lead the programme.
  const int64_t perFrame = p.dataLength / p.channels / static_cast<uint32_t>(w.width);
  const size_t leadBytes = static_cast<size_t>(4 * perFrame * w.width);
  std::vector<std::vector<uint8_t>> planes;
  for (const auto& plane : w.planes) {
    planes.emplace_back(leadBytes, 0);
    planes.back().insert(planes.back().end(), plane.begin(), plane.end());
  }
  std::vector<uint8_t> frame(p.frameSize);
  const int64_t frames = w.samples / perFrame;
  const double start = processCpuSeconds();
  for (int64_t f = 0; f < frames; ++f) {
    LbrEncInputWindow view;
    for (int c = 0; c < w.channels; ++c) {
      view.data[c] = planes[static_cast<size_t>(c)].data() + f * perFrame * w.width;
      view.bytes[c] = static_cast<int32_t>(5 * perFrame * w.width);
    }
    int32_t consumed = 0;
    if (LBRENC_EncodeFrame(e.get(), view, LbrEncOutput{p.frameSize, frame.data()}, nullptr, &consumed) != 0) {
      return -1.0;
    }
  }
  return processCpuSeconds() - start;
}

// opusenc's CPU seconds on the file at the bit rate, or a negative value when it fails.
double opusSeconds(const std::string& path, uint32_t bitRate) {
  const std::string out = "/tmp/lbrenc_bench_" + std::to_string(getpid()) + ".opus";
  const std::string cmd = "opusenc --quiet --hard-cbr --bitrate " + std::to_string(bitRate / 1000.0) + " '" +
                          path + "' " + out + " 2>/dev/null";
  const double before = childCpuSeconds();
  const int rc = std::system(cmd.c_str());
  const double secs = childCpuSeconds() - before;
  std::remove(out.c_str());
  return rc == 0 ? secs : -1.0;
}

std::string factor(double audioSeconds, double cpu) {
  if (cpu <= 0.0) return "-";
  char text[32];
  std::snprintf(text, sizeof text, "%.1f", audioSeconds / cpu);
  return text;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: %s CORPUS_DIR\n", argv[0]);
    return 2;
  }
  const std::string music = std::string(argv[1]) + "/Music51_48k24.wav";
  const std::string stereo = "/tmp/lbrenc_bench_" + std::to_string(getpid()) + "_stereo.wav";
  const std::string remix = "sox '" + music + "' " + stereo + " remix 1 2";
  if (std::system(remix.c_str()) != 0) {
    std::fprintf(stderr, "%s: cannot make the stereo item from %s with sox\n", argv[0], music.c_str());
    return 1;
  }
  const struct {
    const char* name;
    std::string path;
    uint32_t bitRate;
    bool lfe;
  } items[] = {
      {"Music51 (5.1/48/24)", music, 256000, true},
      {"Music51 (5.1/48/24)", music, 192000, true},
      {"Stereo (L, R of Music51)", stereo, 192000, false},
      {"Stereo (L, R of Music51)", stereo, 96000, false},
  };
  std::printf("| item | bit/s | audio s | ours: s of audio per CPU s | opusenc --hard-cbr |\n|---|---|---|---|---|\n");
  for (const auto& item : items) {
    PlanarWav w;
    if (!readPlanar(item.path, w)) {
      std::printf("| %s | %u | unreadable or missing | | |\n", item.name, item.bitRate);
      continue;
    }
    const double audio = static_cast<double>(w.samples) / w.rate;
    const double ours = encodeSeconds(w, item.bitRate, item.lfe);
    const double opus = opusSeconds(item.path, item.bitRate);
    std::printf("| %s | %u | %.1f | %s | %s |\n", item.name, item.bitRate, audio, factor(audio, ours).c_str(),
                factor(audio, opus).c_str());
    std::fflush(stdout);
  }
  std::remove(stereo.c_str());
  return 0;
}
