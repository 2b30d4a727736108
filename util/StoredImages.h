// The images of a document as they are stored in it: the list of what the
// pages draw (the table pagora-cli images --list prints) and the job that
// saves each stored image once, at its own resolution. The window's command
// "按原始分辨率保存图片" and pagora-cli images --native share these.
#pragma once

#include <cstdint>
#include <functional>
#include <set>
#include <string>
#include <vector>

#include "pdfengine/fpdf.h"
#include "util/PageRender.h"

namespace pagora {

// One row of the list: a drawing of a stored image (or its mask) on a page.
struct TStoredImage {
    int Page = 0; // from 1
    FPDF_IMAGEINFO Info;
};

// The stored images of the pages `pages` (from 1) of state.PdfDocument, page
// by page in drawing order. Each page is loaded and closed again
// (state.PdfPage is not touched). Raises EUtilError "page N cannot be read"
// for a page the engine cannot load.
std::vector<TStoredImage> ListStoredImages(const TPdfState& state, const std::vector<int>& pages);

// The table of the list, laid out as pdfimages -list lays out its own:
// page, num (from 0 over the list), type (image, stencil, mask, smask, or
// inline for an inline image), width, height, color (gray, rgb, cmyk, lab,
// icc, index, sep, devn, "-" for masks), comp, bpc, enc (image, jpeg, jpx,
// ccitt, jbig2), interp, object ID ("[inline]" for inline images; a mask's
// row names the image it masks, as pdfimages does), x-ppi, y-ppi, size (as
// stored: B, K or M), ratio (stored size to the size of the samples), and a
// last column "from": "page" for the contents, "annot" for an annotation's
// appearance. Numbers are written without the user's locale.
std::string StoredImageTableHeader();
std::string StoredImageTableRow(const TStoredImage& image, int number);

// Saves the stored images of pages one after the other, each stored object
// once over the whole run (a later drawing of an object written before is
// skipped; inline images have no object and are written at each drawing):
// - JPEG and JPEG 2000 data is copied byte for byte into NAME_PAGE_K.jpg and
//   NAME_PAGE_K.jp2;
// - 1-bit images (CCITT, JBIG2 or not, stencils and /Mask images) become
//   1-bit TIFF files with CCITT G4 compression, 0 black (a stencil's
//   painted part);
// - every other image is decoded to its own pixels: grey, RGB or a palette
//   PNG for indexed images (a palette of greys only gives a grey PNG of the
//   same pixels); CMYK and other colour spaces are converted to RGB and
//   16-bit samples cut to 8 bits, each with a note.
// Without `withMasks` an image's /SMask (grey) or /Mask is written as a file
// of its own, right after the image. With it the mask becomes the image's
// alpha channel (scaled to the image's size, nearest sample), and the image
// is decoded to an RGB PNG with alpha, JPEG data included; so is an image
// with a colour key (a /Mask array of colour ranges), its keyed pixels
// transparent. Without `withMasks` a colour key is left out, as the image's
// colours are all there.
// K counts the files of the run from 1. Files are written whole or not at
// all; the resolution as drawn goes into each PNG and TIFF.
class TStoredImageSaver {
public:
    // `folder` ends in "/"; `name` is the document's name without extension.
    TStoredImageSaver(std::string folder, std::string name, bool withMasks);

    // Called once before the first file is written (makes the folder).
    std::function<void()> BeforeFirstFile;

    // Saves the images of page `page` (from 1) of state.PdfDocument not saved
    // before and returns the paths written. Raises EUtilError "page N: ..."
    // when the page cannot be read or an image cannot be decoded, and the
    // image library's errors when a file cannot be written; the files saved
    // before stay complete.
    std::vector<std::string> SavePage(const TPdfState& state, int page);

    // Notes about conversions made so far ("page 3, image 5: CMYK converted
    // to RGB"), one a line.
    const std::vector<std::string>& Notes() const { return notes_; }
    int FilesWritten() const { return count_; }

private:
    std::string NextPath(int page, const char* extension);
    void Write(const std::string& path, const std::vector<std::uint8_t>& bytes);

    std::string folder_;
    std::string name_;
    bool withMasks_;
    bool started_ = false;
    int count_ = 0;
    std::set<int> savedObjects_;
    std::vector<std::string> notes_;
};

} // namespace pagora
