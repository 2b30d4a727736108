/*
 * Runs a batch of document conversions and keeps a journal of JSON lines about them. Free helpers
 * find or read the document list, split it into shards, map each document to its mirrored output
 * folder, and turn journal entries into lines and back. The TBatchJob constructor checks the
 * request, opens and locks the journal, and loads the last entry per document into entries_. Run
 * then takes each document in turn: it refuses folder clashes, skips work that StillDone confirms,
 * and converts the rest through Convert. Each entry is appended with Append before the next
 * document starts, and at the end the journal is rewritten from entries_.
 */
#include "util/BatchJob.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <chrono>
#include <climits>
#include <cstring>
#include <filesystem>
#include <new>
#include <set>

#include "fileio/SafeFile.h"
#include "util/DocumentSession.h"
#include "util/JsonText.h"
#include "util/PathUtils.h"
#include "util/StoredImages.h"
#include "util/UtilError.h"

namespace pagora {

namespace fs = std::filesystem;

namespace {

// Fixed notation with `decimals` digits after the point, so 1.23456 with 3 gives "1.235". A value
// whose fixed form does not fit in 64 bytes gives "0".
std::string Number(double value, int decimals) {
    char buffer[64];
    const auto [end, ec] =
        std::to_chars(buffer, buffer + sizeof buffer, value, std::chars_format::fixed, decimals);
    return ec == std::errc() ? std::string(buffer, end) : "0";
}

// The returned pointer points into `object` and lives only as long as it. It is null when the
// member is missing or is not a string.
const std::string* StringMember(const TJson& object, std::string_view key) {
    const TJson* member = object.Find(key);
    return member != nullptr && member->Kind == TJson::TKind::String ? &member->Text : nullptr;
}

// The C library's message for an errno value.
std::string SystemError(int error) {
    return std::strerror(error);
}

// The name of `path`'s last part without its last extension, blanks kept
// (they are part of the name on the disk); the whole name when that leaves
// nothing (".pdf").
std::string BareName(std::string_view path) {
    // When there is no slash, rfind gives npos and npos + 1 wraps to 0, so the whole path is the
    // name. For "a/b.c.pdf" the name is "b.c.pdf" and the result is "b.c".
    const std::string_view name = path.substr(path.rfind('/') + 1);
    const std::size_t dot = name.rfind('.');
    return std::string(dot == std::string_view::npos || dot == 0 ? name : name.substr(0, dot));
}

// The name of the file a temporary file of TAtomicFile is for ("." + name
// + "." + 12 hexadecimal digits + ".part", the name cut to 236 bytes), or
// "" for any other file.
std::string PartTarget(const std::string& name) {
    // The shortest accepted name is 20 bytes: a dot, at least one name byte, a dot, 12 digits and
    // ".part".
    constexpr std::string_view kEnd = ".part";
    if (name.size() < 1 + 1 + 1 + 12 + kEnd.size() || name[0] != '.' || !name.ends_with(kEnd))
        return {};
    // `digits` is where the 12 hexadecimal digits start. For ".a.pdf.0123456789ab.part" (24 bytes)
    // it is 7, name[6] is the dot, and substr(1, 5) gives "a.pdf". Only lowercase digits a to f
    // pass.
    const std::size_t digits = name.size() - kEnd.size() - 12;
    if (name[digits - 1] != '.' ||
        !std::all_of(name.begin() + static_cast<std::ptrdiff_t>(digits),
                     name.end() - static_cast<std::ptrdiff_t>(kEnd.size()),
                     [](char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); }))
        return {};
    return name.substr(1, digits - 2);
}

// Removes the temporary files a killed run left in `folder` for the files
// that `mine` says this run writes. Those of other files stay: a run of
// other pages of the same document may be writing them right now.
void RemoveLeftoverParts(const std::string& folder,
                         const std::function<bool(const std::string&)>& mine) {
    // Errors are ignored throughout. A folder that cannot be opened gives an end iterator, and a
    // file that cannot be removed stays.
    std::error_code error;
    for (const fs::directory_entry& entry : fs::directory_iterator(folder, error)) {
        const std::string target = PartTarget(entry.path().filename().string());
        if (!target.empty() && mine(target))
            fs::remove(entry.path(), error);
    }
}

// Removes `folder` and the folders above it up to `top` while they are empty.
void RemoveEmptyFolders(std::string folder, const std::string& top) {
    // `top` itself is never removed, because the loop stops once the folder is no longer longer
    // than it. With top "/out/" and folder "/out/a/b/", b and then a are removed, and the loop
    // stops at "/out/". rmdir fails on a folder that still holds anything, which ends the climb.
    while (folder.size() > top.size() && folder.starts_with(top)) {
        if (::rmdir(folder.c_str()) != 0)
            return;
        folder.pop_back(); // the "/"
        folder = FileFolder(folder);
    }
}

// A relative path that stays inside its folder: not empty, not absolute, no
// ".." part.
bool InsideFolder(std::string_view path) {
    // Each part between slashes is compared whole, so "a/../b" fails while "..x", "." and empty
    // parts from "a//b" pass.
    if (path.empty() || path.front() == '/')
        return false;
    while (!path.empty()) {
        const std::size_t slash = path.find('/');
        if (path.substr(0, slash) == "..")
            return false;
        path = slash == std::string_view::npos ? std::string_view() : path.substr(slash + 1);
    }
    return true;
}

// Uses the monotonic clock, so changes to the wall clock do not affect the timing.
double SecondsSince(std::chrono::steady_clock::time_point start) {
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

} // namespace

// Keys are written in a fixed order; "reason" appears only when it is non-empty. For example,
// pages {1,3},{5,5} become [[1,3],[5,5]], and seconds are kept to milliseconds.
std::string JournalLine(const TJournalEntry& entry) {
    std::string line = "{\"document\":" + JsonQuote(entry.Document) +
                       ",\"path\":" + JsonQuote(entry.Path) +
                       ",\"size\":" + std::to_string(entry.Size) +
                       ",\"mtime_ns\":" + std::to_string(entry.MTimeNs) +
                       ",\"settings\":" + JsonQuote(entry.Settings) +
                       ",\"page_list\":" + JsonQuote(entry.PageList) + ",\"pages\":[";
    for (std::size_t i = 0; i < entry.Pages.size(); ++i)
        line += (i == 0 ? "[" : ",[") + std::to_string(entry.Pages[i].first) + "," +
                std::to_string(entry.Pages[i].second) + "]";
    line += "],\"files\":[";
    for (std::size_t i = 0; i < entry.Files.size(); ++i)
        line += (i == 0 ? "{\"path\":" : ",{\"path\":") + JsonQuote(entry.Files[i].Path) +
                ",\"size\":" + std::to_string(entry.Files[i].Size) + "}";
    line += "],\"seconds\":" + Number(entry.Seconds, 3) + ",\"status\":" + JsonQuote(entry.Status);
    if (!entry.Reason.empty())
        line += ",\"reason\":" + JsonQuote(entry.Reason);
    return line + "}\n";
}

// "document" (non-empty) and "status" (one of the three words) are required. Every other member is
// optional and keeps its default, but a member that is present with the wrong type rejects the
// whole line.
std::optional<TJournalEntry> ParseJournalLine(std::string_view line) {
    const std::optional<TJson> json = ParseJson(line);
    if (!json || json->Kind != TJson::TKind::Object)
        return std::nullopt;
    TJournalEntry entry;
    const std::string* document = StringMember(*json, "document");
    const std::string* status = StringMember(*json, "status");
    if (document == nullptr || document->empty() || status == nullptr ||
        (*status != "done" && *status != "failed" && *status != "skipped"))
        return std::nullopt;
    entry.Document = *document;
    entry.Status = *status;
    for (const auto& [key, field] :
         {std::pair{"path", &entry.Path}, std::pair{"settings", &entry.Settings},
          std::pair{"page_list", &entry.PageList}, std::pair{"reason", &entry.Reason}}) {
        const TJson* member = json->Find(key);
        if (member == nullptr)
            continue;
        if (member->Kind != TJson::TKind::String)
            return std::nullopt;
        *field = member->Text;
    }
    for (const auto& [key, field] :
         {std::pair{"size", &entry.Size}, std::pair{"mtime_ns", &entry.MTimeNs}}) {
        if (const TJson* member = json->Find(key)) {
            // A negative size is accepted, because -1 records a document that could not be looked
            // at.
            const std::optional<std::int64_t> value = member->Integer();
            if (!value)
                return std::nullopt;
            *field = *value;
        }
    }
    if (const TJson* seconds = json->Find("seconds")) {
        const std::optional<double> value = seconds->Real();
        if (!value || *value < 0)
            return std::nullopt;
        entry.Seconds = *value;
    }
    if (const TJson* pages = json->Find("pages")) {
        if (pages->Kind != TJson::TKind::Array)
            return std::nullopt;
        for (const TJson& range : pages->Items) {
            if (range.Kind != TJson::TKind::Array || range.Items.size() != 2)
                return std::nullopt;
            const auto first = range.Items[0].Integer(), last = range.Items[1].Integer();
            // Each range must satisfy 1 <= first <= last <= INT_MAX so that it fits the int pair.
            if (!first || !last || *first < 1 || *last < *first || *last > INT_MAX)
                return std::nullopt;
            entry.Pages.emplace_back(static_cast<int>(*first), static_cast<int>(*last));
        }
    }
    if (const TJson* files = json->Find("files")) {
        if (files->Kind != TJson::TKind::Array)
            return std::nullopt;
        for (const TJson& file : files->Items) {
            const std::string* path = StringMember(file, "path");
            const TJson* size = file.Find("size");
            const auto bytes = size != nullptr ? size->Integer() : std::nullopt;
            // File paths must stay inside the output folder, because StillDone looks at OutFolder
            // + path on the disk.
            if (path == nullptr || !bytes || *bytes < 0 || !InsideFolder(*path))
                return std::nullopt;
            entry.Files.push_back({*path, static_cast<std::uint64_t>(*bytes)});
        }
    }
    return entry;
}

// Works on its own copy: sorts it, drops duplicates, then extends the last range while pages are
// consecutive. {5,1,2,3,2} becomes {1,2,3,5}, which gives {1,3},{5,5}. An empty list gives no
// ranges.
std::vector<std::pair<int, int>> PageRanges(std::vector<int> pages) {
    std::sort(pages.begin(), pages.end());
    pages.erase(std::unique(pages.begin(), pages.end()), pages.end());
    std::vector<std::pair<int, int>> ranges;
    for (const int page : pages) {
        if (!ranges.empty() && ranges.back().second == page - 1)
            ranges.back().second = page;
        else
            ranges.emplace_back(page, page);
    }
    return ranges;
}

std::pair<int, int> ParseShard(std::string_view text) {
    const std::size_t slash = text.find('/');
    int k = 0, n = 0;
    // from_chars takes no sign or blanks, and the end check refuses trailing text, so "1/2x" and "
    // 1/2" fail.
    const auto number = [](std::string_view part, int& value) {
        const auto [end, ec] = std::from_chars(part.data(), part.data() + part.size(), value);
        return !part.empty() && ec == std::errc() && end == part.data() + part.size();
    };
    // "3/4" gives {3,4}, while "0/4", "5/4" and "1/0" are refused.
    if (slash == std::string_view::npos || !number(text.substr(0, slash), k) ||
        !number(text.substr(slash + 1), n) || n < 1 || n > 1000000 || k < 1 || k > n)
        throw EUtilError("--shard wants K/N, the part K (from 1 to N) of N parts (N from 1 to "
                         "1000000), not \"" +
                         std::string(text) + "\"");
    return {k, n};
}

std::vector<std::string> FindDocuments(const std::string& folder) {
    std::vector<std::string> documents;
    std::error_code error;
    // The root is made absolute and normalized, so the returned paths are absolute whatever form
    // `folder` has.
    const fs::path root = fs::absolute(folder, error).lexically_normal();
    fs::recursive_directory_iterator it(root, error), end;
    // The default iterator options do not follow links to folders. Any iteration error stops the
    // walk and is reported below.
    for (; !error && it != end; it.increment(error)) {
        std::error_code ignored;
        const std::string path = it->path().string();
        // is_regular_file follows links, so a link to a PDF counts. An error while looking counts
        // as not a file.
        if (FileExtension(path, true) == ".pdf" && it->is_regular_file(ignored))
            documents.push_back(path);
    }
    if (error)
        throw EUtilError("cannot read the folder \"" + folder + "\": " + error.message());
    // Sorting gives the same order every time for the same tree, and TakeShard's positions depend
    // on that order.
    std::sort(documents.begin(), documents.end());
    return documents;
}

std::vector<std::string> ReadDocumentList(std::string_view text) {
    std::vector<std::string> paths;
    std::size_t number = 0;
    while (!text.empty()) {
        // Blank lines are counted too, so the error names the line as it stands in the text.
        ++number;
        const std::size_t end = text.find('\n');
        std::string_view line = text.substr(0, end);
        text = end == std::string_view::npos ? std::string_view() : text.substr(end + 1);
        // Only one trailing "\r" is removed, which makes "\r\n" a line end.
        if (line.ends_with('\r'))
            line.remove_suffix(1);
        if (line.empty())
            continue;
        if (line.find('\0') != std::string_view::npos)
            throw EUtilError("line " + std::to_string(number) +
                             " of the list holds a NUL byte, which no file name can");
        paths.push_back(fs::absolute(fs::path(line)).lexically_normal().string());
    }
    return paths;
}

// Compares byte by byte, then cuts back to the last "/", so "/a/bc/x.pdf" and "/a/bd/y.pdf" give
// "/a/" and not "/a/b". An empty list gives "/".
std::string CommonFolder(const std::vector<std::string>& paths) {
    if (paths.empty())
        return "/";
    std::string common = FileFolder(paths.front());
    for (const std::string& path : paths) {
        const std::string folder = FileFolder(path);
        std::size_t same = 0;
        while (same < common.size() && same < folder.size() && common[same] == folder[same])
            ++same;
        common.resize(same);
        // Back to the last whole folder.
        while (!common.empty() && common.back() != '/')
            common.pop_back();
    }
    return common.empty() ? "/" : common;
}

std::string MirroredFolder(const std::string& root, const std::string& document) {
    // The document must be strictly longer than the root, which ends in "/". A document equal to
    // the root is refused as well.
    if (!document.starts_with(root) || document.size() == root.size())
        throw EUtilError("\"" + document + "\" is not in the folder \"" + root + "\"");
    const std::string relative = document.substr(root.size());
    // "a/b.pdf" gives "a/" + "b" + "/". Because only the last extension goes, a.pdf and a.PDF both
    // map to "a/", which is the clash Run refuses.
    return FileFolder(relative) + BareName(relative) + "/";
}

// StillDone compares this text as a plain string. Changing its wording or order makes every
// earlier done entry stop matching, and those documents are converted again. A request without a
// format writes "?".
std::string BatchSettingsText(const TBatchRequest& request) {
    const TExportRequest& e = request.Export;
    const TFormatSettings& s = e.Settings;
    std::string text = std::string("--format ") + (e.Format ? e.Format->Name : "?") + " --dpi " +
                       std::to_string(e.Dpi);
    if (e.SingleFile)
        text += " --single-file";
    else
        text += " --name " + e.NamePattern;
    if (e.Paper)
        text +=
            " --paper " + std::to_string(e.Paper->first) + "x" + std::to_string(e.Paper->second);
    if (s.Quality)
        text += " --quality " + std::to_string(*s.Quality);
    if (s.TiffCompression)
        text += " --tiff-compression " + *s.TiffCompression;
    if (s.PdfCompression)
        text += " --pdf-compression " + *s.PdfCompression;
    if (s.Gray)
        text += " --gray";
    if (s.Mono)
        text += " --mono";
    if (s.Threshold)
        text += " --threshold " + std::to_string(*s.Threshold);
    if (s.MonoMethod == TMonoMethod::ErrorDiffusion)
        text += " --dither";
    if (s.Colors)
        text += " --colors " + std::to_string(*s.Colors);
    if (s.Progressive)
        text += " --progressive";
    if (s.Interlace)
        text += " --interlace";
    if (e.Angle != 0)
        text += " --rotate " + std::to_string(e.Angle);
    if (e.SizeMode != TSizeMode::Keep)
        text += std::string(e.SizeMode == TSizeMode::Crop ? " --crop " : " --scale ") +
                std::to_string(e.BoxWidth) + "x" + std::to_string(e.BoxHeight);
    if (request.Text)
        text += " --text";
    if (request.Images)
        text += " --images";
    return text;
}

std::string BatchSummaryText(const TBatchSummary& s) {
    // The rate is 0 for a run of no measurable time, which avoids a division by zero. 130 pages in
    // 3.2 s gives 40.6.
    const double rate = s.Seconds > 0 ? static_cast<double>(s.Pages) / s.Seconds : 0;
    return "batch: " + std::to_string(s.Documents) + " document" + (s.Documents == 1 ? "" : "s") +
           " (" + std::to_string(s.Done) + " done, " + std::to_string(s.Skipped) + " skipped, " +
           std::to_string(s.Failed) + " failed), " + std::to_string(s.Pages) + " pages, " +
           std::to_string(s.Files) + " files, " + std::to_string(s.Bytes) + " bytes in " +
           Number(s.Seconds, 1) + " s, " + Number(rate, 1) + " pages/s";
}

TBatchJob::TBatchJob(TBatchRequest request) : request_(std::move(request)) {
    // The check runs on a copy given page 1, since the real pages are set per document in Convert.
    TExportRequest check = request_.Export;
    check.Pages = {1};
    if (std::string problem = ExportRequestProblem(check); !problem.empty())
        throw EUtilError(problem);
    if (!check.TargetFile.empty())
        throw EUtilError("a batch names its files by the pattern, not by a target file");
    settings_ = BatchSettingsText(request_);

    const std::string& path = request_.Journal;
    std::error_code error;
    // Errors are ignored here; if the folder could not be made, the open below reports it.
    fs::create_directories(fs::path(path).parent_path(), error);
    // O_APPEND puts every write at the end of the file. The file stays open, and so locked, until
    // the destructor.
    journal_ = ::open(path.c_str(), O_RDWR | O_CREAT | O_APPEND | O_CLOEXEC, 0666);
    if (journal_ < 0)
        throw EUtilError("cannot open the journal \"" + path + "\": " + SystemError(errno));
    // A non-blocking exclusive lock: a second batch on the same journal fails at once with
    // EWOULDBLOCK instead of waiting.
    if (::flock(journal_, LOCK_EX | LOCK_NB) != 0) {
        const int reason = errno;
        ::close(journal_);
        journal_ = -1;
        throw EUtilError(reason == EWOULDBLOCK
                             ? "the journal \"" + path + "\" is in use by another batch"
                             : "cannot lock the journal \"" + path + "\": " + SystemError(reason));
    }
    // The earlier runs: the last complete entry of each document counts.
    std::string text;
    // pread at offset text.size() reads the whole file without moving the descriptor's offset. A
    // read cut short by a signal (EINTR) is retried.
    char buffer[65536];
    for (;;) {
        const ssize_t got =
            ::pread(journal_, buffer, sizeof buffer, static_cast<off_t>(text.size()));
        if (got < 0 && errno == EINTR)
            continue;
        if (got < 0) {
            const int reason = errno;
            ::close(journal_);
            journal_ = -1;
            throw EUtilError("cannot read the journal \"" + path + "\": " + SystemError(reason));
        }
        if (got == 0)
            break;
        text.append(buffer, static_cast<std::size_t>(got));
    }
    std::size_t start = 0;
    while (start < text.size()) {
        const std::size_t end = text.find('\n', start);
        // A last fragment with no "\n" is never parsed.
        if (end == std::string::npos)
            break; // cut short by a crash
        // Lines that do not parse are skipped. A later line for the same document replaces an
        // earlier one, so the map holds the last complete entry.
        if (std::optional<TJournalEntry> entry =
                ParseJournalLine(std::string_view(text).substr(start, end - start)))
            entries_[entry->Document] = std::move(*entry);
        start = end + 1;
    }
    // A line cut short is ended, so that the next one starts on its own.
    if (!text.empty() && text.back() != '\n' && ::write(journal_, "\n", 1) != 1) {
        const int reason = errno;
        ::close(journal_);
        journal_ = -1;
        throw EUtilError("cannot write the journal \"" + path + "\": " + SystemError(reason));
    }
}

// Closing the descriptor also releases the lock.
TBatchJob::~TBatchJob() {
    if (journal_ >= 0)
        ::close(journal_);
}

// Returns the job so calls can be chained; an empty function means nobody is told.
TBatchJob& TBatchJob::SetDocumentEnd(TDocumentEnd end) {
    end_ = std::move(end);
    return *this;
}

// entries_ is updated only after the line is written in full and synced to the disk. A failure
// here throws out of Run, unlike a failing document.
void TBatchJob::Append(const TJournalEntry& entry) {
    const std::string line = JournalLine(entry);
    // One write, so that two lines never mix and a kill cuts at most this one.
    const ssize_t written = ::write(journal_, line.data(), line.size());
    if (written != static_cast<ssize_t>(line.size()) || ::fdatasync(journal_) != 0)
        throw EUtilError("cannot write the journal \"" + request_.Journal +
                         "\": " + SystemError(written < 0 || errno != 0 ? errno : ENOSPC));
    entries_[entry.Document] = entry;
}

// The earlier entry must be done or skipped, with the same size, modification time, settings and
// page list, and the document must have been looked at (Size not -1). Each file it lists must
// still be an ordinary file of the recorded size; an entry that lists no files passes.
bool TBatchJob::StillDone(const TJournalEntry& earlier, const TJournalEntry& now) const {
    if ((earlier.Status != "done" && earlier.Status != "skipped") || earlier.Size != now.Size ||
        earlier.MTimeNs != now.MTimeNs || earlier.Settings != now.Settings ||
        earlier.PageList != now.PageList || now.Size < 0)
        return false;
    for (const TJournalFile& file : earlier.Files) {
        struct stat info {};
        if (::stat((request_.OutFolder + file.Path).c_str(), &info) != 0 ||
            !S_ISREG(info.st_mode) || static_cast<std::uint64_t>(info.st_size) != file.Size)
            return false;
    }
    return true;
}

// Failures inside the try become a "failed" entry instead of an exception. The folder is worked
// out before the try, and Run calls Convert only for documents whose MirroredFolder succeeded.
TJournalEntry TBatchJob::Convert(const std::string& document, const std::string& key) {
    const auto start = std::chrono::steady_clock::now();
    TJournalEntry entry;
    entry.Document = key;
    entry.Path = document;
    entry.Settings = settings_;
    entry.PageList = request_.PageList;
    const std::string folder = request_.OutFolder + MirroredFolder(request_.Root, document);
    const std::string name = FileNameWithoutExt(document, false);
    std::vector<std::string> written;
    // True only when this call created the folder; create_directories returns false for one that
    // already exists.
    bool madeFolder = false;
    try {
        struct stat info {};
        // A document that cannot be looked at fails with Size left at -1.
        if (::stat(document.c_str(), &info) != 0)
            throw EUtilError("cannot be read: " + SystemError(errno));
        entry.Size = info.st_size;
        entry.MTimeNs =
            static_cast<std::int64_t>(info.st_mtim.tv_sec) * 1000000000 + info.st_mtim.tv_nsec;
        TDocumentSession session;
        try {
            session.Open(document);
        } catch (const EOpenError& e) {
            // The open error becomes an EUtilError whose message carries the reason when there is
            // one.
            throw EUtilError(e.Reason().empty() ? e.what()
                                                : std::string(e.what()) + ": " + e.Reason());
        }
        const std::vector<int> pages = session.Pages(request_.PageList);
        std::error_code error;
        // Made before the export, which writes into it.
        madeFolder = fs::create_directories(folder, error);
        if (error)
            throw EUtilError("cannot create the folder \"" + folder + "\": " + error.message());

        TExportRequest request = request_.Export;
        request.Pages = pages;
        request.Folder = folder;
        request.DocumentName = name;
        TExportJob job(std::move(request));
        // What a killed run left half-made of this run's files goes; they
        // are made again. The stored images are NAME_PAGE_K.EXT.
        constexpr std::size_t kNameInPart = 236;
        std::set<std::string> targets;
        std::set<std::string> imagePrefixes;
        for (const int page : pages) {
            // The page's file name is its path with the folder prefix removed.
            targets.insert(job.PagePath(page).substr(folder.size()).substr(0, kNameInPart));
            if (request_.Images)
                imagePrefixes.insert(name + "_" + std::to_string(page) + "_");
        }
        if (request_.Text)
            targets.insert((name + ".txt").substr(0, kNameInPart));
        // A leftover is removed when it matches a page file or the text file exactly, or starts
        // with NAME_PAGE_ for a page whose images are stored this run.
        RemoveLeftoverParts(folder, [&](const std::string& target) {
            if (targets.count(target) != 0)
                return true;
            for (const std::string& prefix : imagePrefixes)
                if (target.starts_with(prefix))
                    return true;
            return false;
        });
        try {
            written = job.Run(session.State()).Files;
        } catch (const EExportError& e) {
            // The files the export finished before failing are kept, so the journal lists them.
            written = e.Files();
            // The page number is added only when the message does not already name it.
            throw EUtilError(e.NamesPage() ? std::string(e.what())
                                           : "page " + std::to_string(e.Page()) + ": " + e.what());
        }
        if (request_.Text) {
            // As pagora-cli text writes every page: UTF-8, LF, a form feed
            // between pages, no file for a document without text.
            std::string text;
            std::size_t separators = 0;
            bool any = false;
            // Form feeds are counted and written only before the next page that has text, plus any
            // still owed at the end. So the text always holds one fewer form feed than there are
            // pages. Pages A, empty, B, empty give "A\f\fB\f".
            for (std::size_t i = 0; i < pages.size(); ++i) {
                bool readable = true;
                // The page index passed here counts from 0.
                const std::string page = PageTextBytes(session.State().PdfDocument, pages[i] - 1,
                                                       TTextEncoding::Utf8, false, readable);
                if (!readable)
                    throw EUtilError("page " + std::to_string(pages[i]) + " cannot be read");
                if (i > 0)
                    ++separators;
                if (!page.empty()) {
                    text += std::string(separators, '\f') + page;
                    separators = 0;
                    any = true;
                }
            }
            if (any) {
                text += std::string(separators, '\f');
                const std::string path = folder + name + ".txt";
                TAtomicFile file;
                int failure = file.Open(path);
                if (failure == 0 &&
                    std::fwrite(text.data(), 1, text.size(), file.Stream()) != text.size())
                    file.SetWriteError(errno != 0 ? errno : EIO);
                if (failure == 0)
                    failure = file.Commit();
                if (failure != 0)
                    throw EUtilError("cannot write \"" + path + "\": " + FileErrorText(failure));
                written.push_back(path);
            }
        }
        if (request_.Images) {
            TStoredImageSaver saver(folder, name, false);
            for (const int page : pages)
                for (std::string& path : saver.SavePage(session.State(), page))
                    written.push_back(std::move(path));
        }
        // Pages are recorded only on success.
        entry.Pages = PageRanges(pages);
        entry.Status = "done";
    } catch (const std::bad_alloc&) {
        entry.Status = "failed";
        entry.Reason = "not enough memory";
    } catch (const std::exception& e) {
        entry.Status = "failed";
        entry.Reason = e.what();
    }
    // Runs for failures too. Every written path starts with OutFolder, which is cut off to make it
    // relative; a file that cannot be looked at is recorded with size 0.
    for (const std::string& path : written) {
        struct stat info {};
        const std::uint64_t size =
            ::stat(path.c_str(), &info) == 0 ? static_cast<std::uint64_t>(info.st_size) : 0;
        entry.Files.push_back({path.substr(request_.OutFolder.size()), size});
    }
    // A folder made for nothing goes again; one made by someone else
    // (another range of pages of the document) stays.
    if (entry.Status == "failed" && madeFolder)
        RemoveEmptyFolders(folder, request_.OutFolder);
    // The time covers everything, including the failure handling.
    entry.Seconds = SecondsSince(start);
    return entry;
}

TBatchSummary TBatchJob::Run(const std::vector<std::string>& documents) {
    const auto start = std::chrono::steady_clock::now();
    TBatchSummary summary;
    std::map<std::string, std::string> folders; // output folder -> the document that has it
    for (const std::string& document : documents) {
        TJournalEntry entry;
        // Documents outside the root keep their full path as key, and MirroredFolder then gives
        // them a failed entry.
        const std::string key =
            document.starts_with(request_.Root) ? document.substr(request_.Root.size()) : document;
        std::string folder;
        try {
            folder = MirroredFolder(request_.Root, document);
        } catch (const EUtilError& e) {
            entry.Reason = e.what();
        }
        if (!folder.empty()) {
            // The first document to claim a folder keeps it; each later one with the same folder
            // fails and names the first.
            const auto [it, isNew] = folders.emplace(folder, document);
            if (!isNew)
                entry.Reason = "its files would go into the folder \"" + folder +
                               "\", which is that of \"" + it->second + "\"";
        }
        if (!entry.Reason.empty()) {
            entry.Document = key;
            entry.Path = document;
            entry.Settings = settings_;
            entry.PageList = request_.PageList;
            entry.Status = "failed";
        } else {
            // Done before with the same document and settings, its files
            // still there: nothing to do.
            const auto earlier = entries_.find(key);
            TJournalEntry now;
            struct stat info {};
            // When the document cannot be looked at, now.Size stays -1, StillDone refuses, and
            // Convert records the failure.
            if (::stat(document.c_str(), &info) == 0) {
                now.Size = info.st_size;
                now.MTimeNs = static_cast<std::int64_t>(info.st_mtim.tv_sec) * 1000000000 +
                              info.st_mtim.tv_nsec;
            }
            now.Settings = settings_;
            now.PageList = request_.PageList;
            if (earlier != entries_.end() && StillDone(earlier->second, now)) {
                // A skipped entry keeps the earlier pages, files and seconds; only the path and
                // status change.
                entry = earlier->second;
                entry.Path = document;
                entry.Status = "skipped";
            } else {
                entry = Convert(document, key);
            }
        }
        // Written before the callback and before the next document. If this throws, the run ends
        // without the rewrite below.
        Append(entry);
        ++summary.Documents;
        // Skipped documents add nothing to pages, files or bytes. Files and bytes include what
        // failed documents left, while pages count only done documents.
        if (entry.Status == "skipped") {
            ++summary.Skipped;
        } else {
            ++(entry.Status == "done" ? summary.Done : summary.Failed);
            if (entry.Status == "done")
                for (const auto& [first, last] : entry.Pages)
                    summary.Pages += last - first + 1;
            summary.Files += static_cast<long long>(entry.Files.size());
            for (const TJournalFile& file : entry.Files)
                summary.Bytes += file.Size;
        }
        // Called only once the entry is on the disk.
        if (end_)
            end_(entry);
    }
    // One line per document from now on, the latest.
    std::string text;
    // The rewrite covers every document in entries_, including those from earlier runs that are
    // not in this list, in the key order of the map.
    for (const auto& [key, entry] : entries_)
        text += JournalLine(entry);
    TAtomicFile file;
    int failure = file.Open(request_.Journal);
    if (failure == 0 && std::fwrite(text.data(), 1, text.size(), file.Stream()) != text.size())
        file.SetWriteError(errno != 0 ? errno : EIO);
    if (failure == 0)
        failure = file.Commit();
    if (failure != 0)
        throw EUtilError("cannot write the journal \"" + request_.Journal +
                         "\": " + FileErrorText(failure));
    // The summary's time covers the whole run, the rewrite included.
    summary.Seconds = SecondsSince(start);
    return summary;
}

} // namespace pagora
