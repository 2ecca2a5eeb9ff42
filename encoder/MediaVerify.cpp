// Media verification by MD5: reads a written file back and proves that its container header,
// stream and appendix are exactly the bytes the encoder handed out.
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <deque>
#include <memory>
#include <mutex>
#include <system_error>
#include <thread>
#include <utility>
#include <vector>

#include "encoder/internal/ConfigType.h"
#include "encoder/internal/Md5Both.h"
#include "streamformat/KTLHDChunks.h"
#include "streamformat/KTLHDFile.h"

namespace {
constexpr size_t kReadBufferBytes = 1 << 20;
constexpr size_t kReadBuffers = 3;

// The whole file's digest, made on a thread of its own from the pieces the reader hands over,
// in the order they were read, while the reader reads the next piece and digests its part:
// the proof costs one digest's time rather than two, and the reading hides behind it. Without a
// thread to be had, each piece is digested as it is handed over.
class WholeFileDigest {
  public:
    explicit WholeFileDigest(MD5& whole) : m_Whole(whole) {
        for (size_t i = 0; i < kReadBuffers; ++i) {
            m_Buffers.push_back(std::make_unique_for_overwrite<unsigned char[]>(kReadBufferBytes));
            m_Free.push_back(m_Buffers.back().get());
        }
        try {
            m_Thread = std::thread([this] { Run(); });
        } catch (const std::system_error&) {
        }
    }
    ~WholeFileDigest() { Finish(); }
    WholeFileDigest(const WholeFileDigest&) = delete;
    WholeFileDigest& operator=(const WholeFileDigest&) = delete;

    // A buffer of kReadBufferBytes to read into, once the digest has done with one.
    unsigned char* Buffer() {
        std::unique_lock<std::mutex> hold(m_Lock);
        m_Changed.wait(hold, [this] { return !m_Free.empty(); });
        unsigned char* b = m_Free.front();
        m_Free.pop_front();
        return b;
    }
    // The n bytes read into b go into the digest after those handed over before; b returns to
    // the free buffers once digested (a piece of 0 bytes at once).
    void Hand(unsigned char* b, size_t n) {
        if (!m_Thread.joinable() || n == 0) {
            if (n != 0) m_Whole.Update(b, n);
            std::lock_guard<std::mutex> hold(m_Lock);
            m_Free.push_back(b);
            return;
        }
        {
            std::lock_guard<std::mutex> hold(m_Lock);
            m_Full.emplace_back(b, n);
        }
        m_Changed.notify_all();
    }
    // Waits until every piece handed over is digested.
    void Finish() {
        if (!m_Thread.joinable()) return;
        {
            std::lock_guard<std::mutex> hold(m_Lock);
            m_bDone = true;
        }
        m_Changed.notify_all();
        m_Thread.join();
    }

  private:
    void Run() {
        for (;;) {
            std::pair<unsigned char*, size_t> piece;
            {
                std::unique_lock<std::mutex> hold(m_Lock);
                m_Changed.wait(hold, [this] { return m_bDone || !m_Full.empty(); });
                if (m_Full.empty()) return;
                piece = m_Full.front();
                m_Full.pop_front();
            }
            m_Whole.Update(piece.first, piece.second);
            {
                std::lock_guard<std::mutex> hold(m_Lock);
                m_Free.push_back(piece.first);
            }
            m_Changed.notify_all();
        }
    }

    MD5& m_Whole;
    std::vector<std::unique_ptr<unsigned char[]>> m_Buffers;
    std::mutex m_Lock;
    std::condition_variable m_Changed;
    std::deque<unsigned char*> m_Free;
    std::deque<std::pair<unsigned char*, size_t>> m_Full;
    bool m_bDone = false;
    std::thread m_Thread;
};

// Reads up to count bytes (all of the rest of the file with toEnd) into the part's digest and
// hands them on to the whole file's; stops early at the end of the file.
void DigestPart(FILE* file, uint64_t count, bool toEnd, MD5& part, WholeFileDigest& whole) {
    uint64_t done = 0;
    while (toEnd || done < count) {
        const size_t want = toEnd ? kReadBufferBytes
                                  : static_cast<size_t>(std::min<uint64_t>(count - done, kReadBufferBytes));
        unsigned char* buffer = whole.Buffer();
        const size_t got = std::fread(buffer, 1, want, file);
        if (got != 0) part.Update(buffer, got);
        whole.Hand(buffer, got);
        if (got == 0) break;
        done += got;
    }
}

bool SameDigest(const MD5& a, const MD5& b) {
    return std::memcmp(a.m_Digest, b.m_Digest, sizeof a.m_Digest) == 0;
}

// The file from its current position to its end, mapped for reading: the digests read the
// written bytes straight from the file's pages, without copying them into buffers first, and
// the two digests over the stream (its own and the whole file's) run side by side in one pass.
// Empty (Data() null) when the file cannot be mapped: not a regular file, nothing
// left to read, or no address space to be had.
class MappedRest {
  public:
    explicit MappedRest(FILE* file) {
        const int fd = fileno(file);
        struct stat st {};
        const off_t at = ftello(file);
        if (fd < 0 || at < 0 || fstat(fd, &st) != 0 || !S_ISREG(st.st_mode) || st.st_size <= at) return;
        // The mapping starts on a page boundary at or before the position.
        const off_t page = static_cast<off_t>(sysconf(_SC_PAGESIZE));
        const off_t from = at - at % page;
        const size_t length = static_cast<size_t>(st.st_size - from);
        void* map = mmap(nullptr, length, PROT_READ, MAP_SHARED, fd, from);
        if (map == MAP_FAILED) return;
        madvise(map, length, MADV_SEQUENTIAL);
        m_pMap = map;
        m_nMapped = length;
        m_pData = static_cast<const unsigned char*>(map) + (at - from);
        m_nSize = static_cast<uint64_t>(st.st_size - at);
    }
    ~MappedRest() {
        if (m_pMap != nullptr) munmap(m_pMap, m_nMapped);
    }
    MappedRest(const MappedRest&) = delete;
    MappedRest& operator=(const MappedRest&) = delete;

    const unsigned char* Data() const { return m_pData; }
    uint64_t Size() const { return m_nSize; }

  private:
    void* m_pMap = nullptr;
    size_t m_nMapped = 0;
    const unsigned char* m_pData = nullptr;
    uint64_t m_nSize = 0;
};

// Digests the header, stream and appendix of a mapped file as the buffered reading does (a
// part the file ends inside is digested as far as it goes), and the same bytes, in order, into
// the whole file's digest: each part's digest and the whole file's go over its bytes together,
// in one pass, which costs little more than one digest.
struct MappedParts {
    MD5 header, stream, appendix;
    bool headerSame = true;
};

// The n bytes at data into both digests (each as MD5::Update would).
void UpdateBoth(MD5& part, MD5& whole, const unsigned char* data, size_t n) {
    if (part.m_bFinal || whole.m_bFinal) {
        part.Update(data, n);
        whole.Update(data, n);
        return;
    }
    md5both::UpdateBoth(part.m_Context, whole.m_Context, data, n);
}

void DigestMapped(const MappedRest& view, uint32_t h, uint64_t streamLength, uint32_t a, bool withAppendix,
                  const MD5& keptHeader, MD5& whole, MappedParts& parts) {
    const unsigned char* data = view.Data();
    const uint64_t size = view.Size();
    uint64_t at = 0;
    // The next count bytes of the file (those left of them when it ends first) into part and
    // the whole file's digest.
    auto take = [&](uint64_t count, MD5& part) {
        const uint64_t n = std::min(count, size - at);
        if (n != 0) UpdateBoth(part, whole, data + at, static_cast<size_t>(n));
        at += n;
    };
    if (h != 0) {
        const uint64_t n = std::min<uint64_t>(h, size);
        parts.header.Update(data, static_cast<size_t>(n));
        parts.header.Final();
        parts.headerSame = SameDigest(parts.header, keptHeader);
        if (!parts.headerSame) return;
        whole.Update(data, static_cast<size_t>(n));
        at = n;
    }
    if (withAppendix) {
        take(streamLength, parts.stream);
        take(a, parts.appendix);
    } else {
        take(size - at, parts.stream);
    }
}
} // namespace

bool Config_type::VerifyMedia(const std::string& path, char* md5Text) {
    if (md5Text != nullptr) md5Text[0] = '\0';
    FILE* file = std::fopen(path.c_str(), "rb");
    if (file == nullptr) return false;
    const bool ok = VerifyMedia(file, md5Text);
    std::fclose(file);
    if (!ok) return false;
    kINFO("\n\nThe recorded file exactly matches the data created in memory by the encoder.\n");
    kINFO("The MD5 hash for the file is:\n");
    kINFO("%s *%s\n\n", m_FileMD5.m_sDigest.c_str(), path.c_str());
    return true;
}

bool Config_type::VerifyMedia(FILE* file, char* md5Text) {
    if (md5Text != nullptr) md5Text[0] = '\0';
    m_FileMD5 = MD5();
    const uint32_t h = m_KTLHDHeaderBuf.m_nuBytesUsed;
    {
        const MappedRest view(file);
        if (view.Data() != nullptr) {
            const uint64_t streamLength = h != 0 ? m_pKTLHDFile->GetStreamChunk()->nStreamSize : 0;
            const uint32_t a = m_KTLHDAppendixBuf.m_nuBytesUsed;
            const bool withAppendix = streamLength != 0 && a != 0;
            MappedParts parts;
            DigestMapped(view, h, streamLength, a, withAppendix, m_HeaderMD5, m_FileMD5, parts);
            if (!parts.headerSame) return false;
            parts.stream.Final();
            m_FileMD5.Final();
            if (withAppendix) {
                parts.appendix.Final();
                if (!SameDigest(parts.appendix, m_AppendixMD5)) return false;
            }
            if (!SameDigest(parts.stream, m_StreamMD5)) return false;
            if (md5Text != nullptr) std::memcpy(md5Text, m_FileMD5.m_sDigest.c_str(), 33);
            return true;
        }
    }
    MD5 header, stream, appendix;
    WholeFileDigest whole(m_FileMD5);

    uint64_t streamLength = 0;
    if (h != 0) {
        DigestPart(file, h, false, header, whole);
        streamLength = m_pKTLHDFile->GetStreamChunk()->nStreamSize;
        header.Final();
        if (!SameDigest(header, m_HeaderMD5)) return false;
    }
    const uint32_t a = m_KTLHDAppendixBuf.m_nuBytesUsed;
    const bool withAppendix = streamLength != 0 && a != 0;
    if (withAppendix) {
        DigestPart(file, streamLength, false, stream, whole);
        DigestPart(file, a, false, appendix, whole);
        appendix.Final();
    } else {
        DigestPart(file, 0, true, stream, whole);
    }
    whole.Finish();
    stream.Final();
    m_FileMD5.Final();
    if (withAppendix && !SameDigest(appendix, m_AppendixMD5)) return false;
    if (!SameDigest(stream, m_StreamMD5)) return false;
    if (md5Text != nullptr) std::memcpy(md5Text, m_FileMD5.m_sDigest.c_str(), 33);
    return true;
}
