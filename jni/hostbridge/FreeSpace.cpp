// Free space on the volume that holds a path.
#include "jni/hostbridge/internal/HostBridge.h"

#include <sys/statvfs.h>

int getAvailableSpace(const char* pPath, unsigned long long* pBytes) {
    struct statvfs fs;
    if (pPath == nullptr || pBytes == nullptr || statvfs(pPath, &fs) != 0) return -1;
    // Unsigned 64-bit: volumes beyond 2^32 blocks or bytes must not wrap.
    *pBytes = static_cast<unsigned long long>(fs.f_bavail) * static_cast<unsigned long long>(fs.f_frsize);
    return 0;
}
