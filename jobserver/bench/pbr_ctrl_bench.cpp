// Peak-bit-rate-controlled file of the corpus's 5.1 / 48 kHz / 24-bit item beside `cp` then
// `md5sum` of the same encode, one run each.
//   pbr_ctrl_bench CORPUS_DIR [WORK_DIR=/tmp]
// The item is encoded losslessly through the encode transaction (navigation table every frame)
// into WORK_DIR. Timed: the analysis of every frame, the schedule through a 128 kB buffer and
// the controlled file written and proved by MD5 (one call, as a user runs it); then `cp` of the
// encode and `md5sum` of the copy. The controlled file's digest must equal md5sum's. Prints
// both times and their ratio (goal: within 3x). Files are removed afterwards. Not part of the
// test suite.
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "decoder/frontend/DecCInterface.h"
#include "decoder/frontend/DecStream.h"
#include "jobserver/bench/Music51Encode.h"

namespace {

double SecondsSince(std::chrono::steady_clock::time_point t) {
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - t).count();
}

// Runs a shell command; its first output word (for md5sum: the digest), empty on failure.
std::string FirstWord(const std::string& cmd) {
    std::string out;
    FILE* p = popen(cmd.c_str(), "r");
    if (p == nullptr) return out;
    char buf[256];
    if (std::fgets(buf, sizeof buf, p) != nullptr) out = buf;
    if (pclose(p) != 0) return {};
    return out.substr(0, out.find_first_of(" \t\n"));
}

long long FileBytes(const std::string& path) {
    FILE* f = std::fopen(path.c_str(), "rb");
    if (f == nullptr) return -1;
    std::fseek(f, 0, SEEK_END);
    const long long n = std::ftell(f);
    std::fclose(f);
    return n;
}

} // namespace

int main(int argc, char** argv) {
    if (argc < 2) {
        std::fprintf(stderr, "usage: %s CORPUS_DIR [WORK_DIR]\n", argv[0]);
        return 2;
    }
    const std::string input = std::string(argv[1]) + "/Music51_48k24.wav";
    const std::string work = argc > 2 ? argv[2] : "/tmp";
    const std::string base = work + "/pbr_ctrl_bench";
    const std::string encode = base + ".ktlhd", controlled = base + "PBRCtrl.ktlhd",
                      copy = base + "_cp.ktlhd";
    const std::string cfg = base + ".cfg";
    auto cleanUp = [&] {
        for (const std::string& f : {encode, controlled, copy, cfg})
            std::remove(f.c_str());
    };
    FILE* f = std::fopen(cfg.c_str(), "w");
    if (f == nullptr) {
        std::fprintf(stderr, "cannot write %s\n", cfg.c_str());
        return 1;
    }
    std::fputs(encodebench::Config51().c_str(), f);
    std::fclose(f);
    if (encodebench::EncodeFile(input, cfg, base) != 0) {
        std::fprintf(stderr, "encoding %s failed\n", input.c_str());
        cleanUp();
        return 1;
    }

    // The controlled file, from opening the encode to the proof.
    void* h = KTLDEC_SW_ALLOCATE_C_();
    KTLDEC_SW_PBR_Disable_Screen_Report_C_(h, true);
    int peak = 0, avg = 0;
    auto t0 = std::chrono::steady_clock::now();
    const int ok = KTLDEC_SW_PBR_GenPBRCtrlEncFileMain_C_(h, encode.c_str(), &peak, &avg, true);
    const double ctrlSec = SecondsSince(t0);
    const std::string digest = KTLDecStreamFromHandle(h)->Input().m_strPBRCtrlDigest;
    KTLDEC_SW_FREE_C_(h);
    if (ok != 1) {
        std::fprintf(stderr, "the controlled file could not be written\n");
        cleanUp();
        return 1;
    }

    // The peer: copy the encode, then md5sum the copy.
    t0 = std::chrono::steady_clock::now();
    const int cpRc = std::system(("cp --reflink=never '" + encode + "' '" + copy + "'").c_str());
    const std::string copyDigest = FirstWord("md5sum '" + copy + "'");
    const double peerSec = SecondsSince(t0);
    const std::string ctrlDigest = FirstWord("md5sum '" + controlled + "'");
    const long long inBytes = FileBytes(encode), outBytes = FileBytes(controlled);
    cleanUp();
    if (cpRc != 0 || copyDigest.size() != 32) {
        std::fprintf(stderr, "cp or md5sum failed\n");
        return 1;
    }
    if (digest != ctrlDigest) {
        std::fprintf(stderr, "proof digest %s differs from md5sum's %s\n", digest.c_str(),
                     ctrlDigest.c_str());
        return 1;
    }
    std::printf("| encode MB | controlled MB | peak / avg kbit/s | controlled file s | cp + md5sum s | ratio "
                "| goal |\n"
                "|---:|---:|---|---:|---:|---:|---|\n");
    std::printf("| %.1f | %.1f | %d / %d | %.3f | %.3f | %.2fx | within 3x: %s |\n", double(inBytes) / 1e6,
                double(outBytes) / 1e6, peak, avg, ctrlSec, peerSec, ctrlSec / peerSec,
                ctrlSec <= 3 * peerSec ? "met" : "missed");
    return 0;
}
