// Host services of libHostBridge for the front end: the sample format of a WAV or AIFF file and
// the free space of a volume.
//
// AudioFormatInfo holds the first 16 bytes of a WAV "fmt " chunk as values; an AIFF file fills
// it with format tag 0 and byte rate 0. Readers return 0 or one of the AudioFileResult codes; they
// open their file read-only and close it on every return. The AIFF reader keeps its file, position
// and COMM fields in process-wide variables: nothing here is reentrant. Nothing prints.
#pragma once

#include "jni/JniExport.h"

#include <cstdint>

struct AudioFormatInfo {
    uint16_t formatTag;     // WAV format code; 0 for AIFF
    uint16_t channels;      // number of channels
    uint32_t sampleRate;    // frames per second
    uint32_t byteRate;      // bytes per second; 0 for AIFF
    uint16_t blockAlign;    // bytes per frame
    uint16_t bitsPerSample; // sample width in bits
};
static_assert(sizeof(AudioFormatInfo) == 16, "the layout of a WAV fmt chunk's first 16 bytes");

enum AudioFileResult {
    kAudioFileOk = 0,
    kAudioFileNotRecognised = 1, // no or unknown extension, WAV not opened, no Java class
    kAudioFileNotOpened = 2,     // not a RIFF WAVE file, or AIFF not opened
    kAudioFileBitDepth = 4,      // AIFF bit depth not 8, 16 or 24
    kAudioFileSampleRate = 5,    // AIFF sample rate not in the table
    kAudioFilePositionNotSaved = 7,
    kAudioFilePositionNotRestored = 8,
    kAudioFileNotAiff = 9, // not a FORM AIFF file
    kAudioFileSeekFailed = 12,
    kAudioFileReadFailed = 14, // read failed or the file ended (also a WAV without "fmt ")
};

// Free bytes for an unprivileged user on the volume holding pPath (available blocks x fragment
// size, unsigned 64-bit): 0 and *pBytes set, or -1 with *pBytes untouched.
KTL_EXPORT int getAvailableSpace(const char* pPath, unsigned long long* pBytes);

// Reads the COMM fields of an AIFF file whose SSND chunk is present.
KTL_EXPORT int readAifHeader(const char* pPath, AudioFormatInfo* pInfo);
// Closes the AIFF reader's file when one is open and forgets it.
KTL_EXPORT void aiffClose();

namespace hostbridge {

// Reads the "fmt " chunk of a RIFF WAVE file.
int readWavFormat(const char* pPath, AudioFormatInfo* pInfo);
// The format of the file a UTF-8 path names, chosen by its extension (after the last ".",
// case-insensitive: WAV, WAVE, AIF, AIFF); any other extension or none gives 1.
int readAudioFileFormat(const char* pPath, AudioFormatInfo* pInfo);

} // namespace hostbridge
