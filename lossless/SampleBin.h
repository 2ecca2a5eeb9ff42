// Named sample storage of one input channel.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

// One input channel of a channel set: its label (the tag matrices refer to), its speaker
// identifier (a KTL_CHCFG_ name), its channel-mask bit and its samples. The client writes
// the samples; the encoder reads them per call. Owned by its channel set.
template <typename T>
class CSampleBin {
public:
    CSampleBin(std::string name, std::string speaker)
        : m_sName(std::move(name)), m_sSpeaker(std::move(speaker)) {}
    CSampleBin(const CSampleBin&) = delete;
    CSampleBin& operator=(const CSampleBin&) = delete;

    const std::string& GetName() const { return m_sName; }
    const std::string& GetSpeaker() const { return m_sSpeaker; }
    uint32_t GetChMask() const { return m_nuChMask; }
    void SetChMask(uint32_t mask) { m_nuChMask = mask; }
    uint32_t GetNumSamples() const { return m_nuNumSamples; }

    std::string m_sName;           // channel label
    std::string m_sSpeaker;        // speaker identifier as written on the CHANNEL line
    uint32_t m_nuChMask = 0;       // the channel's channel-mask bit as a mask (1 << bit), set by
                                   // the channel-set check
    uint32_t m_nuNumSamples = 0;   // samples held
    std::vector<T> m_Samples;      // samples at the set's bit width
};
