// The report channel lives in report/ReportChannel.h, below every library that reports; this
// header keeps the name under which the stream-format library's users include it.
#pragma once

#include "report/ReportChannel.h"
