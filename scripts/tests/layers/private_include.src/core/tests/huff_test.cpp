/*
 * Exercises the core's internal header from its own tests: huffLength(1) gives 2.
 */
#include "core/internal/Huff.h"

int huffTest() {
    return huffLength(1);
}
