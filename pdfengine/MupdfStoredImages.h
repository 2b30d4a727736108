// The images of a page as they are stored in the file: which objects the
// page draws, how, and their data. Internal to the engine: only the engine's
// sources include this.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "pdfengine/fpdf.h"

extern "C" {
#include <mupdf/fitz.h>
#include <mupdf/pdf.h>
}

namespace pagora::pdfengine {

// One row of FPDFPage_CountStoredImages. Holds references: release with
// DropStoredImages.
struct StoredImageRow {
    FPDF_IMAGEINFO info;
    fz_image* image = nullptr; // the drawn image (inline images, image XObjects); null for masks
    pdf_obj* dict = nullptr;   // the image's stream object; null for inline images
};

// Lists the stored images `page` draws: its contents first, then its
// annotations and widgets. Never raises: what was found before an error is
// kept. Throws std::bad_alloc when memory runs out.
void ListStoredImages(fz_context* ctx, fz_page* page, std::vector<StoredImageRow>& rows);
void DropStoredImages(fz_context* ctx, std::vector<StoredImageRow>& rows);

// The row's coded data, the filters before its own coding removed. False,
// with the reason in `error`, when it cannot be read.
bool StoredImageData(fz_context* ctx, pdf_document* doc, const StoredImageRow& row,
                     std::vector<std::uint8_t>& data, std::string& error);

// Pixels of a row decoded as FPDFPage_GetStoredImagePixels describes.
struct DecodedImage {
    FPDF_IMAGEPIXELS pixels;
    std::vector<std::uint8_t> data;
    std::vector<std::uint8_t> palette;
    std::vector<std::uint8_t> key_alpha;
};

// Largest decoded image, in bytes of samples as stored.
constexpr std::uint64_t kMaxDecodedImageBytes = std::uint64_t{1} << 31;

bool DecodeStoredImage(fz_context* ctx, pdf_document* doc, const StoredImageRow& row,
                       DecodedImage& out, std::string& error);

} // namespace pagora::pdfengine
