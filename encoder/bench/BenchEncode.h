// Helpers of the encoder benchmarks that encode in their own process: a whole programme fed to a
// configured encoder and written as a container, and standard output kept quiet while the
// encoder's validation or the decoder prints its progress. Benchmarks only; not in any library.
#pragma once

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <functional>
#include <string>
#include <vector>

#include "encoder/KTLEnc.h"

namespace encbench {

// Runs f with standard output sent to /dev/null; f's result.
inline bool Silenced(const std::function<bool()>& f) {
    std::fflush(stdout);
    const int saved = dup(1), null = open("/dev/null", O_WRONLY);
    if (null >= 0) dup2(null, 1);
    const bool ok = f();
    std::fflush(stdout);
    if (saved >= 0) dup2(saved, 1), close(saved);
    if (null >= 0) close(null);
    return ok;
}

// The encoder's message callback of a benchmark: nothing shown.
inline void Quiet(void*, unsigned, char*) {}

inline void Append(std::string& out, const CBuffer<char>* b) {
    if (b != nullptr && b->m_nuBytesUsed != 0) out.append(b->m_pData, b->m_nuBytesUsed);
}

// Feeds ch[t] to the configured encoder h's input named labels[t] ("set.channel") frame by frame
// as the encoder module does, and writes header, stream and appendix to path; h is destroyed. False, with the
// encoder's text on standard error, when a frame fails or the file cannot be written.
inline bool EncodeToContainer(CEnc* h, const std::vector<std::vector<int32_t>>& ch,
                              const std::vector<std::string>& labels, const std::string& path) {
    const unsigned total = unsigned(ch[0].size());
    std::string stream;
    bool ok = true;
    for (unsigned pos = 0; ok;) {
        const unsigned frame = KTLEnc_GetDataInByChIndex(h, 0)->m_Window.m_nuNumElements;
        const unsigned n = std::min(frame, total - pos);
        for (unsigned t = 0; t < ch.size(); ++t)
            std::copy(ch[t].begin() + pos, ch[t].begin() + pos + n,
                      KTLEnc_GetDataIn(h, labels[t])->m_Window.m_pData);
        const CBuffer<char>* b = KTLEnc_EncodeFrame(h, n < frame, n);
        if (b == nullptr) {
            std::fprintf(stderr, "encoder: %s\n", KTLEnc_GetLastError(h));
            ok = false;
        }
        Append(stream, b);
        pos += n;
        if (n < frame) break;
    }
    std::string file;
    Append(file, KTLEnc_GetKTLHDHeader(h));
    file += stream;
    Append(file, KTLEnc_GetKTLHDAppendix(h));
    KTLEnc_DestroyEncoder(h);
    FILE* f = std::fopen(path.c_str(), "wb");
    ok = ok && f != nullptr && std::fwrite(file.data(), 1, file.size(), f) == file.size();
    if (f != nullptr) std::fclose(f);
    return ok;
}

} // namespace encbench
