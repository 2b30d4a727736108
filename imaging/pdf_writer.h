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
#include "imaging/MultiPageWriter.h"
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
    template <class T> T* Number(std::unique_ptr<T> object) {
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

// How TPdfMultiPageWriter sizes each page.
enum class TPdfPageSizing {
    // PdfPaperWidth x PdfPaperHeight points from the page's parameters, the
    // image stretched over the whole page: the page WritePdfImage makes.
    Paper,
    // The image's own size at the page's resolution: round(Width x 72 / DpiX)
    // x round(Height x 72 / DpiY) points, halves rounded up, the image filling
    // the page (a DpiX or DpiY below 1 counts as 96 dpi, as the TIFF writer
    // takes it). Pages are whole points, as paper sizes are, so the image is
    // drawn at most half a point wider or taller than its resolution says.
    ImageResolution,
};

// The largest number of pages one TPdfMultiPageWriter takes: with 3 objects
// per page and 4 more, the most indirect objects a PDF 1.4 file may hold
// (appendix C: 8 388 607).
inline constexpr std::int32_t PdfMaxPages = (8388607 - 4) / 3;

// A PDF of many pages written page by page, one image per page. See
// MultiPageWriter.h for the contract.
//
// The file is the one the document model above makes of the same pages
// (CreatePdfDocument, AddPdfImagePage per page, FinishPdfDocument), apart
// from the creation date: PDF 1.4, objects numbered 1 catalog, 2 resources
// (naming every image /lm1 ... /lmN), then per page i (from 0) the image
// XObject 3 + 3i, its content stream 4 + 3i and the page 5 + 3i, then the
// page tree 3 + 3N and the information dictionary 4 + 3N; a classic
// cross-reference table and trailer. A document of one page is byte for byte
// the file WritePdfImage writes, creation date apart.
//
// Streaming: the page count N is given up front, so every object's number is
// known before it is made and each object goes to the stream, in number
// order, as soon as it is complete. The first AddPage writes the header, the
// catalog and the resources; each AddPage writes its page's three objects;
// Finish writes the page tree, the information dictionary (from Finish's
// `params`), the cross-reference table and the trailer. A page's encoded
// image lives only during its AddPage. What grows with the page count is
// small: the writer keeps one 8-byte file offset per object for the
// cross-reference table, and the resources (made at the first page) and the
// page tree (made by Finish) hold a name or a reference per page while they
// are written.
//
// Per page, as WritePdfImage: the buffer must be pf24RGB or pf1g (TMultiPageSave
// converts others as SavePDF does), PdfCompression picks the encoding, and
// BitsPerSample, SamplesPerPixel and PdfCompression change in `params` as
// AddPdfImagePage changes them. AddPage throws EImageError before writing
// anything of the page for an empty buffer, another pixel format, and a page
// side outside 3..14400 points (PdfMinPaperSide..PdfMaxPaperSide); the file
// then cannot be finished. A file that would pass 9 999 999 999 bytes, the
// most the 10-digit offsets of the cross-reference table can address, raises
// EImageError.
class TPdfMultiPageWriter final : public TMultiPageWriter {
public:
    // Throws EImageError for a page count outside 1..PdfMaxPages.
    TPdfMultiPageWriter(TStream& stream, std::int32_t pageCount, TPdfPageSizing sizing);

private:
    void WritePage(const TImageBuffer& buffer, TImageParams& params,
                   const TProgressContext& progress, std::int32_t index) override;
    void WriteEnd(const TImageParams& params, const TProgressContext& progress) override;
    // Writes `object` as object `number`, the next in number order, and
    // records where it starts.
    void WriteObject(TStream& out, TPdfObject& object, std::int32_t number);

    TStream& stream_;
    TPdfPageSizing sizing_;
    std::int32_t pageCount_;
    std::int64_t origin_ = 0;             // stream position of the header
    std::vector<std::int64_t> positions_; // where object n starts: positions_[n - 1]
};

// Run-length coding of RunLengthDecode (PDF 1.4, section 3.3.4) over one
// block: runs of 2 to 128 equal bytes as (257 - length, byte), literals of up
// to 128 bytes as (length - 1, bytes), then the end-of-data byte 128.
std::vector<std::uint8_t> PdfRunLengthEncode(const std::uint8_t* data, std::size_t length);

} // namespace pagora
