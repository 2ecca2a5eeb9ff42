// Fuzz target for the tool server's request side: the input's first byte chooses where the
// rest is split into two receives; both are fed to one frame reassembler, and every complete
// payload has its parameters parsed as a command would. Nothing may read or write outside the
// frame buffer, loop, or crash, whatever the length fields and quotes.
#include <cstddef>
#include <cstdint>
#include <string>

#include "toolserver/internal/program/Command.h"
#include "toolserver/internal/program/FrameAssembler.h"

namespace {

void parse(void*, char* payload, int length) {
    unsigned long firstQuote = 0, endPos = 0;
    const std::string text(payload, size_t(length));
    const auto params = Command::parseParameters(text, firstQuote, endPos);
    size_t total = 0;
    for (const auto& p : params)
        total += p.size() + 2;
    if (total > text.size() || endPos > text.size()) __builtin_trap();
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size == 0) return 0;
    const size_t cut = data[0] % size;
    const char* bytes = reinterpret_cast<const char*>(data + 1);
    const size_t n = size - 1;
    FrameAssembler frames;
    const size_t first = cut < n ? cut : n;
    if (frames.feed(bytes, first, parse, nullptr)) frames.feed(bytes + first, n - first, parse, nullptr);
    return 0;
}
