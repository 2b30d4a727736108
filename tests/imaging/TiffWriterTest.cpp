// The TIFF writer: the file layout where it is fixed (read with a small
// directory reader of our own), every stored form through libtiff and
// tiffinfo, the normalisation of the caller's parameters, append mode, and
// what full disks, aborts and bad parameters leave behind.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <functional>
#include <map>
#include <random>
#include <string>
#include <vector>

#include <unistd.h>

#include "imaging/ImageError.h"
#include "imaging/JpegTestSupport.h"
#include "imaging/LibTiffSupport.h"
#include "imaging/ReadCountingStream.h"
#include "imaging/Stream.h"
#include "imaging/TestImages.h"
#include "imaging/tiff_lzw.h"
#include "imaging/tiff_writer.h"

namespace pagora {
namespace {

using Bytes = std::vector<std::uint8_t>;

// ------------------------------------------------- a small directory reader

std::uint16_t Le16(const Bytes& b, std::size_t at) {
    // Reads a little-endian 16-bit value. std::vector::at throws std::out_of_range when an offset
    // runs past the end of the file. A stored offset that points outside the written bytes
    // therefore fails the test with an exception instead of yielding a value.
    return static_cast<std::uint16_t>(b.at(at) | b.at(at + 1) << 8);
}
// Reads a little-endian 32-bit value, lowest byte first: the bytes 1E 00 00 00 give 30. Like Le16,
// it goes through at(), so an offset past the end throws.
std::uint32_t Le32(const Bytes& b, std::size_t at) {
    return static_cast<std::uint32_t>(b.at(at)) | static_cast<std::uint32_t>(b.at(at + 1)) << 8 |
           static_cast<std::uint32_t>(b.at(at + 2)) << 16 |
           static_cast<std::uint32_t>(b.at(at + 3)) << 24;
}

// One 12-byte directory entry as read back from the file. Its values are decoded when the type is
// SHORT, LONG, RATIONAL or ASCII; the raw value field is kept as well.
struct TField {
    std::uint16_t Tag = 0;
    std::uint16_t Type = 0;
    std::uint32_t Count = 0;
    std::uint32_t Field = 0; // the raw value/offset field
    // True when the value's bytes (unit size times count) fit in 4 bytes. The value then sits in
    // the entry's own value field; otherwise Field holds the file offset of the data.
    bool Inline = true;
    std::vector<std::uint32_t> Values; // SHORT, LONG; RATIONAL as numerator, denominator
    std::string Text;                  // ASCII without the terminator
};

// A parsed image file directory: the offset it was read from, its entries in file order, and the
// offset of the next directory, where 0 ends the chain.
struct TDirectory {
    std::uint32_t Offset = 0;
    std::vector<TField> Fields;
    std::uint32_t Next = 0;

    // Linear search that returns the first entry with the tag, or nullptr when it is absent. Tests
    // dereference the result directly only for tags they expect to be present.
    const TField* Find(std::uint16_t tag) const {
        for (const TField& f : Fields)
            if (f.Tag == tag)
                return &f;
        return nullptr;
    }
    // Returns 0xFFFFFFFF both when the tag is missing and when i is past its values. A test
    // expecting a real value then fails instead of crashing. Entries of BYTE, ASCII or UNDEFINED
    // type have no Values, so they also give 0xFFFFFFFF.
    std::uint32_t Value(std::uint16_t tag, std::size_t i = 0) const {
        const TField* f = Find(tag);
        return f != nullptr && i < f->Values.size() ? f->Values[i] : 0xFFFFFFFF;
    }
    // Tags in file order. TIFF requires entries sorted by ascending tag, so comparing this list
    // checks both which tags are present and their order.
    std::vector<std::uint16_t> Tags() const {
        std::vector<std::uint16_t> tags;
        for (const TField& f : Fields)
            tags.push_back(f.Tag);
        return tags;
    }
};

// Parses the directory at offset: a 16-bit entry count, that many 12-byte entries, then the 32-bit
// next offset. Offsets are taken from the start of the given bytes, so the bytes must begin at the
// TIFF header.
TDirectory ReadDirectory(const Bytes& file, std::uint32_t offset) {
    TDirectory d;
    d.Offset = offset;
    const std::uint16_t n = Le16(file, offset);
    for (std::uint16_t i = 0; i < n; ++i) {
        // Entry i starts 2 bytes past the count. For example, entry 3 of a directory at offset 100
        // begins at 100 + 2 + 36 = 138.
        const std::size_t at = offset + 2 + 12u * i;
        TField f;
        f.Tag = Le16(file, at);
        f.Type = Le16(file, at + 2);
        f.Count = Le32(file, at + 4);
        f.Field = Le32(file, at + 8);
        // Sets the size of one value from its type: SHORT 2, LONG 4, RATIONAL 8. Every other type
        // is counted as one byte, which covers BYTE, ASCII and UNDEFINED.
        const std::size_t unit = f.Type == 3 ? 2 : f.Type == 4 ? 4 : f.Type == 5 ? 8 : 1;
        const std::size_t bytes = unit * f.Count;
        // Up to 4 bytes are stored in the entry itself. For example, three SHORTs (6 bytes) go out
        // of line, while two SHORTs (4 bytes) stay inline.
        f.Inline = bytes <= 4;
        // Inline data begins at the entry's value field, 8 bytes into the entry. Out-of-line data
        // begins at the offset that field holds.
        const std::size_t data = f.Inline ? at + 8 : f.Field;
        // Only SHORT, LONG and RATIONAL fill Values. BYTE and UNDEFINED data is left for the
        // caller to read by offset, and ASCII is read as text just below.
        for (std::uint32_t k = 0; k < f.Count && f.Type != 2 && f.Type != 1 && f.Type != 7; ++k) {
            if (f.Type == 3)
                f.Values.push_back(Le16(file, data + 2 * k));
            else if (f.Type == 4)
                f.Values.push_back(Le32(file, data + 4 * k));
            else if (f.Type == 5) {
                // A RATIONAL adds two values, numerator then denominator. So for a single
                // rational, Values is {numerator, denominator}, as in {300, 1}.
                f.Values.push_back(Le32(file, data + 8 * k));
                f.Values.push_back(Le32(file, data + 8 * k + 4));
            }
        }
        // The ASCII count includes the terminating NUL, so the condition k + 1 < Count stops
        // before it. A count of 0 or 1 leaves Text empty.
        if (f.Type == 2)
            for (std::uint32_t k = 0; k + 1 < f.Count; ++k)
                f.Text.push_back(static_cast<char>(file.at(data + k)));
        d.Fields.push_back(f);
    }
    // The next-directory offset follows the last entry. With n entries it sits at offset + 2 +
    // 12n.
    d.Next = Le32(file, offset + 2 + 12u * n);
    return d;
}

// The first directory's offset is the LONG at bytes 4..7 of the header.
TDirectory FirstDirectory(const Bytes& file) {
    return ReadDirectory(file, Le32(file, 4));
}

// ---------------------------------------------------------------- writing

struct TSaved {
    // The whole stream contents after the write, including any bytes passed in as the initial
    // contents.
    Bytes Data;
    // Holds WriteTiffImage's return value. The tests read it as the number of images in the file
    // afterwards, with 0 meaning nothing usable was added to a new file.
    std::int32_t Result = -1;
    // The abort flag as the writer left it. The writer sets it on a failed write or an unusable
    // stream, as well as the progress callback being able to set it.
    bool Aborted = false;
    // Every progress value reported, in the order it was reported.
    std::vector<int> Progress;
};

// Runs one save into a memory stream filled with initial. params is a non-const reference because
// the writer normalises the record and tests check the changed fields. In append mode, initial is
// the existing file.
TSaved Save(const TImageBuffer& buffer, TImageParams& params, bool append = false,
            Bytes initial = {}) {
    TSaved saved;
    bool abort = false;
    TProgressContext progress;
    progress.AbortFlag = &abort;
    // The lambda keeps a reference to saved. saved lives until Save returns, which is after the
    // writer's last callback.
    progress.Progress = [&](int p) { saved.Progress.push_back(p); };
    // initial is taken by value and moved into the stream, so callers may pass an existing file
    // without it being changed.
    TMemoryStream out(std::move(initial));
    saved.Result = WriteTiffImage(out, append, buffer, progress, params);
    // Read only after the call, so a flag set anywhere inside the writer is seen.
    saved.Aborted = abort;
    saved.Data = out.Data();
    return saved;
}

// `tiffinfo -D` (directory and strip data) on the bytes: its output when it
// reports an error, "" when it is happy. Skips when the tool is missing.
std::string TiffInfoErrors(const Bytes& data) {
    // The counter and the process id together give each temporary file its own name, across
    // repeated calls and across test processes running at the same time.
    static int counter = 0;
    const std::filesystem::path path =
        std::filesystem::temp_directory_path() / ("pagora-tiffinfo-" + std::to_string(::getpid()) +
                                                  "-" + std::to_string(counter++) + ".tif");
    // If the file cannot be created nothing is written. tiffinfo then fails on the missing file,
    // and that failure shows up in the status and output below.
    if (std::FILE* f = std::fopen(path.c_str(), "wb")) {
        std::fwrite(data.data(), 1, data.size(), f);
        std::fclose(f);
    }
    // The path is single-quoted for the shell, and stderr is merged into stdout. That way
    // libtiff's error and warning lines reach output.
    const std::string command = "tiffinfo -D '" + path.string() + "' 2>&1";
    std::string output;
    int status = -1;
    if (std::FILE* p = ::popen(command.c_str(), "r")) {
        // fgets reads at most 511 characters at a time. The loop appends every piece until end of
        // output, so long lines are kept whole.
        char buf[512];
        while (std::fgets(buf, sizeof buf, p) != nullptr)
            output += buf;
        // pclose returns the command's wait status. Any nonzero value counts as an error,
        // including a shell that could not run tiffinfo.
        status = ::pclose(p);
    }
    // The temporary file is removed before the output is judged, so it is removed whatever the
    // result.
    std::filesystem::remove(path);
    // Any mention of "Error" or "error" in the output also counts as a failure, whatever the exit
    // status.
    const bool error = status != 0 || output.find("Error") != std::string::npos ||
                       output.find("error") != std::string::npos;
    // Returning "" on success lets callers write EXPECT_EQ(..., ""). gtest then prints the whole
    // tiffinfo output when a file is rejected.
    return error ? output : std::string();
}

bool HaveTiffInfo() {
    // Asks the shell once per process whether tiffinfo is on the PATH. The static keeps the
    // answer, so later tests do not spawn another shell.
    static const bool have = std::system("command -v tiffinfo >/dev/null 2>&1") == 0;
    return have;
}

// ------------------------------------------------------------ test images

// Many colours: a gradient with a few hard edges.
TImageBuffer ColourPage(int width, int height) {
    // Red is x*5+y and green is y*3, both wrapping modulo 256 through the casts. Blue switches
    // every 7 columns between a flat 200 and x*y, which gives hard vertical edges.
    return test::MakeRgb(width, height, [](int x, int y) {
        return TRGBTriple{static_cast<std::uint8_t>(x * 5 + y), static_cast<std::uint8_t>(y * 3),
                          static_cast<std::uint8_t>((x / 7) % 2 == 0 ? 200 : x * y)};
    });
}

// Exactly `count` colours (count <= 256), in blocks.
TImageBuffer FewColours(int width, int height, int count) {
    // The index i cycles through count values in steps 3 pixels wide and 2 tall. Because 37 is
    // odd, i*37 modulo 256 differs for every i below 256, so the red byte alone keeps all count
    // colours distinct.
    return test::MakeRgb(width, height, [count](int x, int y) {
        const int i = (x / 3 + y / 2) % count;
        return TRGBTriple{static_cast<std::uint8_t>(i * 37), static_cast<std::uint8_t>(i * 11 + 5),
                          static_cast<std::uint8_t>(255 - i)};
    });
}

// A 24-bit buffer whose three channels are equal. This lets the writer detect a grey page held in
// an RGB buffer.
TImageBuffer GreyPage(int width, int height) {
    return test::MakeRgb(width, height, [](int x, int y) {
        const auto v = static_cast<std::uint8_t>(x * 7 + y * 3);
        return TRGBTriple{v, v, v};
    });
}

// A pf8g buffer with one byte per pixel; the value is x*9 + y*5 modulo 256.
TImageBuffer Grey8(int width, int height) {
    TImageBuffer b;
    EXPECT_TRUE(b.Allocate(width, height, pf8g));
    for (int y = 0; y < height; ++y)
        for (int x = 0; x < width; ++x)
            b.ScanLine(y)[x] = static_cast<std::uint8_t>(x * 9 + y * 5);
    return b;
}

// A pf16g buffer with two bytes per pixel. Each 16-bit value is memcpy'd into the row instead of
// stored through a cast pointer, which avoids an unaligned 16-bit store.
TImageBuffer Grey16(int width, int height) {
    TImageBuffer b;
    EXPECT_TRUE(b.Allocate(width, height, pf16g));
    for (int y = 0; y < height; ++y)
        for (int x = 0; x < width; ++x) {
            const auto v = static_cast<std::uint16_t>(x * 1000 + y * 77);
            std::memcpy(b.ScanLine(y) + 2 * x, &v, 2);
        }
    return b;
}

// Fills all 256 palette entries, so any index has a colour. maxIndex bounds the indexes the pixels
// use: 9 gives indexes 0..9, and 15 keeps them within 4 bits.
TImageBuffer Palette8(int width, int height, int maxIndex = 255) {
    TImageBuffer b;
    EXPECT_TRUE(b.Allocate(width, height, pf8p));
    for (int i = 0; i < 256; ++i)
        b.SetPaletteEntry(i, TRGBTriple{static_cast<std::uint8_t>(i),
                                        static_cast<std::uint8_t>(255 - i),
                                        static_cast<std::uint8_t>(i * 3)});
    for (int y = 0; y < height; ++y)
        for (int x = 0; x < width; ++x)
            b.ScanLine(y)[x] = static_cast<std::uint8_t>((x + 3 * y) % (maxIndex + 1));
    return b;
}

// Bilevel text-like blocks; 1 = white as in pf1g.
TImageBuffer Bilevel(int width, int height) {
    // Builds a pf1g page by setting one bit per white pixel, most significant bit first, in byte
    // x/8 of the row.
    TImageBuffer b;
    EXPECT_TRUE(b.Allocate(width, height, pf1g));
    for (int y = 0; y < height; ++y)
        for (int x = 0; x < width; ++x) {
            // A pixel is black where (x/4 + y/5) % 3 == 0 and x % 11 < 8, and along every 17th
            // row. This gives text-like blocks plus full-width lines.
            const bool black = ((x / 4 + y / 5) % 3 == 0 && x % 11 < 8) || (y % 17 == 0);
            if (!black)
                b.ScanLine(y)[x / 8] |= static_cast<std::uint8_t>(0x80 >> (x % 8));
        }
    return b;
}

// A pfCMYK buffer: four bytes per pixel, so each row loop covers 4*width bytes.
TImageBuffer Cmyk(int width, int height) {
    TImageBuffer b;
    EXPECT_TRUE(b.Allocate(width, height, pfCMYK));
    for (int y = 0; y < height; ++y)
        for (int x = 0; x < 4 * width; ++x)
            b.ScanLine(y)[x] = static_cast<std::uint8_t>(x * 13 + y);
    return b;
}

// A pfRGB48 buffer: three 16-bit samples per pixel, 6 bytes per pixel. Each sample is written with
// memcpy.
TImageBuffer Rgb48(int width, int height) {
    TImageBuffer b;
    EXPECT_TRUE(b.Allocate(width, height, pfRGB48));
    for (int y = 0; y < height; ++y)
        for (int x = 0; x < 3 * width; ++x) {
            const auto v = static_cast<std::uint16_t>(x * 700 + y * 3);
            std::memcpy(b.ScanLine(y) + 2 * x, &v, 2);
        }
    return b;
}

// Flat 16 x 16 blocks of four colours: whole MCUs, so that JPEG coding
// keeps them close.
TImageBuffer JpegBlocks() {
    // A 64 x 32 image: four flat blocks across and two down. The colour index is (x/16 + y/16) %
    // 4, so neighbouring blocks always differ.
    return test::MakeRgb(64, 32, [](int x, int y) {
        static const TRGBTriple colours[] = {
            {30, 60, 200}, {200, 200, 200}, {20, 160, 40}, {140, 20, 90}};
        return colours[(x / 16 + y / 16) % 4];
    });
}

// Takes the buffer by value and returns it with an alpha channel of x*17 + y. That alpha is not
// all 255, so the writer has to store it as an extra sample.
TImageBuffer WithAlpha(TImageBuffer b) {
    TImageBuffer& alpha = b.AlphaChannel();
    for (int y = 0; y < b.Height(); ++y)
        for (int x = 0; x < b.Width(); ++x)
            alpha.ScanLine(y)[x] = static_cast<std::uint8_t>(x * 17 + y);
    return b;
}

// Reads pixel x of a packed 1-bit row, most significant bit first. For example, pixel 9 is mask
// 0x40 of byte 1.
bool BitOf(const std::uint8_t* row, int x) {
    return (row[x / 8] & (0x80 >> (x % 8))) != 0;
}

// ------------------------------------------------------- the default page

TEST(TiffWriterLayoutTest, DefaultPageSave) {
    // A width of 37 makes each row 111 bytes, which is a multiple of neither 2 nor 4, so any row
    // padding would shift the offsets checked below.
    const TImageBuffer page = ColourPage(37, 11);
    TImageParams params; // pf24RGB, 8 bits, 3 samples, DpiX = DpiY = 96
    const TSaved saved = Save(page, params);
    ASSERT_EQ(saved.Result, 1);
    ASSERT_FALSE(saved.Aborted);
    const Bytes& f = saved.Data;
    // "II" followed by 42 is the little-endian TIFF header. The first-directory offset in bytes
    // 4..7 is followed through FirstDirectory below.
    EXPECT_EQ(Bytes(f.begin(), f.begin() + 4), (Bytes{'I', 'I', 42, 0}));
    // Bytes 8..29 hold the out-of-line values, written before the pixels: XResolution 96/1 and
    // YResolution 96/1 as two LONGs each, then BitsPerSample 8,8,8 as three SHORTs. That is 22
    // bytes, so the pixels start at 30.
    EXPECT_EQ(Bytes(f.begin() + 8, f.begin() + 30),
              (Bytes{96, 0, 0, 0, 1, 0, 0, 0, 96, 0, 0, 0, 1, 0, 0, 0, 8, 0, 8, 0, 8, 0}));

    const TDirectory d = FirstDirectory(f);
    // TIFF requires a directory to begin on a word boundary, that is, at an even offset.
    EXPECT_EQ(d.Offset % 2, 0u);
    // The expected tags in ascending order: NewSubfileType, ImageWidth, ImageLength,
    // BitsPerSample, Compression, PhotometricInterpretation, StripOffsets, SamplesPerPixel,
    // RowsPerStrip, StripByteCounts, XResolution, YResolution and ResolutionUnit.
    EXPECT_EQ(d.Tags(), (std::vector<std::uint16_t>{254, 256, 257, 258, 259, 262, 273, 277, 278,
                                                    279, 282, 283, 296}));
    EXPECT_EQ(d.Next, 0u);
    EXPECT_EQ(d.Value(254), 0u);
    EXPECT_EQ(d.Value(256), 37u);
    EXPECT_EQ(d.Value(257), 11u);
    // Three SHORTs take 6 bytes, so BitsPerSample is out of line. Its Field is the offset 24: the
    // 8-byte header plus the two 8-byte rationals.
    EXPECT_EQ(d.Find(258)->Field, 24u);
    EXPECT_EQ(d.Value(259), 1u);
    // Compression 1 means no compression. The next line expects PhotometricInterpretation 2, which
    // is RGB.
    EXPECT_EQ(d.Value(262), 2u);
    // With a single strip, its offset fits in the entry. It points just past the 22 bytes of
    // out-of-line values.
    EXPECT_EQ(d.Value(273), 30u);
    EXPECT_EQ(d.Value(277), 3u);
    EXPECT_EQ(d.Value(278), 11u);
    // 37 * 3 * 11 = 1221 bytes: the whole image in one uncompressed strip.
    EXPECT_EQ(d.Value(279), 37u * 3 * 11);
    EXPECT_EQ(d.Find(282)->Field, 8u);
    EXPECT_EQ(d.Find(283)->Field, 16u);
    // ResolutionUnit 2 means inches.
    EXPECT_EQ(d.Value(296), 2u);

    // The rows from offset 30: red, green, blue per pixel, no padding.
    for (int y = 0; y < 11; ++y)
        for (int x = 0; x < 37; ++x) {
            const TRGBTriple c = test::Pixel24(page, x, y);
            // Pixel (x, y) starts at 30 + (y*37 + x)*3. For example, (1, 1) is at 30 + 38*3 = 144.
            const std::size_t at = 30 + static_cast<std::size_t>(y * 37 + x) * 3;
            ASSERT_EQ(f[at], c.Red);
            ASSERT_EQ(f[at + 1], c.Green);
            ASSERT_EQ(f[at + 2], c.Blue);
        }
    // Rows are reported from 0, never 100.
    ASSERT_EQ(saved.Progress.size(), 11u);
    EXPECT_EQ(saved.Progress.front(), 0);
    EXPECT_EQ(saved.Progress.back(), 90); // trunc(10 x 100 / 11)
}

TEST(TiffWriterLayoutTest, OffsetsCountFromTheStartOfTheTiff) {
    // Written after 13 bytes of something else, the TIFF from there on is the
    // same as one written at the start of a file.
    const TImageBuffer page = ColourPage(16, 16);
    TImageParams params;
    params.TiffCompression = 5;
    params.TiffImageDescription = "offsets";
    // Each save gets its own record, because the writer may change the record it is given. Reusing
    // one could make the second save differ for that reason alone.
    const Bytes alone = Save(page, params).Data;
    TImageParams again;
    again.TiffCompression = 5;
    again.TiffImageDescription = "offsets";
    TMemoryStream out(Bytes(13, 0xEE));
    // The writer starts at the stream's current position, 13. The bytes before that position must
    // survive as they were.
    ASSERT_TRUE(out.Seek(13));
    TProgressContext progress;
    ASSERT_EQ(WriteTiffImage(out, false, page, progress, again), 1);
    EXPECT_EQ(Bytes(out.Data().begin(), out.Data().begin() + 13), Bytes(13, 0xEE));
    // The two tails are byte-for-byte equal. This shows every stored offset counts from where the
    // TIFF began, not from the start of the stream.
    EXPECT_EQ(Bytes(out.Data().begin() + 13, out.Data().end()), alone);
}

TEST(TiffWriterLayoutTest, StripsHoldAbout512KiBOfBufferRows) {
    // For one image height at width 816: the expected RowsPerStrip and the number of strips.
    struct TCase {
        int Height;
        std::uint32_t RowsPerStrip;
        std::uint32_t Strips;
    };
    // 816 pixels x 3 bytes = 2448 bytes per row.
    for (const TCase& c : {TCase{1056, 264, 4}, TCase{1057, 264, 5}, TCase{200, 200, 1}}) {
        const TImageBuffer page = ColourPage(816, c.Height);
        TImageParams params;
        const TSaved saved = Save(page, params);
        const TDirectory d = FirstDirectory(saved.Data);
        EXPECT_EQ(d.Value(278), c.RowsPerStrip) << c.Height;
        const TField* offsets = d.Find(273);
        const TField* counts = d.Find(279);
        ASSERT_EQ(offsets->Count, c.Strips);
        ASSERT_EQ(counts->Count, c.Strips);
        // With one strip, the offset and the byte count are single LONGs held in their entries.
        // With more strips, both arrays go out of line at even offsets.
        EXPECT_EQ(offsets->Inline, c.Strips == 1);
        if (c.Strips > 1) {
            EXPECT_EQ(offsets->Field % 2, 0u);
            EXPECT_EQ(counts->Field % 2, 0u);
        }
        for (std::uint32_t k = 0; k < c.Strips; ++k) {
            // The last strip may be short. For 1057 rows, strip 4 holds 1057 - 4*264 = 1 row,
            // which is 2448 bytes.
            const std::uint32_t rows = std::min<std::uint32_t>(
                c.RowsPerStrip, static_cast<std::uint32_t>(c.Height) - k * c.RowsPerStrip);
            EXPECT_EQ(counts->Values[k], rows * 2448) << "strip " << k;
        }
        const test::TDecodedTiff decoded = test::DecodeTiff(saved.Data);
        ASSERT_TRUE(decoded.Decoded);
        EXPECT_EQ(decoded.Strips, c.Strips);
        // Checks the last row, which lies in the short final strip whenever there is one.
        const int y = c.Height - 1;
        EXPECT_EQ(decoded.Row(static_cast<std::uint32_t>(y))[0], test::Pixel24(page, 0, y).Red);
    }
}

TEST(TiffWriterLayoutTest, TextTagsSitInTheirEntryUpToThreeCharacters) {
    // "abc" plus its NUL is 4 bytes and fits in the entry. "abcd" needs 5 bytes and goes out of
    // line.
    for (const std::string& text : {std::string("abc"), std::string("abcd")}) {
        TImageParams params;
        params.TiffImageDescription = text;
        params.TiffDocumentName = "doc";
        params.TiffPageName = "a longer page name";
        const TSaved saved = Save(ColourPage(5, 5), params);
        const TDirectory d = FirstDirectory(saved.Data);
        const TField* description = d.Find(270);
        ASSERT_NE(description, nullptr);
        EXPECT_EQ(description->Count, text.size() + 1);
        EXPECT_EQ(description->Inline, text.size() <= 3);
        EXPECT_EQ(description->Text, text);
        if (!description->Inline) {
            // The description is the first out-of-line value the writer emits, so it sits right
            // after the 8-byte header.
            EXPECT_EQ(description->Field, 8u) << "made first, written first";
        }
        EXPECT_EQ(d.Find(269)->Text, "doc");
        // The page name is too long for the entry, so it goes out of line, and the next check
        // requires an even offset for it.
        EXPECT_EQ(d.Find(285)->Text, "a longer page name");
        EXPECT_EQ(d.Find(285)->Field % 2, 0u);
        // The first rational follows the description at an even offset.
        EXPECT_EQ(d.Find(282)->Field, text.size() <= 3 ? 8u : 14u);
        // libtiff must open and decode the file without reporting an error, whichever way the
        // description was stored.
        EXPECT_TRUE(test::DecodeTiff(saved.Data).Errors.empty());
    }
}

TEST(TiffWriterLayoutTest, PageNumberPositionAndResolution) {
    TImageParams params;
    params.TiffPageNumber = 0;
    // A negative page count is stored as 65535 in the second PageNumber SHORT, as the check on 297
    // below shows.
    params.TiffPageCount = -1;
    // XPosition is stored as the rational 5/1. YPosition is left at its default, and no tag 287 is
    // written for it.
    params.TiffXPos = 5;
    params.DpiX = 300;
    params.DpiY = 0; // no resolution: the default 96
    const TDirectory d = FirstDirectory(Save(ColourPage(4, 4), params).Data);
    // PageNumber (297) holds the page number and then the page count.
    EXPECT_EQ(d.Find(297)->Values, (std::vector<std::uint32_t>{0, 65535}));
    EXPECT_EQ(d.Find(286)->Values, (std::vector<std::uint32_t>{5, 1}));
    EXPECT_EQ(d.Find(287), nullptr);
    EXPECT_EQ(d.Find(282)->Values, (std::vector<std::uint32_t>{300, 1}));
    EXPECT_EQ(d.Find(283)->Values, (std::vector<std::uint32_t>{96, 1}));

    // With a default record, neither PageNumber nor XPosition is written. Both tags appear only
    // when they are set.
    TImageParams none;
    const TDirectory plain = FirstDirectory(Save(ColourPage(4, 4), none).Data);
    EXPECT_EQ(plain.Find(297), nullptr);
    EXPECT_EQ(plain.Find(286), nullptr);
}

TEST(TiffWriterLayoutTest, MetadataBlocks) {
    TImageParams params;
    // One IPTC record: record 2, dataset 5, and 5 bytes of data.
    params.IptcRecords = {TIptcRecord{2, 5, {'T', 'i', 't', 'l', 'e'}}};
    params.XmpText = "<x:xmpmeta/>";
    params.Annotations = {1, 2, 3, 4, 5};
    // A 200-byte profile of zeros with "acsp" at offset 36, where an ICC profile header carries
    // its signature. The writer stores it as tag 34675.
    params.IccProfile.Data.assign(200, 0);
    std::memcpy(params.IccProfile.Data.data() + 36, "acsp", 4);
    const TSaved saved = Save(ColourPage(4, 4), params);
    const TDirectory d = FirstDirectory(saved.Data);
    // IPTC: 1C 02 05 00 05 "Title", padded to 12 bytes = 3 LONGs.
    const TField* iptc = d.Find(33723);
    ASSERT_NE(iptc, nullptr);
    // The IPTC block is stored as LONGs, so its 10 bytes are padded to 12, giving a count of 3.
    EXPECT_EQ(iptc->Count, 3u);
    EXPECT_EQ(Bytes(saved.Data.begin() + iptc->Field, saved.Data.begin() + iptc->Field + 12),
              (Bytes{0x1C, 2, 5, 0, 5, 'T', 'i', 't', 'l', 'e', 0, 0}));
    // The XMP (700) count equals the text's length in bytes, with no terminator counted.
    EXPECT_EQ(d.Find(700)->Count, params.XmpText.size());
    EXPECT_EQ(d.Find(32932)->Count, 5u);
    // The ICC profile is stored whole, 200 bytes, as type 7 (UNDEFINED).
    EXPECT_EQ(d.Find(34675)->Count, 200u);
    EXPECT_EQ(d.Find(34675)->Type, 7u);

    params.IccProfile.Applied = true; // already in the pixels: not written again
    EXPECT_EQ(FirstDirectory(Save(ColourPage(4, 4), params).Data).Find(34675), nullptr);
}

// ------------------------------------------------ bilevel and fax forms

TEST(TiffWriterFormTest, BilevelBufferStoredAsItIsOrInvertedForFax) {
    const TImageBuffer page = Bilevel(45, 9);
    {
        TImageParams params;
        // One bit and one sample with no compression: the buffer's packed rows are copied as they
        // are.
        params.BitsPerSample = 1;
        params.SamplesPerPixel = 1;
        const TSaved saved = Save(page, params);
        const TDirectory d = FirstDirectory(saved.Data);
        EXPECT_EQ(d.Value(258), 1u);
        // PhotometricInterpretation 1 (BlackIsZero) matches pf1g, where a set bit is white.
        EXPECT_EQ(d.Value(262), 1u);
        EXPECT_EQ(d.Value(277), 1u);
        // One strip; this is its offset.
        const std::uint32_t at = d.Value(273);
        for (int y = 0; y < 9; ++y)
            for (int i = 0; i < 6; ++i) {
                std::uint8_t expected = page.ScanLine(y)[i];
                if (i == 5)
                    expected &= 0xF8; // 45 pixels: three padding bits, zero
                ASSERT_EQ(saved.Data[at + static_cast<std::uint32_t>(y * 6 + i)], expected);
            }
    }
    {
        TImageParams params;
        params.BitsPerSample = 1;
        params.SamplesPerPixel = 1;
        // With compression 4 (G4) the bits are stored inverted and the photometric tag becomes 0
        // (WhiteIsZero).
        params.TiffCompression = 4;
        const TSaved saved = Save(page, params);
        const TDirectory d = FirstDirectory(saved.Data);
        EXPECT_EQ(d.Value(259), 4u);
        EXPECT_EQ(d.Value(262), 0u);
        // For the fax case the writer also adds FillOrder 1, PlanarConfiguration 1, CleanFaxData
        // 0, T4Options 0 and T6Options 0.
        EXPECT_EQ(d.Value(266), 1u);
        EXPECT_EQ(d.Value(284), 1u);
        EXPECT_EQ(d.Value(327), 0u);
        EXPECT_EQ(d.Value(292), 0u);
        EXPECT_EQ(d.Value(293), 0u);
        // DecodeTiff returns the file's bits. With WhiteIsZero, each decoded bit is the opposite
        // of the buffer's bit.
        const test::TDecodedTiff decoded = test::DecodeTiff(saved.Data);
        ASSERT_TRUE(decoded.Decoded);
        for (int y = 0; y < 9; ++y)
            for (int x = 0; x < 45; ++x)
                ASSERT_NE(BitOf(decoded.Row(static_cast<std::uint32_t>(y)), x),
                          BitOf(page.ScanLine(y), x))
                    << "stored inverted: 1 = black";
    }
}

TEST(TiffWriterFormTest, FaxCompressionOfAColourPageGivesUncompressedRgb) {
    TImageParams params;
    params.TiffCompression = 4;
    // Fax compression applies only to bilevel data. A 24-bit page falls back to no compression and
    // stays RGB, with no fax-only tags.
    const TSaved saved = Save(ColourPage(20, 6), params);
    const TDirectory d = FirstDirectory(saved.Data);
    EXPECT_EQ(d.Value(259), 1u);
    EXPECT_EQ(d.Value(262), 2u);
    EXPECT_EQ(d.Value(277), 3u);
    EXPECT_EQ(d.Find(266), nullptr);
    EXPECT_EQ(d.Find(292), nullptr);
    // Uncompressed size check: 20 * 6 * 3 = 360 bytes.
    EXPECT_EQ(d.Value(279), 20u * 6 * 3);
}

TEST(TiffWriterFormTest, ColourImageWithOneBitGoesThroughTheTwoColourConversion) {
    // Two colours: the darker becomes black (0), whatever comes first.
    const TImageBuffer page = test::MakeRgb(16, 4, [](int x, int) {
        return x < 5 ? TRGBTriple{250, 250, 250} : TRGBTriple{10, 0, 90};
    });
    TImageParams params;
    params.BitsPerSample = 1;
    params.SamplesPerPixel = 1;
    const test::TDecodedTiff decoded = test::DecodeTiff(Save(page, params).Data);
    ASSERT_TRUE(decoded.Decoded);
    // A 1-bit page from a colour image is written as BlackIsZero.
    EXPECT_EQ(decoded.Photometric, 1);
    EXPECT_EQ(decoded.Row(0)[0], 0xF8); // pixels 0..4 white
    // Pixels 8..15 are all the darker colour, so byte 1 is 0.
    EXPECT_EQ(decoded.Row(0)[1], 0x00);
}

// --------------------------------------------- LZW predictor and alpha

TEST(TiffWriterFormTest, LzwOnAColourPageUsesThePredictor) {
    const TImageBuffer page = ColourPage(33, 7);
    TImageParams params;
    params.TiffCompression = 5;
    const TSaved saved = Save(page, params);
    const TDirectory d = FirstDirectory(saved.Data);
    EXPECT_EQ(d.Value(259), 5u);
    // Predictor 2 is horizontal differencing.
    EXPECT_EQ(d.Value(317), 2u);
    // The strip without the predictor tag: libtiff's LZW decoder gives the
    // differences themselves.
    const std::uint32_t at = d.Value(273);
    const Bytes strip(saved.Data.begin() + at, saved.Data.begin() + at + d.Value(279));
    test::TRawTiffLayout layout;
    // Wrapping the strip as 99 one-sample 8-bit pixels per row, with no predictor tag, makes
    // libtiff undo only the LZW coding. The predictor's differences come back as they were stored.
    layout.Width = 33 * 3;
    layout.Height = 7;
    layout.RowsPerStrip = 7;
    layout.Compression = COMPRESSION_LZW;
    const test::TDecodedTiff raw = test::DecodeTiff(test::WrapRawStrips(layout, {strip}));
    ASSERT_TRUE(raw.Decoded);
    for (int y = 0; y < 7; ++y)
        for (int x = 0; x < 33; ++x) {
            const TRGBTriple c = test::Pixel24(page, x, y);
            // Each channel is differenced against the pixel to its left. Column 0 is differenced
            // against zero, so it is stored as it is. The uint8 casts make the expected values
            // wrap modulo 256.
            const TRGBTriple left = x == 0 ? TRGBTriple{} : test::Pixel24(page, x - 1, y);
            const std::uint8_t* p = raw.Row(static_cast<std::uint32_t>(y)) + 3 * x;
            ASSERT_EQ(p[0], static_cast<std::uint8_t>(c.Red - left.Red)) << x << "," << y;
            ASSERT_EQ(p[1], static_cast<std::uint8_t>(c.Green - left.Green));
            ASSERT_EQ(p[2], static_cast<std::uint8_t>(c.Blue - left.Blue));
        }
    // And libtiff undoes it.
    const test::TDecodedTiff decoded = test::DecodeTiff(saved.Data);
    ASSERT_TRUE(decoded.Decoded);
    // The last pixel's red: row 6 at offset 3*32.
    EXPECT_EQ(decoded.Row(6)[3 * 32], test::Pixel24(page, 32, 6).Red);
}

TEST(TiffWriterFormTest, AlphaChannelThatIsNotOpaqueAddsASampleAndDropsThePredictor) {
    const TImageBuffer page = WithAlpha(ColourPage(21, 5));
    TImageParams params;
    params.TiffCompression = 5;
    const TSaved saved = Save(page, params);
    const TDirectory d = FirstDirectory(saved.Data);
    // With an alpha sample the writer leaves out the Predictor tag even though LZW is used.
    EXPECT_EQ(d.Find(317), nullptr);
    EXPECT_EQ(d.Value(277), 4u);
    // ExtraSamples is added for the fourth sample.
    EXPECT_EQ(d.Value(338), 2u); // unassociated alpha
    EXPECT_EQ(d.Find(258)->Values, (std::vector<std::uint32_t>{8, 8, 8, 8}));
    const test::TDecodedTiff decoded = test::DecodeTiff(saved.Data);
    ASSERT_TRUE(decoded.Decoded);
    for (int y = 0; y < 5; ++y)
        for (int x = 0; x < 21; ++x) {
            // The decoded rows carry 4 bytes per pixel: red, green, blue, alpha.
            const std::uint8_t* p = decoded.Row(static_cast<std::uint32_t>(y)) + 4 * x;
            ASSERT_EQ(p[0], test::Pixel24(page, x, y).Red);
            ASSERT_EQ(p[3], page.AlphaChannel().ScanLine(y)[x]);
        }

    // A fully opaque alpha channel adds nothing, and still no predictor.
    TImageBuffer opaque = ColourPage(21, 5);
    // Creating the channel is the only step taken here. The test expects its initial contents to
    // count as fully opaque, so the file keeps three samples.
    opaque.AlphaChannel();
    TImageParams again;
    again.TiffCompression = 5;
    const TDirectory o = FirstDirectory(Save(opaque, again).Data);
    EXPECT_EQ(o.Value(277), 3u);
    EXPECT_EQ(o.Find(338), nullptr);
    EXPECT_EQ(o.Find(317), nullptr);
}

// -------------------------------------------- normalisation of the record

TEST(TiffWriterNormalisationTest, ChangesStayInTheCallersRecord) {
    // One case holds: the image and the requested bits, samples, photometric and compression; what
    // the record must hold after the save; the PhotometricInterpretation and Compression tag
    // values; and whether a ColorMap is written.
    struct TCase {
        const char* Name;
        std::function<TImageBuffer()> Image;
        std::int32_t Bps, Spp;
        std::uint8_t Photometric, Compression;
        // expected record afterwards
        std::int32_t BpsAfter, SppAfter;
        std::uint8_t PhotometricAfter, CompressionAfter;
        // expected tags
        std::uint32_t PhotometricTag, CompressionTag;
        bool ColorMap;
    };
    // Reading the first row: an 8-bit grey page asked for with 1 sample, photometric 2 and
    // compression 10 comes back as 8, 1, 1, 0. It is written with photometric tag 1 and
    // compression tag 1. The second row is the same with 9, which is kept and written as 32946.
    const TCase cases[] = {
        {"deflate 10 on 8-bit grey is reset", [] { return GreyPage(9, 4); }, 8, 1, 2, 10, 8, 1, 1,
         0, 1, 1, false},
        {"deflate 9 on 8-bit grey is kept", [] { return GreyPage(9, 4); }, 8, 1, 2, 9, 8, 1, 1, 9,
         1, 32946, false},
        {"colour page with one 8-bit sample: palette, JPEG dropped",
         [] { return ColourPage(9, 4); }, 8, 1, 2, 7, 8, 1, 3, 0, 3, 1, true},
        {"palette with 16 bits becomes 8", [] { return FewColours(9, 4, 20); }, 16, 1, 2, 5, 8, 1,
         3, 5, 3, 5, true},
        {"grey with 16 bits stays 16", [] { return GreyPage(9, 4); }, 16, 1, 2, 8, 16, 1, 1, 8, 1,
         32773, false},
        {"palette wanted with 3 samples: RGB", [] { return ColourPage(9, 4); }, 8, 3, 3, 0, 8, 3, 2,
         0, 2, 1, false},
        {"16 bits with 3 samples: 8", [] { return ColourPage(9, 4); }, 16, 3, 2, 0, 8, 3, 2, 0, 2,
         1, false},
        {"grey wanted with 8 bits and 3 samples: RGB", [] { return ColourPage(9, 4); }, 8, 3, 1, 0,
         8, 3, 2, 0, 2, 1, false},
        {"YCbCr without JPEG: RGB", [] { return ColourPage(9, 4); }, 8, 3, 6, 8, 8, 3, 2, 8, 2,
         32773, false},
        {"RGB with 4 samples: 3", [] { return ColourPage(9, 4); }, 8, 4, 2, 0, 8, 3, 2, 0, 2, 1,
         false},
        {"CMYK wanted", [] { return ColourPage(9, 4); }, 8, 3, 5, 0, 8, 4, 5, 0, 5, 1, false},
        {"pfCMYK buffer", [] { return Cmyk(9, 4); }, 8, 3, 2, 0, 8, 4, 5, 0, 5, 1, false},
        {"pfRGB48 buffer", [] { return Rgb48(9, 4); }, 8, 1, 2, 0, 16, 3, 2, 0, 2, 1, false},
    };
    for (const TCase& c : cases) {
        // Names the current case in every failure message from this iteration.
        SCOPED_TRACE(c.Name);
        TImageParams params;
        params.BitsPerSample = c.Bps;
        params.SamplesPerPixel = c.Spp;
        params.TiffPhotometric = c.Photometric;
        params.TiffCompression = c.Compression;
        // params is passed by reference, so the checks below see whatever the writer changed in
        // the caller's record.
        const TSaved saved = Save(c.Image(), params);
        ASSERT_EQ(saved.Result, 1);
        EXPECT_EQ(params.BitsPerSample, c.BpsAfter);
        EXPECT_EQ(params.SamplesPerPixel, c.SppAfter);
        EXPECT_EQ(params.TiffPhotometric, c.PhotometricAfter);
        EXPECT_EQ(params.TiffCompression, c.CompressionAfter);
        const TDirectory d = FirstDirectory(saved.Data);
        EXPECT_EQ(d.Value(262), c.PhotometricTag);
        EXPECT_EQ(d.Value(259), c.CompressionTag);
        const TField* map = d.Find(320);
        EXPECT_EQ(map != nullptr, c.ColorMap);
        // An 8-bit palette's ColorMap holds 256 SHORTs for each of three channels: 768 values.
        if (map != nullptr && c.BpsAfter == 8) {
            EXPECT_EQ(map->Count, 768u);
        }
        const test::TDecodedTiff decoded = test::DecodeTiff(saved.Data);
        EXPECT_TRUE(decoded.Decoded);
        // gtest evaluates the streamed message only when the check fails, so front() is reached
        // only when Errors is not empty.
        EXPECT_TRUE(decoded.Errors.empty()) << decoded.Errors.front();
    }
}

TEST(TiffWriterNormalisationTest, JpegColourSpaceYCbCrKIsWrittenAsRgb) {
    TImageParams params;
    params.TiffCompression = 7;
    // JPEG colour space 4 is not kept: the file is written as RGB, with no YCbCrSubsampling tag
    // (530).
    params.TiffJpegColorSpace = 4;
    const TSaved saved = Save(ColourPage(32, 16), params);
    const TDirectory d = FirstDirectory(saved.Data);
    EXPECT_EQ(d.Value(259), 7u);
    EXPECT_EQ(d.Value(262), 2u);
    EXPECT_EQ(d.Find(530), nullptr);
    const std::uint32_t at = d.Value(273);
    const Bytes strip(saved.Data.begin() + at, saved.Data.begin() + at + d.Value(279));
    // Splits the one strip's JPEG stream into its marker segments.
    const auto segments = test::JpegSegments(strip);
    bool adobeRgb = false;
    bool jfif = false;
    for (const auto& s : segments) {
        // The Adobe APP14 segment (0xEE) ends with the transform flag. 0 means no colour
        // transform, so the data is RGB.
        if (s.Code == 0xEE)
            adobeRgb = s.Body.back() == 0;
        // There must be no JFIF APP0 segment (0xE0).
        jfif = jfif || s.Code == 0xE0;
    }
    EXPECT_TRUE(adobeRgb);
    EXPECT_FALSE(jfif);
    // A standalone JPEG decoder must also read the strip.
    EXPECT_TRUE(test::DecodeJpeg(strip).Ok);
}

// ---------------------------------------------- round trips through libtiff

struct TRoundTrip {
    const char* Name;
    std::function<TImageBuffer()> Image;
    // The defaults describe an 8-bit, 3-sample RGB request with compression 0, fill order 1,
    // deflate effort 1 and JPEG colour space 2. Each case changes only the fields it is testing.
    std::int32_t Bps = 8;
    std::int32_t Spp = 3;
    std::uint8_t Photometric = 2;
    std::uint8_t Compression = 0;
    std::int32_t FillOrder = 1;
    std::int32_t ZipEffort = 1;
    std::uint8_t JpegColorSpace = 2;
    // What libtiff must give back: the decoded row bytes (lossless forms), or
    // an RGBA check with a bound (lossy and converted forms).
    std::function<Bytes(const TImageBuffer&, int y, const test::TDecodedTiff&)> Row;
    // The expected colour at (x, y), compared with libtiff's RGBA rendering within Bound on every
    // channel. Setting it also makes the test ask DecodeTiff for RGBA.
    std::function<TRGBTriple(const TImageBuffer&, int x, int y)> Colour;
    int Bound = 0;
    bool BlockInsides = false; // compare only pixels away from 16-pixel block edges
};

// Builds a row's expected bytes: red, green, blue per pixel, plus the alpha byte when alpha is
// set.
Bytes RgbRow(const TImageBuffer& b, int y, bool alpha) {
    Bytes row;
    for (int x = 0; x < b.Width(); ++x) {
        const TRGBTriple c = test::Pixel24(b, x, y);
        row.insert(row.end(), {c.Red, c.Green, c.Blue});
        if (alpha)
            row.push_back(b.AlphaChannel().ScanLine(y)[x]);
    }
    return row;
}

// Takes a pf1g row cut to its (width+7)/8 bytes, inverts it for fax forms, and clears the padding
// bits after the last pixel.
Bytes BitRow(const TImageBuffer& b, int y, bool invert) {
    const auto bytes = static_cast<std::size_t>((b.Width() + 7) / 8);
    Bytes row(b.ScanLine(y), b.ScanLine(y) + bytes);
    for (auto& v : row)
        v = invert ? static_cast<std::uint8_t>(~v) : v;
    if (b.Width() % 8 != 0)
        row.back() &= static_cast<std::uint8_t>(0xFF00 >> (b.Width() % 8));
    return row;
}

// Samples of `bits` bits packed most significant bit first.
Bytes Packed(const std::vector<unsigned>& values, int bits) {
    // The byte count rounds up. For example, the values {3, 1} at 2 bits give one byte with bits
    // 11 01 0000, which is 0xD0.
    Bytes row((values.size() * static_cast<std::size_t>(bits) + 7) / 8, 0);
    std::size_t pos = 0;
    for (unsigned v : values)
        for (int b = bits - 1; b >= 0; --b, ++pos)
            if ((v >> b) & 1u)
                row[pos / 8] |= static_cast<std::uint8_t>(0x80 >> (pos % 8));
    return row;
}

// The colour a palette pixel shows through the file's ColorMap.
Bytes PaletteColours(const test::TDecodedTiff& decoded, const Bytes& file, int y, int bits) {
    const TDirectory d = FirstDirectory(file);
    const std::vector<std::uint32_t>& map = d.Find(320)->Values;
    // A ColorMap holds all reds, then all greens, then all blues, n values each. A 4-bit map has
    // 48 values, so n is 16.
    const std::size_t n = map.size() / 3;
    Bytes out;
    for (std::uint32_t x = 0; x < decoded.Width; ++x) {
        const std::size_t bit = x * static_cast<std::size_t>(bits);
        const std::uint8_t* row = decoded.Row(static_cast<std::uint32_t>(y));
        unsigned index = 0;
        // Rebuilds the index from bits bits starting at bit x*bits, most significant first. For
        // example, 4-bit pixel 3 is the low nibble of byte 1.
        for (int b = 0; b < bits; ++b)
            index = index << 1 | ((row[(bit + static_cast<std::size_t>(b)) / 8] >>
                                   (7 - (bit + static_cast<std::size_t>(b)) % 8)) &
                                  1u);
        // ColorMap entries are 16-bit, and the high byte is used as the 8-bit colour.
        out.insert(out.end(), {static_cast<std::uint8_t>(map[index] >> 8),
                               static_cast<std::uint8_t>(map[n + index] >> 8),
                               static_cast<std::uint8_t>(map[2 * n + index] >> 8)});
    }
    return out;
}

std::vector<TRoundTrip> RoundTrips() {
    std::vector<TRoundTrip> cases;
    const int w = 37; // neither a multiple of 8 nor of 32
    const int h = 13;
    auto rgb = [](const TImageBuffer& b, int y, const test::TDecodedTiff&) {
        return RgbRow(b, y, false);
    };
    auto rgba = [](const TImageBuffer& b, int y, const test::TDecodedTiff&) {
        return RgbRow(b, y, true);
    };
    auto bits = [](const TImageBuffer& b, int y, const test::TDecodedTiff&) {
        return BitRow(b, y, false);
    };
    auto faxBits = [](const TImageBuffer& b, int y, const test::TDecodedTiff&) {
        return BitRow(b, y, true);
    };
    auto grey8 = [](const TImageBuffer& b, int y, const test::TDecodedTiff&) {
        return Bytes(b.ScanLine(y), b.ScanLine(y) + b.Width());
    };
    auto pixel = [](const TImageBuffer& b, int x, int y) { return test::Pixel24(b, x, y); };

    // Bilevel.
    for (int comp : {0, 5, 8, 9}) {
        TRoundTrip c;
        c.Name = "bilevel";
        // Bilevel data under compression values 0, 5, 8 and 9 keeps the buffer's bit sense, so
        // rows are compared without inversion.
        c.Image = [=] { return Bilevel(w, h); };
        c.Bps = 1;
        c.Spp = 1;
        c.Compression = static_cast<std::uint8_t>(comp);
        c.Row = bits;
        cases.push_back(c);
    }
    // The four fax compression values, each in both fill orders. Their bits come back inverted, as
    // in the bilevel form test.
    for (int comp : {1, 2, 3, 4})
        for (int fill : {1, 2}) {
            TRoundTrip c;
            c.Name = "fax";
            // Modified Huffman: wide enough that libtiff's decoder does not
            // trip over the last row of a strip (see the encoder tests).
            c.Image = [=] { return Bilevel(comp == 1 ? 301 : w, h); };
            c.Bps = 1;
            c.Spp = 1;
            c.Compression = static_cast<std::uint8_t>(comp);
            c.FillOrder = fill;
            c.Row = faxBits;
            cases.push_back(c);
        }
    // Grey.
    for (int comp : {0, 5, 8, 9}) {
        TRoundTrip c;
        c.Name = "grey 8 (pf8g)";
        c.Image = [=] { return Grey8(w, h); };
        c.Spp = 1;
        c.Compression = static_cast<std::uint8_t>(comp);
        c.Row = grey8;
        cases.push_back(c);
    }
    // 2-bit and 4-bit grey, made from a 24-bit grey page. Each expected sample is the top b bits
    // of the red channel.
    for (int b : {2, 4}) {
        TRoundTrip c;
        c.Name = "grey packed (24-bit grey page)";
        c.Image = [=] { return GreyPage(w, h); };
        c.Bps = b;
        c.Spp = 1;
        c.Compression = 5;
        c.Row = [b](const TImageBuffer& img, int y, const test::TDecodedTiff&) {
            std::vector<unsigned> v;
            for (int x = 0; x < img.Width(); ++x)
                v.push_back(test::Pixel24(img, x, y).Red >> (8 - b));
            return Packed(v, b);
        };
        cases.push_back(c);
    }
    {
        TRoundTrip c;
        c.Name = "grey 16 (pf16g)";
        c.Image = [=] { return Grey16(w, h); };
        c.Bps = 16;
        c.Spp = 1;
        // pf16g rows are expected back byte for byte, 2 bytes per pixel.
        c.Row = [](const TImageBuffer& img, int y, const test::TDecodedTiff&) {
            return Bytes(img.ScanLine(y), img.ScanLine(y) + 2 * img.Width());
        };
        cases.push_back(c);
    }
    {
        TRoundTrip c;
        c.Name = "grey 16 from a 24-bit grey page";
        c.Image = [=] { return GreyPage(w, h); };
        c.Bps = 16;
        c.Spp = 1;
        c.Compression = 8;
        c.Row = [](const TImageBuffer& img, int y, const test::TDecodedTiff&) {
            Bytes row;
            for (int x = 0; x < img.Width(); ++x) {
                // An 8-bit grey level widened to 16 bits is multiplied by 257, so 255 becomes
                // 65535 and 0 stays 0. The expected bytes are low byte first.
                const auto v = static_cast<std::uint16_t>(test::Pixel24(img, x, y).Red * 257);
                row.insert(row.end(),
                           {static_cast<std::uint8_t>(v), static_cast<std::uint8_t>(v >> 8)});
            }
            return row;
        };
        cases.push_back(c);
    }
    // Palette.
    for (int comp : {0, 5, 8, 9}) {
        TRoundTrip c;
        // 200 colours fit an 8-bit palette. Rows are compared by colour through the ColorMap.
        c.Name = "palette 8 (200 colours)";
        c.Image = [=] { return FewColours(w, h, 200); };
        c.Spp = 1;
        c.Compression = static_cast<std::uint8_t>(comp);
        c.Row = rgb; // compared through the ColorMap
        cases.push_back(c);
    }
    {
        TRoundTrip c;
        // 16 colours fit a 4-bit palette.
        c.Name = "palette 4 (16 colours)";
        c.Image = [=] { return FewColours(w, h, 16); };
        c.Bps = 4;
        c.Spp = 1;
        c.Row = rgb;
        cases.push_back(c);
    }
    {
        TRoundTrip c;
        c.Name = "palette 8 (pf8p)";
        c.Image = [=] { return Palette8(w, h); };
        c.Spp = 1;
        c.Compression = 5;
        c.Row = [](const TImageBuffer& img, int y, const test::TDecodedTiff&) {
            Bytes row;
            for (int x = 0; x < img.Width(); ++x) {
                // A pf8p pixel's expected colour is the buffer's own palette entry for its index.
                const TRGBTriple colour = img.Palette()[img.ScanLine(y)[x]];
                row.insert(row.end(), {colour.Red, colour.Green, colour.Blue});
            }
            return row;
        };
        cases.push_back(c);
    }
    // RGB.
    for (int comp : {0, 5, 8, 9, 10}) {
        // RGB with compression values 0, 5, 8, 9 and 10; the expected rows are the pixels' own RGB
        // bytes.
        TRoundTrip c;
        c.Name = "RGB";
        c.Image = [=] { return ColourPage(w, h); };
        c.Compression = static_cast<std::uint8_t>(comp);
        c.Row = rgb;
        cases.push_back(c);
    }
    // Deflate efforts 0 and 2, next to the default 1 used by the case above.
    for (int effort : {0, 2}) {
        TRoundTrip c;
        c.Name = "RGB deflate effort";
        c.Image = [=] { return ColourPage(w, h); };
        c.Compression = 9;
        c.ZipEffort = effort;
        c.Row = rgb;
        cases.push_back(c);
    }
    for (int comp : {0, 5, 8}) {
        TRoundTrip c;
        c.Name = "RGB + alpha";
        // RGB plus the alpha built by WithAlpha, compared as 4 bytes per pixel.
        c.Image = [=] { return WithAlpha(ColourPage(w, h)); };
        c.Compression = static_cast<std::uint8_t>(comp);
        c.Row = rgba;
        cases.push_back(c);
    }
    for (int comp : {0, 5}) {
        TRoundTrip c;
        c.Name = "RGB 16 (pfRGB48)";
        c.Image = [=] { return Rgb48(w, h); };
        c.Compression = static_cast<std::uint8_t>(comp);
        // pfRGB48 rows are expected back byte for byte, 6 bytes per pixel.
        c.Row = [](const TImageBuffer& img, int y, const test::TDecodedTiff&) {
            return Bytes(img.ScanLine(y), img.ScanLine(y) + 6 * img.Width());
        };
        cases.push_back(c);
    }
    // CMYK: ink amounts; libtiff's RGBA rendering comes back near the colours.
    for (int comp : {0, 5}) {
        TRoundTrip c;
        c.Name = "CMYK from 24-bit";
        c.Image = [=] { return ColourPage(w, h); };
        // Photometric 5 on a 24-bit page asks for CMYK. libtiff's RGBA rendering must come within
        // 3 of the page's colours.
        c.Photometric = 5;
        c.Compression = static_cast<std::uint8_t>(comp);
        c.Colour = pixel;
        c.Bound = 3;
        cases.push_back(c);
    }
    {
        TRoundTrip c;
        c.Name = "CMYK (pfCMYK)";
        c.Image = [=] { return Cmyk(w, h); };
        // For a pfCMYK buffer, the file's samples are the buffer bytes subtracted from 255.
        c.Row = [](const TImageBuffer& img, int y, const test::TDecodedTiff&) {
            Bytes row(img.ScanLine(y), img.ScanLine(y) + 4 * img.Width());
            for (auto& v : row)
                v = static_cast<std::uint8_t>(255 - v);
            return row;
        };
        cases.push_back(c);
    }
    // JPEG in TIFF.
    for (int space : {0, 1, 2, 3}) {
        TRoundTrip c;
        // JPEG compression 7 under each JPEG colour space 0..3. Space 1 must come back grey,
        // computed with the 0.299, 0.587, 0.114 luma weights.
        c.Name = "JPEG 7";
        c.Image = [] { return JpegBlocks(); };
        c.BlockInsides = true; // chroma upsampling blends across the edges
        c.Compression = 7;
        c.JpegColorSpace = static_cast<std::uint8_t>(space);
        c.Colour = space == 1 ? std::function<TRGBTriple(const TImageBuffer&, int, int)>(
                                    [](const TImageBuffer& b, int x, int y) {
                                        const TRGBTriple p = test::Pixel24(b, x, y);
                                        const auto v = static_cast<std::uint8_t>(std::lround(
                                            0.299 * p.Red + 0.587 * p.Green + 0.114 * p.Blue));
                                        return TRGBTriple{v, v, v};
                                    })
                              : pixel;
        // JPEG loss is allowed up to 8 per channel, and only inside the blocks.
        c.Bound = 8;
        cases.push_back(c);
    }
    {
        TRoundTrip c;
        // Compression 6 is checked against the same block image and the same bound as 7.
        c.Name = "JPEG 6 (interchange form)";
        c.Image = [] { return JpegBlocks(); };
        c.BlockInsides = true;
        c.Compression = 6;
        c.Colour = pixel;
        c.Bound = 8;
        cases.push_back(c);
    }
    return cases;
}

TEST(TiffWriterRoundTripTest, LibTiffReadsEveryStoredForm) {
    for (const TRoundTrip& c : RoundTrips()) {
        // The trace names every parameter of the case, because many cases share a name.
        SCOPED_TRACE(std::string(c.Name) + ", compression " + std::to_string(c.Compression) +
                     ", bits " + std::to_string(c.Bps) + ", fill order " +
                     std::to_string(c.FillOrder) + ", JPEG colour space " +
                     std::to_string(c.JpegColorSpace));
        const TImageBuffer image = c.Image();
        TImageParams params;
        params.BitsPerSample = c.Bps;
        params.SamplesPerPixel = c.Spp;
        params.TiffPhotometric = c.Photometric;
        params.TiffCompression = c.Compression;
        params.TiffFillOrder = c.FillOrder;
        params.TiffZipCompression = c.ZipEffort;
        params.TiffJpegColorSpace = c.JpegColorSpace;
        const TSaved saved = Save(image, params);
        ASSERT_EQ(saved.Result, 1);
        ASSERT_FALSE(saved.Aborted);

        const test::TDecodedTiff decoded =
            test::DecodeTiff(saved.Data, 0, static_cast<bool>(c.Colour));
        ASSERT_TRUE(decoded.Opened);
        EXPECT_TRUE(decoded.Errors.empty()) << decoded.Errors.front();
        ASSERT_TRUE(decoded.Decoded);
        EXPECT_EQ(decoded.Width, static_cast<std::uint32_t>(image.Width()));
        EXPECT_EQ(decoded.Height, static_cast<std::uint32_t>(image.Height()));
        // The tiffinfo cross-check runs only where the tool is installed.
        if (HaveTiffInfo()) {
            EXPECT_EQ(TiffInfoErrors(saved.Data), "");
        }

        if (c.Row) {
            const TDirectory d = FirstDirectory(saved.Data);
            // Palette files are compared by colour, because the writer chooses the indexes.
            const bool palette = d.Value(262) == 3;
            for (int y = 0; y < image.Height(); ++y) {
                const Bytes expected = c.Row(image, y, decoded);
                // Other forms compare only as many decoded bytes as the expected row holds.
                const Bytes got =
                    palette ? PaletteColours(decoded, saved.Data, y, decoded.BitsPerSample)
                            : Bytes(decoded.Row(static_cast<std::uint32_t>(y)),
                                    decoded.Row(static_cast<std::uint32_t>(y)) + expected.size());
                ASSERT_EQ(got, expected) << "row " << y;
            }
        }
        if (c.Colour) {
            ASSERT_EQ(decoded.Rgba.size(),
                      static_cast<std::size_t>(image.Width()) * image.Height());
            int worst = 0;
            for (int y = 0; y < image.Height(); ++y)
                for (int x = 0; x < image.Width(); ++x) {
                    // Keeps only pixels whose x % 16 and y % 16 are both in 2..13, which skips a
                    // 2-pixel margin at each block edge.
                    if (c.BlockInsides && (x % 16 < 2 || x % 16 > 13 || y % 16 < 2 || y % 16 > 13))
                        continue;
                    const TRGBTriple want = c.Colour(image, x, y);
                    // Rgba is row-major with one packed value per pixel. TIFFGetR, TIFFGetG and
                    // TIFFGetB pull out the channels.
                    const std::uint32_t got =
                        decoded.Rgba[static_cast<std::size_t>(y) * image.Width() + x];
                    worst = std::max({worst, std::abs(static_cast<int>(TIFFGetR(got)) - want.Red),
                                      std::abs(static_cast<int>(TIFFGetG(got)) - want.Green),
                                      std::abs(static_cast<int>(TIFFGetB(got)) - want.Blue)});
                }
            // worst is the largest channel difference over every pixel checked.
            EXPECT_LE(worst, c.Bound);
        }
    }
}

TEST(TiffWriterRoundTripTest, CieLabValuesOfReferenceColours) {
    // sRGB colours and their published CIE L*a*b* values (D65 white): L* is
    // stored as L* x 255 / 100, a* and b* as signed bytes.
    struct TCase {
        TRGBTriple Colour;
        double L, A, B;
    };
    const TCase cases[] = {
        {{255, 255, 255}, 100.0, 0.0, 0.0},   {{0, 0, 0}, 0.0, 0.0, 0.0},
        {{0, 0, 255}, 53.24, 80.09, 67.20},   {{0, 255, 0}, 87.73, -86.18, 83.18},
        {{255, 0, 0}, 32.30, 79.19, -107.86}, {{128, 128, 128}, 53.59, 0.0, 0.0},
    };
    // Builds one row with one pixel per reference colour.
    const int n = static_cast<int>(std::size(cases));
    const TImageBuffer image = test::MakeRgb(n, 1, [&](int x, int) { return cases[x].Colour; });
    TImageParams params;
    // Photometric value 7 in the record must give PhotometricInterpretation 8, CIELab, as checked
    // below.
    params.TiffPhotometric = 7;
    const TSaved saved = Save(image, params);
    const test::TDecodedTiff decoded = test::DecodeTiff(saved.Data);
    ASSERT_TRUE(decoded.Decoded);
    EXPECT_TRUE(decoded.Errors.empty());
    EXPECT_EQ(decoded.Photometric, 8);
    for (int x = 0; x < n; ++x) {
        const std::uint8_t* p = decoded.Row(0) + 3 * x;
        // L* is stored scaled to a byte. For example, 53.59 is expected near 53.59 * 2.55 = 136.7,
        // within 1.
        EXPECT_NEAR(p[0], cases[x].L * 255.0 / 100.0, 1.0) << x;
        // a* and b* are read as signed bytes. The clamp keeps each expectation within -128..127.
        EXPECT_NEAR(static_cast<std::int8_t>(p[1]), std::clamp(cases[x].A, -128.0, 127.0), 1.0)
            << x;
        EXPECT_NEAR(static_cast<std::int8_t>(p[2]), std::clamp(cases[x].B, -128.0, 127.0), 1.0)
            << x;
    }
    if (HaveTiffInfo()) {
        EXPECT_EQ(TiffInfoErrors(saved.Data), "");
    }
}

TEST(TiffWriterRoundTripTest, MultiStripImagesOfEveryCoding) {
    // 1400 x 3 bytes per row, 500 rows: 4 strips of 125 rows; bilevel
    // 4000 x 3200 at 500 bytes per row: 1066 rows per strip, the fourth strip
    // holding the last 2 rows.
    for (int comp : {0, 5, 8}) {
        const TImageBuffer page = ColourPage(1400, 500);
        TImageParams params;
        params.TiffCompression = static_cast<std::uint8_t>(comp);
        const TSaved saved = Save(page, params);
        const test::TDecodedTiff decoded = test::DecodeTiff(saved.Data);
        ASSERT_TRUE(decoded.Decoded);
        EXPECT_EQ(decoded.Strips, 4u);
        // Checks the first row, the last row of strip 0, the first row of strip 1, and the last
        // row.
        for (int y : {0, 124, 125, 499})
            ASSERT_EQ(Bytes(decoded.Row(static_cast<std::uint32_t>(y)),
                            decoded.Row(static_cast<std::uint32_t>(y)) + 4200),
                      RgbRow(page, y, false))
                << "compression " << int(comp) << " row " << y;
    }
    for (int comp : {2, 3, 4}) {
        const TImageBuffer page = Bilevel(4000, 3200);
        TImageParams params;
        params.BitsPerSample = 1;
        params.SamplesPerPixel = 1;
        params.TiffCompression = static_cast<std::uint8_t>(comp);
        const TSaved saved = Save(page, params);
        const test::TDecodedTiff decoded = test::DecodeTiff(saved.Data);
        ASSERT_TRUE(decoded.Decoded) << int(comp);
        EXPECT_EQ(decoded.Strips, 4u);
        EXPECT_EQ(decoded.RowsPerStrip, 1066u);
        EXPECT_TRUE(decoded.Errors.empty());
        // Checks each strip's first and last rows: 0/1065, 1066/2131, 2132/3197, and the 2-row
        // tail 3198/3199.
        for (int y : {0, 1, 1065, 1066, 2131, 2132, 3197, 3198, 3199})
            ASSERT_EQ(Bytes(decoded.Row(static_cast<std::uint32_t>(y)),
                            decoded.Row(static_cast<std::uint32_t>(y)) + 500),
                      BitRow(page, y, true))
                << "compression " << int(comp) << " row " << y;
    }
}

// --------------------------------------- stored forms derived from buffers

TEST(TiffWriterDerivedFormTest, OneChannelBuffersAndOddRequests) {
    struct TCase {
        const char* Name;
        std::function<TImageBuffer()> Image;
        std::int32_t Bps, Spp;
        std::uint8_t Photometric;
        std::uint32_t PhotometricTag, SamplesTag, BitsTag;
        // The expected first sample of pixel x in row y, checked against the file's decoded row.
        std::function<std::uint8_t(const TImageBuffer&, int x, int y)> FirstSample;
    };
    const TCase cases[] = {
        // A grey buffer asked for three samples is stored as RGB of its greys.
        {"pf8g with 3 samples", [] { return Grey8(10, 3); }, 8, 3, 2, 2, 3, 8,
         [](const TImageBuffer& b, int x, int y) { return b.ScanLine(y)[x]; }},
        // Fewer bits of a grey level are its high bits.
        {"pf8g with 4 bits", [] { return Grey8(10, 3); }, 4, 1, 2, 1, 1, 4,
         [](const TImageBuffer& b, int x, int y) {
             // In 4-bit form, each pixel is its grey level's high nibble: placed high for even x
             // and low for odd x. OR-ing pixels 0 and 1 then gives byte 0.
             return static_cast<std::uint8_t>((b.ScanLine(y)[x] >> 4) << (x % 2 == 0 ? 4 : 0));
         }},
        {"pf16g with 8 bits", [] { return Grey16(10, 3); }, 8, 1, 2, 1, 1, 8,
         [](const TImageBuffer& b, int x, int y) { return b.ScanLine(y)[2 * x + 1]; }},
        // A grey palette that is not a ramp: the levels the palette shows.
        {"pf8p with a reversed grey palette",
         [] {
             TImageBuffer b = Palette8(10, 3);
             for (int i = 0; i < 256; ++i) {
                 const auto v = static_cast<std::uint8_t>(255 - i);
                 b.SetPaletteEntry(i, TRGBTriple{v, v, v});
             }
             return b;
         },
         8, 1, 2, 1, 1, 8,
         [](const TImageBuffer& b, int x, int y) {
             // In this palette, index i shows grey 255 - i. The file stores that grey level with
             // photometric 1, not the index.
             return static_cast<std::uint8_t>(255 - b.ScanLine(y)[x]);
         }},
        // A bilevel buffer asked for a palette is stored as bilevel grey.
        {"pf1g asked for a palette", [] { return Bilevel(10, 3); }, 1, 1, 3, 1, 1, 1,
         [](const TImageBuffer& b, int, int y) {
             // For 1-bit forms, the row's first byte is expected unchanged.
             return static_cast<std::uint8_t>(b.ScanLine(y)[0]);
         }},
        {"pf1g asked for CMYK", [] { return Bilevel(10, 3); }, 1, 1, 5, 1, 1, 1,
         [](const TImageBuffer& b, int, int y) {
             return static_cast<std::uint8_t>(b.ScanLine(y)[0]);
         }},
        // 32-bit buffers go through a 24-bit copy.
        {"pf32RGB",
         [] {
             TImageBuffer b;
             EXPECT_TRUE(b.Allocate(10, 3, pf32RGB));
             for (int y = 0; y < 3; ++y)
                 for (int x = 0; x < 40; ++x)
                     b.ScanLine(y)[x] = static_cast<std::uint8_t>(x * 9 + y);
             return b;
         },
         8, 3, 2, 2, 3, 8,
         [](const TImageBuffer& b, int x, int y) { return b.ScanLine(y)[4 * x + 2]; }},
    };
    for (const TCase& c : cases) {
        SCOPED_TRACE(c.Name);
        const TImageBuffer image = c.Image();
        TImageParams params;
        params.BitsPerSample = c.Bps;
        params.SamplesPerPixel = c.Spp;
        params.TiffPhotometric = c.Photometric;
        const TSaved saved = Save(image, params);
        const TDirectory d = FirstDirectory(saved.Data);
        EXPECT_EQ(d.Value(262), c.PhotometricTag);
        EXPECT_EQ(d.Value(277), c.SamplesTag);
        EXPECT_EQ(d.Value(258), c.BitsTag);
        const test::TDecodedTiff decoded = test::DecodeTiff(saved.Data);
        ASSERT_TRUE(decoded.Decoded);
        EXPECT_TRUE(decoded.Errors.empty());
        for (int y = 0; y < 3; ++y) {
            const std::uint8_t* row = decoded.Row(static_cast<std::uint32_t>(y));
            // At 4 bits, pixels 0 and 1 share byte 0 of the decoded row.
            if (c.BitsTag == 4) {
                EXPECT_EQ(row[0], static_cast<std::uint8_t>(c.FirstSample(image, 0, y) |
                                                            (c.FirstSample(image, 1, y))));
            } else if (c.BitsTag == 1) {
                EXPECT_EQ(row[0], c.FirstSample(image, 0, y));
            } else {
                // For 8-bit forms, pixel x's first sample sits at x times the samples per pixel.
                for (int x = 0; x < 10; ++x)
                    ASSERT_EQ(row[static_cast<std::size_t>(x) * c.SamplesTag],
                              c.FirstSample(image, x, y))
                        << x;
            }
        }
    }
}

TEST(TiffWriterDerivedFormTest, EveryParameterCombinationGivesAReadableFileOrAClearError) {
    // Small images of every buffer format against bits, samples, photometric
    // and compression values in and out of range: each save either refuses
    // before writing a byte or gives a file libtiff reads without an error.
    const std::vector<std::function<TImageBuffer()>> images = {
        [] { return Bilevel(13, 5); },
        [] { return Palette8(13, 5, 9); },
        [] { return Grey8(13, 5); },
        [] { return Grey16(13, 5); },
        [] { return ColourPage(13, 5); },
        [] { return GreyPage(13, 5); },
        [] { return WithAlpha(ColourPage(13, 5)); },
        [] { return Cmyk(13, 5); },
        [] { return Rgb48(13, 5); },
    };
    int written = 0;
    int refused = 0;
    // 9 images × 8 bit depths × 6 sample counts × 9 photometric values × 12 compression values
    // gives 46656 saves.
    for (std::size_t i = 0; i < images.size(); ++i) {
        const TImageBuffer image = images[i]();
        for (int bps : {0, 1, 2, 4, 8, 12, 16, 17})
            for (int spp : {0, 1, 2, 3, 4, 5})
                for (int photometric : {0, 1, 2, 3, 4, 5, 6, 7, 9})
                    for (int comp : {0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11}) {
                        TImageParams params;
                        params.BitsPerSample = bps;
                        params.SamplesPerPixel = spp;
                        params.TiffPhotometric = static_cast<std::uint8_t>(photometric);
                        params.TiffCompression = static_cast<std::uint8_t>(comp);
                        const std::string where =
                            "image " + std::to_string(i) + " bps " + std::to_string(bps) + " spp " +
                            std::to_string(spp) + " photometric " + std::to_string(photometric) +
                            " compression " + std::to_string(comp);
                        TMemoryStream out;
                        bool abort = false;
                        TProgressContext progress;
                        progress.AbortFlag = &abort;
                        // A refusal surfaces as EImageError, and the stream must still be empty,
                        // because nothing may be written before the parameters are accepted.
                        try {
                            ASSERT_EQ(WriteTiffImage(out, false, image, progress, params), 1)
                                << where;
                        } catch (const EImageError&) {
                            ASSERT_TRUE(out.Data().empty()) << where;
                            ++refused;
                            continue;
                        }
                        ++written;
                        const test::TDecodedTiff decoded = test::DecodeTiff(out.Data());
                        ASSERT_TRUE(decoded.Decoded) << where;
                        ASSERT_TRUE(decoded.Errors.empty())
                            << where << ": " << decoded.Errors.front();
                        ASSERT_EQ(decoded.Width, 13u) << where;
                        // Whatever else is normalised, the PhotometricInterpretation tag must be
                        // written.
                        ASSERT_NE(decoded.Photometric, 0xFFFF)
                            << where << ": no PhotometricInterpretation";
                    }
    }
    // The writer must accept more of these combinations than it refuses.
    EXPECT_GT(written, refused);
}

TEST(TiffWriterDerivedFormTest, BadParametersAreRefusedBeforeAnythingIsWritten) {
    struct TCase {
        const char* Name;
        std::function<TImageBuffer()> Image;
        std::function<void(TImageParams&)> Set;
        // When set, one image is saved first and the bad save runs in append mode against it.
        bool Append = false;
    };
    const TCase cases[] = {
        {"empty buffer", [] { return TImageBuffer(); }, [](TImageParams&) {}},
        {"pf32f",
         [] {
             TImageBuffer b;
             EXPECT_TRUE(b.Allocate(4, 4, pf32f));
             return b;
         },
         [](TImageParams&) {}},
        {"pfCIELab",
         [] {
             TImageBuffer b;
             EXPECT_TRUE(b.Allocate(4, 4, pfCIELab));
             return b;
         },
         [](TImageParams&) {}},
        {"no samples", [] { return ColourPage(4, 4); },
         [](TImageParams& p) { p.SamplesPerPixel = 0; }},
        {"12 bits of one sample", [] { return ColourPage(4, 4); },
         [](TImageParams& p) {
             p.SamplesPerPixel = 1;
             p.BitsPerSample = 12;
         }},
        {"32 bits", [] { return ColourPage(4, 4); }, [](TImageParams& p) { p.BitsPerSample = 32; }},
        {"fill order 3", [] { return Bilevel(4, 4); },
         [](TImageParams& p) {
             p.BitsPerSample = 1;
             p.SamplesPerPixel = 1;
             p.TiffCompression = 4;
             p.TiffFillOrder = 3;
         }},
        {"deflate effort 3", [] { return ColourPage(4, 4); },
         [](TImageParams& p) {
             p.TiffCompression = 9;
             p.TiffZipCompression = 3;
         }},
        {"negative position", [] { return ColourPage(4, 4); },
         [](TImageParams& p) { p.TiffXPos = -1; }},
        {"JPEG of a bilevel image", [] { return Bilevel(16, 16); },
         [](TImageParams& p) {
             p.BitsPerSample = 1;
             p.SamplesPerPixel = 1;
             p.TiffCompression = 7;
         }},
        {"JPEG of pfCMYK", [] { return Cmyk(16, 16); },
         [](TImageParams& p) { p.TiffCompression = 7; }},
        {"palette indexes past 4 bits", [] { return Palette8(8, 8, 20); },
         [](TImageParams& p) {
             p.BitsPerSample = 4;
             p.SamplesPerPixel = 1;
         }},
        {"negative index in append mode", [] { return ColourPage(4, 4); },
         [](TImageParams& p) { p.TiffImageIndex = -1; }, true},
    };
    for (const TCase& c : cases) {
        TImageParams params;
        c.Set(params);
        TMemoryStream out;
        if (c.Append) {
            TImageParams first;
            TProgressContext none;
            // Builds a one-image file, then rewinds, because append mode starts from the stream
            // position at the existing header.
            WriteTiffImage(out, false, ColourPage(3, 3), none, first);
            out.Seek(0);
        }
        // Snapshot of the stream before the bad save; the stream must equal it afterwards.
        const Bytes before = out.Data();
        TProgressContext progress;
        EXPECT_THROW(WriteTiffImage(out, c.Append, c.Image(), progress, params), EImageError)
            << c.Name;
        EXPECT_EQ(out.Data(), before) << c.Name;
    }
    // Palette indexes that fit are fine.
    TImageParams fits;
    fits.BitsPerSample = 4;
    fits.SamplesPerPixel = 1;
    // Indexes up to 15 fit in 4 bits, so the save succeeds with a ColorMap of 3 × 16 = 48 SHORTs.
    const TSaved saved = Save(Palette8(8, 8, 15), fits);
    EXPECT_EQ(FirstDirectory(saved.Data).Value(258), 4u);
    EXPECT_EQ(FirstDirectory(saved.Data).Find(320)->Count, 48u);
}

TEST(TiffWriterDerivedFormTest, WithoutAnLzwEncoderTheStripsAreUncompressed) {
    // DefaultTiffLzwEncoder() returns an assignable process-wide default. It is saved here so it
    // can be restored.
    TTiffLzwEncoder saved = DefaultTiffLzwEncoder();
    DefaultTiffLzwEncoder() = nullptr;
    TImageParams params;
    params.TiffLzwEncoder = nullptr;
    params.TiffCompression = 5;
    const TSaved result = Save(ColourPage(8, 8), params);
    // The default is restored right after the save, before any check, so later tests get the
    // encoder back even if a check below fails.
    DefaultTiffLzwEncoder() = saved;
    const TDirectory d = FirstDirectory(result.Data);
    // With no encoder, LZW falls back to no compression and no Predictor tag.
    EXPECT_EQ(d.Value(259), 1u);
    EXPECT_EQ(d.Find(317), nullptr);

    // An empty record falls back on the process-wide default.
    TImageParams fallback;
    fallback.TiffLzwEncoder = nullptr;
    fallback.TiffCompression = 5;
    // A null encoder in the record falls back to the process-wide default, so LZW is kept.
    EXPECT_EQ(FirstDirectory(Save(ColourPage(8, 8), fallback).Data).Value(259), 5u);
}

// ------------------------------------------------------------ append mode

Bytes TwoImageFile() {
    // Builds a two-image file: 11 pixels wide, then 22 wide, added in append mode.
    TMemoryStream out;
    TProgressContext none;
    TImageParams a;
    WriteTiffImage(out, false, ColourPage(11, 3), none, a);
    // Rewinds so the append call reads the header written above.
    out.Seek(0);
    TImageParams b;
    b.TiffImageIndex = 1;
    // Append mode returns the number of images now in the file.
    EXPECT_EQ(WriteTiffImage(out, true, ColourPage(22, 3), none, b), 2);
    return out.Data();
}

// The widths of all directories, in chain order, as libtiff reads them.
std::vector<std::uint32_t> Widths(const Bytes& file) {
    std::vector<std::uint32_t> widths;
    const int n = test::CountTiffDirectories(file);
    for (int i = 0; i < n; ++i)
        widths.push_back(test::DecodeTiff(file, i).Width);
    return widths;
}

TEST(TiffWriterAppendTest, InsertsAtTheIndexOrAtTheEnd) {
    const Bytes two = TwoImageFile();
    ASSERT_EQ(Widths(two), (std::vector<std::uint32_t>{11, 22}));
    struct TCase {
        std::int32_t Index;
        std::vector<std::uint32_t> Widths;
    };
    // Index 0 inserts first and index 1 in between. Index 2 and index 5, which is past the end,
    // both append.
    for (const TCase& c : {TCase{0, {33, 11, 22}}, TCase{1, {11, 33, 22}}, TCase{2, {11, 22, 33}},
                           TCase{5, {11, 22, 33}}}) {
        TImageParams params;
        params.TiffImageIndex = c.Index;
        params.TiffCompression = 5;
        const TSaved saved = Save(ColourPage(33, 4), params, true, two);
        EXPECT_EQ(saved.Result, 3) << c.Index;
        EXPECT_EQ(Widths(saved.Data), c.Widths) << c.Index;
        for (int i = 0; i < 3; ++i) {
            const test::TDecodedTiff d = test::DecodeTiff(saved.Data, i);
            EXPECT_TRUE(d.Decoded && d.Errors.empty()) << c.Index << "/" << i;
        }
        if (HaveTiffInfo()) {
            EXPECT_EQ(TiffInfoErrors(saved.Data), "") << c.Index;
        }
        // The existing images' bytes are untouched but for one pointer.
        std::size_t changed = 0;
        // Counts differing bytes in the old part of the file. At most 4, meaning only one 32-bit
        // link, may change.
        for (std::size_t k = 0; k < two.size(); ++k)
            changed += saved.Data[k] != two[k];
        EXPECT_LE(changed, 4u);
    }
}

TEST(TiffWriterAppendTest, AStreamWithoutALittleEndianTiffGetsNothing) {
    // A big-endian header, a header with version 43 instead of 42, a BMP signature, and an empty
    // stream.
    for (const Bytes& start : {Bytes{'M', 'M', 0, 42, 0, 0, 0, 8},
                               Bytes{'I', 'I', 43, 0, 8, 0, 0, 0}, Bytes{'B', 'M'}, Bytes{}}) {
        const TSaved saved = [&] {
            TImageParams params;
            return Save(ColourPage(4, 4), params, true, start);
        }();
        // Each gives result 0 with the abort flag set, and the stream is left as it was.
        EXPECT_EQ(saved.Result, 0);
        EXPECT_TRUE(saved.Aborted);
        EXPECT_EQ(saved.Data, start);
    }
}

TEST(TiffWriterAppendTest, BrokenChainsAreRefused) {
    Bytes looping = TwoImageFile();
    // Make the second directory point back at the first.
    const std::uint32_t first = Le32(looping, 4);
    // The second directory's offset, read from the first directory's next pointer at first + 2 +
    // 12n.
    const std::uint32_t second = Le32(looping, first + 2 + 12u * Le16(looping, first));
    // The position of the second directory's next pointer.
    const std::size_t nextOfSecond = second + 2 + 12u * Le16(looping, second);
    // Points that pointer back at the first directory, little-endian, which closes a loop.
    for (int i = 0; i < 4; ++i)
        looping[nextOfSecond + static_cast<std::size_t>(i)] =
            static_cast<std::uint8_t>(first >> (8 * i));
    Bytes outside = TwoImageFile();
    // Points the header's first-directory offset far past the end of the file.
    const std::uint32_t far = 0x7FFFFFF0;
    for (int i = 0; i < 4; ++i)
        outside[4 + static_cast<std::size_t>(i)] = static_cast<std::uint8_t>(far >> (8 * i));
    for (const Bytes& file : {looping, outside}) {
        TImageParams params;
        // Index 9 is past the end, so the writer has to walk the whole chain and meets the broken
        // link.
        params.TiffImageIndex = 9;
        TMemoryStream out(file);
        TProgressContext progress;
        EXPECT_THROW(WriteTiffImage(out, true, ColourPage(4, 4), progress, params), EImageError);
        // The refused file must be left byte for byte as it was.
        EXPECT_EQ(out.Data(), file);
    }
}

// ------------------------------------------- continuing from the chain's end

using test::TReadCountingStream;

// Images of different sizes and stored forms, with the parameters each is
// saved with.
struct TChainImage {
    const char* Name;
    std::function<TImageBuffer()> Image;
    std::function<void(TImageParams&)> Set;
};

// Five images in different stored forms. They include an out-of-line page name and JPEG strips, so
// the chain carries varied directory layouts.
const TChainImage kChainImages[] = {
    {"RGB LZW", [] { return ColourPage(33, 7); }, [](TImageParams& p) { p.TiffCompression = 5; }},
    {"G4", [] { return Bilevel(70, 30); },
     [](TImageParams& p) {
         p.BitsPerSample = 1;
         p.SamplesPerPixel = 1;
         p.TiffCompression = 4;
     }},
    {"palette", [] { return FewColours(20, 9, 12); },
     [](TImageParams& p) {
         p.SamplesPerPixel = 1;
         p.TiffPageName = "a name written out of line";
     }},
    {"grey deflate", [] { return Grey8(9, 40); },
     [](TImageParams& p) {
         p.SamplesPerPixel = 1;
         p.TiffCompression = 9;
     }},
    {"RGB JPEG", [] { return JpegBlocks(); }, [](TImageParams& p) { p.TiffCompression = 7; }},
};

// Image by image from the chain's end, the file is byte for byte the one
// that a first save and then append mode at an index past the end make, and
// nothing is read to make it.
TEST(TiffWriterChainEndTest, LinksEachImageAsAppendModeAtTheEndWithoutReading) {
    // Counts reads, so the test can prove chaining never reads back from the stream.
    TReadCountingStream chained;
    TMemoryStream appended;
    // Carries Start, Images and NextOffsetAt from one call to the next. The default value starts a
    // new TIFF at the stream position.
    TTiffChainEnd end;
    TProgressContext none;
    for (std::size_t i = 0; i < std::size(kChainImages); ++i) {
        const TChainImage& c = kChainImages[i];
        SCOPED_TRACE(c.Name);
        const TImageBuffer image = c.Image();
        TImageParams a;
        c.Set(a);
        // The chain-end overload returns the number of images written so far.
        EXPECT_EQ(WriteTiffImage(chained, end, image, none, a), static_cast<std::int32_t>(i + 1));
        TImageParams b;
        c.Set(b);
        // An index far past the end makes append mode add at the end.
        b.TiffImageIndex = 1000;
        ASSERT_TRUE(appended.Seek(0));
        // The first save (i == 0) creates the file; every later one appends.
        EXPECT_EQ(WriteTiffImage(appended, i > 0, image, none, b),
                  static_cast<std::int32_t>(i + 1));
        ASSERT_EQ(chained.Data(), appended.Data());
        // The end it records: the new directory's zero next-IFD offset.
        EXPECT_EQ(end.Start, 0);
        EXPECT_EQ(end.Images, static_cast<std::int32_t>(i + 1));
        // NextOffsetAt points at the newest directory's next pointer, which holds 0.
        EXPECT_EQ(Le32(chained.Data(), static_cast<std::size_t>(end.NextOffsetAt)), 0u);
        // After each image the stream is left at its end.
        EXPECT_EQ(chained.Position(), chained.Size());
    }
    // Across all five images, nothing was read back.
    EXPECT_EQ(chained.Reads, 0);
    EXPECT_EQ(test::CountTiffDirectories(chained.Data()),
              static_cast<int>(std::size(kChainImages)));
    if (HaveTiffInfo()) {
        EXPECT_EQ(TiffInfoErrors(chained.Data()), "");
    }
}

// A TIFF that starts after other bytes keeps its offsets counting from its
// own start, image after image.
TEST(TiffWriterChainEndTest, ATiffAfterOtherBytes) {
    TMemoryStream out(Bytes(7, 0xEE));
    // Writing starts after 7 foreign bytes.
    ASSERT_TRUE(out.Seek(7));
    TTiffChainEnd end;
    TProgressContext none;
    for (const int width : {5, 6, 7}) {
        TImageParams params;
        params.TiffCompression = 8;
        WriteTiffImage(out, end, ColourPage(width, 3), none, params);
    }
    // Start records where the TIFF began in the stream.
    EXPECT_EQ(end.Start, 7);
    EXPECT_EQ(end.Images, 3);
    // Widths parses offsets from the start of its bytes, so only the TIFF part is passed in.
    const Bytes tiff(out.Data().begin() + 7, out.Data().end());
    EXPECT_EQ(Widths(tiff), (std::vector<std::uint32_t>{5, 6, 7}));
}

// A full disk or an abort during a later image leaves the images before it
// linked and readable, and the chain's end where it was.
TEST(TiffWriterChainEndTest, AFailedImageLeavesTheChainAsItWas) {
    TMemoryStream first;
    TTiffChainEnd firstEnd;
    TProgressContext none;
    TImageParams a;
    ASSERT_EQ(WriteTiffImage(first, firstEnd, ColourPage(11, 3), none, a), 1);
    const Bytes one = first.Data();
    // Leaves 0, 40 or 400 bytes of room after the first image, none of them enough for the 30 × 30
    // page.
    for (const std::size_t room : {std::size_t{0}, std::size_t{40}, std::size_t{400}}) {
        TLimitedStream out(one.size() + room);
        ASSERT_EQ(out.Write(one.data(), one.size()), one.size());
        // A copy, so firstEnd stays available for comparison.
        TTiffChainEnd end = firstEnd;
        bool abort = false;
        TProgressContext progress;
        progress.AbortFlag = &abort;
        TImageParams b;
        // Still 1: the failed image is not counted.
        EXPECT_EQ(WriteTiffImage(out, end, ColourPage(30, 30), progress, b), 1) << room;
        EXPECT_TRUE(abort) << room;
        EXPECT_EQ(end.Images, 1);
        // The chain's end has not moved, so a later call links from the first image.
        EXPECT_EQ(end.NextOffsetAt, firstEnd.NextOffsetAt);
        EXPECT_EQ(
            Bytes(out.Data().begin(), out.Data().begin() + static_cast<std::ptrdiff_t>(one.size())),
            one)
            << room;
        EXPECT_EQ(Widths(out.Data()), (std::vector<std::uint32_t>{11})) << room;
    }
}

// --------------------------------------------- full disks and aborts

TEST(TiffWriterAbortTest, FullDiskAtAnyPointLeavesNoDirectory) {
    struct TCase {
        const char* Name;
        std::function<TImageBuffer()> Image;
        std::function<void(TImageParams&)> Set;
    };
    const TCase cases[] = {
        {"none", [] { return ColourPage(300, 200); }, [](TImageParams&) {}},
        {"LZW", [] { return ColourPage(300, 200); },
         [](TImageParams& p) { p.TiffCompression = 5; }},
        {"PackBits", [] { return ColourPage(300, 200); },
         [](TImageParams& p) { p.TiffCompression = 8; }},
        {"deflate", [] { return ColourPage(300, 200); },
         [](TImageParams& p) { p.TiffCompression = 9; }},
        {"JPEG 7", [] { return ColourPage(300, 200); },
         [](TImageParams& p) { p.TiffCompression = 7; }},
        {"JPEG 6", [] { return ColourPage(300, 200); },
         [](TImageParams& p) { p.TiffCompression = 6; }},
        {"G3 2-D", [] { return Bilevel(700, 300); },
         [](TImageParams& p) {
             p.BitsPerSample = 1;
             p.SamplesPerPixel = 1;
             p.TiffCompression = 3;
         }},
        {"G4", [] { return Bilevel(700, 300); },
         [](TImageParams& p) {
             p.BitsPerSample = 1;
             p.SamplesPerPixel = 1;
             p.TiffCompression = 4;
         }},
        {"palette", [] { return FewColours(300, 200, 50); },
         [](TImageParams& p) {
             p.SamplesPerPixel = 1;
             p.TiffImageDescription = "a description";
         }},
    };
    for (const TCase& c : cases) {
        const TImageBuffer image = c.Image();
        TImageParams full;
        c.Set(full);
        const Bytes complete = Save(image, full).Data;
        // The write limits: zero, inside the header, around byte 8, around byte 30, and one byte
        // short of a complete file, plus the points added below.
        std::vector<std::size_t> limits = {0, 1, 7, 8, 9, 30, 31, complete.size() - 1};
        // Adds about 23 evenly spaced limits from 64 up to the file size.
        for (std::size_t k = 64; k < complete.size(); k += complete.size() / 23 + 1)
            limits.push_back(k);
        for (std::size_t limit : limits) {
            TImageParams params;
            c.Set(params);
            TLimitedStream out(limit);
            bool abort = false;
            TProgressContext progress;
            progress.AbortFlag = &abort;
            std::int32_t result = -1;
            // A full stream is reported through result 0 and the abort flag, never as an
            // exception.
            EXPECT_NO_THROW(result = WriteTiffImage(out, false, image, progress, params))
                << c.Name << " " << limit;
            EXPECT_TRUE(abort) << c.Name << " " << limit;
            EXPECT_EQ(result, 0) << c.Name << " " << limit;
            const Bytes& data = out.Data();
            // Any of the first 8 bytes that exist must still be zero. The header is not filled in
            // when a save fails, so the bytes are not taken for a TIFF.
            for (std::size_t i = 0; i < std::min<std::size_t>(8, data.size()); ++i)
                ASSERT_EQ(data[i], 0) << c.Name << " " << limit << ": header written";
        }
        // Exactly the complete file's size is enough room, so the writer needs no space beyond
        // what it finally writes.
        TLimitedStream roomy(complete.size());
        bool abort = false;
        TProgressContext progress;
        progress.AbortFlag = &abort;
        TImageParams params;
        c.Set(params);
        EXPECT_EQ(WriteTiffImage(roomy, false, image, progress, params), 1) << c.Name;
        EXPECT_FALSE(abort) << c.Name;
    }
}

TEST(TiffWriterAbortTest, AbortFromTheProgressFunctionStopsAfterTheRow) {
    for (int comp : {0, 5, 7}) {
        bool abort = false;
        int rows = 0;
        TProgressContext progress;
        progress.AbortFlag = &abort;
        // Sets the abort flag from inside the fifth progress callback.
        progress.Progress = [&](int) {
            if (++rows == 5)
                abort = true;
        };
        TImageParams params;
        params.TiffCompression = static_cast<std::uint8_t>(comp);
        TMemoryStream out;
        EXPECT_EQ(WriteTiffImage(out, false, ColourPage(64, 100), progress, params), 0);
        // The writer stops right after the row whose report set the flag.
        EXPECT_EQ(rows, 5) << int(comp);
        // An aborted save leaves the header zeroed, as a full stream does.
        EXPECT_EQ(Bytes(out.Data().begin(), out.Data().begin() + 8), Bytes(8, 0));
        if (comp == 0) {
            // Header, the two resolutions and BitsPerSample, five rows.
            EXPECT_EQ(out.Data().size(), 30u + 5 * 64 * 3) << "five rows, then nothing";
        }
    }

    // In append mode the images already there stay readable.
    const Bytes two = TwoImageFile();
    bool abort = false;
    TProgressContext progress;
    progress.AbortFlag = &abort;
    // Aborts at the first row reported.
    progress.Progress = [&](int) { abort = true; };
    TImageParams params;
    TMemoryStream out(two);
    // The result still counts the two images that were already there.
    EXPECT_EQ(WriteTiffImage(out, true, ColourPage(30, 30), progress, params), 2);
    EXPECT_EQ(
        Bytes(out.Data().begin(), out.Data().begin() + static_cast<std::ptrdiff_t>(two.size())),
        two);
    EXPECT_EQ(Widths(out.Data()), (std::vector<std::uint32_t>{11, 22}));
}

} // namespace
} // namespace pagora
