/*
 * Keeps two summaries of a folder-based encode: an HTML page rewritten in full at each status
 * update, and a text file written when no encode is pending or one was canceled. initialize() must
 * come first, as it sets both paths and the headings. jobStatusUpdate() then adds a line per
 * finished job, takes the job off the caller's pending list and writes the files from the
 * collected lines.
 */
#include "jobserver/internal/JobSummaryFile.h"
#include "serverlib/FileUtil.h"
#include "jobserver/internal/KTLEncInputSet.h"

const char* const JobSummaryFile::headingUnprocessed = "Pending Encodes:";
const char* const JobSummaryFile::headingCanceled = "The following encodes were canceled by user request:";
const char* const JobSummaryFile::headingError =
    "The following encodes were not added to the queue because files with the same name already exist:";
const char* const JobSummaryFile::headingUnused =
    "The following files were not part of any audio input file set:";
const char* const JobSummaryFile::lineDash = "------------------------------------------------------\n";
// Statuses are compared as whole strings, so the run of blanks matters; a text equal to neither of
// these two is shown as an error.
const char* const JobSummaryFile::statusCanceled = "Error     1 - Job Queue: Job canceled";
const char* const JobSummaryFile::statusSuccess = "Encode completed successfully.";

// The head leaves the body and font elements open for the tail to close, which lets initialize()
// append its heading to the head.
JobSummaryFile::JobSummaryFile()
    : htmlFile(nullptr), textFile(nullptr), canceled(0),
      finished(0), htmlHead{"<html>\n",
                            "<head>\n",
                            "<meta http-equiv=\"Content-Type\" content=\"text/html;charset=UTF-8\" />\n",
                            "<title>KTL-HD VRO Encode Job Summary</title>\n",
                            "</head>\n",
                            "<body text=\"#000000\" link=\"#0066FF\">\n",
                            "<font face=\"Arial, Helvetica\">\n"},
      htmlTail{"</font>\n", "</body>\n", "</html>\n"} {}

// The files are closed by the operations that open them; nothing is deleted here.
JobSummaryFile::~JobSummaryFile() {
    htmlHead.clear();
    htmlJobLines.clear();
    htmlTail.clear();
    textLines.clear();
}

// Base "/out/a" with id 7 gives "/out/a.tmp7.html" and "/out/a.fbe7.txt". Opening the page once
// creates it empty and shows early, with result 1, that its path cannot be written. Call it once,
// since each call appends the headings again.
int JobSummaryFile::initialize(unsigned long long id, std::string base, std::string folder) {
    htmlPath = base + ".tmp" + std::to_string(id) + ".html";
    textPath = base + ".fbe" + std::to_string(id) + ".txt";
    htmlHead.push_back("<h3>Folder-based Encode: &nbsp; " + folder + "</h3>\n");
    textLines.push_back("\nFolder-based Encode: " + folder + "\n");
    textLines.push_back(lineDash);
    if (open() != 0) return 1;
    close();
    return 0;
}

// An empty output name adds no line and only rewrites the page from the given lists.
int JobSummaryFile::jobStatusUpdate(std::string outputName, std::string status, List& pending,
                                    const List& leftOver, const List& notQueued) {
    if (!outputName.empty()) {
        if (status == statusCanceled) {
            // The canceled job gets no line of its own and stays in pending, whose names are then
            // listed under the canceled heading. The flag is not reset, so later updates keep that
            // heading.
            canceled = 1;
        } else {
            const bool ok = status == statusSuccess;
            const std::string colour = ok ? "#339900" : "#FF0000";
            htmlJobLines.push_back("<p><a charset=\"UTF-8\" href=\"file:" + outputName + "_log.txt" +
                                   "\">Log File</a> &nbsp - &nbsp; " + outputName + " &nbsp - &nbsp; " +
                                   "<span style=\"color: " + colour + ";\">" + status + "</span>" + "</p>\n");
            removeVecEntry(pending, outputName);
            textLines.push_back("\n" + outputName + "  -  " +
                                (ok ? status + "\n" : "** " + status + " **\n"));
        }
    }
    const int rc = refresh(pending, leftOver, notQueued);
    if (canceled || pending.empty()) {
        writeTextSummaryFile(pending, leftOver, notQueued);
        finished = 1;
    }
    return rc;
}

// Opening truncates the page, so head, job lines, sections and tail are all written again each
// time. Empty sections are left out.
int JobSummaryFile::refresh(const List& pending, const List& leftOver, const List& notQueued) {
    if (open() != 0) return 1;
    int rc = writeVec(htmlHead, 0);
    if (rc != 0) {
        close();
        return rc;
    }
    writeVec(htmlJobLines, 0);
    const struct {
        const List& names;
        const char* heading;
    } sections[] = {
        {pending, canceled ? headingCanceled : headingUnprocessed},
        {notQueued, headingError},
        {leftOver, headingUnused},
    };
    for (const auto& s : sections) {
        if (s.names.empty()) continue;
        if (writeHtml(std::string("<br><h4>") + s.heading + "</h4>\n") != 0) continue;
        writeVec(s.names, 1);
    }
    rc = writeVec(htmlTail, 0);
    close();
    return rc;
}

// With breaks, each entry ends its own line and one more break follows the list. Writing stops at
// the first failure.
int JobSummaryFile::writeVec(const List& list, int withBreaks) {
    for (const std::string& line : list) {
        if (writeHtml(line) != 0) return -1;
        if (withBreaks && writeHtml("<br>\n") != 0) return -1;
    }
    if (withBreaks && writeHtml("<br>\n") != 0) return -1;
    return 0;
}

int JobSummaryFile::writeHtml(const std::string& text) {
    if (htmlFile == nullptr) return -1;
    return fputs(text.c_str(), htmlFile) < 0 ? -1 : 0;
}

// textFile must be open; writeTextSummaryFile() opens it before any call that leads here.
int JobSummaryFile::writeText(const std::string& text) {
    return fputs(text.c_str(), textFile) < 0 ? -1 : 0;
}

int JobSummaryFile::writeTextSection(const char* heading, const List& names) {
    if (writeText(std::string("\n\n") + heading + "\n") != 0 || writeText(lineDash) != 0) return -1;
    for (const std::string& name : names)
        if (writeText(name + "\n") != 0) return -1;
    return 0;
}

// Returns 1 if the file cannot be opened and 2 if writing it failed; in that case it is deleted,
// so no cut-off summary is left behind. Once a step has failed, the remaining sections are
// skipped.
int JobSummaryFile::writeTextSummaryFile(const List& pending, const List& leftOver, const List& notQueued) {
    textFile = fopen(textPath.c_str(), "w");
    if (textFile == nullptr) return 1;
    bool failed = false;
    for (const std::string& line : textLines)
        failed = failed || writeText(line) != 0;
    if (!failed && canceled) failed = writeTextSection(headingCanceled, pending) != 0;
    if (!failed && !notQueued.empty()) failed = writeTextSection(headingError, notQueued) != 0;
    if (!failed && !leftOver.empty()) failed = writeTextSection(headingUnused, leftOver) != 0;
    // A write that failed may only show at the flush or the close.
    if (fflush(textFile) != 0) failed = true;
    if (fclose(textFile) != 0) failed = true;
    textFile = nullptr;
    if (!failed) return 0;
    FileUtil::fdelete(textPath.c_str());
    return 2;
}

int JobSummaryFile::removeVecEntry(List& list, const std::string& entry) {
    return eraseFirstEqual(list, entry) ? 0 : 1;
}

int JobSummaryFile::open() {
    htmlFile = fopen(htmlPath.c_str(), "w+");
    return htmlFile ? 0 : 1;
}

// Clearing the pointer makes a second close harmless and lets writeHtml() answer -1 instead of
// using a closed file.
void JobSummaryFile::close() {
    if (htmlFile != nullptr) fclose(htmlFile);
    htmlFile = nullptr;
}
