/*
 * Declares the engine's internal gain function, which syncLength() also calls.
 */
#pragma once

int mixGain(int channel);
