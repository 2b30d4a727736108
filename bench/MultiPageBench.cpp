// The multi-page writers over page counts up to the corpus book's 352: the
// time per page stays the same and memory does not grow with the count.
//
//   bench_multipage [--benchmark_...]    (page PDF: PAGORA_BENCH_PDF or the corpus)
//
// Page: page 6 of the corpus book (latin-book-352p.pdf), rendered at 96 dpi
// and loaded through the BMP stream as the program does; without the corpus
// the benchmark stops with an error rather than time another page. It is written N times into a
// stream that keeps only its length, so the disk plays no part. Forms: TIFF with default parameters
// (uncompressed RGB), TIFF Group 4 (the page through the two-colour conversion), PDF with default
// parameters (uncompressed RGB on A4 paper).
//
// Counters: "items_per_second" counts pages (the same for every N when the
// cost of a page does not depend on the pages before it); "rss_growth_kib"
// is the largest resident memory while pages 2..N were written minus the
// resident memory after page 1 (about 0 when nothing of a page is kept);
// "file_mib" the size of the file written.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>

#include <benchmark/benchmark.h>
#include <unistd.h>

#include "BenchPage.h"
#include "imaging/ImageBuffer.h"
#include "imaging/ImageIO.h"
#include "imaging/ImageParams.h"
#include "imaging/MultiPageWriter.h"
#include "imaging/Stream.h"
#include "imaging/pdf_writer.h"
#include "imaging/tiff_writer.h"

namespace {

using namespace pagora;

std::string BookPath() {
    if (const char* path = std::getenv("PAGORA_BENCH_PDF"))
        return path;
    return std::string(PAGORA_CORPUS_DIR) + "/latin-book-352p.pdf";
}

const TImageBuffer& Page() {
    static const TImageBuffer page = [] {
        TImageBuffer buffer;
        const std::string error = bench::LoadPage(BookPath(), 5, buffer);
        if (!error.empty()) {
            std::fprintf(stderr, "bench_multipage: %s\n", error.c_str());
            std::exit(1);
        }
        return buffer;
    }();
    return page;
}

// Takes every byte and keeps only the position and the length.
class TSinkStream final : public TStream {
public:
    std::size_t Write(const void*, std::size_t count) override {
        pos_ += static_cast<std::int64_t>(count);
        size_ = std::max(size_, pos_);
        return count;
    }
    std::size_t Read(void*, std::size_t) override { return 0; }
    std::int64_t Position() const override { return pos_; }
    bool Seek(std::int64_t pos) override {
        pos_ = pos;
        return pos >= 0;
    }
    std::int64_t Size() const override { return size_; }

private:
    std::int64_t pos_ = 0;
    std::int64_t size_ = 0;
};

std::int64_t ResidentKib() {
    long pages = 0;
    long resident = 0;
    if (std::FILE* f = std::fopen("/proc/self/statm", "r")) {
        if (std::fscanf(f, "%ld %ld", &pages, &resident) != 2)
            resident = 0;
        std::fclose(f);
    }
    return static_cast<std::int64_t>(resident) * ::sysconf(_SC_PAGESIZE) / 1024;
}

enum class TForm { TiffDefault, TiffGroup4, PdfDefault };

void BM_MultiPage(benchmark::State& state, TForm form) {
    const TImageBuffer& page = Page();
    const auto pages = static_cast<std::int32_t>(state.range(0));
    std::int64_t growth = 0;
    std::int64_t bytes = 0;
    for (auto _ : state) {
        TSinkStream stream;
        std::unique_ptr<TMultiPageWriter> writer;
        if (form == TForm::PdfDefault)
            writer = std::make_unique<TPdfMultiPageWriter>(stream, pages, TPdfPageSizing::Paper);
        else
            writer = std::make_unique<TTiffMultiPageWriter>(stream, pages);
        bool abort = false;
        TProgressContext progress;
        progress.AbortFlag = &abort;
        std::int64_t afterFirst = 0;
        for (std::int32_t p = 0; p < pages; ++p) {
            TImageParams params;
            if (form == TForm::TiffGroup4) {
                params.BitsPerSample = 1;
                params.SamplesPerPixel = 1;
                params.TiffCompression = 4;
            }
            writer->AddPage(page, params, progress);
            if (p == 0)
                afterFirst = ResidentKib();
            else
                growth = std::max(growth, ResidentKib() - afterFirst);
        }
        writer->Finish(TImageParams{}, progress);
        if (abort)
            state.SkipWithError("the writer stopped");
        bytes = stream.Size();
    }
    state.SetItemsProcessed(state.iterations() * pages);
    state.counters["rss_growth_kib"] = static_cast<double>(growth);
    state.counters["file_mib"] = static_cast<double>(bytes) / (1024.0 * 1024.0);
}

BENCHMARK_CAPTURE(BM_MultiPage, TiffDefault, TForm::TiffDefault)
    ->Arg(8)
    ->Arg(64)
    ->Arg(352)
    ->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_MultiPage, TiffGroup4, TForm::TiffGroup4)
    ->Arg(8)
    ->Arg(64)
    ->Arg(352)
    ->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_MultiPage, PdfDefault, TForm::PdfDefault)
    ->Arg(8)
    ->Arg(64)
    ->Arg(352)
    ->Unit(benchmark::kMillisecond);

} // namespace

BENCHMARK_MAIN();
