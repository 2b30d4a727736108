/*
 * Builds a colour table by cutting a 5-bit-per-channel histogram into boxes. The constructor fills
 * the 3-D histogram and the first box's per-channel counts, then repeatedly has Split divide the
 * box of highest score. Split tries Cut on each channel and keeps the cheapest. Once splitting
 * stops, the constructor paints each box's number into cellMap_. Lookup reads cellMap_ and
 * WritePalette reads the box means, so both rely on the finished constructor.
 */
#include "imaging/box_quantizer.h"

#include <algorithm>

#include "imaging/Rounding.h"

namespace pagora {

namespace {

// The cost given to a cut that cannot be made; above any real cost (the
// variance of a box in 5-bit units stays below 3 x 31^2).
constexpr double FailedCutCost = 17523.6;

} // namespace

TBoxQuantizer::TBoxQuantizer(const TImageBuffer& bitmap, int colorCount)
    : histogram_(CellCount, 0), cellMap_(CellCount, 0) {
    // colorCount is clamped to 1..256 so every box number fits the uint8_t cell map; boxes_ never
    // grows past maxColors, so the reservation means Split's append never reallocates.
    const int maxColors = std::clamp(colorCount, 1, MaxBoxes);
    boxes_.reserve(static_cast<std::size_t>(maxColors));

    TBox first;
    const int width = bitmap.Width();
    const int height = bitmap.Height();
    for (int y = 0; y < height; ++y) {
        const std::uint8_t* p = bitmap.ScanLine(y);
        // Bytes come blue, green, red and keep their top 5 bits, so the cell is r·1024 + g·32 + b;
        // for example red 255, green 128, blue 0 gives 31, 16, 0 and cell 32256.
        for (int x = 0; x < width; ++x, p += 3) {
            const int b = p[0] >> 3;
            const int g = p[1] >> 3;
            const int r = p[2] >> 3;
            ++histogram_[static_cast<std::size_t>(r << 10 | g << 5 | b)];
            ++first.Hist[chRed][static_cast<std::size_t>(r)];
            ++first.Hist[chGreen][static_cast<std::size_t>(g)];
            ++first.Hist[chBlue][static_cast<std::size_t>(b)];
        }
    }
    // An empty bitmap gives a count of 0, so the first box scores 0, nothing is split and one box
    // remains.
    const auto total = static_cast<std::uint32_t>(static_cast<std::int64_t>(width) * height);
    totalPixels_ = static_cast<double>(total);
    first.Count = total;
    first.Lower = {0, 0, 0};
    first.Upper = {32, 32, 32};
    ComputeStatistics(first);
    boxes_.push_back(first);

    // Each round splits the earliest box with the largest positive score; a failed split zeroes
    // that score, so every round either adds a box or removes a candidate, and the loop always
    // ends.
    while (static_cast<int>(boxes_.size()) < maxColors) {
        std::size_t best = 0;
        double bestScore = 0.0;
        bool found = false;
        for (std::size_t i = 0; i < boxes_.size(); ++i) {
            if (boxes_[i].Score > bestScore) {
                bestScore = boxes_[i].Score;
                best = i;
                found = true;
            }
        }
        if (!found)
            break;
        Split(best); // on failure the box's score drops to 0
    }

    // Box bounds never overlap, so painting order does not matter; cells outside every box are
    // empty and keep box 0.
    for (std::size_t i = 0; i < boxes_.size(); ++i) {
        const TBox& box = boxes_[i];
        for (int r = box.Lower[chRed]; r < box.Upper[chRed]; ++r)
            for (int g = box.Lower[chGreen]; g < box.Upper[chGreen]; ++g)
                for (int b = box.Lower[chBlue]; b < box.Upper[chBlue]; ++b)
                    cellMap_[static_cast<std::size_t>(r << 10 | g << 5 | b)] =
                        static_cast<std::uint8_t>(i);
    }
}

void TBoxQuantizer::WritePalette(TRGBTriple* palette) const {
    for (std::size_t i = 0; i < boxes_.size(); ++i) {
        const TBox& box = boxes_[i];
        // Means lie in 0..31, so levels lie in 0..248; a mean of 12.5 rounds half-even to 12 and
        // gives 96.
        auto level = [&](int channel) {
            return static_cast<std::uint8_t>(
                static_cast<int>(RoundHalfEven(box.Mean[static_cast<std::size_t>(channel)])) * 8);
        };
        palette[i] = TRGBTriple{level(chBlue), level(chGreen), level(chRed)};
    }
}

void TBoxQuantizer::ComputeStatistics(TBox& box) const {
    // An empty box keeps its previous Mean and scores 0, so Split never picks it.
    if (box.Count == 0) {
        box.Score = 0.0;
        return;
    }
    const double count = static_cast<double>(box.Count);
    double score = 0.0;
    for (std::size_t c = 0; c < 3; ++c) {
        // The sums are exact in 64 bits (at most 31^2 x 2^32).
        std::uint64_t s1 = 0;
        std::uint64_t s2 = 0;
        for (int t = box.Lower[c]; t < box.Upper[c]; ++t) {
            const std::uint64_t h = box.Hist[c][static_cast<std::size_t>(t)];
            s1 += static_cast<std::uint64_t>(t) * h;
            s2 += static_cast<std::uint64_t>(t) * static_cast<std::uint64_t>(t) * h;
        }
        const double mean = static_cast<double>(s1) / count;
        box.Mean[c] = mean;
        // s2 − mean²·count is the channel's sum of squared deviations; two pixels at 2 and 4 give
        // 20 − 9·2 = 2.
        score += static_cast<double>(s2) - mean * mean * count;
    }
    // A zero count returned above, so totalPixels_ is positive here and scores are shares of the
    // whole image.
    box.Score = score / totalPixels_;
}

void TBoxQuantizer::ShrinkBounds(TBox& box) const {
    for (std::size_t c = 0; c < 3; ++c) {
        const auto& h = box.Hist[c];
        int lo = box.Lower[c];
        // Empty end bins are trimmed so later cuts and the cell map cover only occupied ranges; a
        // channel with no counts ends with Lower equal to Upper.
        while (lo < box.Upper[c] && h[static_cast<std::size_t>(lo)] == 0)
            ++lo;
        int hi = box.Upper[c];
        while (hi > lo && h[static_cast<std::size_t>(hi - 1)] == 0)
            --hi;
        box.Lower[c] = lo;
        box.Upper[c] = hi;
    }
}

bool TBoxQuantizer::Cut(const TBox& box, int channel, TBox& lower, TBox& upper) const {
    const auto c = static_cast<std::size_t>(channel);
    if (box.Lower[c] + 1 == box.Upper[c])
        return false;
    const auto& h = box.Hist[c];
    const std::uint32_t n = box.Count;
    const double dn = static_cast<double>(n);
    const double m = box.Mean[c];

    // Candidate cuts lie between the mean and the midpoints to each edge: Lower 0, Upper 4, mean
    // 1.5 gives a = rnd(0.75) = 1 and b = rnd(2.75) = 3.
    const int a = static_cast<int>(RoundHalfEven((box.Lower[c] + m) * 0.5));
    // The scan ends at the latest where the count is reached, which is inside
    // the box; the histogram has 32 bins.
    const int b = std::min(static_cast<int>(RoundHalfEven((box.Upper[c] + m) * 0.5)), 31);

    std::uint32_t s = 0;
    for (int t = box.Lower[c]; t < a; ++t)
        s += h[static_cast<std::size_t>(t)];
    double acc = 0.0;
    double best = -1.0;
    int cut = a;
    std::uint32_t below = n;
    for (int t = a; t <= b; ++t) {
        const std::uint32_t ht = h[static_cast<std::size_t>(t)];
        s += ht;
        // Once every pixel lies at or below t, a cut there would leave the upper half empty, so
        // the scan stops.
        if (s == n)
            break;
        acc += static_cast<double>(ht) * t / dn;
        const double d = m - acc;
        // acc sums t·h[t]/n only over bins scanned from a; the largest criterion picks the cut,
        // and because it is never negative while best starts at −1, the first bin scanned is
        // always taken.
        const double crit = static_cast<double>(s) / static_cast<double>(n - s) * (d * d);
        if (crit > best) {
            best = crit;
            cut = t;
            below = s;
        }
    }

    lower = box;
    upper = box;
    lower.Count = below;
    lower.Upper[c] = cut + 1;
    upper.Count = n - below;
    upper.Lower[c] = cut + 1;
    // If the scan stopped at a, below is still n and the upper half is empty, so the cut fails.
    if (lower.Count == 0 || upper.Count == 0)
        return false;

    // The lower half's marginals are rebuilt from the 3-D histogram over its bounds and subtracted
    // from the parent's copy, so both halves' marginals add up to the parent's.
    for (auto& hist : lower.Hist)
        hist.fill(0);
    for (int r = lower.Lower[chRed]; r < lower.Upper[chRed]; ++r)
        for (int g = lower.Lower[chGreen]; g < lower.Upper[chGreen]; ++g)
            for (int bl = lower.Lower[chBlue]; bl < lower.Upper[chBlue]; ++bl) {
                const std::uint32_t k = histogram_[static_cast<std::size_t>(r << 10 | g << 5 | bl)];
                if (k == 0)
                    continue;
                lower.Hist[chRed][static_cast<std::size_t>(r)] += k;
                lower.Hist[chGreen][static_cast<std::size_t>(g)] += k;
                lower.Hist[chBlue][static_cast<std::size_t>(bl)] += k;
                upper.Hist[chRed][static_cast<std::size_t>(r)] -= k;
                upper.Hist[chGreen][static_cast<std::size_t>(g)] -= k;
                upper.Hist[chBlue][static_cast<std::size_t>(bl)] -= k;
            }
    ShrinkBounds(lower);
    ShrinkBounds(upper);
    ComputeStatistics(lower);
    ComputeStatistics(upper);
    return true;
}

bool TBoxQuantizer::Split(std::size_t index) {
    TBox& box = boxes_[index];
    // A box already marked unsplittable, or empty, is not tried again.
    if (box.Score == 0.0 || box.Count == 0) {
        box.Score = 0.0;
        return false;
    }
    std::array<TBox, 3> lower;
    std::array<TBox, 3> upper;
    std::array<double, 3> cost{};
    for (int c = 0; c < 3; ++c) {
        const auto i = static_cast<std::size_t>(c);
        cost[i] = Cut(box, c, lower[i], upper[i]) ? lower[i].Score + upper[i].Score : FailedCutCost;
    }
    const double r = cost[chRed];
    const double g = cost[chGreen];
    const double b = cost[chBlue];
    int chosen;
    // The cheapest successful cut wins; ties go to red, then green, then blue.
    if (r < FailedCutCost && r <= g && r <= b)
        chosen = chRed;
    else if (g < FailedCutCost && g <= r && g <= b)
        chosen = chGreen;
    else if (b < FailedCutCost)
        chosen = chBlue;
    else {
        box.Score = 0.0;
        return false;
    }
    const auto i = static_cast<std::size_t>(chosen);
    box = lower[i];
    boxes_.push_back(upper[i]);
    return true;
}

} // namespace pagora
