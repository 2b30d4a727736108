// What an export is asked for in words: the formats by name, the pages as
// users type them, and the names of the files it writes.
#pragma once

#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "imaging/ImageIO.h"
#include "util/UtilError.h"

namespace pagora {

// An output format of the export: its name, the file extension (with the
// dot) and the save operation of TImageIO that writes it.
struct TExportFormat {
    const char* Name;
    const char* Extension;
    void (TImageIO::*Save)(const std::string&);
};

// The seven formats, in the order of the window's all-pages menu: bmp, jpg,
// png, tif, gif, jp2, pdf.
std::span<const TExportFormat> ExportFormats();

// The format `name` names, in any case, "jpeg" and "tiff" included; null
// when none does.
const TExportFormat* FindExportFormat(std::string_view name);

// The size in points of a paper named in any case: "a4" 595 x 842, "letter"
// 612 x 792; nothing for other names.
std::optional<std::pair<int, int>> NamedPaper(std::string_view name);

// A page list that is not written as one: its message names the part.
class EPageListSyntax : public EUtilError {
public:
    using EUtilError::EUtilError;
};

// The pages a list names, from 1, in the order given, each once: numbers and
// ranges separated by commas, as in "1,3,5-7,10-" ("10-" up to the last
// page, "-3" pages 1 to 3), or "odd", "even", "all". Raises EPageListSyntax
// naming the part that is not understood (a range running backwards
// included), and EUtilError naming a page that does not exist in a document
// of `pageCount` pages (the end of a range that reaches past the last page).
std::vector<int> ParsePageList(std::string_view text, int pageCount);

// The names of the files of an export: a pattern in which {name} stands for
// the document's name without extension and {page} for the page number,
// {page:03} for the number padded with zeros to three digits (1 to 9 digits).
// The default, "{name}_{page}", gives the window's names (report_1, ...).
class TNamePattern {
public:
    // Raises EUtilError for a pattern that is empty, holds a "/" (a name
    // cannot leave the output folder), an unknown or unclosed {field}, or
    // no {page} (every page would get the same name).
    explicit TNamePattern(std::string pattern = "{name}_{page}");

    // The file name (without folder) of page `page` of document `name`, with
    // `extension` appended. A "/" in the document's name cannot occur (it is
    // a file's name), and the page number is always there, so the result is
    // a plain name inside the output folder.
    std::string FileName(std::string_view name, int page, std::string_view extension) const;

    const std::string& Pattern() const { return pattern_; }

private:
    std::string pattern_;
};

} // namespace pagora
