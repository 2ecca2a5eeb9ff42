// KTLEnc_ReadConfigFacts: the record of a configuration file read without an encoder, against
// records worked out by hand from each file's text, in every line-end form; where the scanner
// gives up on a file, the line and its text; what is no readable regular file is refused. And
// the configuration scanner itself holds the same of a file in every line-end form.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "encoder/internal/ConfigType.h"
#include "encoder/KTLEnc.h"
#include "encoder/internal/KTLEncChSetObj.h"
#include "encoder/internal/Matrix.h"
#include "encoder/internal/MixConfig.h"
#include "testsupport/ParseHelpers.h"
#include "testsupport/line_ends.h"
#include "testsupport/pcm_test_util.h"

namespace {

using Names = std::vector<std::string>;

// The record of a file as its text gives it.
struct Want {
    Names tags;           // set name '.' channel name, every set in file order
    Names package;        // PACKAGE names in order
    std::string media;    // the last MEDIA_TYPE value the scanner knows
    int count;            // CHANNEL items of the first set
    int width;            // its BITWIDTH
    int rate;             // its SAMPLERATE
    int stoppedAt;        // line at which the scanner gives up; 0 when it reads the whole file
    std::string line;     // that line with line-feed ends, without its end
    std::string fileInfo; // FILEINFO text with line-feed ends ("" when none)
};

struct Case {
    const char* name;
    std::string text; // with line-feed ends
    Want want;
};

std::string sample(const char* name) {
    return cfgtest::ReadFile(std::string(KTL_SOURCE_DIR) + "/encoder/tests/data/" + name);
}

std::string writeFile(const graphtest::TempDir& dir, const std::string& name, const std::string& text) {
    const std::string path = dir.file(name);
    std::ofstream(path, std::ios::binary) << text;
    return path;
}

// A one-channel set a at 48000 Hz; the cases below vary one thing around it.
const std::string kSetA = "BEGIN CHSETOBJ a\nSAMPLERATE=48000\nCHANNEL L KTL_CHCFG_LEFT\nEND CHSETOBJ\n";

// Files the scanner reads whole.
std::vector<Case> readWhole() {
    return {
        // The sample configurations.
        {"bd_51_lossless_core",
         sample("bd_51_lossless_core.cfg"),
         {{"main51.L", "main51.R", "main51.C", "main51.LFE", "main51.Ls", "main51.Rs"},
          {"main51"},
          "BD",
          6,
          24,
          48000,
          0,
          "",
          "Title: Feature, reel 1\nMix: 5.1 printmaster\n"}},
        {"bd_71_embedded_stereo",
         sample("bd_71_embedded_stereo.cfg"),
         {{"stereo.L", "stereo.R", "surround.C", "surround.LFE", "surround.Ls", "surround.Rs", "rear.Lsr",
           "rear.Rsr"},
          {"stereo", "surround", "rear"},
          "BD",
          2,
          24,
          96000,
          0,
          "",
          ""}},
        {"bd_lbr_secondary",
         sample("bd_lbr_secondary.cfg"),
         {{"comm.L", "comm.R", "comm.C", "comm.LFE", "comm.Ls", "comm.Rs"},
          {"comm"},
          "BD",
          6,
          16,
          48000,
          0,
          "",
          ""}},
        {"dvd_stereo_lossy",
         sample("dvd_stereo_lossy.cfg"),
         {{"stereo.L", "stereo.R"}, {"stereo"}, "DVDVideo", 2, 16, 48000, 0, "", ""}},

        // Cases written from the file grammar.
        {"a set ended by the next BEGIN CHSETOBJ",
         "BEGIN CHSETOBJ a\nSAMPLERATE=48000\nCHANNEL L KTL_CHCFG_LEFT\n"
         "BEGIN CHSETOBJ b\nSAMPLERATE=96000\nBITWIDTH=20\nCHANNEL C KTL_CHCFG_CENTER\nCHANNEL LFE "
         "KTL_CHCFG_LFE_1\nBEGIN PACKAGE\na b\nMEDIA_TYPE=BD\n",
         {{"a.L", "b.C", "b.LFE"}, {"a", "b"}, "BD", 1, 0, 48000, 0, "", ""}},
        {"several items on one line",
         "BEGIN CHSETOBJ a SAMPLERATE=48000 BITWIDTH=24\n"
         "CHANNEL L KTL_CHCFG_LEFT CHANNEL R KTL_CHCFG_RIGHT\n"
         "END CHSETOBJ BEGIN PACKAGE a MEDIA_TYPE=CD END PACKAGE\n",
         {{"a.L", "a.R"}, {"a"}, "CD", 2, 24, 48000, 0, "", ""}},
        {"an item after a top-level END LOSSY belongs to the current set",
         "BEGIN CHSETOBJ a\nCHANNEL L KTL_CHCFG_LEFT\nEND CHSETOBJ\nBEGIN LOSSY\nBITRATE=768000\nEND LOSSY\n"
         "SAMPLERATE=44100\nBEGIN PACKAGE\na\nMEDIA_TYPE=CD\nEND PACKAGE\n",
         {{"a.L"}, {"a"}, "CD", 1, 0, 44100, 0, "", ""}},
        {"a comment right after the media type",
         kSetA + "BEGIN PACKAGE\na\nMEDIA_TYPE=BD; comment\nEND PACKAGE\n",
         {{"a.L"}, {"a"}, "BD", 1, 0, 48000, 0, "", ""}},
        {"a tab after BEGIN",
         kSetA + "BEGIN\tPACKAGE\na\nMEDIA_TYPE = BD\nEND\tPACKAGE\n",
         {{"a.L"}, {"a"}, "BD", 1, 0, 48000, 0, "", ""}},
        {"a downmix matrix whose name holds CHANNEL",
         "BEGIN CHSETOBJ a\nSAMPLERATE=48000\nCHANNEL L KTL_CHCFG_LEFT\nDOWNMIX_MATRIX = CHANNEL_DMX\n"
         "END CHSETOBJ\nBEGIN PACKAGE\na\nMEDIA_TYPE=BD\nEND PACKAGE\n",
         {{"a.L"}, {"a"}, "BD", 1, 0, 48000, 0, "", ""}},
        {"a set named PACKAGE_A",
         "BEGIN CHSETOBJ PACKAGE_A\nSAMPLERATE=48000\nCHANNEL L KTL_CHCFG_LEFT\nEND CHSETOBJ\n"
         "BEGIN PACKAGE\nPACKAGE_A\nMEDIA_TYPE=BD\nEND PACKAGE\n",
         {{"PACKAGE_A.L"}, {"PACKAGE_A"}, "BD", 1, 0, 48000, 0, "", ""}},
        {"keywords inside file information are text",
         kSetA +
             "BEGIN PACKAGE\na\nMEDIA_TYPE=BD\nEND PACKAGE\n"
             "BEGIN FILEINFO\nBEGIN CHSETOBJ b\nCHANNEL R KTL_CHCFG_RIGHT\nBEGIN PACKAGE\nMEDIA_TYPE = DVD\n"
             "END FILEINFO\n",
         {{"a.L"},
          {"a"},
          "BD",
          1,
          0,
          48000,
          0,
          "",
          "BEGIN CHSETOBJ b\nCHANNEL R KTL_CHCFG_RIGHT\nBEGIN PACKAGE\nMEDIA_TYPE = DVD\n"}},
        {"indented END FILEINFO and END ASSETINFO",
         "BEGIN FILEINFO\nnotes\n    END FILEINFO\nBEGIN ASSETINFO\nthe mix\n\tEND ASSETINFO\n" + kSetA +
             "BEGIN PACKAGE\na\nMEDIA_TYPE=KTLHD_INTERNAL_TEST\nEND PACKAGE\n",
         {{"a.L"}, {"a"}, "KTLHD_INTERNAL_TEST", 1, 0, 48000, 0, "", "notes\n"}},
        {"comments after every item",
         "; header\nBEGIN CHSETOBJ a ; first set\n  SAMPLERATE = 48000;rate\n  CHANNEL L KTL_CHCFG_LEFT ; "
         "left\n"
         "END CHSETOBJ ; end\nBEGIN PACKAGE;package\n  a ; primary\n  MEDIA_TYPE = CD ; music disc\n"
         "END PACKAGE ; done\n; trailer",
         {{"a.L"}, {"a"}, "CD", 1, 0, 48000, 0, "", ""}},
        {"package first, blocks ended by the next BEGIN",
         "BEGIN PACKAGE\nb a\nMEDIA_TYPE=BD\nBEGIN CHSETOBJ a\nSAMPLERATE=48000\nCHANNEL L KTL_CHCFG_LEFT\n"
         "BEGIN CHSETOBJ b\nSAMPLERATE=96000\nCHANNEL R KTL_CHCFG_RIGHT\n",
         {{"a.L", "b.R"}, {"b", "a"}, "BD", 1, 0, 48000, 0, "", ""}},
        {"the last media type counts",
         kSetA + "BEGIN PACKAGE\nMEDIA_TYPE=HD-DVD\na\nMEDIA_TYPE=DVDVideo\nEND PACKAGE\n",
         {{"a.L"}, {"a"}, "DVDVideo", 1, 0, 48000, 0, "", ""}},
        {"a media type glued to a name",
         kSetA + "BEGIN PACKAGE\nMEDIA_TYPE=BDa\nEND PACKAGE\n",
         {{"a.L"}, {"a"}, "BD", 1, 0, 48000, 0, "", ""}},
        // The record keeps every media type the scanner knows; which of them an encode takes is
        // for its caller to say.
        {"a media type of broadcast",
         kSetA + "BEGIN PACKAGE\na\nMEDIA_TYPE=BROADCAST\nEND PACKAGE\n",
         {{"a.L"}, {"a"}, "BROADCAST", 1, 0, 48000, 0, "", ""}},
        {"the autopilot key is no media type",
         kSetA + "BEGIN PACKAGE\na\nAUTOPILOT = 7\nEND PACKAGE\n",
         {{"a.L"}, {"a"}, "", 1, 0, 48000, 0, "", ""}},
        {"no channel set", "BEGIN PACKAGE\na\nMEDIA_TYPE=CD\n", {{}, {"a"}, "CD", 0, 0, 0, 0, "", ""}},
        {"empty file", "", {{}, {}, "", 0, 0, 0, 0, "", ""}},
    };
}

// Files the scanner gives up on part-way: what was read before the line it stopped at counts.
std::vector<Case> stoppedPartWay() {
    return {
        {"PACKAGE without a blank before it opens no block",
         kSetA + "PACKAGE BEGIN\nMEDIA_TYPE=BD\nEND PACKAGE\n",
         {{"a.L"}, {}, "", 1, 0, 48000, 5, "PACKAGE BEGIN", ""}},
        {"a key without a value",
         "BEGIN CHSETOBJ a\n  BITWIDTH = 24\n  CHANNEL L X\n  SAMPLERATE\n  CHANNEL R Y\nEND CHSETOBJ\n"
         "BEGIN PACKAGE\na\nMEDIA_TYPE=CD\nEND PACKAGE\n",
         {{"a.L"}, {}, "", 1, 24, 0, 4, "  SAMPLERATE", ""}},
        {"a negative bit rate",
         kSetA + "BEGIN PACKAGE\na\nMEDIA_TYPE=CD\nEND PACKAGE\nBEGIN LOSSY\n BITRATE = -5\nEND LOSSY\n",
         {{"a.L"}, {"a"}, "CD", 1, 0, 48000, 10, " BITRATE = -5", ""}},
        // The key matches no item with that word, so it is read as a set name of the package,
        // and the '=' after it ends the reading.
        {"a media type word the scanner does not know",
         kSetA + "BEGIN PACKAGE\na\nMEDIA_TYPE=BD\nMEDIA_TYPE = DVD\nMEDIA_TYPE=CD\n",
         {{"a.L"}, {"a", "MEDIA_TYPE"}, "BD", 1, 0, 48000, 8, "MEDIA_TYPE = DVD", ""}},
        {"an item longer than the scanner's buffer",
         kSetA + "BEGIN FILEINFO\n" + std::string(20000, 'x') +
             "\nEND FILEINFO\nBEGIN PACKAGE\na\nMEDIA_TYPE=BD\n",
         {{"a.L"}, {}, "", 1, 0, 48000, 6, std::string(20000, 'x'), ""}},
    };
}

void expectRecord(const KTLEncConfigFacts& f, const Want& w, const std::string& lineText) {
    EXPECT_EQ(f.chTags, w.tags);
    EXPECT_EQ(f.packageList, w.package);
    EXPECT_EQ(f.mediaType, w.media);
    EXPECT_EQ(f.chSet0Count, w.count);
    EXPECT_EQ(f.chSet0BitWidth, w.width);
    EXPECT_EQ(f.chSet0SampleRate, w.rate);
    EXPECT_EQ(f.stoppedAtLine, w.stoppedAt);
    EXPECT_EQ(f.stoppedLine, lineText);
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
    o << "mode " << c.m_nuEncodeMode << " rate " << c.Request().m_nRequestedBitRate << " media "
      << c.m_nMediaType << '/' << c.Request().m_nDiscKind << " tc [" << c.Request().m_sTCRate << "]["
      << c.Request().m_sTCStart << "][" << c.m_sTCRef << "] dialnorm " << c.Request().m_nDialNorm << " drc "
      << c.Request().m_bDRCEnable << '/' << c.Request().m_nDRCProfile << " nav "
      << c.Request().m_nNavTableInterval << " band " << c.Request().m_rBandLimitRatio << " postmix "
      << c.Request().m_rPostMixGainAdj << " scale " << c.Request().m_nPrmScaleMode << " fade "
      << c.m_nNumFadeInFrames << " assetinfo " << c.Request().m_bAssetInfoPresent << '\n';
    return o.str();
}

} // namespace

TEST(ConfigFacts, RecordOfEveryFileReadWholeInEveryLineEndForm) {
    graphtest::TempDir dir;
    ASSERT_FALSE(dir.path().empty());
    for (const Case& c : readWhole()) {
        for (const lineends::Form& le : lineends::kForms) {
            SCOPED_TRACE(std::string(c.name) + " / " + le.name);
            const std::string path = writeFile(dir, "facts.cfg", lineends::With(c.text, le.eol));
            KTLEncConfigFacts facts;
            ASSERT_EQ(KTLEnc_ReadConfigFacts(path, &facts), 0);
            expectRecord(facts, c.want, "");
        }
    }
}

// The scanner counts line feeds, so the carriage-return form, one line to it, is left out here.
TEST(ConfigFacts, WhereTheScannerGivesUpTheRecordNamesTheLine) {
    graphtest::TempDir dir;
    ASSERT_FALSE(dir.path().empty());
    for (const Case& c : stoppedPartWay()) {
        for (const lineends::Form& le : {lineends::kForms[0], lineends::kForms[1]}) {
            SCOPED_TRACE(std::string(c.name) + " / " + le.name);
            const std::string path = writeFile(dir, "facts.cfg", lineends::With(c.text, le.eol));
            KTLEncConfigFacts facts;
            ASSERT_EQ(KTLEnc_ReadConfigFacts(path, &facts), 0);
            // The line as read up to its line feed: a carriage return before it stays.
            expectRecord(facts, c.want, c.want.line + (le.eol[1] != '\0' ? "\r" : ""));
        }
    }
}

TEST(ConfigFacts, WhatIsNoReadableRegularFileIsRefusedAndTheRecordCleared) {
    graphtest::TempDir dir;
    ASSERT_FALSE(dir.path().empty());
    // A folder, a device and a pipe without a writer: refused at once, never waited on.
    const std::string fifo = dir.file("pipe.cfg");
    ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
    const std::string unreadable = writeFile(dir, "locked.cfg", kSetA);
    ASSERT_EQ(chmod(unreadable.c_str(), 0), 0);
    std::vector<std::string> refused = {dir.file("missing.cfg"), dir.path(), "/dev/zero", fifo, ""};
    if (geteuid() != 0) refused.push_back(unreadable); // the superuser reads it anyway
    for (const std::string& path : refused) {
        SCOPED_TRACE(path);
        KTLEncConfigFacts facts;
        facts.chTags = {"old.L"};
        facts.packageList = {"old"};
        facts.mediaType = "BD";
        facts.chSet0Count = facts.chSet0BitWidth = facts.chSet0SampleRate = facts.stoppedAtLine = 7;
        facts.stoppedLine = "old";
        EXPECT_EQ(KTLEnc_ReadConfigFacts(path, &facts), -1);
        expectRecord(facts, {{}, {}, "", 0, 0, 0, 0, "", ""}, "");
    }
    EXPECT_EQ(KTLEnc_ReadConfigFacts(writeFile(dir, "a.cfg", kSetA), nullptr), -1);
}

TEST(CfgScanner, HoldsTheSameOfAFileInEveryLineEndForm) {
    for (const Case& c : readWhole()) {
        std::string lfHoldings; // what the line-feed form holds; the other forms must hold it too
        for (const lineends::Form& le : lineends::kForms) {
            SCOPED_TRACE(std::string(c.name) + " / " + le.name);
            cfgtest::QuietConfig q;
            ASSERT_TRUE(q.Parse(lineends::With(c.text, le.eol))) << q.err.str();
            const Config_type& cfg = *q.cfg;
            EXPECT_EQ(cfg.m_PackageList, c.want.package);
            EXPECT_EQ(cfg.Request().m_sFileInfo, lineends::With(c.want.fileInfo, le.eol));
            if (lfHoldings.empty())
                lfHoldings = holdings(cfg);
            else
                EXPECT_EQ(holdings(cfg), lfHoldings);
        }
    }
}
