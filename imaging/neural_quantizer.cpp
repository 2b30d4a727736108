/*
 * Builds a colour table of netSize_ entries by training a small network of neurons on sampled
 * pixels, then answers nearest-colour lookups against it. The constructor runs a fixed order: it
 * places the neurons along the grey diagonal, runs Learn, runs Unbias to bring channels to 8 bits,
 * copies the table, and then sorts by green and builds the green index. Search depends on that
 * last step. For each sample in Learn, Contest picks a neuron, AlterSingle pulls it toward the
 * sample, and AlterNeighbours pulls neurons at nearby indices with radPower_ weights. bias_ and
 * freq_ carry state from one Contest call to the next.
 */
#include "imaging/neural_quantizer.h"

#include <algorithm>
#include <cstdlib>
#include <limits>

#include "imaging/Rounding.h"

namespace pagora {

namespace {

// Fixed-point layout of the network (NeuQuant's constants).
constexpr int NetBiasShift = 4;  // neuron channels carry 4 fractional bits
constexpr int IntBiasShift = 16; // frequencies and biases carry 16
constexpr int IntBias = 1 << IntBiasShift;
constexpr int GammaShift = 10;
constexpr int BetaShift = 10;
constexpr int Beta = IntBias >> BetaShift;                     // 64
constexpr int BetaGamma = IntBias << (GammaShift - BetaShift); // 65536
constexpr int RadiusBiasShift = 6;                             // radius in 1/64
constexpr int RadiusBias = 1 << RadiusBiasShift;
constexpr int RadiusDec = 30; // radius decay 1/30
constexpr int AlphaBiasShift = 10;
constexpr int InitAlpha = 1 << AlphaBiasShift; // 1024
constexpr int RadBiasShift = 8;
constexpr int RadBias = 1 << RadBiasShift;                         // 256
constexpr int AlphaRadBias = 1 << (AlphaBiasShift + RadBiasShift); // 262144
constexpr int LearningCycles = 100;
constexpr int MaxSampleFactor = 30;

// Sample steps through the pixels: a prime that does not divide the byte
// count, so that the samples spread over the whole image.
constexpr std::int64_t Prime1 = 499;
constexpr std::int64_t Prime2 = 491;
constexpr std::int64_t Prime3 = 487;
constexpr std::int64_t Prime4 = 503;

// The biases are 32-bit quantities that may wrap; the wrap is done on the
// unsigned pattern so that it is defined.
std::int32_t WrapAdd(std::int32_t a, std::int32_t b) {
    return static_cast<std::int32_t>(static_cast<std::uint32_t>(a) + static_cast<std::uint32_t>(b));
}

} // namespace

// With a quality outside 0..100, images under 2000 pixels learn from every pixel. Larger ones grow
// linearly from 2 at 2000 pixels, clamped to 1..30.
int TNeuralQuantizer::SamplingFactorFor(std::int64_t pixels, int quality) {
    if (quality < 0 || quality > 100) {
        if (pixels < 2000)
            return 1;
        // For example, 150000 pixels gives 148000 * 13 / 148000 + 2 = 15.
        const double f = RoundHalfEven(static_cast<double>(pixels - 2000) * 13 / 148000.0 + 2);
        return static_cast<int>(std::clamp(f, 1.0, static_cast<double>(MaxSampleFactor)));
    }
    // Quality 100 gives 0 + 1 = 1, quality 0 gives 29 + 1 = 30, and quality 50 gives trunc(14.5) +
    // 1 = 15.
    return static_cast<int>((100 - quality) / 100.0 * 29) + 1;
}

TNeuralQuantizer::TNeuralQuantizer(const TImageBuffer& bitmap, int colorCount, int quality)
    : netSize_(colorCount) {
    const std::int64_t pixels =
        static_cast<std::int64_t>(bitmap.Width()) * static_cast<std::int64_t>(bitmap.Height());
    sampleFactor_ = SamplingFactorFor(pixels, quality);

    network_.resize(static_cast<std::size_t>(netSize_));
    bias_.assign(static_cast<std::size_t>(netSize_), 0);
    // Every neuron starts with an equal share of the 16-bit unit, for example 65536 / 256 = 256.
    freq_.assign(static_cast<std::size_t>(netSize_), IntBias / netSize_);
    // One weight per neighbour distance. The initial radius is netSize_ >> 3, so fewer than 8
    // neurons leaves this empty and Learn never uses neighbours.
    radPower_.assign(static_cast<std::size_t>(netSize_ >> 3), 0);
    for (int i = 0; i < netSize_; ++i) {
        // Spreads the neurons evenly along the grey line in 4-bit fixed point, so with 256 neurons
        // neuron 255 gets 255 * 4096 / 256 = 4080, which is 255 << 4.
        const std::int32_t v = (i << (NetBiasShift + 8)) / netSize_;
        network_[static_cast<std::size_t>(i)] = TNeuron{v, v, v, i};
    }

    Learn(bitmap);
    Unbias();
    // The table is copied before BuildGreenIndex reorders network_, so entry i is the colour of
    // the neuron whose Index is i. This is what Search returns.
    table_.resize(static_cast<std::size_t>(netSize_));
    for (std::size_t i = 0; i < table_.size(); ++i)
        table_[i] = TRGBTriple{static_cast<std::uint8_t>(network_[i].Blue),
                               static_cast<std::uint8_t>(network_[i].Green),
                               static_cast<std::uint8_t>(network_[i].Red)};
    BuildGreenIndex();
}

void TNeuralQuantizer::WritePalette(TRGBTriple* palette) const {
    std::copy(table_.begin(), table_.end(), palette);
}

// Weight for distance k falls off quadratically to 0 at rad. With alpha 1024 and rad 32, k = 1
// gives 1024 * (1023 * 256 / 1024) = 1024 * 255, which is about 255/256 of AlphaRadBias.
void TNeuralQuantizer::ComputeRadiusPowers(int alpha, int rad) {
    const int rad2 = rad * rad;
    for (int k = 0; k < rad; ++k)
        radPower_[static_cast<std::size_t>(k)] = alpha * (((rad2 - k * k) * RadBias) / rad2);
}

void TNeuralQuantizer::Learn(const TImageBuffer& bitmap) {
    const int width = bitmap.Width();
    const std::int64_t pixels = static_cast<std::int64_t>(width) * bitmap.Height();
    const std::int64_t byteCount = pixels * 3;
    // The learning rate decays more slowly for coarser sampling: factor 1 gives 1/30 per step and
    // factor 30 gives 1/39.
    const int alphaDec = 30 + (sampleFactor_ - 1) / 3;
    // Equals pixels / sampleFactor_, so every sampleFactor_-th pixel on average is learnt from.
    const std::int64_t samples = byteCount / (3 * static_cast<std::int64_t>(sampleFactor_));
    // Alpha and the radius shrink about LearningCycles times over the run; there is at least one
    // sample per step.
    const std::int64_t delta = std::max<std::int64_t>(samples / LearningCycles, 1);

    int alpha = InitAlpha;
    // With 256 neurons the radius is 32 * 64 = 2048, which means a neighbourhood of 32 neurons.
    int radius = (netSize_ >> 3) * RadiusBias;
    int rad = radius >> RadiusBiasShift;
    // A radius of 1 or less would touch no other neuron, so neighbour updates are switched off.
    if (rad <= 1)
        rad = 0;
    ComputeRadiusPowers(alpha, rad);

    std::int64_t step;
    // For a 100 x 100 image, byteCount is 30000 and 30000 % 499 = 60, so the step is 499.
    if (byteCount % Prime1 != 0)
        step = Prime1;
    else if (byteCount % Prime2 != 0)
        step = Prime2;
    else if (byteCount % Prime3 != 0)
        step = Prime3;
    else
        step = Prime4;
    // An image smaller than the step wraps more than once; the remainder keeps
    // the position inside the image.
    step %= pixels;

    std::int64_t pos = 0;
    for (std::int64_t i = 1; i <= samples; ++i) {
        const auto row = static_cast<int>(pos / width);
        const auto column = static_cast<int>(pos % width);
        const std::uint8_t* p = bitmap.ScanLine(row) + 3 * static_cast<std::ptrdiff_t>(column);
        const int b = p[0] << NetBiasShift;
        const int g = p[1] << NetBiasShift;
        const int r = p[2] << NetBiasShift;

        const int j = Contest(b, g, r);
        AlterSingle(alpha, j, b, g, r);
        if (rad > 0)
            AlterNeighbours(rad, j, b, g, r);

        pos += step;
        // The step is below pixels after the remainder above, so one subtraction keeps pos inside
        // the image.
        if (pos >= pixels)
            pos -= pixels;

        // Every delta samples, alpha and the radius lose a fixed fraction, and the weights are
        // recomputed for the smaller values.
        if (i % delta == 0) {
            alpha -= alpha / alphaDec;
            radius -= radius / RadiusDec;
            rad = radius >> RadiusBiasShift;
            if (rad <= 1)
                rad = 0;
            ComputeRadiusPowers(alpha, rad);
        }
    }
}

// Finds the closest neuron (smallest distance) and updates the frequencies;
// returns the best neuron by biased distance.
int TNeuralQuantizer::Contest(int b, int g, int r) {
    // Starts both searches above any real distance, so the first neuron always sets both
    // positions.
    int bestDist = std::numeric_limits<std::int32_t>::max();
    int bestBiasDist = bestDist;
    int bestPos = -1;
    int bestBiasPos = -1;
    for (int i = 0; i < netSize_; ++i) {
        const auto idx = static_cast<std::size_t>(i);
        const TNeuron& n = network_[idx];
        // Manhattan distance in the 4-bit fixed-point units of the inputs.
        const int dist = std::abs(n.Blue - b) + std::abs(n.Green - g) + std::abs(n.Red - r);
        if (dist < bestDist) {
            bestDist = dist;
            bestPos = i;
        }
        // The bias is taken as an unsigned pattern: a negative bias subtracts
        // a term near 2^20, which makes a recent winner very likely to win the
        // biased contest again.
        const int biasDist = dist - static_cast<int>(static_cast<std::uint32_t>(bias_[idx]) >>
                                                     (IntBiasShift - NetBiasShift));
        if (biasDist < bestBiasDist) {
            bestBiasDist = biasDist;
            bestBiasPos = i;
        }
        // Every neuron's frequency decays by 1/1024 per sample, and that amount moves into its
        // bias, scaled up by 1024.
        const int betaFreq = freq_[idx] >> BetaShift;
        freq_[idx] -= betaFreq;
        bias_[idx] =
            WrapAdd(bias_[idx],
                    static_cast<std::int32_t>(static_cast<std::uint32_t>(betaFreq) << GammaShift));
    }
    const auto best = static_cast<std::size_t>(bestPos);
    // Only the nearest neuron by plain distance gains frequency and loses bias, even when a
    // different neuron wins the biased contest.
    freq_[best] += Beta;
    bias_[best] = WrapAdd(bias_[best], -BetaGamma);
    return bestBiasPos;
}

void TNeuralQuantizer::AlterSingle(int alpha, int j, int b, int g, int r) {
    TNeuron& n = network_[static_cast<std::size_t>(j)];
    // Moves each channel alpha/1024 of the way toward the sample. For example, 1000 toward 2000
    // with alpha 512 becomes 1000 + 500 = 1500.
    n.Blue -= (alpha * (n.Blue - b)) / InitAlpha;
    n.Green -= (alpha * (n.Green - g)) / InitAlpha;
    n.Red -= (alpha * (n.Red - r)) / InitAlpha;
}

void TNeuralQuantizer::AlterNeighbours(int rad, int j, int b, int g, int r) {
    // lo and hi are exclusive bounds, cut to the ends of the network so that no index outside
    // 0..netSize_-1 is touched.
    const int lo = std::max(j - rad, -1);
    const int hi = std::min(j + rad, netSize_);
    int up = j + 1;
    int down = j - 1;
    std::size_t m = 1;
    auto move = [&](int at, int power) {
        TNeuron& n = network_[static_cast<std::size_t>(at)];
        n.Blue -= (power * (n.Blue - b)) / AlphaRadBias;
        n.Green -= (power * (n.Green - g)) / AlphaRadBias;
        n.Red -= (power * (n.Red - r)) / AlphaRadBias;
    };
    // The neighbours above and below j at the same distance share one weight. m starts at 1
    // because distance 0 is the winner, which AlterSingle has already moved.
    while (up < hi || down > lo) {
        const int power = radPower_[m++];
        if (up < hi)
            move(up++, power);
        if (down > lo)
            move(down--, power);
    }
}

void TNeuralQuantizer::Unbias() {
    for (int i = 0; i < netSize_; ++i) {
        TNeuron& n = network_[static_cast<std::size_t>(i)];
        // Rounds to the nearest whole value and caps at 255. For example, 4087 becomes 4095 >> 4 =
        // 255, and 4088 would be 256, so it is capped to 255.
        n.Blue = std::min((n.Blue + (1 << (NetBiasShift - 1))) >> NetBiasShift, 255);
        n.Green = std::min((n.Green + (1 << (NetBiasShift - 1))) >> NetBiasShift, 255);
        n.Red = std::min((n.Red + (1 << (NetBiasShift - 1))) >> NetBiasShift, 255);
        n.Index = i;
    }
}

// Sorts the network by green (selection sort, first smallest wins) and
// builds the index of the first neuron to try for each green value.
void TNeuralQuantizer::BuildGreenIndex() {
    int previous = 0;
    int start = 0;
    for (int i = 0; i < netSize_; ++i) {
        int smallPos = i;
        int smallVal = network_[static_cast<std::size_t>(i)].Green;
        for (int j = i + 1; j < netSize_; ++j) {
            if (network_[static_cast<std::size_t>(j)].Green < smallVal) {
                smallPos = j;
                smallVal = network_[static_cast<std::size_t>(j)].Green;
            }
        }
        if (smallPos != i)
            std::swap(network_[static_cast<std::size_t>(i)],
                      network_[static_cast<std::size_t>(smallPos)]);
        if (smallVal != previous) {
            // For a run of neurons with the same green, the index points to the middle of the run.
            // Green values with no neuron point at the first neuron with the next higher green.
            greenIndex_[static_cast<std::size_t>(previous)] = (start + i) >> 1;
            for (int j = previous + 1; j < smallVal; ++j)
                greenIndex_[static_cast<std::size_t>(j)] = i;
            previous = smallVal;
            start = i;
        }
    }
    const int last = netSize_ - 1;
    greenIndex_[static_cast<std::size_t>(previous)] = (start + last) >> 1;
    // Greens above the largest neuron green start at the last neuron. For example, sorted greens
    // 0, 0, 5, 5, 5 give index 1 for green 0, index 2 for greens 1..4, index 3 for green 5, and
    // index 4 above that.
    for (int j = previous + 1; j < 256; ++j)
        greenIndex_[static_cast<std::size_t>(j)] = last;
}

std::int32_t TNeuralQuantizer::Search(int blue, int green, int red) const {
    // 1000 is above the largest possible sum of three 8-bit differences (765), so the first
    // in-range neuron looked at is accepted.
    int best = 1000;
    std::int32_t result = -1;
    int i = greenIndex_[static_cast<std::size_t>(green & 0xFF)];
    int j = i - 1;
    while (i < netSize_ || j >= 0) {
        if (i < netSize_) {
            const TNeuron& n = network_[static_cast<std::size_t>(i)];
            int d = n.Green - green;
            // The network is sorted by green, so once the green gap alone reaches best, no neuron
            // further up can be closer and that direction stops.
            if (d >= best) {
                i = netSize_;
            } else {
                ++i;
                d = std::abs(d) + std::abs(n.Blue - blue);
                // Red is added only when green plus blue is still below best. Ties keep the
                // earlier neuron because the test is strict.
                if (d < best) {
                    d += std::abs(n.Red - red);
                    if (d < best) {
                        best = d;
                        result = n.Index;
                    }
                }
            }
        }
        if (j >= 0) {
            const TNeuron& n = network_[static_cast<std::size_t>(j)];
            int d = green - n.Green;
            if (d >= best) {
                j = -1;
            } else {
                --j;
                d = std::abs(d) + std::abs(n.Blue - blue);
                if (d < best) {
                    d += std::abs(n.Red - red);
                    if (d < best) {
                        best = d;
                        result = n.Index;
                    }
                }
            }
        }
    }
    return result;
}

} // namespace pagora
