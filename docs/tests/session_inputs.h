// The input files of the encserver page's sessions: L.wav and R.wav, one second each of the
// test generator's samples (mono, 24 bits, 48 kHz), and the page's configuration blocks under
// their file names.
#pragma once

#include "docs/tests/transcript.h"
#include "testsupport/pcm_test_util.h"

#include <gtest/gtest.h>

#include <fstream>
#include <string>
#include <vector>

namespace docstest {

// One second of the test generator's samples as a mono 24-bit WAV file at 48 kHz; channel
// selects the generator's channel, so that each file differs.
inline bool writeSecond(const std::string& path, uint32_t channel) {
    std::vector<uint8_t> raw;
    for (uint64_t i = 0; i < 48000; ++i) {
        const uint32_t v = uint32_t(graphtest::genSample(channel, i, 24));
        for (int k = 0; k < 3; ++k)
            raw.push_back(uint8_t(v >> (8 * k)));
    }
    graphtest::Bytes b;
    b.str("RIFF").le32(0).str("WAVE");
    graphtest::wavFmt(b, 1, 48000, 24);
    b.str("data").le32(uint32_t(raw.size())).raw(raw);
    graphtest::patchRiffSize(b);
    std::ofstream out(path, std::ios::binary);
    out.write(reinterpret_cast<const char*>(b.v.data()), std::streamsize(b.v.size()));
    return bool(out);
}

// The inputs every session of the page may name: L.wav and R.wav, and each configuration
// block under its file name.
inline void makeInputs(const std::string& dir, const std::string& page) {
    ASSERT_TRUE(writeSecond(dir + "/L.wav", 0));
    ASSERT_TRUE(writeSecond(dir + "/R.wav", 1));
    for (const auto& [name, text] : configFiles(page)) {
        std::ofstream out(dir + "/" + name, std::ios::binary);
        out << text;
        ASSERT_TRUE(bool(out)) << name;
    }
}

} // namespace docstest
