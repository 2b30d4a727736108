/*
 * Starts and stops the PDF engine, holds one open document per session, and reads a page's text as
 * GBK or UTF-8 bytes. Open always closes first, so a failed load leaves the session closed rather
 * than holding the old document. PageTextBytes asks the engine for the text's length, then fills a
 * buffer of that size.
 */
#include "util/DocumentSession.h"

#include <algorithm>
#include <cstdint>

#include "util/CodePage.h"
#include "util/ExportNames.h"

namespace pagora {

TPdfEngine::TPdfEngine() {
    FPDF_InitLibrary();
}

TPdfEngine::~TPdfEngine() {
    FPDF_DestroyLibrary();
}

EOpenError::EOpenError(std::string path, std::string reason)
    : EUtilError("打开pdf文件失败!"), path_(std::move(path)), reason_(std::move(reason)) {}

void TDocumentSession::Open(const std::string& path) {
    Close();
    const FPDF_DOCUMENT document = FPDF_LoadDocument(path.c_str(), "");
    if (document == 0)
        throw EOpenError(path, FPDF_GetLastErrorText());
    state_.PdfDocument = document;
    state_.PdfPageCount = FPDF_GetPageCount(document);
    path_ = path;
}

void TDocumentSession::Close() noexcept {
    if (state_.PdfPage != 0)
        FPDF_ClosePage(state_.PdfPage);
    if (state_.PdfDocument != 0)
        FPDF_CloseDocument(state_.PdfDocument);
    // Resetting to defaults after the release makes IsOpen false and PageCount zero.
    state_ = TPdfState();
    path_.clear();
}

std::vector<int> TDocumentSession::Pages(std::string_view list) const {
    return ParsePageList(list.empty() ? std::string_view("all") : list, state_.PdfPageCount);
}

std::string PageTextBytes(FPDF_DOCUMENT document, int index, TTextEncoding encoding, bool crlf,
                          bool& readable) {
    readable = true;
    // With no buffer the engine only reports the length; for zero or less, loading the page tells
    // an empty page from one that cannot be read.
    const int length = FPDFText_PageToText(document, index, nullptr, 0, 0);
    if (length <= 0) {
        const FPDF_PAGE page = FPDF_LoadPage(document, index);
        readable = page != 0;
        if (page != 0)
            FPDF_ClosePage(page);
        return {};
    }
    std::vector<std::uint16_t> units(static_cast<std::size_t>(length));
    const int got = FPDFText_PageToText(document, index, units.data(), length, 0);
    // The clamp keeps the size within 0..length whatever count the engine returns.
    units.resize(static_cast<std::size_t>(std::clamp(got, 0, length)));
    // The engine ends lines with CR LF; for LF each pair loses its CR.
    if (!crlf) {
        std::size_t kept = 0;
        // Compacts in place: "a\r\nb" becomes 'a', '\n', 'b', while a CR not followed by LF is
        // kept.
        for (std::size_t i = 0; i < units.size(); ++i)
            if (!(units[i] == u'\r' && i + 1 < units.size() && units[i + 1] == u'\n'))
                units[kept++] = units[i];
        units.resize(kept);
    }
    return encoding == TTextEncoding::Gbk ? Utf16ToGbk(units) : Utf16ToUtf8(units);
}

} // namespace pagora
