// Configuration keys by what they change in a real encode through the encoder interface: the
// extension-substream header and the container read back by our own readers, the core frame
// header, the log, or nothing at all (the stream byte for byte the same as without the key).
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <functional>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "encoder/KTLEnc.h"
#include "encoder/tests/EncodeForDecoder.h"
#include "streamformat/DecFrameBuffer.h"
#include "streamformat/KTLHDFile.h"
#include "streamformat/SubStrmHdr.h"
#include "testsupport/CoreFrameReader.h"
#include "testsupport/LLFrameReader.h"
#include "testsupport/stream_decode.h"
#include "testsupport/stream_maker.h"

namespace {

using streammaker::Bytes;
using streammaker::TempStream;

constexpr uint32_t kSubStreamSync = 0x64582025u, kCoreSync = 0x7FFE8001u, kLosslessSync = 0x41A29547u;

// The offset of the first `sync` in the stream; npos when there is none.
size_t FindSync(const Bytes& s, uint32_t sync) {
    for (size_t at = 0; at + 4 <= s.size(); ++at)
        if (encfordec::BE32At(s, at) == sync) return at;
    return std::string::npos;
}

// The first extension-substream header of the stream, read by the stream reader.
bool FirstSubStreamHeader(const Bytes& s, CKTLSubStrmHdr& h) {
    const size_t at = FindSync(s, kSubStreamSync);
    if (at == std::string::npos) return false;
    CKTLDecFrameBuffer r;
    r.m_bOwnBuffer = true;
    const unsigned n = unsigned(std::min<size_t>(s.size() - at, 16384));
    if (!r.FillFrameBuffer(s.data() + at, n, 1)) return false;
    r.ResetReader();
    return h.UnpackSubStreamHeader(&r);
}

// The band-check mode and the scalable-LSB flag of every lossless frame's common header: after
// the sync, the version (4 bits), the header size (8), the width of the frame size (5) and the
// frame size, the set count (4), the segment count and length (4 and 4) and the segment size
// width (5), then the mode (2) and the flag (1).
struct LosslessHeader {
    unsigned crcMode = 9, scalable = 9;
};
std::vector<LosslessHeader> LosslessHeaders(const Bytes& s) {
    std::vector<LosslessHeader> all;
    for (size_t at = 0; at + 4 <= s.size(); ++at) {
        if (encfordec::BE32At(s, at) != kLosslessSync) continue;
        llreader::Bits b{s.data() + at, s.size() - at};
        b.Get(32);
        b.Get(4);
        b.Get(8);
        b.Get(unsigned(b.Get(5)) + 1);
        b.Get(4 + 4 + 4 + 5);
        LosslessHeader h;
        h.crcMode = unsigned(b.Get(2));
        h.scalable = unsigned(b.Get(1));
        all.push_back(h);
    }
    return all;
}

// The header of the first core frame of the stream.
packtest::ReadFrame FirstCoreHeader(const Bytes& s) {
    const size_t at = FindSync(s, kCoreSync);
    EXPECT_NE(at, std::string::npos) << "no core frame";
    std::vector<uint8_t> bits;
    for (size_t i = at == std::string::npos ? s.size() : at; i < s.size() && i < at + 4096; ++i)
        for (int b = 7; b >= 0; --b)
            bits.push_back(uint8_t((s[i] >> b) & 1));
    return bits.empty() ? packtest::ReadFrame{} : packtest::ReadCoreFrame(bits, 0);
}

// The container of an encode, written to a file and read back.
struct Container {
    TempStream file;
    CKTLHDFile hd;
    bool read = false;
    explicit Container(const encfordec::Encoded& e) : file(e.Container(), ".ktlhd") {
        FILE* f = std::fopen(file.path().c_str(), "rb");
        if (f == nullptr) return;
        read = hd.ReadFile(f);
        std::fclose(f);
    }
};

// What an encode wrote: the stream's first substream header, the container, the log.
struct Written {
    encfordec::Encoded enc;
    CKTLSubStrmHdr sub;
    bool subRead = false;
    std::unique_ptr<Container> box;
};

std::unique_ptr<Written> EncodeAndRead(const std::string& config, unsigned channels, unsigned samples) {
    auto w = std::make_unique<Written>();
    w->enc = encfordec::Encode(config, channels, samples, 24);
    w->subRead = FirstSubStreamHeader(w->enc.stream, w->sub);
    w->box = std::make_unique<Container>(w->enc);
    return w;
}

// Lossless 5.1 carried as L R with the down-mix of C Ls Rs LFE embedded in them, over a lossy
// core of the pair, on Blu-ray: a stream with a core, a lossless asset, a down-mix matrix and
// a container. The pieces in braces are where a case puts its keys.
std::string FiveOneEmbedded(const std::string& lossy, const std::string& lossless, const std::string& package,
                            const std::string& tail) {
    return "BEGIN CHSETOBJ front\n CHANNEL L KTL_CHCFG_LEFT\n CHANNEL R KTL_CHCFG_RIGHT\n BITWIDTH = 24\n"
           " SAMPLERATE = 48000\n BEGIN LOSSY\n  BITRATE = 384000\n" +
           lossy + " END LOSSY\n BEGIN LOSSLESS\n  EMBED_STEREO\n" + lossless +
           " END LOSSLESS\nEND CHSETOBJ\n"
           "BEGIN CHSETOBJ back\n CHANNEL C KTL_CHCFG_CENTER\n CHANNEL Ls KTL_CHCFG_SRRD_LEFT\n"
           " CHANNEL Rs KTL_CHCFG_SRRD_RIGHT\n CHANNEL LFE KTL_CHCFG_LFE_1\n BITWIDTH = 24\n"
           " SAMPLERATE = 48000\n DOWNMIX_MATRIX = Stereo\nEND CHSETOBJ\n"
           "BEGIN MATRIX Stereo\nINPUT C Ls Rs LFE\nL = 3.0 3.0 3.0 INF INF\nR = 3.0 3.0 INF 3.0 INF\n"
           "END MATRIX\nBEGIN PACKAGE\n front\n back\n MEDIA_TYPE = BD\n" +
           package + "END PACKAGE\n" + tail;
}

constexpr unsigned kShort = 4 * 512; // four core frames of input

const Written& Plain() {
    static const std::unique_ptr<Written> w = EncodeAndRead(FiveOneEmbedded("", "", "", ""), 6, kShort);
    return *w;
}

// Parses and validates a configuration through the encoder interface: 0 ready, -1 refused; the
// last message of the encoder in *message, what it printed (standard output, then standard
// error) in *printed.
int Configure(const std::string& config, std::string* message, std::string* printed = nullptr) {
    CEnc* h = KTLEnc_CreateEncoder(&encfordec::IgnoreMessage);
    std::istringstream in(config);
    testing::internal::CaptureStdout();
    testing::internal::CaptureStderr();
    int result = KTLEnc_ParseConfigStream(h, &in);
    if (result == 0) result = KTLEnc_ValidateConfigStream(h);
    const std::string err = testing::internal::GetCapturedStderr();
    const std::string out = testing::internal::GetCapturedStdout();
    if (printed != nullptr) *printed = out + err;
    *message = KTLEnc_GetLastError(h);
    KTLEnc_DestroyEncoder(h);
    return result;
}

// A speaker matrix without row scales, for SPEAKER_CONFIG.
const std::string kSpeakers =
    "BEGIN MATRIX Speakers\nINPUT L R\nKTL_CHCFG_LEFT = 0.0 INF\nKTL_CHCFG_RIGHT = INF 0.0\nEND MATRIX\n";

// 5.1 at 24 bits and 1509750 bit/s on `media`; `lossy` goes into its LOSSY block.
std::string FiveOne(const std::string& lossy, const std::string& media) {
    return "BEGIN CHSETOBJ main\n CHANNEL L KTL_CHCFG_LEFT\n CHANNEL R KTL_CHCFG_RIGHT\n"
           " CHANNEL C KTL_CHCFG_CENTER\n CHANNEL LFE KTL_CHCFG_LFE_1\n CHANNEL Ls KTL_CHCFG_SRRD_LEFT\n"
           " CHANNEL Rs KTL_CHCFG_SRRD_RIGHT\n BITWIDTH = 24\n SAMPLERATE = 48000\n BEGIN LOSSY\n"
           "  BITRATE = 1509750\n" +
           lossy + " END LOSSY\nEND CHSETOBJ\nBEGIN PACKAGE\n main\n MEDIA_TYPE = " + media +
           "\nEND PACKAGE\n";
}

struct KeyCase {
    const char* name;
    std::string lossy, lossless, package, tail;
    // Checks what was written; `with` tells the encode with the key from the one without.
    std::function<void(const Written&, bool with)> check;
};

} // namespace

// Each key against the same encode without it: the field it sets, read back from the written
// substream header or container, has the key's value with it and the default without.
TEST(ConfigKeyEffect, HeaderAndContainerFieldsFollowTheirKeys) {
    const KeyCase cases[] = {
        // Dialogue normalisation: present with the stored value 31 - 27 = 4; -31 (the default)
        // leaves it out.
        {"DIALOGNORM", "", "", " DIALOGNORM = -27\n", "",
         [](const Written& w, bool with) {
             const CKTLAssetHeader* a = w.sub.GetAssetHdrByIndex(0);
             ASSERT_NE(a, nullptr);
             EXPECT_EQ(a->bDialNormPresent, with);
             if (with) {
                 EXPECT_EQ(unsigned(a->nuDialNormCode), 4u);
             }
         }},
        // The asset's information text is the last line of the ASSETINFO block.
        {"ASSETINFO", "", "", "", "BEGIN ASSETINFO\nfirst take\nReel 2 commentary\nEND ASSETINFO\n",
         [](const Written& w, bool with) {
             const CKTLAssetHeader* a = w.sub.GetAssetHdrByIndex(0);
             ASSERT_NE(a, nullptr);
             EXPECT_EQ(a->bInfoTextPresent, with);
             std::string text;
             if (with) {
                 ASSERT_TRUE(a->GetInfoTextString(text));
                 EXPECT_EQ(text, "Reel 2 commentary");
             }
         }},
        // No backward-compatible core: the presentation names no core in the substream header,
        // and the container's presentation does not designate one.
        {"DISABLE_BCCORE", "  DISABLE_BCCORE\n", "", "", "",
         [](const Written& w, bool with) {
             ASSERT_EQ(w.sub.bBcCorePresent.size(), 1u);
             EXPECT_EQ(w.sub.bBcCorePresent[0], !with);
             ASSERT_NE(w.box->hd.GetAudioPresHdr(0), nullptr);
             EXPECT_EQ(
                 w.box->hd.GetAudioPresHdr(0)->GetMetaDataMask(CKTLHDAudioPresMetaHdr::kBcCoreDesignated),
                 !with);
         }},
        // The container's file information: the block's lines with their line ends.
        {"FILEINFO", "", "", "", "BEGIN FILEINFO\nReel 2\nMix B\nEND FILEINFO\n",
         [](const Written& w, bool with) {
             CKTLHDFile& hd = w.box->hd;
             EXPECT_EQ(hd.GetMode(KTLHD_MODE_FILEINFO), with);
             if (with) {
                 ASSERT_NE(hd.GetFileInfoHdr(), nullptr);
                 EXPECT_EQ(hd.GetFileInfoHdr()->sFileInfo, "Reel 2\nMix B\n");
             }
         }},
        // A speaker remap: one remap set in the asset, C fed from both channels and L, R from
        // their own, each decoded channel's codes in its row.
        {"REMAPSPEAKER", "", "", "",
         "BEGIN MATRIX Remap\nINPUT L R\nKTL_CHCFG_CENTER = 3.0 3.0\nKTL_CHCFG_LEFT = 0.0 INF\n"
         "KTL_CHCFG_RIGHT = INF 0.0\nEND MATRIX\nBEGIN REMAPSPEAKER\n Remap\nEND REMAPSPEAKER\n",
         [](const Written& w, bool with) {
             const CKTLAssetHeader* a = w.sub.GetAssetHdrByIndex(0);
             ASSERT_NE(a, nullptr);
             EXPECT_EQ(a->nuNumSpkrRemapSets, with ? 1u : 0u);
         }},
        // One navigation entry every second frame instead of every frame.
        {"NAV_TABLE_FRAME_INTERVAL", "", "  NAV_TABLE_FRAME_INTERVAL = 2\n", "", "",
         [](const Written& w, bool with) {
             ASSERT_NE(w.box->hd.GetNavTable(), nullptr);
             EXPECT_EQ(w.box->hd.GetNavTable()->nFrameInterval, with ? 2u : 1u);
         }},
        // The timecode rate and start: 24 frames a second (rate code 2 of the container's table),
        // the first sample at 01:00:00:00, 3600 s x 48000 = 172800000 samples; without them
        // 29.97 drop-frame (code 4) from 00:59:58;00.
        {"TIMECODE", "", "", " TIMECODE RATE = 24\n TIMECODE START = 01:00:00:00\n", "",
         [](const Written& w, bool with) {
             const CKTLHDMetaHdr* m = w.box->hd.GetMetaHdr();
             ASSERT_NE(m, nullptr);
             EXPECT_EQ(unsigned(m->nFrameRateCode), with ? 2u : 4u);
             if (with) {
                 EXPECT_EQ(m->nTCStart, 172800000u);
             }
         }},
    };
    const Written& plain = Plain();
    ASSERT_TRUE(plain.subRead);
    ASSERT_TRUE(plain.box->read);
    for (const KeyCase& k : cases) {
        SCOPED_TRACE(k.name);
        k.check(plain, false);
        const auto w = EncodeAndRead(FiveOneEmbedded(k.lossy, k.lossless, k.package, k.tail), 6, kShort);
        ASSERT_TRUE(w->subRead);
        ASSERT_TRUE(w->box->read);
        k.check(*w, true);
    }
}

// Keys whose readers take them without changing the stream: with each, the stream, the
// container's header and its appendix are byte for byte those of the encode without it.
// ENABLE_0DB_DMIX_SCALE reaches the matrix check and the down-mix coefficient coding, neither of
// which uses it; ENABLE_FULL_EXT_CRC is kept, the lossless bands always carry their checks; an
// ASSET block holds nothing; SPEAKER_CONFIG names the speaker matrices of an ambisonic encode
// and any other encode says that it ignores it.
TEST(ConfigKeyEffect, KeysTheStreamDoesNotCarry) {
    const KeyCase cases[] = {
        {"ENABLE_0DB_DMIX_SCALE", "  ENABLE_0DB_DMIX_SCALE\n", "", "", "", nullptr},
        {"ENABLE_FULL_EXT_CRC", "", "", " ENABLE_FULL_EXT_CRC = 1\n", "", nullptr},
        {"ASSET", "", "", "", "BEGIN ASSET\nEND ASSET\n", nullptr},
        {"SPEAKER_CONFIG", "", "  SPEAKER_CONFIG = Speakers\n", "", kSpeakers, nullptr},
    };
    const Written& plain = Plain();
    ASSERT_FALSE(plain.enc.stream.empty());
    for (const KeyCase& k : cases) {
        SCOPED_TRACE(k.name);
        const auto w = EncodeAndRead(FiveOneEmbedded(k.lossy, k.lossless, k.package, k.tail), 6, kShort);
        EXPECT_TRUE(w->enc.stream == plain.enc.stream);
        EXPECT_TRUE(w->enc.header == plain.enc.header);
        EXPECT_TRUE(w->enc.appendix == plain.enc.appendix);
    }
    // Every lossless frame checks all its band data (mode 3), with ENABLE_FULL_EXT_CRC or
    // without it.
    const std::vector<LosslessHeader> headers = LosslessHeaders(plain.enc.stream);
    ASSERT_FALSE(headers.empty());
    for (const LosslessHeader& h : headers)
        EXPECT_EQ(h.crcMode, 3u);
    std::string message, printed;
    ASSERT_EQ(
        Configure(FiveOneEmbedded("", "  SPEAKER_CONFIG = Speakers\n", "", kSpeakers), &message, &printed), 0)
        << message;
    EXPECT_NE(printed.find("Spkr Configuration ignored for non Ambisonic encode."), std::string::npos)
        << printed;
}

namespace {

// Mono secondary audio at a low bit rate on Blu-ray, mixed into the primary's L and R by a
// matrix of its own: a mix configuration that is not one to one, of an encode of one channel,
// so the substream header carries the mixing metadata. MIXCONFIG and PACKAGE take the keys.
std::string MonoSecondary(const std::string& mixconfig, const std::string& package,
                          const std::string& secondary = " SECONDARY_AUDIO\n") {
    return "BEGIN CHSETOBJ comm\n CHANNEL C KTL_CHCFG_CENTER\n BITWIDTH = 24\n SAMPLERATE = 48000\n"
           "END CHSETOBJ\nBEGIN LBR\n BITRATE = 64000\n" +
           secondary +
           "END LBR\n"
           "BEGIN MATRIX Mix\nINPUT C\nKTL_CHCFG_LEFT = [0.0] 3.0\nKTL_CHCFG_RIGHT = [0.0] 3.0\nEND MATRIX\n"
           "BEGIN MIXCONFIG\n Mix\n" +
           mixconfig + "END MIXCONFIG\nBEGIN PACKAGE\n comm\n MEDIA_TYPE = BD\n" + package + "END PACKAGE\n";
}

constexpr unsigned kLbrShort = 2 * 4096; // two low-bit-rate frames of input

struct MixCase {
    const char* name;
    std::string mixconfig, package;
    std::function<void(const CKTLAssetHeader&, bool with)> check;
};

} // namespace

// The mixing metadata of a secondary asset, each key against the encode without it. Codes:
// the post-mix gain 2 x (trunc(dB - 45.5) + 60), so -3 dB gives 24 and 0 dB 30; the mixer's
// dynamic-range control 0 to 3 in the order of the values (default 2); the limit in steps of
// 15 percent (60 reads back as 60, the default 100 as 100); the custom gain (code + 1) / 4 - 32
// dB, exact for -6 dB; the per-channel main-audio scale flag on for MULTIPLE_PRM_SCALE, off for
// SINGLE_PRM_SCALE.
TEST(ConfigKeyEffect, MixingMetadataFollowsThePackageAndMixKeys) {
    const auto mixing = [](const CKTLAssetHeader& a) {
        EXPECT_TRUE(a.bMixMetadataPresent);
        EXPECT_TRUE(a.bExternalMixFlag);
    };
    const MixCase cases[] = {
        {"POSTMIXGAINADJ", " POSTMIXGAINADJ = -3.0\n", "",
         [&](const CKTLAssetHeader& a, bool with) {
             mixing(a);
             EXPECT_EQ(unsigned(a.nuPostMixGainAdjCode), with ? 24u : 30u);
         }},
        {"CONTROL_MIXER_DRC", "", " CONTROL_MIXER_DRC = DRC_SEC_LIMIT\n",
         [&](const CKTLAssetHeader& a, bool with) {
             mixing(a);
             EXPECT_EQ(unsigned(a.nuControlMixerDRC), with ? 1u : 2u);
         }},
        {"LIMIT_DRC_PERCENT", "", " LIMIT_DRC_PERCENT = 60\n",
         [&](const CKTLAssetHeader& a, bool with) {
             mixing(a);
             float percent = 0;
             ASSERT_TRUE(a.GetLimit4EmbededScaleDRCPercent(percent));
             EXPECT_FLOAT_EQ(percent, with ? 60.0f : 100.0f);
         }},
        {"CUSTOM_DRC_DB", "", " CONTROL_MIXER_DRC = DRC_CUSTOM\n CUSTOM_DRC_DB = -6.0\n",
         [&](const CKTLAssetHeader& a, bool with) {
             mixing(a);
             float dB = 1;
             EXPECT_EQ(a.GetCustomDRCdB(dB), with);
             if (with) {
                 EXPECT_FLOAT_EQ(dB, -6.0f);
             }
         }},
        {"MULTIPLE_PRM_SCALE", "", " MULTIPLE_PRM_SCALE\n",
         [&](const CKTLAssetHeader& a, bool with) {
             mixing(a);
             if (with) {
                 EXPECT_TRUE(a.bEnblPerChMainAudioScale);
             }
         }},
        {"MIX_MATRIX_PRM_SCALE", "", " MIX_MATRIX_PRM_SCALE = MULTIPLE_PRM_SCALE\n",
         [&](const CKTLAssetHeader& a, bool with) {
             mixing(a);
             if (with) {
                 EXPECT_TRUE(a.bEnblPerChMainAudioScale);
             }
         }},
        {"SINGLE_PRM_SCALE", "", " SINGLE_PRM_SCALE\n",
         [&](const CKTLAssetHeader& a, bool with) {
             mixing(a);
             if (with) {
                 EXPECT_FALSE(a.bEnblPerChMainAudioScale);
             }
         }},
    };
    const auto plain = EncodeAndRead(MonoSecondary("", ""), 1, kLbrShort);
    ASSERT_TRUE(plain->subRead);
    ASSERT_NE(plain->sub.GetAssetHdrByIndex(0), nullptr);
    // SECONDARY_AUDIO itself: substream 2 and an asset mixed outside the decoder, against
    // substream 0, no external mix and no mixing metadata without it.
    EXPECT_EQ(plain->sub.nExtSSIndex, 2u);
    const auto primary = EncodeAndRead(MonoSecondary("", "", ""), 1, kLbrShort);
    ASSERT_TRUE(primary->subRead);
    ASSERT_NE(primary->sub.GetAssetHdrByIndex(0), nullptr);
    EXPECT_EQ(primary->sub.nExtSSIndex, 0u);
    EXPECT_FALSE(primary->sub.GetAssetHdrByIndex(0)->bExternalMixFlag);
    EXPECT_FALSE(primary->sub.GetAssetHdrByIndex(0)->bMixMetadataPresent);
    for (const MixCase& k : cases) {
        SCOPED_TRACE(k.name);
        k.check(*plain->sub.GetAssetHdrByIndex(0), false);
        const auto w = EncodeAndRead(MonoSecondary(k.mixconfig, k.package), 1, kLbrShort);
        ASSERT_TRUE(w->subRead);
        ASSERT_NE(w->sub.GetAssetHdrByIndex(0), nullptr);
        k.check(*w->sub.GetAssetHdrByIndex(0), true);
    }
}

// The primary audio carried in the extension substream with DISABLE_BCCORE: the substream
// header names no backward-compatible core for the presentation, and the container's
// presentation does not designate one (its core fields, which go with the designation, are not
// written). Without DISABLE_BCCORE the core in the substream is the backward-compatible one.
TEST(ConfigKeyEffect, NoBackwardCompatibleCoreWithThePrimaryInTheExtensionSubstream) {
    for (const bool disabled : {false, true}) {
        SCOPED_TRACE(disabled ? "DISABLE_BCCORE" : "without");
        const auto w = EncodeAndRead(
            FiveOne(disabled ? "  EMBED_PRIMARY_IN_EXTSS\n  DISABLE_BCCORE\n" : "  EMBED_PRIMARY_IN_EXTSS\n",
                    "BD"),
            6, kShort);
        ASSERT_TRUE(w->subRead);
        ASSERT_EQ(FindSync(w->enc.stream, kSubStreamSync), 0u); // no core substream before it
        ASSERT_EQ(w->sub.bBcCorePresent.size(), 1u);
        EXPECT_EQ(w->sub.bBcCorePresent[0], !disabled);
        ASSERT_TRUE(w->box->read);
        const CKTLHDAudioPresMetaHdr* p = w->box->hd.GetAudioPresHdr(0);
        ASSERT_NE(p, nullptr);
        EXPECT_EQ(p->GetMetaDataMask(CKTLHDAudioPresMetaHdr::kBcCoreDesignated), !disabled);
        // The core fields, written only beside the designation: the core's rate read back.
        EXPECT_EQ(p->nBcCoreSampleRate, disabled ? 0u : 48000u);
    }
}

namespace {

// Stereo at 768 kbit/s on Blu-ray with a one-to-one mix configuration; `lossy` goes into its
// LOSSY block, `package` into its PACKAGE.
std::string StereoWithMix(const std::string& lossy, const std::string& package) {
    return "BEGIN CHSETOBJ main\n CHANNEL L KTL_CHCFG_LEFT\n CHANNEL R KTL_CHCFG_RIGHT\n BITWIDTH = 24\n"
           " SAMPLERATE = 48000\n BEGIN LOSSY\n  BITRATE = 768000\n" +
           lossy +
           " END LOSSY\nEND CHSETOBJ\n"
           "BEGIN MATRIX Mix\nINPUT L R\nKTL_CHCFG_LEFT = [0.0] 0.0 INF\nKTL_CHCFG_RIGHT = [0.0] INF 0.0\n"
           "END MATRIX\nBEGIN MIXCONFIG\n Mix\nEND MIXCONFIG\n"
           "BEGIN PACKAGE\n main\n MEDIA_TYPE = BD\n" +
           package + "END PACKAGE\n";
}

} // namespace

// PRE_MIXED_ES: the 5.1 input already holds the centre surround, so a 24-bit core is flagged
// ES, PCMR 5 (24 bits with ES), where the same encode without the key says 6.
TEST(ConfigKeyEffect, PreMixedESFlagsTheCore) {
    for (const bool with : {false, true}) {
        SCOPED_TRACE(with ? "PRE_MIXED_ES" : "without");
        const encfordec::Encoded e =
            encfordec::Encode(FiveOne(with ? "  PRE_MIXED_ES\n" : "", "DVDVideo"), 6, kShort, 24);
        ASSERT_FALSE(e.stream.empty());
        EXPECT_EQ(FirstCoreHeader(e.stream).pcmr, with ? 5 : 6);
    }
}

// The mixing-asset keys against a plain stereo encode with the same mix configuration (a core
// substream alone, its core designated backward compatible in the container).
// MIXING_ASSET and 1TO1_MIXING_ASSET (the latter a PACKAGE key like the former) each make the
// encode a mixing asset: extension substream only, no backward-compatible core named in the
// substream header nor designated in the container, and with MIX_ASSET_NAME the container's
// asset table holding the name; without the name the table is not written. LOWBITRATE_CORE
// codes a mixing asset's core with the broadcast frame sizes: 768 kbit/s over two channels (384
// per channel, above the 256 kbit/s group) takes frames of 512 samples on HD media and of 1024
// on broadcast media.
TEST(ConfigKeyEffect, MixingAssetKeys) {
    struct Case {
        const char* name;
        std::string lossy, package;
        bool mixing, named;
        unsigned frame; // samples per frame
    };
    const Case cases[] = {
        {"plain", "", "", false, false, 512},
        {"MIXING_ASSET", "", " MIXING_ASSET\n MIX_ASSET_NAME = Effects\n", true, true, 512},
        {"1TO1_MIXING_ASSET", "", " 1TO1_MIXING_ASSET\n MIX_ASSET_NAME = Effects\n", true, true, 512},
        {"no MIX_ASSET_NAME", "", " MIXING_ASSET\n", true, false, 512},
        {"LOWBITRATE_CORE", "  LOWBITRATE_CORE\n", " MIXING_ASSET\n MIX_ASSET_NAME = Effects\n", true, true,
         1024},
    };
    for (const Case& k : cases) {
        SCOPED_TRACE(k.name);
        const auto w = EncodeAndRead(StereoWithMix(k.lossy, k.package), 2, kShort);
        ASSERT_FALSE(w->enc.stream.empty());
        ASSERT_TRUE(w->box->read);
        // The plain encode is a core substream alone; a mixing asset has no core substream.
        EXPECT_EQ(FindSync(w->enc.stream, kCoreSync) == 0, !k.mixing);
        EXPECT_EQ(w->subRead, k.mixing);
        if (k.mixing) {
            ASSERT_EQ(FindSync(w->enc.stream, kSubStreamSync), 0u);
            ASSERT_EQ(w->sub.bBcCorePresent.size(), 1u);
            EXPECT_FALSE(w->sub.bBcCorePresent[0]);
        }
        CKTLHDFile& hd = w->box->hd;
        ASSERT_NE(hd.GetAudioPresHdr(0), nullptr);
        EXPECT_EQ(hd.GetAudioPresHdr(0)->GetMetaDataMask(CKTLHDAudioPresMetaHdr::kBcCoreDesignated),
                  !k.mixing);
        EXPECT_EQ(unsigned(hd.GetAudioPresHdr(0)->nSamplesPerFrame), k.frame);
        EXPECT_EQ(hd.GetMode(KTLHD_MODE_ASSET_MD), k.named);
        unsigned index = 9;
        if (k.named) {
            EXPECT_TRUE(hd.GetAssetTable()->GetAssetIndexByName("Effects", index));
            EXPECT_EQ(index, 0u);
        }
    }
}

// The ES down-mix matrix built in as KTLES_LEGACY_DM_MATRIX names its channels by the labels
// l r c sl sr lfe (outputs) and es (input); labels are matched as written, so a 6.1 set with
// those labels encodes and one labelled L R C Ls Rs LFE Cs is refused, the refusal naming the
// labels the matrix takes.
TEST(ConfigKeyEffect, TheBuiltInESMatrixTakesItsOwnLabels) {
    const auto sixOne = [](const std::vector<std::string>& labels) {
        const char* speakers[] = {"LEFT", "RIGHT", "CENTER", "LFE_1", "SRRD_LEFT", "SRRD_RIGHT"};
        std::string t = "BEGIN CHSETOBJ main\n";
        for (int c = 0; c < 6; ++c)
            t += " CHANNEL " + labels[size_t(c)] + " KTL_CHCFG_" + speakers[c] + "\n";
        return t +
               " BITWIDTH = 24\n SAMPLERATE = 48000\n BEGIN LOSSY\n  BITRATE = 1509750\n END LOSSY\nEND "
               "CHSETOBJ\n"
               "BEGIN CHSETOBJ back\n CHANNEL " +
               labels[6] +
               " KTL_CHCFG_SRRD_CENTER\n DOWNMIX_MATRIX = KTLES_LEGACY_DM_MATRIX\n BITWIDTH = 24\n"
               " SAMPLERATE = 48000\nEND CHSETOBJ\nBEGIN PACKAGE\n main\n back\n MEDIA_TYPE = DVDVideo\nEND "
               "PACKAGE\n";
    };
    std::string message;
    EXPECT_EQ(Configure(sixOne({"l", "r", "c", "lfe", "sl", "sr", "es"}), &message), 0) << message;
    EXPECT_EQ(Configure(sixOne({"L", "R", "C", "LFE", "Ls", "Rs", "Cs"}), &message), -1);
    EXPECT_NE(message.find("Originating CHSETOBJ does not contain inputs referenced by MATRIX!"),
              std::string::npos)
        << message;
    EXPECT_NE(message.find("KTLES_LEGACY_DM_MATRIX takes the channel labels es"), std::string::npos)
        << message;
}

// BAND_LIMIT_RATIO takes a decimal with its point: "1" stops the parse at its line (the ninth)
// as a syntax error, "1.0" is taken. Ratios of 1.0 and more keep the full rate, so 1.0 and 2.0
// give the same stream; 0.5 halves the coding rate, whose low-pass lengthens the codec delay.
TEST(ConfigKeyEffect, BandLimitRatioIsADecimal) {
    const auto config = [](const std::string& ratio) {
        return "BEGIN CHSETOBJ main\n CHANNEL L KTL_CHCFG_LEFT\n CHANNEL R KTL_CHCFG_RIGHT\n BITWIDTH = 24\n"
               " SAMPLERATE = 48000\nEND CHSETOBJ\nBEGIN LBR\n BITRATE = 96000\n BAND_LIMIT_RATIO = " +
               ratio + "\nEND LBR\nBEGIN PACKAGE\n main\n MEDIA_TYPE = KTLHD_INTERNAL_TEST\nEND PACKAGE\n";
    };
    std::string message, printed;
    EXPECT_EQ(Configure(config("1"), &message, &printed), -1);
    EXPECT_NE(printed.find("Syntax error in configuration at line (9)"), std::string::npos) << printed;
    const auto one = EncodeAndRead(config("1.0"), 2, kLbrShort);
    const auto two = EncodeAndRead(config("2.0"), 2, kLbrShort);
    const auto half = EncodeAndRead(config("0.5"), 2, kLbrShort);
    for (const auto* w : {one.get(), two.get(), half.get()}) {
        ASSERT_TRUE(w->box->read);
        ASSERT_NE(w->box->hd.GetAudioPresHdr(0), nullptr);
    }
    EXPECT_TRUE(one->enc.stream == two->enc.stream);
    EXPECT_GT(half->box->hd.GetAudioPresHdr(0)->nCodecDelay, one->box->hd.GetAudioPresHdr(0)->nCodecDelay);
}

// NUM_FADE_IN_FRAMES = 4 ramps the input of the first four frames of 512 samples up from 33 /
// 32768: the first frame ends at the gain of step 0, (1/4 + 3/4 x 10^-1.5)^2 = 0.075, the fourth
// at unity. The lossless decode, which is the coded input exactly, is the input scaled by at most
// 0.075 over the first frame and at most 1 up to the fourth, and the input itself from the fifth
// frame on; without the key it is the input throughout.
TEST(ConfigKeyEffect, FadeInFramesRampTheStartOfTheInput) {
    constexpr unsigned kFrame = 512, kFrames = 8;
    for (const bool with : {false, true}) {
        SCOPED_TRACE(with ? "NUM_FADE_IN_FRAMES" : "without");
        const auto w = EncodeAndRead(FiveOneEmbedded("", "", with ? " NUM_FADE_IN_FRAMES = 4\n" : "", ""), 6,
                                     kFrames * kFrame);
        ASSERT_TRUE(w->box->read);
        ASSERT_NE(w->box->hd.GetAudioPresHdr(0), nullptr);
        const unsigned delay = w->box->hd.GetAudioPresHdr(0)->nCodecDelay;
        std::string log;
        const auto frames = streammaker::DecodeFrames(w->box->file.path(), 1, log);
        std::vector<int32_t> left;
        for (const auto& f : frames)
            left.insert(left.end(), f[0].begin(), f[0].end());
        ASSERT_GE(left.size(), size_t(delay + kFrames * kFrame)) << log;
        // The input of channel 0 (L) as the encode helper makes it.
        const auto input = [](unsigned i) {
            return int32_t(
                std::lround(double(1u << 23) / 4.0 * std::sin(2.0 * M_PI * 300.0 * double(i) / 48000.0)));
        };
        for (unsigned i = 0; i < kFrames * kFrame; ++i) {
            const int32_t got = left[delay + i], want = input(i);
            if (!with || i >= 4 * kFrame) {
                ASSERT_EQ(got, want) << "sample " << i;
            } else {
                const double bound = (i < kFrame ? 0.075 : 1.0) * std::abs(double(want)) + 1.0;
                ASSERT_LE(std::abs(double(got)), bound) << "sample " << i;
            }
        }
    }
}

// SCALEABLE_LSB lowers the threshold above which the lossless coder splits low bits off a
// channel (band 0: from 24 to 4 bits of coding parameter), so 24-bit noise at an eighth of full
// scale has its LSB part split off within a few frames, which the frames' common headers then
// flag; without the key a 24-bit input never splits, and no frame has the flag.
TEST(ConfigKeyEffect, ScalableLsbSplitsLowBitsOffLoudChannels) {
    const auto config = [](const std::string& lossless) {
        return "BEGIN CHSETOBJ main\n CHANNEL L KTL_CHCFG_LEFT\n CHANNEL R KTL_CHCFG_RIGHT\n BITWIDTH = 24\n"
               " SAMPLERATE = 48000\n BEGIN LOSSLESS\n" +
               lossless +
               " END LOSSLESS\nEND CHSETOBJ\nBEGIN PACKAGE\n main\n MEDIA_TYPE = BD\nEND PACKAGE\n";
    };
    uint32_t seed = 12345;
    std::vector<int32_t> noise(2 * 16 * 2048);
    for (int32_t& v : noise) {
        seed = seed * 1664525u + 1013904223u;
        v = int32_t(seed >> 8) / 8 - (1 << 20);
    }
    for (const bool with : {false, true}) {
        SCOPED_TRACE(with ? "SCALEABLE_LSB" : "without");
        const encfordec::Encoded e =
            encfordec::Encode(config(with ? "  SCALEABLE_LSB\n" : ""), 2, 16 * 2048,
                              [&](unsigned c, unsigned i) { return noise[2 * i + c]; });
        const std::vector<LosslessHeader> headers = LosslessHeaders(e.stream);
        ASSERT_GE(headers.size(), 16u);
        const bool split = std::any_of(headers.begin(), headers.end(),
                                       [](const LosslessHeader& h) { return h.scalable == 1; });
        EXPECT_EQ(split, with);
    }
}

// Keys seen in what the encode prints or refuses. AUTOPILOT sets the media type by its number
// and prints its three-line warning: 7 makes a container encode, 2 a bare core stream.
// EMBEDDED_STEREO on a set of L and R alone is refused: there is nothing to embed.
TEST(ConfigKeyEffect, KeysSeenInWhatTheEncodePrints) {
    const auto stereo = [](const std::string& chset, const std::string& package) {
        return "BEGIN CHSETOBJ main\n CHANNEL L KTL_CHCFG_LEFT\n CHANNEL R KTL_CHCFG_RIGHT\n BITWIDTH = 24\n"
               " SAMPLERATE = 48000\n" +
               chset + " BEGIN LOSSY\n  BITRATE = 768000\n END LOSSY\nEND CHSETOBJ\nBEGIN PACKAGE\n main\n" +
               package + "END PACKAGE\n";
    };
    std::string message, printed;
    for (const int type : {7, 2}) {
        SCOPED_TRACE(type);
        const std::string config = stereo("", " AUTOPILOT = " + std::to_string(type) + "\n");
        ASSERT_EQ(Configure(config, &message, &printed), 0) << message;
        EXPECT_NE(printed.find("******************************************\n"
                               "* WARNING AUTOPILOT MODE WILL BE REMOVED *\n"
                               "******************************************\n"),
                  std::string::npos)
            << printed;
        const encfordec::Encoded e = encfordec::Encode(config, 2, kShort, 24);
        ASSERT_FALSE(e.stream.empty());
        EXPECT_EQ(e.header.empty(), type == 2);
    }
    EXPECT_EQ(Configure(stereo(" EMBEDDED_STEREO\n", " MEDIA_TYPE = BD\n"), &message, &printed), -1);
    EXPECT_NE(printed.find("Pointless to embed stereo when only stereo present"), std::string::npos)
        << printed;
}
