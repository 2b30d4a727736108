/*
 * Builds the encoder for one strip. Uncompressed and deflate coding are defined here, and the
 * factory hands the CCITT, LZW and PackBits cases to their own encoders. Each encoder writes only
 * through the TWriterOutput it was given, so after a short write its bytes are dropped there while
 * coding goes on. The deflate encoder streams: each Row call passes the row to zlib at once and
 * writes whatever compressed output is ready, and Finish drains the rest.
 */
#include "imaging/StripEncoder.h"

#include <cstring>
#include <string>
#include <vector>

#include <zlib.h>

#include "imaging/ImageError.h"
#include "imaging/tiff_ccitt.h"
#include "imaging/tiff_lzw.h"
#include "imaging/tiff_packbits.h"

namespace pagora {

namespace {

// Compression = 1: the rows as they are.
class TUncompressedEncoder final : public TStripEncoder {
public:
    explicit TUncompressedEncoder(TWriterOutput& out) : out_(out) {}

    void Row(const std::uint8_t* row, std::size_t bytes) override { out_.Write(row, bytes); }
    void Finish() override {}

private:
    TWriterOutput& out_;
};

// Compression = 32946: the strip as one zlib stream.
class TDeflateEncoder final : public TStripEncoder {
public:
    TDeflateEncoder(int level, TWriterOutput& out) : out_(out), buffer_(65536) {
        // Zeroing leaves zalloc, zfree and opaque null, which makes zlib use its default
        // allocator.
        std::memset(&zip_, 0, sizeof zip_);
        if (deflateInit(&zip_, level) != Z_OK)
            throw EImageError("zlib cannot start a deflate stream");
    }
    // Frees zlib's state whether or not Finish ran, so an encoder dropped after an error still
    // releases it.
    ~TDeflateEncoder() override { deflateEnd(&zip_); }
    TDeflateEncoder(const TDeflateEncoder&) = delete;
    TDeflateEncoder& operator=(const TDeflateEncoder&) = delete;

    void Row(const std::uint8_t* row, std::size_t bytes) override {
        Deflate(row, bytes, Z_NO_FLUSH);
    }
    void Finish() override { Deflate(nullptr, 0, Z_FINISH); }

private:
    void Deflate(const std::uint8_t* data, std::size_t bytes, int flush) {
        zip_.next_in = const_cast<Bytef*>(data);
        zip_.avail_in = static_cast<uInt>(bytes);
        // Each pass hands zlib the whole 64 KiB buffer again and writes what it produced, possibly
        // nothing. Without Z_FINISH the loop stops once the input is used up and the buffer was
        // not filled, since a full buffer may mean more output is pending; with Z_FINISH it runs
        // until zlib reports the stream's end.
        for (;;) {
            zip_.next_out = buffer_.data();
            zip_.avail_out = static_cast<uInt>(buffer_.size());
            const int rc = deflate(&zip_, flush);
            if (rc == Z_STREAM_ERROR)
                throw EImageError("zlib failed to deflate a strip");
            out_.Write(buffer_.data(), buffer_.size() - zip_.avail_out);
            if (flush == Z_FINISH ? rc == Z_STREAM_END
                                  : (zip_.avail_in == 0 && zip_.avail_out != 0))
                break;
        }
    }

    TWriterOutput& out_;
    z_stream zip_;
    std::vector<std::uint8_t> buffer_;
};

} // namespace

std::unique_ptr<TStripEncoder> MakeStripEncoder(const TStripCoding& coding, TWriterOutput& out) {
    switch (coding.Compression) {
    case TStripCompression::CcittRle:
    case TStripCompression::CcittGroup3:
    case TStripCompression::CcittGroup3TwoD:
    case TStripCompression::CcittGroup4:
        // Checked before the encoder exists, so a bad fill order throws before anything is
        // written.
        if (coding.FillOrder != 1 && coding.FillOrder != 2)
            throw EImageError("CCITT fill order " + std::to_string(coding.FillOrder) +
                              " is neither 1 nor 2");
        return std::make_unique<TCcittEncoder>(coding.Compression, coding.Width, coding.FillOrder,
                                               out);
    case TStripCompression::Lzw:
        return std::make_unique<TLzwStripEncoder>(coding.LzwEncoder, out);
    case TStripCompression::PackBits:
        return std::make_unique<TPackBitsEncoder>(out);
    case TStripCompression::Deflate:
        return std::make_unique<TDeflateEncoder>(coding.DeflateLevel, out);
    case TStripCompression::None:
        break;
    }
    return std::make_unique<TUncompressedEncoder>(out);
}

} // namespace pagora
