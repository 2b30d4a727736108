// pagora-cli: the jobs of the Pagora window, for scripts.
//
// Exit status: 0 success, 1 a failure (a file that does not open, a page
// that cannot be rendered, an output that cannot be written), 2 a usage
// error, 3 nothing to write (a page without text, a document or page without
// images).

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <charconv>
#include <chrono>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <exception>
#include <filesystem>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <tuple>
#include <utility>
#include <vector>

#include <csignal>
#include <sys/stat.h>
#include <unistd.h>

#include "fileio/SafeFile.h"
#include "imaging/ImageIO.h"
#include "imaging/LibraryVersions.h"
#include "imaging/MultiPageSave.h"
#include "imaging/Stream.h"
#include "pagora/Version.h"
#include "pdfengine/fpdf.h"
#include "util/BatchJob.h"
#include "util/DocumentSession.h"
#include "util/ExportJob.h"
#include "util/ExportNames.h"
#include "util/FormatSettings.h"
#include "util/PageWriter.h"
#include "util/StoredImages.h"
#include "util/qxsoft2.h"

namespace {

// These four statuses are all that the Run functions and main return; the signal handler below
// exits with 128 plus the signal's number instead, outside this set.
constexpr int kExitOk = 0;
constexpr int kExitFailure = 1;
constexpr int kExitUsage = 2;
constexpr int kExitNothing = 3;

// Pixels per inch of a standard screen: the size the window shows pages at.
using pagora::kScreenDpi;

// Printed whole to standard output for help, --help or -h, and after a UsageError's message on
// standard error. Many of its promises (defaults, ranges, exit statuses) are kept by the parsers
// and Run functions below, so changing an option means changing both.
constexpr const char* kUsage = R"(Usage:
  pagora-cli info FILE.pdf
  pagora-cli text FILE.pdf [--page N | --pages LIST] -o OUT.txt|- [--encoding E]
                 [--eol crlf|lf] [--split] [-q | -v]
  pagora-cli export FILE.pdf --format FMT [--page N | --pages LIST] [--out DIR]
                   [--dpi N] [--name PATTERN] [--single-file] [--paper P]
                   [--quality Q] [--tiff-compression C] [--pdf-compression C]
                   [--gray | --mono [--threshold T | --dither] | --colors N]
                   [--progressive] [--interlace]
                   [--rotate DEG] [--crop WxH | --scale WxH] [-j N] [-q | -v]
  pagora-cli images FILE.pdf [--page N | --pages LIST] [--dpi N] [--out DIR] [-q | -v]
  pagora-cli images FILE.pdf --native [--with-masks] [--page N | --pages LIST]
                   [--out DIR] [-q | -v]
  pagora-cli images FILE.pdf --list [--page N | --pages LIST]
  pagora-cli batch FOLDER|LIST|- --format FMT --out DIR [--pages LIST]
                  [the settings of export] [--text] [--images]
                  [--journal FILE] [--shard K/N] [--root DIR] [-q | -v]
  pagora-cli --help | --version

Options end at "--": a file name after it may begin with "-".

Commands:
  info   Print the number of pages and, for every page, its size in points
         (1/72 inch, as displayed: crop box and rotation applied) and the size
         of its bitmap in pixels at 96 dpi.
  text   Save text into OUT.txt (an existing file is replaced), or write it
         to standard output with -o -.
           --page N   only page N (counted from 1), in GBK, the 8-bit code
                      page of Simplified Chinese, without a byte-order mark,
                      lines ending in CR LF; characters GBK cannot hold are
                      written as "?".
           without --page, the text of all pages (or of the pages of
                      --pages LIST) in UTF-8 without a byte-order mark,
                      lines ending in LF, pages separated by a form feed.
           --encoding gbk|utf-8
                      the encoding instead.
           --eol crlf|lf
                      the line ends instead.
           --split    a file per page: OUT_1.txt, OUT_2.txt, ... (pages
                      without text get none).
         A page (or a document) without text writes no file and exits
         with status 3.
  export Render every page (or only page N, or the pages of LIST) at 96 dpi,
         as the window shows it, and save it as DIR/NAME_PAGE.EXT, NAME being
         the PDF file's name without its extension and PAGE the page number
         from 1 (report_1.bmp, report_2.bmp, ...). Existing files are
         replaced. DIR defaults to the current folder and is created when
         missing. A page that fails stops the export; the files of the pages
         before it are complete, and none after it is written.
           --format   bmp, gif, jpg (jpeg), png, tif (tiff), jp2 or pdf, in
                      any case; every format is written with its default
                      settings (24-bit BMP, 256-colour GIF, JPEG quality 80,
                      lossless PNG and JPEG 2000 and so on).
           --pages LIST
                      only the pages of LIST, counted from 1: numbers and
                      ranges separated by commas (1,3,5-7,10- ; "10-" runs to
                      the last page, "-3" from the first), or odd or even.
           --single-file
                      one file of all the pages instead of one per page:
                      DIR/NAME.tif (a TIFF of many images) or DIR/NAME.pdf
                      (a PDF of many pages, each page the size of its image
                      at the resolution, unless --paper).
           --paper a4|letter|WxH
                      PDF pages of that paper size in points (3 to 14400),
                      the page's image stretched over it, as the one-page
                      PDF files are on A4 by default.
           -r, --dpi N
                      render at N pixels per inch (1 to 9600) instead of 96;
                      the files carry the resolution.
           --name PATTERN
                      name the files by PATTERN instead of NAME_PAGE:
                      {name} is the PDF file's name, {page} the page number,
                      {page:03} the number padded with zeros to 3 digits
                      ("{name}-{page:03}" gives report-001.png, ...). The
                      pattern cannot name a folder.
           --quality Q
                      1 to 100: JPEG quality (80 by default), the quality of
                      JPEG inside TIFF and PDF, or for JPEG 2000 a rate (100
                      is lossless, each 10 less halves the file's target).
           --tiff-compression none|lzw|packbits|deflate|jpeg|g3|g4
                      the TIFF compression (none by default); g3 and g4 make
                      the pages black and white.
           --pdf-compression none|rle|lzw|jpeg|g3|g4
                      the compression of the page image inside the PDF
                      (none for colour by default); g3 and g4 make the pages
                      black and white, rle is for black and white pages.
           --gray     8-bit grey pages.
           --mono     black and white pages: grey below --threshold T (128)
                      becomes black, or --dither spreads the error
                      (Floyd-Steinberg).
           --colors N a palette of at most N colours (2 to 256) made by the
                      program's quantizer: BMP, PNG, TIFF and GIF.
           --progressive
                      progressive JPEG.
           --interlace
                      interlaced PNG (Adam7) or GIF.
                      Settings that contradict each other or the format
                      are refused before anything is written.
           --rotate DEG
                      turn every page by DEG degrees (an integer from -360
                      to 360, clockwise for positive values) on white, as
                      the window's rotation field does.
           --crop WxH keep the top-left part of the (turned) page that fits
                      into W x H pixels; a smaller page keeps its size.
           --scale WxH
                      stretch the (turned) page to exactly W x H pixels.
                      W and H are integers from 1; --crop and --scale
                      exclude each other.
           -j, --jobs N
                      render pages on N threads and save them on N more
                      (1 to 256; by default one of each per hardware
                      thread). -j 1 renders one page while the one before
                      it is saved. The files are the same bytes whatever N.
  images Cut the images drawn on every page (or on page N, or on the pages
         of LIST) out of the page rendered at 96 dpi (or --dpi N) and save
         each as a 24-bit BMP file
         DIR/NAME_PAGE_K.bmp, K counting the images from 1 over the whole
         run (report_1_1.bmp, report_1_2.bmp, report_3_3.bmp, ...), the
         files the window's image commands write. Images drawn thinner than
         half a pixel are skipped. DIR as for export. No image at all
         writes nothing and exits with status 3.
           --native   save the images as they are stored in the PDF instead,
                      at their own resolution, each stored image once (also
                      those of form XObjects and annotations' appearances),
                      named as above: JPEG and JPEG 2000 data copied byte
                      for byte (.jpg, .jp2); 1-bit images (CCITT, JBIG2,
                      stencils, masks) as 1-bit TIFF with CCITT G4
                      compression (.tif); the others decoded to PNG in their
                      own grey, RGB or palette colours (CMYK and other
                      colour spaces converted to RGB, 16-bit samples cut to
                      8 bits, each with a note on standard error). An
                      image's soft mask or mask is a file of its own.
           --with-masks
                      with --native: the soft mask or mask becomes the
                      image's alpha channel instead (an RGB PNG with alpha),
                      as does a colour key (its colours transparent).
           --list     print a table of the images the pages draw, as
                      pdfimages -list does: page, num, type (image, stencil,
                      mask, smask, inline), width, height, color, comp, bpc,
                      enc, interp, object ID, x-ppi and y-ppi as drawn,
                      size as stored, ratio, and from (page or annot for an
                      annotation's appearance). Writes no file.

  batch  Convert many documents as export does, each into a folder of its own
         under DIR: the PDF files under FOLDER and its sub-folders (in byte
         order of their paths), or the documents of LIST, a file of paths
         one a line ("-" reads it from standard input). A document's folder
         mirrors its place: FOLDER/a/b.pdf writes into DIR/a/b/, so equal
         names in different folders never meet. A document that fails is
         reported with its reason and the run goes on. The run ends with a
         summary on standard error: documents, pages, files, bytes, pages
         per second.
           --text     also the text of the pages, into NAME.txt as text
                      writes all pages (UTF-8, LF, form feeds between pages).
           --images   also the images as stored (as images --native).
           --journal FILE
                      the journal (DIR/pagora-batch.jsonl by default,
                      DIR/pagora-batch-K-of-N.jsonl with --shard): a JSON
                      line per document with its path, size, modification
                      time, settings, pages, files with their sizes, seconds
                      and status (done, failed with the reason, or skipped).
                      A second run skips the documents done with the same
                      input and settings whose files are still there, and
                      does the rest again.
           --shard K/N
                      only every N-th document from the K-th (K from 1):
                      N runs, on N machines, share a list without talking
                      to each other.
           --root DIR the folder the documents' places are taken from (the
                      FOLDER itself, or the deepest folder holding every
                      document of the list).
         Exit status 1 when any document failed, 3 when there is none.

On a terminal, export, images and text show their progress on standard error
(pages done, pages per second, time left) and end with one line saying how
many files they wrote where; -q says nothing but errors, -v lists every file
written on standard output. Without a terminal they print only errors (and
with -v the files).

Every file is written under a temporary name beside it and takes its name
only when complete: a failure or an interruption leaves no partial file, and
a file of the same name stays as it was. The PDF being read is never
overwritten.

Exit status: 0 done, 1 failed (also when a page could not be read), 2 wrong
usage, 3 nothing to write (no text, no images), 130 and 143 stopped by
SIGINT or SIGTERM.
)";

// Kept apart from other runtime errors so that main can tell them by type: a UsageError exits with
// status 2 and the usage text, any other std::exception with status 1 and its message alone.
// Errors that come from the command line (page list syntax, shard syntax, format settings, name
// patterns) are converted into it.
class UsageError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

// Keeps the engine and the utility module alive for the whole run and closes
// whatever document is open on every way out.
class Session {
public:
    // Opens `path` with an empty password; throws with the engine's reason.
    void Open(const std::string& path) {
        // An EOpenError becomes a plain runtime_error, so main reports it with status 1. The
        // message is the error's text, the path in quotes and, only when the engine gave a reason,
        // a colon and that reason.
        try {
            document.Open(path);
        } catch (const pagora::EOpenError& e) {
            throw std::runtime_error(std::string(e.what()) + " \"" + path + "\"" +
                                     (e.Reason().empty() ? "" : ": " + e.Reason()));
        }
    }

    // The pages the options name, from 1, in order: --page N, --pages LIST
    // or every page. Throws when a page is beyond the document.
    std::vector<int> Pages(std::optional<int> page, const std::string& list = {}) const {
        // Page numbers here are counted from 1, while the engine's page indices count from 0;
        // callers subtract 1 when they load a page.
        const int count = document.PageCount();
        // --page wins when both are given, but every Run function that calls this refuses --page
        // together with --pages first, and batch refuses --page altogether.
        if (page) {
            // ParsePageNumber has already refused values below 1, so only the upper end is
            // checked: --page 5 on a 3-page document gives "page 5 does not exist; the document
            // has 3 pages", and a 1-page document gets "1 page".
            if (*page > count)
                throw std::runtime_error("page " + std::to_string(*page) +
                                         " does not exist; the document has " +
                                         std::to_string(count) + " page" + (count == 1 ? "" : "s"));
            return {*page};
        }
        // The list is handed to the document as typed, an empty one included.
        try {
            return document.Pages(list);
        } catch (const pagora::EPageListSyntax& e) {
            // Only a syntax error in the list becomes a usage error with the example forms
            // prepended; any other error from document.Pages passes through unchanged and exits
            // with status 1.
            throw UsageError(std::string("--pages wants a page list such as 1,3,5-7,10- or odd or "
                                         "even: ") +
                             e.what());
        }
    }

    // Closed in the reverse order: the document, the engine, the library.
    pagora::TUtilModule module;
    // The three members are constructed in declaration order and destroyed in reverse, which gives
    // the closing order stated above; moving these fields changes it.
    pagora::TPdfEngine engine;
    pagora::TDocumentSession document;
    // Bound to the document's state in the initializer, which is valid only because document is
    // declared and constructed before it; the Run functions reach the engine's handles through
    // this reference.
    pagora::TPdfState& state = document.State();
};

// How much a run says: -q only errors, -v every file it writes.
enum class TVerbosity { Quiet, Normal, Verbose };

// Filled by ParseArguments from the command line alone, before any file is opened. Optionals stay
// empty when their option was not given, so later code can tell an explicit value from a default
// (dpi falls back to kScreenDpi, jobs to 0).
struct Arguments {
    std::string command;
    std::string file;
    std::optional<int> page; // from 1
    // Kept as text: it can only be checked against a document's page count, in Session::Pages, or
    // for each document separately in batch.
    std::string pages;       // a page list, as typed
    // The value of -o; "-" means standard output for text.
    std::string output;
    std::string format;
    std::string outDir;
    std::optional<int> rotate;                // degrees
    std::optional<std::pair<int, int>> crop;  // width and height in pixels
    std::optional<std::pair<int, int>> scale; // width and height in pixels
    std::optional<int> dpi;                   // pixels per inch
    // Left empty, ExportRequestOf passes 0 as the request's number of workers.
    std::optional<int> jobs;                  // export: workers of each kind
    std::optional<std::string> name;          // name pattern
    // Raw values straight from the options; only CheckFormatSettings in ExportRequestOf checks
    // them against the chosen format, and for commands other than export and batch any change at
    // all is refused.
    pagora::TFormatSettings settings;         // export: how the files are coded
    bool singleFile = false;                  // export: one TIFF or PDF of all pages
    std::optional<std::pair<int, int>> paper; // export: PDF paper in points
    std::optional<std::string> encoding;      // text: gbk or utf-8
    std::optional<std::string> eol;           // text: crlf or lf
    bool split = false;                       // text: a file per page
    bool native = false;                      // images: as stored
    bool withMasks = false;                   // images --native: masks as alpha
    bool list = false;                        // images: the table only
    std::optional<std::string> journal;       // batch: the journal's path
    std::optional<std::pair<int, int>> shard; // batch: part K of N
    std::optional<std::string> root;          // batch: the folder mirrored under --out
    bool withText = false;                    // batch: the text as well
    bool withImages = false;                  // batch: the stored images as well
    // The last -q or -v on the command line wins.
    TVerbosity verbosity = TVerbosity::Normal;
};

// from_chars must consume the whole text, so "3a", " 3" and "+3" are refused, as are 0, negative
// numbers and values too large for int (a non-zero errc).
int ParsePageNumber(std::string_view text) {
    int value = 0;
    auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
    if (ec != std::errc() || end != text.data() + text.size() || value < 1)
        throw UsageError("--page wants a page number from 1, not \"" + std::string(text) + "\"");
    return value;
}

// A whole number for `option`; the settings check its range.
int ParseInteger(std::string_view option, std::string_view text) {
    int value = 0;
    auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
    if (text.empty() || ec != std::errc() || end != text.data() + text.size())
        throw UsageError(std::string(option) + " wants a whole number, not \"" + std::string(text) +
                         "\"");
    return value;
}

// A PDF paper size in points: a4, letter or WxH (3 to 14400 each, the sizes
// PDF 1.4 allows).
std::pair<int, int> ParsePaper(std::string_view text) {
    // The named sizes are tried first, on the text as typed; only otherwise is a copy lowercased,
    // so that "595X842" splits at its X the same way as "595x842".
    if (const auto named = pagora::NamedPaper(text))
        return *named;
    std::string lower(text);
    for (char& c : lower)
        c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    const std::size_t x = lower.find('x');
    int width = 0, height = 0;
    // Accepts a part only when it is a whole number inside the PDF paper limits: "612x792" gives
    // 612 by 792, while "612x" fails on the empty height and "3x20000" on the upper bound.
    auto number = [](std::string_view part, int& value) {
        auto [end, ec] = std::from_chars(part.data(), part.data() + part.size(), value);
        return !part.empty() && ec == std::errc() && end == part.data() + part.size() &&
               value >= pagora::PdfMinPaperSide && value <= pagora::PdfMaxPaperSide;
    };
    if (x == std::string::npos || !number(std::string_view(lower).substr(0, x), width) ||
        !number(std::string_view(lower).substr(x + 1), height))
        throw UsageError("--paper wants a4, letter or a width and height in points from 3 to "
                         "14400 as WxH, not \"" +
                         std::string(text) + "\"");
    return {width, height};
}

// Pixels per inch, from 1 to 9600 (a page's bitmap must still fit the
// renderer's limits).
int ParseDpi(std::string_view text) {
    // The empty test is written out although from_chars would fail on it too; 1 and 9600 are both
    // accepted, 0 and 9601 refused.
    int value = 0;
    auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
    if (text.empty() || ec != std::errc() || end != text.data() + text.size() || value < 1 ||
        value > 9600)
        throw UsageError("--dpi wants a resolution in pixels per inch from 1 to 9600, not \"" +
                         std::string(text) + "\"");
    return value;
}

// Workers of each kind for -j: 1 to kMaxWorkers.
int ParseJobs(std::string_view text) {
    // Zero is refused here; 0 reaches the request's worker count only when -j is absent, as its
    // default.
    int value = 0;
    auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
    if (text.empty() || ec != std::errc() || end != text.data() + text.size() || value < 1 ||
        value > pagora::kMaxWorkers)
        throw UsageError("-j wants a number of threads from 1 to " +
                         std::to_string(pagora::kMaxWorkers) + ", not \"" + std::string(text) +
                         "\"");
    return value;
}

// "WxH", both integers from 1.
std::pair<int, int> ParseBox(std::string_view option, std::string_view text) {
    // Unlike ParsePaper there is no lowercasing, so "800X600" finds no separator and is refused.
    // find takes the first x: "8x6x2" leaves "6x2" for the height, where from_chars stops at the x
    // and the box is refused.
    const std::size_t x = text.find('x');
    int width = 0, height = 0;
    auto number = [](std::string_view part, int& value) {
        auto [end, ec] = std::from_chars(part.data(), part.data() + part.size(), value);
        return !part.empty() && ec == std::errc() && end == part.data() + part.size() && value >= 1;
    };
    if (x == std::string_view::npos || !number(text.substr(0, x), width) ||
        !number(text.substr(x + 1), height))
        throw UsageError(std::string(option) +
                         " wants a width and a height in pixels from 1 as WxH, not \"" +
                         std::string(text) + "\"");
    return {width, height};
}

// Degrees, an integer from -360 to 360 as the window's rotation field holds.
int ParseAngle(std::string_view text) {
    // Both ends, -360 and 360, are accepted; the angle is not reduced modulo 360 here.
    int value = 0;
    auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
    if (text.empty() || ec != std::errc() || end != text.data() + text.size() || value < -360 ||
        value > 360)
        throw UsageError("--rotate wants an integer number of degrees from -360 to 360, not \"" +
                         std::string(text) + "\"");
    return value;
}

// "K/N" of --shard.
std::pair<int, int> ParseShardOption(std::string_view text) {
    // ParseShard's EUtilError keeps its message but becomes a usage error, so main prints the
    // usage text and exits with status 2.
    try {
        return pagora::ParseShard(text);
    } catch (const pagora::EUtilError& e) {
        throw UsageError(e.what());
    }
}

// args[0] is taken as the command without a check; an unknown command is refused only by main's
// dispatch, so option errors and the checks after the loop are reported before it.
Arguments ParseArguments(const std::vector<std::string_view>& args) {
    Arguments result;
    if (args.empty())
        throw UsageError("no command given");
    result.command = std::string(args[0]);
    // After the first "--", every argument is an input file, even one starting with "-"; a second
    // "--" is then a file name as well.
    bool optionsEnded = false;
    for (std::size_t i = 1; i < args.size(); ++i) {
        std::string_view arg = args[i];
        // Consumes the next argument as the value of the current option, advancing i past it, so
        // the loop does not see that value again. A missing or empty value is refused: --out "" is
        // an error rather than the current folder.
        auto value = [&]() -> std::string_view {
            if (i + 1 >= args.size())
                throw UsageError(std::string(arg) + " wants a value");
            if (args[i + 1].empty())
                throw UsageError(std::string(arg) + " wants a value, not an empty one");
            return args[++i];
        };
        // The first "--" only switches optionsEnded on and is skipped; the branch then handles
        // every later argument as a file.
        if (optionsEnded || arg == "--") {
            if (!optionsEnded) {
                optionsEnded = true;
                continue;
            }
            // A second file after "--" is refused just like a second one before it.
            if (!result.file.empty())
                throw UsageError("more than one input file given");
            result.file = std::string(arg);
            continue;
        }
        // Repeated options overwrite: with --dpi 72 --dpi 300 the pages render at 300. Flags are
        // only ever switched on. A lone "-" does not count as an option (size 1), so it becomes
        // the file, which batch reads as a list from standard input.
        if (arg == "--page" || arg == "-p")
            result.page = ParsePageNumber(value());
        else if (arg == "--pages")
            result.pages = std::string(value());
        else if (arg == "-r" || arg == "--dpi")
            result.dpi = ParseDpi(value());
        else if (arg == "-j" || arg == "--jobs")
            result.jobs = ParseJobs(value());
        else if (arg == "--name")
            result.name = std::string(value());
        else if (arg == "--quality")
            result.settings.Quality = ParseInteger(arg, value());
        else if (arg == "--tiff-compression")
            result.settings.TiffCompression = std::string(value());
        else if (arg == "--pdf-compression")
            result.settings.PdfCompression = std::string(value());
        else if (arg == "--gray" || arg == "--grey")
            result.settings.Gray = true;
        else if (arg == "--mono")
            result.settings.Mono = true;
        else if (arg == "--threshold")
            result.settings.Threshold = ParseInteger(arg, value());
        else if (arg == "--dither")
            result.settings.MonoMethod = pagora::TMonoMethod::ErrorDiffusion;
        else if (arg == "--colors" || arg == "--colours")
            result.settings.Colors = ParseInteger(arg, value());
        else if (arg == "--progressive")
            result.settings.Progressive = true;
        else if (arg == "--interlace")
            result.settings.Interlace = true;
        else if (arg == "--single-file")
            result.singleFile = true;
        else if (arg == "--paper")
            result.paper = ParsePaper(value());
        else if (arg == "--encoding")
            result.encoding = std::string(value());
        else if (arg == "--eol")
            result.eol = std::string(value());
        else if (arg == "--split")
            result.split = true;
        else if (arg == "--native")
            result.native = true;
        else if (arg == "--with-masks")
            result.withMasks = true;
        else if (arg == "--list")
            result.list = true;
        else if (arg == "-q" || arg == "--quiet")
            result.verbosity = TVerbosity::Quiet;
        else if (arg == "-v" || arg == "--verbose")
            result.verbosity = TVerbosity::Verbose;
        else if (arg == "-o" || arg == "--output")
            result.output = std::string(value());
        else if (arg == "--format" || arg == "-f")
            result.format = std::string(value());
        else if (arg == "--out")
            result.outDir = std::string(value());
        else if (arg == "--rotate")
            result.rotate = ParseAngle(value());
        else if (arg == "--crop")
            result.crop = ParseBox(arg, value());
        else if (arg == "--scale")
            result.scale = ParseBox(arg, value());
        else if (arg == "--journal")
            result.journal = std::string(value());
        else if (arg == "--shard")
            result.shard = ParseShardOption(value());
        else if (arg == "--root")
            result.root = std::string(value());
        else if (arg == "--text")
            result.withText = true;
        else if (arg == "--images")
            result.withImages = true;
        else if (arg.starts_with("-") && arg.size() > 1)
            throw UsageError("unknown option " + std::string(arg));
        else if (result.file.empty())
            result.file = std::string(arg);
        else
            throw UsageError("more than one input file given");
    }
    // The checks after the loop see the whole command line, so the order of options does not
    // matter. Each one refuses an option that the command would otherwise ignore without a word.
    if (result.file.empty())
        throw UsageError("no PDF file given");
    if (result.crop && result.scale)
        throw UsageError("--crop and --scale exclude each other");
    // export and batch share export's options; batch passes them to every document through
    // ExportRequestOf.
    const bool exports = result.command == "export" || result.command == "batch";
    if (!exports && (result.rotate || result.crop || result.scale))
        throw UsageError("--rotate, --crop and --scale are options of export and batch only");
    if (!exports && result.name)
        throw UsageError("--name is an option of export and batch only");
    if (!exports && (result.singleFile || result.paper))
        throw UsageError("--single-file and --paper are options of export and batch only");
    // --dither only changes MonoMethod, so that field is tested beside Empty() for the settings to
    // count as given.
    if (!exports &&
        (!result.settings.Empty() || result.settings.MonoMethod != pagora::TMonoMethod::Threshold))
        throw UsageError("--quality, --tiff-compression, --pdf-compression, --gray, --mono, "
                         "--threshold, --dither, --colors, --progressive and --interlace are "
                         "options of export and batch only");
    // Unlike the export options, these three are refused for batch too, whose --text uses fixed
    // encoding and line ends.
    if (result.command != "text" && (result.encoding || result.eol || result.split))
        throw UsageError("--encoding, --eol and --split are options of text only");
    // --dpi is left to export, batch and images; for images it sets the resolution the pages are
    // rendered at before the images are cut out.
    if (!exports && result.command != "images" && result.dpi)
        throw UsageError("--dpi is an option of export and images only");
    if (!exports && result.jobs)
        throw UsageError("-j is an option of export and batch only");
    // --list and --native change what images does, so they are refused for every other command.
    if (result.command != "images" && (result.native || result.withMasks || result.list))
        throw UsageError("--native, --with-masks and --list are options of images only");
    if (result.command != "batch" &&
        (result.journal || result.shard || result.root || result.withText || result.withImages))
        throw UsageError("--journal, --shard, --root, --text and --images are options of batch "
                         "only");
    // --with-masks changes only how stored images are written, so it needs --native.
    if (result.withMasks && !result.native)
        throw UsageError("--with-masks goes with --native");
    if (result.list && result.native)
        throw UsageError("--list and --native exclude each other");
    // Only the cut-out images render the page, so --dpi is refused with --native and --list, which
    // read the images' stored data.
    if ((result.list || result.native) && result.dpi)
        throw UsageError("--dpi is for the cut-out images: --native and --list take the "
                         "images' own resolution");
    return result;
}

// Points with at most three decimals, trailing zeros dropped ("612",
// "595.276"). Formatted without the user's locale.
std::string FormatPoints(double value) {
    // to_chars with a fixed precision of 3 ignores the locale, unlike printf. Zeros are stripped
    // only from the decimals: "612.000" becomes "612." and then "612", and "100.000" keeps its
    // integer zeros because the loop stops at the dot; "0.500" gives "0.5".
    char buffer[64];
    auto [end, ec] =
        std::to_chars(buffer, buffer + sizeof buffer, value, std::chars_format::fixed, 3);
    // to_chars fails only when the 64-byte buffer is too small; the page line then shows "?" in
    // place of the size.
    if (ec != std::errc())
        return "?";
    std::string text(buffer, end);
    while (!text.empty() && text.back() == '0')
        text.pop_back();
    if (!text.empty() && text.back() == '.')
        text.pop_back();
    return text;
}

// A folder that cannot be made. The message names it and the system's reason.
class EFolderError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

// Makes an output folder and the missing folders above it, remembering the
// ones it made, so that a run that ends without writing anything can take
// them away again.
class TCreatedFolders {
public:
    // Raises EFolderError("cannot create the folder \"F\": <reason>").
    void Make(const std::string& folder) {
        // Walks the absolute, normalised path one component at a time from the root: /tmp/out/a is
        // checked as /tmp, then /tmp/out, then /tmp/out/a. Each missing component is created and
        // recorded in made_, so that only folders this call made can later be removed.
        std::filesystem::path path = std::filesystem::absolute(folder).lexically_normal();
        std::string text = path.string();
        // Trailing slashes are removed so that the last component is not empty; the size test
        // keeps "/" itself.
        while (text.size() > 1 && text.back() == '/')
            text.pop_back();
        std::string prefix;
        std::size_t start = 0;
        while (start < text.size()) {
            // The search starts one past start, skipping the slash that begins the component (the
            // root's, or the one ending the previous prefix), so each step takes exactly one more
            // component.
            const std::size_t slash = text.find('/', start + 1);
            const std::size_t end = slash == std::string::npos ? text.size() : slash;
            prefix = text.substr(0, end);
            start = end;
            struct stat info {};
            // An existing component must be a folder; a file in its way fails with ENOTDIR, and
            // the message names the whole path asked for, not the component.
            if (::stat(prefix.c_str(), &info) == 0) {
                if (S_ISDIR(info.st_mode))
                    continue;
                Fail(text, ENOTDIR);
            }
            // Mode 0777 is reduced by the process's umask, as mkdir always does.
            if (::mkdir(prefix.c_str(), 0777) == 0) {
                made_.push_back(prefix);
                continue;
            }
            // Another process may create the folder between stat and mkdir. EEXIST with a folder
            // now in place counts as success, but such a folder is not recorded, so RemoveIfEmpty
            // leaves it.
            if (errno == EEXIST && ::stat(prefix.c_str(), &info) == 0 && S_ISDIR(info.st_mode))
                continue; // made by someone else meanwhile
            // Any other mkdir failure (permissions, a full disk, a name too long) stops at once;
            // folders made by earlier steps stay in made_ for a later RemoveIfEmpty.
            Fail(text, errno);
        }
    }

    // Removes the folders Make made, deepest first, as long as they are empty.
    void RemoveIfEmpty() noexcept {
        // made_ is in creation order, so back() is the deepest folder. rmdir fails on a folder
        // that is not empty, and the loop stops at the first failure, so the folders above one
        // that kept files stay as well.
        while (!made_.empty() && ::rmdir(made_.back().c_str()) == 0)
            made_.pop_back();
    }

private:
    // strerror turns the saved errno into the system's text, as in: cannot create the folder
    // "/out": Permission denied.
    [[noreturn]] static void Fail(const std::string& folder, int error) {
        throw EFolderError("cannot create the folder \"" + folder + "\": " + std::strerror(error));
    }

    // Paths of the folders this object created, parents before children.
    std::vector<std::string> made_;
};

// The folder that --out names (the current one without it), absolute and
// ending in "/".
std::string OutputFolder(const std::string& outDir) {
    // An empty --out means "." made absolute. The trailing "/" lets callers append a file name
    // directly: "out", run from /home/u, gives "/home/u/out/".
    std::string folder =
        std::filesystem::absolute(outDir.empty() ? "." : outDir).lexically_normal().string();
    if (!folder.ends_with('/'))
        folder += '/';
    return folder;
}

// ParseArguments lets these options through for every command, so info refuses them here itself.
int RunInfo(const Arguments& args) {
    if (args.page || !args.pages.empty() || !args.output.empty() || !args.format.empty() ||
        !args.outDir.empty())
        throw UsageError("info takes only a file");
    Session session;
    session.Open(args.file);
    // The count comes from the session's state after Open; the loop below asks the engine for each
    // page by its index from 0.
    const int count = session.state.PdfPageCount;
    std::printf("File: %s\nPages: %d\n", args.file.c_str(), count);
    int unreadable = 0, firstUnreadable = 0;
    for (int i = 0; i < count; ++i) {
        // Each page is loaded straight through the engine and closed at once. A page that cannot
        // be loaded is printed as such and counted, and the listing goes on with the next one.
        FPDF_PAGE page = FPDF_LoadPage(session.state.PdfDocument, i);
        if (page == 0) {
            std::printf("Page %d: cannot be read\n", i + 1);
            // unreadable++ == 0 is true only at the first failure, so firstUnreadable keeps the
            // lowest unreadable page number.
            if (unreadable++ == 0)
                firstUnreadable = i + 1;
            continue;
        }
        // The sizes are read before the page is closed; after that only the two numbers are used.
        double width = FPDF_GetPageWidth(page);
        double height = FPDF_GetPageHeight(page);
        FPDF_ClosePage(page);
        // Points are 1/72 inch, so at 96 dpi a page of 612 x 792 points corresponds to 816 x 1056
        // pixels.
        pagora::TPixelSize pixels = pagora::PageSizePixels(width, height, kScreenDpi);
        const char* remark = "";
        // A page with no pixels, or one beyond the render limits, is still listed with a remark
        // and not counted as unreadable, so it does not change the exit status.
        if (pixels.Width < 1 || pixels.Height < 1)
            remark = " (too small to render)";
        else if (!pagora::FitsRenderLimits(pixels))
            remark = " (too large to render)";
        std::printf("Page %d: %s x %s pt, %lld x %lld px at %d dpi%s\n", i + 1,
                    FormatPoints(width).c_str(), FormatPoints(height).c_str(),
                    static_cast<long long>(pixels.Width), static_cast<long long>(pixels.Height),
                    kScreenDpi, remark);
    }
    // Standard output is flushed first, so that when both streams go to one terminal or file the
    // page lines come before the error line.
    if (unreadable > 0) {
        std::fflush(stdout);
        std::fprintf(stderr, "pagora-cli: %d of %d page%s cannot be read (the first is page %d)\n",
                     unreadable, count, count == 1 ? "" : "s", firstUnreadable);
        return kExitFailure;
    }
    return kExitOk;
}

// For an unknown or missing name the message lists the names of ExportFormats() in order,
// separated by commas; without --format at all the "not ..." part is left out.
const pagora::TExportFormat& ExportFormat(const std::string& name) {
    if (const pagora::TExportFormat* format = pagora::FindExportFormat(name))
        return *format;
    std::string names;
    for (const pagora::TExportFormat& format : pagora::ExportFormats())
        names += names.empty() ? format.Name : std::string(", ") + format.Name;
    throw UsageError("--format wants one of " + names +
                     (name.empty() ? std::string() : ", not \"" + name + "\""));
}

// The progress of a run over pages: on a terminal (and without -q), one line
// on standard error that is written over as pages are done: pages done, pages
// per second and the time left. Nothing anywhere else.
class TProgressLine {
public:
    // shown_ is decided once, at construction: not -q and standard error a terminal. When it is
    // false, Update returns at once and End writes nothing, since written_ never becomes true.
    TProgressLine(TVerbosity verbosity, int total)
        : shown_(verbosity != TVerbosity::Quiet && ::isatty(STDERR_FILENO) == 1), total_(total),
          start_(std::chrono::steady_clock::now()) {}
    // Ending the line in the destructor covers a run left by an exception. Callers also call End
    // before printing anything; the second call writes nothing because written_ has been cleared.
    ~TProgressLine() { End(); }
    // Copies are refused; a copy would end the same terminal line a second time from its own
    // destructor.
    TProgressLine(const TProgressLine&) = delete;
    TProgressLine& operator=(const TProgressLine&) = delete;

    // `done` pages of the total are finished.
    void Update(int done) {
        if (!shown_)
            return;
        // last_ is stored only when a line is written, so skipped updates do not push the next one
        // back.
        const auto now = std::chrono::steady_clock::now();
        // At most ten times a second, and always for the last page.
        if (done < total_ && now - last_ < std::chrono::milliseconds(100))
            return;
        last_ = now;
        // Time since construction, not since the first page, so the rate includes the time spent
        // waiting for the first page.
        const double seconds = std::chrono::duration<double>(now - start_).count();
        // With 50 of 200 pages done after 10 s the rate is 5.0 pages/s and (200 - 50) / 5 gives 30
        // s left. With no time elapsed or nothing done, the rate is 0 and only the count is shown.
        const double rate = seconds > 0 ? done / seconds : 0;
        // The carriage return moves back to the start of the line, so each update writes over the
        // one before it.
        std::string line = "\r" + std::to_string(done) + "/" + std::to_string(total_) + " pages";
        if (rate > 0) {
            char text[96];
            std::snprintf(text, sizeof text, ", %.1f pages/s, %.0f s left", rate,
                          (total_ - done) / rate);
            line += text;
        }
        // This terminal sequence clears the rest of the line, so a shorter line leaves no
        // characters of a longer one behind.
        line += "\033[K";
        std::fputs(line.c_str(), stderr);
        // Records that a line is open, so that End knows to finish it with a newline.
        written_ = true;
    }

    // Ends the line, so that what follows starts on a line of its own.
    void End() {
        // The newline is written only when something was shown, so End adds no empty lines on a
        // quiet or piped run.
        if (written_)
            std::fputc('\n', stderr);
        written_ = false;
    }

private:
    bool shown_;
    int total_;
    std::chrono::steady_clock::time_point start_;
    // Value-initialised to the clock's epoch.
    std::chrono::steady_clock::time_point last_{};
    bool written_ = false;
};

// What a run that wrote files says on standard output: with -v every file,
// on a terminal one line of what and where, otherwise nothing.
void ReportFiles(TVerbosity verbosity, const std::vector<std::string>& files,
                 const std::string& folder, const char* what) {
    // Verbose prints every path, one a line, even when standard output is not a terminal. Normal
    // prints one summary line only on a terminal and only when a file was written ("1 image
    // written to /out/", "3 files ..."); Quiet prints nothing.
    if (verbosity == TVerbosity::Verbose) {
        for (const std::string& file : files)
            std::printf("%s\n", file.c_str());
    } else if (verbosity == TVerbosity::Normal && ::isatty(STDOUT_FILENO) == 1 && !files.empty()) {
        std::printf("%zu %s%s written to %s\n", files.size(), what, files.size() == 1 ? "" : "s",
                    folder.c_str());
    }
}

// Where the text goes: a file written whole or not at all, or standard
// output ("-o -"). A file is started only when there is text to write.
class TTextOutput {
public:
    // The path is absolute, or "-", as RunText and SplitName pass it.
    explicit TTextOutput(std::string path) : path_(std::move(path)) {}

    bool ToStdout() const { return path_ == "-"; }
    bool Started() const { return started_; }

    // Appends `bytes`; the first call makes the file (and its folder).
    void Write(std::string_view bytes) {
        // Nothing exists before the first write: neither the folder nor the file. That is how a
        // document without text leaves nothing behind.
        if (!started_) {
            started_ = true;
            if (!ToStdout()) {
                // The folders made for the file are recorded in folders_, so that a failed Finish
                // or an Abandon can take them away again.
                folders_.Make(pagora::FileFolder(path_));
                // Open returns 0 on success or an error number, which FileErrorText turns into the
                // message.
                if (const int error = file_.Open(path_); error != 0)
                    throw std::runtime_error("Cannot create file \"" + path_ + "\". " +
                                             pagora::FileErrorText(error));
            }
        }
        std::FILE* out = ToStdout() ? stdout : file_.Stream();
        // errno is cleared, so that a short write that sets none is reported as EIO rather than
        // with a value left over from earlier.
        errno = 0;
        if (std::fwrite(bytes.data(), 1, bytes.size(), out) != bytes.size()) {
            const int error = errno != 0 ? errno : EIO;
            // An error on standard output is thrown at once; for a file the error is handed to
            // file_ with SetWriteError instead of being thrown here.
            if (ToStdout())
                throw std::runtime_error(std::string("cannot write to standard output: ") +
                                         std::strerror(error));
            file_.SetWriteError(error);
        }
    }

    // Puts the file in place (or flushes standard output).
    void Finish() {
        // For standard output there is nothing to put in place; only the flush can still fail.
        if (ToStdout()) {
            if (std::fflush(stdout) != 0)
                throw std::runtime_error(std::string("cannot write to standard output: ") +
                                         std::strerror(errno));
            return;
        }
        // A file that was never started is not created at all.
        if (!started_)
            return;
        // Commit returns 0 or an error number; on failure, folders made for the file are removed
        // if still empty before the error is thrown.
        if (const int error = file_.Commit(); error != 0) {
            folders_.RemoveIfEmpty();
            throw std::runtime_error("Cannot write file \"" + path_ + "\". " +
                                     pagora::FileErrorText(error));
        }
    }

    // Drops what was written; folders made for it go too.
    void Abandon() noexcept {
        // noexcept, because it runs inside catch blocks while another exception is on its way out.
        file_.Discard();
        folders_.RemoveIfEmpty();
    }

private:
    std::string path_;
    bool started_ = false;
    pagora::TAtomicFile file_;
    TCreatedFolders folders_;
};

// "notes.txt" and page 3 give "notes_3.txt".
std::string SplitName(const std::string& output, int page) {
    // Only the file name is searched for a dot, so dots in folder names are ignored, and a dot at
    // its start means no extension: "/a.b/notes" gives "/a.b/notes_3", "/x/.notes" gives
    // "/x/.notes_3", "notes.tar.gz" gives "notes.tar_3.gz".
    const std::string folder = pagora::FileFolder(output);
    const std::string name = output.substr(folder.size());
    const std::size_t dot = name.rfind('.');
    const bool hasExtension = dot != std::string::npos && dot > 0;
    return folder + (hasExtension ? name.substr(0, dot) : name) + "_" + std::to_string(page) +
           (hasExtension ? name.substr(dot) : std::string());
}

// Saves the text of one page (--page N) or of the pages asked for: one page
// in GBK with CR LF line ends as the window's "current page" command writes
// it, several in UTF-8 with LF, pages separated by a form feed, as the
// window's "all pages" command writes them; --encoding and --eol choose
// otherwise, --split writes a file per page, "-o -" writes to standard
// output. A page without text adds nothing; no text at all writes no file.
int RunText(const Arguments& args) {
    // These options pass ParseArguments for every command, so text refuses them itself.
    if (!args.format.empty() || !args.outDir.empty())
        throw UsageError("text takes --page or --pages, -o, --encoding, --eol and --split only");
    if (args.page && !args.pages.empty())
        throw UsageError("text takes --page or --pages, not both");
    if (args.output.empty())
        throw UsageError("text wants an output file: -o OUT.txt (or -o - for standard output)");
    // --page alone switches both defaults to GBK and CR LF; --encoding and --eol override each
    // default on its own.
    const bool onePage = args.page.has_value();
    bool gbk = onePage, crlf = onePage;
    if (args.encoding) {
        // Only these exact spellings are accepted: "Gbk" or "UTF8" are refused, "utf8" is
        // accepted.
        if (*args.encoding == "gbk" || *args.encoding == "GBK")
            gbk = true;
        else if (*args.encoding == "utf-8" || *args.encoding == "UTF-8" || *args.encoding == "utf8")
            gbk = false;
        else
            throw UsageError("--encoding wants gbk or utf-8, not \"" + *args.encoding + "\"");
    }
    if (args.eol) {
        if (*args.eol == "crlf" || *args.eol == "CRLF")
            crlf = true;
        else if (*args.eol == "lf" || *args.eol == "LF")
            crlf = false;
        else
            throw UsageError("--eol wants crlf or lf, not \"" + *args.eol + "\"");
    }
    const bool toStdout = args.output == "-";
    if (args.split && toStdout)
        throw UsageError("--split writes a file per page; it cannot go to standard output");
    // The absolute path serves for the messages, for the name of each split file, and as the
    // folder that ReportFiles names.
    const std::string output =
        toStdout ? args.output : std::filesystem::absolute(args.output).string();

    Session session;
    session.Open(args.file);
    const std::vector<int> pages = session.Pages(args.page, args.pages);
    const FPDF_DOCUMENT document = session.state.PdfDocument;
    // With -o - the progress line is switched off, so that it never mixes with the text on the
    // same terminal.
    TProgressLine progress(toStdout ? TVerbosity::Quiet : args.verbosity,
                           static_cast<int>(pages.size()));
    // Pages that cannot be read are collected and the run goes on; they decide the exit status
    // after the files are written.
    std::vector<int> unreadable;
    std::vector<std::string> files;
    bool anyText = false;
    TTextOutput whole(output);
    // Form feeds owed to earlier pages, written only with the next text.
    std::size_t pendingSeparators = 0;
    try {
        int done = 0;
        for (const int page : pages) {
            bool readable = true;
            // PageTextBytes takes the page's index from 0 and clears readable for a page that
            // cannot be read; an empty string means no text to add.
            const std::string text = pagora::PageTextBytes(
                document, page - 1, gbk ? pagora::TTextEncoding::Gbk : pagora::TTextEncoding::Utf8,
                crlf, readable);
            if (!readable)
                unreadable.push_back(page);
            anyText = anyText || !text.empty();
            // In split mode whole is never written, so it stays unstarted and its Finish does
            // nothing.
            if (args.split) {
                if (!text.empty()) {
                    TTextOutput file(SplitName(output, page));
                    // Each split file is its own output; a failure abandons only this file, and
                    // split files written before it stay.
                    try {
                        file.Write(text);
                        file.Finish();
                    } catch (...) {
                        file.Abandon();
                        throw;
                    }
                    // The name is built again from the same arguments and comes out the same as
                    // the file just written.
                    files.push_back(SplitName(output, page));
                }
            } else {
                // Pages are separated by a form feed, none after the last.
                // The separators wait for text, so that a document without
                // any writes nothing at all.
                if (done > 0)
                    ++pendingSeparators;
                // The separators keep the pages in their places: with text on pages 1 and 3 only,
                // page 2 owes one form feed and page 3 another, so "A" and then "\f\fC" are
                // written, two form feeds between them.
                if (!text.empty()) {
                    whole.Write(std::string(pendingSeparators, '\f') + text);
                    pendingSeparators = 0;
                }
            }
            progress.Update(++done);
        }
        // Form feeds owed to empty pages at the end are still written, so that the count stays one
        // fewer than the pages: text on page 1 of 3 gives "A\f\f".
        if (anyText && pendingSeparators > 0)
            whole.Write(std::string(pendingSeparators, '\f'));
        // Finish puts the file in place, flushes standard output, or does nothing when no text
        // came.
        whole.Finish();
    } catch (const std::exception& e) {
        // The progress line is ended before the error is printed, so that the message starts on a
        // line of its own.
        progress.End();
        // Whatever part of the combined file was written is dropped, together with folders made
        // for it.
        whole.Abandon();
        // Rethrown unchanged for one page, for standard output, and for a folder that cannot be
        // made, whose messages already say what happened; other errors are wrapped to name the
        // document and the output.
        if (onePage || toStdout || dynamic_cast<const EFolderError*>(&e) != nullptr)
            throw;
        throw std::runtime_error("cannot write the text of \"" + args.file + "\" to \"" + output +
                                 "\": " + e.what());
    }
    progress.End();
    // Only a combined file that was started counts as written; split files were recorded as each
    // was finished.
    if (!args.split && whole.Started() && !toStdout)
        files.push_back(output);
    ReportFiles(args.verbosity, files, pagora::FileFolder(output), "file");
    // Unreadable pages give status 1 even when the other pages' text was written; the second half
    // of the message says what became of that text.
    if (!unreadable.empty()) {
        const int count = static_cast<int>(pages.size());
        std::string what;
        if (unreadable.size() == 1)
            what = "page " + std::to_string(unreadable[0]) + " of " + std::to_string(count) +
                   " cannot be read";
        else
            what = std::to_string(unreadable.size()) + " of " + std::to_string(count) +
                   " pages cannot be read (the first is page " + std::to_string(unreadable[0]) +
                   ")";
        // No text at all means nothing was written; otherwise the text of the unreadable pages is
        // missing from the split files or from the one output file.
        const std::string outcome = !anyText     ? "no file written"
                                    : args.split ? "its text is missing"
                                                 : "its text is missing from \"" + output + "\"";
        std::fprintf(stderr, "pagora-cli: %s; %s\n", what.c_str(), outcome.c_str());
        return kExitFailure;
    }
    // Status 3 only when every page was readable and none had text; with --page the message names
    // that page.
    if (!anyText) {
        if (onePage)
            std::fprintf(stderr, "pagora-cli: 内容为空,无须保存! (page %d has no text)\n",
                         pages.front());
        else
            std::fprintf(stderr, "pagora-cli: 内容为空,无须保存! (the document has no text)\n");
        return kExitNothing;
    }
    return kExitOk;
}

// "not enough memory for page N (W x H pixels)", the size being the page's
// bitmap when there is one, otherwise the page's size at the screen's
// resolution.
std::string OutOfMemoryText(const Session& session, int page, const pagora::TPageBitmap& bitmap) {
    // The bitmap may still be empty when memory ran out while rendering; then the size comes from
    // the page held in the session's state, at the screen's resolution.
    long long width = bitmap.Width(), height = bitmap.Height();
    if (bitmap.Empty() && session.state.PdfPage != 0) {
        const pagora::TPixelSize size =
            pagora::PageSizePixels(FPDF_GetPageWidth(session.state.PdfPage),
                                   FPDF_GetPageHeight(session.state.PdfPage), kScreenDpi);
        width = size.Width;
        height = size.Height;
    }
    return "not enough memory for page " + std::to_string(page) + " (" + std::to_string(width) +
           " x " + std::to_string(height) + " pixels)";
}

// The export the options ask for (format, settings, names, resolution,
// processing, workers), without pages or folder: export's, and the one every
// document of a batch gets. Raises UsageError for options that do not fit.
pagora::TExportRequest ExportRequestOf(const Arguments& args) {
    // ExportFormat throws a UsageError for an unknown or missing --format before anything else is
    // checked.
    const pagora::TExportFormat& format = ExportFormat(args.format);
    try {
        // The settings are checked against the format's name; a contradiction becomes a usage
        // error before any page is read.
        pagora::CheckFormatSettings(args.settings, format.Name);
    } catch (const pagora::EUtilError& e) {
        throw UsageError(e.what());
    }
    const std::string formatName = format.Name;
    // Only TIFF and PDF hold many pages in one file; --single-file with any other format is
    // refused.
    if (args.singleFile && formatName != "tif" && formatName != "pdf")
        throw UsageError("--single-file writes a TIFF or a PDF file of many pages, not " +
                         formatName);
    // A single file is always named after the PDF, so a pattern would have nothing to name.
    if (args.singleFile && args.name)
        throw UsageError("--single-file names its file after the PDF: leave out --name");
    // --paper is allowed without --single-file: it then sets the paper of each one-page PDF file.
    if (args.paper && formatName != "pdf")
        throw UsageError("--paper is for PDF files only");
    pagora::TExportRequest request;
    request.Format = &format;
    // Without --name the request keeps the pattern it starts with.
    request.NamePattern = args.name.value_or(request.NamePattern);
    // The pattern object is built only to check the pattern and then dropped, so a bad pattern is
    // a usage error before any page is rendered.
    try {
        pagora::TNamePattern check(request.NamePattern);
    } catch (const pagora::EUtilError& e) {
        throw UsageError(std::string("--name: ") + e.what());
    }
    // 0 workers leaves the number to the export job.
    request.Dpi = args.dpi.value_or(kScreenDpi);
    request.Workers = args.jobs.value_or(0);
    request.Settings = args.settings;
    request.SingleFile = args.singleFile;
    request.Paper = args.paper;
    // The page view's processing: the angle, then crop or scale.
    request.Angle = args.rotate.value_or(0);
    // ParseArguments has refused --crop with --scale, so at most one branch runs; with neither,
    // SizeMode keeps the request's default.
    if (args.crop) {
        request.SizeMode = pagora::TSizeMode::Crop;
        std::tie(request.BoxWidth, request.BoxHeight) = *args.crop;
    } else if (args.scale) {
        request.SizeMode = pagora::TSizeMode::Scale;
        std::tie(request.BoxWidth, request.BoxHeight) = *args.scale;
    }
    return request;
}

// Saves pages the way the window's all-pages export does, through the same
// export job: each page rendered anew, processed as the page view does,
// turned into a BMP stream and saved through the format's save operation,
// with default parameters unless format settings are given. The next page is
// rendered while the last one is saved; the files and their bytes are those
// of saving one page after the other, and a failure stops the run with the
// files of the pages before it written (folders the run made and left empty
// are taken away again; a file of many pages is not written at all).
int RunExport(const Arguments& args) {
    // export writes into a folder; -o, which text uses for a file, is refused here.
    if (!args.output.empty())
        throw UsageError("export writes into a folder: use --out DIR");
    if (args.page && !args.pages.empty())
        throw UsageError("export takes --page or --pages, not both");
    // The request is built before the document is opened, so option errors are reported even when
    // the file is missing.
    pagora::TExportRequest request = ExportRequestOf(args);
    const std::string folder = OutputFolder(args.outDir);
    Session session;
    session.Open(args.file);
    request.Pages = session.Pages(args.page, args.pages);
    request.Folder = folder;
    // NAME in the file names is the PDF's file name without its extension.
    request.DocumentName = pagora::FileNameWithoutExt(args.file, false);
    // Counted before the request is moved into the job, whose copy this code no longer reads.
    const int pageCount = static_cast<int>(request.Pages.size());
    pagora::TExportJob job(std::move(request));
    TCreatedFolders folders;
    // The folder is made before the first page is rendered; failing that, EFolderError ends the
    // run with status 1 before any file is written.
    folders.Make(folder);

    TProgressLine progress(args.verbosity, pageCount);
    // The job calls this with the number of pages saved so far, which becomes the progress line's
    // count.
    job.SetProgress([&progress](int saved) { progress.Update(saved); });
    pagora::TExportResult result;
    try {
        // Every way out of Run ends the progress line first, then removes folders made and left
        // empty.
        result = job.Run(session.state);
    } catch (const pagora::EExportError& e) {
        progress.End();
        folders.RemoveIfEmpty();
        ReportFiles(args.verbosity, e.Files(), folder, "file");
        throw std::runtime_error(e.NamesPage()
                                     ? std::string(e.what())
                                     : "page " + std::to_string(e.Page()) + ": " + e.what());
    } catch (...) {
        // Any other exception passes through after the same cleanup, with no files reported.
        progress.End();
        folders.RemoveIfEmpty();
        throw;
    }
    progress.End();
    ReportFiles(args.verbosity, result.Files, folder, "file");
    return kExitOk;
}

// The absolute form of `folder`, ending in "/".
std::string AbsoluteFolder(const std::string& folder) {
    // The same form as OutputFolder without its default: "out" in /home/u gives "/home/u/out/".
    std::string absolute = std::filesystem::absolute(folder).lexically_normal().string();
    if (!absolute.ends_with('/'))
        absolute += '/';
    return absolute;
}

// Converts the documents of a folder (walked recursively), of a list file or
// of a list on standard input ("-"), each into its own folder under --out
// (see TBatchJob), with a journal that lets a second run skip what the first
// finished. A document that fails is reported and the run goes on; the exit
// status is 1 when any failed. The summary ends the run on standard error.
int RunBatch(const Arguments& args) {
    // Unlike export, batch needs --out, since it writes a tree of folders.
    if (!args.output.empty() || args.outDir.empty())
        throw UsageError("batch writes into a folder: use --out DIR");
    if (args.page)
        throw UsageError("batch takes --pages LIST, not --page");
    pagora::TBatchRequest request;
    // Every document gets the same export request; a usage error in it stops the run before any
    // document is read.
    request.Export = ExportRequestOf(args);
    request.PageList = args.pages;
    request.Text = args.withText;
    request.Images = args.withImages;
    // Absolute and ending in "/", so that it serves as a path prefix in the filter below and in
    // the journal's default path.
    request.OutFolder = AbsoluteFolder(args.outDir);

    // The documents, in a stable order, and the folder they are mirrored from.
    std::vector<std::string> documents;
    std::string root;
    struct stat info {};
    // "-" is never taken as a folder, even when a folder of that name exists; any other path that
    // is a folder is walked, and anything else is read as a list.
    if (args.file != "-" && ::stat(args.file.c_str(), &info) == 0 && S_ISDIR(info.st_mode)) {
        root = AbsoluteFolder(args.file);
        // The trailing "/" of OutFolder keeps the filter exact: with --out docs/out, files under
        // docs/out/ are dropped, but docs/output/ is still input.
        documents = pagora::FindDocuments(root);
        // Files this batch writes (PDF files among them) are not its input.
        std::erase_if(documents,
                      [&](const std::string& path) { return path.starts_with(request.OutFolder); });
    } else {
        std::string text;
        // Standard input is read to its end in 64 KiB pieces before any document is opened.
        if (args.file == "-") {
            char buffer[65536];
            std::size_t got = 0;
            // fread returning 0 ends the loop both at the end of the input and on an error; ferror
            // tells the two apart.
            while ((got = std::fread(buffer, 1, sizeof buffer, stdin)) > 0)
                text.append(buffer, got);
            if (std::ferror(stdin))
                throw std::runtime_error("cannot read the list from standard input");
        } else {
            // Opened in binary mode, so the bytes reach ReadDocumentList exactly as stored.
            std::FILE* list = std::fopen(args.file.c_str(), "rb");
            if (list == nullptr)
                throw std::runtime_error("cannot read the list \"" + args.file +
                                         "\": " + std::strerror(errno));
            char buffer[65536];
            std::size_t got = 0;
            while ((got = std::fread(buffer, 1, sizeof buffer, list)) > 0)
                text.append(buffer, got);
            // The error flag is read before fclose, after which the stream may no longer be used.
            const bool failed = std::ferror(list) != 0;
            std::fclose(list);
            if (failed)
                throw std::runtime_error("cannot read the list \"" + args.file + "\"");
            // A PDF given where a list belongs is recognised by its "%PDF-" header and refused as
            // a usage error; this check covers a named file, not standard input.
            if (text.starts_with("%PDF-"))
                throw UsageError("\"" + args.file +
                                 "\" is a PDF document; batch takes a folder or a list of "
                                 "documents, one a line (export converts one document)");
        }
        // Without --root, the places of the documents of a list are mirrored from their common
        // folder.
        documents = pagora::ReadDocumentList(text);
        root = pagora::CommonFolder(documents);
    }
    // An empty input exits with status 3. The test comes before sharding, so a shard that gets no
    // documents still runs, on an empty list.
    if (documents.empty()) {
        std::fprintf(stderr, "pagora-cli: no PDF documents in \"%s\"\n", args.file.c_str());
        return kExitNothing;
    }
    request.Root = args.root ? AbsoluteFolder(*args.root) : root;
    // The root is taken from the whole list before sharding, so all N shards mirror the documents'
    // places from the same folder.
    if (args.shard)
        documents = pagora::TakeShard(documents, args.shard->first, args.shard->second);
    // An explicit journal path is made absolute. With --shard each run gets a journal of its own
    // in the shared --out: --shard 2/4 writes pagora-batch-2-of-4.jsonl.
    request.Journal =
        args.journal ? std::filesystem::absolute(*args.journal).lexically_normal().string()
        : args.shard ? request.OutFolder + "pagora-batch-" + std::to_string(args.shard->first) +
                           "-of-" + std::to_string(args.shard->second) + ".jsonl"
                     : request.OutFolder + "pagora-batch.jsonl";

    // These live for the whole run and are declared before the job, so they are destroyed after
    // it.
    pagora::TUtilModule module;
    pagora::TPdfEngine engine;
    // The lambda turns an EUtilError from the job's construction into a usage error, while job is
    // still initialised directly from the returned object.
    pagora::TBatchJob job = [&] {
        try {
            return pagora::TBatchJob(std::move(request));
        } catch (const pagora::EUtilError& e) {
            throw UsageError(e.what());
        }
    }();
    // Copied for the callback, which runs for each document inside job.Run.
    const TVerbosity verbosity = args.verbosity;
    // Files are printed as this folder plus the path that the journal entry gives.
    const std::string outFolder = AbsoluteFolder(args.outDir);
    // A failed document is reported on standard error even under -q. With -v its files are listed,
    // except for skipped documents. Standard output is flushed after each document.
    job.SetDocumentEnd([&](const pagora::TJournalEntry& entry) {
        if (entry.Status == "failed")
            std::fprintf(stderr, "pagora-cli: %s: %s\n", entry.Path.c_str(), entry.Reason.c_str());
        if (verbosity == TVerbosity::Verbose && entry.Status != "skipped")
            for (const pagora::TJournalFile& file : entry.Files)
                std::printf("%s%s\n", outFolder.c_str(), file.Path.c_str());
        std::fflush(stdout);
    });
    // Failures do not stop Run: each document's outcome goes through the callback, and the counts
    // come back in the summary.
    const pagora::TBatchSummary summary = job.Run(documents);
    if (verbosity != TVerbosity::Quiet)
        std::fprintf(stderr, "%s\n", pagora::BatchSummaryText(summary).c_str());
    // Status 1 when any document failed, whatever the others did.
    return summary.Failed > 0 ? kExitFailure : kExitOk;
}

// Prints the table of the stored images the pages draw.
int RunImageList(const Arguments& args) {
    // --list only prints, so --out is refused here, after the checks in RunImages that it shares.
    if (!args.outDir.empty())
        throw UsageError("--list writes no file: leave out --out");
    Session session;
    session.Open(args.file);
    const std::vector<int> pages = session.Pages(args.page, args.pages);
    // The table covers the pages asked for; writing it needs no output folder.
    const std::vector<pagora::TStoredImage> list = pagora::ListStoredImages(session.state, pages);
    std::string table = pagora::StoredImageTableHeader();
    // Each row is given its position in the list, counted from 0.
    for (std::size_t i = 0; i < list.size(); ++i)
        table += pagora::StoredImageTableRow(list[i], static_cast<int>(i));
    std::fputs(table.c_str(), stdout);
    return kExitOk;
}

// Saves the images as they are stored (see TStoredImageSaver): each stored
// image once, DIR/NAME_PAGE_K.EXT, K running over the run.
int RunNativeImages(const Arguments& args) {
    // Unlike export, the folder is not made here but just before the first file, so a document
    // without stored images leaves no new folder.
    const std::string folder = OutputFolder(args.outDir);
    Session session;
    session.Open(args.file);
    const std::vector<int> pages = session.Pages(args.page, args.pages);
    TCreatedFolders folders;
    pagora::TStoredImageSaver saver(folder, pagora::FileNameWithoutExt(args.file, false),
                                    args.withMasks);
    // The saver calls this before the first file it writes; a folder error raised from it leaves
    // through the catch below.
    saver.BeforeFirstFile = [&folders, &folder] { folders.Make(folder); };
    std::vector<std::string> files;
    // showNotes prints only the notes added since its last call. The index advances even under -q,
    // so that no note is printed twice.
    std::size_t notesShown = 0;
    auto showNotes = [&] {
        const std::vector<std::string>& notes = saver.Notes();
        for (; notesShown < notes.size(); ++notesShown)
            if (args.verbosity != TVerbosity::Quiet)
                std::fprintf(stderr, "pagora-cli: note: %s\n", notes[notesShown].c_str());
    };
    TProgressLine progress(args.verbosity, static_cast<int>(pages.size()));
    try {
        int done = 0;
        for (const int number : pages) {
            try {
                // SavePage returns the paths it wrote for the page; they are moved into the run's
                // list in order.
                for (std::string& path : saver.SavePage(session.state, number))
                    files.push_back(std::move(path));
            } catch (const std::bad_alloc&) {
                throw std::runtime_error("page " + std::to_string(number) +
                                         ": not enough memory for its images");
            }
            progress.Update(++done);
        }
    } catch (...) {
        progress.End();
        showNotes();
        folders.RemoveIfEmpty();
        ReportFiles(args.verbosity, files, folder, "image");
        throw;
    }
    progress.End();
    showNotes();
    // No stored image on any page asked for gives status 3.
    if (files.empty()) {
        std::fprintf(stderr, "pagora-cli: 没有图片,无需保存!\n");
        return kExitNothing;
    }
    ReportFiles(args.verbosity, files, folder, "image");
    return kExitOk;
}

// Cuts the images out of every page (or the pages asked for) as the window's
// image commands do: the page rendered unprocessed (at 96 dpi unless --dpi
// says otherwise), each image object's box cut out and saved as
// DIR/NAME_PAGE_K.bmp, K running over the run.
int RunImages(const Arguments& args) {
    // These checks hold for --list and --native too, which are handed on below them.
    if (!args.output.empty() || !args.format.empty())
        throw UsageError("images takes --page or --pages, --dpi and --out only");
    if (args.page && !args.pages.empty())
        throw UsageError("images takes --page or --pages, not both");
    if (args.list)
        return RunImageList(args);
    if (args.native)
        return RunNativeImages(args);
    // --dpi affects only the rendering; the cut-out boxes are measured at the same resolution.
    const int dpi = args.dpi.value_or(kScreenDpi);
    const std::string folder = OutputFolder(args.outDir);
    Session session;
    session.Open(args.file);
    const std::vector<int> pages = session.Pages(args.page, args.pages);
    const std::string name = pagora::FileNameWithoutExt(args.file, false);
    TCreatedFolders folders;
    // The folder is made only before the first image is written, so pages without images leave no
    // new folder.
    bool folderMade = false;
    // Its size counts every image so far, which gives K its run-wide number.
    std::vector<std::string> files; // runs on over all pages
    // One bitmap, rendered into again for each page.
    pagora::TPageBitmap page;
    TProgressLine progress(args.verbosity, static_cast<int>(pages.size()));
    try {
        int done = 0;
        for (const int number : pages) {
            const std::string pageText = "page " + std::to_string(number) + ": ";
            std::vector<pagora::TImageBox> boxes;
            try {
                // RenderPage runs first, since PageImageBoxes reads the page from
                // session.state.PdfPage and measures at the same resolution.
                pagora::RenderPage(session.state, page, number - 1, dpi);
                boxes = pagora::PageImageBoxes(session.state.PdfPage, dpi);
            } catch (const std::bad_alloc&) {
                // Out of memory while rendering: the message gives the page's size in pixels.
                throw std::runtime_error(OutOfMemoryText(session, number, page));
            } catch (const std::exception& e) {
                throw std::runtime_error(pageText + e.what());
            }
            for (const pagora::TImageBox& box : boxes) {
                // K is one more than the images saved so far: the third image of the run, found on
                // page 3 of report.pdf, becomes report_3_3.bmp.
                const std::string path = folder + name + "_" + std::to_string(number) + "_" +
                                         std::to_string(files.size() + 1) + ".bmp";
                try {
                    // At the default resolution ToBmp is given 0; any other --dpi is passed on to
                    // the BMP.
                    const std::vector<std::uint8_t> bmp =
                        pagora::CutOutBox(page, box, number).ToBmp(dpi == kScreenDpi ? 0 : dpi);
                    if (!folderMade) {
                        folders.Make(folder);
                        folderMade = true;
                    }
                    pagora::WriteFileBytes(path, bmp);
                } catch (const std::bad_alloc&) {
                    throw std::runtime_error(OutOfMemoryText(session, number, page));
                } catch (const EFolderError&) {
                    throw;
                } catch (const std::exception& e) {
                    throw std::runtime_error(pageText + e.what());
                }
                // A path is recorded only after its file is written, so the list never names a
                // file that does not exist.
                files.push_back(path);
            }
            progress.Update(++done);
        }
    } catch (...) {
        // Folders made and left empty are removed, and the images already saved are reported
        // before the error.
        progress.End();
        folders.RemoveIfEmpty();
        ReportFiles(args.verbosity, files, folder, "image");
        throw;
    }
    progress.End();
    // No image on any page asked for gives status 3 and writes nothing.
    if (files.empty()) {
        std::fprintf(stderr, "pagora-cli: 没有图片,无需保存!\n");
        return kExitNothing;
    }
    ReportFiles(args.verbosity, files, folder, "image");
    return kExitOk;
}

// Ends the run on SIGINT, SIGTERM or SIGHUP: the file being written is
// removed (the files before it are complete), one line says why, and the
// exit status is 128 + the signal's number, as a shell reports it.
extern "C" void OnStopSignal(int signal) {
    // write(2) and _exit are used instead of stdio and exit, which may not run inside a signal
    // handler; _exit skips destructors and atexit handlers, so the files pending at this moment
    // are removed here first.
    pagora::RemovePendingFiles();
    // The three texts differ only in the signal named.
    const char* text = signal == SIGINT    ? "pagora-cli: interrupted (SIGINT); the file being "
                                             "written was removed\n"
                       : signal == SIGTERM ? "pagora-cli: terminated (SIGTERM); the file being "
                                             "written was removed\n"
                                           : "pagora-cli: hung up (SIGHUP); the file being "
                                             "written was removed\n";
    // The result of write is ignored: the process ends in the next line either way.
    const ssize_t ignored = ::write(STDERR_FILENO, text, std::strlen(text));
    (void)ignored;
    ::_exit(128 + signal);
}

void InstallSignalHandlers() {
    // sa_flags stays 0, so the handler stays installed after it runs.
    struct sigaction action {};
    action.sa_handler = OnStopSignal;
    sigemptyset(&action.sa_mask);
    // All three signals are blocked while the handler runs, so a second one waits; since the
    // handler ends the process, it never runs at all.
    for (int signal : {SIGINT, SIGTERM, SIGHUP})
        sigaddset(&action.sa_mask, signal); // one handler at a time
    // The same action, handler and mask, is installed for each of the three signals.
    for (int signal : {SIGINT, SIGTERM, SIGHUP})
        ::sigaction(signal, &action, nullptr);
    // A file-size limit (ulimit -f) makes the write fail with EFBIG, reported
    // like a full disk, instead of killing the process without a word.
    std::signal(SIGXFSZ, SIG_IGN);
}

} // namespace

// Help and version are answered before the signal handlers are installed and before any parsing,
// so they work with any other arguments.
int main(int argc, char** argv) {
    // Views into argv, which stays valid until main returns, so no strings are copied.
    std::vector<std::string_view> args(argv + 1, argv + argc);
    // A --help or -h after "--" is a file name and asks for no help; "help" counts only as the
    // first word.
    const auto optionsEnd = std::find(args.begin(), args.end(), "--");
    if (!args.empty() &&
        (args[0] == "help" || std::find(args.begin(), optionsEnd, "--help") != optionsEnd ||
         std::find(args.begin(), optionsEnd, "-h") != optionsEnd)) {
        std::fputs(kUsage, stdout);
        return kExitOk;
    }
    // --version is recognised only as the first argument; elsewhere it is an unknown option.
    if (!args.empty() && args[0] == "--version") {
        std::puts("pagora-cli " PAGORA_VERSION);
        // What it runs on, for reports of trouble.
        std::printf("  %s\n", FPDF_GetEngineVersion());
        for (const auto& [library, version] : pagora::ImageLibraryVersions())
            std::printf("  %s %s\n", library.c_str(), version.c_str());
        return kExitOk;
    }
    // Installed before any command runs, so that an interruption during any write removes the file
    // being written.
    InstallSignalHandlers();
    try {
        // Each Run function returns its own status. An unknown command is refused only after all
        // options have been checked.
        Arguments parsed = ParseArguments(args);
        if (parsed.command == "info")
            return RunInfo(parsed);
        if (parsed.command == "text")
            return RunText(parsed);
        if (parsed.command == "export")
            return RunExport(parsed);
        if (parsed.command == "images")
            return RunImages(parsed);
        if (parsed.command == "batch")
            return RunBatch(parsed);
        throw UsageError("unknown command \"" + parsed.command + "\"");
    } catch (const UsageError& e) {
        // A usage error prints its reason, an empty line and the usage text, all on standard
        // error, then exits with status 2.
        std::fprintf(stderr, "pagora-cli: %s\n\n%s", e.what(), kUsage);
        return kExitUsage;
    } catch (const std::exception& e) {
        // Any other error, with the document, a page, a folder or an output, prints its message
        // alone and exits with status 1.
        std::fprintf(stderr, "pagora-cli: %s\n", e.what());
        return kExitFailure;
    }
}
