// The job server with jobs of controllable length in place of encodes (see FakeJobs.h).
#include "jobserver/EncServer.h"
#include "jobserver/tests/FakeJobs.h"

int main(int argc, char** argv)
{
    jobSetEncodeBuilder(ktltest::buildFakeJob);
    return encserverMain(argc, argv);
}
