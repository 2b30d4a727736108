// Converting many documents in one run: pagora-cli batch.
//
// A batch takes a list of documents (a folder walked recursively, or a list
// of paths), keeps every N-th of them for one of N machines (a shard), and
// runs the export job on each in turn, with the document's text and stored
// images in the same pass when asked. Each document's files go into a folder
// of its own under the output folder, at the place the document has under
// the root folder the list is mirrored from: <out>/<folders>/<name>/, so
// equal names in different folders never meet.
//
// A journal of JSON lines records each document as it ends: where it is,
// its size and modification time, the settings, the pages and files
// written, the seconds it took and its status (done, failed with the reason,
// skipped: done by an earlier run with the same input and settings, its
// files still there). A line is appended with one write and flushed to the
// disk before the next document starts, so a run that is killed leaves at
// most its last line cut short; reading ignores such a line. A run that ends
// rewrites the journal with one line per document (a new file put in place
// of the old). One journal serves one run at a time: it is locked.
//
// A document that fails does not stop the run; the files it completed stay.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "util/ExportJob.h"

namespace pagora {

// A line of the journal.
struct TJournalFile {
    std::string Path;       // relative to the output folder
    std::uint64_t Size = 0; // bytes
};

struct TJournalEntry {
    std::string Document;                   // relative to the root: the key of the entry
    std::string Path;                       // the document as it was opened (absolute)
    std::int64_t Size = -1;                 // bytes; -1 when it could not be looked at
    std::int64_t MTimeNs = 0;               // modification time, nanoseconds since 1970
    std::string Settings;                   // BatchSettingsText
    std::string PageList;                   // the pages asked for as written ("" every page)
    std::vector<std::pair<int, int>> Pages; // pages written, as ranges from 1
    std::vector<TJournalFile> Files;
    double Seconds = 0;
    std::string Status; // "done", "failed" or "skipped"
    std::string Reason; // why it failed
};

// The entry as one line of JSON, ending in "\n".
std::string JournalLine(const TJournalEntry& entry);
// The entry a line holds; nothing for a line that is not a complete entry
// (a file path that is absolute or leaves the output folder by ".." included).
std::optional<TJournalEntry> ParseJournalLine(std::string_view line);
// Sorted page numbers as ranges: {1,2,3,5} gives {1,3},{5,5}.
std::vector<std::pair<int, int>> PageRanges(std::vector<int> pages);

// "K/N": shard K (from 1) of N, N from 1 to 1000000. Raises EUtilError
// with the reason for anything else.
std::pair<int, int> ParseShard(std::string_view text);
// The items of shard K of N: those at positions K-1, K-1+N, K-1+2N, ...
template <typename T> std::vector<T> TakeShard(const std::vector<T>& items, int k, int n) {
    std::vector<T> shard;
    for (std::size_t i = static_cast<std::size_t>(k - 1); i < items.size();
         i += static_cast<std::size_t>(n))
        shard.push_back(items[i]);
    return shard;
}

// The PDF files (".pdf" in any case, ordinary files or links to them) under
// `folder` and its sub-folders, absolute, in byte order of their paths.
// Links to folders are not followed. Raises EUtilError when `folder` cannot
// be read.
std::vector<std::string> FindDocuments(const std::string& folder);

// The paths of a list: one a line, "\r\n" taken as a line end, blank lines
// skipped, each made absolute against the current folder. Raises EUtilError
// naming the line for a line that holds a NUL byte.
std::vector<std::string> ReadDocumentList(std::string_view text);

// The deepest folder holding every one of the absolute `paths`, ending in
// "/" ("/" when they share nothing else).
std::string CommonFolder(const std::vector<std::string>& paths);

// The document's folder under the output folder, relative, ending in "/":
// "a/b.pdf" under root gives "a/b/". Raises EUtilError when `document` is
// not under `root`.
std::string MirroredFolder(const std::string& root, const std::string& document);

// What a batch does with each document.
struct TBatchRequest {
    // The export of every page: format, resolution, processing, format
    // settings, name pattern, one file of many pages, paper. Folder,
    // DocumentName and Pages are filled in per document.
    TExportRequest Export;
    std::string PageList;  // as pagora-cli --pages takes it; "" every page
    bool Text = false;     // the text of the pages into NAME.txt (UTF-8, LF, form feeds)
    bool Images = false;   // the stored images (as images --native writes them)
    std::string OutFolder; // absolute, ends in "/"
    std::string Root;      // absolute, ends in "/": the folder the documents are mirrored from
    std::string Journal;   // the journal's path
};

// The settings of a request in the words of pagora-cli's options, in a fixed
// order ("--format png --dpi 96 --name {name}_{page} --text"): two runs
// with the same text write the same files. The page list is kept apart.
std::string BatchSettingsText(const TBatchRequest& request);

// What a run did.
struct TBatchSummary {
    int Documents = 0;
    int Done = 0;
    int Skipped = 0;
    int Failed = 0;
    long long Pages = 0; // pages converted by this run
    long long Files = 0;
    std::uint64_t Bytes = 0;
    double Seconds = 0; // the run's wall time
};

// "batch: 12 documents (10 done, 1 skipped, 1 failed), 130 pages, 131 files,
// 12345678 bytes in 3.2 s, 40.6 pages/s" (done work only).
std::string BatchSummaryText(const TBatchSummary& summary);

class TBatchJob {
public:
    // Told of each document as it ends.
    using TDocumentEnd = std::function<void(const TJournalEntry& entry)>;

    // Raises EUtilError when the request cannot be carried out (the export's
    // problems, a journal that cannot be opened or is in use).
    explicit TBatchJob(TBatchRequest request);
    ~TBatchJob();
    TBatchJob(const TBatchJob&) = delete;
    TBatchJob& operator=(const TBatchJob&) = delete;

    TBatchJob& SetDocumentEnd(TDocumentEnd end);

    // Converts the documents (absolute paths under the root) one after the
    // other with the engine started by the caller (TPdfEngine), appending
    // to the journal, and rewrites the journal at the end. Two documents
    // with the same folder under the output folder (a.pdf and a.PDF) are
    // refused before anything is written.
    TBatchSummary Run(const std::vector<std::string>& documents);

private:
    TJournalEntry Convert(const std::string& document, const std::string& key);
    bool StillDone(const TJournalEntry& earlier, const TJournalEntry& now) const;
    void Append(const TJournalEntry& entry);

    TBatchRequest request_;
    std::string settings_;
    TDocumentEnd end_;
    int journal_ = -1;
    std::map<std::string, TJournalEntry> entries_; // the last entry per document
};

} // namespace pagora
