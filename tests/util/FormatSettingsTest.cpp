// The export's format settings: the combinations refused, each with its
// message and before anything changes, and no settings leaving the buffer,
// the parameters and the files of all seven formats as they were.

#include <algorithm>
#include <concepts>
#include <cstdint>
#include <cstring>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include <unistd.h>

#include <gtest/gtest.h>

#include "TestFiles.h"
#include "imaging/ImageIO.h"
#include "imaging/TestImages.h"
#include "util/FormatSettings.h"
#include "util/UtilError.h"

namespace fs = std::filesystem;

namespace pagora {
namespace {

using Bytes = std::vector<std::uint8_t>;

// ------------------------------------------------------------ fixtures

class TTempDir {
public:
    TTempDir() {
        // Parameterised tests have a "/" in their names.
        std::string name = "pagora-settings-" + std::to_string(::getpid()) + "-" +
                           ::testing::UnitTest::GetInstance()->current_test_info()->name();
        std::replace(name.begin(), name.end(), '/', '_');
        path_ = fs::temp_directory_path() / name;
        fs::remove_all(path_);
        fs::create_directories(path_);
    }
    ~TTempDir() { fs::remove_all(path_); }
    const fs::path& Path() const { return path_; }

private:
    fs::path path_;
};

// 64 x 48 pixels of many colours with a little noise, so that quantizing,
// JPEG quality and JPEG 2000 rates all have something to do. The width is a
// multiple of 8, so 1-bit rows have no padding bits.
TImageBuffer Colourful() {
    std::uint32_t state = 2024;
    return test::MakeRgb(64, 48, [&](int x, int y) {
        state = state * 1664525u + 1013904223u;
        const int noise = static_cast<int>(state >> 27); // 0..31
        const auto clip = [](int v) { return static_cast<std::uint8_t>(std::min(v, 255)); };
        return TRGBTriple{clip((x + y) * 2 + noise), clip(y * 5 + noise / 2), clip(x * 4 + noise)};
    });
}

TFormatSettings Gray() {
    return {.Gray = true};
}
TFormatSettings Mono() {
    return {.Mono = true};
}
TFormatSettings Colors(int n) {
    return {.Colors = n};
}
TFormatSettings Tiff(const char* compression) {
    return {.TiffCompression = compression};
}
TFormatSettings Pdf(const char* compression) {
    return {.PdfCompression = compression};
}

void SaveAs(TImageIO& io, std::string_view format, const std::string& path) {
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
    return test.param.Name;
}
template <class TCase>
requires requires(const TCase& c) {
    { c.Name } -> std::convertible_to<const char*>;
}
void PrintTo(const TCase& c, std::ostream* os) {
    *os << c.Name;
}

// ------------------------------------------------------------ refused

// The parameter fields ApplyFormatSettings may set, to see that they stay.
std::vector<double> TouchedFields(const TImageParams& p) {
    return {double(p.BitsPerSample),   double(p.SamplesPerPixel), double(p.JpegQuality),
            double(p.JpegColorSpace),  double(p.JpegProgressive), double(p.PngInterlaced),
            double(p.TiffCompression), double(p.TiffJpegQuality), double(p.TiffJpegColorSpace),
            double(p.GifInterlaced),   double(p.Jp2ColorSpace),   p.Jp2Rate,
            double(p.PdfCompression),  double(p.TiffPhotometric)};
}

struct TRefusedCase {
    const char* Name;
    const char* Format;
    TFormatSettings Settings;
    const char* Message; // a part of the message
};

class RefusedSettings : public ::testing::TestWithParam<TRefusedCase> {};

TEST_P(RefusedSettings, NamedAndNothingChanged) {
    const TRefusedCase& c = GetParam();
    try {
        CheckFormatSettings(c.Settings, c.Format);
        FAIL() << "accepted";
    } catch (const EUtilError& e) {
        EXPECT_NE(std::string(e.what()).find(c.Message), std::string::npos) << e.what();
    }
    // Neither the parameters nor the buffer are touched before the refusal.
    TImageParams params;
    const std::vector<double> before = TouchedFields(params);
    EXPECT_THROW(ApplyFormatSettings(c.Settings, c.Format, params), EUtilError);
    EXPECT_EQ(TouchedFields(params), before);
    TImageBuffer buffer = Colourful();
    EXPECT_THROW(ConvertForSettings(c.Settings, c.Format, buffer), EUtilError);
    ASSERT_EQ(buffer.PixelFormat(), pf24RGB);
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
    EXPECT_TRUE(TFormatSettings{}.Empty());
    for (const TFormatSettings& s : one)
        EXPECT_FALSE(s.Empty());
}

// The CreationDate of a PDF with its digits blanked: two saves a second
// apart differ only there.
Bytes WithoutDate(Bytes pdf) {
    const std::string key = "/CreationDate (D:";
    const auto at = std::search(pdf.begin(), pdf.end(), key.begin(), key.end());
    EXPECT_NE(at, pdf.end());
    if (at != pdf.end())
        std::fill_n(at + static_cast<std::ptrdiff_t>(key.size()), 14, '0');
    return pdf;
}

class NoSettings : public ::testing::TestWithParam<const char*> {};

TEST_P(NoSettings, SameBytesAsAPlainSave) {
    const std::string format = GetParam();
    TTempDir dir;
    const TImageBuffer image = Colourful();

    TImageBuffer plainBuffer(image);
    TImageIO plain(&plainBuffer);
    const fs::path plainPath = dir.Path() / ("plain." + format);
    SaveAs(plain, format, plainPath.string());

    TImageBuffer buffer(image);
    TImageIO io(&buffer);
    const std::vector<double> before = TouchedFields(io.Params());
    CheckFormatSettings({}, format);
    ConvertForSettings({}, format, buffer);
    ApplyFormatSettings({}, format, io.Params());
    EXPECT_EQ(TouchedFields(io.Params()), before);
    ASSERT_EQ(buffer.PixelFormat(), pf24RGB);
    EXPECT_EQ(std::memcmp(buffer.Bits(), image.Bits(), image.ImageSize()), 0);
    const fs::path path = dir.Path() / ("settings." + format);
    SaveAs(io, format, path.string());

    Bytes expected = test::FileBytes(plainPath);
    Bytes got = test::FileBytes(path);
    ASSERT_FALSE(expected.empty());
    if (format == "pdf") {
        expected = WithoutDate(expected);
        got = WithoutDate(got);
    }
    EXPECT_TRUE(got == expected) << got.size() << " bytes against " << expected.size();
}

std::string FormatName(const ::testing::TestParamInfo<const char*>& test) {
    return test.param;
}

INSTANTIATE_TEST_SUITE_P(FormatSettings, NoSettings,
                         ::testing::Values("bmp", "jpg", "png", "tif", "gif", "jp2", "pdf"),
                         FormatName);

} // namespace
} // namespace pagora
