/*
 * Tests the GIF writer by writing image buffers to memory streams, checking bytes at fixed offsets
 * and decoding the result with giflib through DecodeGif. Offsets follow the file layout: 13 bytes
 * of signature and logical screen descriptor, then a global table of 3 * 2^b bytes, an 8-byte
 * graphics control extension, a 10-byte image descriptor and the LZW minimum code size. Write runs
 * WriteGifImage with a progress callback and an abort flag and keeps what it reported, while
 * Quantize rebuilds with TColorQuantizer the table and indexes the writer is expected to store.
 * Other tests cover refused parameters, aborts, a caller-supplied encoder, streams that stop
 * accepting bytes, and giftext.
 */
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include <unistd.h>

#include <gtest/gtest.h>

#include "GifDecode.h"
#include "TestImages.h"
#include "imaging/ColorQuantizer.h"
#include "imaging/ImageError.h"
#include "imaging/ImageIO.h"
#include "imaging/Stream.h"
#include "imaging/gif_lzw.h"
#include "imaging/gif_writer.h"

using namespace pagora;
using namespace pagora::test;

namespace {

using Bytes = std::vector<std::uint8_t>;

// Writes the buffer and keeps what the writer reported.
struct TGifRun {
    // Filled only from the internal memory stream, so it stays empty when Write is given a stream
    // of its own.
    Bytes Data;
    // The abort flag's value after the write; the tests expect the writer to set it when the
    // output stream fails or no encoder is found.
    bool Aborted = false;
    // Every value passed to the progress callback, in order, e.g. 0, 30, 70, 100 for a complete
    // write.
    std::vector<int> Progress;
};

// Output goes to `stream` when one is given and otherwise to a local memory stream; `params` is
// passed by reference so tests can see what the writer stores in it, such as GifTransparent.
TGifRun Write(const TImageBuffer& buffer, TImageParams& params, TStream* stream = nullptr) {
    TGifRun run;
    bool abort = false;
    TProgressContext progress;
    // The lambda captures `run` by reference; it is only called inside WriteGifImage, before `run`
    // is returned.
    progress.Progress = [&](int p) { run.Progress.push_back(p); };
    progress.AbortFlag = &abort;
    TMemoryStream memory;
    TStream& out = stream != nullptr ? *stream : memory;
    WriteGifImage(out, buffer, params, progress);
    // Read after the call because the writer may set the flag during the write.
    run.Aborted = abort;
    run.Data = memory.Data();
    return run;
}

// Runs the writer with a default-constructed parameter record.
TGifRun Write(const TImageBuffer& buffer) {
    TImageParams params;
    return Write(buffer, params);
}

// A page-like picture: white with dark text strokes and anti-aliased grey
// and blue edges, more than 256 colours.
TImageBuffer PageImage(int width, int height) {
    // Text-like pixels lie on rows where (y / 6) % 3 == 0 (rows 0-5, 18-23, ...) and skip every
    // fourth group of three columns; e.g. x = 1, y = 0 gives v = 7 and the triple {252, 7, 2}.
    return MakeRgb(width, height, [](int x, int y) {
        if ((y / 6) % 3 == 0 && (x / 3) % 4 != 0) {
            const auto v = static_cast<std::uint8_t>((x * 7 + y * 13) % 256);
            return TRGBTriple{static_cast<std::uint8_t>(255 - v / 2), v,
                              static_cast<std::uint8_t>(v / 3)};
        }
        return TRGBTriple{255, 255, 255};
    });
}

// What the writer should store for a pf24RGB image: the quantizer's table
// and its index of every pixel.
struct TExpected {
    std::vector<TRGBTriple> Table;
    Bytes Indexes;
};

// Indexes are pushed row by row from the top, the same order DecodeGif gives its de-interlaced
// raster, so the two compare directly.
TExpected Quantize(const TImageBuffer& image, int count) {
    TExpected e;
    // 256 zeroed entries, of which the quantizer fills at most `count`.
    e.Table.assign(256, TRGBTriple{});
    TColorQuantizer q(image, e.Table.data(), count);
    for (int y = 0; y < image.Height(); ++y)
        for (int x = 0; x < image.Width(); ++x)
            e.Indexes.push_back(static_cast<std::uint8_t>(q.ColorIndex(Pixel24(image, x, y))));
    return e;
}

// Only the first `count` decoded entries are compared; the decoded table may be longer. The giflib
// colour is rebuilt with blue first, green, then red to match TRGBTriple's field order.
void ExpectTable(const TDecodedGif& gif, const std::vector<TRGBTriple>& table, int count) {
    ASSERT_GE(gif.Colors.size(), static_cast<std::size_t>(count));
    for (int i = 0; i < count; ++i) {
        const GifColorType& c = gif.Colors[static_cast<std::size_t>(i)];
        const TRGBTriple& t = table[static_cast<std::size_t>(i)];
        ASSERT_EQ((TRGBTriple{c.Blue, c.Green, c.Red}), t) << "entry " << i;
    }
}

// The caller must keep from + count within the buffer.
Bytes Slice(const Bytes& b, std::size_t from, std::size_t count) {
    return Bytes(b.begin() + static_cast<long>(from), b.begin() + static_cast<long>(from + count));
}

// Default parameters give 256 colours (8 bits), no interlace and no comments; the quantizer's
// output is the expected table and raster.
TEST(GifWriterTest, PageWithDefaultParameters) {
    const TImageBuffer page = PageImage(120, 90);
    const TGifRun run = Write(page);
    const Bytes& d = run.Data;
    EXPECT_FALSE(run.Aborted);
    EXPECT_EQ(run.Progress, (std::vector<int>{0, 30, 70, 100}));
    // Header and table (781), control extension (8), descriptor (10), code size (1) and a few data
    // bytes must all fit before the offsets below are read.
    ASSERT_GT(d.size(), 13u + 768 + 8 + 10 + 1 + 4);

    EXPECT_EQ(Slice(d, 0, 6), (Bytes{'G', 'I', 'F', '8', '9', 'a'}));
    EXPECT_EQ(Slice(d, 6, 4), (Bytes{120, 0, 90, 0}));
    // 0xF7 is 1 111 0 111: table present, colour resolution 7 + 1 bits, not sorted, table size
    // 2^(7 + 1) = 256.
    EXPECT_EQ(d[10], 0xF7); // global table of 256, colour resolution 8 bits
    // Pixel aspect ratio byte, 0 meaning none given.
    EXPECT_EQ(d[12], 0);
    const std::size_t gce = 13 + 768;
    // Introducer 0x21, label 0xF9, block size 4, packed 0x08 (disposal 2 in bits 2-4, transparency
    // flag clear), delay 0; the transparent index byte is taken from the stream and checked below.
    EXPECT_EQ(Slice(d, gce, 7), (Bytes{0x21, 0xF9, 0x04, 0x08, 0x00, 0x00, d[gce + 6]}));
    EXPECT_EQ(d[gce + 7], 0x00);
    // Separator 0x2C, left and top 0, width 120 and height 90 little-endian, packed 0: no local
    // table and not interlaced.
    EXPECT_EQ(Slice(d, gce + 8, 10), (Bytes{0x2C, 0, 0, 0, 0, 120, 0, 90, 0, 0x00}));
    EXPECT_EQ(d[gce + 18], 8); // LZW minimum code size
    // No comment lines: no comment extension, the image data's terminator
    // and then the trailer.
    EXPECT_EQ(Slice(d, d.size() - 2, 2), (Bytes{0x00, 0x3B}));

    // giflib reads back exactly the quantizer's table and indexes.
    const TExpected expected = Quantize(page, 256);
    const TDecodedGif gif = DecodeGif(d);
    ASSERT_TRUE(gif.Ok) << gif.Error;
    EXPECT_EQ(gif.Colors.size(), 256u);
    ExpectTable(gif, expected.Table, 256);
    EXPECT_EQ(gif.Raster, expected.Indexes);
    // Background and transparent index: the table index of black.
    TRGBTriple table[256];
    // A second quantizer on the same image and count must give the same table as the writer's, so
    // its index for black is the expected background.
    TColorQuantizer q(page, table, 256);
    EXPECT_EQ(d[11], static_cast<std::uint8_t>(q.ColorIndex(TRGBTriple{0, 0, 0})));
    EXPECT_EQ(d[gce + 6], d[11]);
    ASSERT_TRUE(gif.HasControl);
    EXPECT_EQ(gif.Control.DisposalMode, DISPOSE_BACKGROUND);
    // The index byte is written, but with the transparency flag clear giflib reports no
    // transparent colour.
    EXPECT_EQ(gif.Control.TransparentColor, NO_TRANSPARENT_COLOR);
}

// For each bit depth 1 to 8, both with and without interlace, writes a paletted, a one-bit and a
// 24-bit buffer and decodes each.
TEST(GifWriterTest, RoundTripsEveryBitDepthAndLayout) {
    TImageBuffer paletted;
    ASSERT_TRUE(paletted.Allocate(37, 11, pf8p));
    for (int i = 0; i < 256; ++i)
        paletted.SetPaletteEntry(i, TRGBTriple{static_cast<std::uint8_t>(i),
                                               static_cast<std::uint8_t>(i * 3),
                                               static_cast<std::uint8_t>(255 - i)});
    TImageBuffer bw;
    ASSERT_TRUE(bw.Allocate(37, 11, pf1g));
    for (int y = 0; y < 11; ++y)
        for (int x = 0; x < 37; ++x)
            if ((x * x + y) % 3 == 0)
                bw.ScanLine(y)[x / 8] |= static_cast<std::uint8_t>(0x80 >> (x % 8));

    // The paletted buffer is rewritten on each pass so its indexes stay below 2^b.
    for (int bits = 1; bits <= 8; ++bits) {
        for (bool interlaced : {false, true}) {
            SCOPED_TRACE(::testing::Message()
                         << bits << " bits" << (interlaced ? ", interlaced" : ""));
            TImageParams params;
            params.BitsPerSample = bits;
            params.GifInterlaced = interlaced;

            // pf8p with indexes below 2^b: stored as they are, with the
            // buffer's first 2^b palette entries.
            for (int y = 0; y < 11; ++y)
                for (int x = 0; x < 37; ++x)
                    paletted.ScanLine(y)[x] =
                        static_cast<std::uint8_t>((x * 5 + y * 3) % (1 << bits));
            const TDecodedGif p = DecodeGif(Write(paletted, params).Data);
            ASSERT_TRUE(p.Ok) << p.Error;
            EXPECT_EQ(p.Interlace, interlaced);
            std::vector<TRGBTriple> palette(paletted.Palette().begin(), paletted.Palette().end());
            // At one bit only the decode and the interlace flag are checked for the paletted
            // buffer.
            if (bits > 1) {
                ExpectTable(p, palette, 1 << bits);
                Bytes indexes;
                for (int y = 0; y < 11; ++y)
                    indexes.insert(indexes.end(), paletted.ScanLine(y), paletted.ScanLine(y) + 37);
                EXPECT_EQ(p.Raster, indexes);
            }

            // pf1g: black and white at b = 1; above, a 24-bit copy whose
            // two greys get the grey ramp, so white is its last entry.
            const int n = 1 << bits;
            // For b > 1 white is index 255 * n / 256 with level 256 * index / n: b = 3 gives n =
            // 8, index 2040 / 256 = 7 and level 224; b = 8 gives index 255 and level 255.
            const int whiteIndex = bits == 1 ? 1 : 255 * n / 256;
            const int whiteLevel = bits == 1 ? 255 : 256 * whiteIndex / n;
            const TDecodedGif g = DecodeGif(Write(bw, params).Data);
            ASSERT_TRUE(g.Ok) << g.Error;
            for (int y = 0; y < 11; ++y)
                for (int x = 0; x < 37; ++x) {
                    const std::uint8_t index = g.Raster[static_cast<std::size_t>(y * 37 + x)];
                    ASSERT_EQ(index, Bit1(bw, x, y) ? whiteIndex : 0) << x << "," << y;
                }
            EXPECT_EQ(g.Colors[0].Red, 0);
            EXPECT_EQ(g.Colors[static_cast<std::size_t>(whiteIndex)].Red, whiteLevel);
            EXPECT_EQ(g.Colors[static_cast<std::size_t>(whiteIndex)].Blue, whiteLevel);

            // pf24RGB with many colours, large enough to pass the 4096-code
            // clear: the quantizer's table and indexes.
            if (bits > 1) {
                const TImageBuffer page = PageImage(150, 120);
                const TExpected e = Quantize(page, 1 << bits);
                const TDecodedGif r = DecodeGif(Write(page, params).Data);
                ASSERT_TRUE(r.Ok) << r.Error;
                EXPECT_EQ(r.Colors.size(), static_cast<std::size_t>(1 << bits));
                ExpectTable(r, e.Table, 1 << bits);
                EXPECT_EQ(r.Raster, e.Indexes);
            }
        }
    }
}

// Runs twice with the light colour first or second in pixel order, so the mapping cannot depend on
// which colour the scan meets first.
TEST(GifWriterTest, OneBitTwoColourImageMapsDarkerToBlack) {
    // Fields are blue, green, red: the light colour has red 250, the dark one red 10.
    const TRGBTriple light{40, 200, 250};
    const TRGBTriple dark{120, 30, 10};
    for (bool lightFirst : {true, false}) {
        const TImageBuffer image = MakeRgb(
            9, 5, [&](int x, int y) { return ((x + y) % 4 == 0) == lightFirst ? light : dark; });
        TImageParams params;
        params.BitsPerSample = 1;
        const TGifRun run = Write(image, params);
        // 0x80: table present, colour resolution 0 + 1 bits, table size 2^(0 + 1) = 2 entries.
        EXPECT_EQ(run.Data[10], 0x80); // 2 entries, resolution 1 bit
        const TDecodedGif gif = DecodeGif(run.Data);
        ASSERT_TRUE(gif.Ok) << gif.Error;
        ASSERT_EQ(gif.Colors.size(), 2u);
        EXPECT_EQ(gif.Colors[0].Red, 0);
        EXPECT_EQ(gif.Colors[1].Red, 255);
        for (int y = 0; y < 5; ++y)
            for (int x = 0; x < 9; ++x)
                EXPECT_EQ(gif.Raster[static_cast<std::size_t>(y * 9 + x)],
                          Pixel24(image, x, y) == light ? 1 : 0);
        // 13 + 6 (two-entry table) + 8 + 10 is the minimum code size byte; GIF uses at least 2
        // even for a one-bit alphabet.
        EXPECT_EQ(run.Data[13 + 6 + 8 + 10], 2); // minimum code size 2 for b = 1
    }
}

TEST(GifWriterTest, OneBitManyColourImageUsesTheBuffersConversion) {
    const TImageBuffer image = MakeRgb(12, 4, [](int x, int y) {
        const auto v = static_cast<std::uint8_t>(x * 20 + y);
        return TRGBTriple{v, v, static_cast<std::uint8_t>(255 - v)};
    });
    // The expected bits come from converting a copy to pf1g, so the writer must match the buffer's
    // own conversion rather than a threshold of the test's choosing.
    TImageBuffer expected(image);
    expected.SetPixelFormat(pf1g);
    TImageParams params;
    params.BitsPerSample = 1;
    const TDecodedGif gif = DecodeGif(Write(image, params).Data);
    ASSERT_TRUE(gif.Ok) << gif.Error;
    for (int y = 0; y < 4; ++y)
        for (int x = 0; x < 12; ++x)
            EXPECT_EQ(gif.Raster[static_cast<std::size_t>(y * 12 + x)],
                      Bit1(expected, x, y) ? 1 : 0);
}

// Pixels with alpha 254 instead of 255 must get the last index, 255 at 8 bits and 7 at 3 bits.
TEST(GifWriterTest, AlphaChannelReservesTheLastIndex) {
    for (int bits : {8, 3}) {
        SCOPED_TRACE(bits);
        TImageBuffer image = PageImage(40, 30);
        TImageBuffer& alpha = image.AlphaChannel();
        for (int y = 0; y < 30; ++y)
            for (int x = 0; x < 40; ++x)
                alpha.ScanLine(y)[x] = static_cast<std::uint8_t>((x + y) % 5 == 0 ? 254 : 255);
        TImageParams params;
        params.BitsPerSample = bits;
        const int reserved = (1 << bits) - 1;
        const TGifRun run = Write(image, params);
        // The writer stores the transparency it decided on back into the record.
        EXPECT_TRUE(params.GifTransparent);
        // At 3 bits the control extension starts at 13 + 24 = 37.
        const std::size_t gce = 13 + 3 * (static_cast<std::size_t>(1) << bits);
        EXPECT_EQ(Slice(run.Data, gce, 8),
                  (Bytes{0x21, 0xF9, 0x04, 0x09, 0, 0, static_cast<std::uint8_t>(reserved), 0}));

        TImageBuffer opaque(image);
        opaque.RemoveAlphaChannel();
        // The quantizer gets `reserved` colours, 255 or 7, one fewer than the table, so the last
        // entry is free for transparency.
        const TExpected e = Quantize(opaque, reserved); // one colour fewer
        const TDecodedGif gif = DecodeGif(run.Data);
        ASSERT_TRUE(gif.Ok) << gif.Error;
        EXPECT_EQ(gif.Control.TransparentColor, reserved);
        ExpectTable(gif, e.Table, reserved);
        for (int y = 0; y < 30; ++y)
            for (int x = 0; x < 40; ++x) {
                const std::size_t i = static_cast<std::size_t>(y * 40 + x);
                EXPECT_EQ(gif.Raster[i], (x + y) % 5 == 0 ? reserved : e.Indexes[i])
                    << x << "," << y;
            }
    }
}

TEST(GifWriterTest, BackgroundAndTransparentIndexes) {
    // A colour image of at most 256 colours, none black: an exact table, and
    // black is not in it, so both indexes are the low byte of -1.
    const TImageBuffer few = MakeRgb(16, 4, [](int x, int y) {
        // Sixty-four colours, each channel at least 1, so none is black and the table is exact.
        return TRGBTriple{static_cast<std::uint8_t>(x * 16 + 1),
                          static_cast<std::uint8_t>(y * 60 + 1), 9};
    });
    TImageParams params;
    TGifRun run = Write(few, params);
    EXPECT_EQ(run.Data[11], 255);
    EXPECT_EQ(run.Data[13 + 768 + 6], 255);

    // Colours in the table give their own index.
    params.GifBackgroundColor = Pixel24(few, 3, 0);  // the fourth colour met
    params.GifTransparentColor = Pixel24(few, 0, 1); // the 17th
    params.GifTransparent = true;
    run = Write(few, params);
    EXPECT_EQ(run.Data[11], 3);
    // From the packed byte: 0x09 (disposal 2 plus transparency flag), delay 0, transparent index
    // 16.
    EXPECT_EQ(Slice(run.Data, 13 + 768 + 3, 4), (Bytes{0x09, 0, 0, 16}));

    // Paletted images take the nearest table entry (sum of channel
    // differences, lowest index on ties).
    TImageBuffer paletted;
    ASSERT_TRUE(paletted.Allocate(2, 2, pf8p));
    paletted.SetPaletteEntry(0, TRGBTriple{0, 0, 200});
    paletted.SetPaletteEntry(1, TRGBTriple{200, 0, 0});
    paletted.SetPaletteEntry(2, TRGBTriple{0, 200, 0});
    paletted.SetPaletteEntry(3, TRGBTriple{0, 200, 0});
    TImageParams p2;
    p2.BitsPerSample = 2;
    // Sum of channel differences: entry 0 gives 180 + 10 + 190 = 380, entry 1 gives 20 + 10 + 10 =
    // 40, entry 2 gives 380, so 1.
    p2.GifBackgroundColor = TRGBTriple{180, 10, 10}; // blue-ish: entry 1
    // Entries 2 and 3 both give 10 + 10 + 0 = 20 against 400 for entry 0, and the tie goes to the
    // lower index, 2.
    p2.GifTransparentColor = TRGBTriple{10, 190, 0}; // green: entries 2 and 3 tie
    run = Write(paletted, p2);
    EXPECT_EQ(run.Data[11], 1);
    // With a 4-entry table (12 bytes) the transparent index byte is at 13 + 12 + 6.
    EXPECT_EQ(run.Data[13 + 12 + 6], 2);
}

// Three colours go into entries 0-2 in pixel order (entry 1 has green 61); entries 3-7, including
// the reserved transparent one, must be zero.
TEST(GifWriterTest, EntriesNothingFillsAreBlack) {
    // Three colours in a table of 8, and the reserved transparent entry.
    TImageBuffer image = MakeRgb(3, 1, [](int x, int) {
        return TRGBTriple{50, static_cast<std::uint8_t>(60 + x), 70};
    });
    image.AlphaChannel();
    TImageParams params;
    params.BitsPerSample = 3;
    const TDecodedGif gif = DecodeGif(Write(image, params).Data);
    ASSERT_TRUE(gif.Ok) << gif.Error;
    ASSERT_EQ(gif.Colors.size(), 8u);
    EXPECT_EQ(gif.Colors[1].Green, 61);
    for (std::size_t i = 3; i < 8; ++i) {
        EXPECT_EQ(gif.Colors[i].Red, 0) << i;
        EXPECT_EQ(gif.Colors[i].Green, 0) << i;
        EXPECT_EQ(gif.Colors[i].Blue, 0) << i;
    }
}

TEST(GifWriterTest, PalettedIndexesBeyondTheTableGoToTheNearestEntry) {
    TImageBuffer paletted;
    ASSERT_TRUE(paletted.Allocate(3, 1, pf8p));
    paletted.SetPaletteEntry(0, TRGBTriple{0, 0, 0});
    paletted.SetPaletteEntry(1, TRGBTriple{255, 255, 255});
    paletted.SetPaletteEntry(2, TRGBTriple{0, 0, 255});
    paletted.SetPaletteEntry(3, TRGBTriple{0, 255, 0});
    // Against entry 3: 10 + 15 + 20 = 45; against entry 1: 245 + 15 + 235 = 495.
    paletted.SetPaletteEntry(200, TRGBTriple{10, 240, 20});   // nearest: entry 3
    // Against entry 1: 5 + 5 + 15 = 25, the smallest, so 201 becomes 1.
    paletted.SetPaletteEntry(201, TRGBTriple{250, 250, 240}); // nearest: entry 1
    const std::uint8_t row[3] = {200, 2, 201};
    std::memcpy(paletted.ScanLine(0), row, 3);
    TImageParams params;
    params.BitsPerSample = 2;
    const TDecodedGif gif = DecodeGif(Write(paletted, params).Data);
    ASSERT_TRUE(gif.Ok) << gif.Error;
    EXPECT_EQ(gif.Raster, (Bytes{3, 2, 1}));
}

TEST(GifWriterTest, GreyBuffersGoThroughAColourCopy) {
    TImageBuffer grey;
    ASSERT_TRUE(grey.Allocate(4, 2, pf8g));
    const std::uint8_t levels[8] = {0, 17, 128, 255, 64, 64, 200, 1};
    for (int y = 0; y < 2; ++y)
        std::memcpy(grey.ScanLine(y), levels + 4 * y, 4);
    TImageParams params;
    params.BitsPerSample = 4;
    const TDecodedGif gif = DecodeGif(Write(grey, params).Data);
    ASSERT_TRUE(gif.Ok) << gif.Error;
    for (int i = 0; i < 8; ++i)
        EXPECT_EQ(gif.Raster[static_cast<std::size_t>(i)], levels[i] * 16 / 256) << i;
    // Ramp entry 15 is 256 * 15 / 16 = 240.
    EXPECT_EQ(gif.Colors[15].Red, 240); // the grey ramp
}

TEST(GifWriterTest, DescriptorAndComments) {
    const TImageBuffer image = MakeRgb(3, 2, [](int x, int) {
        return TRGBTriple{static_cast<std::uint8_t>(x + 1), 0, 0}; // black is not among them
    });
    TImageParams params;
    params.BitsPerSample = 2;
    // 70000 - 65536 = 4464 = 0x1170, written as 0x70 0x11; -1 becomes 0xFFFF.
    params.GifLeft = 70000; // low 16 bits: 4464
    params.GifTop = -1;
    params.GifDelay = 0x1234;
    params.GifDisposal = 1;
    // Only the first six characters are written, so this gives GIF87a.
    params.GifVersion = "GIF87a and more";
    const std::string line300(300, 'c');
    params.GifComments = {"first", "", std::string(256, 'x'), line300, "last"};
    const TGifRun run = Write(image, params);
    const Bytes& d = run.Data;
    EXPECT_EQ(Slice(d, 0, 6), (Bytes{'G', 'I', 'F', '8', '7', 'a'}));
    const std::size_t gce = 13 + 12;
    // The control extension is written whatever the version says.
    EXPECT_EQ(Slice(d, gce, 8), (Bytes{0x21, 0xF9, 0x04, 0x04, 0x34, 0x12, 255, 0}));
    EXPECT_EQ(Slice(d, gce + 8, 5), (Bytes{0x2C, 0x70, 0x11, 0xFF, 0xFF}));

    // Comments: empty lines and the 256-byte line (length byte 0) are left
    // out; the 300-byte line gives a 44-byte sub-block of its first bytes.
    Bytes tail = {0x21, 0xFE, 5, 'f', 'i', 'r', 's', 't', 44};
    tail.insert(tail.end(), 44, 'c');
    tail.insert(tail.end(), {4, 'l', 'a', 's', 't', 0x00, 0x3B});
    ASSERT_GE(d.size(), tail.size());
    EXPECT_EQ(Slice(d, d.size() - tail.size(), tail.size()), tail);

    // The decode below uses a second write whose version is GIF89a.
    params.GifVersion = "GIF89a";
    const TDecodedGif gif = DecodeGif(Write(image, params).Data);
    ASSERT_TRUE(gif.Ok) << gif.Error;
    EXPECT_EQ(gif.Left, 4464);
    EXPECT_EQ(gif.Top, 65535);
    // DecodeGif gives one entry per comment sub-block, so the three written lines come back in
    // order.
    EXPECT_EQ(gif.Comments, (std::vector<std::string>{"first", std::string(44, 'c'), "last"}));
}

TEST(GifWriterTest, RefusesBadParametersBeforeWriting) {
    const TImageBuffer good = PageImage(4, 4);
    TImageBuffer empty;
    TImageBuffer cmyk;
    ASSERT_TRUE(cmyk.Allocate(2, 2, pfCMYK));
    TImageBuffer wide;
    // 65536 does not fit the 16-bit width field.
    ASSERT_TRUE(wide.Allocate(65536, 1, pf1g));
    struct TCase {
        const char* Name;
        const TImageBuffer* Buffer;
        int Bits;
        std::string Version;
    };
    const TCase cases[] = {
        {"0 bits", &good, 0, "GIF89a"},        {"9 bits", &good, 9, "GIF89a"},
        {"16 bits", &good, 16, "GIF89a"},      {"short version", &good, 8, "GIF89"},
        {"empty buffer", &empty, 8, "GIF89a"}, {"CMYK", &cmyk, 8, "GIF89a"},
        {"65536 wide", &wide, 1, "GIF89a"},
    };
    for (const TCase& c : cases) {
        TImageParams params;
        params.BitsPerSample = c.Bits;
        params.GifVersion = c.Version;
        TMemoryStream stream;
        bool abort = false;
        TProgressContext progress;
        progress.AbortFlag = &abort;
        // Each case must throw EImageError and leave the stream empty.
        EXPECT_THROW(WriteGifImage(stream, *c.Buffer, params, progress), EImageError) << c.Name;
        EXPECT_EQ(stream.Size(), 0) << c.Name;
    }
}

TEST(GifWriterTest, AbortAndMissingEncoder) {
    const TImageBuffer image = PageImage(20, 10);
    {
        // Abort flag set on entry: nothing is written.
        TImageParams params;
        TMemoryStream stream;
        bool abort = true;
        TProgressContext progress;
        progress.AbortFlag = &abort;
        WriteGifImage(stream, image, params, progress);
        EXPECT_EQ(stream.Size(), 0);
    }
    {
        // No encoder anywhere: the headers up to the image descriptor, then
        // the abort flag.
        TGifLzwEncoder& fallback = DefaultGifLzwEncoder();
        const TGifLzwEncoder saved = fallback;
        fallback = nullptr;
        TImageParams params;
        params.GifLzwEncoder = nullptr;
        const TGifRun run = Write(image, params);
        fallback = saved;
        EXPECT_TRUE(run.Aborted);
        // Signature and screen, 768-byte table, control extension and descriptor; the code size
        // byte and image data are not written.
        EXPECT_EQ(run.Data.size(), 13u + 768 + 8 + 10);
        EXPECT_EQ(run.Progress, (std::vector<int>{0, 30, 70}));
    }
    {
        // The record's encoder is the one called, with the writer's arguments.
        TImageParams params;
        params.GifInterlaced = true;
        params.BitsPerSample = 5;
        int calls = 0;
        // The replacement checks the writer's arguments and delegates to EncodeGifLzw so the
        // output still decodes.
        params.GifLzwEncoder = [&](TStream& s, std::int32_t h, std::int32_t w, std::int32_t b,
                                   const std::uint8_t* idx, bool interlaced) {
            ++calls;
            EXPECT_EQ(h, 10);
            EXPECT_EQ(w, 20);
            EXPECT_EQ(b, 5);
            EXPECT_TRUE(interlaced);
            EncodeGifLzw(s, h, w, b, idx, interlaced);
        };
        const TGifRun run = Write(image, params);
        EXPECT_EQ(calls, 1);
        EXPECT_TRUE(DecodeGif(run.Data).Ok);
    }
}

TEST(GifWriterTest, FullDiskLeavesAPartialStreamAndSetsTheAbortFlag) {
    // 200 colours (an exact table, so that each of the many runs is quick)
    // and a comment; every stream length from empty to complete.
    const TImageBuffer image = MakeRgb(50, 40, [](int x, int y) {
        // Two hundred colours: the table is exact, so each of the many runs below avoids
        // quantizing.
        return TRGBTriple{static_cast<std::uint8_t>((x * 3 + y) % 200), 9, 200};
    });
    TImageParams params;
    params.GifComments = {"a comment"};
    const Bytes full = Write(image, params).Data;
    // Tries every limit from an empty stream to one byte past the complete length.
    for (std::size_t limit = 0; limit <= full.size() + 1; ++limit) {
        TLimitedStream stream(limit);
        bool abort = false;
        TProgressContext progress;
        progress.AbortFlag = &abort;
        // A fresh record each run, so nothing the writer stores in one run carries over to the
        // next.
        TImageParams p;
        p.GifComments = params.GifComments;
        WriteGifImage(stream, image, p, progress);
        // Beyond the complete length the stream holds the whole file.
        const std::size_t kept = std::min(limit, full.size());
        // The abort flag is set exactly when the stream could not take every byte.
        ASSERT_EQ(abort, limit < full.size()) << limit;
        ASSERT_EQ(stream.Data(), Slice(full, 0, kept)) << limit;
    }
}

} // namespace

// The comment extension is there only with a line to hold; every stream,
// with or without it, is read by giflib's DGifSlurp and by giftext, the
// command-line reader built on it.
TEST(GifWriterTest, CommentExtensionOnlyWithTextAndGiflibReadsEveryForm) {
    // giftext is looked up in the shell's path; without it the test is skipped.
    if (std::system("command -v giftext >/dev/null 2>&1") != 0)
        GTEST_SKIP() << "giftext (giflib-tools) is not installed";
    const TImageBuffer image = MakeRgb(17, 5, [](int x, int y) {
        return TRGBTriple{static_cast<std::uint8_t>(x * 15), static_cast<std::uint8_t>(y * 50), 7};
    });
    struct Case {
        const char* Name;
        std::vector<std::string> Comments;
        Bytes Tail; // the stream's last bytes
    };
    const Case cases[] = {
        {"no comment", {}, {0x00, 0x3B}},
        {"only lines that cannot be written", {"", std::string(256, 'x')}, {0x00, 0x3B}},
        {"one line", {"hi"}, {0x21, 0xFE, 2, 'h', 'i', 0x00, 0x3B}},
    };
    // The process id in the directory name keeps concurrent runs apart.
    const auto dir =
        std::filesystem::temp_directory_path() / ("gif-comment-" + std::to_string(::getpid()));
    std::filesystem::create_directories(dir);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.Name);
        TImageParams params;
        params.GifComments = c.Comments;
        const Bytes d = Write(image, params).Data;
        ASSERT_GE(d.size(), c.Tail.size());
        EXPECT_EQ(Slice(d, d.size() - c.Tail.size(), c.Tail.size()), c.Tail);
        const TDecodedGif gif = DecodeGif(d);
        ASSERT_TRUE(gif.Ok) << gif.Error;
        EXPECT_EQ(gif.Width, 17);
        // A decoded comment exists exactly when the tail is longer than terminator and trailer.
        EXPECT_EQ(gif.Comments.empty(), c.Tail.size() == 2);

        const auto file = dir / "image.gif";
        // The same file name is overwritten for each case before giftext reads it.
        std::ofstream(file, std::ios::binary)
            .write(reinterpret_cast<const char*>(d.data()), static_cast<std::streamsize>(d.size()));
        const std::string command = "giftext " + file.string() + " >/dev/null 2>&1";
        EXPECT_EQ(std::system(command.c_str()), 0) << "giftext refused the file";
    }
    std::filesystem::remove_all(dir);
}
