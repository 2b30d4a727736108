/*
 * Turns what a user types for an export into values: a format name into an entry of a fixed table,
 * a page list into checked page numbers, and a name pattern into one file name per page.
 * TNamePattern checks its pattern once in the constructor, so FileName can walk the same pattern
 * later assuming every '{' is closed and every field other than {name} is a page field.
 * PageFieldWidth serves both passes, so they agree on which fields exist.
 */
#include "util/ExportNames.h"

#include <cctype>

#include <algorithm>
#include <charconv>
#include <set>

#include "util/UtilError.h"

namespace pagora {

namespace {

// FindExportFormat hands out pointers into this array, which stay valid for the whole program.
constexpr TExportFormat kFormats[] = {
    {"bmp", ".bmp", &TImageIO::SaveBMP}, {"jpg", ".jpg", &TImageIO::SaveJPEG},
    {"png", ".png", &TImageIO::SavePNG}, {"tif", ".tif", &TImageIO::SaveTIFF},
    {"gif", ".gif", &TImageIO::SaveGIF}, {"jp2", ".jp2", &TImageIO::SaveJP2},
    {"pdf", ".pdf", &TImageIO::SavePDF},
};

// Folds only ASCII A to Z; digits, dashes and other bytes pass through unchanged.
std::string Lower(std::string_view text) {
    std::string lower(text);
    for (char& c : lower)
        if (c >= 'A' && c <= 'Z')
            c = static_cast<char>(c - 'A' + 'a');
    return lower;
}

// A page number from 1; false for anything else.
bool ParseNumber(std::string_view text, int& value) {
    // from_chars rejects a leading '+' or blank and stops at the first non-digit, so "3" passes
    // while "3a", "+3", " 3", "-3" and "0" fail; a value too large for int sets ec and fails too.
    auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
    return !text.empty() && ec == std::errc() && end == text.data() + text.size() && value >= 1;
}

std::string Trimmed(std::string_view text) {
    const auto first = text.find_first_not_of(" \t");
    if (first == std::string_view::npos)
        return {};
    const auto last = text.find_last_not_of(" \t");
    return std::string(text.substr(first, last - first + 1));
}

// The width of a {page:0N} field, 0 for {page}, -1 for an unknown field.
int PageFieldWidth(std::string_view field) {
    // {page:0N} needs N as a whole number 1 to 9 after "page:0": "page:03" gives 3, while
    // "page:00", "page:010" and "page:3" give -1.
    if (field == "page")
        return 0;
    if (field.size() >= 7 && field.substr(0, 6) == "page:0") {
        int width = 0;
        if (ParseNumber(field.substr(6), width) && width <= 9)
            return width;
    }
    return -1;
}

} // namespace

std::span<const TExportFormat> ExportFormats() {
    return kFormats;
}

const TExportFormat* FindExportFormat(std::string_view name) {
    std::string wanted = Lower(name);
    // Aliases are mapped after lower-casing, so "JPEG" and "Tiff" find jpg and tif; the table
    // comparison itself is exact.
    if (wanted == "jpeg")
        wanted = "jpg";
    else if (wanted == "tiff")
        wanted = "tif";
    for (const TExportFormat& format : kFormats)
        if (wanted == format.Name)
            return &format;
    return nullptr;
}

std::vector<int> ParsePageList(std::string_view text, int pageCount) {
    // Keywords are matched on the whole trimmed, lower-cased text, so " Odd " works but "odd,1"
    // goes to the list parser and fails at "odd".
    const std::string whole = Lower(Trimmed(text));
    std::vector<int> pages;
    std::set<int> seen;
    // Every page passes through add: a page past pageCount raises EUtilError, and a page already
    // taken is dropped, so "3,1-4" gives 3, 1, 2, 4 in first-seen order.
    auto add = [&](int page) {
        if (page > pageCount)
            throw EUtilError("page " + std::to_string(page) + " does not exist; the document has " +
                             std::to_string(pageCount) + " page" + (pageCount == 1 ? "" : "s"));
        if (seen.insert(page).second)
            pages.push_back(page);
    };
    if (whole == "all" || whole == "odd" || whole == "even") {
        // With 5 pages even gives 2, 4 and odd 1, 3, 5; with pageCount 0 every keyword gives an
        // empty list.
        for (int page = whole == "even" ? 2 : 1; page <= pageCount; page += whole == "all" ? 1 : 2)
            add(page);
        return pages;
    }
    std::size_t start = 0;
    // The <= lets the text after the last comma be read as a part, so an empty list, "1," and
    // "1,,2" all fail at an empty part.
    while (start <= whole.size()) {
        const std::size_t comma = std::min(whole.find(',', start), whole.size());
        const std::string part = Trimmed(std::string_view(whole).substr(start, comma - start));
        start = comma + 1;
        const auto bad = [&] {
            return EPageListSyntax(
                "the page list \"" + std::string(text) + "\" is not understood at \"" + part +
                "\"; give numbers and ranges such as 1,3,5-7,10- or odd or even");
        };
        const std::size_t dash = part.find('-');
        int first = 0, last = 0;
        if (dash == std::string::npos) {
            if (!ParseNumber(part, first))
                throw bad();
            add(first);
            continue;
        }
        const std::string from = Trimmed(std::string_view(part).substr(0, dash));
        const std::string to = Trimmed(std::string_view(part).substr(dash + 1));
        if (from.empty() && to.empty())
            throw bad();
        if (from.empty())
            first = 1;
        else if (!ParseNumber(from, first))
            throw bad();
        // An open end runs to the last page but never below the start: with 8 pages "10-" becomes
        // 10 to 10, which the next check turns into an error naming page 10.
        if (to.empty())
            last = std::max(pageCount, first);
        else if (!ParseNumber(to, last))
            throw bad();
        if (first > last)
            throw EPageListSyntax("the page range " + part + " runs backwards");
        // Adding the end first makes the error name the end of the range rather than the first
        // page past the document.
        if (last > pageCount)
            add(last); // refused: a range past the end is named by its end
        for (int page = first; page <= last; ++page)
            add(page);
    }
    return pages;
}

TNamePattern::TNamePattern(std::string pattern) : pattern_(std::move(pattern)) {
    const auto bad = [&](const std::string& why) {
        return EUtilError("the name pattern \"" + pattern_ + "\" " + why);
    };
    if (pattern_.empty())
        throw bad("is empty");
    if (pattern_.find('/') != std::string::npos)
        throw bad("holds a \"/\": files are named inside the output folder");
    bool hasPage = false;
    // Each '{' must have a later '}'; a '}' with no '{' before it is kept as a plain character.
    for (std::size_t at = pattern_.find('{'); at != std::string::npos;
         at = pattern_.find('{', at + 1)) {
        const std::size_t close = pattern_.find('}', at);
        if (close == std::string::npos)
            throw bad("has a { without its }");
        const std::string_view field = std::string_view(pattern_).substr(at + 1, close - at - 1);
        if (field == "name")
            continue;
        if (PageFieldWidth(field) < 0)
            throw bad("has an unknown field {" + std::string(field) +
                      "}; use {name}, {page} or {page:03}");
        hasPage = true;
    }
    if (!hasPage)
        throw bad("has no {page}: every page would get the same name");
}

std::string TNamePattern::FileName(std::string_view name, int page,
                                   std::string_view extension) const {
    std::string result;
    std::size_t at = 0;
    // The constructor guarantees a '}' after every '{' and a known field, so close is never npos
    // and any field other than name is a page field.
    while (at < pattern_.size()) {
        const std::size_t open = pattern_.find('{', at);
        result.append(pattern_, at, open == std::string::npos ? std::string::npos : open - at);
        if (open == std::string::npos)
            break;
        const std::size_t close = pattern_.find('}', open);
        const std::string_view field =
            std::string_view(pattern_).substr(open + 1, close - open - 1);
        if (field == "name") {
            result += name;
        } else {
            std::string number = std::to_string(page);
            const int width = PageFieldWidth(field);
            // Pads up to the width and never cuts: with {page:03} page 7 gives "007" and page 1234
            // stays "1234"; {page} has width 0 and is never padded.
            if (static_cast<int>(number.size()) < width)
                number.insert(0, static_cast<std::size_t>(width) - number.size(), '0');
            result += number;
        }
        at = close + 1;
    }
    return result + std::string(extension);
}

std::optional<std::pair<int, int>> NamedPaper(std::string_view name) {
    std::string lower(name);
    for (char& c : lower)
        c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    if (lower == "a4")
        return std::pair{595, 842};
    if (lower == "letter")
        return std::pair{612, 792};
    return std::nullopt;
}

} // namespace pagora
