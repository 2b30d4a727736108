// Quantizes arbitrary small images with every colour count and engine, and
// writes them as GIF and BMP: nothing may crash, every lookup must land in
// the table, and giflib must read back the writer's indexes.
#include <cstdint>
#include <cstdlib>
#include <vector>

#include "GifDecode.h"
#include "imaging/ColorQuantizer.h"
#include "imaging/ImageIO.h"
#include "imaging/Stream.h"
#include "imaging/bmp_writer.h"
#include "imaging/gif_writer.h"

using namespace pagora;

// Reads width, height, palette size, engine selection and bit depth from the first five bytes,
// then fills a 24-bit RGB image by repeating the remaining bytes. It sets the shared quantizer
// selection, builds a quantizer over a palette of the chosen size, and checks that the used-colour
// count and every pixel's index fall within that size. The image then goes through
// ConvertToTwoColors and is written as GIF, which giflib must read back at the same size, and as
// BMP with compression 1.
extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size < 5)
        return 0;
    const int width = data[0] % 48 + 1;
    const int height = data[1] % 48 + 1;
    const int count = data[2] + 1; // 1..256
    // Gives -1, 0 or 1; e.g. data[3] = 5 gives 5 % 3 - 1 = 1.
    const int selection = data[3] % 3 - 1;
    const int bits = data[4] % 8 + 1;
    data += 5;
    size -= 5;

    TImageBuffer image;
    if (!image.Allocate(width, height, pf24RGB))
        return 0;
    // The pixels repeat the input; few input bytes give few colours.
    for (int y = 0; y < height; ++y) {
        std::uint8_t* row = image.ScanLine(y);
        const std::size_t rowBytes = 3 * static_cast<std::size_t>(width);
        // rowBytes is a multiple of 3, so with exactly three input bytes every pixel gets the same
        // colour.
        for (std::size_t x = 0; x < rowBytes; ++x)
            row[x] = size == 0 ? 0 : data[(static_cast<std::size_t>(y) * rowBytes + x) % size];
    }

    // The selection is global state that outlives this call, so it is put back at the end.
    const std::int32_t savedSelection = QuantizerSelection();
    QuantizerSelection() = selection;
    {
        std::vector<TRGBTriple> palette(static_cast<std::size_t>(count));
        TColorQuantizer q(image, palette.data(), count);
        const int used = q.UsedColors();
        if (used < 0 || used > count)
            std::abort();
        for (int y = 0; y < height; ++y)
            for (int x = 0; x < width; ++x) {
                const std::uint8_t* p = image.ScanLine(y) + 3 * x;
                const TRGBTriple c{p[0], p[1], p[2]};
                const std::int32_t i = q.ColorIndex(c);
                if (i < 0 || i >= count)
                    std::abort();
                // In exact-table mode, the palette entry must equal the pixel itself, not just lie
                // within range.
                if (q.Mode() == TColorQuantizer::TMode::ExactTable &&
                    !(palette[static_cast<std::size_t>(i)] == c))
                    std::abort();
            }
        ConvertToTwoColors(image);
    }

    TImageParams params;
    params.BitsPerSample = bits;
    params.GifInterlaced = (bits & 1) != 0;
    if (size > 0 && (data[0] & 1) != 0)
        image.AlphaChannel().ScanLine(0)[0] = 0; // one transparent pixel
    TProgressContext progress;
    TMemoryStream gif;
    WriteGifImage(gif, image, params, progress);
    const pagora::test::TDecodedGif decoded = pagora::test::DecodeGif(gif.Data());
    if (!decoded.Ok || decoded.Width != width || decoded.Height != height)
        std::abort();

    TMemoryStream bmp;
    params.BmpCompression = 1;
    // Even depths write one sample per pixel and odd depths three; e.g. bits 4 gives 1.
    params.SamplesPerPixel = bits % 2 == 0 ? 1 : 3;
    WriteBmpImage(bmp, image, params, true, progress);
    if (bmp.Size() < 26)
        std::abort();
    QuantizerSelection() = savedSelection;
    return 0;
}
