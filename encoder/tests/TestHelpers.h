// Helpers shared by the channel-set tests.
#pragma once

#include <gtest/gtest.h>

#include <memory>
#include <sstream>
#include <string>

#include "encoder/internal/ConfigType.h"
#include "encoder/internal/KTLEncChSetObj.h"
#include "encoder/internal/KTLEncTimeDProc.h"
#include "testsupport/ParseHelpers.h"

namespace chsettest {

// A configuration whose messages go to strings (errors and warnings to err, information to
// info), with helpers to add channel sets.
struct Quiet : cfgtest::QuietConfig {
    Quiet() { cfg->m_pInfoStream = &info; }
    Config_type& operator*() { return *cfg; }
    Config_type* operator->() { return cfg.get(); }
    CKTLEncTimeDProc& driver() { return drv; }
    // Adds a set of (tag, speaker) channels to the configuration's list.
    CKTLEncChSetObj& AddSet(const std::string& name,
                            std::initializer_list<std::pair<const char*, const char*>> chs, int rate = 48000,
                            int bits = 24) {
        auto* s = new CKTLEncChSetObj(*cfg, name);
        for (const auto& c : chs)
            s->AddChannel(c.first, c.second);
        s->m_nFsChSet = rate;
        s->m_nBitWidth = bits;
        cfg->m_ChSetObjs.push_back(s);
        return *s;
    }
    std::ostringstream info;
};

// Runs f and expects it to end the encode with a message that starts with `text`.
template <typename F> void ExpectError(Config_type& cfg, F f, const std::string& text) {
    try {
        f();
        ADD_FAILURE() << "no error, expected: " << text;
    } catch (const char* e) {
        EXPECT_STREQ(e, "PROGRAM TERMINATED");
        EXPECT_EQ(std::string(cfg.GetLastMessage()).substr(0, text.size()), text);
    }
}

} // namespace chsettest
