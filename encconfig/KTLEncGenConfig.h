// The configuration generator: writes configuration text from a few simple settings.
#pragma once

#include <string>

class Config_type;

// Owned by its Config_type. GenerateConfigStream writes the configuration text of the
// settings given to the generator; it produces nothing until the generator has been given
// an encode to describe.
class KTLEncGenConfig {
public:
    explicit KTLEncGenConfig(Config_type& owner) : m_pOwner(&owner) {}
    KTLEncGenConfig(const KTLEncGenConfig&) = delete;
    KTLEncGenConfig& operator=(const KTLEncGenConfig&) = delete;

    // Sets text to the configuration text and answers true; false (text untouched) when the
    // settings do not describe an encode.
    bool GenerateConfigStream(std::string& text);

    Config_type* m_pOwner;
    unsigned int m_nuEncodeTypes = 0;   // 1 lossy, 2 low bit rate, 4 lossless
};
