// Speed of the PNG and JPEG 2000 writers on a rendered corpus page (at 96
// dpi), taken the program's way: rendered, stored as a BMP stream and loaded
// into the image buffer; every writer with its default parameters.
//
//   BM_PngSavePage      WritePngImage: RGB, no filter, zlib level 5
//   BM_LibpngPage       libpng alone on the same rows with the same settings
//                       (what the writer adds on top of the library)
//   BM_Jp2SavePage      WriteJp2Image: lossless JP2, three 8-bit components
//
//   bench_png_jp2 [--benchmark_...]
// The page: PAGORA_BENCH_PAGE_PDF (default: the corpus paper) and
// PAGORA_BENCH_PAGE (from 1, default 1).
#include <algorithm>
#include <csetjmp>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include <benchmark/benchmark.h>
#include <png.h>

#include "BenchPage.h"
#include "imaging/ImageIO.h"
#include "imaging/Stream.h"
#include "imaging/jp2_writer.h"
#include "imaging/png_writer.h"

namespace {

using namespace pagora;

struct TPage {
    bool Ok = false;
    std::string Error;
    TImageBuffer Buffer;
};

const TPage& Page() {
    static const TPage page = [] {
        TPage p;
        const char* pdf = std::getenv("PAGORA_BENCH_PAGE_PDF");
        const std::string path =
            pdf != nullptr ? pdf : std::string(PAGORA_CORPUS_DIR) + "/latin-paper-14p.pdf";
        const char* number = std::getenv("PAGORA_BENCH_PAGE");
        const int index = number != nullptr ? std::max(1, std::atoi(number)) - 1 : 0;
        p.Error = bench::LoadPage(path, index, p.Buffer);
        p.Ok = p.Error.empty();
        return p;
    }();
    return page;
}

#define REQUIRE_PAGE(state)                                                                        \
    const TPage& page = Page();                                                                    \
    if (!page.Ok) {                                                                                \
        state.SkipWithError((page.Error + "; skipped").c_str());                                   \
        return;                                                                                    \
    }

void Counters(benchmark::State& state, const TPage& page, std::size_t bytes) {
    state.counters["width"] = page.Buffer.Width();
    state.counters["height"] = page.Buffer.Height();
    state.counters["file_bytes"] = static_cast<double>(bytes);
}

void BM_PngSavePage(benchmark::State& state) {
    REQUIRE_PAGE(state);
    std::size_t size = 0;
    for (auto _ : state) {
        TImageParams params;
        TProgressContext progress;
        TMemoryStream stream;
        WritePngImage(stream, page.Buffer, params, nullptr, progress);
        size = stream.Data().size();
        benchmark::DoNotOptimize(stream.Data().data());
    }
    Counters(state, page, size);
}
BENCHMARK(BM_PngSavePage)->Unit(benchmark::kMillisecond);

extern "C" void AppendBytes(png_structp png, png_bytep data, size_t length) {
    auto* out = static_cast<std::vector<std::uint8_t>*>(png_get_io_ptr(png));
    out->insert(out->end(), data, data + length);
}
extern "C" void NoFlush(png_structp) {}

// libpng on the page's rows; the one setjmp of this file, with no object
// that has a destructor in its frame.
bool EncodeWithLibpng(const TImageBuffer& b, std::vector<std::uint8_t>& out) {
    png_structp png = png_create_write_struct(PNG_LIBPNG_VER_STRING, nullptr, nullptr, nullptr);
    png_infop info = png_create_info_struct(png);
    if (setjmp(png_jmpbuf(png)) != 0) {
        png_destroy_write_struct(&png, &info);
        return false;
    }
    png_set_write_fn(png, &out, AppendBytes, NoFlush);
    png_set_IHDR(png, info, static_cast<png_uint_32>(b.Width()),
                 static_cast<png_uint_32>(b.Height()), 8, PNG_COLOR_TYPE_RGB, PNG_INTERLACE_NONE,
                 PNG_COMPRESSION_TYPE_DEFAULT, PNG_FILTER_TYPE_DEFAULT);
    png_set_filter(png, PNG_FILTER_TYPE_BASE, PNG_FILTER_NONE);
    png_set_compression_level(png, 5);
    png_set_bgr(png);
    png_write_info(png, info);
    for (int y = 0; y < b.Height(); ++y)
        png_write_row(png, b.ScanLine(y));
    png_write_end(png, info);
    png_destroy_write_struct(&png, &info);
    return true;
}

void BM_LibpngPage(benchmark::State& state) {
    REQUIRE_PAGE(state);
    std::size_t size = 0;
    for (auto _ : state) {
        std::vector<std::uint8_t> out;
        out.reserve(1 << 20);
        if (!EncodeWithLibpng(page.Buffer, out)) {
            state.SkipWithError("libpng failed");
            return;
        }
        size = out.size();
        benchmark::DoNotOptimize(out.data());
    }
    Counters(state, page, size);
}
BENCHMARK(BM_LibpngPage)->Unit(benchmark::kMillisecond);

void BM_Jp2SavePage(benchmark::State& state) {
    REQUIRE_PAGE(state);
    std::size_t size = 0;
    for (auto _ : state) {
        TImageParams params;
        TProgressContext progress;
        TMemoryStream stream;
        WriteJp2Image(stream, page.Buffer, params, jfJP2, progress);
        size = stream.Data().size();
        benchmark::DoNotOptimize(stream.Data().data());
    }
    Counters(state, page, size);
}
BENCHMARK(BM_Jp2SavePage)->Unit(benchmark::kMillisecond);

} // namespace

BENCHMARK_MAIN();
