// The core's own test: its own headers and its helper's pass, the front end's does not.
#include "core/Frame.h"
#include "core/internal/Tables.h"
#include "testsupport/CoreHelper.h"
#include "decoder/frontend/DecStream.h"

int frameTest() {
    return frameSize() + helperSize();
}
