// A report sink for tests: while one lives, the decoder's messages and failures are kept here
// instead of reaching standard output and standard error; its end puts the earlier sink back.
#pragma once

#include "decoder/engine/DecReport.h"
#include "testsupport/report_capture.h"

namespace {

class DecReportCapture final : public testsupport::ReportCapture {
  public:
    DecReportCapture() : testsupport::ReportCapture(&decreport::SetSink) {}
};

} // namespace
