#include "imaging/gif_writer.h"

#include <algorithm>
#include <array>
#include <cstdlib>
#include <memory>
#include <string>
#include <vector>

#include "imaging/ColorQuantizer.h"
#include "imaging/ImageError.h"
#include "imaging/Stream.h"
#include "imaging/WorkBuffer.h"
#include "imaging/WriterOutput.h"
#include "imaging/gif_lzw.h"

namespace pagora {

namespace {

// The writer falls back on the process-wide default encoder, which starts as
// EncodeGifLzw when that is part of the program: this reference brings it
// along with the writer.
[[gnu::used]] constexpr auto* BuiltInEncoder = &EncodeGifLzw;

constexpr int MaxGifSide = 65535;
constexpr std::size_t IndexSlack = 9; // spare bytes after the index array

bool ReadsDirectly(TPixelFormat f) {
    return f == pf1g || f == pf8p || f == pf24RGB;
}
bool ConvertsToRgb(TPixelFormat f) {
    return f == pf8g || f == pf16g || f == pf32RGB;
}

void Validate(const TImageBuffer& buffer, const TImageParams& params) {
    if (buffer.IsEmpty())
        throw EImageError("GIF: there is no image to write");
    if (buffer.Width() > MaxGifSide || buffer.Height() > MaxGifSide)
        throw EImageError("GIF: the image is " + std::to_string(buffer.Width()) + " x " +
                          std::to_string(buffer.Height()) +
                          " pixels; GIF holds at most 65535 x 65535");
    const TPixelFormat f = buffer.PixelFormat();
    if (!ReadsDirectly(f) && !ConvertsToRgb(f))
        throw EImageError(std::string("GIF: cannot write an image in ") + PixelFormatName(f));
    if (params.BitsPerSample < 1 || params.BitsPerSample > 8)
        throw EImageError("GIF: " + std::to_string(params.BitsPerSample) +
                          " bits per sample; GIF takes 1 to 8");
    if (params.GifVersion.size() < 6)
        throw EImageError("GIF: version \"" + params.GifVersion +
                          "\" is shorter than six characters");
}

// The buffer the pixels are read from: the caller's, or an owned conversion.
std::unique_ptr<TImageBuffer> MakeWorkBuffer(const TImageBuffer& buffer, int bits) {
    if (bits == 1)
        return BilevelWorkBuffer(buffer, TAlphaChannel::Drop);
    if (buffer.PixelFormat() == pf8p)
        return nullptr;
    return RgbWorkBuffer(buffer, TAlphaChannel::Drop);
}

} // namespace

void WriteGifImage(TStream& stream, const TImageBuffer& buffer, TImageParams& params,
                   const TProgressContext& progress) {
    Validate(buffer, params);
    progress.Report(0);
    if (progress.Aborting())
        return;

    const int bits = params.BitsPerSample;
    const std::unique_ptr<TImageBuffer> owned = MakeWorkBuffer(buffer, bits);
    const TImageBuffer& work = owned ? *owned : buffer;
    const int width = work.Width();
    const int height = work.Height();
    const int tableSize = 1 << bits;
    const TImageBuffer* alpha = buffer.HasAlphaChannel() ? &buffer.AlphaChannel() : nullptr;
    int colours = tableSize;
    if (alpha != nullptr) {
        colours = tableSize - 1;
        params.GifTransparent = true;
    }
    const auto reserved = static_cast<std::uint8_t>(tableSize - 1);

    // Index array and colour table. Entries nothing fills stay black.
    std::vector<std::uint8_t> indexes(
        static_cast<std::size_t>(width) * static_cast<std::size_t>(height) + IndexSlack, 0);
    std::array<TRGBTriple, 256> table{};
    std::unique_ptr<TColorQuantizer> quantizer;
    if (work.PixelFormat() == pf1g) {
        table[0] = TRGBTriple{0, 0, 0};
        table[1] = TRGBTriple{255, 255, 255};
        for (int y = 0; y < height; ++y) {
            const std::uint8_t* in = work.ScanLine(y);
            std::uint8_t* out =
                indexes.data() + static_cast<std::size_t>(y) * static_cast<std::size_t>(width);
            for (int x = 0; x < width; ++x)
                out[x] = (in[x >> 3] >> (7 - (x & 7))) & 1;
        }
    } else {
        quantizer = std::make_unique<TColorQuantizer>(work, table.data(), colours);
        // pf8p indexes beyond the table go to the nearest table entry, so that
        // every index is a colour of the table (and none hits the reserved
        // transparent entry by accident).
        std::array<std::uint8_t, 256> remap{};
        if (work.PixelFormat() == pf8p)
            remap = PaletteRemap(work, table.data(), colours);
        for (int y = 0; y < height; ++y) {
            const std::uint8_t* in = work.ScanLine(y);
            const std::uint8_t* a = alpha != nullptr ? alpha->ScanLine(y) : nullptr;
            std::uint8_t* out =
                indexes.data() + static_cast<std::size_t>(y) * static_cast<std::size_t>(width);
            if (work.PixelFormat() == pf24RGB) {
                IndexRgbRow(*quantizer, in, width, out, a, reserved);
            } else {
                for (int x = 0; x < width; ++x)
                    out[x] = (a != nullptr && a[x] < 255) ? reserved : remap[in[x]];
            }
        }
    }

    progress.Report(30);
    if (progress.Aborting())
        return;

    // Both indexes come from the table for pf24RGB images (the low byte of
    // ColorIndex, so a colour missing from an exact table gives 255), and
    // from the nearest table entry otherwise.
    auto indexOf = [&](TRGBTriple c) -> std::uint8_t {
        if (work.PixelFormat() == pf24RGB)
            return static_cast<std::uint8_t>(quantizer->ColorIndex(c) & 0xFF);
        return static_cast<std::uint8_t>(NearestEntry(table.data(), colours, c));
    };
    const std::uint8_t background = indexOf(params.GifBackgroundColor);
    const std::uint8_t transparent =
        alpha != nullptr ? reserved : indexOf(params.GifTransparentColor);

    TWriterOutput out(stream, progress);

    std::uint8_t header[13];
    for (int i = 0; i < 6; ++i)
        header[i] = static_cast<std::uint8_t>(params.GifVersion[static_cast<std::size_t>(i)]);
    PutLe16(header + 6, static_cast<std::uint32_t>(width));
    PutLe16(header + 8, static_cast<std::uint32_t>(height));
    header[10] = static_cast<std::uint8_t>(0x80 | (bits - 1) << 4 | (bits - 1));
    header[11] = background;
    header[12] = 0;
    out.Write(header, sizeof header);

    // Red, green, blue per entry. Entries nothing filled (past the colours
    // made, the reserved transparent entry) are black.
    std::vector<std::uint8_t> globalTable(static_cast<std::size_t>(tableSize) * 3);
    for (int i = 0; i < tableSize; ++i) {
        const TRGBTriple& e = table[static_cast<std::size_t>(i)];
        globalTable[static_cast<std::size_t>(3 * i)] = e.Red;
        globalTable[static_cast<std::size_t>(3 * i + 1)] = e.Green;
        globalTable[static_cast<std::size_t>(3 * i + 2)] = e.Blue;
    }
    out.Write(globalTable.data(), globalTable.size());

    // Graphic control extension, whatever GifVersion says.
    out.Byte(0x21);
    out.Byte(0xF9);
    out.Byte(0x04);
    std::uint8_t control[4];
    control[0] =
        static_cast<std::uint8_t>((params.GifTransparent ? 1 : 0) | (params.GifDisposal << 2));
    PutLe16(control + 1, params.GifDelay);
    control[3] = transparent;
    out.Write(control, sizeof control);
    out.Byte(0x00);

    out.Byte(0x2C);
    std::uint8_t descriptor[9];
    PutLe16(descriptor + 0, static_cast<std::uint32_t>(params.GifLeft) & 0xFFFF);
    PutLe16(descriptor + 2, static_cast<std::uint32_t>(params.GifTop) & 0xFFFF);
    PutLe16(descriptor + 4, static_cast<std::uint32_t>(width));
    PutLe16(descriptor + 6, static_cast<std::uint32_t>(height));
    descriptor[8] = params.GifInterlaced ? 0x40 : 0x00;
    out.Write(descriptor, sizeof descriptor);

    progress.Report(70);
    if (out.Aborting())
        return;

    const TGifLzwEncoder& encoder =
        params.GifLzwEncoder ? params.GifLzwEncoder : DefaultGifLzwEncoder();
    if (!encoder) {
        progress.Abort();
        return;
    }
    encoder(out.Checked(), height, width, bits, indexes.data(), params.GifInterlaced);

    // The comment extension only when it has a line to hold: an empty one
    // (21 FE 00) is valid GIF89a, but giflib's DGifSlurp, and so every
    // program reading through it, refuses the file.
    const auto hasText = [](const std::string& line) { return (line.size() & 0xFF) != 0; };
    if (std::any_of(params.GifComments.begin(), params.GifComments.end(), hasText)) {
        out.Byte(0x21);
        out.Byte(0xFE);
        for (const std::string& line : params.GifComments) {
            const auto length = static_cast<std::uint8_t>(line.size() & 0xFF);
            if (length == 0)
                continue; // a zero length byte would end the extension
            out.Byte(length);
            out.Write(line.data(), length);
        }
        out.Byte(0x00);
    }
    out.Byte(0x3B);
    progress.Report(100);
}

} // namespace pagora
