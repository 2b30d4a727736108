// The box-split engine of the colour quantizer: a 32 x 32 x 32 histogram of
// the colours (5 bits per channel) is cut into at most N boxes, each time
// splitting the box of greatest variance along the channel whose cut lowers
// the variance most; every box's mean is a table entry, and a cell map sends
// each histogram cell to its box.
//
// The statistics are computed in double precision in a fixed order of
// operations (this file is compiled without floating-point contraction), so
// the boxes are the same on every run and machine.
#pragma once

#include <array>
#include <cstdint>
#include <vector>

#include "imaging/ImageBuffer.h"

namespace pagora {

class TBoxQuantizer {
public:
    static constexpr int CellCount = 32 * 32 * 32;
    static constexpr int MaxBoxes = 256;

    // Builds the histogram of `bitmap` (pf24RGB, not kept) and splits it into
    // at most `colorCount` boxes (1..256).
    TBoxQuantizer(const TImageBuffer& bitmap, int colorCount);

    // Entry i = box i's mean, each channel rnd(mean) x 8 (0..248).
    void WritePalette(TRGBTriple* palette) const;
    int BoxCount() const { return static_cast<int>(boxes_.size()); }
    // The box of the colour's histogram cell.
    std::int32_t Lookup(TRGBTriple colour) const { return cellMap_[CellOf(colour)]; }

    static std::size_t CellOf(TRGBTriple c) {
        return static_cast<std::size_t>((c.Red >> 3) << 10 | (c.Green >> 3) << 5 | (c.Blue >> 3));
    }

private:
    enum TChannel { chRed = 0, chGreen = 1, chBlue = 2 };

    struct TBox {
        double Score = 0.0;
        std::array<double, 3> Mean{}; // red, green, blue in 5-bit units
        std::uint32_t Count = 0;
        std::array<std::array<std::uint32_t, 32>, 3> Hist{}; // per channel
        std::array<int, 3> Lower{};                          // inclusive
        std::array<int, 3> Upper{};                          // exclusive
    };

    void ComputeStatistics(TBox& box) const;
    bool Cut(const TBox& box, int channel, TBox& lower, TBox& upper) const;
    bool Split(std::size_t index);
    void ShrinkBounds(TBox& box) const;

    std::vector<std::uint32_t> histogram_; // CellCount counts
    std::vector<TBox> boxes_;
    std::vector<std::uint8_t> cellMap_; // CellCount box numbers
    double totalPixels_ = 0.0;
};

} // namespace pagora
