// Reading JPEG 2000 files back in tests: OpenJPEG's decoder on a block of
// bytes, the enumerated colour space of a JP2 file's colour box, and the
// tile grid of the code stream.
#pragma once

#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include <openjpeg.h>

namespace pagora::test {

struct TJp2Component {
    int Width = 0;
    int Height = 0;
    int Precision = 0;
    bool Signed = false;
    bool Alpha = false;
    std::vector<int> Samples; // rows from the top
};

struct TJp2Image {
    bool Ok = false;
    std::string Error; // OpenJPEG's last error message when not Ok
    int Width = 0;
    int Height = 0;
    OPJ_COLOR_SPACE ColorSpace = OPJ_CLRSPC_UNKNOWN;
    std::vector<TJp2Component> Components;
};

namespace jp2detail {

struct TSource {
    const std::vector<std::uint8_t>* Data;
    std::size_t Pos;
};

extern "C" inline OPJ_SIZE_T Read(void* out, OPJ_SIZE_T count, void* user) {
    auto* src = static_cast<TSource*>(user);
    const std::size_t left = src->Data->size() - src->Pos;
    if (left == 0)
        return static_cast<OPJ_SIZE_T>(-1);
    const std::size_t n = count < left ? count : left;
    std::memcpy(out, src->Data->data() + src->Pos, n);
    src->Pos += n;
    return n;
}

extern "C" inline OPJ_OFF_T Skip(OPJ_OFF_T count, void* user) {
    auto* src = static_cast<TSource*>(user);
    const auto target = static_cast<std::int64_t>(src->Pos) + count;
    if (target < 0 || target > static_cast<std::int64_t>(src->Data->size()))
        return -1;
    src->Pos = static_cast<std::size_t>(target);
    return count;
}

extern "C" inline OPJ_BOOL Seek(OPJ_OFF_T pos, void* user) {
    auto* src = static_cast<TSource*>(user);
    if (pos < 0 || pos > static_cast<OPJ_OFF_T>(src->Data->size()))
        return OPJ_FALSE;
    src->Pos = static_cast<std::size_t>(pos);
    return OPJ_TRUE;
}

extern "C" inline void Quiet(const char*, void*) {}

extern "C" inline void KeepError(const char* message, void* user) {
    *static_cast<std::string*>(user) = message;
}

} // namespace jp2detail

// Decodes a JP2 file (codeStream false) or a bare code stream with OpenJPEG.
inline TJp2Image DecodeJp2(const std::vector<std::uint8_t>& bytes, bool codeStream = false) {
    TJp2Image result;
    jp2detail::TSource source{&bytes, 0};
    opj_stream_t* stream = opj_stream_create(OPJ_J2K_STREAM_CHUNK_SIZE, OPJ_TRUE);
    opj_stream_set_user_data(stream, &source, nullptr);
    opj_stream_set_user_data_length(stream, bytes.size());
    opj_stream_set_read_function(stream, jp2detail::Read);
    opj_stream_set_skip_function(stream, jp2detail::Skip);
    opj_stream_set_seek_function(stream, jp2detail::Seek);
    opj_codec_t* codec = opj_create_decompress(codeStream ? OPJ_CODEC_J2K : OPJ_CODEC_JP2);
    opj_set_info_handler(codec, jp2detail::Quiet, nullptr);
    opj_set_warning_handler(codec, jp2detail::Quiet, nullptr);
    opj_set_error_handler(codec, jp2detail::KeepError, &result.Error);
    opj_dparameters_t parameters;
    opj_set_default_decoder_parameters(&parameters);
    opj_image_t* image = nullptr;
    result.Ok = opj_setup_decoder(codec, &parameters) != 0 &&
                opj_read_header(stream, codec, &image) != 0 &&
                opj_decode(codec, stream, image) != 0 && opj_end_decompress(codec, stream) != 0;
    if (result.Ok) {
        result.Width = static_cast<int>(image->x1 - image->x0);
        result.Height = static_cast<int>(image->y1 - image->y0);
        result.ColorSpace = image->color_space;
        for (OPJ_UINT32 c = 0; c < image->numcomps; ++c) {
            const opj_image_comp_t& comp = image->comps[c];
            TJp2Component out;
            out.Width = static_cast<int>(comp.w);
            out.Height = static_cast<int>(comp.h);
            out.Precision = static_cast<int>(comp.prec);
            out.Signed = comp.sgnd != 0;
            out.Alpha = comp.alpha != 0;
            out.Samples.assign(comp.data, comp.data + static_cast<std::size_t>(comp.w) * comp.h);
            result.Components.push_back(std::move(out));
        }
    }
    if (image != nullptr)
        opj_image_destroy(image);
    opj_destroy_codec(codec);
    opj_stream_destroy(stream);
    return result;
}

inline std::uint32_t Jp2Be32(const std::uint8_t* p) {
    return std::uint32_t{p[0]} << 24 | std::uint32_t{p[1]} << 16 | std::uint32_t{p[2]} << 8 | p[3];
}

// The boxes of a JP2 file (or of a super box's contents): type and contents.
inline std::vector<std::pair<std::string, std::vector<std::uint8_t>>>
Jp2Boxes(const std::uint8_t* data, std::size_t size) {
    std::vector<std::pair<std::string, std::vector<std::uint8_t>>> boxes;
    std::size_t pos = 0;
    while (pos + 8 <= size) {
        std::uint64_t length = Jp2Be32(data + pos);
        std::size_t header = 8;
        if (length == 1 && pos + 16 <= size) {
            length = std::uint64_t{Jp2Be32(data + pos + 8)} << 32 | Jp2Be32(data + pos + 12);
            header = 16;
        } else if (length == 0) {
            length = size - pos;
        }
        if (length < header || pos + length > size)
            break;
        boxes.emplace_back(std::string(reinterpret_cast<const char*>(data + pos + 4), 4),
                           std::vector<std::uint8_t>(data + pos + header, data + pos + length));
        pos += static_cast<std::size_t>(length);
    }
    return boxes;
}

// EnumCS of the colour box ('colr') inside the JP2 header box (16 sRGB,
// 17 greyscale), or -1 when there is none or it is not an enumerated one.
inline long Jp2EnumeratedColourSpace(const std::vector<std::uint8_t>& file) {
    for (const auto& [type, contents] : Jp2Boxes(file.data(), file.size())) {
        if (type != "jp2h")
            continue;
        for (const auto& [inner, body] : Jp2Boxes(contents.data(), contents.size()))
            if (inner == "colr" && body.size() >= 7 && body[0] == 1)
                return static_cast<long>(Jp2Be32(body.data() + 3));
    }
    return -1;
}

// The tile structure of a code stream, bare or in a JP2 file's contiguous
// code stream box: the nominal tile size of the SIZ segment and the tile
// index of every tile-part in stream order, found by following the lengths
// of the SOT segments to the EOC marker (ISO/IEC 15444-1, A.4.2 and A.5.1).
struct TJp2Tiling {
    bool Ok = false; // the tile-parts lead from the main header to EOC
    std::uint32_t TileWidth = 0;
    std::uint32_t TileHeight = 0;
    std::vector<int> TileParts;
};

inline TJp2Tiling Jp2Tiling(const std::vector<std::uint8_t>& file) {
    TJp2Tiling tiling;
    const std::uint8_t* data = file.data();
    std::size_t size = file.size();
    if (size < 2 || data[0] != 0xFF || data[1] != 0x4F) {
        // A JP2 file: the contents of its code stream box.
        std::size_t pos = 0;
        size = 0;
        while (pos + 8 <= file.size()) {
            std::uint64_t length = Jp2Be32(file.data() + pos);
            std::size_t header = 8;
            if (length == 1 && pos + 16 <= file.size()) {
                length = std::uint64_t{Jp2Be32(file.data() + pos + 8)} << 32 |
                         Jp2Be32(file.data() + pos + 12);
                header = 16;
            } else if (length == 0) {
                length = file.size() - pos;
            }
            if (length < header || pos + length > file.size())
                return tiling;
            if (std::memcmp(file.data() + pos + 4, "jp2c", 4) == 0) {
                data = file.data() + pos + header;
                size = static_cast<std::size_t>(length) - header;
                break;
            }
            pos += static_cast<std::size_t>(length);
        }
        if (size < 2 || data[0] != 0xFF || data[1] != 0x4F)
            return tiling;
    }
    auto be16 = [&](std::size_t at) { return std::uint32_t{data[at]} << 8 | data[at + 1]; };
    std::size_t pos = 2; // after SOC
    while (pos + 4 <= size && be16(pos) != 0xFF90) {
        const std::uint32_t length = be16(pos + 2);
        if (be16(pos) == 0xFF51 && pos + 30 <= size) {
            tiling.TileWidth = Jp2Be32(data + pos + 22);
            tiling.TileHeight = Jp2Be32(data + pos + 26);
        }
        pos += 2 + length;
    }
    while (pos + 12 <= size && be16(pos) == 0xFF90) {
        tiling.TileParts.push_back(static_cast<int>(be16(pos + 4)));
        const std::uint32_t psot = Jp2Be32(data + pos + 6);
        if (psot == 0)
            return tiling; // the last tile-part runs to EOC; none of ours does
        pos += psot;
    }
    tiling.Ok = pos + 2 == size && be16(pos) == 0xFFD9;
    return tiling;
}

} // namespace pagora::test
