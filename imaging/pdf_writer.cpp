// The PDF writer: object model to file.

#include "imaging/pdf_writer.h"

#include <algorithm>
#include <charconv>
#include <ctime>
#include <exception>
#include <string>

#include "imaging/ImageError.h"
#include "imaging/Stream.h"
#include "imaging/StripEncoder.h"
#include "imaging/WriterOutput.h"
#include "imaging/jpeg_writer.h"
#include "imaging/tiff_lzw.h"

namespace pagora {

namespace {

// The 24-character buffer fits any std::int64_t in decimal (at most 19 digits and a sign), so
// to_chars always has room and r.ptr marks the end of the digits.
std::string Decimal(std::int64_t value) {
    char buffer[24];
    const auto r = std::to_chars(buffer, buffer + sizeof buffer, value);
    return std::string(buffer, r.ptr);
}

// The writer's checked output as the stream the object writers take, with
// the PDF's positions: they count from `origin`, the stream's position where
// the PDF starts. It neither reads nor seeks.
class TPdfOutput final : public TStream {
public:
    // origin is the underlying stream's position where the PDF begins, so Position and Size report
    // offsets within the PDF even when the stream already held bytes before it; the
    // cross-reference offsets are taken from these.
    TPdfOutput(TWriterOutput& out, std::int64_t origin) : out_(out), origin_(origin) {}

    std::size_t Write(const void* data, std::size_t count) override {
        // Every byte goes through the writer's checked output, which is how the object writers'
        // short writes get noticed.
        return out_.Checked().Write(data, count);
    }
    // Output only: reads yield nothing and seeks fail, so the object writers can only append.
    std::size_t Read(void*, std::size_t) override { return 0; }
    std::int64_t Position() const override { return out_.Stream().Position() - origin_; }
    bool Seek(std::int64_t) override { return false; }
    std::int64_t Size() const override { return out_.Stream().Size() - origin_; }

private:
    TWriterOutput& out_;
    std::int64_t origin_;
};

// Top row first; a pf1g row is ceil(W / 8) bytes as stored, a pf24RGB row
// 3 x W bytes turned into red, green, blue order.
void CopyRow(const TImageBuffer& buffer, int row, std::uint8_t* out) {
    const std::uint8_t* in = buffer.ScanLine(row);
    const auto width = static_cast<std::size_t>(buffer.Width());
    if (buffer.PixelFormat() == pf1g) {
        // A bilevel row is copied as packed bits: a width of 10 copies (10 + 7) / 8 = 2 bytes.
        std::copy(in, in + (width + 7) / 8, out);
        return;
    }
    for (std::size_t x = 0; x < width; ++x) {
        // Stored pixels are in blue, green, red order, so the first and third bytes swap: stored
        // bytes 10, 20, 30 come out as 30, 20, 10.
        out[3 * x] = in[3 * x + 2];
        out[3 * x + 1] = in[3 * x + 1];
        out[3 * x + 2] = in[3 * x];
    }
}

// Must agree with CopyRow's sizes: a width of 10 gives 2 bytes for pf1g and 30 for pf24RGB.
std::size_t PdfRowBytes(const TImageBuffer& buffer) {
    const auto width = static_cast<std::size_t>(buffer.Width());
    return buffer.PixelFormat() == pf1g ? (width + 7) / 8 : 3 * width;
}

std::vector<std::uint8_t> RawRows(const TImageBuffer& buffer) {
    const std::size_t rowBytes = PdfRowBytes(buffer);
    // Rows are packed back to back with no padding, top row first, rowBytes x Height bytes in all.
    std::vector<std::uint8_t> data(rowBytes * static_cast<std::size_t>(buffer.Height()));
    for (int y = 0; y < buffer.Height(); ++y)
        CopyRow(buffer, y, data.data() + rowBytes * static_cast<std::size_t>(y));
    return data;
}

// The rows coded as one strip, into memory.
std::vector<std::uint8_t> CodedRows(const TImageBuffer& buffer, const TStripCoding& coding,
                                    const TProgressContext& progress) {
    // The strip is encoded into a memory stream, so the whole coded image exists before it becomes
    // the stream object's Data.
    TMemoryStream memory;
    TWriterOutput out(memory, progress);
    const std::unique_ptr<TStripEncoder> encoder = MakeStripEncoder(coding, out);
    std::vector<std::uint8_t> row(PdfRowBytes(buffer));
    for (int y = 0; y < buffer.Height(); ++y) {
        CopyRow(buffer, y, row.data());
        encoder->Row(row.data(), row.size());
    }
    // Finish must follow the last row so the encoder flushes what it still holds; only then is the
    // memory's data complete and moved out.
    encoder->Finish();
    return std::move(memory.Data());
}

std::vector<std::uint8_t> CcittRows(const TImageBuffer& buffer, bool group4,
                                    const TProgressContext& progress) {
    TStripCoding coding;
    // Only the compression and the width are set here; the rest of the coding keeps its defaults.
    coding.Compression =
        group4 ? TStripCompression::CcittGroup4 : TStripCompression::CcittGroup3TwoD;
    coding.Width = buffer.Width();
    return CodedRows(buffer, coding, progress);
}

std::vector<std::uint8_t> LzwRows(const TImageBuffer& buffer, const TImageParams& params,
                                  const TProgressContext& progress) {
    TStripCoding coding;
    coding.Compression = TStripCompression::Lzw;
    // Neither the record's encoder nor a default: the built-in one.
    if (params.TiffLzwEncoder)
        coding.LzwEncoder = &params.TiffLzwEncoder;
    else if (DefaultTiffLzwEncoder())
        coding.LzwEncoder = &DefaultTiffLzwEncoder();
    return CodedRows(buffer, coding, progress);
}

std::string CreationDate() {
    // The date is local time, "D:" and fourteen digits from year to second, with no time-zone
    // part; the 32-byte buffer leaves room. localtime_r is the POSIX reentrant call.
    const std::time_t now = std::time(nullptr);
    std::tm local{};
    localtime_r(&now, &local);
    char text[32];
    std::strftime(text, sizeof text, "D:%Y%m%d%H%M%S", &local);
    return text;
}

void Write(TStream& stream, const std::string& text) {
    PdfWriteText(stream, text);
}

// ------------------------------------------------ pieces of every document
//
// The one-page writer (CreatePdfDocument, AddPdfImagePage,
// FinishPdfDocument) and the page-by-page writer (TPdfMultiPageWriter) build
// their objects and frames with these, so both write the same bytes.

std::unique_ptr<TPdfDictionaryObject> MakeCatalog() {
    // Only Type is set. FinishPdfDocument adds Pages later, and the page-by-page writer adds it
    // before writing the catalog.
    auto catalog = std::make_unique<TPdfDictionaryObject>();
    catalog->Add("Type", PdfName("Catalog"));
    return catalog;
}

// ProcSet [/PDF /ImageB ] and an XObject dictionary without entries.
std::unique_ptr<TPdfDictionaryObject> MakeResources() {
    auto resources = std::make_unique<TPdfDictionaryObject>();
    auto procSet = std::make_unique<TPdfArrayObject>();
    procSet->Add(PdfName("PDF"));
    procSet->Add(PdfName("ImageB"));
    resources->Add("ProcSet", std::move(procSet));
    // The XObject dictionary starts empty: AddPdfImagePage adds one entry per page, and the
    // page-by-page writer adds every entry before writing it.
    resources->Add("XObject", std::make_unique<TPdfDictionaryObject>());
    return resources;
}

TPdfDictionaryObject& XObjects(TPdfDictionaryObject& resources) {
    // Precondition: resources comes from MakeResources, so the XObject entry exists and is a
    // dictionary; the static_cast does not check this.
    return *static_cast<TPdfDictionaryObject*>(resources.Find("XObject"));
}

// The name of the document's image number `index` (from 1).
std::string XObjectName(std::int64_t index) {
    // Index 1 gives "lm1"; a page's content stream and the resources must use the same index.
    return "lm" + Decimal(index);
}

// Steps 1 to 3 of a page: the parameters follow the buffer, and the image
// XObject encoded by PdfCompression.
std::unique_ptr<TPdfStreamObject> MakeImage(const TImageBuffer& buffer, TImageParams& params,
                                            const TProgressContext& progress) {
    const bool bilevel = buffer.PixelFormat() == pf1g;
    const int width = buffer.Width();
    const int height = buffer.Height();

    // 1. The parameters follow the buffer.
    params.BitsPerSample = bilevel ? 1 : 8;
    params.SamplesPerPixel = bilevel ? 1 : 3;
    // params is changed in place, so the caller sees the new BitsPerSample and SamplesPerPixel,
    // and a bilevel JPEG request turned into CCITT Group 3 2-D.
    if (bilevel && params.PdfCompression == pcJpeg)
        params.PdfCompression = pcCcittGroup3TwoD;

    // 2. The image stream.
    auto image = std::make_unique<TPdfStreamObject>();
    TPdfDictionaryObject& dict = image->Dictionary();
    std::string colorSpace = bilevel ? "DeviceGray" : "DeviceRGB";
    // A bilevel image uses PdfCompression as set. An RGB image uses it only for values from pcJpeg
    // up; any lower value falls to the default case, uncompressed rows.
    switch (bilevel ? params.PdfCompression
                    : (params.PdfCompression >= pcJpeg ? params.PdfCompression
                                                       : std::uint8_t{pcNone})) {
    case pcRunLength: {
        const std::vector<std::uint8_t> rows = RawRows(buffer);
        // Run-length coding works on the packed rows from RawRows, so decoding gives the same
        // layout as the uncompressed case.
        image->Data = PdfRunLengthEncode(rows.data(), rows.size());
        auto filter = std::make_unique<TPdfArrayObject>();
        filter->Add(PdfName("RunLengthDecode"));
        dict.Add("Filter", std::move(filter));
        break;
    }
    case pcCcittGroup4:
    case pcCcittGroup3TwoD: {
        const bool group4 = params.PdfCompression == pcCcittGroup4;
        image->Data = CcittRows(buffer, group4, progress);
        dict.Add("Filter", PdfName("CCITTFaxDecode"));
        auto parms = std::make_unique<TPdfDictionaryObject>();
        // In CCITTFaxDecode, K -1 means pure two-dimensional Group 4 and K 1 means mixed one- and
        // two-dimensional Group 3. BlackIs1 true makes 1 bits black.
        parms->Add("K", PdfNumber(group4 ? -1 : 1));
        parms->Add("BlackIs1", PdfBoolean(true));
        parms->Add("Columns", PdfNumber(width));
        parms->Add("Rows", PdfNumber(height));
        parms->Add("EndOfLine", PdfBoolean(false));
        parms->Add("Uncompressed", PdfBoolean(true));
        parms->Add("EncodedByteAlign", PdfBoolean(false));
        parms->Add("EndOfBlock", PdfBoolean(false));
        dict.Add("DecodeParms", std::move(parms));
        break;
    }
    case pcJpeg: {
        // A CMYK or YCCK JPEG has four components, which DeviceRGB cannot
        // take: such images are stored as YCbCr JPEG instead.
        TImageParams jpegParams = params;
        if (jpegParams.JpegColorSpace == jcCmyk || jpegParams.JpegColorSpace == jcYCbCrK)
            jpegParams.JpegColorSpace = jcYCbCr;
        TMemoryStream out;
        WriteJpegImage(out, buffer, jpegParams, progress);
        image->Data = std::move(out.Data());
        dict.Add("Filter", PdfName("DCTDecode"));
        // A grey JPEG has one component, so the color space becomes DeviceGray even though the
        // buffer is pf24RGB.
        if (jpegParams.JpegColorSpace == jcGrey)
            colorSpace = "DeviceGray";
        break;
    }
    case pcLzw:
        image->Data = LzwRows(buffer, params, progress);
        dict.Add("Filter", PdfName("LZWDecode"));
        break;
    default:
        image->Data = RawRows(buffer);
        break;
    }
    // 3. Type and Subtype go before Length.
    dict.Insert(0, "Type", PdfName("XObject"));
    dict.Insert(1, "Subtype", PdfName("Image"));
    dict.Add("ColorSpace", PdfName(colorSpace));
    // JPEG output is still 8 bits a component; only bilevel buffers give 1.
    dict.Add("BitsPerComponent", PdfNumber(bilevel ? 1 : 8));
    // Width and Height are the image's pixels, not the page's points; the content stream scales
    // the image to the page.
    dict.Add("Width", PdfNumber(width));
    dict.Add("Height", PdfNumber(height));
    return image;
}

// Step 5: the content stream drawing the image `xobjectName` scaled to the
// whole page of `width` x `height` points.
std::unique_ptr<TPdfStreamObject> MakeContent(const std::string& xobjectName, std::int32_t width,
                                              std::int32_t height) {
    auto content = std::make_unique<TPdfStreamObject>();
    // The cm matrix scales the image's unit square to the page: 595 x 842 with "lm1" gives "q\n595
    // 0 0 842 0 0 cm\n/lm1 Do\nQ". q and Q keep the change inside this drawing.
    const std::string drawing = "q\n" + Decimal(width) + " 0 0 " + Decimal(height) + " 0 0 cm\n" +
                                PdfNameBody(xobjectName) + " Do\nQ";
    content->Data.assign(drawing.begin(), drawing.end());
    return content;
}

// Step 7: the page dictionary, without its Parent.
std::unique_ptr<TPdfDictionaryObject> MakePage(std::int32_t resources, std::int32_t width,
                                               std::int32_t height, std::int32_t contents) {
    auto page = std::make_unique<TPdfDictionaryObject>();
    page->Add("Type", PdfName("Page"));
    // Resources and Contents take object numbers rather than objects, so the page-by-page writer
    // can refer to objects it numbers by formula.
    page->Add("Resources", PdfRef(resources));
    auto mediaBox = std::make_unique<TPdfArrayObject>();
    mediaBox->Add(PdfNumber(0));
    mediaBox->Add(PdfNumber(0));
    mediaBox->Add(PdfNumber(width));
    mediaBox->Add(PdfNumber(height));
    page->Add("MediaBox", std::move(mediaBox));
    page->Add("Contents", PdfRef(contents));
    return page;
}

// The page tree over the pages numbered `pages`.
std::unique_ptr<TPdfDictionaryObject> MakePageTree(const std::vector<std::int32_t>& pages) {
    auto tree = std::make_unique<TPdfDictionaryObject>();
    tree->Add("Type", PdfName("Pages"));
    auto kids = std::make_unique<TPdfArrayObject>();
    for (const std::int32_t page : pages)
        kids->Add(PdfRef(page));
    tree->Add("Kids", std::move(kids));
    // Count is the number of entries in pages; an empty list gives Kids [] and Count 0.
    tree->Add("Count", PdfNumber(static_cast<double>(pages.size())));
    return tree;
}

// Title, Author, Subject, Keywords, Creator, Producer when not empty, then
// CreationDate.
std::unique_ptr<TPdfDictionaryObject> MakeInfo(const TImageParams& params) {
    auto info = std::make_unique<TPdfDictionaryObject>();
    const std::pair<const char*, const std::string*> fields[] = {
        {"Title", &params.PdfTitle},     {"Author", &params.PdfAuthor},
        {"Subject", &params.PdfSubject}, {"Keywords", &params.PdfKeywords},
        {"Creator", &params.PdfCreator}, {"Producer", &params.PdfProducer},
    };
    // Entries go in the order of fields, and empty strings are left out, so a record with every
    // field empty yields only CreationDate.
    for (const auto& [key, value] : fields)
        if (!value->empty())
            info->Add(key, std::make_unique<TPdfStringObject>(*value));
    // CreationDate is always present and is taken when the dictionary is made, not when it is
    // written.
    info->Add("CreationDate", std::make_unique<TPdfStringObject>(CreationDate()));
    return info;
}

// Header with a comment of bytes above 127, so that file transfers treat the
// file as binary.
void WriteHeader(TStream& out) {
    // The header is 15 bytes in all, so the first object starts at offset 15.
    Write(out, "%PDF-1.4\n%\xC8\xD2\xF0\xFE\n");
}

// "N 0 obj", the body, "endobj"; the object's Position becomes where it starts.
void WriteIndirect(TStream& out, TPdfObject& object) {
    // The position is taken before "N 0 obj", so the cross-reference entry points at the start of
    // the object, not at its body.
    const std::int64_t position = out.Position();
    Write(out, Decimal(object.ObjectNumber) + " 0 obj\n");
    object.WriteTo(out);
    Write(out, "\nendobj\n");
    // Assigned after WriteTo, which records the body's start in Position; if set earlier, WriteTo
    // would overwrite it with the body's offset.
    object.Position = position;
}

// The cross-reference table of the objects at `positions` (object n at
// positions[n - 1]) and the trailer. Every entry is 20 bytes.
void WriteXrefAndTrailer(TStream& out, const std::vector<std::int64_t>& positions,
                         std::int32_t root, std::int32_t info) {
    const std::int64_t xref = out.Position();
    // Size counts entry 0, the head of the free list, so n objects give Size n + 1.
    const std::size_t size = positions.size() + 1;
    std::string table = "xref\n0 " + Decimal(static_cast<std::int64_t>(size)) + "\n";
    // Entry 0 is free with generation 65535. Its 20 bytes, like each in-use entry's, are ten
    // digits, a space, five digits, a space, a letter and " \n".
    table += "0000000000 65535 f \n";
    for (const std::int64_t position : positions) {
        std::string offset = Decimal(position);
        // Offsets are left-padded with zeros to ten digits: offset 15 becomes "0000000015 00000 n
        // \n".
        table +=
            std::string(offset.size() < 10 ? 10 - offset.size() : 0, '0') + offset + " 00000 n \n";
    }
    Write(out, table);
    // startxref gives the offset of the "xref" line, counted from the PDF's start like every other
    // offset here.
    Write(out, "trailer\n<< /Size " + Decimal(static_cast<std::int64_t>(size)) + "\n/Root " +
                   Decimal(root) + " 0 R\n/Info " + Decimal(info) + " 0 R\n>>\nstartxref\n" +
                   Decimal(xref) + "\n%%EOF\n");
}

} // namespace

std::vector<std::uint8_t> PdfRunLengthEncode(const std::uint8_t* data, std::size_t length) {
    std::vector<std::uint8_t> out;
    // The reserve covers the worst case: one length byte per 128 literal bytes plus the end
    // marker.
    out.reserve(length + length / 128 + 2);
    std::size_t j = 0;
    while (j < length) {
        std::size_t run = 1;
        // A run is up to 128 copies of data[j]; any run of 2 or more is written as a repeat.
        while (j + run < length && run < 128 && data[j + run] == data[j])
            ++run;
        if (run >= 2) {
            // The length byte for a run of n is 257 - n: 5 copies of 7 give 252, 7.
            out.push_back(static_cast<std::uint8_t>(257 - run));
            out.push_back(data[j]);
            j += run;
            continue;
        }
        std::size_t literal = 1;
        // A literal grows while each byte differs from the one before it, up to 128 bytes. It
        // stops at the second of two equal bytes, which starts the next pass.
        while (j + literal < length && literal < 128 && data[j + literal] != data[j + literal - 1])
            ++literal;
        // A literal of n bytes is written as n - 1, then the bytes: {7, 7, 7, 1, 2} encodes as
        // 254, 7, 1, 1, 2, 128.
        out.push_back(static_cast<std::uint8_t>(literal - 1));
        out.insert(out.end(), data + j, data + j + literal);
        j += literal;
    }
    // 128 is the end-of-data marker; empty input gives only this byte.
    out.push_back(128);
    return out;
}

std::unique_ptr<TPdfDocument> CreatePdfDocument() {
    auto document = std::make_unique<TPdfDocument>();
    // The catalog is numbered before the resources, and AddPdfImagePage then numbers the image,
    // the content and the page in that order; the page-by-page writer's numbering formulas follow
    // this order.
    document->Catalog = document->Number(MakeCatalog());
    std::unique_ptr<TPdfDictionaryObject> resources = MakeResources();
    resources->Kept = true;
    document->Resources = document->Number(std::move(resources));
    return document;
}

void AddPdfImagePage(TPdfDocument& document, const TImageBuffer& buffer, TImageParams& params,
                     const TProgressContext& progress) {
    // 1 to 4. The image, numbered.
    TPdfStreamObject* imageObject = document.Number(MakeImage(buffer, params, progress));
    document.Images.push_back(imageObject);
    // The name uses the count after push_back, so the first image is "lm1", as with the
    // page-by-page writer's XObjectName(index + 1).
    const std::string xobjectName = XObjectName(static_cast<std::int64_t>(document.Images.size()));

    // 5. The content stream: the image scaled to the whole page.
    TPdfStreamObject* contentObject =
        document.Number(MakeContent(xobjectName, params.PdfPaperWidth, params.PdfPaperHeight));
    // The image is numbered before its PdfRef is made, and the content before MakePage, because
    // both read ObjectNumber at that moment.
    document.Contents.push_back(contentObject);

    // 6. The resources name the image.
    XObjects(*document.Resources).Add(xobjectName, PdfRef(*imageObject));

    // 7. The page.
    document.Pages.push_back(
        document.Number(MakePage(document.Resources->ObjectNumber, params.PdfPaperWidth,
                                 params.PdfPaperHeight, contentObject->ObjectNumber)));
}

void FinishPdfDocument(std::unique_ptr<TPdfDocument> document, TStream& stream,
                       const TImageParams& params, const TProgressContext& progress) {
    TPdfDocument& doc = *document;

    // 1. The page tree, numbered after the pages it holds.
    std::vector<std::int32_t> pages;
    for (const TPdfDictionaryObject* page : doc.Pages)
        pages.push_back(page->ObjectNumber);
    // The tree is numbered only now, after every page, so the page numbers in Kids are already
    // known. Each page then gets a Parent reference, which needs the tree's number.
    TPdfDictionaryObject* tree = doc.Number(MakePageTree(pages));
    for (TPdfDictionaryObject* page : doc.Pages)
        page->Add("Parent", PdfRef(*tree));
    doc.Catalog->Add("Pages", PdfRef(*tree));

    // 2. The information dictionary.
    const TPdfObject* infoObject = doc.Number(MakeInfo(params));

    // The origin is the stream's position before the header, so every offset in the table counts
    // from the PDF's first byte.
    TWriterOutput checked(stream, progress);
    TPdfOutput out(checked, stream.Position());

    // 3, 4. Header and objects.
    WriteHeader(out);
    std::vector<std::int64_t> positions;
    // positions[n - 1] must belong to object n, so doc.Objects has to hold the objects in their
    // numbering order.
    for (const auto& object : doc.Objects) {
        WriteIndirect(out, *object);
        positions.push_back(object->Position);
    }

    // 5, 6. Cross-reference table and trailer.
    WriteXrefAndTrailer(out, positions, doc.Catalog->ObjectNumber, infoObject->ObjectNumber);
    // 7. The document goes with `document`.
}

void WritePdfImage(TStream& stream, const TImageBuffer& buffer, TImageParams& params,
                   const TProgressContext& progress) {
    // These checks come before anything is built or written, so a rejected image leaves the stream
    // untouched.
    if (buffer.IsEmpty())
        throw EImageError("There is no image to write as PDF");
    if (buffer.PixelFormat() != pf24RGB && buffer.PixelFormat() != pf1g)
        throw EImageError(std::string("The PDF writer takes pf24RGB or pf1g images, not ") +
                          PixelFormatName(buffer.PixelFormat()));
    const auto validSide = [](std::int32_t side) {
        return side >= PdfMinPaperSide && side <= PdfMaxPaperSide;
    };
    if (!validSide(params.PdfPaperWidth) || !validSide(params.PdfPaperHeight))
        throw EImageError("PDF paper size " + Decimal(params.PdfPaperWidth) + " x " +
                          Decimal(params.PdfPaperHeight) + " points is outside " +
                          Decimal(PdfMinPaperSide) + ".." + Decimal(PdfMaxPaperSide));
    if (progress.Aborting())
        return;

    std::unique_ptr<TPdfDocument> document = CreatePdfDocument();
    std::exception_ptr error;
    // A failure while adding the page is held. The document is still finished and written, and the
    // exception is rethrown afterwards, so the stream ends with a complete PDF even then.
    try {
        AddPdfImagePage(*document, buffer, params, progress);
    } catch (...) {
        error = std::current_exception();
    }
    // An abort during the page, with no error, returns without writing anything.
    if (!error && progress.Aborting())
        return;
    FinishPdfDocument(std::move(document), stream, params, progress);
    if (error)
        std::rethrow_exception(error);
}

// ------------------------------------------------------------ many pages

namespace {

// The most the 10 digits of a cross-reference entry hold.
constexpr std::int64_t MaxXrefOffset = 9999999999;

// The first two numbers are fixed. Each page then takes three, and the page tree and the info
// dictionary follow the last page.
constexpr std::int32_t CatalogNumber = 1;
constexpr std::int32_t ResourcesNumber = 2;

// Objects of page `index` (from 0), numbered as the document model numbers them.
std::int32_t ImageNumber(std::int32_t index) {
    // Page 0 uses 3, 4 and 5, and page 1 uses 6, 7 and 8; with 2 pages the tree is 9 and the info
    // dictionary is 10.
    return 3 + 3 * index;
}
std::int32_t ContentNumber(std::int32_t index) {
    return 4 + 3 * index;
}
std::int32_t PageNumber(std::int32_t index) {
    return 5 + 3 * index;
}

// Takes 64-bit sides, so sizes computed from large images are compared before any narrowing.
bool ValidSide(std::int64_t side) {
    return side >= PdfMinPaperSide && side <= PdfMaxPaperSide;
}

// round(pixels x 72 / dpi), halves up, in whole numbers.
std::int64_t PointsAt(std::int64_t pixels, std::int64_t dpi) {
    // Adding dpi, half the divisor 2 x dpi, rounds halves up: 2550 pixels at 300 dpi give 367500 /
    // 600 = 612 points, and 5 pixels at 48 dpi (7.5) give 768 / 96 = 8.
    return (2 * pixels * 72 + dpi) / (2 * dpi);
}

struct TPageSize {
    std::int32_t Width = 0;
    std::int32_t Height = 0;
};

TPageSize PageSizeOf(const TImageBuffer& buffer, const TImageParams& params,
                     TPdfPageSizing sizing) {
    if (sizing == TPdfPageSizing::Paper) {
        if (!ValidSide(params.PdfPaperWidth) || !ValidSide(params.PdfPaperHeight))
            throw EImageError("PDF paper size " + Decimal(params.PdfPaperWidth) + " x " +
                              Decimal(params.PdfPaperHeight) + " points is outside " +
                              Decimal(PdfMinPaperSide) + ".." + Decimal(PdfMaxPaperSide));
        return {params.PdfPaperWidth, params.PdfPaperHeight};
    }
    // A resolution below 1 falls back to DefaultDpi.
    const std::int64_t dpiX = params.DpiX >= 1 ? params.DpiX : DefaultDpi;
    const std::int64_t dpiY = params.DpiY >= 1 ? params.DpiY : DefaultDpi;
    const std::int64_t width = PointsAt(buffer.Width(), dpiX);
    const std::int64_t height = PointsAt(buffer.Height(), dpiY);
    if (!ValidSide(width) || !ValidSide(height))
        throw EImageError("A PDF page of " + Decimal(buffer.Width()) + " x " +
                          Decimal(buffer.Height()) + " pixels at " + Decimal(dpiX) + " x " +
                          Decimal(dpiY) + " dpi would be " + Decimal(width) + " x " +
                          Decimal(height) + " points; PDF pages take " + Decimal(PdfMinPaperSide) +
                          ".." + Decimal(PdfMaxPaperSide) + " points a side");
    return {static_cast<std::int32_t>(width), static_cast<std::int32_t>(height)};
}

} // namespace

TPdfMultiPageWriter::TPdfMultiPageWriter(TStream& stream, std::int32_t pageCount,
                                         TPdfPageSizing sizing)
    : TMultiPageWriter("PDF", pageCount), stream_(stream), sizing_(sizing), pageCount_(pageCount) {
    if (pageCount > PdfMaxPages)
        throw EImageError("A PDF file takes at most " + Decimal(PdfMaxPages) + " pages, not " +
                          Decimal(pageCount));
}

void TPdfMultiPageWriter::WriteObject(TStream& out, TPdfObject& object, std::int32_t number) {
    // The check is on the object's start, the offset its entry records; an object starting past
    // ten digits could not be written in the table.
    if (out.Position() > MaxXrefOffset)
        throw EImageError("The PDF file would pass " + Decimal(MaxXrefOffset) +
                          " bytes, the most its cross-reference table can address");
    // Objects go out in number order (1, 2, then page by page), so the
    // table grows at its end.
    object.ObjectNumber = number;
    // ObjectNumber is set first because WriteIndirect writes it in the "N 0 obj" frame.
    WriteIndirect(out, object);
    // An entry's place in positions_ is its number minus 1, so number has to be one more than the
    // count of objects written so far.
    positions_.push_back(object.Position);
}

void TPdfMultiPageWriter::WritePage(const TImageBuffer& buffer, TImageParams& params,
                                    const TProgressContext& progress, std::int32_t index) {
    // Checked before anything of the page is made or written.
    if (buffer.IsEmpty())
        throw EImageError("There is no image to write as PDF");
    if (buffer.PixelFormat() != pf24RGB && buffer.PixelFormat() != pf1g)
        throw EImageError(std::string("The PDF writer takes pf24RGB or pf1g images, not ") +
                          PixelFormatName(buffer.PixelFormat()));
    // PageSizeOf can throw as well, so a bad size also stops the page before any output.
    const TPageSize size = PageSizeOf(buffer, params, sizing_);

    std::unique_ptr<TPdfStreamObject> image = MakeImage(buffer, params, progress);
    // An abort here returns before any byte of the page; on page 0, not even the header is
    // written.
    if (progress.Aborting())
        return; // the JPEG writer was stopped

    // The tree comes after every page's three objects and is written last, but the catalog and
    // each page need its number now.
    const std::int32_t treeNumber = 3 + 3 * pageCount_;
    // origin_ is taken once, before the header, and reused by later pages and by WriteEnd.
    if (index == 0)
        origin_ = stream_.Position();
    TWriterOutput checked(stream_, progress);
    TPdfOutput out(checked, origin_);
    if (index == 0) {
        // Everything the catalog and the resources refer to is numbered already.
        WriteHeader(out);
        std::unique_ptr<TPdfDictionaryObject> catalog = MakeCatalog();
        catalog->Add("Pages", PdfRef(treeNumber));
        WriteObject(out, *catalog, CatalogNumber);
        std::unique_ptr<TPdfDictionaryObject> resources = MakeResources();
        // The resources are written once, with the first page, so they name every image in advance
        // by its computed number.
        for (std::int32_t i = 0; i < pageCount_; ++i)
            XObjects(*resources).Add(XObjectName(i + 1), PdfRef(ImageNumber(i)));
        WriteObject(out, *resources, ResourcesNumber);
    }
    WriteObject(out, *image, ImageNumber(index));
    // The image's data is released once written, before the next objects are made, so at most one
    // coded image is held at a time.
    image.reset();
    std::unique_ptr<TPdfStreamObject> content =
        MakeContent(XObjectName(index + 1), size.Width, size.Height);
    WriteObject(out, *content, ContentNumber(index));
    std::unique_ptr<TPdfDictionaryObject> page =
        MakePage(ResourcesNumber, size.Width, size.Height, ContentNumber(index));
    page->Add("Parent", PdfRef(treeNumber));
    // Pages must arrive with index 0, 1, 2 and so on; otherwise the numbers passed to WriteObject
    // would not match their places in positions_.
    WriteObject(out, *page, PageNumber(index));
}

void TPdfMultiPageWriter::WriteEnd(const TImageParams& params, const TProgressContext& progress) {
    TWriterOutput checked(stream_, progress);
    TPdfOutput out(checked, origin_);
    std::vector<std::int32_t> pages;
    pages.reserve(static_cast<std::size_t>(pageCount_));
    for (std::int32_t i = 0; i < pageCount_; ++i)
        pages.push_back(PageNumber(i));
    const std::int32_t treeNumber = 3 + 3 * pageCount_;
    // The tree lists all pageCount_ pages by number. Written right after the last page, it takes
    // number 3 + 3 x pageCount_.
    WriteObject(out, *MakePageTree(pages), treeNumber);
    WriteObject(out, *MakeInfo(params), treeNumber + 1);
    // Root is always object 1, and Info is the object after the tree; with 2 pages, positions_
    // holds 10 entries and Size is 11.
    WriteXrefAndTrailer(out, positions_, CatalogNumber, treeNumber + 1);
}

} // namespace pagora
