/*
 * Routes each message to one process-wide sink, or to standard output when none is set.
 */
#include "pcmfile/PcmReport.h"

#include <cstdio>
#include <mutex>
#include <utility>

namespace pcmreport {

namespace {

std::mutex g_sinkLock;
Sink g_sink;

} // namespace

Sink SetSink(Sink sink) {
    std::lock_guard<std::mutex> hold(g_sinkLock);
    return std::exchange(g_sink, std::move(sink));
}

void Say(const std::string& text) {
    std::lock_guard<std::mutex> hold(g_sinkLock);
    if (g_sink) {
        // The lock is still held here, so a sink must not call Say or SetSink itself.
        g_sink(text);
        return;
    }
    std::fputs(text.c_str(), stdout);
    std::fflush(stdout);
}

} // namespace pcmreport
