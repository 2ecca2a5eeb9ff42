// Helpers shared by the configuration tests.
#pragma once

#include <fstream>
#include <memory>
#include <sstream>
#include <string>

#include "encoder/internal/ConfigType.h"
#include "encoder/internal/KTLEncTimeDProc.h"

namespace cfgtest {

// A configuration whose error and warning streams go to a string instead of standard error, with
// the encode driver that works on it (as the encoder handle holds the two).
struct QuietConfig {
    QuietConfig() : cfg(std::make_unique<Config_type>(nullptr)) {
        cfg->m_pErrStream = &err;
        cfg->m_pWarnStream = &err;
    }
    // Parses text; false when the parse ended in a configuration error.
    bool Parse(const std::string& text) {
        std::istringstream in(text);
        try {
            cfg->ParseConfigStream(&in);
            return true;
        } catch (const char*) {
            return false;
        }
    }
    std::ostringstream err;
    std::unique_ptr<Config_type> cfg;
    CKTLEncTimeDProc drv{*cfg};
};

// Amends the configuration's request as a configuration file would have asked it.
template <class Edit> void Amend(Config_type& c, Edit edit) {
    ConfigRequest request = c.Request();
    edit(request);
    c.AdoptRequest(request);
}

inline std::string ReadFile(const std::string& path) {
    std::ifstream f(path, std::ios::binary);
    std::ostringstream s;
    s << f.rdbuf();
    return s.str();
}

} // namespace cfgtest
