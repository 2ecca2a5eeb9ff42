/*
 * Declares the length function that the core, front end and helpers call.
 */
#pragma once

int huffLength(int symbol);
