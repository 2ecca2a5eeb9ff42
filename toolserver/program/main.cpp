// The tool server program. The main thread ends after the server has stopped; the process
// ends, with status 0, once a job still running has finished.
#include "toolserver/internal/program/ToolServer.h"

#include <pthread.h>

int main(int argc, char** argv) {
    const int status = toolServerMain(argc, argv);
    if (status != 0) return status;
    pthread_exit(nullptr);
}
