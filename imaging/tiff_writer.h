// The TIFF writer: one image buffer as one image of a little-endian TIFF 6.0
// stream (header, strips, one image file directory), uncompressed or with
// CCITT, LZW, PackBits, JPEG or deflate strips.
#pragma once

#include <cstdint>
#include <optional>

#include "imaging/ImageBuffer.h"
#include "imaging/ImageIO.h"
#include "imaging/ImageParams.h"
#include "imaging/MultiPageWriter.h"

namespace pagora {

class TStream;

// Writes `buffer` as a TIFF image.
//
// Without `append` the TIFF starts at the stream's current position (offsets
// in it count from there) and the result is 1. With `append` the stream must
// hold a little-endian TIFF at its current position; the image is inserted
// into its chain of images before the image numbered params.TiffImageIndex
// (from 0; at the end when the chain is shorter), its data is added at the
// end of the stream, and the result is the new number of images.
//
// The stored form follows from the buffer and from BitsPerSample,
// SamplesPerPixel, TiffPhotometric and TiffCompression, which are normalised
// in `params` on the way (the changes stay in the caller's record): bilevel,
// grey (1..8 or 16 bits), palette (ColorMap from TColorQuantizer), RGB
// (8 or 16 bits, with an alpha sample when the buffer has a not fully opaque
// alpha channel), CMYK, CIE L*a*b* (8 bits) and YCbCr (JPEG only). Strips
// hold about 512 KiB of buffer rows (one strip for JPEG and deflate).
//
// Progress is reported before each row; the abort flag is read after each
// row. A short write sets the abort flag; after an abort (from a short write
// or from the caller) writing stops after the row and no directory is written:
// without append the stream holds no valid TIFF (result 0), with append the
// images already there stay as they were (result: their number).
//
// Failures:
// - append to a stream that does not start with a little-endian TIFF header
//   ("II", 42): abort flag set, result 0, nothing written;
// - EImageError before anything is written for an empty buffer, the formats
//   pf32f and pfCIELab, a SamplesPerPixel below 1, a BitsPerSample outside
//   1..16 (or, with one sample, other than 1..8 and 16), JPEG compression of a
//   bilevel, pfCMYK or pfRGB48 image, a pf8p image whose indexes do not fit
//   the asked bits, a fill order other than 1 and 2 for CCITT strips, a
//   TiffZipCompression outside 0..2 for deflate strips, a negative TiffXPos or
//   TiffYPos, a negative TiffImageIndex in append mode, and a broken chain of
//   images in append mode;
// - EImageError when an offset would pass 4 GiB, EJpegException from the
//   JPEG writer and EImageError for zlib failures while strips are written
//   (no directory is written then either).
std::int32_t WriteTiffImage(TStream& stream, bool append, const TImageBuffer& buffer,
                            const TProgressContext& progress, TImageParams& params);

// Where the chain of images of a TIFF being written ends, so that the next
// image can be linked there without reading the file: append mode walks every
// directory before each image, which for a file of many pages makes the
// whole file cost the square of its page count.
struct TTiffChainEnd {
    std::int64_t Start = 0;        // stream position where the TIFF starts
    std::int64_t NextOffsetAt = 0; // stream position of the last directory's next-IFD offset
    std::int32_t Images = 0;       // images in the chain; 0 before the first
};

// Writes `buffer` as the next image of a TIFF made image by image.
//
// With chainEnd.Images 0 it starts a new TIFF at the stream's position and
// writes the bytes WriteTiffImage(stream, false, ...) writes. Otherwise it
// adds the image at the end of the stream and links it after the last image,
// writing the bytes that append mode writes with a TiffImageIndex past the
// last image, but reading nothing: `chainEnd` must be the one the previous
// calls filled in, and nothing else may have written to the stream since.
// When the image is written whole, `chainEnd` then describes the new end and
// the result is the number of images; after an abort or an error `chainEnd`
// is left as it was (the images before stay linked and readable), and the
// result is that number unchanged. Parameters, progress, short writes and
// errors are those of WriteTiffImage; TiffImageIndex is not used.
std::int32_t WriteTiffImage(TStream& stream, TTiffChainEnd& chainEnd, const TImageBuffer& buffer,
                            const TProgressContext& progress, TImageParams& params);

// A TIFF of many pages: one image and one image file directory per page, in
// page order (the TIFF writer's append form, continued from the chain's end).
// See MultiPageWriter.h for the contract.
//
// - Each page is written by WriteTiffImage with its own parameters, so pages
//   may differ in size and in stored form (RGB, grey, palette, bilevel with
//   CCITT Group 4, ...). The first page's bytes are those of a one-page TIFF;
//   each later page adds its strips and directory at the end of the file and
//   patches the 4-byte next-IFD offset of the page before.
// - With a page count (1..65535) each page gets the PageNumber tag (TIFF 6.0:
//   page number from 0, then the count): TiffPageNumber and TiffPageCount are
//   set in the caller's record. Without one, the record's values are written
//   as they are (by default no PageNumber tag), so a file of one page is byte
//   for byte the file SaveTIFF writes.
// - After every page the file is a whole TIFF of the pages so far; Finish
//   writes nothing. An aborted or failed page leaves the pages before it
//   linked and readable, but the writer stops all the same.
// - Memory: the writer remembers where the chain of directories ends (three
//   numbers); a page's strips are written as they are coded.
// - Offsets are 32-bit: a file that would pass 4 GiB raises EImageError.
class TTiffMultiPageWriter final : public TMultiPageWriter {
public:
    // Throws EImageError for a page count outside 1..65535.
    explicit TTiffMultiPageWriter(TStream& stream,
                                  std::optional<std::int32_t> pageCount = std::nullopt);

private:
    void WritePage(const TImageBuffer& buffer, TImageParams& params,
                   const TProgressContext& progress, std::int32_t index) override;
    void WriteEnd(const TImageParams& params, const TProgressContext& progress) override;

    TStream& stream_;
    TTiffChainEnd chainEnd_;
};

} // namespace pagora
