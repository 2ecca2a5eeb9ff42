// Helpers of the graph and job-server tests: a temporary folder, a deterministic sample
// generator, the sox command-line tool run on test-made paths, and a little-/big-endian byte
// builder.
#pragma once

#include <gtest/gtest.h>
#include <dirent.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

namespace graphtest {

// A folder under /tmp removed with its files at the end of the test.
class TempDir {
  public:
    TempDir() {
        char tmpl[] = "/tmp/graphtest_XXXXXX";
        if (mkdtemp(tmpl) != nullptr) path_ = tmpl;
    }
    ~TempDir() {
        if (path_.empty()) return;
        // The tests make plain files only, directly in the folder.
        if (DIR* d = opendir(path_.c_str())) {
            while (dirent* e = readdir(d)) {
                std::string n = e->d_name;
                if (n != "." && n != "..") unlink((path_ + "/" + n).c_str());
            }
            closedir(d);
        }
        rmdir(path_.c_str());
    }
    const std::string& path() const { return path_; }
    std::string file(const std::string& name) const { return path_ + "/" + name; }

  private:
    std::string path_;
};

// Sample value (sign-extended, `bits` wide) of channel c at frame i. Frames 0 and 1 hold the
// extremes of the range; the rest come from a fixed integer hash.
inline int32_t genSample(uint32_t c, uint64_t i, uint32_t bits) {
    const int64_t maxv = (int64_t(1) << (bits - 1)) - 1;
    const int64_t minv = -(int64_t(1) << (bits - 1));
    if (i == 0) return static_cast<int32_t>(c % 2 ? minv : maxv);
    if (i == 1) return static_cast<int32_t>(c % 2 ? maxv : minv);
    uint64_t x = (i * 0x9E3779B97F4A7C15ull) ^ (uint64_t(c + 1) * 0xC2B2AE3D27D4EB4Full);
    x ^= x >> 29;
    x *= 0xBF58476D1CE4E5B9ull;
    x ^= x >> 32;
    const uint64_t span = uint64_t(1) << bits;
    return static_cast<int32_t>(int64_t(x % span) + minv);
}

// Raw little-endian signed PCM of the generator, interleaved.
inline std::vector<uint8_t> genRaw(uint32_t channels, uint64_t frames, uint32_t bits,
                                   uint64_t firstFrame = 0) {
    std::vector<uint8_t> out;
    const uint32_t b = bits / 8;
    out.reserve(channels * frames * b);
    for (uint64_t i = 0; i < frames; ++i)
        for (uint32_t c = 0; c < channels; ++c) {
            uint32_t v = static_cast<uint32_t>(genSample(c, i + firstFrame, bits));
            for (uint32_t k = 0; k < b; ++k)
                out.push_back(uint8_t(v >> (8 * k)));
        }
    return out;
}

inline bool writeFile(const std::string& path, const std::vector<uint8_t>& bytes) {
    std::ofstream f(path, std::ios::binary);
    f.write(reinterpret_cast<const char*>(bytes.data()), std::streamsize(bytes.size()));
    return bool(f);
}

inline std::vector<uint8_t> readFile(const std::string& path) {
    std::ifstream f(path, std::ios::binary);
    return std::vector<uint8_t>(std::istreambuf_iterator<char>(f), {});
}

// Runs a program with arguments (no shell); returns its exit status or -1.
inline int runProgram(const std::vector<std::string>& args) {
    std::vector<char*> argv;
    for (const auto& a : args)
        argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    pid_t pid = fork();
    if (pid < 0) return -1;
    if (pid == 0) {
        execvp(argv[0], argv.data());
        _exit(127);
    }
    int status = 0;
    if (waitpid(pid, &status, 0) < 0) return -1;
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

// Has sox convert raw signed little-endian PCM into `out` (the type from its extension).
inline bool soxFromRaw(const std::string& raw, const std::string& out, uint32_t rate, uint32_t bits,
                       uint32_t channels) {
    return runProgram({"sox", "-D", "-V1", "-t", "raw", "-r", std::to_string(rate), "-e", "signed-integer",
                       "-b", std::to_string(bits), "-c", std::to_string(channels), "-L", raw, out}) == 0;
}

// Has sox convert a WAV/AIFF file into raw signed little-endian PCM of `bits`.
inline bool soxToRaw(const std::string& in, const std::string& raw, uint32_t bits) {
    return runProgram({"sox", "-D", "-V1", in, "-t", "raw", "-e", "signed-integer", "-b",
                       std::to_string(bits), "-L", raw}) == 0;
}

// Has sox write `type` ("wav", "aiff") into a pipe from raw samples it reads from a pipe, as a
// streaming writer does: it can neither know the length nor go back to fill it in, so the file
// keeps sox's placeholder sizes. The paths reach the shell as arguments, never as command text.
inline bool soxStreamed(const std::string& raw, const std::string& out, const std::string& type,
                        uint32_t rate, uint32_t bits, uint32_t channels) {
    const std::string cmd =
        "cat \"$1\" | sox -D -V1 -t raw -r \"$3\" -e signed-integer -b \"$4\" -c \"$5\" -L - "
        "-t \"$6\" - | cat > \"$2\"";
    return runProgram({"sh", "-c", cmd, "sh", raw, out, std::to_string(rate), std::to_string(bits),
                       std::to_string(channels), type}) == 0;
}

// Makes a WAV or AIFF file of the generator's samples through sox.
inline bool makeSoxFile(const TempDir& dir, const std::string& name, uint32_t rate, uint32_t bits,
                        uint32_t channels, uint64_t frames, uint64_t firstFrame = 0) {
    std::string raw = dir.file(name + ".raw");
    if (!writeFile(raw, genRaw(channels, frames, bits, firstFrame))) return false;
    bool ok = soxFromRaw(raw, dir.file(name), rate, bits, channels);
    unlink(raw.c_str());
    return ok;
}

// The same through sox writing into a pipe (see soxStreamed); the type comes from the name.
inline bool makeSoxStreamedFile(const TempDir& dir, const std::string& name, uint32_t rate, uint32_t bits,
                                uint32_t channels, uint64_t frames) {
    const std::string raw = dir.file(name + ".raw");
    if (!writeFile(raw, genRaw(channels, frames, bits))) return false;
    const std::string type = name.substr(name.rfind('.') + 1);
    bool ok = soxStreamed(raw, dir.file(name), type == "aif" ? "aiff" : type, rate, bits, channels);
    unlink(raw.c_str());
    return ok && !readFile(dir.file(name)).empty();
}

// Byte builder for hand-made files.
struct Bytes {
    std::vector<uint8_t> v;
    Bytes& str(const char* s) {
        while (*s)
            v.push_back(uint8_t(*s++));
        return *this;
    }
    Bytes& u8(uint32_t x) {
        v.push_back(uint8_t(x));
        return *this;
    }
    Bytes& le16(uint32_t x) { return u8(x).u8(x >> 8); }
    Bytes& le32(uint32_t x) { return u8(x).u8(x >> 8).u8(x >> 16).u8(x >> 24); }
    Bytes& be16(uint32_t x) { return u8(x >> 8).u8(x); }
    Bytes& be32(uint32_t x) { return u8(x >> 24).u8(x >> 16).u8(x >> 8).u8(x); }
    Bytes& zeros(size_t n) {
        v.insert(v.end(), n, 0);
        return *this;
    }
    Bytes& raw(const std::vector<uint8_t>& b) {
        v.insert(v.end(), b.begin(), b.end());
        return *this;
    }
    size_t size() const { return v.size(); }
};

// A "fmt " chunk of plain PCM.
inline Bytes& wavFmt(Bytes& b, uint32_t channels, uint32_t rate, uint32_t bits,
                     uint32_t blockAlign = 0xFFFFFFFF, uint32_t tag = 1) {
    if (blockAlign == 0xFFFFFFFF) blockAlign = channels * (bits / 8);
    return b.str("fmt ")
        .le32(16)
        .le16(tag)
        .le16(channels)
        .le32(rate)
        .le32(rate * blockAlign)
        .le16(blockAlign)
        .le16(bits);
}

// The 16-byte sub-format of an extensible "fmt " chunk for a format code (1 linear PCM, 3 float,
// 6 A-law, 7 mu-law), in file byte order.
inline Bytes& wavSubFormat(Bytes& b, uint32_t code) {
    b.le32(code).le16(0).le16(0x10);
    for (uint32_t x : {0x80u, 0x00u, 0x00u, 0xAAu, 0x00u, 0x38u, 0x9Bu, 0x71u})
        b.u8(x);
    return b;
}

// Patches the RIFF/FORM size at offset 4 (little- or big-endian) to the file length - 8.
inline void patchRiffSize(Bytes& b) {
    uint32_t s = uint32_t(b.size() - 8);
    b.v[4] = uint8_t(s);
    b.v[5] = uint8_t(s >> 8);
    b.v[6] = uint8_t(s >> 16);
    b.v[7] = uint8_t(s >> 24);
}
inline void patchFormSize(Bytes& b) {
    uint32_t s = uint32_t(b.size() - 8);
    b.v[4] = uint8_t(s >> 24);
    b.v[5] = uint8_t(s >> 16);
    b.v[6] = uint8_t(s >> 8);
    b.v[7] = uint8_t(s);
}

// The 80-bit encoding of a rate of the AIFF table.
inline Bytes& aiffRate(Bytes& b, uint32_t rate) {
    // 2^e <= rate < 2^(e+1); mantissa = rate << (63 - e), exponent = 16383 + e.
    int e = 31;
    while (e > 0 && !(rate & (1u << e)))
        --e;
    b.be16(16383 + e);
    uint64_t m = uint64_t(rate) << (63 - e);
    b.be32(uint32_t(m >> 32)).be32(uint32_t(m));
    return b;
}

} // namespace graphtest
