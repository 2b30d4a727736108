// Speed of the GIF and BMP writers on a rendered corpus page (Letter at 96 dpi,
// 816 x 1056), taken the program's way: rendered, stored as a BMP stream and
// loaded into the image buffer.
//
//   BM_GifSavePage        the whole GIF save: quantizer + index array + LZW
//   BM_ImageMagickGif     `convert page.ppm page.gif` on the same pixels (a
//                         process per iteration, as a user would run it)
//   BM_GifLzwPage         EncodeGifLzw alone on the page's index array
//   BM_GiflibLzwPage      giflib's encoder (EGifPutLine) on the same indexes
//   BM_BmpSavePage        the 24-bit BMP save, beside BM_MemcpyPage
//
//   bench_gif_bmp [--benchmark_...]
// The page: PAGORA_BENCH_GIF_PDF (default: the corpus paper) and
// PAGORA_BENCH_GIF_PAGE (from 1, default 1). ImageMagick: PAGORA_CONVERT or
// /usr/bin/convert.
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include <benchmark/benchmark.h>
#include <gif_lib.h>
#include <unistd.h>

#include "BenchPage.h"
#include "imaging/ColorQuantizer.h"
#include "imaging/ImageIO.h"
#include "imaging/Stream.h"
#include "imaging/bmp_writer.h"
#include "imaging/gif_lzw.h"
#include "imaging/gif_writer.h"

namespace {

using namespace pagora;

// Times GIF and BMP writing on one rendered page, loaded and quantized once and then shared by
// every benchmark. Page() renders the page through bench::LoadPage, builds a 256-colour table with
// TColorQuantizer and maps each pixel to its index. Each benchmark opens with REQUIRE_PAGE, so a
// missing corpus or a bad page skips it with the load error instead of failing the run. The full
// GIF save, the LZW encoder alone and giflib's encoder run on the same pixels and indexes,
// ImageMagick runs on them as a separate process, and the BMP save is set beside a plain memcpy of
// the pixel buffer.
struct TPage {
    bool Ok = false;
    std::string Error;
    TImageBuffer Buffer;
    std::vector<std::uint8_t> Indexes; // what the GIF writer hands its encoder
};

std::string PagePdf() {
    if (const char* path = std::getenv("PAGORA_BENCH_GIF_PDF"))
        return path;
    return std::string(PAGORA_CORPUS_DIR) + "/latin-paper-14p.pdf";
}

// The variable counts from 1: "3" gives index 2, while "0", a negative number or text that is not
// a number gives index 0 through max(1, ...).
int PageIndex() {
    if (const char* page = std::getenv("PAGORA_BENCH_GIF_PAGE"))
        return std::max(1, std::atoi(page)) - 1;
    return 0;
}

const TPage& Page() {
    // The static is built on first use and shared by all benchmarks, so the render and the
    // quantizing stay outside every timed loop.
    static const TPage page = [] {
        TPage p;
        p.Error = bench::LoadPage(PagePdf(), PageIndex(), p.Buffer);
        // Ok stays false here, and REQUIRE_PAGE passes this error on when it skips.
        if (!p.Error.empty())
            return p;

        TRGBTriple table[256];
        const TColorQuantizer quantizer(p.Buffer, table, 256);
        const int width = p.Buffer.Width();
        for (int y = 0; y < p.Buffer.Height(); ++y) {
            const std::uint8_t* row = p.Buffer.ScanLine(y);
            for (int x = 0; x < width; ++x, row += 3)
                p.Indexes.push_back(static_cast<std::uint8_t>(
                    quantizer.ColorIndex(TRGBTriple{row[0], row[1], row[2]}) & 0xFF));
        }
        p.Ok = true;
        return p;
    }();
    return page;
}

// Declares `page` in the calling benchmark, so it can be used only once per function, at its
// start.
#define REQUIRE_PAGE(state)                                                                        \
    const TPage& page = Page();                                                                    \
    if (!page.Ok) {                                                                                \
        state.SkipWithError((page.Error + "; skipped").c_str());                                   \
        return;                                                                                    \
    }

void SetPageCounters(benchmark::State& state, const TPage& page) {
    state.counters["width"] = page.Buffer.Width();
    state.counters["height"] = page.Buffer.Height();
}

void BM_GifSavePage(benchmark::State& state) {
    REQUIRE_PAGE(state);
    std::size_t size = 0;
    for (auto _ : state) {
        TImageParams params;
        TProgressContext progress;
        TMemoryStream stream;
        WriteGifImage(stream, page.Buffer, params, progress);
        size = stream.Data().size();
        benchmark::DoNotOptimize(stream.Data().data());
    }
    SetPageCounters(state, page);
    state.counters["file_bytes"] = static_cast<double>(size);
}
BENCHMARK(BM_GifSavePage)->Unit(benchmark::kMillisecond);

std::string ConvertPath() {
    if (const char* path = std::getenv("PAGORA_CONVERT"))
        return path;
    return "/usr/bin/convert";
}

void BM_ImageMagickGif(benchmark::State& state) {
    REQUIRE_PAGE(state);
    const std::string convert = ConvertPath();
    if (!std::filesystem::exists(convert)) {
        state.SkipWithError(
            (convert + " not found (apt-get install imagemagick); skipped").c_str());
        return;
    }
    // The same pixels as a binary PPM.
    const std::filesystem::path dir =
        std::filesystem::temp_directory_path() / ("pagora-gif-bench-" + std::to_string(getpid()));
    std::filesystem::create_directories(dir);
    const std::filesystem::path ppm = dir / "page.ppm";
    const std::filesystem::path gif = dir / "page.gif";
    {
        std::ofstream out(ppm, std::ios::binary);
        const int width = page.Buffer.Width();
        out << "P6\n" << width << ' ' << page.Buffer.Height() << "\n255\n";
        std::vector<char> rgb(static_cast<std::size_t>(width) * 3);
        for (int y = 0; y < page.Buffer.Height(); ++y) {
            const std::uint8_t* row = page.Buffer.ScanLine(y);
            for (int x = 0; x < width; ++x) {
                // PPM wants red first, and the buffer stores each pixel's bytes the other way
                // round, as the reversed indexes show.
                rgb[static_cast<std::size_t>(3 * x)] = static_cast<char>(row[3 * x + 2]);
                rgb[static_cast<std::size_t>(3 * x + 1)] = static_cast<char>(row[3 * x + 1]);
                rgb[static_cast<std::size_t>(3 * x + 2)] = static_cast<char>(row[3 * x]);
            }
            out.write(rgb.data(), static_cast<std::streamsize>(rgb.size()));
        }
    }
    // The paths are single-quoted so that a space in the temporary folder or the tool's path does
    // not split them in the shell.
    const std::string command = "'" + convert + "' '" + ppm.string() + "' '" + gif.string() + "'";
    for (auto _ : state) {
        const auto start = std::chrono::steady_clock::now();
        const int rc = std::system(command.c_str());
        const auto end = std::chrono::steady_clock::now();
        if (rc != 0) {
            state.SkipWithError(("convert failed: " + command).c_str());
            break;
        }
        // With UseManualTime only the child process's run is counted, not the loop around it; ten
        // iterations keep the process start-ups bounded.
        state.SetIterationTime(std::chrono::duration<double>(end - start).count());
    }
    // The size is of the last GIF written, and it is read before the folder is removed.
    if (std::filesystem::exists(gif))
        state.counters["file_bytes"] = static_cast<double>(std::filesystem::file_size(gif));
    std::filesystem::remove_all(dir);
    SetPageCounters(state, page);
}
BENCHMARK(BM_ImageMagickGif)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(10);

void BM_GifLzwPage(benchmark::State& state) {
    REQUIRE_PAGE(state);
    std::size_t size = 0;
    for (auto _ : state) {
        TMemoryStream stream;
        EncodeGifLzw(stream, page.Buffer.Height(), page.Buffer.Width(), 8, page.Indexes.data(),
                     false);
        size = stream.Data().size();
        benchmark::DoNotOptimize(stream.Data().data());
    }
    // One index byte per pixel: a Letter page at 96 dpi counts 816 × 1056 = 861,696 bytes per
    // iteration.
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) *
                            static_cast<std::int64_t>(page.Indexes.size()));
    state.counters["lzw_bytes"] = static_cast<double>(size);
}
BENCHMARK(BM_GifLzwPage)->Unit(benchmark::kMillisecond);

// The output hook for EGifOpen: it appends to the vector passed as UserData and returns the full
// count, so giflib sees every byte as written.
int AppendToVector(GifFileType* gif, const GifByteType* data, int count) {
    auto* out = static_cast<std::vector<std::uint8_t>*>(gif->UserData);
    out->insert(out->end(), data, data + count);
    return count;
}

void BM_GiflibLzwPage(benchmark::State& state) {
    REQUIRE_PAGE(state);
    const int width = page.Buffer.Width();
    const int height = page.Buffer.Height();
    // The colours are left zeroed and only the map's size of 256 is set; built once outside the
    // loop, the map is freed after it.
    std::vector<GifColorType> colours(256);
    ColorMapObject* map = GifMakeMapObject(256, colours.data());
    // The indexes are copied into giflib's pixel type once, outside the timed loop.
    std::vector<GifPixelType> pixels(page.Indexes.begin(), page.Indexes.end());
    std::size_t size = 0;
    for (auto _ : state) {
        std::vector<std::uint8_t> out;
        int error = 0;
        // Each iteration writes a complete file into a fresh vector; EGifCloseFile also frees
        // `gif`.
        GifFileType* gif = EGifOpen(&out, AppendToVector, &error);
        if (gif == nullptr || EGifPutScreenDesc(gif, width, height, 8, 0, map) != GIF_OK ||
            EGifPutImageDesc(gif, 0, 0, width, height, false, nullptr) != GIF_OK ||
            EGifPutLine(gif, pixels.data(), width * height) != GIF_OK ||
            EGifCloseFile(gif, &error) != GIF_OK) {
            state.SkipWithError("giflib failed");
            break;
        }
        size = out.size();
        benchmark::DoNotOptimize(out.data());
    }
    GifFreeMapObject(map);
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) *
                            static_cast<std::int64_t>(page.Indexes.size()));
    state.counters["file_bytes"] = static_cast<double>(size);
}
BENCHMARK(BM_GiflibLzwPage)->Unit(benchmark::kMillisecond);

void BM_BmpSavePage(benchmark::State& state) {
    REQUIRE_PAGE(state);
    std::size_t size = 0;
    // The stream is reused; seeking back to 0 makes each pass overwrite the last one.
    TMemoryStream stream;
    for (auto _ : state) {
        stream.Seek(0);
        TImageParams params;
        TProgressContext progress;
        WriteBmpImage(stream, page.Buffer, params, false, progress);
        // The position after the write is this pass's file size, which also feeds the
        // bytes-processed rate.
        size = static_cast<std::size_t>(stream.Position());
        benchmark::DoNotOptimize(stream.Data().data());
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) *
                            static_cast<std::int64_t>(size));
}
BENCHMARK(BM_BmpSavePage)->Unit(benchmark::kMicrosecond);

// The copy of the raw pixel buffer gives the memory-bandwidth floor that the BMP save is compared
// with.
void BM_MemcpyPage(benchmark::State& state) {
    REQUIRE_PAGE(state);
    const std::size_t size = page.Buffer.ImageSize();
    std::vector<std::uint8_t> out(size);
    for (auto _ : state) {
        std::memcpy(out.data(), page.Buffer.Bits(), size);
        benchmark::DoNotOptimize(out.data());
        // ClobberMemory makes the copy's writes count as seen, so the memcpy is not dropped.
        benchmark::ClobberMemory();
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) *
                            static_cast<std::int64_t>(size));
}
BENCHMARK(BM_MemcpyPage)->Unit(benchmark::kMicrosecond);

} // namespace

BENCHMARK_MAIN();
