#include "decoder/frontend/SyncSearch.h"

#include <algorithm>
#include <cstdio>

#include "decoder/frontend/DecFrameBuffer.h"

namespace {

constexpr unsigned kMinCoreScan = 200;           // bytes after the first 8 before a core sync counts
constexpr unsigned kMinCore24Scan = 150;
constexpr unsigned kMaxCore24Bytes = 21840;      // 4,095 words as 24-bit samples (12-byte groups)
constexpr unsigned kSubStreamHeaderProbe = 12;

unsigned Round4(unsigned n) { return (n + 3u) & ~3u; }

}  // namespace

uint32_t Create4ByteWord(const unsigned char* w, unsigned layout) {
    if (layout == 1) return uint32_t(w[0]) << 24 | uint32_t(w[1]) << 16 | uint32_t(w[2]) << 8 | w[3];
    return uint32_t(w[1]) << 24 | uint32_t(w[0]) << 16 | uint32_t(w[3]) << 8 | w[2];
}

uint32_t Create3ByteWord(const unsigned char* w, unsigned layout) {
    if (layout == 1) return uint32_t(w[0]) << 16 | uint32_t(w[1]) << 8 | w[2];
    return uint32_t(w[2]) << 16 | uint32_t(w[1]) << 8 | w[0];
}

bool FoundSyncWord(uint32_t window, int next, unsigned& word, unsigned& type, int& layout) {
    switch (window) {
    case KTL_CORE14_SYNC: type = KTLDEC_SYNC_CORE14; word = window; return true;
    case KTL_CORE_SYNC: type = KTLDEC_SYNC_CORE16; word = window; return true;
    case 0xFE7F0180u: type = KTLDEC_SYNC_CORE16; word = KTL_CORE_SYNC; layout = 1; return true;
    case 0xFF1F00E8u: type = KTLDEC_SYNC_CORE14; word = KTL_CORE14_SYNC; layout = 1; return true;
    case KTL_EXSS_SYNC: type = KTLDEC_SYNC_SUBSTREAM; word = window; return true;
    case 0x58642520u: type = KTLDEC_SYNC_SUBSTREAM; word = KTL_EXSS_SYNC; layout = 1; return true;
    default: break;
    }
    if ((window >> 16) == 0xFE80u && (window & 0xFFu) == 0x7Fu && next == 1) {
        type = KTLDEC_SYNC_CORE24;
        word = KTL_CORE_SYNC;
        return true;
    }
    return false;
}

void Assemble24BitGroup(const uint32_t s[4], uint32_t out[3]) {
    out[0] = (s[0] << 8) + (s[1] >> 16);
    out[1] = (s[1] << 16) + (s[2] >> 8);
    out[2] = (s[2] << 24) + s[3];
}

std::vector<uint32_t> Pack14BitWords(const std::vector<uint32_t>& words) {
    std::vector<uint32_t> out;
    out.reserve(words.size() * 7 / 8 + 1);
    uint64_t acc = 0;
    unsigned bits = 0;
    for (uint32_t w : words) {
        for (int half = 1; half >= 0; --half) {
            acc = (acc << 14) | ((w >> (16 * half)) & 0x3FFFu);
            bits += 14;
            if (bits >= 32) {
                out.push_back(uint32_t(acc >> (bits - 32)));
                bits -= 32;
            }
        }
    }
    if (bits > 0) out.push_back(uint32_t(acc << (32 - bits)));
    return out;
}

void CKTLDecFrame::Clear() {
    nType = 0;
    nLayout = 0;
    nPos = 0;
    coreWords.clear();
    nCoreBytes = 0;
    subStreams.clear();
}

bool CKTLDecSyncSearch::ReadBytesAt(long long pos, unsigned char* dst, unsigned n) {
    return m_Input.KTL_fsetpos(&pos) == 0 && m_Input.KTL_fread(dst, 1, n) == n;
}

// The frame header after a core sync: frame type 1 and 31 deficit samples (16- and 24-bit), or
// the 14-bit form of the same bits.
bool CKTLDecSyncSearch::CheckCoreHeader(long long pos, unsigned type) {
    unsigned char b[8];
    if (type == KTLDEC_SYNC_CORE24) {
        if (!ReadBytesAt(pos, b, 6)) return false;
        const uint32_t s1 = Create3ByteWord(b, 0), s2 = Create3ByteWord(b + 3, 0);
        return ((s1 << 8) | (s2 >> 16)) == KTL_CORE_SYNC && ((s2 >> 10) & 63u) == 63u;
    }
    if (!ReadBytesAt(pos, b, 8)) return false;
    const uint32_t sync = Create4ByteWord(b, unsigned(m_nLayout));
    const uint32_t next = Create4ByteWord(b + 4, unsigned(m_nLayout));
    if (type == KTLDEC_SYNC_CORE16) return sync == KTL_CORE_SYNC && (next >> 26) == 63u;
    return sync == KTL_CORE14_SYNC && (next >> 20) == 127u;
}

long CKTLDecSyncSearch::VerifySubStreamHeader(long long pos, CKTLSubStrmHdr* out, unsigned* index) {
    unsigned char probe[kSubStreamHeaderProbe];
    if (m_Input.KTL_fsetpos(&pos) != 0) return 0;
    const unsigned got = m_Input.KTL_fread(probe, 1, kSubStreamHeaderProbe);
    if (got == 0) return 0;
    if (got < kSubStreamHeaderProbe) return -2;
    CKTLDecFrameBuffer reader;
    reader.m_bOwnBuffer = true;
    if (!reader.FillFrameBuffer(probe, kSubStreamHeaderProbe, unsigned(m_nLayout))) return -1;
    reader.ResetReader();
    unsigned headerBytes = 0, idx = 0;
    if (!CKTLSubStrmHdr::ExtractSubStreamFsize(&reader, headerBytes, idx) || headerBytes <= 11) return -1;
    std::vector<unsigned char> header((headerBytes + 1u) & ~1u);
    if (!ReadBytesAt(pos, header.data(), unsigned(header.size()))) return -2;
    CKTLDecFrameBuffer full;
    full.m_bOwnBuffer = true;
    if (!full.FillFrameBuffer(header.data(), unsigned(header.size()), unsigned(m_nLayout))) return -1;
    full.ResetReader();
    CKTLSubStrmHdr unpacked = m_SubHdr[idx];
    if (!unpacked.UnpackSubStreamHeader(&full)) return -1;
    if (!m_bInSync && !unpacked.bStaticFieldsPresent) return -1;
    if (unpacked.nuExtSSFsize < headerBytes) return -1;
    if (m_nLayout == 0 && (unpacked.nuExtSSFsize & 1u) != 0) return -1;  // not whole 16-bit words
    if (out != nullptr) *out = unpacked;
    if (index != nullptr) *index = idx;
    return long(unpacked.nuExtSSFsize);
}

KTLDecFrameStatus CKTLDecSyncSearch::ReadSubStreams(long long pos, CKTLDecFrame& frame, bool requireFirst) {
    int last = -1;
    while (frame.subStreams.size() < 4) {
        unsigned idx = 0;
        CKTLSubStrmHdr unpacked;
        const long size = VerifySubStreamHeader(pos, &unpacked, &idx);
        if (size == -2) {
            printf("\n****** End of input bit stream ******\n");
            return KTLDEC_FRAME_ERROR;
        }
        if (size <= 0) break;
        if (int(idx) <= last) break;  // a repeated or lower index starts the next frame
        if (last < 0 && requireFirst && idx != m_nFirstSubIndex) break;
        m_SubHdr[idx] = unpacked;  // taken: it becomes the state for the next header of this index
        CKTLDecSubStreamFrame sub;
        sub.nIndex = idx;
        sub.nPos = pos;
        sub.bytes.resize(size_t(size));
        if (!ReadBytesAt(pos, sub.bytes.data(), unsigned(size))) {
            printf("\n****** End of input bit stream ******\n");
            return KTLDEC_FRAME_ERROR;
        }
        if (m_nLayout == 0)
            for (size_t i = 0; i + 1 < sub.bytes.size(); i += 2) std::swap(sub.bytes[i], sub.bytes[i + 1]);
        frame.subStreams.push_back(std::move(sub));
        pos += size;
        last = int(idx);
    }
    m_Input.KTL_fsetpos(&pos);
    if (frame.subStreams.empty()) return requireFirst ? KTLDEC_FRAME_ERROR : KTLDEC_FRAME_OK;
    return KTLDEC_FRAME_OK;
}

// Measures the core part from pos (its sync word) to the first extension substream, the next core
// sync or the end of the input, and loads it as 32-bit words.
KTLDecFrameStatus CKTLDecSyncSearch::ReadCore(long long pos, unsigned type, CKTLDecFrame& frame, long long& end) {
    const bool is24 = type == KTLDEC_SYNC_CORE24;
    const uint32_t sync = type == KTLDEC_SYNC_CORE14 ? KTL_CORE14_SYNC : KTL_CORE_SYNC;
    const unsigned step = is24 ? 3 : 1;
    const unsigned minScan = is24 ? kMinCore24Scan : kMinCoreScan;
    unsigned char w[6] = {};
    long long at = pos + (is24 ? 6 : 8);  // after the sync and the first header bits
    if (m_Input.KTL_fsetpos(&at) != 0) return KTLDEC_FRAME_ERROR;
    unsigned c = 0;
    bool subStream = false;
    end = -1;
    // The window holds the last 4 bytes (6 for 24-bit samples) read; `at` is its first byte.
    unsigned have = 0;
    const unsigned windowBytes = is24 ? 6 : 4;
    for (;;) {
        unsigned char b[3];
        if (m_Input.KTL_fread(b, 1, step) != step) {
            end = at + have;  // the input ends: so does the frame
            break;
        }
        for (unsigned i = 0; i < step; ++i) {
            if (have == windowBytes) {
                std::copy(w + 1, w + windowBytes, w);
                --have;
                ++at;
            }
            w[have++] = b[i];
        }
        c += step;
        if (have < windowBytes) continue;
        if (is24) {
            const uint32_t s1 = Create3ByteWord(w, 0), s2 = Create3ByteWord(w + 3, 0);
            if (((s1 << 8) | (s2 >> 16)) == KTL_CORE_SYNC && c > minScan && CheckCoreHeader(at, type)) {
                end = at;
                break;
            }
            const long long resume = at + have;
            m_Input.KTL_fsetpos(&resume);
        } else {
            const uint32_t window = Create4ByteWord(w, unsigned(m_nLayout));
            const long long resume = at + have;
            if (window == sync && c > minScan && CheckCoreHeader(at, type)) {
                end = at;
                break;
            }
            if (window == KTL_EXSS_SYNC && VerifySubStreamHeader(at, nullptr, nullptr) > 0) {
                end = at;
                subStream = true;
                break;
            }
            m_Input.KTL_fsetpos(&resume);
        }
        if (c > KTLDEC_SYNC_SEARCH_DISTANCE) {
            printf("\n****** No sync word within %u bytes after the frame at byte %lld ******\n",
                   KTLDEC_SYNC_SEARCH_DISTANCE, pos);
            return KTLDEC_FRAME_ERROR;
        }
    }
    unsigned n = unsigned(end - pos);
    if (is24 && subStream) return KTLDEC_FRAME_ERROR;
    if (is24 ? n > kMaxCore24Bytes : n > KTLDEC_MAX_CORE_BYTES + 8) {
        printf("\n****** Core frame of %u bytes exceeds the largest core frame ******\n", n);
        return KTLDEC_FRAME_ERROR;
    }
    std::vector<unsigned char> bytes(n + 12, 0);
    if (!ReadBytesAt(pos, bytes.data(), n)) return KTLDEC_FRAME_ERROR;
    frame.coreWords.clear();
    if (is24) {
        for (unsigned g = 0; g < n; g += 12) {
            uint32_t s[4], words[3];
            for (unsigned k = 0; k < 4; ++k) s[k] = Create3ByteWord(bytes.data() + g + 3 * k, 0);
            Assemble24BitGroup(s, words);
            frame.coreWords.insert(frame.coreWords.end(), words, words + 3);
        }
    } else {
        for (unsigned i = 0; i < n; i += 4) frame.coreWords.push_back(Create4ByteWord(bytes.data() + i, unsigned(m_nLayout)));
    }
    if (type == KTLDEC_SYNC_CORE14) frame.coreWords = Pack14BitWords(frame.coreWords);
    if (type == KTLDEC_SYNC_CORE16 && frame.coreWords.size() >= 2) {
        // The core occupies FSIZE + 1 bytes, padded to a multiple of 4 when a substream follows.
        const unsigned coreBytes = ((frame.coreWords[1] >> 4) & 0x3FFFu) + 1u;
        if (n < coreBytes || (subStream && n != Round4(coreBytes))) {
            printf("\n****** Core frame at byte %lld: %u bytes found where its header gives %u ******\n",
                   pos, n, coreBytes);
            return KTLDEC_FRAME_ERROR;
        }
        n = std::min(n, Round4(coreBytes));
        frame.coreWords.resize(n / 4);
        end = subStream ? end : pos + n;
    }
    frame.nCoreBytes = n;
    if (frame.coreWords.size() > KTLDEC_MAX_CORE_BYTES / 4) frame.coreWords.resize(KTLDEC_MAX_CORE_BYTES / 4);
    m_Input.KTL_fsetpos(&end);
    return subStream ? ReadSubStreams(end, frame, false) : KTLDEC_FRAME_OK;
}

KTLDecFrameStatus CKTLDecSyncSearch::Synchronize(CKTLDecFrame& frame) {
    long long start = m_Input.Tell();
    for (;;) {
        m_nLayout = 0;
        unsigned char w[4] = {};
        if (m_Input.KTL_fsetpos(&start) != 0 || m_Input.KTL_fread(w + 1, 1, 3) != 3) {
            if (!m_bAnyFrame) printf("\n****** The bit stream is not in KTL format ******\n");
            return KTLDEC_FRAME_END;
        }
        long long p = start;
        unsigned word = 0, type = 0;
        int layout = 0;
        for (;;) {
            w[0] = w[1];
            w[1] = w[2];
            w[2] = w[3];
            if (m_Input.KTL_fread(w + 3, 1, 1) != 1) {
                if (!m_bAnyFrame) printf("\n****** The bit stream is not in KTL format ******\n");
                return KTLDEC_FRAME_END;
            }
            p = m_Input.Tell() - 4;
            layout = m_nLayout;
            const uint32_t window = Create4ByteWord(w, unsigned(layout));
            int next = -1;
            if ((window >> 16) == 0xFE80u && (window & 0xFFu) == 0x7Fu) {
                unsigned char b[4];
                const long long here = p + 4;
                if (ReadBytesAt(here, b, 4)) next = int(Create4ByteWord(b, unsigned(layout)) >> 24);
                m_Input.KTL_fsetpos(&here);
            }
            if (FoundSyncWord(window, next, word, type, layout)) break;
        }
        m_nLayout = layout;
        frame.Clear();
        bool accepted = false;
        if (type == KTLDEC_SYNC_SUBSTREAM) {
            unsigned idx = 0;
            accepted = VerifySubStreamHeader(p, nullptr, &idx) > 0;
            if (accepted) {
                m_nFirstSubIndex = idx;
                m_nType = type;
                accepted = ReadSubStreams(p, frame, true) == KTLDEC_FRAME_OK;
            }
        } else if (CheckCoreHeader(p, type)) {
            m_nType = type;
            long long end = 0;
            accepted = ReadCore(p, type, frame, end) == KTLDEC_FRAME_OK;
        }
        if (accepted) {
            printf("Find sync word: %x\n", word);
            frame.nType = m_nType;
            frame.nLayout = m_nLayout;
            frame.nPos = p;
            m_bAnyFrame = true;
            ++m_nFrames;
            return KTLDEC_FRAME_OK;
        }
        start = p + 1;
    }
}

KTLDecFrameStatus CKTLDecSyncSearch::ReadFrameAt(long long pos, CKTLDecFrame& frame, bool& clean) {
    frame.Clear();
    clean = false;
    // Zero bytes between frames are padding of a raw stream file; anything else is not.
    unsigned char b[4];
    unsigned skipped = 0;
    for (;;) {
        if (m_Input.KTL_fsetpos(&pos) != 0) return KTLDEC_FRAME_END;
        const unsigned got = m_Input.KTL_fread(b, 1, 4);
        if (got == 0 || (got < 4 && std::all_of(b, b + got, [](unsigned char v) { return v == 0; }))) {
            clean = true;
            return KTLDEC_FRAME_END;
        }
        if (got == 4 && b[0] == 0 && b[1] == 0 && b[2] == 0 && b[3] == 0 && skipped < KTLDEC_SYNC_SEARCH_DISTANCE) {
            pos += 4;
            skipped += 4;
            continue;
        }
        break;
    }
    frame.nType = m_nType;
    frame.nLayout = m_nLayout;
    frame.nPos = pos;
    if (m_nType == KTLDEC_SYNC_SUBSTREAM) return ReadSubStreams(pos, frame, true);
    if (!CheckCoreHeader(pos, m_nType)) return KTLDEC_FRAME_ERROR;
    long long end = 0;
    return ReadCore(pos, m_nType, frame, end);
}

KTLDecFrameStatus CKTLDecSyncSearch::NextFrame(CKTLDecFrame& frame, bool streamVerify) {
    if (!m_bInSync) {
        const KTLDecFrameStatus st = Synchronize(frame);
        m_bInSync = st == KTLDEC_FRAME_OK;
        return st;
    }
    const long long pos = m_Input.Tell();
    bool clean = false;
    const KTLDecFrameStatus st = ReadFrameAt(pos, frame, clean);
    if (st == KTLDEC_FRAME_OK) {
        ++m_nFrames;
        return st;
    }
    if (st == KTLDEC_FRAME_END && clean) return st;
    if (streamVerify) {
        printf("\n****** Frame #%u at byte %lld is damaged or incomplete ******\n", m_nFrames + 1, pos);
        return KTLDEC_FRAME_ERROR;
    }
    m_bInSync = false;
    const long long resume = pos + 1;
    m_Input.KTL_fsetpos(&resume);
    const KTLDecFrameStatus again = Synchronize(frame);
    m_bInSync = again == KTLDEC_FRAME_OK;
    return again;
}
