// The window's all-pages export: the corpus book opened in the window (not
// timed), then every page saved through the page view as PNG and as TIFF,
// the way the "png" and "tif" items of the all-pages menu do it, with the
// folder picker answered by a script.
//
//   bench_window_export [--benchmark_...]   (book path: PAGORA_BENCH_PDF or the corpus)
//
// Times are of the whole process (the window's thread and any worker it
// starts). Each run writes into an emptied temporary folder, removed at the
// end. bench/compare-window-export.sh runs this next to pagora-cli export and
// pdftoppm.
#include <filesystem>
#include <string>

#include <QApplication>
#include <QTemporaryDir>

#include <benchmark/benchmark.h>

#include "WindowBench.h"
#include "app/Dialogs.h"
#include "app/ThumbStrip.h"
#include "app/main.h"

namespace {

using pagora::bench::BookPath;

// Opens the book and picks `folder` for every folder question; a message
// other than the completion message, or any error box, is a failure.
class TExportDialogs final : public pagora::TDialogs {
public:
    TExportDialogs(QString book, QString folder)
        : book_(std::move(book)), folder_(std::move(folder)) {}
    bool ExecuteFileDialog(pagora::TFileDialog& dialog, QWidget*) override {
        dialog.SetFileName(book_);
        return true;
    }
    QString ChooseFolder(const QString&, const QString&, QWidget*) override { return folder_; }
    void MessageBox(QWidget*, const QString& text, const QString&) override {
        if (!text.startsWith(QStringLiteral("保存完毕!")))
            failure = text;
        else
            ++completed;
    }
    void ErrorBox(QWidget*, const QString& text) override { failure = text; }
    int ExecModal(QDialog&) override { return 0; }
    QString failure;
    int completed = 0;

private:
    QString book_;
    QString folder_;
};

void WindowExport(benchmark::State& state, void (pagora::TForm1::*command)()) {
    const std::string path = BookPath();
    if (!std::filesystem::exists(path)) {
        state.SkipWithError(
            ("book not found at " + path + " (the shared corpus is absent); skipped").c_str());
        return;
    }
    QTemporaryDir out;
    if (!out.isValid()) {
        state.SkipWithError("cannot make a temporary folder");
        return;
    }
    TExportDialogs dialogs(QString::fromStdString(path), out.path());
    pagora::SetDialogs(&dialogs);
    pagora::TForm1 form;
    form.show();
    QCoreApplication::processEvents();
    form.N2Click();
    const int pages = form.ThumbStrip1->ItemCount();

    for (auto _ : state) {
        state.PauseTiming();
        std::filesystem::remove_all(out.path().toStdString());
        std::filesystem::create_directories(out.path().toStdString());
        state.ResumeTiming();
        (form.*command)();
    }
    const auto written =
        std::distance(std::filesystem::directory_iterator(out.path().toStdString()),
                      std::filesystem::directory_iterator());
    form.close();
    pagora::SetDialogs(nullptr);
    if (!dialogs.failure.isEmpty() || dialogs.completed != static_cast<int>(state.iterations()) ||
        written != pages) {
        state.SkipWithError(("export failed: " + dialogs.failure.toStdString() + " (" +
                             std::to_string(written) + " of " + std::to_string(pages) +
                             " files written)")
                                .c_str());
        return;
    }
    state.counters["pages"] = pages;
    state.counters["ms_per_page"] = benchmark::Counter(
        static_cast<double>(pages) * 1e-3,
        benchmark::Counter::kIsIterationInvariantRate | benchmark::Counter::kInvert);
}

void BM_WindowExportPng(benchmark::State& state) {
    WindowExport(state, &pagora::TForm1::png1Click);
}
void BM_WindowExportTiff(benchmark::State& state) {
    WindowExport(state, &pagora::TForm1::tif1Click);
}
// One export per run; --benchmark_repetitions=N runs it N times.
BENCHMARK(BM_WindowExportPng)
    ->Unit(benchmark::kSecond)
    ->Iterations(1)
    ->UseRealTime()
    ->MeasureProcessCPUTime();
BENCHMARK(BM_WindowExportTiff)
    ->Unit(benchmark::kSecond)
    ->Iterations(1)
    ->UseRealTime()
    ->MeasureProcessCPUTime();

} // namespace

int main(int argc, char** argv) {
    return pagora::bench::RunWindowBenchmarks(argc, argv);
}
