// The stream-format library's report channel (ReportChannel.h): the packer's faults, the
// container writer's size mismatches, the seek table's trace, the peak-bit-rate schedule's
// trace and every other message of the library's readers and writers go through it. The text
// dumps (SubStrmDump.h, the DumpInfo of the container chunks) are not messages: they write to
// the stdio stream their caller passes.
#pragma once

#include "report/ReportChannel.h"

extern constinit ktlreport::Channel g_sfReport;
