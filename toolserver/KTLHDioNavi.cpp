// KTLHDio navigation: the offset, size and end of every frame of the stream data, read from
// "NAVI-TBL" or synthesised, frame-range copies of the stream data and the navigation table
// written for them.
#include <cerrno>
#include <cstring>

#include "toolserver/internal/KTLHDio.h"
#include "toolserver/ToolReport.h"

namespace {

constexpr uint64_t kNaviHeadBytes = 7; // u32 count, u16 interval, u8 width
constexpr uint16_t kHeaderFlagVBR = 1;

} // namespace

// The three lists are parallel, with index i the same frame in each, so they must be cleared
// together.
void KTLHDio::ClearNavigation() {
    frameStarts.clear();
    frameSizes.clear();
    frameEnds.clear();
}

// Keeps the rule that a frame's end is its start plus its size. It suits callers that know the
// size up front; ReadNavigation() learns a size only from the next entry and fills the lists
// itself.
void KTLHDio::AddFrame(uint64_t start, uint64_t size) {
    frameStarts.push_back(start);
    frameSizes.push_back(size);
    frameEnds.push_back(start + size);
}

// Whether the chunk exists decides between stored and synthesised entries, not the header's
// navigation flag. The VBR bit is read from the file here, so the call does not depend on hdrFlags
// being filled.
int KTLHDio::ReadNavigation() {
    uint64_t flags = 0;
    ReadField("KTLHDHDR", 10, 2, flags);
    const bool vbr = (flags & kHeaderFlagVBR) != 0;
    const CHUNKIDX* c = Find("NAVI-TBL");
    if (!c) {
        // Fixed frame sizes cannot describe a VBR stream.
        frameOpsDisabled = vbr;
        FakeNavigation();
        return kToolOK;
    }
    noNavi = false;
    ClearNavigation();
    uint64_t count = 0, interval = 0, width = 0;
    if (!ReadField("NAVI-TBL", 0, 4, count) || !ReadField("NAVI-TBL", 4, 2, interval) ||
        !ReadField("NAVI-TBL", 6, 1, width))
        return kToolCorrupt;
    // Dividing the room by the width avoids multiplying unchecked values. A chunk of 4007 bytes
    // with four-byte entries has room for (4007 - 7) / 4 = 1000 of them.
    if (width < 1 || width > 8 || count > (c->chunkSize - kNaviHeadBytes) / width) return kToolCorrupt;
    // The entries must really be in the file, whatever the chunk's size says.
    if (c->chunkDataPos + kNaviHeadBytes > fileSize ||
        count * width > fileSize - c->chunkDataPos - kNaviHeadBytes)
        return kToolCorrupt;
    // An entry per frame only when every frame has one.
    frameOpsDisabled = interval != 1;
    naviWidth = static_cast<int8_t>(width);
    // The entries in one read: the count is bounded by the chunk's size, the chunk by the file.
    std::vector<uint8_t> table(static_cast<size_t>(count * width));
    FILE* f = containerFile.get();
    if (count > 0 && (fseeko(f, static_cast<off_t>(c->chunkDataPos + kNaviHeadBytes), SEEK_SET) != 0 ||
                      fread(table.data(), 1, table.size(), f) != table.size()))
        return kToolCorrupt;
    uint64_t prev = 0;
    // Each entry closes the frame before it, and the end of the stream data closes the last one.
    // Entries 0, 100 and 250 in 400 bytes give sizes 100, 150 and 150 and ends 100, 250 and 400.
    for (uint64_t i = 0; i < count; ++i) {
        uint64_t v = 0;
        for (uint64_t k = 0; k < width; ++k)
            v = (v << 8) | table[i * width + k];
        // Offsets may repeat but not fall, and may not pass the stream data. Without this the
        // unsigned size subtractions would wrap to huge values.
        if (v < prev || v > streamDataSize) return kToolCorrupt;
        if (i > 0) {
            frameSizes.push_back(v - frameStarts.back());
            frameEnds.push_back(v);
        }
        frameStarts.push_back(v);
        prev = v;
    }
    if (count > 0) {
        frameSizes.push_back(streamDataSize - frameStarts.back());
        frameEnds.push_back(streamDataSize);
    }
    return kToolOK;
}

// Builds equal-sized frames from the payload sizes in the metadata and returns how many it made.
// It returns 0 when no size is known, since dividing by it would be impossible.
int KTLHDio::FakeNavigation() {
    noNavi = true;
    uint64_t core = 0, ext = 0, flags = 0;
    ReadField("CORESSMD", 7, 4, core);
    ReadField("KTLHDHDR", 10, 2, flags);
    // In a VBR stream the bytes at this offset hold the peak bit rate, so they are read as a
    // payload for fixed-rate streams alone.
    if ((flags & kHeaderFlagVBR) == 0) ReadField("EXTSS_MD", 3, 4, ext);
    const uint64_t size = core + ext;
    if (size == 0) return 0;
    ClearNavigation();
    // Frames only over stream bytes the file really holds.
    const CHUNKIDX* stream = Find("STRMDATA");
    const uint64_t held = stream && stream->chunkDataPos < fileSize ? fileSize - stream->chunkDataPos : 0;
    // The smaller of the declared and the held size is used, and a partial last frame is left out:
    // 20000 bytes in frames of 6000 give 3 frames, with 2000 bytes over.
    const uint64_t n = (streamDataSize < held ? streamDataSize : held) / size;
    for (uint64_t i = 0; i < n; ++i)
        AddFrame(i * size, size);
    return static_cast<int>(n);
}

// Replaces the frame list with one for a stream made of silent frames. A missing or empty chunk
// leaves the existing list as it is.
void KTLHDio::FakeNavigationBlackout(uint64_t n) {
    const CHUNKIDX* c = Find("BLACKOUT");
    const uint64_t b = c ? (c->chunkSize & 0xFFFFFFFFu) : 0;
    if (b == 0) return;
    ClearNavigation();
    // The bound is inclusive, giving n + 1 entries: for n = 3 and 1000 bytes the starts are 0,
    // 1000, 2000 and 3000. The extra start lets FrameRange() find where the third frame ends.
    for (uint64_t i = 0; i <= n; ++i)
        AddFrame(i * b, b);
}

// Sets the narrowest entry width that holds the combined stream size. Passing the same object
// twice means a single file, whose size must not count double.
void KTLHDio::CheckNaviWidth(KTLHDio& a, KTLHDio& b) {
    if (noNavi) return;
    const uint64_t total = &a == &b ? b.streamDataSize : a.streamDataSize + b.streamDataSize;
    int8_t width = 1;
    // For a total of 70000 the shifts by 8 and 16 leave a remainder and the shift by 24 does not,
    // so the width is 3. The limit of 8 comes first because shifting a 64-bit value by 64 is
    // undefined.
    while (width < 8 && (total >> (8 * width)) != 0)
        ++width;
    a.naviWidth = width;
    b.naviWidth = width;
}

// Turns frames first up to but not including end into a byte count; ExportData(), ExportNavi() and
// EstimateSize() all use it, so their sizes agree. An end of 0, or at or past the frames the
// presentation needs, means up to that number.
KTLHDio::FrameRangeBytes KTLHDio::FrameRange(uint64_t first, uint64_t end) {
    if (frameOpsDisabled) throw ErrorCodes{kToolFrameOpsDisabled};
    const uint64_t n = GetMinFrameReqd();
    const uint64_t entries = frameStarts.size();
    FrameRangeBytes r{first, end, 0, false};
    if (end != 0 && end < n) {
        if (first > end || end >= entries) throw ErrorCodes{kToolCorrupt};
        // With starts 0, 100, 250 and 400, frames 1 to 3 take 400 - 100 = 300 bytes.
        r.bytes = frameStarts[end] - frameStarts[first];
        return r;
    }
    r.end = n;
    r.toEnd = true;
    if (first > n || first >= entries) throw ErrorCodes{kToolCorrupt};
    // When the list reaches past the needed frames the copy stops at the start of frame n, leaving
    // the surplus out. Otherwise it runs to the end of the stream data.
    r.bytes = (n >= entries ? streamDataSize : frameStarts[n]) - frameStarts[first];
    return r;
}

int KTLHDio::ExportData(uint64_t first, uint64_t end, kstream& out) {
    const FrameRangeBytes r = FrameRange(first, end);
    ToolReport().Say("DATA: Beginning at %llu read %llu frames.\n",
                     static_cast<unsigned long long>(r.first + 1),
                     static_cast<unsigned long long>(r.end - r.first));
    if (!Locate("STRMDATA", frameStarts[r.first])) throw ErrorCodes{kToolCorrupt};
    CopyData(r.bytes, containerFile, out);
    return kToolOK;
}

uint64_t KTLHDio::EstimateSize(uint64_t first, uint64_t end) {
    // An end of 0 stands for the whole rest, so it must not be treated as an empty range here.
    if (end != 0 && end <= first) return 0;
    return FrameRange(first, end).bytes;
}

// Writes n copies of the silent frame one after another. An export of zero bytes throws, because
// the stream would otherwise lack frames that the navigation table lists.
void KTLHDio::ExportBlackout(uint64_t n, kstream& out) {
    for (uint64_t i = 0; i < n; ++i) {
        if (Export("BLACKOUT", out, false) == 0) throw ErrorCodes{kToolEmptyBlackout};
    }
}

// naviWidth must already have its final value, as it is stored here and used for each entry. The
// count starts as zero and CloseNaviHeader() fills it in; the bytes 0 and 1 are an interval of one
// frame.
void KTLHDio::OpenNaviHeader(kstream& out) {
    if (noNavi) return;
    OpenHeader("NAVI-TBL", out);
    const uint8_t head[kNaviHeadBytes] = {0, 0, 0, 0, 0, 1, static_cast<uint8_t>(naviWidth)};
    WriteBytes(head, sizeof head, out);
}

void KTLHDio::ExportNavi(uint64_t first, uint64_t end, KTLHDio& prev, kstream& out) {
    if (noNavi) return;
    // The first file passes itself as prev and starts at 0. A following file continues from the
    // bytes already exported: after 5000, frames starting at 100 and 250 are written as 5000 and
    // 5150.
    const uint64_t base = &prev == this ? 0 : prev.exportedBytes;
    const FrameRangeBytes r = FrameRange(first, end);
    ToolReport().Say("NAVI: Beginning at %llu read %llu frames.\n",
                     static_cast<unsigned long long>(r.first + 1),
                     static_cast<unsigned long long>(r.end - r.first));
    // A table shorter than the frames the presentation needs holds every frame the stream has.
    const uint64_t last = r.end < frameStarts.size() ? r.end : frameStarts.size();
    const unsigned width = static_cast<unsigned>(naviWidth);
    for (uint64_t i = r.first; i < last; ++i) {
        const uint64_t v = base + frameStarts[i] - frameStarts[r.first];
        uint8_t be[8];
        // Most significant byte first: 70000 in three bytes is 01 11 70 in hexadecimal.
        for (unsigned k = 0; k < width; ++k)
            be[k] = static_cast<uint8_t>(v >> (8 * (width - 1 - k)));
        WriteBytes(be, width, out);
    }
    // The same byte count ExportData copies for the range, so a following file's entries
    // continue exactly where its stream data does.
    exportedBytes = base + r.bytes;
}

void KTLHDio::CloseNaviHeader(kstream& out) {
    if (noNavi) return;
    FILE* f = out.get();
    if (!f) throw ErrorCodes{kToolOutOfSpace};
    // The count is worked out from the bytes written, so the position must still be at the table's
    // end. With a width of 4, 407 bytes after the chunk start give (407 - 7) / 4 = 100 entries.
    const uint64_t entries = (static_cast<uint64_t>(ftello(f)) - openChunkStart - kNaviHeadBytes) / naviWidth;
    const uint8_t be[4] = {static_cast<uint8_t>(entries >> 24), static_cast<uint8_t>(entries >> 16),
                           static_cast<uint8_t>(entries >> 8), static_cast<uint8_t>(entries)};
    fseeko(f, static_cast<off_t>(openChunkStart), SEEK_SET);
    WriteBytes(be, sizeof be, out);
    // The count was patched at the front of the chunk, so the position has to return to the end or
    // later writes would land on the table.
    if (fseeko(f, 0, SEEK_END) != 0) ToolReport().Say("Error in gotoend(): %s \n", strerror(errno));
    CloseHeader(out);
}

// ---- navigation reports ---------------------------------------------------------------------------

void KTLHDio::VeriyNavi() {
    // Puts the report beside the opened file: "a/b.x" leads to "a/navi.txt", and a path without a
    // separator to the current directory.
    const size_t slash = openedPath.find_last_of("/\\");
    const std::string dir = slash == std::string::npos ? std::string() : openedPath.substr(0, slash + 1);
    FILE* out = fopen((dir + "navi.txt").c_str(), "w");
    if (!out) return;
    fprintf(out, "FILE: %s\n", openedPath.c_str());
    if (noNavi) {
        ToolReport().Say("FLAGS: No navi data is present\n");
        fprintf(out, "FLAGS: No navi data is present\n");
        fclose(out);
        return;
    }
    uint64_t stored = 0;
    // The stored count and the length of the loaded list are both printed, so the two can be
    // compared in the report.
    if (ReadField("NAVI-TBL", 0, 4, stored)) {
        fprintf(out, "navi_num_frames ACT = %d\n", static_cast<int>(stored));
        fprintf(out, "entry_size = %d bytes\n", naviWidth);
    }
    const uint64_t count = frameStarts.size();
    fprintf(out, "navi_num_frames VEC = %d\n", static_cast<int>(count));
    const CHUNKIDX* stream = Find("STRMDATA");
    uint64_t shown = 1;
    for (uint64_t i = 0; i < count; ++i) {
        // The frame's first word, read directly: a frame near the file's end reads as zeros.
        uint8_t w4[4] = {};
        FILE* f = containerFile.get();
        if (stream && fseeko(f, static_cast<off_t>(stream->chunkDataPos + frameStarts[i]), SEEK_SET) == 0 &&
            fread(w4, 1, 4, f) != 4)
            clearerr(f);
        const uint32_t w = (uint32_t{w4[0]} << 24) | (uint32_t{w4[1]} << 16) | (uint32_t{w4[2]} << 8) | w4[3];
        const unsigned hi = static_cast<unsigned>(frameStarts[i] >> 32),
                       lo = static_cast<unsigned>(frameStarts[i]);
        fprintf(out, "%08d: %08x:%08x ", static_cast<int>(i), hi, lo);
        // A different first word is marked in the file and shown in the tool output, and the scan
        // carries on to the next frame.
        if (w == 0x7FFE8001u) {
            fprintf(out, "%08x\n", w);
        } else {
            fprintf(out, "%08x ERROR\n", w);
            ToolReport().Say("%08x:%08x %08x ERROR\n", hi, lo, w);
        }
        // Progress in tenths of a percent, printed when it changes so that long tables do not
        // flood the output. Of 4000 frames, every fourth one moves it.
        const uint64_t p = (i * 1000) / count + 1;
        if (p != shown) {
            ToolReport().Say("Read %0.1f%%\r", static_cast<double>(p) / 10.0);
            shown = p;
        }
    }
    ToolReport().Flush();
    ToolReport().Say("Completed scan of navi data. Check file 'navi.txt'\n");
    fclose(out);
}

// The caller owns the returned file and must close it. Null covers both a failed open and a stream
// without stored navigation, in which case the new file stays empty.
FILE* KTLHDio::OpenNaviReport(const char* name) {
    FILE* out = fopen(name, "w");
    if (out && noNavi) {
        ToolReport().Say("This is a CBR stream\n");
        fclose(out);
        return nullptr;
    }
    return out;
}

// The last column includes the current frame, so it is the running end offset. Sizes 100, 150 and
// 150 give 100, 250 and 400.
void KTLHDio::NaviSum() {
    FILE* out = OpenNaviReport("navisum.txt");
    if (!out) return;
    uint64_t sum = 0;
    for (size_t i = 0; i < frameStarts.size(); ++i) {
        sum += frameSizes[i];
        fprintf(out, "%d %llu %llu\n", static_cast<int>(i), static_cast<unsigned long long>(frameStarts[i]),
                static_cast<unsigned long long>(sum));
    }
    fclose(out);
}

void KTLHDio::NaviDelta() {
    FILE* out = OpenNaviReport("navidelta.txt");
    if (!out) return;
    int64_t previous = 0;
    for (size_t i = 0; i < frameSizes.size(); ++i) {
        // Signed, because a frame may be smaller than the one before. Sizes 100, 150 and 130 print
        // +0, +50 and -20.
        const int64_t change = i == 0 ? 0 : static_cast<int64_t>(frameSizes[i]) - previous;
        fprintf(out, "%d %d %d %+lld\n", static_cast<int>(i),
                static_cast<int>(static_cast<uint32_t>(frameSizes[i])),
                static_cast<int>(static_cast<uint32_t>(frameSizes[i] * 750)), static_cast<long long>(change));
        previous = static_cast<int64_t>(frameSizes[i]);
    }
    fclose(out);
}
