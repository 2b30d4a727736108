// The in-memory image every output file is written from.
//
// Rows are kept bottom-up in one block, as in a device-independent bitmap:
// ScanLine(0) is the top row and sits at the highest address, the bottom row
// starts the block. Every row is RowLen bytes long, padded to 32 bits, so a
// writer can hand the rows of a BMP straight from the block.
//
// All pixels live in memory. There is no spill to temporary files: a block
// larger than MaxImageBytes() is refused instead, and so is one the system
// cannot supply.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <memory>

namespace pagora {

// A colour as stored in bitmaps, palettes and colour maps: blue, green, red.
struct TRGBTriple {
    std::uint8_t Blue = 0;
    std::uint8_t Green = 0;
    std::uint8_t Red = 0;

    friend constexpr bool operator==(const TRGBTriple&, const TRGBTriple&) = default;
};
static_assert(sizeof(TRGBTriple) == 3, "colour triples are packed 3-byte records");

// Pixel formats of the buffer; the value is the stored code.
enum TPixelFormat : std::int32_t {
    pfNone = 0,   // no image
    pf1g = 1,     // 1 bit, 8 pixels per byte, leftmost in the top bit; 0 black, 1 white
    pf8p = 2,     // 8-bit index into the 256-entry palette
    pf8g = 3,     // 8-bit grey, 0 black .. 255 white
    pf16g = 4,    // 16-bit grey (native byte order)
    pf24RGB = 5,  // blue, green, red bytes
    pf32f = 6,    // grey as a single-precision real
    pfCMYK = 7,   // cyan, magenta, yellow, black bytes
    pfRGB48 = 8,  // three 16-bit samples
    pfCIELab = 9, // CIE L*a*b* bytes
    pf32RGB = 10, // blue, green, red and a fourth byte, as in a 32-bit DIB
};

inline constexpr int PixelFormatCount = 11;

// Bits per pixel and channels of a format; 0 for pfNone and unknown codes.
int PixelFormatBitCount(TPixelFormat format);
int PixelFormatChannels(TPixelFormat format);
// The format's name ("pf24RGB"), or "unknown pixel format" for other codes.
const char* PixelFormatName(TPixelFormat format);

// Bytes per row: ((width x bitCount + 31) div 32) x 4.
constexpr std::uint64_t RowLength(std::uint64_t width, int bitCount) {
    return (width * static_cast<std::uint64_t>(bitCount) + 31) / 32 * 4;
}

// The largest pixel block (RowLen x Height bytes) that Allocate accepts. The
// cap keeps a corrupt or absurd size from reaching the allocator; it applies
// to every buffer of the process.
inline constexpr std::size_t DefaultMaxImageBytes = std::size_t{1} << 31;
std::size_t MaxImageBytes();
void SetMaxImageBytes(std::size_t bytes);

class TImageBuffer {
public:
    static constexpr int PaletteSize = 256;
    using TPalette = std::array<TRGBTriple, PaletteSize>;

    TImageBuffer();
    ~TImageBuffer();
    // Copies are deep: pixels, palette and alpha channel.
    TImageBuffer(const TImageBuffer& other);
    TImageBuffer& operator=(const TImageBuffer& other);
    TImageBuffer(TImageBuffer&& other) noexcept;
    TImageBuffer& operator=(TImageBuffer&& other) noexcept;

    int Width() const { return width_; }
    int Height() const { return height_; }
    TPixelFormat PixelFormat() const { return format_; }
    int BitCount() const { return PixelFormatBitCount(format_); }
    int ChannelCount() const { return PixelFormatChannels(format_); }
    std::size_t RowLen() const { return rowLen_; }
    bool IsEmpty() const { return format_ == pfNone; }
    // Size of the pixel block, RowLen x Height bytes.
    std::size_t ImageSize() const { return rowLen_ * static_cast<std::size_t>(height_); }

    // Address of row `row`, 0 being the top row; nullptr outside 0..Height-1.
    std::uint8_t* ScanLine(int row);
    const std::uint8_t* ScanLine(int row) const;
    // Start of the pixel block: the bottom row, followed by the rows above it.
    std::uint8_t* Bits() { return bits_.get(); }
    const std::uint8_t* Bits() const { return bits_.get(); }

    // The palette: 256 entries for pf8p (a grey ramp until set) and pf8g (the
    // grey ramp, entry i = i, i, i), black and white for pf1g, none otherwise.
    TPalette& Palette() { return palette_; }
    const TPalette& Palette() const { return palette_; }
    int PaletteLength() const { return paletteLength_; }
    // Both ignore indexes outside 0..PaletteLength()-1 (the getter then
    // returns black).
    TRGBTriple GetPaletteEntry(int index) const;
    void SetPaletteEntry(int index, TRGBTriple colour);

    // Makes room for width x height pixels of `format`, zero-filled. Fails
    // (returning false and leaving the buffer empty) for a width or height
    // below 1, pfNone or an unknown format, a block above MaxImageBytes(), or
    // when the memory cannot be had. The same size and format keep the pixels
    // and the alpha channel; any change frees both first.
    [[nodiscard]] bool Allocate(int width, int height, TPixelFormat format);
    // Frees the pixels and the alpha channel; the buffer becomes empty.
    void Clear();
    // Makes this buffer a deep copy of `other`. Throws EImageError when the
    // memory cannot be had (the buffer is then unchanged).
    void Assign(const TImageBuffer& other);

    // Converts the pixels to `format`; nothing happens when the buffer already
    // has it or is empty. Any source among pf1g, pf8p, pf8g, pf16g, pf24RGB
    // and pf32RGB converts to pf1g, pf8p, pf8g or pf24RGB:
    // - to pf24RGB: pf1g bits give black and white, pf8p goes through the
    //   palette, grey levels (the high byte of pf16g) give grey colours, the
    //   fourth byte of pf32RGB is dropped;
    // - to pf8g: the grey level of each colour (luminance weights 21/71/8);
    // - to pf1g: grey level below 128 gives black (0), otherwise white (1);
    // - to pf8p: an exact palette of the colours in order of first appearance
    //   (top row first) when there are at most 256, otherwise a fixed palette
    //   of 6 x 7 x 6 levels of red, green and blue (252 entries, the rest
    //   black) and each pixel's nearest level.
    // Other pairs throw EImageError, as does a lack of memory; the buffer is
    // then unchanged. The alpha channel is kept.
    void SetPixelFormat(TPixelFormat format);

    // The alpha channel: a pf8g buffer of the same size, 255 = opaque.
    bool HasAlphaChannel() const { return alpha_ != nullptr; }
    // Returns the alpha channel, creating it filled with 255 when missing.
    // Throws EImageError for an empty buffer or when memory runs out.
    TImageBuffer& AlphaChannel();
    // Read-only access for writers; throws EImageError when there is none.
    const TImageBuffer& AlphaChannel() const;
    void RemoveAlphaChannel() { alpha_.reset(); }

private:
    struct TFree {
        void operator()(std::uint8_t* p) const { std::free(p); }
    };
    using TBlock = std::unique_ptr<std::uint8_t[], TFree>;

    void SetFormatPalette();

    int width_ = 0;
    int height_ = 0;
    TPixelFormat format_ = pfNone;
    std::size_t rowLen_ = 0;
    TBlock bits_;
    TPalette palette_{};
    int paletteLength_ = 0;
    std::unique_ptr<TImageBuffer> alpha_;
};

} // namespace pagora
