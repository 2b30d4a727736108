/*
 * Tests for TImageIO::LoadBitmapStream, which reads an uncompressed 1-bit or 24-bit BMP from a
 * stream into the attached image buffer and fills the parameter record. The fixture attaches its
 * own buffer to `io` and records every progress percentage and finish notification. Each test
 * describes a file with a TBmpLayout, has BuildBmp make the bytes, and loads them through a memory
 * stream or a real file. It then compares the buffer pixel by pixel with the layout and checks the
 * parameters and events. The error cases patch single header fields of a valid file, or cut it
 * short, and expect a given EImageError message with the earlier picture left in place.
 */
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <unistd.h>

#include "BmpBuilder.h"
#include "TestImages.h"
#include "imaging/ImageError.h"
#include "imaging/ImageIO.h"
#include "imaging/Stream.h"

using namespace pagora;
using namespace pagora::test;

namespace {

using Bytes = std::vector<std::uint8_t>;

// A viewer's buffer and its input/output object, with the events counted.
class LoadBitmapStreamTest : public ::testing::Test {
protected:
    // The handlers let each test check that a good load reports exactly one progress value of 100
    // and finishes once, and that a refused load gives no finish notification.
    LoadBitmapStreamTest() {
        io.OnProgress = [this](int percent) { progress.push_back(percent); };
        io.OnFinishWork = [this] { ++finished; };
    }

    // Each call wraps the bytes in a new memory stream positioned at 0. A test that needs the BMP
    // to start elsewhere builds its own stream, as PixelDataOffsetIsCountedFromTheFileHeader does.
    void Load(const Bytes& bytes) {
        TMemoryStream stream(bytes);
        io.LoadBitmapStream(stream);
    }

    // The buffer must hold the picture the layout describes, row 0 at the top.
    void ExpectPicture(const TBmpLayout& layout) {
        // These are ASSERTs, so a wrong format or size ends the check before the pixel loop reads
        // rows the buffer does not have.
        ASSERT_EQ(buffer.PixelFormat(), pf24RGB);
        ASSERT_EQ(buffer.Width(), layout.Width);
        ASSERT_EQ(buffer.Height(), layout.Height);
        for (int y = 0; y < layout.Height; ++y)
            for (int x = 0; x < layout.Width; ++x)
                ASSERT_EQ(Pixel24(buffer, x, y), layout.Pixel(x, y)) << "pixel " << x << "," << y;
    }

    // `io` is built with the address of `buffer`, and members are initialised in declaration
    // order, so `buffer` has to stay declared first.
    TImageBuffer buffer;
    TImageIO io{&buffer};
    std::vector<int> progress;
    int finished = 0;
};

// A top-down BMP stores its height as a negative number. Both row orders must end with row 0 at
// the top of the buffer and a positive Params().Height.
TEST_F(LoadBitmapStreamTest, BottomUpAndTopDownGiveTheSamePicture) {
    for (bool topDown : {false, true}) {
        SCOPED_TRACE(topDown ? "top-down" : "bottom-up");
        TBmpLayout layout;
        layout.Width = 5; // 15 bytes of pixels, 1 pad byte per row
        layout.Height = 4;
        layout.TopDown = topDown;
        Load(BuildBmp(layout));
        ExpectPicture(layout);
        EXPECT_EQ(io.Params().Width, 5);
        EXPECT_EQ(io.Params().Height, 4) << "the height is positive either way";
    }
}

// Every field is set to something a BMP load would not produce. Each expectation then shows
// whether the load overwrote it (size, samples, version, compression), cleared it (file name,
// colour map, XMP, JPEG markers, old alpha channel, abort flag) or kept it (JpegQuality).
TEST_F(LoadBitmapStreamTest, SetsTheParametersOfA24BitFile) {
    TImageParams& p = io.Params();
    p.FileName = "/tmp/last.png";
    p.FileType = ftPNG;
    p.BitsPerSample = 1;
    p.SamplesPerPixel = 1;
    p.ColorMap.resize(5);
    p.BmpCompression = 1;
    p.JpegQuality = 33;   // not read from a BMP: stays
    p.XmpText = "<xmp/>"; // metadata: cleared
    p.JpegMarkers.push_back(TJpegMarker{0xE1, {1}});
    ASSERT_TRUE(buffer.Allocate(2, 2, pf24RGB));
    buffer.AlphaChannel();
    io.SetAborting(true);

    TBmpLayout layout;
    layout.Width = 7;
    layout.Height = 2;
    Load(BuildBmp(layout));

    ExpectPicture(layout);
    EXPECT_EQ(p.FileName, "");
    EXPECT_EQ(p.FileType, 5);
    EXPECT_EQ(p.BitsPerSample, 8);
    EXPECT_EQ(p.SamplesPerPixel, 3);
    EXPECT_EQ(p.Width, 7);
    EXPECT_EQ(p.Height, 2);
    EXPECT_EQ(p.ImageCount(), 1);
    EXPECT_EQ(p.ColorMapCount(), 0);
    EXPECT_EQ(p.BmpVersion, 1);
    EXPECT_EQ(p.BmpCompression, 0);
    EXPECT_EQ(p.JpegQuality, 33);
    EXPECT_TRUE(p.XmpText.empty());
    EXPECT_TRUE(p.JpegMarkers.empty());
    EXPECT_FALSE(buffer.HasAlphaChannel());
    EXPECT_FALSE(io.Aborting());
    // A single report of 100 and a single finish notification make up a whole successful load.
    EXPECT_EQ(progress, std::vector<int>{100});
    EXPECT_EQ(finished, 1);
}

TEST_F(LoadBitmapStreamTest, ResolutionFromPixelsPerMetre) {
    struct TCase {
        std::int32_t PpmX, PpmY;
        int DpiX, DpiY;
    };
    // dpi = round(pixels per metre × 0.0254), and a result below 2 falls back to 96. For example
    // 11811 × 0.0254 = 299.9994 gives 300, 2835 × 0.0254 = 72.009 gives 72, and 0 gives 96.
    const TCase cases[] = {
        {3780, 3780, 96, 96},  {11811, 2835, 300, 72}, {0, 0, 96, 96},
        {0, 11811, 96, 300},   {1, 1, 96, 96}, // 0.0254 rounds to 0
        {59, 79, 96, 2},                       // 1.4986 is below 2, 2.0066 is not
        {-3780, 3780, 96, 96},                 // negative: below 2
    };
    int viewerX = 0, viewerY = 0;
    // OnImageLoaded hands the viewer the rounded resolution. Both captures are reset before each
    // case, so a missing call shows up as 0 rather than the previous case's value.
    io.OnImageLoaded = [&](int x, int y) {
        viewerX = x;
        viewerY = y;
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::to_string(c.PpmX) + " x " + std::to_string(c.PpmY));
        viewerX = viewerY = 0;
        TBmpLayout layout;
        layout.PpmX = c.PpmX;
        layout.PpmY = c.PpmY;
        Load(BuildBmp(layout));
        EXPECT_EQ(io.Params().DpiX, c.DpiX);
        EXPECT_EQ(io.Params().DpiY, c.DpiY);
        EXPECT_EQ(viewerX, c.DpiX) << "the viewer gets the resolution";
        EXPECT_EQ(viewerY, c.DpiY);
    }
    // The real copies keep the unrounded value.
    TBmpLayout layout;
    // 3780 × 0.0254 = 96.012. The rounded DpiX is 96, while DpiXReal keeps the fraction.
    layout.PpmX = 3780;
    Load(BuildBmp(layout));
    EXPECT_DOUBLE_EQ(io.Params().DpiXReal, 96.012);
}

TEST_F(LoadBitmapStreamTest, BmpVersionFollowsTheInfoHeaderSize) {
    struct TCase {
        std::uint32_t HeaderSize;
        int Version;
        int Dpi;
    };
    // The info header size alone decides BmpVersion: 40 gives 1, 64 gives 3, the 12-byte core
    // header gives 2, and 108, 124 and 52 give 0. The core header has no resolution fields, so its
    // dpi stays at the default 96 although 11811 pixels per metre were asked for.
    const TCase cases[] = {
        {40, 1, 300},  {64, 3, 300},  {12, 2, 96}, // the core header has no resolution
        {108, 0, 300}, {124, 0, 300}, {52, 0, 300},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE("header of " + std::to_string(c.HeaderSize) + " bytes");
        TBmpLayout layout;
        layout.HeaderSize = c.HeaderSize;
        layout.PpmX = layout.PpmY = 11811;
        Load(BuildBmp(layout));
        EXPECT_EQ(io.Params().BmpVersion, c.Version);
        EXPECT_EQ(io.Params().DpiX, c.Dpi);
        ExpectPicture(layout);
    }
}

TEST_F(LoadBitmapStreamTest, PixelDataOffsetIsCountedFromTheFileHeader) {
    // Three positions of the pixel data: after a gap, right after the
    // headers, and with the offset field 0 (data follows the palette).
    struct TCase {
        const char* Name;
        std::uint32_t Gap;
        bool WriteOffset;
    };
    const TCase cases[] = {
        {"gap of 10 bytes", 10, true}, {"no gap", 0, true}, {"offset field 0", 0, false}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.Name);
        TBmpLayout layout;
        layout.GapBeforePixels = c.Gap;
        layout.WriteDataOffset = c.WriteOffset;
        layout.ColoursUsed = 2; // a 24-bit file may carry a palette
        layout.Palette = {TRGBTriple{1, 2, 3}, TRGBTriple{4, 5, 6}};
        // The BMP starts 9 bytes into the stream.
        Bytes bytes(9, 0x55);
        const Bytes bmp = BuildBmp(layout);
        bytes.insert(bytes.end(), bmp.begin(), bmp.end());
        TMemoryStream stream(bytes);
        // The stream starts at byte 9, so the pixel data offset only lands right if it is counted
        // from where the BMP begins. The last check shows that the loader leaves the stream at the
        // end of the BMP, whichever of the three positions the pixels had.
        ASSERT_TRUE(stream.Seek(9));
        io.LoadBitmapStream(stream);
        ExpectPicture(layout);
        EXPECT_EQ(io.Params().ColorMap,
                  (std::vector<TRGBTriple>{TRGBTriple{1, 2, 3}, TRGBTriple{4, 5, 6}}));
        EXPECT_EQ(stream.Position(), static_cast<std::int64_t>(bytes.size()));
    }
}

// Whatever the palette order, the buffer gets 1 for the lighter colour. When the palette's first
// entry is the lighter one, the file's bits are inverted. The palette itself is still copied
// unchanged into ColorMap.
TEST_F(LoadBitmapStreamTest, OneBitFilesLoadAsBilevelWithBlackAsZero) {
    struct TCase {
        const char* Name;
        std::vector<TRGBTriple> Palette;
        std::uint32_t HeaderSize;
        bool Inverted; // the file's 0 bits are the light colour
    };
    const TRGBTriple black{0, 0, 0}, white{255, 255, 255}, navy{90, 0, 0}, cream{200, 240, 250};
    const TCase cases[] = {
        {"black, white", {black, white}, 40, false},
        {"white, black", {white, black}, 40, true},
        {"dark, light colours", {navy, cream}, 40, false},
        {"light, dark colours", {cream, navy}, 40, true},
        {"core header, white, black", {white, black}, 12, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.Name);
        TBmpLayout layout;
        layout.Bits = 1;
        layout.Width = 11; // two bytes of bits, five unused
        layout.Height = 3;
        layout.HeaderSize = c.HeaderSize;
        layout.Palette = c.Palette;
        layout.PadFill = 0xA5; // padding must not leak into the buffer
        Load(BuildBmp(layout));
        ASSERT_EQ(buffer.PixelFormat(), pf1g);
        EXPECT_EQ(io.Params().BitsPerSample, 1);
        EXPECT_EQ(io.Params().SamplesPerPixel, 1);
        EXPECT_EQ(io.Params().ColorMap, c.Palette);
        for (int y = 0; y < 3; ++y) {
            for (int x = 0; x < 11; ++x)
                EXPECT_EQ(Bit1(buffer, x, y), layout.Bit(x, y) != c.Inverted) << x << "," << y;
            // Eleven pixels use the top three bits of byte 1, so its low five bits (mask 0x1F)
            // must be clear. With PadFill 0xA5, any file padding copied into the row would show up
            // there or in bytes 2 and 3.
            EXPECT_EQ(buffer.ScanLine(y)[1] & 0x1F, 0) << "unused bits are clear";
            EXPECT_EQ(buffer.ScanLine(y)[2], 0);
            EXPECT_EQ(buffer.ScanLine(y)[3], 0);
        }
    }
}

TEST_F(LoadBitmapStreamTest, LoadsFromAFile) {
    // The process id in the name keeps parallel test runs apart. TRemove deletes the file when the
    // test returns, even after a failed assertion.
    const auto path = std::filesystem::temp_directory_path() /
                      ("pagora-load-" + std::to_string(::getpid()) + ".bmp");
    struct TRemove {
        std::filesystem::path Path;
        ~TRemove() { std::filesystem::remove(Path); }
    } removeLater{path};
    TBmpLayout layout;
    layout.Width = 9;
    layout.Height = 6;
    const Bytes bytes = BuildBmp(layout);
    std::ofstream(path, std::ios::binary)
        .write(reinterpret_cast<const char*>(bytes.data()),
               static_cast<std::streamsize>(bytes.size()));
    {
        // The inner block destroys the file stream before the picture is checked.
        auto stream = TFileStream::OpenRead(path.string());
        io.LoadBitmapStream(*stream);
    }
    ExpectPicture(layout);
}

// ------------------------------------------------------------------- errors

struct TBadCase {
    const char* Name;
    std::function<Bytes()> Make;
    const char* Message;
};

// Builds the file, then overwrites a little-endian field at byte offset `at`. A size of 2 writes
// 16 bits; any other size writes 32.
Bytes Patched(TBmpLayout layout, std::size_t at, std::uint32_t value, int size = 4) {
    Bytes bytes = BuildBmp(layout);
    if (size == 2)
        PutLe16(bytes, at, value);
    else
        PutLe32(bytes, at, value);
    return bytes;
}

// Truncates the bytes to `length`, making streams that end inside a header, the palette or the
// pixel data.
Bytes Cut(Bytes bytes, std::size_t length) {
    bytes.resize(length);
    return bytes;
}

TEST_F(LoadBitmapStreamTest, MalformedOrUnsupportedStreamsAreRefusedCleanly) {
    const TBmpLayout plain; // 5 x 3, 24 bits, rows of 16 bytes, 102 bytes in all
    // The offsets follow the BMP header layout: 10 is the pixel data offset, 14 the info header
    // size, 18 the width, 22 the height, 28 the 16-bit bits per pixel, 30 the compression and 46
    // the colours used. The pixels start at 14 + 40 = 54 and take 3 × 16 = 48 bytes, so a cut at
    // 101 loses exactly the last pixel byte. 0xFFFFFFFB read as signed is −5.
    const TBadCase cases[] = {
        {"empty stream", [] { return Bytes{}; },
         "Invalid BMP: the stream ends inside the file header"},
        {"cut inside the file header", [&] { return Cut(BuildBmp(plain), 10); },
         "Invalid BMP: the stream ends inside the file header"},
        {"no signature", [&] { return Patched(plain, 0, 'X' | 'X' << 8, 2); },
         "Invalid BMP: the stream does not start with \"BM\""},
        {"cut inside the info header", [&] { return Cut(BuildBmp(plain), 30); },
         "Invalid BMP: the stream ends inside the info header"},
        {"info header larger than the stream", [&] { return Patched(plain, 14, 0x7FFFFFFF); },
         "Invalid BMP: the stream ends inside the info header"},
        {"16-byte info header", [&] { return Patched(plain, 14, 16); },
         "Unsupported BMP: info header of 16 bytes"},
        {"width 0", [&] { return Patched(plain, 18, 0); }, "Invalid BMP: image size 0 x 3"},
        {"negative width", [&] { return Patched(plain, 18, 0xFFFFFFFB); },
         "Invalid BMP: image size -5 x 3"},
        {"height 0", [&] { return Patched(plain, 22, 0); }, "Invalid BMP: image size 5 x 0"},
        {"lowest height", [&] { return Patched(plain, 22, 0x80000000); },
         "Invalid BMP: height -2147483648"},
        {"8 bits", [&] { return Patched(plain, 28, 8, 2); }, "Unsupported BMP: 8 bits per pixel"},
        {"32 bits", [&] { return Patched(plain, 28, 32, 2); },
         "Unsupported BMP: 32 bits per pixel"},
        {"0 bits", [&] { return Patched(plain, 28, 0, 2); }, "Unsupported BMP: 0 bits per pixel"},
        {"run-length", [&] { return Patched(plain, 30, 1); },
         "Unsupported BMP: run-length compressed pixels"},
        {"colour masks", [&] { return Patched(plain, 30, 3); }, "Unsupported BMP: compression 3"},
        {"palette cut short", [&] { return Cut(Patched(plain, 46, 200), 60); },
         "Invalid BMP: the stream ends inside the palette"},
        {"offset into the headers", [&] { return Patched(plain, 10, 20); },
         "Invalid BMP: pixel data offset 20 points into the headers"},
        {"offset beyond the stream", [&] { return Patched(plain, 10, 5000); },
         "Invalid BMP: pixel data offset 5000 lies beyond the end of the stream"},
        {"last pixel byte missing", [&] { return Cut(BuildBmp(plain), 101); },
         "Invalid BMP: the stream ends inside the pixel data of 5 x 3 pixels"},
        {"huge size, few bytes",
         [&] {
             // 100000 × 100000 pixels at 3 bytes each need about 30 GB, yet the expected message
             // is the short-stream one, not an allocation failure.
             Bytes b = Patched(plain, 18, 100000);
             PutLe32(b, 22, 100000);
             return b;
         },
         "Invalid BMP: the stream ends inside the pixel data of 100000 x 100000 pixels"},
        {"largest width and height",
         [&] {
             // A single row at this width needs over 6 × 10^9 bytes, beyond 32 bits. The expected
             // message still names the full size as given in the file.
             Bytes b = Patched(plain, 18, 0x7FFFFFFF);
             PutLe32(b, 22, 0x7FFFFFFF);
             return b;
         },
         "Invalid BMP: the stream ends inside the pixel data of 2147483647 x 2147483647 pixels"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.Name);
        // Whatever the stream holds, the picture loaded before stays.
        TBmpLayout before;
        before.Width = 2;
        before.Height = 2;
        Load(BuildBmp(before));
        ASSERT_EQ(buffer.Width(), 2);
        finished = 0;
        // ADD_FAILURE is reached only if Load returns instead of throwing.
        try {
            Load(c.Make());
            ADD_FAILURE() << "no error";
        } catch (const EImageError& e) {
            EXPECT_STREQ(e.what(), c.Message);
        }
        ExpectPicture(before);
        EXPECT_EQ(io.Params().Width, 2) << "parameters are not touched";
        EXPECT_EQ(finished, 0);
    }
}

// Rows of 24 bytes make 192 bytes, more than the 100-byte cap, so the buffer cannot be allocated.
// The load must return without throwing, set the abort flag and leave the buffer empty. It must
// also stop before the step that rewrites FileName.
TEST_F(LoadBitmapStreamTest, ABufferThatCannotBeAllocatedSetsTheAbortFlag) {
    TBmpLayout small;
    small.Width = small.Height = 2;
    Load(BuildBmp(small));
    ASSERT_FALSE(buffer.IsEmpty());

    TBmpLayout layout;
    layout.Width = 8;
    layout.Height = 8; // 24-byte rows, 192 bytes
    TMaxImageBytesGuard cap(100);
    io.Params().FileName = "kept.png";
    EXPECT_NO_THROW(Load(BuildBmp(layout)));
    EXPECT_TRUE(io.Aborting());
    EXPECT_TRUE(buffer.IsEmpty());
    EXPECT_EQ(io.Params().FileName, "kept.png") << "the load stopped before its last step";
}

// A TImageIO with no buffer reads nothing from the stream and touches neither the metadata nor
// FileType. It still clears the abort flag, reports 100 and finishes once.
TEST_F(LoadBitmapStreamTest, WithoutABufferOnlyTheFinishNotificationIsGiven) {
    TImageIO detached;
    int done = 0;
    std::vector<int> seen;
    detached.OnFinishWork = [&] { ++done; };
    detached.OnProgress = [&](int percent) { seen.push_back(percent); };
    detached.SetAborting(true);
    detached.Params().XmpText = "kept";
    TBmpLayout layout;
    TMemoryStream stream(BuildBmp(layout));
    detached.LoadBitmapStream(stream);
    EXPECT_EQ(done, 1);
    EXPECT_EQ(seen, std::vector<int>{100});
    EXPECT_FALSE(detached.Aborting());
    EXPECT_EQ(stream.Position(), 0) << "nothing is read";
    EXPECT_EQ(detached.Params().XmpText, "kept");
    EXPECT_EQ(detached.Params().FileType, 0);
}

// The constructor copies the buffer's size into the record. The context is taken before
// SetAborting yet sees the change, so it reads the object's flag instead of holding a copy. Abort
// on the context sets that same flag.
TEST(ImageIOTest, ProgressContextIsBoundToTheEventAndTheAbortFlag) {
    TImageBuffer buffer;
    ASSERT_TRUE(buffer.Allocate(3, 4, pf24RGB));
    TImageIO io(&buffer);
    EXPECT_EQ(io.Params().Width, 3) << "the record starts with the buffer's size";
    EXPECT_EQ(io.Params().Height, 4);

    std::vector<int> seen;
    io.OnProgress = [&](int percent) { seen.push_back(percent); };
    TProgressContext context = io.ProgressContext();
    context.Report(40);
    EXPECT_EQ(seen, std::vector<int>{40});
    EXPECT_FALSE(context.Aborting());
    io.SetAborting(true);
    EXPECT_TRUE(context.Aborting()) << "the context reads the object's flag";
    io.SetAborting(false);
    context.Abort();
    EXPECT_TRUE(io.Aborting()) << "and a writer's abort reaches the object";

    TProgressContext silent; // no function, no flag: reports and aborts are ignored
    silent.Report(10);
    silent.Abort();
    EXPECT_FALSE(silent.Aborting());
}

} // namespace
