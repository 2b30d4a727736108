// Encodes arbitrary indexes and checks that giflib decodes them back.
#include <cstdint>
#include <cstdlib>
#include <vector>

#include "GifDecode.h"
#include "imaging/Stream.h"
#include "imaging/gif_lzw.h"

using namespace pagora;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size < 3)
        return 0;
    const int bits = data[0] % 8 + 1;
    const bool interlaced = (data[0] & 0x80) != 0;
    const int width = data[1] % 64 + 1;
    data += 2;
    size -= 2;
    // The rest are the pixels (the last row may be cut short: filled with 0);
    // a large image repeats them, to pass the table-full clear.
    const int repeat = (data[0] & 0x40) != 0 ? 40 : 1;
    const std::size_t pixels = size * static_cast<std::size_t>(repeat);
    const int height = static_cast<int>((pixels + static_cast<std::size_t>(width) - 1) /
                                        static_cast<std::size_t>(width));
    if (height > 65535)
        return 0;
    std::vector<std::uint8_t> indexes(
        static_cast<std::size_t>(width) * static_cast<std::size_t>(height), 0);
    for (std::size_t i = 0; i < pixels; ++i)
        indexes[i] = static_cast<std::uint8_t>(data[i % size] & ((1u << bits) - 1));

    TMemoryStream stream;
    EncodeGifLzw(stream, height, width, bits, indexes.data(), interlaced);

    // Decoded by giflib from a minimal GIF89a around the code stream.
    const pagora::test::TDecodedGif decoded = pagora::test::DecodeGif(
        pagora::test::WrapInGif(stream.Data(), width, height, bits, interlaced));
    if (!decoded.Ok || decoded.Raster != indexes)
        std::abort();
    return 0;
}
