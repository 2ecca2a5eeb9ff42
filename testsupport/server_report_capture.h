// A report sink for tests: while one lives, what the reporter it is set on (a server library's
// JobReport() or ToolReport()) reports is kept here instead of reaching standard output and
// standard error; its end puts the earlier sink back.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "serverlib/ServerReport.h"

namespace {

class ServerReportCapture final : public serverreport::Sink {
  public:
    explicit ServerReportCapture(serverreport::Reporter& reporter)
        : m_reporter(reporter), m_pBefore(reporter.SetSink(this)) {}
    ServerReportCapture(const ServerReportCapture&) = delete;
    ServerReportCapture& operator=(const ServerReportCapture&) = delete;
    ~ServerReportCapture() override { m_reporter.SetSink(m_pBefore); }

    void Message(serverreport::Stream stream, std::string_view text) override {
        (stream == serverreport::Stream::Err ? err : out) += text;
    }
    void Flush(serverreport::Stream) override { ++flushes; }
    void Failure(long code) override { failures.push_back(code); }

    std::string out;            // what would have reached standard output
    std::string err;            // what would have reached standard error
    std::vector<long> failures; // the code of each failure, in order
    int flushes = 0;

  private:
    serverreport::Reporter& m_reporter;
    serverreport::Sink* m_pBefore;
};

} // namespace
