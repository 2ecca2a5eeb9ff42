// Every example configuration of the user pages (a fenced block opened by "```cfg name=<file>")
// is encoded by the real encoder through its C interface, one second of the test-support
// generator's samples on every channel, and the stream written to a file as the encoded-file
// output writes it (a .ktlhd container: header, frames, appendix; a bare stream otherwise) must
// pass the verification program.
#include <gtest/gtest.h>

#include <algorithm>
#include <fstream>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "encoder/KTLEnc.h"
#include "testsupport/pcm_test_util.h"
#include "testsupport/verify_run.h"

namespace {

struct Example {
    std::string page, name, text;
};

std::string PageText(const std::string& page) {
    std::ifstream in(std::string(KTL_SOURCE_DIR) + "/docs/" + page, std::ios::binary);
    std::ostringstream s;
    s << in.rdbuf();
    return s.str();
}

std::vector<Example> ExamplesOf(const std::string& page) {
    std::vector<Example> out;
    std::istringstream in(PageText(page));
    const std::string open = "```cfg name=";
    for (std::string line; std::getline(in, line);) {
        if (line.rfind(open, 0) != 0) continue;
        Example e{page, line.substr(open.size()), ""};
        for (std::string body; std::getline(in, body) && body != "```";)
            e.text += body + "\n";
        out.push_back(e);
    }
    return out;
}

std::vector<Example> AllExamples() {
    std::vector<Example> all = ExamplesOf("configuration.md");
    const std::vector<Example> more = ExamplesOf("encoding.md");
    all.insert(all.end(), more.begin(), more.end());
    return all;
}

void Quiet(void*, unsigned, char*) {}

struct Encode {
    bool ready = false;
    bool container = false;
    unsigned rate = 0; // the first channel set's sample rate
    std::string error;
    std::vector<char> stream, header, appendix;
};

void Append(std::vector<char>& to, const CBuffer<char>* b) {
    if (b != nullptr && b->m_nuBytesUsed != 0) to.insert(to.end(), b->m_pData, b->m_pData + b->m_nuBytesUsed);
}

// One second of every channel through the encoder: sample i of channel c is the generator's
// sample of the channel set's width, a quarter of its scale.
Encode EncodeOneSecond(const std::string& config) {
    Encode e;
    CEnc* h = KTLEnc_CreateEncoder(&Quiet);
    std::istringstream cfg(config);
    // What the encoder prints goes into the failure message, not into the test's output.
    testing::internal::CaptureStdout();
    testing::internal::CaptureStderr();
    e.ready = KTLEnc_ParseConfigStream(h, &cfg) == 0 && KTLEnc_ValidateConfigStream(h) == 0;
    unsigned bits = 0, rate = 0;
    const unsigned channels = KTLEnc_GetNumInChannels(h);
    e.ready = e.ready && KTLEnc_GetChSetBitsPerSampleByChIndex(h, 0, &bits) &&
              KTLEnc_GetChSetSampleRateByChIndex(h, 0, &rate) && channels != 0;
    const bool parsed = e.ready;
    e.container = e.ready && KTLEnc_IsKTLHDEncode(h);
    e.rate = rate;
    for (unsigned pos = 0; e.ready;) {
        const unsigned frame = KTLEnc_GetDataInByChIndex(h, 0)->m_Window.m_nuNumElements;
        const unsigned n = std::min(frame, rate - pos);
        for (unsigned c = 0; c < channels; ++c) {
            CSampleBin<int>* bin = KTLEnc_GetDataInByChIndex(h, c);
            for (unsigned i = 0; i < n; ++i)
                bin->m_Window.m_pData[i] = graphtest::genSample(c, pos + i, bits) / 4;
        }
        const CBuffer<char>* out = KTLEnc_EncodeFrame(h, n < frame || pos + n == rate, n);
        if (out == nullptr) {
            e.ready = false;
            break;
        }
        Append(e.stream, out);
        pos += n;
        if (pos == rate) break;
    }
    if (e.container) {
        Append(e.header, KTLEnc_GetKTLHDHeader(h));
        Append(e.appendix, KTLEnc_GetKTLHDAppendix(h));
    }
    const std::string said = testing::internal::GetCapturedStdout() + testing::internal::GetCapturedStderr();
    if (!e.ready)
        e.error =
            said + (parsed ? "\nencode failed: " : "\nconfiguration refused: ") + KTLEnc_GetLastError(h);
    KTLEnc_DestroyEncoder(h);
    return e;
}

TEST(ConfigExamples, PagesHoldOneExamplePerDeliveryTarget) {
    const std::vector<Example> all = AllExamples();
    std::set<std::string> names, media;
    for (const Example& e : all) {
        EXPECT_TRUE(names.insert(e.name).second) << "two examples named " << e.name;
        const size_t at = e.text.find("MEDIA_TYPE = ");
        if (at != std::string::npos) media.insert(e.text.substr(at + 13, e.text.find('\n', at) - at - 13));
    }
    // Every media type the encoder tells apart has its example: the music disc, DVD-Video,
    // broadcast, the two high-definition discs and the internal test target.
    for (const char* m : {"CD", "DVDVideo", "BROADCAST", "BD", "HD-DVD", "KTLHD_INTERNAL_TEST"})
        EXPECT_EQ(media.count(m), 1u) << "no example for MEDIA_TYPE = " << m;
}

TEST(ConfigExamples, EveryExampleEncodesAndVerifies) {
    const std::vector<Example> all = AllExamples();
    ASSERT_GE(all.size(), 8u);
    graphtest::TempDir dir;
    ASSERT_FALSE(dir.path().empty());
    for (const Example& ex : all) {
        SCOPED_TRACE(ex.page + ": " + ex.name);
        const Encode e = EncodeOneSecond(ex.text);
        ASSERT_TRUE(e.ready) << e.error;
        ASSERT_FALSE(e.stream.empty());
        const std::string path = dir.file(ex.name + (e.container ? ".ktlhd" : ".ktl"));
        {
            std::ofstream f(path, std::ios::binary);
            for (const std::vector<char>* part : {&e.header, &e.stream, &e.appendix})
                f.write(part->data(), std::streamsize(part->size()));
            ASSERT_TRUE(f.good());
        }
        const VerifyRun v = RunStreamVerify(path);
        EXPECT_EQ(v.status, 0) << v.out;
        if (e.container) {
            // The container's presentation says what went in: one second at the set's rate.
            const std::string rate = std::to_string(e.rate);
            EXPECT_NE(v.out.find("Max SampleRate=" + rate + "\n"), std::string::npos) << v.out;
            EXPECT_NE(v.out.find("Total Number of samples in original(@ Max SampleRate)=" + rate + "\n"),
                      std::string::npos)
                << v.out;
        }
        EXPECT_NE(v.out.find("Stream passes verification with no errors."), std::string::npos) << v.out;
    }
}

} // namespace
