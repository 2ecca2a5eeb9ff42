// Core streams of the core test writer for the conversion tests: header-only core frames with
// filler behind their header, HD cores of 2,012 bytes, and the file helpers that read outputs.
#pragma once

#include <cstdio>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "streamformat/KTLHDFile.h"
#include "testsupport/CoreFrameWriter.h"
#include "testsupport/stream_maker.h"

namespace streammaker {

// One core frame of `bytes` bytes from header fields h (FSIZE set here), filler behind its header.
inline Bytes CoreFrameWith(coretest::HeaderFields h, unsigned bytes, unsigned seed) {
    h.fsize = int(bytes) - 1;
    const std::vector<uint32_t> words = coretest::HeaderFrame(h);
    Bytes one(bytes);
    for (size_t i = 0; i < one.size(); ++i)
        one[i] = uint8_t(words[i / 4] >> (24 - 8 * (i % 4)));
    for (size_t i = 16; i < one.size(); ++i)
        one[i] = Filler(unsigned(i), seed);
    return one;
}

// One header-only core frame of `bytes` bytes, 512 samples at 48 kHz.
inline Bytes CoreFrameOf(unsigned bytes, unsigned seed) {
    return CoreFrameWith({}, bytes, seed);
}

inline std::vector<Bytes> Cores(const std::vector<unsigned>& sizes) {
    std::vector<Bytes> out;
    for (size_t k = 0; k < sizes.size(); ++k)
        out.push_back(CoreFrameOf(sizes[k], unsigned(k + 1)));
    return out;
}

// A 5-channel HD core frame of 2,012 bytes: after the sync, FC 3C 7D B2 (FTYPE 1, SHORT 31,
// CPF 0, NBLKS 15, FSIZE 2011, AMODE 9).
inline Bytes HDCoreFrame(unsigned seed, int cpf = 0) {
    coretest::HeaderFields h;
    h.amode = 9;
    h.cpf = cpf;
    return CoreFrameWith(h, 2012, seed);
}

inline Bytes ReadAll(const std::string& path) {
    std::ifstream f(path, std::ios::binary);
    return Bytes(std::istreambuf_iterator<char>(f), std::istreambuf_iterator<char>());
}

inline bool Exists(const std::string& path) {
    std::FILE* f = std::fopen(path.c_str(), "rb");
    if (f != nullptr) std::fclose(f);
    return f != nullptr;
}

inline uint32_t LE32(const Bytes& b, size_t at) {
    return b[at] | b[at + 1] << 8 | b[at + 2] << 16 | uint32_t(b[at + 3]) << 24;
}

// The container at path read into hd with the position of its stream data; false when it
// does not read whole.
inline bool ReadContainer(const std::string& path, CKTLHDFile& hd, int64_t& start) {
    std::FILE* f = std::fopen(path.c_str(), "rb");
    if (f == nullptr) return false;
    const bool ok = hd.ReadFile(f);
    std::fclose(f);
    return ok && hd.GetStreamDataStartPos(&start);
}

// "channels rate bits " of a WAV file as soxi, an independent reader, gives them.
inline std::string Soxi(const std::string& wav) {
    const std::string cmd = "for o in c r b; do soxi -$o " + wav + " 2>/dev/null; done | tr '\\n' ' '";
    std::string out;
    if (std::FILE* p = popen(cmd.c_str(), "r")) {
        char line[128] = {};
        if (std::fgets(line, sizeof line, p) != nullptr) out = line;
        pclose(p);
    }
    return out;
}

} // namespace streammaker
