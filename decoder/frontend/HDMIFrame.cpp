// HDMI frame preamble and command chunks.
#include "decoder/frontend/internal/HDMIFrame.h"

#include <algorithm>

namespace {

// Reads and writes the big-endian records of an HDMI frame: a preamble, accepted by its sync word,
// and a chunk holding a list of commands. The setters edit the list in m_Cmds and PackCmdChunk
// serialises it; UnpackCmdChunk empties the list and refills it through the same setters, so
// received values meet the same range checks as local ones. A key is an index into the two tables
// below, which give its wire code and argument length.
constexpr unsigned kCodes[KTL_HDMI_CMD_KEYS] = {0xF001, 0xF002, 0xF003, 0xF100, 0xF101,
                                                0xF102, 0xF200, 0xF201, 0xF202};
// Parallel to kCodes: key 3 is code 0xF100 with 16 argument bytes. A row added to one table must
// be added to the other at the same place.
constexpr unsigned kArgBytes[KTL_HDMI_CMD_KEYS] = {4, 4, 2, 16, 12, 16, 128, 96, 16};

} // namespace

void CKTLDecHDMIHdr::Empty() {
    std::fill(std::begin(nReserved), std::end(nReserved), 0u);
    std::fill(std::begin(nStreamByte), std::end(nStreamByte), 0u);
    nNumChunks = 0;
    nLength = 0;
}

// Fields are cleared first, so a refused buffer leaves zeros and no values of an earlier frame.
// Bytes 0 to 3 hold the sync word, 6 and 7 the length, 8 to 12 the stream bytes; each nonzero
// stream byte counts as one chunk.
bool CKTLDecHDMIHdr::ParsePreamble(const CKTLDecRawFrameBuffer* buf) {
    Empty();
    if (buf == nullptr || buf->m_pbBuffer == nullptr || buf->m_nSize < int(KTL_HDMI_PREAMBLE_BYTES))
        return false;
    const unsigned char* p = buf->m_pbBuffer;
    unsigned sync = 0;
    CKTLDecHDMICmd::ReadBuffer(p, sync, 4);
    if (sync != KTL_HDMI_SYNC) return false;
    CKTLDecHDMICmd::ReadBuffer(p + 6, nLength, 2);
    for (unsigned i = 0; i < 5; ++i) {
        nStreamByte[i] = p[8 + i];
        if (nStreamByte[i] != 0) ++nNumChunks;
    }
    return true;
}

unsigned CKTLDecHDMICmd::CmdCode(unsigned key) {
    return key < KTL_HDMI_CMD_KEYS ? kCodes[key] : 0;
}
unsigned CKTLDecHDMICmd::CmdArgBytes(unsigned key) {
    return key < KTL_HDMI_CMD_KEYS ? kArgBytes[key] : 0;
}

CKTLDecHDMICmdBase* CKTLDecHDMICmd::FindCmd(unsigned key) const {
    for (const auto& c : m_Cmds)
        if (c->nKey == key) return c.get();
    return nullptr;
}

// The list owns the entry. As each one is allocated separately, the returned pointer survives
// later additions, but not the removal of that entry.
CKTLDecHDMICmdBase* CKTLDecHDMICmd::AddCmd(unsigned key) {
    m_Cmds.push_back(std::make_unique<CKTLDecHDMICmdBase>());
    m_Cmds.back()->nKey = key;
    return m_Cmds.back().get();
}

bool CKTLDecHDMICmd::DeleteCmd(unsigned key) {
    const auto it =
        std::find_if(m_Cmds.begin(), m_Cmds.end(), [key](const auto& c) { return c->nKey == key; });
    if (it == m_Cmds.end()) return false;
    m_Cmds.erase(it);
    return true;
}

// Both values must fit the two bytes PackCmdChunk gives each argument. An existing entry is
// reused, so this setter never adds a second one.
bool CKTLDecHDMICmd::SetPresentationSelect(unsigned extSS, unsigned pres) {
    if (extSS > 0xFFFF || pres > 0xFFFF) return false;
    CKTLDecHDMICmdBase* c = FindCmd(KTL_HDMI_CMD_PRESENTATION);
    if (c == nullptr) c = AddCmd(KTL_HDMI_CMD_PRESENTATION);
    c->naArgs.clear();
    c->naArgs += extSS;
    c->naArgs += pres;
    return true;
}

// Here -1 withdraws the selection, and succeeds even if none was set; other negative values are
// refused.
bool CKTLDecHDMICmd::SetPresentationSelect(int extSS, unsigned pres) {
    if (extSS == -1) {
        DeleteCmd(KTL_HDMI_CMD_PRESENTATION);
        return true;
    }
    // The cast selects the unsigned overload; without it this method would call itself.
    return extSS >= 0 && SetPresentationSelect(unsigned(extSS), pres);
}

bool CKTLDecHDMICmd::GetPresentationSelect(unsigned& extSS, unsigned& pres) const {
    extSS = pres = 0;
    const CKTLDecHDMICmdBase* c = FindCmd(KTL_HDMI_CMD_PRESENTATION);
    if (c == nullptr || c->naArgs.nCount < 2) return false;
    extSS = c->naArgs.pData[0];
    pres = c->naArgs.pData[1];
    return true;
}

// Keeps one entry per group: a known group has its index replaced, a new one is appended.
bool CKTLDecHDMICmd::SetDesiredActiveReplacementChSetIndex(unsigned group, unsigned index) {
    if (group < 1 || group > 3 || index > 15) return false;
    for (const auto& c : m_Cmds)
        if (c->nKey == KTL_HDMI_CMD_REPLACEMENT_SET && c->naArgs.nCount >= 2 && c->naArgs.pData[0] == group) {
            c->naArgs.pData[1] = index;
            return true;
        }
    CKTLDecHDMICmdBase* c = AddCmd(KTL_HDMI_CMD_REPLACEMENT_SET);
    c->naArgs += group;
    c->naArgs += index;
    return true;
}

bool CKTLDecHDMICmd::GetDesiredActiveReplacementChSetIndex(unsigned group, unsigned& index) const {
    index = 0;
    for (const auto& c : m_Cmds)
        if (c->nKey == KTL_HDMI_CMD_REPLACEMENT_SET && c->naArgs.nCount >= 2 && c->naArgs.pData[0] == group) {
            index = c->naArgs.pData[1];
            return true;
        }
    return false;
}

void CKTLDecHDMICmd::SetDisableSecMixMetaData(bool on) {
    bool any = false;
    for (const auto& c : m_Cmds)
        if (c->nKey == KTL_HDMI_CMD_REPLACEMENT_SET) {
            c->bFlag = on;
            any = true;
        }
    // This entry carries only the flag. Having no arguments, it is passed over by Packable and by
    // the search for a group.
    if (!any) AddCmd(KTL_HDMI_CMD_REPLACEMENT_SET)->bFlag = on;
}

bool CKTLDecHDMICmd::UnpackCmdChunk(const CKTLDecRawFrameBuffer* buf) {
    ClearCmdList();
    // An empty chunk is valid and means no commands, matching what PackCmdChunk produces for an
    // empty list; a single byte is an error.
    if (buf == nullptr || buf->m_pbBuffer == nullptr || buf->m_nSize < 2)
        return buf != nullptr && buf->m_nSize == 0;
    const unsigned char* p = buf->m_pbBuffer;
    const unsigned size = unsigned(buf->m_nSize);
    unsigned count = 0;
    ReadBuffer(p, count, 2);
    // The wire holds the number of commands minus one, so 0 means one command.
    ++count;
    unsigned at = 2;
    for (unsigned k = 0; k < count && at + 2 <= size; ++k) {
        unsigned code = 0;
        ReadBuffer(p + at, code, 2);
        const unsigned* found = std::find(std::begin(kCodes), std::end(kCodes), code);
        // The length of an unknown command cannot be told, so the walk ends here; commands already
        // read are kept and the result is still true.
        if (found == std::end(kCodes)) break;
        const unsigned key = unsigned(found - std::begin(kCodes));
        if (at + 2 + kArgBytes[key] > size) break;
        unsigned a = 0, b = 0;
        ReadBuffer(p + at + 2, a, 2);
        ReadBuffer(p + at + 4, b, 2);
        if (key == KTL_HDMI_CMD_PRESENTATION && !SetPresentationSelect(a, b)) return false;
        if (key == KTL_HDMI_CMD_REPLACEMENT_SET && !SetDesiredActiveReplacementChSetIndex(a, b)) return false;
        at += 2 + kArgBytes[key];
    }
    return true;
}

bool CKTLDecHDMICmd::Packable(const CKTLDecHDMICmdBase& c) {
    return (c.nKey == KTL_HDMI_CMD_PRESENTATION || c.nKey == KTL_HDMI_CMD_REPLACEMENT_SET) &&
           c.naArgs.nCount >= 2;
}

unsigned CKTLDecHDMICmd::CalCmdChunkSize() const {
    unsigned size = 0;
    for (const auto& c : m_Cmds)
        if (Packable(*c)) size += 2 + kArgBytes[c->nKey];
    return size == 0 ? 0 : 2 + size;
}

bool CKTLDecHDMICmd::PackCmdChunk(CKTLDecRawFrameBuffer* buf) const {
    if (buf == nullptr) return false;
    const unsigned size = CalCmdChunkSize();
    if (!buf->ReallocBuffer(int(size), true)) return false;
    buf->m_nReadPos = 0;
    // Leaving here also keeps count - 1 below from wrapping when nothing is packable.
    if (size == 0) return true;
    unsigned char* p = buf->m_pbBuffer;
    const unsigned count =
        unsigned(std::count_if(m_Cmds.begin(), m_Cmds.end(), [](const auto& c) { return Packable(*c); }));
    unsigned at = WriteBuffer(p, count - 1, 2);
    for (const auto& c : m_Cmds) {
        if (!Packable(*c)) continue;
        at += WriteBuffer(p + at, CmdCode(c->nKey), 2);
        at += WriteBuffer(p + at, c->naArgs.pData[0], 2);
        at += WriteBuffer(p + at, c->naArgs.pData[1], 2);
    }
    // Each command wrote 2 + 2 + 2 bytes, so this holds when the table gives it 4 argument bytes:
    // two commands make 2 + 6 + 6 = 14.
    return at == size;
}

// Most significant byte first: 0xF001 in 2 bytes becomes F0 01. The returned count lets the caller
// advance its position.
unsigned CKTLDecHDMICmd::WriteBuffer(unsigned char* p, unsigned value, unsigned n) {
    if (p == nullptr || n > 4) return 0;
    for (unsigned i = 0; i < n; ++i)
        p[i] = (unsigned char)(value >> (8 * (n - 1 - i)));
    return n;
}

bool CKTLDecHDMICmd::ReadBuffer(const unsigned char* p, unsigned& value, unsigned n) {
    if (p == nullptr || n > 4) return false;
    value = 0;
    for (unsigned i = 0; i < n; ++i)
        value = (value << 8) | p[i];
    return true;
}
