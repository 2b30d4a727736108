// The export's format settings: each setting reaches the file of every format
// that takes it (read back by Qt, libjpeg, libpng, libtiff, giflib, OpenJPEG
// and qpdf), the two black-and-white methods, the combinations refused, and
// no settings leaving the buffer, the parameters and the files of all seven
// formats as they were.

#include <algorithm>
#include <cmath>
#include <concepts>
#include <csetjmp>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <functional>
#include <map>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include <sys/wait.h>
#include <unistd.h>

#include <QBuffer>
#include <QImage>
#include <QImageReader>
#include <gtest/gtest.h>
#include <png.h>

#include "TestFiles.h"
#include "imaging/GifDecode.h"
#include "imaging/ImageIO.h"
#include "imaging/Jp2TestSupport.h"
#include "imaging/JpegTestSupport.h"
#include "imaging/LibTiffSupport.h"
#include "imaging/PdfTestSupport.h"
#include "imaging/TestImages.h"
#include "util/FormatSettings.h"
#include "util/UtilError.h"

namespace fs = std::filesystem;

namespace pagora {
namespace {

using Bytes = std::vector<std::uint8_t>;
using TFacts = std::map<std::string, std::string>;
using test::RunCommand;

// ------------------------------------------------------------ fixtures

class TTempDir {
public:
    // Builds a name from the process id and the current test's name, so parallel runs and separate
    // tests never share a folder.
    TTempDir() {
        // Parameterised tests have a "/" in their names.
        std::string name = "pagora-settings-" + std::to_string(::getpid()) + "-" +
                           ::testing::UnitTest::GetInstance()->current_test_info()->name();
        // Without this, a parameterised name such as "FormatSettings/NoSettings/0" would turn into
        // nested folders under the temp directory.
        std::replace(name.begin(), name.end(), '/', '_');
        path_ = fs::temp_directory_path() / name;
        // Clears anything an earlier run under the same name left behind, so the files read back
        // are only the ones this test wrote.
        fs::remove_all(path_);
        fs::create_directories(path_);
    }
    // Runs even when an ASSERT or FAIL returns early from the test body, so every folder goes away
    // along with its files.
    ~TTempDir() { fs::remove_all(path_); }
    const fs::path& Path() const { return path_; }

private:
    // The per-test folder; owned by this object and removed with it.
    fs::path path_;
};

// 64 x 48 pixels of many colours with a little noise, so that quantizing,
// JPEG quality and JPEG 2000 rates all have something to do. The width is a
// multiple of 8, so 1-bit rows have no padding bits.
TImageBuffer Colourful() {
    // A fixed seed makes every call give the same pixels; the refused-settings test depends on
    // this when it compares a buffer with a fresh call byte for byte.
    std::uint32_t state = 2024;
    return test::MakeRgb(64, 48, [&](int x, int y) {
        // A linear congruential step whose unsigned arithmetic wraps modulo 2^32, so the sequence
        // is the same on every platform.
        state = state * 1664525u + 1013904223u;
        // Takes the top five bits, giving 0..31 whatever the low bits do.
        const int noise = static_cast<int>(state >> 27); // 0..31
        // Only the upper end needs clipping because every input is non-negative; for example x=63,
        // y=47, noise 31 gives 63*4+31 = 283 in the last channel, which clips to 255.
        const auto clip = [](int v) { return static_cast<std::uint8_t>(std::min(v, 255)); };
        return TRGBTriple{clip((x + y) * 2 + noise), clip(y * 5 + noise / 2), clip(x * 4 + noise)};
    });
}

// Each helper sets one field; designated initializers leave every other field at its default, so
// the settings differ from empty in that field only.
TFormatSettings Gray() {
    return {.Gray = true};
}
TFormatSettings Mono() {
    return {.Mono = true};
}
// Takes n unchecked, so the refused cases can build out-of-range counts such as 1 and 257.
TFormatSettings Colors(int n) {
    return {.Colors = n};
}
// The compression name is passed through as written; its spelling and case are left for the
// settings code to accept or refuse.
TFormatSettings Tiff(const char* compression) {
    return {.TiffCompression = compression};
}
TFormatSettings Pdf(const char* compression) {
    return {.PdfCompression = compression};
}

// Maps a file extension to the matching save method; the tables spell JPEG as "jpg", so "jpeg"
// ends here as a failure.
void SaveAs(TImageIO& io, std::string_view format, const std::string& path) {
    // On an unknown format FAIL records the failure and returns from SaveAs only, so the caller
    // carries on to read a file that was never written.
    if (format == "bmp")
        io.SaveBMP(path);
    else if (format == "jpg")
        io.SaveJPEG(path);
    else if (format == "png")
        io.SavePNG(path);
    else if (format == "tif")
        io.SaveTIFF(path);
    else if (format == "gif")
        io.SaveGIF(path);
    else if (format == "jp2")
        io.SaveJP2(path);
    else if (format == "pdf")
        io.SavePDF(path);
    else
        FAIL() << "no save operation for " << format;
}

// Test names from the tables' case names; failures print the name too.
template <class TCase> std::string CaseName(const ::testing::TestParamInfo<TCase>& test) {
    // GoogleTest requires each generated name to be unique and made of letters, digits and
    // underscores, and the tables' names are written that way.
    return test.param.Name;
}
// Lets GoogleTest print a case as its Name instead of a dump of raw bytes; argument-dependent
// lookup finds it because the case types share its namespace.
template <class TCase>
requires requires(const TCase& c) {
    { c.Name } -> std::convertible_to<const char*>;
}
// Only types with a Name convertible to const char* match, which covers the three case tables.
void PrintTo(const TCase& c, std::ostream* os) {
    *os << c.Name;
}

// ------------------------------------------------------------ refused

// The parameter fields ApplyFormatSettings may set, to see that they stay.
std::vector<double> TouchedFields(const TImageParams& p) {
    // Casting every field to double lets bools, enums, ints and the rate share one vector, so a
    // single EXPECT_EQ checks them all; Jp2Rate is already double.
    return {double(p.BitsPerSample),   double(p.SamplesPerPixel), double(p.JpegQuality),
            double(p.JpegColorSpace),  double(p.JpegProgressive), double(p.PngInterlaced),
            double(p.TiffCompression), double(p.TiffJpegQuality), double(p.TiffJpegColorSpace),
            double(p.GifInterlaced),   double(p.Jp2ColorSpace),   p.Jp2Rate,
            double(p.PdfCompression),  double(p.TiffPhotometric)};
}

// One settings combination that must be refused for one format.
struct TRefusedCase {
    const char* Name;
    const char* Format;
    TFormatSettings Settings;
    // Matched as a substring of what(), so the message may carry more text around it.
    const char* Message; // a part of the message
};

// Runs once for each entry of RefusedCases.
class RefusedSettings : public ::testing::TestWithParam<TRefusedCase> {};

TEST_P(RefusedSettings, NamedAndNothingChanged) {
    // GetParam returns a reference into the static table, which lives for the whole run.
    const TRefusedCase& c = GetParam();
    try {
        // FAIL inside the try returns from the test body, so a wrongly accepted case skips the
        // checks below.
        CheckFormatSettings(c.Settings, c.Format);
        FAIL() << "accepted";
    } catch (const EUtilError& e) {
        // what() is printed as well, so a wrong message shows up in full.
        EXPECT_NE(std::string(e.what()).find(c.Message), std::string::npos) << e.what();
    }
    // Neither the parameters nor the buffer are touched before the refusal.
    TImageParams params;
    const std::vector<double> before = TouchedFields(params);
    // The settings are invalid, so Apply must throw rather than set any field before it finds the
    // problem.
    EXPECT_THROW(ApplyFormatSettings(c.Settings, c.Format, params), EUtilError);
    // Every field Apply could set must equal its value from before the call.
    EXPECT_EQ(TouchedFields(params), before);
    TImageBuffer buffer = Colourful();
    // The conversion must refuse as well, and it must do so before converting any pixels.
    EXPECT_THROW(ConvertForSettings(c.Settings, c.Format, buffer), EUtilError);
    // ASSERT before memcmp, so ImageSize refers to the 24-bit layout that both buffers are then
    // known to share.
    ASSERT_EQ(buffer.PixelFormat(), pf24RGB);
    // The comparison is against a fresh Colourful(), which is valid only because that picture is
    // deterministic.
    EXPECT_EQ(std::memcmp(buffer.Bits(), Colourful().Bits(), buffer.ImageSize()), 0);
}

// One case a line (or two).
// clang-format off
const TRefusedCase RefusedCases[] = {
    // Out of range, unknown names.
    {"quality_0", "jpg", {.Quality = 0}, "Quality 0 is outside 1..100"},
    {"quality_101", "jp2", {.Quality = 101}, "Quality 101 is outside 1..100"},
    {"colors_1", "png", Colors(1), "Colors 1 is outside 2..256"},
    {"colors_257", "gif", Colors(257), "Colors 257 is outside 2..256"},
    {"threshold_0", "png", {.Mono = true, .Threshold = 0}, "Threshold 0 is outside 1..255"},
    {"threshold_256", "png", {.Mono = true, .Threshold = 256}, "Threshold 256 is outside 1..255"},
    {"tiff_zip", "tif", Tiff("zip"), "Unknown TIFF compression \"zip\""},
    {"pdf_flate", "pdf", Pdf("flate"), "Unknown PDF compression \"flate\""},
    {"format_webp", "webp", {}, "Unknown image format \"webp\""},
    {"format_jpeg_spelled", "jpeg", {.Quality = 80}, "Unknown image format \"jpeg\""},

    // The settings among themselves.
    {"gray_mono", "png", {.Gray = true, .Mono = true}, "Gray and mono cannot be used together"},
    {"colors_gray", "png", {.Gray = true, .Colors = 16}, "Colors and gray"},
    {"colors_mono", "bmp", {.Mono = true, .Colors = 16}, "Colors and mono"},
    {"threshold_alone", "png", {.Threshold = 100}, "threshold applies only to mono"},
    {"diffusion_alone", "png", {.MonoMethod = TMonoMethod::ErrorDiffusion},
     "Error diffusion applies only to mono"},
    {"threshold_diffusion", "png",
     {.Mono = true, .MonoMethod = TMonoMethod::ErrorDiffusion, .Threshold = 100},
     "threshold cannot be used with error diffusion"},

    // Settings of other formats.
    {"tiff_compression_png", "png", Tiff("lzw"),
     "TIFF compression applies only to TIFF output, not to PNG"},
    {"tiff_compression_pdf", "pdf", Tiff("g4"),
     "TIFF compression applies only to TIFF output, not to PDF"},
    {"pdf_compression_tif", "tif", Pdf("g4"),
     "PDF compression applies only to PDF output, not to TIFF"},
    {"progressive_png", "png", {.Progressive = true},
     "Progressive applies only to JPEG output, not to PNG"},
    {"progressive_pdf_jpeg", "pdf", {.Progressive = true, .PdfCompression = "jpeg"},
     "Progressive applies only to JPEG"},
    {"interlace_tif", "tif", {.Interlace = true},
     "Interlace applies only to PNG and GIF output, not to TIFF"},
    {"interlace_jpg", "jpg", {.Interlace = true}, "not to JPEG"},
    {"quality_png", "png", {.Quality = 50}, "Quality does not apply to PNG"},
    {"quality_gif", "gif", {.Quality = 50}, "Quality does not apply to GIF"},
    {"quality_bmp", "bmp", {.Quality = 50}, "Quality does not apply to BMP"},
    {"colors_jpg", "jpg", Colors(16), "Colors cannot be used with JPEG"},
    {"colors_jp2", "jp2", Colors(16), "Colors cannot be used with JPEG 2000"},
    {"colors_pdf", "pdf", Colors(16), "Colors cannot be used with PDF"},
    {"mono_jpg", "jpg", Mono(), "Mono cannot be used with JPEG"},

    // TIFF compressions.
    {"tif_quality_without_jpeg", "tif", {.Quality = 50}, "Quality applies to TIFF only with jpeg"},
    {"tif_quality_lzw", "tif", {.Quality = 50, .TiffCompression = "lzw"},
     "Quality applies to TIFF only with jpeg"},
    {"tif_jpeg_mono", "tif", {.TiffCompression = "jpeg", .Mono = true},
     "TIFF jpeg compression cannot store black-and-white"},
    {"tif_jpeg_colors", "tif", {.TiffCompression = "jpeg", .Colors = 8},
     "TIFF jpeg compression cannot store palette"},
    {"tif_g4_gray", "tif", {.TiffCompression = "g4", .Gray = true},
     "TIFF g4 compression stores black-and-white images only"},
    {"tif_g3_colors", "tif", {.TiffCompression = "g3", .Colors = 8},
     "TIFF g3 compression stores black-and-white images only"},

    // PDF compressions.
    {"pdf_gray", "pdf", Gray(), "Gray PDF output needs jpeg compression"},
    {"pdf_gray_lzw", "pdf", {.Gray = true, .PdfCompression = "lzw"}, "Gray PDF output needs jpeg"},
    {"pdf_g4_gray", "pdf", {.Gray = true, .PdfCompression = "g4"},
     "PDF g4 compression stores black-and-white images only"},
    {"pdf_quality", "pdf", {.Quality = 50}, "Quality applies to PDF only with jpeg"},
    {"pdf_jpeg_mono", "pdf", {.Mono = true, .PdfCompression = "jpeg"},
     "PDF jpeg compression cannot store black-and-white"},
    {"pdf_rle_colour", "pdf", Pdf("rle"),
     "PDF rle compression applies only to black-and-white images"},
};
// clang-format on

INSTANTIATE_TEST_SUITE_P(FormatSettings, RefusedSettings, ::testing::ValuesIn(RefusedCases),
                         CaseName<TRefusedCase>);

// ------------------------------------------------------------ nothing chosen

TEST(FormatSettingsEmpty, EverySettingCounts) {
    // Each entry sets exactly one field, and some use values that might also be defaults
    // (Threshold 128, Colors 256, "none"), so Empty has to tell a field that was set apart from
    // its value.
    const TFormatSettings one[] = {
        {.Quality = 80},
        {.TiffCompression = "none"},
        {.Gray = true},
        {.Mono = true},
        {.MonoMethod = TMonoMethod::ErrorDiffusion},
        {.Threshold = 128},
        {.Colors = 256},
        {.Progressive = true},
        {.Interlace = true},
        {.PdfCompression = "none"},
    };
    // A default-constructed settings object is the only one expected to be empty.
    EXPECT_TRUE(TFormatSettings{}.Empty());
    // If Empty skipped any one field, settings that contain only that field would be treated as no
    // settings at all.
    for (const TFormatSettings& s : one)
        EXPECT_FALSE(s.Empty());
}

// The CreationDate of a PDF with its digits blanked: two saves a second
// apart differ only there.
Bytes WithoutDate(Bytes pdf) {
    // Includes the "D:" prefix, so the fill starts at the first digit of the date.
    const std::string key = "/CreationDate (D:";
    // Searches the raw file bytes; the key is plain ASCII in the written PDF.
    const auto at = std::search(pdf.begin(), pdf.end(), key.begin(), key.end());
    // EXPECT rather than ASSERT, so a file without a date is reported and still compared
    // unchanged.
    EXPECT_NE(at, pdf.end());
    if (at != pdf.end())
        std::fill_n(at + static_cast<std::ptrdiff_t>(key.size()), 14, '0');
    // The parameter was taken by value, so the caller's bytes stay as they were and this returns
    // the blanked copy.
    return pdf;
}

// Parameterised on the file extension, which is also the format name the settings functions take.
class NoSettings : public ::testing::TestWithParam<const char*> {};

TEST_P(NoSettings, SameBytesAsAPlainSave) {
    // Copied into a std::string so the comparisons with "pdf" and the path building below can use
    // it directly.
    const std::string format = GetParam();
    TTempDir dir;
    const TImageBuffer image = Colourful();

    // Two separate copies of one picture, so the plain save and the settings path each start from
    // identical pixels.
    TImageBuffer plainBuffer(image);
    TImageIO plain(&plainBuffer);
    const fs::path plainPath = dir.Path() / ("plain." + format);
    // The reference save: no settings calls at all, only the saver's default parameters.
    SaveAs(plain, format, plainPath.string());

    TImageBuffer buffer(image);
    TImageIO io(&buffer);
    // The record's fields before any settings call, to show afterwards that empty settings change
    // none of them.
    const std::vector<double> before = TouchedFields(io.Params());
    // Empty settings must be accepted for every format; a throw here fails the test as an
    // unexpected exception.
    CheckFormatSettings({}, format);
    // Conversion comes before Apply, as it does in SaveWithSettings.
    ConvertForSettings({}, format, buffer);
    ApplyFormatSettings({}, format, io.Params());
    EXPECT_EQ(TouchedFields(io.Params()), before);
    // An empty settings object must leave the buffer 24-bit; checked before memcmp so both sizes
    // agree.
    ASSERT_EQ(buffer.PixelFormat(), pf24RGB);
    EXPECT_EQ(std::memcmp(buffer.Bits(), image.Bits(), image.ImageSize()), 0);
    const fs::path path = dir.Path() / ("settings." + format);
    SaveAs(io, format, path.string());

    // Read after both saves, so the two files come from the same build of the saver.
    Bytes expected = test::FileBytes(plainPath);
    Bytes got = test::FileBytes(path);
    // Stops two empty files from passing the byte comparison.
    ASSERT_FALSE(expected.empty());
    // Only PDF carries a save time; the other six formats are compared exactly as written.
    if (format == "pdf") {
        expected = WithoutDate(expected);
        got = WithoutDate(got);
    }
    // Compared through EXPECT_TRUE so a mismatch prints two sizes instead of thousands of bytes.
    EXPECT_TRUE(got == expected) << got.size() << " bytes against " << expected.size();
}

// The extension itself becomes the test's name, e.g. "NoSettings/jpg"; all seven are plain
// identifiers.
std::string FormatName(const ::testing::TestParamInfo<const char*>& test) {
    return test.param;
}

// All seven formats the saver writes, spelled as SaveAs expects.
INSTANTIATE_TEST_SUITE_P(FormatSettings, NoSettings,
                         ::testing::Values("bmp", "jpg", "png", "tif", "gif", "jp2", "pdf"),
                         FormatName);

// A file saved the way an export saves a page with format settings.
struct TSaved {
    // Where the file was written; the PDF reader runs qpdf on this path.
    fs::path Path;
    // The whole file as read back after the save.
    Bytes File;
    // The exact-match checks compare the decoded file with this buffer, not with the original
    // picture.
    TImageBuffer Picture; // the buffer as the settings left it, before the save
};

// Follows the export's order (convert the pixels, then set the saver's parameters, then save)
// without calling CheckFormatSettings, so only valid settings belong here.
TSaved SaveWithSettings(const TImageBuffer& image, std::string_view format,
                        const TFormatSettings& settings, const fs::path& folder,
                        const std::string& name = "page") {
    TSaved saved;
    // Works on a copy, so the caller's image stays the same for further saves.
    TImageBuffer buffer(image);
    TImageIO io(&buffer);
    ConvertForSettings(settings, format, buffer);
    ApplyFormatSettings(settings, format, io.Params());
    // The snapshot is taken before SaveAs, so the checks compare against the pixels exactly as
    // they were handed to the writer.
    saved.Picture = buffer;
    // The file name is "<name>.<format>", e.g. "better.jp2".
    saved.Path = folder / (name + "." + std::string(format));
    SaveAs(io, format, saved.Path.string());
    // Empty if the save wrote nothing; the decoders then report an error.
    saved.File = test::FileBytes(saved.Path);
    return saved;
}

// ------------------------------------------------------------ independent readers

struct TRgb {
    // Three 8-bit samples; the order is R, G, B as the decoders fill them in.
    std::uint8_t R = 0, G = 0, B = 0;
    friend bool operator==(const TRgb&, const TRgb&) = default;
    // The defaulted ordering is what lets Colours put pixels into a std::set.
    friend auto operator<=>(const TRgb&, const TRgb&) = default;
};

// A decoded picture, rows from the top.
struct TPicture {
    // Zero width and height with no pixels is what the decoders return on failure.
    int Width = 0;
    int Height = 0;
    std::vector<TRgb> Pixels;
    // Row-major with no bounds check: in a 64-wide picture, (3, 2) is index 2*64+3 = 131.
    TRgb At(int x, int y) const { return Pixels[static_cast<std::size_t>(y * Width + x)]; }
};

// Turns any converted buffer (grey, palette, 1-bit) into the same RGB triples the decoders
// produce, so they can be compared pixel for pixel.
TPicture FromBuffer(const TImageBuffer& buffer) {
    // Converting a copy leaves the saved snapshot in the format the tests check.
    TImageBuffer rgb(buffer);
    rgb.SetPixelFormat(pf24RGB);
    // Rows are appended top to bottom, matching the TPicture convention.
    TPicture p{rgb.Width(), rgb.Height(), {}};
    for (int y = 0; y < rgb.Height(); ++y)
        for (int x = 0; x < rgb.Width(); ++x) {
            const TRGBTriple c = test::Pixel24(rgb, x, y);
            p.Pixels.push_back({c.Red, c.Green, c.Blue});
        }
    return p;
}

// --- BMP: Qt's reader; the bit count from the info header.
TPicture DecodeBmp(const Bytes& bytes, TFacts& facts) {
    // Wraps the file bytes so Qt can read them from memory instead of from the path.
    QByteArray array(reinterpret_cast<const char*>(bytes.data()),
                     static_cast<qsizetype>(bytes.size()));
    QBuffer device(&array);
    device.open(QIODevice::ReadOnly);
    // The format is forced to "bmp" rather than guessed from the content.
    QImageReader reader(&device, "bmp");
    // Converting to RGB32 lets pixel() give colours directly for the 1-, 4- and 8-bit palette
    // files as well.
    const QImage image = reader.read().convertToFormat(QImage::Format_RGB32);
    TPicture p{image.width(), image.height(), {}};
    for (int y = 0; y < p.Height; ++y)
        for (int x = 0; x < p.Width; ++x) {
            const QRgb c = image.pixel(x, y);
            p.Pixels.push_back({static_cast<std::uint8_t>(qRed(c)),
                                static_cast<std::uint8_t>(qGreen(c)),
                                static_cast<std::uint8_t>(qBlue(c))});
        }
    // Reads the 16-bit little-endian bit count at offset 28, in the info header after the 14-byte
    // file header; bytes 0x04, 0x00 give "4".
    if (bytes.size() >= 30)
        facts["bits"] = std::to_string(bytes[28] | bytes[29] << 8);
    return p;
}

// --- JPEG: libjpeg.
TPicture DecodeJpegFile(const Bytes& bytes, TFacts& facts) {
    // The decoder reports failure through Ok and Error rather than by throwing.
    const test::TDecodedJpeg d = test::DecodeJpeg(bytes);
    TPicture p{d.Width, d.Height, {}};
    // On failure the picture has no pixels, and the "error" fact makes the caller's ASSERT stop
    // the test.
    if (!d.Ok) {
        facts["error"] = d.Error;
        return p;
    }
    // One component means a greyscale JPEG, three a colour one.
    facts["components"] = std::to_string(d.Components);
    facts["progressive"] = d.Progressive ? "yes" : "no";
    for (int y = 0; y < d.Height; ++y)
        for (int x = 0; x < d.Width; ++x) {
            const std::uint8_t* s = d.Pixel(x, y);
            // A single grey sample is repeated into all three channels, so grey files compare
            // directly with FromBuffer's output.
            p.Pixels.push_back(d.Components == 1 ? TRgb{s[0], s[0], s[0]} : TRgb{s[0], s[1], s[2]});
        }
    return p;
}

// --- PNG: libpng, expanded to 8-bit RGB.
struct TPngSource {
    // Not owned; the bytes must outlive the libpng read.
    const Bytes* Data;
    // Offset of the next unread byte.
    std::size_t Pos;
};

// libpng's read callback: copies the next `length` bytes and advances; libpng passes back the io
// pointer given to png_set_read_fn.
extern "C" void PngRead(png_structp png, png_bytep out, size_t length) {
    auto* src = static_cast<TPngSource*>(png_get_io_ptr(png));
    // A truncated file raises png_error, which does not return; it jumps back to the setjmp in
    // RunPngReader.
    if (src->Pos + length > src->Data->size())
        png_error(png, "read past the end");
    std::memcpy(out, src->Data->data() + src->Pos, length);
    src->Pos += length;
}

// Passed as the warning callback so libpng's warnings print nothing; errors still go through the
// setjmp handler.
extern "C" void PngQuiet(png_structp, png_const_charp) {}

// The file's own header values, taken before any transforms, so the facts describe what was
// written.
struct TPngHeader {
    png_uint_32 Width = 0, Height = 0;
    int BitDepth = 0, ColorType = 0, Interlace = 0;
};

// The only frame with setjmp; nothing in it has a destructor. `rows` and
// `pixels` are sized by the caller once the header is known.
bool RunPngReader(png_structp png, png_infop info, TPngHeader& header, Bytes& pixels,
                  std::vector<png_bytep>& rows) {
    // setjmp returns non-zero when libpng reports an error; no destructors are skipped because
    // every object lives in the caller.
    if (setjmp(png_jmpbuf(png)) != 0)
        return false;
    png_read_info(png, info);
    // Read before the transforms are set, so a 1-bit grey file reports depth 1 and colour type 0
    // rather than its expanded form.
    png_get_IHDR(png, info, &header.Width, &header.Height, &header.BitDepth, &header.ColorType,
                 &header.Interlace, nullptr, nullptr);
    // Expands palettes and low-bit grey to 8 bits, drops 16-bit depth to 8, widens grey to RGB and
    // lets png_read_image deinterlace Adam7 rows.
    png_set_expand(png);
    png_set_strip_16(png);
    png_set_gray_to_rgb(png);
    png_set_interlace_handling(png);
    // Needed so the transforms take effect before the rows are sized and read.
    png_read_update_info(png, info);
    // Three bytes per pixel after the transforms: 64 x 48 gives 9216 bytes.
    pixels.assign(static_cast<std::size_t>(header.Width) * header.Height * 3, 0);
    rows.resize(header.Height);
    for (png_uint_32 y = 0; y < header.Height; ++y)
        rows[y] = pixels.data() + static_cast<std::size_t>(y) * header.Width * 3;
    // Reads all passes at once; with interlace handling set, the rows come back in their final
    // order.
    png_read_image(png, rows.data());
    png_read_end(png, nullptr);
    return true;
}

TPicture DecodePng(const Bytes& bytes, TFacts& facts) {
    TPngSource source{&bytes, 0};
    // Null error pointer and error function leave libpng's default handler, which jumps to the
    // setjmp frame.
    png_structp png = png_create_read_struct(PNG_LIBPNG_VER_STRING, nullptr, nullptr, PngQuiet);
    png_infop info = png_create_info_struct(png);
    png_set_read_fn(png, &source, PngRead);
    TPngHeader header;
    Bytes pixels;
    std::vector<png_bytep> rows;
    // Error or not, control comes back here, so the read struct is destroyed in every case.
    const bool ok = RunPngReader(png, info, header, pixels, rows);
    png_destroy_read_struct(&png, &info, nullptr);
    TPicture p;
    // The header is not trusted after an error, so no facts other than the error are set.
    if (!ok) {
        facts["error"] = "libpng cannot read the file";
        return p;
    }
    facts["colortype"] = std::to_string(header.ColorType);
    facts["depth"] = std::to_string(header.BitDepth);
    // Only the Adam7 method is reported as "yes"; everything else counts as not interlaced.
    facts["interlace"] = header.Interlace == PNG_INTERLACE_ADAM7 ? "yes" : "no";
    p.Width = static_cast<int>(header.Width);
    p.Height = static_cast<int>(header.Height);
    // Groups the bytes into triples; the i + 2 bound keeps a short tail from being read past the
    // end.
    for (std::size_t i = 0; i + 2 < pixels.size(); i += 3)
        p.Pixels.push_back({pixels[i], pixels[i + 1], pixels[i + 2]});
    return p;
}

// --- TIFF: libtiff, rendered to RGBA by libtiff itself.
TPicture DecodeTiffFile(const Bytes& bytes, TFacts& facts) {
    const test::TDecodedTiff d = test::DecodeTiff(bytes, 0, true);
    TPicture p;
    // Any error libtiff reports fails the read, even when it still produced pixels.
    if (!d.Opened || !d.Decoded || d.Rgba.empty() || !d.Errors.empty()) {
        facts["error"] = "libtiff cannot read the file" +
                         (d.Errors.empty() ? std::string() : ": " + d.Errors.front());
        return p;
    }
    // The tags are kept as numbers; the case table compares them with the values written in it.
    facts["compression"] = std::to_string(d.Compression);
    facts["photometric"] = std::to_string(d.Photometric);
    facts["bits"] = std::to_string(d.BitsPerSample);
    facts["samples"] = std::to_string(d.SamplesPerPixel);
    p.Width = static_cast<int>(d.Width);
    p.Height = static_cast<int>(d.Height);
    // TIFFGetR, TIFFGetG and TIFFGetB take the samples out of libtiff's packed RGBA words.
    for (const std::uint32_t abgr : d.Rgba)
        p.Pixels.push_back({static_cast<std::uint8_t>(TIFFGetR(abgr)),
                            static_cast<std::uint8_t>(TIFFGetG(abgr)),
                            static_cast<std::uint8_t>(TIFFGetB(abgr))});
    return p;
}

// --- GIF: giflib.
TPicture DecodeGifFile(const Bytes& bytes, TFacts& facts) {
    const test::TDecodedGif d = test::DecodeGif(bytes);
    TPicture p;
    if (!d.Ok) {
        facts["error"] = "giflib: " + d.Error;
        return p;
    }
    // The size of the colour table the file carries, which may be larger than the number of
    // colours used.
    facts["table"] = std::to_string(d.Colors.size());
    facts["interlace"] = d.Interlace ? "yes" : "no";
    p.Width = d.Width;
    p.Height = d.Height;
    for (const std::uint8_t index : d.Raster) {
        // An index outside the table decodes as a value-initialised, black entry instead of
        // reading past the table.
        const GifColorType c = index < d.Colors.size() ? d.Colors[index] : GifColorType{};
        p.Pixels.push_back({c.Red, c.Green, c.Blue});
    }
    return p;
}

// --- JPEG 2000: OpenJPEG.
TPicture DecodeJp2File(const Bytes& bytes, TFacts& facts) {
    const test::TJp2Image d = test::DecodeJp2(bytes);
    TPicture p;
    // A file with no components is treated as unreadable as well.
    if (!d.Ok || d.Components.empty()) {
        facts["error"] = "OpenJPEG: " + d.Error;
        return p;
    }
    facts["components"] = std::to_string(d.Components.size());
    // Only the first component's precision is reported; all the files written here use one
    // precision.
    facts["precision"] = std::to_string(d.Components[0].Precision);
    p.Width = d.Width;
    p.Height = d.Height;
    // The top value at that precision: 8 bits gives 255, 1 bit gives 1.
    const int max = (1 << d.Components[0].Precision) - 1;
    const auto sample = [&](std::size_t c, std::size_t i) {
        // Scales to 0..255 in integer arithmetic: at precision 1, a sample of 1 gives 1*255/1 =
        // 255 and 0 gives 0.
        return static_cast<std::uint8_t>(d.Components[c].Samples[i] * 255 / max);
    };
    // Counts the first component's samples, which means the other components must hold at least as
    // many.
    for (std::size_t i = 0; i < d.Components[0].Samples.size(); ++i) {
        // A single component is repeated into all three channels as grey.
        if (d.Components.size() == 1)
            p.Pixels.push_back({sample(0, i), sample(0, i), sample(0, i)});
        else
            p.Pixels.push_back({sample(0, i), sample(1, i), sample(2, i)});
    }
    return p;
}

// --- PDF: qpdf.

// The value qpdf shows for `key` in a dictionary ("/Filter /LZWDecode" gives
// "/LZWDecode"; an array or dictionary value up to its closing bracket).
std::string DictValue(const std::string& dict, const std::string& key) {
    // Searching for "/Key " with its trailing space keeps "/K" from matching a longer name such as
    // "/Kids".
    std::size_t at = dict.find("/" + key + " ");
    // "none" doubles as the answer for a missing key, which the case table uses for an image with
    // no filter.
    if (at == std::string::npos)
        return "none";
    // Skips the slash, the key and the space, landing on the first character of the value.
    at += key.size() + 2;
    if (dict[at] == '[')
        return dict.substr(at, dict.find(']', at) - at + 1);
    if (dict.compare(at, 2, "<<") == 0)
        return dict.substr(at, dict.find(">>", at) - at + 2);
    // Anything else ends at the next space or newline, or at the end of the text when neither
    // follows.
    return dict.substr(at, dict.find_first_of(" \n", at) - at);
}

// Facts of the image object (object 3 of our one-page files): its filter,
// colour space, bits and CCITT K, and for a JPEG image the components libjpeg
// finds in the stream. The picture is decoded where qpdf can decode the
// filter (none, LZW, run-length).
TPicture DecodePdf(const fs::path& file, TFacts& facts) {
    TPicture p;
    std::string output;
    // Both qpdf's exit status and its message must show a clean check; 2>&1 brings stderr into the
    // text shown on failure.
    if (RunCommand("qpdf --check '" + file.string() + "' 2>&1", output) != 0 ||
        output.find("No syntax or stream encoding errors") == std::string::npos) {
        facts["error"] = "qpdf --check: " + output;
        return p;
    }
    std::string dict;
    // The object number comes from how these one-page files are laid out.
    RunCommand("qpdf --show-object=3 '" + file.string() + "'", dict);
    facts["filter"] = DictValue(dict, "Filter");
    facts["colorspace"] = DictValue(dict, "ColorSpace");
    facts["bits"] = DictValue(dict, "BitsPerComponent");
    const std::string parms = DictValue(dict, "DecodeParms");
    // K is looked up only inside the DecodeParms dictionary, so a K elsewhere in the object cannot
    // be picked up.
    if (parms != "none")
        facts["K"] = DictValue(parms, "K");
    // std::stoi throws when the key is missing ("none"), which fails the test as an unexpected
    // exception.
    const int width = std::stoi(DictValue(dict, "Width"));
    const int height = std::stoi(DictValue(dict, "Height"));
    // For a JPEG stream, libjpeg checks the raw stream data and records its component count; no
    // picture is returned.
    if (facts["filter"] == "/DCTDecode") {
        std::string raw;
        // The raw data is the JPEG as stored, with no filter removed.
        RunCommand("qpdf --show-object=3 --raw-stream-data '" + file.string() + "'", raw);
        const test::TDecodedJpeg jpeg = test::DecodeJpeg(Bytes(raw.begin(), raw.end()));
        facts["jpeg components"] = jpeg.Ok ? std::to_string(jpeg.Components) : jpeg.Error;
        return p;
    }
    // An empty picture goes with the NotDecoded check in the case table.
    if (facts["filter"] == "/CCITTFaxDecode")
        return p; // qpdf does not decode CCITT
    std::string samples;
    // Filtered data is the samples after qpdf has removed LZW or run-length coding, or the stream
    // as it is when there is no filter.
    RunCommand("qpdf --show-object=3 --filtered-stream-data '" + file.string() + "'", samples);
    const bool grey = facts["colorspace"] == "/DeviceGray";
    const bool bilevel = facts["bits"] == "1";
    // A 1-bit row rounds up to whole bytes: 64 pixels give (64+7)/8 = 8 bytes, and RGB gives 64*3
    // = 192.
    const std::size_t rowBytes =
        bilevel ? static_cast<std::size_t>(width + 7) / 8 : static_cast<std::size_t>(width) * 3;
    // Only two layouts are accepted: 1-bit grey and 8-bit RGB; 8-bit grey or a wrong length
    // (neither 384 nor 9216 bytes here) is reported as an error.
    if (grey != bilevel || samples.size() != rowBytes * static_cast<std::size_t>(height)) {
        facts["error"] = "image samples of " + std::to_string(samples.size()) + " bytes";
        return p;
    }
    p.Width = width;
    p.Height = height;
    for (int y = 0; y < height; ++y)
        for (int x = 0; x < width; ++x) {
            const auto* row = reinterpret_cast<const std::uint8_t*>(samples.data()) +
                              static_cast<std::size_t>(y) * rowBytes;
            if (bilevel) {
                // The most significant bit comes first and 1 means white; x = 10 reads byte 1,
                // shifted right by 5.
                const std::uint8_t v = (row[x / 8] >> (7 - x % 8)) & 1 ? 255 : 0;
                p.Pixels.push_back({v, v, v});
            } else {
                p.Pixels.push_back({row[3 * x], row[3 * x + 1], row[3 * x + 2]});
            }
        }
    return p;
}

// Every format not matched above, "pdf" included, goes to the PDF reader, which reads the saved
// path instead of the bytes.
TPicture Decode(std::string_view format, const TSaved& saved, TFacts& facts) {
    if (format == "bmp")
        return DecodeBmp(saved.File, facts);
    if (format == "jpg")
        return DecodeJpegFile(saved.File, facts);
    if (format == "png")
        return DecodePng(saved.File, facts);
    if (format == "tif")
        return DecodeTiffFile(saved.File, facts);
    if (format == "gif")
        return DecodeGifFile(saved.File, facts);
    if (format == "jp2")
        return DecodeJp2File(saved.File, facts);
    return DecodePdf(saved.Path, facts);
}

// Distinct colours of a decoded picture; the ordering of TRgb sorts them.
std::set<TRgb> Colours(const TPicture& p) {
    return {p.Pixels.begin(), p.Pixels.end()};
}

// The mean absolute difference of the samples of two pictures of one size.
double MeanError(const TPicture& a, const TPicture& b) {
    // The two pictures must have the same number of pixels, which the caller secures by asserting
    // both sizes first.
    double sum = 0;
    for (std::size_t i = 0; i < a.Pixels.size(); ++i)
        sum += std::abs(a.Pixels[i].R - b.Pixels[i].R) + std::abs(a.Pixels[i].G - b.Pixels[i].G) +
               std::abs(a.Pixels[i].B - b.Pixels[i].B);
    // One sample off by 3 in a 64 x 48 picture gives 3 / 9216.
    return sum / (3.0 * static_cast<double>(a.Pixels.size()));
}

// ------------------------------------------------------------ settings reach the file

// What the decoded picture must be.
enum class TPictureCheck {
    Exact,     // the buffer as the settings left it, pixel for pixel
    Near,      // JPEG: within 6 levels of the buffer on average
    Lossy,     // differs from the buffer, by at most 32 levels on average
    NotDecoded // the reader gives facts only (CCITT, JPEG inside PDF)
};

struct TReachCase {
    // Also the test's name, so it has to be unique in the table.
    const char* Name;
    const char* Format;
    TFormatSettings Settings;
    // Checked against the snapshot before saving, which shows whether the conversion chose the
    // expected format.
    TPixelFormat Buffer; // the buffer's format after ConvertForSettings
    // Only the keys listed are compared; any other facts the reader sets are ignored.
    TFacts Facts;        // what the independent reader finds, each of them
    TPictureCheck Picture;
    // When set, the decoded picture must hold at least 2 colours and at most this many.
    int MaxColours = 0; // 0: not counted
};

class SettingsReachTheFile : public ::testing::TestWithParam<TReachCase> {};

TEST_P(SettingsReachTheFile, AsTheReaderSeesIt) {
    const TReachCase& c = GetParam();
    TTempDir dir;
    // Every case starts from the same noisy picture.
    const TSaved saved = SaveWithSettings(Colourful(), c.Format, c.Settings, dir.Path());
    EXPECT_EQ(saved.Picture.PixelFormat(), c.Buffer)
        << PixelFormatName(saved.Picture.PixelFormat());

    TFacts facts;
    const TPicture decoded = Decode(c.Format, saved, facts);
    // Stops here, since facts from a failed read mean nothing; the reader's error text is printed.
    ASSERT_EQ(facts.count("error"), 0u) << facts["error"];
    for (const auto& [key, value] : c.Facts)
        EXPECT_EQ(facts[key], value) << key;

    // PDF files with CCITT or JPEG images have no decoded picture, so there are no sizes or pixels
    // to check.
    if (c.Picture == TPictureCheck::NotDecoded)
        return;
    ASSERT_EQ(decoded.Width, 64);
    ASSERT_EQ(decoded.Height, 48);
    // The reference is the converted buffer, so a palette or 1-bit picture is compared with
    // itself, not with the colourful original.
    const TPicture expected = FromBuffer(saved.Picture);
    switch (c.Picture) {
    case TPictureCheck::Exact:
        // ASSERT stops at the first wrong pixel, so one bad file prints one line instead of 3072.
        for (int y = 0; y < 48; ++y)
            for (int x = 0; x < 64; ++x)
                ASSERT_EQ(decoded.At(x, y), expected.At(x, y)) << "pixel " << x << "," << y;
        break;
    case TPictureCheck::Near:
        // Allows for JPEG's loss while still catching wrong colours or a shifted image.
        EXPECT_LE(MeanError(decoded, expected), 6.0);
        break;
    case TPictureCheck::Lossy:
        // A Lossy file must actually differ from the buffer; an exact copy would mean the quality
        // setting had no effect.
        EXPECT_GT(MeanError(decoded, expected), 0.0);
        EXPECT_LE(MeanError(decoded, expected), 32.0);
        break;
    case TPictureCheck::NotDecoded:
        break;
    }
    if (c.MaxColours > 0) {
        const std::size_t colours = Colours(decoded).size();
        // More colours than asked would mean the palette size did not reach the file.
        EXPECT_LE(colours, static_cast<std::size_t>(c.MaxColours));
        // At least two colours rules out a blank picture passing as a small palette.
        EXPECT_GE(colours, 2u);
    }
}

using enum TPictureCheck;

// One case a line (or two).
// clang-format off
const TReachCase ReachCases[] = {
    // BMP: grey and palettes as palette images, mono as 1 bit.
    {"bmp_gray", "bmp", Gray(), pf8g, {{"bits", "8"}}, Exact, 256},
    {"bmp_mono", "bmp", Mono(), pf1g, {{"bits", "1"}}, Exact, 2},
    {"bmp_colors_12", "bmp", Colors(12), pf8p, {{"bits", "4"}}, Exact, 12},
    {"bmp_colors_100", "bmp", Colors(100), pf8p, {{"bits", "8"}}, Exact, 100},

    // JPEG: quality, grey, progressive.
    {"jpg_gray", "jpg", Gray(), pf8g, {{"components", "1"}, {"progressive", "no"}}, Near},
    {"jpg_progressive", "jpg", {.Progressive = true}, pf24RGB,
     {{"components", "3"}, {"progressive", "yes"}}, Near},
    {"jpg_all", "jpg", {.Quality = 90, .Gray = true, .Progressive = true}, pf8g,
     {{"components", "1"}, {"progressive", "yes"}}, Near},

    // PNG: colour type, depth and interlace.
    {"png_gray", "png", Gray(), pf8g,
     {{"colortype", "0"}, {"depth", "8"}, {"interlace", "no"}}, Exact},
    {"png_mono", "png", Mono(), pf1g, {{"colortype", "0"}, {"depth", "1"}}, Exact, 2},
    {"png_colors_7", "png", Colors(7), pf8p, {{"colortype", "3"}, {"depth", "8"}}, Exact, 7},
    {"png_interlace", "png", {.Interlace = true}, pf24RGB,
     {{"colortype", "2"}, {"interlace", "yes"}}, Exact},
    {"png_mono_interlace", "png", {.Mono = true, .Interlace = true}, pf1g,
     {{"colortype", "0"}, {"depth", "1"}, {"interlace", "yes"}}, Exact},

    // TIFF: compression tag, photometric interpretation, bits per sample.
    {"tif_none", "tif", Tiff("none"), pf24RGB,
     {{"compression", "1"}, {"photometric", "2"}, {"bits", "8"}, {"samples", "3"}}, Exact},
    {"tif_lzw", "tif", Tiff("lzw"), pf24RGB, {{"compression", "5"}, {"photometric", "2"}}, Exact},
    {"tif_packbits", "tif", Tiff("PackBits"), pf24RGB, {{"compression", "32773"}}, Exact},
    {"tif_deflate", "tif", Tiff("deflate"), pf24RGB, {{"compression", "32946"}}, Exact},
    {"tif_jpeg", "tif", Tiff("jpeg"), pf24RGB,
     {{"compression", "7"}, {"photometric", "6"}, {"samples", "3"}}, Near},
    {"tif_jpeg_gray", "tif", {.Quality = 70, .TiffCompression = "jpeg", .Gray = true}, pf8g,
     {{"compression", "7"}, {"photometric", "1"}, {"samples", "1"}, {"bits", "8"}}, Near},
    {"tif_g3", "tif", Tiff("g3"), pf1g,
     {{"compression", "3"}, {"photometric", "0"}, {"bits", "1"}}, Exact, 2},
    {"tif_g4", "tif", Tiff("g4"), pf1g,
     {{"compression", "4"}, {"photometric", "0"}, {"bits", "1"}}, Exact, 2},
    {"tif_mono_g4", "tif", {.TiffCompression = "g4", .Mono = true}, pf1g,
     {{"compression", "4"}, {"bits", "1"}}, Exact, 2},
    {"tif_gray", "tif", Gray(), pf8g,
     {{"compression", "1"}, {"photometric", "1"}, {"bits", "8"}, {"samples", "1"}}, Exact},
    {"tif_gray_lzw", "tif", {.TiffCompression = "lzw", .Gray = true}, pf8g,
     {{"compression", "5"}, {"photometric", "1"}, {"bits", "8"}}, Exact},
    {"tif_mono", "tif", Mono(), pf1g,
     {{"compression", "1"}, {"photometric", "1"}, {"bits", "1"}}, Exact, 2},
    {"tif_mono_packbits", "tif", {.TiffCompression = "packbits", .Mono = true}, pf1g,
     {{"compression", "32773"}, {"bits", "1"}}, Exact, 2},
    {"tif_colors_16", "tif", Colors(16), pf8p,
     {{"compression", "1"}, {"photometric", "3"}, {"bits", "4"}, {"samples", "1"}}, Exact, 16},
    {"tif_colors_200_deflate", "tif", {.TiffCompression = "deflate", .Colors = 200}, pf8p,
     {{"compression", "32946"}, {"photometric", "3"}, {"bits", "8"}}, Exact, 200},

    // GIF: the table size follows the colours; interlace.
    {"gif_gray", "gif", Gray(), pf8g, {{"table", "256"}}, Exact, 256},
    {"gif_mono", "gif", Mono(), pf1g, {{"table", "2"}}, Exact, 2},
    {"gif_colors_2", "gif", Colors(2), pf8p, {{"table", "4"}}, Exact, 2},
    {"gif_colors_5", "gif", Colors(5), pf8p, {{"table", "8"}}, Exact, 5},
    {"gif_colors_256", "gif", Colors(256), pf8p, {{"table", "256"}}, Exact, 256},
    {"gif_interlace", "gif", {.Interlace = true}, pf24RGB,
     {{"table", "256"}, {"interlace", "yes"}}, Lossy, 256},
    {"gif_colors_interlace", "gif", {.Colors = 30, .Interlace = true}, pf8p,
     {{"table", "32"}, {"interlace", "yes"}}, Exact, 30},

    // JPEG 2000: components, precision, lossless or lossy.
    {"jp2_gray", "jp2", Gray(), pf8g, {{"components", "1"}, {"precision", "8"}}, Exact},
    {"jp2_mono", "jp2", Mono(), pf1g, {{"components", "1"}, {"precision", "1"}}, Exact, 2},
    {"jp2_quality_100", "jp2", {.Quality = 100}, pf24RGB, {{"components", "3"}}, Exact},
    {"jp2_quality_40", "jp2", {.Quality = 40}, pf24RGB, {{"components", "3"}}, Lossy},
    {"jp2_gray_quality_40", "jp2", {.Quality = 40, .Gray = true}, pf8g,
     {{"components", "1"}}, Lossy},

    // PDF: the image's filter, colour space and bits.
    {"pdf_none", "pdf", Pdf("none"), pf24RGB,
     {{"filter", "none"}, {"colorspace", "/DeviceRGB"}, {"bits", "8"}}, Exact},
    {"pdf_lzw", "pdf", Pdf("lzw"), pf24RGB,
     {{"filter", "/LZWDecode"}, {"colorspace", "/DeviceRGB"}, {"bits", "8"}}, Exact},
    {"pdf_jpeg", "pdf", Pdf("jpeg"), pf24RGB,
     {{"filter", "/DCTDecode"}, {"colorspace", "/DeviceRGB"}, {"jpeg components", "3"}},
     NotDecoded},
    {"pdf_jpeg_gray", "pdf", {.Quality = 60, .Gray = true, .PdfCompression = "jpeg"}, pf8g,
     {{"filter", "/DCTDecode"}, {"colorspace", "/DeviceGray"}, {"jpeg components", "1"}},
     NotDecoded},
    {"pdf_mono", "pdf", Mono(), pf1g,
     {{"filter", "/CCITTFaxDecode"}, {"K", "-1"}, {"colorspace", "/DeviceGray"}, {"bits", "1"}},
     NotDecoded},
    {"pdf_g3", "pdf", Pdf("g3"), pf1g,
     {{"filter", "/CCITTFaxDecode"}, {"K", "1"}, {"bits", "1"}}, NotDecoded},
    {"pdf_g4", "pdf", Pdf("g4"), pf1g,
     {{"filter", "/CCITTFaxDecode"}, {"K", "-1"}, {"bits", "1"}}, NotDecoded},
    {"pdf_mono_rle", "pdf", {.Mono = true, .PdfCompression = "rle"}, pf1g,
     {{"filter", "[ /RunLengthDecode ]"}, {"colorspace", "/DeviceGray"}, {"bits", "1"}}, Exact, 2},
    {"pdf_mono_lzw", "pdf", {.Mono = true, .PdfCompression = "lzw"}, pf1g,
     {{"filter", "/LZWDecode"}, {"bits", "1"}}, Exact, 2},
    {"pdf_mono_none", "pdf", {.Mono = true, .PdfCompression = "none"}, pf1g,
     {{"filter", "none"}, {"bits", "1"}}, Exact, 2},
};
// clang-format on

INSTANTIATE_TEST_SUITE_P(FormatSettings, SettingsReachTheFile, ::testing::ValuesIn(ReachCases),
                         CaseName<TReachCase>);

// A record that an earlier save left at one bit per pixel (the window keeps
// its record between saves of the page shown) still gets a colour JPEG strip.
TEST(FormatSettingsTiff, JpegCompressionAfterAOneBitSave) {
    // Stands in for a record that a previous 1-bit save left behind.
    TTempDir dir;
    TImageBuffer buffer = Colourful();
    TImageIO io(&buffer);
    // One bit and one sample are the leftover values that Apply must override for jpeg
    // compression.
    io.Params().BitsPerSample = 1;
    io.Params().SamplesPerPixel = 1;
    const TFormatSettings settings{.TiffCompression = "jpeg"};
    ConvertForSettings(settings, "tif", buffer);
    // Without resetting bits and samples here, the TIFF would be written with the stale 1-bit
    // layout.
    ApplyFormatSettings(settings, "tif", io.Params());
    const fs::path path = dir.Path() / "page.tif";
    io.SaveTIFF(path.string());
    // The one-argument call reads the file for its tags.
    const test::TDecodedTiff tiff = test::DecodeTiff(test::FileBytes(path));
    ASSERT_TRUE(tiff.Decoded);
    // The file must still carry JPEG compression with three 8-bit samples, not the stale one-bit
    // layout.
    EXPECT_EQ(tiff.Compression, COMPRESSION_JPEG);
    EXPECT_EQ(tiff.SamplesPerPixel, 3);
    EXPECT_EQ(tiff.BitsPerSample, 8);
}

// ------------------------------------------------------------ quality

struct TQualityCase {
    // Doubles as the test name.
    const char* Name;
    const char* Format;
    // Settings expected to give the larger file.
    TFormatSettings Better;
    // The same settings with lower quality, expected to give a file at least a fifth smaller.
    TFormatSettings Worse;
};

class QualityShrinksTheFile : public ::testing::TestWithParam<TQualityCase> {};

// Compares two saves of the same picture that differ only in quality.
TEST_P(QualityShrinksTheFile, LowerQualitySmallerFile) {
    const TQualityCase& c = GetParam();
    TTempDir dir;
    // The two saves need distinct names because they share one folder.
    const TSaved better = SaveWithSettings(Colourful(), c.Format, c.Better, dir.Path(), "better");
    const TSaved worse = SaveWithSettings(Colourful(), c.Format, c.Worse, dir.Path(), "worse");
    // Requires worse*5/4 < better, i.e. worse under 80% of better: with better at 5000 bytes, 3999
    // passes (3999*5/4 = 4998) and 4000 fails.
    EXPECT_LT(worse.File.size() * 5 / 4, better.File.size())
        << worse.File.size() << " bytes against " << better.File.size();
}

// Three JPEG paths (plain, inside TIFF and inside PDF) and JPEG 2000, whose lossless quality 100
// is compared with 60.
const TQualityCase QualityCases[] = {
    {"jpg", "jpg", {.Quality = 95}, {.Quality = 20}},
    {"tif_jpeg",
     "tif",
     {.Quality = 95, .TiffCompression = "jpeg"},
     {.Quality = 20, .TiffCompression = "jpeg"}},
    {"pdf_jpeg",
     "pdf",
     {.Quality = 95, .PdfCompression = "jpeg"},
     {.Quality = 20, .PdfCompression = "jpeg"}},
    {"jp2", "jp2", {.Quality = 100}, {.Quality = 60}},
};

// Names come from the Name field, e.g. "QualityShrinksTheFile/tif_jpeg".
INSTANTIATE_TEST_SUITE_P(FormatSettings, QualityShrinksTheFile, ::testing::ValuesIn(QualityCases),
                         CaseName<TQualityCase>);

// The JPEG 2000 rate is a target: a quality of 50 asks for 1/32 of the
// 9216 bytes of samples (288 bytes), and the file stays within the boxes
// and headers of it; 60 would ask for twice as much. Without settings the
// noisy picture codes losslessly to more than half its samples, so the
// target is what makes the file small.
TEST(FormatSettingsJp2, QualityFiftyAimsAtOneThirtySecond) {
    // Both saves share one folder under distinct names.
    TTempDir dir;
    const TSaved saved = SaveWithSettings(Colourful(), "jp2", {.Quality = 50}, dir.Path());
    // 64 * 48 * 3 = 9216 bytes of samples.
    const std::size_t raw = 64 * 48 * 3;
    // 9216/32 + 150 = 438 bytes: the 288-byte target plus room for boxes and headers.
    EXPECT_LE(saved.File.size(), raw / 32 + 150);
    const TSaved lossless = SaveWithSettings(Colourful(), "jp2", {}, dir.Path(), "lossless");
    // Lossless must stay above 4608 bytes; otherwise the quality-50 bound would not show that the
    // rate took effect.
    EXPECT_GT(lossless.File.size(), raw / 2);
}

// A grey ramp 64 pixels wide: column x has grey level 4x + 2.
int RampLevel(int x) {
    // x = 0 gives 2, x = 31 gives 126, x = 32 gives 130, x = 63 gives 254, so no column reaches
    // 255.
    return 4 * x + 2;
}
TImageBuffer Ramp() {
    // Eight identical rows; the level depends only on the column.
    return test::MakeRgb(64, 8, [](int x, int) {
        const auto g = static_cast<std::uint8_t>(RampLevel(x));
        return TRGBTriple{g, g, g};
    });
}

// ------------------------------------------------------------ black and white

// The PNG's 1-bit rows: true where a pixel is white.
std::vector<std::vector<bool>> WhiteMap(const TSaved& saved) {
    // Reads the PNG with libpng, insists on a 1-bit grey file, and returns one flag per pixel.
    TFacts facts;
    const TPicture p = DecodePng(saved.File, facts);
    // EXPECT rather than ASSERT, so the map is still built and the pixel checks still run.
    EXPECT_EQ(facts["colortype"], "0");
    EXPECT_EQ(facts["depth"], "1");
    std::vector<std::vector<bool>> white(static_cast<std::size_t>(p.Height),
                                         std::vector<bool>(static_cast<std::size_t>(p.Width)));
    for (int y = 0; y < p.Height; ++y)
        for (int x = 0; x < p.Width; ++x) {
            const TRgb c = p.At(x, y);
            // Every pixel must be pure black or pure white; anything else means the file is not
            // really two-level.
            EXPECT_TRUE(c == (TRgb{0, 0, 0}) || c == (TRgb{255, 255, 255})) << x << "," << y;
            // Red alone decides, since the pixel was just checked to be one of the two greys.
            white[static_cast<std::size_t>(y)][static_cast<std::size_t>(x)] = c.R == 255;
        }
    return white;
}

struct TThresholdCase {
    // nullopt leaves the threshold unset, so the settings' own default applies.
    std::optional<int> Threshold;
    // The first column at or above the threshold; every column before it must be black in every
    // row.
    int FirstWhiteColumn; // on the ramp: the first x with 4x + 2 >= threshold
};

class MonoThreshold : public ::testing::TestWithParam<TThresholdCase> {};

TEST_P(MonoThreshold, CutsTheRampAtTheThreshold) {
    const TThresholdCase& c = GetParam();
    TTempDir dir;
    // The threshold goes into the settings exactly as the case gives it, nullopt included.
    const auto white = WhiteMap(
        SaveWithSettings(Ramp(), "png", {.Mono = true, .Threshold = c.Threshold}, dir.Path()));
    // Eight rows, as Ramp builds them.
    ASSERT_EQ(white.size(), 8u);
    for (std::size_t y = 0; y < white.size(); ++y)
        for (int x = 0; x < 64; ++x)
            EXPECT_EQ(white[y][static_cast<std::size_t>(x)], x >= c.FirstWhiteColumn)
                << "x " << x << " y " << y << " level " << RampLevel(x);
}

// 4x + 2 >= t gives the first white column: with no threshold (128) x >= 31.5 gives 32, 64 gives
// 16, 131 gives 33 (x >= 32.25), 255 gives 64 and 1 gives 0.
INSTANTIATE_TEST_SUITE_P(FormatSettings, MonoThreshold,
                         ::testing::Values(TThresholdCase{std::nullopt, 32}, // 128
                                           TThresholdCase{64, 16},
                                           TThresholdCase{130, 32}, // 130 is column 32 itself
                                           TThresholdCase{131, 33},
                                           TThresholdCase{255, 64}, // nothing reaches 255
                                           TThresholdCase{1, 0}));

// Error diffusion spreads black and white over the ramp so that each part of
// it keeps its mean grey level; the threshold gives two solid halves.
TEST(FormatSettingsMono, ErrorDiffusionKeepsTheGreyLevels) {
    TTempDir dir;
    // Plain mono with the default threshold is the solid two-halves picture that diffusion must
    // not produce.
    const auto cut = WhiteMap(SaveWithSettings(Ramp(), "png", Mono(), dir.Path(), "cut"));
    const auto diffused = WhiteMap(
        SaveWithSettings(Ramp(), "png", {.Mono = true, .MonoMethod = TMonoMethod::ErrorDiffusion},
                         dir.Path(), "diffused"));
    ASSERT_EQ(diffused.size(), 8u);
    // If diffusion were ignored, the two maps would be equal.
    EXPECT_NE(cut, diffused);
    // Blocks of 8 columns x 8 rows: the share of white pixels follows the
    // block's mean level.
    for (int block = 0; block < 8; ++block) {
        // White pixels counted over the block's 8 columns times 8 rows, i.e. 64 pixels.
        int whites = 0;
        double level = 0;
        for (int x = block * 8; x < block * 8 + 8; ++x) {
            // The block's mean level: block 0 (columns 0..7) averages 4*3.5 + 2 = 16.
            level += RampLevel(x) / 8.0;
            for (const auto& row : diffused)
                whites += row[static_cast<std::size_t>(x)] ? 1 : 0;
        }
        // Block 0 expects about 16/255 ≈ 0.06 white and the last block about 242/255 ≈ 0.95, each
        // within 0.1.
        EXPECT_NEAR(whites / 64.0, level / 255.0, 0.1) << "block " << block;
    }
    // The middle of the ramp holds both colours in every row.
    for (const auto& row : diffused) {
        // Columns 24..39 hold levels 98..158, around mid-grey, where solid thresholding would give
        // one colour per side.
        const auto middle = std::vector<bool>(row.begin() + 24, row.begin() + 40);
        EXPECT_NE(std::count(middle.begin(), middle.end(), true), 0);
        EXPECT_NE(std::count(middle.begin(), middle.end(), false), 0);
    }
}

// Floyd-Steinberg worked by hand on a 6 x 2 patch of grey level 100: the
// shares 7/16, 3/16, 5/16 and the rest, in whole levels.
TEST(FormatSettingsMono, ErrorDiffusionOfASmallPatch) {
    // A flat grey small enough that each pixel's result follows from the error carried to it.
    const TImageBuffer patch = test::MakeRgb(6, 2, [](int, int) {
        return TRGBTriple{100, 100, 100};
    });
    TTempDir dir;
    // With diffusion, the first pixel goes black and passes 7/16 of its error of 100 (about 43
    // levels) to the right, so the second pixel, near 143, comes out white, as the expected first
    // row has it.
    const auto white = WhiteMap(SaveWithSettings(
        patch, "png", {.Mono = true, .MonoMethod = TMonoMethod::ErrorDiffusion}, dir.Path()));
    const std::vector<std::vector<bool>> expected = {
        {false, true, false, false, true, false},
        {false, true, false, true, false, true},
    };
    // Any other split of the error, or other rounding, changes at least one of these twelve
    // pixels.
    EXPECT_EQ(white, expected);
}

// An image of two colours keeps them apart whatever the method: the darker
// black, the lighter white, even when both lie below the threshold.
TEST(FormatSettingsMono, TwoColoursStayApartWithEveryMethod) {
    // The darker of the two colours; it must come out black.
    const TRGBTriple darkBlue{160, 0, 0}; // grey level 13
    // Lighter than the other, so it must come out white even though 42 is under the default
    // threshold.
    const TRGBTriple red{0, 0, 200};      // grey level 42
    // Red on the diagonals where (x + y) % 3 == 0; every other pixel is the darker colour.
    const TImageBuffer image =
        test::MakeRgb(16, 4, [&](int x, int y) { return (x + y) % 3 == 0 ? red : darkBlue; });
    // The default threshold, error diffusion, and a threshold of 200, which lies above both
    // colours' grey levels.
    const TFormatSettings methods[] = {
        Mono(),
        {.Mono = true, .MonoMethod = TMonoMethod::ErrorDiffusion},
        {.Mono = true, .Threshold = 200},
    };
    for (const TFormatSettings& settings : methods) {
        // A new folder for each method, because every save uses the same name "page".
        TTempDir dir;
        const auto white = WhiteMap(SaveWithSettings(image, "png", settings, dir.Path()));
        // Each pixel must be white exactly where red was drawn, for each of the three methods.
        for (int y = 0; y < 4; ++y)
            for (int x = 0; x < 16; ++x)
                EXPECT_EQ(white[static_cast<std::size_t>(y)][static_cast<std::size_t>(x)],
                          (x + y) % 3 == 0)
                    << x << "," << y;
    }
}

} // namespace
} // namespace pagora
