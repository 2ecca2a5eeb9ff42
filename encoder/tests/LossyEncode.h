// A lossy encode of one channel set for the tests of the derived core parameters: the
// configuration checked as the interface checks it, ready for validation and derivation
// (Run); information messages go to info.
#pragma once

#include <sstream>
#include <string>

#include "encoder/internal/ConfigType.h"
#include "encoder/tests/ChSetHelpers.h"
#include "testsupport/ParseHelpers.h"

namespace cfgtest {

struct LossyEncode {
    LossyEncode(int media, uint32_t mask, int amode, int bits, int rate, int bitRate) {
        Config_type& c = *q.cfg;
        c.m_pInfoStream = &info;
        c.SetEncodeMode(KTLENC_MODE_LOSSY, true);
        c.m_nMediaType = media;
        cfgtest::Amend(c, [&](ConfigRequest& r) { r.m_nRequestedBitRate = bitRate; });
        if (media == 7) cfgtest::Amend(c, [&](ConfigRequest& r) { r.m_nDiscKind = 1; });
        AddSet(q.drv, "main", mask, bits, rate, amode);
        MarkChecked(c);
    }
    // Validation then derivation; the last message when either fails, else empty.
    std::string Run() { return ValidateAndDerive(q.drv); }
    QuietConfig q;
    std::ostringstream info;
};

} // namespace cfgtest
