/*
 * Forwards frameSize() through an inline helper, so several sources may include it.
 */
#pragma once

#include "core/Frame.h"
#include "encoder/KTLEnc.h"

inline int helperSize() {
    return frameSize();
}
