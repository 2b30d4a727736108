/*
 * Tests for TImageParams, the record of per-file and per-format settings. They check the defaults
 * of a new record, ResetToDefaults, ResetMetadata, the linked image-index fields, the ColorMap
 * count and how the record picks up the process-wide LZW encoder callbacks. They also check
 * TIccProfile validity and the colour quantizer defaults. Defaults are compared as text through
 * one table, so fields of different types share a single loop.
 */
#include <algorithm>
#include <cstdint>
#include <functional>
#include <sstream>
#include <string>
#include <type_traits>
#include <vector>

#include <gtest/gtest.h>

#include "TestImages.h"
#include "imaging/ColorQuantizer.h"
#include "imaging/ImageParams.h"
#include "imaging/Stream.h"

using namespace pagora;

namespace {

// One default of the record, read as text so that every type fits one table.
struct TDefaultCase {
    const char* Field;
    // Reads one field from the record and renders it with Text, so the comparison is always string
    // against string.
    std::function<std::string(const TImageParams&)> Read;
    const char* Expected;
};

template <typename T> std::string Text(const T& v) {
    std::ostringstream os;
    // bool prints as true or false, and one-byte integers print as numbers instead of characters.
    // Otherwise a zero uint8_t would print as a NUL character.
    if constexpr (std::is_same_v<T, bool>)
        os << (v ? "true" : "false");
    else if constexpr (sizeof(T) == 1 && std::is_integral_v<T>)
        os << static_cast<int>(v);
    else
        os << v;
    return os.str();
}

// Expands to the first two initialisers of a TDefaultCase: the field name as a string and a lambda
// that reads that field.
#define FIELD(name) #name, [](const TImageParams& p) { return Text(p.name); }
// Compares a container field by its element count, with ".size" appended to the name shown in
// failures.
#define COUNT(name) #name ".size", [](const TImageParams& p) { return Text(p.name.size()); }

// The table is built once on first use and shared by every test that checks defaults.
const std::vector<TDefaultCase>& DefaultCases() {
    static const std::vector<TDefaultCase> cases = {
        // common
        {FIELD(FileName), ""},
        {FIELD(FileType), "0"},
        {FIELD(BitsPerSample), "8"},
        {FIELD(SamplesPerPixel), "3"},
        {FIELD(DpiX), "96"},
        {FIELD(DpiY), "96"},
        {FIELD(DpiXReal), "96"},
        {FIELD(DpiYReal), "96"},
        {"ColorMapCount", [](const TImageParams& p) { return Text(p.ColorMapCount()); }, "0"},
        {"ImageIndex", [](const TImageParams& p) { return Text(p.ImageIndex()); }, "0"},
        {"ImageCount", [](const TImageParams& p) { return Text(p.ImageCount()); }, "0"},
        {FIELD(NativePixelFormat), "false"},
        // BMP
        {FIELD(BmpVersion), "1"},
        {FIELD(BmpCompression), "0"},
        {FIELD(BmpHandleTransparency), "false"},
        // JPEG
        {FIELD(JpegColorSpace), "2"},
        {FIELD(JpegQuality), "80"},
        {FIELD(JpegDctMethod), "0"},
        {FIELD(JpegChromaSubsampling), "1"},
        {FIELD(JpegOptimalHuffman), "false"},
        {FIELD(JpegSmoothing), "0"},
        {FIELD(JpegProgressive), "false"},
        {COUNT(JpegMarkers), "0"},
        // PNG
        {FIELD(PngInterlaced), "false"},
        {FIELD(PngBackground), "(b0 g0 r0)"},
        {FIELD(PngFilter), "0"},
        {FIELD(PngCompression), "5"},
        {COUNT(PngTextKeys), "0"},
        {COUNT(PngTextValues), "0"},
        // TIFF
        {FIELD(TiffCompression), "0"},
        {FIELD(TiffPhotometric), "2"},
        {FIELD(TiffImageIndex), "0"},
        {FIELD(TiffDocumentName), ""},
        {FIELD(TiffImageDescription), ""},
        {FIELD(TiffPageName), ""},
        {FIELD(TiffPageNumber), "-1"},
        {FIELD(TiffPageCount), "-1"},
        {FIELD(TiffXPos), "0"},
        {FIELD(TiffYPos), "0"},
        {FIELD(TiffFillOrder), "1"},
        {FIELD(TiffJpegQuality), "80"},
        {FIELD(TiffJpegColorSpace), "2"},
        {FIELD(TiffZipCompression), "1"},
        // GIF
        {FIELD(GifVersion), "GIF89a"},
        {FIELD(GifLeft), "0"},
        {FIELD(GifTop), "0"},
        {FIELD(GifDelay), "0"},
        {FIELD(GifTransparent), "false"},
        {FIELD(GifTransparentColor), "(b0 g0 r0)"},
        {FIELD(GifInterlaced), "false"},
        {FIELD(GifBackgroundColor), "(b0 g0 r0)"},
        {COUNT(GifComments), "0"},
        {FIELD(GifDisposal), "2"},
        // JPEG 2000
        {FIELD(Jp2ColorSpace), "1"},
        {FIELD(Jp2Rate), "1"},
        {FIELD(Jp2Progression), "0"},
        {FIELD(Jp2TileSize), "1536"},
        // PDF
        {FIELD(PdfPaperWidth), "595"},
        {FIELD(PdfPaperHeight), "842"},
        {FIELD(PdfCompression), "2"},
        {FIELD(PdfTitle), ""},
        {FIELD(PdfAuthor), ""},
        {FIELD(PdfSubject), ""},
        {FIELD(PdfKeywords), ""},
        {FIELD(PdfCreator), ""},
        {FIELD(PdfProducer), ""},
        // metadata
        {COUNT(IptcRecords), "0"},
        {COUNT(ExifData), "0"},
        {FIELD(XmpText), ""},
        {COUNT(IccProfile.Data), "0"},
        {COUNT(Annotations), "0"},
    };
    return cases;
}

// Each mismatch reports the field name, because the loop shares one expectation for the whole
// table.
void ExpectDefaults(const TImageParams& params) {
    for (const auto& c : DefaultCases())
        EXPECT_EQ(c.Read(params), c.Expected) << c.Field;
}

// Puts a value other than the default into many fields, metadata included.
void Scribble(TImageParams& p) {
    p.FileName = "/tmp/x.png";
    p.FileType = ftPNG;
    p.BitsPerSample = 1;
    p.SamplesPerPixel = 1;
    p.DpiX = p.DpiY = 300;
    p.DpiXReal = p.DpiYReal = 299.9;
    p.ColorMap.assign(4, TRGBTriple{1, 2, 3});
    // SetImageIndex and SetImageCount are used instead of direct fields because ImageIndex and
    // ImageCount are read through accessors.
    p.SetImageIndex(3);
    p.SetImageCount(7);
    p.NativePixelFormat = true;
    p.BmpVersion = 3;
    p.BmpHandleTransparency = true;
    p.JpegQuality = 20;
    p.JpegProgressive = true;
    p.PngBackground = TRGBTriple{255, 255, 255};
    p.PngTextKeys = {"k"};
    p.TiffCompression = 5;
    p.TiffPageNumber = 4;
    p.TiffDocumentName = "doc";
    p.GifVersion = "GIF87a";
    p.GifComments = {"c"};
    p.GifDisposal = 0;
    p.Jp2Rate = 0.25;
    p.Jp2TileSize = 64;
    p.PdfPaperWidth = 612;
    p.PdfTitle = "t";
    p.JpegMarkers.push_back(TJpegMarker{0xFE, {1, 2}});
    p.IptcRecords.push_back(TIptcRecord{2, 5, {'x'}});
    p.ExifData = {1, 2, 3};
    p.XmpText = "<x/>";
    p.IccProfile.Data = {9};
    p.IccProfile.Applied = true;
    p.Annotations = {4};
}

TEST(ImageParamsTest, NewRecordHoldsTheDefaults) {
    ExpectDefaults(TImageParams());
}

// Every field Scribble changed must return to the table's default, metadata included.
TEST(ImageParamsTest, ResetToDefaultsRestoresEveryField) {
    TImageParams params;
    Scribble(params);
    params.ResetToDefaults();
    ExpectDefaults(params);
    // IccProfile.Applied is not in the table, so it is checked separately.
    EXPECT_FALSE(params.IccProfile.Applied);
}

// ResetMetadata empties the JPEG markers, IPTC, EXIF, XMP, ICC profile and annotations, and keeps
// the general and per-format settings.
TEST(ImageParamsTest, ResetMetadataClearsOnlyTheMetadata) {
    TImageParams params;
    Scribble(params);
    params.ResetMetadata();
    EXPECT_TRUE(params.JpegMarkers.empty());
    EXPECT_TRUE(params.IptcRecords.empty());
    EXPECT_TRUE(params.ExifData.empty());
    EXPECT_TRUE(params.XmpText.empty());
    EXPECT_TRUE(params.IccProfile.IsEmpty());
    EXPECT_FALSE(params.IccProfile.Applied);
    EXPECT_TRUE(params.Annotations.empty());
    // Everything else keeps its value.
    EXPECT_EQ(params.FileName, "/tmp/x.png");
    EXPECT_EQ(params.DpiX, 300);
    EXPECT_EQ(params.ColorMapCount(), 4);
    EXPECT_EQ(params.JpegQuality, 20);
    EXPECT_EQ(params.TiffDocumentName, "doc");
    EXPECT_EQ(params.GifComments.size(), 1u);
    EXPECT_EQ(params.PngTextKeys.size(), 1u);
}

// SetImageIndex also writes TiffImageIndex, but a later direct write to TiffImageIndex does not
// change ImageIndex.
TEST(ImageParamsTest, ImageIndexSetsTheTiffIndexToo) {
    TImageParams params;
    params.SetImageIndex(4);
    EXPECT_EQ(params.ImageIndex(), 4);
    EXPECT_EQ(params.TiffImageIndex, 4);
    params.TiffImageIndex = 1; // the format field can still be set on its own
    EXPECT_EQ(params.ImageIndex(), 4);
    params.SetImageCount(9);
    EXPECT_EQ(params.ImageCount(), 9);
}

// ColorMapCount reports the size of ColorMap, and FreeColorMap brings it back to 0.
TEST(ImageParamsTest, ColorMapCountFollowsTheColorMap) {
    TImageParams params;
    params.ColorMap.resize(16);
    EXPECT_EQ(params.ColorMapCount(), 16);
    params.FreeColorMap();
    EXPECT_EQ(params.ColorMapCount(), 0);
}

// The encoder references start empty and copy the process-wide defaults when
// a record is made or reset; a record keeps its copy when the default changes.
TEST(ImageParamsTest, EncoderReferencesCopyTheProcessWideDefaults) {
    // These checks rely on no encoder being installed in the process beforehand, so a record made
    // now starts without one.
    ASSERT_FALSE(DefaultTiffLzwEncoder()) << "no encoder is installed in this test program";
    ASSERT_FALSE(DefaultGifLzwEncoder());
    TImageParams before;
    EXPECT_FALSE(before.TiffLzwEncoder);
    EXPECT_FALSE(before.GifLzwEncoder);

    int tiffCalls = 0, gifCalls = 0;
    // The lambdas capture local counters by reference, so they must be removed before the test
    // returns.
    DefaultTiffLzwEncoder() = [&](const std::uint8_t*, std::size_t, TStream&,
                                  std::unique_ptr<TTiffLzwState>&) { ++tiffCalls; };
    DefaultGifLzwEncoder() = [&](TStream&, std::int32_t, std::int32_t, std::int32_t,
                                 const std::uint8_t*, bool) { ++gifCalls; };

    TImageParams after;
    // `before` was made before the defaults were set, so only ResetToDefaults can give it the new
    // encoders. `after` gets them at construction.
    before.ResetToDefaults();
    TMemoryStream stream;
    std::unique_ptr<TTiffLzwState> state;
    for (TImageParams* p : {&before, &after}) {
        ASSERT_TRUE(p->TiffLzwEncoder);
        ASSERT_TRUE(p->GifLzwEncoder);
        p->TiffLzwEncoder(nullptr, 0, stream, state);
        p->GifLzwEncoder(stream, 1, 1, 8, nullptr, false);
    }
    EXPECT_EQ(tiffCalls, 2);
    EXPECT_EQ(gifCalls, 2);

    // Clearing the process-wide defaults keeps later tests from finding encoders that refer to
    // this test's finished locals.
    DefaultTiffLzwEncoder() = nullptr;
    DefaultGifLzwEncoder() = nullptr;
    // The record holds its own std::function, so clearing the default leaves it set until the next
    // ResetToDefaults.
    EXPECT_TRUE(after.TiffLzwEncoder) << "the record holds its own copy";
    after.ResetToDefaults();
    EXPECT_FALSE(after.TiffLzwEncoder);
    EXPECT_FALSE(after.GifLzwEncoder);
}

// A profile is valid only with at least 132 bytes and the four bytes "acsp" at offset 36. One byte
// short, or a missing signature, makes it invalid.
TEST(ImageParamsTest, IccProfileValidity) {
    struct TCase {
        const char* Name;
        std::size_t Size;
        bool Signature;
        bool Valid;
    };
    const TCase cases[] = {
        {"empty", 0, false, false},
        {"header without tag count", 131, true, false},
        {"header and tag count", 132, true, true},
        {"no acsp signature", 200, false, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.Name);
        TIccProfile profile;
        profile.Data.assign(c.Size, 0);
        if (c.Signature)
            std::copy_n("acsp", 4, profile.Data.begin() + 36);
        EXPECT_EQ(profile.IsValid(), c.Valid);
    }
}

// Both quantizer settings start at -1 in a fresh process.
TEST(ColorQuantizerSettingsTest, ProcessWideDefaults) {
    EXPECT_EQ(QuantizerSelection(), -1);
    EXPECT_EQ(NeuralQuality(), -1);
}

} // namespace
