// The colour quantizer: reduces an image buffer to a colour table of at most
// N entries and maps the image's colours to table indexes; and the two-colour
// conversion used by the writers that store one bit per pixel.
//
// Every palette writer makes one TColorQuantizer per save, takes the table it
// filled, maps each pixel through ColorIndex and frees it. The mode is chosen
// once, at construction, from the buffer's content:
//   palette copy  pf8p buffer          the buffer's palette entries 0..N-1
//   grey ramp     grey buffer          entry i = trunc(256 / N x i)
//   exact table   pf24RGB, <= N colours the colours in order of first appearance
//   neural        pf24RGB, > N colours NeuQuant network (neural_quantizer.h)
//   box-split     pf24RGB, > N colours variance-split boxes (box_quantizer.h)
// Any other non-grey buffer (pfRGB48, pf32RGB with colour) gets no table and
// every lookup yields 0. The engines use integer arithmetic, or doubles in a
// fixed order of operations, so the same image gives the same table on every
// run and machine.
#pragma once

#include <algorithm>
#include <array>
#include <cstdint>
#include <memory>

#include "imaging/ImageBuffer.h"

namespace pagora {

// Process-wide quantizer settings, made with their defaults on the first call.
// Set them, if at all, before the first save: the quantizer reads them from
// whatever thread saves, and nothing guards a change made while one does.
//
// Which engine reduces an image with more colours than the table holds:
// -1 (the default) box-split below 128 colours, neural from 128 on;
// 0 neural; 1 box-split; any other value neural.
std::int32_t& QuantizerSelection();

// Sampling quality of the neural engine: -1 (the default) derives the
// sampling factor from the pixel count, 0..100 from this quality.
std::int32_t& NeuralQuality();

// The largest colour table the quantizer builds (one byte per index).
inline constexpr int MaxQuantizerColors = 256;

class TNeuralQuantizer;
class TBoxQuantizer;
class TExactIndex;

// The grey test: true when every colour of the buffer has red = green = blue.
// pf8p tests its 256 palette entries, pf24RGB, pf32RGB and pfRGB48 every pixel;
// every other format, and an empty buffer, counts as grey without a test.
bool IsGreyImage(const TImageBuffer& buffer);

class TColorQuantizer {
public:
    enum class TMode { None, PaletteCopy, GreyRamp, ExactTable, Neural, BoxSplit };

    // Runs the whole quantization and writes the table entries its mode
    // produces into Palette[0..]; the other entries keep the caller's values.
    // `Bitmap` is not owned and must stay unchanged until the quantizer is
    // destroyed. ColorCount must lie in 1..256 and Palette must point to
    // ColorCount entries; otherwise EImageError is thrown before anything is
    // done. Memory failures propagate as std::bad_alloc.
    TColorQuantizer(const TImageBuffer& Bitmap, TRGBTriple* Palette, int ColorCount);
    ~TColorQuantizer();
    TColorQuantizer(const TColorQuantizer&) = delete;
    TColorQuantizer& operator=(const TColorQuantizer&) = delete;

    // The table index standing for `colour`, a colour taken from the buffer:
    // exact table: its position, or -1 when the colour is not in the table;
    // grey: trunc(red x N / 256); neural: network search; box-split: cell map;
    // palette copy of a colour palette: the first matching palette index of
    // the buffer, or PaletteLength() when none matches; otherwise 0.
    std::int32_t ColorIndex(TRGBTriple colour) const;

    // The grey test's result for the buffer.
    bool Grey() const { return grey_; }
    // N as passed in.
    int ColorCount() const { return colorCount_; }
    TMode Mode() const { return mode_; }
    // Entries the mode actually filled: N for palette copy and grey ramp, the
    // distinct colours for the exact table, N for neural, the number of boxes
    // for box-split, 0 for none.
    int UsedColors() const { return usedColors_; }

private:
    void BuildExactTable(TRGBTriple* palette);

    const TImageBuffer& bitmap_;
    TMode mode_ = TMode::None;
    bool grey_ = false;
    int colorCount_ = 0;
    int usedColors_ = 0;
    std::unique_ptr<TRGBTriple[]> exactTable_;
    std::unique_ptr<TExactIndex> exactIndex_;
    std::unique_ptr<TNeuralQuantizer> neural_;
    std::unique_ptr<TBoxQuantizer> box_;
};

// ---- Index mapping shared by the palette writers (BMP, GIF)

// The nearest of table entries 0..count-1 to `colour` by the sum of absolute
// differences of like channels; the lowest index wins a tie.
int NearestEntry(const TRGBTriple* table, int count, TRGBTriple colour);

// The table index of each palette index 0..255 of a pf8p buffer: an index
// below `count` stays, any other goes to the nearest of the table's `count`
// entries, so every index is a colour of the table.
std::array<std::uint8_t, 256> PaletteRemap(const TImageBuffer& buffer, const TRGBTriple* table,
                                           int count);

// The table index of `colour` kept within 0..last (ColorIndex gives -1 for a
// colour missing from an exact table, and PaletteLength() for one missing
// from a palette copy): the PNG and TIFF writers' mapping.
inline std::uint8_t TableIndex(const TColorQuantizer& quantizer, TRGBTriple colour, int last) {
    return static_cast<std::uint8_t>(std::clamp(quantizer.ColorIndex(colour), 0, last));
}

// The table indexes (the low byte of ColorIndex) of `width` pf24RGB pixels
// at `bgr`; runs of one colour, most of a page, are looked up once. With
// `alpha`, pixels whose alpha is below 255 get `transparent` instead.
void IndexRgbRow(const TColorQuantizer& quantizer, const std::uint8_t* bgr, int width,
                 std::uint8_t* out, const std::uint8_t* alpha = nullptr,
                 std::uint8_t transparent = 0);

// The two-colour conversion. Returns a pf1g buffer of the same size in which
// bit 0 is the darker and bit 1 the lighter of the buffer's two colours
// (luminance 21/71/8), or nullptr when the buffer does not hold exactly two
// distinct colours. Reads pf1g, pf8p, pf8g, pf16g, pf24RGB and pf32RGB
// pixels; other formats (and an empty buffer) give nullptr, so the caller
// falls back on the buffer's own conversion to pf1g. When `colours` is given
// and the conversion succeeds, colours[0] receives the darker colour (bit 0)
// and colours[1] the lighter one (bit 1).
std::unique_ptr<TImageBuffer> ConvertToTwoColors(const TImageBuffer& buffer,
                                                 TRGBTriple* colours = nullptr);

} // namespace pagora
