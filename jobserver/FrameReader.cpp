/*
 * Cuts a byte stream into frames, each a fixed-width decimal length followed by that many payload
 * bytes. Progress is kept between calls, so a frame may arrive in pieces.
 */
#include "jobserver/internal/FrameReader.h"

// After a bad header the state is not reset, so later calls with data return -1 too. The payload
// passed on is overwritten by the next frame.
int FrameReader::feed(const char* data, int count, const FrameFn& onFrame) {
    int pos = 0;
    while (pos < count) {
        if (phase == 0) {
            while (pos < count && have < BUF_HDR_SIZE)
                frame[have++] = data[pos++];
            if (have < BUF_HDR_SIZE) break;
            int len = 0;
            for (int i = 0; i < BUF_HDR_SIZE; ++i) {
                char c = frame[i];
                if (c < '0' || c > '9') return -1;
                len = len * 10 + (c - '0');
            }
            if (len < 1 || len > MAX_PAYLOAD) return -1;
            frame[BUF_HDR_SIZE] = 0;
            expected = len;
            have = 0;
            phase = 1;
        }
        while (pos < count && have < expected)
            frame[BUF_HDR_SIZE + have++] = data[pos++];
        if (have < expected) break;
        frame[BUF_HDR_SIZE + expected] = 0;
        int len = expected;
        phase = 0;
        have = 0;
        expected = 0;
        onFrame(frame + BUF_HDR_SIZE, len);
    }
    return 0;
}
