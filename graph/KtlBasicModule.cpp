#include "graph/KtlBasicModule.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

int32_t KtlBasicModule::assignBus(uint32_t port, KtlModuleBus* bus) {
  if (bus == nullptr) return m_nErrorBase + KTL_ERR_BUS_INVALID;
  if (port == 1) {
    m_inBuses.push_back(bus);
  } else if (port == 2) {
    m_outBuses.push_back(bus);
  } else {
    return m_nErrorBase + KTL_ERR_BUS_PORT;
  }
  return 0;
}

FILE* openRegularFile(const std::string& path, int flags, const char* mode) {
  const int fd = ::open(path.c_str(), flags | O_NONBLOCK | O_CLOEXEC, 0666);
  if (fd < 0) return nullptr;
  struct stat st {};
  FILE* f = nullptr;
  if (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode) || (f = fdopen(fd, mode)) == nullptr) {
    ::close(fd);
    return nullptr;
  }
  return f;
}

bool closeAndDeleteFile(FILE*& file, const std::string& path) {
  if (file != nullptr) {
    std::fclose(file);
    file = nullptr;
  }
  return !path.empty() && ::unlink(path.c_str()) == 0;
}
