// KtlBasicModule: the base of the modules that only initialise, uninitialise and handle blocks
// (AAF scaling, branch points, downmix-saturation report).
//
// The settings, parameter, bus-release and process operations answer the module's "Function not
// implemented" (base + 1). assignBus keeps a bus given on port 1 (input) or 2 (output) in that
// port's list without using it for data: base + 14 for a null bus, base + 13 for another port.
// The lists hold borrowed buses and are never emptied.
#pragma once

#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>

#include "graph/internal/KtlModule.h"

class KtlBasicModule : public KtlModule {
  public:
    explicit KtlBasicModule(int32_t errorBase) : m_nErrorBase(errorBase) {}

    int32_t getSettings(KtlModuleData*) override { return notImplemented(); }
    int32_t setParameter(uint32_t, float) override { return notImplemented(); }
    int32_t getParameter(uint32_t, float*) override { return notImplemented(); }
    int32_t setParameter(KtlModuleData*) override { return notImplemented(); }
    int32_t getParameter(KtlModuleData*) override { return notImplemented(); }
    int32_t unassignBus(KtlModuleBus*) override { return notImplemented(); }
    int32_t process(KtlModuleData*) override { return notImplemented(); }
    int32_t assignBus(uint32_t port, KtlModuleBus* bus) override;

  protected:
    int32_t notImplemented() const { return m_nErrorBase + KTL_ERR_NOT_IMPLEMENTED; }

    std::vector<KtlModuleBus*> m_inBuses;
    std::vector<KtlModuleBus*> m_outBuses;

  private:
    int32_t m_nErrorBase;
};

// Opens a file through open(2) with `flags` (O_NONBLOCK and O_CLOEXEC are added, O_CREAT makes
// it 0666 less the umask) and wraps it in a stream of `mode`. Only a regular file is opened: a
// pipe would wait for its other end, and a device or folder is no file of ours. Null otherwise.
FILE* openRegularFile(const std::string& path, int flags, const char* mode);

// Closes the file when it is open (and clears the pointer), then deletes the file at the path
// itself (no shell; the path is only a file name). False when there is no path or the file
// cannot be deleted.
bool closeAndDeleteFile(FILE*& file, const std::string& path);

// Creates a new, empty regular file beside `path` (same folder, name `path` + ".XXXXXX" made
// unique by mkostemp), with the permissions a new file at `path` would get (0666 less the
// umask), and opens it for writing in binary mode. A file written there and renamed onto `path`
// only when complete never leaves a half-written file under the final name. Null when the file
// cannot be created; `tempPath` then is empty.
FILE* createFileBeside(const std::string& path, std::string& tempPath);
