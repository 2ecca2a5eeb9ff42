// Fuzz target over what a client sends: the encode command parser and the request text of the
// 'I A' and 'I T' requests. The first byte picks the reader; the rest is the text.
#include "jobserver/internal/CmdParser.h"
#include "jobserver/internal/KTLSvc.h"

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace {

// Collects the reply instead of sending it.
std::string lastReply;
int lastLetter = 0;

int replyInto(uint64_t, int type, int letter, const char* text, int length) {
    if (type != SVC_REPLY_TYPE) __builtin_trap();
    lastLetter = letter;
    lastReply.assign(text ? text : "", text && length > 0 ? size_t(length) : 0);
    return 0;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size == 0) return 0;
    const int mode = data[0] % 3;
    std::vector<char> text(data + 1, data + size);
    text.push_back('\0');
    const int length = int(size - 1);
    if (mode == 0) {
        CmdParser parser(std::string(text.data(), size_t(length)));
        // Every parameter read must lie within the command.
        if (parser.paramText.size() > size_t(length)) __builtin_trap();
        return 0;
    }
    const int letter = mode == 1 ? 'A' : 'T';
    KTLSvcAudioFileInfo svc;
    svc.open(nullptr);
    svc.bind(1, replyInto);
    lastLetter = 0;
    svc.process(letter, 0, text.data(), length);
    svc.unbind();
    svc.close();
    // Every request is answered with its own letter, and a failed one with the letter alone.
    if (lastLetter != letter) __builtin_trap();
    if (lastReply.size() > 200) __builtin_trap();
    return 0;
}
