// The root of the decoder's class tree.
//
// Every object that decodes something, from the core decoder up to the whole-stream decoder,
// derives from CKTLDecHdl (as its first base) and is driven through these virtual operations. The
// (kind, level) pair tells where an object stands: kind 1 for the core (lossy) engine, 3 for every
// other class; level 1 core engine, 2 asset engine, 3 substream decoder, 4 stream decoder. A
// destroyed handle reads level 0. The base operations refuse (false) or report zeros.
#pragma once

class CKTLDecConfig;

class CKTLDecHdl {
  public:
    int kind;  // 1 lossy engine, 3 every other decoder class, 0 after destruction
    int level; // 1 lossy engine, 2 asset engine, 3 substream decoder, 4 stream decoder

    CKTLDecHdl() : kind(0), level(0) {}
    CKTLDecHdl(int k, int l) : kind(k), level(l) {}
    virtual ~CKTLDecHdl() { empty(); }
    CKTLDecHdl(const CKTLDecHdl&) = delete;
    CKTLDecHdl& operator=(const CKTLDecHdl&) = delete;

    void empty() { kind = level = 0; }

    virtual bool KTLDecodeInit(CKTLDecConfig*) { return false; }
    virtual bool KTLDecodeInit(CKTLDecConfig*, const char*) { return false; }
    virtual bool KTLDecodeInit(CKTLDecConfig*, const char*, unsigned) { return false; }
    virtual bool KTLDecodeInit(CKTLDecConfig*, const char*, const char*, unsigned) { return false; }
    virtual bool KTLDecodeInit(CKTLDecConfig*, const char*, const char*) { return false; }
    virtual bool KTLDecodeFrame() { return false; }
    virtual bool KTLDecodeFrame(const char*) { return false; }
    virtual bool KTLDecodeFrame(const char*, const char*) { return false; }
    virtual bool IsSeekable() const { return false; }
    virtual bool KTLSeekDecoder(int, int&) { return false; }
    virtual void GetDecodeHeaderData(const char*, int& channels, int& sampleRate, int& bitsPerSample,
                                     unsigned& channelMask, unsigned& durationMs) const {
        channels = sampleRate = bitsPerSample = 0;
        channelMask = durationMs = 0;
    }
    virtual void SetDecodeMode(unsigned, bool) {}
    virtual void SetDebugMode(unsigned) {}
    virtual unsigned GetDebugMode() const { return 0; }
    virtual void Flush() {}
};
