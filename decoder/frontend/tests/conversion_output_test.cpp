// Conversion outputs take a name derived from their input: the S/PDIF file, the core-only
// S/PDIF file, the core parser's compact, padded and WAV targets and the compactor. A file
// already under that name (a master "movie.wav" beside "movie.cpt") is refused with its name
// and stays byte for byte; a conversion that succeeds leaves exactly its output, one that fails
// leaves nothing, and no temporary file is ever left behind.
#include <gtest/gtest.h>

#include <dirent.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <string>
#include <vector>

#include "decoder/frontend/DecStream.h"
#include "decoder/frontend/tests/output_folder.h"
#include "testsupport/core_streams.h"

namespace {

using namespace streammaker;

// Runs a conversion quietly: its result and what it printed.
bool Run(const std::function<bool(CKTLDecStream&)>& fn, std::string& out) {
    CKTLDecStream d;
    testing::internal::CaptureStdout();
    const bool ok = fn(d);
    out = testing::internal::GetCapturedStdout();
    return ok;
}

bool CoreParser(const std::string& input, const char* option, std::string& out) {
    std::vector<std::string> args = {"coreparser", input, option};
    std::vector<char*> argv;
    for (std::string& a : args)
        argv.push_back(a.data());
    return Run([&](CKTLDecStream& d) { return d.KTLExtractLossy(int(argv.size()), argv.data()); }, out);
}

struct Case {
    const char* what;
    const char* input;  // name of the input in the folder
    bool padded;        // the input holds 2,048-byte bursts rather than compact frames
    const char* output; // the name the conversion derives
    std::function<bool(const std::string&, std::string&)> run;
};

const std::vector<Case>& Cases() {
    static const std::vector<Case> cases = {
        {"S/PDIF file", "movie.cpt", false, "movie.wav",
         [](const std::string& in, std::string& out) {
             return Run(
                 [&](CKTLDecStream& d) {
                     return d.Input().KTLGenKTLHD_SPDIF(in.c_str(), true, false, false);
                 },
                 out);
         }},
        {"core-only S/PDIF file", "movie.cpt", false, "movie.wav",
         [](const std::string& in, std::string& out) {
             return Run([&](CKTLDecStream& d) { return d.KTLHD_CoreToSPDIF(in.c_str(), true); }, out);
         }},
        {"core parser -t0", "movie.ktl", true, "movie.cpt",
         [](const std::string& in, std::string& out) { return CoreParser(in, "-t0", out); }},
        {"core parser -t1", "movie.cpt", false, "movie.ktl",
         [](const std::string& in, std::string& out) { return CoreParser(in, "-t1", out); }},
        {"core parser -t2", "movie.cpt", false, "movie.wav",
         [](const std::string& in, std::string& out) { return CoreParser(in, "-t2", out); }},
        {"compactor", "movie.ktl", true, "movie.cpt",
         [](const std::string& in, std::string& out) {
             return Run([&](CKTLDecStream& d) { return d.Input().KTLPaddedFileToCPT(in.c_str()); }, out);
         }},
    };
    return cases;
}

Bytes Stream(const std::vector<Bytes>& frames, bool padded) {
    if (!padded) return Concat(frames);
    Bytes out;
    for (Bytes f : frames) {
        f.resize(2048, 0);
        out.insert(out.end(), f.begin(), f.end());
    }
    return out;
}

TEST(ConversionOutput, AnExistingFileUnderTheDerivedNameIsRefusedAndKept) {
    const Bytes master = {'R', 'I', 'F', 'F', 'm', 'a', 's', 't', 'e', 'r', 0, 1, 2, 3};
    for (const Case& c : Cases()) {
        SCOPED_TRACE(c.what);
        OutputFolder dir;
        const Bytes stream = Stream(Cores({2013, 2013, 2013}), c.padded);
        const std::string in = dir.Write(c.input, stream);
        dir.Write(c.output, master);
        std::string out;
        EXPECT_FALSE(c.run(in, out)) << out;
        EXPECT_NE(out.find("Error: " + dir.File(c.output) + " already exists and is not replaced"),
                  std::string::npos)
            << out;
        EXPECT_EQ(ReadAll(dir.File(c.output)), master);
        EXPECT_EQ(ReadAll(in), stream);
        const std::vector<std::string> names = {c.input, c.output};
        EXPECT_EQ(dir.Names(),
                  (std::vector<std::string>{std::min(names[0], names[1]), std::max(names[0], names[1])}));
    }
}

TEST(ConversionOutput, ASuccessLeavesItsOutputAndAFailureNothing) {
    for (const Case& c : Cases()) {
        SCOPED_TRACE(c.what);
        {
            OutputFolder dir;
            const Bytes stream = Stream(Cores({2013, 2013, 2013}), c.padded);
            const std::string in = dir.Write(c.input, stream);
            std::string out;
            ASSERT_TRUE(c.run(in, out)) << out;
            EXPECT_FALSE(ReadAll(dir.File(c.output)).empty());
            EXPECT_EQ(ReadAll(in), stream);
            const std::vector<std::string> names = {c.input, c.output};
            EXPECT_EQ(dir.Names(),
                      (std::vector<std::string>{std::min(names[0], names[1]), std::max(names[0], names[1])}));
            // Run again, the earlier output is not replaced either.
            EXPECT_FALSE(c.run(in, out)) << out;
            EXPECT_EQ(dir.Names().size(), 2u);
        }
        if (!c.padded) {
            // Burst targets: a later frame too large for the first frame's burst fails.
            OutputFolder dir;
            const Bytes stream = Stream(Cores({2013, 2013, 4000}), false);
            const std::string in = dir.Write(c.input, stream);
            std::string out;
            EXPECT_FALSE(c.run(in, out)) << out;
            EXPECT_EQ(ReadAll(in), stream);
            EXPECT_EQ(dir.Names().size(), 1u) << out;
        }
    }
}

} // namespace
