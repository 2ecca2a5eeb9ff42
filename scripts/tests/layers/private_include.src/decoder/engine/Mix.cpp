/*
 * Returns the channel number itself as the gain: channel 0 gives 0.
 */
#include "decoder/engine/internal/Mix.h"

int mixGain(int channel) {
    return channel;
}
