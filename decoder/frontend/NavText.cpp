// The navigation text file of the authoring tools: a tab-separated table of sample offsets,
// file positions and substream sizes.
#include <cstdio>

#include "decoder/frontend/internal/PBRAnalysis.h"

// Writes the navigation table as tab-separated text through the one file held in m_pNavFile.
// Opening closes any earlier file and truncates the target; the header goes in next, then one line
// per entry, and the writers return false while no file is open. Closing reports whether the last
// buffered text reached the file.
bool CKTLDecLLInputApps::OpenNavFile(const char* path) {
    CloseNavFile();
    if (path == nullptr) return false;
    m_pNavFile.reset(std::fopen(path, "w"));
    return m_pNavFile != nullptr;
}

bool CKTLDecLLInputApps::CloseNavFile() {
    // Ownership is given up before fclose, so the pointer does not close the file again.
    FILE* f = m_pNavFile.release();
    return f == nullptr || std::fclose(f) == 0;
}

bool CKTLDecLLInputApps::WriteNavTblHeader(unsigned long long totalSamples, unsigned rateFamily) {
    FILE* f = m_pNavFile.get();
    if (f == nullptr) return false;
    static const char* const kClock[] = {"RefClock\t32000", "RefClock\t44100", "RefClock\t48000"};
    // An unknown family leaves this line blank, so the following lines keep their places.
    if (rateFamily < 3) std::fputs(kClock[rateFamily], f);
    std::fputc('\n', f);
    std::fprintf(f, "Total_Num_Samples\t%llu\n\n", totalSamples);
    std::fputs("SampleOffset\tFilePos", f);
    std::fputs("\tCoreSubStreamBytes", f);
    std::fputs("\tExtSubStreamBytes", f);
    std::fputc('\n', f);
    return std::ferror(f) == 0;
}

bool CKTLDecLLInputApps::WriteNavFileEntry(unsigned long long sampleOffset, unsigned long long filePos,
                                           unsigned coreBytes, unsigned extBytes) {
    FILE* f = m_pNavFile.get();
    if (f == nullptr) return false;
    return std::fprintf(f, "\t%llu\t%llu\t%u\t%u\n", sampleOffset, filePos, coreBytes, extBytes) > 0;
}

bool CKTLDecLLInputApps::WriteNavFileEntry(unsigned a, unsigned b, unsigned long long c,
                                           unsigned long long d) {
    FILE* f = m_pNavFile.get();
    if (f == nullptr) return false;
    return std::fprintf(f, "\t%u\t%u\t%llu\t%llu\n", a, b, c, d) > 0;
}
