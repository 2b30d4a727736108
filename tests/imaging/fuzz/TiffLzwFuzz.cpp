// Codes arbitrary bytes as one TIFF LZW strip (rows of a width taken from the
// input, cut into calls at arbitrary points) and has libtiff decode the strip:
// every byte must come back.
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <vector>

#include "LibTiffSupport.h"
#include "imaging/Stream.h"
#include "imaging/StripEncoder.h"
#include "imaging/WriterOutput.h"

using namespace pagora;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size < 3)
        return 0;
    const std::size_t width = 1 + (static_cast<std::size_t>(data[0]) << 8 | data[1]) % 4096;
    const std::uint8_t cut = data[2];
    data += 3;
    size -= 3;
    const std::size_t height = size / width;
    if (height == 0)
        return 0;
    const std::size_t total = width * height;

    // The strip goes to the encoder in pieces whose sizes follow from the
    // input; the rows of a strip are one input whatever the pieces are.
    TMemoryStream out;
    TWriterOutput output(out);
    TStripCoding coding;
    coding.Compression = TStripCompression::Lzw;
    const std::unique_ptr<TStripEncoder> encoder = MakeStripEncoder(coding, output);
    std::size_t pos = 0;
    std::size_t step = 1 + cut % 97;
    while (pos < total) {
        const std::size_t n = std::min(step, total - pos);
        encoder->Row(data + pos, n);
        pos += n;
        step = 1 + (step * 31 + data[pos % total]) % 5000;
    }
    encoder->Finish();
    if (output.Aborting())
        std::abort();

    test::TRawTiffLayout layout;
    layout.Width = static_cast<std::uint32_t>(width);
    layout.Height = static_cast<std::uint32_t>(height);
    layout.RowsPerStrip = layout.Height;
    layout.Compression = COMPRESSION_LZW;
    const test::TDecodedTiff decoded = test::DecodeTiff(test::WrapRawStrips(layout, {out.Data()}));
    if (!decoded.Decoded || !decoded.Errors.empty())
        std::abort();
    for (std::size_t i = 0; i < total; ++i)
        if (decoded.Rows[i] != data[i])
            std::abort();
    return 0;
}
