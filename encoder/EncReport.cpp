#include "encoder/EncReport.h"

#include <streambuf>
#include <string_view>

constinit ktlreport::Channel g_encReport;

namespace encreport {

namespace {

// Hands every character written to it straight on to the channel, so that text written through
// a stream and text written by Say stay in the order they were written.
class ChannelBuf final : public std::streambuf {
  public:
    explicit ChannelBuf(ktlreport::Stream stream) : m_stream(stream) {}

  protected:
    std::streamsize xsputn(const char* text, std::streamsize n) override {
        g_encReport.Put(m_stream, std::string_view(text, static_cast<size_t>(n)));
        return n;
    }
    int_type overflow(int_type c) override {
        if (traits_type::eq_int_type(c, traits_type::eof())) return traits_type::not_eof(c);
        const char ch = traits_type::to_char_type(c);
        g_encReport.Put(m_stream, std::string_view(&ch, 1));
        return c;
    }
    int sync() override {
        g_encReport.Flush(m_stream);
        return 0;
    }

  private:
    ktlreport::Stream m_stream;
};

} // namespace

std::ostream& Out() {
    static ChannelBuf buf(ktlreport::Stream::Out);
    static std::ostream out(&buf);
    return out;
}

std::ostream& Err() {
    static ChannelBuf buf(ktlreport::Stream::Err);
    static std::ostream err(&buf);
    return err;
}

} // namespace encreport
