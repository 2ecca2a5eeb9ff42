#include "encconfig/KTLEncGenConfig.h"

bool KTLEncGenConfig::GenerateConfigStream(std::string& /*text*/)
{
    // The block writers describe an encode only once an encode type has been chosen; with none
    // there is no text to give.
    return false;
}
