// A report sink for tests: while one lives, the core's messages and failures are kept here
// instead of reaching standard output and standard error; its end puts the earlier sink back.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "core/CoreReport.h"

namespace {

class ReportCapture final : public corereport::Sink {
  public:
    ReportCapture() : m_pBefore(corereport::SetSink(this)) {}
    ReportCapture(const ReportCapture&) = delete;
    ReportCapture& operator=(const ReportCapture&) = delete;
    ~ReportCapture() override { corereport::SetSink(m_pBefore); }

    void Message(corereport::Stream stream, std::string_view text) override {
        (stream == corereport::Stream::Err ? err : out) += text;
    }
    void Failure(const char* thrown) override { failures.emplace_back(thrown); }

    std::string out;                   // what would have reached standard output
    std::string err;                   // what would have reached standard error
    std::vector<std::string> failures; // the C string of each failure, in order

  private:
    corereport::Sink* m_pBefore;
};

} // namespace
