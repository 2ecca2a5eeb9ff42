// Streams captured from an HDMI link: every frame is wrapped in a 16-byte preamble and chunks.
//
// Preamble (big-endian fields): F8 72 4E 1F, 2 bytes not interpreted, the 16-bit length, five
// stream bytes (one per chunk; a non-zero byte counts one chunk, the first must be 1 or 2),
// 3 bytes not interpreted. Chunk: 16-bit id, 16-bit payload size n, n payload bytes, the whole
// chunk rounded up to 16 bytes. The first chunk is the audio frame (0xFEFE); a command chunk
// (0xFAFA) selects the audio presentation and replacement channel sets; a metadata chunk
// (0xFDFD) is kept for the caller; any other chunk is skipped.
//
// Command chunk payload: 16-bit count - 1, then the commands, each a 16-bit code and its
// argument bytes. CKTLDecHDMICmd owns its commands; reading never passes the payload it is
// given, and a setter refuses a value outside its range. Nothing here throws.
#pragma once

#include <cstdint>
#include <memory>
#include <vector>

#include "streamformat/DecFrameBuffer.h"
#include "streamformat/KTLintA.h"

constexpr uint32_t KTL_HDMI_SYNC = 0xF8724E1Fu;
constexpr unsigned KTL_HDMI_PREAMBLE_BYTES = 16;
constexpr unsigned KTL_HDMI_CHUNK_HEADER_BYTES = 4;
enum : unsigned {
    KTL_HDMI_CHUNK_AUDIO = 0xFEFE,
    KTL_HDMI_CHUNK_COMMAND = 0xFAFA,
    KTL_HDMI_CHUNK_METADATA = 0xFDFD,
};
// Command keys (index in the command table).
enum : unsigned { KTL_HDMI_CMD_PRESENTATION = 0, KTL_HDMI_CMD_REPLACEMENT_SET = 1, KTL_HDMI_CMD_KEYS = 9 };

// Bytes a chunk of a payload of n bytes occupies: 4 + n rounded up to 16.
inline uint32_t KTL_HDMIChunkSpan(uint32_t n) {
    return (KTL_HDMI_CHUNK_HEADER_BYTES + n + 15u) & ~15u;
}

class CKTLDecHDMIHdr {
  public:
    virtual ~CKTLDecHDMIHdr() = default;

    uint32_t nReserved[6] = {};   // zero
    uint32_t nStreamByte[5] = {}; // one per chunk, 0 = none
    uint32_t nNumChunks = 0;      // non-zero stream bytes
    uint32_t nLength = 0;         // the preamble's 16-bit length

    // Clears the object; false unless buf holds 16 bytes starting F8 72 4E 1F (big-endian);
    // then the length and the stream bytes are kept.
    bool ParsePreamble(const CKTLDecRawFrameBuffer* buf);
    void Empty();
};

class CKTLDecHDMICmdBase {
  public:
    uint32_t nKey = 0;      // 0 to 8
    CKTLintA naArgs{0, 16}; // arguments of the command
    bool bFlag = false;     // disable secondary mix metadata (replacement-set command)
};

class CKTLDecHDMICmd {
  public:
    // Code and argument bytes of each key: F001 (4), F002 (4), F003 (2), F100 (16), F101 (12),
    // F102 (16), F200 (128), F201 (96), F202 (16).
    static unsigned CmdCode(unsigned key);
    static unsigned CmdArgBytes(unsigned key);

    unsigned GetNumCmd() const { return unsigned(m_Cmds.size()); }
    CKTLDecHDMICmdBase* FindCmd(unsigned key) const;
    CKTLDecHDMICmdBase* AddCmd(unsigned key);
    bool DeleteCmd(unsigned key);
    void ClearCmdList() { m_Cmds.clear(); }

    bool SetPresentationSelect(unsigned extSS, unsigned pres);
    // extSS -1 removes the presentation select.
    bool SetPresentationSelect(int extSS, unsigned pres);
    bool GetPresentationSelect(unsigned& extSS, unsigned& pres) const;
    // Replacement group 1 to 3, channel-set index 0 (not designated) to 15; others refused.
    bool SetDesiredActiveReplacementChSetIndex(unsigned group, unsigned index);
    bool GetDesiredActiveReplacementChSetIndex(unsigned group, unsigned& index) const;
    // Marks every replacement-set command (adding one without arguments when there is none).
    // The flag travels in no chunk: the packer writes only commands with both arguments.
    void SetDisableSecMixMetaData(bool on);

    // Reads a command chunk payload (buf's m_nSize bytes), replacing the list. Reading stops
    // at an unknown code, at a command whose arguments the payload does not hold, or after the
    // count; false when a setter refuses its values.
    bool UnpackCmdChunk(const CKTLDecRawFrameBuffer* buf);
    // The payload of the packable commands (presentation select and replacement sets with
    // both arguments): 0 bytes for none. False when buf cannot hold it.
    bool PackCmdChunk(CKTLDecRawFrameBuffer* buf) const;
    // Bytes PackCmdChunk writes: 0 for none, else 2 + (2 + argument bytes) per command.
    unsigned CalCmdChunkSize() const;

    // n (at most 4) bytes big-endian; WriteBuffer returns the bytes written (0 for n above 4).
    static unsigned WriteBuffer(unsigned char* p, unsigned value, unsigned n);
    static bool ReadBuffer(const unsigned char* p, unsigned& value, unsigned n);

  private:
    std::vector<std::unique_ptr<CKTLDecHDMICmdBase>> m_Cmds;
    static bool Packable(const CKTLDecHDMICmdBase& c);
};
