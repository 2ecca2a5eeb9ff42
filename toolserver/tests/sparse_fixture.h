// A sparse copy of an encode whose frames lie past 4 GiB of stream data: the source's chunks in
// their order, its stream data with a hole of zeros after frame 0 (frame 0 then spans the hole,
// every later frame is the source's own frame, past the hole), and a navigation table of
// 5-byte entries pointing at the moved frames. Headers, timecode and counts are the source's,
// so every frame keeps its sample positions. The file is written by seeking over the hole and
// takes the disk space of the source alone. Built here chunk by chunk from the source's bytes,
// with no code of the tools.
#pragma once

#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>

#include "toolserver/tests/tool_fixture.h"

namespace tooltest {

struct SparseCopy {
    uint64_t hole = 0;                // zero bytes after the source's frame 0
    uint64_t streamStart = 0;         // file position of the copy's stream data
    std::vector<uint64_t> sourceNavi; // the source's frame offsets in its stream data
    std::vector<uint64_t> navi;       // the copy's frame offsets
    uint64_t streamSize = 0;          // the copy's stream data size
};

// Offsets of the source's frames from its 4-byte-entry navigation table: count (4 bytes),
// interval (2), width (1), then the entries.
inline std::vector<uint64_t> NaviEntries(const Bytes& payload) {
    std::vector<uint64_t> out;
    if (payload.size() < 7) return out;
    const uint64_t count = BE(payload, 0, 4), width = payload[6];
    for (uint64_t i = 0; i < count && 7 + (i + 1) * width <= payload.size(); ++i)
        out.push_back(BE(payload, 7 + i * width, static_cast<unsigned>(width)));
    return out;
}

inline bool MakeSparseCopy(const std::string& source, const std::string& path, uint64_t hole,
                           SparseCopy& info) {
    const Bytes src = ReadBytes(source);
    info = SparseCopy{};
    info.hole = hole;
    // The source's chunks: id, payload position, payload size.
    struct Chunk {
        std::string id;
        size_t at;
        uint64_t size;
    };
    std::vector<Chunk> chunks;
    for (size_t at = 0; at + 16 <= src.size();) {
        const uint64_t size = BE(src, at + 8, 8);
        if (size > src.size() - at - 16) return false;
        chunks.push_back(
            {std::string(src.begin() + static_cast<long>(at), src.begin() + static_cast<long>(at) + 8),
             at + 16, size});
        at += 16 + static_cast<size_t>(size);
    }
    const Chunk* stream = nullptr;
    const Chunk* table = nullptr;
    for (const Chunk& c : chunks) {
        if (c.id == "STRMDATA") stream = &c;
        if (c.id == "NAVI-TBL") table = &c;
    }
    if (!stream || !table) return false;
    info.sourceNavi = NaviEntries(Bytes(src.begin() + static_cast<long>(table->at),
                                        src.begin() + static_cast<long>(table->at + table->size)));
    if (info.sourceNavi.size() < 3 || info.sourceNavi[0] != 0) return false;
    for (size_t i = 0; i < info.sourceNavi.size(); ++i)
        info.navi.push_back(info.sourceNavi[i] + (i > 0 ? hole : 0));
    info.streamSize = stream->size + hole;
    FILE* f = fopen(path.c_str(), "wb");
    if (!f) return false;
    auto put = [&](const void* p, size_t n) { return fwrite(p, 1, n, f) == n; };
    auto header = [&](const std::string& id, uint64_t size) {
        Bytes h(id.begin(), id.end());
        for (int i = 7; i >= 0; --i)
            h.push_back(static_cast<uint8_t>(size >> (8 * i)));
        return put(h.data(), h.size());
    };
    bool ok = true;
    for (const Chunk& c : chunks) {
        if (c.id == "STRMDATA") {
            const size_t frame1 = static_cast<size_t>(info.sourceNavi[1]);
            ok = ok && header(c.id, info.streamSize);
            info.streamStart = static_cast<uint64_t>(ftello(f));
            ok = ok && put(src.data() + c.at, frame1);
            ok = ok && fseeko(f, static_cast<off_t>(hole), SEEK_CUR) == 0;
            ok = ok && put(src.data() + c.at + frame1, static_cast<size_t>(c.size) - frame1);
        } else if (c.id == "NAVI-TBL") {
            Bytes p;
            for (int i = 3; i >= 0; --i)
                p.push_back(static_cast<uint8_t>(info.navi.size() >> (8 * i)));
            p.push_back(0);
            p.push_back(1); // an entry per frame
            p.push_back(5);
            for (uint64_t v : info.navi)
                for (int i = 4; i >= 0; --i)
                    p.push_back(static_cast<uint8_t>(v >> (8 * i)));
            while (p.size() % 4 != 0)
                p.push_back(0);
            ok = ok && header(c.id, p.size()) && put(p.data(), p.size());
        } else {
            ok = ok && put(src.data() + c.at - 16, static_cast<size_t>(c.size) + 16);
        }
    }
    return fclose(f) == 0 && ok;
}

} // namespace tooltest
