// The one path by which the lossless codec reports. Its decoders print nothing themselves: a
// message (a header that fails its CRC, a band that does not decode, the speaker layouts a
// stream offers) goes to the sink set here, and a fault it cannot go on from goes through Fail.
//
// The default sink writes each message to standard output, as the codec always did. Fail hands
// its C string to the failure hook when one is set (which may throw an exception of its own)
// and then throws the C string, which is what callers catch. Both are one per process; setting
// an empty function puts the default back.
#pragma once

#include <functional>
#include <string_view>

namespace llreport {

using MessageSink = std::function<void(std::string_view text)>;
using FailureHook = std::function<void(const char* thrown)>;

// Each returns the function it replaces (empty for the default).
MessageSink SetMessageSink(MessageSink sink);
FailureHook SetFailureHook(FailureHook hook);

// A message formatted as printf does, meant for standard output.
void Say(const char* format, ...) __attribute__((format(printf, 1, 2)));
[[noreturn]] void Fail(const char* thrown);

} // namespace llreport
