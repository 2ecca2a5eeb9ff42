#include "encconfig/KTLEncGenConfig.h"

bool KTLEncGenConfig::GenerateConfigStream(std::string& /*text*/)
{
    // No encode type has been chosen: there is nothing to describe.
    if (m_nuEncodeTypes == 0) return false;
    return false;
}
