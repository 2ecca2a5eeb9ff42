/*
 * Gives the record its default error stream and a failure report that throws.
 */
#include "core/CoreBankConfig.h"

#include <iostream>

#include "core/CoreReport.h"

CoreBankConfig::CoreBankConfig() : m_pErrStream(&std::cerr) {}

void CoreBankConfig::Fail(const char* text) {
    corereport::SayErr("%s\n\n", text);
    // Needed here because corereport::Fail itself flushes standard output, not Err.
    corereport::Flush(corereport::Stream::Err);
    corereport::Fail("PROGRAM TERMINATED");
}
