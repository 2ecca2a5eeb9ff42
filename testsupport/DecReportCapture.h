// A report sink for tests: while one lives, the decoder's messages and failures are kept here
// instead of reaching standard output and standard error; its end puts the earlier sink back.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "decoder/engine/DecReport.h"

namespace {

class DecReportCapture final : public decreport::Sink {
  public:
    DecReportCapture() : m_pBefore(decreport::SetSink(this)) {}
    DecReportCapture(const DecReportCapture&) = delete;
    DecReportCapture& operator=(const DecReportCapture&) = delete;
    ~DecReportCapture() override { decreport::SetSink(m_pBefore); }

    void Message(decreport::Stream stream, std::string_view text) override {
        (stream == decreport::Stream::Err ? err : out) += text;
    }
    void Flush(decreport::Stream stream) override { flushes.push_back(stream); }
    void Failure(const char* thrown) override { failures.emplace_back(thrown); }

    std::string out;                        // what would have reached standard output
    std::string err;                        // what would have reached standard error
    std::vector<decreport::Stream> flushes; // each flush asked for, in order
    std::vector<std::string> failures;      // the C string of each failure, in order

  private:
    decreport::Sink* m_pBefore;
};

} // namespace
