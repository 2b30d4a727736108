/*
 * Picks one way to build a colour table for an image buffer, answers colour-to-index queries
 * against that table, and adds the helpers the palette writers use around it. The TColorQuantizer
 * constructor runs the grey test first. It then copies a pf8p palette or writes a grey ramp; for a
 * colour pf24RGB buffer it tries an exact table of distinct colours, and only when that gives up
 * does it hand the buffer to the box-split or the neural engine. ColorIndex consults whichever
 * table the constructor kept. The free functions only read the buffer or the quantizer.
 */
#include "imaging/ColorQuantizer.h"

#include <array>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "imaging/ImageError.h"
#include "imaging/Luminance.h"
#include "imaging/box_quantizer.h"
#include "imaging/neural_quantizer.h"

namespace pagora {

namespace {

bool IsGrey(std::uint8_t b, std::uint8_t g, std::uint8_t r) {
    return b == g && g == r;
}

// Packs blue into bits 0-7, green into 8-15 and red into 16-23, so every key is below 2^24 and
// never equals the all-ones value used for an empty slot and for "no previous pixel".
std::uint32_t Key(TRGBTriple c) {
    return static_cast<std::uint32_t>(c.Blue) | static_cast<std::uint32_t>(c.Green) << 8 |
           static_cast<std::uint32_t>(c.Red) << 16;
}

// Reads a pixel's colour from the formats whose pixels are colours.
bool CanReadColour(TPixelFormat f) {
    return f == pf1g || f == pf8p || f == pf8g || f == pf16g || f == pf24RGB || f == pf32RGB;
}

TRGBTriple ReadColour(const TImageBuffer& buffer, const std::uint8_t* row, int x) {
    switch (buffer.PixelFormat()) {
    case pf1g: {
        // The bit is counted from the top: x = 10 reads byte 1 under mask 0x20.
        const std::uint8_t v = (row[x >> 3] & (0x80 >> (x & 7))) != 0 ? 255 : 0;
        return TRGBTriple{v, v, v};
    }
    case pf8p:
        return buffer.Palette()[row[x]];
    case pf8g:
        return TRGBTriple{row[x], row[x], row[x]};
    case pf16g: {
        std::uint16_t sample;
        // memcpy reads the sample without assuming 2-byte alignment of the row; only the high byte
        // of the native-order value is kept.
        std::memcpy(&sample, row + 2 * x, sizeof sample);
        const auto v = static_cast<std::uint8_t>(sample >> 8);
        return TRGBTriple{v, v, v};
    }
    case pf24RGB:
        return TRGBTriple{row[3 * x], row[3 * x + 1], row[3 * x + 2]};
    case pf32RGB:
        // The fourth byte of each pixel is skipped.
        return TRGBTriple{row[4 * x], row[4 * x + 1], row[4 * x + 2]};
    default:
        return TRGBTriple{};
    }
}

} // namespace

// Open-addressing map from colour to its position in the exact table; the
// table itself keeps the order of first appearance, so the result does not
// depend on the map's layout.
class TExactIndex {
public:
    static constexpr std::size_t Size = 1024; // > 4 x 256, so probes stay short

    TExactIndex() { keys_.fill(Empty); }

    // Position of `key`, or -1.
    int Find(std::uint32_t key) const {
        // Probing always ends on a match or an Empty slot: the only caller inserts at most N <=
        // 256 keys into 1024 slots.
        for (std::size_t h = Hash(key);; h = (h + 1) & (Size - 1)) {
            if (keys_[h] == key)
                return values_[h];
            if (keys_[h] == Empty)
                return -1;
        }
    }
    // Does not check for an existing key; BuildExactTable calls Find first, so each key is stored
    // once.
    void Insert(std::uint32_t key, int value) {
        std::size_t h = Hash(key);
        while (keys_[h] != Empty)
            h = (h + 1) & (Size - 1);
        keys_[h] = key;
        values_[h] = value;
    }

private:
    static constexpr std::uint32_t Empty = 0xFFFFFFFFu;
    static std::size_t Hash(std::uint32_t key) {
        // Multiplies by a fixed odd constant and keeps the bits from 22 up, masked to the 10 bits
        // a slot index needs.
        return static_cast<std::size_t>((key * 2654435761u) >> 22) & (Size - 1);
    }
    std::array<std::uint32_t, Size> keys_{};
    std::array<int, Size> values_{};
};

bool IsGreyImage(const TImageBuffer& buffer) {
    const int width = buffer.Width();
    const int height = buffer.Height();
    switch (buffer.PixelFormat()) {
    case pf8p:
        // All 256 entries are tested, not only the first PaletteLength().
        for (const TRGBTriple& c : buffer.Palette())
            if (!IsGrey(c.Blue, c.Green, c.Red))
                return false;
        return true;
    case pf24RGB:
    case pf32RGB: {
        const int step = buffer.PixelFormat() == pf24RGB ? 3 : 4;
        for (int y = 0; y < height; ++y) {
            const std::uint8_t* p = buffer.ScanLine(y);
            for (int x = 0; x < width; ++x, p += step)
                if (!IsGrey(p[0], p[1], p[2]))
                    return false;
        }
        return true;
    }
    case pfRGB48:
        for (int y = 0; y < height; ++y) {
            const std::uint8_t* p = buffer.ScanLine(y);
            for (int x = 0; x < width; ++x, p += 6)
                if (std::memcmp(p, p + 2, 2) != 0 || std::memcmp(p + 2, p + 4, 2) != 0)
                    return false;
        }
        return true;
    default:
        return true;
    }
}

TColorQuantizer::TColorQuantizer(const TImageBuffer& Bitmap, TRGBTriple* Palette, int ColorCount)
    : bitmap_(Bitmap), colorCount_(ColorCount) {
    // Both checks come before anything else, so a rejected call writes nothing to Palette.
    if (ColorCount < 1 || ColorCount > MaxQuantizerColors)
        throw EImageError("Colour count " + std::to_string(ColorCount) +
                          " out of range (1 to 256)");
    if (Palette == nullptr)
        throw EImageError("No colour table for the quantizer");

    grey_ = IsGreyImage(Bitmap);
    const TPixelFormat format = Bitmap.PixelFormat();
    // Only a colour pf24RGB buffer goes on. A grey pf8p buffer still takes the palette copy, a
    // grey buffer of any other format the ramp, and a colour buffer in any other format leaves
    // mode_ None and Palette untouched.
    if (grey_ || format != pf24RGB) {
        if (format == pf8p) {
            for (int i = 0; i < ColorCount; ++i)
                Palette[i] = Bitmap.GetPaletteEntry(i);
            mode_ = TMode::PaletteCopy;
            usedColors_ = ColorCount;
        } else if (grey_) {
            for (int i = 0; i < ColorCount; ++i) {
                // Example with N = 4: entries 0, 64, 128 and 192; with N = 256, entry i is i.
                const auto v = static_cast<std::uint8_t>(256.0 / ColorCount * i);
                Palette[i] = TRGBTriple{v, v, v};
            }
            mode_ = TMode::GreyRamp;
            usedColors_ = ColorCount;
        }
        return;
    }

    // exactTable_ is set only when the buffer held at most N colours; otherwise Palette is still
    // untouched at this point.
    BuildExactTable(Palette);
    if (exactTable_)
        return;

    const std::int32_t selection = QuantizerSelection();
    // With the default -1, N = 16 takes box-split and N = 128 neural; 0, or any value other than 1
    // and -1, chooses neural.
    const bool boxSplit = selection == 1 || (selection == -1 && ColorCount < 128);
    if (boxSplit) {
        box_ = std::make_unique<TBoxQuantizer>(Bitmap, ColorCount);
        box_->WritePalette(Palette);
        mode_ = TMode::BoxSplit;
        // Box-split can fill fewer than N entries; usedColors_ reports how many.
        usedColors_ = box_->BoxCount();
    } else {
        neural_ = std::make_unique<TNeuralQuantizer>(Bitmap, ColorCount, NeuralQuality());
        neural_->WritePalette(Palette);
        mode_ = TMode::Neural;
        usedColors_ = ColorCount;
    }
}

TColorQuantizer::~TColorQuantizer() = default;

// Collects the distinct colours in order of first appearance (top row first,
// left to right); gives up at the (N+1)-th.
void TColorQuantizer::BuildExactTable(TRGBTriple* palette) {
    // Reads 3 bytes per pixel, so it relies on the constructor calling it only for pf24RGB
    // buffers.
    auto table = std::make_unique<TRGBTriple[]>(static_cast<std::size_t>(colorCount_));
    auto index = std::make_unique<TExactIndex>();
    int count = 0;
    const int width = bitmap_.Width();
    const int height = bitmap_.Height();
    std::uint32_t lastKey = 0xFFFFFFFFu;
    for (int y = 0; y < height; ++y) {
        const std::uint8_t* p = bitmap_.ScanLine(y);
        for (int x = 0; x < width; ++x, p += 3) {
            const TRGBTriple c{p[0], p[1], p[2]};
            const std::uint32_t key = Key(c);
            // A repeat of the previous pixel's colour skips the hash probe, which makes long runs
            // cheap.
            if (key == lastKey)
                continue;
            lastKey = key;
            if (index->Find(key) >= 0)
                continue;
            // Example with N = 2 and pixels A A B A C: A gets 0 and B gets 1, and C returns here,
            // leaving palette, exactTable_ and mode_ as they were.
            if (count == colorCount_)
                return; // more than N colours: no exact table
            index->Insert(key, count);
            table[static_cast<std::size_t>(count++)] = c;
        }
    }
    // Only entries 0..count-1 are written; the rest of the caller's palette keeps its values.
    for (int i = 0; i < count; ++i)
        palette[i] = table[static_cast<std::size_t>(i)];
    exactTable_ = std::move(table);
    exactIndex_ = std::move(index);
    mode_ = TMode::ExactTable;
    usedColors_ = count;
}

std::int32_t TColorQuantizer::ColorIndex(TRGBTriple colour) const {
    // At most one of exactTable_, neural_ and box_ is ever set, and none of them for a grey
    // buffer, so the order of these checks only separates grey from the engines.
    if (exactTable_)
        return exactIndex_->Find(Key(colour));
    if (grey_)
        return static_cast<std::int32_t>(colour.Red * colorCount_ / 256.0);
    if (neural_)
        return neural_->Search(colour.Blue, colour.Green, colour.Red);
    if (box_)
        return box_->Lookup(colour);
    // Reached for a colour pf8p buffer; the linear scan returns the first of equal palette
    // entries.
    if (bitmap_.PixelFormat() == pf8p) {
        const int length = bitmap_.PaletteLength();
        for (int i = 0; i < length; ++i)
            if (bitmap_.GetPaletteEntry(i) == colour)
                return i;
        return length;
    }
    return 0;
}

std::unique_ptr<TImageBuffer> ConvertToTwoColors(const TImageBuffer& buffer, TRGBTriple* colours) {
    if (buffer.IsEmpty() || !CanReadColour(buffer.PixelFormat()))
        return nullptr;
    const int width = buffer.Width();
    const int height = buffer.Height();
    auto result = std::make_unique<TImageBuffer>();
    // Allocate zero-fills the block, so only pixels that differ from the first colour need their
    // bit set.
    if (!result->Allocate(width, height, pf1g))
        throw EImageError("Not enough memory for the two-colour image");

    TRGBTriple first{};
    TRGBTriple second{};
    int distinct = 0;
    // Once a third colour is seen, no further rows are read; the bits already written are
    // discarded with the result.
    for (int y = 0; y < height && distinct <= 2; ++y) {
        const std::uint8_t* in = buffer.ScanLine(y);
        std::uint8_t* out = result->ScanLine(y);
        for (int x = 0; x < width; ++x) {
            const TRGBTriple c = ReadColour(buffer, in, x);
            if (distinct == 0) {
                first = c;
                distinct = 1;
            }
            if (c == first)
                continue;
            if (distinct == 1) {
                second = c;
                distinct = 2;
            } else if (c != second) {
                distinct = 3; // finish the row, then stop
            }
            // The second colour, and any third one, gets bit 1 here.
            out[x >> 3] = static_cast<std::uint8_t>(out[x >> 3] | (0x80 >> (x & 7)));
        }
    }
    // distinct stays 1 for a one-colour image, which also returns nullptr.
    if (distinct != 2)
        return nullptr;

    if (GreyLevel(second.Red, second.Green, second.Blue) <
        GreyLevel(first.Red, first.Green, first.Blue)) {
        // Bit 0 must stand for the darker colour. Only the pixel bits are
        // inverted; the row padding stays 0.
        const std::size_t fullBytes = static_cast<std::size_t>(width) / 8;
        // Example: width 13 gives one full byte and 5 rest bits; 0xFF00 >> 5 is 0x7F8, whose low
        // byte 0xF8 flips the top five bits of byte 1 and leaves its three padding bits at 0.
        const int restBits = width % 8;
        for (int y = 0; y < height; ++y) {
            std::uint8_t* row = result->ScanLine(y);
            for (std::size_t i = 0; i < fullBytes; ++i)
                row[i] = static_cast<std::uint8_t>(~row[i]);
            if (restBits != 0)
                row[fullBytes] ^= static_cast<std::uint8_t>(0xFF00u >> restBits);
        }
        std::swap(first, second);
    }
    if (colours != nullptr) {
        colours[0] = first;
        colours[1] = second;
    }
    return result;
}

std::int32_t& QuantizerSelection() {
    // A function-local static: it is created with -1 on the first call, and every caller gets the
    // same variable through the reference.
    static std::int32_t selection = -1;
    return selection;
}

std::int32_t& NeuralQuality() {
    static std::int32_t quality = -1;
    return quality;
}

int NearestEntry(const TRGBTriple* table, int count, TRGBTriple colour) {
    // 1000 exceeds the largest possible distance, 3 x 255 = 765, so the first entry is always
    // taken; with count 0 the result is 0.
    int best = 1000;
    int result = 0;
    for (int i = 0; i < count; ++i) {
        const TRGBTriple& e = table[i];
        const int d = std::abs(e.Red - colour.Red) + std::abs(e.Green - colour.Green) +
                      std::abs(e.Blue - colour.Blue);
        if (d < best) {
            best = d;
            result = i;
        }
    }
    return result;
}

std::array<std::uint8_t, 256> PaletteRemap(const TImageBuffer& buffer, const TRGBTriple* table,
                                           int count) {
    std::array<std::uint8_t, 256> remap{};
    for (int i = 0; i < 256; ++i)
        remap[static_cast<std::size_t>(i)] = static_cast<std::uint8_t>(
            i < count ? i : NearestEntry(table, count, buffer.GetPaletteEntry(i)));
    return remap;
}

void IndexRgbRow(const TColorQuantizer& quantizer, const std::uint8_t* bgr, int width,
                 std::uint8_t* out, const std::uint8_t* alpha, std::uint8_t transparent) {
    std::uint32_t lastKey = 0xFFFFFFFFu;
    std::uint8_t lastIndex = 0;
    for (int x = 0; x < width; ++x, bgr += 3) {
        // A transparent pixel neither looks up a colour nor changes lastKey, and bgr still moves
        // past it.
        if (alpha != nullptr && alpha[x] < 255) {
            out[x] = transparent;
            continue;
        }
        const std::uint32_t key = static_cast<std::uint32_t>(bgr[0]) |
                                  static_cast<std::uint32_t>(bgr[1]) << 8 |
                                  static_cast<std::uint32_t>(bgr[2]) << 16;
        if (key != lastKey) {
            lastKey = key;
            // The & 0xFF keeps the low byte, so the -1 that an exact table gives for a missing
            // colour becomes 255.
            lastIndex = static_cast<std::uint8_t>(
                quantizer.ColorIndex(TRGBTriple{bgr[0], bgr[1], bgr[2]}) & 0xFF);
        }
        out[x] = lastIndex;
    }
}

} // namespace pagora
