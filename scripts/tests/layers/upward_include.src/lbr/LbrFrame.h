/*
 * Declares a frame size that depends on the rate passed in.
 */
#pragma once

int lbrFrameSize(int rate);
