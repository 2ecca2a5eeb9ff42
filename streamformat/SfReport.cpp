#include "streamformat/internal/SfReport.h"

constinit ktlreport::Channel g_sfReport;
