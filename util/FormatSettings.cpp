/*
 * Checks the format settings of an export against a named format, then either converts an image
 * buffer or fills the writer's parameter record as they ask. Check is the single gate: each public
 * entry runs it first, so a refused setting raises before the buffer or record is touched.
 * Compression names are looked up case-insensitively in per-writer tables whose codes go into the
 * record, while format names must match the lower-case table exactly. WantsBilevel serves both the
 * conversion and the parameter path, so a g3 or g4 compression makes both treat the page as mono.
 */
#include "util/FormatSettings.h"

#include <algorithm>
#include <array>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <utility>
#include <vector>

#include "imaging/ColorQuantizer.h"
#include "util/UtilError.h"

namespace pagora {

namespace {

enum class TFormat { Bmp, Jpeg, Png, Tiff, Gif, Jp2, Pdf };

struct TFormatName {
    std::string_view Name;
    TFormat Format;
    const char* Title; // as messages name it
};

// Format names match exactly, case included, so "JPG" is refused here; Title is used only in
// messages.
constexpr std::array<TFormatName, 7> FormatNames{{
    {"bmp", TFormat::Bmp, "BMP"},
    {"jpg", TFormat::Jpeg, "JPEG"},
    {"png", TFormat::Png, "PNG"},
    {"tif", TFormat::Tiff, "TIFF"},
    {"gif", TFormat::Gif, "GIF"},
    {"jp2", TFormat::Jp2, "JPEG 2000"},
    {"pdf", TFormat::Pdf, "PDF"},
}};

const TFormatName& FindFormat(std::string_view name) {
    for (const TFormatName& f : FormatNames)
        if (f.Name == name)
            return f;
    throw EUtilError("Unknown image format \"" + std::string(name) +
                     "\": use bmp, jpg, png, tif, gif, jp2 or pdf");
}

// A compression name and the code the writer's field takes.
struct TCompressionName {
    // Lower case in both tables, which lets IsNamed compare the canonical name however the user
    // wrote it.
    std::string_view Name;
    std::uint8_t Code;
};

// TiffCompression codes of the TIFF writer.
constexpr std::array<TCompressionName, 7> TiffCompressions{{
    {"none", 0},
    {"lzw", 5},
    {"packbits", 8},
    {"deflate", 9},
    {"jpeg", 7},
    {"g3", 3}, // Group 3, two-dimensional coding
    {"g4", 4},
}};

// PdfCompression codes of the PDF writer.
constexpr std::array<TCompressionName, 6> PdfCompressions{{
    {"none", 0},
    {"rle", 1},
    {"lzw", 5},
    {"jpeg", 4},
    {"g3", 3},
    {"g4", 2},
}};

bool SameName(std::string_view a, std::string_view b) {
    // The four-iterator std::equal also compares lengths, and folding covers ASCII letters only,
    // so "LZW" matches lzw but "lz" does not.
    return std::equal(a.begin(), a.end(), b.begin(), b.end(), [](char x, char y) {
        const auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? char(c - 'A' + 'a') : c; };
        return lower(x) == lower(y);
    });
}

template <std::size_t N>
const TCompressionName* FindCompression(const std::array<TCompressionName, N>& table,
                                        const std::optional<std::string>& name, const char* kind,
                                        const char* names) {
    // Null means no compression was chosen; a set name that matches no entry throws instead.
    if (!name)
        return nullptr;
    for (const TCompressionName& c : table)
        if (SameName(c.Name, *name))
            return &c;
    throw EUtilError(std::string("Unknown ") + kind + " compression \"" + *name + "\": use " +
                     names);
}

const TCompressionName* TiffCompressionOf(const TFormatSettings& s) {
    return FindCompression(TiffCompressions, s.TiffCompression, "TIFF",
                           "none, lzw, packbits, deflate, jpeg, g3 or g4");
}

const TCompressionName* PdfCompressionOf(const TFormatSettings& s) {
    return FindCompression(PdfCompressions, s.PdfCompression, "PDF",
                           "none, rle, lzw, jpeg, g3 or g4");
}

bool IsNamed(const TCompressionName* c, std::string_view name) {
    return c != nullptr && c->Name == name;
}

bool IsFax(const TCompressionName* c) {
    return IsNamed(c, "g3") || IsNamed(c, "g4");
}

[[noreturn]] void Refuse(const std::string& message) {
    throw EUtilError(message);
}

// An unset value passes; bounds are inclusive, so Colors 2 and 256 pass and 257 is refused.
void CheckRange(const std::optional<int>& value, int low, int high, const char* what) {
    if (value && (*value < low || *value > high))
        Refuse(std::string(what) + " " + std::to_string(*value) + " is outside " +
               std::to_string(low) + ".." + std::to_string(high));
}

// The checks of CheckFormatSettings; returns the format.
const TFormatName& Check(const TFormatSettings& s, std::string_view formatName) {
    // The format lookup and both compression lookups may throw, so an unknown name is reported
    // before any conflict between settings; after that the first failing rule, in the order below,
    // decides the message.
    const TFormatName& format = FindFormat(formatName);
    const std::string title = format.Title;
    const TFormat f = format.Format;

    // Values and names, then the settings among themselves.
    CheckRange(s.Quality, 1, 100, "Quality");
    CheckRange(s.Colors, 2, 256, "Colors");
    CheckRange(s.Threshold, 1, 255, "Threshold");
    const TCompressionName* tiff = TiffCompressionOf(s);
    const TCompressionName* pdf = PdfCompressionOf(s);
    if (s.Gray && s.Mono)
        Refuse("Gray and mono cannot be used together: choose grey levels or black and white");
    if (s.Colors && s.Gray)
        Refuse("Colors and gray cannot be used together: gray already stores 256 grey levels");
    if (s.Colors && s.Mono)
        Refuse("Colors and mono cannot be used together: mono already stores black and white");
    if (s.MonoMethod == TMonoMethod::ErrorDiffusion && !s.Mono)
        Refuse("Error diffusion applies only to mono output: add mono");
    if (s.Threshold && !s.Mono)
        Refuse("A threshold applies only to mono output: add mono");
    if (s.Threshold && s.MonoMethod == TMonoMethod::ErrorDiffusion)
        Refuse("A threshold cannot be used with error diffusion, which always cuts at the "
               "middle grey level");

    // Settings that belong to other formats.
    if (tiff != nullptr && f != TFormat::Tiff)
        Refuse("TIFF compression applies only to TIFF output, not to " + title);
    if (pdf != nullptr && f != TFormat::Pdf)
        Refuse("PDF compression applies only to PDF output, not to " + title);
    if (s.Progressive && f != TFormat::Jpeg)
        Refuse("Progressive applies only to JPEG output, not to " + title);
    if (s.Interlace && f != TFormat::Png && f != TFormat::Gif)
        Refuse("Interlace applies only to PNG and GIF output, not to " + title);

    switch (f) {
    case TFormat::Bmp:
    case TFormat::Png:
    case TFormat::Gif:
        if (s.Quality)
            Refuse("Quality does not apply to " + title + ", which is stored without loss");
        break;
    case TFormat::Jpeg:
        if (s.Mono)
            Refuse("Mono cannot be used with JPEG, which stores no black-and-white images: use "
                   "gray, or a format such as PNG or TIFF");
        if (s.Colors)
            Refuse("Colors cannot be used with JPEG, which stores no palette images");
        break;
    case TFormat::Jp2:
        if (s.Colors)
            Refuse("Colors cannot be used with JPEG 2000, which stores no palette images");
        break;
    // g3 and g4 alone are allowed and imply mono later through WantsBilevel; only gray and colors
    // clash with them.
    case TFormat::Tiff: {
        const bool jpeg = IsNamed(tiff, "jpeg");
        if (s.Quality && !jpeg)
            Refuse("Quality applies to TIFF only with jpeg compression");
        if (jpeg && s.Mono)
            Refuse("TIFF jpeg compression cannot store black-and-white images: use mono with "
                   "g3, g4 or another compression");
        if (jpeg && s.Colors)
            Refuse("TIFF jpeg compression cannot store palette images: use colors with lzw, "
                   "packbits, deflate or none");
        if (IsFax(tiff) && s.Gray)
            Refuse("TIFF " + std::string(tiff->Name) +
                   " compression stores black-and-white images only and cannot be used with gray");
        if (IsFax(tiff) && s.Colors)
            Refuse(
                "TIFF " + std::string(tiff->Name) +
                " compression stores black-and-white images only and cannot be used with colors");
        break;
    }
    case TFormat::Pdf: {
        const bool jpeg = IsNamed(pdf, "jpeg");
        if (s.Colors)
            Refuse("Colors cannot be used with PDF, whose images are stored as 24-bit colour or "
                   "1 bit");
        if (jpeg && s.Mono)
            Refuse("PDF jpeg compression cannot store black-and-white images: use mono with g4, "
                   "g3, rle, lzw or none");
        if (IsFax(pdf) && s.Gray)
            Refuse("PDF " + std::string(pdf->Name) +
                   " compression stores black-and-white images only and cannot be used with gray");
        if (s.Gray && !jpeg)
            Refuse("Gray PDF output needs jpeg compression: other PDF images are stored as "
                   "24-bit colour or 1 bit");
        if (s.Quality && !jpeg)
            Refuse("Quality applies to PDF only with jpeg compression");
        if (IsNamed(pdf, "rle") && !s.Mono)
            Refuse("PDF rle compression applies only to black-and-white images: add mono");
        break;
    }
    }
    return format;
}

// Mono asked for, or implied by a CCITT compression.
bool WantsBilevel(const TFormatSettings& s, TFormat f) {
    // After Check, g3 or g4 come here only without gray or colors; they count as mono even when
    // Mono is false.
    return s.Mono || (f == TFormat::Tiff && IsFax(TiffCompressionOf(s))) ||
           (f == TFormat::Pdf && IsFax(PdfCompressionOf(s)));
}

// ---------------------------------------------------------------- conversions

TImageBuffer NewBuffer(int width, int height, TPixelFormat format) {
    // Converting into a new buffer means a failed allocation leaves the caller's buffer as it was.
    TImageBuffer buffer;
    if (!buffer.Allocate(width, height, format))
        throw EUtilError("Not enough memory to convert the image of " + std::to_string(width) +
                         " x " + std::to_string(height) + " pixels");
    return buffer;
}

// Puts `converted` in the place of `buffer`, with the buffer's alpha channel.
void Replace(TImageBuffer& buffer, TImageBuffer converted) {
    // The alpha channel is copied before the move assignment, which would drop it along with the
    // old pixels.
    if (buffer.HasAlphaChannel())
        converted.AlphaChannel().Assign(buffer.AlphaChannel());
    buffer = std::move(converted);
}

void SetBit(std::uint8_t* row, int x) {
    // Bits are packed from the most significant end: x = 10 lands in byte 1 under mask 0x80 >> 2 =
    // 0x20.
    row[x >> 3] = static_cast<std::uint8_t>(row[x >> 3] | (0x80 >> (x & 7)));
}

// Grey levels (luminance 21/71/8) cut at `threshold`: white from it on.
TImageBuffer Threshold(const TImageBuffer& grey, int threshold) {
    // A set bit is white; only pixels at or above the threshold set one, so with 128 a level of
    // 127 ends black and 128 white.
    TImageBuffer out = NewBuffer(grey.Width(), grey.Height(), pf1g);
    for (int y = 0; y < grey.Height(); ++y) {
        const std::uint8_t* in = grey.ScanLine(y);
        std::uint8_t* row = out.ScanLine(y);
        for (int x = 0; x < grey.Width(); ++x)
            if (in[x] >= threshold)
                SetBit(row, x);
    }
    return out;
}

// Floyd-Steinberg error diffusion of the grey levels, cut at 128.
TImageBuffer Diffuse(const TImageBuffer& grey) {
    const int width = grey.Width();
    TImageBuffer out = NewBuffer(width, grey.Height(), pf1g);
    // Errors waiting for this row and the next, one slot either side so that
    // the edges need no test.
    std::vector<int> current(static_cast<std::size_t>(width) + 2, 0);
    std::vector<int> next(current.size(), 0);
    for (int y = 0; y < grey.Height(); ++y) {
        const std::uint8_t* in = grey.ScanLine(y);
        std::uint8_t* row = out.ScanLine(y);
        // next is cleared before each row because after the swap it holds the errors already spent
        // on the row above.
        std::fill(next.begin(), next.end(), 0);
        for (int x = 0; x < width; ++x) {
            const auto at = static_cast<std::size_t>(x) + 1;
            // The sum is not clamped: carried errors can take it below 0 or above 255, and it is
            // compared and diffused as it stands.
            const int value = in[x] + current[at];
            int error = value;
            if (value >= 128) {
                SetBit(row, x);
                error = value - 255;
            }
            // Division truncates toward zero and the fourth share takes the rest: error 100 gives
            // 43, 18, 31 and 8; error -55 gives -24, -10, -17 and -4.
            const int right = error * 7 / 16;
            const int belowLeft = error * 3 / 16;
            const int below = error * 5 / 16;
            // At the right edge current[width + 1], and at the left edge next[0], are padding
            // slots that are written but never read.
            current[at + 1] += right;
            next[at - 1] += belowLeft;
            next[at] += below;
            next[at + 1] += error - right - belowLeft - below;
        }
        std::swap(current, next);
    }
    return out;
}

void ToBilevel(const TFormatSettings& s, TImageBuffer& buffer) {
    // A pf1g buffer is kept as it is, whatever the method or threshold.
    if (buffer.PixelFormat() == pf1g)
        return;
    // A two-colour image takes this path first; a null result sends the image to the grey
    // conversion below.
    if (std::unique_ptr<TImageBuffer> two = ConvertToTwoColors(buffer)) {
        Replace(buffer, std::move(*two));
        return;
    }
    // The grey copy drops its alpha; Replace then puts the original alpha on the result.
    TImageBuffer grey(buffer);
    grey.RemoveAlphaChannel();
    grey.SetPixelFormat(pf8g);
    Replace(buffer, s.MonoMethod == TMonoMethod::ErrorDiffusion
                        ? Diffuse(grey)
                        : Threshold(grey, s.Threshold.value_or(DefaultMonoThreshold)));
}

void ToPalette(int colours, TImageBuffer& buffer) {
    std::optional<TImageBuffer> rgb;
    const TImageBuffer* source = &buffer;
    // Other formats are converted on a copy, so the buffer keeps its pixels until Replace and the
    // quantizer always reads three bytes per pixel.
    if (buffer.PixelFormat() != pf24RGB) {
        rgb.emplace(buffer);
        rgb->RemoveAlphaChannel();
        rgb->SetPixelFormat(pf24RGB);
        source = &*rgb;
    }
    TImageBuffer::TPalette table{}; // entries the quantizer leaves unused stay black
    const TColorQuantizer quantizer(*source, table.data(), colours);
    TImageBuffer out = NewBuffer(source->Width(), source->Height(), pf8p);
    out.Palette() = table;
    for (int y = 0; y < source->Height(); ++y) {
        const std::uint8_t* in = source->ScanLine(y);
        std::uint8_t* row = out.ScanLine(y);
        // A page is mostly runs of one colour: each run is looked up once.
        TRGBTriple last{};
        std::uint8_t lastIndex = 0;
        for (int x = 0; x < source->Width(); ++x, in += 3) {
            const TRGBTriple c{in[0], in[1], in[2]};
            if (x == 0 || c != last) {
                last = c;
                // The clamp keeps every index within the colours asked for; x == 0 forces a lookup
                // at the start of each row.
                lastIndex = static_cast<std::uint8_t>(
                    std::clamp(quantizer.ColorIndex(c), std::int32_t{0}, colours - 1));
            }
            row[x] = lastIndex;
        }
    }
    Replace(buffer, std::move(out));
}

// The bits that hold `colours` indexes.
int IndexBits(int colours) {
    // The smallest bit count from 1 whose 2^bits reaches colours: 2 gives 1, 3 gives 2, 16 gives
    // 4, 17 gives 5, 256 gives 8.
    int bits = 1;
    while ((1 << bits) < colours)
        ++bits;
    return bits;
}

} // namespace

bool TFormatSettings::Empty() const {
    // MonoMethod counts as chosen only when it differs from its default, Threshold.
    return !Quality && !TiffCompression && !Gray && !Mono && MonoMethod == TMonoMethod::Threshold &&
           !Threshold && !Colors && !Progressive && !Interlace && !PdfCompression;
}

double Jp2RateForQuality(int quality) {
    // Out-of-range qualities are clamped, so 0 acts as 1 and 150 as 100; 90 gives 2^-1 = 0.5.
    return std::exp2((std::clamp(quality, 1, 100) - 100) / 10.0);
}

void CheckFormatSettings(const TFormatSettings& settings, std::string_view formatName) {
    Check(settings, formatName);
}

void ApplyFormatSettings(const TFormatSettings& settings, std::string_view formatName,
                         TImageParams& params) {
    // Check runs before the Empty test, so a refused setting throws even when the record would
    // stay the same.
    const TFormat f = Check(settings, formatName).Format;
    if (settings.Empty())
        return;
    const TFormatSettings& s = settings;
    const auto onePerPixel = [&](int bits) {
        params.BitsPerSample = bits;
        params.SamplesPerPixel = 1;
    };
    // Colors 16 gives 4 bits and 17 gives 8; only the BMP and TIFF cases use this value.
    const int paletteBits = s.Colors && *s.Colors <= 16 ? 4 : 8;

    switch (f) {
    case TFormat::Bmp:
        if (s.Gray)
            onePerPixel(8);
        if (s.Mono)
            onePerPixel(1);
        if (s.Colors)
            onePerPixel(paletteBits);
        break;
    case TFormat::Jpeg:
        if (s.Quality)
            params.JpegQuality = *s.Quality;
        if (s.Gray)
            params.JpegColorSpace = 1;
        if (s.Progressive)
            params.JpegProgressive = true;
        break;
    case TFormat::Png:
        if (s.Gray)
            onePerPixel(8);
        if (s.Mono)
            onePerPixel(1);
        if (s.Colors)
            onePerPixel(8);
        if (s.Interlace)
            params.PngInterlaced = true;
        break;
    case TFormat::Tiff: {
        const TCompressionName* compression = TiffCompressionOf(s);
        const bool jpeg = IsNamed(compression, "jpeg");
        if (compression != nullptr)
            params.TiffCompression = compression->Code;
        // Check refuses jpeg with mono or colors, and with gray only the colour space changes, so
        // these 8 bits and 3 samples stay.
        if (jpeg) {
            params.BitsPerSample = 8;
            params.SamplesPerPixel = 3;
        }
        if (s.Quality)
            params.TiffJpegQuality = *s.Quality;
        if (s.Gray) {
            if (jpeg)
                params.TiffJpegColorSpace = 1;
            else
                onePerPixel(8);
        }
        // Coming after gray, this also gives g3 or g4 without Mono 1 bit per pixel; Check keeps
        // gray, bilevel and colors from meeting here.
        if (WantsBilevel(s, f))
            onePerPixel(1);
        if (s.Colors)
            onePerPixel(paletteBits);
        break;
    }
    case TFormat::Gif:
        if (s.Gray)
            params.BitsPerSample = 8;
        if (s.Mono)
            params.BitsPerSample = 1;
        // Colors 5 gives 3 bits, while 2 colours give IndexBits 1, raised to 2.
        if (s.Colors)
            params.BitsPerSample = std::max(2, IndexBits(*s.Colors));
        if (s.Interlace)
            params.GifInterlaced = true;
        break;
    case TFormat::Jp2:
        if (s.Quality)
            params.Jp2Rate = Jp2RateForQuality(*s.Quality);
        if (s.Gray)
            params.Jp2ColorSpace = 0;
        break;
    case TFormat::Pdf:
        if (const TCompressionName* compression = PdfCompressionOf(s))
            params.PdfCompression = compression->Code;
        if (s.Quality)
            params.JpegQuality = *s.Quality;
        if (s.Gray)
            params.JpegColorSpace = 1;
        break;
    }
}

void ConvertForSettings(const TFormatSettings& settings, std::string_view formatName,
                        TImageBuffer& buffer) {
    const TFormat f = Check(settings, formatName).Format;
    // Settings are checked even for an empty buffer, so a refused setting raises in every case.
    if (settings.Empty() || buffer.IsEmpty())
        return;
    // Check makes gray, bilevel and colors exclusive, so at most one conversion runs; gray is the
    // buffer's own in-place conversion.
    if (settings.Gray)
        buffer.SetPixelFormat(pf8g);
    else if (WantsBilevel(settings, f))
        ToBilevel(settings, buffer);
    else if (settings.Colors)
        ToPalette(*settings.Colors, buffer);
}

} // namespace pagora
