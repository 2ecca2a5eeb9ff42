// The encode command's pre-read of the configuration against the configuration scanner: on
// every valid file, in every line-end form, both find the same first channel set, channel tags,
// media type and package list, and nothing the file holds is lost.
#include "jobserver/CmdParser.h"
#include "jobserver/ErrorMsg.h"

#include <gtest/gtest.h>

#include <sstream>
#include <string>
#include <vector>

#include "encoder/ConfigType.h"
#include "encoder/Matrix.h"
#include "encoder/MixConfig.h"
#include "testsupport/ParseHelpers.h"
#include "jobserver/tests/TestFiles.h"
#include "encoder/KTLEncChSetObj.h"
#include "lossless/SampleBin.h"

namespace {

using Names = std::vector<std::string>;

// What a valid configuration holds, worked out by hand from its text.
struct Expected {
    int rate;             // SAMPLERATE of the first channel set of the file
    int count;            // CHANNEL lines of that set
    Names tags;           // set name '.' channel label, every set in file order
    std::string media;    // MEDIA_TYPE value
    Names package;        // PACKAGE names in order
    std::string fileInfo; // FILEINFO text with line-feed ends ("" when none)
};

struct Case {
    const char* name;
    std::string text; // with line-feed ends
    Expected want;
};

// The same text with every line feed turned into the given line end.
std::string withLineEnds(const std::string& text, const std::string& eol) {
    std::string out;
    for (char c : text) {
        if (c == '\n')
            out += eol;
        else
            out += c;
    }
    return out;
}

std::string sample(const char* name) {
    return cfgtest::ReadFile(std::string(KTL_SOURCE_DIR) + "/encoder/tests/data/" + name);
}

// A one-channel set a at 48000 Hz with its package; the cases below vary one thing around it.
const std::string kSetA = "BEGIN CHSETOBJ a\nSAMPLERATE=48000\nCHANNEL L KTL_CHCFG_LEFT\nEND CHSETOBJ\n";

std::vector<Case> cases() {
    return {
        // The sample configurations.
        {"bd_51_lossless_core",
         sample("bd_51_lossless_core.cfg"),
         {48000,
          6,
          {"main51.L", "main51.R", "main51.C", "main51.LFE", "main51.Ls", "main51.Rs"},
          "BD",
          {"main51"},
          "Title: Feature, reel 1\nMix: 5.1 printmaster\n"}},
        {"bd_71_embedded_stereo",
         sample("bd_71_embedded_stereo.cfg"),
         {96000,
          2,
          {"stereo.L", "stereo.R", "surround.C", "surround.LFE", "surround.Ls", "surround.Rs", "rear.Lsr",
           "rear.Rsr"},
          "BD",
          {"stereo", "surround", "rear"},
          ""}},
        {"bd_lbr_secondary",
         sample("bd_lbr_secondary.cfg"),
         {48000, 6, {"comm.L", "comm.R", "comm.C", "comm.LFE", "comm.Ls", "comm.Rs"}, "BD", {"comm"}, ""}},
        {"dvd_stereo_lossy",
         sample("dvd_stereo_lossy.cfg"),
         {48000, 2, {"stereo.L", "stereo.R"}, "DVDVideo", {"stereo"}, ""}},

        // Cases written from the file grammar.
        {"a set ended by the next BEGIN CHSETOBJ",
         "BEGIN CHSETOBJ a\nSAMPLERATE=48000\nCHANNEL L KTL_CHCFG_LEFT\n"
         "BEGIN CHSETOBJ b\nSAMPLERATE=96000\nCHANNEL C KTL_CHCFG_CENTER\nCHANNEL LFE KTL_CHCFG_LFE_1\n"
         "BEGIN PACKAGE\na b\nMEDIA_TYPE=BD\n",
         {48000, 1, {"a.L", "b.C", "b.LFE"}, "BD", {"a", "b"}, ""}},
        {"several items on one line",
         "BEGIN CHSETOBJ a SAMPLERATE=48000 BITWIDTH=24\n"
         "CHANNEL L KTL_CHCFG_LEFT CHANNEL R KTL_CHCFG_RIGHT\n"
         "END CHSETOBJ BEGIN PACKAGE a MEDIA_TYPE=CD END PACKAGE\n",
         {48000, 2, {"a.L", "a.R"}, "CD", {"a"}, ""}},
        {"an item after a top-level END LOSSY belongs to the current set",
         "BEGIN CHSETOBJ a\nCHANNEL L KTL_CHCFG_LEFT\nEND CHSETOBJ\nBEGIN LOSSY\nBITRATE=768000\nEND LOSSY\n"
         "SAMPLERATE=44100\nBEGIN PACKAGE\na\nMEDIA_TYPE=CD\nEND PACKAGE\n",
         {44100, 1, {"a.L"}, "CD", {"a"}, ""}},
        {"a comment right after the media type",
         kSetA + "BEGIN PACKAGE\na\nMEDIA_TYPE=BD; comment\nEND PACKAGE\n",
         {48000, 1, {"a.L"}, "BD", {"a"}, ""}},
        {"a tab after BEGIN",
         kSetA + "BEGIN\tPACKAGE\na\nMEDIA_TYPE = BD\nEND\tPACKAGE\n",
         {48000, 1, {"a.L"}, "BD", {"a"}, ""}},
        {"a downmix matrix whose name holds CHANNEL",
         "BEGIN CHSETOBJ a\nSAMPLERATE=48000\nCHANNEL L KTL_CHCFG_LEFT\nDOWNMIX_MATRIX = CHANNEL_DMX\n"
         "END CHSETOBJ\nBEGIN PACKAGE\na\nMEDIA_TYPE=BD\nEND PACKAGE\n",
         {48000, 1, {"a.L"}, "BD", {"a"}, ""}},
        {"a set named PACKAGE_A",
         "BEGIN CHSETOBJ PACKAGE_A\nSAMPLERATE=48000\nCHANNEL L KTL_CHCFG_LEFT\nEND CHSETOBJ\n"
         "BEGIN PACKAGE\nPACKAGE_A\nMEDIA_TYPE=BD\nEND PACKAGE\n",
         {48000, 1, {"PACKAGE_A.L"}, "BD", {"PACKAGE_A"}, ""}},
        {"keywords inside file information are text",
         kSetA +
             "BEGIN PACKAGE\na\nMEDIA_TYPE=BD\nEND PACKAGE\n"
             "BEGIN FILEINFO\nBEGIN CHSETOBJ b\nCHANNEL R KTL_CHCFG_RIGHT\nBEGIN PACKAGE\nMEDIA_TYPE = DVD\n"
             "END FILEINFO\n",
         {48000,
          1,
          {"a.L"},
          "BD",
          {"a"},
          "BEGIN CHSETOBJ b\nCHANNEL R KTL_CHCFG_RIGHT\nBEGIN PACKAGE\nMEDIA_TYPE = DVD\n"}},
        {"indented END FILEINFO and END ASSETINFO",
         "BEGIN FILEINFO\nnotes\n    END FILEINFO\nBEGIN ASSETINFO\nthe mix\n\tEND ASSETINFO\n" + kSetA +
             "BEGIN PACKAGE\na\nMEDIA_TYPE=KTLHD_INTERNAL_TEST\nEND PACKAGE\n",
         {48000, 1, {"a.L"}, "KTLHD_INTERNAL_TEST", {"a"}, "notes\n"}},
        {"comments after every item",
         "; header\nBEGIN CHSETOBJ a ; first set\n  SAMPLERATE = 48000;rate\n  CHANNEL L KTL_CHCFG_LEFT ; "
         "left\n"
         "END CHSETOBJ ; end\nBEGIN PACKAGE;package\n  a ; primary\n  MEDIA_TYPE = CD ; music disc\n"
         "END PACKAGE ; done\n; trailer",
         {48000, 1, {"a.L"}, "CD", {"a"}, ""}},
        {"package first, blocks ended by the next BEGIN",
         "BEGIN PACKAGE\nb a\nMEDIA_TYPE=BD\nBEGIN CHSETOBJ a\nSAMPLERATE=48000\nCHANNEL L KTL_CHCFG_LEFT\n"
         "BEGIN CHSETOBJ b\nSAMPLERATE=96000\nCHANNEL R KTL_CHCFG_RIGHT\n",
         {48000, 1, {"a.L", "b.R"}, "BD", {"b", "a"}, ""}},
        {"the last media type counts",
         kSetA + "BEGIN PACKAGE\nMEDIA_TYPE=HD-DVD\na\nMEDIA_TYPE=DVDVideo\nEND PACKAGE\n",
         {48000, 1, {"a.L"}, "DVDVideo", {"a"}, ""}},
        {"a media type glued to a name",
         kSetA + "BEGIN PACKAGE\nMEDIA_TYPE=BDa\nEND PACKAGE\n",
         {48000, 1, {"a.L"}, "BD", {"a"}, ""}},
    };
}

// Everything the scanner took from a file, line ends of text blocks aside, as one text: the
// same file in another line-end form must give the same.
std::string holdings(const Config_type& c) {
    std::ostringstream o;
    for (const CKTLEncChSetObj* set : c.m_ChSetObjs) {
        o << "set " << set->m_sObjName << ' ' << set->m_nBitWidth << ' ' << set->m_nFsChSet << ' '
          << set->m_sMatrixTag << ':';
        for (const CSampleBin<int>* ch : set->m_Channels)
            o << ' ' << ch->GetName() << '/' << ch->GetSpeaker();
        o << '\n';
    }
    for (const CMatrix* m : c.m_Matrices) {
        o << "matrix " << m->m_sName << " in";
        for (const std::string& t : m->m_InputTags)
            o << ' ' << t;
        o << " out";
        for (const std::string& t : m->m_OutputTags)
            o << ' ' << t;
        o << " coeffs";
        for (float v : m->m_rCoeffs)
            o << ' ' << v;
        o << '\n';
    }
    for (const CKTLEncMixConfig* mix : c.m_MixConfigs) {
        o << "mix";
        for (const std::string& n : mix->m_MatrixNames)
            o << ' ' << n;
        o << '\n';
    }
    o << "mode " << c.m_nuEncodeMode << " rate " << c.RequestedBitRate() << " media " << c.m_nMediaType << '/'
      << c.m_nDiscKind << " tc [" << c.m_sTCRate << "][" << c.m_sTCStart << "][" << c.m_sTCRef
      << "] dialnorm " << c.m_nDialNorm << " drc " << c.m_bDRCEnable << '/' << c.m_nDRCProfile << " nav "
      << c.m_nNavTableInterval << " band " << c.m_rBandLimitRatio << " postmix " << c.m_rPostMixGainAdj
      << " scale " << c.m_nPrmScaleMode << " fade " << c.m_nNumFadeInFrames << " assetinfo "
      << c.m_bAssetInfoPresent << '\n';
    return o.str();
}

struct LineEnd {
    const char* name;
    const char* eol;
};
const LineEnd kLineEnds[] = {{"LF", "\n"}, {"CRLF", "\r\n"}, {"CR", "\r"}};

// Parses with the pre-read of an encode command naming the file.
struct PreRead {
    PreRead(const ktltest::TempDir& dir, const std::string& text)
        : parser("\"/in/a.wav\" -s25 -f\"" + dir.write("pre.cfg", text) + "\"") {}
    CmdParser parser;
};

} // namespace

TEST(ConfigPreRead, AgreesWithTheScannerInEveryLineEndForm) {
    ktltest::TempDir dir("/tmp/ktl_preread_XXXXXX");
    ASSERT_FALSE(dir.path.empty());
    for (const Case& c : cases()) {
        ASSERT_FALSE(c.text.empty()) << c.name;
        std::string lfHoldings; // what the line-feed form holds; the other forms must hold it too
        for (const LineEnd& le : kLineEnds) {
            SCOPED_TRACE(std::string(c.name) + " / " + le.name);
            const std::string text = withLineEnds(c.text, le.eol);
            const Expected& w = c.want;

            // The configuration scanner, as the encoder runs it.
            cfgtest::QuietConfig q;
            ASSERT_TRUE(q.Parse(text)) << q.err.str();
            const Config_type& cfg = *q.cfg;
            Names tags;
            for (const CKTLEncChSetObj* set : cfg.m_ChSetObjs)
                for (const CSampleBin<int>* ch : set->m_Channels)
                    tags.push_back(set->m_sObjName + "." + ch->GetName());
            ASSERT_FALSE(cfg.m_ChSetObjs.empty());
            EXPECT_EQ(cfg.m_ChSetObjs.front()->m_nFsChSet, w.rate);
            EXPECT_EQ(cfg.m_ChSetObjs.front()->m_Channels.size(), size_t(w.count));
            EXPECT_EQ(tags, w.tags);
            EXPECT_EQ(cfg.m_sMediaTypeName, w.media);
            EXPECT_EQ(cfg.m_PackageList, w.package);
            EXPECT_EQ(cfg.m_sFileInfo, withLineEnds(w.fileInfo, le.eol));
            if (lfHoldings.empty())
                lfHoldings = holdings(cfg);
            else
                EXPECT_EQ(holdings(cfg), lfHoldings);

            // The pre-read of the encode command.
            PreRead pre(dir, text);
            const CmdParser& p = pre.parser;
            EXPECT_EQ(p.parseResult, 0);
            EXPECT_EQ(p.chSet0SampleRate, w.rate);
            EXPECT_EQ(p.chSet0Count, w.count);
            EXPECT_EQ(p.chTags, w.tags);
            EXPECT_EQ(p.mediaType, w.media);
            EXPECT_EQ(p.packageList, w.package);
        }
    }
}

TEST(ConfigPreRead, MissingSampleRateOrMediaTypeKeepsItsCode) {
    struct Refused {
        const char* name;
        std::string text;
        int result;
        const char* message;
    };
    const char* const kNoRate = "Job Queue: Configuration file has no sample rate for the first channel set";
    const char* const kNoMedia = "Job Queue: Configuration file media type missing or invalid";
    const std::vector<Refused> refused = {
        {"no SAMPLERATE",
         "BEGIN CHSETOBJ a\nBITWIDTH=24\nCHANNEL L X\nEND CHSETOBJ\nBEGIN PACKAGE\na\nMEDIA_TYPE=BD\n", 44,
         kNoRate},
        {"SAMPLERATE only in a later set",
         "BEGIN CHSETOBJ a\nCHANNEL L X\nBEGIN CHSETOBJ b\nSAMPLERATE=48000\nBEGIN PACKAGE\na "
         "b\nMEDIA_TYPE=BD\n",
         44, kNoRate},
        {"SAMPLERATE only in a comment",
         "BEGIN CHSETOBJ a ; SAMPLERATE=48000\nBEGIN PACKAGE\na\nMEDIA_TYPE=BD\n", 44, kNoRate},
        {"SAMPLERATE of 0", "BEGIN CHSETOBJ a\nSAMPLERATE=0\nBEGIN PACKAGE\na\nMEDIA_TYPE=BD\n", 44, kNoRate},
        {"no channel set", "BEGIN PACKAGE\na\nMEDIA_TYPE=BD\n", 44, kNoRate},
        {"no MEDIA_TYPE", kSetA + "BEGIN PACKAGE\na\nEND PACKAGE\n", 45, kNoMedia},
        {"MEDIA_TYPE only in a comment", kSetA + "BEGIN PACKAGE ; MEDIA_TYPE=BD\na\n", 45, kNoMedia},
        {"MEDIA_TYPE only in file information", kSetA + "BEGIN FILEINFO\nMEDIA_TYPE=BD\nEND FILEINFO\n", 45,
         kNoMedia},
        {"a media type the job server writes nothing for", kSetA + "BEGIN PACKAGE\na\nMEDIA_TYPE=BROADCAST\n",
         45, kNoMedia},
    };
    ktltest::TempDir dir("/tmp/ktl_preread_XXXXXX");
    ASSERT_FALSE(dir.path.empty());
    for (const Refused& r : refused) {
        for (const LineEnd& le : kLineEnds) {
            SCOPED_TRACE(std::string(r.name) + " / " + le.name);
            const std::string text = withLineEnds(r.text, le.eol);
            // Each is a valid file: the scanner reads it whole.
            cfgtest::QuietConfig q;
            ASSERT_TRUE(q.Parse(text)) << q.err.str();

            PreRead pre(dir, text);
            EXPECT_EQ(pre.parser.parseResult, r.result);
            EXPECT_EQ(getErrorMsg(pre.parser.parseResult), r.message);
        }
    }
}
