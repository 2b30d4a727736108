// A page of a corpus PDF rendered as the program renders it, for benchmarks.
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

// Renders page `index` (from 0) of `path` at 96 dpi and loads it into
// `buffer` through the BMP stream, the road of the window's page view.
// Returns an empty text, or why the page could not be had.
inline std::string LoadPage(const std::string& path, int index, TImageBuffer& buffer) {
    if (!std::filesystem::exists(path))
        return "page PDF not found at " + path + " (the shared corpus is absent)";
    FPDF_InitLibrary();
    TPdfState state;
    state.PdfDocument = FPDF_LoadDocument(path.c_str(), "");
    if (!state.PdfDocument)
        return path + ": cannot open";
    state.PdfPageCount = FPDF_GetPageCount(state.PdfDocument);
    TPageBitmap bitmap;
    std::string error;
    try {
        RenderPage(state, bitmap, index, 96);
    } catch (const std::exception& e) {
        error = e.what();
    }
    if (state.PdfPage != 0)
        FPDF_ClosePage(state.PdfPage);
    FPDF_CloseDocument(state.PdfDocument);
    if (!error.empty())
        return error;
    TMemoryStream bmp(bitmap.ToBmp());
    TImageIO io(&buffer);
    io.LoadBitmapStream(bmp);
    return buffer.IsEmpty() ? path + ": the page could not be loaded" : std::string();
}

} // namespace pagora::bench
