// The graph's report path: the fade simulation's progress lines reach the sink the caller sets,
// with their status and the module's own text, and nothing of them reaches standard output.
#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include "graph/GraphReport.h"
#include "graph/KtlAAFFile.h"
#include "graph/ModuleFactory.h"

namespace {

struct Line {
    int32_t status;
    std::string text;
    bool operator==(const Line&) const = default;
};

} // namespace

TEST(GraphReport, FadeProgressLinesReachTheSink) {
    // No fade-down: the first block starts at the attenuation (6 dB) and prints its line; the
    // blocks held at the attenuation print none, up to the end of the 4096-sample encode.
    KtlAAFFileInit init;
    init.scaleFlags = 4;
    init.attenuationDb = 6.0f;
    init.fadeDownLength = 0;
    init.fadeUpLength = 0;
    init.encodeLength = 4096;
    KtlModule* m = nullptr;
    ASSERT_EQ(moduleObjCreate(KTL_MODULE_AAFFILE, m, &init, nullptr), 0);
    std::vector<Line> lines;
    graphreport::Sink before = graphreport::SetSink([&](int32_t status, const char* text) {
        lines.push_back({status, text});
    });
    testing::internal::CaptureStdout();
    KtlAudioMetadata md;
    KtlAudioData b;
    b.metadata = &md;
    b.size = 1024;
    for (uint64_t i = 0; i < 4; ++i) {
        md.position = i * b.size;
        EXPECT_EQ((*m)(&b), &b);
    }
    const std::string out = testing::internal::GetCapturedStdout();
    graphreport::SetSink(std::move(before));
    moduleObjDestroy(m);
    EXPECT_EQ(lines, (std::vector<Line>{{0, "----- samples processed: 0  gain dB: 6\n"}}));
    EXPECT_EQ(out, "");
}

TEST(GraphReport, SetSinkGivesBackTheOneItReplaces) {
    int calls = 0;
    graphreport::Sink first = graphreport::SetSink([&](int32_t status, const char* text) {
        EXPECT_EQ(status, 8);
        EXPECT_STREQ(text, "Error: module allocation\nstd::bad_alloc\n");
        ++calls;
    });
    EXPECT_FALSE(first); // the default
    graphreport::Report(8, "Error: module allocation\nstd::bad_alloc\n");
    graphreport::Sink mine = graphreport::SetSink(std::move(first));
    ASSERT_TRUE(mine);
    mine(8, "Error: module allocation\nstd::bad_alloc\n");
    EXPECT_EQ(calls, 2);
}
