// The lossy handle over the core frame decoder: decoded buffers labelled by the core layout with
// the frame's PCM, their look-ups, header data and pair masks, stream duration from the size,
// the extension check, verify-mode failures, the tools' defaults, refusals.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <filesystem>
#include <iterator>
#include <memory>
#include <string>
#include <string_view>
#include <unistd.h>
#include <vector>

#include "core/CoreReport.h"
#include "decoder/engine/DecBufferWriter.h"
#include "decoder/engine/DecConfig.h"
#include "decoder/engine/DecLossyEngine.h"
#include "decoder/engine/tests/EngineCoreFrames.h"
#include "testsupport/wav_reader.h"

using namespace coretest;

namespace {

// Interleaved 24-bit little-endian bytes of n samples of two channels (null: zeros).
std::vector<uint8_t> OwnPairBytes(const std::vector<int32_t>* left, const std::vector<int32_t>* right,
                                  size_t n) {
    std::vector<uint8_t> out;
    for (size_t i = 0; i < n; ++i)
        for (const std::vector<int32_t>* ch : {left, right}) {
            const uint32_t v = ch != nullptr ? uint32_t((*ch)[i]) : 0u;
            for (int b = 0; b < 3; ++b)
                out.push_back(uint8_t(v >> (8 * b)));
        }
    return out;
}

HeaderFields FiveOneHeader() {
    HeaderFields h = FivePointOneHeader(16, 13, 31); // one subframe of four subsubframes: 1024 samples
    h.pcmr = 2;                                      // 20-bit source
    return h;
}

std::vector<uint32_t> FiveOneFrame(uint32_t seed, uint32_t dsync = 0xFFFF) {
    return enginetest::WriterCoreFrame(FiveOneHeader(), seed, dsync);
}

// A core layout decoded into the handle's buffers.
void DecodeLayout(CDecLossyEngine& handle, int amode, int channels, int lff, uint32_t seed) {
    HeaderFields h = Header(channels, 16, 13);
    h.amode = amode;
    h.lff = lff;
    h.nblks = 31;
    const std::vector<uint32_t> words = enginetest::WriterCoreFrame(h, seed);
    handle.SetCoreFrameWords(words.data(), words.size());
    ASSERT_TRUE(handle.KTLDecodeFrame());
}

// The handle's buffers `buffers` carry masks `masks` and the reference frame's output channels
// 0, 1, ... in order, 1024 samples each.
void ExpectBuffers(const CDecLossyEngine& handle, const CFrame& reference, const std::vector<unsigned>& masks,
                   const std::vector<int>& buffers) {
    for (size_t k = 0; k < masks.size(); ++k) {
        const CBufferAudioCh& b = handle.m_DecBuffer[buffers[k]];
        unsigned mask = 0;
        ASSERT_TRUE(b.GetChMask(mask)) << k;
        EXPECT_EQ(mask, masks[k]);
        ASSERT_EQ(b.nNumSamples, 1024u);
        EXPECT_EQ(b.nSampleRate, 48000);
        for (int i = 0; i < 1024; ++i)
            ASSERT_EQ(b.pnSamples[i], reference.m_OutputPCM[k][size_t(i)]) << k << " " << i;
    }
}

// Labels the handle's nine buffers with the masks given (0: unlabelled).
void Label(CDecLossyEngine& handle, std::vector<unsigned> masks) {
    handle.ResetChMaskForDecodedAudioBuffer();
    masks.resize(CDecLossyEngine::kNumDecBuffers, 0);
    for (int i = 0; i < CDecLossyEngine::kNumDecBuffers; ++i)
        handle.m_DecBuffer[i].SetChMask(masks[size_t(i)]);
}

// A 5.1 core frame (AMODE 9, LFE) announcing XXCh, with one two-channel XXCh set (rear pair
// unless xx says otherwise) at its end; the words without the guard, and the XXCh bytes.
struct FrameWithXXCh {
    HeaderFields header; // the core frame's
    std::vector<SubframeFields> subs;
    std::vector<uint8_t> xxch;
    std::vector<uint32_t> words;
};
FrameWithXXCh FiveOneWithXXChSet(uint32_t seed, XXChFields xx = {}) {
    FrameWithXXCh x;
    x.header = FiveOneHeader();
    HeaderFields all = x.header;
    all.pchs = 6;
    for (int c = 5; c < 7; ++c) {
        all.subs[c] = 8;
        all.vqsub[c] = 6;
    }
    Lcg g{seed};
    x.subs = {RandomSubframe(all, g, 3, 6)};
    if (xx.sets.empty()) xx.sets.resize(1);
    x.xxch = XXChBytes(all, xx, x.subs);
    x.header.extAudio = 1;
    x.header.extAudioId = 6;
    x.words = BuildFrameEndingWith(x.header, x.subs, x.xxch);
    x.words.pop_back();
    return x;
}

} // namespace

TEST(LossyHandle, FiveOneBuffersCarryTheFramesPCMUnderTheirMasks) {
    const std::vector<uint32_t> words = FiveOneFrame(5);
    CDecLossyEngine handle;
    handle.SetCoreFrameWords(words.data(), words.size());
    ASSERT_TRUE(handle.KTLDecodeFrame());
    // The same frame through the core decoder alone.
    enginetest::ReferenceCore ref;
    ASSERT_EQ(ref.Decode(words, 0), 0);
    ExpectBuffers(handle, ref.frame, {1, 2, 4, 8, 16, 32}, {0, 1, 2, 3, 4, 8});
    int channels = 0, rate = 0, bits = 0;
    unsigned mask = 0, duration = 0;
    handle.GetDecodeHeaderData(nullptr, channels, rate, bits, mask, duration);
    EXPECT_EQ(channels, 6);
    EXPECT_EQ(rate, 48000);
    EXPECT_EQ(bits, 24);                     // the output word length, not the source resolution (20)
    EXPECT_EQ(mask, 7u);                     // front, centre and LFE, surround pairs
    EXPECT_EQ(handle.m_nDecodedSamples, 0u); // the asset engine writes it
}

TEST(LossyHandle, LayoutsDurationsAndRefusals) {
    const unsigned masks[12] = {1, 6, 6, 6, 6, 7, 70, 71, 30, 31, 0, 0};
    for (int amode = 0; amode < 12; ++amode)
        EXPECT_EQ(CDecLossyEngine::CoreChannelMask(amode), masks[amode]) << amode;
    EXPECT_EQ(CDecLossyEngine::CoreChannelMask(63), 0u);
    // Pair mask of a stereo core: L and R.
    EXPECT_EQ(CDecLossyEngine::CoreChannelMask(2) & 15u, 6u);

    unsigned frames = 0, ms = 0;
    EXPECT_TRUE(CDecLossyEngine::CoreStreamDuration(2048000, 2048, 512, 48000, frames, ms));
    EXPECT_EQ(frames, 1000u);
    EXPECT_EQ(ms, 10666u);
    EXPECT_FALSE(CDecLossyEngine::CoreStreamDuration(2048000, 0, 512, 48000, frames, ms));

    CDecLossyEngine handle;
    testing::internal::CaptureStdout();
    EXPECT_FALSE(handle.KTLDecodeFrame()); // no core frame words: the end of decoding
    EXPECT_EQ(handle.m_nFrameCounter, 0u);
    const std::vector<uint32_t> words = FiveOneFrame(6);
    handle.SetCoreFrameWords(words.data(), words.size());
    handle.SetDecodeMode(KTLDEC_DMODE_LOSSLESS, true);
    EXPECT_TRUE(handle.KTLDecodeFrame()); // the core as the base of a lossless decode
    handle.SetCoreFrameWords(nullptr, 0);
    EXPECT_FALSE(handle.KTLDecodeFrame());          // no words: the end of decoding
    EXPECT_FALSE(handle.WriteDecodedAudioBuffer()); // no writer open
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "Total Frames 0\n "
                                                      "Total Frames 1\n ");
}

TEST(LossyHandle, VerifyModeFailsADamagedFrameWithTheCoresReport) {
    CDecLossyEngine handle;
    handle.SetDecodeMode(KTLDEC_DMODE_VERIFY_ERRORS, true);
    const std::vector<uint32_t> good = FiveOneFrame(7), bad = FiveOneFrame(8, 0xFFFE);
    handle.SetCoreFrameWords(good.data(), good.size());
    testing::internal::CaptureStdout();
    EXPECT_TRUE(handle.KTLDecodeFrame());
    handle.SetCoreFrameWords(bad.data(), bad.size());
    EXPECT_FALSE(handle.KTLDecodeFrame());
    EXPECT_EQ(testing::internal::GetCapturedStdout(),
              "Wrong DSYNC fffe detected at end of subframe 0 subsubframe 3\n\n"
              "Error found in Core for frame 1.\n");
    // Without verification the damaged frame decodes as silence.
    CDecLossyEngine plain;
    plain.SetCoreFrameWords(bad.data(), bad.size());
    testing::internal::CaptureStdout();
    EXPECT_TRUE(plain.KTLDecodeFrame());
    testing::internal::GetCapturedStdout();
    unsigned mask = 0;
    EXPECT_FALSE(plain.m_DecBuffer[0].GetChMask(mask) && mask != 0);
}

TEST(LossyHandle, LabelsAndLookUpsByChannelMask) {
    CDecLossyEngine handle;
    EXPECT_EQ(handle.GetPrmChIndexByChMask(2), -1); // no core frame yet
    DecodeLayout(handle, 9, 5, 2, 11);
    EXPECT_EQ(handle.GetPrmChIndexByChMask(16), 4);
    EXPECT_EQ(handle.GetPrmChIndexByChMask(1), 0);
    EXPECT_EQ(handle.GetPrmChIndexByChMask(32), -1);
    EXPECT_EQ(handle.GetPrmChIndexByChMask(64), -1); // no Cs in this layout
    EXPECT_EQ(handle.DeriveDecChMask(), 63u);
    EXPECT_EQ(handle.DeriveDecChMaskB4DMix(), 63u);
    EXPECT_EQ(handle.m_nDecChMaskB4DMix, 63u);
    unsigned index = 99;
    ASSERT_TRUE(handle.GetLLAudioBufferIndexByChMask(8 | 16, index));
    EXPECT_EQ(index, 3u);
    ASSERT_TRUE(handle.GetLLAudioBufferIndexByChMask(32, index));
    EXPECT_EQ(index, 8u);
    EXPECT_EQ(handle.GetAudioBufferByChMask(4), &handle.m_DecBuffer[2]);
    EXPECT_EQ(handle.GetAudioBufferByChMask(0), nullptr);
    EXPECT_EQ(handle.GetAudioBufferByChMask(128), nullptr);
    unsigned amode = 0;
    ASSERT_TRUE(handle.DeriveAMODEByChMask(amode));
    EXPECT_EQ(amode, 9u);

    // Without a centre the surround right is the fourth channel.
    DecodeLayout(handle, 8, 4, 0, 12);
    EXPECT_EQ(handle.GetPrmChIndexByChMask(16), 3);
    EXPECT_EQ(handle.GetPrmChIndexByChMask(1), -1);
    unsigned m = 0;
    EXPECT_FALSE(handle.m_DecBuffer[8].GetChMask(m) && m != 0); // no LFE, no label

    // Stereo total (AMODE 4): L and R both carry the Lt/Rt mark; a plain stereo layout does not.
    DecodeLayout(handle, 4, 2, 0, 13);
    EXPECT_TRUE(handle.m_DecBuffer[0].GetLtRtFlag());
    EXPECT_TRUE(handle.m_DecBuffer[1].GetLtRtFlag());
    DecodeLayout(handle, 2, 2, 0, 14);
    EXPECT_FALSE(handle.m_DecBuffer[0].GetLtRtFlag());
    EXPECT_FALSE(handle.m_DecBuffer[1].GetLtRtFlag());

    // A remapped primary channel lands in its buffer; the reset mapping puts it back.
    handle.m_nPrmChMap[0] = 6;
    DecodeLayout(handle, 2, 2, 0, 15);
    ASSERT_TRUE(handle.m_DecBuffer[6].GetChMask(m));
    EXPECT_EQ(m, 2u);
    handle.ResetPrmChBufferMapping();
    EXPECT_EQ(handle.m_nPrmChMap[0], 0);
    EXPECT_EQ(handle.m_nLFEChMap, 8);
}

TEST(LossyHandle, AlternativeSurroundsAndLayoutFromMasks) {
    CDecLossyEngine handle;
    struct Case {
        std::vector<unsigned> masks;
        bool alt, altRear, rearOnly;
        bool amodeOk;
        unsigned amode;
    };
    const Case cases[] = {
        {{1, 2, 4, 512, 1024}, true, true, false, true, 9},
        {{1, 2, 4, 8, 16, 512}, false, false, false, true, 9},
        {{2, 4, 128, 256}, false, true, true, true, 2}, // rear pairs are not counted as surrounds
        {{1, 2, 4, 64}, false, false, false, true, 7},
        {{2, 4, 64}, false, false, false, true, 6},
        {{1, 2, 4}, false, false, false, true, 5},
        {{2, 4}, false, false, false, true, 2},
        {{1}, false, false, false, true, 0},
        {{1, 8, 16}, false, false, false, true, 4},
        {{8, 16}, false, false, false, true, 8},
        {{32}, false, false, false, false, 0},
    };
    for (size_t k = 0; k < std::size(cases); ++k) {
        const Case& c = cases[k];
        Label(handle, c.masks);
        EXPECT_EQ(handle.HasAltSrrd(false), c.alt) << k;
        EXPECT_EQ(handle.HasAltSrrd(true), c.altRear) << k;
        EXPECT_EQ(handle.HasAltSrrdRearOnly(), c.rearOnly) << k;
        unsigned amode = 77;
        EXPECT_EQ(handle.DeriveAMODEByChMask(amode), c.amodeOk) << k;
        if (c.amodeOk) {
            EXPECT_EQ(amode, c.amode) << k;
        }
    }
}

TEST(LossyHandle, PairMasksFixedFrameSizesAndDurationFromTheFile) {
    // Pair mask by layout, without and with LFE.
    const unsigned without[10] = {2, 1, 1, 1, 1, 3, 5, 7, 5, 7};
    const unsigned with[10] = {2, 3, 3, 3, 3, 3, 7, 7, 7, 7};
    for (int amode = 0; amode < 10; ++amode) {
        EXPECT_EQ(CDecLossyEngine::ChannelPairMask(amode, 0, 0, false), without[amode]) << amode;
        EXPECT_EQ(CDecLossyEngine::ChannelPairMask(amode, 2, 0, false), with[amode]) << amode;
    }
    EXPECT_EQ(CDecLossyEngine::ChannelPairMask(12, 0, 0, false), 7u);
    EXPECT_EQ(CDecLossyEngine::ChannelPairMask(9, 2, 2, false), 15u);
    EXPECT_EQ(CDecLossyEngine::ChannelPairMask(9, 2, 2, true), 7u); // a down-mix drops the extension pair
    EXPECT_EQ(CDecLossyEngine::FixedFrameBytes(16, 24), 2048u);
    EXPECT_EQ(CDecLossyEngine::FixedFrameBytes(16, 25), 3072u);
    EXPECT_EQ(CDecLossyEngine::FixedFrameBytes(16, 27), 6144u);

    // A plain stream file of 2,048,000 bytes: 16 blocks, RATE 24, 48 kHz.
    char path[] = "/tmp/lossy_handle_XXXXXX";
    const int fd = mkstemp(path);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(ftruncate(fd, 2048000), 0);
    close(fd);
    HeaderFields h = Header(2, 16, 13);
    h.nblks = 15;
    h.rate = 24;
    const std::vector<uint32_t> words = enginetest::WriterCoreFrame(h, 21);
    CDecLossyEngine handle;
    handle.SetCoreFrameWords(words.data(), words.size());
    ASSERT_TRUE(handle.KTLDecodeFrame());
    int channels = 0, rate = 0, bits = 0;
    unsigned pairs = 0, ms = 1;
    handle.SetDecodeMode(KTLDEC_DMODE_RAW_FILE, true);
    handle.GetDecodeHeaderData(path, channels, rate, bits, pairs, ms);
    EXPECT_EQ(ms, 10666u);
    EXPECT_EQ(channels, 2);
    EXPECT_EQ(pairs, 1u);
    EXPECT_EQ(rate, 48000);
    // 96 kHz output doubles the rate, not the frame's duration.
    handle.SetDecodeMode(DECMODE_96K_OUTPUT, true);
    handle.GetDecodeHeaderData(path, channels, rate, bits, pairs, ms);
    EXPECT_EQ(rate, 96000);
    EXPECT_EQ(ms, 10666u);
    handle.SetDecodeMode(DECMODE_96K_OUTPUT, false);
    // Otherwise the frames are FSIZE + 1 bytes each.
    handle.SetDecodeMode(KTLDEC_DMODE_RAW_FILE, false);
    handle.GetDecodeHeaderData(path, channels, rate, bits, pairs, ms);
    const unsigned frameBytes = unsigned(handle.CoreFrame()->m_Hdr.nFrameBytes);
    EXPECT_EQ(ms, unsigned(uint64_t(2048000 / frameBytes) * 512 * 1000 / 48000));
    // No path, a missing file, a lossless asset: no duration.
    handle.GetDecodeHeaderData(nullptr, channels, rate, bits, pairs, ms);
    EXPECT_EQ(ms, 0u);
    unlink(path);
    handle.GetDecodeHeaderData(path, channels, rate, bits, pairs, ms);
    EXPECT_EQ(ms, 0u);
}

TEST(LossyHandle, ExtensionFieldsAreCheckedAgainstTheFirstFrame) {
    HeaderFields h = FiveOneHeader();
    const std::vector<uint32_t> first = enginetest::WriterCoreFrame(h, 31);
    h.extAudioId = 2; // EXT_AUDIO clear: no extension to decode
    const std::vector<uint32_t> changed = enginetest::WriterCoreFrame(h, 32);
    CDecLossyEngine handle;
    handle.SetDecodeMode(KTLDEC_DMODE_VERIFY_ERRORS, true);
    testing::internal::CaptureStdout();
    handle.SetCoreFrameWords(first.data(), first.size());
    ASSERT_TRUE(handle.KTLDecodeFrame());
    EXPECT_FALSE(handle.GetExtErrorFlag(false));
    handle.SetCoreFrameWords(changed.data(), changed.size());
    ASSERT_TRUE(handle.KTLDecodeFrame());
    EXPECT_TRUE(handle.GetExtErrorFlag(false));
    EXPECT_TRUE(handle.GetExtErrorFlag(true));
    // The reference stays the first frame's.
    ASSERT_TRUE(handle.KTLDecodeFrame());
    EXPECT_EQ(testing::internal::GetCapturedStdout(),
              "Warning EXT_AUDIO_ID=2 and nPrevEXT_AUDIO_ID=0 in Core for frame 2.\n"
              "Warning EXT_AUDIO_ID=2 and nPrevEXT_AUDIO_ID=0 in Core for frame 3.\n");
    // After a flush the next frame is the reference.
    handle.Flush();
    testing::internal::CaptureStdout();
    ASSERT_TRUE(handle.KTLDecodeFrame());
    EXPECT_FALSE(handle.GetExtErrorFlag(false));
    handle.SetCoreFrameWords(first.data(), first.size());
    ASSERT_TRUE(handle.KTLDecodeFrame());
    EXPECT_TRUE(handle.GetExtErrorFlag(false));
    EXPECT_EQ(testing::internal::GetCapturedStdout(),
              "Warning EXT_AUDIO_ID=0 and nPrevEXT_AUDIO_ID=2 in Core for frame 5.\n");
    // Without verification nothing is printed, the flag still says so.
    CDecLossyEngine quiet;
    testing::internal::CaptureStdout();
    quiet.SetCoreFrameWords(first.data(), first.size());
    ASSERT_TRUE(quiet.KTLDecodeFrame());
    quiet.SetCoreFrameWords(changed.data(), changed.size());
    ASSERT_TRUE(quiet.KTLDecodeFrame());
    EXPECT_TRUE(quiet.GetExtErrorFlag(false));
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "");
}

TEST(LossyHandle, ToolDefaults) {
    CKTLDecConfig c;
    c.nOutBitDepth = 16;
    c.bProgressReport = true;
    c.bUpSample = true;
    c.nDwnMixAMODE = 2;
    c.nDwnMixLFE = 2;
    c.rLFEMixGain = 0.0f;
    c.rDwnMixAttendB = 6.0f;
    c.bNoDwnMix = 0;
    c.bLtRtDwnMix = true;
    EXPECT_EQ(CDecLossyEngine::GenericCmdInit(&c), &c);
    EXPECT_EQ(c.nOutBitDepth, 24);
    EXPECT_FALSE(c.bProgressReport);
    EXPECT_FALSE(c.bUpSample);
    EXPECT_EQ(c.nDwnMixAMODE, 9);
    EXPECT_EQ(c.nDwnMixLFE, 0);
    EXPECT_EQ(c.rLFEMixGain, 3.16f);
    EXPECT_EQ(c.rDwnMixAttendB, 0.0f);
    EXPECT_EQ(c.bNoDwnMix, 1);
    EXPECT_FALSE(c.bLtRtDwnMix);
    EXPECT_EQ(CDecLossyEngine::GenericCmdInit(nullptr), nullptr);
}

TEST(LossyHandle, DecodedBuffersGetRoomInWholeBlocks) {
    CDecLossyEngine handle;
    EXPECT_TRUE(handle.CreateSaveDecodedAudioBuffer(4097));
    EXPECT_EQ(handle.m_nDecBlocks, 2);
    for (const CBufferAudioCh& b : handle.m_DecBuffer) {
        ASSERT_GE(b.nMaxSamples, 8192);
        EXPECT_EQ(b.pnSamples[8191], 0); // zeroed when allocated
    }
    handle.m_DecBuffer[3].pnSamples[5] = 77;
    EXPECT_TRUE(handle.CreateSaveDecodedAudioBuffer(100)); // enough room already: kept
    EXPECT_EQ(handle.m_nDecBlocks, 1);
    EXPECT_EQ(handle.m_DecBuffer[3].pnSamples[5], 77);
    EXPECT_FALSE(handle.CreateSaveDecodedAudioBuffer(2147483647)); // more than a channel buffer holds
}

// The decoded frame written through the handle's stereo writers and read back: each writer's
// pair of buffers by layout, as the writer table gives it (the LFE beside primary channel 4 in
// layouts without a centre), two frames appended one after the other at 24 bits. A layout whose
// writers are not open writes nothing: false.
TEST(LossyHandle, StereoWritersWriteTheDecodedFrameByLayout) {
    constexpr int kLFE = 8; // the LFE buffer
    struct Case {
        const char* name;
        int amode, channels, lff;
        int pairs[4][2]; // decoded buffers of writers 0-3; -1: writer not written
    };
    const Case cases[] = {
        {"mono", 0, 1, 0, {{-1, -1}, {-1, -1}, {0, kLFE}, {-1, -1}}},
        {"stereo with LFE", 2, 2, 2, {{0, 1}, {-1, -1}, {4, kLFE}, {-1, -1}}},
        {"C L R", 5, 3, 0, {{1, 2}, {-1, -1}, {0, kLFE}, {-1, -1}}},
        {"L R Cs", 6, 3, 0, {{0, 1}, {2, 2}, {-1, -1}, {-1, -1}}},
        {"L R Ls Rs with LFE", 8, 4, 2, {{0, 1}, {2, 3}, {4, kLFE}, {-1, -1}}},
        {"5.1", 9, 5, 2, {{1, 2}, {3, 4}, {0, kLFE}, {-1, -1}}},
    };
    const std::filesystem::path dir =
        std::filesystem::temp_directory_path() / ("ktl_lossy_writers_" + std::to_string(::getpid()));
    std::filesystem::create_directories(dir);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        CDecLossyEngine handle;
        std::vector<std::vector<int32_t>> want[4]; // [writer][channel][sample]
        for (int w = 0; w < 4; ++w) {
            want[w].resize(2);
            if (c.pairs[w][0] >= 0) {
                ASSERT_TRUE(
                    handle.m_Stereo[w].OpenFile((dir / (std::to_string(w) + ".wav")).c_str(), 48000, 24));
            }
        }
        for (uint32_t seed : {21u, 22u}) {
            DecodeLayout(handle, c.amode, c.channels, c.lff, seed);
            for (int w = 0; w < 4; ++w)
                for (int side = 0; side < 2 && c.pairs[w][0] >= 0; ++side) {
                    const CBufferAudioCh& b = handle.m_DecBuffer[c.pairs[w][side]];
                    for (unsigned i = 0; i < 1024; ++i)
                        want[w][side].push_back(i < b.nNumSamples ? b.pnSamples[i] : 0);
                }
            ASSERT_TRUE(handle.WriteDecodedAudioBuffer());
        }
        for (int w = 0; w < 4; ++w) {
            if (c.pairs[w][0] < 0) {
                EXPECT_FALSE(handle.m_Stereo[w].IsOpen()) << w;
                continue;
            }
            handle.m_Stereo[w].CloseFile();
            const wavfiles::Wav got = wavfiles::ReadWav(dir / (std::to_string(w) + ".wav"));
            EXPECT_EQ(got.channels, 2u) << w;
            EXPECT_EQ(got.bits, 24u) << w;
            ASSERT_EQ(got.samples.size(), 2u) << w;
            EXPECT_EQ(got.samples[0].size(), 2048u) << w;
            EXPECT_EQ(got.samples, want[w]) << w;
        }
        // Only the extension writer open: nothing of the layout is written.
        ASSERT_TRUE(handle.m_Stereo[3].OpenFile((dir / "ext.wav").c_str(), 48000, 24));
        EXPECT_FALSE(handle.WriteDecodedAudioBuffer());
        EXPECT_EQ(handle.m_Stereo[3].GetDataLength(), 0u);
    }
    std::filesystem::remove_all(dir);
}

TEST(LossyHandle, XChCentreSurroundIsASeventhBuffer) {
    HeaderFields h = FiveOneHeader();
    h.subs[5] = 8;
    h.vqsub[5] = 6;
    h.extAudio = 1;
    HeaderFields all = h;
    all.pchs = 5;
    Lcg g{21};
    std::vector<SubframeFields> subs = {RandomSubframe(all, g, 3, 6)};
    std::vector<uint8_t> xch = XChBytes(h, subs, 0, 1, 1);
    const int size = std::max<int>(int(xch.size()), 96);
    xch = XChBytes(h, subs, size - 1, 1, 1);
    xch.resize(size_t(size), 0);
    std::vector<uint32_t> words = BuildFrameEndingWith(h, subs, xch);
    words.pop_back(); // the guard word
    CDecLossyEngine handle;
    handle.SetDecodeMode(KTLDEC_DMODE_VERIFY_ERRORS, true);
    handle.SetCoreFrameWords(words.data(), words.size());
    ASSERT_TRUE(handle.KTLDecodeFrame());
    EXPECT_FALSE(handle.GetExtErrorFlag(false));
    enginetest::ReferenceCore ref;
    ASSERT_EQ(ref.Decode(words, 0), 0);
    ASSERT_EQ(ref.frame.m_nOutputChannels, 6);
    ExpectBuffers(handle, ref.frame, {1, 2, 4, 8, 16, 64, 32}, {0, 1, 2, 3, 4, 5, 8});
    int channels = 0, rate = 0, bits = 0;
    unsigned mask = 0, duration = 0;
    handle.GetDecodeHeaderData(nullptr, channels, rate, bits, mask, duration);
    EXPECT_EQ(channels, 7);
    EXPECT_EQ(mask, 15u); // C, L/R, Ls/Rs with the LFE, and the extension
    // Mono files: the 5.1 channels and one extension channel (0x40).
    EXPECT_EQ(handle.GetMonoChannelMask(), 63u | 0x40u);
    {
        std::vector<uint8_t> ext(1024 * 6, 0xEE);
        unsigned pairs = 0;
        handle.CreateDecodedAudioBuffer(nullptr, nullptr, nullptr, ext.data(), pairs, false);
        EXPECT_EQ(pairs, 8u); // only the buffer given is written
        EXPECT_EQ(ext, OwnPairBytes(&ref.frame.m_OutputPCM[5], nullptr, 1024));
    }

    // The extension writer takes the XCh channel (buffer 5) beside the empty buffer 6, at 24 bits.
    const std::filesystem::path file =
        std::filesystem::temp_directory_path() / ("ktl_lossy_xch_" + std::to_string(::getpid()) + ".wav");
    ASSERT_TRUE(handle.m_Stereo[3].OpenFile(file.c_str(), 48000, 24));
    ASSERT_TRUE(handle.WriteDecodedAudioBuffer());
    handle.m_Stereo[3].CloseFile();
    const wavfiles::Wav got = wavfiles::ReadWav(file);
    std::filesystem::remove(file);
    const CBufferAudioCh& cs = handle.m_DecBuffer[5];
    ASSERT_EQ(got.samples.size(), 2u);
    ASSERT_EQ(got.samples[0].size(), size_t(cs.nNumSamples));
    for (uint32_t i = 0; i < cs.nNumSamples; ++i) {
        ASSERT_EQ(got.samples[0][i], cs.pnSamples[i]) << i;
        ASSERT_EQ(got.samples[1][i], 0) << i;
    }

    // With the decode mode's down-mix bit set the extension pair is not written: only the
    // extension writer open, nothing of the frame goes out.
    handle.SetDecodeMode(DECMODE_DOWNMIX, true);
    ASSERT_TRUE(handle.m_Stereo[3].OpenFile(file.c_str(), 48000, 24));
    EXPECT_FALSE(handle.WriteDecodedAudioBuffer());
    EXPECT_EQ(handle.m_Stereo[3].GetDataLength(), 0u);
    handle.m_Stereo[3].CloseFile();
    std::filesystem::remove(file);
}

TEST(LossyHandle, XBRComponentsGoToTheCoreFrameByFrame) {
    // A stereo frame with an XBR component (one set, eight bands of allocation 6 per channel).
    HeaderFields h = Header(2, 20, 20);
    h.nblks = 31;
    Lcg g{61};
    std::vector<SubframeFields> subs = {RandomSubframe(h, g, 3, 10)};
    for (int c = 0; c < 2; ++c)
        for (int b = 0; b < 32; ++b)
            subs[0].pmode[c][b] = 0;
    std::vector<uint32_t> core = BuildFrame(h, subs);
    core.pop_back(); // the guard word
    XBRFields x;
    XBRSetFields set;
    set.channels = 2;
    set.bands[0] = set.bands[1] = 8;
    x.sets.push_back(set);
    auto f = std::make_unique<XBRSubframeFields>();
    for (int c = 0; c < 2; ++c) {
        f->allocWidthCode[c] = 1;
        f->scaleBits[c] = 7;
        for (int b = 0; b < 8; ++b) {
            f->alloc[c][b] = 6;
            f->scale[c][b][0] = f->scale[c][b][1] = 70;
            for (int i = 0; i < 32; ++i)
                f->codes[c][b][i] = g.Next(-8, 8);
        }
    }
    x.data.push_back({*f});
    const std::vector<uint8_t> xbr = XBRBytes(h, subs, x);
    std::vector<uint8_t> damaged = xbr;
    damaged[5] ^= 1; // the first set size, under the header CRC

    CDecLossyEngine handle;
    uint32_t word = 0;
    EXPECT_FALSE(handle.SetLossyDecSubStreamExtBufferPtr(&word, KTL_STREAM_CORE, 1));
    EXPECT_FALSE(handle.SetLossyDecSubStreamExtBufferPtr(&word, KTL_STREAM_XCH, 1));
    handle.SetDecodeMode(KTLDEC_DMODE_VERIFY_ERRORS, true);
    testing::internal::CaptureStdout();
    handle.SetCoreFrameWords(core.data(), core.size());
    ASSERT_TRUE(handle.SetExtComponentBytes(KTL_STREAM_XBR, xbr.data(), xbr.size()));
    ASSERT_TRUE(handle.KTLDecodeFrame());
    ASSERT_NE(handle.CoreFrame(), nullptr);
    EXPECT_TRUE(handle.CoreFrame()->m_bXBRPresent);
    EXPECT_EQ(handle.CoreFrame()->m_nXBRStatus, 0);
    EXPECT_FALSE(handle.GetExtErrorFlag(true));
    // The residuals reach the output: it differs from the core decoded alone.
    enginetest::ReferenceCore alone;
    ASSERT_EQ(alone.Decode(core, 0), 0);
    int differ = 0;
    for (int i = 0; i < 1024; ++i)
        differ += handle.m_DecBuffer[0].pnSamples[i] != alone.frame.m_OutputPCM[0][size_t(i)];
    EXPECT_GT(differ, 512);
    // The next frame has none: its presence differs from the reference frame's.
    ASSERT_TRUE(handle.KTLDecodeFrame());
    EXPECT_FALSE(handle.CoreFrame()->m_bXBRPresent);
    EXPECT_FALSE(handle.GetExtErrorFlag(false));
    EXPECT_TRUE(handle.GetExtErrorFlag(true));
    // A damaged header fails the frame with the XBR report.
    ASSERT_TRUE(handle.SetExtComponentBytes(KTL_STREAM_XBR, damaged.data(), damaged.size()));
    EXPECT_FALSE(handle.KTLDecodeFrame());
    EXPECT_EQ(testing::internal::GetCapturedStdout(),
              "Warning m_nXBRPresent=0 and m_nPrevXBRPresent=1 in Core for frame 2.\n"
              "Error with XBR header CRC!\n"
              "Error found in XBR extension for frame 2.\n");
}

TEST(LossyHandle, AnXXChComponentAddsItsChannelSetsAsBuffers) {
    // A 5.1 core with a two-channel XXCH set of the extension substream (rear pair): 7.1 in the
    // buffers, the set's channels equal to the frame decoder's decode of the core frame carrying
    // the same XXCH data.
    HeaderFields h = FiveOneHeader();
    for (int c = 5; c < 7; ++c) {
        h.subs[c] = 8;
        h.vqsub[c] = 6;
    }
    HeaderFields all = h;
    all.pchs = 6;
    Lcg g{23};
    std::vector<SubframeFields> subs = {RandomSubframe(all, g, 3, 6)};
    XXChFields xx;
    xx.sets.resize(1);
    const std::vector<uint8_t> component = XXChBytes(h, xx, subs);
    std::vector<uint32_t> core = BuildFrame(h, subs);
    core.pop_back(); // the guard word
    HeaderFields inFrame = h;
    inFrame.extAudio = 1;
    inFrame.extAudioId = 6;
    std::vector<uint32_t> reference = BuildFrameEndingWith(inFrame, subs, component);
    reference.pop_back();
    enginetest::ReferenceCore ref;
    ASSERT_EQ(ref.Decode(reference, 0), 0);
    ASSERT_EQ(ref.frame.m_nOutputChannels, 7);
    for (bool damaged : {false, true}) {
        std::vector<uint8_t> bytes = component;
        if (damaged) bytes[6] ^= 0x10; // inside the header's CRC
        CDecLossyEngine handle;
        EXPECT_FALSE(handle.SetExtComponentBytes(KTL_STREAM_XCH, bytes.data(), bytes.size()));
        ASSERT_TRUE(handle.SetExtComponentBytes(KTL_STREAM_XXCH, bytes.data(), bytes.size()));
        handle.SetCoreFrameWords(core.data(), core.size());
        testing::internal::CaptureStdout();
        ASSERT_TRUE(handle.KTLDecodeFrame());
        const std::string out = testing::internal::GetCapturedStdout();
        EXPECT_EQ(handle.GetExtErrorFlag(false), damaged);
        if (damaged) {
            EXPECT_NE(out.find("Error with XXCh header CRC!"), std::string::npos);
            unsigned mask = 0;
            EXPECT_FALSE(handle.m_DecBuffer[5].GetChMask(mask) && mask != 0);
            continue;
        }
        ExpectBuffers(handle, ref.frame, {1, 2, 4, 8, 16, 128, 256, 32}, {0, 1, 2, 3, 4, 5, 6, 8});
        // The component serves one frame: the next frame without one has the core alone.
        handle.SetCoreFrameWords(core.data(), core.size());
        ASSERT_TRUE(handle.KTLDecodeFrame());
        unsigned mask = 0;
        EXPECT_FALSE(handle.m_DecBuffer[5].GetChMask(mask) && mask != 0);
    }
}

TEST(LossyHandle, CoreOnlyOptionsSetTheirDecodeModeTheFirstOneWinning) {
    struct Case {
        std::vector<unsigned> options;
        bool coreOnly, coreSubstreamOnly;
    };
    const Case cases[] = {
        {{}, false, false},
        {{KTLDEC_SPECIAL_ONLY_CORE}, true, false},
        {{KTLDEC_SPECIAL_ONLY_CORE_SUBSTREAM}, false, true},
        {{KTLDEC_SPECIAL_ONLY_ANY_CORE}, true, false},
        {{KTLDEC_SPECIAL_ONLY_ANY_CORE_SUBSTREAM}, false, true},
        {{KTLDEC_SPECIAL_ONLY_CORE, KTLDEC_SPECIAL_ONLY_CORE_SUBSTREAM}, true, false},
        {{KTLDEC_SPECIAL_ONLY_CORE_SUBSTREAM, KTLDEC_SPECIAL_ONLY_ANY_CORE}, false, true},
    };
    for (const Case& k : cases) {
        CKTLDecConfig c;
        for (unsigned o : k.options)
            c.SetSpecialDecodeMode(o, true);
        CDecLossyEngine handle;
        ASSERT_TRUE(handle.KTLDecodeInit(&c));
        EXPECT_EQ(handle.GetDecodeMode(DECMODE_CORE_ONLY), k.coreOnly) << k.options.size();
        EXPECT_EQ(handle.GetDecodeMode(DECMODE_CORE_SUBSTREAM_ONLY), k.coreSubstreamOnly) << k.options.size();
    }
    // A 5.1 core frame carrying a two-channel XXCh set: the core-only handle decodes five
    // channels and the LFE, the set is not looked for.
    const std::vector<uint32_t> words = FiveOneWithXXChSet(29).words;
    for (bool coreOnly : {false, true}) {
        CKTLDecConfig c;
        c.SetSpecialDecodeMode(KTLDEC_SPECIAL_ONLY_CORE, coreOnly);
        CDecLossyEngine handle;
        ASSERT_TRUE(handle.KTLDecodeInit(&c));
        handle.SetCoreFrameWords(words.data(), words.size());
        ASSERT_TRUE(handle.KTLDecodeFrame());
        EXPECT_EQ(handle.CoreFrame()->m_bXXChPresent, !coreOnly);
        EXPECT_EQ(handle.DeriveDecChMask(), coreOnly ? 0x3Fu : 0x1BFu);
    }
}

TEST(LossyHandle, ForcedFixedPointSynthesisDecodesOnTheFixedPath) {
    // The frame through the core decoder alone, on the fixed-point and on the floating-point
    // synthesis: the two outputs differ (rounding), so the handle's output tells the path apart.
    const std::vector<uint32_t> words = FiveOneFrame(5);
    enginetest::ReferenceCore fixedRef;
    enginetest::ReferenceCore floatRef;
    fixedRef.frame.SetDecodeMode(DECMODE_FIXED_POINT, true);
    ASSERT_EQ(fixedRef.Decode(words, 0), 0);
    ASSERT_EQ(floatRef.Decode(words, 0), 0);
    ASSERT_NE(fixedRef.frame.m_OutputPCM[0], floatRef.frame.m_OutputPCM[0]);
    for (bool force : {false, true}) {
        CKTLDecConfig c;
        c.bForceFixedPointSynthesis = force;
        CDecLossyEngine handle;
        ASSERT_TRUE(handle.KTLDecodeInit(&c));
        EXPECT_EQ(handle.GetDecodeMode(DECMODE_FIXED_POINT), force);
        handle.SetCoreFrameWords(words.data(), words.size());
        ASSERT_TRUE(handle.KTLDecodeFrame());
        ExpectBuffers(handle, force ? fixedRef.frame : floatRef.frame, {1, 2, 4, 8, 16, 32},
                      {0, 1, 2, 3, 4, 8});
    }
}

TEST(LossyHandle, ProgressReportNamesTheWordsOfTheCoreAndOfItsXXCh) {
    // A 5.1 core frame with a two-channel XXCh set at its end.
    const FrameWithXXCh x = FiveOneWithXXChSet(31);
    const std::vector<uint32_t>& words = x.words;
    // The core's words: its header and subframe bits as the writer puts them.
    BitWriter probe;
    HeaderFields one = x.header;
    one.subfs = 0;
    WriteHeader(probe, one);
    WriteSubframe(probe, one, x.subs[0]);
    const int coreWords = (probe.Bits() + 31) / 32;
    const int xxchWords = int((x.xxch.size() + 3) / 4);
    for (bool report : {false, true}) {
        CKTLDecConfig c;
        c.bProgressReport = report;
        CDecLossyEngine handle;
        ASSERT_TRUE(handle.KTLDecodeInit(&c));
        handle.SetCoreFrameWords(words.data(), words.size());
        testing::internal::CaptureStdout();
        ASSERT_TRUE(handle.KTLDecodeFrame());
        const std::string out = testing::internal::GetCapturedStdout();
        ASSERT_TRUE(handle.CoreFrame()->m_bXXChPresent);
        const std::string line = "Frame #1: Core: " + std::to_string(coreWords) +
                                 " , XXCh: " + std::to_string(xxchWords) + " words unpacked\r";
        EXPECT_EQ(out, report ? line : "");
    }
}

// Keeps each message of a report channel apart, in order.
class MessageList final : public ktlreport::Sink {
  public:
    void Message(ktlreport::Stream stream, std::string_view text) override {
        if (stream == ktlreport::Stream::Out) messages.emplace_back(text);
    }
    std::vector<std::string> messages;
};

TEST(LossyHandle, ProgressLineOfTheCoreIsOneMessage) {
    // The core's part of the line comes whole to its sink, once per frame: one write per frame
    // on the decoder's hot path, not one per part.
    const FrameWithXXCh x = FiveOneWithXXChSet(43);
    CKTLDecConfig c;
    c.bProgressReport = true;
    CDecLossyEngine handle;
    ASSERT_TRUE(handle.KTLDecodeInit(&c));
    MessageList core;
    ktlreport::Sink* const before = corereport::SetSink(&core);
    testing::internal::CaptureStdout();
    bool decoded = true;
    for (int frame = 0; frame < 2 && decoded; ++frame) {
        handle.SetCoreFrameWords(x.words.data(), x.words.size());
        decoded = handle.KTLDecodeFrame();
    }
    const std::string out = testing::internal::GetCapturedStdout();
    corereport::SetSink(before);
    ASSERT_TRUE(decoded);
    EXPECT_EQ(out, "Frame #1: Frame #2: "); // the engine's part, on its own channel
    ASSERT_EQ(core.messages.size(), 2u);
    EXPECT_EQ(core.messages[0], core.messages[1]);
    const std::string& line = core.messages[0];
    EXPECT_EQ(line.rfind("Core: ", 0), 0u) << line;
    EXPECT_NE(line.find(" , XXCh: "), std::string::npos) << line;
    EXPECT_EQ(line.substr(line.size() - 15), "words unpacked\r") << line;
}

TEST(LossyHandle, AnXXChCoreWithSideSurroundsMarksThemAlternative) {
    // A 5.1 core whose XXCh core mask puts the surrounds at the sides (C L R Lss Rss LFE) and a
    // rear pair set: the side pair buffers carry 512 and 1024 with the alternative-surround mark.
    XXChFields xx;
    xx.coreMask = 1 | 2 | 4 | 32 | 512 | 1024;
    const std::vector<uint32_t> words = FiveOneWithXXChSet(37, xx).words;
    CDecLossyEngine handle;
    handle.SetCoreFrameWords(words.data(), words.size());
    ASSERT_TRUE(handle.KTLDecodeFrame());
    const unsigned masks[8] = {1, 2, 4, 512, 1024, 128, 256, 32};
    const int buffers[8] = {0, 1, 2, 3, 4, 5, 6, 8};
    for (int k = 0; k < 8; ++k) {
        const CBufferAudioCh& b = handle.m_DecBuffer[buffers[k]];
        unsigned mask = 0;
        ASSERT_TRUE(b.GetChMask(mask)) << k;
        EXPECT_EQ(mask, masks[k]) << k;
        EXPECT_EQ(b.GetAltSrrdFlag(), masks[k] == 512 || masks[k] == 1024) << k;
    }
    EXPECT_TRUE(handle.HasAltSrrd(false));
}

TEST(LossyHandle, PackedPairsAndMonoMaskByLayout) {
    // Reference output channels of each pair (kLFE the LFE, kNone nothing: zeros), by layout.
    constexpr int kLFE = 100, kNone = -1;
    struct Pair {
        int left, right;
    };
    struct Case {
        int amode, channels, lff;
        unsigned mono, pairs;
        Pair front, surround, centreLfe;
    } cases[] = {
        {0, 1, 0, 0x4, 2, {kNone, kNone}, {kNone, kNone}, {0, kNone}},
        {2, 2, 0, 0x3, 1, {0, 1}, {kNone, kNone}, {kNone, kNone}},
        {5, 3, 0, 0x7, 3, {1, 2}, {kNone, kNone}, {0, kNone}},
        {6, 3, 2, 59, 7, {0, 1}, {2, 2}, {kNone, kLFE}},
        {7, 4, 0, 55, 7, {1, 2}, {3, 3}, {0, kNone}},
        {8, 4, 0, 51, 5, {0, 1}, {2, 3}, {kNone, kNone}},
        {9, 5, 2, 63, 7, {1, 2}, {3, 4}, {0, kLFE}},
    };
    for (const Case& k : cases) {
        SCOPED_TRACE(k.amode);
        HeaderFields h = Header(k.channels, 16, 13);
        h.amode = k.amode;
        h.lff = k.lff;
        h.nblks = 31;
        const std::vector<uint32_t> words = enginetest::WriterCoreFrame(h, 40u + unsigned(k.amode));
        CDecLossyEngine handle;
        handle.SetCoreFrameWords(words.data(), words.size());
        ASSERT_TRUE(handle.KTLDecodeFrame());
        enginetest::ReferenceCore ref;
        ASSERT_EQ(ref.Decode(words, 0), 0);
        const CFrame& f = ref.frame;
        EXPECT_EQ(handle.GetMonoChannelMask(), k.mono);
        auto channel = [&](int c) -> const std::vector<int32_t>* {
            if (c == kNone) return nullptr;
            return &f.m_OutputPCM[c == kLFE ? f.m_nOutputChannels : c];
        };
        auto expected = [&](const Pair& p) { return OwnPairBytes(channel(p.left), channel(p.right), 1024); };
        std::vector<uint8_t> front(1024 * 6, 0xEE), surround(1024 * 6, 0xEE), centre(1024 * 6, 0xEE),
            extension(1024 * 6, 0xEE);
        unsigned pairs = 0;
        const int first = handle.CreateDecodedAudioBuffer(front.data(), centre.data(), surround.data(),
                                                          extension.data(), pairs, false);
        EXPECT_EQ(pairs, k.pairs);
        EXPECT_EQ(first, 1024 * 6);
        if (k.pairs & 1) {
            EXPECT_EQ(front, expected(k.front));
        }
        if (k.pairs & 4) {
            EXPECT_EQ(surround, expected(k.surround));
        }
        if (k.pairs & 2) {
            EXPECT_EQ(centre, expected(k.centreLfe));
        }
        EXPECT_EQ(extension, std::vector<uint8_t>(1024 * 6, 0xEE)); // no extension pair: untouched
        // The single-pair form: channels 0 and 1.
        std::vector<uint8_t> one(1024 * 6, 0xEE);
        EXPECT_EQ(handle.CreateDecodedAudioBuffer(one.data(), false), 1024 * 6);
        EXPECT_EQ(one, OwnPairBytes(channel(0), channel(k.channels > 1 ? 1 : kNone), 1024));
    }

    // Before the first core frame: nothing.
    CDecLossyEngine fresh;
    EXPECT_EQ(fresh.GetMonoChannelMask(), 0u);
    std::vector<uint8_t> out(16, 0xEE);
    EXPECT_EQ(fresh.CreateDecodedAudioBuffer(out.data(), false), 0);
}

TEST(LossyHandle, PairMaskFollowsTheLayoutAfterTheDownMix) {
    // A 5.1 core with a two-channel XXCh set: 15 as decoded; down-mixed to stereo with the LFE
    // kept apart, the front pair and the LFE (3).
    const std::vector<uint32_t> words = FiveOneWithXXChSet(41).words;
    for (bool stereo : {false, true}) {
        CDecLossyEngine handle;
        if (stereo) {
            CoreDownMixConfig c;
            c.nDwnMixAMODE = 2;
            c.bLFESeparate = true;
            ASSERT_TRUE(handle.SetCoreDownMixConfig(c));
            handle.SetDecodeMode(DECMODE_DOWNMIX, true);
        }
        handle.SetCoreFrameWords(words.data(), words.size());
        ASSERT_TRUE(handle.KTLDecodeFrame());
        EXPECT_EQ(handle.GetChannelMask(), stereo ? 3u : 15u);
    }
}

namespace {

// The handle's down-mix option parser reads the characters at fixed positions of each token and
// only those the token has; the expected targets worked from its rules by hand.
TEST(LossyHandleDownMixText, TargetsLevelsAndTokensTooShortToHoldThem) {
    struct Case {
        const char* text;
        int amode, lfe, noDwnMix;
        bool ltrt;
        float level;
    };
    const std::string longText = std::string(75, ' ') + "-d3/2/.1"; // cut after "-d3/"
    const Case cases[] = {
        {"-d2t", 2, 0, 0, false, 0.0f}, // position 4 is past the token: no rear channels
        {"-d2/t", 2, 0, 0, true, 0.0f}, // Lt/Rt
        {"-d2/o", 2, 0, 0, false, 0.0f},
        {"-d32 1", 5, 0, 0, false, 0.0f},   // "-d32" has no position 4; "1" is no option
        {"-d3/2/.1", 9, 2, 0, false, 0.0f}, // 2 x 2 + 5, the LFE kept
        {"-d2/2", 8, 0, 0, false, 0.0f},    // 2 x 2 + 4
        {"-d1/2", 4, 0, 0, false, 0.0f},    // 2 x 2
        {"-D3/1/.0", 7, 0, 0, false, 0.0f},
        {"-v6", 9, 0, 1, false, 6.0f}, // a level alone configures no down-mix
        {"-v-4.5 -d2/2", 8, 0, 0, false, -4.5f},
        {longText.c_str(), 5, 0, 0, false, 0.0f},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text);
        CKTLDecConfig o;
        o.nDwnMixLFE = 7;
        EXPECT_EQ(CDecLossyEngine::initDownMix(c.text, &o), c.ltrt);
        EXPECT_EQ(o.nDwnMixAMODE, c.amode);
        EXPECT_EQ(o.nDwnMixLFE, c.lfe);
        EXPECT_EQ(o.bNoDwnMix, c.noDwnMix);
        EXPECT_EQ(o.bLtRtDwnMix, c.ltrt);
        EXPECT_FLOAT_EQ(o.rDwnMixAttendB, c.level);
    }
    // A null text changes nothing.
    CKTLDecConfig o;
    o.nDwnMixAMODE = 3;
    o.rDwnMixAttendB = 1.5f;
    EXPECT_FALSE(CDecLossyEngine::initDownMix(nullptr, &o));
    EXPECT_EQ(o.nDwnMixAMODE, 3);
    EXPECT_FLOAT_EQ(o.rDwnMixAttendB, 1.5f);
}

// Single words of the frame: inside the frame's words they are written and read back; at or past
// its end (where the guard word lies) nothing is read or written; before any frame, no word.
TEST(LossyHandleDownMixText, FrameWordAccessChecksItsIndex) {
    CDecLossyEngine h;
    unsigned w = 0xDEAD;
    EXPECT_FALSE(h.GetWordFromDecBuffer(0, w));
    EXPECT_FALSE(h.AddWord2DecBuffer(0, 1));
    const uint32_t words[3] = {0x7FFE8001u, 0x11111111u, 0x22222222u};
    h.SetCoreFrameWords(words, 3);
    EXPECT_TRUE(h.GetWordFromDecBuffer(2, w));
    EXPECT_EQ(w, 0x22222222u);
    EXPECT_TRUE(h.AddWord2DecBuffer(1, 0x33333333u));
    EXPECT_TRUE(h.GetWordFromDecBuffer(1, w));
    EXPECT_EQ(w, 0x33333333u);
    w = 0xDEAD;
    EXPECT_FALSE(h.GetWordFromDecBuffer(3, w));
    EXPECT_EQ(w, 0xDEADu);
    EXPECT_FALSE(h.AddWord2DecBuffer(3, 5));
    EXPECT_FALSE(h.GetWordFromDecBuffer(0xFFFFFFFFu, w));
    EXPECT_TRUE(h.GetWordFromDecBuffer(0, w));
    EXPECT_EQ(w, 0x7FFE8001u);
}

// At a 16-bit output word the 24-bit sample 0x123456 leaves as 0x34, 0x12 (shifted down by 8,
// least significant byte first); a missing right channel as zeros.
TEST(LossyHandleDownMixText, SixteenBitWordsOfTheInterleaver) {
    int left[2] = {0x123456, -0x100}, right[2] = {0x654321, 0x7FFFFF};
    unsigned char out[8];
    EXPECT_EQ(CKTLDecBufferWriter::WriteDecodedAudioStereoBuffer(out, 2, left, right, 16), 8);
    EXPECT_EQ(std::vector<unsigned char>(out, out + 8),
              (std::vector<unsigned char>{0x34, 0x12, 0x43, 0x65, 0xFF, 0xFF, 0xFF, 0x7F}));
    std::fill(out, out + 8, 0xAA);
    EXPECT_EQ(CKTLDecBufferWriter::WriteDecodedAudioStereoBuffer(out, 2, left, nullptr, 16), 8);
    EXPECT_EQ(std::vector<unsigned char>(out, out + 8),
              (std::vector<unsigned char>{0x34, 0x12, 0, 0, 0xFF, 0xFF, 0, 0}));
}

} // namespace

TEST(LossyHandle, FiveTwelveSampleModeStartsEveryFrameHandedOverEvenInTheSameBuffer) {
    // Two four-subframe frames of the same word count: the handle refills one buffer, so the
    // second frame lands at the first one's address. Handed over after the first frame's first
    // subframe, it is a new frame: its header is read and its first subframe decoded, never
    // the first frame's second subframe at its bit position.
    HeaderFields h = Header(2, 12, 13);
    h.nblks = 4 * 8 - 1; // four subframes of one subsubframe
    const auto frame = [&h](uint32_t seed) {
        Lcg g{seed};
        std::vector<SubframeFields> subs;
        for (int i = 0; i < 4; ++i)
            subs.push_back(RandomSubframe(h, g, 0, 10));
        std::vector<uint32_t> w = BuildFrame(h, subs);
        w.pop_back(); // the writer's guard word
        return w;
    };
    std::vector<uint32_t> first = frame(3);
    std::vector<uint32_t> second = frame(4);
    const size_t words = std::max(first.size(), second.size());
    first.resize(words, 0);
    second.resize(words, 0);
    CDecLossyEngine handle;
    handle.SetDecodeMode(DECMODE_512_SUBFRAME, true);
    handle.SetCoreFrameWords(first.data(), first.size());
    ASSERT_TRUE(handle.KTLDecodeFrame());
    ASSERT_NE(handle.CoreFrame(), nullptr);
    const uint32_t* address = handle.CoreFrame()->m_FrameBuffer.FrameWords();
    EXPECT_EQ(handle.CoreFrame()->m_nNextSubframe, 1);
    handle.SetCoreFrameWords(second.data(), second.size());
    ASSERT_TRUE(handle.KTLDecodeFrame());
    EXPECT_EQ(handle.CoreFrame()->m_FrameBuffer.FrameWords(), address); // the case this guards
    EXPECT_EQ(handle.CoreFrame()->m_nNextSubframe, 1);                  // 2 if the first frame had gone on
    // A handle fed the second frame from the start reads the same header.
    CDecLossyEngine fresh;
    fresh.SetDecodeMode(DECMODE_512_SUBFRAME, true);
    fresh.SetCoreFrameWords(second.data(), second.size());
    ASSERT_TRUE(fresh.KTLDecodeFrame());
    EXPECT_EQ(handle.CoreFrame()->m_nCoreStatus, fresh.CoreFrame()->m_nCoreStatus);
    EXPECT_EQ(handle.CoreFrame()->m_Sub.nSubframeSamples, fresh.CoreFrame()->m_Sub.nSubframeSamples);
}

namespace {

// The core's limiting rule written out plainly for W bits below 24: the generator advances
// (s x 1103515245 + 12345, 32 bits), the dither is (s AND 0x7FFFFFFF) 2^-31 2^(24 - W) added to x
// in single precision, the sum rounded down and cut to W bits, clipped, put back on the 24-bit
// scale; at 24 bits only clipped, the generator untouched.
int32_t PlainLimit(int32_t x, uint32_t& seed, int w) {
    if (w >= 24) return std::clamp(x, -8388608, 8388607);
    const int k = 24 - w;
    seed = seed * 1103515245u + 12345u;
    const float d = float(seed & 0x7FFFFFFFu) / 2147483648.0f * float(1 << k);
    int64_t y = int64_t(std::floor(float(x) + d)) >> k;
    y = std::clamp<int64_t>(y, -(int64_t(1) << (w - 1)), (int64_t(1) << (w - 1)) - 1);
    return int32_t(y * (int64_t(1) << k));
}

// Buffer b of the handle filled over its whole room: value(i).
template <typename F> void FillBuffer(CBufferAudioCh& b, F value) {
    for (int i = 0; i < b.nMaxSamples; ++i)
        b.pnSamples[i] = value(i);
}

} // namespace

// Limiting a 5.1 frame (1024 samples) of the handle to 16 bits: the five mapped primaries and the
// LFE through the core's rule, each with its own generator; buffers 5 to 7 (not mapped) and the
// samples past the frame untouched. Hand-worked from generator 0 at W = 16 (k = 8): state 12345
// gives a dither of 0.0015 and 0x123456 becomes 0x123400; 0x7FFFFF clips to 0x7FFF00; -9000000
// cuts to -35157 and clips to -32768 (-8388608); with state 0xD6651C2C the dither is 172.8 and
// 0x1234FF becomes 0x123500. At 24 bits samples are only clipped to 24 bits.
TEST(LossyHandleBuffers, LimitandDitherAudioBufferFollowsTheCoreRule) {
    for (int w : {16, 24}) {
        SCOPED_TRACE(w);
        CDecLossyEngine handle;
        DecodeLayout(handle, 9, 5, 2, 3);
        ASSERT_TRUE(handle.CreateSaveDecodedAudioBuffer(4096)); // room in every buffer
        handle.CoreFrame()->m_nOutputBits = w;
        const int32_t hand[5] = {0x123456, 0x7FFFFF, -9000000, 0x1234FF, 9000000};
        for (int b = 0; b < CDecLossyEngine::kNumDecBuffers; ++b) {
            CBufferAudioCh& buf = handle.m_DecBuffer[b];
            ASSERT_GE(buf.nMaxSamples, 1100);
            FillBuffer(buf, [&](int i) { return (i * 7919 + b * 104729) % 17000000 - 8500000; });
            buf.nDitherSeed = uint32_t(b * 7);
        }
        std::copy(hand, hand + 5, handle.m_DecBuffer[0].pnSamples);
        std::vector<std::vector<int32_t>> before;
        for (const CBufferAudioCh& b : handle.m_DecBuffer)
            before.emplace_back(b.pnSamples, b.pnSamples + b.nMaxSamples);
        handle.LimitandDitherAudioBuffer();
        for (int b = 0; b < CDecLossyEngine::kNumDecBuffers; ++b) {
            SCOPED_TRACE(b);
            const CBufferAudioCh& buf = handle.m_DecBuffer[b];
            const bool mapped = b < 5 || b == 8;
            uint32_t seed = uint32_t(b * 7);
            for (int i = 0; i < buf.nMaxSamples; ++i) {
                const int32_t want = mapped && i < 1024 ? PlainLimit(before[size_t(b)][size_t(i)], seed, w)
                                                        : before[size_t(b)][size_t(i)];
                ASSERT_EQ(buf.pnSamples[i], want) << i;
            }
            EXPECT_EQ(buf.nDitherSeed, seed);
        }
        const int32_t* c = handle.m_DecBuffer[0].pnSamples;
        if (w == 16) {
            EXPECT_EQ(c[0], 0x123400);
            EXPECT_EQ(c[1], 0x7FFF00);
            EXPECT_EQ(c[2], -8388608);
            EXPECT_EQ(c[3], 0x123500);
            EXPECT_EQ(c[4], 0x7FFF00);
        } else {
            const int32_t clipped[5] = {0x123456, 0x7FFFFF, -8388608, 0x1234FF, 8388607};
            for (int i = 0; i < 5; ++i)
                EXPECT_EQ(c[i], clipped[i]) << i;
        }
    }
}

// Packing with `limit` limits first: the bytes are those of the limited buffers, and the centre
// pair's first sample (buffer 0: 0x123456 at 16 bits, generator 0) is written as 0x34, 0x12.
TEST(LossyHandleBuffers, PackingWithLimitLimitsFirst) {
    CDecLossyEngine limited, plain;
    for (CDecLossyEngine* h : {&limited, &plain}) {
        DecodeLayout(*h, 9, 5, 2, 3);
        ASSERT_TRUE(h->CreateSaveDecodedAudioBuffer(4096));
        h->CoreFrame()->m_nOutputBits = 16;
        for (int b = 0; b < CDecLossyEngine::kNumDecBuffers; ++b) {
            FillBuffer(h->m_DecBuffer[b], [&](int i) { return (i * 4099 + b * 65537) % 16000000 - 8000000; });
            h->m_DecBuffer[b].nDitherSeed = uint32_t(b);
        }
        h->m_DecBuffer[0].pnSamples[0] = 0x123456;
    }
    std::vector<uint8_t> out[2][4];
    unsigned pairs[2] = {};
    for (int k = 0; k < 2; ++k) {
        for (auto& o : out[k])
            o.assign(1024 * 4, 0xEE);
        CDecLossyEngine& h = k == 0 ? limited : plain;
        if (k == 1) h.LimitandDitherAudioBuffer();
        EXPECT_EQ(h.CreateDecodedAudioBuffer(out[k][0].data(), out[k][1].data(), out[k][2].data(),
                                             out[k][3].data(), pairs[k], k == 0),
                  1024 * 4);
    }
    EXPECT_EQ(pairs[0], 7u);
    EXPECT_EQ(pairs[0], pairs[1]);
    for (int p = 0; p < 4; ++p)
        EXPECT_EQ(out[0][p], out[1][p]) << p;
    EXPECT_EQ(out[0][1][0], 0x34);
    EXPECT_EQ(out[0][1][1], 0x12);
    // The single-pair form limits too.
    CDecLossyEngine one;
    DecodeLayout(one, 2, 2, 0, 5);
    one.CoreFrame()->m_nOutputBits = 16;
    one.m_DecBuffer[0].nDitherSeed = 0;
    one.m_DecBuffer[0].pnSamples[0] = 0x7FFFFF;
    std::vector<uint8_t> pair(1024 * 4, 0xEE);
    EXPECT_EQ(one.CreateDecodedAudioBuffer(pair.data(), true), 1024 * 4);
    EXPECT_EQ(pair[0], 0xFF);
    EXPECT_EQ(pair[1], 0x7F);
    EXPECT_EQ(one.m_DecBuffer[0].pnSamples[0], 0x7FFF00);
}

// Shifting drops `offset` samples from the front of the first mapped primaries (one fewer than
// asked with an LFE) and of the mapped LFE; the other buffers stay.
TEST(LossyHandleBuffers, ShiftAudioBufferByOffsetDropsTheFrontOfTheMappedBuffers) {
    struct Case {
        int channels, offset;
        bool shifted[9]; // per decoded buffer
    } cases[] = {
        {6, 3, {true, true, true, true, true, false, false, false, true}},
        {3, 5, {true, true, false, false, false, false, false, false, true}},
        {1, 2, {false, false, false, false, false, false, false, false, true}},
    };
    for (const Case& k : cases) {
        SCOPED_TRACE(k.channels);
        CDecLossyEngine handle;
        DecodeLayout(handle, 9, 5, 2, 3); // LFE: one fewer primary
        ASSERT_TRUE(handle.CreateSaveDecodedAudioBuffer(4096));
        for (int b = 0; b < 9; ++b)
            FillBuffer(handle.m_DecBuffer[b], [&](int i) { return 100000 * b + i; });
        handle.ShiftAudioBufferByOffset(k.channels, k.offset);
        for (int b = 0; b < 9; ++b) {
            const CBufferAudioCh& buf = handle.m_DecBuffer[b];
            for (int i = 0; i + k.offset < buf.nMaxSamples; ++i)
                ASSERT_EQ(buf.pnSamples[i], 100000 * b + i + (k.shifted[b] ? k.offset : 0)) << b << " " << i;
        }
    }
    // Without an LFE every channel asked for is a primary.
    CDecLossyEngine stereo;
    DecodeLayout(stereo, 2, 2, 0, 4);
    ASSERT_TRUE(stereo.CreateSaveDecodedAudioBuffer(4096));
    for (int b = 0; b < 9; ++b)
        FillBuffer(stereo.m_DecBuffer[b], [&](int i) { return 100000 * b + i; });
    stereo.ShiftAudioBufferByOffset(2, 4);
    EXPECT_EQ(stereo.m_DecBuffer[0].pnSamples[0], 4);
    EXPECT_EQ(stereo.m_DecBuffer[1].pnSamples[0], 100004);
    EXPECT_EQ(stereo.m_DecBuffer[2].pnSamples[0], 200000);
    EXPECT_EQ(stereo.m_DecBuffer[8].pnSamples[0], 800000);
}

// Clearing zeroes a subframe (1024 samples) of the core frame's first primaries: PCHS + 1 (5) of
// a 5.1 frame; while down-mixing to stereo only the down-mix layout's two. Later samples and
// channels stay.
TEST(LossyHandleBuffers, ClearDecodedAudioDataZeroesTheFramesPrimaries) {
    for (int target : {9, 2}) {
        SCOPED_TRACE(target);
        CDecLossyEngine handle;
        if (target != 9) {
            CoreDownMixConfig c;
            c.nDwnMixAMODE = target;
            ASSERT_TRUE(handle.SetCoreDownMixConfig(c));
        }
        DecodeLayout(handle, 9, 5, 2, 3);
        CFrame& f = *handle.CoreFrame();
        ASSERT_EQ(f.m_bDwnMixActive, target != 9);
        for (CPrmCh& ch : f.m_PrmCh)
            std::fill(std::begin(ch.m_nPCM), std::end(ch.m_nPCM), 5);
        handle.ClearDecodedAudioData();
        const int cleared = target == 9 ? 5 : 2;
        for (int c = 0; c < CFrame::kNumPrmCh; ++c)
            for (int i = 0; i < 2048; ++i)
                ASSERT_EQ(f.m_PrmCh[c].m_nPCM[i], c < cleared && i < 1024 ? 0 : 5) << c << " " << i;
    }
    CDecLossyEngine fresh;
    fresh.ClearDecodedAudioData(); // no frame: nothing
    EXPECT_EQ(fresh.CoreFrame(), nullptr);
}

// Copying a header takes the frame header up to its CRC but TIMEF, the channel and subframe
// counts, the extensions' present flags, the subframe's samples and the XCh fields; the fields
// after the header CRC (VERNUM, SUMF) stay the handle's.
TEST(LossyHandleBuffers, CopyHeaderTakesTheHeaderButTheTimeStampFlag) {
    enginetest::ReferenceCore ref;
    ASSERT_EQ(ref.Decode(FiveOneFrame(8), 0), 0);
    CFrame& o = ref.frame;
    o.m_Hdr.nTIMEF = 0;
    o.m_Hdr.nDYNF = 1;
    o.m_bXChPresent = true;
    o.m_nXChAMODE = 2;
    o.m_nXChChannels = 2;
    o.m_nNumXChCh = 2;
    o.m_bX96Present = true;
    o.m_bXBRPresent = true;
    CDecLossyEngine handle;
    DecodeLayout(handle, 2, 2, 0, 6);
    CFrame& f = *handle.CoreFrame();
    f.m_Hdr.nTIMEF = 1;
    f.m_Hdr.nVERNUM = 3;
    f.m_Hdr.nSUMF = 1;
    handle.CopyHeader(o);
    const CCoreFrameHeader& h = f.m_Hdr;
    // The 5.1 frame of the fixture: AMODE 9, 32 blocks, 48 kHz, LFE by 64, PCHS 4, one subframe.
    EXPECT_EQ(h.nAMODE, 9);
    EXPECT_EQ(h.nNumBlocks, 32);
    EXPECT_EQ(h.nSampleRate, 48000);
    EXPECT_EQ(h.nLFF, 2);
    EXPECT_EQ(h.nPCHS, 4);
    EXPECT_EQ(f.m_nNumPrmCh, 5);
    EXPECT_EQ(h.nSUBFS, 0);
    EXPECT_EQ(h.nNumSubframes, 1);
    EXPECT_EQ(h.nDYNF, 1);
    EXPECT_EQ(h.nFrameBytes, o.m_Hdr.nFrameBytes);
    EXPECT_EQ(h.nFTYPE, o.m_Hdr.nFTYPE);
    EXPECT_EQ(h.nRATE, o.m_Hdr.nRATE);
    EXPECT_EQ(h.nHFLAG, o.m_Hdr.nHFLAG);
    EXPECT_EQ(f.m_nPCMSamples, o.m_nPCMSamples);
    EXPECT_TRUE(f.m_bXChPresent);
    EXPECT_TRUE(f.m_bX96Present);
    EXPECT_TRUE(f.m_bXBRPresent);
    EXPECT_EQ(f.m_nXChAMODE, 2);
    EXPECT_EQ(f.m_nXChChannels, 2);
    EXPECT_EQ(f.m_nNumXChCh, 2);
    EXPECT_EQ(h.nTIMEF, 1);
    EXPECT_EQ(h.nVERNUM, 3);
    EXPECT_EQ(h.nSUMF, 1);
    // A handle without a core frame gets one.
    CDecLossyEngine fresh;
    fresh.CopyHeader(o);
    ASSERT_NE(fresh.CoreFrame(), nullptr);
    EXPECT_EQ(fresh.CoreFrame()->m_Hdr.nAMODE, 9);
}

// The description kind of the decoded buffers: the first active buffer's, and whether every
// active buffer shares it. Inactive buffers (no samples, a zero channel mask, no width or rate)
// and buffers without a description do not count.
TEST(LossyHandleBuffers, FirstTypeAndSameTypeOverActiveBuffers) {
    struct Buffer {
        unsigned type; // 0 none, 1 channel mask, 2 speaker configuration, 3 mix index
        bool active;
    };
    const struct {
        std::vector<Buffer> buffers; // buffers 0.. in order, the rest left empty
        unsigned first;
        bool same[4]; // IsDecChBufferSameType(0 .. 3)
    } cases[] = {
        {{}, 0, {true, true, true, true}},
        {{{1, true}, {1, true}}, 1, {true, true, false, false}},
        {{{0, true}, {3, true}, {3, true}}, 3, {true, false, false, true}},
        {{{2, false}, {1, true}, {3, true}}, 1, {true, false, false, false}},
        {{{1, false}, {2, true}}, 2, {true, false, true, false}},
    };
    for (size_t i = 0; i < std::size(cases); ++i) {
        CDecLossyEngine handle;
        for (size_t k = 0; k < cases[i].buffers.size(); ++k) {
            CBufferAudioCh& b = handle.m_DecBuffer[k];
            ASSERT_TRUE(b.CreateArray(1));
            b.nBitWidth = 24;
            b.nSampleRate = 48000;
            const Buffer& want = cases[i].buffers[k];
            if (want.type == 1) b.SetChMask(want.active ? 1u << k : 0u);
            if (want.type == 2) b.SetSpeakerCfg(1, 0, 0);
            if (want.type == 3) b.SetMixChIndex(unsigned(k));
            if (!want.active && want.type != 1) b.nSampleRate = 0;
        }
        EXPECT_EQ(handle.GetFirstDecChBufferType(), cases[i].first) << i;
        for (unsigned t = 0; t < 4; ++t)
            EXPECT_EQ(handle.IsDecChBufferSameType(t), cases[i].same[t]) << i << " " << t;
        EXPECT_TRUE(handle.IsDecChBufferSameType(7)) << i;
    }
}

namespace {

// The frame's mode bits as the engine hands them over, worked out the plain way: from a reset
// frame, each engine bit from bit 0 to bit 27 set in turn.
std::vector<bool> PlainFrameModes(uint32_t engineModes) {
    CFrame ref;
    ref.ResetDecodeMode();
    for (uint32_t bit = 1; bit != 0 && bit <= 0x8000000u; bit <<= 1)
        if ((engineModes & bit) != 0) ref.SetDecodeMode(bit, true);
    std::vector<bool> modes;
    for (int b = 0; b < 32; ++b)
        modes.push_back(ref.GetDecodeMode(1u << b));
    return modes;
}

} // namespace

TEST(LossyHandle, FrameTakesTheEngineModeBitsUpToBit27) {
    // Every mask parses only (the frame's header is read, nothing decoded), so no decode step
    // changes a bit after the hand-over.
    const uint32_t parse = DECMODE_PARSE_ONLY;
    const std::vector<uint32_t> masks = {parse,
                                         parse | DECMODE_KEEP_RAW_FRAME | DECMODE_FIXED_POINT,
                                         parse | DECMODE_STREAM_VERIFY | DECMODE_CORE_ONLY | 0x1u,
                                         parse | 0x10000000u | 0x80000000u, // above bit 27: not handed over
                                         0x0FFFFFFFu,
                                         0xFFFFFFFFu,
                                         parse | 0x5555555u,
                                         parse | 0xAAAAAA0u};
    const std::vector<uint32_t> words = FiveOneFrame(7);
    for (uint32_t mask : masks) {
        CDecLossyEngine handle;
        handle.SetDecodeMode(mask, true);
        handle.SetCoreFrameWords(words.data(), words.size());
        handle.KTLDecodeFrame(); // the modes are handed over before the frame is read
        ASSERT_NE(handle.CoreFrame(), nullptr);
        std::vector<bool> got;
        for (int b = 0; b < 32; ++b)
            got.push_back(handle.CoreFrame()->GetDecodeMode(1u << b));
        std::vector<bool> want = PlainFrameModes(mask);
        // Outside a lossless decode the down-mix bit then follows the down-mix configuration.
        if ((mask & DECMODE_LOSSLESS) == 0) want[12] = got[12] = false;
        EXPECT_EQ(got, want) << std::hex << mask;
    }
}
