/*
 * Declares encodeFrames(), whose result benchFrames() adds to its sum.
 */
#pragma once

int encodeFrames();
