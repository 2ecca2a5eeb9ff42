// KtlHDEncoder: the graph module that drives the encoder.
//
// For now this holds the process-wide encoder mutex only: it serialises encoder creation and
// configuration parsing and validation across the job threads of concurrent encodes. The server
// calls mutexInitialize() once at start-up and mutexUninitialize() once at shut-down.
#pragma once

#include <pthread.h>

class KtlHDEncoder {
 public:
  // Initialises the mutex attribute object and the mutex. On failure prints
  // "pthread_mutexattr_init_KtlHDEncoder" or "pthread_mutex_init_KtlHDEncoder" with the system's
  // error text and returns the system error; 0 on success (also when the mutex already exists).
  static int mutexInitialize();
  // Destroys the mutex if it exists and returns the system result; 0 otherwise.
  static int mutexUninitialize();

  // Takes the encoder mutex if it exists; returns true when it was taken (and must be released
  // with unlockEncoderMutex()).
  static bool lockEncoderMutex();
  static void unlockEncoderMutex();
  // Whether the encoder mutex exists.
  static bool encoderMutexExists();
};
