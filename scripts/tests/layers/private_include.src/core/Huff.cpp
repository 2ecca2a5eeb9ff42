/*
 * Computes a symbol's length as the symbol plus one: 1 gives 2.
 */
#include "core/internal/Huff.h"

int huffLength(int symbol) {
    return symbol + 1;
}
