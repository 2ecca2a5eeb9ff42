// Internal helper of the .ktlhd chunk writers: appends fields through the owner's typed
// writers and remembers whether every field went out whole.
#pragma once

#include <cstdint>

#include "streamformat/KTLHDFile.h"

class KTLHDEmit {
  public:
    explicit KTLHDEmit(CKTLHDFile* owner) : m_owner(owner) {}

    // A field of n bytes (n = 0 writes nothing and is not a failure).
    template <typename T> void Num(T v, unsigned n) {
        if (!m_ok || n == 0) return;
        const unsigned w = m_owner->WriteBuffer(v, n);
        m_total += w;
        if (w != n) m_ok = false;
    }
    void Bytes(const char* p, uint64_t n) {
        while (m_ok && n > 0) {
            const unsigned part = n > 0x10000000u ? 0x10000000u : static_cast<unsigned>(n);
            const unsigned w = m_owner->WriteBuffer(p, part);
            m_total += w;
            if (w != part) m_ok = false;
            p += part;
            n -= part;
        }
    }
    void Fill(uint32_t n) {
        for (uint32_t i = 0; i < n; ++i)
            Num(static_cast<uint8_t>(0), 1);
    }
    // Bytes already written by a nested writer, which wrote `expected` when whole.
    void Add(int64_t written, int64_t expected) {
        if (!m_ok) return;
        m_total += written;
        if (written != expected) m_ok = false;
    }
    // Bytes written, or 0 when any field failed.
    int64_t Result() const { return m_ok ? m_total : 0; }
    bool Ok() const { return m_ok; }

  private:
    CKTLHDFile* m_owner;
    int64_t m_total = 0;
    bool m_ok = true;
};
