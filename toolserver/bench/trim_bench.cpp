// Trim benchmark: a trim job over the whole range of a 2 GB container beside
// `cp --reflink=never` of the same file, on one file system, alternating, best of three.
//   trim_bench ENCODE [FOLDER] [GB]
// ENCODE is a container with a navigation table (the tool fixture's overA encode, made by
// toolserver/tests/make_encodes.sh); its stream data is repeated into FOLDER/bench.ktlhd (default
// /tmp, 2 GB) with 5-byte navigation entries and its frame and sample counts set for the copy.
// Prints both times, both speeds and the trim's share of cp's speed (goal: at least 0.5); the
// files are removed afterwards. Not part of the test suite.
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iostream>
#include <iterator>
#include <string>
#include <vector>

#include "toolserver/internal/FileJobs.h"
#include "toolserver/internal/KTLHDio.h"

namespace {

using Bytes = std::vector<uint8_t>;

uint64_t BE(const Bytes& b, size_t at, unsigned n) {
    uint64_t v = 0;
    for (unsigned i = 0; i < n; ++i)
        v = (v << 8) | b[at + i];
    return v;
}

void PutBE(Bytes& b, uint64_t v, unsigned n) {
    for (unsigned i = n; i-- > 0;)
        b.push_back(static_cast<uint8_t>(v >> (8 * i)));
}

double SecondsSince(std::chrono::steady_clock::time_point t) {
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - t).count();
}

// The source's chunks with its stream data repeated `repeats` times and a navigation table of
// 5-byte entries over every frame; false when the source has no stream data or navigation.
bool WriteRepeated(const std::string& source, const std::string& path, uint64_t repeats, uint64_t& frames) {
    std::ifstream in(source, std::ios::binary);
    const Bytes src((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    std::vector<uint64_t> navi;
    size_t streamAt = 0;
    uint64_t streamSize = 0;
    for (size_t at = 0; at + 16 <= src.size();) {
        const std::string id(src.begin() + static_cast<long>(at), src.begin() + static_cast<long>(at) + 8);
        const uint64_t size = BE(src, at + 8, 8);
        if (size > src.size() - at - 16) return false;
        if (id == "STRMDATA") {
            streamAt = at + 16;
            streamSize = size;
        } else if (id == "NAVI-TBL" && size >= 7) {
            const uint64_t count = BE(src, at + 16, 4), width = src[at + 22];
            for (uint64_t i = 0; i < count && 7 + (i + 1) * width <= size; ++i)
                navi.push_back(BE(src, at + 23 + i * width, static_cast<unsigned>(width)));
        }
        at += 16 + static_cast<size_t>(size);
    }
    if (streamSize == 0 || navi.empty()) return false;
    FILE* f = fopen(path.c_str(), "wb");
    if (!f) return false;
    bool ok = true;
    for (size_t at = 0; at + 16 <= src.size();) {
        const std::string id(src.begin() + static_cast<long>(at), src.begin() + static_cast<long>(at) + 8);
        const uint64_t size = BE(src, at + 8, 8);
        Bytes head(src.begin() + static_cast<long>(at), src.begin() + static_cast<long>(at) + 8);
        if (id == "STRMDATA") {
            PutBE(head, streamSize * repeats, 8);
            ok = ok && fwrite(head.data(), 1, head.size(), f) == head.size();
            for (uint64_t r = 0; r < repeats; ++r)
                ok = ok && fwrite(src.data() + streamAt, 1, streamSize, f) == streamSize;
        } else if (id == "NAVI-TBL") {
            Bytes p;
            PutBE(p, navi.size() * repeats, 4);
            PutBE(p, 1, 2);
            p.push_back(5);
            for (uint64_t r = 0; r < repeats; ++r)
                for (uint64_t v : navi)
                    PutBE(p, r * streamSize + v, 5);
            while (p.size() % 4 != 0)
                p.push_back(0);
            PutBE(head, p.size(), 8);
            ok = ok && fwrite(head.data(), 1, head.size(), f) == head.size() &&
                 fwrite(p.data(), 1, p.size(), f) == p.size();
        } else {
            ok = ok && fwrite(src.data() + at, 1, 16 + size, f) == 16 + size;
        }
        at += 16 + static_cast<size_t>(size);
    }
    frames = navi.size() * repeats;
    return fclose(f) == 0 && ok;
}

} // namespace

int main(int argc, char** argv) {
    if (argc < 2) {
        std::cerr << "usage: trim_bench ENCODE [FOLDER] [GB]\n";
        return 2;
    }
    const std::string folder = argc > 2 ? argv[2] : "/tmp";
    const double gb = argc > 3 ? std::atof(argv[3]) : 2.0;
    const std::string input = folder + "/trim_bench_in.ktlhd", trimmed = folder + "/trim_bench_out.ktlhd",
                      copied = folder + "/trim_bench_cp.ktlhd";
    struct stat st {};
    if (stat(argv[1], &st) != 0 || st.st_size == 0) {
        std::cerr << "no encode at " << argv[1] << "\n";
        return 2;
    }
    const uint64_t repeats = static_cast<uint64_t>(gb * 1e9 / static_cast<double>(st.st_size)) + 1;
    uint64_t frames = 0;
    if (!WriteRepeated(argv[1], input, repeats, frames)) {
        std::cerr << "could not write " << input << "\n";
        return 1;
    }
    {
        KTLHDio io;
        if (io.SetOpen(input) != 0) return 1;
        const uint64_t spf = io.GetSamplesPerFrame();
        io.SetNumFrames(static_cast<uint32_t>(frames));
        io.SetNumSamples(frames * spf - io.GetDelay());
    }
    std::string start, stop;
    {
        KTLHDio io;
        std::cout.setstate(std::ios::failbit);
        const int code = io.Open(input);
        std::cout.clear();
        if (code != 0) {
            std::cerr << "the bench file does not open: " << code << "\n";
            return 1;
        }
        start = io.GetTimecodeStart();
        stop = io.GetTimecodeStop(false);
    }
    stat(input.c_str(), &st);
    const double bytes = static_cast<double>(st.st_size);
    double bestTrim = 1e30, bestCp = 1e30;
    for (int round = 0; round < 3; ++round) {
        remove(copied.c_str());
        auto t = std::chrono::steady_clock::now();
        const std::string cmd = "cp --reflink=never '" + input + "' '" + copied + "'";
        if (std::system(cmd.c_str()) != 0) return 1;
        bestCp = std::min(bestCp, SecondsSince(t));
        remove(copied.c_str());

        remove(trimmed.c_str());
        std::cout.setstate(std::ios::failbit);
        t = std::chrono::steady_clock::now();
        const int code = trim(input, start, stop, trimmed);
        const double s = SecondsSince(t);
        std::cout.clear();
        if (code != 0) {
            std::cerr << "trim failed: " << code << "\n";
            return 1;
        }
        bestTrim = std::min(bestTrim, s);
        remove(trimmed.c_str());
    }
    remove(input.c_str());
    printf("file %.2f GB, %llu frames, folder %s\n", bytes / 1e9, static_cast<unsigned long long>(frames),
           folder.c_str());
    printf("cp --reflink=never: %.3f s (%.0f MB/s)\n", bestCp, bytes / 1e6 / bestCp);
    printf("trim whole range:   %.3f s (%.0f MB/s)\n", bestTrim, bytes / 1e6 / bestTrim);
    printf("trim / cp speed:    %.2f (goal >= 0.5)\n", bestCp / bestTrim);
    return 0;
}
