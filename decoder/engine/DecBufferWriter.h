// The byte writers of decoded samples: n samples of one or two channels, held at 24-bit scale,
// interleaved into a caller's byte buffer at an output width of 16 or 24 bits (bits/8 bytes a
// sample, least significant first). The lossy decoder writes its decoded frames with them; the
// PCM output (CKTLDecOutput) offers them as its own. Pure functions over the caller's memory:
// the destination must hold the bytes returned; nothing here fails or throws.
#pragma once

class CKTLDecBufferWriter {
  public:
    // n samples into dst as the fills write them (bits/8 bytes, least significant first; a
    // sample shifted right by 24 - bits below 24 bits; a missing channel gives zeros); the bytes
    // written: n * bits / 4 for a pair, n * bits / 8 for one channel.
    static int WriteDecodedAudioStereoBuffer(unsigned char* dst, int n, const int* left, const int* right,
                                             int bits);
    static int WriteDecodedAudioMonoBuffer(unsigned char* dst, int n, const int* samples, int bits);
};
