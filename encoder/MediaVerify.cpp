// Media verification by MD5: reads a written file back and proves that its container header,
// stream and appendix are exactly the bytes the encoder handed out.
#include <cstdio>
#include <cstring>
#include <memory>
#include <system_error>
#include <thread>

#include "encoder/ConfigType.h"
#include "streamformat/KTLHDChunks.h"
#include "streamformat/KTLHDFile.h"

namespace {
constexpr size_t kReadBufferBytes = 1000000;

// Reads up to count bytes (all of the rest of the file with toEnd) into both digests; stops
// early at the end of the file. Each piece read is hashed into the two digests at once, the
// whole file's on a second thread, so the proof costs one digest's time rather than two.
void DigestPart(FILE* file, unsigned char* buffer, uint64_t count, bool toEnd, MD5& part, MD5& whole)
{
    uint64_t done = 0;
    while (toEnd || done < count) {
        const size_t want = toEnd ? kReadBufferBytes
                                  : static_cast<size_t>(std::min<uint64_t>(count - done, kReadBufferBytes));
        const size_t got = std::fread(buffer, 1, want, file);
        if (got == 0) break;
        std::thread wholeDigest;
        try {
            wholeDigest = std::thread([&whole, buffer, got] { whole.Update(buffer, got); });
        } catch (const std::system_error&) {
            whole.Update(buffer, got);  // no thread to be had: one digest after the other
        }
        part.Update(buffer, got);
        if (wholeDigest.joinable()) wholeDigest.join();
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
    auto buffer = std::make_unique<unsigned char[]>(kReadBufferBytes);
    MD5 header, stream, appendix;
    m_FileMD5 = MD5();

    const uint32_t h = m_KTLHDHeaderBuf.m_nuBytesUsed;
    uint64_t streamLength = 0;
    if (h != 0) {
        DigestPart(file, buffer.get(), h, false, header, m_FileMD5);
        streamLength = m_pKTLHDFile->GetStreamChunk()->nStreamSize;
        header.Final();
        if (!SameDigest(header, m_HeaderMD5)) return false;
    }
    const uint32_t a = m_KTLHDAppendixBuf.m_nuBytesUsed;
    const bool withAppendix = streamLength != 0 && a != 0;
    if (withAppendix) {
        DigestPart(file, buffer.get(), streamLength, false, stream, m_FileMD5);
        DigestPart(file, buffer.get(), a, false, appendix, m_FileMD5);
        appendix.Final();
    } else {
        DigestPart(file, buffer.get(), 0, true, stream, m_FileMD5);
    }
    buffer.reset();
    stream.Final();
    m_FileMD5.Final();
    if (withAppendix && !SameDigest(appendix, m_AppendixMD5)) return false;
    if (!SameDigest(stream, m_StreamMD5)) return false;
    if (md5Text != nullptr) std::memcpy(md5Text, m_FileMD5.m_sDigest.c_str(), 33);
    return true;
}
