/*
 * Unit tests for TImageBuffer and the pixel-format helpers, checked through the buffer's public
 * calls only. They cover the format table, 32-bit row padding, the bottom-up row layout and the
 * zero-filled blocks from Allocate. They also cover the byte cap, the lazily created alpha
 * channel, deep copies, palette bounds and the SetPixelFormat conversions. Most tests build their
 * input either with Allocate plus direct writes through ScanLine, or with MakeRgb and Pixel24 from
 * TestImages.h. Failures must leave the buffer in a stated state, so many tests check that state
 * after the failed call.
 */
#include <algorithm>
#include <climits>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <set>
#include <string>

#include <gtest/gtest.h>

#include "TestImages.h"
#include "imaging/ImageBuffer.h"
#include "imaging/ImageError.h"

using namespace pagora;
using namespace pagora::test;

namespace {

// ------------------------------------------------------------- pixel formats

TEST(PixelFormatTest, CodesBitsChannelsAndNames) {
    // Each row pairs an enum value with its integer code, bits per pixel, channel count and
    // printable name.
    struct TCase {
        TPixelFormat Format;
        int Code, Bits, Channels;
        const char* Name;
    };
    const TCase cases[] = {
        {pfNone, 0, 0, 0, "pfNone"},     {pf1g, 1, 1, 1, "pf1g"},
        {pf8p, 2, 8, 1, "pf8p"},         {pf8g, 3, 8, 1, "pf8g"},
        {pf16g, 4, 16, 1, "pf16g"},      {pf24RGB, 5, 24, 3, "pf24RGB"},
        {pf32f, 6, 32, 1, "pf32f"},      {pfCMYK, 7, 32, 4, "pfCMYK"},
        {pfRGB48, 8, 48, 3, "pfRGB48"},  {pfCIELab, 9, 24, 3, "pfCIELab"},
        {pf32RGB, 10, 32, 4, "pf32RGB"},
    };
    // SCOPED_TRACE tags every failure inside the loop with the format name, because the
    // expectations are shared by all rows.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.Name);
        EXPECT_EQ(static_cast<int>(c.Format), c.Code);
        EXPECT_EQ(PixelFormatBitCount(c.Format), c.Bits);
        EXPECT_EQ(PixelFormatChannels(c.Format), c.Channels);
        EXPECT_STREQ(PixelFormatName(c.Format), c.Name);
    }
    // Values outside the enum, one past pf32RGB and below zero, report 0 bits instead of reading
    // past the format table.
    EXPECT_EQ(PixelFormatBitCount(static_cast<TPixelFormat>(11)), 0);
    EXPECT_EQ(PixelFormatBitCount(static_cast<TPixelFormat>(-1)), 0);
}

// ------------------------------------------------------------ size and rows

TEST(ImageBufferTest, RowLenIsPaddedTo32Bits) {
    struct TCase {
        int Width;
        TPixelFormat Format;
        std::size_t RowLen;
    };
    // Rows are padded up to a multiple of 32 bits. For example, 33 pixels of pf1g give 33 bits,
    // rounded to 64 bits, which is 8 bytes. 7 pixels of pfRGB48 give 336 bits or 42 bytes, rounded
    // to 44. 10 pixels of pf24RGB give 30 bytes, rounded to 32.
    const TCase cases[] = {
        {1, pf1g, 4},     {32, pf1g, 4},   {33, pf1g, 8},   {1, pf8g, 4},     {4, pf8p, 4},
        {5, pf8p, 8},     {3, pf16g, 8},   {1, pf24RGB, 4}, {3, pf24RGB, 12}, {10, pf24RGB, 32},
        {7, pfRGB48, 44}, {2, pf32RGB, 8}, {3, pfCMYK, 12}, {3, pf32f, 12},   {5, pfCIELab, 16},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(PixelFormatName(c.Format)) + " width " + std::to_string(c.Width));
        TImageBuffer buffer;
        // A height of 3 makes ImageSize exactly three padded rows, with no extra bytes at the end
        // of the block.
        ASSERT_TRUE(buffer.Allocate(c.Width, 3, c.Format));
        EXPECT_EQ(buffer.RowLen(), c.RowLen);
        EXPECT_EQ(buffer.ImageSize(), c.RowLen * 3);
        EXPECT_EQ(buffer.Width(), c.Width);
        EXPECT_EQ(buffer.Height(), 3);
        EXPECT_EQ(buffer.PixelFormat(), c.Format);
        EXPECT_EQ(buffer.BitCount(), PixelFormatBitCount(c.Format));
        EXPECT_EQ(buffer.ChannelCount(), PixelFormatChannels(c.Format));
        // The free RowLength function takes the width as a 64-bit value and must agree with what
        // the buffer stores.
        EXPECT_EQ(RowLength(static_cast<std::uint64_t>(c.Width), buffer.BitCount()), c.RowLen);
    }
}

// Row r lives at Bits() + (Height - 1 - r) * RowLen, so with 4 rows, row 0 starts at 3 * rowLen
// and row 3 starts at the block's beginning.
TEST(ImageBufferTest, RowsAreStoredBottomUpWithTheTopRowHighest) {
    TImageBuffer buffer;
    ASSERT_TRUE(buffer.Allocate(3, 4, pf8g));
    const std::size_t rowLen = buffer.RowLen();
    for (int row = 0; row < 4; ++row)
        EXPECT_EQ(buffer.ScanLine(row), buffer.Bits() + (3 - row) * rowLen) << "row " << row;
    // Rows outside 0 to Height - 1 return nullptr rather than a pointer outside the block.
    EXPECT_EQ(buffer.ScanLine(-1), nullptr);
    EXPECT_EQ(buffer.ScanLine(4), nullptr);

    // Marking the top row shows at the last row of the block.
    buffer.ScanLine(0)[0] = 0xAB;
    EXPECT_EQ(buffer.Bits()[3 * rowLen], 0xAB);
    // The const overload of ScanLine must resolve to the same address as the mutable one.
    const TImageBuffer& constant = buffer;
    EXPECT_EQ(constant.ScanLine(0)[0], 0xAB);
}

// Allocate zero-fills the whole block, padding bytes included. Here 7 pixels of 3 bytes make 21
// bytes, padded to 24, for 120 bytes in all.
TEST(ImageBufferTest, NewPixelsAreZero) {
    TImageBuffer buffer;
    ASSERT_TRUE(buffer.Allocate(7, 5, pf24RGB));
    for (std::size_t i = 0; i < buffer.ImageSize(); ++i)
        ASSERT_EQ(buffer.Bits()[i], 0) << "byte " << i;
}

// A failed Allocate releases whatever the buffer held before and resets every property to the
// empty state.
TEST(ImageBufferTest, AllocateFailuresLeaveAnEmptyBuffer) {
    struct TCase {
        const char* Name;
        int Width, Height;
        TPixelFormat Format;
    };
    // For the 64-bit overflow case, INT_MAX pixels of 6 bytes make a row of about 1.3e10 bytes,
    // and INT_MAX such rows exceed 2^64. For the cap case, 100000 x 100000 pf24RGB needs 3e10
    // bytes, which stays within 64 bits.
    const TCase cases[] = {
        {"zero width", 0, 5, pf24RGB},
        {"zero height", 5, 0, pf24RGB},
        {"negative width", -3, 5, pf24RGB},
        {"negative height", 5, INT_MIN, pf8g},
        {"no format", 5, 5, pfNone},
        {"unknown format", 5, 5, static_cast<TPixelFormat>(11)},
        {"block size overflows 64 bits", INT_MAX, INT_MAX, pfRGB48},
        {"block above the cap", 100000, 100000, pf24RGB},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.Name);
        TImageBuffer buffer;
        // The buffer gets pixels and an alpha channel first, so each case proves that failure
        // discards earlier state and not merely that an empty buffer stays empty.
        ASSERT_TRUE(buffer.Allocate(2, 2, pf24RGB));
        buffer.AlphaChannel();
        EXPECT_FALSE(buffer.Allocate(c.Width, c.Height, c.Format));
        EXPECT_TRUE(buffer.IsEmpty());
        EXPECT_EQ(buffer.PixelFormat(), pfNone);
        EXPECT_EQ(buffer.Width(), 0);
        EXPECT_EQ(buffer.Height(), 0);
        EXPECT_EQ(buffer.RowLen(), 0u);
        EXPECT_EQ(buffer.Bits(), nullptr);
        EXPECT_FALSE(buffer.HasAlphaChannel());
    }
}

// A block whose size equals the cap is accepted, and one byte more in the padded size is refused.
TEST(ImageBufferTest, TheSizeCapIsInclusive) {
    // 5 x 4 pf24RGB: 16-byte rows, 64 bytes; 6 x 4: 20-byte rows, 80 bytes.
    TMaxImageBytesGuard cap(64);
    TImageBuffer buffer;
    EXPECT_TRUE(buffer.Allocate(5, 4, pf24RGB));
    EXPECT_FALSE(buffer.Allocate(6, 4, pf24RGB));
    // 512 pf1g pixels are 512 bits, or 64 bytes, which hits the cap exactly. 513 pixels round up
    // to 544 bits, or 68 bytes.
    EXPECT_TRUE(buffer.Allocate(64 * 8, 1, pf1g));
    EXPECT_FALSE(buffer.Allocate(64 * 8 + 1, 1, pf1g));
}

// Calling Allocate again with the same width, height and format keeps the existing block and the
// alpha channel.
TEST(ImageBufferTest, ReallocatingTheSameSizeKeepsPixelsAndAlpha) {
    TImageBuffer buffer;
    ASSERT_TRUE(buffer.Allocate(4, 2, pf24RGB));
    buffer.ScanLine(1)[5] = 77;
    buffer.AlphaChannel().ScanLine(0)[1] = 10;

    // Same dimensions and format, so the pixel written above and the alpha sample must survive.
    ASSERT_TRUE(buffer.Allocate(4, 2, pf24RGB));
    EXPECT_EQ(buffer.ScanLine(1)[5], 77);
    ASSERT_TRUE(buffer.HasAlphaChannel());
    EXPECT_EQ(buffer.AlphaChannel().ScanLine(0)[1], 10);

    // A new size or a new format frees both.
    ASSERT_TRUE(buffer.Allocate(4, 3, pf24RGB));
    EXPECT_FALSE(buffer.HasAlphaChannel());
    // The new 4 x 3 block comes back zero-filled, so the old value 77 is gone.
    EXPECT_EQ(buffer.ScanLine(1)[5], 0);
    // An alpha channel is recreated here so the format-only change below can be seen to drop it.
    buffer.AlphaChannel();
    ASSERT_TRUE(buffer.Allocate(4, 3, pf8g));
    EXPECT_FALSE(buffer.HasAlphaChannel());
}

// ------------------------------------------------------------- alpha channel

TEST(ImageBufferTest, AlphaChannelIsCreatedOpaqueOnFirstUse) {
    // The alpha channel exists only after the first non-const AlphaChannel call. It is a separate
    // pf8g buffer of the same size, filled with 255.
    TImageBuffer buffer;
    ASSERT_TRUE(buffer.Allocate(5, 3, pf24RGB));
    EXPECT_FALSE(buffer.HasAlphaChannel());
    const TImageBuffer& constant = buffer;
    // The const accessor cannot create the channel, so it throws EImageError while none exists.
    EXPECT_THROW(constant.AlphaChannel(), EImageError);

    // The non-const call creates the channel and returns a reference that stays valid until the
    // channel is removed or the buffer is reallocated.
    TImageBuffer& alpha = buffer.AlphaChannel();
    EXPECT_TRUE(buffer.HasAlphaChannel());
    EXPECT_EQ(alpha.PixelFormat(), pf8g);
    EXPECT_EQ(alpha.Width(), 5);
    EXPECT_EQ(alpha.Height(), 3);
    for (int y = 0; y < 3; ++y)
        for (int x = 0; x < 5; ++x)
            EXPECT_EQ(alpha.ScanLine(y)[x], 255);

    alpha.ScanLine(2)[4] = 3;
    EXPECT_EQ(&buffer.AlphaChannel(), &alpha) << "the second call returns the same channel";
    EXPECT_EQ(constant.AlphaChannel().ScanLine(2)[4], 3);

    buffer.RemoveAlphaChannel();
    EXPECT_FALSE(buffer.HasAlphaChannel());
    // RemoveAlphaChannel frees the old samples, so the next call builds a fresh opaque channel
    // instead of reusing the value 3.
    EXPECT_EQ(buffer.AlphaChannel().ScanLine(2)[4], 255) << "a new channel starts opaque";
}

// Even the creating accessor throws when the buffer has no pixels, because there is no size to
// copy.
TEST(ImageBufferTest, AnEmptyBufferHasNoAlphaChannel) {
    TImageBuffer buffer;
    EXPECT_THROW(buffer.AlphaChannel(), EImageError);
    EXPECT_FALSE(buffer.HasAlphaChannel());
}

// Assign and the copy constructor copy pixels, palette and alpha into separate storage, so writes
// to one buffer never show in the other.
TEST(ImageBufferTest, AssignCopiesPixelsPaletteAndAlphaDeeply) {
    TImageBuffer source;
    ASSERT_TRUE(source.Allocate(3, 2, pf8p));
    source.ScanLine(0)[2] = 9;
    source.SetPaletteEntry(9, TRGBTriple{1, 2, 3});
    source.AlphaChannel().ScanLine(1)[0] = 40;

    TImageBuffer copy;
    // The target starts with a different size and format, to check that Assign replaces all of
    // them.
    ASSERT_TRUE(copy.Allocate(10, 10, pf24RGB));
    copy.Assign(source);
    EXPECT_EQ(copy.Width(), 3);
    EXPECT_EQ(copy.Height(), 2);
    EXPECT_EQ(copy.PixelFormat(), pf8p);
    EXPECT_EQ(copy.ScanLine(0)[2], 9);
    EXPECT_EQ(copy.GetPaletteEntry(9), (TRGBTriple{1, 2, 3}));
    ASSERT_TRUE(copy.HasAlphaChannel());
    EXPECT_EQ(copy.AlphaChannel().ScanLine(1)[0], 40);

    // Changing the copy leaves the source alone.
    copy.ScanLine(0)[2] = 1;
    copy.AlphaChannel().ScanLine(1)[0] = 41;
    copy.SetPaletteEntry(9, TRGBTriple{});
    EXPECT_EQ(source.ScanLine(0)[2], 9);
    EXPECT_EQ(source.AlphaChannel().ScanLine(1)[0], 40);
    EXPECT_EQ(source.GetPaletteEntry(9), (TRGBTriple{1, 2, 3}));

    // The copy constructor does the same; assigning an empty buffer empties.
    TImageBuffer constructed(source);
    EXPECT_EQ(constructed.ScanLine(0)[2], 9);
    // Separate pixel blocks confirm the copy constructor is deep as well.
    EXPECT_NE(constructed.Bits(), source.Bits());
    // Assigning a default-constructed buffer makes the target empty and drops its alpha channel.
    copy.Assign(TImageBuffer());
    EXPECT_TRUE(copy.IsEmpty());
    EXPECT_FALSE(copy.HasAlphaChannel());
}

// ------------------------------------------------------------------ palette

TEST(ImageBufferTest, PaletteLengthAndBoundsByFormat) {
    // Palette length depends on the format: 2 for pf1g, 256 for pf8p and pf8g, and 0 for formats
    // stored as direct values.
    struct TCase {
        TPixelFormat Format;
        int Length;
    };
    const TCase cases[] = {{pf1g, 2}, {pf8p, 256}, {pf8g, 256}, {pf24RGB, 0}, {pf16g, 0}};
    const TRGBTriple mark{10, 20, 30};
    for (const auto& c : cases) {
        SCOPED_TRACE(PixelFormatName(c.Format));
        TImageBuffer buffer;
        ASSERT_TRUE(buffer.Allocate(2, 2, c.Format));
        EXPECT_EQ(buffer.PaletteLength(), c.Length);
        const auto before = buffer.Palette();
        // The probes are one below the range, one past the end, the first index beyond any palette
        // and INT_MAX. Writes to them are ignored, and reads return a default (all-zero) triple.
        for (int index : {-1, c.Length, 256, INT_MAX}) {
            buffer.SetPaletteEntry(index, mark);
            EXPECT_EQ(buffer.GetPaletteEntry(index), TRGBTriple{}) << "index " << index;
        }
        // `before` is a copy because auto drops the reference, so comparing it after the writes
        // detects any change.
        EXPECT_EQ(buffer.Palette(), before) << "out-of-range writes must change nothing";
        if (c.Length > 0) {
            buffer.SetPaletteEntry(c.Length - 1, mark);
            EXPECT_EQ(buffer.GetPaletteEntry(c.Length - 1), mark);
            EXPECT_EQ(buffer.Palette()[static_cast<std::size_t>(c.Length - 1)], mark);
        }
    }
}

// pf8g starts with a grey ramp where entry i is (i, i, i), and pf1g starts with black at index 0
// and white at index 1.
TEST(ImageBufferTest, GreyAndBilevelPalettes) {
    TImageBuffer grey;
    ASSERT_TRUE(grey.Allocate(1, 1, pf8g));
    for (int i = 0; i < 256; ++i) {
        const auto v = static_cast<std::uint8_t>(i);
        ASSERT_EQ(grey.GetPaletteEntry(i), (TRGBTriple{v, v, v})) << "entry " << i;
    }
    TImageBuffer bilevel;
    ASSERT_TRUE(bilevel.Allocate(1, 1, pf1g));
    EXPECT_EQ(bilevel.GetPaletteEntry(0), (TRGBTriple{0, 0, 0}));
    EXPECT_EQ(bilevel.GetPaletteEntry(1), (TRGBTriple{255, 255, 255}));
}

// -------------------------------------------------------------- conversions

TEST(ImageBufferConversionTest, GreyLevelUsesTheLuminanceWeightsRoundingHalvesToEven) {
    // TRGBTriple lists blue, green and red in that order, and the expected values follow the
    // weights 0.21 for red, 0.71 for green and 0.08 for blue. For example, {10, 20, 30} gives 30 *
    // 0.21 + 20 * 0.71 + 10 * 0.08 = 21.3, which rounds to 21. Exact halves round to the even
    // neighbour.
    struct TCase {
        TRGBTriple Colour;
        std::uint8_t Grey;
    };
    const TCase cases[] = {
        {{0, 0, 0}, 0},     {{255, 255, 255}, 255}, {{0, 0, 255}, 54}, // red 53.55
        {{0, 255, 0}, 181}, {{255, 0, 0}, 20},      {{100, 100, 100}, 100},
        {{0, 0, 50}, 10},   // 10.5 goes down to even
        {{0, 0, 150}, 32},  // 31.5 goes up to even
        {{10, 20, 30}, 21}, // 6.3 + 14.2 + 0.8 = 21.3
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(::testing::PrintToString(c.Colour));
        // Each colour is converted from a 1 x 1 pf24RGB picture, so the single grey byte is the
        // whole result.
        TImageBuffer buffer = MakeRgb(1, 1, [&](int, int) { return c.Colour; });
        buffer.SetPixelFormat(pf8g);
        ASSERT_EQ(buffer.PixelFormat(), pf8g);
        EXPECT_EQ(buffer.ScanLine(0)[0], c.Grey);
    }
}

// Greys below 128 become 0 and greys from 128 up become 1, and bits fill each byte from its most
// significant bit. Ten pixels need 10 bits, padded to 32, so RowLen is 4.
TEST(ImageBufferConversionTest, BilevelThresholdIsGrey128AndBitsPackFromTheLeft) {
    // 10 pixels: the grey levels 127 and 128 alternate, crossing a byte.
    TImageBuffer buffer = MakeRgb(10, 2, [](int x, int y) {
        const auto v = static_cast<std::uint8_t>((x + y) % 2 == 0 ? 127 : 128);
        return TRGBTriple{v, v, v};
    });
    buffer.AlphaChannel().ScanLine(0)[0] = 5;
    buffer.SetPixelFormat(pf1g);
    ASSERT_EQ(buffer.PixelFormat(), pf1g);
    EXPECT_EQ(buffer.RowLen(), 4u);
    // In row 0, even x is 127, giving bit 0, and odd x is 128, giving bit 1, so pixels 0 to 7 read
    // 01010101. Pixels 8 and 9 give 01 followed by six clear bits, which is 0x40. Row 1 is the
    // inverse, giving 0xAA and 0x80.
    EXPECT_EQ(buffer.ScanLine(0)[0], 0x55); // 0101 0101
    EXPECT_EQ(buffer.ScanLine(0)[1], 0x40); // 01, then padding bits clear
    EXPECT_EQ(buffer.ScanLine(1)[0], 0xAA);
    EXPECT_EQ(buffer.ScanLine(1)[1], 0x80);
    for (int y = 0; y < 2; ++y)
        for (int i = 2; i < 4; ++i)
            EXPECT_EQ(buffer.ScanLine(y)[i], 0) << "pad byte";
    // The alpha channel is carried through the conversion unchanged and keeps its written sample.
    ASSERT_TRUE(buffer.HasAlphaChannel()) << "conversions keep the alpha channel";
    EXPECT_EQ(buffer.AlphaChannel().ScanLine(0)[0], 5);
}

// Pictures that a conversion to a format and back must give back exactly.
struct TRoundTripCase {
    const char* Name;
    TPixelFormat Via;
    // Colour for pixel (x, y) of a 16 x 16 picture.
    std::function<TRGBTriple(int, int)> Pixel;
};

TEST(ImageBufferConversionTest, RoundTripsThroughFormatsThatHoldThePicture) {
    const TRoundTripCase cases[] = {
        {"grey picture via pf8g", pf8g,
         [](int x, int y) {
             const auto v = static_cast<std::uint8_t>(x * 16 + y);
             return TRGBTriple{v, v, v};
         }},
        {"black and white via pf1g", pf1g,
         [](int x, int y) {
             // Only pure black and pure white occur, so the 128 threshold loses nothing.
             const std::uint8_t v = (x * y + x) % 3 == 0 ? 255 : 0;
             return TRGBTriple{v, v, v};
         }},
        {"256 colours via pf8p", pf8p,
         [](int x, int y) {
             // There are 16 x 16 distinct colours, exactly filling a 256-entry palette, so the
             // exact-palette path is used and nothing is approximated.
             return TRGBTriple{static_cast<std::uint8_t>(x), static_cast<std::uint8_t>(y * 16),
                               static_cast<std::uint8_t>(255 - x)};
         }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.Name);
        // The original stays untouched as the reference, while the copy goes to the target format
        // and back to pf24RGB.
        const TImageBuffer original = MakeRgb(16, 16, c.Pixel);
        TImageBuffer buffer(original);
        buffer.SetPixelFormat(c.Via);
        ASSERT_EQ(buffer.PixelFormat(), c.Via);
        buffer.SetPixelFormat(pf24RGB);
        ASSERT_EQ(buffer.PixelFormat(), pf24RGB);
        for (int y = 0; y < 16; ++y)
            for (int x = 0; x < 16; ++x)
                ASSERT_EQ(Pixel24(buffer, x, y), Pixel24(original, x, y)) << x << "," << y;
    }
}

TEST(ImageBufferConversionTest, ExactPaletteListsColoursInOrderOfFirstAppearance) {
    const TRGBTriple red{0, 0, 255}, green{0, 255, 0}, blue{255, 0, 0};
    TImageBuffer buffer = MakeRgb(2, 2, [&](int x, int y) {
        if (y == 0)
            return x == 0 ? green : red;
        return x == 0 ? blue : green;
    });
    // With at most 256 distinct colours, each new colour scanned from row 0 left to right takes
    // the next free palette index. Here that gives green 0, red 1, blue 2.
    buffer.SetPixelFormat(pf8p);
    EXPECT_EQ(buffer.GetPaletteEntry(0), green);
    EXPECT_EQ(buffer.GetPaletteEntry(1), red);
    EXPECT_EQ(buffer.GetPaletteEntry(2), blue);
    EXPECT_EQ(buffer.GetPaletteEntry(3), TRGBTriple{}) << "unused entries are black";
    EXPECT_EQ(buffer.ScanLine(0)[0], 0);
    EXPECT_EQ(buffer.ScanLine(0)[1], 1);
    EXPECT_EQ(buffer.ScanLine(1)[0], 2);
    EXPECT_EQ(buffer.ScanLine(1)[1], 0);
}

// Beyond 256 colours a fixed palette of 6 red x 7 green x 6 blue = 252 levels is used, occupying
// indices 0 to 251.
TEST(ImageBufferConversionTest, MoreThan256ColoursUseTheFixedPalette) {
    // 17 x 17 = 289 distinct colours.
    const auto pixel = [](int x, int y) {
        return TRGBTriple{static_cast<std::uint8_t>(x * 15), static_cast<std::uint8_t>(y * 15),
                          static_cast<std::uint8_t>((x * 7 + y * 11) % 256)};
    };
    TImageBuffer buffer = MakeRgb(17, 17, pixel);
    buffer.SetPixelFormat(pf8p);
    ASSERT_EQ(buffer.PixelFormat(), pf8p);

    // 6 levels of red and blue (steps of 51), 7 of green (steps of 42.5).
    EXPECT_EQ(buffer.GetPaletteEntry(0), (TRGBTriple{0, 0, 0}));
    // Index 251 is the last fixed entry, where all channels are at their top level.
    EXPECT_EQ(buffer.GetPaletteEntry(251), (TRGBTriple{255, 255, 255}));
    for (int i = 252; i < 256; ++i)
        EXPECT_EQ(buffer.GetPaletteEntry(i), TRGBTriple{}) << "entry " << i;
    std::set<int> used;
    for (int y = 0; y < 17; ++y)
        for (int x = 0; x < 17; ++x) {
            const int index = buffer.ScanLine(y)[x];
            used.insert(index);
            // Every pixel must map into the 252 fixed entries and never into the black filler
            // entries.
            ASSERT_LT(index, 252);
            const TRGBTriple want = pixel(x, y), got = buffer.GetPaletteEntry(index);
            // The nearest level is at most half a step away.
            EXPECT_LE(std::abs(got.Red - want.Red), 26) << x << "," << y;
            EXPECT_LE(std::abs(got.Green - want.Green), 22) << x << "," << y;
            EXPECT_LE(std::abs(got.Blue - want.Blue), 26) << x << "," << y;
        }
    // A wide spread of used entries shows that the colours map to nearby levels and do not
    // collapse onto a few.
    EXPECT_GT(used.size(), 20u);
}

// Each source format expands to 24-bit colour in its own way: pf8p through its palette, pf32RGB by
// dropping the fourth byte, pf16g by keeping the high byte, and pf1g to black or white.
TEST(ImageBufferConversionTest, SourcesExpandToColours) {
    // pf8p through its palette.
    TImageBuffer paletted;
    ASSERT_TRUE(paletted.Allocate(2, 1, pf8p));
    paletted.SetPaletteEntry(7, TRGBTriple{1, 2, 3});
    paletted.ScanLine(0)[1] = 7;
    paletted.SetPixelFormat(pf24RGB);
    EXPECT_EQ(Pixel24(paletted, 0, 0), (TRGBTriple{0, 0, 0}));
    EXPECT_EQ(Pixel24(paletted, 1, 0), (TRGBTriple{1, 2, 3}));

    // pf32RGB drops its fourth byte.
    TImageBuffer wide;
    ASSERT_TRUE(wide.Allocate(2, 1, pf32RGB));
    const std::uint8_t bgrx[8] = {1, 2, 3, 4, 5, 6, 7, 8};
    std::copy(bgrx, bgrx + 8, wide.ScanLine(0));
    wide.SetPixelFormat(pf24RGB);
    // Two pixels of 3 bytes make 6 bytes, padded to 8.
    EXPECT_EQ(wide.RowLen(), 8u);
    EXPECT_EQ(Pixel24(wide, 0, 0), (TRGBTriple{1, 2, 3}));
    EXPECT_EQ(Pixel24(wide, 1, 0), (TRGBTriple{5, 6, 7}));

    // pf16g keeps its high byte; pf1g gives black and white.
    TImageBuffer deep;
    ASSERT_TRUE(deep.Allocate(1, 1, pf16g));
    // memcpy stores the sample in native byte order, and the conversion keeps its high-order byte,
    // 0xC8.
    const std::uint16_t sample = 0xC812;
    std::memcpy(deep.ScanLine(0), &sample, 2);
    deep.SetPixelFormat(pf8g);
    EXPECT_EQ(deep.ScanLine(0)[0], 0xC8);

    TImageBuffer bilevel;
    ASSERT_TRUE(bilevel.Allocate(9, 1, pf1g));
    // Byte 1's top bit is pixel 8, because bits fill from the most significant end.
    bilevel.ScanLine(0)[1] = 0x80; // pixel 8 white
    bilevel.SetPixelFormat(pf24RGB);
    EXPECT_EQ(Pixel24(bilevel, 0, 0), (TRGBTriple{0, 0, 0}));
    EXPECT_EQ(Pixel24(bilevel, 8, 0), (TRGBTriple{255, 255, 255}));
}

// An unsupported pair throws EImageError with a message naming both formats, and the buffer keeps
// its format, its block and its pixels.
TEST(ImageBufferConversionTest, UnsupportedPairsThrowAndLeaveTheBuffer) {
    struct TCase {
        TPixelFormat From, To;
        const char* Message;
    };
    const TCase cases[] = {
        {pf24RGB, pfCMYK, "Cannot convert the image from pf24RGB to pfCMYK"},
        {pf24RGB, pf32f, "Cannot convert the image from pf24RGB to pf32f"},
        {pf24RGB, pfNone, "Cannot convert the image from pf24RGB to pfNone"},
        {pfCMYK, pf24RGB, "Cannot convert the image from pfCMYK to pf24RGB"},
        {pfRGB48, pf8g, "Cannot convert the image from pfRGB48 to pf8g"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.Message);
        TImageBuffer buffer;
        ASSERT_TRUE(buffer.Allocate(3, 2, c.From));
        buffer.ScanLine(1)[2] = 42;
        const std::uint8_t* bits = buffer.Bits();
        try {
            buffer.SetPixelFormat(c.To);
            ADD_FAILURE() << "no error";
        } catch (const EImageError& e) {
            EXPECT_STREQ(e.what(), c.Message);
        }
        EXPECT_EQ(buffer.PixelFormat(), c.From);
        // The same block address shows the check happens before any new block is allocated.
        EXPECT_EQ(buffer.Bits(), bits);
        EXPECT_EQ(buffer.ScanLine(1)[2], 42);
    }
}

// Converting to the current format, or converting an empty buffer, returns without allocating or
// throwing.
TEST(ImageBufferConversionTest, SameFormatOrEmptyBufferDoesNothing) {
    TImageBuffer buffer = MakeRgb(3, 3, [](int x, int y) {
        return TRGBTriple{static_cast<std::uint8_t>(x), static_cast<std::uint8_t>(y), 9};
    });
    const std::uint8_t* bits = buffer.Bits();
    buffer.SetPixelFormat(pf24RGB);
    EXPECT_EQ(buffer.Bits(), bits) << "no new block for the same format";

    TImageBuffer empty;
    empty.SetPixelFormat(pf24RGB);
    EXPECT_TRUE(empty.IsEmpty());
}

// The 8 x 8 pf1g block of 4-byte rows is allocated before the 64-byte cap applies. The pf24RGB
// result would need 8 rows of 24 bytes, 192 in all, so the conversion throws and the buffer stays
// pf1g.
TEST(ImageBufferConversionTest, ConversionNeedingMoreThanTheCapThrows) {
    TImageBuffer buffer;
    ASSERT_TRUE(buffer.Allocate(8, 8, pf1g)); // 32 bytes
    TMaxImageBytesGuard cap(64);
    try {
        buffer.SetPixelFormat(pf24RGB); // would need 8 x 24 = 192 bytes
        ADD_FAILURE() << "no error";
    } catch (const EImageError& e) {
        EXPECT_STREQ(e.what(), "Not enough memory to convert the image to pf24RGB");
    }
    EXPECT_EQ(buffer.PixelFormat(), pf1g);
}

} // namespace
