// libtiff as an independent reader (and a container builder) for the tests
// and fuzz targets of the TIFF writer and its encoders. No GoogleTest here:
// the fuzz targets include it too.
#pragma once

#include <algorithm>
#include <cstdarg>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <string>
#include <utility>
#include <vector>

#include <tiffio.h>

namespace pagora::test {

// A libtiff handle on bytes in memory, with its own error and warning log.
class TMemoryTiff {
public:
    // mode "r" reads `bytes`; mode "w" starts an empty file.
    TMemoryTiff(std::vector<std::uint8_t> bytes, const char* mode) : data_(std::move(bytes)) {
        TIFFOpenOptions* options = TIFFOpenOptionsAlloc();
        TIFFOpenOptionsSetErrorHandlerExtR(options, &TMemoryTiff::OnError, this);
        TIFFOpenOptionsSetWarningHandlerExtR(options, &TMemoryTiff::OnWarning, this);
        tif_ = TIFFClientOpenExt("memory", mode, this, &Read, &Write, &Seek, &CloseProc, &SizeProc,
                                 &Map, &Unmap, options);
        TIFFOpenOptionsFree(options);
    }
    ~TMemoryTiff() { Close(); }
    TMemoryTiff(const TMemoryTiff&) = delete;
    TMemoryTiff& operator=(const TMemoryTiff&) = delete;

    TIFF* Handle() const { return tif_; }
    void Close() {
        if (tif_ != nullptr)
            TIFFClose(tif_);
        tif_ = nullptr;
    }
    const std::vector<std::uint8_t>& Bytes() const { return data_; }

    std::vector<std::string> Errors;
    std::vector<std::string> Warnings;

private:
    static std::string Format(const char* module, const char* fmt, va_list ap) {
        char text[1024];
        std::vsnprintf(text, sizeof text, fmt, ap);
        return std::string(module != nullptr ? module : "") + ": " + text;
    }
    static int OnError(TIFF*, void* self, const char* module, const char* fmt, va_list ap) {
        static_cast<TMemoryTiff*>(self)->Errors.push_back(Format(module, fmt, ap));
        return 1;
    }
    static int OnWarning(TIFF*, void* self, const char* module, const char* fmt, va_list ap) {
        static_cast<TMemoryTiff*>(self)->Warnings.push_back(Format(module, fmt, ap));
        return 1;
    }
    static tmsize_t Read(thandle_t h, void* buf, tmsize_t size) {
        auto* self = static_cast<TMemoryTiff*>(h);
        if (self->pos_ >= self->data_.size() || size <= 0)
            return 0;
        const std::size_t n =
            std::min<std::size_t>(static_cast<std::size_t>(size), self->data_.size() - self->pos_);
        std::memcpy(buf, self->data_.data() + self->pos_, n);
        self->pos_ += n;
        return static_cast<tmsize_t>(n);
    }
    static tmsize_t Write(thandle_t h, void* buf, tmsize_t size) {
        auto* self = static_cast<TMemoryTiff*>(h);
        if (size <= 0)
            return 0;
        const std::size_t end = self->pos_ + static_cast<std::size_t>(size);
        if (end > self->data_.size())
            self->data_.resize(end);
        std::memcpy(self->data_.data() + self->pos_, buf, static_cast<std::size_t>(size));
        self->pos_ = end;
        return size;
    }
    static toff_t Seek(thandle_t h, toff_t off, int whence) {
        auto* self = static_cast<TMemoryTiff*>(h);
        std::uint64_t base = 0;
        if (whence == SEEK_CUR)
            base = self->pos_;
        else if (whence == SEEK_END)
            base = self->data_.size();
        self->pos_ = static_cast<std::size_t>(base + off);
        return self->pos_;
    }
    static int CloseProc(thandle_t) { return 0; }
    static toff_t SizeProc(thandle_t h) { return static_cast<TMemoryTiff*>(h)->data_.size(); }
    static int Map(thandle_t, void**, toff_t*) { return 0; }
    static void Unmap(thandle_t, void*, toff_t) {}

    std::vector<std::uint8_t> data_;
    std::size_t pos_ = 0;
    TIFF* tif_ = nullptr;
};

// What libtiff reads back from one image of a TIFF.
struct TDecodedTiff {
    bool Opened = false;
    bool Decoded = false; // every strip decoded without an error
    std::uint32_t Width = 0;
    std::uint32_t Height = 0;
    std::uint16_t BitsPerSample = 0;
    std::uint16_t SamplesPerPixel = 0;
    std::uint16_t Photometric = 0xFFFF; // 0xFFFF: tag missing
    std::uint16_t Compression = 0;
    std::uint16_t FillOrder = 0;
    std::uint16_t Predictor = 0;
    std::uint32_t RowsPerStrip = 0;
    std::uint32_t Strips = 0;
    float XResolution = 0; // 0: tag missing
    std::vector<std::uint16_t> ExtraSamples;
    // The PageNumber tag, when there is one: the page, then the page count.
    bool HasPageNumber = false;
    std::uint16_t PageNumber = 0;
    std::uint16_t PageCount = 0;
    std::size_t RowBytes = 0;        // TIFFScanlineSize
    std::vector<std::uint8_t> Rows;  // Height rows of RowBytes bytes, top first
    std::vector<std::uint32_t> Rgba; // TIFFReadRGBAImageOriented, top-left origin (when asked)
    std::vector<std::string> Errors;
    std::vector<std::string> Warnings;

    const std::uint8_t* Row(std::uint32_t y) const { return Rows.data() + y * RowBytes; }
};

// Opens image `directory` of `bytes` with libtiff and decodes every strip;
// with `rgba` also the RGBA rendering libtiff makes of it.
inline TDecodedTiff DecodeTiff(const std::vector<std::uint8_t>& bytes, int directory = 0,
                               bool rgba = false) {
    TDecodedTiff out;
    TMemoryTiff file(bytes, "rc"); // "c": strips as stored, not cut into smaller ones
    TIFF* tif = file.Handle();
    if (tif != nullptr &&
        (directory == 0 || TIFFSetDirectory(tif, static_cast<tdir_t>(directory)))) {
        out.Opened = true;
        TIFFGetField(tif, TIFFTAG_IMAGEWIDTH, &out.Width);
        TIFFGetField(tif, TIFFTAG_IMAGELENGTH, &out.Height);
        TIFFGetFieldDefaulted(tif, TIFFTAG_BITSPERSAMPLE, &out.BitsPerSample);
        TIFFGetFieldDefaulted(tif, TIFFTAG_SAMPLESPERPIXEL, &out.SamplesPerPixel);
        TIFFGetField(tif, TIFFTAG_PHOTOMETRIC, &out.Photometric);
        TIFFGetFieldDefaulted(tif, TIFFTAG_COMPRESSION, &out.Compression);
        TIFFGetFieldDefaulted(tif, TIFFTAG_FILLORDER, &out.FillOrder);
        TIFFGetField(tif, TIFFTAG_XRESOLUTION, &out.XResolution);
        // The predictor only exists for the codings that have one.
        if (out.Compression == COMPRESSION_LZW || out.Compression == COMPRESSION_ADOBE_DEFLATE ||
            out.Compression == COMPRESSION_DEFLATE)
            TIFFGetFieldDefaulted(tif, TIFFTAG_PREDICTOR, &out.Predictor);
        TIFFGetFieldDefaulted(tif, TIFFTAG_ROWSPERSTRIP, &out.RowsPerStrip);
        std::uint16_t extraCount = 0;
        std::uint16_t* extra = nullptr;
        if (TIFFGetField(tif, TIFFTAG_EXTRASAMPLES, &extraCount, &extra) && extra != nullptr)
            out.ExtraSamples.assign(extra, extra + extraCount);
        out.HasPageNumber =
            TIFFGetField(tif, TIFFTAG_PAGENUMBER, &out.PageNumber, &out.PageCount) != 0;
        out.Strips = TIFFNumberOfStrips(tif);
        out.RowBytes = static_cast<std::size_t>(TIFFScanlineSize(tif));
        const std::size_t total = out.RowBytes * out.Height;
        // A strip is decoded into its own buffer so that a short last strip
        // lands in the right place.
        const auto stripSize = static_cast<std::size_t>(TIFFStripSize(tif));
        if (out.RowBytes > 0 && total / out.RowBytes == out.Height &&
            total < (std::size_t{1} << 31)) {
            out.Rows.assign(total, 0);
            std::vector<std::uint8_t> strip(stripSize);
            bool ok = true;
            std::size_t filled = 0;
            for (std::uint32_t s = 0; s < out.Strips && ok; ++s) {
                const tmsize_t n =
                    TIFFReadEncodedStrip(tif, s, strip.data(), static_cast<tmsize_t>(strip.size()));
                if (n < 0) {
                    ok = false;
                    break;
                }
                const std::size_t take =
                    std::min<std::size_t>(static_cast<std::size_t>(n), total - filled);
                std::memcpy(out.Rows.data() + filled, strip.data(), take);
                filled += take;
            }
            out.Decoded = ok && filled == total;
        }
        if (rgba && out.Width > 0 && out.Height > 0) {
            out.Rgba.assign(static_cast<std::size_t>(out.Width) * out.Height, 0);
            if (!TIFFReadRGBAImageOriented(tif, out.Width, out.Height, out.Rgba.data(),
                                           ORIENTATION_TOPLEFT, 0))
                out.Rgba.clear();
        }
    }
    file.Close();
    out.Errors = file.Errors;
    out.Warnings = file.Warnings;
    return out;
}

// The number of images libtiff finds in `bytes` (0 when it cannot open them).
inline int CountTiffDirectories(const std::vector<std::uint8_t>& bytes) {
    TMemoryTiff file(bytes, "r");
    if (file.Handle() == nullptr)
        return 0;
    return static_cast<int>(TIFFNumberOfDirectories(file.Handle()));
}

// A TIFF around strips that some encoder made, built by libtiff, so that
// libtiff's decoders can read an encoder's output on its own.
struct TRawTiffLayout {
    std::uint32_t Width = 0;
    std::uint32_t Height = 0;
    std::uint32_t RowsPerStrip = 0;
    std::uint16_t BitsPerSample = 8;
    std::uint16_t SamplesPerPixel = 1;
    std::uint16_t Photometric = PHOTOMETRIC_MINISBLACK;
    std::uint16_t Compression = COMPRESSION_NONE;
    std::uint16_t FillOrder = FILLORDER_MSB2LSB;
    std::uint32_t T4Options = 0;
    std::uint16_t Predictor = 0; // 0: no tag
};

inline std::vector<std::uint8_t>
WrapRawStrips(const TRawTiffLayout& layout, const std::vector<std::vector<std::uint8_t>>& strips) {
    TMemoryTiff file({}, "w");
    TIFF* tif = file.Handle();
    if (tif == nullptr)
        return {};
    TIFFSetField(tif, TIFFTAG_IMAGEWIDTH, layout.Width);
    TIFFSetField(tif, TIFFTAG_IMAGELENGTH, layout.Height);
    TIFFSetField(tif, TIFFTAG_BITSPERSAMPLE, layout.BitsPerSample);
    TIFFSetField(tif, TIFFTAG_SAMPLESPERPIXEL, layout.SamplesPerPixel);
    TIFFSetField(tif, TIFFTAG_PHOTOMETRIC, layout.Photometric);
    TIFFSetField(tif, TIFFTAG_PLANARCONFIG, PLANARCONFIG_CONTIG);
    TIFFSetField(tif, TIFFTAG_COMPRESSION, layout.Compression);
    TIFFSetField(tif, TIFFTAG_FILLORDER, layout.FillOrder);
    TIFFSetField(tif, TIFFTAG_ROWSPERSTRIP, layout.RowsPerStrip);
    if (layout.Compression == COMPRESSION_CCITTFAX3)
        TIFFSetField(tif, TIFFTAG_GROUP3OPTIONS, layout.T4Options);
    if (layout.Predictor != 0)
        TIFFSetField(tif, TIFFTAG_PREDICTOR, layout.Predictor);
    for (std::size_t s = 0; s < strips.size(); ++s)
        TIFFWriteRawStrip(tif, static_cast<std::uint32_t>(s),
                          const_cast<std::uint8_t*>(strips[s].data()),
                          static_cast<tmsize_t>(strips[s].size()));
    TIFFWriteDirectory(tif);
    file.Close();
    return file.Bytes();
}

} // namespace pagora::test
