// pagora-cli batch: a tree of corpus documents and hand-made bad files goes
// into mirrored folders, with a journal that Python's json module reads line
// by line, that lets a second run (after a kill too) finish the rest, and
// that shards split without overlap.

#include <fcntl.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <map>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "CliRunner.h"
#include "TestPaths.h"

namespace fs = std::filesystem;
using pagora::test::FileText;
using pagora::test::kCorpusDir;
using pagora::test::ShellQuote;

namespace {

// Debian's interpreter, whatever python3 comes first on the PATH.
constexpr const char* kPython = "/usr/bin/python3";

// Reads a journal with Python's json module, line by line, checks that each
// line is a complete entry whose document and files are there (the files of
// the sizes recorded), and prints each entry's document (its bytes) and
// status, a tab between them.
constexpr const char* kJournalCheck = R"PY(
import json, os, sys
journal, out = sys.argv[1], os.fsencode(sys.argv[2])
data = open(journal, 'rb').read()
if data and not data.endswith(b'\n'):
    sys.exit('the journal does not end with a line end')
fields = (('document', str), ('path', str), ('size', int), ('mtime_ns', int),
          ('settings', str), ('page_list', str), ('pages', list), ('files', list),
          ('seconds', (int, float)), ('status', str))
for number, raw in enumerate(data.split(b'\n')[:-1], 1):
    entry = json.loads(raw.decode('utf-8'))
    for key, kind in fields:
        if not isinstance(entry.get(key), kind):
            sys.exit('line %d: %s is missing or not a %s' % (number, key, kind))
    status = entry['status']
    if status not in ('done', 'failed', 'skipped'):
        sys.exit('line %d: status %r' % (number, status))
    if status == 'failed' and not entry.get('reason'):
        sys.exit('line %d: failed without a reason' % number)
    if status != 'failed' and not entry['pages']:
        sys.exit('line %d: %s without pages' % (number, status))
    if not os.path.isfile(os.fsencode(entry['path'])):
        sys.exit('line %d: no document %r' % (number, entry['path']))
    for f in entry['files']:
        path = os.path.join(out, os.fsencode(f['path']))
        if os.path.getsize(path) != f['size']:
            sys.exit('line %d: %r is not %d bytes' % (number, f['path'], f['size']))
    sys.stdout.buffer.write(os.fsencode(entry['document']) + b'\t' + status.encode() + b'\n')
)PY";

// A document of the test tree: a corpus file, or bytes of its own.
struct TreeFile {
    // A relative path whose folders are created as needed.
    std::string path;   // relative to the tree
    // The name of a file in the shared corpus. When null, the bytes below are written instead.
    const char* corpus; // null: `bytes` instead
    std::string bytes;
};

// The byte 0xFF never occurs in UTF-8, so this name checks that paths are carried as raw bytes
// through the batch, the journal and the output folders.
const std::string kOddName = "odd \xff name.pdf"; // not UTF-8

// Four good documents (two of the same name in different folders, one whose
// name is not UTF-8), three bad ones and a file that is no PDF.
std::vector<TreeFile> StandardTree() {
    // Seven of these count as documents: notes.txt does not, while text.PDF does despite its
    // upper-case extension. The good ones hold 1, 3, 4 and 1 pages, 9 in all.
    return {
        {"a/paper.pdf", "vector-only-1p.pdf", {}},
        {"b/paper.pdf", "page-sizes-mixed-3p.pdf", {}},
        {"b/c/turned.pdf", "page-rotate-0-90-180-270-4p.pdf", {}},
        {kOddName, "blank-no-contents-1p.pdf", {}},
        {"bad/empty.pdf", nullptr, ""},
        {"bad/text.PDF", nullptr, "this is not a PDF\n"},
        {"bad/header-only.pdf", nullptr, "%PDF-1.4\n%%EOF\n"},
        {"notes.txt", nullptr, "not a document\n"},
    };
}

void MakeTree(const fs::path& root, const std::vector<TreeFile>& files) {
    for (const TreeFile& file : files) {
        const fs::path path = root / file.path;
        fs::create_directories(path.parent_path());
        if (file.corpus != nullptr) {
            // copy_file with default options reports an error if the target exists, so each tree
            // must go into a fresh folder.
            fs::copy_file(kCorpusDir / file.corpus, path);
        } else {
            // Binary mode writes the bytes unchanged. An empty string leaves a zero-length file.
            std::ofstream out(path, std::ios::binary);
            out << file.bytes;
        }
    }
}

// Every file under `folder` but the journals, relative, with its bytes.
std::map<std::string, std::string> FilesUnder(const fs::path& folder) {
    // A sorted map, so two listings compare equal regardless of directory order. Journals are left
    // out, so output folders with different journals still compare equal.
    std::map<std::string, std::string> files;
    for (const auto& entry : fs::recursive_directory_iterator(folder))
        if (entry.is_regular_file() && entry.path().extension() != ".jsonl")
            files[fs::relative(entry.path(), folder).string()] = FileText(entry.path());
    return files;
}

// The identity of a file's contents on the disk: a file written again is a
// new inode (it is renamed into place).
std::pair<ino_t, long long> Identity(const fs::path& path) {
    struct stat info {};
    EXPECT_EQ(::stat(path.c_str(), &info), 0) << path;
    // Inode and modification time in nanoseconds together change when a file is written again. An
    // equal pair means the file was left alone.
    return {info.st_ino,
            static_cast<long long>(info.st_mtim.tv_sec) * 1000000000LL + info.st_mtim.tv_nsec};
}

class CliBatchTest : public pagora::test::CliFixture {
protected:
    void SetUp() override {
        CliFixture::SetUp();
        // GTEST_SKIP in SetUp skips the test body too.
        if (!pagora::test::HaveCorpus())
            GTEST_SKIP() << "shared PDF corpus not found at " << kCorpusDir << "; skipping";
        // Input tree and output folder both live under the fixture's dir_.
        in_ = dir_ / "in";
        out_ = dir_ / "out";
    }

    // The journal's entries as Python reads them: document -> status. Fails
    // the test when Python finds a fault or a document twice.
    std::map<std::string, std::string> Journal(const fs::path& journal, const fs::path& out) const {
        const fs::path script = dir_ / "check.py", listing = dir_ / "journal.txt",
                       errors = dir_ / "check.err";
        std::ofstream(script) << kJournalCheck;
        // Standard output goes to the listing and errors to a file, which is shown when the check
        // fails. Every path is shell-quoted because names hold spaces and the non-UTF-8 byte.
        const std::string command = std::string(kPython) + " " + ShellQuote(script.string()) + " " +
                                    ShellQuote(journal.string()) + " " + ShellQuote(out.string()) +
                                    " >" + ShellQuote(listing.string()) + " 2>" +
                                    ShellQuote(errors.string());
        // std::system returns the shell's wait status, so 0 means the script ran to the end. A
        // sys.exit with a message gives a nonzero status, and the message goes to the errors file.
        const int status = std::system(command.c_str());
        EXPECT_EQ(status, 0) << FileText(errors);
        std::map<std::string, std::string> entries;
        std::istringstream lines(FileText(listing));
        for (std::string line; std::getline(lines, line);) {
            // Splitting at the last tab keeps the document whole even if its name holds a tab,
            // since a status never does.
            const std::size_t tab = line.rfind('\t');
            // emplace reports false when the document is already present, that is, when it appears
            // twice in the journal.
            EXPECT_TRUE(entries.emplace(line.substr(0, tab), line.substr(tab + 1)).second)
                << "twice in the journal: " << line;
        }
        return entries;
    }

    std::map<std::string, std::string> Journal() const {
        // Without a journal option, the batch writes pagora-batch.jsonl in the output folder.
        return Journal(out_ / "pagora-batch.jsonl", out_);
    }

    pagora::test::CliResult Batch(const fs::path& input, const fs::path& out,
                                  std::vector<std::string> extra = {}) const {
        // The input is passed as given: a folder, a list file, or a dash for standard input.
        std::vector<std::string> args{"batch", input.string(), "--out", out.string()};
        args.insert(args.end(), extra.begin(), extra.end());
        return Run(args);
    }

    fs::path in_, out_;
};

// Shared settings for the runs that are meant to match. Changing any of them, as dpi 21 does
// later, makes every document be redone.
const std::vector<std::string> kPng = {"--format", "png", "--dpi", "20"};

TEST_F(CliBatchTest, MirrorsTheTreeAndJournalsEveryDocument) {
    MakeTree(in_, StandardTree());
    std::vector<std::string> args = kPng;
    args.push_back("--text");
    const auto r = Batch(in_, out_, args);
    // Status 1 when any document failed, even though the others were done.
    EXPECT_EQ(r.status, 1) << r.err;
    // 9 pages is the sum 1 + 3 + 4 + 1 of the four good documents. Failed documents add no pages.
    EXPECT_NE(r.err.find("batch: 7 documents (4 done, 0 skipped, 3 failed), 9 pages"),
              std::string::npos)
        << r.err;
    // Each failure is reported with its full input path followed by a colon and a space.
    for (const char* bad : {"bad/empty.pdf", "bad/text.PDF", "bad/header-only.pdf"})
        EXPECT_NE(r.err.find((in_ / bad).string() + ": "), std::string::npos) << bad << r.err;

    // notes.txt has no entry because it is not taken as a document.
    const std::map<std::string, std::string> expected = {
        {"a/paper.pdf", "done"},          {"b/paper.pdf", "done"},
        {"b/c/turned.pdf", "done"},       {kOddName, "done"},
        {"bad/empty.pdf", "failed"},      {"bad/text.PDF", "failed"},
        {"bad/header-only.pdf", "failed"}};
    EXPECT_EQ(Journal(), expected);

    // Each document in its own folder: the two paper.pdf do not meet, and
    // the files are those export writes.
    EXPECT_TRUE(fs::exists(out_ / "a/paper/paper_1.png"));
    EXPECT_TRUE(fs::exists(out_ / "b/c/turned/turned_4.png"));
    EXPECT_TRUE(fs::exists(out_ / "odd \xff name/odd \xff name_1.png"));
    EXPECT_FALSE(fs::exists(out_ / "bad")) << "a failed document leaves no folder";
    const fs::path ref = dir_ / "ref";
    // The same document exported on its own with the same settings gives the reference files.
    std::vector<std::string> exportArgs{"export", (in_ / "b/paper.pdf").string(), "--out",
                                        ref.string()};
    exportArgs.insert(exportArgs.end(), kPng.begin(), kPng.end());
    ASSERT_EQ(Run(exportArgs).status, 0);
    auto exported = FilesUnder(ref);
    ASSERT_EQ(exported.size(), 3u);
    auto batched = FilesUnder(out_ / "b/paper");
    // The text file comes only from --text, which export was not given.
    batched.erase("paper.txt");
    EXPECT_TRUE(exported == batched) << "batch and export differ";
    // "-o -" writes the text to standard output, where it is captured for comparison.
    const auto textRun = Run({"text", (in_ / "b/paper.pdf").string(), "-o", "-"});
    EXPECT_EQ(FileText(out_ / "b/paper/paper.txt"), textRun.out);
}

TEST_F(CliBatchTest, TextAndImagesAreThoseOfTheirOwnCommands) {
    MakeTree(in_, {{"p/paper.pdf", "latin-paper-14p.pdf", {}}});
    const std::string pdf = (in_ / "p/paper.pdf").string();
    const auto r = Batch(
        in_, out_, {"--format", "jpg", "--dpi", "20", "--pages", "2,13", "--text", "--images"});
    ASSERT_EQ(r.status, 0) << r.err;
    const fs::path images = dir_ / "images";
    // The images command with the same pages gives the reference for the image files.
    ASSERT_EQ(Run({"images", pdf, "--native", "--pages", "2,13", "--out", images.string()}).status,
              0);
    const auto text = Run({"text", pdf, "--pages", "2,13", "-o", "-"});
    ASSERT_EQ(text.status, 0);
    auto batched = FilesUnder(out_ / "p/paper");
    EXPECT_EQ(batched["paper.txt"], text.out);
    const auto stored = FilesUnder(images);
    EXPECT_EQ(stored.size(), 24u); // 10 images and 10 masks on page 2, 2 and 2 on page 13
    // Every reference image must appear under the same name, byte for byte, in the document's
    // batch folder.
    for (const auto& [name, bytes] : stored)
        EXPECT_TRUE(batched[name] == bytes) << name;
    EXPECT_EQ(batched.size(), stored.size() + 3) << "the images, two pages and the text";
}

TEST_F(CliBatchTest, ASecondRunSkipsWhatIsDoneAndRedoesWhatChanged) {
    MakeTree(in_, StandardTree());
    // Status 1 because of the three bad files.
    ASSERT_EQ(Batch(in_, out_, kPng).status, 1);
    const fs::path kept = out_ / "b/paper/paper_2.png", redone = out_ / "b/c/turned/turned_1.png";
    // One file meant to stay untouched and one meant to be written again after its document
    // changes.
    const auto keptId = Identity(kept), redoneId = Identity(redone);

    auto r = Batch(in_, out_, kPng);
    EXPECT_EQ(r.status, 1);
    // An unchanged second run skips all four good documents. The bad ones are tried again and fail
    // again, so they stay failed rather than skipped.
    EXPECT_NE(r.err.find("(0 done, 4 skipped, 3 failed), 0 pages"), std::string::npos) << r.err;
    auto journal = Journal();
    EXPECT_EQ(journal.size(), 7u) << "one line per document after a run";
    EXPECT_EQ(journal["b/paper.pdf"], "skipped");
    EXPECT_EQ(journal["bad/empty.pdf"], "failed");
    EXPECT_EQ(Identity(kept), keptId);
    EXPECT_EQ(Identity(redone), redoneId);

    // A document changed since, and one whose file went missing, are done again.
    fs::last_write_time(in_ / "b/c/turned.pdf",
                        fs::last_write_time(in_ / "b/c/turned.pdf") + std::chrono::seconds(5));
    // The two documents redone are a/paper.pdf with 1 page and turned.pdf with 4, making 5 pages.
    // The other two are still skipped.
    fs::remove(out_ / "a/paper/paper_1.png");
    r = Batch(in_, out_, kPng);
    EXPECT_NE(r.err.find("(2 done, 2 skipped, 3 failed), 5 pages"), std::string::npos) << r.err;
    EXPECT_TRUE(fs::exists(out_ / "a/paper/paper_1.png"));
    EXPECT_NE(Identity(redone), redoneId);
    EXPECT_EQ(Identity(kept), keptId);

    // Other settings: everything again.
    r = Batch(in_, out_, {"--format", "png", "--dpi", "21"});
    EXPECT_NE(r.err.find("(4 done, 0 skipped, 3 failed), 9 pages"), std::string::npos) << r.err;
    EXPECT_NE(Identity(kept), keptId);
}

TEST_F(CliBatchTest, ALineCutShortOrForeignIsIgnored) {
    MakeTree(in_, {{"a/paper.pdf", "vector-only-1p.pdf", {}}});
    ASSERT_EQ(Batch(in_, out_, kPng).status, 0);
    {
        // Appending keeps the first run's complete entry ahead of the added lines.
        std::ofstream journal(out_ / "pagora-batch.jsonl", std::ios::app | std::ios::binary);
        // One line that is not JSON, then an entry cut off without a line end, as a writer killed
        // mid-line could leave.
        journal << "not json at all\n{\"document\":\"a/paper.pdf\",\"status\":\"fai";
    }
    const auto r = Batch(in_, out_, kPng);
    // Status 0: neither bad line counts as a failure, and the document is still found done.
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_NE(r.err.find("(0 done, 1 skipped, 0 failed)"), std::string::npos) << r.err;
    // The Python check now passes, so the rewritten journal holds only whole lines, with the
    // single entry skipped.
    EXPECT_EQ(Journal(), (std::map<std::string, std::string>{{"a/paper.pdf", "skipped"}}));
}

TEST_F(CliBatchTest, AKilledRunIsFinishedByTheNextWithoutRedoingOrBrokenFiles) {
    // The long book last, so that the kill comes in the middle of it.
    const std::vector<TreeFile> tree = {{"1/a.pdf", "vector-only-1p.pdf", {}},
                                        {"2/b.pdf", "page-sizes-mixed-3p.pdf", {}},
                                        {"3/book.pdf", "latin-book-352p.pdf", {}}};
    MakeTree(in_, tree);
    // dpi 12 keeps each of the book's 352 pages small.
    const std::vector<std::string> settings = {"--format", "png", "--dpi", "12"};

    // Forking lets the test kill the batch partway through. The child turns into the command line
    // program with execv.
    const pid_t pid = ::fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
        // The child's output goes to /dev/null so it does not mix with the test's own output.
        const int null = ::open("/dev/null", O_WRONLY);
        ::dup2(null, STDOUT_FILENO);
        ::dup2(null, STDERR_FILENO);
        std::vector<std::string> args{program_, "batch", in_.string(), "--out", out_.string()};
        args.insert(args.end(), settings.begin(), settings.end());
        // execv wants a null-terminated array of char pointers. data() on the non-const strings
        // gives those pointers.
        std::vector<char*> argv;
        for (std::string& arg : args)
            argv.push_back(arg.data());
        argv.push_back(nullptr);
        ::execv(program_.c_str(), argv.data());
        ::_exit(127);
    }
    // Killed once some of the book's pages are written.
    const fs::path book = out_ / "3/book";
    // A two-minute deadline keeps the loop from waiting forever.
    const auto giveUp = std::chrono::steady_clock::now() + std::chrono::seconds(120);
    int status = 0;
    bool ended = false;
    for (;;) {
        std::error_code error;
        int pages = 0;
        // The error_code overload makes a folder that does not yet exist count as zero pages
        // instead of throwing.
        for (const auto& entry : fs::directory_iterator(book, error))
            pages += entry.path().extension() == ".png" ? 1 : 0;
        if (pages >= 5 || std::chrono::steady_clock::now() > giveUp)
            break;
        // WNOHANG checks without blocking whether the child has already ended on its own. In that
        // case it must not be killed.
        if (::waitpid(pid, &status, WNOHANG) == pid) {
            ended = true;
            break;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    // SIGKILL gives the child no chance to clean up, and waitpid then collects its status.
    if (!ended) {
        ::kill(pid, SIGKILL);
        ::waitpid(pid, &status, 0);
    }
    // Only a death by signal counts. A batch that finished on its own leaves nothing to resume.
    ASSERT_TRUE(WIFSIGNALED(status)) << "the batch ended before it could be killed";
    // b_3.png is the last page of b.pdf. It was written before the kill because the book comes
    // last.
    const auto earlier = Identity(out_ / "2/b/b_3.png");
    EXPECT_TRUE(fs::exists(out_ / "1/a/a_1.png"));

    const auto r = Batch(in_, out_, settings);
    ASSERT_EQ(r.status, 0) << r.err;
    // The resumed run does only the book, all 352 pages. The two finished documents are skipped.
    EXPECT_NE(r.err.find("(1 done, 2 skipped, 0 failed), 352 pages"), std::string::npos) << r.err;
    EXPECT_EQ(Journal(),
              (std::map<std::string, std::string>{
                  {"1/a.pdf", "skipped"}, {"2/b.pdf", "skipped"}, {"3/book.pdf", "done"}}));
    EXPECT_EQ(Identity(out_ / "2/b/b_3.png"), earlier) << "a finished document was redone";

    // The same files, byte for byte, as one run without a kill; no
    // temporary file left.
    const fs::path ref = dir_ / "ref";
    // A run without a kill, into a fresh folder, gives the files to compare against.
    ASSERT_EQ(Batch(in_, ref, settings).status, 0);
    const auto resumed = FilesUnder(out_), whole = FilesUnder(ref);
    EXPECT_EQ(resumed.size(), whole.size());
    for (const auto& [path, bytes] : whole) {
        const auto it = resumed.find(path);
        ASSERT_NE(it, resumed.end()) << path;
        EXPECT_TRUE(it->second == bytes) << path << " differs";
    }
    // Files ending in .part would be temporary files left behind by the kill.
    for (const auto& [path, bytes] : resumed)
        EXPECT_FALSE(path.ends_with(".part")) << path;
}

TEST_F(CliBatchTest, ShardsCoverEveryDocumentExactlyOnce) {
    MakeTree(in_, StandardTree());
    // The same documents as a list, in the folder's order, for two of the shards.
    std::vector<std::string> documents;
    // All files but notes.txt, bad ones included, so the list names the same seven documents as
    // the folder.
    for (const auto& entry : fs::recursive_directory_iterator(in_))
        if (entry.is_regular_file() && entry.path().filename() != "notes.txt")
            documents.push_back(entry.path().string());
    // Sorting gives a fixed order for the list.
    std::sort(documents.begin(), documents.end());
    const fs::path list = dir_ / "list.txt";
    {
        // A leading blank line and CRLF line ends test that blank lines and carriage returns in a
        // list are accepted.
        std::ofstream out(list, std::ios::binary);
        out << "\n";
        for (const std::string& document : documents)
            out << document << "\r\n";
    }
    // One page per document keeps each shard quick to run.
    const std::vector<std::string> settings = {"--format", "bmp", "--dpi", "10", "--pages", "1"};
    std::multiset<std::string> seen;
    // Shard 1 reads the folder, shard 2 the list file, and shard 3 the same list from standard
    // input, given as a dash.
    for (int k = 1; k <= 3; ++k) {
        std::vector<std::string> args{
            "batch",   k == 1 ? in_.string() : k == 2 ? list.string() : "-",
            "--out",   out_.string(),
            "--shard", std::to_string(k) + "/3"};
        args.insert(args.end(), settings.begin(), settings.end());
        // For shard 3, the list is redirected to standard input with exec; the other shards pass
        // no prefix.
        const auto r = Run(args, k == 3 ? "exec <" + ShellQuote(list.string()) : std::string());
        // A shard that holds one of the bad files ends with status 1.
        EXPECT_TRUE(r.status == 0 || r.status == 1) << r.err;
        // Each shard writes its own journal, named with its number and the shard count.
        const fs::path journal = out_ / ("pagora-batch-" + std::to_string(k) + "-of-3.jsonl");
        const auto entries = Journal(journal, out_);
        // Seven documents over three shards should give each shard at least two.
        EXPECT_GE(entries.size(), 2u);
        for (const auto& [document, status] : entries)
            seen.insert(document);
    }
    EXPECT_EQ(seen,
              (std::multiset<std::string>{"a/paper.pdf", "b/paper.pdf", "b/c/turned.pdf", kOddName,
                                          "bad/empty.pdf", "bad/text.PDF", "bad/header-only.pdf"}));
}

TEST_F(CliBatchTest, RefusesBadInputBeforeWritingAnything) {
    MakeTree(in_, {{"a/paper.pdf", "vector-only-1p.pdf", {}}});
    const fs::path empty = dir_ / "empty", nul = dir_ / "nul.txt";
    fs::create_directories(empty);
    // The second line holds a NUL byte. The string is built with an explicit length of 7 so the
    // NUL is kept.
    std::ofstream(nul, std::ios::binary) << (in_ / "a/paper.pdf").string() << '\n'
                                         << std::string("x\0y.pdf", 7) << '\n';
    const std::string pdf = (in_ / "a/paper.pdf").string(), out = out_.string();
    struct Case {
        std::vector<std::string> args;
        int status;
        const char* message;
    };
    // Usage errors end with status 2, an unreadable list or a bad line in it with 1, and a folder
    // without documents with 3. The shard values 0/2, 3/2, 1/x and empty are all refused, and
    // --page is answered with a hint about --pages.
    const Case cases[] = {
        {{"batch", in_.string(), "--format", "png"}, 2, "use --out DIR"},
        {{"batch", in_.string(), "--out", out, "--format", "png", "--shard", "0/2"}, 2, "--shard"},
        {{"batch", in_.string(), "--out", out, "--format", "png", "--shard", "3/2"}, 2, "--shard"},
        {{"batch", in_.string(), "--out", out, "--format", "png", "--shard", "1/x"}, 2, "--shard"},
        {{"batch", in_.string(), "--out", out, "--format", "png", "--shard", ""}, 2, "--shard"},
        {{"batch", in_.string(), "--out", out, "--format", "png", "--page", "1"}, 2, "--pages"},
        {{"batch", in_.string(), "--out", out, "--format", "xyz"}, 2, "--format wants"},
        {{"batch", in_.string(), "--out", out, "--format", "png", "--single-file"},
         2,
         "--single-file"},
        {{"batch", pdf, "--out", out, "--format", "png"}, 2, "is a PDF document"},
        {{"export", pdf, "--format", "png", "--shard", "1/2"}, 2, "options of batch only"},
        {{"export", pdf, "--format", "png", "--text"}, 2, "options of batch only"},
        {{"batch", nul.string(), "--out", out, "--format", "png"}, 1, "line 2 of the list"},
        {{"batch", (dir_ / "missing.txt").string(), "--out", out, "--format", "png"},
         1,
         "cannot read the list"},
        {{"batch", empty.string(), "--out", out, "--format", "png"}, 3, "no PDF documents"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.args[1] + " " + c.args.back());
        const auto r = Run(c.args);
        EXPECT_EQ(r.status, c.status) << r.err;
        EXPECT_NE(r.err.find(c.message), std::string::npos) << r.err;
        // Every refusal happens before the output folder is created.
        EXPECT_FALSE(fs::exists(out_));
    }

    // One journal, one run at a time.
    const fs::path journal = dir_ / "busy.jsonl";
    // The test holds an exclusive flock on a journal file, so a batch that tries to lock the same
    // file finds it busy.
    const int held = ::open(journal.c_str(), O_RDWR | O_CREAT, 0666);
    ASSERT_GE(held, 0);
    ASSERT_EQ(::flock(held, LOCK_EX), 0);
    const auto r = Batch(in_, out_, {"--format", "png", "--journal", journal.string()});
    ::close(held);
    // Refused with status 2 before any document folder is written.
    EXPECT_EQ(r.status, 2);
    EXPECT_NE(r.err.find("in use by another batch"), std::string::npos) << r.err;
    EXPECT_FALSE(fs::exists(out_ / "a"));
}

} // namespace
