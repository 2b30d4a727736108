// Opening a document in the window: the open command on the 352-page corpus
// book, every page rendered at screen resolution (96 dpi on the offscreen
// platform) into the thumbnail strip, the progress window included.
//
//   bench_open [--benchmark_...]   (book path: PAGORA_BENCH_PDF or the corpus)
//
// Counters: ms_per_page; first_page_ms, the time from the command to the
// first page in the viewer (the fastest of the runs); and longest_gap_ms,
// the longest time the window went without handling its events during the
// open (how responsive it stays).
// bench/compare-open.sh runs this next to mutool.
#include <algorithm>
#include <filesystem>
#include <string>

#include <QApplication>
#include <QElapsedTimer>
#include <QTimer>

#include <benchmark/benchmark.h>

#include "WindowBench.h"
#include "app/Dialogs.h"
#include "app/ImageView.h"
#include "app/ThumbStrip.h"
#include "app/main.h"

namespace {

using pagora::bench::BookPath;

// Answers every open dialog with the book; any other dialog is a failure.
class TBookDialogs final : public pagora::TDialogs {
public:
    explicit TBookDialogs(QString book) : book_(std::move(book)) {}
    bool ExecuteFileDialog(pagora::TFileDialog& dialog, QWidget*) override {
        dialog.SetFileName(book_);
        return true;
    }
    QString ChooseFolder(const QString&, const QString&, QWidget*) override { return {}; }
    void MessageBox(QWidget*, const QString& text, const QString&) override { failure = text; }
    void ErrorBox(QWidget*, const QString& text) override { failure = text; }
    int ExecModal(QDialog&) override { return 0; }
    QString failure;

private:
    QString book_;
};

void BM_OpenBook(benchmark::State& state) {
    const std::string path = BookPath();
    if (!std::filesystem::exists(path)) {
        state.SkipWithError(
            ("book not found at " + path + " (the shared corpus is absent); skipped").c_str());
        return;
    }
    TBookDialogs dialogs(QString::fromStdString(path));
    pagora::SetDialogs(&dialogs);
    pagora::TForm1 form;
    form.show();
    QCoreApplication::processEvents();

    // Counts how long the event loop goes without turning, and notes when
    // the viewer first holds a page.
    QElapsedTimer sinceTick;
    QElapsedTimer sinceCommand;
    qint64 longestGap = 0;
    qint64 firstPage = -1;
    qint64 fastestFirstPage = -1;
    QTimer ticker;
    ticker.setInterval(1);
    QObject::connect(&ticker, &QTimer::timeout, [&] {
        longestGap = std::max(longestGap, sinceTick.restart());
        if (firstPage < 0 && form.ImageView1->Buffer().Width() > 0)
            firstPage = sinceCommand.elapsed();
    });

    int pages = 0;
    for (auto _ : state) {
        sinceTick.start();
        sinceCommand.start();
        firstPage = -1;
        ticker.start();
        form.N2Click();
        ticker.stop();
        pages = form.ThumbStrip1->ItemCount();
        if (firstPage >= 0 && (fastestFirstPage < 0 || firstPage < fastestFirstPage))
            fastestFirstPage = firstPage;
    }
    form.close();
    pagora::SetDialogs(nullptr);
    if (!dialogs.failure.isEmpty()) {
        state.SkipWithError(dialogs.failure.toStdString().c_str());
        return;
    }
    state.counters["pages"] = pages;
    state.counters["ms_per_page"] = benchmark::Counter(
        static_cast<double>(pages) * 1e-3,
        benchmark::Counter::kIsIterationInvariantRate | benchmark::Counter::kInvert);
    state.counters["longest_gap_ms"] = static_cast<double>(longestGap);
    state.counters["first_page_ms"] = static_cast<double>(fastestFirstPage);
}
BENCHMARK(BM_OpenBook)->Unit(benchmark::kSecond)->Iterations(3)->UseRealTime();

} // namespace

int main(int argc, char** argv) {
    return pagora::bench::RunWindowBenchmarks(argc, argv);
}
