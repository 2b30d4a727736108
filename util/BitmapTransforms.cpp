#include "util/BitmapTransforms.h"

#include <algorithm>
#include <array>
#include <cmath>
#include <cstring>
#include <limits>
#include <new>
#include <numbers>
#include <string>
#include <utility>
#include <vector>

#include "util/UtilError.h"

namespace pagora {
namespace {

// Width of the border a picture gets before a smooth turn, on every side.
constexpr int kSmoothBorder = 5;

// Sub-pixel positions of the turning filter's weight table.
constexpr int kPhases = 256;

[[noreturn]] void OutOfMemory() {
    throw EUtilError("Gdiplus Error: OutOfMemory");
}

std::string SizeText(std::int64_t width, std::int64_t height) {
    return std::to_string(width) + " x " + std::to_string(height);
}

// Refuses a size that is negative or holds more than kMaxTransformPixels.
void CheckSize(std::int64_t width, std::int64_t height, const char* what) {
    if (width < 0 || height < 0)
        throw EUtilError(std::string("Invalid ") + what + " " + SizeText(width, height) + ".");
    if (width > std::numeric_limits<int>::max() || height > std::numeric_limits<int>::max() ||
        (height != 0 && width > kMaxTransformPixels / height))
        throw EUtilError(std::string("The ") + what + " of " + SizeText(width, height) +
                         " pixels is too large (at most " + std::to_string(kMaxTransformPixels) +
                         " pixels).");
}

struct TBgr {
    std::uint8_t B, G, R;
};

TBgr ToBgr(TColor colour) {
    return {static_cast<std::uint8_t>(colour >> 16 & 0xFF),
            static_cast<std::uint8_t>(colour >> 8 & 0xFF),
            static_cast<std::uint8_t>(colour & 0xFF)};
}

// A new width x height picture filled with `colour`.
TPageBitmap NewCanvas(int width, int height, TColor colour) {
    TPageBitmap canvas;
    try {
        canvas.SetSize(width, height);
    } catch (const std::bad_alloc&) {
        OutOfMemory();
    }
    const TBgr c = ToBgr(colour);
    if ((c.B & c.G & c.R) != 0xFF && !canvas.Empty()) {
        for (int y = 0; y < height; ++y) {
            std::uint8_t* p = canvas.Row(y);
            for (int x = 0; x < width; ++x, p += 3) {
                p[0] = c.B;
                p[1] = c.G;
                p[2] = c.R;
            }
        }
    }
    return canvas;
}

// `source` drawn unscaled at ((width - W) / 2, (height - H) / 2) on a new
// canvas of `colour`.
TPageBitmap Centred(const TPageBitmap& source, int width, int height, TColor colour) {
    CheckSize(width, height, "canvas size");
    TPageBitmap canvas = NewCanvas(width, height, colour);
    if (canvas.Empty() || source.Empty())
        return canvas;
    const int ox = (width - source.Width()) / 2; // truncates toward zero
    const int oy = (height - source.Height()) / 2;
    const int x0 = std::max(0, ox);
    const int x1 = std::min(width, ox + source.Width());
    const int y0 = std::max(0, oy);
    const int y1 = std::min(height, oy + source.Height());
    if (x0 >= x1)
        return canvas;
    const std::size_t bytes = static_cast<std::size_t>(x1 - x0) * 3;
    for (int y = y0; y < y1; ++y)
        std::memcpy(canvas.Row(y) + static_cast<std::size_t>(x0) * 3,
                    source.Row(y - oy) + static_cast<std::size_t>(x0 - ox) * 3, bytes);
    return canvas;
}

// Keys' cubic convolution kernel with a = -1/2 (Catmull-Rom): interpolating,
// so a picture sampled at its own pixel centres is reproduced exactly.
double Cubic(double t) {
    t = std::fabs(t);
    if (t < 1)
        return (1.5 * t - 2.5) * t * t + 1;
    if (t < 2)
        return ((-0.5 * t + 2.5) * t - 4) * t + 2;
    return 0;
}

// Weights of the four pixels around a sample at fraction f (0..1) past a pixel
// centre, for f = phase / kPhases.
const std::array<std::array<float, 4>, kPhases + 1>& CubicTable() {
    static const auto table = [] {
        std::array<std::array<float, 4>, kPhases + 1> t{};
        for (int p = 0; p <= kPhases; ++p) {
            const double f = static_cast<double>(p) / kPhases;
            for (int k = 0; k < 4; ++k)
                t[static_cast<std::size_t>(p)][static_cast<std::size_t>(k)] =
                    static_cast<float>(Cubic(f - (k - 1)));
        }
        return t;
    }();
    return table;
}

std::uint8_t ToByte(float v) {
    if (v <= 0.f)
        return 0;
    if (v >= 255.f)
        return 255;
    return static_cast<std::uint8_t>(v + 0.5f);
}

// Splits a sample position into the pixel left of (or on) it and the phase
// of the fraction.
void SplitPosition(double s, int& index, std::size_t& phase) {
    const double fl = std::floor(s);
    index = static_cast<int>(fl);
    phase = static_cast<std::size_t>(std::lrint((s - fl) * kPhases));
}

// The interval of i where lo < a + b * i < hi, intersected with [first, last].
void Restrict(double a, double b, double lo, double hi, double& first, double& last) {
    if (std::fabs(b) < 1e-12) {
        if (!(a > lo && a < hi))
            last = first - 1;
        return;
    }
    double i0 = (lo - a) / b;
    double i1 = (hi - a) / b;
    if (i0 > i1)
        std::swap(i0, i1);
    first = std::max(first, i0);
    last = std::min(last, i1);
}

// Draws `source` turned by `angle` degrees (clockwise on screen) about the
// centre of `dest` at position (ox, oy), onto `dest`, whose pixels not covered
// by the turned picture keep their colour. The picture's edges are
// anti-aliased by the share of each destination pixel that the turned
// picture covers; inside, each pixel is a bicubic sample of the source
// (edge pixels extended outwards).
void DrawTurned(const TPageBitmap& source, TPageBitmap& dest, float angle, int ox, int oy) {
    const int sw = source.Width();
    const int sh = source.Height();
    const int dw = dest.Width();
    const int dh = dest.Height();
    if (source.Empty() || dest.Empty())
        return;
    const auto& table = CubicTable();

    const double r = static_cast<double>(angle) / 180.0 * std::numbers::pi;
    const double c = std::cos(r);
    const double s = std::sin(r);
    const double cx = dw / 2.0;
    const double cy = dh / 2.0;

    // A destination pixel centre (X, Y) comes from the source point
    //   u = c (X - cx) + s (Y - cy) + cx - ox,   v = -s (X - cx) + c (Y - cy) + cy - oy
    // in the source's continuous coordinates (pixel k covers [k, k + 1)).
    for (int j = 0; j < dh; ++j) {
        const double dy = j + 0.5 - cy;
        const double dx0 = 0.5 - cx;
        const double u0 = c * dx0 + s * dy + cx - ox;
        const double v0 = -s * dx0 + c * dy + cy - oy;
        // u(i) = u0 + c i, v(i) = v0 - s i; pixels with any coverage lie where
        // -0.5 < u < sw + 0.5 and -0.5 < v < sh + 0.5.
        double first = 0;
        double last = dw - 1;
        Restrict(u0, c, -0.5, sw + 0.5, first, last);
        Restrict(v0, -s, -0.5, sh + 0.5, first, last);
        if (first > last)
            continue;
        const int i0 = std::max(0, static_cast<int>(std::floor(first)) - 1);
        const int i1 = std::min(dw - 1, static_cast<int>(std::ceil(last)) + 1);

        std::uint8_t* out = dest.Row(j) + static_cast<std::size_t>(i0) * 3;
        for (int i = i0; i <= i1; ++i, out += 3) {
            const double u = u0 + c * i;
            const double v = v0 - s * i;
            // Share of the pixel covered by the picture, from its distance to
            // the nearest edge in each direction.
            const double covX = std::clamp(std::min(u, sw - u) + 0.5, 0.0, 1.0);
            const double covY = std::clamp(std::min(v, sh - v) + 0.5, 0.0, 1.0);
            const double cover = covX * covY;
            if (cover <= 0)
                continue;

            int ix, iy;
            std::size_t px, py;
            SplitPosition(u - 0.5, ix, px);
            SplitPosition(v - 0.5, iy, py);
            const auto& wx = table[px];
            const auto& wy = table[py];
            float b = 0, g = 0, rr = 0;
            if (ix >= 1 && ix + 2 < sw && iy >= 1 && iy + 2 < sh) {
                const std::uint8_t* row = source.Row(iy - 1) + static_cast<std::size_t>(ix - 1) * 3;
                const std::size_t stride = source.Stride();
                for (int m = 0; m < 4; ++m, row += stride) {
                    const float hb =
                        wx[0] * row[0] + wx[1] * row[3] + wx[2] * row[6] + wx[3] * row[9];
                    const float hg =
                        wx[0] * row[1] + wx[1] * row[4] + wx[2] * row[7] + wx[3] * row[10];
                    const float hr =
                        wx[0] * row[2] + wx[1] * row[5] + wx[2] * row[8] + wx[3] * row[11];
                    const float w = wy[static_cast<std::size_t>(m)];
                    b += w * hb;
                    g += w * hg;
                    rr += w * hr;
                }
            } else {
                std::size_t col[4];
                for (int k = 0; k < 4; ++k)
                    col[k] = static_cast<std::size_t>(std::clamp(ix - 1 + k, 0, sw - 1)) * 3;
                for (int m = 0; m < 4; ++m) {
                    const std::uint8_t* row = source.Row(std::clamp(iy - 1 + m, 0, sh - 1));
                    float hb = 0, hg = 0, hr = 0;
                    for (std::size_t k = 0; k < 4; ++k) {
                        const std::uint8_t* p = row + col[k];
                        hb += wx[k] * p[0];
                        hg += wx[k] * p[1];
                        hr += wx[k] * p[2];
                    }
                    const float w = wy[static_cast<std::size_t>(m)];
                    b += w * hb;
                    g += w * hg;
                    rr += w * hr;
                }
            }
            if (cover < 1) {
                const float a = static_cast<float>(cover);
                b = a * b + (1 - a) * out[0];
                g = a * g + (1 - a) * out[1];
                rr = a * rr + (1 - a) * out[2];
            }
            out[0] = ToByte(b);
            out[1] = ToByte(g);
            out[2] = ToByte(rr);
        }
    }
}

// Resampling filter along one axis from `from` to `to` pixels: output pixel i
// (centre at i + 0.5) is sampled at (i + 0.5) * from / to in the source's
// continuous coordinates with Keys' cubic, widened by from / to when
// shrinking so that every source pixel contributes (an area-aware bicubic).
// Source indexes past the ends are clamped: the edge pixels are extended, so
// the picture covers the whole box without a halo.
struct TAxisFilter {
    std::size_t Taps = 0;       // taps per output pixel
    std::vector<int> Index;     // Taps source indexes per output pixel
    std::vector<float> Weights; // Taps weights per output pixel, summing to 1

    TAxisFilter(int from, int to) {
        const double scale = static_cast<double>(to) / from;
        const double stretch = scale < 1 ? 1 / scale : 1.0;
        const double support = 2 * stretch;
        Taps = static_cast<std::size_t>(std::ceil(2 * support)) + 1;
        Index.resize(static_cast<std::size_t>(to) * Taps);
        Weights.resize(static_cast<std::size_t>(to) * Taps);
        for (int i = 0; i < to; ++i) {
            const double centre = (i + 0.5) / scale - 0.5; // in source index space
            const int start = static_cast<int>(std::floor(centre - support)) + 1;
            const std::size_t base = static_cast<std::size_t>(i) * Taps;
            double sum = 0;
            for (std::size_t k = 0; k < Taps; ++k) {
                const int at = start + static_cast<int>(k);
                const double w = Cubic((at - centre) / stretch);
                Weights[base + k] = static_cast<float>(w);
                Index[base + k] = std::clamp(at, 0, from - 1);
                sum += w;
            }
            for (std::size_t k = 0; k < Taps; ++k)
                Weights[base + k] = static_cast<float>(Weights[base + k] / sum);
        }
    }
};

// `source` stretched to width x height. Each output row first sums its source
// rows down the column (one row of floats as wide as the source), then that
// row is resampled across; memory beyond the result stays one source row.
TPageBitmap Stretched(const TPageBitmap& source, int width, int height) {
    TPageBitmap dest = NewCanvas(width, height, clWhite);
    if (dest.Empty())
        return dest;
    try {
        const TAxisFilter fx(source.Width(), width);
        const TAxisFilter fy(source.Height(), height);
        const std::size_t across = static_cast<std::size_t>(source.Width()) * 3;
        std::vector<float> column(across);
        for (int j = 0; j < height; ++j) {
            const int* rows = fy.Index.data() + static_cast<std::size_t>(j) * fy.Taps;
            const float* wy = fy.Weights.data() + static_cast<std::size_t>(j) * fy.Taps;
            std::fill(column.begin(), column.end(), 0.f);
            for (std::size_t k = 0; k < fy.Taps; ++k) {
                const float w = wy[k];
                if (w == 0.f)
                    continue;
                const std::uint8_t* in = source.Row(rows[k]);
                float* acc = column.data();
                for (std::size_t n = 0; n < across; ++n)
                    acc[n] += w * static_cast<float>(in[n]);
            }
            std::uint8_t* out = dest.Row(j);
            for (std::size_t i = 0; i < static_cast<std::size_t>(width); ++i, out += 3) {
                const int* cols = fx.Index.data() + i * fx.Taps;
                const float* wx = fx.Weights.data() + i * fx.Taps;
                float b = 0, g = 0, r = 0;
                for (std::size_t k = 0; k < fx.Taps; ++k) {
                    const float* p = column.data() + static_cast<std::size_t>(cols[k]) * 3;
                    b += wx[k] * p[0];
                    g += wx[k] * p[1];
                    r += wx[k] * p[2];
                }
                out[0] = ToByte(b);
                out[1] = ToByte(g);
                out[2] = ToByte(r);
            }
        }
    } catch (const std::bad_alloc&) {
        OutOfMemory();
    }
    return dest;
}

} // namespace

TBitmapSize RotatedSize(int Width, int Height, float Angle) {
    if (Width < 0 || Height < 0)
        throw EUtilError("Invalid picture size " + SizeText(Width, Height) + ".");
    if (!std::isfinite(Angle))
        throw EUtilError("Invalid rotation angle " + std::to_string(Angle) + ".");
    const double r = static_cast<double>(Angle) / 180.0 * std::numbers::pi;
    const double s = std::fabs(std::sin(r));
    const double c = std::fabs(std::cos(r));
    // Extents between the centres of the corner pixels, rounded half up.
    const double w = std::trunc((Width - 1.0) * c + (Height - 1.0) * s + 0.5);
    const double h = std::trunc((Width - 1.0) * s + (Height - 1.0) * c + 0.5);
    constexpr double kIntMax = std::numeric_limits<int>::max();
    if (w > kIntMax || h > kIntMax)
        throw EUtilError("A picture of " + SizeText(Width, Height) + " pixels turned by " +
                         std::to_string(Angle) + " degrees is too large.");
    // A side of 0 gives -1 above; such a picture has no extent.
    return {static_cast<int>(std::max(w, 0.0)), static_cast<int>(std::max(h, 0.0))};
}

void CenterOnCanvas(TPageBitmap& Bitmap, int Width, int Height) {
    Bitmap = Centred(Bitmap, Width, Height, clWhite);
}

void RotateBitmap(TPageBitmap& Bitmap, TColor BackgroundColour, bool SmoothEdges, double Angle) {
    if (Angle == 0)
        return;
    if (!std::isfinite(Angle) || std::fabs(Angle) > std::numeric_limits<float>::max())
        throw EUtilError("Invalid rotation angle " + std::to_string(Angle) + ".");
    const auto angle = static_cast<float>(Angle);
    if (Bitmap.Empty())
        return; // nothing to turn

    const int W = Bitmap.Width();
    const int H = Bitmap.Height();
    // Every size is known before any pixel memory is taken.
    const TBitmapSize final = RotatedSize(W, H, angle);
    CheckSize(final.Width, final.Height, "turned picture");
    std::int64_t pw = W;
    std::int64_t ph = H;
    if (SmoothEdges) {
        pw += 2 * kSmoothBorder;
        ph += 2 * kSmoothBorder;
        CheckSize(pw, ph, "picture with its border");
    }
    const TBitmapSize turned = RotatedSize(static_cast<int>(pw), static_cast<int>(ph), angle);
    CheckSize(turned.Width, turned.Height, "turned picture");

    TPageBitmap bordered;
    if (SmoothEdges)
        bordered = Centred(Bitmap, static_cast<int>(pw), static_cast<int>(ph), BackgroundColour);
    const TPageBitmap& picture = SmoothEdges ? bordered : Bitmap;

    TPageBitmap dest = NewCanvas(turned.Width, turned.Height, BackgroundColour);
    DrawTurned(picture, dest, angle, (turned.Width - picture.Width()) / 2,
               (turned.Height - picture.Height()) / 2);
    if (SmoothEdges) {
        bordered.Clear();
        dest = Centred(dest, final.Width, final.Height, BackgroundColour);
    }
    Bitmap = std::move(dest);
}

void ScaleBitmapToBox(TPageBitmap& Bitmap, int Width, int Height, TColor BackgroundColour) {
    CheckSize(Width, Height, "box size");
    if (Bitmap.Empty()) {
        Bitmap = NewCanvas(Width, Height, BackgroundColour);
        return;
    }
    Bitmap = Stretched(Bitmap, Width, Height);
}

} // namespace pagora
