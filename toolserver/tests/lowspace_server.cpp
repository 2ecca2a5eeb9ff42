// A test build of the tool server whose free-space query reports every volume full, so that the
// space check's "does not fit" answer can be seen through the real program.
#include "toolserver/internal/Job.h"
#include "toolserver/internal/program/ToolServer.h"

#include <pthread.h>

int main(int argc, char** argv) {
    SetFreeSpaceQuery([](const std::string&) -> uint64_t { return 0; });
    const int status = toolServerMain(argc, argv);
    if (status != 0) return status;
    pthread_exit(nullptr);
}
