// Input of the low-bit-rate encoder's measuring programs (speed benchmark, symbol counting): a PCM
// WAV file read into planar bytes, and a whole encode of a stretch of chosen channels through the
// encoder instance, frame by frame, as the encoder's front end feeds it.
#pragma once

#include <algorithm>
#include <cstdint>
#include <fstream>
#include <iterator>
#include <memory>
#include <string>
#include <vector>

#include "lbr/LBRENC_Instance.h"

// A PCM WAV file as planar little-endian bytes, one vector per channel.
struct PlanarWav {
    int channels = 0, rate = 0, width = 0; // width: bytes per sample
    int64_t samples = 0;                   // per channel
    std::vector<std::vector<uint8_t>> planes;
};

inline uint32_t wavLittleEndian(const uint8_t* p, int n) {
    uint32_t v = 0;
    for (int i = n - 1; i >= 0; --i)
        v = (v << 8) | p[i];
    return v;
}

// False when the file is not a PCM WAV of 16- or 24-bit samples.
inline bool readPlanar(const std::string& path, PlanarWav& w) {
    std::ifstream f(path, std::ios::binary);
    const std::vector<uint8_t> d((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
    if (d.size() < 12 || std::string(d.begin(), d.begin() + 4) != "RIFF" ||
        std::string(d.begin() + 8, d.begin() + 12) != "WAVE") {
        return false;
    }
    for (size_t pos = 12; pos + 8 <= d.size();) {
        const std::string id(d.begin() + static_cast<long>(pos), d.begin() + static_cast<long>(pos) + 4);
        const size_t size = wavLittleEndian(&d[pos + 4], 4), body = pos + 8;
        if (body + size > d.size()) return false;
        if (id == "fmt " && size >= 16) {
            w.channels = static_cast<int>(wavLittleEndian(&d[body + 2], 2));
            w.rate = static_cast<int>(wavLittleEndian(&d[body + 4], 4));
            w.width = static_cast<int>(wavLittleEndian(&d[body + 14], 2)) / 8;
        } else if (id == "data" && w.channels > 0 && (w.width == 2 || w.width == 3)) {
            const size_t frame = static_cast<size_t>(w.width) * static_cast<size_t>(w.channels);
            w.samples = static_cast<int64_t>(size / frame);
            w.planes.assign(static_cast<size_t>(w.channels),
                            std::vector<uint8_t>(static_cast<size_t>(w.samples * w.width), 0));
            for (int64_t j = 0; j < w.samples; ++j) {
                for (int c = 0; c < w.channels; ++c) {
                    const uint8_t* p =
                        &d[body + static_cast<size_t>(j) * frame + static_cast<size_t>(c * w.width)];
                    std::copy(p, p + w.width,
                              &w.planes[static_cast<size_t>(c)][static_cast<size_t>(j * w.width)]);
                }
            }
            return true;
        }
        pos = body + size + (size & 1);
    }
    return false;
}

struct LbrEncInstanceDeleter {
    void operator()(LbrEncInstance* e) const { LBRENC_Free(&e); }
};

// An encode of samples first .. first + count - 1 of the listed channels of `w` at `bitRate` with
// the caller's flags (planar and 24-bit added as the file needs). With a clock, `seconds` gets the
// time of the frame loop alone by it. Returns the frames coded, or -1 when the set-up or a frame
// fails.
inline int64_t encodeStretch(const PlanarWav& w, const std::vector<int>& channels, int64_t first,
                             int64_t count, uint32_t bitRate, uint32_t flags, double (*clock)() = nullptr,
                             double* seconds = nullptr) {
    LbrEncInstance* raw = nullptr;
    if (LBRENC_Allocate(&raw) != 0) return -1;
    std::unique_ptr<LbrEncInstance, LbrEncInstanceDeleter> e(raw);
    LbrEncParams p;
    p.channels = static_cast<uint16_t>(channels.size());
    p.sampleRate = static_cast<uint32_t>(w.rate);
    p.bitRateA = bitRate;
    p.flags = flags | kLbrEncFlagPlanar | (w.width == 3 ? kLbrEncFlag24Bit : 0u);
    if (LBRENC_Initialize(e.get(), &p) != 0) return -1;
    // The window holds the last five frames, newest last: four frames of silence lead the programme.
    const int64_t perFrame = p.dataLength / p.channels / static_cast<uint32_t>(w.width);
    const size_t leadBytes = static_cast<size_t>(4 * perFrame * w.width);
    std::vector<std::vector<uint8_t>> planes;
    for (int c : channels) {
        const std::vector<uint8_t>& plane = w.planes[static_cast<size_t>(c)];
        planes.emplace_back(leadBytes, 0);
        planes.back().insert(planes.back().end(), plane.begin() + first * w.width,
                             plane.begin() + (first + count) * w.width);
    }
    std::vector<uint8_t> frame(p.frameSize);
    const int64_t frames = count / perFrame;
    const double start = clock != nullptr ? clock() : 0.0;
    for (int64_t f = 0; f < frames; ++f) {
        LbrEncInputWindow view;
        for (size_t c = 0; c < planes.size(); ++c) {
            view.data[c] = planes[c].data() + f * perFrame * w.width;
            view.bytes[c] = static_cast<int32_t>(5 * perFrame * w.width);
        }
        int32_t consumed = 0;
        if (LBRENC_EncodeFrame(e.get(), view, LbrEncOutput{p.frameSize, frame.data()}, nullptr, &consumed) !=
            0) {
            return -1;
        }
    }
    if (clock != nullptr && seconds != nullptr) *seconds = clock() - start;
    return frames;
}
