#include "graph/KtlHDEncoder.h"

#include <atomic>
#include <cerrno>
#include <cstdio>

namespace {
pthread_mutex_t fMutex;
pthread_mutexattr_t fMutexAttr;
std::atomic<bool> fMutexExists{false};
}  // namespace

int KtlHDEncoder::mutexInitialize() {
  if (fMutexExists.load()) return 0;
  int rc = pthread_mutexattr_init(&fMutexAttr);
  if (rc != 0) {
    errno = rc;
    perror("pthread_mutexattr_init_KtlHDEncoder");
    return rc;
  }
  rc = pthread_mutex_init(&fMutex, &fMutexAttr);
  if (rc != 0) {
    errno = rc;
    perror("pthread_mutex_init_KtlHDEncoder");
    pthread_mutexattr_destroy(&fMutexAttr);
    return rc;
  }
  fMutexExists.store(true);
  return 0;
}

int KtlHDEncoder::mutexUninitialize() {
  if (!fMutexExists.exchange(false)) return 0;
  int rc = pthread_mutex_destroy(&fMutex);
  pthread_mutexattr_destroy(&fMutexAttr);
  return rc;
}

bool KtlHDEncoder::lockEncoderMutex() {
  if (!fMutexExists.load()) return false;
  return pthread_mutex_lock(&fMutex) == 0;
}

void KtlHDEncoder::unlockEncoderMutex() { pthread_mutex_unlock(&fMutex); }

bool KtlHDEncoder::encoderMutexExists() { return fMutexExists.load(); }
