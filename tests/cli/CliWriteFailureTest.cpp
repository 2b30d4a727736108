// pagora-cli when its files cannot be written: a full disk, a folder it may
// not write into. Every command that writes must stop at the first file that
// fails, say so on stderr and exit with status 1; the files written before it
// stay complete and none after it is started.
//
// A full disk is a file-size limit (ulimit -f) with SIGXFSZ ignored, so that
// write() fails with EFBIG at the limit the way it fails with ENOSPC on a full
// disk; the limit is per file, and the documents below are made so that the
// file that fails is followed by a smaller one that would fit. /dev/full
// stands for a disk that is full from the first byte. A read-only folder is a
// folder without write permission; root writes into it all the same, so as
// root the program runs as the user "nobody" (setpriv).

#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "CliRunner.h"
#include "PdfBuilder.h"

namespace fs = std::filesystem;

namespace {

using pagora::test::CliResult;
using pagora::test::FileBytes;

// Writes a PDF of the given objects, numbered from 1; object 1 is the catalog.
void WritePdf(const fs::path& path, const std::vector<std::string>& objects) {
    std::ofstream(path, std::ios::binary) << pagora::test::BuildPdf(objects);
}

std::string PagesObject(std::size_t count, std::size_t firstPage, std::size_t objectsPerPage) {
    std::string kids;
    for (std::size_t i = 0; i < count; ++i)
        kids += std::to_string(firstPage + i * objectsPerPage) + " 0 R ";
    return "<< /Type /Pages /Kids [" + kids + "] /Count " + std::to_string(count) + " >>";
}

// Pages 48 points high and `widths` points wide, each covered by one image of
// noise with a pixel for every pixel of the page at 96 dpi. Noise does not
// compress, so every format's file of a page, and the image cut out of it,
// grows with the page.
void WriteNoisePdf(const fs::path& path, const std::vector<int>& widths) {
    std::vector<std::string> objects = {"<< /Type /Catalog /Pages 2 0 R >>",
                                        PagesObject(widths.size(), 3, 3)};
    std::uint32_t state = 12345;
    for (std::size_t i = 0; i < widths.size(); ++i) {
        const int width = widths[i], height = 48;
        const int pixelsWide = width * 4 / 3, pixelsHigh = height * 4 / 3;
        const std::size_t page = 3 + 3 * i;
        objects.push_back("<< /Type /Page /Parent 2 0 R /MediaBox [0 0 " + std::to_string(width) +
                          " " + std::to_string(height) + "] /Resources << /XObject << /Im0 " +
                          std::to_string(page + 2) + " 0 R >> >> /Contents " +
                          std::to_string(page + 1) + " 0 R >>");
        objects.push_back(pagora::test::PdfStream("", "q " + std::to_string(width) + " 0 0 " +
                                                          std::to_string(height) +
                                                          " 0 0 cm /Im0 Do Q"));
        std::string pixels(static_cast<std::size_t>(pixelsWide * pixelsHigh * 3), '\0');
        for (char& byte : pixels) {
            state = state * 1664525u + 1013904223u;
            byte = static_cast<char>(state >> 24);
        }
        objects.push_back(pagora::test::PdfStream(
            "/Type /XObject /Subtype /Image /Width " + std::to_string(pixelsWide) + " /Height " +
                std::to_string(pixelsHigh) + " /ColorSpace /DeviceRGB /BitsPerComponent 8",
            pixels));
    }
    WritePdf(path, objects);
}

// `pages` letter-size pages of 60 lines of Helvetica text each, some 3 KB of
// text a page.
void WriteTextPdf(const fs::path& path, int pages) {
    std::vector<std::string> objects = {"<< /Type /Catalog /Pages 2 0 R >>",
                                        PagesObject(static_cast<std::size_t>(pages), 4, 2),
                                        "<< /Type /Font /Subtype /Type1 /BaseFont /Helvetica >>"};
    for (int p = 1; p <= pages; ++p) {
        objects.push_back("<< /Type /Page /Parent 2 0 R /MediaBox [0 0 612 792] /Resources << "
                          "/Font << /F1 3 0 R >> >> /Contents " +
                          std::to_string(objects.size() + 2) + " 0 R >>");
        std::string text = "BT /F1 9 Tf 11 TL 36 756 Td\n";
        for (int line = 1; line <= 60; ++line)
            text += "(Page " + std::to_string(p) + " line " + std::to_string(line) +
                    ": the quick brown fox jumps over the lazy dog) '\n";
        objects.push_back(pagora::test::PdfStream("", text + "ET"));
    }
    WritePdf(path, objects);
}

// The PDF writer stamps the file with the time of saving; the stamp is
// cleared so that two saves of a page compare equal.
std::vector<std::uint8_t> WithoutCreationDate(std::vector<std::uint8_t> bytes) {
    const std::string key = "/CreationDate (D:";
    auto at = std::search(bytes.begin(), bytes.end(), key.begin(), key.end());
    if (at != bytes.end())
        for (auto it = at + static_cast<std::ptrdiff_t>(key.size());
             it != bytes.end() && *it >= '0' && *it <= '9'; ++it)
            *it = '0';
    return bytes;
}

bool SanitizerReported(const std::string& err) {
    return err.find("Sanitizer") != std::string::npos ||
           err.find("runtime error:") != std::string::npos;
}

// A run of one command writing into a folder, and the file it is made to fail
// on; the files are named in the order the command writes them.
struct WriteCase {
    std::string what;
    std::function<std::vector<std::string>(const fs::path& out)> args;
    std::vector<std::string> files;
    std::size_t failing;     // index into files
    std::string messageHead; // the message starts so ("page 3: Cannot write file")
    bool namesReason = true; // the message ends with the system's reason
};

constexpr fs::perms kEveryoneReadsAndWrites = fs::perms::owner_read | fs::perms::owner_write |
                                              fs::perms::group_read | fs::perms::group_write |
                                              fs::perms::others_read | fs::perms::others_write;

class CliWriteFailureTest : public pagora::test::CliFixture {
protected:
    void TearDown() override {
        // Without write permission the scratch folder could not be removed.
        for (const fs::path& folder : readOnly_)
            fs::permissions(folder, fs::perms::owner_all, fs::perm_options::add);
        CliFixture::TearDown();
    }

    void MakeReadOnly(const fs::path& folder) {
        fs::permissions(folder,
                        fs::perms::owner_read | fs::perms::owner_exec | fs::perms::group_read |
                            fs::perms::group_exec | fs::perms::others_read | fs::perms::others_exec,
                        fs::perm_options::replace);
        readOnly_.push_back(folder);
    }

    // The files of `c` from a run without trouble, in order.
    std::vector<std::vector<std::uint8_t>> Reference(const WriteCase& c) {
        const fs::path out = dir_ / ("reference-" + c.what);
        const CliResult r = Run(c.args(out));
        EXPECT_EQ(r.status, 0) << r.err;
        std::vector<std::vector<std::uint8_t>> files;
        for (const std::string& name : c.files)
            files.push_back(WithoutCreationDate(FileBytes(out / name)));
        return files;
    }

    // What every failing run must show: status 1, the message naming the file
    // and, where the command gives one, the reason; no crash and no sanitizer
    // report; the files before the failing one as a run without trouble
    // writes them, none after it.
    void ExpectFailure(const WriteCase& c, const CliResult& r, const fs::path& out, int error,
                       const std::vector<std::vector<std::uint8_t>>& reference) {
        EXPECT_EQ(r.status, 1) << r.err;
        EXPECT_FALSE(SanitizerReported(r.err)) << r.err;
        EXPECT_NE(r.err.find("pagora-cli: " + c.messageHead), std::string::npos) << r.err;
        EXPECT_NE(r.err.find((out / c.files[c.failing]).string()), std::string::npos) << r.err;
        if (c.namesReason) {
            EXPECT_NE(r.err.find(std::strerror(error)), std::string::npos) << r.err;
        }
        // What the program lists as written (images lists each file) leaves
        // the failing file out.
        EXPECT_EQ(r.out.find((out / c.files[c.failing]).string()), std::string::npos) << r.out;
        for (std::size_t i = 0; i < c.files.size(); ++i) {
            SCOPED_TRACE(c.files[i]);
            if (i < c.failing) {
                EXPECT_EQ(WithoutCreationDate(FileBytes(out / c.files[i])), reference[i]);
            } else if (i > c.failing) {
                EXPECT_FALSE(fs::exists(out / c.files[i]));
            }
        }
    }

    std::vector<fs::path> readOnly_;
};

// The commands writing one file per page or image, on a document whose third
// page's file is the largest.
std::vector<WriteCase> PerPageCases(const fs::path& pdf, const char* messageHead) {
    std::vector<WriteCase> cases;
    cases.push_back(
        {"images",
         [pdf](const fs::path& out) {
             return std::vector<std::string>{"images", pdf.string(), "--out", out.string()};
         },
         {"noise_1_1.bmp", "noise_2_2.bmp", "noise_3_3.bmp", "noise_4_4.bmp"},
         2,
         std::string("page 3: ") + messageHead});
    for (const char* format : {"bmp", "gif", "jpg", "png", "tif", "jp2", "pdf"}) {
        std::vector<std::string> files;
        for (int page = 1; page <= 4; ++page)
            files.push_back("noise_" + std::to_string(page) + "." + format);
        cases.push_back({std::string("export-") + format,
                         [pdf, format](const fs::path& out) {
                             return std::vector<std::string>{"export", pdf.string(), "--format",
                                                             format,   "--out",      out.string()};
                         },
                         files, 2, std::string("page 3: ") + messageHead});
    }
    return cases;
}

// The text commands, writing OUT/page.txt and OUT/all.txt. The text of all
// pages is written by the PDF engine, whose message names no reason.
std::vector<WriteCase> TextCases(const fs::path& pdf, const char* pageHead) {
    return {
        {"text-page",
         [pdf](const fs::path& out) {
             return std::vector<std::string>{"text", pdf.string(), "--page",
                                             "2",    "-o",         (out / "page.txt").string()};
         },
         {"page.txt"},
         0,
         pageHead},
        {"text-all",
         [pdf](const fs::path& out) {
             return std::vector<std::string>{"text", pdf.string(), "-o",
                                             (out / "all.txt").string()};
         },
         {"all.txt"},
         0,
         "cannot write the text of",
         false},
    };
}

TEST_F(CliWriteFailureTest, AFullDiskStopsTheRunAtTheFileThatDoesNotFit) {
    const fs::path noise = dir_ / "noise.pdf", text = dir_ / "text.pdf";
    WriteNoisePdf(noise, {48, 96, 192, 48});
    WriteTextPdf(text, 3);
    std::vector<WriteCase> cases = PerPageCases(noise, "Cannot write file");
    for (WriteCase& c : TextCases(text, "Cannot write file"))
        cases.push_back(std::move(c));
    for (const WriteCase& c : cases) {
        SCOPED_TRACE(c.what);
        const auto reference = Reference(c);
        ASSERT_EQ(reference.size(), c.files.size());
        // The smallest limit in 512-byte blocks (the unit POSIX gives ulimit -f)
        // that the files before the failing one fit into; the failing one must
        // not fit. The program's messages fit as well.
        std::size_t fits = 1;
        for (std::size_t i = 0; i < c.failing; ++i)
            fits = std::max(fits, (reference[i].size() + 511) / 512);
        ASSERT_GT(reference[c.failing].size(), fits * 512) << "the document does not fit the test";
        // A file after the failing one would fit: only stopping keeps it out.
        if (c.failing + 1 < reference.size()) {
            ASSERT_LE(reference.back().size(), fits * 512) << "the document does not fit the test";
        }

        const fs::path out = dir_ / c.what;
        const CliResult r =
            Run(c.args(out), "trap '' XFSZ; ulimit -f " + std::to_string(fits) + "; exec");
        ExpectFailure(c, r, out, EFBIG, reference);
    }
}

// A disk that is full from the first byte, the output being a link to
// /dev/full. The link is the output's name only: writing fails, and the name
// must still be there afterwards; /dev/full itself is never named, so that a
// program removing its failed output cannot take the device with it when the
// tests run as root.
TEST_F(CliWriteFailureTest, TextIntoAFullDeviceFailsAndLeavesTheDevice) {
    if (!fs::exists("/dev/full"))
        GTEST_SKIP() << "no /dev/full";
    const fs::path text = dir_ / "text.pdf";
    WriteTextPdf(text, 3);
    for (const WriteCase& c : TextCases(text, "Cannot write file")) {
        SCOPED_TRACE(c.what);
        const fs::path out = dir_ / c.what;
        fs::create_directories(out);
        const fs::path link = out / c.files[0];
        fs::create_symlink("/dev/full", link);
        const CliResult r = Run(c.args(out));
        ExpectFailure(c, r, out, ENOSPC, {});
        EXPECT_TRUE(fs::is_symlink(fs::symlink_status(link))) << "the output's name was removed";
    }
}

// A folder without write permission that already holds the files before the
// failing one, writable themselves: they are replaced, and the failing file
// cannot be created. Files in an existing folder are created without any
// folder being made, so the failure is the file's own.
TEST_F(CliWriteFailureTest, AReadOnlyFolderStopsTheRunAtTheFirstNewFile) {
    std::string prefix;
    if (::geteuid() == 0) {
        if (std::system("command -v setpriv >/dev/null 2>&1") != 0)
            GTEST_SKIP() << "running as root without setpriv: a folder without write permission "
                            "does not stop root";
        prefix = "exec setpriv --reuid=65534 --regid=65534 --clear-groups";
        // The build may sit in a folder that user cannot enter: it runs a
        // copy from the scratch folder.
        const fs::path copy = dir_ / "pagora-cli";
        fs::copy_file(PAGORA_CLI_PATH, copy);
        program_ = copy.string();
        const std::string reachable =
            prefix + " test -x " + pagora::test::ShellQuote(program_) + " 2>/dev/null";
        if (std::system(reachable.c_str()) != 0)
            GTEST_SKIP() << "the user nobody cannot run " << program_;
    }
    const fs::path noise = dir_ / "noise.pdf", text = dir_ / "text.pdf";
    WriteNoisePdf(noise, {48, 96, 192, 48});
    WriteTextPdf(text, 3);
    // The images and one export format: every format creates its file alike.
    std::vector<WriteCase> cases;
    for (WriteCase& c : PerPageCases(noise, "Cannot create file"))
        if (c.what == "images" || c.what == "export-png")
            cases.push_back(std::move(c));
    for (WriteCase& c : TextCases(text, "Cannot create file"))
        cases.push_back(std::move(c));
    for (const WriteCase& c : cases) {
        SCOPED_TRACE(c.what);
        const auto reference = Reference(c);
        const fs::path out = dir_ / c.what;
        fs::create_directories(out);
        for (std::size_t i = 0; i < c.failing; ++i) {
            std::ofstream(out / c.files[i]) << "stale";
            fs::permissions(out / c.files[i], kEveryoneReadsAndWrites);
        }
        MakeReadOnly(out);
        const CliResult r = Run(c.args(out), prefix);
        ExpectFailure(c, r, out, EACCES, reference);
        EXPECT_FALSE(fs::exists(out / c.files[c.failing]));
    }
}

// Folders no one may create files in, root included: the kernel's /proc. The
// first file fails and the run ends there.
TEST_F(CliWriteFailureTest, AFolderOfTheKernelIsReportedNotCrashed) {
    const fs::path noise = dir_ / "noise.pdf", text = dir_ / "text.pdf";
    WriteNoisePdf(noise, {48, 96});
    WriteTextPdf(text, 2);
    struct Case {
        std::vector<std::string> args;
        std::string message; // the start of the message, then the file's name
    };
    const Case cases[] = {
        {{"images", noise.string(), "--out", "/proc"},
         "page 1: Cannot create file \"/proc/noise_1_1.bmp\""},
        {{"export", noise.string(), "--format", "png", "--out", "/proc"},
         "page 1: Cannot create file \"/proc/noise_1.png\""},
        {{"text", text.string(), "--page", "1", "-o", "/proc/page.txt"},
         "Cannot create file \"/proc/page.txt\""},
        {{"text", text.string(), "-o", "/proc/all.txt"},
         "cannot write the text of \"" + text.string() + "\" to \"/proc/all.txt\""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(::testing::PrintToString(c.args));
        const CliResult r = Run(c.args);
        EXPECT_EQ(r.status, 1) << r.err;
        EXPECT_FALSE(SanitizerReported(r.err)) << r.err;
        EXPECT_NE(r.err.find("pagora-cli: " + c.message), std::string::npos) << r.err;
        EXPECT_TRUE(r.out.empty()) << r.out;
    }
}

// ------------------------------------------------------- whole or not at all
//
// Every file is written under a temporary name and takes its own only when
// complete. Whatever stops a run (a file-size limit at any size, a signal,
// another run writing the same names), each name afterwards holds either
// what it held before or the whole new file, and nothing else is left in
// the folder.

// The names in `folder`, temporary files included.
std::vector<std::string> Names(const fs::path& folder) {
    std::vector<std::string> names;
    for (const auto& entry : fs::directory_iterator(folder))
        names.push_back(entry.path().filename().string());
    std::sort(names.begin(), names.end());
    return names;
}

// Checks that every file of `c` in `out` is the reference file or the
// sentinel it replaced, and that nothing else is there.
void ExpectWholeOrOld(const WriteCase& c, const fs::path& out,
                      const std::vector<std::vector<std::uint8_t>>& reference,
                      const std::vector<std::uint8_t>& sentinel, std::size_t* replaced = nullptr) {
    std::vector<std::string> expected = c.files;
    std::sort(expected.begin(), expected.end());
    EXPECT_EQ(Names(out), expected) << "a temporary file was left behind";
    for (std::size_t i = 0; i < c.files.size(); ++i) {
        SCOPED_TRACE(c.files[i]);
        const std::vector<std::uint8_t> bytes = WithoutCreationDate(FileBytes(out / c.files[i]));
        const bool whole = bytes == reference[i], old = bytes == sentinel;
        EXPECT_TRUE(whole || old) << bytes.size() << " bytes, neither the old file nor the new";
        if (replaced != nullptr && whole)
            ++*replaced;
    }
}

TEST_F(CliWriteFailureTest, AtAnyFileSizeLimitEachFileIsWholeOrTheOldOne) {
    const fs::path noise = dir_ / "noise.pdf", text = dir_ / "text.pdf";
    WriteNoisePdf(noise, {48, 96, 192, 48});
    WriteTextPdf(text, 3);
    std::vector<WriteCase> cases = PerPageCases(noise, "");
    for (WriteCase& c : TextCases(text, ""))
        cases.push_back(std::move(c));
    const std::vector<std::uint8_t> sentinel = {'o', 'l', 'd', '\n'};
    for (const WriteCase& c : cases) {
        SCOPED_TRACE(c.what);
        const auto reference = Reference(c);
        std::size_t largest = 0;
        for (const auto& file : reference)
            largest = std::max(largest, file.size());
        // Limits in 512-byte blocks from nothing to past the largest file,
        // doubling, plus one block below and above each file's size.
        std::vector<std::size_t> limits = {0};
        for (std::size_t blocks = 1; blocks * 512 <= largest * 2; blocks *= 2)
            limits.push_back(blocks);
        for (const auto& file : reference)
            for (const std::size_t blocks : {file.size() / 512, file.size() / 512 + 1})
                limits.push_back(blocks);
        std::sort(limits.begin(), limits.end());
        limits.erase(std::unique(limits.begin(), limits.end()), limits.end());
        for (const std::size_t blocks : limits) {
            SCOPED_TRACE("ulimit -f " + std::to_string(blocks));
            const fs::path out = dir_ / (c.what + "-" + std::to_string(blocks));
            fs::create_directories(out);
            for (const std::string& name : c.files)
                std::ofstream(out / name, std::ios::binary)
                    .write(reinterpret_cast<const char*>(sentinel.data()),
                           static_cast<std::streamsize>(sentinel.size()));
            const CliResult r =
                Run(c.args(out), "trap '' XFSZ; ulimit -f " + std::to_string(blocks) + "; exec");
            EXPECT_TRUE(r.status == 0 || r.status == 1) << r.status << r.err;
            EXPECT_FALSE(SanitizerReported(r.err)) << r.err;
            std::size_t replaced = 0;
            ExpectWholeOrOld(c, out, reference, sentinel, &replaced);
            if (r.status == 0) {
                EXPECT_EQ(replaced, c.files.size());
            }
            fs::remove_all(out);
        }
    }
}

// Starts pagora-cli with `args`, its standard error into `err`.
pid_t Start(const std::string& program, const std::vector<std::string>& args, const fs::path& err) {
    const pid_t pid = ::fork();
    if (pid == 0) {
        std::vector<char*> argv;
        argv.push_back(const_cast<char*>(program.c_str()));
        for (const std::string& arg : args)
            argv.push_back(const_cast<char*>(arg.c_str()));
        argv.push_back(nullptr);
        std::FILE* errFile = std::freopen(err.c_str(), "w", stderr);
        std::FILE* outFile = std::freopen("/dev/null", "w", stdout);
        if (errFile == nullptr || outFile == nullptr)
            ::_exit(126);
        ::execv(program.c_str(), argv.data());
        ::_exit(127);
    }
    return pid;
}

// Waits for `pid`; its exit status, or minus the number of the signal that
// ended it.
int Wait(pid_t pid) {
    int raw = 0;
    while (::waitpid(pid, &raw, 0) < 0 && errno == EINTR) {
    }
    return WIFEXITED(raw) ? WEXITSTATUS(raw) : -WTERMSIG(raw);
}

TEST_F(CliWriteFailureTest, ASignalEndsTheRunWithTheFilesBeforeItWholeAndNoPartialFile) {
    const fs::path noise = dir_ / "noise.pdf";
    WriteNoisePdf(noise, std::vector<int>(24, 300));
    for (const char* format : {"png", "tif", "jp2"}) {
        std::vector<std::string> files;
        for (int page = 1; page <= 24; ++page)
            files.push_back("noise_" + std::to_string(page) + "." + format);
        const WriteCase c{format,
                          [&](const fs::path& out) {
                              return std::vector<std::string>{"export",   noise.string(),
                                                              "--format", format,
                                                              "--out",    out.string()};
                          },
                          files, 0, ""};
        const auto started = std::chrono::steady_clock::now();
        const auto reference = Reference(c);
        const int runMs = static_cast<int>(std::chrono::duration_cast<std::chrono::milliseconds>(
                                               std::chrono::steady_clock::now() - started)
                                               .count());
        const std::vector<std::uint8_t> sentinel = {'o', 'l', 'd'};
        // The signal at several points of the run, spread over the time a
        // whole run takes: while it starts, between and during pages.
        for (const int signal : {SIGINT, SIGTERM}) {
            for (const int delayMs : {0, runMs / 5, runMs * 2 / 5, runMs * 3 / 5, runMs * 4 / 5}) {
                SCOPED_TRACE(std::string(format) + (signal == SIGINT ? " SIGINT " : " SIGTERM ") +
                             "after " + std::to_string(delayMs) + " ms");
                const fs::path out = dir_ / "signalled";
                fs::remove_all(out);
                fs::create_directories(out);
                for (const std::string& name : files)
                    std::ofstream(out / name) << "old";
                const fs::path err = dir_ / "err.txt";
                const pid_t pid = Start(program_, c.args(out), err);
                ASSERT_GT(pid, 0);
                ::usleep(static_cast<useconds_t>(delayMs) * 1000);
                ::kill(pid, signal);
                const int status = Wait(pid);
                const std::string message = pagora::test::FileText(err);
                if (status == 0) {
                    // It finished first: every file is new.
                    std::size_t replaced = 0;
                    ExpectWholeOrOld(c, out, reference, sentinel, &replaced);
                    EXPECT_EQ(replaced, files.size());
                    continue;
                }
                if (status == -signal) {
                    // Stopped while starting, before it could take the signal
                    // itself: nothing had been written.
                    ExpectWholeOrOld(c, out, reference, sentinel);
                    continue;
                }
                EXPECT_EQ(status, 128 + signal) << message;
                EXPECT_NE(message.find(signal == SIGINT ? "pagora-cli: interrupted (SIGINT)"
                                                        : "pagora-cli: terminated (SIGTERM)"),
                          std::string::npos)
                    << message;
                EXPECT_FALSE(SanitizerReported(message)) << message;
                ExpectWholeOrOld(c, out, reference, sentinel);
            }
        }
    }
}

TEST_F(CliWriteFailureTest, TwoExportsIntoOneFolderLeaveOnlyWholeFiles) {
    const fs::path noise = dir_ / "noise.pdf";
    WriteNoisePdf(noise, std::vector<int>(16, 200));
    std::vector<std::string> files;
    for (int page = 1; page <= 16; ++page)
        files.push_back("noise_" + std::to_string(page) + ".png");
    const WriteCase c{"png",
                      [&](const fs::path& out) {
                          return std::vector<std::string>{"export", noise.string(), "--format",
                                                          "png",    "--out",        out.string()};
                      },
                      files, 0, ""};
    const auto reference = Reference(c);
    for (int round = 0; round < 3; ++round) {
        SCOPED_TRACE("round " + std::to_string(round));
        const fs::path out = dir_ / "shared";
        fs::remove_all(out);
        const pid_t first = Start(program_, c.args(out), dir_ / "err1.txt");
        const pid_t second = Start(program_, c.args(out), dir_ / "err2.txt");
        EXPECT_EQ(Wait(first), 0) << pagora::test::FileText(dir_ / "err1.txt");
        EXPECT_EQ(Wait(second), 0) << pagora::test::FileText(dir_ / "err2.txt");
        std::size_t replaced = 0;
        ExpectWholeOrOld(c, out, reference, {}, &replaced);
        EXPECT_EQ(replaced, files.size());
    }
}

// The document being read is never an output, whatever name leads to it;
// an output name that is a link to another file replaces the link only.
TEST_F(CliWriteFailureTest, TheInputIsNeverOverwrittenAndLinksAreReplacedNotFollowed) {
    const fs::path doc = dir_ / "doc.pdf";
    WriteTextPdf(doc, 2);
    const std::vector<std::uint8_t> original = FileBytes(doc);
    const fs::path out = dir_ / "out";
    fs::create_directories(out);
    fs::create_hard_link(doc, dir_ / "hard.pdf");
    fs::create_symlink(doc, out / "doc_1.pdf");
    struct Case {
        const char* what;
        std::vector<std::string> args;
    };
    const Case cases[] = {
        {"text of all pages onto the input", {"text", doc.string(), "-o", doc.string()}},
        {"text of a page onto the input",
         {"text", doc.string(), "--page", "1", "-o", doc.string()}},
        {"text onto a hard link of the input",
         {"text", doc.string(), "-o", (dir_ / "hard.pdf").string()}},
        {"export onto a link to the input",
         {"export", doc.string(), "--format", "pdf", "--out", out.string()}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const CliResult r = Run(c.args);
        EXPECT_EQ(r.status, 1) << r.err;
        EXPECT_NE(r.err.find("The file is the document being read"), std::string::npos) << r.err;
        EXPECT_EQ(FileBytes(doc), original);
    }
    EXPECT_TRUE(fs::is_symlink(out / "doc_1.pdf"));

    // A link to some other file: the export puts its file in the link's
    // place and leaves the file the link pointed to alone.
    const fs::path other = dir_ / "other.png";
    std::ofstream(other) << "other";
    fs::create_symlink(other, out / "doc_2.png");
    const CliResult r =
        Run({"export", doc.string(), "--format", "png", "--pages", "2-2", "--out", out.string()});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_FALSE(fs::is_symlink(out / "doc_2.png"));
    EXPECT_GT(fs::file_size(out / "doc_2.png"), 100u);
    EXPECT_EQ(pagora::test::FileText(other), "other");
}

} // namespace
