/*
 * Writes errno messages through the report channel and holds the reporter the sockets share.
 */
#include "serverlib/ServerReport.h"

#include <cerrno>
#include <cstring>
#include <string>

namespace serverreport {

void Reporter::SayErrno(const char* what) {
    // Taken first, since building the message may change errno.
    const int number = errno;
    Put(Stream::Err, std::string(what) + ": " + std::strerror(number) + "\n");
}

Reporter& ServerLibReport() {
    // Built on the first call, once even when threads race.
    static Reporter reporter;
    return reporter;
}

} // namespace serverreport
