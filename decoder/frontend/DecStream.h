// The stream decoder: the top of the decoder's object tree, one object per encoded stream file.
//
// CKTLDecStreamEngine keeps the decoding state of the whole stream (options, stream-mode bits,
// the asset engines, the frame error flag); CKTLDecStream adds the stream input, the sync search
// and the per-frame drive: find the next frame, route its core part and the selected assets of
// each extension substream to their engines, record every failure.
//
// Every live stream object is entered in a process-wide registry by its constructor and removed
// by its destructor, so that the C interface can tell a live stream handle from anything else
// without reading through the pointer. In stream-verify mode the frame error flag, once set,
// stays set: the verdict covers every frame and every asset. Nothing throws.
#ifndef KTL_DECODER_FRONTEND_DECSTREAM_H
#define KTL_DECODER_FRONTEND_DECSTREAM_H

#include <cstdint>
#include <memory>

#include "decoder/engine/DecEngine.h"
#include "decoder/engine/DecHdl.h"
#include "decoder/frontend/ComponentSync.h"
#include "decoder/frontend/DecConfig.h"
#include "decoder/frontend/PBRAnalysis.h"
#include "decoder/frontend/StreamInput.h"
#include "decoder/frontend/SyncSearch.h"

// Stream-mode bits kept by the stream engine besides the input's (StreamInput.h).
enum : uint32_t {
    KTLDEC_SMODE_CORE_ONLY = 256,
    KTLDEC_SMODE_CORE_SUBSTREAM_ONLY = 512,
    KTLDEC_SMODE_ROUTE_BY_CORE = 1024,
};

class CKTLDecStreamEngine : public CKTLDecHdl {
public:
    CKTLDecStreamEngine();
    ~CKTLDecStreamEngine() override;

    bool GetDecStreamMode(unsigned bit) const { return (m_nDecStreamMode & bit) != 0; }
    // True when p is a live stream decoder (registered and not yet destroyed).
    static bool IsLiveStream(const void* p);

    bool bFrameErrorFlag = false;   // an asset or frame failed (sticky in stream-verify mode)
    bool bPBRAnalysis = false;      // peak-bit-rate analysis: frames are only parsed
    uint32_t m_nDecStreamMode = 0;  // nuDecStreamMode bits
    CKTLDecConfig m_Config;         // own copy of the options
};

class CKTLDecStream : public CKTLDecStreamEngine {
public:
    CKTLDecStream();
    ~CKTLDecStream() override;

    // Opens the stream file at path; without a path only with input mode 1 (frames in memory,
    // handed over with SetEncFrameBufferPtr).
    bool KTLDecodeInit(CKTLDecConfig* config, const char* path) override;
    // The caller's stream bytes in memory (not owned); refused while a file is open.
    bool SetEncFrameBufferPtr(const unsigned char* bytes, size_t count) { return m_Input.OpenMemory(bytes, count); }
    bool KTLDecodeFrame() override;
    bool IsSeekable() const override { return false; }
    void GetDecodeHeaderData(const char* path, int& channels, int& sampleRate, int& bitsPerSample,
                             unsigned& channelMask, unsigned& durationMs) const override;
    void SetDecodeMode(unsigned bits, bool on) override { m_Engine.m_pLossyEngine->SetDecodeMode(bits, on); }

    // The lossy decoder of the first asset engine (decode-mode bits, core frame facts).
    CDecLossyEngine& LossyEngine() const { return *m_Engine.m_pLossyEngine; }
    CKTLDecLLInputApps& Input() { return m_Input; }
    CKTLDecEngine& Engine() const { return m_Engine; }
    // Reads the next frame without decoding it (the flag is not used); false at the end of the
    // stream or on a frame that cannot be read (the frame error flag is then set).
    bool KTLFillSingleFrame(bool);
    // The header model of extension substream i (0-3) as the last frame read left it.
    const CKTLSubStrmHdr& SubStreamHeader(unsigned i) const { return m_Search.SubStreamHeader(i); }
    // The asset descriptor found first; null before any frame carried one.
    const CKTLAssetHeader* FirstAsset() const { return m_bHaveAsset ? &m_Asset : nullptr; }
    const CKTLDecFrame& LastFrame() const { return m_Frame; }
    uint32_t FramesDecoded() const { return m_nFramesDecoded; }

    // Verification figures of the frame found first (see the verifier).
    bool GetCoreVerifyData(unsigned& samplesPerFrame, unsigned& coreBytes, double& frameDuration) const;
    bool GetLossyVerifyData(unsigned& frameCount, unsigned& samplesPerFrame, unsigned& coreBytes,
                            unsigned& extBytes, double& frameDuration) const;
    // Total frames of the container's first audio presentation; 0 without a container.
    unsigned ContainerTotalFrames() const;

private:
    CKTLDecLLInputApps m_Input;
    CKTLDecSyncSearch m_Search{m_Input};
    mutable CKTLDecEngine m_Engine;  // first asset engine
    CKTLDecFrame m_Frame;
    bool m_bHaveAsset = false;       // an asset was routed (facts below are valid)
    CKTLAssetHeader m_Asset;         // the asset routed first
    unsigned m_nSamplesPerFrame = 0;
    unsigned m_nFirstCoreBytes = 0;
    unsigned m_nFirstExtBytes = 0;
    uint32_t m_nFramesDecoded = 0;
    KTLDecComponentSyncState m_SyncState[4][8];  // per substream index and asset

    bool StopsAtFaultyFrame() const;
    KTLDecFrameStatus ReadNextFrame();
    bool DecodeSubStreams();
    void RecordFacts();
};

#endif
