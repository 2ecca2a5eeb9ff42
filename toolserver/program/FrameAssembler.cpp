/*
 * Collects bytes one at a time, first the length field and then the payload, keeping its place
 * between calls so that a frame may be split across receives or share one with others.
 */
#include "toolserver/internal/program/FrameAssembler.h"

#include <cstdlib>

bool FrameAssembler::feed(const char* bytes, size_t count, FrameFn onFrame, void* context) {
    for (size_t i = 0; i < count; ++i) {
        bufFrameIn[held++] = bytes[i];
        if (state == State::Length) {
            if (held < 4) continue;
            // Ends the digits here, since payload bytes of the previous frame may still follow
            // them.
            bufFrameIn[4] = '\0';
            const long length = strtol(bufFrameIn, nullptr, 10);
            if (length <= 0 || length > kMaxPayload) {
                held = 0;
                return false;
            }
            payloadLen = int(length);
            state = State::Payload;
            continue;
        }
        if (held - 4 < payloadLen) continue;
        // With the largest payload held is 4 + 2299 = 2303, the last index of the buffer.
        bufFrameIn[held] = '\0';
        onFrame(context, bufFrameIn + 4, payloadLen);
        state = State::Length;
        held = 0;
    }
    return true;
}
