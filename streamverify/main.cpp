#include "streamverify/internal/HeapPlacement.h"
#include "streamverify/internal/StreamVerify.h"

int main(int argc, char** argv) {
    // The memory a verification works in is prepared by one step before the decode starts
    // instead of by a costly first touch of each of some three hundred fresh pages as the
    // decode reaches them (HeapPlacement.h).
    heapplacement::PrepareHeap();
    return StreamVerifyMain(argc, argv, KTLVerifyStdio());
}
