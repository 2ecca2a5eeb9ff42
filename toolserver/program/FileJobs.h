// The one place where the tool server meets the file jobs (trim, split, join, append, silence,
// restripe): their commands, the free-space check and the metadata query build them here.
// A job kind whose runner this server does not hold yields null and the text naming it.
#pragma once

#include "toolserver/program/ToolJob.h"

#include <string>
#include <vector>

// The job of a job command letter (A with 7 parameters: the two-file append, with 8 or more:
// the list append; J; N with the wire order output, input, lead, trail, start; R; S; T) from
// the command's parameters; null with `missing` set when it cannot be built here.
ToolJob* buildFileJob(char letter, const std::vector<std::string>& params, std::string& missing);

// The restripe job's metadata query of command F: 0 with the text, a tool error code, or -1
// with `missing` set when the restripe job is not built here.
int queryRestripeMetadata(const std::string& file, std::string& text, std::string& missing);
