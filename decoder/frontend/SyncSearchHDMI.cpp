// HDMI captures in the sync search: the preamble ahead of a frame's sync word, the audio chunk
// read as a frame, and the command and metadata chunks after it, every size bounded by the
// frame distance and by what the input holds.
#include <cstdio>

#include "decoder/frontend/internal/HDMIFrame.h"
#include "decoder/frontend/SyncSearch.h"

bool CKTLDecSyncSearch::ReadHDMIHeaderBytes(long long pos, unsigned char* dst, unsigned n) {
    if (!ReadBytesAt(pos, dst, n)) return false;
    if (m_nLayout == 0)
        for (unsigned i = 0; i + 1 < n; i += 2)
            std::swap(dst[i], dst[i + 1]);
    return true;
}

bool CKTLDecSyncSearch::VerifyHDMISyncWord(int layout, long long p, bool zerosBefore) {
    if (p < 8) return false;
    unsigned char b[32];
    if (!ReadBytesAt(p - 8, b, 32)) return false;
    const uint32_t before1 = zerosBefore ? Create4ByteWord(b, unsigned(layout)) : 0;
    const uint32_t before2 = zerosBefore ? Create4ByteWord(b + 4, unsigned(layout)) : 0;
    const uint32_t preamble = Create4ByteWord(b + 8, unsigned(layout));
    const uint32_t sync = Create4ByteWord(b + 28, unsigned(layout));
    return before1 == 0 && before2 == 0 && preamble == KTL_HDMI_SYNC &&
           (sync == KTL_CORE_SYNC || sync == KTL_EXSS_SYNC);
}

bool CKTLDecSyncSearch::Check4HDMISyncWord(unsigned& word, unsigned type, int layout, long long& pos) {
    if ((type != KTLDEC_SYNC_SUBSTREAM && type != KTLDEC_SYNC_CORE16) || pos < 28 ||
        !VerifyHDMISyncWord(layout, pos - 20, true))
        return false;
    pos -= 20;
    word = KTL_HDMI_SYNC;
    return true;
}

KTLDecFrameStatus CKTLDecSyncSearch::SyncHDMIFrame(long long p, unsigned maxDist, CKTLDecFrame& frame) {
    m_nHDMIDistance = 0;
    for (unsigned d = 4; d <= maxDist + 4; d += 4) {
        unsigned char b[4];
        if (!ReadBytesAt(p + d, b, 4)) break;
        if (Create4ByteWord(b, unsigned(m_nLayout)) == KTL_HDMI_SYNC &&
            VerifyHDMISyncWord(m_nLayout, p + d, true)) {
            m_nHDMIDistance = d;
            break;
        }
    }
    return ExtractHDMIFrame(p, frame);
}

KTLDecFrameStatus CKTLDecSyncSearch::ExtractSyncHDMIFrame(long long pos, CKTLDecFrame& frame) {
    return VerifyHDMISyncWord(m_nLayout, pos, false) ? ExtractHDMIFrame(pos, frame) : KTLDEC_FRAME_ERROR;
}

bool CKTLDecSyncSearch::ParseChunkID(const unsigned char* chunk, unsigned& id, unsigned& size) {
    return chunk != nullptr && CKTLDecHDMICmd::ReadBuffer(chunk, id, 2) &&
           CKTLDecHDMICmd::ReadBuffer(chunk + 2, size, 2);
}

bool CKTLDecSyncSearch::ChunkInInput(long long p, long long payload, unsigned size) {
    unsigned char last = 0;
    if (size == 0 || ReadBytesAt(payload + (long long)size - 1, &last, 1)) return true;
    Say("\n****** HDMI frame at byte %lld: a chunk of %u bytes passes the end of the input ******\n", p,
        size);
    return false;
}

KTLDecFrameStatus CKTLDecSyncSearch::ExtractHDMIFrame(long long p, CKTLDecFrame& frame) {
    CKTLDecRawFrameBuffer buf;
    buf.m_bOwnBuffer = true;
    unsigned char pre[KTL_HDMI_PREAMBLE_BYTES + KTL_HDMI_CHUNK_HEADER_BYTES];
    if (!ReadHDMIHeaderBytes(p, pre, sizeof pre) || !buf.FillFrameRawBuffer(pre, KTL_HDMI_PREAMBLE_BYTES)) {
        Say("\n****** End of input bit stream ******\n");
        return KTLDEC_FRAME_ERROR;
    }
    CKTLDecHDMIHdr hdr;
    if (!hdr.ParsePreamble(&buf) || (hdr.nStreamByte[0] != 1 && hdr.nStreamByte[0] != 2)) {
        Say("\n****** HDMI frame at byte %lld: its preamble is not one this decoder reads ******\n", p);
        return KTLDEC_FRAME_ERROR;
    }
    unsigned id = 0, size = 0;
    ParseChunkID(pre + KTL_HDMI_PREAMBLE_BYTES, id, size);
    // The chunks stay inside the frame distance (when known).
    const uint64_t limit = m_nHDMIDistance != 0 ? m_nHDMIDistance : UINT32_MAX;
    uint64_t t = KTL_HDMI_PREAMBLE_BYTES + KTL_HDMIChunkSpan(size);
    if (id != KTL_HDMI_CHUNK_AUDIO || size == 0 || t > limit) {
        Say("\n****** HDMI frame at byte %lld: no audio chunk that fits the frame ******\n", p);
        return KTLDEC_FRAME_ERROR;
    }
    const long long audio = p + KTL_HDMI_PREAMBLE_BYTES + KTL_HDMI_CHUNK_HEADER_BYTES;
    if (!ChunkInInput(p, audio, size)) return KTLDEC_FRAME_ERROR;
    // The end of the last chunk's payload: the input holds every byte before it (only the
    // rounding of the last chunk to 16 bytes may be cut by the end of the input).
    long long held = audio + (long long)size;
    KTLDecFrameStatus st = KTLDEC_FRAME_ERROR;
    if (m_nType == KTLDEC_SYNC_SUBSTREAM) {
        st = ReadSubStreams(audio, frame, true);
    } else if (CheckCoreHeader(audio, m_nType)) {
        long long end = 0;
        st = ReadCore(audio, m_nType, frame, end);
    }
    // A core without substreams ends with its own FSIZE + 1 bytes: the sync scan runs on past
    // the chunk to the next preamble and takes in the padding to a 4-byte boundary, which lies
    // outside a chunk of an odd or unaligned core (2013 or 1006 bytes).
    if (st == KTLDEC_FRAME_OK && frame.subStreams.empty() && frame.coreWords.size() >= 2) {
        const unsigned own = ((frame.coreWords[1] >> 4) & 0x3FFFu) + 1u;
        if (own <= size && frame.nCoreBytes > size) {
            frame.nCoreBytes = size;
            if (frame.rawCore.size() > size) frame.rawCore.resize(size);
        }
    }
    uint64_t used = frame.coreWords.empty() ? 0 : frame.nCoreBytes;
    for (const CKTLDecSubStreamFrame& sub : frame.subStreams)
        used += sub.bytes.size();
    if (st != KTLDEC_FRAME_OK || used == 0 || used > size) {
        Say("\n****** HDMI frame at byte %lld: its audio chunk does not hold a whole frame ******\n", p);
        return KTLDEC_FRAME_ERROR;
    }
    // The further chunks: at most one per remaining stream byte.
    for (unsigned k = 1; k < hdr.nNumChunks; ++k) {
        unsigned char ch[KTL_HDMI_CHUNK_HEADER_BYTES];
        if (!ReadHDMIHeaderBytes(p + (long long)t, ch, sizeof ch)) return KTLDEC_FRAME_ERROR;
        ParseChunkID(ch, id, size);
        const uint64_t span = KTL_HDMIChunkSpan(size);
        if (t + span > limit) {
            Say("\n****** HDMI frame at byte %lld: a chunk of %u bytes passes the frame distance ******\n", p,
                size);
            return KTLDEC_FRAME_ERROR;
        }
        const long long payload = p + (long long)t + KTL_HDMI_CHUNK_HEADER_BYTES;
        // Skipped chunks too: a chunk the input does not hold cuts the frame short.
        if (!ChunkInInput(p, payload, size)) return KTLDEC_FRAME_ERROR;
        held = payload + (long long)size;
        if (id == KTL_HDMI_CHUNK_COMMAND || id == KTL_HDMI_CHUNK_METADATA) {
            std::vector<unsigned char> bytes(size);
            if (size != 0 && !ReadBytesAt(payload, bytes.data(), size)) {
                Say("\n****** End of input bit stream ******\n");
                return KTLDEC_FRAME_ERROR;
            }
            if (id == KTL_HDMI_CHUNK_METADATA) {
                frame.hdmi.bMetadata = true;
                frame.hdmi.metadata = std::move(bytes);
            } else {
                CKTLDecRawFrameBuffer cmdBuf;
                cmdBuf.m_bOwnBuffer = true;
                CKTLDecHDMICmd cmd;
                frame.hdmi.bCommand = true;
                if (!cmdBuf.FillFrameRawBuffer(bytes.data(), size) || !cmd.UnpackCmdChunk(&cmdBuf)) {
                    frame.hdmi.bCommandRefused = true;
                } else {
                    frame.hdmi.bPresSelect = cmd.GetPresentationSelect(frame.hdmi.nExtSS, frame.hdmi.nPres);
                    for (unsigned g = 1; g <= 3; ++g) {
                        unsigned index = 0;
                        if (cmd.GetDesiredActiveReplacementChSetIndex(g, index))
                            frame.hdmi.nReplacement[g - 1] = int(index);
                    }
                }
            }
        }
        t += span;
    }
    frame.bHDMI = true;
    frame.nPos = p;
    // The next frame: a preamble the frame distance on, or after the zero padding that follows.
    // When the input ends before that, what follows the last chunk's payload is read as it is
    // (zero bytes end the stream cleanly, anything else is not a frame), from a file as from
    // memory.
    const long long next = p + (long long)(m_nHDMIDistance != 0 ? m_nHDMIDistance : t);
    if (m_Input.KTL_fsetpos(&next) != 0) m_Input.KTL_fsetpos(&held);
    return KTLDEC_FRAME_OK;
}
