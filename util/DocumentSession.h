// An open PDF document owned by the window or the command line: opened from
// a file, closed by its owner's destructor (or when another is opened), so
// neither caller closes engine handles itself.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "util/PageRender.h"
#include "util/UtilError.h"

namespace pagora {

// Starts the PDF engine for the lifetime of the object (FPDF_InitLibrary,
// then FPDF_DestroyLibrary). Sessions are closed before it ends.
class TPdfEngine {
public:
    TPdfEngine();
    ~TPdfEngine();
    TPdfEngine(const TPdfEngine&) = delete;
    TPdfEngine& operator=(const TPdfEngine&) = delete;
};

// A document could not be opened. what() is "打开pdf文件失败!"; Reason() is the
// engine's own reason ("no objects found", "not a PDF file", ...), which may
// be empty.
class EOpenError : public EUtilError {
public:
    EOpenError(std::string path, std::string reason);
    const std::string& Path() const noexcept { return path_; }
    const std::string& Reason() const noexcept { return reason_; }

private:
    std::string path_;
    std::string reason_;
};

class TDocumentSession {
public:
    TDocumentSession() = default;
    ~TDocumentSession() { Close(); }
    TDocumentSession(const TDocumentSession&) = delete;
    TDocumentSession& operator=(const TDocumentSession&) = delete;

    // Closes the open document, then opens `path` (UTF-8, as the file system
    // takes it) with an empty password. Raises EOpenError, the session then
    // being closed.
    void Open(const std::string& path);

    // Closes the loaded page and the document; nothing when none is open.
    void Close() noexcept;

    bool IsOpen() const noexcept { return state_.PdfDocument != 0; }
    int PageCount() const noexcept { return state_.PdfPageCount; }
    const std::string& Path() const noexcept { return path_; }

    // The engine's handles, for RenderPage and the engine's functions. The
    // session stays their owner: callers never close them.
    TPdfState& State() noexcept { return state_; }
    const TPdfState& State() const noexcept { return state_; }

    // The pages `list` names (ParsePageList), every page when it is empty.
    std::vector<int> Pages(std::string_view list = {}) const;

private:
    TPdfState state_;
    std::string path_;
};

// The text of page `index` (from 0) of `document` in GBK (what GBK cannot
// write becomes "?") or UTF-8, its lines ending with CR LF as the engine
// gives them or, with `crlf` false, with LF alone; empty when the page has
// no text. `readable` is set false for a page the engine cannot load.
enum class TTextEncoding { Gbk, Utf8 };
std::string PageTextBytes(FPDF_DOCUMENT document, int index, TTextEncoding encoding, bool crlf,
                          bool& readable);

} // namespace pagora
