// Reading GIF streams in tests through giflib, an independent decoder.
#pragma once

#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include <gif_lib.h>
#include <gtest/gtest.h>

namespace pagora::test {

struct TDecodedGif {
    bool Ok = false;
    std::string Error;
    int ScreenWidth = 0, ScreenHeight = 0;
    int ColorResolution = 0;
    int BackgroundIndex = 0;
    std::vector<GifColorType> Colors; // global colour table
    int Left = 0, Top = 0, Width = 0, Height = 0;
    bool Interlace = false;
    std::vector<std::uint8_t> Raster; // rows from the top, de-interlaced
    bool HasControl = false;
    GraphicsControlBlock Control{};
    std::vector<std::string> Comments; // one entry per comment sub-block
};

namespace detail {
struct TGifReadState {
    const std::vector<std::uint8_t>* Bytes;
    std::size_t Pos;
};
inline int ReadGifBytes(GifFileType* gif, GifByteType* out, int count) {
    auto* s = static_cast<TGifReadState*>(gif->UserData);
    const std::size_t left = s->Bytes->size() - s->Pos;
    const std::size_t n = std::min(left, static_cast<std::size_t>(count));
    std::memcpy(out, s->Bytes->data() + s->Pos, n);
    s->Pos += n;
    return static_cast<int>(n);
}
} // namespace detail

// Decodes a single-image GIF with giflib's DGifSlurp, the reader every
// giflib program (giftext, gif2rgb, ...) goes through, on the bytes as they
// are.
inline TDecodedGif DecodeGif(const std::vector<std::uint8_t>& stream) {
    TDecodedGif result;
    std::vector<std::uint8_t> bytes = stream;
    detail::TGifReadState state{&bytes, 0};
    int error = 0;
    GifFileType* gif = DGifOpen(&state, detail::ReadGifBytes, &error);
    if (gif == nullptr) {
        result.Error = GifErrorString(error);
        return result;
    }
    if (DGifSlurp(gif) != GIF_OK) {
        result.Error = GifErrorString(gif->Error);
        DGifCloseFile(gif, &error);
        return result;
    }
    result.ScreenWidth = gif->SWidth;
    result.ScreenHeight = gif->SHeight;
    result.ColorResolution = gif->SColorResolution;
    result.BackgroundIndex = gif->SBackGroundColor;
    if (gif->SColorMap != nullptr)
        result.Colors.assign(gif->SColorMap->Colors,
                             gif->SColorMap->Colors + gif->SColorMap->ColorCount);
    if (gif->ImageCount == 1) {
        const SavedImage& image = gif->SavedImages[0];
        result.Left = image.ImageDesc.Left;
        result.Top = image.ImageDesc.Top;
        result.Width = image.ImageDesc.Width;
        result.Height = image.ImageDesc.Height;
        result.Interlace = image.ImageDesc.Interlace;
        result.Raster.assign(image.RasterBits,
                             image.RasterBits + static_cast<std::size_t>(result.Width) *
                                                    static_cast<std::size_t>(result.Height));
        result.HasControl = DGifSavedExtensionToGCB(gif, 0, &result.Control) == GIF_OK;
        // Extensions after the image (our comment) belong to no image; the
        // sub-blocks after an extension's first come as continuation blocks.
        bool inComment = false;
        for (int i = 0; i < gif->ExtensionBlockCount; ++i) {
            const ExtensionBlock& e = gif->ExtensionBlocks[i];
            if (e.Function != CONTINUE_EXT_FUNC_CODE)
                inComment = e.Function == COMMENT_EXT_FUNC_CODE;
            if (inComment)
                result.Comments.emplace_back(reinterpret_cast<const char*>(e.Bytes),
                                             static_cast<std::size_t>(e.ByteCount));
        }
        result.Ok = true;
    } else {
        result.Error = "image count " + std::to_string(gif->ImageCount);
    }
    DGifCloseFile(gif, &error);
    return result;
}

// The rows of the first image in the order the file stores them (no
// de-interlacing), each `width` indexes.
inline std::vector<std::vector<std::uint8_t>> StoredRows(const std::vector<std::uint8_t>& bytes) {
    std::vector<std::vector<std::uint8_t>> rows;
    detail::TGifReadState state{&bytes, 0};
    int error = 0;
    GifFileType* gif = DGifOpen(&state, detail::ReadGifBytes, &error);
    if (gif == nullptr)
        return rows;
    GifRecordType type;
    while (DGifGetRecordType(gif, &type) == GIF_OK && type != TERMINATE_RECORD_TYPE) {
        if (type == EXTENSION_RECORD_TYPE) {
            int code;
            GifByteType* ext;
            if (DGifGetExtension(gif, &code, &ext) != GIF_OK)
                break;
            while (ext != nullptr && DGifGetExtensionNext(gif, &ext) == GIF_OK) {
            }
            continue;
        }
        if (type != IMAGE_DESC_RECORD_TYPE || DGifGetImageDesc(gif) != GIF_OK)
            break;
        const int width = gif->Image.Width;
        for (int r = 0; r < gif->Image.Height; ++r) {
            std::vector<std::uint8_t> row(static_cast<std::size_t>(width));
            if (DGifGetLine(gif, row.data(), width) != GIF_OK)
                break;
            rows.push_back(row);
        }
        break;
    }
    DGifCloseFile(gif, &error);
    return rows;
}

// A plain GIF89a around encoded image data: screen and image of the given
// size, a global table of 2^bits greys, no extensions.
inline std::vector<std::uint8_t> WrapInGif(const std::vector<std::uint8_t>& data, int width,
                                           int height, int bits, bool interlaced = false) {
    std::vector<std::uint8_t> gif = {'G', 'I', 'F', '8', '9', 'a'};
    auto le16 = [&](int v) {
        gif.push_back(static_cast<std::uint8_t>(v & 0xFF));
        gif.push_back(static_cast<std::uint8_t>(v >> 8));
    };
    le16(width);
    le16(height);
    gif.push_back(static_cast<std::uint8_t>(0x80 | (bits - 1) << 4 | (bits - 1)));
    gif.push_back(0);
    gif.push_back(0);
    for (int i = 0; i < (1 << bits); ++i)
        for (int c = 0; c < 3; ++c)
            gif.push_back(static_cast<std::uint8_t>(i));
    gif.push_back(0x2C);
    le16(0);
    le16(0);
    le16(width);
    le16(height);
    gif.push_back(interlaced ? 0x40 : 0);
    gif.insert(gif.end(), data.begin(), data.end());
    gif.push_back(0x3B);
    return gif;
}

} // namespace pagora::test
