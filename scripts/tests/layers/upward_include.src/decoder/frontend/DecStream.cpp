// The front end includes the engine and the core below it.
#include "DecStream.h"
#include "core/Frame.h"
#include "decoder/engine/DecEngine.h"

int streamFrames() {
    return engineChannels() + frameSize();
}
