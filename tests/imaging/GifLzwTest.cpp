#include <cstdint>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "GifDecode.h"
#include "imaging/ImageError.h"
#include "imaging/ImageParams.h"
#include "imaging/Stream.h"
#include "imaging/gif_lzw.h"

using namespace pagora;
using namespace pagora::test;

namespace {

using Bytes = std::vector<std::uint8_t>;

Bytes Encode(const Bytes& indexes, int width, int height, int bits, bool interlaced = false) {
    TMemoryStream stream;
    EncodeGifLzw(stream, height, width, bits, indexes.data(), interlaced);
    return stream.Data();
}

// A plain reading of the code stream after the minimum code size byte (GIF89a
// appendix F), recording the clear codes: how many codes came since the
// previous clear and the width the clear was read at.
struct TCodeTrace {
    Bytes Pixels;
    std::vector<int> CodesBeforeClear;
    std::vector<int> ClearWidths;
    std::vector<std::size_t> SubBlockSizes;
    bool EndSeen = false;
};

TCodeTrace TraceCodes(const Bytes& data) {
    TCodeTrace trace;
    const int m = data.at(0);
    Bytes packed;
    std::size_t pos = 1;
    while (pos < data.size() && data[pos] != 0) {
        const std::size_t n = data[pos];
        trace.SubBlockSizes.push_back(n);
        packed.insert(packed.end(), data.begin() + static_cast<long>(pos + 1),
                      data.begin() + static_cast<long>(pos + 1 + n));
        pos += 1 + n;
    }
    const int clear = 1 << m;
    const int end = clear + 1;
    int width = m + 1;
    int next = clear + 2;
    int old = -1;
    std::vector<int> prefix(4096, -1);
    std::vector<std::uint8_t> suffix(4096, 0);
    for (int i = 0; i < clear; ++i)
        suffix[static_cast<std::size_t>(i)] = static_cast<std::uint8_t>(i);
    auto expand = [&](int code) {
        Bytes s;
        while (code >= 0) {
            s.push_back(suffix[static_cast<std::size_t>(code)]);
            code = prefix[static_cast<std::size_t>(code)];
        }
        return Bytes(s.rbegin(), s.rend());
    };
    std::size_t bit = 0;
    int sinceClear = 0;
    while (bit + static_cast<std::size_t>(width) <= packed.size() * 8) {
        int code = 0;
        for (int b = 0; b < width; ++b, ++bit)
            code |= ((packed[bit / 8] >> (bit % 8)) & 1) << b;
        if (code == clear) {
            trace.CodesBeforeClear.push_back(sinceClear);
            trace.ClearWidths.push_back(width);
            sinceClear = 0;
            width = m + 1;
            next = clear + 2;
            old = -1;
            continue;
        }
        if (code == end) {
            trace.EndSeen = true;
            break;
        }
        ++sinceClear;
        Bytes s;
        if (old < 0) {
            s = expand(code);
        } else {
            if (code < next) {
                s = expand(code);
            } else {
                s = expand(old);
                s.push_back(s[0]);
            }
            if (next < 4096) {
                prefix[static_cast<std::size_t>(next)] = old;
                suffix[static_cast<std::size_t>(next)] = s[0];
                ++next;
            }
        }
        trace.Pixels.insert(trace.Pixels.end(), s.begin(), s.end());
        old = code;
        if (next == (1 << width) && width < 12)
            ++width;
    }
    return trace;
}

// Indexes that keep making new strings: a scrambled sequence of all values.
Bytes NoisyIndexes(std::size_t count, int bits, std::uint32_t seed) {
    Bytes v(count);
    std::uint32_t s = seed;
    for (auto& b : v) {
        s = s * 1664525u + 1013904223u;
        b = static_cast<std::uint8_t>((s >> 24) & ((1u << bits) - 1));
    }
    return v;
}

TEST(GifLzwTest, FixedCodeStreams) {
    struct TCase {
        const char* Name;
        Bytes Indexes;
        int Width, Height, Bits;
        Bytes Expected;
    };
    const TCase cases[] = {
        // Clear 4, the pixel 0, end 5, three bits each, least significant bit
        // first: 100 000 101 -> 0x44 0x01.
        {"one pixel, 1 bit", {0}, 1, 1, 1, {0x02, 0x02, 0x44, 0x01, 0x00}},
        // 2 bits: the same code sizes (minimum code size 2 for b <= 2).
        {"one pixel, 2 bits", {3}, 1, 1, 2, {0x02, 0x02, 0x5C, 0x01, 0x00}},
        // The 3 x 5 example of the GIF article in Wikipedia: one black pixel
        // (index 40), three white (255), black, ten white; codes 100 028 0FF 103
        // 102 103 106 107 101, 9 bits each.
        {"3 x 5 sample",
         {0x28, 0xFF, 0xFF, 0xFF, 0x28, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF},
         3,
         5,
         8,
         {0x08, 0x0B, 0x00, 0x51, 0xFC, 0x1B, 0x28, 0x70, 0xA0, 0xC1, 0x83, 0x01, 0x01, 0x00}},
        // No pixels: clear and end only.
        {"no pixels, 8 bits", {}, 0, 0, 8, {0x08, 0x03, 0x00, 0x03, 0x02, 0x00}},
    };
    for (const TCase& c : cases)
        EXPECT_EQ(Encode(c.Indexes, c.Width, c.Height, c.Bits), c.Expected) << c.Name;
}

TEST(GifLzwTest, CodeWidthGrowsAfterTheTableOutgrowsIt) {
    // b = 1: the first codes are 3 bits wide (clear 4, end 5); new strings
    // 6 and 7 fill 3 bits, and the code after the one that added 7 is 4 bits.
    const Bytes indexes = {0, 1, 0, 0, 1, 1, 1, 0, 1, 0, 0, 0, 1};
    const Bytes data = Encode(indexes, 13, 1, 1);
    ASSERT_EQ(data[0], 2);
    const TCodeTrace trace = TraceCodes(data);
    EXPECT_TRUE(trace.EndSeen);
    EXPECT_EQ(trace.Pixels, indexes);
    ASSERT_EQ(trace.ClearWidths, std::vector<int>{3});
    const TDecodedGif gif = DecodeGif(WrapInGif(data, 13, 1, 1));
    ASSERT_TRUE(gif.Ok) << gif.Error;
    EXPECT_EQ(gif.Raster, indexes);
}

TEST(GifLzwTest, ClearsWhenTheTableIsFull) {
    for (int bits : {1, 4, 8}) {
        SCOPED_TRACE(bits);
        const int width = 300;
        const int height = 200;
        const Bytes indexes = NoisyIndexes(static_cast<std::size_t>(width) * height, bits, 5);
        const Bytes data = Encode(indexes, width, height, bits);
        const TCodeTrace trace = TraceCodes(data);
        EXPECT_TRUE(trace.EndSeen);
        ASSERT_EQ(trace.Pixels, indexes);
        // The first clear opens the stream; every later one follows the code
        // that found the table full: 4096 - (clear + 2) codes that each added
        // a string, and that one more.
        const int m = bits <= 1 ? 2 : bits;
        const int clear = 1 << m;
        ASSERT_GE(trace.ClearWidths.size(), 2u);
        EXPECT_EQ(trace.ClearWidths[0], m + 1);
        EXPECT_EQ(trace.CodesBeforeClear[0], 0);
        for (std::size_t i = 1; i < trace.ClearWidths.size(); ++i) {
            EXPECT_EQ(trace.ClearWidths[i], 12) << "clear " << i;
            EXPECT_EQ(trace.CodesBeforeClear[i], 4096 - (clear + 2) + 1) << "clear " << i;
        }
        // Sub-blocks hold 254 bytes except the last.
        for (std::size_t i = 0; i + 1 < trace.SubBlockSizes.size(); ++i)
            ASSERT_EQ(trace.SubBlockSizes[i], 254u) << i;
        EXPECT_GE(trace.SubBlockSizes.back(), 1u);
        EXPECT_LE(trace.SubBlockSizes.back(), 254u);

        const TDecodedGif gif = DecodeGif(WrapInGif(data, width, height, bits));
        ASSERT_TRUE(gif.Ok) << gif.Error;
        EXPECT_EQ(gif.Raster, indexes);
    }
}

TEST(GifLzwTest, RoundTripsThroughGiflib) {
    struct TCase {
        int Width, Height, Bits;
        bool Interlaced;
    };
    const TCase cases[] = {
        {1, 1, 1, false},  {1, 1, 8, true},    {7, 1, 2, false},   {1, 9, 3, true},
        {5, 2, 4, true},   {5, 3, 5, true},    {5, 4, 6, true},    {5, 5, 7, true},
        {33, 17, 8, true}, {64, 64, 8, false}, {257, 3, 8, false}, {100, 100, 2, true},
    };
    for (const TCase& c : cases) {
        SCOPED_TRACE(::testing::Message() << c.Width << "x" << c.Height << ", " << c.Bits << " bits"
                                          << (c.Interlaced ? ", interlaced" : ""));
        const Bytes indexes =
            NoisyIndexes(static_cast<std::size_t>(c.Width) * c.Height, c.Bits, 77);
        const Bytes data = Encode(indexes, c.Width, c.Height, c.Bits, c.Interlaced);
        const TDecodedGif gif = DecodeGif(WrapInGif(data, c.Width, c.Height, c.Bits, c.Interlaced));
        ASSERT_TRUE(gif.Ok) << gif.Error;
        EXPECT_EQ(gif.Raster, indexes);
        // Runs of one value too (long strings).
        const Bytes flat(indexes.size(), static_cast<std::uint8_t>((1 << c.Bits) - 1));
        const TDecodedGif flatGif =
            DecodeGif(WrapInGif(Encode(flat, c.Width, c.Height, c.Bits, c.Interlaced), c.Width,
                                c.Height, c.Bits, c.Interlaced));
        ASSERT_TRUE(flatGif.Ok) << flatGif.Error;
        EXPECT_EQ(flatGif.Raster, flat);
    }
}

TEST(GifLzwTest, InterlacedRowOrder) {
    struct TCase {
        int Height;
        std::vector<std::int32_t> Order;
    };
    const TCase cases[] = {
        {1, {0}},          {2, {0, 1}},          {3, {0, 2, 1}},
        {4, {0, 2, 1, 3}}, {5, {0, 4, 2, 1, 3}}, {10, {0, 8, 4, 2, 6, 1, 3, 5, 7, 9}},
    };
    for (const TCase& c : cases) {
        SCOPED_TRACE(c.Height);
        EXPECT_EQ(GifRowOrder(c.Height, true), c.Order);
        // The stream stores the rows in that order: row r holds the value r.
        Bytes indexes;
        for (int r = 0; r < c.Height; ++r)
            indexes.insert(indexes.end(), 3, static_cast<std::uint8_t>(r));
        const auto stored =
            StoredRows(WrapInGif(Encode(indexes, 3, c.Height, 4, true), 3, c.Height, 4, true));
        ASSERT_EQ(stored.size(), c.Order.size());
        for (std::size_t i = 0; i < stored.size(); ++i)
            EXPECT_EQ(stored[i], Bytes(3, static_cast<std::uint8_t>(c.Order[i]))) << i;
    }
    EXPECT_EQ(GifRowOrder(4, false), (std::vector<std::int32_t>{0, 1, 2, 3}));
    EXPECT_TRUE(GifRowOrder(0, true).empty());
}

TEST(GifLzwTest, IndexesAreMaskedToTheBitCount) {
    // An index beyond the alphabet would be a control code; it is cut to b bits.
    const Bytes data = Encode({0xFF, 0x02, 0x05}, 3, 1, 2);
    const TDecodedGif gif = DecodeGif(WrapInGif(data, 3, 1, 2));
    ASSERT_TRUE(gif.Ok) << gif.Error;
    EXPECT_EQ(gif.Raster, (Bytes{3, 2, 1}));
}

TEST(GifLzwTest, RefusesBadArgumentsBeforeWriting) {
    const Bytes indexes(4, 0);
    struct TCase {
        int Width, Height, Bits;
        const std::uint8_t* Data;
    };
    const TCase cases[] = {
        {2, 2, 0, indexes.data()},  {2, 2, 9, indexes.data()}, {-1, 2, 8, indexes.data()},
        {2, -3, 8, indexes.data()}, {2, 2, 8, nullptr},
    };
    for (const TCase& c : cases) {
        TMemoryStream stream;
        EXPECT_THROW(EncodeGifLzw(stream, c.Height, c.Width, c.Bits, c.Data, false), EImageError);
        EXPECT_EQ(stream.Size(), 0);
    }
}

TEST(GifLzwTest, StopsWritingAfterAShortWrite) {
    const Bytes indexes = NoisyIndexes(300 * 300, 8, 3);
    const Bytes full = Encode(indexes, 300, 300, 8);
    ASSERT_GT(full.size(), 70000u); // more than one staging block
    for (std::size_t limit :
         {std::size_t{0}, std::size_t{1}, std::size_t{255}, full.size() / 2, full.size() - 1}) {
        TLimitedStream stream(limit);
        EncodeGifLzw(stream, 300, 300, 8, indexes.data(), false);
        EXPECT_EQ(stream.Data(), Bytes(full.begin(), full.begin() + static_cast<long>(limit)));
    }
}

TEST(GifLzwTest, IsTheDefaultEncoder) {
    // Installed when the module is loaded; installing again keeps it.
    InstallDefaultGifLzwEncoder();
    ASSERT_TRUE(DefaultGifLzwEncoder());
    const TImageParams params;
    ASSERT_TRUE(params.GifLzwEncoder);
    const Bytes indexes = {1, 2, 3, 3, 3, 3};
    TMemoryStream stream;
    params.GifLzwEncoder(stream, 2, 3, 2, indexes.data(), false);
    EXPECT_EQ(stream.Data(), Encode(indexes, 3, 2, 2));
}

} // namespace
