// The per-asset decoder engine: one per asset of a substream decoder.
//
// The engine owns its core (lossy) decoder and routes each asset of a frame to the decoder of its
// coding mode: components (core in the substream and its extensions) to the lossy engine,
// lossless-only assets (XLL) to the lossless engine, low-bit-rate assets to the LBR engine. Before
// routing it locates every coding component inside the asset's bytes and checks the component's
// sync word; every offset and size comes from the asset header and is checked against the bytes
// that are really there.
//
// Lossless-only assets are decoded by the owned CDecLossLessEngine: the XLL bytes are read in
// place (frame-aligned assets) or through the peak-bit-rate ring buffer after the asset's initial
// decoder delay, and the decoded channels are left in the lossy engine's nine decoded buffers.
// Decoders that are not built refuse with a message that names them: the LBR engine
// CDecXLBREngine and the core frame decoder. A refused or failed asset is a false result;
// nothing throws.
#ifndef KTL_DECODER_ENGINE_DECENGINE_H
#define KTL_DECODER_ENGINE_DECENGINE_H

#include <cstdint>
#include <memory>
#include <vector>

#include "decoder/core/DecLossyEngine.h"
#include "decoder/engine/DecCirBuffer.h"
#include "decoder/engine/DecHdl.h"
#include "decoder/engine/DecLossLessEngine.h"
#include "lossless/Decimate.h"
#include "streamformat/PeakLimiter.h"
#include "streamformat/AssetHeader.h"

constexpr uint32_t KTL_XLL_SYNC = 0x41A29547u;

// One coding component inside an asset: byte offset from the asset's start and size.
struct KTLDecComponent {
    bool present = false;
    uint32_t offset = 0;
    uint32_t size = 0;
};

class CKTLDecEngine : public CKTLDecHdl, public CPeakLimiter {
public:
    std::unique_ptr<CDecLossyEngine> m_pLossyEngine;      // owned
    std::unique_ptr<CDecLossLessEngine> m_pLossLessEngine;  // owned
    std::unique_ptr<CKTLDecCirBuffer> m_pXLLCirBuffer;    // owned, word mode, empty until primed
    // Coefficients and work bins of the two-band reconstruction (the splitter's own set).
    std::unique_ptr<CDecimate<int>> pDecimate;
    CKTLAssetHeader m_AssetHdr;                           // descriptor of the current asset
    uint32_t nXLLBufPeakFill = 0;                         // largest ring fill seen, in words
    uint32_t nXLLMaxInitDecDelay = 0;                     // largest initial decoder delay seen
    bool bStreamVerify = false;                       // copied from the options
    uint32_t m_nFrameCounter = 0;                     // assets handed to DecodeAsset
    // Debug mode: 0 normal, 1 lossless (as 0), 2 only the lossy part of a lossless asset,
    // 3 only the lossless residual.
    uint32_t nDebugMode = 0;

    // PCM-domain down-mix: matrix Q15 [output][input] (row 0, column 7: gain of a separate LFE
    // output), the previous frame's matrix to ramp from, and the down-mix settings.
    int32_t nLLDwnMixMtrx[8][8] = {};
    int32_t nPrevLLDwnMixMtrx[8][8] = {};
    bool bPrevLLDwnMixMtrxValid = false;
    int nDwnMixAMODE = 9;          // down-mix target arrangement; 9 = none
    bool bDwnMixLFEOutput = false;  // the LFE stays a channel of its own
    bool bAnalogComp = false;
    bool bAnalogLevelApplied = false;
    int nDwnMixLimiterMode = 1;     // 0 hard, 2 soft cubic spline, else soft linear

    CKTLDecEngine();
    ~CKTLDecEngine() override;

    // Channels of an arrangement code 0..9 (0 for any other code).
    static int ChannelsOfAMODE(int amode);
    // Down-mixes nSamples samples of the channels ppCh in place from arrangement nSrcAMODE
    // (plus nLFE LFE channels after the main ones) to nDwnMixAMODE through the matrix, ramping
    // each coefficient from the previous frame's, then peak-limits the outputs. False when an
    // arrangement code is out of range or a count does not fit the 8x8 matrix.
    bool LLDownMixinPCMDomain(int nSrcAMODE, int nLFE, int nSamples, int** ppCh);
    void StorePrevFrmLLDwnMixMtrx();

    bool KTLDecodeInit(CKTLDecConfig* config) override;
    void Flush() override;
    void SetDebugMode(unsigned mode) override { nDebugMode = mode; }
    unsigned GetDebugMode() const override { return nDebugMode; }

    // Locates the components of the asset (bytes = the asset's bytes in stream order), checks
    // their sync words and routes the asset by its coding mode; true when it decoded.
    bool DecodeAsset(const CKTLAssetHeader& asset, const unsigned char* bytes, uint32_t size);

    // Component `type` (KTL_EXSUBSTREAM_*) of the asset, bounded by the asset's size.
    static bool LocateComponent(const CKTLAssetHeader& asset, unsigned type, uint32_t assetSize,
                                KTLDecComponent& out);

    // The XLL component buffer: the words of the current frame's XLL bytes (big-endian words)
    // and, after the ring path, the lossless frame pulled from the ring.
    std::vector<int> m_XLLWords;

    // Brings the lossless frame of this frame into place (direct or ring path); clears or sets
    // decode-modes KTLDEC_DMODE_NO_XLL_DATA and KTLDEC_DMODE_XLL_DATA_LOST.
    bool UpdateXLLDecBuffer();
    bool UpdateXLLDecBufferNoPBRBuffer();
    bool UpdateXLLDecBufferUsePBRBuffer();
    bool CacheXLLDataToPBRBuffer(unsigned syncOffset);
    bool ExtractCurrentXLLFrame();
    // Lossless frame size in words read from the common header (-1 when it does not unpack);
    // with bFill the header is first peeked from the ring into the component buffer.
    int VerifyLossLessSync(bool bFill);
    bool FillXLLFrameBuffer(unsigned nBytes, bool bPeekOnly, bool bWhole);

    // Two-band reconstruction above 96 kHz: joins n samples of band 0 (low) and band 1 (high)
    // into 2n full-rate samples out[] and updates the 7-value history; band 0 leaves delayed
    // by 7 samples. Returns the number of output samples.
    int Reconstruct_192(unsigned n, int* band0, int* band1, int* history, int* out);
    // The same with the band-1 history of lossless band-1 channel ch.
    int Reconstruct_192(int ch, unsigned n, int* band0, int* band1, int* out);

private:
    bool RouteLossless(const CKTLAssetHeader& asset, const unsigned char* bytes, uint32_t size);
    // Lossless-only output: the decoded channels into the lossy engine's decoded buffers.
    bool PostProcessNoCoreDecode();
};

#endif
