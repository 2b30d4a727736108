// Pages of a corpus PDF rendered as the program renders them, for benchmarks.
#pragma once

#include <exception>
#include <filesystem>
#include <string>

#include "imaging/ImageBuffer.h"
#include "imaging/ImageIO.h"
#include "imaging/Stream.h"
#include "pdfengine/fpdf.h"
#include "util/PageRender.h"

namespace pagora::bench {

// A PDF opened for rendering its pages at 96 dpi through RenderPage.
class TBenchDocument {
public:
    explicit TBenchDocument(const std::string& path) {
        if (!std::filesystem::exists(path)) {
            error_ = "page PDF not found at " + path + " (the shared corpus is absent)";
            return;
        }
        FPDF_InitLibrary();
        state_.PdfDocument = FPDF_LoadDocument(path.c_str(), "");
        if (!state_.PdfDocument) {
            error_ = path + ": cannot open";
            return;
        }
        state_.PdfPageCount = FPDF_GetPageCount(state_.PdfDocument);
    }
    ~TBenchDocument() {
        if (state_.PdfPage != 0)
            FPDF_ClosePage(state_.PdfPage);
        if (state_.PdfDocument)
            FPDF_CloseDocument(state_.PdfDocument);
    }
    TBenchDocument(const TBenchDocument&) = delete;
    TBenchDocument& operator=(const TBenchDocument&) = delete;

    // Empty, or why the document cannot be used.
    const std::string& Error() const { return error_; }
    int PageCount() const { return state_.PdfPageCount; }

    // Renders page `index` (from 0) into `bitmap`. Returns an empty text, or
    // why the page could not be had.
    std::string Render(int index, TPageBitmap& bitmap) {
        if (!error_.empty())
            return error_;
        try {
            RenderPage(state_, bitmap, index, 96);
        } catch (const std::exception& e) {
            return e.what();
        }
        return std::string();
    }

private:
    std::string error_;
    TPdfState state_;
};

// Renders page `index` (from 0) of `path` at 96 dpi and loads it into
// `buffer` through the BMP stream, the road of the window's page view.
// Returns an empty text, or why the page could not be had.
inline std::string LoadPage(const std::string& path, int index, TImageBuffer& buffer) {
    TPageBitmap bitmap;
    {
        TBenchDocument document(path);
        const std::string error = document.Render(index, bitmap);
        if (!error.empty())
            return error;
    }
    TMemoryStream bmp(bitmap.ToBmp());
    TImageIO io(&buffer);
    io.LoadBitmapStream(bmp);
    return buffer.IsEmpty() ? path + ": the page could not be loaded" : std::string();
}

} // namespace pagora::bench
