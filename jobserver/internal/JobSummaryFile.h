// Progress report of one folder run, kept in two files beside the run's output:
//   - an HTML page (output base + ".tmp" + id + ".html"), rewritten whole after every change:
//     one line per finished encode with a link to its log, the encodes still pending, the sets
//     that were not queued and the folder's files in no input set;
//   - a text summary (output base + ".fbe" + id + ".txt"), written once when the run is over
//     (every queued encode has finished, or one was cancelled).
// The object holds the lines of both files in memory, owns no thread and takes no lock: its
// folder run calls it from one thread at a time. The lists passed to the status operations
// belong to the folder run. A text summary that cannot be written whole is deleted.
#pragma once

#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>

class JobSummaryFile {
  public:
    using List = std::vector<std::string>;

    static const char* const headingUnprocessed;
    static const char* const headingCanceled;
    static const char* const headingError;
    static const char* const headingUnused;
    static const char* const lineDash;
    // Completion texts that the status operation tells apart.
    static const char* const statusCanceled;
    static const char* const statusSuccess;

    JobSummaryFile();
    ~JobSummaryFile();
    JobSummaryFile(const JobSummaryFile&) = delete;
    JobSummaryFile& operator=(const JobSummaryFile&) = delete;

    // Names both files from the run's output base and id, adds the folder's heading lines and
    // creates the empty page: 0, or 1 when the page cannot be created.
    int initialize(unsigned long long id, std::string base, std::string folder);
    // Records one finished encode (none with an empty outputName), rewrites the page and, when
    // the run is over, writes the text summary. The result of rewriting the page.
    int jobStatusUpdate(std::string outputName, std::string status, List& pending, const List& leftOver,
                        const List& notQueued);
    // Rewrites the page: 0, 1 when it cannot be opened, or a failed write's result.
    int refresh(const List& pending, const List& leftOver, const List& notQueued);
    // Writes the text summary: 0, 1 when it cannot be opened, 2 when a write failed (the file is
    // then deleted).
    int writeTextSummaryFile(const List& pending, const List& leftOver, const List& notQueued);
    // Writes the lines to the open page, each followed by "<br>\n" and the list by one more
    // "<br>\n" when withBreaks; 0, or the first failed write's result.
    int writeVec(const List& list, int withBreaks);
    // Removes the first entry equal to entry: 0, or 1 when there is none.
    static int removeVecEntry(List& list, const std::string& entry);
    // Opens the page for writing: 0, or 1.
    int open();
    void close();

    const std::string& getHtmlPath() const { return htmlPath; }
    const std::string& getTextPath() const { return textPath; }
    bool isFinished() const { return finished != 0; }

  private:
    // Writes one text to the page: 0, or -1 when the write failed.
    int writeHtml(const std::string& text);
    int writeText(const std::string& text);
    int writeTextSection(const char* heading, const List& names);

    std::string htmlPath;
    std::string textPath;
    FILE* htmlFile;
    FILE* textFile;
    int canceled;
    int finished;
    List htmlHead;
    List htmlJobLines;
    List htmlTail;
    List textLines;
};
