// The front end reaches into the core codec and the engine.
#include <vector>

#include "core/internal/Huff.h"
#include "decoder/engine/internal/Mix.h"

int syncLength() {
    return huffLength(2) + mixGain(0);
}
