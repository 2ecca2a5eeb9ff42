// The substream decoder: decodes one substream of a stream frame by frame.
//
// The stream decoder keeps four of them: the core-substream decoder (the core part of a frame and
// the extension substream carried with it) and three decoders of further extension substreams.
// Each owns one asset engine per audio asset of its substream (the first engine always exists,
// further engines are made when a substream with more assets is met) and keeps which engines are
// active in the current frame; the stream input's routing activates them and hands each its
// asset, then KTLDecodeFrame decodes the active engines in order.
//
// The header model of the substream is not owned: it is the stream input's header of that
// substream index, which carries the fields of earlier headers into frames that omit them. It is
// valid while the stream input lives. A failed first asset fails the substream's frame; a failed
// further asset does not; in stream-verify mode every failure also sets the stream's frame error
// flag. Nothing throws.
#pragma once

#include <cstdint>
#include <memory>
#include <vector>

#include "decoder/engine/DecEngine.h"
#include "decoder/engine/DecHdl.h"
#include "streamformat/SubStrmHdr.h"

class CKTLDecStreamEngine;

// Substream-mode bits.
enum : unsigned {
    KTLDEC_SSMODE_CORE = 1,          // the substream carries a core part
    KTLDEC_SSMODE_EXT_SUBSTREAM = 2, // it carries an extension substream
    KTLDEC_SSMODE_DEFINED = 4,       // defined, set by no operation
};

class CKTLDecSubStream : public CKTLDecHdl {
  public:
    CKTLDecSubStream();
    ~CKTLDecSubStream() override;

    void SetParent(CKTLDecStreamEngine* parent) { m_pParent = parent; }
    CKTLDecStreamEngine* GetParent() const { return m_pParent; }
    // The parent's stream-mode bit; false without a parent.
    bool GetDecStreamMode(unsigned bit) const;
    bool GetDecSubStreamMode(unsigned bit) const;
    void SetDecSubStreamMode(unsigned bit, bool on);
    void ResetDecSubStreamMode() { m_nSubStreamMode = 0; }

    // The header of this frame's extension substream (null without one).
    const CKTLSubStrmHdr* Header() const { return m_pHeader; }
    void SetHeader(const CKTLSubStrmHdr* header) { m_pHeader = header; }

    bool KTLDecodeInit(CKTLDecConfig* config) override;
    bool KTLDecodeFrame() override;
    void Flush() override;
    // The same on every asset engine (a frame came without its extension substream).
    void FlushForNoExtSubStream();
    void SetDebugMode(unsigned mode) override;
    unsigned GetDebugMode() const override { return m_pFirstEngine->GetDebugMode(); }

    // Makes n further engines when there are fewer (the existing ones are replaced); never shrinks.
    bool ReallocNumAssetDecoders(int n);
    int NumFurtherAssetDecoders() const { return int(m_FurtherEngines.size()); }
    // 0: the first engine; 1..n: further engine i-1; null otherwise.
    CKTLDecEngine* GetAssetDecoderByIndex(int i) const;
    // The engine decoding the asset whose descriptor has index id; null when none does.
    CKTLDecEngine* GetAssetByAssetID(unsigned id) const;
    // The header's active-asset mask of a presentation for an ExtSSID; 0 without a header.
    int GetActiveAssetMaskFromPresntIndex(unsigned presentation, int extSSID) const;

    // Active engines (inactive flag clear), the first engine counted first.
    CKTLDecEngine* GetFirstActiveAsset() const;
    unsigned GetNumActiveAssets() const;
    // Appends the active engines to out, first engine first.
    void GenActiveAssetVector(std::vector<CKTLDecEngine*>& out) const;
    // -1 for the first engine, else the index of the first active further engine.
    bool GetFirstActiveAssetIndex(int& i) const;
    bool GetLastActiveAssetIndex(int& i) const;
    // The k-th active engine, and the position of an engine among the active ones.
    CKTLDecEngine* GetMixAsset(unsigned k) const;
    bool GetMixAssetIndex(const CKTLDecEngine* e, unsigned& k) const;
    // Every engine inactive and no engine the backward-compatible core; no asset taken.
    void DeactivateAllAssets();

    // The broadcast metadata report of the first engine (CKTLDecEngine::DumpBCastRev2Aux);
    // false when that engine is not decoding in this frame.
    bool DumpBCastRev2Aux() const;

    void SetDecodeModeAll(unsigned bit, bool on);
    void ResetDownMixConfig(const CKTLDecConfig* config);
    void ResetSpkrOutConfig(const CKTLDecConfig* config);

    int nNumAssetsTaken = 0;    // assets the routing activated in this frame
    bool bActive = false;       // the substream is present in this frame
    bool bCoreIsAsset0 = false; // header asset i is engine asset i+1; asset 0 is the core
    int64_t nFramePos = 0;      // where this substream's frame starts in the input

  private:
    std::unique_ptr<CKTLDecEngine> m_pFirstEngine;
    std::vector<std::unique_ptr<CKTLDecEngine>> m_FurtherEngines;
    unsigned m_nSubStreamMode = 0; // KTLDEC_SSMODE_* bits
    const CKTLSubStrmHdr* m_pHeader = nullptr;
    CKTLDecStreamEngine* m_pParent = nullptr;

    void MarkFailure() const;
    // Decodes one engine, in the mixer's core-only modes with its core-only decode-mode bits
    // set for the call.
    bool DecodeEngine(CKTLDecEngine& e) const;
};
