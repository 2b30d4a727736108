/*
 * Tests the colour quantizer, which fills a caller's palette of 1 to 256 entries from an image and
 * then maps colours to indices. Also tests the grey check IsGreyImage, the neural engine's
 * sampling factor and ConvertToTwoColors. Each quantizer test builds a deterministic fixture with
 * TLcg and MakeRgb, and may pin the module-wide engine selection and neural quality with
 * TSettingsGuard. It then constructs a TColorQuantizer and checks Mode(), Grey(), UsedColors(),
 * the palette and ColorIndex lookups. The palette is complete when the constructor returns, so any
 * settings must be pinned before construction.
 */
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <iomanip>
#include <sstream>
#include <string>
#include <tuple>
#include <vector>

#include <gtest/gtest.h>

#include "TestImages.h"
#include "imaging/ColorQuantizer.h"
#include "imaging/ImageError.h"
#include "imaging/neural_quantizer.h"

using namespace pagora;
using namespace pagora::test;

namespace {

using TMode = TColorQuantizer::TMode;

// Sets the module settings for one test and restores them.
class TSettingsGuard {
public:
    // Both accessors return assignable module-wide values. The initialiser list reads the old
    // values before the body overwrites them, so the destructor can put them back. The tests pass
    // -1 for the automatic choice.
    TSettingsGuard(std::int32_t selection, std::int32_t quality)
        : selection_(QuantizerSelection()), quality_(NeuralQuality()) {
        QuantizerSelection() = selection;
        NeuralQuality() = quality;
    }
    // Runs on every scope exit, including an early return from a failed ASSERT, so a failing case
    // cannot leak its settings into later tests.
    ~TSettingsGuard() {
        QuantizerSelection() = selection_;
        NeuralQuality() = quality_;
    }
    // Copying is deleted so that only one destructor restores each saved pair.
    TSettingsGuard(const TSettingsGuard&) = delete;
    TSettingsGuard& operator=(const TSettingsGuard&) = delete;

private:
    std::int32_t selection_;
    std::int32_t quality_;
};

// A small linear congruential generator, so that fixtures are the same on
// every platform and library.
class TLcg {
public:
    explicit TLcg(std::uint32_t seed) : state_(seed) {}
    // Returns a value in [0, n), so n must be positive. The state wraps modulo 2^32, and only the
    // upper 16 bits are used, because the low bits of such a generator repeat quickly. Example:
    // seed 7 steps to 3429651764; shifted, that is 52332, and 52332 % 216 = 60, so ClusterImage's
    // first blue is 80.
    int Next(int n) {
        state_ = state_ * 1103515245u + 12345u;
        return static_cast<int>((state_ >> 16) % static_cast<std::uint32_t>(n));
    }

private:
    std::uint32_t state_;
};

// `clusters` base colours (from 20..235 in every channel) painted in 5 x 5
// tiles, each pixel moved by up to +-noise in every channel.
TImageBuffer ClusterImage(int width, int height, int clusters, int noise) {
    // Two generators with fixed seeds: base colours depend only on the cluster count, and jitter
    // draws only on the pixel visiting order. Bases stay in 20..235, so jitter up to +-20 stays
    // inside 0..255. Larger noise makes the int sum wrap when it is cast back to a byte.
    TLcg baseRng(7);
    std::vector<TRGBTriple> base;
    for (int i = 0; i < clusters; ++i) {
        const auto b = static_cast<std::uint8_t>(20 + baseRng.Next(216));
        const auto g = static_cast<std::uint8_t>(20 + baseRng.Next(216));
        const auto r = static_cast<std::uint8_t>(20 + baseRng.Next(216));
        base.push_back(TRGBTriple{b, g, r});
    }
    // rng is captured by reference and advanced once per channel, so the fixture depends on the
    // order in which MakeRgb calls the lambda.
    TLcg rng(99);
    return MakeRgb(width, height, [&](int x, int y) {
        // Tiles are 5 x 5 pixels, and each tile row shifts the cluster sequence by 7. Example:
        // pixel (12, 6) is tile column 2, tile row 1, giving 2 + 7 = 9, and with 4 clusters it
        // takes base 1.
        const TRGBTriple c = base[static_cast<std::size_t>((x / 5 + y / 5 * 7) % clusters)];
        auto jitter = [&](std::uint8_t v) {
            // Next(2 * noise + 1) gives 0..2*noise; subtracting noise centres it. With noise 6
            // there are 13 offsets, -6..+6.
            return static_cast<std::uint8_t>(v + rng.Next(2 * noise + 1) - noise);
        };
        // Separate statements fix the draw order as blue, green, red.
        const std::uint8_t b = jitter(c.Blue);
        const std::uint8_t g = jitter(c.Green);
        return TRGBTriple{b, g, jitter(c.Red)};
    });
}

// A smooth colour ramp with width x height distinct colours (up to 256 x 256).
TImageBuffer RampImage(int width, int height) {
    // Blue = x, green = y, red = 255 - x. The casts wrap beyond 255, so coordinates are distinct
    // colours only up to 256. A 20 x 20 ramp has 400 colours.
    return MakeRgb(width, height, [](int x, int y) {
        return TRGBTriple{static_cast<std::uint8_t>(x), static_cast<std::uint8_t>(y),
                          static_cast<std::uint8_t>(255 - x)};
    });
}

// L1 distance: the sum of the three channel differences, 0..765. The error budgets in
// FixedTablesForFixedImages are in these units.
int Distance(TRGBTriple a, TRGBTriple b) {
    return std::abs(a.Blue - b.Blue) + std::abs(a.Green - b.Green) + std::abs(a.Red - b.Red);
}

// Prints the first count entries as lowercase rrggbb, red first although the struct stores blue
// first, separated by single spaces. setw is repeated because it resets after each output, while
// hex and the fill persist. Example: Red 0x58, Green 0x60, Blue 0x50 prints "586050".
std::string Hex(const std::vector<TRGBTriple>& palette, std::size_t count) {
    std::ostringstream os;
    for (std::size_t i = 0; i < count; ++i) {
        if (i > 0)
            os << ' ';
        os << std::hex << std::setfill('0') << std::setw(2) << int(palette[i].Red) << std::setw(2)
           << int(palette[i].Green) << std::setw(2) << int(palette[i].Blue);
    }
    return os.str();
}

// FNV-1a over the table's bytes, for tables too long to spell out.
std::uint64_t Fnv1a(const std::vector<TRGBTriple>& palette) {
    std::uint64_t h = 14695981039346656037ull;
    for (const TRGBTriple& c : palette)
        for (std::uint8_t byte : {c.Blue, c.Green, c.Red}) {
            h ^= byte;
            h *= 1099511628211ull;
        }
    return h;
}

// Counts 0, -1, 257 and 1000 and a null palette must all throw EImageError. The 300-entry buffer
// rules out the palette's size as the cause.
TEST(ColorQuantizerTest, RefusesColourCountsOutsideOneTo256) {
    const TImageBuffer image = RampImage(4, 4);
    std::vector<TRGBTriple> palette(300);
    for (int count : {0, -1, 257, 1000})
        EXPECT_THROW(TColorQuantizer(image, palette.data(), count), EImageError) << count;
    EXPECT_THROW(TColorQuantizer(image, nullptr, 16), EImageError);
    // Box-split chosen explicitly cannot be asked for more boxes than it holds.
    const TSettingsGuard guard(1, -1);
    EXPECT_THROW(TColorQuantizer(image, palette.data(), 300), EImageError);
}

// Each case must select GreyRamp and write entry i = trunc(256 x i / N) into all N entries.
// Example: N = 16 gives 0, 16, ..., 240; N = 255 ends with 65024 / 255 = 254.
TEST(ColorQuantizerTest, GreyImagesGetTheGreyRamp) {
    struct TCase {
        const char* Name;
        TImageBuffer Image;
        int Count;
    };
    // A buffer with no pixels still counts as grey and gets the ramp.
    TImageBuffer empty;
    TImageBuffer grey8;
    ASSERT_TRUE(grey8.Allocate(3, 2, pf8g));
    TImageBuffer bw;
    ASSERT_TRUE(bw.Allocate(9, 2, pf1g));
    // Only three greys, far fewer than N: still the whole ramp.
    const TImageBuffer rgbGrey = MakeRgb(6, 3, [](int x, int) {
        const auto v = static_cast<std::uint8_t>(x % 3 * 100);
        return TRGBTriple{v, v, v};
    });
    std::vector<TCase> cases;
    cases.push_back({"no pixels", empty, 256});
    cases.push_back({"pf8g", grey8, 16});
    cases.push_back({"pf1g", bw, 2});
    cases.push_back({"pf24RGB greys, N=256", rgbGrey, 256});
    cases.push_back({"pf24RGB greys, N=255", rgbGrey, 255});
    cases.push_back({"pf24RGB greys, N=16", rgbGrey, 16});
    for (const TCase& c : cases) {
        SCOPED_TRACE(c.Name);
        // The palette is sized exactly N, so the test can only check entries the quantizer is
        // allowed to fill.
        std::vector<TRGBTriple> palette(static_cast<std::size_t>(c.Count));
        TColorQuantizer q(c.Image, palette.data(), c.Count);
        EXPECT_TRUE(q.Grey());
        EXPECT_EQ(q.Mode(), TMode::GreyRamp);
        for (int i = 0; i < c.Count; ++i) {
            const auto v = static_cast<std::uint8_t>(256 * i / c.Count);
            ASSERT_EQ(palette[static_cast<std::size_t>(i)], (TRGBTriple{v, v, v})) << i;
        }
        // Lookups: trunc(red x N / 256), the entry whose range holds the grey.
        for (int grey : {0, 1, 127, 128, 200, 255}) {
            const auto v = static_cast<std::uint8_t>(grey);
            // Example: grey 200 with N = 16 gives 3200 / 256 = 12, the entry 192 whose range is
            // 192..207. With N = 255, grey 255 gives 65025 / 256 = 254, the last entry.
            EXPECT_EQ(q.ColorIndex(TRGBTriple{v, v, v}), grey * c.Count / 256) << grey;
        }
    }
}

// IsGreyImage must check every pixel of direct-colour formats and every palette entry of paletted
// ones.
TEST(ColorQuantizerTest, GreyTestLooksAtEveryPixelOrPaletteEntry) {
    TImageBuffer rgb = MakeRgb(5, 5, [](int, int) { return TRGBTriple{9, 9, 9}; });
    EXPECT_TRUE(IsGreyImage(rgb));
    // Changing only the final pixel means a scan that stops early would still report grey.
    SetPixel24(rgb, 4, 4, TRGBTriple{9, 9, 10}); // the last pixel read
    EXPECT_FALSE(IsGreyImage(rgb));

    TImageBuffer paletted;
    ASSERT_TRUE(paletted.Allocate(2, 2, pf8p));
    EXPECT_TRUE(IsGreyImage(paletted)); // the initial palette is the grey ramp
    // An entry no pixel uses still counts.
    paletted.SetPaletteEntry(255, TRGBTriple{0, 0, 1});
    EXPECT_FALSE(IsGreyImage(paletted));

    TImageBuffer rgb32;
    ASSERT_TRUE(rgb32.Allocate(2, 1, pf32RGB));
    // Two 4-byte pixels, all bytes 0x40. Byte 3 is the first pixel's fourth byte and is ignored;
    // byte 6 is a colour byte of the second pixel.
    std::memset(rgb32.ScanLine(0), 0x40, 8);
    rgb32.ScanLine(0)[3] = 0x99; // the fourth byte is not a colour
    EXPECT_TRUE(IsGreyImage(rgb32));
    rgb32.ScanLine(0)[6] = 0x41;
    EXPECT_FALSE(IsGreyImage(rgb32));

    TImageBuffer deep;
    ASSERT_TRUE(deep.Allocate(1, 1, pfRGB48));
    // Three 16-bit channels copied in host byte order. The second array differs only in green's
    // low byte, so full 16-bit values must be compared, not just the high bytes.
    const std::uint16_t same[3] = {0x1234, 0x1234, 0x1234};
    std::memcpy(deep.ScanLine(0), same, 6);
    EXPECT_TRUE(IsGreyImage(deep));
    const std::uint16_t lowByteDiffers[3] = {0x1234, 0x1235, 0x1234};
    std::memcpy(deep.ScanLine(0), lowByteDiffers, 6);
    EXPECT_FALSE(IsGreyImage(deep));

    TImageBuffer cmyk;
    ASSERT_TRUE(cmyk.Allocate(1, 1, pfCMYK));
    std::memcpy(cmyk.ScanLine(0), "\x10\x20\x30\x40", 4);
    // CMYK content is never examined; IsGreyImage reports grey for any CMYK buffer.
    EXPECT_TRUE(IsGreyImage(cmyk)); // not tested: counts as grey
}

// A paletted image selects PaletteCopy: the first N entries of its palette are copied and the
// quantizer is not grey. Lookups search all 256 image entries, not just the N copied.
TEST(ColorQuantizerTest, PalettedImagesCopyTheirPalette) {
    TImageBuffer image;
    ASSERT_TRUE(image.Allocate(4, 1, pf8p));
    for (int i = 0; i < 256; ++i)
        image.SetPaletteEntry(
            i, TRGBTriple{static_cast<std::uint8_t>(i), 7, static_cast<std::uint8_t>(255 - i)});
    // Entry 9 duplicates entry 3, so the lookup below must return the lower index.
    image.SetPaletteEntry(9, TRGBTriple{3, 7, 252}); // same colour as entry 3
    std::vector<TRGBTriple> palette(16, TRGBTriple{1, 1, 1});
    TColorQuantizer q(image, palette.data(), 16);
    EXPECT_EQ(q.Mode(), TMode::PaletteCopy);
    EXPECT_FALSE(q.Grey());
    for (int i = 0; i < 16; ++i)
        EXPECT_EQ(palette[static_cast<std::size_t>(i)], image.GetPaletteEntry(i)) << i;
    // The first matching entry of the whole palette; no match gives its length.
    EXPECT_EQ(q.ColorIndex(TRGBTriple{3, 7, 252}), 3);
    // Index 200 comes back although only 16 entries were copied.
    EXPECT_EQ(q.ColorIndex(TRGBTriple{200, 7, 55}), 200);
    // Every entry has green 7, so black matches none and the lookup returns the palette length,
    // 256.
    EXPECT_EQ(q.ColorIndex(TRGBTriple{0, 0, 0}), 256);

    // A grey palette is still copied, but looked up by the grey formula.
    TImageBuffer grey;
    ASSERT_TRUE(grey.Allocate(4, 1, pf8p));
    // Only entry 0 changes, to white; the palette stays grey, so Grey() is true.
    grey.SetPaletteEntry(0, TRGBTriple{255, 255, 255});
    std::vector<TRGBTriple> greyPalette(4);
    TColorQuantizer g(grey, greyPalette.data(), 4);
    EXPECT_TRUE(g.Grey());
    EXPECT_EQ(greyPalette[0], (TRGBTriple{255, 255, 255}));
    // White is copied to entry 0, but the grey formula 255 x 4 / 256 = 3 selects entry 3.
    EXPECT_EQ(g.ColorIndex(TRGBTriple{255, 255, 255}), 3);
}

// This pf32RGB image has only two colours, far fewer than N, yet gets mode None. The palette keeps
// its prior contents, UsedColors is 0 and every lookup returns 0.
TEST(ColorQuantizerTest, ColourImagesWithoutATableLookUpZero) {
    TImageBuffer image;
    ASSERT_TRUE(image.Allocate(2, 1, pf32RGB));
    std::memcpy(image.ScanLine(0), "\x10\x20\x30\xff\x40\x50\x60\xff", 8);
    std::vector<TRGBTriple> palette(4, TRGBTriple{5, 6, 7});
    TColorQuantizer q(image, palette.data(), 4);
    EXPECT_EQ(q.Mode(), TMode::None);
    EXPECT_EQ(q.UsedColors(), 0);
    EXPECT_EQ(palette, std::vector<TRGBTriple>(4, TRGBTriple{5, 6, 7}));
    EXPECT_EQ(q.ColorIndex(TRGBTriple{0x40, 0x50, 0x60}), 0);
}

TEST(ColorQuantizerTest, ExactTableHoldsUpToNColoursInOrderOfAppearance) {
    // Colours appear from the top row down, left to right; row 1 repeats
    // row 0's colours in reverse, row 2 brings the rest.
    const int n = 16;
    // Channels are 10i, 200 - i and i x i, distinct for every i tested here.
    auto colourOf = [](int i) {
        return TRGBTriple{static_cast<std::uint8_t>(10 * i), static_cast<std::uint8_t>(200 - i),
                          static_cast<std::uint8_t>(i * i)};
    };
    for (int distinct : {1, n - 1, n, n + 1}) {
        SCOPED_TRACE(distinct);
        const TImageBuffer image = MakeRgb(8, 4, [&](int x, int y) {
            // Row 0 gives indices 0..7, row 1 gives 7..0 (nothing new), and rows 2 and 3 give
            // 8..23. Clamping to distinct - 1 caps the colour count, so colours first appear in
            // index order.
            const int i = y == 0 ? x : y == 1 ? 7 - x : 8 + (y - 2) * 8 + x;
            return colourOf(std::min(i, distinct - 1));
        });
        std::vector<TRGBTriple> palette(n, TRGBTriple{1, 2, 3});
        TColorQuantizer q(image, palette.data(), n);
        // With n + 1 = 17 colours the exact table cannot hold them, so another mode must be
        // chosen.
        if (distinct > n) {
            EXPECT_NE(q.Mode(), TMode::ExactTable);
            continue;
        }
        ASSERT_EQ(q.Mode(), TMode::ExactTable);
        EXPECT_EQ(q.UsedColors(), distinct);
        for (int i = 0; i < n; ++i) {
            // Entries beyond the colours found must keep the sentinel {1, 2, 3}: the exact table
            // writes only UsedColors entries.
            const TRGBTriple expected = i < distinct ? colourOf(i) : TRGBTriple{1, 2, 3};
            EXPECT_EQ(palette[static_cast<std::size_t>(i)], expected) << i;
            if (i < distinct) {
                EXPECT_EQ(q.ColorIndex(colourOf(i)), i);
            }
        }
        // A colour absent from the image returns -1 in this mode, unlike PaletteCopy's palette
        // length.
        EXPECT_EQ(q.ColorIndex(TRGBTriple{1, 1, 1}), -1); // not in the image
    }
}

TEST(ColorQuantizerTest, EngineFollowsTheSelectionAndTheColourCount) {
    const TImageBuffer image = RampImage(20, 20); // 400 colours
    struct TCase {
        std::int32_t Selection;
        int Count;
        TMode Expected;
    };
    // Selection -1 chooses box-split below N = 128 and neural from 128 up. 0 forces neural and 1
    // forces box-split; other values (7, -2) fall back to neural. The 400 ramp colours exceed
    // every N here, so no exact table applies.
    const TCase cases[] = {
        {-1, 2, TMode::BoxSplit}, {-1, 16, TMode::BoxSplit}, {-1, 127, TMode::BoxSplit},
        {-1, 128, TMode::Neural}, {-1, 255, TMode::Neural},  {-1, 256, TMode::Neural},
        {0, 16, TMode::Neural},   {1, 256, TMode::BoxSplit}, {7, 16, TMode::Neural},
        {-2, 16, TMode::Neural},
    };
    for (const TCase& c : cases) {
        SCOPED_TRACE(::testing::Message() << "selection " << c.Selection << ", N " << c.Count);
        const TSettingsGuard guard(c.Selection, -1);
        std::vector<TRGBTriple> palette(static_cast<std::size_t>(c.Count));
        TColorQuantizer q(image, palette.data(), c.Count);
        EXPECT_EQ(q.Mode(), c.Expected);
        EXPECT_FALSE(q.Grey());
        // Every lookup of an image colour lands in the table.
        for (int y = 0; y < 20; y += 3)
            for (int x = 0; x < 20; x += 3) {
                const std::int32_t i = q.ColorIndex(Pixel24(image, x, y));
                ASSERT_GE(i, 0);
                ASSERT_LT(i, q.UsedColors());
            }
    }
}

TEST(ColorQuantizerTest, NeuralSamplingFactor) {
    struct TCase {
        std::int64_t Pixels;
        int Quality;
        int Expected;
    };
    // With quality -1 the factor depends on the pixel count: 1 below 2000, 2 at 2000, 29 up to
    // 315076 pixels, then 30. Quality 100 gives 1, 0 gives 30 and 50 gives 15. Quality 101 behaves
    // like -1.
    const TCase cases[] = {
        {1, -1, 1},       {1999, -1, 1},    {2000, -1, 2},      {640 * 480, -1, 29},
        {315076, -1, 29}, {315077, -1, 30}, {50000000, -1, 30}, {5000, 100, 1},
        {5000, 0, 30},    {5000, 50, 15},   {1999, 101, 1},     {640 * 480, 101, 29},
    };
    for (const TCase& c : cases)
        EXPECT_EQ(TNeuralQuantizer::SamplingFactorFor(c.Pixels, c.Quality), c.Expected)
            << c.Pixels << " pixels, quality " << c.Quality;
}

TEST(ColorQuantizerTest, EnginesHandleImagesSmallerThanTheirSteps) {
    // The neural engine walks the pixels in prime steps (487 and more); an
    // image of fewer pixels must wrap inside itself. N = 1 has no radius at
    // all.
    for (std::int32_t selection : {0, 1}) {
        const TSettingsGuard guard(selection, -1);
        for (const auto& [width, height, count] :
             {std::tuple{2, 1, 1}, std::tuple{3, 1, 2}, std::tuple{7, 5, 4}, std::tuple{1, 9, 8}}) {
            SCOPED_TRACE(::testing::Message() << "selection " << selection << ", " << width << "x"
                                              << height << ", N " << count);
            const TImageBuffer image = RampImage(width, height);
            std::vector<TRGBTriple> palette(static_cast<std::size_t>(count));
            TColorQuantizer q(image, palette.data(), count);
            ASSERT_EQ(q.Mode(), selection == 0 ? TMode::Neural : TMode::BoxSplit);
            for (int y = 0; y < height; ++y)
                for (int x = 0; x < width; ++x) {
                    const std::int32_t i = q.ColorIndex(Pixel24(image, x, y));
                    EXPECT_GE(i, 0);
                    EXPECT_LT(i, count);
                }
        }
    }
}

TEST(ColorQuantizerTest, BoxSplitValuesAreMultiplesOfEight) {
    // Forty clusters with +-30 noise give many colours, so every N from 1 to 64 must go through
    // box-split under the default selection.
    const TImageBuffer image = ClusterImage(37, 23, 40, 30);
    for (int n : {1, 2, 16, 64}) {
        std::vector<TRGBTriple> palette(static_cast<std::size_t>(n), TRGBTriple{1, 1, 1});
        TColorQuantizer q(image, palette.data(), n);
        ASSERT_EQ(q.Mode(), TMode::BoxSplit);
        ASSERT_GE(q.UsedColors(), 1);
        // Only the UsedColors entries are checked; any later entries may hold the sentinel.
        for (int i = 0; i < q.UsedColors(); ++i)
            for (std::uint8_t v : {palette[static_cast<std::size_t>(i)].Blue,
                                   palette[static_cast<std::size_t>(i)].Green,
                                   palette[static_cast<std::size_t>(i)].Red})
                ASSERT_EQ(v % 8, 0) << "N " << n << ", entry " << i;
    }
}

TEST(ColorQuantizerTest, NeuralWithRadiusZeroMovesOnlyTheWinner) {
    // With N < 8 the neighbourhood is empty: a neuron that never wins keeps
    // its starting grey i x 256 / N. Saturated colours far from every grey
    // cannot be won by the end neurons (black and light grey) here.
    const TSettingsGuard guard(0, -1);
    // Blue 40..69, green 90..119 and red 160..166 lie far from the starting greys 0, 64, 128 and
    // 192 used with N = 4.
    const TImageBuffer image = MakeRgb(30, 30, [](int x, int y) {
        return TRGBTriple{static_cast<std::uint8_t>(40 + x), static_cast<std::uint8_t>(90 + y),
                          static_cast<std::uint8_t>(160 + (x + y) % 7)};
    });
    std::vector<TRGBTriple> palette(4);
    TColorQuantizer q(image, palette.data(), 4);
    ASSERT_EQ(q.Mode(), TMode::Neural);
    int untouched = 0;
    for (int i = 0; i < 4; ++i) {
        const auto v = static_cast<std::uint8_t>(i * 64);
        // Counts neurons still exactly at their starting grey i x 64; at least one must remain
        // after training.
        untouched += palette[static_cast<std::size_t>(i)] == TRGBTriple{v, v, v} ? 1 : 0;
    }
    EXPECT_GE(untouched, 1) << Hex(palette, 4);
    // The same with a neighbourhood (N = 16, radius 2) moves every neuron
    // within reach of a winner.
    std::vector<TRGBTriple> wide(16);
    TColorQuantizer w(image, wide.data(), 16);
    int wideUntouched = 0;
    for (int i = 0; i < 16; ++i) {
        const auto v = static_cast<std::uint8_t>(i * 16);
        wideUntouched += wide[static_cast<std::size_t>(i)] == TRGBTriple{v, v, v} ? 1 : 0;
    }
    // Starting greys are i x 16; fewer than 15 untouched means at least two neurons moved.
    EXPECT_LT(wideUntouched, 16 - 1);
}

// Fixed tables for fixed images: any change in the engines' arithmetic
// shows here. Each table was first checked for plausibility: the fixtures
// are clusters with +-6 noise per channel, so a sound table maps every pixel
// to an entry within the noise (18) plus, for box-split, the rounding of the
// means to multiples of 8 (3 x 4); the check stays in the test.
TEST(ColorQuantizerTest, FixedTablesForFixedImages) {
    struct TCase {
        const char* Name;
        int Width, Height, Clusters;
        std::int32_t Selection;
        int Count;
        TMode Mode;
        int MaxError;
        double MeanError;
        // Exactly one of Table and Hash is used per case; Table is null when Hash applies.
        const char* Table;  // red, green, blue hex per entry, when short
        std::uint64_t Hash; // FNV-1a of the table, when long
    };
    const TCase cases[] = {
        {"box-split N=8, 4 clusters", 64, 48, 4, -1, 8, TMode::BoxSplit, 30, 16.0,
         "586050 e03850 5090e0 28d840 e83850 506850 28d848 5098e0", 0},
        {"box-split N=16, 6 clusters", 64, 48, 6, -1, 16, TMode::BoxSplit, 30, 16.0,
         "387830 e03050 5090e0 28d840 78a078 586850 506850 e03850 80a078 28d848 387838 5098e0 "
         "e83850 80a878 388038 30d840",
         0},
        {"neural N=64, sampling 1", 40, 40, 8, 0, 64, TMode::Neural, 24, 12.0, nullptr,
         0xd4d983142c0cb7daull},
        {"neural N=256, sampling 3", 100, 100, 24, -1, 256, TMode::Neural, 24, 12.0, nullptr,
         0x7c6ab5182cfbb09eull},
    };
    for (const TCase& c : cases) {
        SCOPED_TRACE(c.Name);
        const TSettingsGuard guard(c.Selection, -1);
        const TImageBuffer image = ClusterImage(c.Width, c.Height, c.Clusters, 6);
        std::vector<TRGBTriple> palette(static_cast<std::size_t>(c.Count));
        TColorQuantizer q(image, palette.data(), c.Count);
        ASSERT_EQ(q.Mode(), c.Mode);

        // A long holds the sum easily: 10000 pixels x 765 at most.
        long total = 0;
        int worst = 0;
        for (int y = 0; y < c.Height; ++y)
            for (int x = 0; x < c.Width; ++x) {
                const TRGBTriple pixel = Pixel24(image, x, y);
                const std::int32_t i = q.ColorIndex(pixel);
                ASSERT_GE(i, 0);
                ASSERT_LT(i, c.Count);
                const int d = Distance(pixel, palette[static_cast<std::size_t>(i)]);
                total += d;
                worst = std::max(worst, d);
            }
        EXPECT_LE(worst, c.MaxError);
        // Mean per pixel. Example: the 100 x 100 case divides by 10000.
        EXPECT_LE(static_cast<double>(total) / (c.Width * c.Height), c.MeanError);

        if (c.Table != nullptr)
            EXPECT_EQ(Hex(palette, palette.size()), c.Table);
        else
            EXPECT_EQ(Fnv1a(palette), c.Hash) << std::hex << "0x" << Fnv1a(palette) << "ull";

        // A second run gives the same table.
        std::vector<TRGBTriple> again(static_cast<std::size_t>(c.Count));
        // A fresh quantizer on the same image must give an identical table, so no state carries
        // between runs.
        TColorQuantizer q2(image, again.data(), c.Count);
        EXPECT_EQ(again, palette);
    }
}

TEST(TwoColorConversionTest, DarkerColourBecomesBitZero) {
    const TRGBTriple navy{90, 10, 10};    // grey 12
    const TRGBTriple yellow{0, 220, 230}; // grey 205
    const TRGBTriple redish{0, 0, 200};   // grey 42
    const TRGBTriple greenish{8, 57, 0};  // grey 41.11 -> 41
    const TRGBTriple teal{52, 54, 0};     // grey 42.5 -> 42 (halves to even) = redish's
    struct TCase {
        const char* Name;
        TRGBTriple First, Second;
        TRGBTriple Dark, Light;
    };
    // The darker colour must land in colours[0] and take bit 0. For equal greys, the first colour
    // seen keeps index 0.
    const TCase cases[] = {
        {"darker first", navy, yellow, navy, yellow},
        {"lighter first", yellow, navy, navy, yellow},
        {"close greys, lighter first", redish, greenish, greenish, redish},
        {"equal greys keep their order", teal, redish, teal, redish},
    };
    for (const TCase& c : cases) {
        SCOPED_TRACE(c.Name);
        // 11 x 3: the rows have 5 pad bits that must stay 0.
        const TImageBuffer image =
            MakeRgb(11, 3, [&](int x, int y) { return (x + y) % 3 == 0 ? c.First : c.Second; });
        TRGBTriple colours[2];
        const auto bits = ConvertToTwoColors(image, colours);
        ASSERT_NE(bits, nullptr);
        ASSERT_EQ(bits->PixelFormat(), pf1g);
        ASSERT_EQ(bits->Width(), 11);
        ASSERT_EQ(bits->Height(), 3);
        EXPECT_EQ(colours[0], c.Dark);
        EXPECT_EQ(colours[1], c.Light);
        for (int y = 0; y < 3; ++y) {
            for (int x = 0; x < 11; ++x)
                EXPECT_EQ(Bit1(*bits, x, y), Pixel24(image, x, y) == c.Light) << x << "," << y;
            // Eleven pixels fill the first byte and the top 3 bits of the second. The mask 0x1F
            // covers the 5 remaining pad bits, which must be 0.
            EXPECT_EQ(bits->ScanLine(y)[1] & 0x1F, 0) << "padding of row " << y;
        }
    }
}

// Any count other than two colours must return nullptr. That includes a third colour only in the
// last pixel, which a scan that stops early would miss.
TEST(TwoColorConversionTest, FailsUnlessExactlyTwoColours) {
    const TRGBTriple a{1, 2, 3}, b{200, 200, 200}, c{0, 0, 255};
    struct TCase {
        const char* Name;
        TImageBuffer Image;
    };
    const TCase cases[] = {
        {"one colour", MakeRgb(4, 4, [&](int, int) { return a; })},
        {"three colours", MakeRgb(4, 4, [&](int x, int) { return x == 0   ? a
                                                                 : x == 1 ? b
                                                                          : c; })},
        {"third colour in the last pixel",
         MakeRgb(4, 4, [&](int x, int y) { return x == 3 && y == 3 ? c : (x % 2 ? a : b); })},
    };
    for (const TCase& t : cases)
        EXPECT_EQ(ConvertToTwoColors(t.Image), nullptr) << t.Name;

    // An image with no pixels and any CMYK image also return nullptr.
    TImageBuffer empty;
    EXPECT_EQ(ConvertToTwoColors(empty), nullptr);
    TImageBuffer cmyk;
    ASSERT_TRUE(cmyk.Allocate(2, 2, pfCMYK));
    EXPECT_EQ(ConvertToTwoColors(cmyk), nullptr);
}

TEST(TwoColorConversionTest, ReadsPalettedAndGreyPixels) {
    TImageBuffer paletted;
    ASSERT_TRUE(paletted.Allocate(3, 2, pf8p));
    paletted.SetPaletteEntry(4, TRGBTriple{250, 250, 250});
    // Entries 4 and 9 hold the same colour, so pixels using either index count as one colour.
    // Entry 7 is the darker one.
    paletted.SetPaletteEntry(9, TRGBTriple{250, 250, 250}); // the same colour twice
    paletted.SetPaletteEntry(7, TRGBTriple{5, 0, 0});
    const std::uint8_t rows[2][3] = {{4, 7, 9}, {9, 9, 7}};
    for (int y = 0; y < 2; ++y)
        std::memcpy(paletted.ScanLine(y), rows[y], 3);
    TRGBTriple colours[2];
    const auto bits = ConvertToTwoColors(paletted, colours);
    ASSERT_NE(bits, nullptr);
    EXPECT_EQ(colours[0], (TRGBTriple{5, 0, 0}));
    // Pixel (0, 0) uses index 4, the light colour, so bit 1. Pixels using index 7 get bit 0.
    EXPECT_TRUE(Bit1(*bits, 0, 0));
    EXPECT_FALSE(Bit1(*bits, 1, 0));
    EXPECT_TRUE(Bit1(*bits, 2, 0));
    EXPECT_FALSE(Bit1(*bits, 2, 1));

    TImageBuffer grey;
    ASSERT_TRUE(grey.Allocate(2, 1, pf8g));
    // With pf8g the byte value is the grey: 200 is lighter than 20, so the first pixel takes bit
    // 1.
    grey.ScanLine(0)[0] = 200;
    grey.ScanLine(0)[1] = 20;
    const auto greyBits = ConvertToTwoColors(grey);
    ASSERT_NE(greyBits, nullptr);
    EXPECT_TRUE(Bit1(*greyBits, 0, 0));
    EXPECT_FALSE(Bit1(*greyBits, 1, 0));
}

} // namespace
