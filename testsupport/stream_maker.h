// Streams made by the tests: extension-substream frames packed with the stream format library's
// header packer, hand-built core frames, the same stream in every word layout (little-endian
// 16-bit words, 14-bit and 24-bit packing, WAV-wrapped) and .ktlhd containers written with the
// container writer.
#pragma once

#include <cstdint>
#include <functional>
#include <cstdio>
#include <string>
#include <unistd.h>
#include <vector>

#include "streamformat/AssetHeader.h"
#include "streamformat/KTLHDChunks.h"
#include "streamformat/KTLHDFile.h"
#include "streamformat/SubStrmFrm.h"

namespace streammaker {

using Bytes = std::vector<uint8_t>;

constexpr uint32_t kXLLSync = 0x41A29547u;

// Payload bytes that can never form a sync pattern (every byte is at most 0x3F).
inline uint8_t Filler(unsigned i, unsigned seed) {
    return uint8_t((i * 37u + seed * 11u + (i >> 7)) & 0x3Fu);
}

inline void PutBE32(Bytes& b, size_t at, uint32_t v) {
    b[at] = uint8_t(v >> 24);
    b[at + 1] = uint8_t(v >> 16);
    b[at + 2] = uint8_t(v >> 8);
    b[at + 3] = uint8_t(v);
}

// Sets up f as substream `index` with one presentation in which its one asset is active; the
// asset's descriptor is returned for the caller to fill.
inline CKTLAssetHeader* OneAssetSubStream(CKTLSubStrmFrm& f, unsigned index, unsigned rate,
                                          unsigned samplesPerFrame) {
    f.nExtSSIndex = index;
    f.SetSubStrmFrmDuration(rate, samplesPerFrame);
    f.SetNumAudioPresentations(1);
    f.SetNumAssets(1, true);
    f.SetActiveExSubStrmMask(0, 1u << index);
    f.SetActiveAssetMask(0, index, 1);
    return f.GetAssetHdrByIndex(0);
}

// The packed header of f; empty when it does not pack.
inline Bytes PackedHeader(CKTLSubStrmFrm& f) {
    Bytes out;
    unsigned size = 0;
    if (f.EncodeHeader(size) && f.CreateEncodedOutBuffer(32)) {
        const unsigned char* packed = f.m_OutBuffer.data();
        out.assign(packed, packed + f.m_nOutBufferLen);
    }
    return out;
}

// The substream frame of a filled-in header: the packed header followed by the asset bytes
// (empty when the header does not pack or its frame size disagrees).
inline Bytes PackSubStream(CKTLSubStrmFrm& f, const Bytes& assets) {
    Bytes out = PackedHeader(f);
    if (out.empty()) return {};
    out.insert(out.end(), assets.begin(), assets.end());
    return out.size() == f.nuExtSSFsize ? out : Bytes{};
}

// A substream frame of one 24-bit stereo lossless asset (speaker pair L R) of frames of
// samplesPerFrame samples at rate, carrying the lossless frame xll with its sync information.
inline Bytes StereoLosslessSubStream(const Bytes& xll, unsigned rate, unsigned samplesPerFrame) {
    CKTLSubStrmFrm f;
    CKTLAssetHeader* a = OneAssetSubStream(f, 0, rate, samplesPerFrame);
    a->nuBitResolution = 24;
    a->nuMaxSampleRate = rate;
    a->nuTotalNumChs = 2;
    a->bOne2OneMapChannels2Speakers = true;
    a->bSpkrMaskEnabled = true;
    a->nuSpkrActivityMask = 0x02;
    a->nuCodingMode = KTL_CODING_MODE_LOSSLESS;
    a->SetCompFsize(KTL_EXSUBSTREAM_XLL, unsigned(xll.size()));
    a->SetCompSync(KTL_EXSUBSTREAM_XLL, true, 0, 0, 0);
    return PackSubStream(f, xll);
}

// Describes the asset as 5.1 (speaker mask 0x0F) at 48 kHz and 24 bits.
inline void Describe51(CKTLAssetHeader* a) {
    a->nuBitResolution = 24;
    a->nuMaxSampleRate = 48000;
    a->nuTotalNumChs = 6;
    a->bSpkrMaskEnabled = true;
    a->nuSpkrActivityMask = 0x0F;
}

// The frame of f: its packed header, then filler bytes up to its frame size; empty when the
// header does not pack.
inline Bytes PackWithFiller(CKTLSubStrmFrm& f, unsigned seed) {
    Bytes out;
    const Bytes header = PackedHeader(f);
    if (header.empty()) return out;
    out.resize(f.nuExtSSFsize);
    for (size_t i = 0; i < out.size(); ++i)
        out[i] = i < header.size() ? header[i] : Filler(unsigned(i), seed);
    return out;
}

// One extension-substream frame (index 0) carrying one lossless 5.1 asset of xllBytes bytes at
// 48 kHz with 512-sample frames; the asset's XLL component starts with its sync word. A non-zero
// pbrBufKB (a multiple of 16) marks the stream as carrying its own peak-bit-rate buffer size. The
// asset's index id is assetId, or the substream's index when assetId is negative.
inline Bytes LosslessFrame(unsigned xllBytes, unsigned seed, unsigned index = 0, unsigned pbrBufKB = 0,
                           int assetId = -1) {
    CKTLSubStrmFrm f;
    CKTLAssetHeader* a = OneAssetSubStream(f, index, 48000, 512);
    a->nuAssetIndex = uint8_t(assetId < 0 ? index : unsigned(assetId));
    Describe51(a);
    a->nuCodingMode = KTL_CODING_MODE_LOSSLESS;
    a->SetCompFsize(KTL_EXSUBSTREAM_XLL, xllBytes);
    a->SetCompSync(KTL_EXSUBSTREAM_XLL, true, 1, pbrBufKB, 0);
    Bytes out = PackWithFiller(f, seed);
    if (xllBytes >= 4 && !out.empty()) PutBE32(out, size_t(f.m_nOutBufferLen), kXLLSync); // after the header
    return out;
}

// A core frame of coreBytes (FSIZE + 1) bytes: sync, frame type 1, 31 deficit samples,
// 16 blocks, FSIZE, then filler.
inline Bytes CoreFrame(unsigned coreBytes, unsigned seed) {
    Bytes out(coreBytes);
    for (unsigned i = 8; i < coreBytes; ++i)
        out[i] = Filler(i, seed);
    PutBE32(out, 0, 0x7FFE8001u);
    const uint32_t word1 = (63u << 26) | (15u << 18) | ((coreBytes - 1u) << 4) | 0x9u;
    PutBE32(out, 4, word1);
    return out;
}

inline Bytes Concat(const std::vector<Bytes>& parts) {
    Bytes out;
    for (const Bytes& p : parts)
        out.insert(out.end(), p.begin(), p.end());
    return out;
}

// Little-endian 16-bit words: every byte pair swapped (an odd last byte gets a zero partner).
inline Bytes ToLE16(Bytes b) {
    if (b.size() % 2) b.push_back(0);
    for (size_t i = 0; i + 1 < b.size(); i += 2)
        std::swap(b[i], b[i + 1]);
    return b;
}

// 14 payload bits per 16-bit word (sign-extended), stored big-endian (layout 1) or swapped.
inline Bytes To14Bit(const Bytes& b, bool bigEndian) {
    Bytes out;
    uint64_t acc = 0;
    unsigned bits = 0;
    auto emit = [&](uint32_t v14) {
        uint16_t v = uint16_t(v14 & 0x3FFFu);
        if (v & 0x2000u) v |= 0xC000u;
        out.push_back(uint8_t(bigEndian ? v >> 8 : v));
        out.push_back(uint8_t(bigEndian ? v : v >> 8));
    };
    for (uint8_t byte : b) {
        acc = (acc << 8) | byte;
        bits += 8;
        while (bits >= 14) {
            emit(uint32_t(acc >> (bits - 14)));
            bits -= 14;
        }
    }
    if (bits) emit(uint32_t(acc << (14 - bits)));
    return out;
}

// 24-bit samples stored little-endian, three bytes each (the length padded to 12-byte groups).
inline Bytes To24BitLE(Bytes b) {
    while (b.size() % 12)
        b.push_back(0);
    Bytes out;
    for (size_t i = 0; i < b.size(); i += 3) {
        out.push_back(b[i + 2]);
        out.push_back(b[i + 1]);
        out.push_back(b[i]);
    }
    return out;
}

// A PCM WAV file (stereo, 16-bit, 48 kHz) whose data chunk holds the stream.
inline Bytes WavWrap(const Bytes& stream) {
    Bytes out;
    auto tag = [&](const char* t) {
        for (int i = 0; i < 4; ++i)
            out.push_back(uint8_t(t[i]));
    };
    auto u32 = [&](uint32_t v) {
        for (int i = 0; i < 4; ++i)
            out.push_back(uint8_t(v >> (8 * i)));
    };
    auto u16 = [&](uint16_t v) {
        out.push_back(uint8_t(v));
        out.push_back(uint8_t(v >> 8));
    };
    tag("RIFF");
    u32(uint32_t(36 + stream.size()));
    tag("WAVE");
    tag("fmt ");
    u32(16);
    u16(1);
    u16(2);
    u32(48000);
    u32(48000 * 4);
    u16(4);
    u16(16);
    tag("data");
    u32(uint32_t(stream.size()));
    out.insert(out.end(), stream.begin(), stream.end());
    return out;
}

// A .ktlhd container around the stream: one lossless presentation of `frames` frames of
// `samplesPerFrame` samples at `rate`, with the codec delay in samples, when given a BRANCHPT
// table, the source sample count (all the frames' samples when 0), the presentation's speaker
// activity mask, and whatever `more` adds to the container's model.
inline Bytes Container(const Bytes& stream, unsigned frames, unsigned samplesPerFrame, unsigned rate,
                       unsigned codecDelay = 0, const std::vector<unsigned>& branchPoints = {},
                       uint64_t sourceSamples = 0, unsigned spkrActivity = 0x0F,
                       const std::function<void(CKTLHDFile&)>& more = {}) {
    CKTLHDFile f;
    f.GetMetaHdr()->nTCClockCode = uint16_t(CKTLHDFile::ClockCodeForSampleRate(rate));
    f.SetHDHeaderMode(CKTLHDMetaHdr::kVBR, true);
    f.SetHDHeaderMode(CKTLHDMetaHdr::kExtSubStream, true);
    f.SetNumAudioPresentations(1);
    f.SetExtSSAvgBitRate(3000);
    f.SetExtSSPBR(6000);
    f.SetExtSSPBRBufSize(128);
    CKTLHDAudioPresMetaHdr* p = f.GetAudioPresHdr(0);
    p->SetMetaDataMask(CKTLHDAudioPresMetaHdr::kLosslessVBR, true);
    p->nMaxSampleRate = rate;
    p->nNumFrames = frames;
    p->nSamplesPerFrame = uint16_t(samplesPerFrame);
    p->nNumSourceSamples = sourceSamples != 0 ? sourceSamples : uint64_t(frames) * samplesPerFrame;
    p->nSpkrActChMask = uint16_t(spkrActivity);
    p->nCodecDelay = uint16_t(codecDelay);
    if (!branchPoints.empty()) {
        f.InitBranchTableSize(unsigned(branchPoints.size()), 16);
        for (unsigned frame : branchPoints)
            f.AddBranchData(frame);
        f.SetMode(KTLHD_MODE_BRANCHPT, true);
    }
    if (more) more(f);
    f.GetStreamChunk()->nStreamSize = stream.size();
    Bytes out(f.PrepHeader());
    unsigned written = 0;
    if (!f.WriteHeaderToBuffer(out.data(), written)) return {};
    out.insert(out.end(), stream.begin(), stream.end());
    Bytes app(f.PrepAppendix());
    if (!f.WriteAppendixToBuffer(app.data(), written)) return {};
    out.insert(out.end(), app.begin(), app.end());
    return out;
}

// A file in /tmp with the given extension; removed when the object goes.
class TempStream {
  public:
    TempStream(const Bytes& bytes, const std::string& extension) {
        std::string pattern = "/tmp/ktl_stream_XXXXXX" + extension;
        std::vector<char> name(pattern.begin(), pattern.end());
        name.push_back('\0');
        int fd = mkstemps(name.data(), int(extension.size()));
        path_ = name.data();
        if (fd >= 0) {
            if (!bytes.empty() && write(fd, bytes.data(), bytes.size()) != ssize_t(bytes.size()))
                path_.clear();
            close(fd);
        }
    }
    ~TempStream() {
        if (!path_.empty()) unlink(path_.c_str());
    }
    TempStream(const TempStream&) = delete;
    TempStream& operator=(const TempStream&) = delete;
    const std::string& path() const { return path_; }

  private:
    std::string path_;
};

} // namespace streammaker
