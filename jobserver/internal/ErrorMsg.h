// Error numbers of encode jobs and their English texts.
//
// An error number is a module base plus a code: base 0 is the job server itself, the other
// bases are the modules of the audio processing graph (1000 graph, 2000 audio bus, 3000 audio
// file input, 8000 encoder, 12000 encoded-file output, 13000 AAF scaling, 14000 branch points,
// 15000 downmix-saturation report). Codes 1 to 17 of every module share one common table;
// codes from 18 up are the module's own.
#pragma once

#include <cstdint>
#include <string>

// Text for numbers that have none.
extern const char* const unknownErr;

// The module prefix followed by the text of the number, or "Unknown error" without a prefix.
// Each call returns its own string, so job threads may call it concurrently.
std::string getErrorMsg(int32_t n);
