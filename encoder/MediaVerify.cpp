// Media verification by MD5: reads a written file back and proves that its container header,
// stream and appendix are exactly the bytes the encoder handed out.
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

#include "encoder/ConfigType.h"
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
    explicit WholeFileDigest(MD5& whole) : m_Whole(whole)
    {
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
    unsigned char* Buffer()
    {
        std::unique_lock<std::mutex> hold(m_Lock);
        m_Changed.wait(hold, [this] { return !m_Free.empty(); });
        unsigned char* b = m_Free.front();
        m_Free.pop_front();
        return b;
    }
    // The n bytes read into b go into the digest after those handed over before; b returns to
    // the free buffers once digested (a piece of 0 bytes at once).
    void Hand(unsigned char* b, size_t n)
    {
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
    void Finish()
    {
        if (!m_Thread.joinable()) return;
        {
            std::lock_guard<std::mutex> hold(m_Lock);
            m_bDone = true;
        }
        m_Changed.notify_all();
        m_Thread.join();
    }

private:
    void Run()
    {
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
void DigestPart(FILE* file, uint64_t count, bool toEnd, MD5& part, WholeFileDigest& whole)
{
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

bool SameDigest(const MD5& a, const MD5& b)
{
    return std::memcmp(a.m_Digest, b.m_Digest, sizeof a.m_Digest) == 0;
}
}  // namespace

bool Config_type::VerifyMedia(const std::string& path, char* md5Text)
{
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

bool Config_type::VerifyMedia(FILE* file, char* md5Text)
{
    if (md5Text != nullptr) md5Text[0] = '\0';
    MD5 header, stream, appendix;
    m_FileMD5 = MD5();
    WholeFileDigest whole(m_FileMD5);

    const uint32_t h = m_KTLHDHeaderBuf.m_nuBytesUsed;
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
