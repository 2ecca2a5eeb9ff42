/*
 * Holds the one reporter, built on first use, and reports failures before throwing them.
 */
#include "toolserver/ToolReport.h"

serverreport::Reporter& ToolReport() {
    static serverreport::Reporter reporter;
    return reporter;
}

void ToolFail(ErrorCodes error) {
    ToolReport().Failure(error.code);
    throw error;
}
