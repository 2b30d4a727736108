/*
 * Implements the pixel buffer: format facts taken from a table indexed by format code, a
 * process-wide size cap held in an atomic, bottom-up row addressing, and allocation, deep copy,
 * move and format conversion. Allocate sizes and zero-fills the block, then sets the format's
 * default palette. SetPixelFormat builds the converted pixels in a separate buffer and takes over
 * its block and palette only after every row is done. Each conversion reads source rows as blue,
 * green, red bytes through RowAsBgr, so every readable format shares one writer per target format.
 * The alpha channel is a nested pf8g buffer that is copied deep and moves with its owner.
 */
#include "imaging/ImageBuffer.h"

#include <atomic>
#include <cstring>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

#include "imaging/ImageError.h"
#include "imaging/Luminance.h"

namespace pagora {

namespace {

struct TFormatInfo {
    const char* Name;
    int Bits;
    int Channels;
};

// Rows follow the TPixelFormat codes, so a code indexes the table directly; the row order must
// match the enum values.
constexpr TFormatInfo FormatTable[PixelFormatCount] = {
    {"pfNone", 0, 0},   {"pf1g", 1, 1},      {"pf8p", 8, 1},     {"pf8g", 8, 1},
    {"pf16g", 16, 1},   {"pf24RGB", 24, 3},  {"pf32f", 32, 1},   {"pfCMYK", 32, 4},
    {"pfRGB48", 48, 3}, {"pfCIELab", 24, 3}, {"pf32RGB", 32, 4},
};

// Guards every table lookup, since a TPixelFormat can hold any int32 value.
bool IsKnown(TPixelFormat format) {
    return format >= 0 && format < PixelFormatCount;
}

// Atomic, so the cap can be changed from one thread while another allocates; each Allocate reads
// it once.
std::atomic<std::size_t> maxImageBytes{DefaultMaxImageBytes};

// Formats whose pixels can be read as colours, and formats that can be made
// from colours.
bool CanReadColours(TPixelFormat f) {
    return f == pf1g || f == pf8p || f == pf8g || f == pf16g || f == pf24RGB || f == pf32RGB;
}
bool CanWriteColours(TPixelFormat f) {
    return f == pf1g || f == pf8p || f == pf8g || f == pf24RGB;
}

std::uint32_t ColourKey(const std::uint8_t* bgr) {
    return static_cast<std::uint32_t>(bgr[0]) | static_cast<std::uint32_t>(bgr[1]) << 8 |
           static_cast<std::uint32_t>(bgr[2]) << 16;
}

// Row `row` of `src` as blue, green, red bytes: the row itself for pf24RGB,
// otherwise expanded into `scratch`.
const std::uint8_t* RowAsBgr(const TImageBuffer& src, int row, std::vector<std::uint8_t>& scratch) {
    // scratch must hold at least 3 x Width() bytes. Each call overwrites it, so a returned row is
    // valid only until the next call; for pf24RGB the buffer's own row comes back instead.
    const std::uint8_t* in = src.ScanLine(row);
    if (src.PixelFormat() == pf24RGB)
        return in;
    const int width = src.Width();
    std::uint8_t* out = scratch.data();
    for (int x = 0; x < width; ++x, out += 3) {
        switch (src.PixelFormat()) {
        case pf1g: {
            const bool white = (in[x >> 3] & (0x80 >> (x & 7))) != 0;
            out[0] = out[1] = out[2] = white ? 255 : 0;
            break;
        }
        case pf8p: {
            const TRGBTriple c = src.Palette()[in[x]];
            out[0] = c.Blue;
            out[1] = c.Green;
            out[2] = c.Red;
            break;
        }
        case pf8g:
            out[0] = out[1] = out[2] = in[x];
            break;
        case pf16g: {
            std::uint16_t sample;
            std::memcpy(&sample, in + 2 * x, sizeof sample);
            out[0] = out[1] = out[2] = static_cast<std::uint8_t>(sample >> 8);
            break;
        }
        case pf32RGB:
            // Copies the first three bytes and drops the fourth.
            std::memcpy(out, in + 4 * x, 3);
            break;
        default:
            break; // excluded by CanReadColours
        }
    }
    return scratch.data();
}

// The fixed palette used for pf8p when an image has more than 256 colours:
// 6 levels of red, 7 of green, 6 of blue.
constexpr int FixedRedLevels = 6;
constexpr int FixedGreenLevels = 7;
constexpr int FixedBlueLevels = 6;

int NearestLevel(std::uint8_t value, int levels) {
    // Rounds to the nearest level: value 200 with 6 levels gives (200 x 5 + 127) / 255 = 4.
    return (value * (levels - 1) + 127) / 255;
}
std::uint8_t LevelValue(int level, int levels) {
    // Maps a level back with rounding: level 4 of 6 is (1020 + 2) / 5 = 204.
    return static_cast<std::uint8_t>((level * 255 + (levels - 1) / 2) / (levels - 1));
}

std::uint8_t FixedPaletteIndex(const std::uint8_t* bgr) {
    const int r = NearestLevel(bgr[2], FixedRedLevels);
    const int g = NearestLevel(bgr[1], FixedGreenLevels);
    const int b = NearestLevel(bgr[0], FixedBlueLevels);
    // Red varies slowest and blue fastest; the largest index, red 5, green 6, blue 5, is (5 x 7 +
    // 6) x 6 + 5 = 251, so 252 entries are used.
    return static_cast<std::uint8_t>((r * FixedGreenLevels + g) * FixedBlueLevels + b);
}

void FillFixedPalette(TImageBuffer::TPalette& palette) {
    // Entries 252..255 stay black.
    palette.fill(TRGBTriple{});
    for (int r = 0; r < FixedRedLevels; ++r)
        for (int g = 0; g < FixedGreenLevels; ++g)
            for (int b = 0; b < FixedBlueLevels; ++b)
                palette[static_cast<std::size_t>((r * FixedGreenLevels + g) * FixedBlueLevels +
                                                 b)] =
                    TRGBTriple{LevelValue(b, FixedBlueLevels), LevelValue(g, FixedGreenLevels),
                               LevelValue(r, FixedRedLevels)};
}

} // namespace

int PixelFormatBitCount(TPixelFormat format) {
    return IsKnown(format) ? FormatTable[format].Bits : 0;
}

int PixelFormatChannels(TPixelFormat format) {
    return IsKnown(format) ? FormatTable[format].Channels : 0;
}

const char* PixelFormatName(TPixelFormat format) {
    return IsKnown(format) ? FormatTable[format].Name : "unknown pixel format";
}

std::size_t MaxImageBytes() {
    return maxImageBytes.load();
}
void SetMaxImageBytes(std::size_t bytes) {
    maxImageBytes.store(bytes);
}

// ---------------------------------------------------------------- TImageBuffer

TImageBuffer::TImageBuffer() = default;
TImageBuffer::~TImageBuffer() = default;

TImageBuffer::TImageBuffer(const TImageBuffer& other) {
    Assign(other);
}

TImageBuffer& TImageBuffer::operator=(const TImageBuffer& other) {
    Assign(other);
    return *this;
}

// The moved-from buffer is left empty (pfNone, no block, no alpha, palette length 0); the palette
// array is copied because it is held by value.
TImageBuffer::TImageBuffer(TImageBuffer&& other) noexcept
    : width_(std::exchange(other.width_, 0)), height_(std::exchange(other.height_, 0)),
      format_(std::exchange(other.format_, pfNone)), rowLen_(std::exchange(other.rowLen_, 0)),
      bits_(std::move(other.bits_)), palette_(other.palette_),
      paletteLength_(std::exchange(other.paletteLength_, 0)), alpha_(std::move(other.alpha_)) {}

TImageBuffer& TImageBuffer::operator=(TImageBuffer&& other) noexcept {
    if (this != &other) {
        width_ = std::exchange(other.width_, 0);
        height_ = std::exchange(other.height_, 0);
        format_ = std::exchange(other.format_, pfNone);
        rowLen_ = std::exchange(other.rowLen_, 0);
        bits_ = std::move(other.bits_);
        palette_ = other.palette_;
        paletteLength_ = std::exchange(other.paletteLength_, 0);
        alpha_ = std::move(other.alpha_);
    }
    return *this;
}

std::uint8_t* TImageBuffer::ScanLine(int row) {
    if (row < 0 || row >= height_)
        return nullptr;
    // Rows are stored bottom-up: with height 4, row 0 starts at 3 x RowLen and row 3 at offset 0.
    return bits_.get() + static_cast<std::size_t>(height_ - 1 - row) * rowLen_;
}

const std::uint8_t* TImageBuffer::ScanLine(int row) const {
    // Reuses the bounds check and the address arithmetic of the non-const overload and hands the
    // pointer back as const.
    return const_cast<TImageBuffer*>(this)->ScanLine(row);
}

TRGBTriple TImageBuffer::GetPaletteEntry(int index) const {
    if (index < 0 || index >= paletteLength_)
        return TRGBTriple{};
    return palette_[static_cast<std::size_t>(index)];
}

void TImageBuffer::SetPaletteEntry(int index, TRGBTriple colour) {
    if (index < 0 || index >= paletteLength_)
        return;
    palette_[static_cast<std::size_t>(index)] = colour;
}

// pf8p starts with the same grey ramp as pf8g. Other formats get length 0, which makes
// GetPaletteEntry return black; the array contents are not cleared.
void TImageBuffer::SetFormatPalette() {
    switch (format_) {
    case pf1g:
        palette_[0] = TRGBTriple{0, 0, 0};
        palette_[1] = TRGBTriple{255, 255, 255};
        paletteLength_ = 2;
        break;
    case pf8p:
    case pf8g:
        for (int i = 0; i < PaletteSize; ++i) {
            const auto v = static_cast<std::uint8_t>(i);
            palette_[static_cast<std::size_t>(i)] = TRGBTriple{v, v, v};
        }
        paletteLength_ = PaletteSize;
        break;
    default:
        paletteLength_ = 0;
        break;
    }
}

void TImageBuffer::Clear() {
    bits_.reset();
    alpha_.reset();
    width_ = height_ = 0;
    rowLen_ = 0;
    format_ = pfNone;
    paletteLength_ = 0;
}

bool TImageBuffer::Allocate(int width, int height, TPixelFormat format) {
    // An unchanged size and format keep the existing pixels, which are not zero-filled again, and
    // the alpha channel too.
    if (width == width_ && height == height_ && format == format_ && bits_)
        return true;
    // Clear runs before the argument checks, so every failure below leaves the buffer empty.
    Clear();
    if (width < 1 || height < 1 || format == pfNone || !IsKnown(format))
        return false;

    // Every size is checked before it is multiplied: the row length fits in
    // 64 bits for any int width, the block must stay under the cap.
    const std::uint64_t rowLen =
        RowLength(static_cast<std::uint64_t>(width), PixelFormatBitCount(format));
    const std::uint64_t cap = MaxImageBytes();
    // The cap is divided instead of the sizes being multiplied, which avoids overflow: with the
    // default cap of 2^31 and height 1000, a row may be at most 2,147,483 bytes.
    if (rowLen > cap / static_cast<std::uint64_t>(height))
        return false;
    const auto bytes = static_cast<std::size_t>(rowLen * static_cast<std::uint64_t>(height));

    // calloc supplies the zero fill, and TFree releases the block with the matching std::free.
    TBlock block(static_cast<std::uint8_t*>(std::calloc(bytes, 1)));
    if (!block)
        return false;

    bits_ = std::move(block);
    width_ = width;
    height_ = height;
    rowLen_ = static_cast<std::size_t>(rowLen);
    format_ = format;
    SetFormatPalette();
    return true;
}

void TImageBuffer::Assign(const TImageBuffer& other) {
    if (&other == this)
        return;
    // The new block and the alpha copy are made first, and members are assigned only afterwards,
    // so a throw leaves this buffer unchanged.
    TBlock block;
    if (other.bits_) {
        block.reset(static_cast<std::uint8_t*>(std::malloc(other.ImageSize())));
        if (!block)
            throw EImageError("Not enough memory to copy the image");
        std::memcpy(block.get(), other.bits_.get(), other.ImageSize());
    }
    std::unique_ptr<TImageBuffer> alpha;
    if (other.alpha_)
        alpha = std::make_unique<TImageBuffer>(*other.alpha_);

    bits_ = std::move(block);
    alpha_ = std::move(alpha);
    width_ = other.width_;
    height_ = other.height_;
    rowLen_ = other.rowLen_;
    format_ = other.format_;
    palette_ = other.palette_;
    paletteLength_ = other.paletteLength_;
}

void TImageBuffer::SetPixelFormat(TPixelFormat format) {
    if (format == format_ || IsEmpty())
        return;
    if (!CanReadColours(format_) || !CanWriteColours(format))
        throw EImageError(std::string("Cannot convert the image from ") + PixelFormatName(format_) +
                          " to " + PixelFormatName(format));

    TImageBuffer target;
    // The converted pixels go into a separate buffer, and this one is changed only after every row
    // is written, so a throw leaves it unchanged.
    if (!target.Allocate(width_, height_, format))
        throw EImageError(std::string("Not enough memory to convert the image to ") +
                          PixelFormatName(format));

    // One scratch row of 3 bytes per pixel, shared by every RowAsBgr call below.
    std::vector<std::uint8_t> scratch(static_cast<std::size_t>(width_) * 3);

    // pf8p: first gather the distinct colours (at most 256), in the order
    // they are met from the top row down; more colours select the fixed palette.
    std::unordered_map<std::uint32_t, std::uint8_t> exact;
    bool useExact = format == pf8p;
    if (format == pf8p) {
        // The break only leaves the row loop; the outer condition on useExact ends the scan, so
        // the first pass stops at the 257th distinct colour.
        for (int y = 0; y < height_ && useExact; ++y) {
            const std::uint8_t* bgr = RowAsBgr(*this, y, scratch);
            for (int x = 0; x < width_; ++x, bgr += 3) {
                const std::uint32_t key = ColourKey(bgr);
                if (exact.count(key) != 0)
                    continue;
                if (exact.size() == static_cast<std::size_t>(PaletteSize)) {
                    useExact = false;
                    break;
                }
                const auto index = static_cast<std::uint8_t>(exact.size());
                exact.emplace(key, index);
                // The palette index is the insertion count, so colours are numbered in order of
                // first appearance from the top row.
                target.palette_[index] = TRGBTriple{bgr[0], bgr[1], bgr[2]};
            }
        }
        if (useExact) {
            // Entries past the last colour become black, replacing the grey ramp that Allocate set
            // for pf8p.
            for (std::size_t i = exact.size(); i < target.palette_.size(); ++i)
                target.palette_[i] = TRGBTriple{};
        } else {
            FillFixedPalette(target.palette_);
        }
    }

    for (int y = 0; y < height_; ++y) {
        const std::uint8_t* bgr = RowAsBgr(*this, y, scratch);
        std::uint8_t* out = target.ScanLine(y);
        switch (format) {
        case pf24RGB:
            std::memcpy(out, bgr, static_cast<std::size_t>(width_) * 3);
            break;
        case pf8g:
            for (int x = 0; x < width_; ++x, bgr += 3)
                out[x] = GreyLevel(bgr[2], bgr[1], bgr[0]);
            break;
        case pf1g:
            // target was zero-filled, so only white pixels need their bit set.
            for (int x = 0; x < width_; ++x, bgr += 3)
                if (GreyLevel(bgr[2], bgr[1], bgr[0]) >= 128)
                    out[x >> 3] = static_cast<std::uint8_t>(out[x >> 3] | (0x80 >> (x & 7)));
            break;
        case pf8p: {
            // A run of one colour is looked up once; at() finds every key, because the first pass
            // recorded every colour of the image when useExact holds.
            std::uint32_t lastKey = 0xFFFFFFFF;
            std::uint8_t lastIndex = 0;
            for (int x = 0; x < width_; ++x, bgr += 3) {
                if (!useExact) {
                    out[x] = FixedPaletteIndex(bgr);
                    continue;
                }
                const std::uint32_t key = ColourKey(bgr);
                if (key != lastKey) {
                    lastKey = key;
                    lastIndex = exact.at(key);
                }
                out[x] = lastIndex;
            }
            break;
        }
        default:
            break; // excluded by CanWriteColours
        }
    }

    // Width, height and alpha_ stay as they were, because conversion keeps the size.
    bits_ = std::move(target.bits_);
    rowLen_ = target.rowLen_;
    format_ = format;
    palette_ = target.palette_;
    paletteLength_ = target.paletteLength_;
}

TImageBuffer& TImageBuffer::AlphaChannel() {
    // A new channel is created fully opaque (255) and kept, so later calls return the same buffer.
    if (!alpha_) {
        if (IsEmpty())
            throw EImageError("An empty image has no alpha channel");
        auto alpha = std::make_unique<TImageBuffer>();
        if (!alpha->Allocate(width_, height_, pf8g))
            throw EImageError("Not enough memory for the alpha channel");
        std::memset(alpha->Bits(), 255, alpha->ImageSize());
        alpha_ = std::move(alpha);
    }
    return *alpha_;
}

const TImageBuffer& TImageBuffer::AlphaChannel() const {
    // Unlike the non-const overload, this one never creates a channel.
    if (!alpha_)
        throw EImageError("The image has no alpha channel");
    return *alpha_;
}

} // namespace pagora
