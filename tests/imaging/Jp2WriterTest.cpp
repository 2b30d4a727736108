// The JPEG 2000 writer: what OpenJPEG's decoder gives back for every form
// (colour, opacity, grey, bilevel, precisions, code stream) and at the edges
// of tiles, the tile grid, the colour box, rate and progression, progress,
// aborts and full disks.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <functional>
#include <limits>
#include <random>
#include <string>
#include <vector>

#include "imaging/ImageError.h"
#include "imaging/Jp2TestSupport.h"
#include "imaging/Stream.h"
#include "imaging/TestImages.h"
#include "imaging/jp2_writer.h"

namespace pagora {
namespace {

using Bytes = std::vector<std::uint8_t>;
using test::DecodeJp2;
using test::TJp2Image;

// Keeps only the low 8 bits, so values wrap instead of saturating: 20 * 20 = 400 becomes 144, and
// 200 - 9 * 23 = -7 becomes 249.
std::uint8_t Clip(int v) {
    return static_cast<std::uint8_t>(v & 0xFF);
}

// Each of the three fields is a different linear function of x and y, wrapped by Clip, so
// neighbouring pixels and the three channels all differ. For example, pixel (1, 2) gets 26, 51 and
// 191.
TImageBuffer Gradient(int width = 21, int height = 14) {
    return test::MakeRgb(width, height, [](int x, int y) {
        return TRGBTriple{Clip(20 * x + 3 * y), Clip(25 * y + x), Clip(200 - 9 * x)};
    });
}

// Random pixels: nothing for the coder to find, so a rate below 1 must lose.
TImageBuffer Noise(int width, int height) {
    // A fixed seed makes the noise, and so the file sizes the tests measure, the same on every
    // run.
    std::mt19937 random(7);
    return test::MakeRgb(width, height, [&random](int, int) {
        return TRGBTriple{Clip(static_cast<int>(random())), Clip(static_cast<int>(random())),
                          Clip(static_cast<int>(random()))};
    });
}

// A one-bit image whose rows store pixel x in byte x / 8 under the mask 0x80 >> (x % 8). A pixel
// is set where (5x + y) % 3 == 0; for example, (3, 0) sets mask 0x10 of byte 0.
TImageBuffer Bilevel(int width = 19, int height = 7) {
    TImageBuffer b;
    // EXPECT rather than ASSERT, because gtest's fatal assertions can only be used in functions
    // returning void.
    EXPECT_TRUE(b.Allocate(width, height, pf1g));
    for (int y = 0; y < height; ++y)
        for (int x = 0; x < width; ++x)
            if ((x * 5 + y) % 3 == 0)
                b.ScanLine(y)[x / 8] =
                    static_cast<std::uint8_t>(b.ScanLine(y)[x / 8] | (0x80 >> (x % 8)));
    return b;
}

// The result of one write: the stream's bytes, whether the abort flag ended up set, and every
// percentage reported, in call order.
struct TRun {
    Bytes File;
    bool Aborted = false;
    std::vector<int> Progress;
};

// abortAtCall counts progress calls from 1. At 3, the third call sets the flag. The default of -1
// never equals a count, so that run is never aborted by the callback.
TRun Write(const TImageBuffer& buffer, TImageParams& params, TJp2Format format = jfJP2,
           int abortAtCall = -1) {
    TMemoryStream out;
    bool abort = false;
    TRun run;
    TProgressContext progress;
    progress.AbortFlag = &abort;
    // Captures run and abort by reference; both live until Write returns, after WriteJp2Image has
    // finished.
    progress.Progress = [&](int percent) {
        run.Progress.push_back(percent);
        if (static_cast<int>(run.Progress.size()) == abortAtCall)
            abort = true;
    };
    WriteJp2Image(out, buffer, params, format, progress);
    run.File = out.Data();
    // Read after the write, so a flag the writer itself sets also shows up, not only one set by
    // the callback.
    run.Aborted = abort;
    return run;
}

// The samples the file must hold for pixel (x, y), by the rules of the
// format: channel x M div 255, the grey level from the 21/71/8 weights.
std::vector<int> ExpectedSamples(const TImageBuffer& image, int x, int y, int components,
                                 int bits) {
    // The largest sample at the given precision: 15 at 4 bits, 65535 at 16. 255 * 65535 still fits
    // in an int.
    const int m = (1 << bits) - 1;
    if (image.PixelFormat() == pf1g)
        return {test::Bit1(image, x, y) ? 1 : 0};
    const TRGBTriple p = test::Pixel24(image, x, y);
    if (components == 1)
        return {(21 * p.Red + 71 * p.Green + 8 * p.Blue) / 100 * m / 255};
    // Scaling truncates: 128 at 4 bits is 128 * 15 / 255 = 7, and 17 is 17 * 15 / 255 = 1.
    std::vector<int> s = {p.Red * m / 255, p.Green * m / 255, p.Blue * m / 255};
    // The fourth component is the alpha byte, scaled the same way.
    if (components == 4)
        s.push_back(image.AlphaChannel().ScanLine(y)[x] * m / 255);
    return s;
}

// rowsCopied is the number of rows written before an abort; every row from it down must decode as
// all zeros. -1 compares the whole image.
void ExpectSamples(const TJp2Image& d, const TImageBuffer& image, int components, int bits,
                   int rowsCopied = -1) {
    ASSERT_TRUE(d.Ok) << d.Error;
    ASSERT_EQ(d.Width, image.Width());
    ASSERT_EQ(d.Height, image.Height());
    ASSERT_EQ(static_cast<int>(d.Components.size()), components);
    for (int c = 0; c < components; ++c) {
        EXPECT_EQ(d.Components[static_cast<std::size_t>(c)].Precision, bits);
        EXPECT_FALSE(d.Components[static_cast<std::size_t>(c)].Signed);
        // Only the fourth component may be marked as alpha.
        EXPECT_EQ(d.Components[static_cast<std::size_t>(c)].Alpha, c == 3);
    }
    for (int y = 0; y < image.Height(); ++y)
        for (int x = 0; x < image.Width(); ++x) {
            std::vector<int> want = ExpectedSamples(image, x, y, components, bits);
            if (rowsCopied >= 0 && y >= rowsCopied)
                want.assign(want.size(), 0);
            std::vector<int> got;
            for (const auto& comp : d.Components)
                got.push_back(comp.Samples[static_cast<std::size_t>(y * image.Width() + x)]);
            // ASSERT stops at the first wrong pixel, so a broken file reports one coordinate
            // rather than one failure per pixel.
            ASSERT_EQ(got, want) << x << "," << y;
        }
}

// The progression order byte of the code stream's COD segment.
int ProgressionOrder(const Bytes& file) {
    // The first FF 52 pair is taken as the COD marker. The progression order is at offset 5, after
    // the marker, the two-byte length and Scod. The bound keeps i + 5 inside the file.
    for (std::size_t i = 0; i + 6 < file.size(); ++i)
        if (file[i] == 0xFF && file[i + 1] == 0x52)
            return file[i + 5];
    return -1;
}

// OpenJPEG's write callback; the user data is the TMemoryStream registered at 402.
extern "C" OPJ_SIZE_T ReferenceWrite(void* data, OPJ_SIZE_T count, void* user) {
    return static_cast<TMemoryStream*>(user)->Write(data, count);
}
extern "C" OPJ_BOOL ReferenceSeek(OPJ_OFF_T position, void* user) {
    return static_cast<TMemoryStream*>(user)->Seek(position) ? OPJ_TRUE : OPJ_FALSE;
}
// Skips by seeking relative to the current position, returning the count on success and -1 when
// the seek fails.
extern "C" OPJ_OFF_T ReferenceSkip(OPJ_OFF_T count, void* user) {
    auto* out = static_cast<TMemoryStream*>(user);
    return out->Seek(out->Position() + count) ? count : -1;
}

// A pf24RGB image as OpenJPEG's whole-image interface writes it, untiled,
// with the coding of a default save: lossless 5/3 wavelet, one layer, LRCP,
// the colour transform, six resolutions (fewer for a small image). This is
// the file the writer made before it coded tiles.
Bytes UntiledJp2(const TImageBuffer& image) {
    const auto width = static_cast<OPJ_UINT32>(image.Width());
    const auto height = static_cast<OPJ_UINT32>(image.Height());
    // Value-initialised, so each component is unsigned. dx = dy = 1 means no subsampling, at 8
    // bits.
    opj_image_cmptparm_t parms[3] = {};
    for (auto& p : parms) {
        p.dx = p.dy = 1;
        p.w = width;
        p.h = height;
        p.prec = 8;
    }
    opj_image_t* jpx = opj_image_create(3, parms, OPJ_CLRSPC_SRGB);
    // The image area must be set before encoding; x0 and y0 stay as created.
    jpx->x1 = width;
    jpx->y1 = height;
    for (OPJ_UINT32 y = 0; y < height; ++y)
        for (OPJ_UINT32 x = 0; x < width; ++x) {
            const TRGBTriple p = test::Pixel24(image, static_cast<int>(x), static_cast<int>(y));
            jpx->comps[0].data[y * width + x] = p.Red;
            jpx->comps[1].data[y * width + x] = p.Green;
            jpx->comps[2].data[y * width + x] = p.Blue;
        }
    opj_cparameters_t parameters;
    opj_set_default_encoder_parameters(&parameters);
    parameters.tcp_numlayers = 1;
    // With distortion allocation on, a rate of 0 for the single layer asks OpenJPEG for lossless
    // coding. tcp_mct = 1 applies the colour transform to the three components.
    parameters.cp_disto_alloc = 1;
    parameters.tcp_rates[0] = 0.0f;
    parameters.tcp_mct = 1;
    parameters.prog_order = OPJ_LRCP;
    // Adds resolutions while the shorter side still halves to at least 1, up to 6. For 40 x 30: 30
    // >> 1 ... 30 >> 4 = 1 gives 5 levels, then 30 >> 5 = 0 stops. For 1 x 1 it stays at 1, and
    // 120 x 90 reaches 6.
    parameters.numresolution = 1;
    while (parameters.numresolution < 6 &&
           (std::min(width, height) >> parameters.numresolution) >= 1)
        ++parameters.numresolution;
    TMemoryStream out;
    opj_codec_t* codec = opj_create_compress(OPJ_CODEC_JP2);
    // OPJ_FALSE makes this an output stream.
    opj_stream_t* stream = opj_stream_create(OPJ_J2K_STREAM_CHUNK_SIZE, OPJ_FALSE);
    opj_stream_set_user_data(stream, &out, nullptr);
    opj_stream_set_write_function(stream, ReferenceWrite);
    opj_stream_set_seek_function(stream, ReferenceSeek);
    opj_stream_set_skip_function(stream, ReferenceSkip);
    // Short-circuit: each stage runs only if every earlier one succeeded.
    const bool ok = opj_setup_encoder(codec, &parameters, jpx) &&
                    opj_start_compress(codec, jpx, stream) && opj_encode(codec, stream) &&
                    opj_end_compress(codec, stream);
    // Freed in the same order whether coding succeeded or not.
    opj_stream_destroy(stream);
    opj_destroy_codec(codec);
    opj_image_destroy(jpx);
    // EXPECT, not ASSERT, since the function returns a value.
    EXPECT_TRUE(ok);
    return out.Data();
}

// A write with untouched parameters must give a lossless sRGB JP2 file in LRCP order, and must
// leave the precision and colour space it used in the parameters.
TEST(Jp2WriterTest, DefaultPageIsALosslessSrgbJp2File) {
    const TImageBuffer page = Gradient(120, 90);
    TImageParams params;
    const TRun run = Write(page, params);
    ASSERT_FALSE(run.Aborted);
    // JP2 signature box, then the file type box.
    ASSERT_GE(run.File.size(), 24u);
    EXPECT_EQ(Bytes(run.File.begin(), run.File.begin() + 12),
              (Bytes{0, 0, 0, 12, 'j', 'P', ' ', ' ', 0x0D, 0x0A, 0x87, 0x0A}));
    EXPECT_EQ(test::Jp2EnumeratedColourSpace(run.File), 16);
    const TJp2Image d = DecodeJp2(run.File);
    EXPECT_EQ(d.ColorSpace, OPJ_CLRSPC_SRGB);
    ExpectSamples(d, page, 3, 8);
    EXPECT_EQ(ProgressionOrder(run.File), OPJ_LRCP);
    EXPECT_EQ(params.BitsPerSample, 8);
    EXPECT_EQ(params.Jp2ColorSpace, 1);
}

// When the tile is at least as wide and as tall as the image, the SIZ tile size shrinks to the
// image size, and there is one tile-part with index 0.
TEST(Jp2WriterTest, AnImageThatFitsInOneTileIsWrittenAsAnUntiledOne) {
    struct Case {
        const char* name;
        int width, height;
        std::int32_t tileSize;
    };
    const Case cases[] = {
        {"below the default tile", 120, 90, TImageParams().Jp2TileSize},
        {"tile as wide as the image", 40, 30, 40},
        {"tile as tall as the image", 30, 40, 40},
        {"1 x 1 in a 1-pixel tile", 1, 1, 1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const TImageBuffer image = Gradient(c.width, c.height);
        TImageParams params;
        params.Jp2TileSize = c.tileSize;
        const TRun run = Write(image, params);
        const test::TJp2Tiling tiling = test::Jp2Tiling(run.File);
        ASSERT_TRUE(tiling.Ok);
        EXPECT_EQ(tiling.TileWidth, static_cast<std::uint32_t>(c.width));
        EXPECT_EQ(tiling.TileHeight, static_cast<std::uint32_t>(c.height));
        EXPECT_EQ(tiling.TileParts, std::vector<int>{0});
        // Byte-for-byte equality, so any change in the single-tile coding (layers, rate,
        // transform, resolutions, order) fails here. It uses == inside EXPECT_TRUE so that a
        // failure does not print both byte vectors.
        EXPECT_TRUE(run.File == UntiledJp2(image)) << "the bytes differ from the untiled file";
    }
}

// Each form is written in 8-pixel tiles at sizes around one and two tiles. The tile grid read back
// from the code stream and the decoded samples are both checked.
TEST(Jp2WriterTest, TilesAtTheirEdgesDecodeToTheComputedSamples) {
    constexpr int Tile = 8;
    struct Form {
        const char* name;
        std::function<TImageBuffer(int, int)> make;
        std::uint8_t colourSpace;
        std::int32_t bits;
        int components;
        int bitsAfter;
    };
    // Bilevel asks for 8 bits but decodes as one 1-bit component.
    const Form forms[] = {
        {"rgb", [](int w, int h) { return Gradient(w, h); }, 1, 8, 3, 8},
        {"grey", [](int w, int h) { return Gradient(w, h); }, 0, 8, 1, 8},
        {"bilevel", [](int w, int h) { return Bilevel(w, h); }, 1, 8, 1, 1},
        {"rgba, 16 bits",
         [](int w, int h) {
             TImageBuffer b = Gradient(w, h);
             TImageBuffer& a = b.AlphaChannel();
             for (int y = 0; y < h; ++y)
                 for (int x = 0; x < w; ++x)
                     a.ScanLine(y)[x] = Clip(x * 40 + y * 7);
             return b;
         },
         1, 16, 4, 16},
    };
    struct Size {
        int width, height;
    };
    // Below, at and just past the tile size on each side, and just past two
    // tiles across.
    const Size sizes[] = {{Tile - 1, Tile - 1}, {Tile, Tile},         {Tile + 1, Tile + 1},
                          {Tile + 1, Tile - 1}, {Tile - 1, Tile + 1}, {2 * Tile + 1, Tile}};
    for (const Form& form : forms)
        for (const Size size : sizes) {
            SCOPED_TRACE(std::string(form.name) + ", " + std::to_string(size.width) + " x " +
                         std::to_string(size.height));
            const TImageBuffer image = form.make(size.width, size.height);
            TImageParams params;
            params.Jp2ColorSpace = form.colourSpace;
            params.BitsPerSample = form.bits;
            params.Jp2TileSize = Tile;
            const TRun run = Write(image, params);
            ASSERT_FALSE(run.Aborted);

            const test::TJp2Tiling tiling = test::Jp2Tiling(run.File);
            ASSERT_TRUE(tiling.Ok);
            // The nominal tile size is clamped to the image: a 7 x 7 image reports 7, not 8.
            EXPECT_EQ(tiling.TileWidth, static_cast<std::uint32_t>(std::min(size.width, Tile)));
            EXPECT_EQ(tiling.TileHeight, static_cast<std::uint32_t>(std::min(size.height, Tile)));
            // Expects one tile-part per tile, in raster order. For 17 x 8: ceil(17 / 8) * ceil(8 /
            // 8) = 3, so the indices are 0, 1, 2.
            std::vector<int> order((size.width + Tile - 1) / Tile *
                                   ((size.height + Tile - 1) / Tile));
            for (std::size_t i = 0; i < order.size(); ++i)
                order[i] = static_cast<int>(i);
            EXPECT_EQ(tiling.TileParts, order);

            ExpectSamples(DecodeJp2(run.File), image, form.components, form.bitsAfter);
        }
}

TEST(Jp2WriterTest, EveryFormDecodesToTheComputedSamples) {
    struct Case {
        const char* name;
        std::function<TImageBuffer()> make;
        std::uint8_t colourSpace;
        std::int32_t bits;
        TJp2Format format;
        int components;
        long enumCs;   // -1: a code stream has no colour box
        int bitsAfter; // BitsPerSample left in the parameters
    };
    // Colour space 2 also yields an sRGB colour box (16), and space 0 yields greyscale (17). A
    // bilevel image yields greyscale even when RGB is asked for.
    const Case cases[] = {
        {"rgb", [] { return Gradient(); }, 1, 8, jfJP2, 3, 16, 8},
        {"rgb, colour space 2", [] { return Gradient(); }, 2, 8, jfJP2, 3, 16, 8},
        {"rgba",
         [] {
             TImageBuffer b = Gradient();
             TImageBuffer& a = b.AlphaChannel();
             for (int y = 0; y < b.Height(); ++y)
                 for (int x = 0; x < b.Width(); ++x)
                     a.ScanLine(y)[x] = Clip(x * 40 + y);
             return b;
         },
         1, 8, jfJP2, 4, 16, 8},
        {"alpha all 255 adds no component",
         [] {
             // Creating the alpha channel without changing it; by the case name, an all-255 alpha
             // must not become a fourth component.
             TImageBuffer b = Gradient();
             b.AlphaChannel();
             return b;
         },
         1, 8, jfJP2, 3, 16, 8},
        {"grey", [] { return Gradient(); }, 0, 8, jfJP2, 1, 17, 8},
        {"bilevel", [] { return Bilevel(); }, 1, 8, jfJP2, 1, 17, 1},
        {"bilevel code stream", [] { return Bilevel(); }, 1, 8, jfCodeStream, 1, -1, 1},
        {"rgb code stream", [] { return Gradient(); }, 1, 8, jfCodeStream, 3, -1, 8},
        {"4 bits", [] { return Gradient(); }, 1, 4, jfJP2, 3, 16, 4},
        {"12 bits grey", [] { return Gradient(); }, 0, 12, jfJP2, 1, 17, 12},
        {"16 bits", [] { return Gradient(); }, 1, 16, jfJP2, 3, 16, 16},
        {"1 bit rgb", [] { return Gradient(); }, 1, 1, jfJP2, 3, 16, 1},
        {"1 x 1", [] { return Gradient(1, 1); }, 1, 8, jfJP2, 3, 16, 8},
        {"1 x 9", [] { return Gradient(1, 9); }, 1, 8, jfJP2, 3, 16, 8},
        {"9 x 1", [] { return Gradient(9, 1); }, 0, 8, jfJP2, 1, 17, 8},
        {"3 x 2 bilevel", [] { return Bilevel(3, 2); }, 1, 8, jfJP2, 1, 17, 1},
        {"pf8p goes through a colour copy",
         [] {
             TImageBuffer b = Gradient();
             b.SetPixelFormat(pf8p);
             return b;
         },
         1, 8, jfJP2, 3, 16, 8},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const TImageBuffer image = c.make();
        TImageParams params;
        params.Jp2ColorSpace = c.colourSpace;
        params.BitsPerSample = c.bits;
        const TRun run = Write(image, params, c.format);
        ASSERT_FALSE(run.Aborted);
        if (c.format == jfCodeStream) {
            // A bare code stream starts with SOC (FF 4F) followed directly by SIZ (FF 51).
            ASSERT_GE(run.File.size(), 4u);
            EXPECT_EQ(Bytes(run.File.begin(), run.File.begin() + 4),
                      (Bytes{0xFF, 0x4F, 0xFF, 0x51}));
        } else {
            EXPECT_EQ(test::Jp2EnumeratedColourSpace(run.File), c.enumCs);
        }
        // Non-bilevel input is compared in pf24RGB, so the pf8p case is checked against its
        // colours after conversion.
        TImageBuffer expected = image;
        if (expected.PixelFormat() != pf1g)
            expected.SetPixelFormat(pf24RGB);
        ExpectSamples(DecodeJp2(run.File, c.format == jfCodeStream), expected, c.components,
                      c.bitsAfter);
        EXPECT_EQ(params.BitsPerSample, c.bitsAfter);
        // The writer stores 0 back for a bilevel image and otherwise keeps the requested space, so
        // 2 stays 2.
        EXPECT_EQ(params.Jp2ColorSpace, image.PixelFormat() == pf1g ? 0 : c.colourSpace);
    }
}

TEST(Jp2WriterTest, SampleScalingAndGreyWeights) {
    // Channel values 255, 128, 17 at 4 bits: 15, 7, 1; pure green as grey: 181.
    const TImageBuffer image = test::MakeRgb(3, 1, [](int x, int) {
        return TRGBTriple{17, static_cast<std::uint8_t>(x == 0 ? 255 : 0), 128};
    });
    TImageParams params;
    params.BitsPerSample = 4;
    TJp2Image d = DecodeJp2(Write(image, params).File);
    ASSERT_TRUE(d.Ok);
    EXPECT_EQ(d.Components[0].Samples, (std::vector<int>{7, 7, 7}));  // red 128
    EXPECT_EQ(d.Components[1].Samples, (std::vector<int>{15, 0, 0})); // green 255, 0
    EXPECT_EQ(d.Components[2].Samples, (std::vector<int>{1, 1, 1}));  // blue 17

    const TImageBuffer green = test::MakeRgb(2, 2, [](int, int) { return TRGBTriple{0, 255, 0}; });
    TImageParams grey;
    grey.Jp2ColorSpace = 0;
    d = DecodeJp2(Write(green, grey).File);
    ASSERT_TRUE(d.Ok);
    // 71 * 255 / 100 = 181, which at 8 bits scales to 181 * 255 / 255 = 181.
    EXPECT_EQ(d.Components[0].Samples, (std::vector<int>{181, 181, 181, 181}));
}

TEST(Jp2WriterTest, RateBelowOneShrinksTheFileAndLoses) {
    const TImageBuffer image = Noise(64, 64);
    // 12288 bytes: three 8-bit samples per pixel.
    const double raw = 64.0 * 64.0 * 3.0;
    for (const double rate : {0.1, 0.25}) {
        SCOPED_TRACE(rate);
        TImageParams params;
        params.Jp2Rate = rate;
        const TRun run = Write(image, params);
        // The target is the code stream; the boxes around it add a little.
        EXPECT_LE(static_cast<double>(run.File.size()), rate * raw + 200.0);
        const TJp2Image d = DecodeJp2(run.File);
        ASSERT_TRUE(d.Ok) << d.Error;
        ASSERT_EQ(d.Components.size(), 3u);
        long differences = 0;
        for (int y = 0; y < 64; ++y)
            for (int x = 0; x < 64; ++x)
                differences += d.Components[0].Samples[static_cast<std::size_t>(y * 64 + x)] !=
                               test::Pixel24(image, x, y).Red;
        EXPECT_GT(differences, 0);
    }
    TImageParams lossless;
    const TRun run = Write(image, lossless);
    // More than 11059 bytes for 12288 bytes of noise.
    EXPECT_GT(static_cast<double>(run.File.size()), 0.9 * raw); // noise does not compress
    ExpectSamples(DecodeJp2(run.File), image, 3, 8);
}

TEST(Jp2WriterTest, ProgressionOrder) {
    struct Case {
        std::uint8_t progression;
        int order;
    };
    // Only 1 selects RLCP; 0, 2 and the out-of-range 255 all give LRCP. Each file must still
    // decode exactly.
    for (const Case c :
         {Case{0, OPJ_LRCP}, Case{1, OPJ_RLCP}, Case{2, OPJ_LRCP}, Case{255, OPJ_LRCP}}) {
        SCOPED_TRACE(int(c.progression));
        TImageParams params;
        params.Jp2Progression = c.progression;
        const TRun run = Write(Gradient(40, 40), params);
        EXPECT_EQ(ProgressionOrder(run.File), c.order);
        ExpectSamples(DecodeJp2(run.File), Gradient(40, 40), 3, 8);
    }
}

TEST(Jp2WriterTest, ProgressPerRowAndAbortEndsTheCopyOnly) {
    TImageParams params;
    const TRun run = Write(Gradient(10, 7), params);
    std::vector<int> expected;
    // One call per row, reporting y * 100 / 7: 0, 14, 28, 42, 57, 71, 85.
    for (int y = 0; y < 7; ++y)
        expected.push_back(y * 100 / 7);
    EXPECT_EQ(run.Progress, expected); // 0 after the first row, 85 after the last

    // An abort after row k - 1: the file is still complete, rows k.. hold 0,
    // in every tile of the row of tiles the abort came in and in those below.
    struct Case {
        const char* name;
        std::int32_t tileSize;
        int abortAtCall;
    };
    // With 4-pixel tiles the tile rows cover image rows 0-3 and 4-6, so call 5 stops after row 4.
    // With 3-pixel tiles they cover 0-2, 3-5 and 6, so call 6 stops after row 5, the last of the
    // second tile row.
    const Case cases[] = {
        {"one tile", TImageParams().Jp2TileSize, 3},
        {"inside the first row of tiles", 4, 3},
        {"on the first row of the second row of tiles", 4, 5},
        {"on the last row of a row of tiles", 3, 6},
    };
    const TImageBuffer image = Gradient(10, 7);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        TImageParams tiled;
        tiled.Jp2TileSize = c.tileSize;
        const TRun aborted = Write(image, tiled, jfJP2, c.abortAtCall);
        EXPECT_TRUE(aborted.Aborted);
        // No progress is reported after the call that set the flag.
        EXPECT_EQ(aborted.Progress,
                  std::vector<int>(expected.begin(), expected.begin() + c.abortAtCall));
        ExpectSamples(DecodeJp2(aborted.File), image, 3, 8, c.abortAtCall);
    }
}

// Five bytes already in the stream must survive, and the JP2 file must begin right after them.
TEST(Jp2WriterTest, StartsAtTheStreamsPositionAndLeavesWhatIsBefore) {
    TMemoryStream out;
    const Bytes prefix = {'a', 'b', 'c', 'd', 'e'};
    out.Write(prefix.data(), prefix.size());
    TImageParams params;
    TProgressContext progress;
    const TImageBuffer image = Gradient();
    WriteJp2Image(out, image, params, jfJP2, progress);
    ASSERT_GT(out.Data().size(), prefix.size());
    EXPECT_EQ(Bytes(out.Data().begin(), out.Data().begin() + 5), prefix);
    ExpectSamples(DecodeJp2(Bytes(out.Data().begin() + 5, out.Data().end())), image, 3, 8);
}

// For each length below the full file size, a stream that holds no more than that many bytes must
// leave the writer without an exception, with the abort flag set and no more than that many bytes
// written. A stream of exactly the full size must succeed.
TEST(Jp2WriterTest, FullDiskAtEveryLengthSetsTheAbortFlag) {
    struct Case {
        const char* name;
        TJp2Format format;
        std::uint8_t colourSpace;
        std::int32_t tileSize;
    };
    const TImageBuffer image = Noise(40, 30);
    const std::int32_t one = TImageParams().Jp2TileSize;
    for (const Case c : {Case{"jp2", jfJP2, 1, one}, Case{"code stream grey", jfCodeStream, 0, one},
                         Case{"jp2 in 16-pixel tiles", jfJP2, 1, 16}}) {
        SCOPED_TRACE(c.name);
        TImageParams params;
        params.Jp2ColorSpace = c.colourSpace;
        params.Jp2TileSize = c.tileSize;
        const std::size_t full = Write(image, params, c.format).File.size();
        // The step grows with k: 0 to 6 one by one, then 8, 10, 12, 15, 18, 22 and so on. Short
        // lengths are all tried while long files stay quick.
        for (std::size_t k = 0; k < full; k += 1 + k / 6) {
            SCOPED_TRACE(k);
            TLimitedStream out(k);
            bool abort = false;
            TProgressContext progress;
            progress.AbortFlag = &abort;
            ASSERT_NO_THROW(WriteJp2Image(out, image, params, c.format, progress));
            ASSERT_TRUE(abort);
            ASSERT_LE(out.Data().size(), k);
        }
        TLimitedStream enough(full);
        bool abort = false;
        TProgressContext progress;
        progress.AbortFlag = &abort;
        WriteJp2Image(enough, image, params, c.format, progress);
        EXPECT_FALSE(abort);
    }
}

// Every bad option must throw EImageError before any byte reaches the stream. Rate messages are
// checked only for the "JPEG 2000 rate" prefix.
TEST(Jp2WriterTest, OptionsOutsideTheirRangeAreRefusedBeforeWriting) {
    struct Case {
        const char* name;
        std::function<void(TImageParams&)> set;
        const char* message;
    };
    const Case cases[] = {
        {"colour space 3", [](TImageParams& p) { p.Jp2ColorSpace = 3; },
         "JPEG 2000 colour space 3 is not 0 (grey), 1 or 2 (RGB)"},
        {"rate 0", [](TImageParams& p) { p.Jp2Rate = 0.0; }, nullptr},
        {"rate -0.5", [](TImageParams& p) { p.Jp2Rate = -0.5; }, nullptr},
        {"rate 1.5", [](TImageParams& p) { p.Jp2Rate = 1.5; }, nullptr},
        {"rate NaN", [](TImageParams& p) { p.Jp2Rate = std::numeric_limits<double>::quiet_NaN(); },
         nullptr},
        {"0 bits", [](TImageParams& p) { p.BitsPerSample = 0; },
         "JPEG 2000 precision of 0 bits per sample is outside 1..16"},
        {"17 bits", [](TImageParams& p) { p.BitsPerSample = 17; },
         "JPEG 2000 precision of 17 bits per sample is outside 1..16"},
        {"tile size 0", [](TImageParams& p) { p.Jp2TileSize = 0; },
         "JPEG 2000 tile size 0 is not a number of pixels from 1"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        TImageParams params;
        c.set(params);
        TMemoryStream out;
        TProgressContext progress;
        try {
            WriteJp2Image(out, Gradient(), params, jfJP2, progress);
            // Reached only if no exception was thrown; the stream is still checked afterwards.
            ADD_FAILURE() << "no error";
        } catch (const EImageError& e) {
            if (c.message != nullptr) {
                EXPECT_STREQ(e.what(), c.message);
            } else {
                EXPECT_NE(std::string(e.what()).find("JPEG 2000 rate"), std::string::npos)
                    << e.what();
            }
        }
        EXPECT_TRUE(out.Data().empty());
    }
    TMemoryStream out;
    TImageParams params;
    TProgressContext progress;
    // An empty image buffer is refused as well.
    EXPECT_THROW(WriteJp2Image(out, TImageBuffer{}, params, jfJP2, progress), EImageError);
    EXPECT_TRUE(out.Data().empty());

    // A code stream numbers at most 65535 tiles.
    params.Jp2TileSize = 1;
    TMemoryStream refused;
    try {
        WriteJp2Image(refused, Gradient(256, 257), params, jfJP2, progress);
        ADD_FAILURE() << "no error";
    } catch (const EImageError& e) {
        EXPECT_STREQ(e.what(), "JPEG 2000 tiles of 1 pixels would cut the image of 256 x 257 "
                               "pixels into more than 65535 tiles");
    }
    EXPECT_TRUE(refused.Data().empty());
}

} // namespace
} // namespace pagora
