// Codes arbitrary bilevel rows with one of the four CCITT codings (modified
// Huffman, Group 3 one- and two-dimensional, Group 4) in either fill order,
// in strips of a height taken from the input, and has libtiff's fax decoders
// read them: every pixel must come back.
#include <cstdint>
#include <cstdlib>
#include <vector>

#include "LibTiffSupport.h"
#include "imaging/Stream.h"
#include "imaging/WriterOutput.h"
#include "imaging/tiff_ccitt.h"

using namespace pagora;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size < 4)
        return 0;
    constexpr TStripCompression Codings[4] = {
        TStripCompression::CcittRle, TStripCompression::CcittGroup3,
        TStripCompression::CcittGroup3TwoD, TStripCompression::CcittGroup4};
    const int coding = data[0] & 3;
    const int fillOrder = (data[0] & 4) != 0 ? 2 : 1;
    const bool sparse = (data[0] & 8) != 0; // long runs: few black pixels
    const int width = 1 + (data[1] << 8 | data[2]) % 6000;
    // Modified Huffman goes one row per strip: libtiff's decoder misreads the
    // last row of a longer strip when the row before it ends close to the
    // end of the data.
    const int rowsPerStrip = coding == 0 ? 1 : 1 + data[3] % 16;
    data += 4;
    size -= 4;
    const auto rowBytes = static_cast<std::size_t>((width + 7) / 8);
    const std::size_t padded = static_cast<std::size_t>((width + 31) / 32 * 4);
    // A row per input byte group; sparse rows take one input byte per 8 bytes.
    const std::size_t inputPerRow = sparse ? (rowBytes + 7) / 8 : rowBytes;
    const std::size_t height = std::min<std::size_t>(size / inputPerRow, 200);
    if (height == 0)
        return 0;

    std::vector<std::vector<std::uint8_t>> rows(height, std::vector<std::uint8_t>(padded, 0));
    for (std::size_t y = 0; y < height; ++y) {
        const std::uint8_t* in = data + y * inputPerRow;
        for (std::size_t i = 0; i < rowBytes; ++i)
            rows[y][i] = sparse ? ((in[i / 8] >> (i % 8)) & 1
                                       ? static_cast<std::uint8_t>(0x80 >> (in[i / 8] % 8))
                                       : 0)
                                : in[i];
        // Padding bits and bytes are set: the encoders must not code them.
        if (width % 8 != 0)
            rows[y][rowBytes - 1] |= static_cast<std::uint8_t>(0xFF >> (width % 8));
        for (std::size_t i = rowBytes; i < padded; ++i)
            rows[y][i] = 0xA5;
    }

    std::vector<std::vector<std::uint8_t>> strips;
    for (std::size_t first = 0; first < height; first += static_cast<std::size_t>(rowsPerStrip)) {
        TMemoryStream out;
        TWriterOutput output(out);
        TCcittEncoder encoder(Codings[coding], width, fillOrder, output);
        const std::size_t last = std::min(height, first + static_cast<std::size_t>(rowsPerStrip));
        for (std::size_t y = first; y < last; ++y)
            encoder.Row(rows[y].data(), rows[y].size());
        encoder.Finish();
        if (output.Aborting() || encoder.HasReferenceRow())
            std::abort();
        strips.push_back(out.Data());
    }

    test::TRawTiffLayout layout;
    layout.Width = static_cast<std::uint32_t>(width);
    layout.Height = static_cast<std::uint32_t>(height);
    layout.RowsPerStrip = static_cast<std::uint32_t>(rowsPerStrip);
    layout.BitsPerSample = 1;
    layout.Photometric = PHOTOMETRIC_MINISWHITE;
    layout.Compression = coding == 0   ? COMPRESSION_CCITTRLE
                         : coding == 3 ? COMPRESSION_CCITTFAX4
                                       : COMPRESSION_CCITTFAX3;
    layout.FillOrder = static_cast<std::uint16_t>(fillOrder);
    layout.T4Options = coding == 2 ? GROUP3OPT_2DENCODING : 0;
    const test::TDecodedTiff decoded = test::DecodeTiff(test::WrapRawStrips(layout, strips));
    if (!decoded.Decoded || !decoded.Errors.empty())
        std::abort();
    for (std::size_t y = 0; y < height; ++y) {
        const std::uint8_t* got = decoded.Row(static_cast<std::uint32_t>(y));
        for (int x = 0; x < width; ++x) {
            const int a = (got[x / 8] >> (7 - x % 8)) & 1;
            const int b = (rows[y][static_cast<std::size_t>(x / 8)] >> (7 - x % 8)) & 1;
            if (a != b)
                std::abort();
        }
    }
    return 0;
}
