#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <functional>
#include <limits>
#include <string>

#include <gtest/gtest.h>

#include "util/BitmapTransforms.h"
#include "util/PageRender.h"
#include "util/UtilError.h"

namespace pagora {
namespace {

struct TRgb {
    int R, G, B;
    friend bool operator==(const TRgb&, const TRgb&) = default;
};

std::ostream& operator<<(std::ostream& os, const TRgb& c) {
    return os << "rgb(" << c.R << ", " << c.G << ", " << c.B << ")";
}

constexpr TRgb kWhite{255, 255, 255};

TRgb At(const TPageBitmap& b, int x, int y) {
    const std::uint8_t* p = b.Row(y) + static_cast<std::size_t>(x) * 3;
    return {p[2], p[1], p[0]};
}

void Put(TPageBitmap& b, int x, int y, TRgb c) {
    std::uint8_t* p = b.Row(y) + static_cast<std::size_t>(x) * 3;
    p[0] = static_cast<std::uint8_t>(c.B);
    p[1] = static_cast<std::uint8_t>(c.G);
    p[2] = static_cast<std::uint8_t>(c.R);
}

TPageBitmap Picture(int w, int h, const std::function<TRgb(int, int)>& colour) {
    TPageBitmap b;
    b.SetSize(w, h);
    for (int y = 0; y < h; ++y)
        for (int x = 0; x < w; ++x)
            Put(b, x, y, colour(x, y));
    return b;
}

// Every pixel different from its neighbours, so a pixel that lands one place
// off is seen.
TPageBitmap Noise(int w, int h) {
    std::uint32_t state = 12345;
    return Picture(w, h, [&](int, int) {
        state = state * 1664525u + 1013904223u;
        return TRgb{static_cast<int>(state >> 24), static_cast<int>(state >> 16 & 0xFF),
                    static_cast<int>(state >> 8 & 0xFF)};
    });
}

int MaxChannelDiff(TRgb a, TRgb b) {
    return std::max({std::abs(a.R - b.R), std::abs(a.G - b.G), std::abs(a.B - b.B)});
}

// ---- RotatedSize -------------------------------------------------------------

TEST(RotatedSize, MeasuresBetweenCornerPixelCentres) {
    const struct {
        int w, h;
        float angle;
        TBitmapSize size;
    } cases[] = {
        {100, 50, 90, {49, 99}},
        {100, 50, -90, {49, 99}},
        {100, 50, 180, {99, 49}},
        {100, 50, 360, {99, 49}},
        {100, 50, 0, {99, 49}},
        {100, 100, 45, {140, 140}},
        {816, 1056, 30, {1233, 1321}},
        {816, 1056, -30, {1233, 1321}},
        {1, 1, 30, {0, 0}},
        {1, 1, 90, {0, 0}},
        {2, 1, 90, {0, 1}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::to_string(c.w) + " x " + std::to_string(c.h) + " by " +
                     std::to_string(c.angle));
        EXPECT_EQ(RotatedSize(c.w, c.h, c.angle), c.size);
    }
}

TEST(RotatedSize, RefusesWhatCannotBeMeasured) {
    EXPECT_THROW(RotatedSize(-1, 10, 30), EUtilError);
    EXPECT_THROW(RotatedSize(10, -1, 30), EUtilError);
    EXPECT_THROW(RotatedSize(10, 10, std::numeric_limits<float>::quiet_NaN()), EUtilError);
    EXPECT_THROW(RotatedSize(10, 10, std::numeric_limits<float>::infinity()), EUtilError);
    // The box of the largest picture turned by 45 degrees does not fit in an int.
    const int big = std::numeric_limits<int>::max();
    EXPECT_THROW(RotatedSize(big, big, 45), EUtilError);
}

// ---- CenterOnCanvas ----------------------------------------------------------

TEST(CenterOnCanvas, PlacesThePictureAtHalfTheDifference) {
    // Offsets are (canvas - picture) / 2 truncated toward zero: a crop by an
    // odd difference takes the extra pixel from the right or bottom.
    const struct {
        int w, h, cw, ch, ox, oy;
    } cases[] = {
        {59, 109, 49, 99, -5, -5}, // the smoothing border cropped away
        {100, 50, 110, 60, 5, 5},  // the smoothing border added
        {10, 9, 7, 6, -1, -1},     // odd crop: 1 left, 2 right; 1 top, 2 bottom
        {3, 3, 6, 5, 1, 1},        // odd enlargement: the extra white on the right and bottom
        {4, 4, 4, 4, 0, 0},        {5, 5, 0, 3, 0, 0}, // no width: an empty picture
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::to_string(c.w) + " x " + std::to_string(c.h) + " onto " +
                     std::to_string(c.cw) + " x " + std::to_string(c.ch));
        const TPageBitmap original = Noise(c.w, c.h);
        TPageBitmap b = original;
        CenterOnCanvas(b, c.cw, c.ch);
        ASSERT_EQ(b.Width(), c.cw);
        ASSERT_EQ(b.Height(), c.ch);
        for (int y = 0; y < c.ch; ++y)
            for (int x = 0; x < c.cw; ++x) {
                const int sx = x - c.ox;
                const int sy = y - c.oy;
                const bool inside = sx >= 0 && sx < c.w && sy >= 0 && sy < c.h;
                ASSERT_EQ(At(b, x, y), inside ? At(original, sx, sy) : kWhite)
                    << "at " << x << ", " << y;
            }
    }
}

TEST(CenterOnCanvas, RefusesNegativeAndHugeCanvases) {
    TPageBitmap b = Noise(3, 3);
    EXPECT_THROW(CenterOnCanvas(b, -1, 3), EUtilError);
    EXPECT_THROW(CenterOnCanvas(b, 1 << 20, 1 << 20), EUtilError);
    EXPECT_EQ(b.Width(), 3); // unchanged after the errors
    EXPECT_EQ(At(b, 1, 1), At(Noise(3, 3), 1, 1));
}

// ---- RotateBitmap ------------------------------------------------------------

TEST(RotateBitmap, ResultHasTheRotatedSize) {
    const struct {
        int w, h;
        double angle;
        int rw, rh;
    } cases[] = {
        {100, 50, 90, 49, 99},  {100, 50, -90, 49, 99},   {100, 50, 360, 99, 49},
        {100, 50, 180, 99, 49}, {100, 100, 45, 140, 140}, {816, 1056, 30, 1233, 1321},
        {1, 1, 30, 0, 0},       {1, 1, -360, 0, 0},
    };
    for (const bool smooth : {true, false}) {
        for (const auto& c : cases) {
            SCOPED_TRACE(std::to_string(c.w) + " x " + std::to_string(c.h) + " by " +
                         std::to_string(c.angle) + (smooth ? " smooth" : ""));
            TPageBitmap b;
            b.SetSize(c.w, c.h);
            RotateBitmap(b, clWhite, smooth, c.angle);
            EXPECT_EQ(b.Width(), c.rw);
            EXPECT_EQ(b.Height(), c.rh);
        }
    }
}

TEST(RotateBitmap, ZeroLeavesThePictureAlone) {
    const TPageBitmap original = Noise(7, 5);
    TPageBitmap b = original;
    RotateBitmap(b, clWhite, true, 0.0);
    EXPECT_EQ(b.Width(), 7);
    EXPECT_EQ(b.Height(), 5);
    EXPECT_EQ(b.Pixels(), original.Pixels());
}

// A quarter turn lands every pixel centre on a pixel centre, so the pixels
// are moved, not blended. The picture is turned about the centre of the box
// of (W + 10) x (H + 10) with the 5-pixel border, and the box then loses its
// last column and row, so the result is the turned picture less one column
// and one row: for 90 degrees (clockwise) the original's top row and right
// column, for -90 its bottom row and left column.
TEST(RotateBitmap, QuarterTurnsMovePixelsTheRightWay) {
    const TPageBitmap original = Noise(100, 50);
    const struct {
        double angle;
        std::function<TRgb(int, int)> expected; // pixel of the result at (x, y)
    } cases[] = {
        // clockwise: the top-left corner goes to the top right
        {90, [&](int x, int y) { return At(original, y, 49 - x); }},
        // counter-clockwise: the top-left corner goes to the bottom left
        {-90, [&](int x, int y) { return At(original, 98 - y, x + 1); }},
        {360, [&](int x, int y) { return At(original, x, y); }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.angle);
        TPageBitmap b = original;
        RotateBitmap(b, clWhite, true, c.angle);
        int worst = 0;
        for (int y = 0; y < b.Height(); ++y)
            for (int x = 0; x < b.Width(); ++x)
                worst = std::max(worst, MaxChannelDiff(At(b, x, y), c.expected(x, y)));
        EXPECT_LE(worst, 1);
    }
}

TEST(RotateBitmap, UncoveredCornersTakeTheBackground) {
    const TRgb black{0, 0, 0};
    for (const bool smooth : {true, false}) {
        SCOPED_TRACE(smooth ? "smooth" : "plain");
        TPageBitmap b = Picture(100, 100, [&](int, int) { return black; });
        RotateBitmap(b, clWhite, smooth, 45);
        ASSERT_EQ(b.Width(), 140);
        for (const auto& [x, y] : {std::pair{0, 0}, {139, 0}, {0, 139}, {139, 139}, {20, 20}})
            EXPECT_EQ(At(b, x, y), kWhite) << "at " << x << ", " << y;
        EXPECT_EQ(At(b, 70, 70), black);

        // Another colour fills the corners (the smoothing border takes it too).
        TPageBitmap red = Picture(100, 100, [&](int, int) { return black; });
        RotateBitmap(red, 0x0000FF, smooth, 45);
        EXPECT_EQ(At(red, 0, 0), (TRgb{255, 0, 0}));
        EXPECT_EQ(At(red, 139, 139), (TRgb{255, 0, 0}));
    }
}

TEST(RotateBitmap, EdgesAreAntiAliased) {
    // Along the middle row of a black square turned by 30 degrees, the edge
    // passes from white to black through grey.
    for (const bool smooth : {true, false}) {
        SCOPED_TRACE(smooth ? "smooth" : "plain");
        TPageBitmap b = Picture(100, 100, [](int, int) { return TRgb{0, 0, 0}; });
        RotateBitmap(b, clWhite, smooth, 30);
        const int y = b.Height() / 3;
        int greys = 0;
        for (int x = 0; x < b.Width() / 2; ++x) {
            const int v = At(b, x, y).G;
            if (v > 20 && v < 235)
                ++greys;
        }
        EXPECT_GE(greys, 1);
        EXPECT_EQ(At(b, 0, y), kWhite);
        EXPECT_EQ(At(b, b.Width() / 2, y).G, 0);
    }
}

// Turning by 30 degrees and back by -30 resamples twice. With the cubic
// filter a smooth test pattern (stripes 12 to 20 pixels apart in three
// directions) comes back with a mean error below 0.5 levels and no pixel more
// than 3 levels off; a bilinear filter gives a mean error near 3 and 7 at
// worst, a picture one pixel off far more.
//
// 136 x 108 is a size for which every centring on the way (onto the bordered
// picture, into the turned box, the crop of the border, and the same for the
// way back) moves by whole pixels, so the picture comes back exactly to the
// middle of the final box.
TEST(RotateBitmap, TurnedAndTurnedBackStaysCloseToTheOriginal) {
    const int w = 136, h = 108;
    const auto wave = [](double t) { return 127.5 + 127.5 * std::sin(t); };
    const TPageBitmap original = Picture(w, h, [&](int x, int y) {
        return TRgb{static_cast<int>(wave(x * 0.45)), static_cast<int>(wave(y * 0.5 + 1)),
                    static_cast<int>(wave((x + y) * 0.32 + 2))};
    });
    TPageBitmap b = original;
    RotateBitmap(b, clWhite, true, 30);
    RotateBitmap(b, clWhite, true, -30);
    ASSERT_EQ(b.Width(), 226);
    ASSERT_EQ(b.Height(), 222);
    const int ox = (b.Width() - w) / 2;
    const int oy = (b.Height() - h) / 2;

    const int margin = 4; // the outer pixels have met the white border
    double sum = 0;
    int worst = 0;
    int n = 0;
    for (int y = margin; y < h - margin; ++y)
        for (int x = margin; x < w - margin; ++x) {
            const TRgb a = At(original, x, y);
            const TRgb r = At(b, x + ox, y + oy);
            sum += std::abs(a.R - r.R) + std::abs(a.G - r.G) + std::abs(a.B - r.B);
            worst = std::max(worst, MaxChannelDiff(a, r));
            n += 3;
        }
    EXPECT_LT(sum / n, 0.5);
    EXPECT_LE(worst, 3);
}

TEST(RotateBitmap, RefusesHugeResultsAndBadAnglesBeforeTakingMemory) {
    // A 65535-pixel strip turned by 45 degrees would need a box of 46340 x
    // 46340 pixels (6 GB).
    TPageBitmap strip;
    strip.SetSize(65535, 1);
    try {
        RotateBitmap(strip, clWhite, true, 45);
        FAIL() << "no error";
    } catch (const EUtilError& e) {
        EXPECT_NE(std::string(e.what()).find("too large"), std::string::npos) << e.what();
    }
    EXPECT_EQ(strip.Width(), 65535); // unchanged
    EXPECT_EQ(strip.Height(), 1);

    TPageBitmap b = Noise(10, 10);
    const TPageBitmap original = b;
    for (const double angle : {std::numeric_limits<double>::quiet_NaN(),
                               std::numeric_limits<double>::infinity(), 1e300}) {
        SCOPED_TRACE(angle);
        EXPECT_THROW(RotateBitmap(b, clWhite, true, angle), EUtilError);
        EXPECT_EQ(b.Pixels(), original.Pixels());
    }
}

// ---- ScaleBitmapToBox --------------------------------------------------------

TEST(ScaleBitmapToBox, StretchesTheWholePictureIntoTheBox) {
    // Left fifth red, right fifth blue, a green row at the top and bottom:
    // stretched without keeping the aspect ratio, the bands fill the whole
    // height and width of the box, no background shows.
    const TRgb red{255, 0, 0}, blue{0, 0, 255}, green{0, 255, 0}, grey{128, 128, 128};
    const TPageBitmap original = Picture(100, 50, [&](int x, int y) {
        if (y == 0 || y == 49)
            return green;
        return x < 20 ? red : x >= 80 ? blue : grey;
    });
    TPageBitmap b = original;
    ScaleBitmapToBox(b, 500, 500, 0x00FFFF); // yellow underneath
    ASSERT_EQ(b.Width(), 500);
    ASSERT_EQ(b.Height(), 500);
    for (int y = 40; y < 460; y += 23) { // clear of the green rows' reach
        EXPECT_EQ(At(b, 0, y), red) << y;
        EXPECT_EQ(At(b, 90, y), red) << y;
        EXPECT_EQ(At(b, 250, y), grey) << y;
        EXPECT_EQ(At(b, 499, y), blue) << y;
    }
    for (int x = 0; x < 500; x += 37) {
        EXPECT_EQ(At(b, x, 0).G, 255) << x;
        EXPECT_EQ(At(b, x, 499).G, 255) << x;
    }
}

TEST(ScaleBitmapToBox, SameSizeKeepsEveryPixel) {
    const TPageBitmap original = Noise(37, 23);
    TPageBitmap b = original;
    ScaleBitmapToBox(b, 37, 23, clWhite);
    EXPECT_EQ(b.Pixels(), original.Pixels());
}

TEST(ScaleBitmapToBox, ShrinkingAveragesInsteadOfPickingPixels) {
    // A one-pixel checkerboard shrunk to a third: sampling every third pixel
    // would give the checkerboard again; a filter that takes every pixel into
    // account gives an even grey.
    TPageBitmap b = Picture(300, 300, [](int x, int y) {
        const int v = (x + y) % 2 ? 255 : 0;
        return TRgb{v, v, v};
    });
    ScaleBitmapToBox(b, 100, 100, clWhite);
    int worst = 0;
    for (int y = 0; y < 100; ++y)
        for (int x = 0; x < 100; ++x)
            worst = std::max(worst, std::abs(At(b, x, y).G - 128));
    EXPECT_LE(worst, 16);
}

TEST(ScaleBitmapToBox, EmptyPicturesAndBadBoxes) {
    TPageBitmap empty;
    ScaleBitmapToBox(empty, 4, 3, 0x00FF00); // only the background colour
    ASSERT_EQ(empty.Width(), 4);
    ASSERT_EQ(empty.Height(), 3);
    EXPECT_EQ(At(empty, 3, 2), (TRgb{0, 255, 0}));

    TPageBitmap b = Noise(10, 10);
    ScaleBitmapToBox(b, 0, 5, clWhite);
    EXPECT_TRUE(b.Empty());

    TPageBitmap kept = Noise(10, 10);
    const TPageBitmap original = kept;
    EXPECT_THROW(ScaleBitmapToBox(kept, -1, 500, clWhite), EUtilError);
    EXPECT_THROW(ScaleBitmapToBox(kept, 100000, 100000, clWhite), EUtilError);
    EXPECT_EQ(kept.Pixels(), original.Pixels());
}

} // namespace
} // namespace pagora
