// Asset and decoder routing: which assets of the selected audio presentation are decoded, and
// by which asset engine of which substream decoder.
//
// Routes: a single asset (stream mode 1024: the designated backward-compatible core with one
// Ambisonic asset, the designated core alone, or the first other asset of the presentation), or
// one asset per extension substream for multiple-asset decoding. The verifier takes every asset
// of the presentation, in every substream, whatever those options say: an asset it does not
// decode is an asset it cannot vouch for. A route that takes the core gives the core part to an
// engine, whose core decoder refuses it by name until it is built.
#include <cstdio>

#include "decoder/engine/DecReport.h"
#include "decoder/frontend/DecStream.h"

// Turns a decoder pointer back into its number, counting from 0 to kNumExtSubStreamDecoders
// inclusive, because the asset masks and m_pSubFrame go by that number. The result is -1 for a
// pointer that is not one of these decoders, and callers use the number as an index without
// testing it.
int CKTLDecStream::DecoderNumber(const CKTLDecSubStream* d) const {
    for (int n = 0; n <= kNumExtSubStreamDecoders; ++n)
        if (GetSubStreamDecoderByIndex(n) == d) return n;
    return -1;
}

// Spreads the parts of the current frame over the substream decoders, and has to run before any
// route is chosen: the routes read the modes, headers and m_pSubFrame entries set here. The
// entries point into m_Frame.subStreams, so they are cleared first and hold only as long as that
// frame stays in place.
bool CKTLDecStream::AssignSubStreams() {
    ResetActiveSubStreams();
    for (const CKTLDecSubStreamFrame*& p : m_pSubFrame)
        p = nullptr;
    CKTLDecSubStream& d0 = *m_pCoreSubStream;
    const bool core = !m_Frame.coreWords.empty();
    if (core) {
        d0.bActive = true;
        d0.SetDecSubStreamMode(KTLDEC_SSMODE_CORE, true);
        d0.nFramePos = m_Frame.nPos;
    }
    int next = 1;
    for (size_t k = 0; k < m_Frame.subStreams.size(); ++k) {
        const CKTLDecSubStreamFrame& sub = m_Frame.subStreams[k];
        // Decoder numbers are not substream indices. Decoder 0 belongs to the core and shares it
        // only with substream 0. A core with substreams 0 and 2 fills decoders 0 and 1; a core
        // with substreams 1 and 2 fills 0, 1 and 2; without a core, substreams 1 and 3 go to 0 and
        // 1.
        const int n = (k == 0 && (!core || sub.nIndex == 0)) ? 0 : next++;
        CKTLDecSubStream* d = GetSubStreamDecoderByIndex(n);
        if (d == nullptr) {
            decreport::Say("Extension substream %u of frame #%u has no substream decoder.\n", sub.nIndex,
                           m_nFramesDecoded + 1);
            return false;
        }
        const CKTLSubStrmHdr& hdr = m_Search.SubStreamHeader(sub.nIndex);
        m_pSubFrame[n] = &sub;
        d->SetHeader(&hdr);
        d->bActive = true;
        d->nFramePos = sub.nPos;
        d->SetDecSubStreamMode(KTLDEC_SSMODE_EXT_SUBSTREAM, true);
        const CKTLAssetHeader* first = hdr.GetAssetHdrByIndex(0);
        // When a core shares this decoder and the first header asset does not carry index 0,
        // number 0 means the core and every header asset is numbered one above its header
        // position. Code that goes from an asset number to a header must subtract that one.
        d->bCoreIsAsset0 =
            d->GetDecSubStreamMode(KTLDEC_SSMODE_CORE) && first != nullptr && first->nuAssetIndex != 0;
        // One engine per asset number: every header asset, and the core when it counts as asset 0.
        const int further = int(hdr.nuNumAssets) - 1 + (d->bCoreIsAsset0 ? 1 : 0);
        // Engine 0 exists besides these, so only the surplus is requested: two header assets with
        // the core as asset 0 give 2 further engines, three in all. The count is signed so that a
        // header with no assets gives -1 and not a huge unsigned number.
        if (further > 0) d->ReallocNumAssetDecoders(further);
    }
    return true;
}

// True when the asset number stands for the bare core part, with no asset header to look up.
// Number 0 of a decoder with both a core and an extension asset 0 is not such a case: that asset
// has a header and data of its own, and the core frame only goes with it.
bool CKTLDecStream::IsCoreItself(int n, unsigned number) const {
    const CKTLDecSubStream* d = GetSubStreamDecoderByIndex(n);
    if (d == nullptr || number != 0) return false;
    return d->bCoreIsAsset0 || (d->GetDecSubStreamMode(KTLDEC_SSMODE_CORE) &&
                                !d->GetDecSubStreamMode(KTLDEC_SSMODE_EXT_SUBSTREAM));
}

// Hands one asset to engine e by pointing it at the header and bytes inside the frame. A bare core
// needs neither, so it is counted and accepted before the header lookup. The asset is counted in
// nNumAssetsTaken only on success, since TakeIntoNextEngine uses that count as the index of the
// next engine.
bool CKTLDecStream::TakeAsset(int n, unsigned number, CKTLDecEngine& e) {
    CKTLDecSubStream& d = *GetSubStreamDecoderByIndex(n);
    d.bActive = true;
    e.bInactive = false;
    e.bHoldsCoreFrame = d.GetDecSubStreamMode(KTLDEC_SSMODE_CORE) && number == 0;
    if (IsCoreItself(n, number)) {
        ++d.nNumAssetsTaken;
        return true;
    }
    const CKTLSubStrmHdr* hdr = d.Header();
    const CKTLDecSubStreamFrame* sub = m_pSubFrame[n];
    // Number 0 with bCoreIsAsset0 has already returned above as the core itself, so the
    // subtraction cannot wrap.
    const unsigned index = d.bCoreIsAsset0 ? number - 1 : number;
    const CKTLAssetHeader* asset = hdr != nullptr ? hdr->GetAssetHdrByIndex(index) : nullptr;
    if (sub == nullptr || asset == nullptr || index >= hdr->nuNumAssets ||
        index >= hdr->nuAssetFsize.size()) {
        decreport::Say("Asset %u of audio presentation is not in the extension substream of frame #%u.\n",
                       number, m_nFramesDecoded + 1);
        return false;
    }
    // Assets lie back to back after the substream header. With a 40-byte header and assets of 1000
    // and 500 bytes, asset 1 starts at 1040 and needs a frame of at least 1540 bytes. The 64-bit
    // sum keeps large 32-bit sizes from wrapping past the bounds check below.
    uint64_t start = hdr->nuExtSSHeaderSize;
    for (unsigned a = 0; a < index; ++a)
        start += hdr->nuAssetFsize[a];
    const uint32_t size = hdr->nuAssetFsize[index];
    if (start + size > sub->bytes.size()) {
        decreport::Say("Asset %u of the extension substream at byte %lld passes the end of its frame.\n",
                       index, static_cast<long long>(sub->nPos));
        return false;
    }
    // The engine borrows these pointers and owns nothing: they refer to the substream header and
    // to the bytes of m_Frame, and must not be used once either is replaced.
    e.m_pFrameAsset = asset;
    e.m_pFrameAssetBytes = sub->bytes.data() + start;
    e.m_nFrameAssetBytes = size;
    ++d.nNumAssetsTaken;
    return true;
}

// Puts the presentation's designated core into engine 0 of the decoder holding its substream. It
// returns false without a message when no core is designated or its substream is absent, so the
// caller can try another route or report the reason itself. Since it deactivates all assets, it
// must come before any other asset is taken.
bool CKTLDecStream::SetBcCoreDecoder(const CKTLSubStrmHdr& hdr, unsigned pres) {
    unsigned ss = 0, asset = 0;
    if (!hdr.GetBackwardCompatCoreIndex(pres, ss, asset)) return false;
    CKTLDecSubStream* d = GetSubStreamByExtSSIndex(int(ss));
    if (d == nullptr) return false;
    const int n = DecoderNumber(d);
    DeactivateAllAssets();
    CKTLDecEngine& e = *d->GetAssetDecoderByIndex(0);
    e.bBcCore = true;
    if (!IsCoreItself(n, asset) &&
        GetDecStreamMode(KTLDEC_SMODE_CORE_ONLY | KTLDEC_SMODE_CORE_SUBSTREAM_ONLY)) {
        // Asset 0 of the substream beside the core, under asset id 0, is the core's own asset
        // (its extensions, its lossless data): asked for the core only, its core is decoded alone.
        if (asset == 0 && d->GetDecSubStreamMode(KTLDEC_SSMODE_CORE)) {
            // No asset pointers are set here, so the engine gets the core frame without the
            // extension asset's data, and CheckDecBufferSyncWords passes over it.
            d->bActive = true;
            e.bInactive = false;
            e.bHoldsCoreFrame = true;
            ++d->nNumAssetsTaken;
            return true;
        }
        // The designated core sits inside an extension asset, which a core-only mode does not
        // take. The mark is withdrawn so that engine 0 does not keep it when another route uses
        // it.
        e.bBcCore = false;
        return false;
    }
    return TakeAsset(n, asset, e);
}

// Falls back to the first asset of the presentation that is not the designated core: lowest
// decoder number first, then lowest asset number. Only that one candidate is tried; if it cannot
// be taken, or a core-only mode is set and it is not the core itself, the result is false without
// a look at later ones.
bool CKTLDecStream::SetAltBcCoreDecoder(const CKTLSubStrmHdr& hdr, unsigned pres) {
    for (int n = 0; n <= kNumExtSubStreamDecoders; ++n) {
        const unsigned mask = AudioPresentationAssetMaskNotBcCoreInExtSS(pres, n, &hdr);
        if (mask == 0) continue;
        // Finds the lowest set bit, so mask 6 (binary 110) gives number 1. The loop ends because a
        // zero mask was skipped above.
        unsigned number = 0;
        while ((mask & (1u << number)) == 0)
            ++number;
        DeactivateAllAssets();
        if (!IsCoreItself(n, number) &&
            GetDecStreamMode(KTLDEC_SMODE_CORE_ONLY | KTLDEC_SMODE_CORE_SUBSTREAM_ONLY))
            return false;
        return TakeAsset(n, number, *GetSubStreamDecoderByIndex(n)->GetAssetDecoderByIndex(0));
    }
    return false;
}

// Accepts a presentation only if it designates a core and has exactly one other asset, counted
// over all decoders, whose header has representation type 1 and no one-to-one channel to speaker
// mapping. No engine is touched until these tests have passed; ManageNonSingleAssetDecode then
// does the taking.
bool CKTLDecStream::SetBCCoreAndAmbisonicDecoder(const CKTLSubStrmHdr& hdr, unsigned pres) {
    unsigned ss = 0, asset = 0;
    if (!hdr.GetBackwardCompatCoreIndex(pres, ss, asset)) return false;
    unsigned candidates = 0;
    for (int n = 0; n <= kNumExtSubStreamDecoders; ++n) {
        const unsigned mask = AudioPresentationAssetMaskNotBcCoreInExtSS(pres, n, &hdr);
        const CKTLDecSubStream* d = GetSubStreamDecoderByIndex(n);
        for (unsigned number = 0; number < 8; ++number) {
            if ((mask & (1u << number)) == 0) continue;
            ++candidates;
            // A core counted as asset 0 has no asset header, so it cannot meet the representation
            // test.
            if (d->bCoreIsAsset0 && number == 0) return false;
            const CKTLAssetHeader* a =
                d->Header()->GetAssetHdrByIndex(d->bCoreIsAsset0 ? number - 1 : number);
            if (a == nullptr || a->bOne2OneMapChannels2Speakers || a->nuRepresentationType != 1) return false;
        }
    }
    return candidates == 1 && ManageNonSingleAssetDecode(hdr, pres);
}

// Takes one asset per substream decoder, the lowest-numbered one that is not the designated core;
// further assets of the same substream are left out. With no such asset anywhere, the designated
// core is the whole route. A single asset that cannot be taken fails the route.
bool CKTLDecStream::ManageNonSingleAssetDecode(const CKTLSubStrmHdr& hdr, unsigned pres) {
    if (pres >= hdr.nuNumAudioPresent) return false;
    bool any = false;
    for (int n = 0; n <= kNumExtSubStreamDecoders; ++n)
        any = any || AudioPresentationAssetMaskNotBcCoreInExtSS(pres, n, &hdr) != 0;
    if (!any) return SetBcCoreDecoder(hdr, pres);
    // The core goes first because SetBcCoreDecoder deactivates everything. Called after the loop,
    // it would drop the assets already taken.
    if (GetDecStreamMode(KTLDEC_SMODE_MIXER_CORE | KTLDEC_SMODE_MIXER_CORE_SUBSTREAM)) {
        if (!SetBcCoreDecoder(hdr, pres)) return false;
    } else {
        DeactivateAllAssets();
    }
    for (int n = 0; n <= kNumExtSubStreamDecoders; ++n) {
        const unsigned mask = AudioPresentationAssetMaskNotBcCoreInExtSS(pres, n, &hdr);
        if (mask == 0) continue;
        SetDecStreamMode(KTLDEC_SMODE_MIX_PASS, false);
        unsigned number = 0;
        while ((mask & (1u << number)) == 0)
            ++number;
        if (!TakeIntoNextEngine(n, number)) return false;
    }
    return true;
}

// Engines are numbered from 0, so the count of assets taken is also the next free index. With 2
// taken and 1 further engine, engines 0 and 1 are in use, and the decoder grows to 2 further ones
// before index 2 is asked for.
bool CKTLDecStream::TakeIntoNextEngine(int n, unsigned number) {
    CKTLDecSubStream& d = *GetSubStreamDecoderByIndex(n);
    // The next free engine: the first, or a further one when an earlier asset took it.
    if (d.nNumAssetsTaken > d.NumFurtherAssetDecoders()) d.ReallocNumAssetDecoders(d.nNumAssetsTaken);
    return TakeAsset(n, number, *d.GetAssetDecoderByIndex(d.nNumAssetsTaken));
}

// True only if every active asset of the presentation in this substream is flagged for decoding in
// a secondary decoder. An empty mask gives false, and so does a core counted as asset 0, which has
// no header to carry the flag.
bool CKTLDecStream::PresentationMixedIntoOtherStream(const CKTLDecSubStream& d, unsigned pres) const {
    const CKTLSubStrmHdr& h = *d.Header();
    const unsigned mask = h.GetActiveAssetMask(pres, -1);
    if (mask == 0) return false;
    for (unsigned number = 0; number < 8; ++number) {
        if ((mask & (1u << number)) == 0) continue;
        if (d.bCoreIsAsset0 && number == 0) return false;
        const CKTLAssetHeader* a = h.GetAssetHdrByIndex(d.bCoreIsAsset0 ? number - 1 : number);
        if (a == nullptr || !a->bDecodeAssetInSecondaryDecoder) return false;
    }
    return true;
}

// Checks that each substream named by the presentation in an active decoder's header has a decoder
// in this frame. If the header of substream 2 names assets in substreams 0 and 2 and substream 0
// is absent, the check fails, unless the presentation is secondary audio.
bool CKTLDecStream::PresentationSubStreamsPresent(unsigned pres) const {
    for (int n = 0; n <= kNumExtSubStreamDecoders; ++n) {
        const CKTLDecSubStream* d = GetSubStreamDecoderByIndex(n);
        if (!d->bActive || d->Header() == nullptr) continue;
        const CKTLSubStrmHdr& h = *d->Header();
        // A secondary-audio substream names the primary's substreams in its presentation; the
        // primary comes from another stream, so only its own substream must be here.
        const bool secondary = PresentationMixedIntoOtherStream(*d, pres);
        for (unsigned s = 0; s <= h.nExtSSIndex && s < 4; ++s)
            if (h.GetActiveAssetMask(pres, int(s)) != 0 && GetSubStreamByExtSSIndex(int(s)) == nullptr &&
                !(secondary && s != h.nExtSSIndex)) {
                decreport::Say("Extension substream %u of audio presentation %u is missing from frame #%u.\n",
                               s, pres, m_nFramesDecoded + 1);
                return false;
            }
    }
    return true;
}

// Unlike ManageNonSingleAssetDecode, this takes every set bit of each mask: mask 11 (binary 1011)
// takes assets 0, 1 and 3, each into its own engine. The designated core goes in first, because
// SetBcCoreDecoder clears all engines. One failure fails the whole route, so a partial set is not
// accepted as verified.
bool CKTLDecStream::ManageVerifyAllAssets(const CKTLSubStrmHdr& hdr, unsigned pres) {
    if (pres >= hdr.nuNumAudioPresent || !PresentationSubStreamsPresent(pres)) return false;
    DeactivateAllAssets();
    SetDecStreamMode(KTLDEC_SMODE_MIX_PASS, false);
    unsigned ss = 0, core = 0;
    if (hdr.GetBackwardCompatCoreIndex(pres, ss, core)) {
        // SetBcCoreDecoder would return false silently for this case, so it is tested here to give
        // the user a reason.
        if (GetSubStreamByExtSSIndex(int(ss)) == nullptr) {
            decreport::Say("Backward-compatible core of audio presentation %u is not in frame #%u.\n", pres,
                           m_nFramesDecoded + 1);
            return false;
        }
        if (!SetBcCoreDecoder(hdr, pres)) return false;
    }
    // The core may be the presentation's only asset, in which case the loop below takes nothing
    // and the route still counts as successful.
    bool any = GetFirstActiveAsset() != nullptr;
    for (int n = 0; n <= kNumExtSubStreamDecoders; ++n) {
        const unsigned mask = AudioPresentationAssetMaskNotBcCoreInExtSS(pres, n, &hdr);
        for (unsigned number = 0; number < 8; ++number) {
            if ((mask & (1u << number)) == 0) continue;
            if (!TakeIntoNextEngine(n, number)) return false;
            any = true;
        }
    }
    return any;
}

// Chooses the route for the current frame, after AssignSubStreams has filled the decoders. A
// negative extSS selects the core substream's decoder, other values the substream with that index.
// The simple core cases return early; the others need a substream header and a valid presentation
// index, and end with the sync word check.
bool CKTLDecStream::ManageActiveSubStreams(int extSS, unsigned pres) {
    // Requests become the actual mixer modes before any route is tried, since the route functions
    // test only the latter. A core-substream request takes precedence over a plain core request.
    if (GetDecStreamMode(KTLDEC_SMODE_MIXER_REQUEST)) {
        if (GetDecStreamMode(KTLDEC_SMODE_MIXER_REQUEST_CORE_SUBSTREAM))
            SetDecStreamMode(KTLDEC_SMODE_MIXER_CORE_SUBSTREAM, true);
        else if (GetDecStreamMode(KTLDEC_SMODE_MIXER_REQUEST_CORE))
            SetDecStreamMode(KTLDEC_SMODE_MIXER_CORE, true);
    }
    CKTLDecSubStream* chosen = extSS < 0 ? m_pCoreSubStream.get() : GetSubStreamByExtSSIndex(extSS);
    if (chosen == nullptr) {
        decreport::Say("Extension substream %d is not present in frame #%u.\n", extSS, m_nFramesDecoded + 1);
        return false;
    }
    const int n = DecoderNumber(chosen);
    DeactivateAllAssets();
    // With a core and no extension substream there is no header, so the core is taken here, before
    // the header and presentation tests that would reject it.
    if (n == 0 && chosen->GetDecSubStreamMode(KTLDEC_SSMODE_CORE) &&
        !chosen->GetDecSubStreamMode(KTLDEC_SSMODE_EXT_SUBSTREAM))
        return TakeAsset(0, 0, *chosen->GetAssetDecoderByIndex(0));
    // Only the core substream: its core alone, whatever the extension substreams carry (the
    // extensions inside the core frame are the core decoder's own).
    if (GetDecStreamMode(KTLDEC_SMODE_CORE_SUBSTREAM_ONLY) &&
        m_pCoreSubStream->GetDecSubStreamMode(KTLDEC_SSMODE_CORE)) {
        CKTLDecSubStream& d0 = *m_pCoreSubStream;
        CKTLDecEngine& e = *d0.GetAssetDecoderByIndex(0);
        d0.bActive = true;
        e.bInactive = false;
        e.bHoldsCoreFrame = true;
        ++d0.nNumAssetsTaken;
        return true;
    }
    const CKTLSubStrmHdr* hdr = chosen->Header();
    if (hdr == nullptr) return false;
    if (pres >= hdr->nuNumAudioPresent) {
        decreport::Say(
            "Designated audio presentation index (%u) exceeds number of audio presentations (%u) encoded "
            "in stream!\n",
            pres, hdr->nuNumAudioPresent);
        return false;
    }
    bool ok = false;
    // The verifier decodes every asset of the presentation, unless it was told to verify a core.
    const bool coreOnly = GetDecStreamMode(KTLDEC_SMODE_CORE_ONLY | KTLDEC_SMODE_CORE_SUBSTREAM_ONLY |
                                           KTLDEC_SMODE_ANY_CORE_ONLY | KTLDEC_SMODE_ANY_CORE_SUBSTREAM_ONLY);
    if (m_Config.bStreamVerify && !coreOnly) {
        ok = ManageVerifyAllAssets(*hdr, pres);
    } else if (GetDecStreamMode(KTLDEC_SMODE_ROUTE_BY_CORE)) {
        // The routes are tried in order of preference, each only if the one before returned false:
        // core with an Ambisonic asset, designated core, then first other asset. The core-only and
        // mixer-core modes skip the first.
        if (!GetDecStreamMode(KTLDEC_SMODE_CORE_ONLY | KTLDEC_SMODE_CORE_SUBSTREAM_ONLY |
                              KTLDEC_SMODE_MIXER_CORE | KTLDEC_SMODE_MIXER_CORE_SUBSTREAM))
            ok = SetBCCoreAndAmbisonicDecoder(*hdr, pres);
        if (!ok) ok = SetBcCoreDecoder(*hdr, pres);
        if (!ok) ok = SetAltBcCoreDecoder(*hdr, pres);
        // This lookup only selects the message and does not alter the result. The designated core
        // is given by asset id, which must be converted to a header position first, and hdr can
        // answer only for assets of its own substream, hence the comparison with nExtSSIndex.
        unsigned bcSS = 0, bcAsset = 0, position = 0;
        bool assetCore = false;
        if (!ok && hdr->GetBackwardCompatCoreIndex(pres, bcSS, bcAsset) && bcSS == hdr->nExtSSIndex &&
            hdr->GetAssetIndexByAssetIndexID(bcAsset, position)) {
            const CKTLAssetHeader* a = hdr->GetAssetHdrByIndex(position);
            assetCore = a != nullptr && a->nuCodingMode == KTL_CODING_MODE_COMPONENTS &&
                        a->IsCompTypeIncluded(KTL_EXSUBSTREAM_CORE);
        }
        if (!ok && GetDecStreamMode(KTLDEC_SMODE_CORE_ONLY) && assetCore)
            // The core-only modes take the core of the core substream, never an asset's.
            decreport::Say(
                "Only the core is asked for, and audio presentation %u of frame #%u designates a "
                "backward-compatible "
                "core inside extension substream %u (asset %u), which only its asset's decode takes.\n",
                pres, m_nFramesDecoded + 1, bcSS, bcAsset);
        else if (!ok && GetDecStreamMode(KTLDEC_SMODE_CORE_ONLY))
            decreport::Say("Only the core is asked for, and audio presentation %u of frame #%u designates no "
                           "backward-compatible "
                           "core.\n",
                           pres, m_nFramesDecoded + 1);
    } else {
        ok = ManageNonSingleAssetDecode(*hdr, pres);
    }
    // The check looks at the engines just made active, so it runs only after a route has
    // succeeded, and a bad sync word can still turn that success into a failure.
    return ok && CheckDecBufferSyncWords();
}

bool CKTLDecStream::CheckDecBufferSyncWords() {
    // Components that a core-only mode does not decode are not checked; the modes of the core
    // substream's core decode no core component of the extension substream either.
    const bool coreSubStream = GetDecStreamMode(KTLDEC_SMODE_CORE_ONLY | KTLDEC_SMODE_CORE_SUBSTREAM_ONLY);
    const bool coreOnly =
        coreSubStream || GetDecStreamMode(KTLDEC_SMODE_ANY_CORE_ONLY | KTLDEC_SMODE_ANY_CORE_SUBSTREAM_ONLY);
    // The two core flags differ on purpose. In an any-core mode alone, coreOnly is true and the
    // last flag stays true, so a core component in the extension substream is still checked; in a
    // core-substream mode that flag is false.
    const KTLDecComponentSyncModes modes{StopsAtFaultyFrame(), coreOnly, !coreSubStream};
    for (int n = 0; n <= kNumExtSubStreamDecoders; ++n) {
        const CKTLDecSubStream& d = *GetSubStreamDecoderByIndex(n);
        if (!d.bActive || d.Header() == nullptr) continue;
        std::vector<CKTLDecEngine*> active;
        d.GenActiveAssetVector(active);
        for (const CKTLDecEngine* e : active) {
            // An engine without an asset holds only the core part and has no components to check.
            if (e->m_pFrameAsset == nullptr) continue;
            // The sync state is kept by substream index and header position, not by decoder or
            // engine number, which depend on what else is in the frame and on the order of taking.
            // An asset at position 2 may well sit in engine 0. The masks keep the indices within 4
            // substreams and 8 assets.
            unsigned pos = 0;
            while (pos < 8 && d.Header()->GetAssetHdrByIndex(pos) != e->m_pFrameAsset)
                ++pos;
            if (!KTLCheckComponentSyncWords(*e->m_pFrameAsset, e->m_pFrameAssetBytes, e->m_nFrameAssetBytes,
                                            modes, m_SyncState[d.Header()->nExtSSIndex & 3][pos & 7]))
                return false;
        }
    }
    return true;
}
