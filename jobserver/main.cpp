#include "jobserver/EncServer.h"

int main(int argc, char** argv) {
    return encserverMain(argc, argv);
}
