/*
 * Lists and saves the images stored in PDF pages through the fpdf engine. ListStoredImages and
 * SavePage both load a page with TLoadedPage and read its rows with PageRows, so a row's position
 * is the index later passed to the engine's pixel and data calls. StoredImageTableRow formats one
 * row with the small name, size and ratio helpers. For each row, TStoredImageSaver::SavePage first
 * skips object numbers already in savedObjects_, then picks one path: mask as alpha, colour key as
 * alpha, a byte copy of JPEG or JPEG 2000 data, or decoded pixels saved as PNG or 1-bit TIFF.
 * count_ numbers files across all pages through NextPath, and started_ makes BeforeFirstFile run
 * before the first file.
 */
#include "util/StoredImages.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <utility>

#include "imaging/ImageBuffer.h"
#include "imaging/ImageIO.h"
#include "imaging/Stream.h"
#include "util/UtilError.h"

namespace pagora {
namespace {

// A page loaded for the length of a scope.
class TLoadedPage {
public:
    // The engine counts pages from 0, hence page - 1; a constructor that throws runs no
    // destructor, so a null handle is never closed.
    TLoadedPage(const TPdfState& state, int page)
        : handle_(FPDF_LoadPage(state.PdfDocument, page - 1)) {
        if (handle_ == 0)
            throw EUtilError("page " + std::to_string(page) + " cannot be read");
    }
    // The page is closed on every exit from the scope, including when a row's decoding throws.
    ~TLoadedPage() { FPDF_ClosePage(handle_); }
    // Copying is deleted so that only one object closes each handle.
    TLoadedPage(const TLoadedPage&) = delete;
    TLoadedPage& operator=(const TLoadedPage&) = delete;
    FPDF_PAGE Handle() const { return handle_; }

private:
    FPDF_PAGE handle_;
};

// The vector is sized from the engine's count and each entry is filled by its index, so the rows
// keep the engine's order.
std::vector<FPDF_IMAGEINFO> PageRows(FPDF_PAGE page) {
    std::vector<FPDF_IMAGEINFO> rows(static_cast<std::size_t>(FPDFPage_CountStoredImages(page)));
    for (std::size_t i = 0; i < rows.size(); ++i)
        FPDFPage_GetStoredImageInfo(page, static_cast<int>(i), &rows[i]);
    return rows;
}

// The inline test comes before the kind, so an inline stencil reads "inline".
const char* KindName(const FPDF_IMAGEINFO& info) {
    if (info.inline_image)
        return "inline";
    switch (info.kind) {
    case FPDF_IMAGE_STENCIL:
        return "stencil";
    case FPDF_IMAGE_MASK:
        return "mask";
    case FPDF_IMAGE_SMASK:
        return "smask";
    default:
        return "image";
    }
}

// The engine's colour-space number indexes the table directly; a value outside 0..8 gives "?".
const char* ColorName(int space) {
    static const char* const names[] = {"-",   "gray",  "rgb", "cmyk", "lab",
                                        "icc", "index", "sep", "devn"};
    return space >= 0 && space < 9 ? names[space] : "?";
}

const char* EncodingName(int encoding) {
    static const char* const names[] = {"image", "jpeg", "jpx", "ccitt", "jbig2"};
    return encoding >= 0 && encoding < 5 ? names[encoding] : "?";
}

// printf's %f is bound to the C locale the program never changes; integers
// and these fixed formats have no locale-dependent parts besides the point.
std::string Format(const char* format, double value) {
    char text[32];
    std::snprintf(text, sizeof text, format, value);
    return text;
}

// "4267B", "38.4K", "177K", "1.2M": three digits at most, as pdfimages writes.
std::string SizeText(std::int64_t bytes) {
    if (bytes < 10240)
        return std::to_string(bytes) + "B";
    double value = static_cast<double>(bytes) / 1024;
    const char* unit = "K";
    if (value >= 10240) {
        value /= 1024;
        unit = "M";
    }
    return Format(value < 100 ? "%.1f" : "%.0f", value) + unit;
}

// Components and bpc count as at least 1: 100 x 100 RGB at 8 bpc is 30000 bytes, so 3000 stored
// gives "10%" and 2000 gives "6.7%"; a zero width gives "-".
std::string RatioText(const FPDF_IMAGEINFO& info) {
    const double samples = static_cast<double>(info.width) * info.height *
                           std::max(info.components, 1) * std::max(info.bpc, 1) / 8.0;
    if (samples <= 0)
        return "-";
    const double percent = 100.0 * static_cast<double>(info.stored_size) / samples;
    return Format(percent < 10 ? "%.1f%%" : "%.0f%%", percent);
}

// Nearest-sample scaling of one channel of `w` x `h` to `tw` x `th`.
std::vector<std::uint8_t> ScaleChannel(const std::vector<std::uint8_t>& channel, int w, int h,
                                       int tw, int th) {
    if (w == tw && h == th)
        return channel;
    std::vector<std::uint8_t> out(static_cast<std::size_t>(tw) * static_cast<std::size_t>(th));
    for (int y = 0; y < th; ++y) {
        // y * h is taken in 64 bits to avoid int overflow; because y < th, sy stays below h, e.g.
        // h 100 to th 300 maps y 299 to row 99.
        const int sy = static_cast<int>(static_cast<std::int64_t>(y) * h / th);
        for (int x = 0; x < tw; ++x) {
            const int sx = static_cast<int>(static_cast<std::int64_t>(x) * w / tw);
            out[static_cast<std::size_t>(y) * tw + x] =
                channel[static_cast<std::size_t>(sy) * w + sx];
        }
    }
    return out;
}

// Opacity from a decoded mask: a soft mask's grey levels as they are, a
// 1-bit soft mask 0 or 255; a /Mask (stencil) image opaque where it is 0,
// its painted part.
std::vector<std::uint8_t> AlphaOf(const FPDF_IMAGEPIXELS& mask, bool stencil) {
    // The output packs rows at w bytes each, while the source is read with the engine's stride.
    const std::size_t w = static_cast<std::size_t>(mask.width);
    std::vector<std::uint8_t> alpha(w * static_cast<std::size_t>(mask.height));
    for (int y = 0; y < mask.height; ++y) {
        const std::uint8_t* row = mask.data + static_cast<std::size_t>(y) * mask.stride;
        std::uint8_t* out = alpha.data() + static_cast<std::size_t>(y) * w;
        for (std::size_t x = 0; x < w; ++x) {
            std::uint8_t value = 0;
            switch (mask.format) {
            case FPDF_PIXELS_BILEVEL: {
                // Bits are read most significant first: x 10 is bit 5 of byte 1.
                const bool one = (row[x >> 3] >> (7 - (x & 7))) & 1;
                // For a soft mask a 1 bit is opaque; for a stencil a 0 bit is, so the two cases
                // are inverted by comparing with stencil.
                value = (one != stencil) ? 255 : 0;
                break;
            }
            case FPDF_PIXELS_GRAY:
                value = row[x];
                break;
            case FPDF_PIXELS_RGB: // a soft mask in colour: its luminance
                value = static_cast<std::uint8_t>(
                    (row[3 * x] * 21 + row[3 * x + 1] * 71 + row[3 * x + 2] * 8 + 50) / 100);
                break;
            default:
                // Formats not handled above count as fully opaque.
                value = 255;
                break;
            }
            out[x] = value;
        }
    }
    return alpha;
}

// The decoded pixels as an image buffer of their own format: pf1g, pf8g,
// pf8p or pf24RGB. Raises EUtilError when the buffer cannot be had.
void FillBuffer(const FPDF_IMAGEPIXELS& pixels, TImageBuffer& buffer) {
    // Any engine format besides the three named ones becomes 24-bit, which the default copy branch
    // fills three bytes a pixel.
    const TPixelFormat format = pixels.format == FPDF_PIXELS_BILEVEL   ? pf1g
                                : pixels.format == FPDF_PIXELS_GRAY    ? pf8g
                                : pixels.format == FPDF_PIXELS_INDEXED ? pf8p
                                                                       : pf24RGB;
    if (!buffer.Allocate(pixels.width, pixels.height, format))
        throw EUtilError("not enough memory for an image of " + std::to_string(pixels.width) +
                         " x " + std::to_string(pixels.height) + " pixels");
    const std::size_t w = static_cast<std::size_t>(pixels.width);
    for (int y = 0; y < pixels.height; ++y) {
        const std::uint8_t* src = pixels.data + static_cast<std::size_t>(y) * pixels.stride;
        std::uint8_t* dst = buffer.ScanLine(y);
        switch (pixels.format) {
        case FPDF_PIXELS_BILEVEL:
            // 1-bit rows are copied as whole bytes: a width of 10 copies 2 bytes.
            std::memcpy(dst, src, (w + 7) / 8);
            break;
        case FPDF_PIXELS_GRAY:
        case FPDF_PIXELS_INDEXED:
            std::memcpy(dst, src, w);
            break;
        default:
            for (std::size_t x = 0; x < w; ++x) {
                // Each pixel's three bytes are stored in reverse order; the palette entries below
                // are reversed the same way.
                dst[3 * x] = src[3 * x + 2];
                dst[3 * x + 1] = src[3 * x + 1];
                dst[3 * x + 2] = src[3 * x];
            }
            break;
        }
    }
    if (pixels.format == FPDF_PIXELS_INDEXED) {
        // Entries beyond either the engine's palette size or the buffer's capacity are not copied.
        for (int i = 0; i < pixels.palette_size && i < TImageBuffer::PaletteSize; ++i) {
            const std::uint8_t* rgb = pixels.palette + 3 * i;
            buffer.SetPaletteEntry(i, TRGBTriple{rgb[2], rgb[1], rgb[0]});
        }
    }
}

int RoundedPpi(double ppi) {
    // Values below 1 or at least 1e6 give 0, which the table prints and the saver treats as no
    // resolution; 299.6 gives 300.
    return ppi >= 1 && ppi < 1e6 ? static_cast<int>(std::lround(ppi)) : 0;
}

} // namespace

// A page that fails to load throws, and the rows already gathered are dropped with the list.
std::vector<TStoredImage> ListStoredImages(const TPdfState& state, const std::vector<int>& pages) {
    std::vector<TStoredImage> list;
    for (const int page : pages) {
        TLoadedPage loaded(state, page);
        for (const FPDF_IMAGEINFO& info : PageRows(loaded.Handle()))
            list.push_back({page, info});
    }
    return list;
}

std::string StoredImageTableHeader() {
    // The header's column widths follow the field widths of StoredImageTableRow's format.
    return "page   num  type    width height color comp bpc  enc   interp  object ID x-ppi y-ppi "
           "size ratio from\n"
           "------------------------------------------------------------------------------------"
           "------------------\n";
}

std::string StoredImageTableRow(const TStoredImage& image, int number) {
    const FPDF_IMAGEINFO& info = image.Info;
    char text[256];
    // A mask row shows the number of the image it masks, with generation 0.
    const int object = info.kind == FPDF_IMAGE_MASK || info.kind == FPDF_IMAGE_SMASK
                           ? info.image_object
                           : info.object_number;
    char objectText[32];
    // Both branches give 10 characters ("%7d %2d" is 7 + 1 + 2), so the following columns line up.
    if (info.inline_image)
        std::snprintf(objectText, sizeof objectText, "%10s", "[inline]");
    else
        std::snprintf(
            objectText, sizeof objectText, "%7d %2d", object,
            info.kind == FPDF_IMAGE_MASK || info.kind == FPDF_IMAGE_SMASK ? 0 : info.generation);
    // snprintf cuts a row that exceeds 255 characters instead of overrunning the buffer.
    std::snprintf(
        text, sizeof text, "%4d %5d %-7s %5d %5d  %-5s %4d %3d  %-5s %-3s %s %5d %5d %5s %5s %s\n",
        image.Page, number, KindName(info), info.width, info.height, ColorName(info.color_space),
        info.components, info.bpc, EncodingName(info.encoding), info.interpolate ? "yes" : "no",
        objectText, RoundedPpi(info.x_ppi), RoundedPpi(info.y_ppi),
        SizeText(info.stored_size).c_str(), RatioText(info).c_str(),
        info.annotation ? "annot" : "page");
    return text;
}

TStoredImageSaver::TStoredImageSaver(std::string folder, std::string name, bool withMasks)
    : folder_(std::move(folder)), name_(std::move(name)), withMasks_(withMasks) {}

// count_ + 1 is the number the file will carry once written: folder "/o/", name "doc", page 3 and
// count_ 4 give "/o/doc_3_5.jpg".
std::string TStoredImageSaver::NextPath(int page, const char* extension) {
    return folder_ + name_ + "_" + std::to_string(page) + "_" + std::to_string(count_ + 1) +
           extension;
}

// started_ is set only after BeforeFirstFile returns, so a throwing callback is called again for
// the next file.
void TStoredImageSaver::Write(const std::string& path, const std::vector<std::uint8_t>& bytes) {
    if (!started_) {
        if (BeforeFirstFile)
            BeforeFirstFile();
        started_ = true;
    }
    // count_ rises only after the bytes are written, so a failed write leaves its number to the
    // next file.
    WriteFileBytes(path, bytes);
    ++count_;
}

std::vector<std::string> TStoredImageSaver::SavePage(const TPdfState& state, int page) {
    TLoadedPage loaded(state, page);
    const FPDF_PAGE handle = loaded.Handle();
    const std::vector<FPDF_IMAGEINFO> rows = PageRows(handle);
    std::vector<std::string> written;
    const std::string pageText = "page " + std::to_string(page) + ": ";

    // Messages count images from 1, while the engine's index counts from 0.
    auto decode = [&](int index, FPDF_IMAGEPIXELS& pixels) {
        if (!FPDFPage_GetStoredImagePixels(handle, index, &pixels))
            throw EUtilError(pageText + "image " + std::to_string(index + 1) + ": " +
                             FPDF_GetLastErrorText());
    };
    auto note = [&](const std::string& path, const FPDF_IMAGEPIXELS& pixels) {
        // Notes name only the file, not its folder.
        const std::size_t slash = path.find_last_of('/');
        const std::string file = path.substr(slash == std::string::npos ? 0 : slash + 1);
        if (pixels.converted)
            notes_.push_back(file + ": colours converted to RGB from the image's colour space");
        if (pixels.reduced)
            notes_.push_back(file + ": 16-bit samples cut to 8 bits");
    };
    // Saves decoded pixels (and an alpha channel) as PNG or, for 1 bit, TIFF G4.
    auto save = [&](const FPDF_IMAGEPIXELS& pixels, const std::vector<std::uint8_t>* alpha,
                    const FPDF_IMAGEINFO& info) {
        TImageBuffer buffer;
        FillBuffer(pixels, buffer);
        // Only a 1-bit image without alpha becomes a TIFF; with alpha, a bilevel image goes
        // through RGB to PNG.
        const bool tiff = pixels.format == FPDF_PIXELS_BILEVEL && !alpha;
        if (alpha) {
            if (buffer.PixelFormat() != pf24RGB)
                buffer.SetPixelFormat(pf24RGB); // PNG keeps a full alpha channel with RGB only
            TImageBuffer& channel = buffer.AlphaChannel();
            // Each alpha row is pixels.width bytes, which both ScaleChannel's output and the
            // colour key's buffer provide.
            for (int y = 0; y < pixels.height; ++y)
                std::memcpy(channel.ScanLine(y),
                            alpha->data() + static_cast<std::size_t>(y) * pixels.width,
                            static_cast<std::size_t>(pixels.width));
        }
        TImageIO io(&buffer);
        TImageParams& params = io.Params();
        // Resolution is set only when both axes have a usable value.
        if (const int x = RoundedPpi(info.x_ppi), y = RoundedPpi(info.y_ppi); x > 0 && y > 0) {
            params.DpiX = x;
            params.DpiY = y;
            params.DpiXReal = x;
            params.DpiYReal = y;
        }
        const std::string path = NextPath(page, tiff ? ".tif" : ".png");
        // The image library writes the file itself instead of Write, so the first-file callback is
        // repeated here.
        if (!started_) {
            if (BeforeFirstFile)
                BeforeFirstFile();
            started_ = true;
        }
        if (tiff) {
            params.BitsPerSample = 1;
            params.SamplesPerPixel = 1;
            params.TiffCompression = 4; // CCITT T.6 (G4)
            io.SaveTIFF(path);
        } else {
            params.BitsPerSample = 8;
            params.SamplesPerPixel = buffer.PixelFormat() == pf24RGB ? 3 : 1;
            io.SavePNG(path);
        }
        // The count rises only after SaveTIFF or SavePNG returns, as in Write.
        ++count_;
        note(path, pixels);
        written.push_back(path);
    };

    for (std::size_t i = 0; i < rows.size(); ++i) {
        const FPDF_IMAGEINFO& info = rows[i];
        const int index = static_cast<int>(i);
        const bool isMask = info.kind == FPDF_IMAGE_MASK || info.kind == FPDF_IMAGE_SMASK;
        // With masks as alpha, a mask row belongs to the image before it.
        if (isMask && withMasks_)
            continue;
        // insert fails for an object number saved on any earlier page of this run; inline rows
        // never enter the set.
        if (!info.inline_image && !savedObjects_.insert(info.object_number).second)
            continue;
        // A mask counts only as the very next row, and never when the row is itself a mask.
        const bool hasMask =
            !isMask && i + 1 < rows.size() &&
            (rows[i + 1].kind == FPDF_IMAGE_MASK || rows[i + 1].kind == FPDF_IMAGE_SMASK);
        if (withMasks_ && hasMask) {
            FPDF_IMAGEPIXELS mask;
            // The alpha and the mask's size are taken before the image is decoded.
            decode(index + 1, mask);
            std::vector<std::uint8_t> alpha = AlphaOf(mask, rows[i + 1].kind == FPDF_IMAGE_MASK);
            const int maskWidth = mask.width, maskHeight = mask.height;
            FPDF_IMAGEPIXELS pixels;
            decode(index, pixels); // the mask's pixels are gone from here on
            // A 50 x 50 mask on a 100 x 100 image repeats each mask sample in a 2 x 2 block.
            alpha = ScaleChannel(alpha, maskWidth, maskHeight, pixels.width, pixels.height);
            save(pixels, &alpha, info);
            continue;
        }
        if (withMasks_ && info.color_key) {
            // The colour key's unpainted pixels become transparent.
            FPDF_IMAGEPIXELS pixels;
            decode(index, pixels);
            // Without key_alpha the row falls through to the JPEG copy or a plain decode and is
            // saved opaque.
            if (pixels.key_alpha != nullptr) {
                const std::vector<std::uint8_t> alpha(
                    pixels.key_alpha,
                    pixels.key_alpha + static_cast<std::size_t>(pixels.width) *
                                           static_cast<std::size_t>(pixels.height));
                save(pixels, &alpha, info);
                continue;
            }
        }
        if (info.encoding == FPDF_IMAGEENC_JPEG || info.encoding == FPDF_IMAGEENC_JPX) {
            // The first call with no buffer asks for the size; the second must return the same
            // count.
            const unsigned long size = FPDFPage_GetStoredImageData(handle, index, nullptr, 0);
            if (size == 0)
                throw EUtilError(pageText + "image " + std::to_string(index + 1) + ": " +
                                 FPDF_GetLastErrorText());
            std::vector<std::uint8_t> bytes(size);
            if (FPDFPage_GetStoredImageData(handle, index, bytes.data(), size) != size)
                throw EUtilError(pageText + "image " + std::to_string(index + 1) +
                                 ": the image's data changed while read");
            const std::string path =
                NextPath(page, info.encoding == FPDF_IMAGEENC_JPEG ? ".jpg" : ".jp2");
            Write(path, bytes);
            written.push_back(path);
            continue;
        }
        FPDF_IMAGEPIXELS pixels;
        decode(index, pixels);
        save(pixels, nullptr, info);
    }
    return written;
}

} // namespace pagora
