// Fuzzes the coeff-file reader and the event list's searches, Find and listing over arbitrary
// file contents.
#include <cstddef>
#include <cstdint>
#include <sstream>
#include <string>
#include <string_view>

#include "encoder/EncReport.h"
#include "encoder/internal/ConfigType.h"

namespace {
// The encoder's report channel, silenced.
struct Discard final : ktlreport::Sink {
    void Message(ktlreport::Stream, std::string_view) override {}
};
} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    std::ostringstream sink;
    Discard quiet;
    ktlreport::Sink* before = g_encReport.SetSink(&quiet); // listings and reports
    {
        Config_type cfg(nullptr);
        cfg.m_pErrStream = &sink;
        cfg.m_pWarnStream = &sink;
        cfg.m_pInfoStream = &sink;
        // With a channel set the list starts from the configuration's timebase.
        if (size > 0 && (data[0] & 1) != 0) {
            std::istringstream set("BEGIN CHSETOBJ a\nSAMPLERATE=48000\nEND CHSETOBJ\n");
            cfg.ParseConfigStream(&set);
        }
        std::istringstream in(std::string(reinterpret_cast<const char*>(data), size));
        try {
            cfg.ParseCoeffStream(&in);
        } catch (const char*) {
        }
        functions& list = cfg.m_DynEvents;
        const unsigned long long end = size * 4096ull;
        float gain = 0.0f;
        std::string matrix, output, input;
        for (unsigned type = 0; type <= 9; ++type) {
            const int found = list.SearchEvents(0, end, type) +
                              list.SearchEventsByFrameIndex(static_cast<unsigned>(size), type);
            for (int i = 0; i <= found; ++i) {
                list.GetSearchScale(static_cast<unsigned>(i), gain, matrix, output);
                list.GetSearchCoeff(static_cast<unsigned>(i), gain, matrix, output, input);
            }
        }
        list.Find(end / 2);
        list.List();
    }
    g_encReport.SetSink(before);
    return 0;
}
