/*
 * Declares the channel count: 2 while frameSize() is positive, else 0.
 */
#pragma once

int engineChannels();
