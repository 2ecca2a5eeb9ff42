#include "serverlib/ServerReport.h"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string>

namespace serverreport {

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

} // namespace

Sink& StdioSink() {
    static Stdio sink;
    return sink;
}

Sink& Reporter::Current() {
    Sink* sink = m_pSink.load();
    return sink != nullptr ? *sink : StdioSink();
}

Sink* Reporter::SetSink(Sink* sink) {
    Sink* before = m_pSink.exchange(sink);
    return before != nullptr ? before : &StdioSink();
}

void Reporter::Send(Stream stream, const char* format, std::va_list args) {
    std::va_list again;
    va_copy(again, args);
    const int n = std::vsnprintf(nullptr, 0, format, again);
    va_end(again);
    if (n <= 0) return;
    std::string text(size_t(n) + 1, '\0');
    std::vsnprintf(text.data(), text.size(), format, args);
    text.pop_back();
    Current().Message(stream, text);
}

void Reporter::Say(const char* format, ...) {
    std::va_list args;
    va_start(args, format);
    Send(Stream::Out, format, args);
    va_end(args);
}

void Reporter::SayErr(const char* format, ...) {
    std::va_list args;
    va_start(args, format);
    Send(Stream::Err, format, args);
    va_end(args);
}

void Reporter::SayErrno(const char* what) {
    const int number = errno;
    const std::string text = std::string(what) + ": " + std::strerror(number) + "\n";
    Current().Message(Stream::Err, text);
}

int Reporter::Put(Stream stream, std::string_view text) {
    Current().Message(stream, text);
    return int(text.size());
}

void Reporter::Flush(Stream stream) {
    Current().Flush(stream);
}

void Reporter::Failure(long code) {
    Sink& sink = Current();
    sink.Flush(Stream::Out);
    sink.Failure(code);
}

} // namespace serverreport
