#include "imaging/jp2_writer.h"

#include <algorithm>
#include <cmath>
#include <exception>
#include <limits>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <openjpeg.h>

#include "imaging/Luminance.h"
#include "imaging/Stream.h"
#include "imaging/WriterOutput.h"

namespace pagora {

namespace {

constexpr int MaxResolutions = 6; // five wavelet decomposition levels

// A code stream numbers its tiles with 16 bits (ISO/IEC 15444-1, SOT marker),
// and 65535 is not a tile index.
constexpr std::uint64_t MaxTiles = 65535;

// Our stream as OpenJPEG's output: positions are counted from where the
// writer started, since OpenJPEG seeks back to fill in box lengths.
struct TJp2Output {
    TWriterOutput* Out = nullptr;
    std::int64_t Base = 0;
    bool* Abort = nullptr;
    bool OutputFailed = false;
    std::exception_ptr Error; // raised by the stream, passed on later
    std::string Message;      // OpenJPEG's last error message
};

// Exceptions never travel through OpenJPEG's frames: each callback keeps
// them and fails the operation.
void KeepError(TJp2Output& out) noexcept {
    if (!out.Error)
        out.Error = std::current_exception();
    *out.Abort = true;
}

// A seek fails on a stream that cannot take its buffered bytes (a file on a
// full disk): the same end as a short write.
void OutputFailure(TJp2Output& out) {
    out.OutputFailed = true;
    *out.Abort = true;
}

extern "C" OPJ_SIZE_T Jp2Write(void* data, OPJ_SIZE_T count, void* user) {
    auto* out = static_cast<TJp2Output*>(user);
    if (out->OutputFailed || out->Error)
        return static_cast<OPJ_SIZE_T>(-1);
    try {
        out->Out->Write(data, count);
    } catch (...) {
        KeepError(*out);
        return static_cast<OPJ_SIZE_T>(-1);
    }
    if (!out->Out->ShortWrite())
        return count;
    // OpenJPEG retries a partial write forever; a full disk is a failure.
    OutputFailure(*out);
    return static_cast<OPJ_SIZE_T>(-1);
}

extern "C" OPJ_BOOL Jp2Seek(OPJ_OFF_T position, void* user) {
    auto* out = static_cast<TJp2Output*>(user);
    try {
        if (out->Out->Stream().Seek(out->Base + position))
            return OPJ_TRUE;
        OutputFailure(*out);
    } catch (...) {
        KeepError(*out);
    }
    return OPJ_FALSE;
}

extern "C" OPJ_OFF_T Jp2Skip(OPJ_OFF_T count, void* user) {
    auto* out = static_cast<TJp2Output*>(user);
    try {
        if (out->Out->Stream().Seek(out->Out->Stream().Position() + count))
            return count;
        OutputFailure(*out);
    } catch (...) {
        KeepError(*out);
    }
    return -1;
}

extern "C" void Jp2Quiet(const char*, void*) {}

extern "C" void Jp2ErrorMessage(const char* message, void* user) {
    auto* out = static_cast<TJp2Output*>(user);
    try {
        out->Message = message != nullptr ? message : "";
        while (!out->Message.empty() && (out->Message.back() == '\n' || out->Message.back() == ' '))
            out->Message.pop_back();
    } catch (...) {
        out->Message.clear(); // the error is still reported, without its text
    }
}

struct TImageDeleter {
    void operator()(opj_image_t* image) const { opj_image_destroy(image); }
};
struct TCodecDeleter {
    void operator()(opj_codec_t* codec) const { opj_destroy_codec(codec); }
};
struct TStreamDeleter {
    void operator()(opj_stream_t* stream) const { opj_stream_destroy(stream); }
};

// Calls the progress function; an exception from it is kept and ends the
// row copy like an abort.
void Report(const TProgressContext& progress, int percent, std::exception_ptr& error, bool* abort) {
    if (!progress.Progress)
        return;
    try {
        progress.Progress(percent);
    } catch (...) {
        if (!error)
            error = std::current_exception();
        *abort = true;
    }
}

bool HasTransparency(const TImageBuffer& buffer) {
    if (!buffer.HasAlphaChannel())
        return false;
    const TImageBuffer& alpha = buffer.AlphaChannel();
    for (int y = 0; y < alpha.Height(); ++y) {
        const std::uint8_t* row = alpha.ScanLine(y);
        for (int x = 0; x < alpha.Width(); ++x)
            if (row[x] != 255)
                return true;
    }
    return false;
}

// What the image becomes: sample values, components and the tile grid.
struct TJp2Plan {
    const TImageBuffer* Image = nullptr;
    OPJ_UINT32 Width = 0;
    OPJ_UINT32 Height = 0;
    OPJ_UINT32 Precision = 8;
    std::uint32_t MaxValue = 255;
    bool Grey = false;
    bool Bilevel = false;
    bool Alpha = false;
    OPJ_UINT32 Components = 3;
    // The tile grid: tiles of TileWidth x TileHeight from the top left, the
    // last column and row cut off by the image's edge. An image that fits in
    // one tile is its only tile.
    OPJ_UINT32 TileWidth = 0;
    OPJ_UINT32 TileHeight = 0;
    OPJ_UINT32 TilesAcross = 0;
    OPJ_UINT32 TilesDown = 0;
    int Resolutions = 1;
};

// Writes the samples of image row `y`, columns x0 .. x0 + count - 1: the
// sample of column x0 + i of component c goes to planes[c][i].
template <class TSample>
void RowSamples(const TJp2Plan& plan, int y, OPJ_UINT32 x0, OPJ_UINT32 count,
                TSample* const* planes) {
    const std::uint8_t* row = plan.Image->ScanLine(y);
    const std::uint32_t m = plan.MaxValue;
    if (plan.Bilevel) {
        for (OPJ_UINT32 i = 0; i < count; ++i) {
            const OPJ_UINT32 x = x0 + i;
            planes[0][i] = static_cast<TSample>((row[x / 8] >> (7 - x % 8)) & 1);
        }
        return;
    }
    const std::uint8_t* p = row + 3 * static_cast<std::size_t>(x0);
    if (plan.Grey) {
        for (OPJ_UINT32 i = 0; i < count; ++i, p += 3) {
            const auto level = static_cast<std::uint32_t>(LuminanceSum(p[2], p[1], p[0]) / 100);
            planes[0][i] = static_cast<TSample>(level * m / 255);
        }
        return;
    }
    for (OPJ_UINT32 i = 0; i < count; ++i, p += 3) {
        planes[0][i] = static_cast<TSample>(p[2] * m / 255); // red
        planes[1][i] = static_cast<TSample>(p[1] * m / 255); // green
        planes[2][i] = static_cast<TSample>(p[0] * m / 255); // blue
    }
    if (plan.Alpha) {
        const std::uint8_t* a = plan.Image->AlphaChannel().ScanLine(y) + x0;
        for (OPJ_UINT32 i = 0; i < count; ++i)
            planes[3][i] = static_cast<TSample>(a[i] * m / 255);
    }
}

// Hands the tiles to the library in order, left to right and top to bottom,
// each as its component planes (one byte a sample up to 8 bits of
// precision, two above), and reports progress as the rows are copied.
//
// Rows are copied band by band (a band being one row of tiles): the first
// tile of a band walks its rows, reporting each and reading the abort flag
// after it; an abort ends the row copy there, so the other tiles of the band
// take the same rows and later bands none, the rest being 0, as if the whole
// image had been copied row by row. Returns false when the library fails.
template <class TSample>
bool WriteTiles(const TJp2Plan& plan, opj_codec_t* codec, opj_stream_t* stream,
                const TProgressContext& progress, std::exception_ptr& progressError, bool* abort) {
    std::vector<TSample> tile;
    bool copying = true;
    for (OPJ_UINT32 ty = 0; ty < plan.TilesDown; ++ty) {
        const OPJ_UINT32 y0 = ty * plan.TileHeight;
        const OPJ_UINT32 rows = std::min(plan.TileHeight, plan.Height - y0);
        OPJ_UINT32 rowsCopied = 0;
        for (OPJ_UINT32 tx = 0; tx < plan.TilesAcross; ++tx) {
            const OPJ_UINT32 x0 = tx * plan.TileWidth;
            const OPJ_UINT32 columns = std::min(plan.TileWidth, plan.Width - x0);
            const std::size_t plane = std::size_t{columns} * rows;
            tile.assign(plane * plan.Components, 0);
            TSample* planes[4] = {};
            for (OPJ_UINT32 c = 0; c < plan.Components; ++c)
                planes[c] = tile.data() + c * plane;
            const auto copyRow = [&](OPJ_UINT32 r) {
                TSample* at[4] = {};
                for (OPJ_UINT32 c = 0; c < plan.Components; ++c)
                    at[c] = planes[c] + std::size_t{r} * columns;
                RowSamples(plan, static_cast<int>(y0 + r), x0, columns, at);
            };
            if (tx == 0) {
                while (copying && rowsCopied < rows) {
                    copyRow(rowsCopied);
                    const OPJ_UINT32 y = y0 + rowsCopied++;
                    Report(progress, static_cast<int>(std::uint64_t{y} * 100 / plan.Height),
                           progressError, abort);
                    if (*abort)
                        copying = false;
                }
            } else {
                for (OPJ_UINT32 r = 0; r < rowsCopied; ++r)
                    copyRow(r);
            }
            if (opj_write_tile(codec, ty * plan.TilesAcross + tx,
                               reinterpret_cast<OPJ_BYTE*>(tile.data()),
                               static_cast<OPJ_UINT32>(tile.size() * sizeof(TSample)), stream) == 0)
                return false;
        }
    }
    return true;
}

} // namespace

void WriteJp2Image(TStream& stream, const TImageBuffer& buffer, TImageParams& params,
                   TJp2Format format, const TProgressContext& progress) {
    TWriterOutput checked(stream, progress);
    bool* abort = &checked.AbortFlag();

    if (buffer.IsEmpty() || buffer.Width() < 1 || buffer.Height() < 1)
        throw EImageError("There is no image to write as JPEG 2000");
    if (format != jfJP2 && format != jfCodeStream)
        throw EImageError("JPEG 2000 output kind " + std::to_string(format) + " is not 0 or 1");
    if (buffer.PixelFormat() == pf1g) {
        params.BitsPerSample = 1;
        params.Jp2ColorSpace = 0;
    }
    if (params.Jp2ColorSpace > 2)
        throw EImageError("JPEG 2000 colour space " + std::to_string(params.Jp2ColorSpace) +
                          " is not 0 (grey), 1 or 2 (RGB)");
    if (!(params.Jp2Rate > 0.0 && params.Jp2Rate <= 1.0))
        throw EImageError("JPEG 2000 rate " + std::to_string(params.Jp2Rate) +
                          " is outside the fractions of the uncompressed size (0, 1]");
    if (params.BitsPerSample < 1 || params.BitsPerSample > 16)
        throw EImageError("JPEG 2000 precision of " + std::to_string(params.BitsPerSample) +
                          " bits per sample is outside 1..16");
    if (params.Jp2TileSize < 1)
        throw EImageError("JPEG 2000 tile size " + std::to_string(params.Jp2TileSize) +
                          " is not a number of pixels from 1");

    TJp2Plan plan;
    plan.Width = static_cast<OPJ_UINT32>(buffer.Width());
    plan.Height = static_cast<OPJ_UINT32>(buffer.Height());
    const auto tileSide = static_cast<OPJ_UINT32>(params.Jp2TileSize);
    plan.TileWidth = std::min(plan.Width, tileSide);
    plan.TileHeight = std::min(plan.Height, tileSide);
    plan.TilesAcross = (plan.Width + plan.TileWidth - 1) / plan.TileWidth;
    plan.TilesDown = (plan.Height + plan.TileHeight - 1) / plan.TileHeight;
    if (std::uint64_t{plan.TilesAcross} * plan.TilesDown > MaxTiles)
        throw EImageError("JPEG 2000 tiles of " + std::to_string(params.Jp2TileSize) +
                          " pixels would cut the image of " + std::to_string(plan.Width) + " x " +
                          std::to_string(plan.Height) + " pixels into more than " +
                          std::to_string(MaxTiles) + " tiles");

    // The save operation hands over pf24RGB or pf1g; anything else is
    // encoded from a 24-bit copy.
    std::optional<TImageBuffer> copy;
    plan.Image = &buffer;
    if (buffer.PixelFormat() != pf24RGB && buffer.PixelFormat() != pf1g) {
        copy.emplace(buffer);
        copy->SetPixelFormat(pf24RGB);
        plan.Image = &*copy;
    }

    plan.Precision = static_cast<OPJ_UINT32>(params.BitsPerSample);
    plan.MaxValue = (std::uint32_t{1} << plan.Precision) - 1;
    plan.Grey = params.Jp2ColorSpace == 0;
    plan.Bilevel = plan.Image->PixelFormat() == pf1g;
    plan.Alpha = !plan.Grey && HasTransparency(*plan.Image);
    plan.Components = plan.Grey ? 1 : (plan.Alpha ? 4 : 3);
    const std::size_t sampleSize = plan.Precision <= 8 ? 1 : 2;
    if (std::uint64_t{plan.TileWidth} * plan.TileHeight * plan.Components * sampleSize >
        std::numeric_limits<OPJ_UINT32>::max())
        throw EImageError("JPEG 2000 tiles of " + std::to_string(plan.TileWidth) + " x " +
                          std::to_string(plan.TileHeight) + " pixels are too large to encode");
    // Each decomposition level halves a tile; a small one gets fewer.
    while (plan.Resolutions < MaxResolutions &&
           (std::min(plan.TileWidth, plan.TileHeight) >> plan.Resolutions) >= 1)
        ++plan.Resolutions;

    // The image holds no samples: they go to the library a tile at a time.
    opj_image_cmptparm_t parms[4] = {};
    for (OPJ_UINT32 c = 0; c < plan.Components; ++c) {
        parms[c].dx = 1;
        parms[c].dy = 1;
        parms[c].w = plan.Width;
        parms[c].h = plan.Height;
        parms[c].x0 = 0;
        parms[c].y0 = 0;
        parms[c].prec = plan.Precision;
        parms[c].sgnd = 0;
    }
    std::unique_ptr<opj_image_t, TImageDeleter> jpxImage(opj_image_tile_create(
        plan.Components, parms, plan.Grey ? OPJ_CLRSPC_GRAY : OPJ_CLRSPC_SRGB));
    if (!jpxImage)
        throw std::bad_alloc();
    jpxImage->x0 = 0;
    jpxImage->y0 = 0;
    jpxImage->x1 = plan.Width;
    jpxImage->y1 = plan.Height;
    if (plan.Alpha)
        jpxImage->comps[3].alpha = 1; // written as an opacity channel (cdef box)

    opj_cparameters_t parameters;
    opj_set_default_encoder_parameters(&parameters);
    parameters.irreversible = 0;
    parameters.tcp_numlayers = 1;
    parameters.cp_disto_alloc = 1;
    // OpenJPEG takes a compression ratio; 1 (or 0) is lossless.
    parameters.tcp_rates[0] =
        params.Jp2Rate >= 1.0 ? 0.0f : static_cast<float>(1.0 / params.Jp2Rate);
    parameters.tcp_mct = static_cast<char>(plan.Components >= 3 ? 1 : 0);
    if (params.Jp2Progression == 0)
        parameters.prog_order = OPJ_LRCP;
    else if (params.Jp2Progression == 1)
        parameters.prog_order = OPJ_RLCP;
    parameters.numresolution = plan.Resolutions;
    // A single tile of the image's size is what an untiled code stream holds.
    parameters.tile_size_on = OPJ_TRUE;
    parameters.cp_tx0 = 0;
    parameters.cp_ty0 = 0;
    parameters.cp_tdx = static_cast<int>(plan.TileWidth);
    parameters.cp_tdy = static_cast<int>(plan.TileHeight);

    TJp2Output output;
    output.Out = &checked;
    output.Base = stream.Position();
    output.Abort = abort;

    std::unique_ptr<opj_codec_t, TCodecDeleter> codec(
        opj_create_compress(format == jfJP2 ? OPJ_CODEC_JP2 : OPJ_CODEC_J2K));
    std::unique_ptr<opj_stream_t, TStreamDeleter> jpxStream(
        opj_stream_create(OPJ_J2K_STREAM_CHUNK_SIZE, OPJ_FALSE));
    if (!codec || !jpxStream)
        throw std::bad_alloc();
    opj_set_info_handler(codec.get(), Jp2Quiet, nullptr);
    opj_set_warning_handler(codec.get(), Jp2Quiet, nullptr);
    opj_set_error_handler(codec.get(), Jp2ErrorMessage, &output);
    opj_stream_set_user_data(jpxStream.get(), &output, nullptr);
    opj_stream_set_write_function(jpxStream.get(), Jp2Write);
    opj_stream_set_seek_function(jpxStream.get(), Jp2Seek);
    opj_stream_set_skip_function(jpxStream.get(), Jp2Skip);

    std::exception_ptr progressError;
    bool encoded = opj_setup_encoder(codec.get(), &parameters, jpxImage.get()) != 0 &&
                   opj_start_compress(codec.get(), jpxImage.get(), jpxStream.get()) != 0;
    if (encoded)
        encoded = sampleSize == 1 ? WriteTiles<std::uint8_t>(plan, codec.get(), jpxStream.get(),
                                                             progress, progressError, abort)
                                  : WriteTiles<std::uint16_t>(plan, codec.get(), jpxStream.get(),
                                                              progress, progressError, abort);
    encoded = encoded && opj_end_compress(codec.get(), jpxStream.get()) != 0;
    jpxStream.reset();
    codec.reset();
    jpxImage.reset();

    if (output.Error)
        std::rethrow_exception(output.Error);
    if (!encoded && !output.OutputFailed)
        throw EImageError("Error on creating JPEG 2000 image" +
                          (output.Message.empty() ? std::string() : ": " + output.Message));
    if (progressError)
        std::rethrow_exception(progressError);
}

} // namespace pagora
