// CStereo: one output file of the decoder, either a PCM WAV file whose header sizes are kept
// current after every write (so the file is valid at any moment), or a raw file written as
// bytes come, with big-endian value writers and the 24-byte "CPTL HDR" header of compact
// lossless stream files.
//
// The object owns its open file with a 65536-byte stream buffer (each write still reaches the
// file before it returns, in one system call) and a 49152-byte interleave area, made at its
// first PCM write (a decoder keeps many writers that never write); the destructor pads an open WAV file of
// odd data length with one zero byte (counted in the RIFF size only) and closes it. Each object also carries
// a description of its audio (a channel mask, a speaker configuration or mix-channel indices) for the PCM
// output writer's routing.
//
// Failures never throw: a file that cannot be created prints "CStereo::OpenFile: Can not open
// file %s." (or "CStereo::OpenFileMot: ...") and returns false with no file kept; a short write
// prints "ERROR: write fail in CSTereo." and returns false with the counters unchanged.
//
// A WAV file's sizes are 32-bit fields: a PCM write that would take the data past what they can
// say (4 GiB less the header and a pad byte) is refused before any of its bytes are written,
// with "ERROR: WAV file %s would pass the 4 GiB its size fields can hold; write refused.", so
// the file stays valid and exactly as long as its header says.
#pragma once

#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>

class CStereo {
  public:
    static constexpr unsigned kInterleaveBytes = 49152; // size of the interleave area
    static constexpr unsigned kWavHeaderBytes = 44;
    static constexpr unsigned kLossLessHeaderBytes = 24;
    static constexpr unsigned kFileBufferBytes = 65536; // stream buffer of an open file
    // Most PCM bytes a WAV file can hold: the RIFF size (36 + data, 37 + data with the pad byte
    // of an odd length) must fit its 32 bits.
    static constexpr uint64_t kMaxWavDataBytes = 0xFFFFFFFFull - 37u;

    // Description kinds.
    static constexpr unsigned kChTypeNone = 0;
    static constexpr unsigned kChTypeMask = 1;
    static constexpr unsigned kChTypeSpkCfg = 2;
    static constexpr unsigned kChTypeMixCh = 3;

    CStereo();
    ~CStereo();
    CStereo(const CStereo&) = delete;
    CStereo& operator=(const CStereo&) = delete;

    // Creates a PCM WAV file ("w+b") and writes its 44-byte header with data length 0 (path,
    // sample rate, channels, bits per sample; the 3-argument form has 2 channels).
    bool OpenFile(const char* path, int sampleRate, int channels, int bits);
    bool OpenFile(const char* path, int sampleRate, int bits);
    // Creates a raw file ("w+b") and writes nothing.
    bool OpenFileMot(const char* path);
    // Closes an open file without any header fix-up.
    void CloseFile();
    bool IsOpen() const { return m_pFile != nullptr; }
    // Position in the open file (-1 without one); SeekTo moves there (false without a file).
    long long Tell() const;
    bool SeekTo(long long pos);

    // Interleaves n sample pairs, each sample as its bits/8 lowest bytes, least significant
    // first, left before right, and writes them (in pieces of the interleave area). bits must
    // be 8, 16, 24 or 32. False without an open file, for another width or on a short write.
    bool WriteFile(int n, const int* left, const int* right, int bits);
    // Writes n bytes as they are. False without an open file or on a short write.
    bool WriteFile(int n, const unsigned char* bytes);
    // Writes the last write length of zero bytes (when a file is open and it is above 0).
    bool WriteEmptyFrame();
    // Writes n bytes with no WAV bookkeeping.
    bool WriteFileRaw(int n, const unsigned char* bytes);

    // Big-endian 8, 4, 2 or 1 bytes.
    bool WriteRawValue(unsigned long long v);
    bool WriteRawValue(unsigned int v);
    bool WriteRawValue(unsigned short v);
    bool WriteRawValue(unsigned char v);
    // "CPTL HDR", header size (4 bytes), total source samples (8), codec delay (4), big-endian.
    bool WriteLossLessHeader(unsigned long long totalSamples, unsigned int headerSize,
                             unsigned int codecDelay);

    // True when no file is open, else whether a PCM write happened since the flag was cleared.
    bool GetWrittenFlag() const { return m_pFile == nullptr || m_bWritten; }
    void ClearWrittenFlag() { m_bWritten = false; }
    int GetLastWriteLength() const { return m_nLastWriteLen; }
    void SetLastWriteLength(int n) { m_nLastWriteLen = n; }
    uint32_t GetDataLength() const { return m_nDataLength; }
    // The most PCM bytes this object lets a WAV file hold (kMaxWavDataBytes unless lowered, which
    // lets the refusal be exercised without writing gigabytes); a value above it is taken as it.
    void SetMaxWavDataBytes(uint64_t n) { m_nMaxWavData = n < kMaxWavDataBytes ? n : kMaxWavDataBytes; }
    uint64_t GetMaxWavDataBytes() const { return m_nMaxWavData; }
    int GetSampleRate() const { return m_nSampleRate; }
    int GetBitsPerSample() const { return m_nBitsPerSample; }

    // Description of the audio: setting a kind replaces the previous one; the values of the
    // other kinds stay but are no longer reported.
    void SetChTypeEnabled(unsigned kind) { m_nChType = kind; }
    bool GetChTypeEnabled(unsigned kind) const { return m_nChType == kind; }
    void SetChMaskEnabled() { m_nChType = kChTypeMask; }
    void SetSpkCfgEnabled() { m_nChType = kChTypeSpkCfg; }
    void SetMixChEnabled() { m_nChType = kChTypeMixCh; }
    bool GetChMaskEnabled() const { return m_nChType == kChTypeMask; }
    bool GetSpkCfgEnabled() const { return m_nChType == kChTypeSpkCfg; }
    bool GetMixChEnabled() const { return m_nChType == kChTypeMixCh; }
    void SetChMask(unsigned mask);
    bool GetChMask(unsigned& mask) const;
    void SetSpeakerCfg(int a, int b, int c);
    bool GetSpeakerCfg(int& a, int& b, int& c) const;
    void SetMixChIndex(unsigned value);
    bool GetMixChIndex(unsigned& value) const;
    // index 0 or 1; another index changes nothing / reads false.
    void SetMixChIndex(unsigned index, unsigned value);
    bool GetMixChIndex(unsigned index, unsigned& value) const;

  private:
    void UseFileBuffer();
    bool WriteBytes(const unsigned char* bytes, size_t n);
    bool WriteLE32At(long long offset, uint32_t v);
    bool UpdateWavSizes();
    bool PcmBookkeeping(int n);
    // False, with the refusal printed, when n more PCM bytes would pass the WAV size limit.
    bool WavRoomFor(uint64_t n) const;
    void PadOddWavFile();

    FILE* m_pFile = nullptr;                 // the open file, null when none
    std::vector<unsigned char> m_Interleave; // kInterleaveBytes staging bytes (none before a PCM write)
    std::vector<char> m_FileBuffer;          // kFileBufferBytes, the open file's stream buffer
    bool m_bHeaderWritten = false;           // OpenFile wrote a WAV header (never cleared)
    bool m_bWavOpen = false;                 // the open file is a WAV file (its header is kept current)
    unsigned char m_WavHeader[kWavHeaderBytes] = {}; // the open WAV file's header as last written
    uint32_t m_nDataLength = 0;                      // PCM bytes written since OpenFile (WAV data size)
    unsigned m_nChType = kChTypeNone;                // 0 none, 1 mask, 2 speaker configuration, 3 mix indices
    unsigned m_nChMask = 0;                          // channel-mask bits
    int m_nSpkrCfg[3] = {0, 0, 0};                   // a speaker position
    unsigned m_nMixChIndex[2] = {0, 0};              // asset-mixing channel indices
    bool m_bWritten = false;                         // set by every PCM write
    int m_nLastWriteLen = 0;                         // bytes of the last PCM write
    int m_nSampleRate = 0;                           // Hz, as passed to OpenFile
    int m_nBitsPerSample = 0;                        // as passed to OpenFile
    uint64_t m_nMaxWavData = kMaxWavDataBytes;       // most PCM bytes a WAV file may hold
    std::string m_strPath;                           // the open file's path, for messages
};
