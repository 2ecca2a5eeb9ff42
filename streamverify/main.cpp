#include "streamverify/internal/StreamVerify.h"

int main(int argc, char** argv) {
    return StreamVerifyMain(argc, argv, KTLVerifyStdio());
}
