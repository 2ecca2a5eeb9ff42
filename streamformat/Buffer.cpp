/*
 * Keeps one zeroed block per buffer and counts its used bytes apart from its length; appending
 * joins only the used parts.
 */
#include "streamformat/Buffer.h"

#include <cstring>

#include "streamformat/AlignedMem.h"

template <typename T> void CBuffer<T>::Alloc(uint32_t n) {
    const uint32_t bytes = n * static_cast<uint32_t>(sizeof(T));
    if (m_pData != nullptr && bytes == m_nuByteLength) {
        std::memset(m_pData, 0, bytes);
    } else {
        Free();
        m_pData = static_cast<T*>(AssignMemChar(bytes));
        m_nuByteLength = bytes;
    }
    m_nuNumElements = n;
    m_nuBytesUsed = 0;
}

template <typename T> void CBuffer<T>::Free() {
    if (m_pData != nullptr) ReclaimMem(m_pData);
    m_pData = nullptr;
    m_nuNumElements = 0;
    m_nuByteLength = 0;
    m_nuBytesUsed = 0;
}

template <typename T> CBuffer<T>& CBuffer<T>::operator+(const CBuffer<T>& other) {
    const uint32_t total = m_nuBytesUsed + other.m_nuBytesUsed;
    // Both parts are gathered aside first, because Alloc zeroes or frees the block that still
    // holds this buffer's bytes.
    char* temp = static_cast<char*>(AssignMemChar(total));
    if (m_nuBytesUsed != 0) std::memcpy(temp, m_pData, m_nuBytesUsed);
    if (other.m_nuBytesUsed != 0) std::memcpy(temp + m_nuBytesUsed, other.m_pData, other.m_nuBytesUsed);
    Alloc(total / static_cast<uint32_t>(sizeof(T)));
    if (total != 0) std::memcpy(m_pData, temp, total);
    // Set after Alloc, which resets the used count to 0.
    m_nuBytesUsed = total;
    ReclaimMem(temp);
    return *this;
}

// The members are defined only here, so these are the element types other sources can link
// against.
template class CBuffer<char>;
template class CBuffer<int>;
