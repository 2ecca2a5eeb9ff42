/*
 * Declares the sum of engine channels and frame size: 2 + 512 = 514.
 */
#pragma once

int streamFrames();
