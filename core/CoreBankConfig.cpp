#include "core/CoreBankConfig.h"

#include <iostream>

CoreBankConfig::CoreBankConfig() : m_pErrStream(&std::cerr) {}

void CoreBankConfig::Fail(const char* text) {
    *m_pErrStream << text << "\n\n" << std::flush;
    throw "PROGRAM TERMINATED";
}
