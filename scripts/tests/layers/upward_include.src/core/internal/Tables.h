/*
 * Fixes the band count at 32, from which frameSize() gets 512.
 */
#pragma once

inline constexpr int kBands = 32;
