// The engine reaches up into its front end.
#include "core/Frame.h"
#include "decoder/engine/DecEngine.h"
#include "decoder/frontend/DecStream.h"

int engineChannels() {
    return frameSize() > 0 ? 2 : 0;
}
