// Regression check of the decoder's output: fixed programmes encoded by our own encoder (a bare
// 5.1 core, a stereo core at 384 kbit/s, stereo 96 kHz with X96, 7.1 with the rear pair in
// XXCh, 5.1 with XBR, 5.1 lossless with a core, lossless alone, and 5.1 low-bit-rate at
// 256 kbit/s) are decoded frame by frame by the stream decoder into mono WAV files through its
// PCM output, and the MD5 of those files (every name and every byte, in name order) is compared
// with a recorded digest. The lossy streams decode on the floating-point synthesis; the core
// beneath the lossless stream decodes on the fixed-point one, and the lossless output is exact
// only when it does (so its digest equals the lossless stream's without a core).
//
// The digests are NOT derived independently: they were recorded from the decoder before the
// speed work on its hot paths (progress printing, per-frame buffer work, Huffman decoding, the
// synthesis banks). The decoder's arithmetic is fixed, so any change of these digests by such
// work is a fault. Correctness of the decoded audio itself is proven by the round-trip tests;
// the encode digest tests hold the encoder's bytes, so a changed digest here points at the
// decoder. A change that is meant to alter the decoded samples (or the coded streams) records
// new digests here and says why. The low-bit-rate 5.1 row was recorded again when the encoder's
// allocation for more than two coded channels changed (fewer tones, pairs aiming below their
// share, equal pair quotas); the decoder is unchanged.
#include <gtest/gtest.h>
#include <md5.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <dirent.h>
#include <fstream>
#include <iterator>
#include <sstream>
#include <string>
#include <vector>

#include "decoder/frontend/DecStream.h"
#include "decoder/frontend/PCMAudioBuffer.h"
#include "encoder/KTLEnc.h"
#include "encoder/bench/SevenOneConfig.h"
#include "testsupport/temp_folder.h"

namespace {

struct Speaker {
    const char* tag;
    const char* cfg;
};

const std::vector<Speaker> kFiveOne = {{"L", "KTL_CHCFG_LEFT"},       {"R", "KTL_CHCFG_RIGHT"},
                                       {"C", "KTL_CHCFG_CENTER"},     {"LFE", "KTL_CHCFG_LFE_1"},
                                       {"Ls", "KTL_CHCFG_SRRD_LEFT"}, {"Rs", "KTL_CHCFG_SRRD_RIGHT"}};
const std::vector<Speaker> kStereo = {{"L", "KTL_CHCFG_LEFT"}, {"R", "KTL_CHCFG_RIGHT"}};

// One channel set "main" of the speakers, with the coding block given (LOSSY, LOSSLESS or both)
// and, for a low-bit-rate encode, a top-level LBR block instead.
std::string SetConfig(const std::vector<Speaker>& speakers, int rate, int bits, const std::string& coding,
                      const std::string& media, const std::string& lbr = "") {
    std::string s = "BEGIN CHSETOBJ main\n";
    for (const Speaker& k : speakers)
        s += " CHANNEL " + std::string(k.tag) + " " + k.cfg + "\n";
    s += " BITWIDTH = " + std::to_string(bits) + "\n SAMPLERATE = " + std::to_string(rate) + "\n" + coding +
         "END CHSETOBJ\n" + lbr + "BEGIN PACKAGE\n main\n MEDIA_TYPE = " + media + "\nEND PACKAGE\n";
    return s;
}

std::string Lossy(int bitRate) {
    return " BEGIN LOSSY\n  BITRATE = " + std::to_string(bitRate) + "\n END LOSSY\n";
}
const std::string kLossless = " BEGIN LOSSLESS\n END LOSSLESS\n";

struct DigestCase {
    const char* name;
    std::string config;
    unsigned channels;
    int rate, bits;
    int samples;           // per channel
    const char* extension; // ".cpt" for a bare core stream, ".ktlhd" for a container
    const char* md5;
};

// Channel c of a programme: a chord whose notes differ per channel, a tone gliding upwards,
// clicks every 0.3 s, a passage of silence and white noise from a fixed linear congruential
// generator, at about -12 dB of full scale in `bits`.
std::vector<int32_t> Programme(unsigned c, int samples, int rate, int bits) {
    std::vector<int32_t> x(size_t(samples), 0);
    uint32_t seed = 4242u + 911u * c;
    const double full = std::ldexp(1.0, bits - 1) - 1.0;
    for (int i = 0; i < samples; ++i) {
        const double t = double(i) / rate;
        double v = 0.0;
        for (int n = 0; n < 3; ++n)
            v += 0.08 * std::sin(2.0 * M_PI * (110.0 * (c + 1) * (n + 2) / 2.0) * t + n);
        v += 0.05 * std::sin(2.0 * M_PI * (300.0 + 6000.0 * t) * t * (1 + c % 3));
        if (rate > 48000) v += 0.04 * std::sin(2.0 * M_PI * (30000.0 + 1000.0 * c) * t);
        if (i % (rate * 3 / 10) < 64) v += 0.1 * std::sin(2.0 * M_PI * 5000.0 * t);
        seed = seed * 1664525u + 1013904223u;
        v += 0.01 * (double(seed >> 8) / double(1u << 24) - 0.5);
        if (t >= 0.40 && t < 0.45) v = 0.0;
        x[size_t(i)] = int32_t(std::lround(v * full));
    }
    return x;
}

void Quiet(void*, unsigned, char*) {}

// The encode of the case's programme (header, frames and appendix) written to path; false when
// a step fails.
bool EncodeTo(const DigestCase& k, const std::string& path) {
    CEnc* h = KTLEnc_CreateEncoder(&Quiet);
    std::istringstream config(k.config);
    testing::internal::CaptureStdout();
    bool ok = KTLEnc_ParseConfigStream(h, &config) == 0 && KTLEnc_ValidateConfigStream(h) == 0;
    std::vector<std::vector<int32_t>> in;
    for (unsigned c = 0; c < k.channels; ++c)
        in.push_back(Programme(c, k.samples, k.rate, k.bits));
    std::string file;
    const auto append = [&](const CBuffer<char>* b) {
        if (b != nullptr) file.append(b->m_pData, b->m_nuBytesUsed);
    };
    std::string stream;
    for (int pos = 0; ok;) {
        const int frame = int(KTLEnc_GetDataInByChIndex(h, 0)->m_Window.m_nuNumElements);
        const int n = std::min(frame, k.samples - pos);
        for (unsigned c = 0; c < k.channels; ++c) {
            CSampleBin<int>* bin = KTLEnc_GetDataInByChIndex(h, c);
            std::copy(in[c].begin() + pos, in[c].begin() + pos + n, bin->m_Window.m_pData);
        }
        const CBuffer<char>* b = KTLEnc_EncodeFrame(h, n < frame, unsigned(n));
        ok = b != nullptr;
        if (ok) stream.append(b->m_pData, b->m_nuBytesUsed);
        pos += n;
        if (n < frame) break;
    }
    if (std::string(k.extension) == ".ktlhd") append(KTLEnc_GetKTLHDHeader(h));
    file += stream;
    if (std::string(k.extension) == ".ktlhd") append(KTLEnc_GetKTLHDAppendix(h));
    const std::string printed = testing::internal::GetCapturedStdout();
    if (!ok) ADD_FAILURE() << k.name << ": " << KTLEnc_GetLastError(h) << printed.substr(0, 1000);
    KTLEnc_DestroyEncoder(h);
    std::ofstream f(path, std::ios::binary);
    f.write(file.data(), std::streamsize(file.size()));
    return ok && !stream.empty() && bool(f);
}

// The stream decoded frame by frame to mono WAV files named from `out`; false when a step fails.
bool DecodeToMonoFiles(const std::string& path, const std::string& out, unsigned& frames) {
    testing::internal::CaptureStdout();
    CKTLDecStream s;
    CKTLDecConfig cfg;
    bool ok = s.KTLDecodeInit(&cfg, path.c_str());
    std::vector<CKTLPCMAudioBuffer> pcm(9);
    CKTLPCMAudioBuffer* bufs[9];
    for (size_t t = 0; t < pcm.size(); ++t)
        bufs[t] = &pcm[t];
    frames = 0;
    for (bool first = true; ok && s.KTLDecodeFrame(); first = false, ++frames) {
        if (first) ok = s.OpenOutputFiles(out.c_str(), false, true, 0, 0);
        ok = ok && s.CreateDecodedMonoPCMAudioBuffer(bufs, true, false, 0) && s.WriteMonoPCMOutputFiles(bufs);
    }
    s.CloseOutputFiles();
    testing::internal::GetCapturedStdout();
    return ok && frames > 0;
}

// MD5 (hex) over the name and the bytes of every .wav file of the folder, in name order; the
// names are listed in `names`.
std::string FolderDigest(const std::string& dir, std::string& names) {
    std::vector<std::string> files;
    if (DIR* d = opendir(dir.c_str())) {
        while (dirent* e = readdir(d)) {
            const std::string n = e->d_name;
            if (n.size() > 4 && n.compare(n.size() - 4, 4, ".wav") == 0) files.push_back(n);
        }
        closedir(d);
    }
    std::sort(files.begin(), files.end());
    MD5_CTX md5;
    MD5Init(&md5);
    for (const std::string& n : files) {
        names += n + " ";
        std::ifstream f(dir + "/" + n, std::ios::binary);
        const std::string bytes((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
        MD5Update(&md5, reinterpret_cast<const uint8_t*>(n.data()), n.size() + 1);
        MD5Update(&md5, reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size());
    }
    char hex[MD5_DIGEST_STRING_LENGTH];
    MD5End(&md5, hex);
    return hex;
}

void PrintTo(const DigestCase& k, std::ostream* os) {
    *os << k.name;
}

class DecodeDigest : public ::testing::TestWithParam<DigestCase> {};

TEST_P(DecodeDigest, DecodedFilesMatchTheRecordedDigest) {
    const DigestCase& k = GetParam();
    seekstreams::Folder dir;
    const std::string stream = dir.Path(std::string("prog") + k.extension);
    ASSERT_TRUE(EncodeTo(k, stream));
    unsigned frames = 0;
    ASSERT_TRUE(DecodeToMonoFiles(stream, dir.Path("out.wav"), frames));
    std::string names;
    const std::string digest = FolderDigest(dir.Path(""), names);
    // One file per coded channel, each holding the decoded frames.
    EXPECT_EQ(std::count(names.begin(), names.end(), ' '), long(k.channels)) << names;
    EXPECT_EQ(digest, k.md5) << k.name << ": " << frames << " frames, files " << names;
}

// Every decoded buffer of the first active asset after each frame and its PCM output: the
// count and the whole array of each of the nine buffers.
struct BufferState {
    std::vector<uint32_t> counts;
    std::vector<std::vector<int32_t>> arrays;
    bool operator==(const BufferState&) const = default;
};

// The stream decoded frame by frame through the mono PCM output; `plain`: before each frame the
// buffers are made untracked, so that the frame's muting clears their whole arrays.
std::vector<BufferState> DecodeBufferStates(const std::string& path, bool plain) {
    testing::internal::CaptureStdout();
    CKTLDecStream s;
    CKTLDecConfig cfg;
    std::vector<BufferState> states;
    std::vector<CKTLPCMAudioBuffer> pcm(9);
    CKTLPCMAudioBuffer* bufs[9];
    for (size_t t = 0; t < pcm.size(); ++t)
        bufs[t] = &pcm[t];
    const auto lossy = [&]() -> CDecLossyEngine& {
        const CKTLDecEngine* first = s.GetFirstActiveAsset();
        return first != nullptr ? *first->m_pLossyEngine : s.LossyEngine();
    };
    bool ok = s.KTLDecodeInit(&cfg, path.c_str());
    while (ok && s.KTLDecodeFrame()) {
        ok = s.CreateDecodedMonoPCMAudioBuffer(bufs, true, false, 0);
        BufferState st;
        for (CBufferAudioCh& b : lossy().m_DecBuffer) {
            st.counts.push_back(b.nNumSamples);
            st.arrays.emplace_back(b.pnSamples, b.pnSamples + (b.pnSamples != nullptr ? b.nMaxSamples : 0));
            if (plain) b.nWrittenSamples = CBufferAudioCh::kUntracked;
        }
        states.push_back(std::move(st));
    }
    testing::internal::GetCapturedStdout();
    EXPECT_TRUE(ok);
    return states;
}

class TrackedMuting : public ::testing::TestWithParam<DigestCase> {};

// Muting only what the frames wrote leaves every decoded buffer, past its count included, as
// muting the whole arrays does.
TEST_P(TrackedMuting, BuffersEqualThoseOfAWholeMuting) {
    const DigestCase& k = GetParam();
    seekstreams::Folder dir;
    const std::string stream = dir.Path(std::string("prog") + k.extension);
    ASSERT_TRUE(EncodeTo(k, stream));
    const std::vector<BufferState> tracked = DecodeBufferStates(stream, false);
    const std::vector<BufferState> plain = DecodeBufferStates(stream, true);
    ASSERT_GE(plain.size(), 5u); // the low-bit-rate stream has 6 frames
    ASSERT_EQ(tracked.size(), plain.size());
    for (size_t f = 0; f < plain.size(); ++f)
        ASSERT_TRUE(tracked[f] == plain[f]) << k.name << ": frame " << f;
}

const int k48 = 48000;

const auto kDigestCases = ::testing::Values(
    DigestCase{"Core51Dvd", SetConfig(kFiveOne, k48, 24, Lossy(1509750), "DVDVideo"), 6, k48, 24, 24000,
               ".cpt", "ec04c6e5963a5b975ad6a9c110f7fac1"},
    DigestCase{"CoreStereo384", SetConfig(kStereo, k48, 24, Lossy(384000), "BD"), 2, k48, 24, 24000, ".ktlhd",
               "914c62c0aeb215c5ca5c6ecbead922b9"},
    DigestCase{"X96Stereo96k", SetConfig(kStereo, 96000, 24, Lossy(1536000), "DVDVideo"), 2, 96000, 24, 48000,
               ".cpt", "034d522b877b383604d5974f850e4a54"},
    DigestCase{"XXChSevenOne", encbench::SevenOneConfig("Ls = 0.0 3.0 INF\nRs = 0.0 INF 3.0\n", "1509750"), 8,
               k48, 24, 24000, ".ktlhd", "4689b5659434470117dce8d5331c25c0"},
    DigestCase{"Xbr51", SetConfig(kFiveOne, k48, 24, Lossy(3072000), "BD"), 6, k48, 24, 24000, ".ktlhd",
               "5797578d216c85f318db9a0ce28c2ea0"},
    DigestCase{"LosslessWithCore51", SetConfig(kFiveOne, k48, 24, Lossy(1509750) + kLossless, "BD"), 6, k48,
               24, 24000, ".ktlhd", "ce49a8070e302846cce42d391e2560ce"},
    DigestCase{"Lossless51", SetConfig(kFiveOne, k48, 24, kLossless, "BD"), 6, k48, 24, 24000, ".ktlhd",
               "ce49a8070e302846cce42d391e2560ce"},
    DigestCase{"Lbr51At256k",
               SetConfig(kFiveOne, k48, 24, "", "BD", "BEGIN LBR\n BITRATE = 256000\nEND LBR\n"), 6, k48, 24,
               24000, ".ktlhd", "65df552870111c59edd0206dd89dc753"});

const auto kCaseName = [](const ::testing::TestParamInfo<DigestCase>& i) {
    return std::string(i.param.name);
};

INSTANTIATE_TEST_SUITE_P(Streams, DecodeDigest, kDigestCases, kCaseName);
INSTANTIATE_TEST_SUITE_P(Streams, TrackedMuting, kDigestCases, kCaseName);

} // namespace
