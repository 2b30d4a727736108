// The PDF writer: one image buffer as a one-page PDF 1.4 file. The page has
// a fixed paper size in points (PdfPaperWidth x PdfPaperHeight) and the image
// is drawn over the whole page; the file ends with a classic cross-reference
// table and trailer.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <vector>

#include "imaging/ImageBuffer.h"
#include "imaging/ImageIO.h"
#include "imaging/ImageParams.h"
#include "imaging/pdf_objects.h"

namespace pagora {

class TStream;

// Largest paper side in points that the writer accepts (PDF 1.4, appendix C:
// 14 400 units, 200 inches) and the smallest (3 units).
inline constexpr std::int32_t PdfMinPaperSide = 3;
inline constexpr std::int32_t PdfMaxPaperSide = 14400;

// One document being built. The object list owns every indirect object;
// ObjectNumber of each is its 1-based place in the list.
struct TPdfDocument {
    std::vector<std::unique_ptr<TPdfObject>> Objects;
    std::vector<TPdfDictionaryObject*> Pages;
    std::vector<TPdfStreamObject*> Images;
    std::vector<TPdfStreamObject*> Contents;
    TPdfDictionaryObject* Resources = nullptr;
    TPdfDictionaryObject* Catalog = nullptr;

    // Appends `object` to the object list and numbers it; returns it.
    template <class T>
    T* Number(std::unique_ptr<T> object) {
        T* raw = object.get();
        Objects.push_back(std::move(object));
        raw->ObjectNumber = static_cast<std::int32_t>(Objects.size());
        return raw;
    }
};

// The catalog (object 1) and the shared resources dictionary (object 2, kept)
// with ProcSet [/PDF /ImageB ] and an empty XObject dictionary.
std::unique_ptr<TPdfDocument> CreatePdfDocument();

// Adds `buffer` (pf24RGB or pf1g) as a page: the image XObject encoded by
// PdfCompression (0 none, 1 run-length, 2 CCITT Group 4, 3 CCITT Group 3
// two-dimensional, 4 JPEG, 5 LZW; a 1-bit image takes Group 3 for JPEG, and
// values above 5 store the image uncompressed), the content stream drawing it
// over the whole page, and the page dictionary. Sets BitsPerSample and
// SamplesPerPixel in `params` (1 and 1, or 8 and 3) and, for a 1-bit image,
// PdfCompression 4 to 3. The JPEG writer reports progress and may set the
// abort flag; its errors pass through (objects numbered before stay).
void AddPdfImagePage(TPdfDocument& document, const TImageBuffer& buffer, TImageParams& params,
                     const TProgressContext& progress);

// Builds the page tree and the information dictionary (Title, Author,
// Subject, Keywords, Creator, Producer when not empty, then CreationDate in
// local time) and writes the file: header with a binary comment line, the
// objects in order, the cross-reference table and the trailer. Offsets count
// from the stream position where the header starts. A short write sets the
// abort flag of `progress` and nothing more is written after it.
void FinishPdfDocument(std::unique_ptr<TPdfDocument> document, TStream& stream,
                       const TImageParams& params, const TProgressContext& progress);

// Writes `buffer` as a one-page PDF: creates a document, adds the page and
// finishes the document into `stream`; when adding the page raises, the
// document is still written (with the objects made so far) and the error is
// passed on afterwards.
//
// - Throws EImageError before anything is written for an empty buffer, a
//   pixel format other than pf24RGB and pf1g (the save operation converts
//   those), and a PdfPaperWidth or PdfPaperHeight outside 3..14400.
// - An abort flag that is set on entry, or that the JPEG writer set without
//   raising (an abort asked through the progress function), makes the writer
//   return without writing anything.
// - A short write sets the abort flag and leaves a partial file.
void WritePdfImage(TStream& stream, const TImageBuffer& buffer, TImageParams& params,
                   const TProgressContext& progress);

// Run-length coding of RunLengthDecode (PDF 1.4, section 3.3.4) over one
// block: runs of 2 to 128 equal bytes as (257 - length, byte), literals of up
// to 128 bytes as (length - 1, bytes), then the end-of-data byte 128.
std::vector<std::uint8_t> PdfRunLengthEncode(const std::uint8_t* data, std::size_t length);

} // namespace pagora
