/*
 * Writes an image as a Windows bitmap in two phases. First it validates and plans: the bit count,
 * header kind, run-length coding, source rows, palette and index mapping are settled, with any
 * conversion done, before a byte reaches the stream. It then writes headers with the size fields
 * zeroed, the palette and the rows bottom-up. Finally it seeks back to rewrite the headers with
 * the measured sizes and returns to the end.
 */
#include "imaging/bmp_writer.h"

#include <algorithm>
#include <array>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "imaging/ColorQuantizer.h"
#include "imaging/ImageError.h"
#include "imaging/Rounding.h"
#include "imaging/Stream.h"
#include "imaging/WorkBuffer.h"
#include "imaging/WriterOutput.h"
#include "imaging/bmp_rle.h"

namespace pagora {

namespace {

constexpr std::uint32_t FileHeaderSize = 14;
constexpr std::uint32_t InfoHeaderSize = 40;
constexpr std::uint32_t InfoHeader64Size = 64;
constexpr std::uint32_t CoreHeaderSize = 12;
constexpr int MaxCoreSide = 65535;
constexpr int MaxDpi = 54000000; // keeps the pixels per metre within 31 bits

std::uint32_t PixelsPerMetre(int dpi) {
    // Converts dots per inch to pixels per metre with half-even rounding: 300 dpi gives 300 / 2.54
    // * 100 = 11811.02, stored as 11811.
    return static_cast<std::uint32_t>(static_cast<std::int64_t>(RoundHalfEven(dpi / 2.54 * 100)));
}

bool ReadsColours(TPixelFormat f) {
    return f == pf1g || f == pf8p || f == pf8g || f == pf16g || f == pf24RGB || f == pf32RGB;
}

int ChooseBitCount(const TImageBuffer& buffer, const TImageParams& params) {
    // 1 and 4 bits per sample always get a palette. Otherwise one sample per pixel gives an 8-bit
    // palette, and colour gives 24 bits, or 32 when the buffer has an alpha channel.
    if (params.BitsPerSample == 1)
        return 1;
    if (params.BitsPerSample == 4)
        return 4;
    if (params.SamplesPerPixel == 1)
        return 8;
    return buffer.HasAlphaChannel() ? 32 : 24;
}

void Validate(const TImageBuffer& buffer, const TImageParams& params) {
    if (buffer.IsEmpty())
        throw EImageError("BMP: there is no image to write");
    if (!ReadsColours(buffer.PixelFormat()))
        throw EImageError(std::string("BMP: cannot write an image in ") +
                          PixelFormatName(buffer.PixelFormat()));
    // Version 2 selects the 12-byte core header, whose 16-bit sides need the size check below;
    // version 3 selects a 64-byte info header.
    if (params.BmpVersion < 0 || params.BmpVersion > 3)
        throw EImageError("BMP: unknown header version " + std::to_string(params.BmpVersion) +
                          " (0 to 3)");
    if (params.BmpVersion == 2 && (buffer.Width() > MaxCoreSide || buffer.Height() > MaxCoreSide))
        throw EImageError("BMP: the image is " + std::to_string(buffer.Width()) + " x " +
                          std::to_string(buffer.Height()) +
                          " pixels; the 12-byte header holds at most 65535 x 65535");
    for (const int dpi : {params.DpiX, params.DpiY})
        if (dpi < 0 || dpi > MaxDpi)
            throw EImageError("BMP: resolution " + std::to_string(dpi) +
                              " dots per inch out of range");
}

// A pf24RGB copy of a buffer in another format, or null when it is pf24RGB.
// Everything the pixel loop needs, prepared before the first byte is written
// so that a failing conversion leaves the stream untouched.
struct TBmpPlan {
    int BitCount = 24;
    // Core means the 12-byte header with three-byte palette entries; Rle is only set with the
    // larger headers and 4 or 8 bits.
    bool Core = false;
    bool Rle = false;
    std::vector<TRGBTriple> Palette;            // 2^bits entries for 1, 4 and 8 bits
    std::unique_ptr<TImageBuffer> Owned;        // a converted copy, when one was needed
    const TImageBuffer* Source = nullptr;       // the rows read
    std::unique_ptr<TColorQuantizer> Quantizer; // 4 and 8 bits, non-pf8p source
    std::array<std::uint8_t, 256> Remap{};      // pf8p source indexes -> palette indexes
};

void PlanPixels(TBmpPlan& plan, const TImageBuffer& buffer) {
    const TPixelFormat format = buffer.PixelFormat();
    switch (plan.BitCount) {
    case 1: {
        // A pf1g buffer is written with this black-and-white palette unchanged.
        plan.Palette = {TRGBTriple{0, 0, 0}, TRGBTriple{255, 255, 255}};
        if (format == pf1g) {
            plan.Source = &buffer;
            return;
        }
        // The two colours of a two-colour buffer; black and white otherwise.
        TRGBTriple colours[2] = {plan.Palette[0], plan.Palette[1]};
        // Every non-pf1g buffer gets a copy here; colours is replaced only by the two-colour
        // conversion, so otherwise the palette stays black and white.
        plan.Owned = BilevelWorkBuffer(buffer, TAlphaChannel::Drop, colours);
        plan.Palette = {colours[0], colours[1]};
        plan.Source = plan.Owned.get();
        return;
    }
    case 4:
    case 8: {
        const int entries = 1 << plan.BitCount;
        if (format != pf8p)
            plan.Owned = RgbWorkBuffer(buffer, TAlphaChannel::Drop);
        plan.Source = plan.Owned ? plan.Owned.get() : &buffer;
        plan.Palette.assign(static_cast<std::size_t>(entries), TRGBTriple{});
        // The quantizer works over the rows actually read, with room for 2^bits palette entries
        // (16 or 256).
        plan.Quantizer =
            std::make_unique<TColorQuantizer>(*plan.Source, plan.Palette.data(), entries);
        if (format == pf8p)
            plan.Remap = PaletteRemap(buffer, plan.Palette.data(), entries);
        return;
    }
    default:
        // For 32 bits the alpha comes from the caller's buffer in WritePixels, not from this copy.
        plan.Owned = RgbWorkBuffer(buffer, TAlphaChannel::Drop);
        plan.Source = plan.Owned ? plan.Owned.get() : &buffer;
        return;
    }
}

// File header (14 bytes) and info header, provisional or final.
void WriteHeaders(TWriterOutput& out, const TBmpPlan& plan, const TImageBuffer& buffer,
                  const TImageParams& params, bool final, std::uint32_t fileSize,
                  std::uint32_t dataOffset, std::uint32_t imageSize) {
    // The provisional pass writes zeros for the file size, data offset, bit count and image size.
    // Its length matches the final pass, so the palette and pixels stay at the same offsets when
    // the headers are rewritten.
    std::uint8_t file[FileHeaderSize] = {'B', 'M'};
    if (final) {
        PutLe32(file + 2, fileSize);
        PutLe32(file + 10, dataOffset);
    }
    out.Write(file, sizeof file);

    const auto width = static_cast<std::uint32_t>(buffer.Width());
    const auto height = static_cast<std::uint32_t>(buffer.Height());
    const auto bitCount = static_cast<std::uint32_t>(plan.BitCount);
    if (plan.Core) {
        std::uint8_t core[CoreHeaderSize] = {};
        PutLe32(core, CoreHeaderSize);
        PutLe16(core + 4, width);
        PutLe16(core + 6, height);
        PutLe16(core + 8, 1);
        PutLe16(core + 10, final ? bitCount : 0);
        out.Write(core, sizeof core);
        return;
    }
    std::uint8_t info[InfoHeader64Size] = {};
    const std::uint32_t size = params.BmpVersion == 3 ? InfoHeader64Size : InfoHeaderSize;
    PutLe32(info, size);
    PutLe32(info + 4, width);
    PutLe32(info + 8, height);
    PutLe16(info + 12, 1);
    PutLe16(info + 14, final ? bitCount : 0);
    // Compression 1 is BI_RLE8 and 2 is BI_RLE4; 0 is uncompressed.
    PutLe32(info + 16, plan.Rle ? (plan.BitCount == 8 ? 1u : 2u) : 0u);
    PutLe32(info + 20, final ? imageSize : 0);
    PutLe32(info + 24, PixelsPerMetre(params.DpiX));
    PutLe32(info + 28, PixelsPerMetre(params.DpiY));
    // Colours used: the full 2^bits palette for 1, 4 and 8 bits, and 0 for direct colour.
    PutLe32(info + 32, plan.BitCount <= 8 ? 1u << plan.BitCount : 0u);
    PutLe32(info + 36, 1u << (bitCount % 32));
    out.Write(info, size);
}

void WritePalette(TWriterOutput& out, const TBmpPlan& plan) {
    std::vector<std::uint8_t> bytes;
    // Entries go out blue, green, red, with a fourth zero byte except in the core form: 256
    // entries take 1024 bytes, or 768 in the core form.
    for (const TRGBTriple& c : plan.Palette) {
        bytes.push_back(c.Blue);
        bytes.push_back(c.Green);
        bytes.push_back(c.Red);
        if (!plan.Core)
            bytes.push_back(0);
    }
    out.Write(bytes.data(), bytes.size());
}

// Reports the progress before row `row` (of `height`), then reads the abort
// flag. 1-bit output reports only changed percentages.
class TRowProgress {
public:
    TRowProgress(const TProgressContext& progress, int height, bool onlyChanges)
        : progress_(progress), height_(height), onlyChanges_(onlyChanges) {}
    void Before(int row) {
        if (!progress_.Progress)
            return;
        // Computed in 64 bits so row * 100 cannot overflow; row 150 of 300 reports 50.
        const auto percent = static_cast<int>(static_cast<std::int64_t>(row) * 100 /
                                              static_cast<std::int64_t>(height_));
        if (onlyChanges_ && percent == last_)
            return;
        last_ = percent;
        progress_.Report(percent);
    }

private:
    const TProgressContext& progress_;
    int height_;
    bool onlyChanges_;
    int last_ = -1;
};

// One row of palette indexes (one per pixel) for 4- and 8-bit output.
void IndexRow(const TBmpPlan& plan, int y, std::uint8_t* out) {
    const TImageBuffer& src = *plan.Source;
    const std::uint8_t* in = src.ScanLine(y);
    const int width = src.Width();
    // A pf8p source here is the caller's own buffer, mapped through the remap table; any other
    // source is an RGB row indexed by the quantizer.
    if (src.PixelFormat() == pf8p) {
        for (int x = 0; x < width; ++x)
            out[x] = plan.Remap[in[x]];
        return;
    }
    IndexRgbRow(*plan.Quantizer, in, width, out);
}

void WritePixels(TWriterOutput& out, const TBmpPlan& plan, const TImageBuffer& buffer,
                 bool handleTransparency, const TProgressContext& progress) {
    const TImageBuffer& src = *plan.Source;
    const int width = src.Width();
    const int height = src.Height();
    const auto rowLen =
        static_cast<std::size_t>(RowLength(static_cast<std::uint64_t>(width), plan.BitCount));
    TRowProgress rows(progress, height, plan.BitCount == 1);
    std::vector<std::uint8_t> row;
    std::vector<std::uint8_t> indexes;
    std::vector<std::uint8_t> coded;
    if (plan.BitCount == 4 || plan.BitCount == 8)
        indexes.resize(static_cast<std::size_t>(width));
    // The scratch row serves 32 bits and the 4- and 8-bit paths; 1 and 24 bits write the source
    // scan line directly.
    if (plan.BitCount != 24 && plan.BitCount != 1)
        row.resize(rowLen);
    // Alpha is read only for 32-bit output with transparency handling requested; otherwise every
    // alpha byte is 255.
    const TImageBuffer* alpha =
        plan.BitCount == 32 && handleTransparency ? &buffer.AlphaChannel() : nullptr;

    // Rows from the bottom of the picture to the top.
    for (int written = 0; written < height; ++written) {
        rows.Before(written);
        // Read after the report, so a flag set by then stops the loop before this row.
        if (out.Aborting())
            return;
        // Rows run bottom-up: with height 3, the rows written are y = 2, 1, 0.
        const int y = height - 1 - written;
        switch (plan.BitCount) {
        case 1:
        case 24:
            out.Write(src.ScanLine(y), rowLen);
            break;
        case 32: {
            const std::uint8_t* in = src.ScanLine(y);
            const std::uint8_t* a = alpha != nullptr ? alpha->ScanLine(y) : nullptr;
            for (int x = 0; x < width; ++x) {
                std::uint8_t* o = row.data() + 4 * static_cast<std::size_t>(x);
                std::memcpy(o, in + 3 * static_cast<std::size_t>(x), 3);
                o[3] = a != nullptr ? a[x] : 255;
            }
            out.Write(row.data(), rowLen);
            break;
        }
        default: {
            IndexRow(plan, y, indexes.data());
            if (plan.Rle) {
                coded.clear();
                // Coded rows are not padded to rowLen; each ends with its own end-of-line escape.
                EncodeBmpRleRow(indexes.data(), indexes.size(), plan.BitCount, coded);
                out.Write(coded.data(), coded.size());
            } else if (plan.BitCount == 8) {
                std::memcpy(row.data(), indexes.data(), indexes.size());
                out.Write(row.data(), rowLen);
            } else {
                // Cleared first because pixels are ORed in and trailing bytes must be zero;
                // indexes 3, 10, 7 pack as 0x3A, 0x70.
                std::fill(row.begin(), row.end(), 0);
                for (int x = 0; x < width; ++x)
                    row[static_cast<std::size_t>(x / 2)] |= static_cast<std::uint8_t>(
                        x % 2 == 0 ? indexes[static_cast<std::size_t>(x)] << 4
                                   : indexes[static_cast<std::size_t>(x)]);
                out.Write(row.data(), rowLen);
            }
            break;
        }
        }
    }
    // The end-of-bitmap escape follows only a complete set of rows.
    if (plan.Rle && !out.Aborting()) {
        const std::uint8_t endOfBitmap[2] = {0, 1};
        out.Write(endOfBitmap, sizeof endOfBitmap);
    }
}

} // namespace

void WriteBmpImage(TStream& stream, const TImageBuffer& buffer, TImageParams& params,
                   bool BmpHandleTransparency, const TProgressContext& progress) {
    Validate(buffer, params);

    TBmpPlan plan;
    plan.BitCount = ChooseBitCount(buffer, params);
    plan.Core = params.BmpVersion == 2;
    // Run-length coding applies only to 4- and 8-bit output without the core header; other
    // requests are written uncompressed.
    plan.Rle = !plan.Core && params.BmpCompression == bcRunLength &&
               (plan.BitCount == 8 || plan.BitCount == 4);
    PlanPixels(plan, buffer);
    if (plan.BitCount <= 8)
        params.ColorMap = plan.Palette;

    TWriterOutput out(stream, progress);
    // Sizes and offsets are counted from where the stream stands, so an image written mid-stream
    // measures from its own start.
    const std::int64_t start = stream.Position();
    WriteHeaders(out, plan, buffer, params, false, 0, 0, 0);
    if (plan.BitCount <= 8)
        WritePalette(out, plan);
    // pixelStart - start is the data offset. With the 40-byte header it is 14 + 40 = 54 for 24
    // bits and 14 + 40 + 1024 = 1078 for 8 bits; the 8-bit core form gives 14 + 12 + 768 = 794.
    const std::int64_t pixelStart = stream.Position();
    WritePixels(out, plan, buffer, BmpHandleTransparency, progress);
    if (out.Aborting())
        return;

    const std::int64_t end = stream.Position();
    // A failed seek back calls progress.Abort and leaves the headers provisional.
    if (!stream.Seek(start)) {
        progress.Abort();
        return;
    }
    WriteHeaders(out, plan, buffer, params, true, static_cast<std::uint32_t>(end - start),
                 static_cast<std::uint32_t>(pixelStart - start),
                 static_cast<std::uint32_t>(end - pixelStart));
    // Returns to the end so the stream stands after the image.
    if (!stream.Seek(end))
        progress.Abort();
}

} // namespace pagora
