/*
 * Hands the process arguments to encserverMain, whose result becomes the exit status.
 */
#include "jobserver/internal/EncServer.h"

int main(int argc, char** argv) {
    return encserverMain(argc, argv);
}
