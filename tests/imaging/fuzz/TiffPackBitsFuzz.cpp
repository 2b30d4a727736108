// Codes arbitrary rows with PackBits and has libtiff decode them: every row
// must come back, and no row may grow past the worst case.
#include <cstdint>
#include <cstdlib>
#include <vector>

#include "LibTiffSupport.h"
#include "imaging/Stream.h"
#include "imaging/StripEncoder.h"
#include "imaging/WriterOutput.h"
#include "imaging/tiff_packbits.h"

using namespace pagora;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size < 2)
        return 0;
    // Width is 1 + (data[0] * 7 % 1024) + data[1] % 7, so it runs from 1 to 1029; bytes 200 and 10
    // give 1 + 376 + 3 = 380.
    const std::size_t width = 1 + data[0] * 7 % 1024 + data[1] % 7;
    data += 2;
    size -= 2;
    // Trailing bytes that do not fill a whole row are dropped, and input shorter than one row is
    // skipped.
    const std::size_t height = size / width;
    if (height == 0)
        return 0;

    TMemoryStream out;
    TWriterOutput output(out);
    TStripCoding coding;
    coding.Compression = TStripCompression::PackBits;
    const std::unique_ptr<TStripEncoder> encoder = MakeStripEncoder(coding, output);
    for (std::size_t y = 0; y < height; ++y) {
        // The position is taken before each call, so the difference below is what one Row call
        // wrote for one row.
        const std::int64_t before = out.Position();
        encoder->Row(data + y * width, width);
        if (static_cast<std::size_t>(out.Position() - before) > PackBitsWorstCase(width))
            std::abort();
    }
    encoder->Finish();
    if (output.Aborting())
        std::abort();

    test::TRawTiffLayout layout;
    layout.Width = static_cast<std::uint32_t>(width);
    layout.Height = static_cast<std::uint32_t>(height);
    // All rows go in one strip, matching the single buffer out.Data() wrapped below.
    layout.RowsPerStrip = layout.Height;
    layout.Compression = COMPRESSION_PACKBITS;
    const test::TDecodedTiff decoded = test::DecodeTiff(test::WrapRawStrips(layout, {out.Data()}));
    if (!decoded.Decoded || !decoded.Errors.empty())
        std::abort();
    // Rows is compared as one flat array of width * height bytes against the input in order.
    for (std::size_t i = 0; i < width * height; ++i)
        if (decoded.Rows[i] != data[i])
            std::abort();
    return 0;
}
