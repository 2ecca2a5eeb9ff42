// streamverify beside `flac -d -t` on the same audio, in one run.
//   streamverify_bench CORPUS_DIR [file.wav ...]     (default Music51_48k24.wav)
// The 5.1 / 48 kHz / 24-bit corpus item is encoded losslessly through the encode transaction
// (the encoder as a user runs it: container, navigation table, MD5 proof); any other file named
// is coded into lossless frames by the lossless frame encoder, carried one frame per
// extension-substream frame and written into a .ktlhd container. The verifier's whole program
// (StreamVerifyMain, its report sent to /dev/null) is timed on that file, and must pass; it
// decodes and checks on one thread. The same audio is coded with `flac -8` and `flac -d -t` is
// timed on it. Times are the median of RUNS runs (default 3) after one warm-up run, so both
// inputs are in the page cache. Not part of the test suite.
#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <fcntl.h>
#include <string>
#include <unistd.h>
#include <vector>

#include "jobserver/bench/Music51Encode.h"

#include "lossless/LLFrameEncoder.h"
#include "lossless/bench/BenchCorpus.h"
#include "streamformat/SubStrmFrm.h"
#include "streamverify/bench/VerifyRun.h"
#include "testsupport/stream_maker.h"

namespace {

using streammaker::Bytes;

// One extension-substream frame carrying one lossless asset of the file's layout.
Bytes AssetFrame(const llbench::Wav& w, unsigned frameLength, const Bytes& xll) {
    CKTLSubStrmFrm f;
    CKTLAssetHeader* a = streammaker::OneAssetSubStream(f, 0, w.rate, frameLength);
    a->nuBitResolution = w.bits;
    a->nuMaxSampleRate = w.rate;
    a->nuTotalNumChs = w.channels;
    a->bOne2OneMapChannels2Speakers = true;
    a->nuCodingMode = KTL_CODING_MODE_LOSSLESS;
    a->SetCompFsize(KTL_EXSUBSTREAM_XLL, unsigned(xll.size()));
    a->SetCompSync(KTL_EXSUBSTREAM_XLL, true, 0, 0, 0);
    unsigned size = 0;
    if (!f.EncodeHeader(size) || !f.CreateEncodedOutBuffer(32)) return {};
    Bytes out(f.m_OutBuffer.begin(), f.m_OutBuffer.begin() + f.m_nOutBufferLen);
    out.insert(out.end(), xll.begin(), xll.end());
    return out;
}

// The whole file coded and wrapped; false with a message when a frame cannot be made.
bool MakeStream(const llbench::Wav& w, const LLEncoderSetup& setup, Bytes& stream, unsigned& frames) {
    CLLFrameEncoder enc(setup);
    if (!enc.Ok()) {
        std::fprintf(stderr, "encoder: %s\n", enc.Error().c_str());
        return false;
    }
    std::vector<LLSetFrameInput> in(1);
    in[0].bands.resize(1);
    std::vector<int> words(enc.MaxFrameWords());
    frames = unsigned(w.ch[0].size() / setup.frameLength);
    for (unsigned f = 0; f < frames; ++f) {
        in[0].bands[0].clear();
        for (unsigned c = 0; c < w.channels; ++c)
            in[0].bands[0].push_back(w.ch[c].data() + size_t(f) * setup.frameLength);
        const LLPackResult r = enc.EncodeFrame(in, words.data(), unsigned(words.size()));
        if (!r.ok) {
            std::fprintf(stderr, "frame %u: %s\n", f, r.error.c_str());
            return false;
        }
        Bytes xll(r.bytes);
        for (uint64_t k = 0; k < r.bytes; ++k)
            xll[k] = uint8_t(uint32_t(words[k / 4]) >> (24 - 8 * (k % 4)));
        const Bytes frame = AssetFrame(w, setup.frameLength, xll);
        stream.insert(stream.end(), frame.begin(), frame.end());
    }
    return true;
}

// The 5.1 / 48 kHz / 24-bit WAV at input encoded losslessly through the encode transaction into
// base + ".ktlhd"; false when the encode fails.
bool EncodeThroughTransaction(const std::string& input, const std::string& base) {
    const std::string cfg = base + ".cfg";
    FILE* f = std::fopen(cfg.c_str(), "w");
    if (f == nullptr) return false;
    std::fputs(encodebench::Config51().c_str(), f);
    std::fclose(f);
    const int rc = encodebench::EncodeFile(input, cfg, base);
    std::remove(cfg.c_str());
    return rc == 0;
}

} // namespace

int main(int argc, char** argv) {
    std::string dir;
    std::vector<std::string> files;
    if (!llbench::BenchArgs(argc, argv, dir, files, {"Music51_48k24.wav"})) return 2;
    const int runs = std::getenv("RUNS") ? std::max(1, std::atoi(std::getenv("RUNS"))) : 3;
    std::printf("| file | encoded by | ch | rate/bits | audio s | stream MB | streamverify s (1 thread) | "
                "x real time | flac -8 MB | flac -d -t s | x real time | streamverify / flac |\n"
                "|---|---|---:|---|---:|---:|---:|---:|---:|---:|---:|---:|\n");
    for (const std::string& name : files) {
        llbench::Wav w;
        if (!llbench::LoadForBench(dir, name, 8, w)) continue;
        const LLEncoderSetup setup = llbench::OneSetSetup(w);
        const bool encodeOperation = w.channels == 6 && w.rate == 48000 && w.bits == 24;
        Bytes stream;
        unsigned frames = 0;
        if (!encodeOperation && !MakeStream(w, setup, stream, frames)) return 1;
        // The encode operation writes over the empty file that holds its name.
        streammaker::TempStream file(
            encodeOperation ? Bytes() : streammaker::Container(stream, frames, setup.frameLength, w.rate),
            ".ktlhd");
        if (encodeOperation) {
            const std::string base = file.path().substr(0, file.path().size() - 6); // without ".ktlhd"
            if (!EncodeThroughTransaction(dir + "/" + name, base)) {
                std::fprintf(stderr, "%s: the encode operation failed\n", name.c_str());
                return 1;
            }
            frames = unsigned(w.ch[0].size() / setup.frameLength);
        }
        const std::string flacPath = file.path() + ".flac";
        const std::string enc = "flac -s -f -8 -o '" + flacPath + "' '" + dir + "/" + name + "' 2>/dev/null";
        const bool haveFlac = std::system(enc.c_str()) == 0;

        if (verifybench::VerifyQuietly(file.path()) != 0) {
            std::fprintf(stderr, "%s: the stream does not pass verification\n", name.c_str());
            return 1;
        }
        const double ours =
            verifybench::MedianSeconds(runs, [&] { return verifybench::VerifyQuietly(file.path()) == 0; });
        const std::string test = "flac -s -d -t '" + flacPath + "' 2>/dev/null";
        const double flac =
            haveFlac ? verifybench::MedianSeconds(runs, [&] { return std::system(test.c_str()) == 0; }) : -1;
        const double audio = double(frames) * setup.frameLength / w.rate;
        std::printf("| %s | %s | %u | %u/%u | %.1f | %.1f | %.3f | %.1f | %.1f | %.3f | %.1f | %.2f |\n",
                    name.c_str(), encodeOperation ? "encode operation" : "lossless frame encoder", w.channels,
                    w.rate, w.bits, audio, double(llbench::FileSize(file.path())) / 1e6, ours, audio / ours,
                    double(llbench::FileSize(flacPath)) / 1e6, flac, flac > 0 ? audio / flac : 0.0,
                    flac > 0 ? ours / flac : 0.0);
        std::fflush(stdout);
        std::remove(flacPath.c_str());
    }
    return 0;
}
