#include "imaging/jp2_writer.h"

#include <algorithm>
#include <cmath>
#include <exception>
#include <memory>
#include <optional>
#include <string>

#include <openjpeg.h>

#include "imaging/Luminance.h"
#include "imaging/Stream.h"

namespace pagora {

namespace {

constexpr int MaxResolutions = 6; // five wavelet decomposition levels

// Our stream as OpenJPEG's output: positions are counted from where the
// writer started, since OpenJPEG seeks back to fill in box lengths.
struct TJp2Output {
    TStream* Stream = nullptr;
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
        if (out->Stream->Write(data, count) == count)
            return count;
    } catch (...) {
        KeepError(*out);
        return static_cast<OPJ_SIZE_T>(-1);
    }
    // OpenJPEG retries a partial write forever; a full disk is a failure.
    OutputFailure(*out);
    return static_cast<OPJ_SIZE_T>(-1);
}

extern "C" OPJ_BOOL Jp2Seek(OPJ_OFF_T position, void* user) {
    auto* out = static_cast<TJp2Output*>(user);
    try {
        if (out->Stream->Seek(out->Base + position))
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
        if (out->Stream->Seek(out->Stream->Position() + count))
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
void Report(const TProgressContext& progress, int percent, std::exception_ptr& error,
            bool* abort) {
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

} // namespace

void WriteJp2Image(TStream& stream, const TImageBuffer& buffer, TImageParams& params,
                   TJp2Format format, const TProgressContext& progress) {
    bool localAbort = false;
    bool* abort = progress.AbortFlag != nullptr ? progress.AbortFlag : &localAbort;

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

    // The save operation hands over pf24RGB or pf1g; anything else is
    // encoded from a 24-bit copy.
    std::optional<TImageBuffer> copy;
    const TImageBuffer* image = &buffer;
    if (buffer.PixelFormat() != pf24RGB && buffer.PixelFormat() != pf1g) {
        copy.emplace(buffer);
        copy->SetPixelFormat(pf24RGB);
        image = &*copy;
    }

    const auto width = static_cast<OPJ_UINT32>(image->Width());
    const auto height = static_cast<OPJ_UINT32>(image->Height());
    const auto precision = static_cast<OPJ_UINT32>(params.BitsPerSample);
    const std::uint32_t maxValue = (std::uint32_t{1} << precision) - 1;
    const bool grey = params.Jp2ColorSpace == 0;
    const bool bilevel = image->PixelFormat() == pf1g;
    const bool alpha = !grey && HasTransparency(*image);
    const OPJ_UINT32 components = grey ? 1 : (alpha ? 4 : 3);

    opj_image_cmptparm_t parms[4] = {};
    for (OPJ_UINT32 c = 0; c < components; ++c) {
        parms[c].dx = 1;
        parms[c].dy = 1;
        parms[c].w = width;
        parms[c].h = height;
        parms[c].x0 = 0;
        parms[c].y0 = 0;
        parms[c].prec = precision;
        parms[c].sgnd = 0;
    }
    std::unique_ptr<opj_image_t, TImageDeleter> jpxImage(
        opj_image_create(components, parms, grey ? OPJ_CLRSPC_GRAY : OPJ_CLRSPC_SRGB));
    if (!jpxImage)
        throw std::bad_alloc();
    jpxImage->x0 = 0;
    jpxImage->y0 = 0;
    jpxImage->x1 = width;
    jpxImage->y1 = height;
    if (alpha)
        jpxImage->comps[3].alpha = 1; // written as an opacity channel (cdef box)

    // Samples, row by row from the top; the library starts them at 0.
    std::exception_ptr progressError;
    for (OPJ_UINT32 y = 0; y < height; ++y) {
        const std::uint8_t* row = image->ScanLine(static_cast<int>(y));
        const std::size_t start = static_cast<std::size_t>(y) * width;
        if (bilevel) {
            OPJ_INT32* out = jpxImage->comps[0].data + start;
            for (OPJ_UINT32 x = 0; x < width; ++x)
                out[x] = (row[x / 8] >> (7 - x % 8)) & 1;
        } else if (grey) {
            OPJ_INT32* out = jpxImage->comps[0].data + start;
            for (OPJ_UINT32 x = 0; x < width; ++x) {
                const std::uint8_t* p = row + 3 * x;
                const auto level = static_cast<std::uint32_t>(LuminanceSum(p[2], p[1], p[0]) / 100);
                out[x] = static_cast<OPJ_INT32>(level * maxValue / 255);
            }
        } else {
            OPJ_INT32* red = jpxImage->comps[0].data + start;
            OPJ_INT32* green = jpxImage->comps[1].data + start;
            OPJ_INT32* blue = jpxImage->comps[2].data + start;
            for (OPJ_UINT32 x = 0; x < width; ++x) {
                const std::uint8_t* p = row + 3 * x;
                blue[x] = static_cast<OPJ_INT32>(p[0] * maxValue / 255);
                green[x] = static_cast<OPJ_INT32>(p[1] * maxValue / 255);
                red[x] = static_cast<OPJ_INT32>(p[2] * maxValue / 255);
            }
            if (alpha) {
                const std::uint8_t* a = image->AlphaChannel().ScanLine(static_cast<int>(y));
                OPJ_INT32* out = jpxImage->comps[3].data + start;
                for (OPJ_UINT32 x = 0; x < width; ++x)
                    out[x] = static_cast<OPJ_INT32>(a[x] * maxValue / 255);
            }
        }
        Report(progress, static_cast<int>(std::uint64_t{y} * 100 / height), progressError, abort);
        if (*abort)
            break;
    }

    opj_cparameters_t parameters;
    opj_set_default_encoder_parameters(&parameters);
    parameters.irreversible = 0;
    parameters.tcp_numlayers = 1;
    parameters.cp_disto_alloc = 1;
    // OpenJPEG takes a compression ratio; 1 (or 0) is lossless.
    parameters.tcp_rates[0] = params.Jp2Rate >= 1.0 ? 0.0f : static_cast<float>(1.0 / params.Jp2Rate);
    parameters.tcp_mct = static_cast<char>(components >= 3 ? 1 : 0);
    if (params.Jp2Progression == 0)
        parameters.prog_order = OPJ_LRCP;
    else if (params.Jp2Progression == 1)
        parameters.prog_order = OPJ_RLCP;
    // Each decomposition level halves the image; a small image gets fewer.
    int resolutions = 1;
    while (resolutions < MaxResolutions &&
           (std::min(width, height) >> resolutions) >= 1)
        ++resolutions;
    parameters.numresolution = resolutions;

    TJp2Output output;
    output.Stream = &stream;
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

    const bool encoded = opj_setup_encoder(codec.get(), &parameters, jpxImage.get()) != 0 &&
                         opj_start_compress(codec.get(), jpxImage.get(), jpxStream.get()) != 0 &&
                         opj_encode(codec.get(), jpxStream.get()) != 0 &&
                         opj_end_compress(codec.get(), jpxStream.get()) != 0;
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
