/*
 * Loads an uncompressed BMP from a stream into the attached image buffer and fills the parameters
 * from its headers. ReadBmpHeaders reads and checks the file header, info header and palette into
 * a TBmpHeaders record, and leaves the stream just after the palette. LoadBitmapStream then seeks
 * to the pixel data, allocates the buffer and copies the rows, fixing each 1-bit row with
 * FixBilevelRow. Every path that returns normally, except a failed allocation, ends with
 * FinishWork. Offsets in the file count from the stream position where reading started.
 */
#include "imaging/ImageIO.h"

#include <cmath>
#include <cstdlib>
#include <string>
#include <vector>

#include "imaging/ImageError.h"
#include "imaging/Luminance.h"
#include "imaging/Stream.h"

namespace pagora {

namespace {

// The fixed BITMAPFILEHEADER: "BM" at bytes 0..1, the pixel data offset at bytes 10..13.
constexpr std::size_t FileHeaderSize = 14;
constexpr std::uint32_t CoreHeaderSize = 12;
constexpr std::uint32_t InfoHeaderSize = 40;
constexpr std::uint32_t LongInfoHeaderSize = 64; // the most of an info header that is read

std::uint16_t Le16(const std::uint8_t* p) {
    // The operands are promoted to int, so shifting a byte by 8 cannot overflow.
    return static_cast<std::uint16_t>(p[0] | p[1] << 8);
}
std::uint32_t Le32(const std::uint8_t* p) {
    return static_cast<std::uint32_t>(p[0]) | static_cast<std::uint32_t>(p[1]) << 8 |
           static_cast<std::uint32_t>(p[2]) << 16 | static_cast<std::uint32_t>(p[3]) << 24;
}
std::int32_t LeS32(const std::uint8_t* p) {
    return static_cast<std::int32_t>(Le32(p));
}

// Malformed data gets the "Invalid" prefix and well-formed but unhandled forms get "Unsupported";
// the message is what the user sees.
[[noreturn]] void Invalid(const std::string& what) {
    throw EImageError("Invalid BMP: " + what);
}
[[noreturn]] void Unsupported(const std::string& what) {
    throw EImageError("Unsupported BMP: " + what);
}

void ReadExactly(TStream& stream, void* data, std::size_t count, const char* where) {
    // A short read becomes an Invalid error that names the part being read.
    if (stream.Read(data, count) != count)
        Invalid(std::string("the stream ends inside the ") + where);
}

// Dots per inch from pixels per metre, rounded to the nearest whole number
// (halves to even, the default rounding mode); `real` gets the exact value.
// A result of 0 gives the default resolution.
std::int32_t DpiFromPixelsPerMetre(std::int32_t ppm, double& real) {
    // 3780 pixels per metre gives 37.8 * 2.54 = 96.012, so 96. Any value below about 0.5 dpi, 0
    // included, rounds to 0 and gives DefaultDpi; negative values pass through unchanged.
    real = ppm / 100.0 * 2.54;
    const auto dpi = static_cast<std::int32_t>(std::nearbyint(real));
    if (dpi == 0) {
        real = DefaultDpi;
        return DefaultDpi;
    }
    return dpi;
}

// Everything LoadBitmapStream takes from the headers, checked.
struct TBmpHeaders {
    std::int32_t Version = 0;
    std::int32_t Width = 0;
    std::int32_t Height = 0; // absolute value
    bool TopDown = false;
    int Bits = 0;
    std::uint32_t Compression = 0;
    std::int32_t DpiX = DefaultDpi;
    std::int32_t DpiY = DefaultDpi;
    double DpiXReal = DefaultDpi;
    double DpiYReal = DefaultDpi;
    std::vector<TRGBTriple> Palette;
    std::int64_t DataStart = 0; // stream position of the first pixel row
    // The length of one file row from RowLength, used to check that every row fits in the stream.
    std::uint64_t RowBytes = 0;
};

TBmpHeaders ReadBmpHeaders(TStream& stream) {
    TBmpHeaders h;
    // All later positions are relative to `start`, so the BMP may sit anywhere inside a larger
    // stream.
    const std::int64_t start = stream.Position();
    const std::int64_t end = stream.Size();
    if (start < 0 || end < start)
        Invalid("the stream cannot be read");

    std::uint8_t fileHeader[FileHeaderSize];
    ReadExactly(stream, fileHeader, sizeof fileHeader, "file header");
    if (fileHeader[0] != 'B' || fileHeader[1] != 'M')
        Invalid("the stream does not start with \"BM\"");
    const std::uint32_t dataOffset = Le32(fileHeader + 10);

    // Zero-filled, so info header fields that are not read stay 0.
    std::uint8_t info[LongInfoHeaderSize] = {};
    ReadExactly(stream, info, 4, "info header");
    const std::uint32_t headerSize = Le32(info);
    // headerSize is at most 2^32 - 1, so the sum fits in 64 bits.
    const std::int64_t headerEnd = start + static_cast<std::int64_t>(FileHeaderSize) + headerSize;

    std::size_t paletteEntrySize = 4;
    std::uint32_t colourCount = 0;
    // Core header: width and height are unsigned 16-bit, so rows are always bottom-up; palette
    // entries are 3 bytes, and 1-bit images get 1 << 1 = 2 of them.
    if (headerSize == CoreHeaderSize) {
        ReadExactly(stream, info + 4, CoreHeaderSize - 4, "info header");
        h.Version = 2;
        h.Width = Le16(info + 4);
        h.Height = Le16(info + 6);
        h.Bits = Le16(info + 10);
        paletteEntrySize = 3;
        colourCount = h.Bits <= 8 ? 1u << h.Bits : 0;
    } else {
        // Sizes between 12 and 40 are rejected. Headers larger than 64 bytes have only their first
        // 64 read, and the Seek skips the rest.
        if (headerSize < InfoHeaderSize)
            Unsupported("info header of " + std::to_string(headerSize) + " bytes");
        if (headerEnd > end)
            Invalid("the stream ends inside the info header");
        const std::uint32_t readSize =
            headerSize < LongInfoHeaderSize ? headerSize : LongInfoHeaderSize;
        ReadExactly(stream, info + 4, readSize - 4, "info header");
        if (!stream.Seek(headerEnd))
            Invalid("the stream ends inside the info header");
        // Any header size other than 40 or 64, for example 108 or 124, gives version 0.
        h.Version = headerSize == LongInfoHeaderSize ? 3 : headerSize == InfoHeaderSize ? 1 : 0;

        h.Width = LeS32(info + 4);
        const std::int32_t height = LeS32(info + 8);
        // std::abs(INT32_MIN) would overflow, so it is rejected before the sign is taken.
        if (height == INT32_MIN)
            Invalid("height " + std::to_string(height));
        h.TopDown = height < 0;
        h.Height = std::abs(height);
        h.Bits = Le16(info + 14);
        h.Compression = Le32(info + 16);
        h.DpiX = DpiFromPixelsPerMetre(LeS32(info + 24), h.DpiXReal);
        h.DpiY = DpiFromPixelsPerMetre(LeS32(info + 28), h.DpiYReal);
        colourCount = Le32(info + 32);
        // Counts above 256 are ignored. A count of 0 on a 1-bit image means the full palette of 2
        // entries, while 24-bit images normally get no palette.
        if (colourCount >= 257)
            colourCount = 0;
        if (colourCount == 0 && h.Bits <= 8)
            colourCount = 1u << h.Bits;
    }

    if (h.Width < 1 || h.Height < 1)
        Invalid("image size " + std::to_string(h.Width) + " x " + std::to_string(h.Height));
    if (h.Bits != 1 && h.Bits != 24)
        Unsupported(std::to_string(h.Bits) + " bits per pixel");
    if (h.Compression == 1 || h.Compression == 2)
        Unsupported("run-length compressed pixels");
    if (h.Compression != 0)
        Unsupported("compression " + std::to_string(h.Compression));

    // At most 256 * 4 = 1024 bytes. The stream is at headerEnd here.
    std::vector<std::uint8_t> palette(colourCount * paletteEntrySize);
    ReadExactly(stream, palette.data(), palette.size(), "palette");
    h.Palette.resize(colourCount);
    for (std::size_t i = 0; i < colourCount; ++i) {
        const std::uint8_t* entry = palette.data() + i * paletteEntrySize;
        h.Palette[i] = TRGBTriple{entry[0], entry[1], entry[2]};
    }

    // An offset of 0 means the pixels follow the palette directly.
    if (dataOffset == 0) {
        h.DataStart = stream.Position();
    } else {
        h.DataStart = start + static_cast<std::int64_t>(dataOffset);
        if (h.DataStart < headerEnd)
            Invalid("pixel data offset " + std::to_string(dataOffset) + " points into the headers");
        if (h.DataStart > end)
            Invalid("pixel data offset " + std::to_string(dataOffset) +
                    " lies beyond the end of the stream");
    }

    // The rows must all be in the stream; this also stops absurd sizes before
    // anything is allocated for them.
    h.RowBytes = RowLength(static_cast<std::uint64_t>(h.Width), h.Bits);
    const auto available = static_cast<std::uint64_t>(end - h.DataStart);
    // Dividing instead of multiplying avoids overflow. With RowBytes 4, Height 3 and 11 bytes
    // available, 11 / 3 = 3 < 4, so the image is rejected, matching 12 > 11.
    if (h.RowBytes > available / static_cast<std::uint64_t>(h.Height))
        Invalid("the stream ends inside the pixel data of " + std::to_string(h.Width) + " x " +
                std::to_string(h.Height) + " pixels");
    return h;
}

// Rows of a 1-bit file keep their bits unless the palette puts the lighter
// colour first; unused bits at the row end are cleared.
void FixBilevelRow(std::uint8_t* row, int width, std::size_t rowLen, bool invert) {
    // Width 10 uses 2 bytes.
    const auto usedBytes = static_cast<std::size_t>((width + 7) / 8);
    if (invert)
        for (std::size_t i = 0; i < usedBytes; ++i)
            row[i] = static_cast<std::uint8_t>(~row[i]);
    // Width 10: 10 % 8 = 2, and 0xFF00 >> 2 = 0x3FC0, so the last byte keeps only its two top
    // (first) pixels.
    if (width % 8 != 0)
        row[usedBytes - 1] =
            static_cast<std::uint8_t>(row[usedBytes - 1] & (0xFF00 >> (width % 8)));
    for (std::size_t i = usedBytes; i < rowLen; ++i)
        row[i] = 0;
}

} // namespace

TImageIO::TImageIO(TImageBuffer* buffer) : buffer_(buffer) {
    if (buffer_ != nullptr) {
        params_.Width = buffer_->Width();
        params_.Height = buffer_->Height();
    }
}

// The context points at aborting_, so it must not outlive this object. It holds a copy of
// OnProgress taken at this call.
TProgressContext TImageIO::ProgressContext() {
    TProgressContext context;
    context.Progress = OnProgress;
    context.AbortFlag = &aborting_;
    return context;
}

void TImageIO::FinishWork() {
    if (OnProgress)
        OnProgress(100);
    if (OnFinishWork)
        OnFinishWork();
}

void TImageIO::LoadBitmapStream(TStream& stream) {
    // Each load starts with the abort flag cleared.
    aborting_ = false;
    if (buffer_ == nullptr) {
        FinishWork();
        return;
    }
    // These run before the headers are checked, so they take effect even when the load then
    // throws.
    params_.ResetMetadata();
    buffer_->RemoveAlphaChannel();

    const TBmpHeaders h = ReadBmpHeaders(stream);

    params_.FreeColorMap();
    params_.BmpVersion = h.Version;
    params_.Width = h.Width;
    params_.Height = h.Height;
    params_.DpiX = h.DpiX;
    params_.DpiY = h.DpiY;
    params_.DpiXReal = h.DpiXReal;
    params_.DpiYReal = h.DpiYReal;
    params_.ColorMap = h.Palette;
    params_.SetImageCount(1);
    params_.BmpCompression = h.Compression == 1 || h.Compression == 2 ? 1 : 0;

    // The header reads may leave the stream before DataStart, so the position is set explicitly.
    if (!stream.Seek(h.DataStart))
        Invalid("cannot seek to the pixel data");

    const TPixelFormat format = h.Bits == 1 ? pf1g : pf24RGB;
    // On a failed allocation the load sets the abort flag and returns without calling
    // OnImageLoaded or FinishWork.
    if (!buffer_->Allocate(h.Width, h.Height, format)) {
        aborting_ = true;
        buffer_->Clear();
        return;
    }

    params_.BitsPerSample = h.Bits == 1 ? 1 : 8;
    params_.SamplesPerPixel = h.Bits == 1 ? 1 : 3;
    // The bits are inverted only when palette entry 0 has the higher LuminanceSum than entry 1.
    const bool invert = h.Bits == 1 && h.Palette.size() >= 2 &&
                        LuminanceSum(h.Palette[0].Red, h.Palette[0].Green, h.Palette[0].Blue) >
                            LuminanceSum(h.Palette[1].Red, h.Palette[1].Green, h.Palette[1].Blue);
    const std::size_t rowLen = buffer_->RowLen(); // equals the file's row length
    for (int i = 0; i < h.Height; ++i) {
        std::uint8_t* row = buffer_->ScanLine(h.TopDown ? i : h.Height - 1 - i);
        if (stream.Read(row, rowLen) != rowLen) {
            // The partly filled buffer is cleared before the error is thrown.
            buffer_->Clear();
            Invalid("the stream ends inside the pixel data");
        }
        if (h.Bits == 1)
            FixBilevelRow(row, h.Width, rowLen, invert);
    }

    // This also catches negative and 1-dpi values, which DpiFromPixelsPerMetre lets through.
    if (params_.DpiX < 2) {
        params_.DpiX = DefaultDpi;
        params_.DpiXReal = DefaultDpi;
    }
    if (params_.DpiY < 2) {
        params_.DpiY = DefaultDpi;
        params_.DpiYReal = DefaultDpi;
    }
    // A stream has no file name, so FileName is cleared rather than left from an earlier file.
    params_.FileName.clear();
    params_.FileType = ftBMP;
    if (OnImageLoaded)
        OnImageLoaded(params_.DpiX, params_.DpiY);
    FinishWork();
}

} // namespace pagora
