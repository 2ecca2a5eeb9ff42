#include "decoder/frontend/SyncSearch.h"

#include <emmintrin.h>

#include <algorithm>
#include <cstdarg>
#include <cstdint>
#include <cstdio>
#include <cstring>

#include "core/FrameBuffer.h"
#include "decoder/engine/DecReport.h"
#include "decoder/frontend/internal/HDMIFrame.h"
#include "decoder/frontend/internal/IECBurst.h"
#include "streamformat/DecFrameBuffer.h"

namespace {

constexpr unsigned kMinCoreScan = 200; // bytes after the first 8 before a core sync counts
constexpr unsigned kMinCore24Scan = 150;
constexpr size_t kCoreScanChunk = 4096;     // bytes the core scan reads at a time
constexpr unsigned kMaxCore24Bytes = 21840; // 4,095 words as 24-bit samples (12-byte groups)
constexpr unsigned kSubStreamHeaderProbe = 12;
constexpr uint32_t KTL_IEC_BURST_SYNC = 0xF8724E1Fu; // Pa Pb of an IEC 61937 burst preamble

unsigned Round4(unsigned n) {
    return (n + 3u) & ~3u;
}

// Bytes that a core frame of fsize bytes (FSIZE + 1) takes in the stream before any padding:
// 14-bit words carry 14 of its bits in every 16-bit word.
unsigned CoreStoredBytes(unsigned type, unsigned fsize) {
    return type == KTLDEC_SYNC_CORE14 ? 2u * ((8u * fsize + 13u) / 14u) : fsize;
}

// Where the first extension substream after a core frame starts, counted from the core's sync:
// the stored bytes rounded up to a multiple of 4, in 24-bit samples to a multiple of 12 (a
// 4-byte boundary that is also a sample start).
unsigned CorePartBytes(unsigned type, unsigned fsize) {
    const unsigned stored = CoreStoredBytes(type, fsize);
    return type == KTLDEC_SYNC_CORE24 ? (stored + 11u) / 12u * 12u : Round4(stored);
}

// The frame header after a core sync: frame type 1 and 31 deficit samples, or the 14-bit form of
// the same bits.
bool LooksLikeCoreHeader(uint32_t sync, uint32_t next) {
    if (sync == KTL_CORE_SYNC) return (next >> 26) == 63u;
    return sync == KTL_CORE14_SYNC && (next >> 20) == 127u;
}

// The core part's bytes as 32-bit words of contiguous bits: 16-bit words by the layout, 14-bit
// words packed, 24-bit samples (least significant byte first) in 12-byte groups. `bytes` holds n
// bytes followed by at least 12 readable bytes.
// The words are written to out, which holds CoreWordsBound(n, type) words; returns their count.
size_t CoreWordsInto(const unsigned char* bytes, unsigned n, unsigned type, unsigned layout, uint32_t* out);
size_t CoreWordsBound(unsigned n, unsigned type) {
    return type == KTLDEC_SYNC_CORE24 ? 3 * size_t((n + 11) / 12) : (size_t(n) + 3) / 4;
}

} // namespace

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
    case KTL_CORE14_SYNC:
        type = KTLDEC_SYNC_CORE14;
        word = window;
        return true;
    case KTL_CORE_SYNC:
        type = KTLDEC_SYNC_CORE16;
        word = window;
        return true;
    case 0xFE7F0180u:
        type = KTLDEC_SYNC_CORE16;
        word = KTL_CORE_SYNC;
        layout = 1;
        return true;
    case 0xFF1F00E8u:
        type = KTLDEC_SYNC_CORE14;
        word = KTL_CORE14_SYNC;
        layout = 1;
        return true;
    case KTL_EXSS_SYNC:
        type = KTLDEC_SYNC_SUBSTREAM;
        word = window;
        return true;
    case 0x58642520u:
        type = KTLDEC_SYNC_SUBSTREAM;
        word = KTL_EXSS_SYNC;
        layout = 1;
        return true;
    default:
        break;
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
    std::vector<uint32_t> out(words);
    out.resize(size_t(Pack14BitWords(out.data(), int(out.size()))));
    return out;
}

unsigned WarnAliasSyncWords(const std::vector<uint32_t>& words, unsigned type, int64_t following) {
    const bool is14 = type == KTLDEC_SYNC_CORE14;
    const uint32_t sync = is14 ? KTL_CORE14_SYNC : KTL_CORE_SYNC;
    unsigned aliases = 0;
    // A word matches only when its upper half is the sync's upper half (the sync in the word) or
    // its lower half (the sync straddling it and the word before): any other word is passed over.
    const uint32_t upper = sync >> 16, lower = sync & 0xFFFFu;
    // Nearly every frame holds no such word: a pass without branches (over independent words,
    // so the compiler runs it several words at a time) finds that before the word-wise checks.
    // Eight words at a time first (SSE2), the last few one by one: the 16-bit halves are compared
    // with the upper and lower half placed in a word's upper half (a low half compares with 0),
    // and only the upper halves' results count.
    size_t i = 2;
    __m128i hits = _mm_setzero_si128();
    const __m128i vUpper = _mm_set1_epi32(int(upper << 16)), vLower = _mm_set1_epi32(int(lower << 16));
    const auto hitsOf = [&](const uint32_t* at) {
        const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(at));
        return _mm_or_si128(_mm_cmpeq_epi16(v, vUpper), _mm_cmpeq_epi16(v, vLower));
    };
    for (; i + 8 <= words.size(); i += 8)
        hits = _mm_or_si128(hits, _mm_or_si128(hitsOf(words.data() + i), hitsOf(words.data() + i + 4)));
    for (; i + 4 <= words.size(); i += 4)
        hits = _mm_or_si128(hits, hitsOf(words.data() + i));
    hits = _mm_and_si128(hits, _mm_set1_epi32(int(0xFFFF0000u)));
    unsigned candidates = _mm_movemask_epi8(hits) != 0 ? 1u : 0u;
    for (; i < words.size(); ++i) {
        const uint32_t half = words[i] >> 16;
        candidates |= unsigned(half == upper) | unsigned(half == lower);
    }
    if (candidates == 0) return 0;
    for (size_t i = 2; i < words.size(); ++i) {
        const uint32_t half = words[i] >> 16;
        if (half != upper && half != lower) continue;
        const int64_t next = i + 1 < words.size() ? int64_t(words[i + 1]) : following;
        if (words[i] == sync && (!is14 || (next >= 0 && (uint32_t(next) >> 26) == 1u))) {
            decreport::Say("Warning: alias sync word (0x7ffe8001) occurred in left alignment.\n");
            ++aliases;
        }
        const uint32_t straddling = (words[i - 1] << 16) | (words[i] >> 16);
        if (straddling == sync && (!is14 || ((words[i] & 0xFFFFu) >> 10) == 1u)) {
            decreport::Say("Warning: alias sync word (0x7ffe8001) occurred in right alignment.\n");
            ++aliases;
        }
    }
    return aliases;
}

namespace {

// The four bytes at p as a word, the first the least significant.
inline uint32_t LoadLittleEndian(const unsigned char* p) {
    return uint32_t(p[0]) | uint32_t(p[1]) << 8 | uint32_t(p[2]) << 16 | uint32_t(p[3]) << 24;
}

} // namespace

size_t StoredWordsInto(const unsigned char* bytes, size_t count, unsigned layout, uint32_t* out) {
    // Four words at a time (SSE2): the halves of every 32-bit lane swapped, and for the big-endian
    // layout the bytes of every 16-bit half as well, which reverses the lane's four bytes.
    size_t k = 0;
    for (; k + 4 <= count; k += 4) {
        __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(bytes + 4 * k));
        v = _mm_shufflehi_epi16(_mm_shufflelo_epi16(v, 0xB1), 0xB1);
        if (layout == 1) v = _mm_or_si128(_mm_slli_epi16(v, 8), _mm_srli_epi16(v, 8));
        _mm_storeu_si128(reinterpret_cast<__m128i*>(out + k), v);
    }
    return k;
}

namespace {

size_t CoreWordsInto(const unsigned char* bytes, unsigned n, unsigned type, unsigned layout, uint32_t* out) {
    if (type == KTLDEC_SYNC_CORE24) {
        uint32_t* at = out;
        for (unsigned g = 0; g < n; g += 12, at += 3) {
            uint32_t s[4];
            for (unsigned k = 0; k < 4; ++k)
                s[k] = Create3ByteWord(bytes + g + 3 * k, 0);
            Assemble24BitGroup(s, at);
        }
        return CoreWordsBound(n, type);
    }
    // Four bytes at a time, loaded as one little-endian word: the big-endian layout is that word
    // byte-reversed, the other one (16-bit words least significant byte first) its halves swapped.
    const size_t count = CoreWordsBound(n, type);
    const size_t vectored = StoredWordsInto(bytes, count, layout, out);
    if (layout == 1) {
        for (size_t k = vectored; k < count; ++k)
            out[k] = __builtin_bswap32(LoadLittleEndian(bytes + 4 * k));
    } else {
        for (size_t k = vectored; k < count; ++k) {
            const uint32_t v = LoadLittleEndian(bytes + 4 * k);
            out[k] = v << 16 | v >> 16;
        }
    }
    return type == KTLDEC_SYNC_CORE14 ? size_t(Pack14BitWords(out, int(count))) : count;
}

// The first index from j on, before limit, whose byte is a or b; limit when none. Sixteen bytes
// are compared at a time (SSE2: both bytes in every lane, the lanes' hits as a bit mask whose
// lowest set bit is the first match), the last few byte by byte.
size_t FindEitherByte(const unsigned char* p, size_t j, size_t limit, unsigned char a, unsigned char b) {
    const __m128i va = _mm_set1_epi8(static_cast<char>(a));
    const __m128i vb = _mm_set1_epi8(static_cast<char>(b));
    for (; j + 16 <= limit; j += 16) {
        const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p + j));
        const int hits = _mm_movemask_epi8(_mm_or_si128(_mm_cmpeq_epi8(v, va), _mm_cmpeq_epi8(v, vb)));
        if (hits != 0) return j + size_t(__builtin_ctz(unsigned(hits)));
    }
    while (j < limit && p[j] != a && p[j] != b)
        ++j;
    return j;
}

} // namespace

void CKTLDecSyncSearch::Say(const char* format, ...) const {
    if (m_bQuiet) return;
    va_list args;
    va_start(args, format);
    decreport::VSay(decreport::Stream::Out, format, args);
    va_end(args);
}

void CKTLDecFrame::Clear() {
    nType = 0;
    nLayout = 0;
    nPos = 0;
    coreWords.clear();
    nCoreBytes = 0;
    subStreams.clear();
    rawCore.clear();
    bSubStreamLost = false;
    bHDMI = false;
    hdmi = KTLDecHDMIRequest();
}

bool CKTLDecSyncSearch::ReadBytesAt(long long pos, unsigned char* dst, unsigned n) {
    return m_Input.KTL_fsetpos(&pos) == 0 && m_Input.KTL_fread(dst, 1, n) == n;
}

long long CKTLDecSyncSearch::SampleStart(long long pos) const {
    return pos - ((pos - m_nSampleBase) % 3 + 3) % 3;
}

unsigned CKTLDecSyncSearch::ReadContentAt(long long pos, unsigned char* dst, unsigned n) {
    if (m_nType != KTLDEC_SYNC_CORE24) {
        if (m_Input.KTL_fsetpos(&pos) != 0) return 0;
        return m_Input.KTL_fread(dst, 1, n);
    }
    const long long first = SampleStart(pos);
    if (first < 0) return 0;
    const unsigned lead = unsigned(pos - first);
    std::vector<unsigned char> samples((size_t(lead) + n + 2u) / 3u * 3u);
    if (m_Input.KTL_fsetpos(&first) != 0) return 0;
    const unsigned got = m_Input.KTL_fread(samples.data(), 1, unsigned(samples.size())) / 3u * 3u;
    if (got <= lead) return 0;
    for (unsigned i = 0; i < got; i += 3)
        std::swap(samples[i], samples[i + 2]);
    const unsigned count = std::min(n, got - lead);
    std::copy(samples.begin() + lead, samples.begin() + lead + count, dst);
    return count;
}

bool CKTLDecSyncSearch::CheckCoreHeader(long long pos, unsigned type) {
    unsigned char b[8];
    if (type == KTLDEC_SYNC_CORE24) {
        if (!ReadBytesAt(pos, b, 6)) return false;
        const uint32_t s1 = Create3ByteWord(b, 0), s2 = Create3ByteWord(b + 3, 0);
        return ((s1 << 8) | (s2 >> 16)) == KTL_CORE_SYNC && ((s2 >> 10) & 63u) == 63u;
    }
    if (const unsigned char* held = m_Input.ReadInPlaceAt(pos, 8)) return CoreHeaderIn(held, type);
    return ReadBytesAt(pos, b, 8) && CoreHeaderIn(b, type);
}

bool CKTLDecSyncSearch::CoreHeaderIn(const unsigned char* b, unsigned type) const {
    const uint32_t sync = Create4ByteWord(b, unsigned(m_nLayout));
    const uint32_t next = Create4ByteWord(b + 4, unsigned(m_nLayout));
    return sync == (type == KTLDEC_SYNC_CORE16 ? KTL_CORE_SYNC : KTL_CORE14_SYNC) &&
           LooksLikeCoreHeader(sync, next);
}

long CKTLDecSyncSearch::VerifySubStreamHeader(long long pos, CKTLSubStrmHdr* out, unsigned* index) {
    unsigned char probe[kSubStreamHeaderProbe];
    const unsigned got = ReadContentAt(pos, probe, kSubStreamHeaderProbe);
    if (got == 0) return 0;
    const unsigned layout = ContentLayout();
    if (got < 4 || Create4ByteWord(probe, layout) != KTL_EXSS_SYNC) return -1; // padding, not a header
    if (got < kSubStreamHeaderProbe) return -2;
    CKTLDecFrameBuffer reader;
    reader.m_bOwnBuffer = true;
    if (!reader.FillFrameBuffer(probe, kSubStreamHeaderProbe, layout)) return -1;
    reader.ResetReader();
    unsigned headerBytes = 0, idx = 0;
    if (!CKTLSubStrmHdr::ExtractSubStreamFsize(&reader, headerBytes, idx) || headerBytes <= 11) return -1;
    std::vector<unsigned char> header((headerBytes + 1u) & ~1u);
    if (ReadContentAt(pos, header.data(), unsigned(header.size())) != header.size()) return -2;
    CKTLDecFrameBuffer full;
    full.m_bOwnBuffer = true;
    if (!full.FillFrameBuffer(header.data(), unsigned(header.size()), layout)) return -1;
    full.ResetReader();
    CKTLSubStrmHdr unpacked = m_SubHdr[idx];
    if (!unpacked.UnpackSubStreamHeader(&full)) return -1;
    if (!m_bInSync && !unpacked.bStaticFieldsPresent) return -1;
    if (unpacked.nuExtSSFsize < headerBytes) return -1;
    if (layout == 0 && (unpacked.nuExtSSFsize & 1u) != 0) return -1; // not whole 16-bit words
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
            Say("\n****** End of input bit stream ******\n");
            return KTLDEC_FRAME_ERROR;
        }
        if (size <= 0) break;
        if (int(idx) <= last) break; // a repeated or lower index starts the next frame
        if (last < 0 && requireFirst && idx != m_nFirstSubIndex) break;
        if (!unpacked.GetStandAloneFlag()) {
            // A frame without a core takes only stand-alone substreams; after a core, only the
            // first substream may extend the core's own asset.
            if (requireFirst) break;
            if (last >= 0) {
                Say("\n****** Extension not adjacent to core substream ******\n");
                m_bSubStreamConflict = true;
                return KTLDEC_FRAME_ERROR;
            }
        } else if (!requireFirst && idx == 0) {
            // After a core, asset id 0 is the core's own asset: a stand-alone substream 0 cannot
            // carry another asset under that id.
            unsigned id = 1;
            if (unpacked.nuNumAssets > 0 && unpacked.GetAssetIndexID(0, id) && id == 0) {
                Say("\n****** Standalone Extension substream asset ID==0 conflicts w/ core stream *****\n");
                m_bSubStreamConflict = true;
                return KTLDEC_FRAME_ERROR;
            }
        }
        m_SubHdr[idx] = unpacked; // taken: it becomes the state for the next header of this index
        // A header can declare up to a mebibyte: the frame's last byte must be there before its
        // bytes are taken, so that a header in a short or hostile input costs no large copy.
        unsigned char lastByte = 0;
        if (ReadContentAt(pos + size - 1, &lastByte, 1) != 1) {
            Say("\n****** End of input bit stream ******\n");
            return KTLDEC_FRAME_ERROR;
        }
        CKTLDecSubStreamFrame sub;
        sub.nIndex = idx;
        sub.nPos = pos;
        sub.bytes.resize(size_t(size));
        if (ReadContentAt(pos, sub.bytes.data(), unsigned(size)) != unsigned(size)) {
            Say("\n****** End of input bit stream ******\n");
            return KTLDEC_FRAME_ERROR;
        }
        if (ContentLayout() == 0)
            for (size_t i = 0; i + 1 < sub.bytes.size(); i += 2)
                std::swap(sub.bytes[i], sub.bytes[i + 1]);
        frame.subStreams.push_back(std::move(sub));
        pos += size;
        last = int(idx);
    }
    // In 24-bit samples the frame ends with the sample that holds its last content byte.
    if (m_nType == KTLDEC_SYNC_CORE24 && SampleStart(pos) != pos) pos = SampleStart(pos) + 3;
    m_Input.KTL_fsetpos(&pos);
    if (frame.subStreams.empty()) return requireFirst ? KTLDEC_FRAME_ERROR : KTLDEC_FRAME_OK;
    return KTLDEC_FRAME_OK;
}

// Measures the core part from pos (its sync word) to the first extension substream, the next core
// sync or the end of the input, and loads it as 32-bit words.
KTLDecFrameStatus CKTLDecSyncSearch::ReadCore(long long pos, unsigned type, CKTLDecFrame& frame,
                                              long long& end) {
    const bool is24 = type == KTLDEC_SYNC_CORE24;
    const uint32_t sync = type == KTLDEC_SYNC_CORE14 ? KTL_CORE14_SYNC : KTL_CORE_SYNC;
    const unsigned step = is24 ? 3 : 1;
    const unsigned minScan = is24 ? kMinCore24Scan : kMinCoreScan;
    // A sync word at or after the end of the bytes the core's own header gives is the next
    // frame's, however short the core; before that, only past the minimum scan.
    unsigned char head[16 + 12] = {};
    if (m_Input.KTL_fsetpos(&pos) != 0) return KTLDEC_FRAME_ERROR;
    m_Input.KTL_fread(head, 1, 16);
    uint32_t headWords[8] = {};
    CoreWordsInto(head, 16, type, unsigned(m_nLayout), headWords);
    const long long ownEnd = pos + CoreStoredBytes(type, ((headWords[1] >> 4) & 0x3FFFu) + 1u);
    unsigned char w[6] = {};
    long long at = pos + (is24 ? 6 : 8); // after the sync and the first header bits
    if (m_Input.KTL_fsetpos(&at) != 0) return KTLDEC_FRAME_ERROR;
    unsigned c = 0;
    bool subStream = false;
    // The scan looks at every window of 4 bytes that starts from pos + 8 on, up to the one that
    // ends the frame: whether one it passed over held the core sync.
    bool syncPassed = false;
    end = -1;
    // The window holds the last 4 bytes (6 for 24-bit samples) read; `at` is its first byte.
    unsigned have = 0;
    const unsigned windowBytes = is24 ? 6 : 4;
    // The bytes come from the input a chunk at a time instead of `step` bytes per call: `chunk`
    // holds the input's bytes from chunkPos on, `used` of them taken. A chunk that comes back
    // short is not taken as the end: only a read of `step` bytes that fails ends the frame, at
    // the same place and leaving the input where the byte-wise reads left it.
    // The first chunk reaches a little past the end the header gives (where the next frame's
    // sync normally stands), so that a short frame does not copy a whole chunk; the chunks after
    // it are full.
    // The chunk's storage is kept from frame to frame at its full size (so never cleared or
    // filled before the input's bytes come into it); chunkSize of its bytes are the input's.
    if (m_ScanChunk.size() < kCoreScanChunk) m_ScanChunk.resize(kCoreScanChunk);
    unsigned char* const chunk = m_ScanChunk.data();
    size_t chunkSize = 0;
    const long long toOwnEnd = ownEnd - at + 16;
    size_t chunkBytes = size_t(std::clamp<long long>(toOwnEnd, 64, static_cast<long long>(kCoreScanChunk)));
    long long chunkPos = at;
    size_t used = 0;
    const auto nextBytes = [&](unsigned char* b) {
        if (chunkSize - used < step) {
            chunkPos += static_cast<long long>(used);
            const size_t kept = chunkSize - used;
            std::memmove(chunk, chunk + used, kept);
            used = 0;
            long long from = chunkPos + static_cast<long long>(kept);
            const size_t ask = chunkBytes - kept;
            chunkBytes = kCoreScanChunk;
            unsigned got = 0;
            if (m_Input.KTL_fsetpos(&from) == 0) got = m_Input.KTL_fread(chunk + kept, 1, unsigned(ask));
            chunkSize = kept + got;
            if (chunkSize < step) {
                // The last bytes: read as the byte-wise loop read them.
                long long here = chunkPos;
                unsigned char last[3] = {};
                if (m_Input.KTL_fsetpos(&here) != 0 || m_Input.KTL_fread(last, 1, step) != step) return false;
                std::copy(last, last + step, chunk);
                chunkSize = step;
            }
        }
        std::copy(chunk + used, chunk + used + step, b);
        used += step;
        return true;
    };
    // The stream byte that closes a window holding `word` (the window's last byte).
    const auto lastByte = [&](uint32_t word) {
        return static_cast<unsigned char>(m_nLayout == 1 ? word & 0xFFu : (word >> 8) & 0xFFu);
    };
    const unsigned char lastSync = lastByte(sync);
    const unsigned char lastSubStream = lastByte(KTL_EXSS_SYNC);
    for (;;) {
        if (!is24 && have == windowBytes && c < KTLDEC_SYNC_SEARCH_DISTANCE) {
            // A byte that closes neither sync word only slides the window: the run of such bytes
            // in the chunk is passed over at once (never beyond the search distance), the window
            // taking the bytes before the next candidate, as the byte-wise steps would leave it.
            // A byte that closes either sync word's last byte, but whose window holds neither
            // word, only slides the window as well: it is passed over here too.
            const size_t limit = std::min(chunkSize, used + (KTLDEC_SYNC_SEARCH_DISTANCE - c));
            size_t j = used;
            for (;;) {
                j = FindEitherByte(chunk, j, limit, lastSync, lastSubStream);
                if (j == limit || j < 3) break;
                const uint32_t window = Create4ByteWord(chunk + j - 3, unsigned(m_nLayout));
                if (window == sync || window == KTL_EXSS_SYNC) break;
                ++j;
            }
            const size_t skip = j - used;
            if (skip >= windowBytes) {
                std::copy(chunk + (j - windowBytes), chunk + j, w);
                at += static_cast<long long>(skip);
                c += unsigned(skip);
                used = j;
            }
        }
        unsigned char b[3];
        if (!nextBytes(b)) {
            end = at + have; // the input ends: so does the frame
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
        const long long resume = at + have;
        if (is24) {
            // The two samples' content bytes, most significant first: a core sync starts on a
            // sample, a substream sync is looked for at every content byte so that one placed
            // off a sample is seen (and refused) rather than read as core data.
            const unsigned char content[6] = {w[2], w[1], w[0], w[5], w[4], w[3]};
            if (Create4ByteWord(content, 1) == KTL_CORE_SYNC && (c > minScan || at >= ownEnd) &&
                CheckCoreHeader(at, type)) {
                end = at;
                break;
            }
            for (unsigned k = 0; k < 3 && !subStream; ++k)
                if (Create4ByteWord(content + k, 1) == KTL_EXSS_SYNC &&
                    VerifySubStreamHeader(at + k, nullptr, nullptr) > 0) {
                    end = at + k;
                    subStream = true;
                }
            if (subStream) break;
        } else {
            const uint32_t window = Create4ByteWord(w, unsigned(m_nLayout));
            if (window == sync) {
                if ((c > minScan || at >= ownEnd) && CheckCoreHeader(at, type)) {
                    end = at;
                    break;
                }
                syncPassed = true;
            }
            if (window == KTL_EXSS_SYNC && VerifySubStreamHeader(at, nullptr, nullptr) > 0) {
                end = at;
                subStream = true;
                break;
            }
        }
        if (c > KTLDEC_SYNC_SEARCH_DISTANCE) {
            m_Input.KTL_fsetpos(&resume);
            Say("\n****** No sync word within %u bytes after the frame at byte %lld ******\n",
                KTLDEC_SYNC_SEARCH_DISTANCE, pos);
            return KTLDEC_FRAME_ERROR;
        }
    }
    unsigned n = unsigned(end - pos);
    const unsigned largest = is24 ? kMaxCore24Bytes : CorePartBytes(type, KTLDEC_MAX_CORE_BYTES) + 8;
    if (n > largest) {
        Say("\n****** Core frame of %u bytes exceeds the largest core frame ******\n", n);
        return KTLDEC_FRAME_ERROR;
    }
    // The frame's bytes and words go to buffers kept from frame to frame (and to the frame's own
    // words, cleared with their storage kept), not to new allocations per frame.
    // The 12 bytes after the frame's are zero; the frame's own are all read over.
    std::vector<unsigned char>& bytes = m_FrameBytes;
    // In 16-bit words, where the input's block holds the frame, its words are converted from the
    // block (the last partial word from a copy of its bytes followed by zeros), not from a copy
    // of the frame; the input stands after the frame as after the read of it.
    const unsigned char* held = is24 || m_bKeepRawFrames ? nullptr : m_Input.ReadInPlaceAt(pos, n);
    if (held != nullptr) {
        std::vector<uint32_t>& stored = frame.coreWords;
        stored.resize(CoreWordsBound(n, KTLDEC_SYNC_CORE16));
        const unsigned whole = n / 4u;
        CoreWordsInto(held, 4u * whole, KTLDEC_SYNC_CORE16, unsigned(m_nLayout), stored.data());
        if (n % 4u != 0) {
            unsigned char last[4] = {};
            std::copy(held + 4u * whole, held + n, last);
            CoreWordsInto(last, 4, KTLDEC_SYNC_CORE16, unsigned(m_nLayout), stored.data() + whole);
        }
    } else {
        bytes.resize(n + 12);
        std::fill(bytes.begin() + n, bytes.end(), 0);
        if (!ReadBytesAt(pos, bytes.data(), n)) return KTLDEC_FRAME_ERROR;
    }
    if (is24) {
        frame.coreWords.assign(CoreWordsBound(n, type), 0);
        frame.coreWords.resize(
            CoreWordsInto(bytes.data(), n, type, unsigned(m_nLayout), frame.coreWords.data()));
    } else {
        // The 16-bit words as stored, straight into the frame's words; a 14-bit core is packed
        // there after the alias check.
        std::vector<uint32_t>& stored = frame.coreWords;
        if (held == nullptr) {
            stored.resize(CoreWordsBound(n, KTLDEC_SYNC_CORE16));
            CoreWordsInto(bytes.data(), n, KTLDEC_SYNC_CORE16, unsigned(m_nLayout), stored.data());
        }
        if (m_bInSync) {
            // Frames read in sync warn of core data that imitates the sync; the word after the
            // core part is read ahead for the 14-bit check.
            unsigned char after[4];
            const int64_t following =
                ReadBytesAt(pos + n, after, 4) ? int64_t(Create4ByteWord(after, unsigned(m_nLayout))) : -1;
            // An alias is a window of 4 bytes holding the sync from word 2 on: in a frame of
            // whole words, all of them but the one across words 1 and 2 are windows the scan
            // looked at, so without a sync passed over there the words need no further look.
            const bool mayAlias = syncPassed || n % 4u != 0 || stored.size() < 3 ||
                                  ((stored[1] << 16) | (stored[2] >> 16)) == sync;
            if (!m_bQuiet && mayAlias) WarnAliasSyncWords(stored, type, following);
        }
        if (type == KTLDEC_SYNC_CORE14)
            frame.coreWords.resize(
                size_t(Pack14BitWords(frame.coreWords.data(), int(frame.coreWords.size()))));
    }
    if (frame.coreWords.size() < 2) return KTLDEC_FRAME_ERROR;
    // The core holds FSIZE + 1 bytes; a substream follows at their padded end, anything after a
    // core without substreams up to the next frame is padding.
    const unsigned coreBytes = ((frame.coreWords[1] >> 4) & 0x3FFFu) + 1u;
    const unsigned part = CorePartBytes(type, coreBytes);
    m_bCoreMisplaced = n < CoreStoredBytes(type, coreBytes) || (subStream && n != part);
    if (m_bCoreMisplaced) {
        Say("\n****** Core frame at byte %lld: %u bytes found where its header gives %u ******\n", pos, n,
            coreBytes);
        return KTLDEC_FRAME_ERROR;
    }
    n = std::min(n, part);
    if (m_bKeepRawFrames)
        frame.rawCore.assign(bytes.begin(), bytes.begin() + std::min(n, KTLDEC_MAX_CORE_BYTES));
    frame.coreWords.resize(std::min<size_t>(frame.coreWords.size(), (coreBytes + 3u) / 4u));
    if (!subStream) end = pos + n;
    frame.nCoreBytes = n;
    m_Input.KTL_fsetpos(&end);
    return subStream ? ReadSubStreams(end, frame, false) : KTLDEC_FRAME_OK;
}

bool CKTLDecSyncSearch::ExtractExtSubStreamPadDistance(long long pos, unsigned maxDist, uint32_t& distance) {
    const long long restore = m_Input.Tell();
    unsigned first = 0;
    const long size = VerifySubStreamHeader(pos, nullptr, &first);
    bool ok = size > 0;
    long long at = pos + size;
    int last = int(first);
    unsigned padding = 0; // bytes passed that belong to no substream
    while (ok) {
        unsigned char b[8] = {};
        const unsigned got = ReadContentAt(at, b, 8);
        if (got < 4) {
            Say("\n****** End of input bit stream ******\n");
            at = pos; // the end of the input ends the measurement: no next frame to measure to
            break;
        }
        const uint32_t word = Create4ByteWord(b, ContentLayout());
        if (LooksLikeCoreHeader(word, Create4ByteWord(b + 4, ContentLayout()))) {
            ok = false; // a core follows: not a stream of padded substream frames
            break;
        }
        if (word == KTL_EXSS_SYNC) {
            unsigned idx = 0;
            const long next = VerifySubStreamHeader(at, nullptr, &idx);
            if (next > 0 && int(idx) <= last) break; // the next frame starts here
            if (next > 0) {
                at += next;
                last = int(idx);
                continue;
            }
        }
        // A byte at a time: a frame whose size is not a multiple of 4 must not hide the next one.
        ++at;
        if (++padding > maxDist + 4u) {
            Say("\n****** Next sync in Padded stream exceeds max search distance ******\n");
            ok = false;
        }
    }
    if (ok) distance = uint32_t(at - pos);
    m_Input.KTL_fsetpos(&restore);
    return ok;
}

bool CKTLDecSyncSearch::SyncExtSubStreamFrame(long long pos, unsigned maxDist) {
    const long long restore = m_Input.Tell();
    unsigned first = 0;
    const long size = VerifySubStreamHeader(pos, nullptr, &first);
    const long long start = pos + size;
    long long at = start;
    int last = int(first);
    int verdict = size > 0 ? -1 : 0; // -1 undecided, 0 false, 1 true
    while (verdict < 0) {
        unsigned char b[8] = {};
        const unsigned got = ReadContentAt(at, b, 8);
        if (got < 4 || at - start > static_cast<long long>(maxDist) + 4) {
            verdict = 1; // the end of the input or of the distance: nothing speaks against it
            break;
        }
        const uint32_t word = Create4ByteWord(b, ContentLayout());
        if (LooksLikeCoreHeader(word, Create4ByteWord(b + 4, ContentLayout()))) {
            verdict = 0;
        } else if (word == KTL_EXSS_SYNC) {
            unsigned idx = 0;
            CKTLSubStrmHdr hdr;
            const long next = VerifySubStreamHeader(at, &hdr, &idx);
            if (next == -2)
                verdict = 1; // the input ends inside it
            else if (next <= 0 || idx < first || !hdr.GetStandAloneFlag())
                verdict = 0;
            else if (idx == first)
                verdict = 1;
            else if (int(idx) > last) {
                at += next;
                last = int(idx);
            } else {
                verdict = 0; // an index between the first and the last seen: out of order
            }
        } else {
            ++at; // a byte at a time, as in the measurement above
        }
    }
    m_Input.KTL_fsetpos(&restore);
    return verdict == 1;
}

bool CKTLDecSyncSearch::MeasurePadding(long long p, const CKTLDecFrame& frame) {
    m_nPadDistance = 0;
    if (!SyncExtSubStreamFrame(p, KTLDEC_SYNC_SEARCH_DISTANCE)) return false;
    if (!m_Input.IsRawFile()) return true;
    uint32_t distance = 0;
    if (!ExtractExtSubStreamPadDistance(p, KTLDEC_SYNC_SEARCH_DISTANCE, distance)) return false;
    uint64_t bytes = 0;
    for (const CKTLDecSubStreamFrame& sub : frame.subStreams)
        bytes += sub.bytes.size();
    if (distance <= bytes) return true;
    // Padding is zero bytes; anything else between two frames is damage, left to the frame
    // reading (an error when verifying, else a new search).
    std::vector<unsigned char> pad(distance - bytes);
    const bool zero = ReadContentAt(p + int64_t(bytes), pad.data(), unsigned(pad.size())) == pad.size() &&
                      std::all_of(pad.begin(), pad.end(), [](unsigned char v) { return v == 0; });
    if (zero) m_nPadDistance = distance;
    const long long next = p + (zero ? int64_t(distance) : int64_t(bytes));
    m_Input.KTL_fsetpos(&next);
    return true;
}

KTLDecFrameStatus CKTLDecSyncSearch::Synchronize(CKTLDecFrame& frame) {
    long long start = m_Input.Tell();
    for (;;) {
        m_nLayout = 0;
        unsigned char w[4] = {};
        if (m_Input.KTL_fsetpos(&start) != 0 || m_Input.KTL_fread(w + 1, 1, 3) != 3) {
            if (!m_bAnyFrame) Say("\n****** The bit stream is not in KTL format ******\n");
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
                if (!m_bAnyFrame) Say("\n****** The bit stream is not in KTL format ******\n");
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
        m_nType = type;
        m_nSampleBase = p % 3;
        // A failed frame start resumes the search after its sync word, even when an HDMI
        // preamble moved the frame's position ahead of it.
        const long long syncPos = p;
        frame.Clear();
        bool accepted = false;
        bool damaged = false; // a sync word whose own header fails its check, or a frame cut short
        const bool hdmi = Check4HDMISyncWord(word, type, layout, p);
        if (hdmi) {
            m_bHDMI = true;
            if (type == KTLDEC_SYNC_SUBSTREAM) {
                unsigned idx = 0;
                if (VerifySubStreamHeader(p + 20, nullptr, &idx) > 0) m_nFirstSubIndex = idx;
            }
            damaged = SyncHDMIFrame(p, KTLDEC_SYNC_SEARCH_DISTANCE, frame) != KTLDEC_FRAME_OK;
            accepted = !damaged;
            if (!accepted) m_bHDMI = false;
        } else if (type == KTLDEC_SYNC_SUBSTREAM) {
            unsigned idx = 0;
            CKTLSubStrmHdr first;
            accepted = VerifySubStreamHeader(p, &first, &idx) > 0;
            damaged = !accepted;
            // A substream that is not stand-alone extends a core: it is the part of a core cut
            // away before the stream's start, not a frame start, and is passed over.
            if (accepted && !first.GetStandAloneFlag()) accepted = false;
            if (accepted) {
                m_nFirstSubIndex = idx;
                damaged = ReadSubStreams(p, frame, true) != KTLDEC_FRAME_OK;
                accepted = !damaged && MeasurePadding(p, frame);
            }
        } else if (!CheckCoreHeader(p, type)) {
            damaged = true;
        } else {
            m_nPadDistance = 0;
            long long end = 0;
            m_bCoreMisplaced = false;
            m_bSubStreamConflict = false;
            accepted = ReadCore(p, type, frame, end) == KTLDEC_FRAME_OK;
            m_bCoresCarrySubStreams = accepted && !frame.subStreams.empty();
            // Verifying, a core that is cut short by the next frame, whose substream is not
            // where its header places it, or whose substreams conflict with it (a stand-alone
            // asset under the core's id, an extension not adjacent to it), fails the stream:
            // passing over it would hide a damaged frame, or take the substreams alone for the
            // stream.
            if (!accepted && m_bVerify && (m_bCoreMisplaced || m_bSubStreamConflict))
                return KTLDEC_FRAME_ERROR;
        }
        // Verifying, the stream must not lose a frame to the search: a frame start that fails
        // its own header check, or whose substreams cannot be read, fails it. (A whole substream
        // frame that a core follows is the part of a core cut away before the stream's start,
        // and is passed over.)
        if (damaged && m_bVerify) {
            Say("\n****** Frame at byte %lld fails its header check or is incomplete ******\n", p);
            return KTLDEC_FRAME_ERROR;
        }
        if (accepted) {
            Say("Find sync word: %x\n", word);
            frame.nType = m_nType;
            frame.nLayout = m_nLayout;
            frame.nPos = p;
            frame.bHDMI = hdmi;
            m_bAnyFrame = true;
            ++m_nFrames;
            if (!m_bFirstFrameDone) NoteFirstFrame(frame);
            return KTLDEC_FRAME_OK;
        }
        start = syncPos + 1;
    }
}

KTLDecFrameStatus CKTLDecSyncSearch::ReadFrameAt(long long pos, CKTLDecFrame& frame, bool& clean) {
    frame.Clear();
    clean = false;
    // Zero bytes between frames are padding of a raw stream file (a zero sample at a time in
    // 24-bit samples, else a 32-bit word); anything else is not.
    const unsigned unit = m_nType == KTLDEC_SYNC_CORE24 ? 3 : 4;
    unsigned char b[4];
    unsigned skipped = 0;
    // A core stream in 16-bit words: where the input's block holds the 8 bytes at pos, the three
    // looks at them below (padding, burst preamble, the frame header) read them once, in place,
    // and leave the input where the last of those reads left it.
    const bool inPlace = !m_bHDMI && (m_nType == KTLDEC_SYNC_CORE16 || m_nType == KTLDEC_SYNC_CORE14);
    int header = -1; // the frame header's check when made in place: 1 passed, 0 failed
    for (;;) {
        if (inPlace) {
            if (const unsigned char* p = m_Input.ReadInPlaceAt(pos, 8)) {
                if ((p[0] | p[1] | p[2] | p[3]) == 0 && skipped < KTLDEC_SYNC_SEARCH_DISTANCE) {
                    pos += 4;
                    skipped += 4;
                    continue;
                }
                if (Create4ByteWord(p, unsigned(m_nLayout)) == KTL_IEC_BURST_SYNC &&
                    skipped < KTLDEC_SYNC_SEARCH_DISTANCE) {
                    pos += kIECPreambleBytes;
                    skipped += kIECPreambleBytes;
                    continue;
                }
                header = CoreHeaderIn(p, m_nType) ? 1 : 0;
                break;
            }
        }
        if (m_Input.KTL_fsetpos(&pos) != 0) return KTLDEC_FRAME_END;
        const unsigned got = m_Input.KTL_fread(b, 1, unit);
        const bool zero = std::all_of(b, b + got, [](unsigned char v) { return v == 0; });
        if (got == 0 || (got < unit && zero)) {
            clean = true;
            return KTLDEC_FRAME_END;
        }
        if (got == unit && zero && skipped < KTLDEC_SYNC_SEARCH_DISTANCE) {
            pos += unit;
            skipped += unit;
            continue;
        }
        // An S/PDIF stream file puts each frame in a burst behind its 8-byte burst preamble:
        // the preamble is passed over like the padding before it. (An HDMI capture's frames
        // start with the same words, which belong to the frame.)
        if (!m_bHDMI && IsBurstPreambleAt(pos) && skipped < KTLDEC_SYNC_SEARCH_DISTANCE) {
            pos += kIECPreambleBytes;
            skipped += kIECPreambleBytes;
            continue;
        }
        break;
    }
    frame.nType = m_nType;
    frame.nLayout = m_nLayout;
    frame.nPos = pos;
    if (m_bHDMI) return ExtractSyncHDMIFrame(pos, frame);
    if (m_nType == KTLDEC_SYNC_SUBSTREAM) {
        const KTLDecFrameStatus st = ReadSubStreams(pos, frame, true);
        if (st != KTLDEC_FRAME_OK || m_nPadDistance == 0) return st;
        // A padded raw stream file: the next frame starts the measured distance after this one.
        uint64_t bytes = 0;
        for (const CKTLDecSubStreamFrame& sub : frame.subStreams)
            bytes += sub.bytes.size();
        if (bytes > m_nPadDistance) {
            Say("\n****** Frame at byte %lld: %llu bytes of substreams exceed the frame distance %u ******\n",
                pos, static_cast<unsigned long long>(bytes), m_nPadDistance);
            return KTLDEC_FRAME_ERROR;
        }
        // When the input ends inside the padding, what follows the substreams is read as it is
        // (zero bytes end the stream cleanly, anything else is not a frame), from a file as from
        // memory: a failed seek must not leave the position at the end of the input.
        const long long next = pos + m_nPadDistance;
        if (m_Input.KTL_fsetpos(&next) != 0) {
            const long long end = pos + static_cast<long long>(bytes);
            m_Input.KTL_fsetpos(&end);
        }
        return st;
    }
    if (header >= 0 ? header == 0 : !CheckCoreHeader(pos, m_nType)) return KTLDEC_FRAME_ERROR;
    long long end = 0;
    const KTLDecFrameStatus st = ReadCore(pos, m_nType, frame, end);
    return st == KTLDEC_FRAME_OK ? CheckSubStreamKept(frame) : st;
}

bool CKTLDecSyncSearch::IsBurstPreambleAt(long long pos) {
    if (m_nType == KTLDEC_SYNC_CORE24) return false;
    unsigned char b[kIECPreambleBytes];
    // Its first two 16-bit words, F872 4E1F, in the file's word order.
    return ReadBytesAt(pos, b, kIECPreambleBytes) &&
           Create4ByteWord(b, unsigned(m_nLayout)) == KTL_IEC_BURST_SYNC;
}

void CKTLDecSyncSearch::NoteFirstFrame(const CKTLDecFrame& frame) {
    m_bFirstFrameDone = true;
    m_bHasSubStream = !frame.subStreams.empty();
    m_nFirstFramePos = frame.nPos;
    m_nFirstFrameBytes = uint32_t(std::max<long long>(m_Input.Tell() - frame.nPos, 0));
    if (m_Input.IsContainer()) return;
    if (m_Input.IsRawFile()) {
        m_nFrameSize = m_nPadDistance != 0 ? m_nPadDistance : uint32_t(m_Input.Tell() - frame.nPos);
        return;
    }
    m_nFrameSize = frame.nCoreBytes + (m_bHasSubStream ? uint32_t(frame.subStreams[0].bytes.size()) : 0u);
}

KTLDecFrameStatus CKTLDecSyncSearch::CheckSubStreamKept(CKTLDecFrame& frame) {
    if (!frame.subStreams.empty()) m_bCoresCarrySubStreams = true;
    if (!m_bCoresCarrySubStreams || !frame.subStreams.empty()) return KTLDEC_FRAME_OK;
    if (m_bVerify) {
        Say("\n****** Core frame at byte %lld: its extension substream is missing or damaged ******\n",
            static_cast<long long>(frame.nPos));
        return KTLDEC_FRAME_ERROR;
    }
    // Marked once: until a frame brings substreams again, core-only frames are what the stream
    // carries.
    frame.bSubStreamLost = true;
    m_bCoresCarrySubStreams = false;
    return KTLDEC_FRAME_OK;
}

void CKTLDecSyncSearch::Reset() {
    m_bInSync = false;
    m_bHDMI = false;
    m_nHDMIDistance = 0;
    m_bVerify = false;
    m_bCoreMisplaced = false;
    m_bSubStreamConflict = false;
    m_bAnyFrame = false;
    m_bKeepRawFrames = false;
    m_bCoresCarrySubStreams = false;
    m_bFirstFrameDone = false;
    m_bHasSubStream = false;
    m_nFrameSize = 0;
    m_nFirstFrameBytes = 0;
    m_nFrameDistance = 0;
    m_nType = 0;
    m_nLayout = 0;
    m_nFirstSubIndex = 0;
    m_nFrames = 0;
    m_nSampleBase = 0;
    m_nPadDistance = 0;
    m_nFirstFramePos = -1;
    m_nLastFramePos = -1;
    m_nAfterLastFrame = -1;
    m_bVariableFrameSize = false;
    m_nLostFrames = 0;
    for (CKTLSubStrmHdr& h : m_SubHdr)
        h = CKTLSubStrmHdr();
}

void CKTLDecSyncSearch::NoteFrameInSequence(const CKTLDecFrame& frame) {
    // The first two frames in sequence give the frames' distance; any other distance later
    // makes the frames' size vary.
    if (m_nLastFramePos >= 0 && m_nFrameDistance == 0 && frame.nPos > m_nLastFramePos)
        m_nFrameDistance = uint32_t(std::min<long long>(frame.nPos - m_nLastFramePos, 0xFFFFFFFFll));
    if (m_nLastFramePos >= 0 && frame.nPos - m_nLastFramePos != static_cast<long long>(SequenceSize()))
        m_bVariableFrameSize = true;
    m_nLastFramePos = frame.nPos;
    m_nAfterLastFrame = m_Input.Tell();
}

uint32_t CKTLDecSyncSearch::SequenceSize() const {
    if (m_nPadDistance != 0) return m_nPadDistance;
    return m_nFrameDistance != 0 ? m_nFrameDistance : m_nFirstFrameBytes;
}

void CKTLDecSyncSearch::CountLostFrames(const CKTLDecFrame& frame, long long expected) {
    if (m_nLastFramePos < 0 || frame.nPos <= expected) return;
    // A container whose navigation table places every frame: the frames between the last one
    // and the found one are lost, whatever bytes stand between them.
    unsigned last = 0, found = 0;
    if (m_Input.NavFrameAt(m_nLastFramePos, last) && m_Input.NavFrameAt(frame.nPos, found)) {
        if (found > last + 1) m_nLostFrames = found - last - 1;
        return;
    }
    // Frames of one constant size: the found frame a whole number of frames after the last one
    // means the frames between are lost; any other distance is stray bytes between frames,
    // passed over without a frame lost.
    const long long size = static_cast<long long>(SequenceSize());
    if (size <= 0 || m_bVariableFrameSize) return;
    const long long apart = frame.nPos - m_nLastFramePos;
    if (apart % size == 0 && apart / size > 1)
        m_nLostFrames = static_cast<unsigned>(std::min<long long>(apart / size - 1, 0xFFFFFFFFll));
}

void CKTLDecSyncSearch::CountLostAtStart(const CKTLDecFrame& frame, long long from) {
    if (m_bHDMI || frame.nPos <= from) return;
    unsigned found = 0;
    if (m_Input.NavFrameAt(frame.nPos, found)) {
        if (found > 1) m_nLostFrames = found - 1;
        return;
    }
    // A whole number of frames' worth of bytes before the first frame found: that many frames
    // are lost; fewer bytes, or a count that is not whole frames, are no frames (a stream cut
    // in the middle of a frame, or stray bytes).
    const long long size = static_cast<long long>(SequenceSize());
    const long long gap = frame.nPos - from;
    if (size > 0 && gap % size == 0)
        m_nLostFrames = static_cast<unsigned>(std::min<long long>(gap / size, 0xFFFFFFFFll));
}

KTLDecFrameStatus CKTLDecSyncSearch::FailLostFrame(long long pos) {
    Say("\n****** Frame #%u at byte %lld is damaged or incomplete ******\n", m_nFrames, pos);
    m_nLostFrames = 0;
    return KTLDEC_FRAME_ERROR;
}

KTLDecFrameStatus CKTLDecSyncSearch::NextFrame(CKTLDecFrame& frame, bool streamVerify) {
    m_bVerify = streamVerify;
    m_nLostFrames = 0;
    if (!m_bInSync) {
        const long long from = m_Input.Tell();
        const bool first = m_nFrames == 0;
        const KTLDecFrameStatus st = Synchronize(frame);
        m_bInSync = st == KTLDEC_FRAME_OK;
        // A search that was asked for starts a new sequence: nothing is counted lost, but for
        // whole frames before the stream's first frame found.
        m_nLastFramePos = -1;
        if (m_bInSync && first) {
            CountLostAtStart(frame, from);
            if (m_nLostFrames > 0 && streamVerify) {
                Say("\n****** Frame #1 at byte %lld is damaged: the first frame found is frame #%u ******\n",
                    from, m_nLostFrames + 1);
                m_nLostFrames = 0;
                m_bInSync = false;
                return KTLDEC_FRAME_ERROR;
            }
        }
        if (m_bInSync) NoteFrameInSequence(frame);
        return st;
    }
    const long long pos = m_Input.Tell();
    // The input was moved since the last frame (a seek): the next frame starts a new sequence.
    if (pos != m_nAfterLastFrame) m_nLastFramePos = -1;
    bool clean = false;
    const KTLDecFrameStatus st = ReadFrameAt(pos, frame, clean);
    if (st == KTLDEC_FRAME_OK) {
        ++m_nFrames;
        // Zero bytes passed over where frames stood (a frame zeroed whole) are lost frames.
        if (frame.nPos != pos) {
            CountLostFrames(frame, pos);
            if (m_nLostFrames > 0 && streamVerify) return FailLostFrame(pos);
            if (m_nLostFrames > 0) m_nLastFramePos = -1;
        }
        NoteFrameInSequence(frame);
        return st;
    }
    if (st == KTLDEC_FRAME_END && clean) return st;
    if (streamVerify) {
        Say("\n****** Frame #%u at byte %lld is damaged or incomplete ******\n", m_nFrames + 1, pos);
        return KTLDEC_FRAME_ERROR;
    }
    m_bInSync = false;
    const long long resume = pos + 1;
    m_Input.KTL_fsetpos(&resume);
    const KTLDecFrameStatus again = Synchronize(frame);
    m_bInSync = again == KTLDEC_FRAME_OK;
    if (!m_bInSync) return again;
    CountLostFrames(frame, pos);
    // The found frame goes on the sequence; its distance from the last one is not a frame's.
    m_nLastFramePos = -1;
    NoteFrameInSequence(frame);
    return again;
}
