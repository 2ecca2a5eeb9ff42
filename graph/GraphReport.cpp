#include "graph/GraphReport.h"

#include <atomic>
#include <cstdio>
#include <memory>
#include <utility>

#include "report/ReportChannel.h"

namespace graphreport {

namespace {

// Replaced whole, never changed in place, so that a report in flight keeps the sink it loaded.
std::shared_ptr<const Sink> g_pSink;

} // namespace

Sink SetSink(Sink sink) {
    std::shared_ptr<const Sink> next = sink ? std::make_shared<const Sink>(std::move(sink)) : nullptr;
    const std::shared_ptr<const Sink> before = std::atomic_exchange(&g_pSink, std::move(next));
    return before ? *before : Sink();
}

void Report(int32_t status, const char* text) {
    const std::shared_ptr<const Sink> sink = std::atomic_load(&g_pSink);
    if (sink) {
        (*sink)(status, text);
        return;
    }
    ktlreport::StdioSink().Message(ktlreport::Stream::Out, text);
    ktlreport::StdioSink().Flush(ktlreport::Stream::Out);
}

} // namespace graphreport
