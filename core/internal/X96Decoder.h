// The X96 extension decoder: the upper 32 bands of a 64-band filter bank per channel and a
// residual for the lower 32, read either from the end of a core frame or from an X96 component of
// the extension substream, and assembled into the X96 sample arrays of the frame's channels
// (CSubband::nX96), which the 64-band synthesis adds to the core's bands.
//
// CKTLDecX96kEngine reads the X96 header (core form: one channel set over every decoded channel;
// extension-substream form: up to four sets with a checked header, sets that do not fit in eight
// channels skipped) and drives the sets once per subframe. CKTLDecX96kChSet reads one set's header
// and subframe data with a reader of its own and assembles its channels. Both belong to the
// frame (CFrame owns one engine); the words they read belong to the frame or to its owner and are
// never read outside the count they were given. Every index read from the stream is checked
// before it is used: an unusable header or subframe gives 5, failed look-ups count as soft errors
// (1 each), and a set whose subframe fails has its X96 samples zeroed. Nothing throws.
#pragma once

#include <cstdint>

#include "core/FrameBuffer.h"

class CFrame;
class CKTLDecX96kEngine;

// What the X96 header gives one channel, and what a subframe gives each of its 64 bands.
struct CX96ChFields {
    int32_t nNSUBS96 = 32;   // bands coded: 32..64
    int32_t nJOINX96 = 0;    // joint intensity: 0 none, else source channel + 1
    int32_t nSHUFF96 = 0;    // scale-factor book: 0..5
    int32_t nBHUFF96 = 0;    // bit-allocation book: 0..7
    int32_t nSEL96[27] = {}; // quantiser selector by ABITS index - 1
    int32_t nPMODE[64] = {};
    int32_t nPVQ[64] = {};           // 12-bit predictor index
    int32_t nADPCMCoeff[64][4] = {}; // Q13, from the predictor codebook
    int32_t nABITS96[64] = {};       // v: 0 noise, 1 vectors, 2.. quantiser ABITS v - 1
    int32_t nScale[64] = {};         // RMS from the 6-bit table
    int32_t nJOIN_SHUFF = 0;
    int32_t nJointScale[64] = {}; // Q17
    int32_t nAudio[64][32] = {};  // quantised levels of bands with v >= 2
};

class CKTLDecX96kChSet {
  public:
    void Link(CKTLDecX96kEngine* engine, CFrame* frame) {
        m_pEngine = engine;
        m_pFrame = frame;
    }

    // The set's header for channels first .. end - 1 (crcStart: the set's byte offset from the
    // X96 sync, for the header check of the extension-substream form): 0, or 5 for a bad field.
    int UnpackX96kChSetHeader(int subframe, int first, int end, unsigned crcStart);
    // One subframe's data of the set's channels: the count of failed look-ups, or 5.
    int UnpackSbFrm96kHz(int subframe, int first, int end);
    // Dequantisation, prediction and joint intensity of the set's channels into their X96 arrays.
    void AssembleSubbands96kHz(int first, int end);
    // The subframe of the set: bands pointed at their X96 arrays, data read while status is 0
    // (status becomes the result), assembled while status is below 5, else the set's X96 arrays
    // zeroed; bands pointed back at their core arrays. Returns status.
    int Unpack_Assemble_SbFrm96kHz(int subframe, int unused, int& status, int first, int end);
    // The reader at words[0 .. count - 1], bit 0; or at another reader's position.
    void SetDecBuffer(uint32_t* words, int count);
    void SetDecBuffer(const CFrameBuffer* reader) { m_Reader = *reader; }

    CFrameBuffer m_Reader;
    int m_nHeaderBytes = 0;  // set header bytes (extension-substream form)
    bool m_bHighRes = false; // ABITS up to 15 and 10 selectors, else 7 and 6
    int m_nStartSubband = 0; // first band with X96 data: 0..27, or 32
    bool m_bSkip = false;

  private:
    // Zeroes samples 4 .. 35 of the X96 arrays of channels first .. end - 1 in every band.
    void ZeroX96(int first, int end);
    int UnpackSideInfo(int subframe, int first, int end);
    void FillNoiseAndVectors(int first, int end, int n);
    int UnpackAudio96(int subframe, int first, int end, int nssc);
    int MaxAbits() const { return m_bHighRes ? 15 : 7; }

    CKTLDecX96kEngine* m_pEngine = nullptr;
    CFrame* m_pFrame = nullptr;
};

class CKTLDecX96kEngine {
  public:
    static constexpr uint32_t kSync = 0x1D95F262u;
    static constexpr int kMaxChSets = 4;
    static constexpr int kMaxRevNo = 8; // later revisions are decoded as core only

    explicit CKTLDecX96kEngine(CFrame* frame);
    CKTLDecX96kEngine(const CKTLDecX96kEngine&) = delete;
    CKTLDecX96kEngine& operator=(const CKTLDecX96kEngine&) = delete;
    void SetCoreDec(CFrame* frame);

    // The X96 data: words[0] holds the sync, count words may be read.
    void SetX96Words(uint32_t* words, int count) {
        m_pnStart = words;
        m_nNumWords = count;
    }
    // Reads the header from the X96 data set last (inCore: the core-frame form): 0, or 5. A
    // revision this decoder does not follow prints its two warnings, clears the frame's X96
    // present flag and returns 0.
    int UnpackHeader96kHz(int subframe, bool inCore);
    // One subframe of every set not skipped; returns status.
    int Unpack_Assemble_SbFrm96kHz(int subframe, int unused, int& status);
    // Bytes from the X96 sync to set `set`: false when there is no such set.
    bool GetChSetOffset(unsigned set, unsigned& bytes) const;
    void ManageNumChSetDecode();
    void SaveStreamPtrCoreDec() {}

    // Channel fields of the frame's eight channels (read by the sets' headers, kept per frame).
    CX96ChFields m_Ch[8];
    // X96 samples of channel ch, band b (0..63): 32 samples from entry 4 (XBR adds its residuals
    // of all 64 bands here while the frame's X96 is usable).
    static int* X96Samples(CFrame& frame, int ch, int band);

    CKTLDecX96kChSet m_ChSet[kMaxChSets];
    CFrameBuffer m_Reader;
    int m_nFsize = 0; // X96 bytes
    int m_nRevNo = 0;
    int m_nHeaderBytes = 0; // extension-substream form
    int m_nChSetBytes[kMaxChSets] = {};
    int m_nChSetChannels[kMaxChSets] = {};
    bool m_bHeaderCRC = false; // set headers carry a checked CRC
    int m_nNumChSets = 0;
    bool m_bInCore = true;
    uint32_t* m_pnStart = nullptr;
    int m_nNumWords = 0;
    CFrame* m_pFrame = nullptr;

    // True when the CRC-16 over bytes [first, end) of the X96 data is 0 and they lie inside it.
    bool CrcIsZero(int64_t first, int64_t end) const;

  private:
    int UnpackHeaderBCCORE();
    int UnpackHeaderEXSUBSTREAM();
    int RevisionTooHigh();
};
