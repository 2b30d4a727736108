#include "imaging/png_writer.h"

#include <algorithm>
#include <csetjmp>
#include <cstring>
#include <exception>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <png.h>

#include "imaging/ColorQuantizer.h"
#include "imaging/Luminance.h"
#include "imaging/Rounding.h"
#include "imaging/Stream.h"
#include "imaging/WorkBuffer.h"
#include "imaging/WriterOutput.h"

namespace pagora {

namespace {

constexpr const char* PngErrorText = "Error on creating PNG";

// How one output row is made from the work buffer.
enum class TRowKind {
    Rgb,           // the buffer row itself (blue, green, red; libpng swaps)
    Rgba,          // blue, green, red and the mask byte
    Grey1,         // the pf1g row itself
    Grey8,         // one grey level per pixel
    Grey16,        // one 16-bit grey sample per pixel, most significant byte first
    Palette,       // one table index per pixel
    PaletteMasked, // 0 for a pixel that is not opaque, else its table index + 1
};

// Everything libpng and the row loop need, prepared before the library runs
// so that RunPngWriter holds no object with a destructor.
struct TPngJob {
    png_structp Png = nullptr;
    png_infop Info = nullptr;

    TWriterOutput* Out = nullptr;
    bool* Abort = nullptr;
    std::exception_ptr StreamError; // raised by the stream, passed on later
    const TProgressContext* Progress = nullptr;
    std::exception_ptr ProgressError;

    const TImageBuffer* Work = nullptr;
    const TImageBuffer* Alpha = nullptr; // the mask, when in use
    const TColorQuantizer* Quantizer = nullptr;
    TRowKind Kind = TRowKind::Rgb;
    std::uint8_t* Row = nullptr;
    // Table index standing for palette index 255 of a pf8p buffer written
    // with a mask (the table holds one entry less than the buffer's palette).
    std::uint8_t Index255 = 1;

    png_uint_32 Width = 0;
    png_uint_32 Height = 0;
    int BitDepth = 8;
    int ColorType = PNG_COLOR_TYPE_RGB;
    bool Interlaced = false;
    png_color Plte[256] = {};
    int PlteCount = 0; // 0: no PLTE chunk
    bool Transparent0 = false;
    bool HasBackground = false;
    png_color_16 Background = {};
    bool HasPhys = false;
    png_uint_32 PhysX = 0;
    png_uint_32 PhysY = 0;
    int FilterSet = -1; // -1: libpng's own choice
    int Compression = 5;
    png_textp Texts = nullptr;
    int TextCount = 0;
};

extern "C" void PngWrite(png_structp png, png_bytep data, size_t length) {
    auto* job = static_cast<TPngJob*>(png_get_io_ptr(png));
    // Exceptions never travel through libpng's frames: they are kept and
    // raised again once the library structures are gone.
    try {
        job->Out->Write(data, length); // a short write sets the abort flag there
    } catch (...) {
        if (!job->StreamError)
            job->StreamError = std::current_exception();
        *job->Abort = true;
    }
}

extern "C" void PngFlush(png_structp) {}

extern "C" void PngError(png_structp png, png_const_charp) {
    png_longjmp(png, 1); // back into RunPngWriter; libpng's text is not used
}

extern "C" void PngWarning(png_structp, png_const_charp) {}

void ReportProgress(TPngJob& job, int percent) noexcept {
    try {
        job.Progress->Report(percent);
    } catch (...) {
        job.ProgressError = std::current_exception();
        *job.Abort = true;
    }
}

// The grey level of pixel x of a row, for work buffers the grey test found
// grey (so red = green = blue wherever there is colour).
std::uint8_t GreyLevel8(const TImageBuffer& work, const std::uint8_t* row, png_uint_32 x) {
    switch (work.PixelFormat()) {
    case pf8g:
        return row[x];
    case pf8p:
        return work.Palette()[row[x]].Red;
    case pf16g: {
        std::uint16_t sample;
        std::memcpy(&sample, row + 2 * x, 2);
        return static_cast<std::uint8_t>(sample >> 8);
    }
    default: // pf24RGB
        return row[3 * x + 2];
    }
}

TRGBTriple PixelColour(const TImageBuffer& work, const std::uint8_t* row, png_uint_32 x) {
    if (work.PixelFormat() == pf24RGB)
        return TRGBTriple{row[3 * x], row[3 * x + 1], row[3 * x + 2]};
    const std::uint8_t level = GreyLevel8(work, row, x);
    return TRGBTriple{level, level, level};
}

// The bytes libpng gets for row y.
const std::uint8_t* BuildRow(TPngJob& job, int y) {
    const TImageBuffer& work = *job.Work;
    const std::uint8_t* src = work.ScanLine(y);
    std::uint8_t* out = job.Row;
    const png_uint_32 width = job.Width;
    switch (job.Kind) {
    case TRowKind::Rgb:
    case TRowKind::Grey1:
        return src;
    case TRowKind::Rgba: {
        const std::uint8_t* alpha = job.Alpha->ScanLine(y);
        for (png_uint_32 x = 0; x < width; ++x) {
            std::memcpy(out + 4 * x, src + 3 * x, 3);
            out[4 * x + 3] = alpha[x];
        }
        break;
    }
    case TRowKind::Grey8:
        for (png_uint_32 x = 0; x < width; ++x)
            out[x] = GreyLevel8(work, src, x);
        break;
    case TRowKind::Grey16:
        for (png_uint_32 x = 0; x < width; ++x) {
            std::uint16_t sample;
            if (work.PixelFormat() == pf16g) {
                std::memcpy(&sample, src + 2 * x, 2);
            } else {
                // An 8-bit level widened by repeating it: 255 stays white.
                sample = static_cast<std::uint16_t>(GreyLevel8(work, src, x) * 257u);
            }
            out[2 * x] = static_cast<std::uint8_t>(sample >> 8);
            out[2 * x + 1] = static_cast<std::uint8_t>(sample & 0xFF);
        }
        break;
    case TRowKind::Palette:
        if (work.PixelFormat() == pf8p)
            return src;
        for (png_uint_32 x = 0; x < width; ++x)
            out[x] = TableIndex(*job.Quantizer, PixelColour(work, src, x), 255);
        break;
    case TRowKind::PaletteMasked: {
        const std::uint8_t* alpha = job.Alpha->ScanLine(y);
        for (png_uint_32 x = 0; x < width; ++x) {
            if (alpha[x] < 255)
                out[x] = 0;
            else if (work.PixelFormat() == pf8p)
                out[x] = src[x] < 255 ? static_cast<std::uint8_t>(src[x] + 1) : job.Index255;
            else
                out[x] = static_cast<std::uint8_t>(
                    TableIndex(*job.Quantizer, PixelColour(work, src, x), 254) + 1);
        }
        break;
    }
    }
    return out;
}

// The one function that calls setjmp. A libpng error longjmps back here and
// the function returns false; no object with a destructor lives in this
// frame, and no C++ exception passes through it or through the library.
bool RunPngWriter(TPngJob& job) {
    png_structp png = job.Png;
    png_infop info = job.Info;
    if (setjmp(png_jmpbuf(png)) != 0)
        return false;

    png_set_write_fn(png, &job, PngWrite, PngFlush);
    if (job.PlteCount > 0) {
        png_set_PLTE(png, info, job.Plte, job.PlteCount);
        if (job.Transparent0) {
            const png_byte alpha0 = 0;
            png_set_tRNS(png, info, &alpha0, 1, nullptr);
        }
    }
    png_set_IHDR(png, info, job.Width, job.Height, job.BitDepth, job.ColorType,
                 job.Interlaced ? PNG_INTERLACE_ADAM7 : PNG_INTERLACE_NONE,
                 PNG_COMPRESSION_TYPE_DEFAULT, PNG_FILTER_TYPE_DEFAULT);
    if (job.HasPhys)
        png_set_pHYs(png, info, job.PhysX, job.PhysY, PNG_RESOLUTION_METER);
    if (job.FilterSet >= 0)
        png_set_filter(png, PNG_FILTER_TYPE_BASE, job.FilterSet);
    if (job.HasBackground)
        png_set_bKGD(png, info, &job.Background);
    png_set_compression_level(png, job.Compression);
    png_set_bgr(png);
    if (job.TextCount > 0)
        png_set_text(png, info, job.Texts, job.TextCount);
    png_write_info(png, info);
    const int passes = png_set_interlace_handling(png);

    const std::int64_t total = static_cast<std::int64_t>(job.Height) * passes;
    std::int64_t done = 0;
    bool stop = false;
    for (int pass = 0; pass < passes && !stop; ++pass) {
        for (png_uint_32 y = 0; y < job.Height; ++y) {
            png_write_row(png, BuildRow(job, static_cast<int>(y)));
            ++done;
            if (job.Progress->Progress)
                ReportProgress(job, static_cast<int>(done * 100 / total));
            if (*job.Abort) {
                stop = true;
                break;
            }
        }
    }
    if (!*job.Abort)
        png_write_end(png, info);
    return true;
}

// A keyword libpng would shorten to nothing (only spaces and characters
// outside Latin-1's printable range) makes libpng fail the whole image;
// such entries are left out instead.
bool UsableKeyword(const std::string& key) {
    return std::any_of(key.begin(), key.end(), [](char c) {
        const auto ch = static_cast<unsigned char>(c);
        return (ch > 32 && ch <= 126) || ch >= 161;
    });
}

png_uint_32 DotsPerMetre(std::int32_t dpi) {
    return static_cast<png_uint_32>(RoundHalfEven(static_cast<double>(dpi) * 100.0 / 2.54));
}

} // namespace

TTransparencyMask MakeTransparencyMask(const TImageBuffer& alpha) {
    TTransparencyMask mask;
    mask.Alpha = &alpha;
    mask.FullyOpaque = true;
    for (int y = 0; y < alpha.Height() && mask.FullyOpaque; ++y) {
        const std::uint8_t* row = alpha.ScanLine(y);
        for (int x = 0; x < alpha.Width(); ++x)
            if (row[x] != 255) {
                mask.FullyOpaque = false;
                break;
            }
    }
    return mask;
}

void WritePngImage(TStream& stream, const TImageBuffer& buffer, TImageParams& params,
                   const TTransparencyMask* mask, const TProgressContext& progress) {
    TWriterOutput out(stream, progress);
    bool* abort = &out.AbortFlag();

    if (buffer.IsEmpty() || buffer.Width() < 1 || buffer.Height() < 1)
        throw EImageError(PngErrorText);
    if (params.PngCompression < 0 || params.PngCompression > 9)
        throw EImageError("PNG compression level " + std::to_string(params.PngCompression) +
                          " is outside 0..9");
    const bool maskInUse = mask != nullptr && mask->Alpha != nullptr && !mask->FullyOpaque;
    if (maskInUse &&
        (mask->Alpha->Width() != buffer.Width() || mask->Alpha->Height() != buffer.Height() ||
         mask->Alpha->PixelFormat() != pf8g))
        throw EImageError("The transparency mask does not match the image");
    if (*abort)
        return;

    const int samples = params.SamplesPerPixel;
    if (samples == 1 && params.BitsPerSample != 1 && params.BitsPerSample != 8 &&
        params.BitsPerSample != 16)
        params.BitsPerSample = 8;
    const int bits = params.BitsPerSample;

    // The work buffer. One bit per sample only makes sense for one sample
    // per pixel; with more samples the output is 8-bit RGB(A) whatever the
    // bits per sample, so the work buffer follows the samples per pixel.
    std::unique_ptr<TImageBuffer> owned;
    const TImageBuffer* work = &buffer;
    const TPixelFormat format = buffer.PixelFormat();
    if (samples == 1 && bits == 1)
        owned = BilevelWorkBuffer(buffer, TAlphaChannel::Keep);
    else if (samples != 1 || (format != pf8p && format != pf8g && format != pf16g))
        owned = RgbWorkBuffer(buffer, TAlphaChannel::Keep);
    if (owned)
        work = owned.get();

    auto job = std::make_unique<TPngJob>();
    job->Out = &out;
    job->Abort = abort;
    job->Progress = &progress;
    job->Work = work;
    job->Width = static_cast<png_uint_32>(buffer.Width());
    job->Height = static_cast<png_uint_32>(buffer.Height());
    job->Interlaced = params.PngInterlaced;
    job->Compression = params.PngCompression;

    const TRGBTriple background = params.PngBackground;
    std::unique_ptr<TColorQuantizer> quantizer;
    TRGBTriple table[256] = {}; // entries the quantizer leaves unfilled stay black
    std::size_t rowBytes = 0;

    if (samples == 1 && work->PixelFormat() == pf1g) {
        job->ColorType = PNG_COLOR_TYPE_GRAY;
        job->BitDepth = 1;
        job->Kind = TRowKind::Grey1;
        job->HasBackground = true;
        job->Background.gray = GreyLevel(background.Red, background.Green, background.Blue) >= 128;
    } else if (samples == 1 && maskInUse) {
        // min(2^b, 255) entries; b is 8 or 16 here, so always 255.
        constexpr int n = 255;
        quantizer = std::make_unique<TColorQuantizer>(*work, table + 1, n);
        table[0] = background;
        job->ColorType = PNG_COLOR_TYPE_PALETTE;
        job->BitDepth = 8;
        job->Kind = TRowKind::PaletteMasked;
        job->Alpha = mask->Alpha;
        job->PlteCount = std::min(n + 1, 256);
        job->Transparent0 = true;
        job->HasBackground = true;
        job->Background.index = 0; // the entry that holds the background colour
        if (work->PixelFormat() == pf8p) {
            // Palette index 255 has no entry of its own: it takes the nearest
            // of entries 0..254.
            const TRGBTriple c = work->Palette()[255];
            int best = 0;
            long bestDistance = -1;
            for (int i = 0; i < 255; ++i) {
                const TRGBTriple e = work->Palette()[static_cast<std::size_t>(i)];
                const long dr = e.Red - c.Red, dg = e.Green - c.Green, db = e.Blue - c.Blue;
                const long d = dr * dr + dg * dg + db * db;
                if (bestDistance < 0 || d < bestDistance) {
                    bestDistance = d;
                    best = i;
                }
            }
            job->Index255 = static_cast<std::uint8_t>(best + 1);
        }
        rowBytes = static_cast<std::size_t>(job->Width);
    } else if (samples == 1) {
        quantizer = std::make_unique<TColorQuantizer>(*work, table, 256);
        job->BitDepth = bits;
        if (quantizer->Grey()) {
            job->ColorType = PNG_COLOR_TYPE_GRAY;
            job->Kind = bits == 16 ? TRowKind::Grey16 : TRowKind::Grey8;
            const std::uint8_t level = GreyLevel(background.Red, background.Green, background.Blue);
            job->HasBackground = true;
            job->Background.gray = static_cast<png_uint_16>(bits == 16 ? level * 257u : level);
        } else {
            job->ColorType = PNG_COLOR_TYPE_PALETTE;
            job->Kind = TRowKind::Palette;
            job->PlteCount = 256;
            const std::int32_t index = quantizer->ColorIndex(background);
            if (index >= 0 && index < 256) {
                job->HasBackground = true;
                job->Background.index = static_cast<png_byte>(index);
            }
        }
        rowBytes = static_cast<std::size_t>(job->Width) * (bits == 16 ? 2 : 1);
    } else {
        job->BitDepth = 8;
        job->HasBackground = true;
        job->Background.red = background.Red;
        job->Background.green = background.Green;
        job->Background.blue = background.Blue;
        if (maskInUse) {
            job->ColorType = PNG_COLOR_TYPE_RGB_ALPHA;
            job->Kind = TRowKind::Rgba;
            job->Alpha = mask->Alpha;
            rowBytes = static_cast<std::size_t>(job->Width) * 4;
        } else {
            job->ColorType = PNG_COLOR_TYPE_RGB;
            job->Kind = TRowKind::Rgb;
        }
    }
    job->Quantizer = quantizer.get();
    for (int i = 0; i < job->PlteCount; ++i)
        job->Plte[i] = png_color{table[i].Red, table[i].Green, table[i].Blue};

    std::vector<std::uint8_t> row(rowBytes);
    job->Row = row.data();

    if (params.DpiX >= 0 && params.DpiY >= 0) {
        job->HasPhys = true;
        job->PhysX = DotsPerMetre(params.DpiX);
        job->PhysY = DotsPerMetre(params.DpiY);
    }
    switch (params.PngFilter) {
    case pnNone:
        job->FilterSet = PNG_FILTER_NONE;
        break;
    case pnSub:
        job->FilterSet = PNG_FILTER_SUB;
        break;
    case pnPaeth:
        job->FilterSet = PNG_FILTER_PAETH;
        break;
    default:
        break;
    }

    // Text entries with copies of their strings.
    const std::size_t pairs = std::min(params.PngTextKeys.size(), params.PngTextValues.size());
    std::vector<std::string> keys;
    std::vector<std::string> values;
    keys.reserve(pairs);
    values.reserve(pairs);
    for (std::size_t i = 0; i < pairs; ++i) {
        if (!UsableKeyword(params.PngTextKeys[i]))
            continue;
        keys.push_back(params.PngTextKeys[i]);
        values.push_back(params.PngTextValues[i]);
    }
    std::vector<png_text> texts(keys.size());
    for (std::size_t i = 0; i < keys.size(); ++i) {
        texts[i].compression = PNG_TEXT_COMPRESSION_NONE;
        texts[i].key = keys[i].data();
        texts[i].text = values[i].data();
        texts[i].text_length = values[i].size();
    }
    job->Texts = texts.data();
    job->TextCount = static_cast<int>(texts.size());

    job->Png = png_create_write_struct(PNG_LIBPNG_VER_STRING, nullptr, PngError, PngWarning);
    if (job->Png == nullptr)
        throw EImageError(PngErrorText);
    // PNG allows 2^31 - 1 pixels a side; libpng's default limit of a million
    // guards readers, not what we write.
    png_set_user_limits(job->Png, 0x7fffffff, 0x7fffffff);
    job->Info = png_create_info_struct(job->Png);
    if (job->Info == nullptr) {
        png_destroy_write_struct(&job->Png, nullptr);
        throw EImageError(PngErrorText);
    }

    const bool completed = RunPngWriter(*job);
    png_destroy_write_struct(&job->Png, &job->Info);

    if (job->StreamError)
        std::rethrow_exception(job->StreamError);
    if (!completed)
        throw EImageError(PngErrorText);
    if (job->ProgressError)
        std::rethrow_exception(job->ProgressError);
}

} // namespace pagora
