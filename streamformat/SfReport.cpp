/*
 * Defines the library's single report channel, constant-initialized, so usable during other static
 * initialization.
 */
#include "streamformat/SfReport.h"

constinit ktlreport::Channel g_sfReport;
