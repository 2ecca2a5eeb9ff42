#include "report/ReportChannel.h"

#include <cstdarg>
#include <cstdio>
#include <new>
#include <string>

namespace ktlreport {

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

// Texts shorter than this are formatted in one pass, longer ones measured first.
constexpr size_t kShortFormat = 256;

} // namespace

std::string FormatV(const char* format, std::va_list args) {
    // One pass into a buffer on the stack takes the short texts (a decoder's progress line for
    // every frame among them); only a longer text is measured first and formatted again.
    char shortText[kShortFormat];
    std::va_list again;
    va_copy(again, args);
    const int n = std::vsnprintf(shortText, sizeof shortText, format, again);
    va_end(again);
    if (n <= 0) return {};
    if (size_t(n) < sizeof shortText) return std::string(shortText, size_t(n));
    std::string text(size_t(n) + 1, '\0');
    std::vsnprintf(text.data(), text.size(), format, args);
    text.pop_back();
    return text;
}

Sink& StdioSink() {
    static Stdio sink;
    return sink;
}

Sink& Channel::Current() const {
    Sink* sink = m_sink.load();
    return sink != nullptr ? *sink : StdioSink();
}

Sink* Channel::SetSink(Sink* sink) {
    Sink* before = m_sink.exchange(sink);
    return before != nullptr ? before : &StdioSink();
}

void Channel::Say(const char* format, ...) {
    std::va_list args;
    va_start(args, format);
    Put(Stream::Out, FormatV(format, args));
    va_end(args);
}

void Channel::SayErr(const char* format, ...) {
    std::va_list args;
    va_start(args, format);
    Put(Stream::Err, FormatV(format, args));
    va_end(args);
}

int Channel::Put(Stream stream, std::string_view text) {
    if (!text.empty()) Current().Message(stream, text);
    return int(text.size());
}

void Channel::Flush(Stream stream) {
    Current().Flush(stream);
}

void Channel::Fail(const char* thrown) {
    Sink& sink = Current();
    sink.Flush(Stream::Out);
    sink.Failure(thrown);
    throw thrown;
}

void Channel::Failure(long code) {
    Sink& sink = Current();
    sink.Flush(Stream::Out);
    sink.Failure(code);
}

void Channel::FailOutOfMemory() {
    Sink& sink = Current();
    sink.Flush(Stream::Out);
    sink.Failure("std::bad_alloc");
    throw std::bad_alloc();
}

} // namespace ktlreport
