// A benchmark includes what it links: the encoder, the decoder and, through the decoder's public
// links, the core.
#include "core/Frame.h"
#include "decoder/frontend/DecStream.h"
#include "encoder/KTLEnc.h"

int benchFrames() {
    return encodeFrames() + streamFrames() + frameSize();
}
