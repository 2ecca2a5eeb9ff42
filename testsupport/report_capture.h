// A report sink for tests: while one lives, the messages and failures of a library's report
// channel (report/ReportChannel.h; a server library's Reporter is one) are kept here instead of reaching
// standard output and standard error; its end puts the earlier sink back. ExpectReport runs one case of a
// table of a library's failures and checks what reached the sink and what was thrown.
#pragma once

#include <gtest/gtest.h>

#include <functional>
#include <new>
#include <string>
#include <string_view>
#include <vector>

#include "report/ReportChannel.h"

namespace testsupport {

class ReportCapture : public ktlreport::Sink {
  public:
    // A library's own sink setter (corereport::SetSink, decreport::SetSink), or a channel's.
    using SetSinkFn = ktlreport::Sink* (*)(ktlreport::Sink*);

    explicit ReportCapture(ktlreport::Channel& channel)
        : m_pChannel(&channel), m_pBefore(channel.SetSink(this)) {}
    explicit ReportCapture(SetSinkFn setSink) : m_setSink(setSink), m_pBefore(setSink(this)) {}
    ReportCapture(const ReportCapture&) = delete;
    ReportCapture& operator=(const ReportCapture&) = delete;
    ~ReportCapture() override {
        if (m_pChannel != nullptr)
            m_pChannel->SetSink(m_pBefore);
        else
            m_setSink(m_pBefore);
    }

    void Message(ktlreport::Stream stream, std::string_view text) override {
        (stream == ktlreport::Stream::Err ? err : out) += text;
    }
    void Flush(ktlreport::Stream stream) override { flushes.push_back(stream); }
    void Failure(const char* thrown) override { failures.emplace_back(thrown); }
    void Failure(long code) override { codes.push_back(code); }

    std::string out;                        // what would have reached standard output
    std::string err;                        // what would have reached standard error
    std::vector<ktlreport::Stream> flushes; // each flush asked for, in order
    std::vector<std::string> failures;      // the text of each failure, in order
    std::vector<long> codes;                // the error number of each failure told by number

  private:
    ktlreport::Channel* m_pChannel = nullptr;
    SetSinkFn m_setSink = nullptr;
    ktlreport::Sink* m_pBefore;
};

// One call and what the library reports for it.
struct ReportCase {
    const char* name;
    std::function<void()> act;
    const char* out;    // the text on standard output
    const char* err;    // the text on standard error
    const char* thrown; // the C string thrown ("std::bad_alloc" for std::bad_alloc), or null
};

inline void ExpectReport(ktlreport::Channel& channel, const ReportCase& c) {
    ReportCapture reports(channel);
    std::string thrown;
    bool threw = false;
    try {
        c.act();
    } catch (const char* what) {
        threw = true;
        thrown = what != nullptr ? what : "";
    } catch (const std::bad_alloc&) {
        threw = true;
        thrown = "std::bad_alloc";
    }
    EXPECT_EQ(reports.out, c.out) << c.name;
    EXPECT_EQ(reports.err, c.err) << c.name;
    EXPECT_EQ(threw, c.thrown != nullptr) << c.name;
    if (c.thrown == nullptr) {
        EXPECT_TRUE(reports.failures.empty()) << c.name;
    } else {
        EXPECT_EQ(thrown, c.thrown) << c.name;
        EXPECT_EQ(reports.failures, std::vector<std::string>{c.thrown}) << c.name;
    }
}

} // namespace testsupport
