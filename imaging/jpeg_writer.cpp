#include "imaging/jpeg_writer.h"

#include <algorithm>
#include <climits>
#include <csetjmp>
#include <cstdio>
#include <cstring>
#include <exception>
#include <memory>
#include <optional>
#include <string>
#include <vector>

// jpeglib.h needs size_t and FILE declared first.
#include <jerror.h>
#include <jpeglib.h>

#include "imaging/Stream.h"
#include "imaging/WriterOutput.h"

static_assert(JPEG_LIB_VERSION == 62, "the JPEG writer is written against the libjpeg 6.2 API");

namespace pagora {

namespace {

constexpr std::size_t OutputBufferSize = 65536;

constexpr std::uint8_t App1 = 0xE1;
constexpr std::uint8_t App2 = 0xE2;
constexpr std::uint8_t App14 = 0xEE;
constexpr std::uint8_t Com = 0xFE;

// ------------------------------------------------------------ error manager

// libjpeg's error manager followed by what our handlers need. error_exit
// jumps back to RunCompressor, the one place that calls setjmp.
struct TErrorManager {
    jpeg_error_mgr Pub; // first, so that a pointer to it is a pointer to the whole
    std::jmp_buf Jump;
    bool* Abort = nullptr;
    char Message[JMSG_LENGTH_MAX] = {};
};

// The library's text for the current message code, every printf-style
// argument placeholder replaced by "?"; "Corrupted" for a code the table does
// not hold.
void FormatMessage(const jpeg_error_mgr& err, char* out, std::size_t size) {
    const char* text = nullptr;
    if (err.msg_code >= 0 && err.msg_code <= err.last_jpeg_message &&
        err.jpeg_message_table != nullptr)
        text = err.jpeg_message_table[err.msg_code];
    if (text == nullptr)
        text = "Corrupted";
    std::size_t n = 0;
    for (const char* p = text; *p != '\0' && n + 1 < size; ++p) {
        if (*p != '%') {
            out[n++] = *p;
            continue;
        }
        if (p[1] == '%') {
            out[n++] = '%';
            ++p;
            continue;
        }
        // Skip flags, width, precision and length up to the conversion letter.
        ++p;
        while (*p != '\0' && std::strchr("-+ #0123456789.*hlLqjzt", *p) != nullptr)
            ++p;
        out[n++] = '?';
        if (*p == '\0')
            break;
    }
    out[n] = '\0';
}

extern "C" void ErrorExit(j_common_ptr cinfo) {
    auto* err = reinterpret_cast<TErrorManager*>(cinfo->err);
    if (err->Abort != nullptr)
        *err->Abort = true;
    // Too few rows only ends the image; the library carries on.
    if (err->Pub.msg_code == JERR_TOO_LITTLE_DATA)
        return;
    FormatMessage(err->Pub, err->Message, sizeof err->Message);
    std::longjmp(err->Jump, 1);
}

extern "C" void EmitMessage(j_common_ptr cinfo, int level) {
    if (level < 0)
        ++cinfo->err->num_warnings; // warnings are counted, never shown
}

extern "C" void OutputMessage(j_common_ptr) {}

// ------------------------------------------------------- destination manager

struct TDestination {
    jpeg_destination_mgr Pub; // first, as above
    TWriterOutput* Out = nullptr;
    bool* Abort = nullptr;
    std::exception_ptr Error; // an exception the stream raised, passed on later
    std::uint8_t* Buffer = nullptr;
};

// Writes `count` bytes through the checked output (a shortfall sets the
// abort flag there); an exception from the stream sets it too. Exceptions
// never travel through the library's frames.
void DestinationWrite(TDestination& dest, std::size_t count) noexcept {
    try {
        dest.Out->Write(dest.Buffer, count);
    } catch (...) {
        if (!dest.Error)
            dest.Error = std::current_exception();
        *dest.Abort = true;
    }
}

extern "C" void InitDestination(j_compress_ptr cinfo) {
    auto* dest = reinterpret_cast<TDestination*>(cinfo->dest);
    dest->Pub.next_output_byte = dest->Buffer;
    dest->Pub.free_in_buffer = OutputBufferSize;
}

extern "C" boolean EmptyOutputBuffer(j_compress_ptr cinfo) {
    auto* dest = reinterpret_cast<TDestination*>(cinfo->dest);
    DestinationWrite(*dest, OutputBufferSize);
    dest->Pub.next_output_byte = dest->Buffer;
    dest->Pub.free_in_buffer = OutputBufferSize;
    return TRUE; // never suspend
}

extern "C" void TermDestination(j_compress_ptr cinfo) {
    auto* dest = reinterpret_cast<TDestination*>(cinfo->dest);
    DestinationWrite(*dest, OutputBufferSize - dest->Pub.free_in_buffer);
    dest->Pub.next_output_byte = dest->Buffer;
    dest->Pub.free_in_buffer = OutputBufferSize;
}

// ------------------------------------------------------------------ one job

// Everything one compression needs, prepared before the library runs so that
// RunCompressor holds no object with a destructor.
struct TJob {
    jpeg_compress_struct Cinfo{};
    TErrorManager Error{};
    TDestination Dest{};
    bool Created = false;

    const TImageBuffer* Image = nullptr;
    const TImageParams* Params = nullptr;
    const TProgressContext* Progress = nullptr;
    bool* Abort = nullptr;
    bool Cmyk = false; // four-component input (JpegColorSpace 3 and 4)
    bool InkForm = false;
    std::uint8_t* Scratch = nullptr;
    const TJpegMarker* const* Markers = nullptr;
    std::size_t MarkerCount = 0;

    // Running progress state: rows the library took and the percent per row.
    std::int64_t RowCounter = 0;
    double PercentPerRow = 0.0;
    int LastPercent = -1;
    std::exception_ptr ProgressError;
};

J_COLOR_SPACE TargetColorSpace(std::uint8_t value) {
    switch (value) {
    case jcGrey:
        return JCS_GRAYSCALE;
    case jcYCbCr:
        return JCS_YCbCr;
    case jcCmyk:
        return JCS_CMYK;
    case jcYCbCrK:
        return JCS_YCCK;
    default:
        return JCS_RGB;
    }
}

UINT16 Density(std::int32_t dpi) {
    if (dpi == 0)
        return static_cast<UINT16>(DefaultDpi);
    return static_cast<UINT16>(static_cast<std::uint32_t>(dpi) & 0xFFFFu);
}

// Calls the progress function; an exception from it is kept and stops the rows.
void ReportProgress(TJob& job, int percent) noexcept {
    try {
        job.Progress->Report(percent);
    } catch (...) {
        job.ProgressError = std::current_exception();
        *job.Abort = true;
    }
}

void PrepareRow(TJob& job, int row, JSAMPROW& sample) {
    const std::uint8_t* bgr = job.Image->ScanLine(row);
    if (!job.Cmyk) {
        // Three-component input goes in as it is stored: blue, green, red
        // (JCS_EXT_BGR); the library converts to the target colour space.
        sample = const_cast<std::uint8_t*>(bgr);
        return;
    }
    const auto width = static_cast<std::size_t>(job.Image->Width());
    ConvertBgrToCmyk(bgr, job.Scratch, width);
    if (job.InkForm)
        for (std::size_t i = 0; i < width * 4; ++i)
            job.Scratch[i] = static_cast<std::uint8_t>(255 - job.Scratch[i]);
    sample = job.Scratch;
}

// The one function that calls setjmp. A libjpeg error longjmps back here and
// the function returns false; no object with a destructor lives in this frame,
// and no C++ exception passes through it or through the library.
bool RunCompressor(TJob& job) {
    j_compress_ptr cinfo = &job.Cinfo;
    if (setjmp(job.Error.Jump) != 0)
        return false;

    jpeg_create_compress(cinfo);
    job.Created = true;
    cinfo->dest = &job.Dest.Pub;
    if (*job.Abort)
        return true;

    const TImageParams& params = *job.Params;
    cinfo->image_width = static_cast<JDIMENSION>(job.Image->Width());
    cinfo->image_height = static_cast<JDIMENSION>(job.Image->Height());
    cinfo->input_components = job.Cmyk ? 4 : 3;
    cinfo->in_color_space = job.Cmyk ? JCS_CMYK : JCS_EXT_BGR;

    jpeg_set_defaults(cinfo);
    jpeg_set_colorspace(cinfo, TargetColorSpace(params.JpegColorSpace));

    cinfo->density_unit = 1; // dots per inch
    cinfo->X_density = Density(params.DpiX);
    cinfo->Y_density = Density(params.DpiY);

    switch (params.JpegDctMethod) {
    case jdAccurateInteger:
        cinfo->dct_method = JDCT_ISLOW;
        break;
    case jdFastInteger:
        cinfo->dct_method = JDCT_IFAST;
        break;
    case jdFloat:
        cinfo->dct_method = JDCT_FLOAT;
        break;
    default:
        break; // the library's default
    }
    cinfo->optimize_coding = params.JpegOptimalHuffman ? TRUE : FALSE;
    cinfo->smoothing_factor = params.JpegSmoothing;

    jpeg_set_quality(cinfo, params.JpegQuality, TRUE);

    if (params.JpegColorSpace == jcYCbCr) {
        switch (params.JpegChromaSubsampling) {
        case js2x1:
            cinfo->comp_info[0].h_samp_factor = 2;
            cinfo->comp_info[0].v_samp_factor = 1;
            break;
        case js2x2:
            cinfo->comp_info[0].h_samp_factor = 2;
            cinfo->comp_info[0].v_samp_factor = 2;
            break;
        case js1x1:
            cinfo->comp_info[0].h_samp_factor = 1;
            cinfo->comp_info[0].v_samp_factor = 1;
            break;
        default:
            break;
        }
        for (int c = 1; c < 3; ++c) {
            cinfo->comp_info[c].h_samp_factor = 1;
            cinfo->comp_info[c].v_samp_factor = 1;
        }
    }
    if (params.JpegColorSpace == jcCmyk)
        cinfo->write_JFIF_header = TRUE; // in addition to the Adobe marker

    if (params.JpegProgressive)
        jpeg_simple_progression(cinfo);

    jpeg_start_compress(cinfo, TRUE);

    for (std::size_t i = 0; i < job.MarkerCount; ++i) {
        const TJpegMarker& marker = *job.Markers[i];
        // A length past what the library takes still reaches it as too long.
        const std::size_t size = marker.Data.size();
        const auto length = static_cast<unsigned int>(std::min<std::size_t>(size, UINT_MAX));
        jpeg_write_marker(cinfo, marker.Code, marker.Data.data(), length);
    }

    job.PercentPerRow = 100.0 / static_cast<double>(job.Image->Height());
    job.RowCounter = 0;
    job.LastPercent = -1;

    while (cinfo->next_scanline < cinfo->image_height) {
        JSAMPROW sample = nullptr;
        PrepareRow(job, static_cast<int>(cinfo->next_scanline), sample);
        const JDIMENSION accepted = jpeg_write_scanlines(cinfo, &sample, 1);
        job.RowCounter += accepted;
        if (job.Progress->Progress) {
            const auto percent =
                static_cast<int>(static_cast<double>(job.RowCounter) * job.PercentPerRow);
            if (percent != job.LastPercent) {
                job.LastPercent = percent;
                ReportProgress(job, percent);
            }
        }
        if (*job.Abort)
            break;
    }

    if (!*job.Abort)
        jpeg_finish_compress(cinfo);
    return true;
}

bool IsIccChunk(const TJpegMarker& m) {
    static constexpr char Signature[] = "ICC_PROFILE"; // 11 letters and the terminator
    return m.Code == App2 && m.Data.size() > 13 &&
           std::memcmp(m.Data.data(), Signature, sizeof Signature) == 0;
}

bool IsExif(const TJpegMarker& m) {
    static constexpr char Signature[] = "Exif";
    return m.Code == App1 && m.Data.size() >= sizeof Signature &&
           std::memcmp(m.Data.data(), Signature, sizeof Signature) == 0;
}

} // namespace

void ConvertBgrToCmyk(const std::uint8_t* bgr, std::uint8_t* cmyk, std::size_t width) {
    for (std::size_t i = 0; i < width; ++i, bgr += 3, cmyk += 4) {
        const unsigned b = bgr[0];
        const unsigned g = bgr[1];
        const unsigned r = bgr[2];
        unsigned m = std::max({r, g, b});
        if (m == 0)
            m = 1;
        cmyk[0] = static_cast<std::uint8_t>(r * 255 / m);
        cmyk[1] = static_cast<std::uint8_t>(g * 255 / m);
        cmyk[2] = static_cast<std::uint8_t>(b * 255 / m);
        cmyk[3] = static_cast<std::uint8_t>(m);
    }
}

TJpegMarkerList OrderJpegMarkers(const TJpegMarkerList& markers) {
    TJpegMarkerList ordered = markers;
    // By code; within APP2, ICC profile chunks first, by chunk number; other
    // ties keep their order.
    std::stable_sort(ordered.begin(), ordered.end(),
                     [](const TJpegMarker& a, const TJpegMarker& b) {
                         if (a.Code != b.Code)
                             return a.Code < b.Code;
                         const bool iccA = IsIccChunk(a);
                         const bool iccB = IsIccChunk(b);
                         if (iccA != iccB)
                             return iccA;
                         if (iccA)
                             return a.Data[12] < b.Data[12];
                         return false;
                     });
    // Every later APP1 "Exif" entry changes places with the first APP1 entry.
    const auto first = std::find_if(ordered.begin(), ordered.end(),
                                    [](const TJpegMarker& m) { return m.Code == App1; });
    if (first != ordered.end())
        for (auto it = first + 1; it != ordered.end(); ++it)
            if (IsExif(*it))
                std::iter_swap(first, it);
    return ordered;
}

void WriteJpegImage(TStream& stream, const TImageBuffer& buffer, const TImageParams& params,
                    const TProgressContext& progress) {
    WriteJpegImage(stream, buffer, params, progress, TJpegCmykForm::Adobe);
}

void WriteJpegImage(TStream& stream, const TImageBuffer& buffer, const TImageParams& params,
                    const TProgressContext& progress, TJpegCmykForm cmykForm) {
    TWriterOutput out(stream, progress);
    bool* abort = &out.AbortFlag();

    if (buffer.Width() < 1 || buffer.Height() < 1) {
        *abort = true;
        return;
    }
    // libjpeg's limit (JPEG_MAX_DIMENSION), said before a byte is written.
    constexpr int kMaxJpegSide = 65500;
    if (buffer.Width() > kMaxJpegSide || buffer.Height() > kMaxJpegSide)
        throw EImageError("JPEG: the image is " + std::to_string(buffer.Width()) + " x " +
                          std::to_string(buffer.Height()) + " pixels; JPEG holds at most " +
                          std::to_string(kMaxJpegSide) + " pixels on a side");
    if (params.JpegSmoothing < 0 || params.JpegSmoothing > 100)
        throw EImageError("JPEG smoothing factor " + std::to_string(params.JpegSmoothing) +
                          " is outside 0..100");
    for (const TJpegMarker& marker : params.JpegMarkers)
        if (!((marker.Code >= 0xE0 && marker.Code <= 0xEF) || marker.Code == Com))
            throw EImageError("JPEG marker code " + std::to_string(marker.Code) +
                              " is not an APPn or COM marker");

    // A buffer in another format is encoded from a 24-bit copy.
    std::optional<TImageBuffer> copy;
    const TImageBuffer* image = &buffer;
    if (buffer.PixelFormat() != pf24RGB) {
        copy.emplace(buffer);
        copy->SetPixelFormat(pf24RGB);
        image = &*copy;
    }

    const TJpegMarkerList ordered = OrderJpegMarkers(params.JpegMarkers);
    std::vector<const TJpegMarker*> markers;
    for (const TJpegMarker& marker : ordered)
        if (marker.Code != App14) // the library writes its own Adobe marker
            markers.push_back(&marker);

    const bool cmyk = params.JpegColorSpace == jcCmyk || params.JpegColorSpace == jcYCbCrK;
    std::vector<std::uint8_t> scratch(cmyk ? static_cast<std::size_t>(image->Width()) * 4 : 0);
    auto output = std::make_unique<std::uint8_t[]>(OutputBufferSize);

    auto job = std::make_unique<TJob>();
    job->Image = image;
    job->Params = &params;
    job->Progress = &progress;
    job->Abort = abort;
    job->Cmyk = cmyk;
    job->InkForm = cmykForm == TJpegCmykForm::Ink;
    job->Scratch = scratch.data();
    job->Markers = markers.data();
    job->MarkerCount = markers.size();

    job->Cinfo.err = jpeg_std_error(&job->Error.Pub);
    job->Error.Pub.error_exit = ErrorExit;
    job->Error.Pub.emit_message = EmitMessage;
    job->Error.Pub.output_message = OutputMessage;
    job->Error.Abort = abort;

    job->Dest.Pub.init_destination = InitDestination;
    job->Dest.Pub.empty_output_buffer = EmptyOutputBuffer;
    job->Dest.Pub.term_destination = TermDestination;
    job->Dest.Out = &out;
    job->Dest.Abort = abort;
    job->Dest.Buffer = output.get();

    const bool completed = RunCompressor(*job);
    if (job->Created)
        jpeg_destroy_compress(&job->Cinfo);

    if (!completed)
        throw EJpegException(job->Error.Message);
    if (job->Dest.Error)
        std::rethrow_exception(job->Dest.Error);
    if (job->ProgressError)
        std::rethrow_exception(job->ProgressError);
}

} // namespace pagora
