/*
 * Formats messages for a replaceable sink, standard output by default, and turns fatal faults into
 * a thrown C string after an optional hook; one mutex guards both functions.
 */
#include "lossless/LLReport.h"

#include <cstdarg>
#include <cstdio>
#include <mutex>
#include <string>
#include <utility>

#include "report/ReportChannel.h"

namespace llreport {

namespace {

std::mutex g_lock;
MessageSink g_message;
FailureHook g_failure;

} // namespace

MessageSink SetMessageSink(MessageSink sink) {
    std::lock_guard<std::mutex> hold(g_lock);
    return std::exchange(g_message, std::move(sink));
}

FailureHook SetFailureHook(FailureHook hook) {
    std::lock_guard<std::mutex> hold(g_lock);
    return std::exchange(g_failure, std::move(hook));
}

void Say(const char* format, ...) {
    char small[256];
    std::va_list args, again;
    va_start(args, format);
    va_copy(again, args);
    const int n = std::vsnprintf(small, sizeof small, format, args);
    va_end(args);
    std::string text;
    // 255 characters fit beside the terminator; 256 need a second pass, which reads the copied
    // list because the first used up args.
    if (n >= int(sizeof small)) {
        text.resize(size_t(n));
        std::vsnprintf(text.data(), size_t(n) + 1, format, again);
    } else if (n > 0) {
        text.assign(small, size_t(n));
    }
    va_end(again);
    // The sink runs under the lock, so it must not call Say or either setter.
    std::lock_guard<std::mutex> hold(g_lock);
    if (g_message)
        g_message(text);
    else
        ktlreport::StdioSink().Message(ktlreport::Stream::Out, text);
}

void Fail(const char* thrown) {
    FailureHook hook;
    {
        std::lock_guard<std::mutex> hold(g_lock);
        // Copied so that the hook runs unlocked and may itself call Say.
        hook = g_failure;
    }
    ktlreport::StdioSink().Flush(ktlreport::Stream::Out);
    if (hook) hook(thrown);
    throw thrown;
}

} // namespace llreport
