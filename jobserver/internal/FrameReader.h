// Cuts a received byte stream into frames: four ASCII decimal digits giving the payload length,
// then the payload.
#pragma once

#include <functional>

class FrameReader {
  public:
    static constexpr int BUF_HDR_SIZE = 4;
    static constexpr int FRAME_BUF_SIZE = 3584;
    // The payload, its terminating zero and the digits fit the frame buffer.
    static constexpr int MAX_PAYLOAD = FRAME_BUF_SIZE - BUF_HDR_SIZE - 1;

    // Called once per complete frame with the payload (terminated with a zero at length).
    using FrameFn = std::function<void(char* payload, int length)>;

    // Feeds one received chunk; every frame completed by it is handed to onFrame in order.
    // Returns 0, or -1 when a length header is not four decimal digits or not 1..MAX_PAYLOAD:
    // such a stream cannot be delimited any more, and the rest of the chunk is not looked at.
    int feed(const char* data, int count, const FrameFn& onFrame);

    // True while a frame has been started but not completed.
    bool partial() const { return phase != 0 || have != 0; }

  private:
    int phase = 0;    // 0 reading the digits, 1 reading the payload
    int expected = 0; // payload length
    int have = 0;     // bytes of the current phase collected so far
    char frame[FRAME_BUF_SIZE] = {};
};
