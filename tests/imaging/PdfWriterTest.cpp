// The PDF writer: exact bytes of the default page, strings, names, numbers,
// run-length coding, every image encoding checked with qpdf and rendered back
// through the PDF engine (MuPDF), failures, full disks and SavePDF.

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <random>
#include <string>
#include <vector>

#include <unistd.h>

#include <gtest/gtest.h>

#include "PdfTestSupport.h"
#include "TestImages.h"
#include "imaging/ImageError.h"
#include "imaging/ImageIO.h"
#include "imaging/Stream.h"
#include "imaging/pdf_objects.h"
#include "imaging/pdf_writer.h"
#include "pdfengine/fpdf.h"

namespace fs = std::filesystem;
using namespace pagora;
using pagora::test::Bit1;
using pagora::test::CreationDigits;
using pagora::test::ExpectConsistentXref;
using pagora::test::ExpectQpdfAccepts;
using pagora::test::TEnginePdf;
using pagora::test::WriteTextFile;
using TempDir = pagora::test::TPdfTempDir;
using pagora::test::MakeRgb;
using pagora::test::Pixel24;

namespace {

using Bytes = std::vector<std::uint8_t>;

// Copies the writer's bytes into a string, so tests can compare and search them as text, embedded
// zero bytes included.
std::string Text(const Bytes& bytes) {
    return std::string(bytes.begin(), bytes.end());
}

// Local time as 14 fixed-width digits, year first, the same shape as CreationDigits returns.
// Because the width is fixed and the most significant field comes first, comparing two such
// strings orders them by time.
std::string LocalNow() {
    const std::time_t now = std::time(nullptr);
    std::tm local{};
    localtime_r(&now, &local);
    char text[32];
    std::strftime(text, sizeof text, "%Y%m%d%H%M%S", &local);
    return text;
}

// Test images.
TImageBuffer NoiseRgb(int width, int height, unsigned seed) {
    // A fixed seed, so a given seed yields the same noise on every run, which keeps encoding and
    // disk-full cases repeatable.
    std::mt19937 random(seed);
    return MakeRgb(width, height, [&](int x, int y) {
        // Flat stretches between the noise, so that runs and repeats occur.
        if ((x / 5 + y / 3) % 3 == 0)
            return TRGBTriple{10, 200, 90};
        // For example, (15, 0) gives 3 % 3 == 0 and is flat, while (7, 4) gives 1 + 1 = 2 and gets
        // noise.
        return TRGBTriple{static_cast<std::uint8_t>(random()), static_cast<std::uint8_t>(random()),
                          static_cast<std::uint8_t>(random())};
    });
}

// Smooth ramps, used for the JPEG cases where noise would exceed the error bound. The first field
// grows with x and the second with y, both staying below 255 since x < width. For example, width
// 45 and x 44 give 249. The third field stays between 28 and 228 because |x - y| < width + height.
TImageBuffer GradientRgb(int width, int height) {
    return MakeRgb(width, height, [&](int x, int y) {
        return TRGBTriple{static_cast<std::uint8_t>(255 * x / width),
                          static_cast<std::uint8_t>(255 * y / height),
                          static_cast<std::uint8_t>(128 + 100 * (x - y) / (width + height))};
    });
}

// A 1-bit image whose rows cycle through seven kinds: all white, all black, a repeating 0xF0 byte,
// then four random rows. Each encoder thus meets long runs, short runs and noise.
TImageBuffer NoiseBilevel(int width, int height, unsigned seed) {
    std::mt19937 random(seed);
    TImageBuffer buffer;
    EXPECT_TRUE(buffer.Allocate(width, height, pf1g));
    for (int y = 0; y < height; ++y) {
        std::uint8_t* row = buffer.ScanLine(y);
        // RowLen counts bytes, not pixels. A 45-pixel row takes 6 bytes, which is where 6 * 29
        // comes from in the raw-length check below.
        for (std::size_t i = 0; i < buffer.RowLen(); ++i) {
            if (y % 7 == 0)
                row[i] = 0xFF; // white rows
            else if (y % 7 == 1)
                row[i] = 0x00; // black rows
            else if (y % 7 == 2)
                row[i] = 0xF0; // short runs
            else
                row[i] = static_cast<std::uint8_t>(random());
        }
    }
    return buffer;
}

// The only page of the file, rendered by the PDF engine at `width` x
// `height` pixels, as BGR.
Bytes Render(const fs::path& file, int width, int height) {
    // TEnginePdf reports its own load failure. An empty vector tells callers the file did not
    // open.
    const TEnginePdf pdf(file);
    if (!pdf.Opened())
        return {};
    EXPECT_EQ(pdf.PageCount(), 1);
    return pdf.Render(0, width, height);
}

// In the 1-bit format a set bit is read as white (255) and a clear bit as black, matching the
// /BlackIs1 true the writer puts in its fax parameters.
TRGBTriple Expected(const TImageBuffer& buffer, int x, int y) {
    if (buffer.PixelFormat() == pf1g) {
        const std::uint8_t v = Bit1(buffer, x, y) ? 255 : 0;
        return TRGBTriple{v, v, v};
    }
    return Pixel24(buffer, x, y);
}

// Largest difference of any sample between the render and the buffer.
int MaxDifference(const Bytes& render, const TImageBuffer& buffer) {
    // The render is read as width * 3 bytes per row with blue first, so it must be exactly the
    // buffer's size. For example, a render of (100, 150, 200) against blue 98, green 150, red 205
    // gives max(2, 0, 5) = 5.
    int worst = 0;
    for (int y = 0; y < buffer.Height(); ++y) {
        for (int x = 0; x < buffer.Width(); ++x) {
            const std::uint8_t* p =
                render.data() +
                3 * (static_cast<std::size_t>(y) * static_cast<std::size_t>(buffer.Width()) +
                     static_cast<std::size_t>(x));
            const TRGBTriple want = Expected(buffer, x, y);
            worst = std::max({worst, std::abs(p[0] - want.Blue), std::abs(p[1] - want.Green),
                              std::abs(p[2] - want.Red)});
        }
    }
    return worst;
}

// params is taken by reference because the writer writes back into it: BitsPerSample,
// SamplesPerPixel and a rewritten PdfCompression. The abort flag starts false and is reported
// after the write.
std::string WritePdf(const TImageBuffer& buffer, TImageParams& params, bool* abortOut = nullptr) {
    TMemoryStream stream;
    bool abort = false;
    TProgressContext progress;
    progress.AbortFlag = &abort;
    WritePdfImage(stream, buffer, params, progress);
    if (abortOut != nullptr)
        *abortOut = abort;
    return Text(stream.Data());
}

// ------------------------------------------------------------ exact bytes

TEST(PdfWriterTest, DefaultColourPageIsWrittenExactly) {
    // 3 x 2 pixels, blue-green-red in the buffer, top row first.
    const TImageBuffer buffer = MakeRgb(3, 2, [](int x, int y) {
        // Every sample differs, so any swap of channels or rows changes the stream bytes. Pixel
        // (2, 1), for instance, is blue 12, green 21, red 51 and must appear as 51, 21, 12.
        return TRGBTriple{static_cast<std::uint8_t>(10 + x), static_cast<std::uint8_t>(20 + y),
                          static_cast<std::uint8_t>(30 + 10 * x + y)};
    });
    TImageParams params;
    // The creation date cannot be predicted, so it is bracketed by the clock before and after the
    // write.
    const std::string before = LocalNow();
    const std::string pdf = WritePdf(buffer, params);
    const std::string after = LocalNow();

    // CreationDigits returns an empty string when the date entry is absent, so the size check also
    // catches a missing date.
    const std::string date = CreationDigits(pdf);
    ASSERT_EQ(date.size(), 14u);
    EXPECT_GE(date, before);
    EXPECT_LE(date, after);

    // The stream holds red, green, blue per pixel. That is 3 * 2 * 3 = 18 bytes, matching /Length
    // 18.
    std::string pixels; // red, green, blue; top row first
    for (int y = 0; y < 2; ++y)
        for (int x = 0; x < 3; ++x)
            pixels += {static_cast<char>(30 + 10 * x + y), static_cast<char>(20 + y),
                       static_cast<char>(10 + x)};
    // Bodies in object-number order 1 to 7: catalogue, resources, image, content, page, page tree,
    // info. The content's /Length 30 counts "q\n", the 19-byte cm line, "/lm1 Do\n" and "Q". The
    // newline before endstream is not counted, just as with the image's 18 bytes.
    const std::string objects[] = {
        "<< /Type /Catalog\n/Pages 6 0 R\n>>",
        "<< /ProcSet [/PDF /ImageB ]\n/XObject << /lm1 3 0 R\n>>\n>>",
        "<< /Type /XObject\n/Subtype /Image\n/Length 18\n/ColorSpace /DeviceRGB\n"
        "/BitsPerComponent 8\n/Width 3\n/Height 2\n>>\nstream\n" +
            pixels + "\nendstream",
        "<< /Length 30\n>>\nstream\nq\n595 0 0 842 0 0 cm\n/lm1 Do\nQ\nendstream",
        "<< /Type /Page\n/Resources 2 0 R\n/MediaBox [0 0 595 842 ]\n/Contents 4 0 R\n"
        "/Parent 6 0 R\n>>",
        "<< /Type /Pages\n/Kids [5 0 R ]\n/Count 1\n>>",
        "<< /CreationDate (D:" + date + ")\n>>",
    };
    // The header line is followed by a comment line of four bytes above 127. That comment is part
    // of the 15 bytes before object 1.
    std::string expected = "%PDF-1.4\n%\xC8\xD2\xF0\xFE\n";
    // Eight entries: the free entry for object 0 with generation 65535, then one for each of the
    // seven objects.
    std::string xref = "xref\n0 8\n0000000000 65535 f \n";
    int number = 1;
    for (const std::string& body : objects) {
        char entry[21];
        // Each offset is taken before the object is appended, so it points at "N 0 obj". %010zu
        // pads to ten digits, making every entry exactly 20 bytes. The buffer has 21 bytes for the
        // terminating NUL. Object 1 lands at offset 15.
        std::snprintf(entry, sizeof entry, "%010zu 00000 n \n", expected.size());
        xref += entry;
        expected += std::to_string(number++) + " 0 obj\n" + body + "\nendobj\n";
    }
    // startxref must give the byte offset of the "xref" keyword itself, counted from the header.
    const std::size_t xrefAt = expected.size();
    expected += xref + "trailer\n<< /Size 8\n/Root 1 0 R\n/Info 7 0 R\n>>\nstartxref\n" +
                std::to_string(xrefAt) + "\n%%EOF\n";
    EXPECT_EQ(pdf, expected);
    // The writer records what it actually stored: 8-bit samples, three per pixel.
    EXPECT_EQ(params.BitsPerSample, 8);
    EXPECT_EQ(params.SamplesPerPixel, 3);
}

// Text that is not plain ASCII becomes a hex string with FEFF, a fixed prefix, then UTF-16BE code
// units. U+1D11E becomes the pair D834 DD1E, and é becomes 00E9. ASCII text uses the literal form
// with backslash escapes. Entries come in a fixed order with CreationDate last, and empty fields
// are omitted.
TEST(PdfWriterTest, InformationEntriesInOrderWithTheirStringForms) {
    const TImageBuffer buffer = MakeRgb(1, 1, [](int, int) { return TRGBTriple{}; });
    TImageParams params;
    params.PdfTitle = "\xE6\xA0\x87\xE9\xA2\x98"; // 标题, U+6807 U+9898
    params.PdfAuthor = "A (draft) \\ of\tme";     // literal with escapes
    params.PdfKeywords = "\xF0\x9D\x84\x9E";      // U+1D11E, a surrogate pair
    params.PdfProducer = "caf\xC3\xA9";           // Latin text is not ASCII either
    // Subject and Creator empty: left out.
    const std::string pdf = WritePdf(buffer, params);
    const std::string expected = "<< /Title <FEFF001B4742001B68079898>\n"
                                 "/Author (A \\(draft\\) \\\\ of\\tme)\n"
                                 "/Keywords <FEFF001B4742001BD834DD1E>\n"
                                 "/Producer <FEFF001B4742001B00630061006600E9>\n"
                                 "/CreationDate (D:" +
                                 CreationDigits(pdf) + ")\n>>";
    // The info object is number 7 in a one-page file, so the whole dictionary must appear exactly
    // as the body of object 7.
    EXPECT_NE(pdf.find("7 0 obj\n" + expected + "\nendobj\n"), std::string::npos) << pdf;
}

TEST(PdfWriterTest, StringBodies) {
    struct Case {
        std::string text, body;
    };
    // Bytes that are not valid UTF-8 each become U+FFFD. The truncated and overlong pairs give two
    // each, and the three-byte surrogate gives three. Control bytes other than the six named
    // escapes are copied raw into the literal form.
    const Case cases[] = {
        {"", "()"},
        {"Plain (with) parentheses", "(Plain \\(with\\) parentheses)"},
        {"\b\t\n\f\r\\", "(\\b\\t\\n\\f\\r\\\\)"},
        {"\x01~", "(\x01~)"},                                       // other ASCII bytes as they are
        {"\xE4\xB8\xAD\xE6\x96\x87", "<FEFF001B4742001B4E2D6587>"}, // 中文
        {"a\xFF", "<FEFF001B4742001B0061FFFD>"},                    // not UTF-8
        {"\xE4\xB8", "<FEFF001B4742001BFFFDFFFD>"},                 // cut off
        {"\xC0\xAF", "<FEFF001B4742001BFFFDFFFD>"},                 // overlong
        {"\xED\xA0\x80", "<FEFF001B4742001BFFFDFFFDFFFD>"},         // surrogate
    };
    for (const Case& c : cases)
        EXPECT_EQ(PdfStringBody(c.text), c.body) << c.text;
}

TEST(PdfWriterTest, NameBodies) {
    // Bytes outside the plain set become # plus two uppercase hex digits. This covers space,
    // delimiters, '#' itself, DEL and each byte of a multibyte character separately.
    EXPECT_EQ(PdfNameBody("lm1"), "/lm1");
    EXPECT_EQ(PdfNameBody("A B"), "/A#20B");
    EXPECT_EQ(PdfNameBody("x#y(z)/[]<>{}%"), "/x#23y#28z#29#2F#5B#5D#3C#3E#7B#7D#25");
    EXPECT_EQ(PdfNameBody("\x7F\xC3\xA9"), "/#7F#C3#A9");
    TMemoryStream stream;
    TPdfNameObject("DeviceRGB").WriteTo(stream);
    EXPECT_EQ(Text(stream.Data()), "/DeviceRGB");
}

TEST(PdfWriterTest, Numbers) {
    // Integral values drop the decimal point, even above the int range. Negative zero and NaN
    // print as 0, small values are positional rather than exponent form, and 1/3 keeps 15 digits.
    const std::pair<double, const char*> cases[] = {
        {595, "595"},
        {-1, "-1"},
        {0, "0"},
        {-0.0, "0"},
        {0.5, "0.5"},
        {-2.25, "-2.25"},
        {1.0 / 3, "0.333333333333333"},
        {1e-7, "0.0000001"},
        {123456.789, "123456.789"},
        {2147483648.0, "2147483648"},
        {std::nan(""), "0"},
    };
    for (const auto& [value, text] : cases)
        EXPECT_EQ(FormatPdfNumber(value), text) << value;
}

TEST(PdfWriterTest, ObjectBodies) {
    TMemoryStream stream;
    // Entries print in insertion order, one per line. Insert(0, …) puts First ahead of B, and
    // adding B again replaces its value without moving it. Array elements are each followed by a
    // space, hence "(s) ]".
    TPdfDictionaryObject dict;
    dict.Add("B", PdfBoolean(false));
    auto array = std::make_unique<TPdfArrayObject>();
    array->Add(PdfNumber(1));
    array->Add(std::make_unique<TPdfRefObject>(12, 3));
    array->Add(std::make_unique<TPdfStringObject>("s"));
    dict.Add("A", std::move(array));
    dict.Insert(0, "First", PdfBoolean(true));
    dict.Add("B", PdfBoolean(true)); // same key: keeps its place
    dict.WriteTo(stream);
    EXPECT_EQ(Text(stream.Data()), "<< /First true\n/B true\n/A [1 12 3 R (s) ]\n>>");
}

// ------------------------------------------------------------ run-length

TEST(PdfWriterTest, RunLengthCoding) {
    struct Case {
        Bytes in, out;
    };
    // Each length byte is read as in the PDF RunLengthDecode filter: 0 to 127 copies the next n+1
    // bytes, 129 to 255 repeats the next byte 257-n times, and 128 ends the data. "ABCCC" becomes
    // a literal of three (A B C) then a run of two Cs. Empty input is just the end marker.
    std::vector<Case> cases = {
        {{0x41, 0x42, 0x43, 0x43, 0x43}, {0x02, 0x41, 0x42, 0x43, 0xFF, 0x43, 0x80}},
        {{}, {0x80}},
        {{0x07}, {0x00, 0x07, 0x80}},
        {{0x41, 0x41, 0x42}, {0xFF, 0x41, 0x00, 0x42, 0x80}},
    };
    // 128 equal bytes are one run, the 129th starts a literal.
    Bytes same(129, 0x55);
    // 0x81 means 257 - 129 = 128 copies, the longest run one length byte can express.
    cases.push_back({Bytes(same.begin(), same.begin() + 128), {0x81, 0x55, 0x80}});
    cases.push_back({same, {0x81, 0x55, 0x00, 0x55, 0x80}});
    // 130 alternating bytes: a literal of 128, then one of 2.
    Bytes alternating(130);
    for (std::size_t i = 0; i < alternating.size(); ++i)
        alternating[i] = static_cast<std::uint8_t>(i % 2);
    Bytes literal = {0x7F};
    literal.insert(literal.end(), alternating.begin(), alternating.begin() + 128);
    literal.insert(literal.end(), {0x01, 0x00, 0x01, 0x80});
    // 0x7F introduces a literal of 128, the maximum. The remaining 0, 1 take 0x01, a literal of
    // two.
    cases.push_back({alternating, literal});
    for (const Case& c : cases)
        EXPECT_EQ(PdfRunLengthEncode(c.in.data(), c.in.size()), c.out) << c.in.size();
}

// ------------------------------------------------------------ encodings

struct EncodingCase {
    // A label that SCOPED_TRACE prints for the case under test.
    const char* name;
    bool bilevel;
    std::uint8_t compression;
    const char* filter; // expected in the image dictionary ("" for none)
    int maxDifference;  // 0: exact
    // Copied into params.JpegColorSpace. The JPEG cases with 0 and 3 still expect /DeviceRGB in
    // the dictionary.
    std::uint8_t jpegColorSpace = 2;
};

// For colour, codes 1 to 3 and above 5 store the samples unfiltered. For bilevel, code 4 gives the
// same two-dimensional fax parameters (/K 1) as code 3. Code 2 is the /K -1 form with Columns and
// Rows equal to the 45 x 29 image. Some filter texts are only prefixes of the dictionary.
const EncodingCase kEncodingCases[] = {
    {"rgb none", false, 0, "", 0},
    {"rgb 1 stored plain", false, 1, "", 0},
    {"rgb 2 stored plain", false, 2, "", 0},
    {"rgb 3 stored plain", false, 3, "", 0},
    {"rgb jpeg", false, 4, "/Filter /DCTDecode\n/ColorSpace /DeviceRGB\n", 16},
    {"rgb jpeg rgb components", false, 4, "/Filter /DCTDecode\n/ColorSpace /DeviceRGB\n", 16, 0},
    {"rgb jpeg cmyk asked", false, 4, "/Filter /DCTDecode\n/ColorSpace /DeviceRGB\n", 16, 3},
    {"rgb lzw", false, 5, "/Filter /LZWDecode\n/ColorSpace /DeviceRGB\n", 0},
    {"rgb above 5 stored plain", false, 9, "", 0},
    {"bilevel none", true, 0, "", 0},
    {"bilevel run-length", true, 1, "/Filter [/RunLengthDecode ]\n", 0},
    {"bilevel g4", true, 2,
     "/Filter /CCITTFaxDecode\n/DecodeParms << /K -1\n/BlackIs1 true\n/Columns 45\n/Rows 29\n"
     "/EndOfLine false\n/Uncompressed true\n/EncodedByteAlign false\n/EndOfBlock false\n>>\n",
     0},
    {"bilevel g3 2-d", true, 3, "/DecodeParms << /K 1\n/BlackIs1 true\n", 0},
    {"bilevel jpeg is g3 2-d", true, 4, "/DecodeParms << /K 1\n/BlackIs1 true\n", 0},
    {"bilevel lzw", true, 5, "/Filter /LZWDecode\n/ColorSpace /DeviceGray\n", 0},
    {"bilevel above 5 stored plain", true, 6, "", 0},
};

// Every encoding on a noisy image of odd size: qpdf accepts the file and the
// engine draws the page at the image's own size back into the same pixels
// (JPEG within a bound).
TEST(PdfWriterTest, EveryEncodingPassesQpdfAndRendersBack) {
    TempDir dir;
    for (const EncodingCase& c : kEncodingCases) {
        SCOPED_TRACE(c.name);
        // JPEG cases use the gradient so the lossy error stays within 16. Every other case must
        // match exactly on noise.
        const TImageBuffer buffer = c.bilevel            ? NoiseBilevel(45, 29, 7)
                                    : c.compression == 4 ? GradientRgb(45, 29)
                                                         : NoiseRgb(45, 29, 7);
        TImageParams params;
        params.PdfCompression = c.compression;
        params.JpegColorSpace = c.jpegColorSpace;
        // Starts true so the check below shows WritePdf overwrote it with the writer's final
        // value.
        bool abort = true;
        const std::string pdf = WritePdf(buffer, params, &abort);
        EXPECT_FALSE(abort);
        // The image is always object 3, so its dictionary is cut from there up to the "stream"
        // keyword.
        const std::size_t image = pdf.find("3 0 obj\n<< /Type /XObject\n/Subtype /Image\n/Length ");
        ASSERT_NE(image, std::string::npos);
        const std::size_t dictEnd = pdf.find(">>\nstream\n", image);
        const std::string dict = pdf.substr(image, dictEnd - image);
        if (*c.filter == '\0')
            EXPECT_EQ(dict.find("/Filter"), std::string::npos) << dict;
        else
            EXPECT_NE(dict.find(c.filter), std::string::npos) << dict;
        EXPECT_NE(dict.find(c.bilevel ? "/BitsPerComponent 1\n" : "/BitsPerComponent 8\n"),
                  std::string::npos);
        EXPECT_NE(dict.find("/Width 45\n/Height 29\n"), std::string::npos);
        if (*c.filter == '\0') {
            // Unfiltered length: bilevel 6 bytes * 29 rows = 174, colour 3 * 45 * 29 = 3915.
            const std::size_t raw = c.bilevel ? 6 * 29 : 3 * 45 * 29;
            EXPECT_NE(dict.find("/Length " + std::to_string(raw) + "\n"), std::string::npos);
        }
        // Seven objects plus the free entry give 8.
        EXPECT_EQ(ExpectConsistentXref(pdf), 8);

        const fs::path file = dir.Path() / "page.pdf";
        WriteTextFile(file, pdf);
        ExpectQpdfAccepts(file);
        // The page is 595 x 842 points; drawn at 45 x 29 pixels, each image
        // pixel covers one device pixel.
        const Bytes render = Render(file, 45, 29);
        ASSERT_FALSE(render.empty());
        EXPECT_LE(MaxDifference(render, buffer), c.maxDifference);
    }
}

// LZW over an image large enough to fill the code table many times.
TEST(PdfWriterTest, LargeLzwImageRendersBackExactly) {
    TempDir dir;
    // 301 x 203 noisy pixels. The paper is set to the same number of points, so rendering at that
    // pixel size maps one image pixel to one device pixel.
    const TImageBuffer buffer = NoiseRgb(301, 203, 11);
    TImageParams params;
    params.PdfCompression = 5;
    params.PdfPaperWidth = 301;
    params.PdfPaperHeight = 203;
    const fs::path file = dir.Path() / "lzw.pdf";
    WriteTextFile(file, WritePdf(buffer, params));
    ExpectQpdfAccepts(file);
    EXPECT_EQ(MaxDifference(Render(file, 301, 203), buffer), 0);
}

TEST(PdfWriterTest, JpegGreyStoresDeviceGray) {
    TempDir dir;
    // Grey levels 0 to 234 in steps of 6. With JpegColorSpace 1 the writer stores /DeviceGray, and
    // a bound of 4 is allowed.
    const TImageBuffer buffer = MakeRgb(40, 24, [](int x, int) {
        const auto v = static_cast<std::uint8_t>(6 * x);
        return TRGBTriple{v, v, v};
    });
    TImageParams params;
    params.PdfCompression = 4;
    params.JpegColorSpace = 1;
    const std::string pdf = WritePdf(buffer, params);
    EXPECT_NE(pdf.find("/Filter /DCTDecode\n/ColorSpace /DeviceGray\n"), std::string::npos);
    const fs::path file = dir.Path() / "grey.pdf";
    WriteTextFile(file, pdf);
    ExpectQpdfAccepts(file);
    EXPECT_LE(MaxDifference(Render(file, 40, 24), buffer), 4);
}

TEST(PdfWriterTest, BilevelParametersAndPaperSize) {
    const TImageBuffer buffer = NoiseBilevel(9, 3, 1);
    TImageParams params;
    params.PdfCompression = 4;
    params.PdfPaperWidth = 612;
    params.PdfPaperHeight = 792;
    const std::string pdf = WritePdf(buffer, params);
    // A bilevel image asked for JPEG is rewritten to 3 in params. The colour case below shows 4 is
    // kept when the image has colour.
    EXPECT_EQ(params.PdfCompression, 3);
    EXPECT_EQ(params.BitsPerSample, 1);
    EXPECT_EQ(params.SamplesPerPixel, 1);
    EXPECT_NE(pdf.find("/MediaBox [0 0 612 792 ]\n"), std::string::npos);
    // The content stream scales the image to the whole paper size, the same numbers as the
    // MediaBox.
    EXPECT_NE(pdf.find("stream\nq\n612 0 0 792 0 0 cm\n/lm1 Do\nQ\nendstream"), std::string::npos);

    // A colour image keeps JPEG.
    TImageParams colour;
    colour.PdfCompression = 4;
    WritePdf(GradientRgb(8, 8), colour);
    EXPECT_EQ(colour.PdfCompression, 4);
}

// Offsets count from where the PDF starts, so a PDF after other bytes of a
// stream is whole by itself.
TEST(PdfWriterTest, OffsetsCountFromTheStartOfThePdf) {
    TMemoryStream stream;
    // Five foreign bytes precede the PDF. The cross-reference check runs on the text after them,
    // so offsets must count from "%PDF", not from the stream start.
    stream.Write("junk!", 5);
    bool abort = false;
    TProgressContext progress;
    progress.AbortFlag = &abort;
    TImageParams params;
    WritePdfImage(stream, GradientRgb(4, 4), params, progress);
    const std::string pdf = Text(stream.Data()).substr(5);
    ASSERT_EQ(pdf.compare(0, 8, "%PDF-1.4"), 0);
    EXPECT_EQ(ExpectConsistentXref(pdf), 8);
}

// ------------------------------------------------------------ failures

TEST(PdfWriterTest, RefusedBeforeAnythingIsWritten) {
    TImageParams params;
    TProgressContext progress;
    TMemoryStream stream;
    TImageBuffer empty;
    // Empty and palette buffers are refused, as are paper sizes outside 3 to 14400 points in
    // either direction (0, negative, 2, 14401, 100000). The empty stream afterwards shows every
    // check runs before the first byte is written.
    EXPECT_THROW(WritePdfImage(stream, empty, params, progress), EImageError);
    TImageBuffer palette = GradientRgb(4, 4);
    palette.SetPixelFormat(pf8p);
    EXPECT_THROW(WritePdfImage(stream, palette, params, progress), EImageError);
    const TImageBuffer rgb = GradientRgb(4, 4);
    for (const auto& [w, h] :
         {std::pair{0, 842}, {595, -842}, {2, 842}, {14401, 842}, {595, 100000}}) {
        params.PdfPaperWidth = w;
        params.PdfPaperHeight = h;
        EXPECT_THROW(WritePdfImage(stream, rgb, params, progress), EImageError) << w << "x" << h;
    }
    EXPECT_TRUE(stream.Data().empty());
    // The bounds themselves are taken.
    params.PdfPaperWidth = 3;
    params.PdfPaperHeight = 14400;
    EXPECT_NO_THROW(WritePdfImage(stream, rgb, params, progress));
    EXPECT_NE(Text(stream.Data()).find("/MediaBox [0 0 3 14400 ]"), std::string::npos);
}

// A JPEG error while the page is made: the document is written with what was
// made (no page) and the error is passed on.
TEST(PdfWriterTest, ErrorWhileAddingThePageStillWritesTheDocument) {
    TempDir dir;
    TImageParams params;
    params.PdfCompression = 4;
    // The JPEG writer refuses this, so the page is never added. Pages becomes object 3 with no
    // kids, info becomes 4, and the table has 5 entries.
    params.JpegSmoothing = 101; // refused by the JPEG writer
    params.PdfTitle = "t";
    TMemoryStream stream;
    bool abort = false;
    TProgressContext progress;
    progress.AbortFlag = &abort;
    EXPECT_THROW(WritePdfImage(stream, GradientRgb(4, 4), params, progress), EImageError);
    const std::string pdf = Text(stream.Data());
    EXPECT_NE(pdf.find("3 0 obj\n<< /Type /Pages\n/Kids []\n/Count 0\n>>\nendobj\n"),
              std::string::npos)
        << pdf;
    EXPECT_NE(pdf.find("/Size 5\n/Root 1 0 R\n/Info 4 0 R\n"), std::string::npos);
    EXPECT_NE(pdf.find("4 0 obj\n<< /Title (t)\n/CreationDate"), std::string::npos);
    EXPECT_EQ(ExpectConsistentXref(pdf), 5);
    const fs::path file = dir.Path() / "nopage.pdf";
    WriteTextFile(file, pdf);
    ExpectQpdfAccepts(file);
}

// An abort asked through the progress function during the JPEG coding, or
// already set, stops the writer: nothing is written and the flag stays set.
TEST(PdfWriterTest, AbortWritesNothing) {
    TImageParams params;
    params.PdfCompression = 4;
    bool abort = false;
    TProgressContext progress;
    progress.AbortFlag = &abort;
    // The first progress report sets the abort flag. The writer then leaves the stream empty
    // instead of writing a partial file.
    progress.Progress = [&](int) { abort = true; };
    TMemoryStream stream;
    WritePdfImage(stream, GradientRgb(16, 64), params, progress);
    EXPECT_TRUE(abort);
    EXPECT_TRUE(stream.Data().empty());

    // Without a callback and with no encoding, an abort flag already set still stops the writer
    // before it writes anything.
    progress.Progress = nullptr;
    params.PdfCompression = 0;
    WritePdfImage(stream, GradientRgb(16, 64), params, progress);
    EXPECT_TRUE(stream.Data().empty());
}

// A disk that fills up after k bytes, for every k up to the whole file: the
// abort flag is set, the stream holds exactly what fitted, nothing breaks.
TEST(PdfWriterTest, FullDiskAtEveryByte) {
    for (const bool bilevel : {false, true}) {
        const TImageBuffer buffer = bilevel ? NoiseBilevel(20, 9, 3) : NoiseRgb(7, 5, 3);
        TImageParams params;
        params.PdfCompression = bilevel ? 2 : 5;
        // Size of the complete file without a limit. Each k from 0 to that size is then tried with
        // a stream that takes only k bytes. Bilevel uses G4 and colour uses LZW.
        const std::size_t whole = WritePdf(buffer, params).size();
        for (std::size_t k = 0; k <= whole; ++k) {
            TLimitedStream stream(k);
            bool abort = false;
            TProgressContext progress;
            progress.AbortFlag = &abort;
            WritePdfImage(stream, buffer, params, progress);
            // The abort is set exactly when the file did not fit. At k == whole the write succeeds
            // with nothing to spare.
            ASSERT_EQ(abort, k < whole) << k;
            ASSERT_EQ(stream.Data().size(), std::min(k, whole)) << k;
        }
    }
}

// ------------------------------------------------------------ SavePDF

class SavePdfTest : public ::testing::Test {
protected:
    // io_ keeps a pointer to buffer_, so tests that assign a new image to buffer_ change what
    // SavePDF saves. Progress percentages and finish calls are recorded for checking.
    void SetUp() override {
        buffer_ = GradientRgb(12, 10);
        io_.AttachBuffer(&buffer_);
        io_.OnProgress = [this](int percent) { progress_.push_back(percent); };
        io_.OnFinishWork = [this] { ++finished_; };
    }

    // Declared first, so it is destroyed last and its folder is removed only after the other
    // members are gone.
    TempDir dir_;
    TImageBuffer buffer_;
    TImageIO io_;
    std::vector<int> progress_;
    int finished_ = 0;
};

TEST_F(SavePdfTest, SavesConvertsAndRecords) {
    buffer_.SetPixelFormat(pf8p);
    // The comparison image is a separate copy converted to 24-bit. SavePDF is expected to convert
    // buffer_ itself in place.
    const TImageBuffer colours = [&] {
        TImageBuffer copy = buffer_;
        copy.SetPixelFormat(pf24RGB);
        return copy;
    }();
    const fs::path path = dir_.Path() / "page.pdf";
    // Prefilled with far more bytes than the PDF, so leftovers would remain if saving did not
    // replace the whole file.
    WriteTextFile(path, std::string(100000, 'x')); // replaced entirely
    io_.Params().PdfCompression = 0;
    io_.Params().PdfPaperWidth = 12;
    io_.Params().PdfPaperHeight = 10;
    io_.SavePDF(path.string());
    EXPECT_EQ(buffer_.PixelFormat(), pf24RGB);
    // On success SavePDF records the file name and type, reports 100 as its last progress value
    // and finishes exactly once.
    EXPECT_EQ(io_.Params().FileName, path.string());
    EXPECT_EQ(io_.Params().FileType, ftPDF);
    EXPECT_FALSE(io_.Aborting());
    ASSERT_FALSE(progress_.empty());
    EXPECT_EQ(progress_.back(), 100);
    EXPECT_EQ(finished_, 1);
    ExpectQpdfAccepts(path);
    EXPECT_EQ(MaxDifference(Render(path, 12, 10), colours), 0);
}

TEST_F(SavePdfTest, DefaultParametersOnABilevelPage) {
    buffer_ = NoiseBilevel(33, 17, 5);
    const fs::path path = dir_.Path() / "fax.pdf";
    // Default parameters on a 1-bit page give the /K -1 fax form, and the buffer stays 1-bit.
    io_.SavePDF(path.string());
    EXPECT_EQ(buffer_.PixelFormat(), pf1g);
    ExpectQpdfAccepts(path);
    std::ifstream in(path, std::ios::binary);
    const std::string pdf((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    EXPECT_NE(pdf.find("/DecodeParms << /K -1\n"), std::string::npos);
}

// The file cannot be made: the error names the full path, and neither the
// buffer nor the abort flag is touched.
TEST_F(SavePdfTest, MissingFolderLeavesBufferAndAbortFlag) {
    buffer_.SetPixelFormat(pf8p);
    const fs::path path = dir_.Path() / "no such folder" / "x.pdf";
    // Both abort states are tried. The create failure happens before any conversion, so the
    // palette format, the flag and FileType stay as they were, and the finish callback is not
    // called.
    for (const bool aborting : {false, true}) {
        io_.SetAborting(aborting);
        try {
            io_.SavePDF(path.string());
            FAIL() << "no error";
        } catch (const EImageError& e) {
            // The message quotes the full path, then the system text for a missing folder.
            EXPECT_EQ(std::string(e.what()),
                      "Cannot create file \"" + path.string() + "\". " + std::strerror(ENOENT));
        }
        EXPECT_EQ(io_.Aborting(), aborting);
        EXPECT_EQ(buffer_.PixelFormat(), pf8p);
        EXPECT_EQ(finished_, 0);
        EXPECT_EQ(io_.Params().FileType, ftUnknown);
    }
}

TEST_F(SavePdfTest, FullDeviceIsAnError) {
    if (!fs::exists("/dev/full"))
        GTEST_SKIP() << "no /dev/full on this system";
    // 300 x 300 unfiltered RGB is 270000 bytes, enough that the failure appears while data is
    // written rather than only at close.
    buffer_ = NoiseRgb(300, 300, 2); // more than the C library buffers
    io_.Params().PdfCompression = 0;
    try {
        io_.SavePDF("/dev/full");
        FAIL() << "no error";
    } catch (const EImageError& e) {
        EXPECT_EQ(std::string(e.what()),
                  "Cannot write file \"/dev/full\". " + std::string(std::strerror(ENOSPC)));
    }
    // The finish callback runs once even though saving ends with an error.
    EXPECT_EQ(finished_, 1);
}

} // namespace
