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
#include <algorithm>
#include <iterator>
#include <string>
#include <vector>

#include "streamformat/KTLHDFile.h"
#include "streamformat/SubStrmFrm.h"
#include "testsupport/ktlhd_test_util.h"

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
    for (unsigned i = 0; i < n; ++i)
        v = (v << 8) | b.at(at + i);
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
    uint64_t headerStart = 172800000; // start in the header at the base rate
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
        for (size_t i = 0; i < m.navi.size(); ++i)
            f.AddSeekData(static_cast<unsigned>(i * m.naviInterval + 1), m.navi[i]);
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

// Most significant bit first.
struct Bits {
    Bytes b;
    uint64_t n = 0;
    void Put(unsigned width, uint64_t v) {
        for (unsigned i = width; i-- > 0;) {
            if (n % 8 == 0) b.push_back(0);
            if ((v >> i) & 1) b.back() |= static_cast<uint8_t>(0x80 >> (n % 8));
            ++n;
        }
    }
};

// CRC-16 with polynomial 0x1021 and initial value 0xFFFF, bit by bit.
inline uint16_t Crc16(const Bytes& b, size_t from, size_t to) {
    uint16_t crc = 0xFFFF;
    for (size_t i = from; i < to; ++i) {
        crc ^= static_cast<uint16_t>(b[i] << 8);
        for (int k = 0; k < 8; ++k)
            crc = static_cast<uint16_t>(crc & 0x8000 ? (crc << 1) ^ 0x1021 : crc << 1);
    }
    return crc;
}

struct CoreFields {
    unsigned amode = 9, sfreq = 13, pcmr = 6, vernum = 7, dialnorm = 0, lff = 1, auxf = 1, cpf = 0;
    unsigned fsize = 1024;
    bool auxTime = false, auxDmix = true;
    unsigned dmixType = 2;
};

// A core frame of fsize bytes: header, zeros, and the auxiliary block 8 bytes into the last
// 80 bytes when auxf is set.
inline Bytes CoreFrame(const CoreFields& c) {
    Bits h;
    h.Put(32, 0x7FFE8001);
    h.Put(1, 1);            // FTYPE
    h.Put(5, 31);           // SHORT
    h.Put(1, c.cpf);        // CPF
    h.Put(7, 15);           // NBLKS
    h.Put(14, c.fsize - 1); // FSIZE
    h.Put(6, c.amode);
    h.Put(4, c.sfreq);
    h.Put(5, 24); // RATE
    h.Put(1, 0);  // embedded down-mix
    h.Put(1, 0);  // DYNF
    h.Put(1, 0);  // TIMEF
    h.Put(1, c.auxf);
    h.Put(1, 0); // HDCD
    h.Put(3, 0); // EXT_AUDIO_ID
    h.Put(1, 1); // EXT_AUDIO
    h.Put(1, 1); // ASPF
    h.Put(2, c.lff);
    h.Put(1, 1); // HFLAG
    if (c.cpf) h.Put(16, 0xBEEF);
    h.Put(1, 0); // FILTS
    h.Put(4, c.vernum);
    h.Put(2, 0); // CHIST
    h.Put(3, c.pcmr);
    h.Put(1, 0); // SUMF
    h.Put(1, 0); // SUMS
    h.Put(4, c.dialnorm);
    Bytes f = h.b;
    f.resize(c.fsize, 0);
    if (c.auxf) {
        Bits a;
        a.Put(32, 0x9A1105A0);
        a.Put(1, c.auxTime ? 1 : 0);
        if (c.auxTime) {
            a.Put(3, 0); // to the 4-bit boundary (the block starts word-aligned)
            a.Put(44, 0);
        }
        a.Put(1, c.auxDmix ? 1 : 0);
        if (c.auxDmix) {
            a.Put(3, c.dmixType);
            a.Put(9, 0x1FF);
        }
        a.Put(16, 0);
        std::copy(a.b.begin(), a.b.end(), f.begin() + (c.fsize - 72));
    }
    return f;
}

// The extension substream header of one lossless 5.1 asset of 1000 bytes, field by field (the
// stream library's own hand-worked example): 28 bytes.
inline const Bytes kSubstream = {0x64, 0x58, 0x20, 0x25, 0x00, 0x03, 0x60, 0x80, 0x78, 0x00,
                                 0x80, 0x80, 0xF9, 0xC1, 0x60, 0x5F, 0x01, 0x69, 0xE0, 0x40,
                                 0xF9, 0xE4, 0x08, 0x00, 0x00, 0x00, 0xD3, 0x76};

// A lossless common header: version 2, 14 bytes, 16-bit frame size 1000, 2 channel sets,
// 2 segments of 512 samples, 16-bit segment sizes, CRC mode 0, channel masks of 8 bits.
inline Bytes LosslessHeader() {
    Bits h;
    h.Put(32, 0x41A29547);
    h.Put(4, 1);
    h.Put(8, 13);
    h.Put(5, 15);
    h.Put(16, 999);
    h.Put(4, 1);
    h.Put(4, 1);
    h.Put(4, 9);
    h.Put(5, 15);
    h.Put(2, 0);
    h.Put(1, 0);
    h.Put(5, 7);
    h.Put(6, 0); // to the byte
    const uint16_t crc = Crc16(h.b, 4, h.b.size());
    h.b.push_back(static_cast<uint8_t>(crc >> 8));
    h.b.push_back(static_cast<uint8_t>(crc));
    return h.b;
}

// An extension substream header packed by the stream library: `presentations` presentations
// over `assets` lossless stereo assets of 100 bytes each; empty when it does not pack.
inline Bytes PackedSubstream(unsigned presentations, unsigned assets) {
    CKTLSubStrmFrm f;
    f.nExtSSIndex = 0;
    f.SetSubStrmFrmDuration(48000, 512);
    f.SetNumAudioPresentations(presentations);
    f.SetNumAssets(assets, true);
    for (unsigned p = 0; p < presentations; ++p) {
        f.SetActiveExSubStrmMask(p, 1);
        f.SetActiveAssetMask(p, 0, (1u << assets) - 1);
    }
    for (unsigned i = 0; i < assets; ++i) {
        CKTLAssetHeader* a = f.GetAssetHdrByIndex(i);
        a->nuBitResolution = 24;
        a->nuMaxSampleRate = 48000;
        a->nuTotalNumChs = 2;
        a->bSpkrMaskEnabled = true;
        a->nuSpkrActivityMask = 0x02;
        a->nuCodingMode = KTL_CODING_MODE_LOSSLESS;
        a->SetCompFsize(KTL_EXSUBSTREAM_XLL, 100);
        a->SetCompSync(KTL_EXSUBSTREAM_XLL, true, 1, 32, 0);
    }
    unsigned size = 0;
    if (!f.EncodeHeader(size) || !f.CreateEncodedOutBuffer(32)) return {};
    return Bytes(f.m_OutBuffer.begin(), f.m_OutBuffer.begin() + f.m_nOutBufferLen);
}

// A container of the field model (fixed-rate, 100 frames of 4000 bytes, optional file info),
// its frame 0 starting with the substream and lossless headers.
inline std::string LosslessFile(const TempDir& dir, const char* name, const FieldModel& m,
                                const std::string& fileInfo = "", bool withBuildVer = false) {
    CKTLHDFile f;
    FillFieldModel(f, m);
    if (!fileInfo.empty()) {
        f.SetMode(KTLHD_MODE_FILEINFO, true);
        f.GetFileInfoHdr()->SetFileInfo(fileInfo);
    }
    if (withBuildVer) f.SetMode(KTLHD_MODE_BUILDVER, true);
    Bytes b = ktlhdtest::WriteContainer(f, 400000);
    const std::string path = dir.File(name);
    WriteBytes(path, b);
    CKTLHDFile model;
    EXPECT_TRUE(ReadModel(path, model));
    int64_t start = 0;
    model.GetStreamDataStartPos(&start);
    Bytes frame = kSubstream;
    const Bytes ll = LosslessHeader();
    frame.insert(frame.end(), ll.begin(), ll.end());
    std::copy(frame.begin(), frame.end(), b.begin() + start);
    WriteBytes(path, b);
    return path;
}

} // namespace tooltest
