// The format settings of an export: the few choices a user makes about the
// files written (quality, grey, black and white, a palette, a compression,
// progressive or interlaced storage), shared by the window and pagora-cli.
//
// Every setting is optional. A TFormatSettings that sets nothing (Empty())
// changes nothing: the buffer and the parameter record are left exactly as
// they are, so the files are the same bytes as without settings.
//
// Use, for each page, after the page has been loaded into the buffer
// (LoadBitmapStream sets BitsPerSample and SamplesPerPixel from the page, so
// parameters set before the load would be overwritten):
//   CheckFormatSettings(settings, format);       // once, before any file is written
//   ConvertForSettings(settings, format, buffer);
//   ApplyFormatSettings(settings, format, io.Params());
//   io.SaveXXX(path);                            // the save operation of `format`
// ConvertForSettings changes the buffer itself; give it a copy when the
// buffer is also shown. ApplyFormatSettings changes the record itself and
// sets only what the settings ask, so a record that lives on from save to
// save (the viewer's) keeps, say, the 1 bit of a mono save for the next
// plain one: apply to a copy of the record. The two calls are independent
// of each other and both check the settings first, raising what
// CheckFormatSettings raises before they change anything.
//
// Formats are named by their usual extension: "bmp", "jpg", "png", "tif",
// "gif", "jp2", "pdf" (lower case, as written). Any other name is refused.
//
// What each setting does, by format (- : refused with a message):
//
//   setting      bmp     jpg        png        tif          gif       jp2       pdf
//   quality      -       quality    -          jpeg only    -         rate      jpeg only
//   tiff compr.  -       -          -          compression  -         -         -
//   pdf compr.   -       -          -          -            -         -         compression
//   gray         8-bit   1 comp.    8-bit      8-bit        256-grey  1 comp.   jpeg only
//                grey    (Y only)   grey       min-is-black table     greyscale (DeviceGray)
//                palette                       (or grey JPEG)
//   mono         1-bit   -          1-bit      1-bit        1-bit     1-bit     1-bit
//                                   grey                    b/w table grey      (G4 unless
//                                                                               chosen)
//   colors N     4/8-bit -          8-bit      4/8-bit      palette   -         -
//                palette            palette    palette      of N
//   progressive  -       SOF2       -          -            -         -         -
//   interlace    -       -          Adam7      -            yes       -         -
//
// Refused combinations, whatever the format:
//   - gray with mono; colors with gray; colors with mono;
//   - a threshold without mono, or with error diffusion; error diffusion
//     without mono;
//   - quality outside 1..100, colors outside 2..256, threshold outside
//     1..255, an unknown compression name.
// Refused for TIFF: quality without jpeg compression; jpeg compression with
// mono or colors; g3 or g4 with gray or colors (they code bilevel images
// only, and imply mono when mono is not given).
// Refused for PDF: quality or gray without jpeg compression (the PDF writer
// stores other images as 24-bit colour or 1 bit); jpeg compression with
// mono; g3 or g4 with gray (they imply mono); rle without mono (the PDF
// writer run-length codes 1-bit images only).
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "imaging/ImageBuffer.h"
#include "imaging/ImageParams.h"

namespace pagora {

// How mono output turns grey levels (luminance 21/71/8, see
// imaging/Luminance.h) into black and white.
enum class TMonoMethod {
    // A pixel whose grey level is below the threshold becomes black, any
    // other white.
    Threshold,
    // Floyd-Steinberg error diffusion: rows from the top, pixels from the
    // left, cut at grey level 128; the error goes 7/16 to the right
    // neighbour and 3/16, 5/16, 1/16 to the three neighbours below (left,
    // under, right), in whole grey levels with the remainder kept in the
    // last share so that no error is lost.
    ErrorDiffusion,
};

// The default threshold of the threshold method.
inline constexpr int DefaultMonoThreshold = 128;

struct TFormatSettings {
    // 1..100, 100 best. JPEG: JpegQuality. JPEG 2000: Jp2Rate =
    // Jp2RateForQuality(Quality). TIFF with jpeg compression:
    // TiffJpegQuality. PDF with jpeg compression: the JpegQuality its JPEG
    // image is made with.
    std::optional<int> Quality = std::nullopt;
    // TIFF compression: "none", "lzw", "packbits", "deflate", "jpeg", "g3"
    // (CCITT Group 3 with two-dimensional coding, T4Options 1) or "g4"
    // (CCITT Group 4); ASCII case does not matter. g3 and g4 make the image
    // bilevel.
    std::optional<std::string> TiffCompression = std::nullopt;
    // 8-bit grey: the buffer becomes pf8g (grey level = luminance 21/71/8),
    // and the format stores grey where it has a grey form.
    bool Gray = false;
    // Black and white: the buffer becomes pf1g. An image of exactly two
    // colours keeps them apart whatever the method: the darker becomes black
    // and the lighter white (ConvertToTwoColors, as the 1-bit writers do).
    // Other images are converted by MonoMethod.
    bool Mono = false;
    TMonoMethod MonoMethod = TMonoMethod::Threshold;
    // Threshold of the threshold method, 1..255; unset means
    // DefaultMonoThreshold. Setting it without mono, or with error
    // diffusion, is refused.
    std::optional<int> Threshold = std::nullopt;
    // 2..256: the buffer becomes pf8p with a palette of at most this many
    // colours made by TColorQuantizer (its table; entries it leaves unused
    // are black), and the format stores a palette image.
    std::optional<int> Colors = std::nullopt;
    // JPEG: progressive coding (JpegProgressive).
    bool Progressive = false;
    // PNG: Adam7 (PngInterlaced). GIF: interlaced rows (GifInterlaced).
    bool Interlace = false;
    // PDF compression: "none", "rle", "lzw", "jpeg", "g3" (CCITT Group 3
    // two-dimensional) or "g4" (CCITT Group 4); ASCII case does not matter.
    // g3 and g4 make the image bilevel.
    std::optional<std::string> PdfCompression = std::nullopt;

    // True when no setting is chosen.
    bool Empty() const;
};

// The JPEG 2000 rate (target size as a fraction of the uncompressed size)
// for a quality of 1..100: 2^((quality - 100) / 10), so 100 gives 1, the
// lossless file the writer makes by default, and every 10 points less halve
// the target: 90 gives 1/2, 80 1/4, 50 1/32, 1 about 1/955. A page that
// codes losslessly below its target stays lossless.
double Jp2RateForQuality(int quality);

// Raises EUtilError naming the contradiction when the settings cannot be
// used together or with the format `formatName`, or when a value is out of
// range; returns when they can.
void CheckFormatSettings(const TFormatSettings& settings, std::string_view formatName);

// Sets the fields of `params` that the settings name for the format and
// leaves every other field as it is:
//   bmp  gray: BitsPerSample 8, SamplesPerPixel 1; mono: 1, 1;
//        colors: BitsPerSample 4 (up to 16 colours) or 8, SamplesPerPixel 1.
//   jpg  quality: JpegQuality; gray: JpegColorSpace 1; progressive:
//        JpegProgressive.
//   png  gray: BitsPerSample 8, SamplesPerPixel 1; mono: 1, 1; colors: 8, 1
//        (the PNG writer stores every palette in 8 bits); interlace:
//        PngInterlaced.
//   tif  tiff compression: TiffCompression (none 0, g3 3, g4 4, lzw 5,
//        jpeg 7, packbits 8, deflate 9), with jpeg also BitsPerSample 8,
//        SamplesPerPixel 3 (the writer drops JPEG for one-sample images);
//        quality: TiffJpegQuality; gray: BitsPerSample 8, SamplesPerPixel 1,
//        or with jpeg TiffJpegColorSpace 1; mono, g3, g4: 1, 1; colors:
//        BitsPerSample 4 (up to 16 colours) or 8, SamplesPerPixel 1.
//   gif  gray: BitsPerSample 8; mono: 1; colors: BitsPerSample = the bits
//        that hold N indexes, at least 2 (the writer's 1-bit form is black
//        and white only); interlace: GifInterlaced.
//   jp2  quality: Jp2Rate; gray: Jp2ColorSpace 0. Mono needs no field: the
//        writer stores a pf1g buffer as one 1-bit component.
//   pdf  pdf compression: PdfCompression (none 0, rle 1, g4 2, g3 3, jpeg 4,
//        lzw 5); quality: JpegQuality; gray: JpegColorSpace 1. Mono needs no
//        field: the writer stores a pf1g buffer as 1 bit, CCITT Group 4
//        unless a compression is chosen.
void ApplyFormatSettings(const TFormatSettings& settings, std::string_view formatName,
                         TImageParams& params);

// Converts the buffer as the settings ask: gray to pf8g; mono (and TIFF or
// PDF g3 and g4) to pf1g; colors to pf8p. Does nothing when they ask none of
// these, or when the buffer is empty. The alpha channel, if any, is kept.
// When memory for the converted image cannot be had the buffer is left as it
// was and EUtilError is raised (EImageError when the buffer's own conversion
// or the two-colour conversion runs short).
void ConvertForSettings(const TFormatSettings& settings, std::string_view formatName,
                        TImageBuffer& buffer);

} // namespace pagora
