// libjpeg as an independent decoder for the JPEG writer's tests, and a
// reader of a JPEG stream's marker segments.
#pragma once

#include <csetjmp>
#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>

#include <jpeglib.h>

namespace pagora::test {

// One marker segment of a JPEG stream up to the first SOS: the marker code
// and the body after the two length bytes (empty for SOI).
struct TJpegSegment {
    std::uint8_t Code = 0;
    std::vector<std::uint8_t> Body;
};

// The segments from SOI to the first SOS (included). Stops at the first
// inconsistency.
inline std::vector<TJpegSegment> JpegSegments(const std::vector<std::uint8_t>& jpeg) {
    std::vector<TJpegSegment> out;
    std::size_t pos = 0;
    if (jpeg.size() < 2 || jpeg[0] != 0xFF || jpeg[1] != 0xD8)
        return out;
    out.push_back({0xD8, {}});
    pos = 2;
    while (pos + 4 <= jpeg.size() && jpeg[pos] == 0xFF) {
        const std::uint8_t code = jpeg[pos + 1];
        const std::size_t length = static_cast<std::size_t>(jpeg[pos + 2]) << 8 | jpeg[pos + 3];
        if (length < 2 || pos + 2 + length > jpeg.size())
            break;
        out.push_back({code, std::vector<std::uint8_t>(
                                 jpeg.begin() + static_cast<std::ptrdiff_t>(pos + 4),
                                 jpeg.begin() + static_cast<std::ptrdiff_t>(pos + 2 + length))});
        pos += 2 + length;
        if (code == 0xDA)
            break;
    }
    return out;
}

inline bool EndsWithEoi(const std::vector<std::uint8_t>& jpeg) {
    return jpeg.size() >= 2 && jpeg[jpeg.size() - 2] == 0xFF && jpeg.back() == 0xD9;
}

struct TDecodedJpeg {
    bool Ok = false;
    std::string Error;
    int Width = 0;
    int Height = 0;
    int Components = 0; // output components
    J_COLOR_SPACE JpegColorSpace = JCS_UNKNOWN;
    bool Progressive = false;
    int HSamp[4] = {};
    int VSamp[4] = {};
    bool SawJfif = false;
    bool SawAdobe = false;
    int AdobeTransform = -1;
    int DensityUnit = 0;
    int XDensity = 0;
    int YDensity = 0;
    std::vector<std::uint8_t> Pixels; // rows from the top, Components bytes per pixel

    const std::uint8_t* Pixel(int x, int y) const {
        return Pixels.data() + (static_cast<std::size_t>(y) * static_cast<std::size_t>(Width) +
                                static_cast<std::size_t>(x)) *
                                   static_cast<std::size_t>(Components);
    }
};

namespace detail {
struct TDecodeError {
    jpeg_error_mgr Pub;
    std::jmp_buf Jump;
    char Message[JMSG_LENGTH_MAX];
};
extern "C" inline void DecodeErrorExit(j_common_ptr cinfo) {
    auto* err = reinterpret_cast<TDecodeError*>(cinfo->err);
    (*cinfo->err->format_message)(cinfo, err->Message);
    std::longjmp(err->Jump, 1);
}
extern "C" inline void DecodeSilent(j_common_ptr, int) {}

// All the libjpeg work of DecodeJpeg; the only frame with setjmp, holding no
// object with a destructor.
inline bool RunDecoder(jpeg_decompress_struct& cinfo, TDecodeError& err,
                       const std::vector<std::uint8_t>& jpeg, J_COLOR_SPACE outSpace,
                       TDecodedJpeg& out) {
    if (setjmp(err.Jump) != 0)
        return false;
    jpeg_create_decompress(&cinfo);
    jpeg_mem_src(&cinfo, jpeg.data(), static_cast<unsigned long>(jpeg.size()));
    jpeg_read_header(&cinfo, TRUE);
    out.JpegColorSpace = cinfo.jpeg_color_space;
    out.Progressive = cinfo.progressive_mode != 0;
    for (int c = 0; c < cinfo.num_components && c < 4; ++c) {
        out.HSamp[c] = cinfo.comp_info[c].h_samp_factor;
        out.VSamp[c] = cinfo.comp_info[c].v_samp_factor;
    }
    out.SawJfif = cinfo.saw_JFIF_marker != 0;
    out.SawAdobe = cinfo.saw_Adobe_marker != 0;
    out.AdobeTransform = cinfo.saw_Adobe_marker ? cinfo.Adobe_transform : -1;
    out.DensityUnit = cinfo.density_unit;
    out.XDensity = cinfo.X_density;
    out.YDensity = cinfo.Y_density;
    if (outSpace != JCS_UNKNOWN)
        cinfo.out_color_space = outSpace;
    jpeg_start_decompress(&cinfo);
    out.Width = static_cast<int>(cinfo.output_width);
    out.Height = static_cast<int>(cinfo.output_height);
    out.Components = cinfo.output_components;
    const std::size_t stride =
        static_cast<std::size_t>(out.Width) * static_cast<std::size_t>(out.Components);
    out.Pixels.resize(stride * static_cast<std::size_t>(out.Height));
    while (cinfo.output_scanline < cinfo.output_height) {
        JSAMPROW row = out.Pixels.data() + stride * cinfo.output_scanline;
        jpeg_read_scanlines(&cinfo, &row, 1);
    }
    jpeg_finish_decompress(&cinfo);
    return true;
}
} // namespace detail

// Decodes a whole JPEG stream; `outSpace` JCS_UNKNOWN keeps libjpeg's
// default output colour space.
inline TDecodedJpeg DecodeJpeg(const std::vector<std::uint8_t>& jpeg,
                               J_COLOR_SPACE outSpace = JCS_UNKNOWN) {
    TDecodedJpeg out;
    jpeg_decompress_struct cinfo{};
    detail::TDecodeError err{};
    cinfo.err = jpeg_std_error(&err.Pub);
    err.Pub.error_exit = detail::DecodeErrorExit;
    err.Pub.emit_message = detail::DecodeSilent;
    out.Ok = detail::RunDecoder(cinfo, err, jpeg, outSpace, out);
    if (!out.Ok)
        out.Error = err.Message;
    jpeg_destroy_decompress(&cinfo);
    return out;
}

} // namespace pagora::test
