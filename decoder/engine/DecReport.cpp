#include "decoder/engine/DecReport.h"

#include <atomic>
#include <cstdio>
#include <string>

namespace decreport {

namespace {

class Stdio final : public Sink {
  public:
    void Message(Stream stream, std::string_view text) override {
        std::fwrite(text.data(), 1, text.size(), File(stream));
    }
    void Flush(Stream stream) override { std::fflush(File(stream)); }

  private:
    static std::FILE* File(Stream stream) { return stream == Stream::Err ? stderr : stdout; }
};

// Null until a sink is set, so that a report made while statics are built finds the default.
std::atomic<Sink*> g_sink{nullptr};

void Send(Sink& to, Stream stream, const char* format, std::va_list args) {
    std::va_list again;
    va_copy(again, args);
    const int n = std::vsnprintf(nullptr, 0, format, again);
    va_end(again);
    if (n <= 0) return;
    std::string text(size_t(n) + 1, '\0');
    std::vsnprintf(text.data(), text.size(), format, args);
    text.pop_back();
    to.Message(stream, text);
}

} // namespace

Sink& StdioSink() {
    static Stdio sink;
    return sink;
}

Sink& Current() {
    Sink* sink = g_sink.load();
    return sink != nullptr ? *sink : StdioSink();
}

Sink* SetSink(Sink* sink) {
    Sink* before = g_sink.exchange(sink);
    return before != nullptr ? before : &StdioSink();
}

void VSay(Stream stream, const char* format, std::va_list args) {
    Send(Current(), stream, format, args);
}

void Say(const char* format, ...) {
    std::va_list args;
    va_start(args, format);
    Send(Current(), Stream::Out, format, args);
    va_end(args);
}

void SayErr(const char* format, ...) {
    std::va_list args;
    va_start(args, format);
    Send(Current(), Stream::Err, format, args);
    va_end(args);
}

void Print(Sink& to, const char* format, ...) {
    std::va_list args;
    va_start(args, format);
    Send(to, Stream::Out, format, args);
    va_end(args);
}

void Flush(Stream stream) {
    Current().Flush(stream);
}

void Fail(const char* thrown) {
    Sink& sink = Current();
    sink.Flush(Stream::Out);
    sink.Failure(thrown);
    throw thrown;
}

} // namespace decreport
