// Our TIFF strip encoders beside libtiff's on the same rendered pages, and
// the whole TIFF save of a page.
//
//   bench_tiff [--benchmark_...]     (book path: PAGORA_BENCH_PDF or the corpus)
//
// Pages: eight pages spread over the corpus book (latin-book-352p.pdf),
// rendered at 96 dpi through RenderPage, as the program renders them. Without
// the corpus the benchmark stops with an error rather than time other pages.
// Each encoder codes every page as one strip: RGB rows (red, green, blue,
// no predictor) for LZW and PackBits, the page at 1 bit (grey below 128 is
// black) for Group 4. Before timing, both encoders' strips are decoded by
// libtiff and must give back the same rows; "bytes_per_second" counts input
// bytes, "ratio" is output / input.
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include <benchmark/benchmark.h>
#include <tiffio.h>

#include "BenchPage.h"
#include "imaging/ImageBuffer.h"
#include "imaging/ImageIO.h"
#include "imaging/ImageParams.h"
#include "imaging/Luminance.h"
#include "imaging/Stream.h"
#include "imaging/StripEncoder.h"
#include "imaging/WriterOutput.h"
#include "imaging/tiff_writer.h"
#include "util/PageRender.h"

namespace {

using Bytes = std::vector<std::uint8_t>;
using namespace pagora;

// Holds each sampled page in the three forms the benchmarks need, all filled once by FromBgrRows:
// the RGB rows are the LZW and PackBits input, the bilevel rows the Group 4 input, and the buffer
// the input of the whole TIFF save.
struct TPage {
    int Width = 0;
    int Height = 0;
    Bytes Rgb;           // R, G, B rows, width * 3 bytes each
    // The leftmost pixel is the high bit: pixel x sits in byte x / 8 under mask 0x80 >> (x % 8). A
    // width of 10 gives 2 bytes per row, with the last 6 bits left 0.
    Bytes Bilevel;       // 1 = black, (width + 7) / 8 bytes per row
    TImageBuffer Buffer; // the page as the viewer holds it (pf24RGB)
};

std::string BookPath() {
    if (const char* path = std::getenv("PAGORA_BENCH_PDF"))
        return path;
    return std::string(PAGORA_CORPUS_DIR) + "/latin-book-352p.pdf";
}

// Reads each input row as blue, green, red. It copies the row unchanged into the buffer, swaps it
// into red, green, blue for Rgb, and thresholds each pixel's grey into Bilevel.
void FromBgrRows(TPage& page, int width, int height,
                 const std::function<const std::uint8_t*(int)>& row) {
    page.Width = width;
    page.Height = height;
    const auto w = static_cast<std::size_t>(width);
    const std::size_t bilevelBytes = (w + 7) / 8;
    page.Rgb.assign(w * 3 * static_cast<std::size_t>(height), 0);
    // Both arrays start at zero because bits are only ever ORed in, so white pixels and a row's
    // padding bits stay 0.
    page.Bilevel.assign(bilevelBytes * static_cast<std::size_t>(height), 0);
    // A page the benchmark cannot hold ends the process, since every later timing would rest on
    // it.
    if (!page.Buffer.Allocate(width, height, pf24RGB))
        std::abort();
    for (int y = 0; y < height; ++y) {
        const std::uint8_t* in = row(y);
        std::memcpy(page.Buffer.ScanLine(y), in, w * 3);
        std::uint8_t* rgb = page.Rgb.data() + static_cast<std::size_t>(y) * w * 3;
        std::uint8_t* bits = page.Bilevel.data() + static_cast<std::size_t>(y) * bilevelBytes;
        for (std::size_t x = 0; x < w; ++x) {
            rgb[3 * x] = in[3 * x + 2];
            rgb[3 * x + 1] = in[3 * x + 1];
            rgb[3 * x + 2] = in[3 * x];
            // LuminanceSum takes red, green, blue, so the input bytes are passed in reverse. Its
            // sum divided by 100 is compared with 128, and only pixels below that set a bit.
            const int grey = LuminanceSum(in[3 * x + 2], in[3 * x + 1], in[3 * x]) / 100;
            if (grey < 128)
                bits[x / 8] = static_cast<std::uint8_t>(bits[x / 8] | (0x80 >> (x % 8)));
        }
    }
}

// Built on the first call and kept for the whole process, so rendering is never timed. Every
// benchmark and every decode check then sees the same pages.
const std::vector<TPage>& Pages() {
    static const std::vector<TPage> pages = [] {
        std::vector<TPage> out;
        const std::string path = BookPath();
        bench::TBenchDocument document(path);
        for (int i = 0; i < 8 && document.Error().empty(); ++i) {
            // Spreads eight indices over the book; i times (count - 10) is multiplied before the
            // division. For 352 pages this gives 5, 47, 90, 133, 176, 218, 261 and 304. A failed
            // render stops the loop but keeps the pages already taken.
            const int index = 5 + i * (document.PageCount() - 10) / 8;
            TPageBitmap bitmap;
            if (!document.Render(index, bitmap).empty())
                break;
            TPage page;
            FromBgrRows(page, bitmap.Width(), bitmap.Height(),
                        [&](int y) { return bitmap.Row(y); });
            out.push_back(std::move(page));
        }
        // Ends the process when no page could be rendered. Otherwise it prints the count and the
        // first page's size.
        if (out.empty()) {
            std::fprintf(stderr, "bench_tiff: no page of %s could be rendered\n", path.c_str());
            std::exit(1);
        } else {
            std::fprintf(stderr, "bench_tiff: %zu pages of %s, %d x %d pixels\n", out.size(),
                         path.c_str(), out[0].Width, out[0].Height);
        }
        return out;
    }();
    return pages;
}

// ------------------------------------------------------ libtiff in memory

class TMemoryTiff {
public:
    // Opens libtiff for writing into an empty vector; the Read, Write and Seek callbacks below
    // work on data_ and pos_.
    TMemoryTiff() {
        tif_ =
            TIFFClientOpen("bench", "w", this, &Read, &Write, &Seek, &Close, &Size, &Map, &Unmap);
    }
    // Opens the given file bytes for reading. In libtiff the "c" flag turns strip chopping off, so
    // the file's one strip stays one strip for Decode.
    explicit TMemoryTiff(Bytes bytes) : data_(std::move(bytes)) {
        tif_ =
            TIFFClientOpen("bench", "rc", this, &Read, &Write, &Seek, &Close, &Size, &Map, &Unmap);
    }
    ~TMemoryTiff() {
        if (tif_ != nullptr)
            TIFFClose(tif_);
    }
    TIFF* Handle() { return tif_; }
    // Closing is what makes libtiff write the directory, so Data holds a complete file only after
    // this call. Clearing tif_ keeps the destructor from closing the handle a second time.
    void Finish() {
        TIFFClose(tif_);
        tif_ = nullptr;
    }
    const Bytes& Data() const { return data_; }

private:
    static tmsize_t Read(thandle_t h, void* buf, tmsize_t n) {
        auto* self = static_cast<TMemoryTiff*>(h);
        // Copies at most what lies past pos_, and nothing when pos_ is at or past the end. With
        // 100 bytes, pos_ 90 and n 20, it returns 10.
        const std::size_t take =
            std::min<std::size_t>(static_cast<std::size_t>(n),
                                  self->data_.size() - std::min(self->pos_, self->data_.size()));
        std::memcpy(buf, self->data_.data() + self->pos_, take);
        self->pos_ += take;
        return static_cast<tmsize_t>(take);
    }
    static tmsize_t Write(thandle_t h, void* buf, tmsize_t n) {
        auto* self = static_cast<TMemoryTiff*>(h);
        const std::size_t end = self->pos_ + static_cast<std::size_t>(n);
        // Writing past the end grows the vector, and any gap left by an earlier seek is filled
        // with zero bytes.
        if (end > self->data_.size())
            self->data_.resize(end);
        std::memcpy(self->data_.data() + self->pos_, buf, static_cast<std::size_t>(n));
        self->pos_ = end;
        return n;
    }
    static toff_t Seek(thandle_t h, toff_t off, int whence) {
        auto* self = static_cast<TMemoryTiff*>(h);
        // Any whence other than SEEK_CUR or SEEK_END counts from the start.
        const std::size_t base = whence == SEEK_CUR   ? self->pos_
                                 : whence == SEEK_END ? self->data_.size()
                                                      : 0;
        self->pos_ = base + static_cast<std::size_t>(off);
        return self->pos_;
    }
    // Closing frees nothing; the vector belongs to the object.
    static int Close(thandle_t) { return 0; }
    static toff_t Size(thandle_t h) { return static_cast<TMemoryTiff*>(h)->data_.size(); }
    // Returning 0 refuses memory mapping, so every read goes through Read.
    static int Map(thandle_t, void**, toff_t*) { return 0; }
    static void Unmap(thandle_t, void*, toff_t) {}

    Bytes data_;
    std::size_t pos_ = 0;
    TIFF* tif_ = nullptr;
};

enum class TCodec { Lzw, PackBits, Group4 };

std::uint16_t CompressionOf(TCodec codec) {
    return codec == TCodec::Lzw        ? COMPRESSION_LZW
           : codec == TCodec::PackBits ? COMPRESSION_PACKBITS
                                       : COMPRESSION_CCITTFAX4;
}

// One strip of all the rows, so strip 0 is the whole page. MINISWHITE makes a 1 bit black, which
// matches Bilevel.
void SetLayout(TIFF* tif, const TPage& page, TCodec codec) {
    const bool bilevel = codec == TCodec::Group4;
    TIFFSetField(tif, TIFFTAG_IMAGEWIDTH, static_cast<std::uint32_t>(page.Width));
    TIFFSetField(tif, TIFFTAG_IMAGELENGTH, static_cast<std::uint32_t>(page.Height));
    TIFFSetField(tif, TIFFTAG_BITSPERSAMPLE, bilevel ? 1 : 8);
    TIFFSetField(tif, TIFFTAG_SAMPLESPERPIXEL, bilevel ? 1 : 3);
    TIFFSetField(tif, TIFFTAG_PHOTOMETRIC, bilevel ? PHOTOMETRIC_MINISWHITE : PHOTOMETRIC_RGB);
    TIFFSetField(tif, TIFFTAG_PLANARCONFIG, PLANARCONFIG_CONTIG);
    TIFFSetField(tif, TIFFTAG_COMPRESSION, CompressionOf(codec));
    TIFFSetField(tif, TIFFTAG_ROWSPERSTRIP, static_cast<std::uint32_t>(page.Height));
}

const Bytes& Input(const TPage& page, TCodec codec) {
    return codec == TCodec::Group4 ? page.Bilevel : page.Rgb;
}

// libtiff codes the page as one strip into a TIFF in memory.
Bytes LibTiffEncode(const TPage& page, TCodec codec) {
    // The returned bytes are a whole file, header and directory included, not the strip alone.
    TMemoryTiff file;
    SetLayout(file.Handle(), page, codec);
    const Bytes& input = Input(page, codec);
    TIFFWriteEncodedStrip(file.Handle(), 0, const_cast<std::uint8_t*>(input.data()),
                          static_cast<tmsize_t>(input.size()));
    file.Finish();
    return file.Data();
}

// Our encoder codes the page as one strip, row by row.
void OurEncode(const TPage& page, TCodec codec, TMemoryStream& out) {
    const Bytes& input = Input(page, codec);
    // The row length follows from the input's size. At a width of 816 it is 2448 bytes of RGB, or
    // (816 + 7) / 8 = 102 bilevel bytes.
    const std::size_t rowBytes = input.size() / static_cast<std::size_t>(page.Height);
    TWriterOutput output(out);
    TStripCoding coding;
    coding.Compression = codec == TCodec::Lzw        ? TStripCompression::Lzw
                         : codec == TCodec::PackBits ? TStripCompression::PackBits
                                                     : TStripCompression::CcittGroup4;
    // Only the compression and width are set; every other coding field keeps its default.
    coding.Width = page.Width;
    const std::unique_ptr<TStripEncoder> encoder = MakeStripEncoder(coding, output);
    for (int y = 0; y < page.Height; ++y)
        encoder->Row(input.data() + rowBytes * static_cast<std::size_t>(y), rowBytes);
    encoder->Finish();
}

// Decodes a TIFF's only strip with libtiff.
Bytes Decode(const Bytes& file) {
    // An empty result, whether the file did not open or the strip did not read, makes
    // SameDecodedResult report a mismatch.
    TMemoryTiff tiff(file);
    if (tiff.Handle() == nullptr)
        return {};
    // TIFFStripSize gives the decoded size of a strip, here the whole page.
    Bytes rows(static_cast<std::size_t>(TIFFStripSize(tiff.Handle())));
    if (TIFFReadEncodedStrip(tiff.Handle(), 0, rows.data(), static_cast<tmsize_t>(rows.size())) < 0)
        return {};
    return rows;
}

// Our strip inside a TIFF that libtiff builds, for decoding.
Bytes Wrap(const TPage& page, TCodec codec, const Bytes& strip) {
    TMemoryTiff file;
    SetLayout(file.Handle(), page, codec);
    // The raw write stores our bytes without recoding them, so libtiff's own decoder judges our
    // encoding.
    TIFFWriteRawStrip(file.Handle(), 0, const_cast<std::uint8_t*>(strip.data()),
                      static_cast<tmsize_t>(strip.size()));
    file.Finish();
    return file.Data();
}

// For each page, our strip decoded, libtiff's strip decoded and the input rows must all be equal;
// one empty or differing result fails the codec.
bool SameDecodedResult(TCodec codec) {
    for (const TPage& page : Pages()) {
        TMemoryStream ours;
        OurEncode(page, codec, ours);
        const Bytes mine = Decode(Wrap(page, codec, ours.Data()));
        const Bytes theirs = Decode(LibTiffEncode(page, codec));
        if (mine.empty() || mine != theirs || mine != Input(page, codec))
            return false;
    }
    return true;
}

void Report(benchmark::State& state, std::size_t inputBytes, std::size_t outputBytes) {
    // Bytes processed counts input bytes, so encoders compare by how much page data they consume
    // per second.
    state.SetBytesProcessed(static_cast<std::int64_t>(inputBytes) * state.iterations());
    // The ratio uses the totals of the last iteration.
    state.counters["ratio"] = static_cast<double>(outputBytes) / static_cast<double>(inputBytes);
}

void BM_Ours(benchmark::State& state, TCodec codec) {
    // Runs before the timing loop, so the check is not timed and a failing codec gets no figure.
    if (!SameDecodedResult(codec)) {
        state.SkipWithError("our strips do not decode to the input rows");
        return;
    }
    std::size_t in = 0;
    std::size_t outBytes = 0;
    // Resetting in and outBytes each pass keeps them the totals of one pass over all pages.
    for (auto _ : state) {
        in = 0;
        outBytes = 0;
        for (const TPage& page : Pages()) {
            TMemoryStream out;
            // Reserving twice the input lets the strip be written without the vector regrowing
            // unless it exceeds that size.
            out.Data().reserve(Input(page, codec).size() * 2);
            OurEncode(page, codec, out);
            in += Input(page, codec).size();
            outBytes += out.Data().size();
            benchmark::DoNotOptimize(out.Data().data());
        }
    }
    Report(state, in, outBytes);
}

void BM_LibTiff(benchmark::State& state, TCodec codec) {
    std::size_t in = 0;
    std::size_t outBytes = 0;
    for (auto _ : state) {
        in = 0;
        outBytes = 0;
        for (const TPage& page : Pages()) {
            // These output bytes include the TIFF header and directory, so libtiff's ratio is
            // slightly higher than that of a bare strip.
            const Bytes file = LibTiffEncode(page, codec);
            in += Input(page, codec).size();
            outBytes += file.size();
            benchmark::DoNotOptimize(file.data());
        }
    }
    Report(state, in, outBytes);
}

// The whole TIFF save of a page: the default (uncompressed RGB in 512 KiB
// strips), and with LZW and predictor, into memory.
void BM_SavePage(benchmark::State& state, std::uint8_t compression) {
    std::size_t in = 0;
    for (auto _ : state) {
        in = 0;
        for (const TPage& page : Pages()) {
            TImageParams params;
            params.TiffCompression = compression;
            TMemoryStream out;
            // Room for the uncompressed image plus 4096 bytes.
            out.Data().reserve(page.Buffer.ImageSize() + 4096);
            TProgressContext progress;
            WriteTiffImage(out, false, page.Buffer, progress, params);
            in += page.Buffer.ImageSize();
            benchmark::DoNotOptimize(out.Data().data());
        }
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(in) * state.iterations());
    // An iteration-invariant rate divides the page count of one pass by the time of one pass,
    // giving pages per second.
    state.counters["pages_per_second"] = benchmark::Counter(
        static_cast<double>(Pages().size()), benchmark::Counter::kIsIterationInvariantRate);
}

// Each codec's two benchmarks are registered side by side, so their results appear next to each
// other.
BENCHMARK_CAPTURE(BM_Ours, Lzw, TCodec::Lzw)->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_LibTiff, Lzw, TCodec::Lzw)->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_Ours, PackBits, TCodec::PackBits)->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_LibTiff, PackBits, TCodec::PackBits)->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_Ours, Group4, TCodec::Group4)->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_LibTiff, Group4, TCodec::Group4)->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_SavePage, Default, std::uint8_t{0})->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_SavePage, LzwPredictor, std::uint8_t{5})->Unit(benchmark::kMillisecond);

} // namespace

BENCHMARK_MAIN();
