/*
 * Checks the BMP writer and its run-length row coder in two ways: by reading header fields,
 * palettes and pixel bytes at fixed offsets, and by decoding the output with Qt's BMP reader and
 * comparing it pixel for pixel. Write runs WriteBmpImage into a memory stream and records the
 * bytes, the progress values and the final abort flag. Le16 and Le32 read header fields, and
 * Colours makes pictures with a chosen number of distinct colour indexes. The abort and
 * full-stream tests expect the headers to stay provisional, with zeros in the file size, data
 * offset, bit count and image size, until the last row is written.
 */
#include <algorithm>
#include <cstdint>
#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include <QBuffer>
#include <QByteArray>
#include <QImage>
#include <QImageReader>
#include <gtest/gtest.h>

#include "TestImages.h"
#include "imaging/ImageError.h"
#include "imaging/ImageIO.h"
#include "imaging/Stream.h"
#include "imaging/bmp_rle.h"
#include "imaging/bmp_writer.h"

using namespace pagora;
using namespace pagora::test;

namespace {

using Bytes = std::vector<std::uint8_t>;

// Result of one writer call: the bytes written, whether the abort flag was set when the writer
// returned, and each progress percentage in the order it was reported.
struct TBmpRun {
    Bytes Data;
    bool Aborted = false;
    std::vector<int> Progress;
};

// `params` is passed by reference so that tests can inspect what the writer stored in it, such as
// ColorMap. The abort flag starts false and is read only after the call, so Aborted also shows a
// flag the writer raised itself, for example on a full stream.
TBmpRun Write(const TImageBuffer& buffer, TImageParams& params, bool transparency = false) {
    TBmpRun run;
    bool abort = false;
    TProgressContext progress;
    progress.Progress = [&](int p) { run.Progress.push_back(p); };
    progress.AbortFlag = &abort;
    TMemoryStream stream;
    WriteBmpImage(stream, buffer, params, transparency, progress);
    run.Aborted = abort;
    run.Data = stream.Data();
    return run;
}

// Little-endian with byte `at` lowest: C4 0E 00 00 reads as 0x0EC4 = 3780. `at` throws past the
// end, so a short file fails the test instead of reading stray memory.
std::uint32_t Le32(const Bytes& b, std::size_t at) {
    return static_cast<std::uint32_t>(b.at(at)) | static_cast<std::uint32_t>(b.at(at + 1)) << 8 |
           static_cast<std::uint32_t>(b.at(at + 2)) << 16 |
           static_cast<std::uint32_t>(b.at(at + 3)) << 24;
}
std::uint32_t Le16(const Bytes& b, std::size_t at) {
    return static_cast<std::uint32_t>(b.at(at)) | static_cast<std::uint32_t>(b.at(at + 1)) << 8;
}

// Qt's BMP reader, an independent decoder.
QImage ReadWithQt(const Bytes& bytes) {
    // Copies the bytes into a QByteArray for a read-only QBuffer, so Qt decodes exactly what the
    // writer produced.
    QByteArray array(reinterpret_cast<const char*>(bytes.data()),
                     static_cast<qsizetype>(bytes.size()));
    QBuffer device(&array);
    device.open(QIODevice::ReadOnly);
    // Forcing the "bmp" format stops Qt from choosing a decoder from the content.
    QImageReader reader(&device, "bmp");
    QImage image = reader.read();
    // ADD_FAILURE records the failure but carries on; the null image that comes back then fails
    // the size checks in ExpectPicture.
    if (image.isNull())
        ADD_FAILURE() << "Qt cannot read the BMP: " << reader.errorString().toStdString();
    // Converting to RGB32 lets pixel() be read the same way whatever depth Qt decoded, whether 1,
    // 4, 8, 24 or 32 bits.
    return image.convertToFormat(QImage::Format_RGB32);
}

// The decoded picture must be `expected` pixel for pixel.
void ExpectPicture(const QImage& image, int width, int height,
                   const std::function<TRGBTriple(int, int)>& expected) {
    // An ASSERT inside this void helper leaves only the helper, and the test records the failure.
    ASSERT_EQ(image.width(), width);
    ASSERT_EQ(image.height(), height);
    for (int y = 0; y < height; ++y)
        for (int x = 0; x < width; ++x) {
            const QRgb p = image.pixel(x, y);
            const TRGBTriple got{static_cast<std::uint8_t>(qBlue(p)),
                                 static_cast<std::uint8_t>(qGreen(p)),
                                 static_cast<std::uint8_t>(qRed(p))};
            // Stops at the first wrong pixel and names its coordinates, so one shifted row does
            // not flood the log.
            ASSERT_EQ(got, expected(x, y)) << "pixel " << x << "," << y;
        }
}

// Colour index i = (x*7 + y*3) % count. For example (1, 1) with count 20 gives i = 10 and the
// triple {110, 205, 100}. A small picture can hold fewer than `count` distinct colours.
TImageBuffer Colours(int width, int height, int count) {
    return MakeRgb(width, height, [count](int x, int y) {
        const int i = (x * 7 + y * 3) % count;
        return TRGBTriple{static_cast<std::uint8_t>(i * 11), static_cast<std::uint8_t>(255 - i * 5),
                          static_cast<std::uint8_t>(i * i % 256)};
    });
}

// Default parameters give a 24-bit picture with a 40-byte header. Each row of 10 pixels takes 30
// bytes, padded to 32, so 2 rows make 64 bytes, and 54 + 64 = 118.
TEST(BmpWriterTest, DefaultTenByTwo) {
    const TImageBuffer image = Colours(10, 2, 20);
    TImageParams params;
    const TBmpRun run = Write(image, params);
    const Bytes& d = run.Data;
    ASSERT_EQ(d.size(), 118u);
    // The data offset 54 is 14 + 40. The height is positive, which means rows are stored
    // bottom-up. The last four bytes, 00 00 00 01, hold 2^24 as the important-colour count.
    const Bytes header = {
        'B',  'M',  118, 0, 0,    0,    0, 0, 0, 0, 54, 0, 0, 0, // file header
        40,   0,    0,   0, 10,   0,    0, 0, 2, 0, 0,  0, 1, 0,
        24,   0,                              // size, width, height, planes, bits
        0,    0,    0,   0, 64,   0,    0, 0, // no compression, 64 bytes of pixels
        0xC4, 0x0E, 0,   0, 0xC4, 0x0E, 0, 0, // 3780 pixels per metre
        0,    0,    0,   0, 0,    0,    0, 1, // colours used 0, important 2^24
    };
    EXPECT_EQ(Bytes(d.begin(), d.begin() + 54), header);
    // Rows bottom-up, each with its 2 pad bytes, as the buffer holds them.
    EXPECT_EQ(Bytes(d.begin() + 54, d.begin() + 86),
              Bytes(image.ScanLine(1), image.ScanLine(1) + 32));
    // The last row in the file is the buffer's top row, y = 0.
    EXPECT_EQ(Bytes(d.begin() + 86, d.end()), Bytes(image.ScanLine(0), image.ScanLine(0) + 32));
    EXPECT_FALSE(run.Aborted);
    // Progress is reported once before each row as rows done × 100 / height, so two rows give 0
    // and 50 and never 100.
    EXPECT_EQ(run.Progress, (std::vector<int>{0, 50}));
    // Direct 24-bit output stores no colour map.
    EXPECT_TRUE(params.ColorMap.empty());
}

// The version picks the header: 0 gives 40 bytes, 3 gives 64, and 2 gives the 12-byte core header.
// Palettes take 4-byte entries after 40- or 64-byte headers, so 256 × 4 = 1024, and 3-byte entries
// after the core header, so 256 × 3 = 768 or 16 × 3 = 48.
TEST(BmpWriterTest, HeaderForms) {
    struct TCase {
        const char* Name;
        int Version;
        int BitsPerSample, SamplesPerPixel;
        std::uint32_t HeaderSize, Offset;
    };
    const TCase cases[] = {
        {"version 0", 0, 8, 3, 40, 54},
        {"version 3, 24 bits", 3, 8, 3, 64, 78},
        {"version 3, 8 bits", 3, 8, 1, 64, 78 + 1024},
        {"version 2, 8 bits", 2, 8, 1, 12, 14 + 12 + 768},
        {"version 2, 4 bits", 2, 4, 1, 12, 14 + 12 + 48},
        {"version 2, 24 bits", 2, 8, 3, 12, 26},
    };
    const TImageBuffer image = Colours(5, 3, 9);
    for (const TCase& c : cases) {
        SCOPED_TRACE(c.Name);
        TImageParams params;
        params.BmpVersion = c.Version;
        params.BitsPerSample = c.BitsPerSample;
        params.SamplesPerPixel = c.SamplesPerPixel;
        const Bytes d = Write(image, params).Data;
        EXPECT_EQ(Le32(d, 10), c.Offset);
        EXPECT_EQ(Le32(d, 14), c.HeaderSize);
        EXPECT_EQ(Le32(d, 2), d.size());
        // The core header holds width, height and planes as 16-bit fields at 18, 20 and 22.
        if (c.HeaderSize == 12) {
            EXPECT_EQ(Le16(d, 18), 5u);
            EXPECT_EQ(Le16(d, 20), 3u);
            EXPECT_EQ(Le16(d, 22), 1u);
        } else {
            // For 40- and 64-byte headers the image-size field counts every byte after the data
            // offset. The loop below checks that the extra 64-byte header fields are zero; it runs
            // no times for a 40-byte header, because 14 + 40 = 54.
            EXPECT_EQ(Le32(d, 34), d.size() - c.Offset); // image size
            for (std::size_t i = 54; i < 14 + c.HeaderSize; ++i)
                EXPECT_EQ(d[i], 0) << "header byte " << i;
        }
        ExpectPicture(ReadWithQt(d), 5, 3, [&](int x, int y) { return Pixel24(image, x, y); });
    }
}

// Pixels per metre is dpi / 0.0254 rounded to the nearest: 96 gives 3779.5, written as 3780; 72
// gives 2834.6, written as 2835; 1 gives 39.37, written as 39. DpiY stays at 300, which checks
// that the Y field does not follow DpiX.
TEST(BmpWriterTest, ResolutionInPixelsPerMetre) {
    const TImageBuffer image = Colours(2, 2, 3);
    const std::pair<int, std::uint32_t> cases[] = {{96, 3780}, {300, 11811}, {72, 2835},
                                                   {0, 0},     {1, 39},      {150, 5906}};
    for (const auto& [dpi, ppm] : cases) {
        TImageParams params;
        params.DpiX = dpi;
        params.DpiY = 300;
        const Bytes d = Write(image, params).Data;
        EXPECT_EQ(Le32(d, 38), ppm) << dpi;
        EXPECT_EQ(Le32(d, 42), 11811u);
    }
}

// With width 1 every row pads to 4 bytes whatever the bit count, so the image size is 3 × 4. Two
// bits per sample becomes 8-bit paletted and 16 bits per sample becomes 24-bit. An alpha channel
// gives 32 bits only for 8/3, while 4/3 with alpha stays 4-bit paletted.
TEST(BmpWriterTest, BitCountAndRowLength) {
    struct TCase {
        int BitsPerSample, SamplesPerPixel;
        bool Alpha;
        std::uint32_t BitCount, ColoursUsed, Important;
        std::uint32_t RowBytes; // for a width of 1
    };
    const TCase cases[] = {
        {1, 3, false, 1, 2, 2, 4},         {4, 3, false, 4, 16, 16, 4},
        {8, 1, false, 8, 256, 256, 4},     {2, 1, false, 8, 256, 256, 4},
        {8, 3, false, 24, 0, 16777216, 4}, {16, 3, false, 24, 0, 16777216, 4},
        {8, 3, true, 32, 0, 1, 4},         {4, 3, true, 4, 16, 16, 4},
    };
    for (const TCase& c : cases) {
        SCOPED_TRACE(::testing::Message()
                     << c.BitsPerSample << "/" << c.SamplesPerPixel << (c.Alpha ? " alpha" : ""));
        TImageBuffer image = Colours(1, 3, 3);
        if (c.Alpha)
            image.AlphaChannel();
        TImageParams params;
        params.BitsPerSample = c.BitsPerSample;
        params.SamplesPerPixel = c.SamplesPerPixel;
        const Bytes d = Write(image, params).Data;
        EXPECT_EQ(Le16(d, 28), c.BitCount);
        EXPECT_EQ(Le32(d, 46), c.ColoursUsed);
        EXPECT_EQ(Le32(d, 50), c.Important);
        EXPECT_EQ(Le32(d, 34), 3 * c.RowBytes);
        // The map size equals ColoursUsed, which is 0 for the direct-colour forms.
        EXPECT_EQ(params.ColorMapCount(), static_cast<int>(c.ColoursUsed));
    }
}

// With exactly two colours at 1 bit, the darker colour takes index 0 whichever colour the picture
// shows first. Palette entries are stored Blue, Green, Red, then a zero byte.
TEST(BmpWriterTest, OneBitTwoColourPictureKeepsItsColoursDarkerFirst) {
    const TRGBTriple light{200, 220, 100};
    const TRGBTriple dark{90, 20, 30};
    for (bool lightFirst : {true, false}) {
        SCOPED_TRACE(lightFirst ? "light first" : "dark first");
        const TImageBuffer image = MakeRgb(
            13, 3, [&](int x, int y) { return ((x + y) % 5 == 0) == lightFirst ? light : dark; });
        TImageParams params;
        params.BitsPerSample = 1;
        const Bytes d = Write(image, params).Data;
        EXPECT_EQ(
            Bytes(d.begin() + 54, d.begin() + 62),
            (Bytes{dark.Blue, dark.Green, dark.Red, 0, light.Blue, light.Green, light.Red, 0}));
        EXPECT_EQ(params.ColorMap, (std::vector<TRGBTriple>{dark, light}));
        ExpectPicture(ReadWithQt(d), 13, 3, [&](int x, int y) { return Pixel24(image, x, y); });
    }
    // More than two colours: the buffer's own black-and-white conversion.
    const TImageBuffer many = Colours(13, 3, 40);
    TImageBuffer bw(many);
    bw.SetPixelFormat(pf1g);
    TImageParams params;
    params.BitsPerSample = 1;
    // Forty colour indexes at 1 bit cannot keep their colours, so the palette becomes black and
    // white. The expected picture comes from a copy converted to pf1g in the same way.
    const Bytes d = Write(many, params).Data;
    EXPECT_EQ(params.ColorMap, (std::vector<TRGBTriple>{{0, 0, 0}, {255, 255, 255}}));
    ExpectPicture(ReadWithQt(d), 13, 3, [&](int x, int y) {
        const std::uint8_t v = Bit1(bw, x, y) ? 255 : 0;
        return TRGBTriple{v, v, v};
    });
}

// Expected codings follow the BMP RLE rules as the writer applies them: runs are (count, value)
// pairs of at most 255, so 300 becomes 255 + 45; three or more unequal indexes go into an absolute
// block 0, n padded to an even length; one or two unequal 8-bit indexes become runs of 1; each row
// ends with 0, 0. At 4 bits a run byte holds two nibbles and counts pixels, so {0xC, 0x1} becomes
// one alternating run of 2.
TEST(BmpRleTest, RowCoding) {
    struct TCase {
        const char* Name;
        Bytes Row;
        int Bits;
        Bytes Expected;
    };
    auto repeat = [](std::size_t n, std::uint8_t v) { return Bytes(n, v); };
    auto concat = [](std::initializer_list<Bytes> parts) {
        Bytes out;
        for (const Bytes& p : parts)
            out.insert(out.end(), p.begin(), p.end());
        return out;
    };
    // 256 values with no two equal neighbours: the coder fills a 255-byte absolute block and then
    // writes the last value as a run of 1.
    Bytes ramp256(256);
    for (std::size_t i = 0; i < 256; ++i)
        ramp256[i] = static_cast<std::uint8_t>(i);
    const TCase cases[] = {
        {"empty row", {}, 8, {0, 0}},
        {"run of 300", repeat(300, 7), 8, {255, 7, 45, 7, 0, 0}},
        {"run of 255 and one more", repeat(256, 7), 8, {255, 7, 1, 7, 0, 0}},
        {"one index", {9}, 8, {1, 9, 0, 0}},
        {"two indexes", {9, 4}, 8, {1, 9, 1, 4, 0, 0}},
        {"three indexes, padded", {9, 4, 5}, 8, {0, 3, 9, 4, 5, 0, 0, 0}},
        {"four indexes", {9, 4, 5, 6}, 8, {0, 4, 9, 4, 5, 6, 0, 0}},
        {"literal then run", {1, 2, 3, 3, 3}, 8, {1, 1, 1, 2, 3, 3, 0, 0}},
        {"run then literal", {3, 3, 1, 2, 5}, 8, {2, 3, 0, 3, 1, 2, 5, 0, 0, 0}},
        {"256 unequal: 255 absolute and 1", ramp256, 8,
         concat({{0, 255}, Bytes(ramp256.begin(), ramp256.begin() + 255), {0, 1, 255, 0, 0}})},
        {"4 bits: run", repeat(5, 0xA), 4, {5, 0xAA, 0, 0}},
        {"4 bits: run of 300", repeat(300, 3), 4, {255, 0x33, 45, 0x33, 0, 0}},
        {"4 bits: one index", {0xC}, 4, {1, 0xC0, 0, 0}},
        {"4 bits: two indexes", {0xC, 0x1}, 4, {2, 0xC1, 0, 0}},
        {"4 bits: three indexes", {1, 2, 3}, 4, {0, 3, 0x12, 0x30, 0, 0}},
        {"4 bits: five indexes, padded", {1, 2, 3, 4, 5}, 4, {0, 5, 0x12, 0x34, 0x50, 0, 0, 0}},
    };
    for (const TCase& c : cases) {
        Bytes out;
        // Appends the coded row to `out`, which starts empty here, so `out` holds only this row's
        // codes.
        EncodeBmpRleRow(c.Row.data(), c.Row.size(), c.Bits, out);
        EXPECT_EQ(out, c.Expected) << c.Name;
    }
}

// Every layout is written under each version and compression, at 1×1, 7×3 and 300×4. A 300-wide
// row makes runs longer than 255 split.
TEST(BmpWriterTest, RoundTripsThroughQt) {
    struct TCase {
        int Bits;    // BitsPerSample
        int Samples; // SamplesPerPixel
        int Colours; // in the picture
        bool Alpha;
    };
    const TCase layouts[] = {
        {1, 3, 2, false}, {4, 3, 16, false},   {4, 3, 3, false},   {8, 1, 256, false},
        {8, 1, 5, false}, {8, 3, 1000, false}, {8, 3, 1000, true},
    };
    for (const TCase& c : layouts)
        for (int version : {0, 1, 2, 3})
            for (int compression : {0, 1})
                for (const auto& [width, height] :
                     {std::pair{1, 1}, std::pair{7, 3}, std::pair{300, 4}}) {
                    SCOPED_TRACE(::testing::Message()
                                 << c.Bits << "/" << c.Samples << ", " << c.Colours << " colours"
                                 << (c.Alpha ? ", alpha" : "") << ", version " << version
                                 << ", compression " << compression << ", " << width << "x"
                                 << height);
                    // From x = width/3 onward each row repeats pixel (0,0); at width 300 that is a
                    // 200-pixel run.
                    TImageBuffer image = Colours(width, height, c.Colours);
                    if (c.Alpha)
                        image.AlphaChannel();
                    // Long runs for the run-length forms.
                    for (int y = 0; y < height; ++y)
                        for (int x = width / 3; x < width; ++x)
                            SetPixel24(image, x, y, Pixel24(image, 0, 0));
                    TImageParams params;
                    params.BitsPerSample = c.Bits;
                    params.SamplesPerPixel = c.Samples;
                    params.BmpVersion = version;
                    params.BmpCompression = compression;
                    const Bytes d = Write(image, params).Data;
                    // Run-length output is expected only when it is requested, the header is not
                    // the core header, and the output is 4-bit or 8-bit paletted. The compression
                    // field is 2 for 4-bit and 1 for 8-bit; the core header has no such field, so
                    // it counts as 0.
                    const bool rle =
                        compression == 1 && version != 2 && (c.Bits == 4 || c.Samples == 1);
                    EXPECT_EQ(Le32(d, 14) == 12 ? 0u : Le32(d, 30),
                              rle ? (c.Bits == 4 ? 2u : 1u) : 0u);
                    if (rle) {
                        EXPECT_EQ(Bytes(d.end() - 4, d.end()), (Bytes{0, 0, 0, 1}));
                    }
                    // At 1 bit a picture of one colour goes through the
                    // black-and-white conversion.
                    std::vector<TRGBTriple> seen;
                    // Counts the distinct colours left after the runs were written in.
                    for (int y = 0; y < height; ++y)
                        for (int x = 0; x < width; ++x)
                            if (std::find(seen.begin(), seen.end(), Pixel24(image, x, y)) ==
                                seen.end())
                                seen.push_back(Pixel24(image, x, y));
                    TImageBuffer bw(image);
                    bw.RemoveAlphaChannel();
                    bw.SetPixelFormat(pf1g);
                    // A 1-bit layout keeps the picture's colours only when exactly two remain. A
                    // 1×1 picture has one colour, so it is converted.
                    const bool converted = c.Bits == 1 && seen.size() != 2;
                    ExpectPicture(ReadWithQt(d), width, height, [&](int x, int y) {
                        if (!converted)
                            return Pixel24(image, x, y);
                        const std::uint8_t v = Bit1(bw, x, y) ? 255 : 0;
                        return TRGBTriple{v, v, v};
                    });
                }
}

// An alpha channel makes the default output 32-bit, stored as B, G, R, A with 12-byte rows and no
// padding. Row y starts at 54 + (1 - y) × 12 because rows run bottom-up. The alpha byte comes from
// the channel only when transparency is true and is 255 otherwise.
TEST(BmpWriterTest, ThirtyTwoBitsCarryTheAlphaChannel) {
    TImageBuffer image = Colours(3, 2, 6);
    TImageBuffer& alpha = image.AlphaChannel();
    alpha.ScanLine(0)[1] = 17;
    alpha.ScanLine(1)[2] = 0;
    for (bool transparency : {false, true}) {
        TImageParams params;
        const Bytes d = Write(image, params, transparency).Data;
        ASSERT_EQ(Le16(d, 28), 32u);
        ASSERT_EQ(d.size(), 54u + 2 * 12);
        for (int y = 0; y < 2; ++y)
            for (int x = 0; x < 3; ++x) {
                const std::size_t at = 54 + static_cast<std::size_t>((1 - y) * 12 + 4 * x);
                const TRGBTriple c = Pixel24(image, x, y);
                EXPECT_EQ(
                    Bytes(d.begin() + static_cast<long>(at), d.begin() + static_cast<long>(at + 4)),
                    (Bytes{c.Blue, c.Green, c.Red,
                           transparency ? alpha.ScanLine(y)[x] : std::uint8_t{255}}));
            }
    }
}

TEST(BmpWriterTest, PalettedAndGreySources) {
    TImageBuffer paletted;
    ASSERT_TRUE(paletted.Allocate(4, 1, pf8p));
    paletted.SetPaletteEntry(2, TRGBTriple{0, 0, 250});
    paletted.SetPaletteEntry(3, TRGBTriple{250, 0, 0});
    // Indexes 0 and 1 keep their default palette entries here.
    paletted.SetPaletteEntry(200, TRGBTriple{240, 10, 5}); // nearest in 16 entries: 3
    const std::uint8_t row[4] = {2, 3, 200, 15};
    std::memcpy(paletted.ScanLine(0), row, 4);

    TImageParams p8;
    p8.SamplesPerPixel = 1;
    // One 8-bit sample keeps the source indexes and palette as they are.
    const Bytes d8 = Write(paletted, p8).Data;
    EXPECT_EQ(Bytes(d8.end() - 4, d8.end()), (Bytes{2, 3, 200, 15}));
    EXPECT_EQ(p8.ColorMap,
              std::vector<TRGBTriple>(paletted.Palette().begin(), paletted.Palette().end()));

    TImageParams p4;
    p4.BitsPerSample = 4;
    const Bytes d4 = Write(paletted, p4).Data;
    // At 4 bits, index 200 is replaced by 3 and index 15 stays. The nibbles 2,3 | 3,15 make two
    // bytes, padded to a 4-byte row.
    EXPECT_EQ(Bytes(d4.end() - 4, d4.end()), (Bytes{0x23, 0x3F, 0, 0}));
    EXPECT_EQ(p4.ColorMapCount(), 16);

    TImageBuffer grey;
    ASSERT_TRUE(grey.Allocate(3, 1, pf8g));
    const std::uint8_t levels[3] = {0, 100, 255};
    std::memcpy(grey.ScanLine(0), levels, 3);
    TImageParams pg;
    pg.BitsPerSample = 4;
    const Bytes dg = Write(grey, pg).Data;
    EXPECT_EQ(pg.ColorMap[15], (TRGBTriple{240, 240, 240})); // the grey ramp
    // Grey levels map onto a 16-step ramp whose entry i is i × 16: 0 becomes 0, 100 becomes 6
    // (that is, 96), and 255 becomes 15. The odd third pixel leaves a zero low nibble.
    EXPECT_EQ(Bytes(dg.end() - 4, dg.end()), (Bytes{0x06, 0xF0, 0, 0}));
    // 24 bits from grey: the grey levels as colours.
    TImageParams p24;
    ExpectPicture(ReadWithQt(Write(grey, p24).Data), 3, 1, [&](int x, int) {
        return TRGBTriple{levels[x], levels[x], levels[x]};
    });
}

// In a picture with three colours at 4 bits, palette entries 3 to 15 are zero bytes. Entry 2 is
// the colour of pixel (2, 0), whose index is (2·7) % 3 = 2.
TEST(BmpWriterTest, PaletteEntriesNothingFillsAreBlack) {
    const TImageBuffer image = Colours(5, 2, 3);
    TImageParams params;
    params.BitsPerSample = 4;
    const Bytes d = Write(image, params).Data;
    EXPECT_EQ(Bytes(d.begin() + 54 + 3 * 4, d.begin() + 54 + 16 * 4), Bytes(13 * 4, 0));
    EXPECT_EQ(params.ColorMap[2], Pixel24(image, 2, 0));
}

// An abort that is set before writing starts still leaves the 54-byte header, but with zeros in
// the fields that are completed only at the end.
TEST(BmpWriterTest, AbortLeavesTheProvisionalHeaders) {
    const TImageBuffer image = Colours(4, 4, 5);
    {
        TImageParams params;
        TMemoryStream stream;
        bool abort = true;
        TProgressContext progress;
        progress.AbortFlag = &abort;
        WriteBmpImage(stream, image, params, false, progress);
        const Bytes& d = stream.Data();
        ASSERT_EQ(d.size(), 54u);
        EXPECT_EQ(Le32(d, 2), 0u);
        EXPECT_EQ(Le32(d, 10), 0u);
        EXPECT_EQ(Le16(d, 28), 0u);
        EXPECT_EQ(Le32(d, 34), 0u);
        EXPECT_EQ(Le32(d, 38), 3780u); // the other fields are final
    }
    {
        // Abort raised from the progress function while row 2 is due.
        TImageParams params;
        TMemoryStream stream;
        bool abort = false;
        TProgressContext progress;
        progress.AbortFlag = &abort;
        progress.Progress = [&](int percent) { abort = percent >= 50; };
        WriteBmpImage(stream, image, params, false, progress);
        // Four pixels × 3 bytes make a 12-byte row. Progress 50 comes after two rows, so the abort
        // stops the writer with two rows written and the file size still 0.
        EXPECT_EQ(stream.Size(), 54 + 2 * 12);
        EXPECT_EQ(Le32(stream.Data(), 2), 0u);
    }
}

TEST(BmpWriterTest, ProgressPerRow) {
    TImageParams params;
    EXPECT_EQ(Write(Colours(2, 4, 3), params).Progress, (std::vector<int>{0, 25, 50, 75}));
    // At 1 bit only changed values are reported.
    params.BitsPerSample = 1;
    // With 300 rows, rows × 100 / 300 repeats each value three times: rows 0 to 2 give 0 and row 3
    // gives 1. The report therefore holds 0 to 99 once each.
    const std::vector<int> progress = Write(Colours(2, 300, 3), params).Progress;
    ASSERT_EQ(progress.size(), 100u);
    for (int i = 0; i < 100; ++i)
        EXPECT_EQ(progress[static_cast<std::size_t>(i)], i);
}

// Each bad input must throw EImageError before any byte reaches the stream. The bad inputs are: a
// version outside 0 to 3, an empty buffer, CMYK pixels, a negative or huge resolution, and a width
// above 65535, which the core header's 16-bit field cannot hold.
TEST(BmpWriterTest, RefusesBadParametersBeforeWriting) {
    const TImageBuffer good = Colours(3, 3, 4);
    TImageBuffer empty;
    TImageBuffer cmyk;
    ASSERT_TRUE(cmyk.Allocate(2, 2, pfCMYK));
    TImageBuffer wide;
    ASSERT_TRUE(wide.Allocate(65536, 1, pf1g));
    struct TCase {
        const char* Name;
        const TImageBuffer* Buffer;
        int Version, DpiX;
    };
    const TCase cases[] = {
        {"version 4", &good, 4, 96},
        {"version -1", &good, -1, 96},
        {"empty buffer", &empty, 1, 96},
        {"CMYK", &cmyk, 1, 96},
        {"core header, 65536 wide", &wide, 2, 96},
        {"negative resolution", &good, 1, -1},
        {"huge resolution", &good, 1, 2000000000},
    };
    for (const TCase& c : cases) {
        TImageParams params;
        params.BmpVersion = c.Version;
        params.DpiX = c.DpiX;
        TMemoryStream stream;
        bool abort = false;
        TProgressContext progress;
        progress.AbortFlag = &abort;
        EXPECT_THROW(WriteBmpImage(stream, *c.Buffer, params, false, progress), EImageError)
            << c.Name;
        EXPECT_EQ(stream.Size(), 0) << c.Name;
    }
    // The 40-byte header takes what the core header cannot.
    TImageParams params;
    EXPECT_EQ(Le32(Write(wide, params).Data, 18), 65536u);
}

// The writer runs again for every stream limit from 0 up to one byte past the full size. When the
// limit is large enough the output matches exactly and no abort is raised. Below that, the writer
// itself sets the abort flag, and the stream holds the first `limit` bytes of the provisional
// file.
TEST(BmpWriterTest, FullDiskLeavesAPartialStreamAndSetsTheAbortFlag) {
    const TImageBuffer image = Colours(21, 9, 12);
    struct TCase {
        int Bits, Samples, Compression;
    };
    for (const TCase& c : {TCase{8, 3, 0}, TCase{8, 1, 1}, TCase{4, 1, 1}, TCase{1, 1, 0}}) {
        SCOPED_TRACE(::testing::Message() << c.Bits << "/" << c.Samples << "/" << c.Compression);
        TImageParams params;
        params.BitsPerSample = c.Bits;
        params.SamplesPerPixel = c.Samples;
        params.BmpCompression = c.Compression;
        const Bytes full = Write(image, params).Data;
        // Until the headers are completed they hold zeros for the file size,
        // offset, bit count and image size.
        Bytes provisional = full;
        // These offsets cover the file size (2–5), the data offset (10–13), the bit count (28–29)
        // and the image size (34–37).
        for (std::size_t i : {2, 3, 4, 5, 10, 11, 12, 13, 28, 29, 34, 35, 36, 37})
            provisional[i] = 0;
        for (std::size_t limit = 0; limit <= full.size() + 1; ++limit) {
            TLimitedStream stream(limit);
            bool abort = false;
            TProgressContext progress;
            progress.AbortFlag = &abort;
            WriteBmpImage(stream, image, params, false, progress);
            if (limit >= full.size()) {
                ASSERT_FALSE(abort) << limit;
                ASSERT_EQ(stream.Data(), full) << limit;
            } else {
                ASSERT_TRUE(abort) << limit;
                ASSERT_EQ(stream.Data(), Bytes(provisional.begin(),
                                               provisional.begin() + static_cast<long>(limit)))
                    << limit;
            }
        }
    }
}

} // namespace
