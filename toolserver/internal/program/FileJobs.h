// The one place where the tool server meets the file jobs (trim, split, join, append, silence,
// restripe): their commands, the free-space check and the metadata query build them here, as
// the tool library's jobs, run in the job slot.
#pragma once

#include "toolserver/internal/program/ToolJob.h"

#include <string>
#include <vector>

// The job of a job command letter (A with 7 parameters: the two-file append, with 8 or more:
// the list append; J; N with the wire order output, input, lead, trail, start; R; S; T) from
// the command's parameters; null with `missing` set for a letter that names no job.
ToolJob* buildFileJob(char letter, const std::vector<std::string>& params, std::string& missing);

// The restripe job's metadata query of command F (its trace record written): 0 with the text,
// or a tool error code.
int queryRestripeMetadata(const std::string& file, std::string& text, std::string& missing);
