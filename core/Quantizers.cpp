#include "core/internal/Quantizers.h"

#include <algorithm>
#include <cctype>
#include <cmath>
#include <cstdio>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <map>
#include <mutex>

#include "core/CoreReport.h"
#include "streamformat/DecFrameBuffer.h"

namespace {

unsigned ReadBits(CFrameBuffer& r, int n) {
    return r.ExtractBits(n);
}
unsigned ReadBits(CKTLDecFrameBuffer* r, int n) {
    return r != nullptr ? r->ExtractBits(n) : 0u;
}

} // namespace

// ---- CLinearQ ----

CLinearQ::CLinearQ(int bits, int levels) {
    *this = bits;
    if (levels > 0 && levels < m_nLevels) m_nLevels = levels;
}

CLinearQ& CLinearQ::operator=(int bits) {
    m_nBits = bits;
    m_nLevels = bits > 0 && bits < 31 ? 1 << bits : 0;
    m_nSignBit = bits > 0 && bits < 31 ? 1 << (bits - 1) : 0;
    m_nSignMask = ~(m_nLevels - 1);
    m_nDeltaMode = 0;
    m_nDeltaSum = 0;
    return *this;
}

int CLinearQ::Accumulate(int x) {
    // Wrap-around on a hostile run of deltas instead of an overflow.
    m_nDeltaSum = int(unsigned(m_nDeltaSum) + unsigned(x));
    return m_nDeltaSum;
}

template <typename Reader> bool CLinearQ::Read(Reader& reader, int& v) {
    const int code = int(ReadBits(reader, m_nBits));
    if (code < 0 || code >= m_nLevels) {
        v = 0;
        corereport::Say("ERROR: CLinear look-up failure --- code=%d\n", code);
        return false;
    }
    v = m_nDeltaMode > 0 ? Accumulate(code) : code;
    return true;
}

bool CLinearQ::InverseQ(CFrameBuffer& reader, int& v) {
    return Read(reader, v);
}
bool CLinearQ::InverseQ(CKTLDecFrameBuffer* reader, int& v) {
    return Read(reader, v);
}

int CLinearQ::InverseQRun(CFrameBuffer& reader, int* v, int n) {
    if (PlainFields()) {
        // Every b-bit code is accepted: the run is n plain reads.
        reader.ExtractBitsRun(n, m_nBits, v);
        return n;
    }
    for (int i = 0; i < n; ++i)
        if (!Read(reader, v[i])) return i;
    return n;
}

// ---- CHuffmanQ ----

CHuffmanQ::CHuffmanQ(const char* path) : CHuffmanQ() {
    ReadQTable(path);
    m_nDeltaMode = 0;
}

void CHuffmanQ::InitQTable(const int* triples, int n) {
    if (triples == nullptr) {
        corereport::Say("ERROR: Invalid Quantizer");
        corereport::Fail("DecoderConfigError");
    }
    m_Values.assign(size_t(n > 0 ? n : 0), 0);
    m_Lengths.assign(m_Values.size(), 0);
    m_Codes.assign(m_Values.size(), 0);
    m_nMaxLength = 0;
    for (int i = 0; i < n; ++i) {
        m_Values[i] = triples[3 * i];
        m_Lengths[i] = triples[3 * i + 1];
        m_Codes[i] = triples[3 * i + 2];
        if (m_Lengths[i] > m_nMaxLength) m_nMaxLength = m_Lengths[i];
    }
    m_nLevels = n;
    InstallLookupTables();
}

struct CHuffmanQ::BookSlot {
    std::once_flag made;
    LookupTables tables;
};

void CHuffmanQ::InstallLookupTables() {
    // Every decoder sets up the same few dozen books: each is registered once per process, keyed
    // by its entries, and its tables are made when a quantiser first reads with it, so that a
    // process builds (and touches the memory of) only the books its streams use. The register
    // and its slots are never freed: quantisers may still point at them while statics go. The
    // running delta sum stays with each quantiser.
    static std::mutex registering;
    static auto* books = new std::map<std::vector<int>, BookSlot>;
    std::vector<int> key;
    key.reserve(3 * m_Values.size());
    for (size_t i = 0; i < m_Values.size(); ++i)
        key.insert(key.end(), {m_Values[i], m_Lengths[i], m_Codes[i]});
    {
        const std::lock_guard<std::mutex> lock(registering);
        m_pPendingBook = &(*books)[std::move(key)];
    }
    m_nPrefixBits = 0;
    m_pPrefix = nullptr;
    m_pSecond = nullptr;
    m_pRuns = nullptr;
    m_pRunValues = nullptr;
}

void CHuffmanQ::UseBookTables() const {
    BookSlot& slot = *m_pPendingBook;
    // The slot's entries are this quantiser's (they are its key); the first caller of any thread
    // makes the tables, the others wait for them, and all see them whole afterwards.
    std::call_once(slot.made, [&] { BuildPrefixTable(slot.tables); });
    const LookupTables& t = slot.tables;
    m_nPrefixBits = t.prefixBits;
    m_pPrefix = m_nPrefixBits > 0 ? t.prefix.data() : nullptr;
    m_pSecond = t.second.data();
    m_pRuns = t.runs.empty() ? nullptr : t.runs.data();
    m_pRunValues = t.runValues.data();
    m_pPendingBook = nullptr;
}

void CHuffmanQ::BuildPrefixTable(LookupTables& t) const {
    t.prefixBits = std::min(m_nMaxLength, kMaxPrefixBits);
    if (t.prefixBits <= 0 || m_Values.size() > 32767) {
        t.prefixBits = 0;
        return;
    }
    const int k = t.prefixBits;
    t.prefix.resize(size_t(1) << k);
    if (!FillPrefixTable(t)) {
        // Runs the bit-by-bit search on every prefix, so that a table read through the prefix
        // finds exactly what the search finds, whatever the order of its entries.
        for (int p = 0; p < int(t.prefix.size()); ++p) {
            PrefixEntry e{0, 0, 0, 0};
            int word = 0;
            int pos = 0;
            for (int length = 1; length <= k; ++length) {
                word = (word << 1) | ((p >> (k - length)) & 1);
                int value = 0;
                if (Lookup(pos, length, word, value)) {
                    e.value = value;
                    e.length = int8_t(length);
                    break;
                }
            }
            if (e.length == 0) e.pos = int16_t(pos);
            t.prefix[size_t(p)] = e;
        }
    }
    BuildSecondLevel(t);
    BuildRuns(t);
}

bool CHuffmanQ::FillPrefixTable(LookupTables& t) const {
    // With the lengths in order, the search at each length compares the codes of that length
    // from the first on, and stops at the first length with a match: a prefix takes the first
    // entry of the shortest length whose code it starts with. Filling the codes' ranges from the
    // last entry to the first leaves exactly that entry in each. A prefix without a code is left
    // by the search at the first entry longer than the prefix.
    const size_t n = m_Values.size();
    for (size_t i = 0; i < n; ++i)
        if (m_Lengths[i] < 1 || (i > 0 && m_Lengths[i] < m_Lengths[i - 1])) return false;
    const int k = t.prefixBits;
    size_t longer = 0;
    while (longer < n && m_Lengths[longer] <= k)
        ++longer;
    std::fill(t.prefix.begin(), t.prefix.end(), PrefixEntry{0, 0, 0, int16_t(longer)});
    for (size_t i = longer; i-- > 0;) {
        const int length = m_Lengths[i];
        const int code = m_Codes[i];
        if (code < 0 || code >= (1 << length)) continue; // no word of its length equals it
        const size_t first = size_t(code) << (k - length);
        const size_t end = size_t(code + 1) << (k - length);
        std::fill(t.prefix.begin() + ptrdiff_t(first), t.prefix.begin() + ptrdiff_t(end),
                  PrefixEntry{int32_t(m_Values[i]), int8_t(length), 0, 0});
    }
    return true;
}

void CHuffmanQ::FillSecondLevel(LookupTables& t, size_t p, size_t first, int sub) const {
    // As FillPrefixTable: from the prefix's entry position on, the codes of lengths k + 1 to
    // k + sub under prefix p, each over its range of continuations, the last entry first.
    const int k = t.prefixBits;
    const size_t from = size_t(t.prefix[p].pos);
    size_t end = from;
    while (end < m_Values.size() && m_Lengths[end] <= k + sub)
        ++end;
    for (size_t i = end; i-- > from;) {
        const int length = m_Lengths[i];
        const int code = m_Codes[i];
        if (code < 0 || code >= (1 << length) || size_t(code >> (length - k)) != p) continue;
        const int extra = length - k;
        const size_t rest = size_t(code) & ((size_t(1) << extra) - 1);
        const size_t lo = first + (rest << (sub - extra));
        const size_t hi = first + ((rest + 1) << (sub - extra));
        std::fill(t.second.begin() + ptrdiff_t(lo), t.second.begin() + ptrdiff_t(hi),
                  PrefixEntry{int32_t(m_Values[i]), int8_t(length), 0, 0});
    }
}

void CHuffmanQ::BuildRuns(LookupTables& t) const {
    // Worth it where a look-up takes two or more codes on average: a mean length (of the lengths
    // the code itself implies, 2^-length for each) of at most half the run's bits.
    double mean = 0;
    for (size_t i = 0; i < m_Values.size(); ++i) {
        if (m_Values[i] < INT8_MIN || m_Values[i] > INT8_MAX || m_Lengths[i] < 1 || m_Lengths[i] > 31) return;
        mean += m_Lengths[i] * std::ldexp(1.0, -m_Lengths[i]);
    }
    if (mean > kRunMeanBits) return;
    const int k = t.prefixBits;
    const unsigned mask = (1u << kRunBits) - 1;
    t.runs.resize(size_t(1) << kRunBits);
    t.runValues.resize(size_t(1) << kRunBits);
    for (unsigned p = 0; p <= mask; ++p) {
        RunEntry& run = t.runs[p];
        uint64_t& values = t.runValues[p];
        run = RunEntry{0, 0, 0, 0};
        values = 0;
        int used = 0;
        while (run.count < 8) {
            // The prefix entry of the bits after the codes so far, zeros past the run's bits: its
            // code is the search's when it ends within the bits that are there.
            const unsigned rest = (p << used) & mask;
            const unsigned index = k <= kRunBits ? rest >> (kRunBits - k) : rest << (k - kRunBits);
            const PrefixEntry& e = t.prefix[index];
            if (e.length == 0 || e.length > kRunBits - used) break;
            values |= uint64_t(uint8_t(int8_t(e.value))) << (8 * run.count);
            used += e.length;
            run.ends |= uint32_t(used) << (4 * run.count);
            ++run.count;
        }
        run.length = uint8_t(used);
    }
}

void CHuffmanQ::BuildSecondLevel(LookupTables& t) const {
    const int k = t.prefixBits;
    // Bits past the prefix of the longest code under each prefix, at most kMaxSecondBits; a code
    // longer than that is left to the search.
    std::vector<int> sub(t.prefix.size(), 0);
    for (size_t i = 0; i < m_Values.size(); ++i) {
        const int length = m_Lengths[i];
        if (length <= k || length > 31) continue;
        const auto prefix = size_t(unsigned(m_Codes[i]) >> (length - k));
        if (prefix < sub.size()) sub[prefix] = std::min(std::max(sub[prefix], length - k), kMaxSecondBits);
    }
    bool ordered = true;
    for (size_t i = 0; i < m_Values.size(); ++i)
        ordered = ordered && m_Lengths[i] >= 1 && (i == 0 || m_Lengths[i] >= m_Lengths[i - 1]);
    for (size_t p = 0; p < t.prefix.size(); ++p) {
        PrefixEntry& e = t.prefix[p];
        if (e.length != 0 || sub[p] == 0) continue;
        e.value = int32_t(t.second.size());
        e.subBits = int8_t(sub[p]);
        if (ordered) {
            t.second.resize(t.second.size() + (size_t(1) << sub[p]), PrefixEntry{0, 0, 0, 0});
            FillSecondLevel(t, p, size_t(e.value), sub[p]);
            continue;
        }
        // The bit-by-bit search from the prefix's entry position, on every continuation.
        for (int rest = 0; rest < (1 << sub[p]); ++rest) {
            PrefixEntry s{0, 0, 0, 0};
            int word = int(p);
            int pos = e.pos;
            for (int length = 1; length <= sub[p]; ++length) {
                word = (word << 1) | ((rest >> (sub[p] - length)) & 1);
                int value = 0;
                if (Lookup(pos, k + length, word, value)) {
                    s.value = value;
                    s.length = int8_t(k + length);
                    break;
                }
            }
            t.second.push_back(s);
        }
    }
}

void CHuffmanQ::ReadQTable(const char* path) {
    FILE* f = path != nullptr ? fopen(path, "r") : nullptr;
    if (f == nullptr) {
        corereport::Say("ERROR: Can not open file %s\n", path != nullptr ? path : "");
        corereport::Fail("DecoderConfigError");
    }
    int n = 0;
    if (fscanf(f, "%d,", &n) != 1 || n < 0) n = 0;
    std::vector<int> triples;
    for (int i = 0; i < n; ++i) {
        int t[3] = {0, 0, 0};
        if (fscanf(f, "%d, %d, %d,", &t[0], &t[1], &t[2]) != 3) {
            corereport::Say("CHuffman: end of file reached.");
            break;
        }
        triples.insert(triples.end(), t, t + 3);
    }
    fclose(f);
    InitQTable(triples.data(), int(triples.size() / 3));
}

bool CHuffmanQ::Lookup(int& pos, int length, int word, int& v) const {
    const int n = int(m_Values.size());
    v = 0;
    if (pos >= n || m_Lengths[pos] != length) return false;
    for (; pos < n && m_Lengths[pos] == length; ++pos) {
        if (m_Codes[pos] == word) {
            v = m_Values[pos];
            return true;
        }
    }
    return false;
}

void CHuffmanQ::ShowTable() const {
    for (size_t i = 0; i < m_Values.size(); ++i)
        corereport::Say("%d %d %d\n", m_Values[i], m_Lengths[i], m_Codes[i]);
}

template <typename Reader> bool CHuffmanQ::Search(Reader& reader, int length, int word, int pos, int& v) {
    while (length < m_nMaxLength) {
        ++length;
        word = (word << 1) | int(ReadBits(reader, 1));
        int value = 0;
        if (Lookup(pos, length, word, value)) {
            v = m_nDeltaMode > 0 ? Accumulate(value) : value;
            return true;
        }
    }
    corereport::Say("Huffman table look up error: Length=%d, word=%d\n", length, word);
    ShowTable();
    v = 0;
    return false;
}

template <typename Reader> bool CHuffmanQ::Read(Reader& reader, int& v) {
    return Search(reader, 0, 0, 0, v);
}

bool CHuffmanQ::ReadLongCode(CFrameBuffer& reader, unsigned prefix, int pos, int& v) {
    if (m_nPrefixBits == 0) return Read(reader, v);
    reader.ExtractBits(m_nPrefixBits);
    return Search(reader, m_nPrefixBits, int(prefix), pos, v);
}

bool CHuffmanQ::InverseQ(CFrameBuffer& reader, int& v) {
    return ReadByPrefix(reader, v);
}
bool CHuffmanQ::InverseQ(CKTLDecFrameBuffer* reader, int& v) {
    return Read(reader, v);
}

int CHuffmanQ::ReadTableRun(CFrameBuffer& reader, int* v, int i, int n) const {
    // The codes take at most m_nMaxLength bits each: as many of them as surely lie, with the 64
    // bits the buffer loads ahead, inside the frame (all of them but near its end).
    const int64_t at = reader.BitsFromFrameStart();
    if (at < 0 || m_nMaxLength <= 0) return i;
    const int64_t room = 32 * int64_t(reader.FrameWordCount()) - 65 - at;
    if (room < m_nMaxLength) return i;
    const int end = int(std::min<int64_t>(n, i + room / m_nMaxLength));
    CTableBits bits;
    if (!bits.Start(reader, uint64_t(end - i) * uint64_t(m_nMaxLength))) return i;
    i = ReadTableCodes(bits, v, i, end);
    bits.Finish(reader);
    return i;
}

int CHuffmanQ::InverseQRun(CFrameBuffer& reader, int* v, int n) {
    const bool tables = TableReads();
    for (int i = 0; i < n;) {
        if (tables) i = ReadTableRun(reader, v, i, n);
        if (i == n) break;
        // A code the tables leave to the search, or a run near the frame's end: one code as
        // InverseQ reads it, then the tables again.
        if (!ReadByPrefix(reader, v[i])) return i;
        ++i;
    }
    return n;
}

// ---- CBlockQ ----

CBlockQ::CBlockQ(int levels) : m_nLevels(levels) {
    if (levels >= 2 && levels < kFastLevels)
        m_nReciprocal = (1ull << kReciprocalShift) / unsigned(levels) + 1;
}

int CBlockQ::LookUp(int code, int* out) const {
    const int offset = (m_nLevels - 1) / 2;
    if (m_nReciprocal != 0 && code >= 0 && code < kFastCodes) {
        // n * (2^40 / L + e), 0 < e <= 1, lies below n / L + 1 / L for n < 2^23 and L < 2^16, so
        // the shift floors it to n / L; the product stays below 2^63.
        const auto levels = unsigned(m_nLevels);
        auto n = unsigned(code);
        for (int i = 0; i < kSamplesPerCode; ++i) {
            const auto q = unsigned((n * m_nReciprocal) >> kReciprocalShift);
            out[i] = int(n - q * levels) - offset;
            n = q;
        }
        return int(n);
    }
    for (int i = 0; i < kSamplesPerCode; ++i) {
        out[i] = code % m_nLevels - offset;
        code /= m_nLevels;
    }
    return code;
}

// ---- CQGroup ----

void CQGroup::AllocQuantizers(int n) {
    DeAllocQuantizers();
    m_Quantizers.resize(size_t(n > 0 ? n : 0));
}

void CQGroup::DeAllocQuantizers() {
    m_Quantizers.clear();
}

bool CQGroup::InitLinearQuantizer(int index, int bits, int levels) {
    if (index < 0 || index >= Count()) return false;
    m_Quantizers[size_t(index)] = std::make_unique<CLinearQ>(bits, levels);
    return true;
}

bool CQGroup::InitHuffQuantizer(int index, const int* triples, int n) {
    if (index < 0 || index >= Count()) return false;
    auto q = std::make_unique<CHuffmanQ>();
    q->InitQTable(triples, n);
    m_Quantizers[size_t(index)] = std::move(q);
    return true;
}

int CQGroup::InitNonLinearQuantizer(int, int*, int) {
    corereport::Say("CQGroup::SetupQuantizers(): Invalid quantizer.");
    return 0;
}

void CQGroup::SetupQuantizers(int count, const char* const* names) {
    AllocQuantizers(count);
    for (int i = 0; i < count; ++i) {
        const char* name = names != nullptr ? names[i] : nullptr;
        if (name != nullptr && strstr(name, ".huf") != nullptr)
            m_Quantizers[size_t(i)] = std::make_unique<CHuffmanQ>(name);
        else if (name != nullptr && isdigit(static_cast<unsigned char>(name[0])))
            InitLinearQuantizer(i, atoi(name));
        else
            InitNonLinearQuantizer(i, nullptr, 0);
    }
}

// ---- CVQ<int> ----

void CVQ<int>::ViewTable(int bits, int dimension, int packing, const int* source) {
    m_nEntries = 1 << bits;
    m_nDim = dimension;
    m_pSource = source;
    m_bPacked = packing == 2;
    m_Short.clear();
    m_Table.clear();
}

void CVQ<int>::InitializeTable(int bits, int dimension, int packing, int, const int* source) {
    m_nEntries = 1 << bits;
    m_nDim = dimension;
    m_pSource = nullptr;
    m_bPacked = false;
    m_Table.assign(size_t(m_nEntries) * size_t(m_nDim), 0);
    bool fits = true;
    for (size_t i = 0; i < m_Table.size(); ++i) {
        m_Table[i] = packing == 2 ? UnpackSignedByte(source, int(i)) : source[i];
        fits = fits && m_Table[i] >= INT16_MIN && m_Table[i] <= INT16_MAX;
    }
    m_Short.clear();
    if (fits) {
        m_Short.assign(m_Table.begin(), m_Table.end());
        m_Table.clear();
    }
}
