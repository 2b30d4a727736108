// Speed of the page view's bitmap transforms on a Letter page at 96 dpi
// (816 x 1056): RotateBitmap by 30 degrees with smooth edges, as the page view
// turns a page, and ScaleBitmapToBox to 500 x 500.
//
//   bench_transforms [--benchmark_...]
//
// The page is page 1 of the corpus paper rendered at 96 dpi (PAGORA_BENCH_PDF
// names another file), or a drawn stand-in when the corpus is absent. With
// PAGORA_BENCH_PAGE_PPM set, the page is also written there as a binary PPM,
// so that other tools can work on the same pixels (bench/compare-transforms.sh
// hands it to ImageMagick).
#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

#include <benchmark/benchmark.h>

#include "BenchPage.h"
#include "util/BitmapTransforms.h"
#include "util/PageRender.h"

namespace {

pagora::TPageBitmap page;
std::string pageSource;

// A page-like picture: white paper, lines of dark "words", a coloured block.
void DrawStandIn(pagora::TPageBitmap& b) {
    b.SetSize(816, 1056);
    std::uint32_t seed = 7;
    for (int y = 96; y < 960; y += 18) {
        int x = 96;
        while (x < 720) {
            seed = seed * 1664525u + 1013904223u;
            const int word = 20 + static_cast<int>(seed >> 26);
            for (int yy = y; yy < y + 10; ++yy)
                for (int xx = x; xx < std::min(x + word, 720); ++xx) {
                    std::uint8_t* p = b.Row(yy) + static_cast<std::size_t>(xx) * 3;
                    p[0] = p[1] = p[2] = static_cast<std::uint8_t>((xx * 7 + yy * 3) % 60);
                }
            x += word + 8;
        }
    }
    for (int y = 700; y < 900; ++y)
        for (int x = 400; x < 700; ++x) {
            std::uint8_t* p = b.Row(y) + static_cast<std::size_t>(x) * 3;
            p[0] = static_cast<std::uint8_t>(x % 256);
            p[1] = static_cast<std::uint8_t>(y % 256);
            p[2] = 200;
        }
}

void LoadPage() {
    const char* env = std::getenv("PAGORA_BENCH_PDF");
    const std::string path = env ? env : std::string(PAGORA_CORPUS_DIR) + "/latin-paper-14p.pdf";
    if (std::filesystem::exists(path)) {
        pagora::bench::TBenchDocument document(path);
        const std::string error = document.Render(0, page);
        if (error.empty())
            pageSource = path + ", page 1";
        else
            std::fprintf(stderr, "%s: %s; using a drawn page\n", path.c_str(), error.c_str());
    }
    if (page.Empty()) {
        DrawStandIn(page);
        pageSource = "drawn stand-in page";
    }
}

bool WritePpm(const pagora::TPageBitmap& b, const char* path) {
    std::ofstream out(path, std::ios::binary);
    out << "P6\n" << b.Width() << ' ' << b.Height() << "\n255\n";
    std::string row(static_cast<std::size_t>(b.Width()) * 3, '\0');
    for (int y = 0; y < b.Height(); ++y) {
        const std::uint8_t* p = b.Row(y);
        for (std::size_t x = 0; x < static_cast<std::size_t>(b.Width()); ++x) {
            row[x * 3] = static_cast<char>(p[x * 3 + 2]);
            row[x * 3 + 1] = static_cast<char>(p[x * 3 + 1]);
            row[x * 3 + 2] = static_cast<char>(p[x * 3]);
        }
        out.write(row.data(), static_cast<std::streamsize>(row.size()));
    }
    return static_cast<bool>(out);
}

void BM_RotateBitmap30(benchmark::State& state) {
    pagora::TPageBitmap b;
    for (auto _ : state) {
        state.PauseTiming();
        b = page;
        state.ResumeTiming();
        pagora::RotateBitmap(b, pagora::clWhite, true, 30.0);
        benchmark::DoNotOptimize(b.Data());
    }
    state.SetLabel(std::to_string(page.Width()) + "x" + std::to_string(page.Height()) + " -> " +
                   std::to_string(b.Width()) + "x" + std::to_string(b.Height()));
}

void BM_ScaleBitmapToBox500(benchmark::State& state) {
    pagora::TPageBitmap b;
    for (auto _ : state) {
        state.PauseTiming();
        b = page;
        state.ResumeTiming();
        pagora::ScaleBitmapToBox(b, 500, 500, pagora::clWhite);
        benchmark::DoNotOptimize(b.Data());
    }
    state.SetLabel(std::to_string(page.Width()) + "x" + std::to_string(page.Height()) +
                   " -> 500x500");
}

BENCHMARK(BM_RotateBitmap30)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_ScaleBitmapToBox500)->Unit(benchmark::kMillisecond)->UseRealTime();

} // namespace

int main(int argc, char** argv) {
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv))
        return 1;
    LoadPage();
    std::fprintf(stderr, "page: %s (%d x %d)\n", pageSource.c_str(), page.Width(), page.Height());
    if (const char* ppm = std::getenv("PAGORA_BENCH_PAGE_PPM")) {
        if (!WritePpm(page, ppm)) {
            std::fprintf(stderr, "cannot write %s\n", ppm);
            return 1;
        }
    }
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}
