// The decoder's PCM output beside `flac -d` on the same audio, in one run.
//   pcm_output_bench CORPUS_DIR [file.wav ...]     (default Music51_48k24.wav)
// Each 5.1 file is encoded losslessly by the encoder (not timed) into a .ktlhd container; the
// stream decoder then decodes it frame by frame into WAV files through its PCM output, once to
// stereo files (three channel pairs) and once to mono files (six channels). The same audio is
// coded with `flac -8` and `flac -d` decodes it to a WAV file. Times are the median of RUNS runs
// (default 3) after one warm-up run and cover the decode and its files only, as flac's do; the
// files of each decode are checked to hold the source's sample count before and after the timed
// runs. Beside each median wall time, the mean CPU seconds (user and system) of one run. STREAM=path keeps
// the encode at path and uses it when it is there (for profiling the decode alone); ONLY=stereo or ONLY=mono
// times that decode alone, without flac. Not part of the test suite.
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <sstream>
#include <string>
#include <sys/resource.h>
#include <unistd.h>
#include <vector>

#include "decoder/frontend/DecStream.h"
#include "decoder/frontend/PCMAudioBuffer.h"
#include "encoder/KTLEnc.h"
#include "encoder/bench/BenchEncode.h"
#include "lossless/bench/BenchCorpus.h"

namespace {

// The corpus's 5.1 channel order (WAVE mask 0x3F) and the encoder's speaker of each.
const char* const kTags[6] = {"L", "R", "C", "LFE1", "Ls", "Rs"};
const char* const kCfgs[6] = {"KTL_CHCFG_LEFT",  "KTL_CHCFG_RIGHT",     "KTL_CHCFG_CENTER",
                              "KTL_CHCFG_LFE_1", "KTL_CHCFG_SRRD_LEFT", "KTL_CHCFG_SRRD_RIGHT"};

// The whole file encoded into a container at path; false with a message on failure.
bool EncodeFile(const llbench::Wav& w, const std::string& path) {
    std::ostringstream cfg;
    cfg << "BEGIN CHSETOBJ main\n";
    for (int c = 0; c < 6; ++c)
        cfg << "    CHANNEL " << kTags[c] << " " << kCfgs[c] << "\n";
    cfg << "    BITWIDTH = " << w.bits << "\n    SAMPLERATE = " << w.rate
        << "\n    BEGIN LOSSLESS\n    END LOSSLESS\nEND CHSETOBJ\n\nBEGIN PACKAGE\n    main\n    MEDIA_TYPE "
           "= BD\n"
           "END PACKAGE\n";
    CEnc* h = KTLEnc_CreateEncoder(&encbench::Quiet);
    std::istringstream in(cfg.str());
    if (KTLEnc_ParseConfigStream(h, &in) != 0 || KTLEnc_ValidateConfigStream(h) != 0) {
        std::fprintf(stderr, "encoder: %s\n", KTLEnc_GetLastError(h));
        KTLEnc_DestroyEncoder(h);
        return false;
    }
    std::vector<std::string> labels;
    for (const char* tag : kTags)
        labels.push_back(std::string("main.") + tag);
    return encbench::EncodeToContainer(h, w.ch, labels, path);
}

// The container decoded to WAV files named from out (stereo or mono), trimmed to the source;
// false when a step fails. The console lines of the decoder go to /dev/null.
bool DecodeToFiles(const std::string& path, const std::string& out, bool stereo, bool files = true) {
    return encbench::Silenced([&] {
        CKTLDecStream s;
        CKTLDecConfig cfg;
        bool ok = s.KTLDecodeInit(&cfg, path.c_str());
        std::vector<CKTLPCMAudioBuffer> pcm(9);
        CKTLPCMAudioBuffer* bufs[9];
        for (int k = 0; k < 9; ++k)
            bufs[k] = &pcm[size_t(k)];
        for (bool first = true; ok && s.KTLDecodeFrame(); first = false) {
            if (!files) continue;
            if (first) ok = s.OpenOutputFiles(out.c_str(), stereo, true, 0, 0);
            ok = ok && (stereo ? s.CreateDecodedStereoPCMAudioBuffer(bufs, true, false, 0) &&
                                     s.WriteStereoPCMOutputFiles(bufs)
                               : s.CreateDecodedMonoPCMAudioBuffer(bufs, true, false, 0) &&
                                     s.WriteMonoPCMOutputFiles(bufs));
        }
        s.CloseOutputFiles();
        return ok;
    });
}

// User and system CPU seconds so far of this process (RUSAGE_SELF) or of its waited-for children.
double CpuSeconds(int who) {
    rusage u{};
    getrusage(who, &u);
    return double(u.ru_utime.tv_sec + u.ru_stime.tv_sec) +
           1e-6 * double(u.ru_utime.tv_usec + u.ru_stime.tv_usec);
}

// The median wall seconds of runs timed runs of run() (after a warm-up), and in cpu the mean CPU
// seconds of each run, warm-up included, counted for who.
template <typename F> double Timed(int runs, int who, double& cpu, F&& run) {
    const double before = CpuSeconds(who);
    const double wall = llbench::MedianSeconds(runs, run);
    cpu = (CpuSeconds(who) - before) / (runs + 1);
    return wall;
}

// Samples per channel of a WAV file written by the output (0 when it does not read).
size_t WavSamples(const std::string& path) {
    llbench::Wav w;
    return llbench::ReadWav(path, w) && !w.ch.empty() ? w.ch[0].size() : 0;
}

} // namespace

int main(int argc, char** argv) {
    std::string dir;
    std::vector<std::string> files;
    if (!llbench::BenchArgs(argc, argv, dir, files, {"Music51_48k24.wav"})) return 2;
    const int runs = std::getenv("RUNS") ? std::max(1, std::atoi(std::getenv("RUNS"))) : 3;
    std::printf(
        "| file | audio s | to stereo WAV s (CPU s) | to mono WAV s (CPU s) | flac -d to WAV s (CPU s) | "
        "stereo / flac | mono / flac |\n|---|---:|---:|---:|---:|---:|---:|\n");
    for (const std::string& name : files) {
        llbench::Wav w;
        if (!llbench::ReadWav(dir + "/" + name, w) || w.channels != 6) {
            std::fprintf(stderr, "%s: not a readable 5.1 WAV file\n", name.c_str());
            continue;
        }
        char tmpl[] = "/tmp/ktl_pcmbench_XXXXXX";
        if (mkdtemp(tmpl) == nullptr) return 1;
        const char* kept = std::getenv("STREAM");
        const std::string work = tmpl, stream = kept != nullptr ? std::string(kept) : work + "/prog.ktlhd";
        if ((kept == nullptr || llbench::FileSize(stream) == 0) && !EncodeFile(w, stream)) return 1;
        const size_t samples = w.ch[0].size();
        const std::string only = std::getenv("ONLY") ? std::getenv("ONLY") : "";
        const bool doStereo = only != "mono", doMono = only != "stereo";
        // Both decodes' files hold the source's length (checked outside the timed runs).
        const auto filesOk = [&] {
            return (!doStereo || WavSamples(work + "/st_L_R.wav") == samples) &&
                   (!doMono || WavSamples(work + "/moLFE1.wav") == samples);
        };
        if ((doStereo && !DecodeToFiles(stream, work + "/st.wav", true)) ||
            (doMono && !DecodeToFiles(stream, work + "/mo.wav", false)) || !filesOk()) {
            std::fprintf(stderr, "%s: a decode to files failed or its files are not of the source's length\n",
                         name.c_str());
            return 1;
        }
        double stereoCpu = -1, monoCpu = -1, flacCpu = -1;
        const double stereo = doStereo ? Timed(runs, RUSAGE_SELF, stereoCpu,
                                               [&] { return DecodeToFiles(stream, work + "/st.wav", true); })
                                       : -1;
        const double mono = doMono ? Timed(runs, RUSAGE_SELF, monoCpu,
                                           [&] { return DecodeToFiles(stream, work + "/mo.wav", false); })
                                   : -1;
        if (!filesOk()) {
            std::fprintf(stderr, "%s: a timed decode's files are not of the source's length\n", name.c_str());
            return 1;
        }
        const std::string flacPath = work + "/prog.flac", flacWav = work + "/flac.wav";
        const std::string enc = "flac -s -f -8 -o '" + flacPath + "' '" + dir + "/" + name + "' 2>/dev/null";
        const bool haveFlac = only.empty() && std::system(enc.c_str()) == 0;
        const std::string dec = "flac -s -d -f -o '" + flacWav + "' '" + flacPath + "' 2>/dev/null";
        const double flac =
            haveFlac ? Timed(runs, RUSAGE_CHILDREN, flacCpu, [&] { return std::system(dec.c_str()) == 0; })
                     : -1;
        const double audio = double(samples) / w.rate;
        std::printf("| %s | %.1f | %.3f (%.3f) | %.3f (%.3f) | %.3f (%.3f) | %.2f | %.2f |\n", name.c_str(),
                    audio, stereo, stereoCpu, mono, monoCpu, flac, flacCpu, flac > 0 ? stereo / flac : 0.0,
                    flac > 0 ? mono / flac : 0.0);
        std::fflush(stdout);
        std::system(("rm -rf '" + work + "'").c_str());
    }
    return 0;
}
