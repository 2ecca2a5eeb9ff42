// Reassembles the tool protocol's request frames from the bytes of successive receives: four
// ASCII characters giving the payload length (read as a decimal integer: leading blanks and a
// sign accepted, reading stops at the first non-digit), then the payload. One per connection.
//
// A length that reads as 0 or less, or above 2299 (what the frame buffer holds), cannot make a
// frame: feed reports it and the connection must end. Nothing is read or written outside the
// 2304-byte frame buffer whatever the bytes.
#pragma once

#include <cstddef>

class FrameAssembler {
  public:
    static constexpr int kBufferBytes = 2304;            // one receive, and one frame
    static constexpr int kMaxPayload = kBufferBytes - 5; // length digits and a zero byte
    // Called with each complete payload (zero-terminated in the buffer) and its length.
    using FrameFn = void (*)(void* context, char* payload, int length);

    // Takes count bytes in order, calling onFrame for every frame they complete. False at a
    // length field that cannot make a frame (the bytes after it are not taken).
    bool feed(const char* bytes, size_t count, FrameFn onFrame, void* context);

  private:
    enum class State { Length, Payload };
    State state = State::Length;
    char bufFrameIn[kBufferBytes] = {};
    int held = 0;       // bytes held in bufFrameIn
    int payloadLen = 0; // length of the frame being assembled
};
