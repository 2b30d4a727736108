// The JPEG writer: what it hands to libjpeg (colour spaces, markers,
// settings), read back from the file's segments and through libjpeg's
// decoder, and how errors, aborts and full disks end a write.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <cstring>
#include <functional>
#include <random>
#include <stdexcept>
#include <string>
#include <vector>

#include "imaging/ImageError.h"
#include "imaging/JpegTestSupport.h"
#include "imaging/Stream.h"
#include "imaging/TestImages.h"
#include "imaging/jpeg_writer.h"

namespace pagora {
namespace {

using Bytes = std::vector<std::uint8_t>;
using test::TJpegSegment;

// Colour blocks (pure red, green, blue, white, black and a mix) with a smooth
// ramp in between; 8-pixel aligned so the blocks survive DCT coding.
TImageBuffer ColourBlocks(int width = 64, int height = 48) {
    // Each 16 x 16 tile takes one of eight colours: the tile column plus four times the tile row,
    // modulo 8. For example, x 20 and y 40 give column 1 and row 2, so 1 + 8 = 9, and 9 % 8 = 1
    // picks blocks[1].
    return test::MakeRgb(width, height, [](int x, int y) {
        // The table is static, so the lambda builds it once and not once per pixel.
        static const TRGBTriple blocks[] = {
            {0, 0, 255}, {0, 255, 0},    {255, 0, 0},    {255, 255, 255},
            {0, 0, 0},   {40, 120, 200}, {200, 40, 120}, {90, 90, 90},
        };
        return blocks[(x / 16 + (y / 16) * 4) % 8];
    });
}

// Encodes into memory with a fresh abort flag. Pass abortOut to read the flag. Otherwise the call
// itself expects that the write was not aborted.
Bytes Encode(const TImageBuffer& buffer, const TImageParams& params, bool* abortOut = nullptr) {
    TMemoryStream out;
    bool abort = false;
    TProgressContext progress;
    // The flag is a local that outlives the call. The writer may set it even when the call returns
    // normally.
    progress.AbortFlag = &abort;
    WriteJpegImage(out, buffer, params, progress);
    if (abortOut != nullptr)
        *abortOut = abort;
    else
        EXPECT_FALSE(abort);
    return out.Data();
}

// Lists the marker codes in stream order, so a whole layout can be compared with one vector.
std::vector<std::uint8_t> Codes(const std::vector<TJpegSegment>& segments) {
    std::vector<std::uint8_t> codes;
    for (const TJpegSegment& s : segments)
        codes.push_back(s.Code);
    return codes;
}

// Returns the first segment with the code, or nullptr. The pointer aims into `segments`, so it is
// valid only while that vector lives. Callers assert non-null before they dereference it.
const TJpegSegment* Find(const std::vector<TJpegSegment>& segments, std::uint8_t code) {
    for (const TJpegSegment& s : segments)
        if (s.Code == code)
            return &s;
    return nullptr;
}

// Largest difference of one channel between decoded pixels and expectations
// inside the 16 x 16 blocks (one pixel in from their edges).
int MaxBlockError(const test::TDecodedJpeg& decoded, const TImageBuffer& source,
                  const std::function<std::vector<int>(TRGBTriple)>& expected) {
    // Starts at 0, so a perfect decode, or an image with no tile interiors, reports 0.
    int worst = 0;
    for (int y = 0; y < decoded.Height; ++y)
        for (int x = 0; x < decoded.Width; ++x) {
            // Keeps only x % 16 and y % 16 from 2 to 13. That leaves a 12 x 12 interior per tile,
            // away from the ringing at colour edges. For example, x 17 gives 1 and is skipped,
            // while x 18 gives 2 and is checked.
            if (x % 16 < 2 || x % 16 > 13 || y % 16 < 2 || y % 16 > 13)
                continue;
            // The callback maps a source pixel to channel values in the decoded order. Its length
            // sets how many channels are compared, for example one for greyscale.
            const std::vector<int> want = expected(test::Pixel24(source, x, y));
            const std::uint8_t* got = decoded.Pixel(x, y);
            // got[c] is promoted to int before the subtraction, so std::abs sees signed
            // differences.
            for (std::size_t c = 0; c < want.size(); ++c)
                worst = std::max(worst, std::abs(got[c] - want[c]));
        }
    return worst;
}

// ------------------------------------------------------------- defaults

TEST(JpegWriterTest, DefaultsGiveBaselineJfifYCbCrAtQuality80) {
    TImageParams params; // DpiX = DpiY = 96
    const TImageBuffer image = ColourBlocks();
    // Uses default parameters apart from the density, which stays at 96.
    const Bytes jpeg = Encode(image, params);
    const auto segments = test::JpegSegments(jpeg);
    // SOI, JFIF APP0, two quantisation tables, SOF0, four Huffman tables, SOS.
    EXPECT_EQ(Codes(segments), (std::vector<std::uint8_t>{0xD8, 0xE0, 0xDB, 0xDB, 0xC0, 0xC4, 0xC4,
                                                          0xC4, 0xC4, 0xDA}));
    // Checked separately because JpegSegments stops at SOS and never reaches the trailing EOI.
    EXPECT_TRUE(test::EndsWithEoi(jpeg));

    const TJpegSegment* app0 = Find(segments, 0xE0);
    // ASSERT stops the test here, so the Body reads below never touch a null pointer.
    ASSERT_NE(app0, nullptr);
    // "JFIF\0", version 1.01, unit 1 (dots per inch), 96 x 96, no thumbnail.
    EXPECT_EQ(app0->Body, (Bytes{'J', 'F', 'I', 'F', 0, 1, 1, 1, 0, 96, 0, 96, 0, 0}));

    // Quality 80 scales the standard luminance table (T.81 Table K.1) to
    // 40 %: its first entries in zig-zag order, 16, 11, 12, become 6, 4, 5.
    const TJpegSegment* dqt = Find(segments, 0xDB);
    ASSERT_NE(dqt, nullptr);
    // The first DQT byte holds the precision in the high nibble (0 means 8-bit) and the table
    // number in the low nibble.
    EXPECT_EQ(dqt->Body[0], 0); // 8-bit table 0
    // libjpeg rounds the scaled entry as (16 x 40 + 50) / 100 = 6. Likewise (11 x 40 + 50) / 100 =
    // 4 and (12 x 40 + 50) / 100 = 5.
    EXPECT_EQ(dqt->Body[1], 6);
    EXPECT_EQ(dqt->Body[2], 4);
    EXPECT_EQ(dqt->Body[3], 5);

    // The standard DC luminance Huffman table (ITU-T T.81 Table K.3).
    const TJpegSegment* dht = Find(segments, 0xC4);
    ASSERT_NE(dht, nullptr);
    // Byte 0 is class 0 (DC) and table 0. The next 16 bytes count the codes of each length from 1
    // to 16 bits.
    EXPECT_EQ(Bytes(dht->Body.begin(), dht->Body.begin() + 17),
              (Bytes{0x00, 0, 1, 5, 1, 1, 1, 1, 1, 1, 0, 0, 0, 0, 0, 0, 0}));

    // The BGR output of libjpeg-turbo orders the decoded bytes as the lambda below lists them:
    // blue, green, red.
    const test::TDecodedJpeg decoded = test::DecodeJpeg(jpeg, JCS_EXT_BGR);
    ASSERT_TRUE(decoded.Ok) << decoded.Error;
    EXPECT_EQ(decoded.JpegColorSpace, JCS_YCbCr);
    EXPECT_FALSE(decoded.Progressive);
    // Luma 2 x 2 against chroma 1 x 1 is 4:2:0 subsampling.
    EXPECT_EQ(decoded.HSamp[0], 2);
    EXPECT_EQ(decoded.VSamp[0], 2);
    EXPECT_EQ(decoded.HSamp[1], 1);
    EXPECT_EQ(decoded.VSamp[2], 1);
    // 12 is the tolerance for lossy YCbCr coding at quality 80 in the tile interiors.
    EXPECT_LE(MaxBlockError(decoded, image,
                            [](TRGBTriple c) {
                                return std::vector<int>{c.Blue, c.Green, c.Red};
                            }),
              12);
}

TEST(JpegWriterTest, DensityIsTheLow16BitsOfTheResolutionAnd96ForZero) {
    struct TCase {
        std::int32_t DpiX;
        std::int32_t DpiY;
        int X;
        int Y;
    };
    for (const TCase& c :
         {TCase{0, 0, 96, 96}, TCase{300, 72, 300, 72}, TCase{70000, 0, 4464, 96}}) {
        TImageParams params;
        params.DpiX = c.DpiX;
        params.DpiY = c.DpiY;
        // A 16 x 16 image is enough, because only the header density matters here.
        const test::TDecodedJpeg decoded = test::DecodeJpeg(Encode(ColourBlocks(16, 16), params));
        ASSERT_TRUE(decoded.Ok);
        // Unit 1 means dots per inch whatever the values are.
        EXPECT_EQ(decoded.DensityUnit, 1);
        EXPECT_EQ(decoded.XDensity, c.X) << c.DpiX;
        EXPECT_EQ(decoded.YDensity, c.Y) << c.DpiY;
    }
}

// ----------------------------------------------------------- colour spaces

int Luma(TRGBTriple c) {
    // Uses the BT.601 luma weights, rounded to nearest. White gives 255, and the {90, 90, 90}
    // block gives 90.
    return static_cast<int>(std::lround(0.299 * c.Red + 0.587 * c.Green + 0.114 * c.Blue));
}

// Runs the writer's own ConvertBgrToCmyk on one pixel, so the expected CMYK values match the
// writer's conversion and not an independent formula.
std::vector<int> CmykOf(TRGBTriple c) {
    std::uint8_t bgr[3] = {c.Blue, c.Green, c.Red};
    std::uint8_t cmyk[4];
    ConvertBgrToCmyk(bgr, cmyk, 1);
    return {cmyk[0], cmyk[1], cmyk[2], cmyk[3]};
}

// Each row gives the JpegColorSpace setting and what must come out of it. That is the colour space
// libjpeg reads back, the component count, whether JFIF APP0 and Adobe APP14 appear, the decode
// target, and the per-channel tolerance.
TEST(JpegWriterTest, ColourSpaceTable) {
    struct TCase {
        std::uint8_t ColorSpace;
        J_COLOR_SPACE Stored;
        int Components;
        bool Jfif;
        int AdobeTransform; // -1: no Adobe marker
        J_COLOR_SPACE DecodeAs;
        std::function<std::vector<int>(TRGBTriple)> Expected;
        int Bound;
    };
    const auto rgb = [](TRGBTriple c) { return std::vector<int>{c.Red, c.Green, c.Blue}; };
    // Setting 4 stores YCCK with Adobe transform 2 and no JFIF. libjpeg decodes it back to CMYK,
    // which is why that row has the widest bound, 14.
    const TCase cases[] = {
        {0, JCS_RGB, 3, false, 0, JCS_RGB, rgb, 10},
        {1, JCS_GRAYSCALE, 1, true, -1, JCS_GRAYSCALE,
         [](TRGBTriple c) { return std::vector<int>{Luma(c)}; }, 6},
        {2, JCS_YCbCr, 3, true, -1, JCS_RGB, rgb, 12},
        {3, JCS_CMYK, 4, true, 0, JCS_CMYK, CmykOf, 10},
        {4, JCS_YCCK, 4, false, 2, JCS_CMYK, CmykOf, 14},
    };
    const TImageBuffer image = ColourBlocks();
    for (const TCase& c : cases) {
        SCOPED_TRACE("JpegColorSpace " + std::to_string(c.ColorSpace));
        TImageParams params;
        params.JpegColorSpace = c.ColorSpace;
        const Bytes jpeg = Encode(image, params);
        const auto segments = test::JpegSegments(jpeg);
        // Both directions are checked, so an unexpected JFIF segment fails just as a missing one
        // does.
        EXPECT_EQ(Find(segments, 0xE0) != nullptr, c.Jfif);
        const TJpegSegment* adobe = Find(segments, 0xEE);
        EXPECT_EQ(adobe != nullptr, c.AdobeTransform >= 0);
        if (adobe != nullptr && c.AdobeTransform >= 0) {
            // The transform byte is the last byte of an Adobe APP14 body.
            EXPECT_EQ(adobe->Body.back(), c.AdobeTransform);
        }

        const test::TDecodedJpeg decoded = test::DecodeJpeg(jpeg, c.DecodeAs);
        ASSERT_TRUE(decoded.Ok) << decoded.Error;
        // Stored is libjpeg's own reading of the header, which is independent of the writer's
        // marker bytes.
        EXPECT_EQ(decoded.JpegColorSpace, c.Stored);
        EXPECT_EQ(decoded.Components, c.Components);
        EXPECT_LE(MaxBlockError(decoded, image, c.Expected), c.Bound);
    }
}

// Setting 7 is outside the table. The output must be byte-identical to setting 0, so any fallback
// path may not change even one byte.
TEST(JpegWriterTest, UnknownColourSpaceWritesWhatRgbWrites) {
    TImageParams rgb;
    rgb.JpegColorSpace = 0;
    TImageParams seven;
    seven.JpegColorSpace = 7;
    EXPECT_EQ(Encode(ColourBlocks(), seven), Encode(ColourBlocks(), rgb));
}

TEST(JpegWriterTest, BgrToCmykFallbackFormula) {
    // Four BGR pixels: white, black, red 200 alone, and B 50, G 100, R 200.
    const std::uint8_t bgr[] = {255, 255, 255, 0, 0, 0, 0, 0, 200, 50, 100, 200};
    std::uint8_t cmyk[16];
    ConvertBgrToCmyk(bgr, cmyk, 4);
    // The expected bytes fit this rule: each channel times 255 over the largest channel,
    // truncated, with the largest channel as the fourth byte. For the last pixel, 200 x 255 / 200
    // = 255, 100 x 255 / 200 = 127 and 50 x 255 / 200 = 63, then 200.
    EXPECT_EQ(Bytes(cmyk, cmyk + 16), (Bytes{255, 255, 255, 255, // white
                                             0, 0, 0, 1,         // black: m taken as 1
                                             255, 0, 0, 200,     // red 200
                                             255, 127, 63, 200}));
}

// ------------------------------------------------------------- settings

TEST(JpegWriterTest, ChromaSubsamplingOnlyForYCbCr) {
    struct TCase {
        std::uint8_t ColorSpace;
        std::uint8_t Setting;
        int H;
        int V;
    };
    // For YCbCr, setting 0 gives luma 2 x 1, 1 gives 2 x 2, 2 gives 1 x 1, and the unknown 9
    // behaves like 1. RGB (0) and greyscale (1) stay at 1 x 1 whatever the setting.
    for (const TCase& c : {TCase{2, 0, 2, 1}, TCase{2, 1, 2, 2}, TCase{2, 2, 1, 1},
                           TCase{2, 9, 2, 2}, TCase{0, 0, 1, 1}, TCase{1, 0, 1, 1}}) {
        TImageParams params;
        params.JpegColorSpace = c.ColorSpace;
        params.JpegChromaSubsampling = c.Setting;
        const test::TDecodedJpeg decoded = test::DecodeJpeg(Encode(ColourBlocks(), params));
        ASSERT_TRUE(decoded.Ok);
        EXPECT_EQ(decoded.HSamp[0], c.H) << int(c.ColorSpace) << "/" << int(c.Setting);
        EXPECT_EQ(decoded.VSamp[0], c.V) << int(c.ColorSpace) << "/" << int(c.Setting);
        // Chroma components exist only for YCbCr. For greyscale, HSamp[1] stays at its zero
        // default.
        if (c.ColorSpace == 2) {
            EXPECT_EQ(decoded.HSamp[1], 1);
            EXPECT_EQ(decoded.VSamp[2], 1);
        }
    }
}

TEST(JpegWriterTest, QualityIsClampedByTheLibrary) {
    const TImageBuffer image = ColourBlocks();
    auto withQuality = [&](int q) {
        TImageParams params;
        params.JpegQuality = q;
        return Encode(image, params);
    };
    // Equal bytes at 0 and 1, and at 150 and 100, show clamping to 1 to 100. The 50 against 80
    // check shows that the setting reaches the encoder at all.
    EXPECT_EQ(withQuality(0), withQuality(1));
    EXPECT_EQ(withQuality(150), withQuality(100));
    EXPECT_NE(withQuality(50), withQuality(80));
}

TEST(JpegWriterTest, ProgressiveOptimalHuffmanDctAndSmoothingReachTheLibrary) {
    // A fixed seed makes the noise repeatable. Noise makes table optimisation and DCT differences
    // show up in the bytes.
    std::mt19937 rng(5);
    const TImageBuffer noisy = test::MakeRgb(40, 40, [&](int, int) {
        return TRGBTriple{static_cast<std::uint8_t>(rng()), static_cast<std::uint8_t>(rng()),
                          static_cast<std::uint8_t>(rng())};
    });
    // This baseline encode is the reference that every variant below is compared against.
    const Bytes plain = Encode(noisy, TImageParams());

    TImageParams progressive;
    progressive.JpegProgressive = true;
    const Bytes p = Encode(noisy, progressive);
    // 0xC2 is the SOF2 marker, the frame header of progressive DCT.
    EXPECT_NE(Find(test::JpegSegments(p), 0xC2), nullptr) << "SOF2";
    EXPECT_TRUE(test::DecodeJpeg(p).Progressive);

    TImageParams optimal;
    optimal.JpegOptimalHuffman = true;
    const Bytes o = Encode(noisy, optimal);
    // Tables fitted to this image's statistics code the noise in fewer bytes than the standard
    // tables.
    EXPECT_LT(o.size(), plain.size());
    EXPECT_TRUE(test::DecodeJpeg(o).Ok);

    for (std::uint8_t method : {std::uint8_t{1}, std::uint8_t{2}}) {
        TImageParams dct;
        dct.JpegDctMethod = method;
        const Bytes d = Encode(noisy, dct);
        // A different output for methods 1 and 2 shows that each setting changes the DCT away from
        // the default.
        EXPECT_NE(d, plain) << "DCT method " << int(method);
        EXPECT_TRUE(test::DecodeJpeg(d).Ok);
    }
    TImageParams unknownDct;
    unknownDct.JpegDctMethod = 9; // the library's default: accurate integer
    EXPECT_EQ(Encode(noisy, unknownDct), plain);

    TImageParams smooth;
    // 60 lies inside the accepted range of 0 to 100. The out-of-range values are refused further
    // down.
    smooth.JpegSmoothing = 60;
    EXPECT_NE(Encode(noisy, smooth), plain);
}

// --------------------------------------------------------------- markers

TJpegMarker Marker(std::uint8_t code, const std::string& text, std::size_t extra = 0,
                   std::uint8_t chunk = 0) {
    // The body is the text, a NUL, then for ICC_PROFILE the chunk number and a chunk count of 2,
    // then `extra` bytes of 0x55 as padding.
    TJpegMarker m;
    m.Code = code;
    m.Data.assign(text.begin(), text.end());
    m.Data.push_back(0);
    if (text == "ICC_PROFILE") {
        // "ICC_PROFILE" plus its NUL takes 12 bytes, so the chunk number lands at body offset 12,
        // which the test reads back below.
        m.Data.push_back(chunk);
        m.Data.push_back(2); // chunk count
    }
    m.Data.resize(m.Data.size() + extra, 0x55);
    return m;
}

TEST(JpegWriterTest, MarkersAreOrderedExifFirstIccByChunkAndNoApp14) {
    TImageParams params;
    // Given out of order, with an Adobe APP14 and the comment first, so that reordering and
    // dropping can be observed.
    params.JpegMarkers = {
        Marker(0xFE, "comment"),
        Marker(0xE2, "ICC_PROFILE", 20, 2),
        Marker(0xE1, "http://ns.adobe.com/xap/1.0/"),
        Marker(0xE2, "ICC_PROFILE", 20, 1),
        Marker(0xEE, "Adobe"),
        Marker(0xE1, "Exif", 30),
        Marker(0xE2, "other"),
    };
    const auto segments = test::JpegSegments(Encode(ColourBlocks(), params));
    std::vector<std::string> seen;
    for (const TJpegSegment& s : segments) {
        // Keeps only APPn (0xE0 to 0xEF) and COM (0xFE). The DQT, SOF, DHT and SOS segments are
        // skipped.
        if (s.Code < 0xE0 || (s.Code > 0xEF && s.Code != 0xFE))
            continue;
        // Reads up to the first NUL. Each Marker body has a NUL right after its text.
        std::string name(reinterpret_cast<const char*>(s.Body.data()));
        if (name == "ICC_PROFILE")
            name += std::to_string(s.Body[12]);
        char code[8];
        // Two upper-case hex digits and a colon, for example "E1:", fit in the 8-byte buffer.
        std::snprintf(code, sizeof code, "%02X:", s.Code);
        seen.push_back(code + name);
    }
    // The expected list ascends by code. The writer's JFIF comes first. Exif precedes the other
    // E1, ICC chunks follow their chunk numbers, and the caller's Adobe APP14 is absent.
    EXPECT_EQ(seen, (std::vector<std::string>{"E0:JFIF", "E1:Exif",
                                              "E1:http://ns.adobe.com/xap/1.0/", "E2:ICC_PROFILE1",
                                              "E2:ICC_PROFILE2", "E2:other", "FE:comment"}));
}

TEST(JpegWriterTest, MarkerLongerThan65533BytesRaisesBogusMarkerLength) {
    TImageParams params;
    TJpegMarker fits;
    fits.Code = 0xE5;
    // The 16-bit length field counts its own two bytes, so 65535 - 2 = 65533 data bytes is the
    // largest body that fits.
    fits.Data.assign(65533, 1);
    params.JpegMarkers = {fits};
    EXPECT_TRUE(test::DecodeJpeg(Encode(ColourBlocks(16, 16), params)).Ok);

    // 65534 bytes is one past that limit.
    params.JpegMarkers[0].Data.push_back(1);
    TMemoryStream out;
    bool abort = false;
    TProgressContext progress;
    progress.AbortFlag = &abort;
    // Raised from libjpeg's error path, carrying libjpeg's message.
    try {
        WriteJpegImage(out, ColourBlocks(16, 16), params, progress);
        FAIL() << "no exception";
    } catch (const EJpegException& e) {
        EXPECT_STREQ(e.what(), "Bogus marker length");
    }
    // The flag is set even though the write ended by throwing. No EOI shows that the stream was
    // left unfinished.
    EXPECT_TRUE(abort);
    EXPECT_FALSE(test::EndsWithEoi(out.Data()));
}

// libjpeg holds at most 65500 pixels a side (its message would hide the
// number behind a placeholder); the writer says so, with the size, before
// it writes a byte.
TEST(JpegWriterTest, SidesPastTheLimitAreRefusedWithTheSizeAndTheLimit) {
    // One case per side, so each side is checked on its own.
    const struct {
        int Width, Height;
        const char* Message;
    } cases[] = {
        {70000, 1,
         "JPEG: the image is 70000 x 1 pixels; JPEG holds at most 65500 pixels on a side"},
        {1, 65501,
         "JPEG: the image is 1 x 65501 pixels; JPEG holds at most 65500 pixels on a side"},
    };
    for (const auto& c : cases) {
        TImageBuffer image;
        ASSERT_TRUE(image.Allocate(c.Width, c.Height, pf24RGB));
        TMemoryStream out;
        TProgressContext progress;
        try {
            WriteJpegImage(out, image, TImageParams(), progress);
            ADD_FAILURE() << "no exception for " << c.Message;
        } catch (const EImageError& e) {
            EXPECT_STREQ(e.what(), c.Message);
        }
        // Empty output shows that the size check runs before the first byte is written.
        EXPECT_TRUE(out.Data().empty());
    }
    // At the limit the file is written.
    TImageBuffer widest;
    // 65500 exactly is accepted, so the limit is inclusive.
    ASSERT_TRUE(widest.Allocate(65500, 1, pf24RGB));
    TMemoryStream out;
    TProgressContext progress;
    WriteJpegImage(out, widest, TImageParams(), progress);
    // More than 100 bytes shows that headers and scan data were written, not just SOI.
    EXPECT_GT(out.Data().size(), 100u);
}

TEST(JpegWriterTest, BadParametersAreRefusedBeforeAnythingIsWritten) {
    struct TCase {
        const char* Name;
        std::function<void(TImageParams&)> Set;
    };
    // Smoothing outside 0 to 100, and EOI or SOS offered as extra markers, since the encoder
    // writes those itself.
    const TCase cases[] = {
        {"smoothing -1", [](TImageParams& p) { p.JpegSmoothing = -1; }},
        {"smoothing 101", [](TImageParams& p) { p.JpegSmoothing = 101; }},
        {"EOI as a marker",
         [](TImageParams& p) {
             p.JpegMarkers = {TJpegMarker{0xD9, {}}};
         }},
        {"SOS as a marker",
         [](TImageParams& p) {
             p.JpegMarkers = {TJpegMarker{0xDA, {1, 2}}};
         }},
    };
    for (const TCase& c : cases) {
        TImageParams params;
        c.Set(params);
        TMemoryStream out;
        bool abort = false;
        TProgressContext progress;
        progress.AbortFlag = &abort;
        EXPECT_THROW(WriteJpegImage(out, ColourBlocks(16, 16), params, progress), EImageError)
            << c.Name;
        // Nothing in the stream shows that validation comes before the header.
        EXPECT_TRUE(out.Data().empty()) << c.Name;
    }
    // A format without a 24-bit conversion.
    TImageBuffer cmyk;
    // pfCMYK has no 24-bit conversion, so it is refused before any output, like the bad parameters
    // above.
    ASSERT_TRUE(cmyk.Allocate(8, 8, pfCMYK));
    TMemoryStream out;
    TProgressContext progress;
    EXPECT_THROW(WriteJpegImage(out, cmyk, TImageParams(), progress), EImageError);
    EXPECT_TRUE(out.Data().empty());
}

// -------------------------------------------------------- buffers, stream

TEST(JpegWriterTest, BilevelBufferGoesThroughAColourCopyAndStaysBilevel) {
    TImageBuffer bilevel;
    ASSERT_TRUE(bilevel.Allocate(32, 32, pf1g));
    // Sets bits MSB first: pixel x sits in byte x / 8 under bit 0x80 >> (x % 8). Tiles with an
    // even (x / 16 + y / 16) get their bits set, and those decode as white below.
    for (int y = 0; y < 32; ++y)
        for (int x = 0; x < 32; ++x)
            if ((x / 16 + y / 16) % 2 == 0)
                bilevel.ScanLine(y)[x / 8] |= static_cast<std::uint8_t>(0x80 >> (x % 8));
    // A copy kept to prove that the writer converts a separate buffer and leaves the caller's bits
    // and format unchanged.
    const TImageBuffer before = bilevel;
    const test::TDecodedJpeg decoded =
        test::DecodeJpeg(Encode(bilevel, TImageParams()), JCS_GRAYSCALE);
    ASSERT_TRUE(decoded.Ok);
    EXPECT_EQ(decoded.JpegColorSpace, JCS_YCbCr);
    EXPECT_EQ(bilevel.PixelFormat(), pf1g);
    EXPECT_EQ(std::memcmp(bilevel.Bits(), before.Bits(), bilevel.ImageSize()), 0);
    // Pixel (4, 4) lies in tile (0, 0), where the sum is 0 and the bit is set. Pixel (20, 4) lies
    // in tile (1, 0), where the sum is 1 and the bit is clear.
    EXPECT_GE(decoded.Pixel(4, 4)[0], 245); // white block
    EXPECT_LE(decoded.Pixel(20, 4)[0], 10); // black block
}

TEST(JpegWriterTest, WritesAtTheCurrentPositionAndTouchesNothingBefore) {
    // Ten 0xAA bytes already in the stream, with the position moved past them.
    TMemoryStream out(Bytes(10, 0xAA));
    ASSERT_TRUE(out.Seek(10));
    TProgressContext progress;
    WriteJpegImage(out, ColourBlocks(16, 16), TImageParams(), progress);
    EXPECT_EQ(Bytes(out.Data().begin(), out.Data().begin() + 10), Bytes(10, 0xAA));
    EXPECT_EQ(out.Data()[10], 0xFF);
    EXPECT_EQ(out.Data()[11], 0xD8);
    // The bytes from offset 10 on form a complete file by themselves.
    EXPECT_TRUE(test::DecodeJpeg(Bytes(out.Data().begin() + 10, out.Data().end())).Ok);
}

TEST(JpegWriterTest, EmptyBufferOrAbortAlreadySetWritesNothing) {
    TImageBuffer empty;
    TMemoryStream out;
    bool abort = false;
    TProgressContext progress;
    progress.AbortFlag = &abort;
    WriteJpegImage(out, empty, TImageParams(), progress);
    // An empty buffer is reported through the abort flag, not by an exception.
    EXPECT_TRUE(abort);
    EXPECT_TRUE(out.Data().empty());

    // The flag is still true from the call above, so this valid image is not written either.
    WriteJpegImage(out, ColourBlocks(16, 16), TImageParams(), progress); // flag still set
    EXPECT_TRUE(out.Data().empty());
}

TEST(JpegWriterTest, ProgressOncePerChangeFromTheFirstRowTo100) {
    std::vector<int> reports;
    TProgressContext progress;
    progress.Progress = [&](int p) { reports.push_back(p); };

    TMemoryStream one;
    // A single row reports only 100, so no 0 comes before it.
    WriteJpegImage(one, ColourBlocks(16, 1), TImageParams(), progress);
    EXPECT_EQ(reports, std::vector<int>{100});

    reports.clear();
    TMemoryStream tall;
    WriteJpegImage(tall, ColourBlocks(16, 250), TImageParams(), progress);
    ASSERT_FALSE(reports.empty());
    // After row 1 of 250, 1 x 100 / 250 = 0.4 truncates to 0.
    EXPECT_EQ(reports.front(), 0); // trunc(1 x 100 / 250)
    EXPECT_EQ(reports.back(), 100);
    for (std::size_t i = 1; i < reports.size(); ++i)
        EXPECT_LT(reports[i - 1], reports[i]);
    // Strictly increasing from 0 to 100 with 101 reports means every integer percentage appears
    // exactly once.
    EXPECT_EQ(reports.size(), 101u);
}

TEST(JpegWriterTest, AbortFromTheProgressFunctionLeavesNoEoiAndRaisesNothing) {
    bool abort = false;
    int calls = 0;
    TProgressContext progress;
    progress.AbortFlag = &abort;
    progress.Progress = [&](int) {
        // Setting the flag on the tenth report must stop the write quietly, with no exception.
        if (++calls == 10)
            abort = true;
    };
    TMemoryStream out;
    EXPECT_NO_THROW(WriteJpegImage(out, ColourBlocks(64, 400), TImageParams(), progress));
    EXPECT_TRUE(abort);
    // Exactly 10 shows that the writer stops calling back once the flag is set.
    EXPECT_EQ(calls, 10);
    EXPECT_FALSE(test::EndsWithEoi(out.Data()));
}

TEST(JpegWriterTest, FullDiskAtAnyPointSetsTheAbortFlagWithoutEoi) {
    TImageParams params;
    // Set explicitly, so the reference size and each truncated write use the same settings.
    params.JpegOptimalHuffman = false;
    std::mt19937 rng(9);
    // Large enough for several 64 KiB buffers.
    const TImageBuffer noisy = test::MakeRgb(700, 700, [&](int, int) {
        return TRGBTriple{static_cast<std::uint8_t>(rng()), static_cast<std::uint8_t>(rng()),
                          static_cast<std::uint8_t>(rng())};
    });
    const Bytes full = Encode(noisy, params);
    // The limits below then fall before, on and after the first 64 KiB boundary, and well inside
    // the file.
    ASSERT_GT(full.size(), 2 * 65536u);
    // The limits cover nothing at all, one byte, mid-header, each side of 65536, half the file,
    // and the last two bytes, where only EOI is missing.
    for (std::size_t limit :
         {std::size_t{0}, std::size_t{1}, std::size_t{600}, std::size_t{65535}, std::size_t{65536},
          std::size_t{65537}, full.size() / 2, full.size() - 2, full.size() - 1}) {
        TLimitedStream out(limit);
        bool abort = false;
        TProgressContext progress;
        progress.AbortFlag = &abort;
        EXPECT_NO_THROW(WriteJpegImage(out, noisy, params, progress)) << limit;
        EXPECT_TRUE(abort) << limit;
        // The stream never holds more than its limit, whatever the writer tried to write.
        EXPECT_LE(out.Data().size(), limit);
        EXPECT_FALSE(test::EndsWithEoi(out.Data())) << limit;
    }
    // A limit of exactly the full size succeeds, and its bytes match the unlimited encode.
    TLimitedStream roomy(full.size());
    bool abort = false;
    TProgressContext progress;
    progress.AbortFlag = &abort;
    WriteJpegImage(roomy, noisy, params, progress);
    EXPECT_FALSE(abort);
    EXPECT_EQ(roomy.Data(), full);
}

TEST(JpegWriterTest, StreamExceptionsPassThroughAfterCleanUp) {
    class TThrowingStream final : public TStream {
    public:
        // Every write throws, so the first flush of encoder output fails.
        std::size_t Write(const void*, std::size_t) override {
            throw std::runtime_error("device gone");
        }
        std::size_t Read(void*, std::size_t) override { return 0; }
        std::int64_t Position() const override { return 0; }
        bool Seek(std::int64_t) override { return true; }
        std::int64_t Size() const override { return 0; }
    };
    TThrowingStream out;
    bool abort = false;
    TProgressContext progress;
    progress.AbortFlag = &abort;
    // The stream's own exception type reaches the caller unchanged, and the abort flag is still
    // set before it leaves.
    EXPECT_THROW(WriteJpegImage(out, ColourBlocks(16, 16), TImageParams(), progress),
                 std::runtime_error);
    EXPECT_TRUE(abort);
}

} // namespace
} // namespace pagora
