// Helpers of the tool tests: a temporary folder, files written and read back, and small
// containers made by the stream library's own container writer.
#pragma once

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "streamformat/KTLHDFile.h"
#include "streamformat/tests/ktlhd_test_util.h"

namespace tooltest {

using Bytes = std::vector<uint8_t>;

// A folder of its own under /tmp, removed with everything in it.
class TempDir {
  public:
    TempDir() {
        char tmpl[] = "/tmp/ktltoolXXXXXX";
        const char* d = mkdtemp(tmpl);
        path_ = d ? d : "";
    }
    ~TempDir() {
        std::error_code ec;
        if (!path_.empty()) std::filesystem::remove_all(path_, ec);
    }
    std::string File(const std::string& name) const { return path_ + "/" + name; }
    const std::string& path() const { return path_; }

  private:
    std::string path_;
};

inline void WriteBytes(const std::string& path, const Bytes& b) {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out.write(reinterpret_cast<const char*>(b.data()), static_cast<std::streamsize>(b.size()));
}

inline Bytes ReadBytes(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return Bytes(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

inline uint64_t BE(const Bytes& b, size_t at, unsigned n) {
    uint64_t v = 0;
    for (unsigned i = 0; i < n; ++i) v = (v << 8) | b.at(at + i);
    return v;
}

// Reads a container file with the stream library's reader; false when it does not read.
inline bool ReadModel(const std::string& path, CKTLHDFile& model) {
    FILE* f = fopen(path.c_str(), "rb");
    if (!f) return false;
    const bool ok = model.ReadFile(f);
    fclose(f);
    return ok;
}

// The container of the field tests: extension substream, one lossless presentation at
// 48 kHz with 512 samples per frame, 50000 samples, codec delay 1000 (100 frames), timecode
// at the given clock and rate, start 01:00:00:00 and REF 00:59:59:00.
struct FieldModel {
    unsigned clock = 48000;
    std::string rate = "25";
    std::string start = "01:00:00:00";
    std::string ref = "00:59:59:00";
    uint64_t headerStart = 172800000;  // start in the header at the base rate
    bool timecode = true;
    uint64_t samples = 50000;
    uint32_t frames = 100;
    // Frame offsets from the start of the stream data for a VBR file with a navigation table
    // (interval naviInterval); none: a fixed-rate file with 4000-byte frames.
    std::vector<uint64_t> navi;
    unsigned naviInterval = 1;
};

inline void FillFieldModel(CKTLHDFile& f, const FieldModel& m) {
    CKTLHDMetaHdr* h = f.GetMetaHdr();
    h->nTCClockCode = static_cast<uint16_t>(CKTLHDFile::ClockCodeForSampleRate(m.clock));
    h->nTCStart = m.headerStart;
    h->nFrameRateCode = 3;
    f.SetHDHeaderMode(CKTLHDMetaHdr::kExtSubStream, true);
    f.SetNumAudioPresentations(1);
    f.SetExtSSAvgBitRate(3000);
    if (m.navi.empty()) {
        f.SetExtSSFramePayload(4000);
    } else {
        f.SetHDHeaderMode(CKTLHDMetaHdr::kVBR, true);
        f.SetHDHeaderMode(CKTLHDMetaHdr::kVBRNavTable, true);
        f.SetExtSSPBR(6000);
        f.SetExtSSPBRBufSize(128);
        f.GetNavTable()->nFrameInterval = m.naviInterval;
        f.InitNavTableSize(static_cast<unsigned>(m.navi.size()), 16);
        for (size_t i = 0; i < m.navi.size(); ++i) f.AddSeekData(static_cast<unsigned>(i * m.naviInterval + 1), m.navi[i]);
    }
    CKTLHDAudioPresMetaHdr* p = f.GetAudioPresHdr(0);
    p->SetMetaDataMask(CKTLHDAudioPresMetaHdr::kLosslessVBR, true);
    p->nMaxSampleRate = 48000;
    p->nNumFrames = m.frames;
    p->nSamplesPerFrame = 512;
    p->nNumSourceSamples = m.samples;
    p->nSpkrActChMask = 0x0F;
    p->nCodecDelay = 1000;
    if (m.timecode) {
        f.SetMode(KTLHD_MODE_TIMECODE, true);
        f.GetTimeCodeHdr()->SetTimeCode(m.clock, m.rate, m.start, m.ref);
    }
}

inline Bytes FieldContainer(const FieldModel& m, uint64_t streamBytes = 4000) {
    CKTLHDFile f;
    FillFieldModel(f, m);
    return ktlhdtest::WriteContainer(f, streamBytes);
}

}  // namespace tooltest
