/*
 * Wraps huffLength(4), which is 5, while also including the engine's internal header.
 */
#pragma once

#include "decoder/engine/internal/Mix.h"
#include "core/internal/Huff.h"

inline int decHelper() {
    return huffLength(4);
}
