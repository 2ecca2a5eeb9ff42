/*
 * Declares the frame size, which is kBands * 16 = 512.
 */
#pragma once

int frameSize();
