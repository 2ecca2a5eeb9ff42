// Fuzz target for the .ktlhd container reader: reads the input as a container file, then
// uses the read model the way the decoder and the tools do (dump, navigation lookups, loading
// the deferred table, writing the header and appendix back).
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <vector>

#include "streamformat/KTLHDFile.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size == 0) return 0;
    static FILE* sink = fopen("/dev/null", "w");
    FILE* file = fmemopen(const_cast<uint8_t*>(data), size, "rb");
    if (!file) return 0;
    {
        CKTLHDFile model;
        model.ReadFile(file); // must return, never throw
        if (sink) model.DumpInfo(sink);

        CKTLHDNavTable* nav = model.GetNavTable();
        uint64_t pos = 0;
        unsigned first = 0;
        for (unsigned frame : {0u, 1u, 2u, 17u, 1000u, 0xFFFFFFFFu})
            nav->GetSeekPosByFrame(frame, pos, first);
        nav->ReadFileEntry(0, pos);
        nav->ReadTable();

        // Write the read model back. A TIMECODE read with a rate that has no name (code 0)
        // throws from the writer, as documented; nothing else may.
        try {
            unsigned written = 0;
            // A stream that is not whole words fails the header check with a message.
            if (model.GetStreamChunk()->nStreamSize % 4 == 0) {
                std::vector<unsigned char> header(model.PrepHeader());
                model.WriteHeaderToBuffer(header.data(), written);
            }
            std::vector<unsigned char> appendix(model.PrepAppendix());
            model.WriteAppendixToBuffer(appendix.data(), written);
        } catch (const char*) {
        }
    }
    fclose(file);
    return 0;
}
