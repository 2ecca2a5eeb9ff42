/*
 * Reads, copies and edits a chunked container, where each chunk is an 8-byte id, an 8-byte
 * big-endian size and the data. Opening walks the file once into chunkIndex, and later calls look
 * chunks up there and seek to them. An object has one file position and one bit buffer, so a new
 * Locate replaces what the last one loaded. A chunk of a new file is built by OpenHeader, the data
 * and CloseHeader, in that order. Opening reports failure by code, while copying and writing throw
 * ErrorCodes.
 */
#include "toolserver/internal/KTLHDio.h"
#include "toolserver/ToolReport.h"

#include <sys/stat.h>
#include <sys/statvfs.h>

#include <cerrno>
#include <cstring>

namespace {

constexpr uint64_t kMaxLoad = 100000;     // bytes Locate loads at most
constexpr uint64_t kCopyPiece = 0x100000; // bytes per copy piece

bool IsPrintable(uint8_t c) {
    return c >= 0x20 && c < 0x7F;
}

// Takes up to 8 bytes, the width of the result: 01 02 gives 1 x 256 + 2 = 258.
uint64_t BigEndian(const uint8_t* p, unsigned n) {
    uint64_t v = 0;
    for (unsigned i = 0; i < n; ++i)
        v = (v << 8) | p[i];
    return v;
}

} // namespace

std::string StripQuotes(const std::string& path) {
    // Only the first character is tested; with a quote there the last character goes too, and a
    // lone quote gives an empty path.
    if (path.empty() || path[0] != '"') return path;
    return path.size() < 2 ? std::string() : path.substr(1, path.size() - 2);
}

// ---- kstream --------------------------------------------------------------------------------

bool kstream::open(const std::string& path, const char* mode) {
    close();
    m_file = fopen(path.c_str(), mode);
    return m_file != nullptr;
}

// Takes ownership of f: close() will fclose it.
void kstream::reset(FILE* f) {
    close();
    m_file = f;
}

void kstream::close() {
    if (m_file) fclose(m_file);
    m_file = nullptr;
}

// ---- object ---------------------------------------------------------------------------------

KTLHDio::KTLHDio() : watchFlag(&ownRunFlag) {}

// A null flag falls back to the object's own, so CopyData can read watchFlag without a test.
KTLHDio::KTLHDio(const std::atomic<bool>* runFlag) : watchFlag(runFlag ? runFlag : &ownRunFlag) {}

KTLHDio::~KTLHDio() {
    Close();
}

// Pointers got from Find or Locate lead into chunkIndex and are dead after this.
void KTLHDio::Close() {
    bitBuffer.clear();
    bitBufferLength = 0;
    bitPosition = 0;
    containerFile.close();
    writable = false;
    ClearVectors();
}

void KTLHDio::ClearVectors() {
    chunkIndex.clear();
    ClearNavigation();
}

// ---- opening --------------------------------------------------------------------------------

int KTLHDio::Open(std::string path) {
    int code = OpenFile(std::move(path));
    if (code == 0 && !quietOpen) code = Info();
    if (code != 0) Close();
    return code;
}

int KTLHDio::SetOpen(std::string path) {
    // Quiet for this open only: a failed SetOpen leaves later Opens with their information pass.
    quietOpen = true;
    const int code = Open(std::move(path));
    quietOpen = false;
    return code;
}

int KTLHDio::OpenFile(std::string path) {
    path = StripQuotes(path);
    const size_t dot = path.rfind('.');
    if (dot == std::string::npos) return kToolNoExtension;
    const std::string ext = path.substr(dot);
    if (ext != ".ktlhd" && ext != ".KTLHD" && ext != ".cpt" && ext != ".CPT") return kToolBadExtension;
    Close();
    path = StripQuotes(path);
    // Read only: most jobs only read their inputs, so a read-only master can be inspected,
    // trimmed and copied. The first in-place field write reopens the file for writing.
    writable = false;
    if (!containerFile.open(path, "rb")) {
        ToolReport().Say("Open save file error: %s \n", strerror(errno));
        return kToolCannotOpen;
    }
    FILE* f = containerFile.get();
    // A folder opens for reading too; only a regular file is a container.
    struct stat st;
    if (fstat(fileno(f), &st) != 0 || !S_ISREG(st.st_mode)) {
        // A folder passes fstat without setting errno, so the message names EISDIR outright.
        ToolReport().Say("Open save file error: %s \n", strerror(EISDIR));
        containerFile.close();
        return kToolCannotOpen;
    }
    if (fseeko(f, 0, SEEK_END) != 0) ToolReport().Say("Error in gotoend(): %s \n", strerror(errno));
    const off_t size = ftello(f);
    // ftello gives -1 on failure; that counts as size 0 and is refused below.
    fileSize = size > 0 ? static_cast<uint64_t>(size) : 0;
    fseeko(f, 0, SEEK_SET);
    if (fileSize == 0) {
        containerFile.close();
        return kToolZeroSize;
    }
    const int walk = ReadKTLHD();
    if (walk != 0) {
        Close();
        return walk;
    }
    openedPath = path;
    return kToolOK;
}

// Lists the chunks by hopping from header to header: a chunk at 0 with 100 data bytes has its data
// at 16 and the next header at 116. With 101 bytes the next would be at 117, not a multiple of 4,
// which ends in kToolNeedsPadding.
int KTLHDio::ReadKTLHD() {
    ClearVectors();
    frameOpsDisabled = false;
    streamDataSize = 0;
    FILE* f = containerFile.get();
    if (!f) return kToolCannotOpen;
    uint64_t pos = 0;
    // A chunk needs its 16-byte header inside the file; a size reaching past the end ends the walk.
    while (pos <= fileSize && fileSize - pos >= 16) {
        uint8_t head[16];
        if (fseeko(f, static_cast<off_t>(pos), SEEK_SET) != 0 || fread(head, 1, 16, f) != 16) break;
        // Tested before the id check, since 0x7F and 0xFE are not printable and would give
        // kToolCorrupt. The index stays empty and the walk still returns kToolOK.
        if (chunkIndex.empty() && BigEndian(head, 4) == 0x7FFE8001u) break; // a raw core stream
        for (int i = 0; i < 8; ++i) {
            if (!IsPrintable(head[i])) return kToolCorrupt;
        }
        CHUNKIDX c;
        memcpy(c.chunkId, head, 8);
        c.chunkName.assign(reinterpret_cast<const char*>(head), 8);
        if (chunkIndex.empty() && c.chunkName != "KTLHDHDR") return kToolMissingHeader;
        c.chunkSize = BigEndian(head + 8, 8);
        c.chunkDataPos = pos + 16;
        if (c.chunkName == "STRMDATA") streamDataSize = c.chunkSize;
        chunkIndex.push_back(c);
        // The chunk is already listed, so the part of it that exists stays readable. The
        // subtraction cannot wrap, because the header's 16 bytes were inside the file, while a sum
        // with a huge size could.
        if (c.chunkSize > fileSize - c.chunkDataPos) break; // runs past the end of the file
        pos = c.chunkDataPos + c.chunkSize;
        if (pos % 4 != 0) return kToolNeedsPadding;
    }
    return kToolOK;
}

// ---- chunk access -----------------------------------------------------------------------------

const CHUNKIDX* KTLHDio::Find(const std::string& id) const {
    for (const CHUNKIDX& c : chunkIndex) {
        if (c.chunkName == id) return &c;
    }
    return nullptr;
}

// Returns a code, not a truth value: 0 means the chunk is there.
int KTLHDio::HasTimecode() const {
    return Find("TIMECODE") ? kToolOK : kToolNoTimecode;
}

int KTLHDio::HasBlackout() const {
    return Find("BLACKOUT") ? kToolOK : kToolNoBlackout;
}

void KTLHDio::LoadBuffer(uint64_t pos, uint64_t count) {
    FILE* f = containerFile.get();
    bitBuffer.assign(static_cast<size_t>(count), 0);
    bitBufferLength = 0;
    bitPosition = 0;
    if (count != 0 && fseeko(f, static_cast<off_t>(pos), SEEK_SET) == 0)
        bitBufferLength = static_cast<uint32_t>(fread(bitBuffer.data(), 1, static_cast<size_t>(count), f));
    // Back to the start of the bytes just read: WriteField then writes over them, and C requires a
    // seek between reading and writing on one stream.
    fseeko(f, static_cast<off_t>(pos), SEEK_SET);
}

const CHUNKIDX* KTLHDio::Locate(const std::string& id, uint64_t offset) {
    if (!containerFile.isOpen()) {
        ToolReport().Say("No file was opened\n");
        return nullptr;
    }
    const CHUNKIDX* c = Find(id);
    // An offset equal to the chunk size passes and loads nothing, so a non-null result does not
    // promise any bytes; ReadField and WriteField test bitBufferLength for that.
    if (!c || offset > c->chunkSize) return nullptr;
    // The whole 64-bit size takes part, so a chunk above 4 GiB still loads its first bytes.
    const uint64_t rest = c->chunkSize - offset;
    LoadBuffer(c->chunkDataPos + offset, rest < kMaxLoad ? rest : kMaxLoad);
    return c;
}

// Reads the highest bit first: from the byte 0xA5, two calls for 4 bits give 10 and 5. Past the
// loaded bytes it yields zero bits and still moves on; an n outside 1 to 32 gives 0 and moves
// nothing.
uint32_t KTLHDio::ExtractBits(unsigned n) {
    if (n == 0 || n > 32) return 0;
    uint32_t v = 0;
    for (unsigned i = 0; i < n; ++i, ++bitPosition) {
        const uint32_t byte = bitPosition / 8;
        const uint32_t bit = byte < bitBufferLength ? (bitBuffer[byte] >> (7 - bitPosition % 8)) & 1u : 0u;
        v = (v << 1) | bit;
    }
    return v;
}

// ---- copying and writing ----------------------------------------------------------------------

void KTLHDio::WriteBytes(const void* data, size_t n, kstream& out) {
    // Flushed at each call, so a full disk shows up here and not at a later close, where the
    // result is not looked at.
    if (!out.isOpen() || fwrite(data, 1, n, out.get()) != n || fflush(out.get()) != 0)
        throw ErrorCodes{kToolOutOfSpace};
}

// Copies from wherever the source stands, so callers seek first. A count of 2.5 MiB goes in three
// pieces, the last of 512 KiB.
void KTLHDio::CopyData(uint64_t count, kstream& in, kstream& out) {
    std::vector<uint8_t> piece(static_cast<size_t>(count < kCopyPiece ? count : kCopyPiece));
    while (count > 0) {
        const size_t want = static_cast<size_t>(count < kCopyPiece ? count : kCopyPiece);
        const size_t got = in.isOpen() ? fread(piece.data(), 1, want, in.get()) : 0;
        if (got > 0) WriteBytes(piece.data(), got, out);
        if (got != want) throw ErrorCodes{kToolCorrupt}; // the source ends before the bytes asked for
        count -= want;
        // A cancelled copy ends early without an error; the caller has to look at the flag itself,
        // as KTLHD_Join::Start does.
        if (!watchFlag->load()) break;
    }
}

uint64_t KTLHDio::Export(const std::string& id, kstream& out, bool withHeader) {
    const CHUNKIDX* c = Locate(id, 0);
    if (!c) {
        ToolReport().Say("%s chunk was not found.\n", id.c_str());
        return 0;
    }
    const uint64_t count = c->chunkSize + (withHeader ? 16 : 0);
    // The header is the 16 bytes before the data, so with it the copy starts 16 bytes earlier and
    // is 16 bytes longer.
    const uint64_t start = c->chunkDataPos - (withHeader ? 16 : 0);
    ToolReport().Say("%llu bytes from chunk %s written.\n", static_cast<unsigned long long>(count),
                     id.c_str());
    fseeko(containerFile.get(), static_cast<off_t>(start), SEEK_SET);
    CopyData(count, containerFile, out);
    return count;
}

uint64_t KTLHDio::Export(const std::string& id, const std::string& path, bool withHeader) {
    const std::string name = StripQuotes(path);
    kstream out;
    if (!out.open(name, "wb")) {
        ToolReport().Say("Open save file error: %s \n", strerror(errno));
        ToolReport().Say("Could not open %s\n", name.c_str());
        return 0;
    }
    return Export(id, out, withHeader);
}

int KTLHDio::SaveChunks(kstream& out) {
    for (const CHUNKIDX& c : chunkIndex) {
        // The stream and navigation chunks are left out because callers write new ones for the
        // frames they keep.
        if (c.chunkName == "JUNKDATA" || c.chunkName == "STRMDATA" || c.chunkName == "NAVI-TBL") continue;
        // Each chunk from its own position, so two chunks of one id are both kept.
        const uint64_t count = c.chunkSize + 16;
        ToolReport().Say("%llu bytes from chunk %s written.\n", static_cast<unsigned long long>(count),
                         c.chunkName.c_str());
        fseeko(containerFile.get(), static_cast<off_t>(c.chunkDataPos - 16), SEEK_SET);
        CopyData(count, containerFile, out);
    }
    return static_cast<int>(chunkIndex.size());
}

// Writes the id, cut or zero-filled to 8 bytes, and a size of 0 that CloseHeader fills in. The
// data's start is kept in the object, so it can have only one chunk open at a time, and the same
// object must close it.
uint64_t KTLHDio::OpenHeader(const std::string& id, kstream& out) {
    char head[16] = {};
    memcpy(head, id.data(), id.size() < 8 ? id.size() : 8);
    WriteBytes(head, sizeof head, out);
    openChunkStart = static_cast<uint64_t>(ftello(out.get()));
    return openChunkStart;
}

void KTLHDio::CloseHeader(kstream& out) {
    FILE* f = out.get();
    if (!f) throw ErrorCodes{kToolOutOfSpace};
    uint64_t size = static_cast<uint64_t>(ftello(f)) - openChunkStart;
    // Data of 1001 bytes gets 3 zeros and a size of 1004. The padding counts as data, because
    // ReadKTLHD adds only the size to find the next header.
    if (size % 4 != 0) {
        const uint8_t zeros[3] = {};
        WriteBytes(zeros, 4 - size % 4, out);
        size += 4 - size % 4;
    }
    uint8_t be[8];
    for (int i = 0; i < 8; ++i)
        be[i] = static_cast<uint8_t>(size >> (8 * (7 - i)));
    fseeko(f, static_cast<off_t>(openChunkStart - 8), SEEK_SET);
    WriteBytes(be, sizeof be, out);
    // Back to the end, or the next chunk would overwrite this one's data.
    if (fseeko(f, 0, SEEK_END) != 0) ToolReport().Say("Error in gotoend(): %s \n", strerror(errno));
}

int KTLHDio::Save(const std::string& tcIn, const std::string& tcOut, const std::string& outputPath) {
    const Position in = Timecode2Samples(tcIn);
    const Position out = Timecode2Samples(tcOut);
    const uint32_t first = TrimFirstFrame(tcIn);
    const uint32_t end = CalcFrame(tcOut, 2);
    const std::string path = StripQuotes(outputPath);
    {
        kstream o;
        if (!o.open(path, "wb")) {
            ToolReport().Say("Open save file error: %s \n", strerror(errno));
            return kToolCannotOpen;
        }
        try {
            CheckNaviWidth(*this, *this);
            SaveChunks(o);
            OpenHeader("STRMDATA", o);
            ExportData(first, end, o);
            CloseHeader(o);
            OpenNaviHeader(o);
            ExportNavi(first, end, *this, o);
            CloseNaviHeader(o);
        } catch (const ErrorCodes&) {
            // Closed and removed before the error goes on to the caller, so a failed copy leaves
            // no partial file.
            o.close();
            remove(path.c_str());
            throw;
        }
    }
    KTLHDio copy;
    if (const int code = copy.Open(path)) return code;
    copy.SetDelay(TrimDelay(tcIn));
    // A cut after midnight of a file that crosses it starts at that time of its own day.
    copy.SetTimecode(TimeOfDay(in));
    copy.SetNumFrames(end - first);
    copy.SetNumSamples(out.samples - in.samples);
    copy.Close();
    ToolReport().Say("Number of frames %u\n", end - first);
    return kToolOK;
}

uint64_t KTLHDio::AvailableSize(const std::string& path) {
    const size_t slash = path.find_last_of("/\\");
    const std::string dir = slash == std::string::npos ? std::string(".") : path.substr(0, slash + 1);
    struct statvfs st;
    // No answer counts as no room, so a check such as KTLHD_Join::CheckFit reports too little
    // space.
    if (statvfs(dir.c_str(), &st) != 0) return 0;
    return static_cast<uint64_t>(st.f_bavail) * static_cast<uint64_t>(st.f_frsize);
}

uint64_t KTLHDio::filesize(const std::string& path) {
    struct stat st;
    if (stat(path.c_str(), &st) != 0) return 0;
    return static_cast<uint64_t>(st.st_size);
}

// ---- in-place fields ----------------------------------------------------------------------------

bool KTLHDio::ReadField(const char* id, uint64_t offset, unsigned bytes, uint64_t& value) {
    value = 0;
    const CHUNKIDX* c = Find(id);
    if (!c || offset > c->chunkSize || bytes > c->chunkSize - offset) return false;
    if (!Locate(id, offset) || bitBufferLength < bytes) return false;
    value = BigEndian(bitBuffer.data(), bytes);
    return true;
}

void KTLHDio::OpenForWriting() {
    if (writable) return;
    // "r+b" keeps the contents, so the positions in chunkIndex stay good; the reading stream is
    // replaced only once this one is open.
    FILE* f = fopen(openedPath.c_str(), "r+b");
    if (!f) {
        ToolReport().Say("Open save file error: %s \n", strerror(errno));
        ToolFail(ErrorCodes{kToolCannotOpen});
    }
    containerFile.reset(f);
    writable = true;
}

bool KTLHDio::WriteField(const char* id, uint64_t offset, unsigned bytes, uint64_t value) {
    const CHUNKIDX* c = Find(id);
    if (!c || offset > c->chunkSize || bytes > c->chunkSize - offset) return false;
    // Comes before Locate, because Locate's last seek sets where the bytes go and a reopened
    // stream would start at 0.
    OpenForWriting();
    if (!Locate(id, offset) || bitBufferLength < bytes) return false;
    uint8_t be[8];
    for (unsigned i = 0; i < bytes; ++i)
        be[i] = static_cast<uint8_t>(value >> (8 * (bytes - 1 - i)));
    // bitBuffer still holds the old bytes after this; a new Locate is needed to read the new ones.
    WriteBytes(be, bytes, containerFile);
    return true;
}
