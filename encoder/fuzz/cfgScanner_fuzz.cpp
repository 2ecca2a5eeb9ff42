// Fuzzes the configuration-file reader and the matrix check over arbitrary file contents.
#include <cstddef>
#include <cstdint>
#include <sstream>
#include <string>
#include <string_view>

#include "encoder/EncReport.h"
#include "encoder/internal/ConfigType.h"
#include "encoder/internal/Matrix.h"

namespace {
// The encoder's report channel, silenced.
struct Discard final : ktlreport::Sink {
    void Message(ktlreport::Stream, std::string_view) override {}
};
} // namespace

// Parses the input as a configuration, then checks each matrix the parse left, even after a throw,
// and swaps its outer rows and columns.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    std::ostringstream sink;
    Discard quiet;
    // quiet is a local, so the earlier sink has to be put back before returning or the global
    // would keep a dangling pointer.
    ktlreport::Sink* before = g_encReport.SetSink(&quiet); // echoed characters
    {
        Config_type cfg(nullptr);
        cfg.m_pErrStream = &sink;
        cfg.m_pWarnStream = &sink;
        cfg.m_pInfoStream = &sink;
        std::istringstream in(std::string(reinterpret_cast<const char*>(data), size));
        try {
            // A thrown string counts as rejected input; an exception of another type escapes and
            // ends the run.
            cfg.ParseConfigStream(&in);
        } catch (const char*) {
        }
        for (CMatrix* m : cfg.m_Matrices) {
            try {
                // The input's length picks the first flag: 7 bytes pass true, 8 pass false.
                m->CheckMatrix((size & 1) != 0, false);
                if (m->NumOutputs() > 1) m->SwitchRows(0, static_cast<int>(m->NumOutputs()) - 1);
                if (m->NumInputs() > 1) m->SwitchCols(0, static_cast<int>(m->NumInputs()) - 1);
            } catch (const char*) {
            }
        }
    }
    g_encReport.SetSink(before);
    return 0;
}
