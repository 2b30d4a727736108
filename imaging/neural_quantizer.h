// The neural engine of the colour quantizer: a NeuQuant self-organising map
// (Anthony Dekker, 1994) of N neurons trained on a sample of the pixels.
//
// All arithmetic is 32-bit integer as in the original algorithm (neuron
// channels in 4 fractional bits, frequencies and biases in 16), so the
// network, and hence the table and every lookup, is the same on every run
// and machine. The buffer must be pf24RGB with at least one pixel.
#pragma once

#include <array>
#include <cstdint>
#include <vector>

#include "imaging/ImageBuffer.h"

namespace pagora {

class TNeuralQuantizer {
public:
    // Sets up the network for `colorCount` neurons (1..256) and trains it on
    // `bitmap` (not kept). `quality` is the NeuralQuality setting: -1 (or any
    // value outside 0..100) derives the sampling factor from the pixel count.
    TNeuralQuantizer(const TImageBuffer& bitmap, int colorCount, int quality);

    // Entry i = neuron i's colour, before the sorting by green.
    void WritePalette(TRGBTriple* palette) const;
    // The table index of the neuron nearest to the colour (8-bit channels).
    std::int32_t Search(int blue, int green, int red) const;

    // One pixel in every SamplingFactor() pixels is learnt from.
    int SamplingFactor() const { return sampleFactor_; }
    static int SamplingFactorFor(std::int64_t pixels, int quality);

private:
    struct TNeuron {
        std::int32_t Blue;
        std::int32_t Green;
        std::int32_t Red;
        std::int32_t Index; // table index (position before the sort by green)
    };

    void Learn(const TImageBuffer& bitmap);
    int Contest(int b, int g, int r);
    void AlterSingle(int alpha, int j, int b, int g, int r);
    void AlterNeighbours(int rad, int j, int b, int g, int r);
    void ComputeRadiusPowers(int alpha, int rad);
    void Unbias();
    void BuildGreenIndex();

    int netSize_;
    int sampleFactor_ = 1;
    std::vector<TNeuron> network_;
    std::vector<std::int32_t> bias_;
    std::vector<std::int32_t> freq_;
    std::vector<std::int32_t> radPower_;
    std::vector<TRGBTriple> table_; // the colour table, filled after training
    std::array<std::int32_t, 256> greenIndex_{};
};

} // namespace pagora
