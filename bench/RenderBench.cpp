// Rendering speed of the PDF engine: every page of the 352-page corpus book at
// 96 dpi, through fpdf.h, doing per page what the program does: load the page,
// take its size, fill a buffer white, render into it, close the page.
//
//   bench_render [--benchmark_...]      (book path: PAGORA_BENCH_PDF or the corpus)
//
// bench/compare-render.sh runs this next to mutool and pdftoppm.
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include <benchmark/benchmark.h>

#include "pdfengine/fpdf.h"

namespace {

std::string BookPath() {
    if (const char* path = std::getenv("PAGORA_BENCH_PDF"))
        return path;
    return std::string(PAGORA_CORPUS_DIR) + "/latin-book-352p.pdf";
}

int PixelsAt96Dpi(double points) {
    const double px = std::nearbyint(points / 72.0 * 96.0);
    return px < 1 ? 1 : static_cast<int>(px);
}

void BM_RenderBookAt96Dpi(benchmark::State& state) {
    const std::string path = BookPath();
    if (!std::filesystem::exists(path)) {
        state.SkipWithError(
            ("book not found at " + path + " (the shared corpus is absent); skipped").c_str());
        return;
    }
    FPDF_InitLibrary();
    const FPDF_DOCUMENT doc = FPDF_LoadDocument(path.c_str(), "");
    if (!doc) {
        state.SkipWithError((path + ": " + FPDF_GetLastErrorText()).c_str());
        FPDF_DestroyLibrary();
        return;
    }
    const int pages = FPDF_GetPageCount(doc);
    std::vector<std::uint8_t> pixels;
    std::int64_t rendered = 0;
    std::int64_t failed = 0;
    for (auto _ : state) {
        for (int index = 0; index < pages; ++index) {
            const FPDF_PAGE page = FPDF_LoadPage(doc, index);
            if (!page) {
                ++failed;
                continue;
            }
            const int w = PixelsAt96Dpi(FPDF_GetPageWidth(page));
            const int h = PixelsAt96Dpi(FPDF_GetPageHeight(page));
            pixels.assign(static_cast<std::size_t>(w) * 3 * static_cast<std::size_t>(h), 0xFF);
            FPDF_DC dc;
            dc.scan0 = pixels.data();
            dc.width = w;
            dc.height = h;
            dc.stride = w * 3;
            if (FPDF_RenderPage(dc, page, 0, 0, w, h, 0, FPDF_ANNOT))
                ++rendered;
            else
                ++failed;
            benchmark::DoNotOptimize(pixels.data());
            benchmark::ClobberMemory();
            FPDF_ClosePage(page);
        }
    }
    state.SetItemsProcessed(rendered);
    state.counters["pages"] = pages;
    state.counters["failed"] = static_cast<double>(failed);
    // Wall time per page (the console shows it with a unit prefix, e.g. 2.5m = 2.5 ms).
    state.counters["seconds_per_page"] =
        benchmark::Counter(static_cast<double>(rendered + failed),
                           benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
    FPDF_CloseDocument(doc);
    FPDF_DestroyLibrary();
}

BENCHMARK(BM_RenderBookAt96Dpi)->Unit(benchmark::kMillisecond)->UseRealTime()->MinTime(3.0);

} // namespace

BENCHMARK_MAIN();
