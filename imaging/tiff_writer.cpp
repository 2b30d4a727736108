#include "imaging/tiff_writer.h"

#include <algorithm>
#include <array>
#include <cmath>
#include <cstring>
#include <limits>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include <zlib.h>

#include "imaging/ColorQuantizer.h"
#include "imaging/ImageError.h"
#include "imaging/Stream.h"
#include "imaging/StripEncoder.h"
#include "imaging/WorkBuffer.h"
#include "imaging/WriterOutput.h"
#include "imaging/jpeg_writer.h"
#include "imaging/tiff_ccitt.h"
#include "imaging/tiff_lzw.h"
#include "imaging/tiff_packbits.h"

namespace pagora {

namespace {

// ------------------------------------------------------------- TIFF codes

enum TFieldType : std::uint16_t {
    ftByte = 1,
    ftAscii = 2,
    ftShort = 3,
    ftLong = 4,
    ftRational = 5,
    ftUndefined = 7,
};

enum TTag : std::uint16_t {
    tagNewSubfileType = 254,
    tagImageWidth = 256,
    tagImageLength = 257,
    tagBitsPerSample = 258,
    tagCompression = 259,
    tagPhotometric = 262,
    tagFillOrder = 266,
    tagDocumentName = 269,
    tagImageDescription = 270,
    tagStripOffsets = 273,
    tagSamplesPerPixel = 277,
    tagRowsPerStrip = 278,
    tagStripByteCounts = 279,
    tagXResolution = 282,
    tagYResolution = 283,
    tagPlanarConfiguration = 284,
    tagPageName = 285,
    tagXPosition = 286,
    tagYPosition = 287,
    tagT4Options = 292,
    tagT6Options = 293,
    tagResolutionUnit = 296,
    tagPageNumber = 297,
    tagPredictor = 317,
    tagColorMap = 320,
    tagCleanFaxData = 327,
    tagExtraSamples = 338,
    tagJpegProc = 512,
    tagJpegInterchangeFormat = 513,
    tagJpegInterchangeFormatLength = 514,
    tagYCbCrSubSampling = 530,
    tagXmp = 700,
    tagAnnotations = 32932,
    tagIptc = 33723,
    tagIccProfile = 34675,
};

enum TCompressionTag : std::uint16_t {
    ctNone = 1,
    ctCcittRle = 2,
    ctCcittT4 = 3,
    ctCcittT6 = 4,
    ctLzw = 5,
    ctOldJpeg = 6,
    ctJpeg = 7,
    ctPackBits = 32773,
    ctDeflate = 32946,
};

// Values of the Photometric tag.
constexpr std::uint16_t PhotometricWhiteIsZero = 0;
constexpr std::uint16_t PhotometricBlackIsZero = 1;
constexpr std::uint16_t PhotometricRgb = 2;
constexpr std::uint16_t PhotometricPalette = 3;
constexpr std::uint16_t PhotometricSeparated = 5; // CMYK
constexpr std::uint16_t PhotometricYCbCr = 6;
constexpr std::uint16_t PhotometricCieLab = 8;

// Unassociated alpha: the colour samples are not premultiplied.
constexpr std::uint16_t ExtraSampleUnassociatedAlpha = 2;
constexpr std::uint16_t ResolutionUnitInch = 2;
constexpr std::uint16_t PlanarContiguous = 1;
constexpr std::uint16_t PredictorHorizontal = 2;
constexpr std::uint16_t JpegProcBaseline = 1;

constexpr std::uint64_t StripTargetBytes = 524288; // about 512 KiB of buffer rows per strip
constexpr std::uint64_t MaxOffset = std::numeric_limits<std::uint32_t>::max();

enum class TChoice { FaxBilevel, Grey, Rgb, Palette, Cmyk, YCbCr, CieLab };

bool IsCcitt(std::uint16_t tag) {
    return tag == ctCcittRle || tag == ctCcittT4 || tag == ctCcittT6;
}

// ----------------------------------------------------------- the output

// The writer's checked output with the TIFF's positions: they count from the
// TIFF's start and must fit the 32-bit offsets of TIFF.
class TTiffOutput {
public:
    TTiffOutput(TWriterOutput& out, std::int64_t base) : out_(out), base_(base) {}

    TWriterOutput& Output() { return out_; }
    std::int64_t Base() const { return base_; }

    std::uint32_t Offset() const {
        const std::int64_t pos = out_.Stream().Position() - base_;
        if (pos < 0 || static_cast<std::uint64_t>(pos) > MaxOffset)
            throw EImageError("The TIFF file would pass 4 GiB, the most its offsets can address");
        return static_cast<std::uint32_t>(pos);
    }
    void Write(const void* data, std::size_t count) { out_.Write(data, count); }
    void AlignEven() {
        if (Offset() % 2 != 0)
            out_.Byte(0);
    }

private:
    TWriterOutput& out_;
    std::int64_t base_;
};

std::uint16_t GetLe16(const std::uint8_t* p) {
    return static_cast<std::uint16_t>(p[0] | p[1] << 8);
}
std::uint32_t GetLe32(const std::uint8_t* p) {
    return static_cast<std::uint32_t>(p[0]) | static_cast<std::uint32_t>(p[1]) << 8 |
           static_cast<std::uint32_t>(p[2]) << 16 | static_cast<std::uint32_t>(p[3]) << 24;
}

// A tag and its value, before the value has a place in the file.
struct TTagValue {
    std::uint16_t Tag = 0;
    std::uint16_t Type = 0;
    std::uint32_t Count = 0;
    std::vector<std::uint8_t> Bytes; // little-endian
};

// Tags in the order they are made.
class TTagList {
public:
    void Add(std::uint16_t tag, std::uint16_t type, std::uint32_t count, const void* data,
             std::size_t bytes) {
        const auto* p = static_cast<const std::uint8_t*>(data);
        list_.push_back(TTagValue{tag, type, count, std::vector<std::uint8_t>(p, p + bytes)});
    }
    void Short(std::uint16_t tag, std::uint16_t v) { Shorts(tag, {v}); }
    void Shorts(std::uint16_t tag, const std::vector<std::uint16_t>& v) {
        std::vector<std::uint8_t> bytes(v.size() * 2);
        for (std::size_t i = 0; i < v.size(); ++i)
            PutLe16(bytes.data() + 2 * i, v[i]);
        Add(tag, ftShort, static_cast<std::uint32_t>(v.size()), bytes.data(), bytes.size());
    }
    void Long(std::uint16_t tag, std::uint32_t v) { Longs(tag, {v}); }
    void Longs(std::uint16_t tag, const std::vector<std::uint32_t>& v) {
        std::vector<std::uint8_t> bytes(v.size() * 4);
        for (std::size_t i = 0; i < v.size(); ++i)
            PutLe32(bytes.data() + 4 * i, v[i]);
        Add(tag, ftLong, static_cast<std::uint32_t>(v.size()), bytes.data(), bytes.size());
    }
    // A whole number n as the rational n / 1.
    void Rational(std::uint16_t tag, std::uint32_t n) {
        std::uint8_t bytes[8];
        PutLe32(bytes, n);
        PutLe32(bytes + 4, 1);
        Add(tag, ftRational, 1, bytes, sizeof bytes);
    }
    // The text up to its first zero byte, then one zero byte.
    void Ascii(std::uint16_t tag, const std::string& text) {
        const std::size_t length = std::strlen(text.c_str());
        Add(tag, ftAscii, static_cast<std::uint32_t>(length + 1), text.c_str(), length + 1);
    }
    void Block(std::uint16_t tag, std::uint16_t type, const std::uint8_t* data, std::size_t bytes) {
        Add(tag, type, static_cast<std::uint32_t>(bytes), data, bytes);
    }

    const std::vector<TTagValue>& Tags() const { return list_; }

private:
    std::vector<TTagValue> list_;
};

// A directory entry: a value of up to 4 bytes, or the offset of the value.
struct TEntry {
    std::uint16_t Tag = 0;
    std::uint16_t Type = 0;
    std::uint32_t Count = 0;
    std::array<std::uint8_t, 4> Value{};
};

// The directory entries in the order they are added. A value longer than 4
// bytes is written to the stream at once, at an even offset.
class TEntries {
public:
    explicit TEntries(TTiffOutput& out) : out_(out) {}

    void Add(const TTagList& tags) {
        for (const TTagValue& tag : tags.Tags())
            Add(tag);
    }

    // The directory: entry count, the entries sorted by tag, the next-IFD offset.
    std::vector<std::uint8_t> Directory(std::uint32_t next) const {
        std::vector<TEntry> sorted = list_;
        std::stable_sort(sorted.begin(), sorted.end(),
                         [](const TEntry& a, const TEntry& b) { return a.Tag < b.Tag; });
        std::vector<std::uint8_t> bytes(2 + 12 * sorted.size() + 4);
        PutLe16(bytes.data(), static_cast<std::uint16_t>(sorted.size()));
        std::uint8_t* p = bytes.data() + 2;
        for (const TEntry& e : sorted) {
            PutLe16(p, e.Tag);
            PutLe16(p + 2, e.Type);
            PutLe32(p + 4, e.Count);
            std::memcpy(p + 8, e.Value.data(), 4);
            p += 12;
        }
        PutLe32(p, next);
        return bytes;
    }

private:
    void Add(const TTagValue& tag) {
        TEntry e;
        e.Tag = tag.Tag;
        e.Type = tag.Type;
        e.Count = tag.Count;
        if (tag.Bytes.size() <= 4) {
            std::copy(tag.Bytes.begin(), tag.Bytes.end(), e.Value.begin());
        } else {
            out_.AlignEven();
            PutLe32(e.Value.data(), out_.Offset());
            out_.Write(tag.Bytes.data(), tag.Bytes.size());
        }
        list_.push_back(e);
    }

    TTiffOutput& out_;
    std::vector<TEntry> list_;
};

// --------------------------------------------------------- append mode

struct TChain {
    bool Valid = false;
    std::int64_t InsertAt = 0; // stream position of the pointer to patch
    std::uint32_t NextIfd = 0; // the value it held: the new IFD's next pointer
    std::int32_t Count = 0;    // images already in the stream
};

bool ReadAt(TStream& stream, std::int64_t pos, void* data, std::size_t count) {
    return stream.Seek(pos) && stream.Read(data, count) == count;
}

// Walks the IFD chain of the TIFF at `start`. Returns an invalid chain when
// the stream does not start with "II", 42; throws for a chain that leaves the
// stream or loops.
TChain WalkChain(TStream& stream, std::int64_t start, std::int32_t index) {
    TChain chain;
    std::uint8_t header[8];
    if (!ReadAt(stream, start, header, sizeof header) || header[0] != 'I' || header[1] != 'I' ||
        GetLe16(header + 2) != 42)
        return chain;
    const std::int64_t size = stream.Size() - start;
    auto broken = [](const std::string& why) {
        return EImageError("Cannot add an image to this TIFF: " + why);
    };
    std::int64_t pointerAt = start + 4;
    std::uint32_t value = GetLe32(header + 4);
    std::set<std::uint32_t> seen;
    bool found = false;
    for (std::int32_t n = 0;; ++n) {
        if (!found && (n == index || value == 0)) {
            chain.InsertAt = pointerAt;
            chain.NextIfd = value;
            found = true;
        }
        if (value == 0) {
            chain.Count = n;
            break;
        }
        if (!seen.insert(value).second)
            throw broken("its chain of images loops");
        std::uint8_t countBytes[2];
        if (static_cast<std::int64_t>(value) + 2 > size ||
            !ReadAt(stream, start + value, countBytes, sizeof countBytes))
            throw broken("an image directory lies outside the file");
        pointerAt = start + value + 2 + 12 * static_cast<std::int64_t>(GetLe16(countBytes));
        std::uint8_t next[4];
        if (pointerAt - start + 4 > size || !ReadAt(stream, pointerAt, next, sizeof next))
            throw broken("an image directory runs past the end of the file");
        value = GetLe32(next);
    }
    chain.Valid = true;
    return chain;
}

// ----------------------------------------------------------- metadata

// IPTC-IIM records: 0x1C, record, data set, the length (2 bytes, or 0x8004
// and 4 bytes from 32768 on), the data; padded to whole 32-bit values.
std::vector<std::uint8_t> IptcBlock(const std::vector<TIptcRecord>& records) {
    std::vector<std::uint8_t> block;
    for (const TIptcRecord& r : records) {
        block.push_back(0x1C);
        block.push_back(r.Record);
        block.push_back(r.DataSet);
        const std::size_t n = r.Data.size();
        if (n < 0x8000) {
            block.push_back(static_cast<std::uint8_t>(n >> 8));
            block.push_back(static_cast<std::uint8_t>(n));
        } else {
            block.push_back(0x80);
            block.push_back(0x04);
            for (int shift = 24; shift >= 0; shift -= 8)
                block.push_back(static_cast<std::uint8_t>(n >> shift));
        }
        block.insert(block.end(), r.Data.begin(), r.Data.end());
    }
    block.resize((block.size() + 3) / 4 * 4, 0);
    return block;
}

// --------------------------------------------------------------- rows

// sRGB (D65) to CIE L*a*b*, as TIFF stores it in 8 bits: L* scaled to
// 0..255, a* and b* as signed bytes.
class TLabConverter {
public:
    TLabConverter() {
        for (int i = 0; i < 256; ++i) {
            const double c = i / 255.0;
            linear_[static_cast<std::size_t>(i)] =
                c <= 0.04045 ? c / 12.92 : std::pow((c + 0.055) / 1.055, 2.4);
        }
    }
    void Convert(std::uint8_t r8, std::uint8_t g8, std::uint8_t b8, std::uint8_t* out) const {
        const double r = linear_[r8];
        const double g = linear_[g8];
        const double b = linear_[b8];
        const double x = (0.4124564 * r + 0.3575761 * g + 0.1804375 * b) / 0.95047;
        const double y = 0.2126729 * r + 0.7151522 * g + 0.0721750 * b;
        const double z = (0.0193339 * r + 0.1191920 * g + 0.9503041 * b) / 1.08883;
        const double fx = F(x);
        const double fy = F(y);
        const double fz = F(z);
        const double l = 116.0 * fy - 16.0;
        out[0] = static_cast<std::uint8_t>(std::clamp(std::lround(l * 255.0 / 100.0), 0L, 255L));
        out[1] = SignedByte(500.0 * (fx - fy));
        out[2] = SignedByte(200.0 * (fy - fz));
    }

private:
    static double F(double t) {
        constexpr double delta = 6.0 / 29.0;
        return t > delta * delta * delta ? std::cbrt(t) : t / (3 * delta * delta) + 4.0 / 29.0;
    }
    static std::uint8_t SignedByte(double v) {
        const long n = std::clamp(std::lround(v), -128L, 127L);
        return static_cast<std::uint8_t>(n & 0xFF);
    }
    std::array<double, 256> linear_{};
};

// Packs `width` values of `bits` bits (1..7) most significant bit first.
void PackValues(const std::uint8_t* values, int width, int bits, std::uint8_t* out,
                std::size_t rowBytes) {
    std::memset(out, 0, rowBytes);
    std::size_t bitPos = 0;
    for (int x = 0; x < width; ++x, bitPos += static_cast<std::size_t>(bits)) {
        const unsigned v = values[x] & ((1u << bits) - 1u);
        // A value of at most 7 bits spans at most two bytes.
        const std::size_t byte = bitPos / 8;
        const int shift = 16 - static_cast<int>(bitPos % 8) - bits;
        const unsigned wide = v << shift;
        out[byte] = static_cast<std::uint8_t>(out[byte] | (wide >> 8));
        if ((wide & 0xFF) != 0)
            out[byte + 1] = static_cast<std::uint8_t>(out[byte + 1] | wide);
    }
}

// Everything that decides how rows are made and stored.
struct TForm {
    TChoice Choice = TChoice::Rgb;
    std::uint16_t Compression = ctNone;
    bool TwoDimensional = false; // Group 3
    bool Bilevel = false;        // CCITT strips of a pf1g buffer: rows inverted
    int FillOrder = 1;
    bool Predictor = false;
    bool Alpha = false;
    int Bits = 8;                 // bits per stored sample
    int Samples = 3;              // stored samples per pixel (alpha included)
    bool GreyFromPalette = false; // pf8p with a grey palette: the palette's levels
    int JpegQuality = 80;
    std::uint8_t JpegColorSpace = jcYCbCr;
    int ZipLevel = Z_DEFAULT_COMPRESSION;
    int ColorCount = 0; // N of the colour map
};

class TRowMaker {
public:
    TRowMaker(const TImageBuffer& image, const TForm& form, const TColorQuantizer* quantizer)
        : image_(image), form_(form), quantizer_(quantizer),
          width_(static_cast<std::size_t>(image.Width())) {
        if (form_.Choice == TChoice::CieLab)
            lab_.emplace();
        const bool packed = form_.Bits < 8 && image_.PixelFormat() != pf1g;
        if (packed)
            values_.resize(width_);
        if (form_.Choice == TChoice::Cmyk && image_.PixelFormat() == pf24RGB)
            values_.resize(width_ * 4);
    }

    std::size_t RowBytes() const {
        return (width_ * static_cast<std::size_t>(form_.Bits) *
                    static_cast<std::size_t>(form_.Samples) +
                7) /
               8;
    }

    void Make(int y, std::uint8_t* out) {
        const std::uint8_t* in = image_.ScanLine(y);
        switch (image_.PixelFormat()) {
        case pf1g:
            Bilevel(in, out);
            return;
        case pfCMYK:
            for (std::size_t i = 0; i < width_ * 4; ++i)
                out[i] = static_cast<std::uint8_t>(255 - in[i]);
            return;
        case pfRGB48:
            std::memcpy(out, in, width_ * 6);
            return;
        default:
            break;
        }
        if (form_.Choice == TChoice::Grey || form_.Choice == TChoice::Palette) {
            SingleSample(in, out);
            return;
        }
        // pf24RGB from here on.
        switch (form_.Choice) {
        case TChoice::Cmyk:
            ConvertBgrToCmyk(in, values_.data(), width_);
            for (std::size_t i = 0; i < width_ * 4; ++i)
                out[i] = static_cast<std::uint8_t>(255 - values_[i]);
            return;
        case TChoice::CieLab:
            for (std::size_t x = 0; x < width_; ++x)
                lab_->Convert(in[3 * x + 2], in[3 * x + 1], in[3 * x], out + 3 * x);
            return;
        default:
            break;
        }
        if (form_.Alpha) {
            const std::uint8_t* alpha = image_.AlphaChannel().ScanLine(y);
            for (std::size_t x = 0; x < width_; ++x) {
                out[4 * x] = in[3 * x + 2];
                out[4 * x + 1] = in[3 * x + 1];
                out[4 * x + 2] = in[3 * x];
                out[4 * x + 3] = alpha[x];
            }
            return;
        }
        for (std::size_t x = 0; x < width_; ++x) {
            out[3 * x] = in[3 * x + 2];
            out[3 * x + 1] = in[3 * x + 1];
            out[3 * x + 2] = in[3 * x];
        }
        if (form_.Predictor)
            for (std::size_t i = width_ * 3; i-- > 3;)
                out[i] = static_cast<std::uint8_t>(out[i] - out[i - 3]);
    }

private:
    void Bilevel(const std::uint8_t* in, std::uint8_t* out) const {
        const std::size_t bytes = (width_ + 7) / 8;
        if (form_.Bilevel)
            for (std::size_t i = 0; i < bytes; ++i)
                out[i] = static_cast<std::uint8_t>(~in[i]);
        else
            std::memcpy(out, in, bytes);
        if (width_ % 8 != 0) // padding bits are zero
            out[bytes - 1] = static_cast<std::uint8_t>(out[bytes - 1] & (0xFF00 >> (width_ % 8)));
    }

    // Grey level or palette index of each pixel, then stored in form_.Bits bits.
    void SingleSample(const std::uint8_t* in, std::uint8_t* out) {
        const int bits = form_.Bits;
        const TPixelFormat format = image_.PixelFormat();
        if (bits == 16) {
            for (std::size_t x = 0; x < width_; ++x) {
                std::uint16_t v;
                if (format == pf16g)
                    std::memcpy(&v, in + 2 * x, 2);
                else
                    v = static_cast<std::uint16_t>(Level8(in, x) * 257);
                PutLe16(out + 2 * x, v);
            }
            return;
        }
        std::uint8_t* target = bits == 8 ? out : values_.data();
        for (std::size_t x = 0; x < width_; ++x) {
            if (form_.Choice == TChoice::Palette && format == pf8p) {
                target[x] = in[x]; // the index, checked to fit
            } else if (format == pf24RGB) {
                target[x] = Index(in + 3 * x);
            } else if (format == pf16g) {
                std::uint16_t v;
                std::memcpy(&v, in + 2 * x, 2);
                target[x] = static_cast<std::uint8_t>(v >> (16 - bits));
            } else {
                target[x] = static_cast<std::uint8_t>(Level8(in, x) >> (8 - bits));
            }
        }
        if (bits < 8)
            PackValues(values_.data(), static_cast<int>(width_), bits, out, RowBytes());
    }

    // The 8-bit grey level of a pf8g, pf8p (grey palette) or pf24RGB pixel.
    std::uint8_t Level8(const std::uint8_t* in, std::size_t x) const {
        switch (image_.PixelFormat()) {
        case pf8p:
            return image_.Palette()[in[x]].Red;
        case pf24RGB:
            return Index(in + 3 * x);
        default:
            return in[x];
        }
    }

    // The quantizer's index of a pf24RGB pixel, kept inside the table.
    std::uint8_t Index(const std::uint8_t* bgr) const {
        return TableIndex(*quantizer_, TRGBTriple{bgr[0], bgr[1], bgr[2]}, form_.ColorCount - 1);
    }

    const TImageBuffer& image_;
    const TForm& form_;
    const TColorQuantizer* quantizer_;
    std::size_t width_;
    std::optional<TLabConverter> lab_;
    std::vector<std::uint8_t> values_;
};

// ------------------------------------------------------------ strips

// How the strips of `form` are coded.
TStripCoding StripCodingOf(const TForm& form, const TTiffLzwEncoder* lzw, int width) {
    TStripCoding coding;
    coding.Width = width;
    coding.FillOrder = form.FillOrder;
    coding.DeflateLevel = form.ZipLevel;
    coding.LzwEncoder = lzw;
    switch (form.Compression) {
    case ctCcittRle:
        coding.Compression = TStripCompression::CcittRle;
        break;
    case ctCcittT4:
        coding.Compression = form.TwoDimensional ? TStripCompression::CcittGroup3TwoD
                                                 : TStripCompression::CcittGroup3;
        break;
    case ctCcittT6:
        coding.Compression = TStripCompression::CcittGroup4;
        break;
    case ctLzw:
        coding.Compression = TStripCompression::Lzw;
        break;
    case ctPackBits:
        coding.Compression = TStripCompression::PackBits;
        break;
    case ctDeflate:
        coding.Compression = TStripCompression::Deflate;
        break;
    default:
        coding.Compression = TStripCompression::None;
        break;
    }
    return coding;
}

// The offset of the first start-of-scan marker of a JPEG stream, found by
// walking its marker segments; 0 when there is none.
std::size_t StartOfScan(const std::vector<std::uint8_t>& jpeg) {
    std::size_t pos = 2;
    while (pos + 4 <= jpeg.size() && jpeg[pos] == 0xFF) {
        if (jpeg[pos + 1] == 0xDA)
            return pos;
        pos += 2 + (static_cast<std::size_t>(jpeg[pos + 2]) << 8 | jpeg[pos + 3]);
    }
    return 0;
}

bool FullyOpaque(const TImageBuffer& alpha) {
    const auto width = static_cast<std::size_t>(alpha.Width());
    for (int y = 0; y < alpha.Height(); ++y) {
        const std::uint8_t* row = alpha.ScanLine(y);
        for (std::size_t x = 0; x < width; ++x)
            if (row[x] != 255)
                return false;
    }
    return true;
}

[[noreturn]] void Refuse(const std::string& why) {
    throw EImageError("Cannot write the TIFF image: " + why);
}

// ------------------------------------------------------------- the plan

// Everything the writer decides before it writes a byte: the normalised
// buffer, the stored form, the strips and the tags. Made in place (Image and
// the quantizer point into it), never moved.
struct TPlan {
    TPlan() = default;
    TPlan(const TPlan&) = delete;
    TPlan& operator=(const TPlan&) = delete;

    std::unique_ptr<TImageBuffer> Owned; // the normalised buffer, when not the caller's
    const TImageBuffer* Image = nullptr;
    std::array<TRGBTriple, MaxQuantizerColors> ColourTable{};
    std::unique_ptr<TColorQuantizer> Quantizer;
    TForm Form;
    const TTiffLzwEncoder* Lzw = nullptr;
    bool Jpeg = false;
    std::uint32_t RowsPerStrip = 0; // strips other than JPEG
    std::uint32_t StripCount = 0;
    TTagList Leading;  // tags whose values go before the image data
    TTagList Trailing; // tags whose values go after it
};

// Checks that need nothing but the inputs.
void CheckInputs(const TImageBuffer& buffer, const TImageParams& params, bool append) {
    if (buffer.IsEmpty() || buffer.Width() < 1 || buffer.Height() < 1)
        Refuse("the image is empty");
    const TPixelFormat inputFormat = buffer.PixelFormat();
    if (inputFormat == pf32f || inputFormat == pfCIELab || PixelFormatBitCount(inputFormat) == 0)
        Refuse(std::string("pixel format ") + PixelFormatName(inputFormat) + " cannot be stored");
    if (params.SamplesPerPixel < 1)
        Refuse("SamplesPerPixel " + std::to_string(params.SamplesPerPixel) + " is below 1");
    if (params.BitsPerSample < 1 || params.BitsPerSample > 16 ||
        (params.SamplesPerPixel == 1 && params.BitsPerSample > 8 && params.BitsPerSample != 16))
        Refuse("BitsPerSample " + std::to_string(params.BitsPerSample) + " with SamplesPerPixel " +
               std::to_string(params.SamplesPerPixel) + " is not a stored form");
    if (params.TiffXPos < 0 || params.TiffYPos < 0)
        Refuse("the page position is negative");
    if (append && params.TiffImageIndex < 0)
        Refuse("the insertion index " + std::to_string(params.TiffImageIndex) + " is negative");
}

// The work buffer: bilevel for one bit per pixel, 24-bit for the formats
// stored only as colour.
void PlanWorkBuffer(TPlan& plan, const TImageBuffer& buffer, const TImageParams& params) {
    const TPixelFormat inputFormat = buffer.PixelFormat();
    plan.Image = &buffer;
    if (params.BitsPerSample == 1 && params.SamplesPerPixel == 1)
        plan.Owned = BilevelWorkBuffer(buffer, TAlphaChannel::Keep);
    else if (inputFormat == pf1g || inputFormat == pf32RGB)
        plan.Owned = RgbWorkBuffer(buffer, TAlphaChannel::Keep);
    if (plan.Owned)
        plan.Image = plan.Owned.get();
}

// Normalises BitsPerSample, SamplesPerPixel, TiffPhotometric and
// TiffCompression in the caller's record; one sample of 2..8 or 16 bits runs
// the quantizer, whose grey test picks grey or palette.
void NormaliseParams(TPlan& plan, TImageParams& params) {
    std::int32_t& bps = params.BitsPerSample;
    std::int32_t& spp = params.SamplesPerPixel;
    std::uint8_t& photometric = params.TiffPhotometric;
    std::uint8_t& compression = params.TiffCompression;
    const TPixelFormat workFormat = plan.Image->PixelFormat();

    if (spp == 1 && ((bps >= 2 && bps <= 8) || bps == 16)) {
        plan.Form.ColorCount = std::min(1 << bps, MaxQuantizerColors);
        plan.Quantizer = std::make_unique<TColorQuantizer>(*plan.Image, plan.ColourTable.data(),
                                                           plan.Form.ColorCount);
        if (compression != tcLzw && compression != tcPackBits && compression != tcDeflate)
            compression = tcNone;
        if (plan.Quantizer->Grey()) {
            photometric = tpBlackIsZero;
        } else {
            photometric = tpPalette;
            if (bps == 16)
                bps = 8;
        }
    }
    if (photometric == tpPalette && spp > 1)
        photometric = tpRgb;
    if (workFormat == pfRGB48) {
        spp = 3;
        bps = 16;
        photometric = tpRgb;
    }
    if (bps > 8 && spp != 1) {
        spp = 3;
        bps = 8;
        photometric = tpRgb;
    }
    if ((photometric == tpWhiteIsZero || photometric == tpBlackIsZero) && bps == 8 && spp == 3)
        photometric = tpRgb;
    if (photometric == tpRgb && spp == 1 && bps == 1)
        photometric = tpBlackIsZero;
    if (photometric == tpYCbCr && compression != tcJpeg)
        photometric = tpRgb;
    if (photometric == tpRgb && spp > 3)
        spp = 3;
    if (workFormat == pfRGB48) {
        spp = 3;
        bps = 16;
        photometric = tpRgb;
    }
    if (workFormat == pfCMYK) {
        spp = 4;
        bps = 8;
        photometric = tpCmyk;
    }
    if (photometric == tpCmyk)
        spp = 4;
}

// The photometric form the normalised record asks for.
TChoice ChoiceOf(std::uint8_t photometric) {
    switch (photometric) {
    case tpWhiteIsZero:
    case tpBlackIsZero:
        return TChoice::Grey;
    case tpPalette:
        return TChoice::Palette;
    case tpCmyk:
        return TChoice::Cmyk;
    case tpCieLab:
        return TChoice::CieLab;
    default: // RGB, mask, YCbCr and others
        return TChoice::Rgb;
    }
}

// The compression the record asks for, and what it implies for the form.
void PlanCompression(TPlan& plan, const TImageParams& params) {
    TForm& form = plan.Form;
    const std::uint8_t compression = params.TiffCompression;
    switch (compression) {
    case tcCcittRle:
    case tcCcittGroup3:
    case tcCcittGroup3TwoD:
    case tcCcittGroup4:
        form.Compression = compression == tcCcittRle      ? ctCcittRle
                           : compression == tcCcittGroup4 ? ctCcittT6
                                                          : ctCcittT4;
        form.TwoDimensional = compression == tcCcittGroup3TwoD;
        form.Choice = TChoice::FaxBilevel;
        form.Bilevel = true;
        break;
    case tcLzw:
        form.Compression = ctLzw;
        if (params.TiffLzwEncoder)
            plan.Lzw = &params.TiffLzwEncoder;
        else if (DefaultTiffLzwEncoder())
            plan.Lzw = &DefaultTiffLzwEncoder();
        else
            form.Compression = ctNone;
        break;
    case tcOldJpeg:
    case tcJpeg:
        form.Compression = compression == tcOldJpeg ? ctOldJpeg : ctJpeg;
        plan.Jpeg = true;
        form.JpegQuality = params.TiffJpegQuality;
        form.JpegColorSpace = params.TiffJpegColorSpace;
        switch (form.JpegColorSpace) {
        case jcGrey:
            form.Choice = TChoice::Grey;
            break;
        case jcYCbCr:
            form.Choice = TChoice::YCbCr;
            break;
        case jcCmyk:
            form.Choice = TChoice::Cmyk;
            break;
        default: // RGB, and YCbCrK written as RGB
            form.Choice = TChoice::Rgb;
            form.JpegColorSpace = jcRgb;
            break;
        }
        break;
    case tcPackBits:
        form.Compression = ctPackBits;
        break;
    case tcDeflate:
    case tcDeflateAdobe:
        form.Compression = ctDeflate;
        break;
    default:
        form.Compression = ctNone;
        break;
    }
    form.FillOrder = params.TiffFillOrder;
    if (plan.Image->PixelFormat() != pf1g && IsCcitt(form.Compression)) {
        form.Compression = ctNone;
        form.Bilevel = false;
    }
}

// The stored form, derived from the buffer where the parameters contradict
// it: bits and samples, a 24-bit copy of a one-channel buffer asked for
// colour, and the check that palette indexes fit their bits.
void PlanStoredForm(TPlan& plan, const TImageParams& params) {
    TForm& form = plan.Form;
    const TPixelFormat workFormat = plan.Image->PixelFormat();
    if (plan.Jpeg) {
        if (workFormat == pf1g || workFormat == pfCMYK || workFormat == pfRGB48)
            Refuse(std::string("JPEG compression cannot store a ") + PixelFormatName(workFormat) +
                   " image");
        form.Bits = 8;
        form.Samples = form.Choice == TChoice::Grey ? 1 : form.Choice == TChoice::Cmyk ? 4 : 3;
        return;
    }
    const bool single = form.Choice == TChoice::Grey || form.Choice == TChoice::Palette;
    if ((workFormat == pf8p || workFormat == pf8g || workFormat == pf16g) &&
        (!single || !plan.Quantizer)) {
        // A one-channel buffer asked for colour: stored from a 24-bit copy.
        plan.Owned = RgbWorkBuffer(*plan.Image, TAlphaChannel::Keep);
        plan.Image = plan.Owned.get();
        plan.Quantizer.reset(); // it read the buffer just replaced; not needed for colour
    }
    const TImageBuffer& work = *plan.Image;
    const TPixelFormat format = work.PixelFormat();
    if (format == pf1g && form.Choice != TChoice::FaxBilevel)
        form.Choice = TChoice::Grey;
    if (format == pf24RGB && single && !plan.Quantizer)
        form.Choice = TChoice::Rgb;
    if (format == pfCMYK)
        form.Choice = TChoice::Cmyk;
    if (format == pfRGB48)
        form.Choice = TChoice::Rgb;

    switch (format) {
    case pf1g:
        form.Bits = 1;
        form.Samples = 1;
        break;
    case pfCMYK:
        form.Bits = 8;
        form.Samples = 4;
        break;
    case pfRGB48:
        form.Bits = 16;
        form.Samples = 3;
        break;
    default:
        if (form.Choice == TChoice::Grey || form.Choice == TChoice::Palette) {
            form.Bits = params.BitsPerSample;
            form.Samples = 1;
        } else {
            form.Bits = 8;
            form.Samples = form.Choice == TChoice::Cmyk ? 4 : 3;
        }
        break;
    }
    if (format == pf8p && form.Choice == TChoice::Palette && form.Bits < 8) {
        const int limit = 1 << form.Bits;
        for (int y = 0; y < work.Height(); ++y) {
            const std::uint8_t* row = work.ScanLine(y);
            for (int x = 0; x < work.Width(); ++x)
                if (row[x] >= limit)
                    Refuse("palette index " + std::to_string(row[x]) + " does not fit in " +
                           std::to_string(form.Bits) + " bits");
        }
    }
}

// The horizontal predictor (LZW on 8-bit RGB) and the alpha sample (a not
// fully opaque alpha channel of RGB stored uncompressed, LZW or PackBits).
void PlanPredictorAndAlpha(TPlan& plan, const TImageParams& params) {
    TForm& form = plan.Form;
    const TImageBuffer& work = *plan.Image;
    form.Predictor = form.Compression == ctLzw && form.Choice == TChoice::Rgb &&
                     params.BitsPerSample == 8 && params.SamplesPerPixel == 3 &&
                     !work.HasAlphaChannel() && work.PixelFormat() == pf24RGB;
    form.Alpha = !plan.Jpeg && work.PixelFormat() == pf24RGB &&
                 (form.Choice == TChoice::Rgb || form.Choice == TChoice::FaxBilevel) &&
                 (form.Compression == ctNone || form.Compression == ctLzw ||
                  form.Compression == ctPackBits) &&
                 work.HasAlphaChannel() && !FullyOpaque(work.AlphaChannel());
    if (form.Alpha)
        form.Samples = 4;
}

// Checks of the settings the chosen compression uses.
void CheckCompressionSettings(TPlan& plan, const TImageParams& params) {
    TForm& form = plan.Form;
    if (IsCcitt(form.Compression) && form.FillOrder != 1 && form.FillOrder != 2)
        Refuse("fill order " + std::to_string(form.FillOrder) + " is neither 1 nor 2");
    if (form.Compression == ctDeflate) {
        switch (params.TiffZipCompression) {
        case tzFastest:
            form.ZipLevel = 1;
            break;
        case tzDefault:
            form.ZipLevel = Z_DEFAULT_COMPRESSION;
            break;
        case tzBest:
            form.ZipLevel = 9;
            break;
        default:
            Refuse("deflate effort " + std::to_string(params.TiffZipCompression) +
                   " is not 0, 1 or 2");
        }
    }
}

// Strips of about 512 KiB of buffer rows; one strip for deflate (JPEG writes
// its own single strip).
void PlanStrips(TPlan& plan) {
    const TImageBuffer& image = *plan.Image;
    const auto height = static_cast<std::uint32_t>(image.Height());
    plan.RowsPerStrip = height;
    if (plan.Form.Compression != ctDeflate) {
        const std::uint64_t strips = std::clamp<std::uint64_t>(
            static_cast<std::uint64_t>(height) * image.RowLen() / StripTargetBytes, 1, height);
        plan.RowsPerStrip = static_cast<std::uint32_t>(height / strips);
    }
    plan.StripCount = (height + plan.RowsPerStrip - 1) / plan.RowsPerStrip;
}

// The TIFF Photometric tag value of the stored form.
std::uint16_t PhotometricTag(const TPlan& plan) {
    switch (plan.Form.Choice) {
    case TChoice::FaxBilevel:
        return plan.Image->PixelFormat() == pf1g ? PhotometricWhiteIsZero : PhotometricRgb;
    case TChoice::Grey:
        return PhotometricBlackIsZero;
    case TChoice::Palette:
        return PhotometricPalette;
    case TChoice::Cmyk:
        return PhotometricSeparated;
    case TChoice::YCbCr:
        return PhotometricYCbCr;
    case TChoice::CieLab:
        return PhotometricCieLab;
    case TChoice::Rgb:
        break;
    }
    return PhotometricRgb;
}

// The tags whose values go before the image data, in the order they are made.
void PlanLeadingTags(TPlan& plan, const TImageParams& params) {
    const TForm& form = plan.Form;
    TTagList& tags = plan.Leading;
    if (!params.TiffImageDescription.empty())
        tags.Ascii(tagImageDescription, params.TiffImageDescription);
    tags.Rational(tagXResolution,
                  static_cast<std::uint32_t>(params.DpiX >= 1 ? params.DpiX : DefaultDpi));
    tags.Rational(tagYResolution,
                  static_cast<std::uint32_t>(params.DpiY >= 1 ? params.DpiY : DefaultDpi));
    tags.Short(tagResolutionUnit, ResolutionUnitInch);
    tags.Long(tagImageWidth, static_cast<std::uint32_t>(plan.Image->Width()));
    tags.Long(tagImageLength, static_cast<std::uint32_t>(plan.Image->Height()));
    tags.Shorts(tagBitsPerSample,
                std::vector<std::uint16_t>(static_cast<std::size_t>(form.Samples),
                                           static_cast<std::uint16_t>(form.Bits)));
    tags.Short(tagCompression, form.Compression);
    tags.Short(tagPhotometric, PhotometricTag(plan));
    if (!params.TiffDocumentName.empty())
        tags.Ascii(tagDocumentName, params.TiffDocumentName);
    if (IsCcitt(form.Compression)) {
        tags.Short(tagFillOrder, static_cast<std::uint16_t>(form.FillOrder));
        tags.Short(tagPlanarConfiguration, PlanarContiguous);
        tags.Short(tagCleanFaxData, 0);
    }
}

// The tags whose values go after the image data (and after the strip tags).
void PlanTrailingTags(TPlan& plan, const TImageParams& params) {
    const TForm& form = plan.Form;
    TTagList& tags = plan.Trailing;
    tags.Short(tagSamplesPerPixel, static_cast<std::uint16_t>(form.Samples));
    if (form.Alpha)
        tags.Short(tagExtraSamples, ExtraSampleUnassociatedAlpha);
    if (form.Predictor)
        tags.Short(tagPredictor, PredictorHorizontal);
    if (!params.TiffPageName.empty())
        tags.Ascii(tagPageName, params.TiffPageName);
    if (params.TiffXPos != 0)
        tags.Rational(tagXPosition, static_cast<std::uint32_t>(params.TiffXPos));
    if (params.TiffYPos != 0)
        tags.Rational(tagYPosition, static_cast<std::uint32_t>(params.TiffYPos));
    if (form.Compression == ctCcittT4 || form.Compression == ctCcittT6) {
        tags.Long(tagT4Options, form.TwoDimensional ? 1 : 0);
        tags.Long(tagT6Options, 0);
    }
    tags.Long(tagNewSubfileType, 0);
    if (params.TiffPageNumber >= 0 || params.TiffPageCount >= 0)
        tags.Shorts(tagPageNumber, {static_cast<std::uint16_t>(params.TiffPageNumber & 0xFFFF),
                                    static_cast<std::uint16_t>(params.TiffPageCount & 0xFFFF)});
    if (!params.IptcRecords.empty()) {
        const std::vector<std::uint8_t> iptc = IptcBlock(params.IptcRecords);
        tags.Add(tagIptc, ftLong, static_cast<std::uint32_t>(iptc.size() / 4), iptc.data(),
                 iptc.size());
    }
    if (!params.XmpText.empty())
        tags.Block(tagXmp, ftByte, reinterpret_cast<const std::uint8_t*>(params.XmpText.data()),
                   params.XmpText.size());
    if (!params.Annotations.empty())
        tags.Block(tagAnnotations, ftByte, params.Annotations.data(), params.Annotations.size());
    if (params.IccProfile.IsValid() && !params.IccProfile.Applied)
        tags.Block(tagIccProfile, ftUndefined, params.IccProfile.Data.data(),
                   params.IccProfile.Data.size());
    if (form.Choice == TChoice::Palette) {
        const auto n = static_cast<std::size_t>(form.ColorCount);
        std::vector<std::uint16_t> map(3 * n);
        for (std::size_t i = 0; i < n; ++i) {
            map[i] = static_cast<std::uint16_t>(plan.ColourTable[i].Red * 257);
            map[n + i] = static_cast<std::uint16_t>(plan.ColourTable[i].Green * 257);
            map[2 * n + i] = static_cast<std::uint16_t>(plan.ColourTable[i].Blue * 257);
        }
        tags.Shorts(tagColorMap, map);
    }
}

// The whole plan; every refusal happens here, before a byte is written.
void MakePlan(TPlan& plan, const TImageBuffer& buffer, TImageParams& params, bool append) {
    CheckInputs(buffer, params, append);
    PlanWorkBuffer(plan, buffer, params);
    NormaliseParams(plan, params);
    plan.Form.Choice = ChoiceOf(params.TiffPhotometric);
    PlanCompression(plan, params);
    PlanStoredForm(plan, params);
    PlanPredictorAndAlpha(plan, params);
    CheckCompressionSettings(plan, params);
    PlanStrips(plan);
    PlanLeadingTags(plan, params);
    PlanTrailingTags(plan, params);
}

// ------------------------------------------------------------ writing

// Where the image goes: the TIFF's start, and the chain it joins.
struct TPlace {
    std::int64_t Start = 0;
    bool Linking = false; // the image joins a chain already there
    TChain Chain;
};

// Finds the place of the image. Returns false for append mode on a stream
// that holds no little-endian TIFF.
bool LocateImage(TPlace& place, TStream& stream, bool append, const TTiffChainEnd* chainEnd,
                 const TImageParams& params) {
    const bool continuing = chainEnd != nullptr && chainEnd->Images > 0;
    place.Linking = append || continuing;
    place.Start = continuing ? chainEnd->Start : stream.Position();
    if (place.Start < 0)
        Refuse("the stream has no position");
    if (continuing) {
        // The writer made this chain and remembers its end: linking the image
        // there is what append mode does with an index past the last image,
        // without reading every directory again.
        place.Chain.Valid = true;
        place.Chain.InsertAt = chainEnd->NextOffsetAt;
        place.Chain.NextIfd = 0;
        place.Chain.Count = chainEnd->Images;
    } else if (append) {
        place.Chain = WalkChain(stream, place.Start, params.TiffImageIndex);
        if (!place.Chain.Valid)
            return false;
    }
    if (place.Linking && !stream.Seek(stream.Size()))
        Refuse("cannot move to the end of the stream");
    return true;
}

// The image as JPEG: one strip of JPEG (Compression = 7), or a whole JPEG
// stream pointed at by the old JPEG tags (Compression = 6). Returns false
// after an abort.
bool WriteJpegData(const TPlan& plan, TTiffOutput& out, TEntries& entries,
                   const TProgressContext& progress) {
    const TForm& form = plan.Form;
    const TImageBuffer& image = *plan.Image;
    const auto height = static_cast<std::uint32_t>(image.Height());
    TImageParams jpegParams;
    jpegParams.DpiX = 0;
    jpegParams.DpiY = 0;
    jpegParams.JpegQuality = form.JpegQuality;
    jpegParams.JpegColorSpace = form.JpegColorSpace;
    TProgressContext jpegProgress = progress;
    jpegProgress.AbortFlag = &out.Output().AbortFlag();
    TTagList tags;
    if (form.Compression == ctJpeg) {
        const std::uint32_t offset = out.Offset();
        WriteJpegImage(out.Output().Checked(), image, jpegParams, jpegProgress, TJpegCmykForm::Ink);
        if (out.Output().Aborting())
            return false;
        tags.Long(tagRowsPerStrip, height);
        tags.Long(tagStripOffsets, offset);
        tags.Long(tagStripByteCounts, out.Offset() - offset);
    } else {
        TMemoryStream memory;
        WriteJpegImage(memory, image, jpegParams, jpegProgress, TJpegCmykForm::Ink);
        if (out.Output().Aborting())
            return false;
        const std::vector<std::uint8_t>& data = memory.Data();
        const std::size_t sos = StartOfScan(data);
        if (sos == 0)
            Refuse("the JPEG stream has no start of scan");
        const std::uint32_t p = out.Offset();
        out.Write(data.data(), data.size());
        if (out.Output().Aborting())
            return false;
        const auto length = static_cast<std::uint32_t>(data.size());
        tags.Short(tagJpegProc, JpegProcBaseline);
        tags.Long(tagJpegInterchangeFormat, p);
        tags.Long(tagJpegInterchangeFormatLength, length);
        tags.Long(tagRowsPerStrip, height);
        tags.Long(tagStripByteCounts, length - static_cast<std::uint32_t>(sos));
        tags.Long(tagStripOffsets, p + static_cast<std::uint32_t>(sos));
        tags.Shorts(tagYCbCrSubSampling, {2, 2});
    }
    entries.Add(tags);
    return true;
}

// The strips, row by row through the strip encoder, then their tags.
// Progress is reported before each row and the abort flag read after it.
// Returns false after an abort.
bool WriteStrips(const TPlan& plan, TTiffOutput& out, TEntries& entries,
                 const TProgressContext& progress) {
    const TImageBuffer& image = *plan.Image;
    const auto height = static_cast<std::uint32_t>(image.Height());
    std::vector<std::uint32_t> offsets;
    std::vector<std::uint32_t> counts;
    const TStripCoding coding = StripCodingOf(plan.Form, plan.Lzw, image.Width());
    TRowMaker rows(image, plan.Form, plan.Quantizer.get());
    const std::size_t rowBytes = rows.RowBytes();
    std::vector<std::uint8_t> row(rowBytes + 4, 0);
    for (std::uint32_t strip = 0; strip < plan.StripCount; ++strip) {
        const std::uint32_t first = strip * plan.RowsPerStrip;
        const std::uint32_t last = std::min(height, first + plan.RowsPerStrip);
        const std::uint32_t begin = out.Offset();
        const std::unique_ptr<TStripEncoder> encoder = MakeStripEncoder(coding, out.Output());
        for (std::uint32_t y = first; y < last; ++y) {
            if (progress.Progress)
                progress.Report(static_cast<int>(static_cast<std::uint64_t>(y) * 100 / height));
            rows.Make(static_cast<int>(y), row.data());
            encoder->Row(row.data(), rowBytes);
            if (out.Output().Aborting())
                return false;
        }
        encoder->Finish();
        offsets.push_back(begin);
        counts.push_back(out.Offset() - begin);
    }
    if (out.Output().Aborting())
        return false;
    TTagList tags;
    tags.Long(tagRowsPerStrip, plan.RowsPerStrip);
    tags.Longs(tagStripOffsets, offsets);
    tags.Longs(tagStripByteCounts, counts);
    entries.Add(tags);
    return true;
}

// The directory at an even offset, then the pointer to it: the header's
// for a new TIFF, the patched next-IFD offset of the chain otherwise.
// Returns the stream position where the directory ends, or -1 after an abort.
std::int64_t WriteDirectory(const TPlace& place, TTiffOutput& out, const TEntries& entries) {
    TStream& stream = out.Output().Stream();
    out.AlignEven();
    const std::uint32_t ifd = out.Offset();
    const std::vector<std::uint8_t> directory =
        entries.Directory(place.Linking ? place.Chain.NextIfd : 0);
    out.Write(directory.data(), directory.size());
    if (out.Output().Aborting())
        return -1;
    if (place.Linking) {
        std::uint8_t pointer[4];
        PutLe32(pointer, ifd);
        if (!stream.Seek(place.Chain.InsertAt))
            Refuse("cannot move to the image chain");
        out.Write(pointer, sizeof pointer);
    } else {
        std::uint8_t header[8] = {'I', 'I', 42, 0};
        PutLe32(header + 4, ifd);
        if (!stream.Seek(place.Start))
            Refuse("cannot move to the start of the TIFF");
        out.Write(header, sizeof header);
    }
    const std::int64_t directoryEnd =
        place.Start + static_cast<std::int64_t>(ifd) + static_cast<std::int64_t>(directory.size());
    stream.Seek(directoryEnd);
    if (out.Output().Aborting())
        return -1;
    return directoryEnd;
}

// The writer behind both entry points. With `append` the image is inserted
// into the TIFF at the stream's position after walking its chain of images;
// with a `chainEnd` that holds images it is linked after the last of them
// without reading the stream, and `chainEnd` then describes the new end.
std::int32_t WriteImage(TStream& stream, bool append, TTiffChainEnd* chainEnd,
                        const TImageBuffer& buffer, const TProgressContext& progress,
                        TImageParams& params) {
    TPlan plan;
    MakePlan(plan, buffer, params, append);

    TWriterOutput checked(stream, progress);
    TPlace place;
    if (!LocateImage(place, stream, append, chainEnd, params)) {
        checked.AbortFlag() = true;
        return 0;
    }
    const std::int32_t failed = place.Linking ? place.Chain.Count : 0;
    TTiffOutput out(checked, place.Start);
    if (!place.Linking) {
        const std::uint8_t placeholder[8] = {}; // the header, written last
        out.Write(placeholder, sizeof placeholder);
    }

    TEntries entries(out);
    entries.Add(plan.Leading);
    const bool written = plan.Jpeg ? WriteJpegData(plan, out, entries, progress)
                                   : WriteStrips(plan, out, entries, progress);
    if (!written)
        return failed;
    entries.Add(plan.Trailing);
    if (checked.Aborting())
        return failed;
    const std::int64_t directoryEnd = WriteDirectory(place, out, entries);
    if (directoryEnd < 0)
        return failed;

    const std::int32_t images = place.Linking ? place.Chain.Count + 1 : 1;
    if (chainEnd != nullptr) {
        chainEnd->Start = place.Start;
        chainEnd->NextOffsetAt = directoryEnd - 4; // the new directory's next-IFD offset
        chainEnd->Images = images;
    }
    return images;
}

} // namespace

std::int32_t WriteTiffImage(TStream& stream, bool append, const TImageBuffer& buffer,
                            const TProgressContext& progress, TImageParams& params) {
    return WriteImage(stream, append, nullptr, buffer, progress, params);
}

std::int32_t WriteTiffImage(TStream& stream, TTiffChainEnd& chainEnd, const TImageBuffer& buffer,
                            const TProgressContext& progress, TImageParams& params) {
    return WriteImage(stream, false, &chainEnd, buffer, progress, params);
}

// ------------------------------------------------------------ many pages

TTiffMultiPageWriter::TTiffMultiPageWriter(TStream& stream, std::optional<std::int32_t> pageCount)
    : TMultiPageWriter("TIFF", pageCount), stream_(stream) {
    // PageNumber holds SHORT values.
    if (pageCount && *pageCount > 65535)
        throw EImageError("TIFF page numbers go up to 65535; " + std::to_string(*pageCount) +
                          " pages cannot be numbered");
}

void TTiffMultiPageWriter::WritePage(const TImageBuffer& buffer, TImageParams& params,
                                     const TProgressContext& progress, std::int32_t index) {
    if (PageCount()) {
        params.TiffPageNumber = index;
        params.TiffPageCount = *PageCount();
    }
    WriteTiffImage(stream_, chainEnd_, buffer, progress, params);
}

void TTiffMultiPageWriter::WriteEnd(const TImageParams&, const TProgressContext&) {}

} // namespace pagora
