/*
 * Wraps huffLength(3), which is 4; inline lets several sources include it.
 */
#pragma once

#include "core/internal/Huff.h"

inline int helperLength() {
    return huffLength(3);
}
