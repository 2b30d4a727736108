// Save and load parameters of one TImageIO.
//
// The record is set to its defaults once, when it is created; loads reset
// only the metadata and overwrite the fields they read, and the writers read
// the format fields (a few writers also normalise some of them). Texts are
// UTF-8; file names are UTF-8 paths as Linux takes them.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "imaging/ImageBuffer.h"

namespace pagora {

class TStream;

// The module's default resolution, in dots per inch in both directions.
inline constexpr int DefaultDpi = 96;

// FileType codes of the formats this program reads and writes.
enum TFileTypeCode : std::int32_t {
    ftUnknown = 0,
    ftTIFF = 1,
    ftGIF = 2,
    ftJPEG = 3,
    ftBMP = 5,
    ftPNG = 8,
    ftJP2 = 13,
    ftPDF = 18,
};

// Codes of TImageParams::TiffCompression. The CCITT codings apply to bilevel
// images only; other images get uncompressed strips.
enum TTiffCompressionCode : std::uint8_t {
    tcNone = 0,
    tcCcittRle = 1,        // modified Huffman
    tcCcittGroup3 = 2,     // ITU-T T.4 one-dimensional
    tcCcittGroup3TwoD = 3, // ITU-T T.4 two-dimensional
    tcCcittGroup4 = 4,     // ITU-T T.6
    tcLzw = 5,
    tcOldJpeg = 6, // a whole JPEG stream pointed at by the JPEGInterchangeFormat tags
    tcJpeg = 7,
    tcPackBits = 8,
    tcDeflate = 9,
    tcDeflateAdobe = 10, // deflate as well
};

// Codes of TImageParams::TiffPhotometric (TIFF 6.0 PhotometricInterpretation
// values, except CIE L*a*b*, which the TIFF tag numbers 8).
enum TTiffPhotometricCode : std::uint8_t {
    tpWhiteIsZero = 0,
    tpBlackIsZero = 1,
    tpRgb = 2,
    tpPalette = 3,
    tpMask = 4,
    tpCmyk = 5,
    tpYCbCr = 6,
    tpCieLab = 7,
};

// Codes of TImageParams::JpegColorSpace and TiffJpegColorSpace.
enum TJpegColorSpaceCode : std::uint8_t {
    jcRgb = 0,
    jcGrey = 1,
    jcYCbCr = 2,
    jcCmyk = 3,
    jcYCbCrK = 4,
};

// Codes of TImageParams::PdfCompression. Colour images take only JPEG and
// LZW; the other codes store them uncompressed.
enum TPdfCompressionCode : std::uint8_t {
    pcNone = 0,
    pcRunLength = 1,
    pcCcittGroup4 = 2,     // bilevel images
    pcCcittGroup3TwoD = 3, // bilevel images
    pcJpeg = 4,            // colour images; bilevel ones get pcCcittGroup3TwoD
    pcLzw = 5,
};

// Codes of TImageParams::BmpCompression.
enum TBmpCompressionCode : std::int32_t {
    bcNone = 0,
    bcRunLength = 1, // RLE8 or RLE4, for 8- and 4-bit images
};

// Codes of TImageParams::JpegDctMethod.
enum TJpegDctMethodCode : std::uint8_t {
    jdAccurateInteger = 0,
    jdFastInteger = 1,
    jdFloat = 2,
};

// Codes of TImageParams::JpegChromaSubsampling: the luminance's sampling
// factors against the chrominance's, horizontal x vertical.
enum TJpegChromaSubsamplingCode : std::uint8_t {
    js2x1 = 0,
    js2x2 = 1,
    js1x1 = 2,
};

// Codes of TImageParams::PngFilter: the one row filter used.
enum TPngFilterCode : std::uint8_t {
    pnNone = 0,
    pnSub = 1,
    pnPaeth = 2,
};

// Codes of TImageParams::TiffZipCompression: the deflate effort.
enum TTiffZipCompressionCode : std::int32_t {
    tzFastest = 0,
    tzDefault = 1,
    tzBest = 2,
};

// One raw JPEG marker segment: the marker code (0xE0..0xEF for APP0..APP15,
// 0xFE for COM) and the segment body without its two length bytes.
struct TJpegMarker {
    std::uint8_t Code = 0;
    std::vector<std::uint8_t> Data;

    friend bool operator==(const TJpegMarker&, const TJpegMarker&) = default;
};
using TJpegMarkerList = std::vector<TJpegMarker>;

// One IPTC record (IPTC-IIM): record number, data set number and the data.
struct TIptcRecord {
    std::uint8_t Record = 2;
    std::uint8_t DataSet = 0;
    std::vector<std::uint8_t> Data;

    friend bool operator==(const TIptcRecord&, const TIptcRecord&) = default;
};

// An ICC colour profile as carried by an image file.
struct TIccProfile {
    std::vector<std::uint8_t> Data;
    // True once the profile has been applied to the pixels; such a profile is
    // not written out again.
    bool Applied = false;

    bool IsEmpty() const { return Data.empty(); }
    // A profile is taken as valid when it holds at least the 128-byte header
    // and the tag count, with the signature "acsp" at offset 36.
    bool IsValid() const;
};

// Per-strip state of a TIFF LZW encoder, owned by the caller between calls.
struct TTiffLzwState {
    virtual ~TTiffLzwState() = default;
};

// A TIFF LZW strip encoder: called once per row with the row bytes; with an
// empty `state` it starts a strip. A call with `row` == nullptr finishes the
// strip (writes the pending codes) and releases the state.
using TTiffLzwEncoder = std::function<void(const std::uint8_t* row, std::size_t length,
                                           TStream& stream, std::unique_ptr<TTiffLzwState>& state)>;

// A GIF LZW encoder: writes the minimum code size byte, the data sub-blocks
// and the block terminator for `width` x `height` colour indexes (one byte
// each, rows from the top) at `bitsPerPixel` bits per pixel.
using TGifLzwEncoder =
    std::function<void(TStream& stream, std::int32_t height, std::int32_t width,
                       std::int32_t bitsPerPixel, const std::uint8_t* indexes, bool interlaced)>;

// The process-wide default encoders. Each is made on the first call: the
// built-in encoder (EncodeTiffLzw, EncodeGifLzw) when its module is part of
// the program (every program that links the TIFF, PDF or GIF writer), empty
// otherwise. TImageParams copies them when it is created or reset; the
// writers fall back on them when a record's own reference is empty. Set them,
// if at all, before the first save: the writers read them from whatever
// thread saves, and nothing guards a change made while one does.
TTiffLzwEncoder& DefaultTiffLzwEncoder();
TGifLzwEncoder& DefaultGifLzwEncoder();

class TImageParams {
public:
    TImageParams();

    // Sets every field to its default, metadata included.
    void ResetToDefaults();
    // Clears the metadata: IPTC records, EXIF data, XMP text, JPEG markers,
    // the ICC profile and the annotations.
    void ResetMetadata();

    // ---- Common fields
    std::string FileName;              // file last written (UTF-8 path)
    std::int32_t FileType = ftUnknown; // format of the file last read or written
    std::int32_t BitsPerSample = 8;    // wanted in the output; set by loads
    std::int32_t SamplesPerPixel = 3;
    std::int32_t Width = 0; // image size of the file last read
    std::int32_t Height = 0;
    std::int32_t DpiX = DefaultDpi;
    std::int32_t DpiY = DefaultDpi;
    // Real copies of the resolution, before rounding to whole dots per inch.
    double DpiXReal = DefaultDpi;
    double DpiYReal = DefaultDpi;
    // Palette of the file last read or written.
    std::vector<TRGBTriple> ColorMap;
    std::int32_t ColorMapCount() const { return static_cast<std::int32_t>(ColorMap.size()); }
    void FreeColorMap() { ColorMap.clear(); }
    // Page or frame to read; setting it sets TiffImageIndex too.
    std::int32_t ImageIndex() const { return imageIndex_; }
    void SetImageIndex(std::int32_t index);
    // Number of images in the file last read. None of this program's formats
    // keeps a count field of its own, so it is the only one set.
    std::int32_t ImageCount() const { return imageCount_; }
    void SetImageCount(std::int32_t count);
    // Keep palette images as pf8p when reading, instead of pf24RGB.
    bool NativePixelFormat = false;

    // ---- BMP
    std::int32_t BmpVersion = 1;          // 0, 1: 40-byte header; 2: 12-byte core header; 3: 64
    std::int32_t BmpCompression = bcNone; // a TBmpCompressionCode
    bool BmpHandleTransparency = false;

    // ---- JPEG
    std::uint8_t JpegColorSpace = jcYCbCr; // a TJpegColorSpaceCode
    std::int32_t JpegQuality = 80;
    std::uint8_t JpegDctMethod = jdAccurateInteger; // a TJpegDctMethodCode
    std::uint8_t JpegChromaSubsampling = js2x2;     // a TJpegChromaSubsamplingCode
    bool JpegOptimalHuffman = false;
    std::int32_t JpegSmoothing = 0;
    bool JpegProgressive = false;
    TJpegMarkerList JpegMarkers; // metadata: raw markers written after the header

    // ---- PNG
    bool PngInterlaced = false;
    TRGBTriple PngBackground{0, 0, 0};
    std::uint8_t PngFilter = pnNone; // a TPngFilterCode
    std::int32_t PngCompression = 5;
    std::vector<std::string> PngTextKeys;
    std::vector<std::string> PngTextValues;

    // ---- TIFF
    std::uint8_t TiffCompression = tcNone; // a TTiffCompressionCode
    std::uint8_t TiffPhotometric = tpRgb;  // a TTiffPhotometricCode
    std::int32_t TiffImageIndex = 0;
    std::string TiffDocumentName;
    std::string TiffImageDescription;
    std::string TiffPageName;
    std::int32_t TiffPageNumber = -1;
    std::int32_t TiffPageCount = -1;
    std::int32_t TiffXPos = 0;
    std::int32_t TiffYPos = 0;
    std::int32_t TiffFillOrder = 1;
    std::int32_t TiffJpegQuality = 80;
    std::uint8_t TiffJpegColorSpace = jcYCbCr;   // a TJpegColorSpaceCode
    std::int32_t TiffZipCompression = tzDefault; // a TTiffZipCompressionCode
    TTiffLzwEncoder TiffLzwEncoder;              // copied from DefaultTiffLzwEncoder()

    // ---- GIF
    std::string GifVersion = "GIF89a";
    std::int32_t GifLeft = 0;
    std::int32_t GifTop = 0;
    std::uint16_t GifDelay = 0;
    bool GifTransparent = false;
    TRGBTriple GifTransparentColor{0, 0, 0};
    bool GifInterlaced = false;
    TRGBTriple GifBackgroundColor{0, 0, 0};
    std::vector<std::string> GifComments;
    // The GIF89a Graphic Control Extension's disposal method, as the standard
    // numbers it (2: restore to the background colour).
    std::uint8_t GifDisposal = 2;
    TGifLzwEncoder GifLzwEncoder; // copied from DefaultGifLzwEncoder()

    // ---- JPEG 2000
    std::uint8_t Jp2ColorSpace = 1; // 0 grey, 1 and 2 RGB
    double Jp2Rate = 1.0;
    std::uint8_t Jp2Progression = 0; // 0 lrcp, 1 rlcp
    // Side of the square tiles in pixels. Pages up to 16 inches a side at
    // 96 dpi (letter, legal, A4) fit in one tile.
    std::int32_t Jp2TileSize = 1536;

    // ---- PDF
    std::int32_t PdfPaperWidth = 595;
    std::int32_t PdfPaperHeight = 842;
    std::uint8_t PdfCompression = pcCcittGroup4; // a TPdfCompressionCode
    std::string PdfTitle;
    std::string PdfAuthor;
    std::string PdfSubject;
    std::string PdfKeywords;
    std::string PdfCreator;
    std::string PdfProducer;

    // ---- Metadata (cleared by ResetMetadata; JpegMarkers above too)
    std::vector<TIptcRecord> IptcRecords;
    std::vector<std::uint8_t> ExifData; // a TIFF-structured EXIF block
    std::string XmpText;
    TIccProfile IccProfile;
    std::vector<std::uint8_t> Annotations; // imaging annotation block (TIFF tag 32932)

private:
    std::int32_t imageIndex_ = 0;
    std::int32_t imageCount_ = 0;
};

} // namespace pagora
