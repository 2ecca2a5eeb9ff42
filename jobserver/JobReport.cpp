/*
 * Creates the shared reporter on first use and reports failures before throwing them.
 */
#include "jobserver/JobReport.h"

serverreport::Reporter& JobReport() {
    static serverreport::Reporter reporter;
    return reporter;
}

void JobFail(long code) {
    JobReport().Failure(code);
    throw code;
}
