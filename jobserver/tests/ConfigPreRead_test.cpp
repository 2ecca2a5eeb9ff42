// The encode command's pre-read of the configuration: a file that leaves out the first set's
// sample rate or the media type, in every line-end form, is refused with that setting's own
// code and text, not as a faulty file. (The record the encoder reads from a file is tested with
// the encoder.)
#include "jobserver/internal/CmdParser.h"
#include "jobserver/internal/ErrorMsg.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "encoder/KTLEnc.h"
#include "jobserver/tests/TestFiles.h"
#include "testsupport/line_ends.h"

namespace {

// A one-channel set a at 48000 Hz with its package; the cases below vary one thing around it.
const std::string kSetA = "BEGIN CHSETOBJ a\nSAMPLERATE=48000\nCHANNEL L KTL_CHCFG_LEFT\nEND CHSETOBJ\n";

// Parses with the pre-read of an encode command naming the file.
struct PreRead {
    PreRead(const ktltest::TempDir& dir, const std::string& text)
        : parser("\"/in/a.wav\" -s25 -f\"" + dir.write("pre.cfg", text) + "\"") {}
    CmdParser parser;
};

} // namespace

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
        for (const lineends::Form& le : lineends::kForms) {
            SCOPED_TRACE(std::string(r.name) + " / " + le.name);
            const std::string text = lineends::With(r.text, le.eol);
            // Each is a valid file: the encoder's scanner reads it whole.
            KTLEncConfigFacts facts;
            ASSERT_EQ(KTLEnc_ReadConfigFacts(dir.write("whole.cfg", text), &facts), 0);
            ASSERT_EQ(facts.stoppedAtLine, 0);

            PreRead pre(dir, text);
            EXPECT_EQ(pre.parser.parseResult, r.result);
            EXPECT_EQ(getErrorMsg(pre.parser.parseResult), r.message);
        }
    }
}
