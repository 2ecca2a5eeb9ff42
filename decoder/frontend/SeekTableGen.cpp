// Seek-table generation over a whole lossless stream and its embedding: the navigation table
// of a container, written into the container; the seek table of a compact lossless stream,
// written with the stream into a new compact file.
#include <algorithm>
#include <cmath>
#include <cstdio>
#include <sys/stat.h>
#include <unistd.h>
#include <utime.h>
#include <vector>

#include "decoder/engine/DecReport.h"
#include "decoder/frontend/DecStream.h"
#include "decoder/frontend/internal/PBRAnalysis.h"

namespace {

// Builds a table of frame positions by walking once through a lossless stream, then stores it with
// that stream. Initialisation opens the stream and sets the parse modes, generation reads the
// frames to the end and fills the table, and embedding writes it out; the calls must come in that
// order, and m_bSeekGenInit blocks the later two until the first has succeeded. A container keeps
// its table in m_pHDFile and is updated in place, while a compact stream uses m_pSeekTable and is
// copied into a new file.
constexpr unsigned kCompactTableReserve = 1000;    // entries reserved for a compact table
constexpr unsigned long long kCopyPiece = 1048576; // bytes per copy step of the embedding
constexpr unsigned kMaxNavInterval = 0xFFFF;       // the container keeps the interval in 16 bits

bool IsCompact(const CKTLDecLLInput& in) {
    return (in.m_nStreamMode & KTLDEC_SMODE_COMPACT_LL) != 0;
}

} // namespace

// A repeated call succeeds at once and ignores its path. The flag is set only after all checks
// have passed, so a false return keeps generation and embedding locked.
bool CKTLDecLLInputApps::KTLInitGenSeekTable(const char* path) {
    if (m_pDecStream == nullptr) return false;
    if (m_bSeekGenInit) return true;
    CKTLDecConfig defaults;
    if (!m_pDecStream->KTLDecodeInit(&defaults, path)) return false;
    CDecLossyEngine& lossy = m_pDecStream->LossyEngine();
    if (!lossy.GetDecodeMode(KTLDEC_DMODE_LOSSLESS)) return false;
    m_pDecStream->SetDecodeMode(KTLDEC_DMODE_PARSE_ONLY, true);
    m_pDecStream->SetDecodeMode(KTLDEC_DMODE_VERIFY_STOP, true);
    if (IsCompact(*this)) {
        // The two formats demand opposites: a compact input must not hold a table yet, while a
        // container must already report one through HasNavTable() for the generator to fill.
        if (m_pSeekTable) return false;
        m_pSeekTable = std::make_unique<CSeekTable>();
        m_pSeekTable->Init(int(kCompactTableReserve));
    } else if (!IsContainer() || HasNavTable()) {
        return false;
    }
    m_bSeekGenInit = true;
    return true;
}

// With bUnpack the frame is decoded, which the compact path needs once to learn the frame
// duration; otherwise it is only fetched. A false return is what ends the generators' loops.
bool CKTLDecLLInputApps::KTLSeekTableAdvanceFrame(bool bUnpack) {
    if (m_pDecStream == nullptr) return false;
    return bUnpack ? m_pDecStream->KTLDecodeFrame() : m_pDecStream->KTLFillSingleFrame(false);
}

bool CKTLDecLLInputApps::KTLGenerateSeekTableCPTL(const char* /*path*/, int bFrames, int interval) {
    if (!m_bSeekGenInit || !m_pSeekTable || interval <= 0) return false;
    if (!KTLSeekTableAdvanceFrame(true)) return false;
    const double d = m_pDecStream->LossyFrameDuration();
    if (d <= 0.0) return false;
    m_dLLFrameDuration = d;
    // The frame of entry m (m = 0, 1, ...): frame 1 first.
    const auto target = [&](unsigned long long m) -> unsigned long long {
        if (m == 0) return 1;
        if (bFrames != 0) return 1 + m * unsigned(interval);
        // Each entry is rounded from m itself, so rounding errors do not add up. With 512/48000 s
        // frames and 1000 ms, entry 1 falls on 93.75, thus frame 94, and entry 4 on frame 375,
        // where a fixed step of 94 would give 376.
        return static_cast<unsigned long long>(std::floor(double(m) * double(interval) / 1000.0 / d + 0.5));
    };
    // An interval in milliseconds shorter than half a frame would put every entry on one frame.
    if (bFrames == 0 && target(1) < 2) return false;
    m_pSeekTable->empty();
    unsigned long long m = 0, frame = 1;
    // Frame 1 was already read for its duration, so the body records before it advances. The bound
    // keeps the frame number within the int32_t of an entry.
    do {
        // One comparison per frame is enough because the targets strictly rise: target(1) >= 2
        // means at least 1.5 frames per entry, so two entries never round to the same frame.
        if (frame == target(m)) {
            m_pSeekTable->AddSeekData(CSeekData(int32_t(frame), uint64_t(m_pDecStream->LastFrame().nPos)));
            ++m;
        }
        ++frame;
    } while (frame <= 0x7FFFFFFFull && KTLSeekTableAdvanceFrame(false));
    // Makes the positions relative to the first stream byte: with data starting at 4096, a frame
    // at 14096 is kept as 10000.
    m_pSeekTable->OffsetSeekPos(-static_cast<int64_t>(m_nStreamDataStart));
    m_pSeekTable->nInterval = uint32_t(interval);
    // Tells whether nInterval counts frames (1) or milliseconds (0).
    m_pSeekTable->nFrameInterval = uint16_t(bFrames != 0 ? 1 : 0);
    return true;
}

bool CKTLDecLLInputApps::KTLGenerateSeekTable(const char* path, int bFrames, int interval) {
    if (IsCompact(*this)) return KTLGenerateSeekTableCPTL(path, bFrames, interval);
    if (!m_bSeekGenInit || !m_pHDFile || interval <= 0) return false;
    const double d = ContainerFrameDuration();
    const CKTLHDAudioPresMetaHdr* pres = m_pHDFile->GetAudioPresHdr(0);
    if (d <= 0.0 || pres == nullptr) return false;
    unsigned long long step = unsigned(interval);
    // The container stores its interval in frames, so milliseconds are rounded once to a fixed
    // step: 93.75 becomes 94 and the entries are frames 1, 95, 189. Less than half a frame gives 0
    // and is refused below.
    if (bFrames == 0) step = static_cast<unsigned long long>(std::floor(double(interval) / 1000.0 / d + 0.5));
    if (step == 0 || step > kMaxNavInterval) return false;
    // Rounded up, since frame 1 always has an entry: 1000 frames at step 94 give 1093 / 94 = 11
    // entries, the last for frame 941.
    const unsigned long long count = (static_cast<unsigned long long>(pres->nNumFrames) + step - 1) / step;
    CKTLHDNavTable& nav = *m_pHDFile->GetNavTable();
    nav.empty();
    nav.dFrameDuration = d;
    nav.nFrameInterval = uint32_t(step);
    nav.nStreamStart = uint64_t(m_nStreamDataStart);
    if (count > 0x7FFFFFFFull || !nav.ReallocTableSize(unsigned(count))) return false;
    // Frames 1, 1 + step, ...: never more entries than the frames the header declares.
    for (unsigned long long frame = 1; KTLSeekTableAdvanceFrame(false); ++frame) {
        if ((frame - 1) % step == 0 && nav.nEntries < count)
            nav.AddSeekData(uint64_t(m_pDecStream->LastFrame().nPos));
    }
    // Switched on only after the walk, so each earlier return leaves the header modes as they
    // were.
    m_pHDFile->SetHDHeaderMode(CKTLHDMetaHdr::kVBRNavTable, true);
    m_pHDFile->SetMode(KTLHD_MODE_NAVI, true);
    return true;
}

// The container branch passes frame + 1, so frame 0 here is the table's frame 1; negatives are
// refused first because the number becomes unsigned. The compact branch hands the number on as it
// comes.
bool CKTLDecLLInputApps::UpdateSeekTableEntry(int frame, unsigned long long pos) {
    if (IsCompact(*this)) return m_pSeekTable && m_pSeekTable->UpdateSeekPosByFrame(frame, pos);
    if (IsContainer() && HasNavTable() && frame >= 0)
        return m_pHDFile->GetNavTable()->UpdateSeekPosByFrame(unsigned(frame) + 1, uint64_t(pos));
    return false;
}

bool CKTLDecLLInputApps::UpdateSeekTableEntry(int frame, long long& pos) {
    // The cast selects the unsigned overload; without it this function would call itself
    // endlessly. pos is not changed.
    return UpdateSeekTableEntry(frame, static_cast<unsigned long long>(pos));
}

unsigned long long CKTLDecLLInputApps::CalFileHeaderFSize(bool withSeekTable) const {
    unsigned long long size = CStereo::kLossLessHeaderBytes;
    if (withSeekTable && m_pSeekTable) size += m_pSeekTable->CalSeekTableFSize(true);
    return size;
}

bool CKTLDecLLInputApps::WriteSeekTable(bool bPrint, bool bRewrite) {
    // Without a table a rewrite has nothing to do and succeeds, but a first write fails.
    if (!m_pSeekTable) return bRewrite;
    if (bRewrite) {
        if (m_nSeekTablePos < 0 || !m_Stereo.SeekTo(m_nSeekTablePos)) return false;
    } else {
        // Remembered so that a later rewrite can return to the same place.
        m_nSeekTablePos = m_Stereo.Tell();
    }
    return m_pSeekTable->WriteTable(m_Stereo, m_strFileName.c_str(), bPrint);
}

namespace {

// The file's bytes [from, from + n).
bool ReadAt(FILE* f, long long from, std::vector<unsigned char>& out, size_t n) {
    out.assign(n, 0);
    return fseeko(f, off_t(from), SEEK_SET) == 0 && (n == 0 || std::fread(out.data(), 1, n, f) == n);
}

bool WriteAt(FILE* f, long long at, const unsigned char* bytes, size_t n) {
    // Flushing here brings a write error, such as a full disk, into this result while the caller
    // can still roll back.
    return fseeko(f, off_t(at), SEEK_SET) == 0 && (n == 0 || std::fwrite(bytes, 1, n, f) == n) &&
           std::fflush(f) == 0;
}

} // namespace

bool CKTLDecLLInputApps::EmbedSeekTable(const char* path) {
    if (!m_bSeekGenInit) return false;
    if (IsCompact(*this)) return EmbedSeekTableCPTL(path);
    if (!IsContainer() || !HasNavTable() || path == nullptr) return false;
    // The input stays open: the container is updated through a second handle.
    FILE* f = std::fopen(path, "r+b");
    if (f == nullptr) {
        decreport::Say("Can not open bit stream file: %s\n", path);
        return false;
    }
    struct stat info {};
    bool ok = fstat(fileno(f), &info) == 0;
    const long long oldSize = ok ? static_cast<long long>(info.st_size) : 0;
    std::vector<unsigned char> header, oldHeader, appendix;
    if (ok) {
        header.assign(m_pHDFile->PrepHeader(), 0);
        // The new header must fill exactly the space before the audio: a longer one would
        // overwrite stream data, and another size would not fit the recorded stream start.
        if (static_cast<long long>(header.size()) != m_nStreamDataStart) {
            decreport::Say("Error updating header");
            ok = false;
        }
    }
    unsigned written = 0;
    ok = ok && m_pHDFile->WriteHeaderToBuffer(header.data(), written) && written == header.size();
    // Saved before anything is written, for the rollback below.
    ok = ok && ReadAt(f, 0, oldHeader, header.size());
    if (ok) {
        appendix.assign(m_pHDFile->PrepAppendixByType(KTLHD_CHUNK_NAVI), 0);
        ok =
            !appendix.empty() && m_pHDFile->WriteAppendixToBuffer(KTLHD_CHUNK_NAVI, appendix.data(), written);
    }
    // The table goes in first and the header that announces it last, so that a failure never
    // leaves a header claiming a table the file lacks.
    if (ok && !WriteAt(f, oldSize, appendix.data(), appendix.size())) {
        ok = false;
        (void)ftruncate(fileno(f), off_t(oldSize));
    }
    if (ok && !WriteAt(f, 0, header.data(), header.size())) {
        // Both steps are undone: the old header bytes go back and the appended table is cut off.
        ok = false;
        (void)WriteAt(f, 0, oldHeader.data(), oldHeader.size());
        (void)ftruncate(fileno(f), off_t(oldSize));
    }
    if (std::fclose(f) != 0) ok = false;
    return ok;
}

bool CKTLDecLLInputApps::EmbedSeekTableCPTL(const char* path) {
    if (!m_bSeekGenInit || !m_pSeekTable || path == nullptr || m_pFile == nullptr) return false;
    const std::string output = KTL_PathWithoutExtension(path) + "NAV.cptl";
    struct stat info {};
    if (stat(m_strFileName.c_str(), &info) != 0 || info.st_size < m_nStreamDataStart) return false;
    const unsigned long long streamBytes = static_cast<unsigned long long>(info.st_size - m_nStreamDataStart);
    FILE* in = std::fopen(m_strFileName.c_str(), "rb");
    if (in == nullptr) return false;
    // The output must not be the input, because its bytes are still being read during the copy.
    // The name is compared before the file is opened for writing.
    if (output == m_strFileName || !m_Stereo.OpenFileMot(output.c_str())) {
        std::fclose(in);
        return false;
    }
    const unsigned long long h = CalFileHeaderFSize(true);
    bool ok = h <= 0xFFFFFFFFull && fseeko(in, off_t(m_nStreamDataStart), SEEK_SET) == 0;
    ok = ok && m_Stereo.WriteLossLessHeader(m_nOrigSamples, unsigned(h), m_nCodecDelay);
    // Keeps the relative positions while the member is shifted for writing. With h = 5000 an entry
    // of 10000 is written as 15000; the swap back runs even if writing fails.
    CSeekTable shifted(*m_pSeekTable);
    if (ok) {
        // The table's positions count from the first stream byte; in the new file it follows
        // the header and the table.
        m_pSeekTable->OffsetSeekPos(static_cast<int64_t>(h));
        ok = WriteSeekTable(false, false);
        std::swap(shifted, *m_pSeekTable); // the input's own table stays relative
    }
    // At least one byte, so that an empty stream still gives a valid buffer; the loop then does
    // not run.
    std::vector<unsigned char> piece(
        std::min<unsigned long long>(std::max<unsigned long long>(streamBytes, 1), kCopyPiece));
    for (unsigned long long left = streamBytes; ok && left > 0;) {
        const size_t n = size_t(std::min<unsigned long long>(left, piece.size()));
        ok = std::fread(piece.data(), 1, n, in) == n && m_Stereo.WriteFileRaw(int(n), piece.data());
        left -= n;
    }
    std::fclose(in);
    m_Stereo.CloseFile();
    // A partly written output is removed, after both files are closed.
    if (!ok) {
        std::remove(output.c_str());
        return false;
    }
    // The copy takes over the input's times. This has to follow CloseFile(), since later writes
    // would renew the modification time.
    struct utimbuf times {};
    times.actime = info.st_atime;
    times.modtime = info.st_mtime;
    (void)utime(output.c_str(), &times);
    return true;
}
