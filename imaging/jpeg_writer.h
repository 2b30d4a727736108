// The JPEG writer: one image buffer as a baseline or progressive JFIF/Adobe
// JPEG stream, encoded by libjpeg (libjpeg-turbo, library version 62).
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

#include "imaging/ImageBuffer.h"
#include "imaging/ImageError.h"
#include "imaging/ImageIO.h"
#include "imaging/ImageParams.h"

namespace pagora {

class TStream;

// A fatal libjpeg error, with the library's message for it (argument
// placeholders shown as "?"), for example "Bogus marker length".
class EJpegException : public EImageError {
public:
    explicit EJpegException(const std::string& message) : EImageError(message) {}
};

// How the four bytes of a CMYK pixel are stored.
enum class TJpegCmykForm {
    // 255 = no ink, the inverted form of Adobe's CMYK JPEG files (JpegColorSpace 3, 4).
    Adobe,
    // 255 = full ink, the form TIFF stores CMYK in (PhotometricInterpretation 5).
    Ink,
};

// The BGR-to-CMYK conversion: `width` pixels of blue, green, red bytes become
// four bytes each in the Adobe form (255 = no ink). With m = max(R, G, B)
// (1 when it is 0): R * 255 / m, G * 255 / m, B * 255 / m, m. White gives
// 255, 255, 255, 255 and black 0, 0, 0, 1.
void ConvertBgrToCmyk(const std::uint8_t* bgr, std::uint8_t* cmyk, std::size_t width);

// Puts raw JPEG markers in the order they are written: by marker code; APP2
// "ICC_PROFILE" chunks by chunk number (before other APP2 entries); an APP1
// "Exif" entry moved to the front of the APP1 group. APP14 entries are kept
// here but never written.
TJpegMarkerList OrderJpegMarkers(const TJpegMarkerList& markers);

// Encodes `buffer` as a JPEG stream at the stream's current position.
//
// Any pixel format that converts to pf24RGB is taken (through a temporary
// copy; the buffer itself is not changed). Settings come from the Jpeg*
// fields of `params` and the density from DpiX and DpiY (low 16 bits, 96 for
// 0). Progress is reported per row through `progress` (a percentage when it
// changes, the first row always), and its abort flag is read after each row.
//
// - An empty buffer sets the abort flag and writes nothing; so does an abort
//   flag that is already set.
// - A short write sets the abort flag; the writer stops after the row and the
//   stream is left without EOI. An abort asked through the progress function
//   ends the same way. Neither raises.
// - A libjpeg error sets the abort flag and raises EJpegException; the library
//   objects are freed first.
// - Throws EImageError before anything is written for a pixel format that has
//   no 24-bit conversion, a JpegSmoothing outside 0..100, or a marker entry
//   whose code is not APP0..APP15 or COM.
void WriteJpegImage(TStream& stream, const TImageBuffer& buffer, const TImageParams& params,
                    const TProgressContext& progress);

// The same, with the CMYK byte form chosen by the caller (the TIFF writer
// stores ink amounts).
void WriteJpegImage(TStream& stream, const TImageBuffer& buffer, const TImageParams& params,
                    const TProgressContext& progress, TJpegCmykForm cmykForm);

} // namespace pagora
