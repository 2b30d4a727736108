// The PNG writer: chunks and settings read from the file, every colour type
// decoded again by libpng's reader (and checked by pngcheck when it is
// installed), progress, aborts and full disks.
#include <gtest/gtest.h>

#include <algorithm>
#include <csetjmp>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <string>
#include <vector>

#include <png.h>
#include <unistd.h>
#include <zlib.h>

#include "imaging/ImageError.h"
#include "imaging/Stream.h"
#include "imaging/TestImages.h"
#include "imaging/png_writer.h"

namespace pagora {
namespace {

using Bytes = std::vector<std::uint8_t>;

// ------------------------------------------------------------ file reading

std::uint32_t Be32(const std::uint8_t* p) {
    // Assembles four bytes, most significant first, which is how PNG stores chunk lengths and the
    // integer fields of IHDR and pHYs. For example, bytes 0, 0, 14, 196 give 14 * 256 + 196 =
    // 3780.
    return std::uint32_t{p[0]} << 24 | std::uint32_t{p[1]} << 16 | std::uint32_t{p[2]} << 8 | p[3];
}

// Type holds the four type characters; Data holds only the payload, without the length and CRC
// fields that frame it in the file.
struct TChunk {
    std::string Type;
    Bytes Data;
};

// The chunks after the signature, as stored (CRCs are pngcheck's business).
std::vector<TChunk> Chunks(const Bytes& png) {
    // These are the eight signature bytes that every PNG file starts with; chunks begin right
    // after them, at offset 8.
    static const std::uint8_t Signature[8] = {137, 80, 78, 71, 13, 10, 26, 10};
    std::vector<TChunk> chunks;
    // Records the failure but still returns an empty list, so the calling test carries on and its
    // own checks fail too.
    if (png.size() < 8 || std::memcmp(png.data(), Signature, 8) != 0) {
        ADD_FAILURE() << "no PNG signature";
        return chunks;
    }
    std::size_t pos = 8;
    // Each chunk costs 12 bytes of framing (length, type and CRC) plus its data. The walk stops
    // when fewer than 12 bytes remain. For example, a 13-byte IHDR at offset 8 takes 25 bytes, so
    // the next chunk starts at 33.
    while (pos + 12 <= png.size()) {
        const std::uint32_t length = Be32(&png[pos]);
        // A chunk whose data runs past the end ends the walk quietly. A file cut short by an abort
        // or a full stream therefore still yields all of its complete chunks.
        if (pos + 12 + length > png.size())
            break;
        TChunk c;
        c.Type.assign(reinterpret_cast<const char*>(&png[pos + 4]), 4);
        c.Data.assign(png.begin() + static_cast<std::ptrdiff_t>(pos + 8),
                      png.begin() + static_cast<std::ptrdiff_t>(pos + 8 + length));
        chunks.push_back(std::move(c));
        pos += 12 + length;
    }
    return chunks;
}

// Consecutive IDAT chunks collapse into one entry. For example, IHDR, IDAT, IDAT, IEND gives IHDR,
// IDAT, IEND, so expected orders do not depend on how many IDAT chunks the writer produced.
std::vector<std::string> ChunkTypes(const Bytes& png) {
    std::vector<std::string> types;
    for (const TChunk& c : Chunks(png))
        if (types.empty() || types.back() != c.Type || c.Type != "IDAT")
            types.push_back(c.Type);
    return types;
}

// Returns a pointer into the given vector, valid only while that vector lives. Callers therefore
// keep the chunk list in a named local rather than a temporary.
const TChunk* FindChunk(const std::vector<TChunk>& chunks, const std::string& type) {
    for (const TChunk& c : chunks)
        if (c.Type == type)
            return &c;
    return nullptr;
}

// The zlib stream of all IDAT chunks together.
Bytes IdatStream(const Bytes& png) {
    // The image's zlib data may be split across several IDAT chunks; only their concatenation is
    // one complete stream.
    Bytes z;
    for (const TChunk& c : Chunks(png))
        if (c.Type == "IDAT")
            z.insert(z.end(), c.Data.begin(), c.Data.end());
    return z;
}

// The filtered rows of a non-interlaced image: zlib's own inflate.
Bytes Inflate(const Bytes& z, std::size_t expected) {
    // The 16 spare bytes let a stream that inflates slightly larger than expected still succeed.
    // The caller's size assertion then reports the mismatch instead of a bare buffer error.
    Bytes out(expected + 16);
    uLongf length = static_cast<uLongf>(out.size());
    // uncompress checks the zlib header and the Adler-32 checksum as well as inflating. Any damage
    // there shows up as a non-Z_OK result.
    EXPECT_EQ(uncompress(out.data(), &length, z.data(), static_cast<uLong>(z.size())), Z_OK);
    out.resize(length);
    return out;
}

// ------------------------------------------------- libpng's reader, raw rows

struct TDecoded {
    // ColorType and Interlace start at -1 so a failed decode cannot match any expected PNG value.
    // Every member is filled by ReadInto.
    png_uint_32 Width = 0, Height = 0;
    int BitDepth = 0, ColorType = -1, Interlace = -1;
    std::vector<png_color> Palette;
    Bytes Trns;
    bool HasBackground = false;
    png_color_16 Background{};
    std::vector<Bytes> Rows; // as stored: packed bits, 16-bit samples big-endian
};

// Acts as the read cursor for libpng's custom read callback. Data points at the file bytes, which
// must outlive the decode, and Pos counts the bytes already consumed.
struct TReadSource {
    const Bytes* Data;
    std::size_t Pos;
};

// libpng calls this for every piece it needs. A request past the end raises png_error, which jumps
// back to ReadInto's setjmp, so a truncated file makes Decode return false instead of reading
// outside the vector.
extern "C" void ReadBytes(png_structp png, png_bytep out, size_t length) {
    auto* src = static_cast<TReadSource*>(png_get_io_ptr(png));
    if (src->Pos + length > src->Data->size())
        png_error(png, "read past the end");
    std::memcpy(out, src->Data->data() + src->Pos, length);
    src->Pos += length;
}

// An empty handler keeps libpng's warnings out of the test output; warnings do not stop the read.
extern "C" void ReadWarning(png_structp, png_const_charp) {}

// Only libpng's and plain frames lie between setjmp and png_error here.
bool ReadInto(png_structp png, png_infop info, TDecoded& d) {
    // A nonzero return means png_error jumped back here. By then d may already be partly filled.
    if (setjmp(png_jmpbuf(png)) != 0)
        return false;
    png_read_info(png, info);
    png_get_IHDR(png, info, &d.Width, &d.Height, &d.BitDepth, &d.ColorType, &d.Interlace, nullptr,
                 nullptr);
    png_colorp palette = nullptr;
    int count = 0;
    // Copies the table because libpng owns that memory and frees it in png_destroy_read_struct.
    if (png_get_PLTE(png, info, &palette, &count) != 0)
        d.Palette.assign(palette, palette + count);
    png_bytep trans = nullptr;
    int transCount = 0;
    // Only the per-index alpha table is asked for; the key-colour form of tRNS (the last argument)
    // is not requested.
    if (png_get_tRNS(png, info, &trans, &transCount, nullptr) != 0 && trans != nullptr)
        d.Trns.assign(trans, trans + transCount);
    png_color_16p background = nullptr;
    if (png_get_bKGD(png, info, &background) != 0) {
        d.HasBackground = true;
        d.Background = *background;
    }
    // With interlace handling on, png_read_image runs all Adam7 passes and leaves full rows, so
    // interlaced files fill Rows exactly like plain ones. No other transformation is set, so rows
    // keep the stored bit depth and palette indices.
    png_set_interlace_handling(png);
    png_read_update_info(png, info);
    const std::size_t rowBytes = png_get_rowbytes(png, info);
    // The row size comes from libpng after png_read_update_info. For example, 13 RGB pixels take
    // 39 bytes and 19 one-bit pixels take 3.
    d.Rows.assign(d.Height, Bytes(rowBytes));
    std::vector<png_bytep> pointers;
    for (Bytes& row : d.Rows)
        pointers.push_back(row.data());
    png_read_image(png, pointers.data());
    // Reads the chunks after the image data through IEND. A file without IEND fails here, and
    // Decode returns false.
    png_read_end(png, nullptr);
    return true;
}

bool Decode(const Bytes& bytes, TDecoded& d) {
    // No error callback is given, so errors go through libpng's default handler, which returns
    // through the jump buffer set in ReadInto.
    png_structp png = png_create_read_struct(PNG_LIBPNG_VER_STRING, nullptr, nullptr, ReadWarning);
    png_infop info = png_create_info_struct(png);
    TReadSource src{&bytes, 0};
    png_set_read_fn(png, &src, ReadBytes);
    const bool ok = ReadInto(png, info, d);
    // Runs on success and on failure alike, because ReadInto returns normally in both cases rather
    // than jumping out of Decode.
    png_destroy_read_struct(&png, &info, nullptr);
    return ok;
}

// pngcheck's verdict on a file, or a skip when pngcheck is not installed.
void ExpectPngcheckPasses(const Bytes& png) {
    // The shell's command -v probe exits nonzero when pngcheck is not on the path. In that case
    // the check records a failure and returns without running.
    if (std::system("command -v pngcheck >/dev/null 2>&1") != 0) {
        ADD_FAILURE() << "pngcheck is not installed (scripts/install-deps.sh)";
        return;
    }
    // The process id in the name keeps test processes that run at the same time from overwriting
    // each other's files.
    const std::filesystem::path path = std::filesystem::temp_directory_path() /
                                       ("pagora-pngcheck-" + std::to_string(::getpid()) + ".png");
    // The temporary ofstream is destroyed at the end of this statement, which flushes and closes
    // the file before pngcheck reads it.
    std::ofstream(path, std::ios::binary)
        .write(reinterpret_cast<const char*>(png.data()), static_cast<std::streamsize>(png.size()));
    // With -q and all output discarded, pngcheck's exit status alone carries its verdict. The
    // single quotes keep a temporary directory path with spaces as one shell argument.
    const std::string command = "pngcheck -q '" + path.string() + "' >/dev/null 2>&1";
    EXPECT_EQ(std::system(command.c_str()), 0) << "pngcheck rejects the file";
    // Runs even when the EXPECT above fails, since EXPECT does not return from the function.
    std::filesystem::remove(path);
}

// ------------------------------------------------------------------ writing

struct TRun {
    // Png holds the written bytes, Aborted holds the abort flag after the call, and Progress holds
    // every percentage reported, in order.
    Bytes Png;
    bool Aborted = false;
    std::vector<int> Progress;
};

// Runs WritePngImage into memory with a fresh abort flag and a progress callback that records each
// percentage into the result. The params object is passed through by reference, so any change the
// writer makes to it stays visible to the caller.
TRun Write(const TImageBuffer& buffer, TImageParams& params, bool useAlpha = true) {
    TMemoryStream out;
    bool abort = false;
    TRun run;
    TProgressContext progress;
    progress.AbortFlag = &abort;
    progress.Progress = [&run](int percent) { run.Progress.push_back(percent); };
    // When the buffer has alpha, the writer gets a transparency mask built from that channel. The
    // mask is a local that lives until WritePngImage returns.
    if (useAlpha && buffer.HasAlphaChannel()) {
        const TTransparencyMask mask = MakeTransparencyMask(buffer.AlphaChannel());
        WritePngImage(out, buffer, params, &mask, progress);
    } else {
        WritePngImage(out, buffer, params, nullptr, progress);
    }
    run.Png = out.Data();
    // The flag is read after the call because the writer itself can set it, for example when the
    // stream fills up.
    run.Aborted = abort;
    return run;
}

// Keeps the low eight bits, so values wrap around rather than saturate. For example, 300 gives 44
// and -7 gives 249.
std::uint8_t Clip(int v) {
    return static_cast<std::uint8_t>(v & 0xFF);
}

// All three channels change along x or y, so neighbouring pixels differ and each filter type has
// real work to do. For example, pixel (1, 2) is red 26, green 51, blue 191.
TImageBuffer Gradient(int width = 13, int height = 9) {
    return test::MakeRgb(width, height, [](int x, int y) {
        return TRGBTriple{Clip(20 * x + 3 * y), Clip(25 * y + x), Clip(200 - 9 * x)};
    });
}

// A few colours only, so the quantizer keeps every one of them exactly.
TImageBuffer FewColours(int width = 11, int height = 7) {
    // The colour index is (x + 2y) mod 5. For example, (3, 1) gives 5 mod 5 = 0, the first entry.
    static const TRGBTriple colours[] = {
        {0, 0, 255}, {0, 255, 0}, {255, 0, 0}, {10, 200, 90}, {255, 255, 255}};
    return test::MakeRgb(width, height, [](int x, int y) { return colours[(x + 2 * y) % 5]; });
}

TImageBuffer Grey8(int width = 10, int height = 6) {
    TImageBuffer b;
    // Allocate reports failure through its result, and EXPECT records it without stopping the
    // helper.
    EXPECT_TRUE(b.Allocate(width, height, pf8g));
    for (int y = 0; y < height; ++y)
        for (int x = 0; x < width; ++x)
            b.ScanLine(y)[x] = Clip(x * 27 + y * 40);
    return b;
}

TImageBuffer Grey16(int width = 9, int height = 5) {
    TImageBuffer b;
    EXPECT_TRUE(b.Allocate(width, height, pf16g));
    for (int y = 0; y < height; ++y)
        for (int x = 0; x < width; ++x) {
            // The cast wraps at 16 bits. The largest default value, at (8, 4), is 56008 + 1252 + 1
            // = 57261. memcpy stores it in host byte order, which is why the 16-bit test reads it
            // back with memcpy too.
            const auto v = static_cast<std::uint16_t>(x * 7001 + y * 313 + 1);
            std::memcpy(b.ScanLine(y) + 2 * x, &v, 2);
        }
    return b;
}

TImageBuffer Bilevel(int width = 19, int height = 6) {
    TImageBuffer b;
    EXPECT_TRUE(b.Allocate(width, height, pf1g));
    // Pixel x lives in byte x / 8 at bit 7 - x % 8, most significant bit first. The set pixels are
    // those with (3x + y) mod 4 = 0, so row 0 has x = 0, 4, 8 and so on. Every other bit is left
    // as Allocate made it.
    for (int y = 0; y < height; ++y)
        for (int x = 0; x < width; ++x)
            if ((x * 3 + y) % 4 == 0)
                b.ScanLine(y)[x / 8] =
                    static_cast<std::uint8_t>(b.ScanLine(y)[x / 8] | (0x80 >> (x % 8)));
    return b;
}

// Alpha 255 except for a 0 and a 128 in every row.
void AddAlpha(TImageBuffer& b) {
    // The positions wrap by the width. In a 13-wide image, row 10 has the 0 at x = 10 and the 128
    // at x = 0. With width 3 both positions would coincide and the 128 would win.
    TImageBuffer& alpha = b.AlphaChannel();
    for (int y = 0; y < b.Height(); ++y) {
        alpha.ScanLine(y)[y % b.Width()] = 0;
        alpha.ScanLine(y)[(y + 3) % b.Width()] = 128;
    }
}

// A buffer without alpha counts as fully opaque, matching what the colour types without alpha
// decode to.
std::uint8_t AlphaAt(const TImageBuffer& b, int x, int y) {
    return b.HasAlphaChannel() ? b.AlphaChannel().ScanLine(y)[x] : 255;
}

// The colour libpng's reader gives pixel (x, y), with its alpha.
struct TRgba {
    // The channels are int so that the vector comparisons in the tests print numbers rather than
    // characters.
    int R, G, B, A;
};

// Reads pixel (x, y) from the raw stored rows according to the decoded colour type, so every test
// can compare colours the same way whatever the file's format.
TRgba DecodedPixel(const TDecoded& d, int x, int y) {
    const Bytes& row = d.Rows[static_cast<std::size_t>(y)];
    const auto ux = static_cast<std::size_t>(x);
    switch (d.ColorType) {
    case PNG_COLOR_TYPE_RGB:
        return {row[3 * ux], row[3 * ux + 1], row[3 * ux + 2], 255};
    case PNG_COLOR_TYPE_RGB_ALPHA:
        return {row[4 * ux], row[4 * ux + 1], row[4 * ux + 2], row[4 * ux + 3]};
    case PNG_COLOR_TYPE_PALETTE: {
        // For palette files a row holds one index byte per pixel, because the decoder sets no
        // expansion.
        const std::uint8_t index = row[ux];
        EXPECT_LT(index, d.Palette.size());
        const png_color c = index < d.Palette.size() ? d.Palette[index] : png_color{};
        // Indices beyond the tRNS table count as opaque, as PNG defines. A table with one entry
        // therefore makes only index 0 transparent.
        const int a = index < d.Trns.size() ? d.Trns[index] : 255;
        return {c.red, c.green, c.blue, a};
    }
    case PNG_COLOR_TYPE_GRAY: {
        int v = 0;
        // A set bit reads as white, 255, and a clear bit as black, 0. For example, x = 10 is bit 5
        // of byte 1.
        if (d.BitDepth == 1)
            v = (row[ux / 8] >> (7 - ux % 8) & 1) != 0 ? 255 : 0;
        else if (d.BitDepth == 8)
            v = row[ux];
        else
            v = row[2 * ux]; // high byte; 16-bit cases compare the full sample themselves
        return {v, v, v, 255};
    }
    default:
        ADD_FAILURE() << "colour type " << d.ColorType;
        return {};
    }
}

// ------------------------------------------------------------------- tests

TEST(PngWriterTest, DefaultPageHasTheChunksAndSettingsOfTheExport) {
    // Uses default params, except that the background stays at whatever TImageParams starts with:
    // the result is an 8-bit RGB, non-interlaced file with the chunks below.
    const TImageBuffer page = Gradient(23, 17);
    TImageParams params;
    const TRun run = Write(page, params);
    ASSERT_FALSE(run.Aborted);
    EXPECT_EQ(ChunkTypes(run.Png),
              (std::vector<std::string>{"IHDR", "bKGD", "pHYs", "IDAT", "IEND"}));
    const std::vector<TChunk> chunks = Chunks(run.Png);

    const TChunk* ihdr = FindChunk(chunks, "IHDR");
    ASSERT_NE(ihdr, nullptr);
    ASSERT_EQ(ihdr->Data.size(), 13u);
    EXPECT_EQ(Be32(&ihdr->Data[0]), 23u);
    EXPECT_EQ(Be32(&ihdr->Data[4]), 17u);
    // The last five IHDR bytes are bit depth 8, colour type 2 (truecolour), compression 0, filter
    // method 0 and interlace 0.
    EXPECT_EQ((Bytes(ihdr->Data.begin() + 8, ihdr->Data.end())), (Bytes{8, 2, 0, 0, 0}));

    const TChunk* bkgd = FindChunk(chunks, "bKGD");
    ASSERT_NE(bkgd, nullptr);
    // Three 16-bit samples, all zero: the default background is written as black.
    EXPECT_EQ(bkgd->Data, (Bytes{0, 0, 0, 0, 0, 0}));

    const TChunk* phys = FindChunk(chunks, "pHYs");
    ASSERT_NE(phys, nullptr);
    ASSERT_EQ(phys->Data.size(), 9u);
    // 3780 pixels per metre, with unit byte 1 meaning metres. That is 3780 * 0.0254, about 96
    // pixels per inch, in both directions.
    EXPECT_EQ(Be32(&phys->Data[0]), 3780u);
    EXPECT_EQ(Be32(&phys->Data[4]), 3780u);
    EXPECT_EQ(phys->Data[8], 1);

    // zlib's header records the level class: 1 for levels 2..5 (6, the
    // default, would give 2).
    const Bytes z = IdatStream(run.Png);
    ASSERT_GE(z.size(), 2u);
    EXPECT_EQ(z[1] >> 6, 1);

    // Every row unfiltered and in red, green, blue order.
    const std::size_t stride = 1 + 3 * 23;
    const Bytes raw = Inflate(z, stride * 17);
    ASSERT_EQ(raw.size(), stride * 17);
    for (int y = 0; y < 17; ++y) {
        // Filter type 0 means the row bytes are the pixels themselves, which is why the raw bytes
        // can be compared with the buffer directly.
        EXPECT_EQ(raw[static_cast<std::size_t>(y) * stride], 0) << "row " << y;
        for (int x = 0; x < 23; ++x) {
            const TRGBTriple p = test::Pixel24(page, x, y);
            const std::uint8_t* got =
                &raw[static_cast<std::size_t>(y) * stride + 1 + 3 * static_cast<std::size_t>(x)];
            ASSERT_EQ((Bytes{got[0], got[1], got[2]}), (Bytes{p.Red, p.Green, p.Blue}))
                << x << "," << y;
        }
    }
    ExpectPngcheckPasses(run.Png);
}

TEST(PngWriterTest, CompressionLevelAndFilterReachZlibAndTheRows) {
    struct Case {
        std::int32_t level;
        int levelClass;
    };
    // zlib puts levels 0 and 1 in class 0, 2 to 5 in class 1, 6 in class 2 and 7 to 9 in class 3.
    // The cases probe the edges of those classes.
    for (const Case c : {Case{0, 0}, Case{1, 0}, Case{5, 1}, Case{6, 2}, Case{9, 3}}) {
        SCOPED_TRACE(c.level);
        TImageParams params;
        params.PngCompression = c.level;
        const Bytes z = IdatStream(Write(Gradient(), params).Png);
        ASSERT_GE(z.size(), 2u);
        EXPECT_EQ(z[1] >> 6, c.levelClass);
    }

    struct FilterCase {
        std::uint8_t filter;
        int rowFilter; // -1: libpng's adaptive choice, not all "none"
    };
    const TImageBuffer image = Gradient(30, 12);
    // PngFilter 0 gives filter byte 0 (None), 1 gives 1 (Sub) and 2 gives 4 (Paeth) on every row.
    // 3 leaves each row's choice to libpng.
    for (const FilterCase c :
         {FilterCase{0, 0}, FilterCase{1, 1}, FilterCase{2, 4}, FilterCase{3, -1}}) {
        SCOPED_TRACE(int(c.filter));
        TImageParams params;
        params.PngFilter = c.filter;
        const TRun run = Write(image, params);
        const std::size_t stride = 1 + 3 * 30;
        const Bytes raw = Inflate(IdatStream(run.Png), stride * 12);
        ASSERT_EQ(raw.size(), stride * 12);
        bool allNone = true;
        for (std::size_t y = 0; y < 12; ++y) {
            if (c.rowFilter >= 0) {
                EXPECT_EQ(raw[y * stride], c.rowFilter) << "row " << y;
            }
            // In the adaptive case only the sum over rows is checked: on this gradient at least
            // one row must use a filter other than None.
            allNone = allNone && raw[y * stride] == 0;
        }
        if (c.rowFilter < 0) {
            EXPECT_FALSE(allNone);
        }
        // Decoding through libpng proves that each filter round-trips losslessly to the same
        // pixels.
        TDecoded d;
        ASSERT_TRUE(Decode(run.Png, d));
        for (int y = 0; y < 12; ++y)
            for (int x = 0; x < 30; ++x) {
                const TRGBTriple p = test::Pixel24(image, x, y);
                const TRgba got = DecodedPixel(d, x, y);
                ASSERT_EQ((std::vector<int>{got.R, got.G, got.B}),
                          (std::vector<int>{p.Red, p.Green, p.Blue}));
            }
    }
}

// Every way a buffer becomes a PNG, decoded again by libpng and compared
// pixel by pixel with the buffer.
TEST(PngWriterTest, EveryColourTypeDecodesToTheBuffersPixels) {
    // samples and bits are the requested params; colorType and bitDepth are what the file must
    // declare. plte says whether a PLTE chunk appears, and trnsCount gives the expected number of
    // tRNS entries.
    struct Case {
        const char* name;
        std::function<TImageBuffer()> make;
        std::int32_t samples;
        std::int32_t bits;
        bool interlaced;
        int colorType;
        int bitDepth;
        bool plte;
        int trnsCount; // -1: no tRNS
    };
    // An RGB buffer whose pixels are all grey is written as grey when one sample is asked for.
    // With three samples, even a one-bit buffer becomes 8-bit RGB.
    const Case cases[] = {
        {"rgb", [] { return Gradient(); }, 3, 8, false, PNG_COLOR_TYPE_RGB, 8, false, -1},
        {"rgb interlaced", [] { return Gradient(17, 10); }, 3, 8, true, PNG_COLOR_TYPE_RGB, 8,
         false, -1},
        {"rgba",
         [] {
             TImageBuffer b = Gradient();
             AddAlpha(b);
             return b;
         },
         3, 8, false, PNG_COLOR_TYPE_RGB_ALPHA, 8, false, -1},
        {"rgba interlaced",
         [] {
             TImageBuffer b = Gradient(9, 11);
             AddAlpha(b);
             return b;
         },
         3, 8, true, PNG_COLOR_TYPE_RGB_ALPHA, 8, false, -1},
        {"palette", [] { return FewColours(); }, 1, 8, false, PNG_COLOR_TYPE_PALETTE, 8, true, -1},
        {"palette interlaced", [] { return FewColours(14, 9); }, 1, 8, true, PNG_COLOR_TYPE_PALETTE,
         8, true, -1},
        {"palette with tRNS",
         [] {
             TImageBuffer b = FewColours();
             AddAlpha(b);
             return b;
         },
         1, 8, false, PNG_COLOR_TYPE_PALETTE, 8, true, 1},
        {"pf8p palette",
         [] {
             TImageBuffer b = FewColours();
             b.SetPixelFormat(pf8p);
             return b;
         },
         1, 8, false, PNG_COLOR_TYPE_PALETTE, 8, true, -1},
        {"pf8p palette with tRNS",
         [] {
             TImageBuffer b = FewColours();
             b.SetPixelFormat(pf8p);
             AddAlpha(b);
             return b;
         },
         1, 8, false, PNG_COLOR_TYPE_PALETTE, 8, true, 1},
        {"pf8p using index 255, with tRNS",
         [] {
             // Index 255 has no table entry of its own once entry 0 is the
             // transparent one; it takes entry 2's identical colour.
             TImageBuffer b;
             EXPECT_TRUE(b.Allocate(8, 3, pf8p));
             const TRGBTriple colours[] = {{0, 0, 200}, {0, 180, 0}, {90, 60, 30}};
             for (int i = 0; i < 3; ++i)
                 b.SetPaletteEntry(i, colours[i]);
             b.SetPaletteEntry(255, colours[2]);
             for (int y = 0; y < 3; ++y)
                 for (int x = 0; x < 8; ++x)
                     b.ScanLine(y)[x] = static_cast<std::uint8_t>(x % 4 == 3 ? 255 : x % 4);
             AddAlpha(b);
             return b;
         },
         1, 8, false, PNG_COLOR_TYPE_PALETTE, 8, true, 1},
        {"rgb with an all-opaque alpha channel",
         [] {
             TImageBuffer b = Gradient();
             // Called only for its effect on the buffer. The case name treats it as adding an
             // alpha channel that is opaque everywhere, and the expected RGB type shows that such
             // a channel adds no alpha to the file.
             b.AlphaChannel();
             return b;
         },
         3, 8, false, PNG_COLOR_TYPE_RGB, 8, false, -1},
        {"grey 8 from pf8g", [] { return Grey8(); }, 1, 8, false, PNG_COLOR_TYPE_GRAY, 8, false,
         -1},
        {"grey 8 from grey pf24RGB",
         [] {
             TImageBuffer b = Grey8();
             b.SetPixelFormat(pf24RGB);
             return b;
         },
         1, 8, false, PNG_COLOR_TYPE_GRAY, 8, false, -1},
        {"grey 8 from an all-grey pf8p",
         [] {
             TImageBuffer b = Grey8();
             b.SetPixelFormat(pf24RGB);
             // Converting the grey RGB image to pf8p gives a palette made only of grey entries,
             // which the case expects to come out as plain grey.
             b.SetPixelFormat(pf8p);
             return b;
         },
         1, 8, false, PNG_COLOR_TYPE_GRAY, 8, false, -1},
        {"grey 8 interlaced", [] { return Grey8(12, 10); }, 1, 8, true, PNG_COLOR_TYPE_GRAY, 8,
         false, -1},
        {"grey 1 from pf1g", [] { return Bilevel(); }, 1, 1, false, PNG_COLOR_TYPE_GRAY, 1, false,
         -1},
        {"grey 1 interlaced", [] { return Bilevel(21, 10); }, 1, 1, true, PNG_COLOR_TYPE_GRAY, 1,
         false, -1},
        {"grey 1 from two colours",
         [] {
             // Two colours at one bit must map to black and white by lightness; the expected
             // colours are set separately below.
             return test::MakeRgb(10, 4, [](int x, int y) {
                 return (x + y) % 3 == 0 ? TRGBTriple{200, 10, 30} : TRGBTriple{250, 240, 230};
             });
         },
         1, 1, false, PNG_COLOR_TYPE_GRAY, 1, false, -1},
        {"bilevel saved as rgb", [] { return Bilevel(); }, 3, 8, false, PNG_COLOR_TYPE_RGB, 8,
         false, -1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const TImageBuffer image = c.make();
        TImageParams params;
        params.SamplesPerPixel = c.samples;
        params.BitsPerSample = c.bits;
        params.PngInterlaced = c.interlaced;
        const TRun run = Write(image, params);
        ASSERT_FALSE(run.Aborted);
        TDecoded d;
        ASSERT_TRUE(Decode(run.Png, d));
        EXPECT_EQ(d.ColorType, c.colorType);
        EXPECT_EQ(d.BitDepth, c.bitDepth);
        EXPECT_EQ(d.Interlace, c.interlaced ? PNG_INTERLACE_ADAM7 : PNG_INTERLACE_NONE);
        EXPECT_EQ(!d.Palette.empty(), c.plte);
        if (c.plte) {
            // Every palette file is expected to carry a full 256-entry PLTE, whatever the number
            // of colours used.
            EXPECT_EQ(d.Palette.size(), 256u);
        }
        // With a mask there is exactly one tRNS entry, with value 0. Only index 0 is transparent;
        // every other index is opaque.
        EXPECT_EQ(static_cast<int>(d.Trns.size()), c.trnsCount < 0 ? 0 : c.trnsCount);
        if (c.trnsCount > 0) {
            EXPECT_EQ(d.Trns[0], 0);
        }
        ASSERT_EQ(d.Width, static_cast<png_uint_32>(image.Width()));
        ASSERT_EQ(d.Height, static_cast<png_uint_32>(image.Height()));

        // The expected colours come from a copy converted to pf24RGB, so Pixel24 can read one-bit,
        // grey and palette buffers alike.
        TImageBuffer colours = image; // the expected colours
        if (c.name == std::string("grey 1 from two colours")) {
            // The darker colour is black, the lighter white.
            colours = test::MakeRgb(10, 4, [](int x, int y) {
                return (x + y) % 3 == 0 ? TRGBTriple{0, 0, 0} : TRGBTriple{255, 255, 255};
            });
        }
        colours.SetPixelFormat(pf24RGB);
        // In palette files every alpha below 255, the 128 included, maps to the single transparent
        // entry, so the colours of those pixels are not compared.
        const bool paletteAlpha = c.colorType == PNG_COLOR_TYPE_PALETTE && c.trnsCount > 0;
        for (int y = 0; y < image.Height(); ++y)
            for (int x = 0; x < image.Width(); ++x) {
                const TRGBTriple want = test::Pixel24(colours, x, y);
                const int alpha = AlphaAt(image, x, y);
                const TRgba got = DecodedPixel(d, x, y);
                if (paletteAlpha && alpha < 255) {
                    // Anything not opaque becomes the one transparent entry.
                    ASSERT_EQ(got.A, 0) << x << "," << y;
                    continue;
                }
                ASSERT_EQ((std::vector<int>{got.R, got.G, got.B}),
                          (std::vector<int>{want.Red, want.Green, want.Blue}))
                    << x << "," << y;
                // Only RGBA files keep the buffer's own alpha, the 128 included. Every other type
                // decodes opaque pixels as 255.
                ASSERT_EQ(got.A, c.colorType == PNG_COLOR_TYPE_RGB_ALPHA ? alpha : 255)
                    << x << "," << y;
            }
        ExpectPngcheckPasses(run.Png);
    }
}

TEST(PngWriterTest, SixteenBitGreyKeepsTheWholeSample) {
    struct Case {
        const char* name;
        TImageBuffer image;
    };
    TImageBuffer grey8 = Grey8();
    // A pf16g buffer keeps its samples exactly, while a pf8g one is widened to 16 bits.
    const Case cases[] = {{"pf16g", Grey16()}, {"pf8g", grey8}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        TImageParams params;
        params.SamplesPerPixel = 1;
        params.BitsPerSample = 16;
        const TRun run = Write(c.image, params);
        TDecoded d;
        ASSERT_TRUE(Decode(run.Png, d));
        EXPECT_EQ(d.ColorType, PNG_COLOR_TYPE_GRAY);
        EXPECT_EQ(d.BitDepth, 16);
        for (int y = 0; y < c.image.Height(); ++y)
            for (int x = 0; x < c.image.Width(); ++x) {
                const std::uint8_t* got =
                    &d.Rows[static_cast<std::size_t>(y)][2 * static_cast<std::size_t>(x)];
                // Stored 16-bit samples are big-endian, so the high byte comes first.
                const int sample = got[0] << 8 | got[1];
                int want = 0;
                // Multiplying by 257 copies the byte into both halves of the sample. For example,
                // 128 gives 32896 and 0 stays 0.
                if (c.image.PixelFormat() == pf16g) {
                    std::uint16_t v;
                    std::memcpy(&v, c.image.ScanLine(y) + 2 * x, 2);
                    want = v;
                } else {
                    want = c.image.ScanLine(y)[x] * 257; // 255 stays full white
                }
                ASSERT_EQ(sample, want) << x << "," << y;
            }
        ExpectPngcheckPasses(run.Png);
    }
}

TEST(PngWriterTest, PaletteOutputDetails) {
    // A colour image has more colours than any grey test allows: a full
    // 256-entry PLTE, entries beyond the image's colours black.
    TImageParams params;
    params.SamplesPerPixel = 1;
    TDecoded d;
    ASSERT_TRUE(Decode(Write(FewColours(), params).Png, d));
    ASSERT_EQ(d.Palette.size(), 256u);
    // FewColours uses five colours, so entries 5 to 255 are padding, and all of them must be
    // black.
    for (std::size_t i = 5; i < 256; ++i)
        EXPECT_EQ((std::vector<int>{d.Palette[i].red, d.Palette[i].green, d.Palette[i].blue}),
                  (std::vector<int>{0, 0, 0}))
            << i;

    // With a mask: entry 0 is the background colour, and bKGD points at it.
    TImageBuffer masked = FewColours();
    AddAlpha(masked);
    // The expected entry holds the initialiser's values in reverse: 30, 20, 10 comes back as red
    // 10, green 20, blue 30.
    params.PngBackground = TRGBTriple{30, 20, 10};
    TDecoded m;
    ASSERT_TRUE(Decode(Write(masked, params).Png, m));
    ASSERT_EQ(m.Palette.size(), 256u);
    EXPECT_EQ((std::vector<int>{m.Palette[0].red, m.Palette[0].green, m.Palette[0].blue}),
              (std::vector<int>{10, 20, 30}));
    ASSERT_TRUE(m.HasBackground);
    // In a palette file bKGD stores an index rather than a colour; here it is index 0, the
    // transparent entry.
    EXPECT_EQ(m.Background.index, 0);

    // Palette images cannot hold 16-bit samples: libpng refuses, nothing written.
    params = TImageParams{};
    params.SamplesPerPixel = 1;
    params.BitsPerSample = 16;
    TMemoryStream out;
    TProgressContext progress;
    try {
        WritePngImage(out, FewColours(), params, nullptr, progress);
        ADD_FAILURE() << "no error";
    } catch (const EImageError& e) {
        EXPECT_STREQ(e.what(), "Error on creating PNG");
    }
    // The stream stays empty, so the refusal comes before any byte is written, not even the
    // signature.
    EXPECT_TRUE(out.Data().empty());
}

TEST(PngWriterTest, BitsPerSampleOtherThan1_8_16BecomeEightAndStaySo) {
    // Covers bit depths PNG does not offer for this path and zero. Each one is written as 8 bits.
    for (std::int32_t bits : {2, 4, 12, 0}) {
        SCOPED_TRACE(bits);
        TImageParams params;
        params.SamplesPerPixel = 1;
        params.BitsPerSample = bits;
        TDecoded d;
        ASSERT_TRUE(Decode(Write(Grey8(), params).Png, d));
        EXPECT_EQ(d.BitDepth, 8);
        // The writer stores the adjusted depth back into the caller's params, which Write passes
        // through by reference.
        EXPECT_EQ(params.BitsPerSample, 8);
    }
    // With three samples the bits per sample are left alone (RGB is 8-bit).
    TImageParams params;
    params.BitsPerSample = 4;
    TDecoded d;
    ASSERT_TRUE(Decode(Write(Gradient(), params).Png, d));
    EXPECT_EQ(d.BitDepth, 8);
    // With the default sample count the request is ignored for the file but left unchanged in
    // params.
    EXPECT_EQ(params.BitsPerSample, 4);
}

TEST(PngWriterTest, BackgroundChunkFollowsTheColourType) {
    struct Case {
        const char* name;
        TImageBuffer image;
        std::int32_t samples, bits;
        Bytes expected;
    };
    const TRGBTriple white{255, 255, 255};
    // bKGD stores the background as 16-bit samples at the file's depth. RGB white is three samples
    // of 255, and 8-bit grey is one. At 16 bits white becomes 65535 (bytes 255, 255). At one bit
    // white is 1, the largest value.
    const Case cases[] = {
        {"rgb", Gradient(), 3, 8, {0, 255, 0, 255, 0, 255}},
        {"grey 8", Grey8(), 1, 8, {0, 255}},
        {"grey 16", Grey8(), 1, 16, {255, 255}},
        {"grey 1", Bilevel(), 1, 1, {0, 1}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        TImageParams params;
        params.PngBackground = white;
        params.SamplesPerPixel = c.samples;
        params.BitsPerSample = c.bits;
        const std::vector<TChunk> chunks = Chunks(Write(c.image, params).Png);
        const TChunk* bkgd = FindChunk(chunks, "bKGD");
        ASSERT_NE(bkgd, nullptr);
        EXPECT_EQ(bkgd->Data, c.expected);
    }
}

TEST(PngWriterTest, TextChunksPairKeysWithValues) {
    TImageParams params;
    // Keys and values pair by position. The empty key is dropped together with its value, and
    // Unpaired has no value, so neither produces a chunk. The spaced key is trimmed and its inner
    // run of spaces shrinks to one.
    params.PngTextKeys = {"Title", "  Author   Name ", "", "Unpaired"};
    params.PngTextValues = {"A page", "Someone", "dropped: no keyword"};
    std::vector<std::string> texts;
    for (const TChunk& c : Chunks(Write(Gradient(), params).Png))
        if (c.Type == "tEXt")
            texts.emplace_back(c.Data.begin(), c.Data.end());
    // A tEXt payload is the keyword, a zero byte, then the text. For example, 5 + 1 + 6 = 12 bytes
    // for Title, hence the explicit lengths.
    EXPECT_EQ(texts, (std::vector<std::string>{std::string("Title\0A page", 12),
                                               std::string("Author Name\0Someone", 19)}));
}

TEST(PngWriterTest, ProgressEveryRowOfEveryPass) {
    struct Case {
        bool interlaced;
        int height;
        std::size_t calls;
    };
    // Progress is reported once per row per pass. Adam7 has 7 passes over 10 rows, giving 70
    // calls; a plain 4-row image gives 4.
    for (const Case c : {Case{true, 10, 70}, Case{false, 4, 4}}) {
        SCOPED_TRACE(c.interlaced);
        TImageParams params;
        params.PngInterlaced = c.interlaced;
        const TRun run = Write(Gradient(5, c.height), params);
        ASSERT_EQ(run.Progress.size(), c.calls);
        EXPECT_EQ(run.Progress.back(), 100);
        // Each value is (i + 1) * 100 / calls, truncated. For 70 calls, call 1 reports 1, call 35
        // reports 50 and call 70 reports 100.
        for (std::size_t i = 0; i < run.Progress.size(); ++i)
            EXPECT_EQ(run.Progress[i], static_cast<int>((i + 1) * 100 / c.calls)) << i;
    }
}

TEST(PngWriterTest, AbortFromProgressStopsAfterTheRowWithoutIend) {
    TMemoryStream out;
    bool abort = false;
    int calls = 0;
    TProgressContext progress;
    progress.AbortFlag = &abort;
    // Sets the abort flag from inside the third progress call, the way a caller's cancel button
    // would.
    progress.Progress = [&](int) {
        if (++calls == 3)
            abort = true;
    };
    TImageParams params;
    WritePngImage(out, Gradient(40, 30), params, nullptr, progress);
    // Exactly three calls shows that the writer checks the flag after each row and stops before
    // the next one.
    EXPECT_EQ(calls, 3);
    EXPECT_TRUE(abort);
    const std::vector<std::string> types = ChunkTypes(out.Data());
    // ChunkTypes tolerates the cut-off file. The only claim here is that no IEND was written.
    EXPECT_TRUE(std::find(types.begin(), types.end(), "IEND") == types.end());

    // A flag already set writes nothing.
    TMemoryStream none;
    // The flag is still set from the first write, so this call must produce no bytes at all.
    WritePngImage(none, Gradient(), params, nullptr, progress);
    EXPECT_TRUE(none.Data().empty());
}

// The mask of the buffer's alpha channel, or none; kept for the caller's call.
const TTransparencyMask* MaskOf(const TImageBuffer& image) {
    // The static mask outlives the call, so the returned pointer stays valid while the caller's
    // WritePngImage runs. Each call overwrites the previous mask, so the pointer is good only
    // until the next MaskOf.
    static TTransparencyMask mask;
    if (!image.HasAlphaChannel())
        return nullptr;
    mask = MakeTransparencyMask(image.AlphaChannel());
    return &mask;
}

TEST(PngWriterTest, FullDiskAtEveryLengthSetsTheAbortFlag) {
    struct Case {
        const char* name;
        TImageBuffer image;
        std::int32_t samples;
        bool interlaced;
    };
    TImageBuffer rgba = Gradient(40, 30);
    AddAlpha(rgba);
    const Case cases[] = {
        {"rgb", Gradient(40, 30), 3, false},
        {"rgba interlaced", rgba, 3, true},
        {"palette with tRNS", rgba, 1, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        TImageParams params;
        params.SamplesPerPixel = c.samples;
        params.PngInterlaced = c.interlaced;
        params.PngCompression = 0; // stored: the data is large enough to be cut anywhere
        const std::size_t full = Write(c.image, params).Png.size();
        // The step grows by about an eighth each time: 0 to 8 one by one, then 10, 12 and so on.
        // This keeps the number of probes small while still cutting inside the signature, the
        // header chunks and the image data.
        for (std::size_t k = 0; k < full; k += 1 + k / 8) {
            SCOPED_TRACE(k);
            TLimitedStream out(k);
            bool abort = false;
            TProgressContext progress;
            progress.AbortFlag = &abort;
            // A full stream must not surface as an exception. The writer reports it only through
            // the abort flag.
            ASSERT_NO_THROW(WritePngImage(out, c.image, params, MaskOf(c.image), progress));
            ASSERT_TRUE(abort);
            // TLimitedStream never holds more than k bytes, whatever the writer tried to write.
            ASSERT_LE(out.Data().size(), k);
        }
        // With room for exactly the measured size nothing aborts, which shows the limit alone
        // caused every abort above.
        TLimitedStream enough(full);
        bool abort = false;
        TProgressContext progress;
        progress.AbortFlag = &abort;
        WritePngImage(enough, c.image, params, MaskOf(c.image), progress);
        EXPECT_FALSE(abort);
    }
}

TEST(PngWriterTest, RefusedBeforeWriting) {
    struct Case {
        const char* name;
        TImageBuffer image;
        std::int32_t compression;
        const char* message;
    };
    TImageBuffer cmyk;
    ASSERT_TRUE(cmyk.Allocate(3, 3, pfCMYK));
    // The two valid levels use 5. An out-of-range level is reported with its value, and the CMYK
    // buffer only has to raise some EImageError.
    const Case cases[] = {
        {"empty buffer", TImageBuffer{}, 5, "Error on creating PNG"},
        {"level 10", Gradient(), 10, "PNG compression level 10 is outside 0..9"},
        {"level -1", Gradient(), -1, "PNG compression level -1 is outside 0..9"},
        {"no colours", cmyk, 5, nullptr},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        TImageParams params;
        params.PngCompression = c.compression;
        TMemoryStream out;
        TProgressContext progress;
        try {
            WritePngImage(out, c.image, params, nullptr, progress);
            ADD_FAILURE() << "no error";
        } catch (const EImageError& e) {
            if (c.message != nullptr) {
                EXPECT_STREQ(e.what(), c.message);
            }
        }
        // Every refusal leaves the stream untouched.
        EXPECT_TRUE(out.Data().empty());
    }
}

} // namespace
} // namespace pagora
