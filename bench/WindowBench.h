// What the window benchmarks share: the book they open and a main() that runs
// them on Qt's offscreen platform, away from the user's saved settings.
#pragma once

#include <cstdlib>
#include <string>

#include <QApplication>
#include <QTemporaryDir>

#include <benchmark/benchmark.h>

namespace pagora::bench {

// The corpus book, or the PDF named by PAGORA_BENCH_PDF.
inline std::string BookPath() {
    if (const char* path = std::getenv("PAGORA_BENCH_PDF"))
        return path;
    return std::string(PAGORA_CORPUS_DIR) + "/latin-book-352p.pdf";
}

// The body of main(): a QApplication (offscreen unless QT_QPA_PLATFORM says
// otherwise) with a throw-away settings folder, then the benchmarks.
inline int RunWindowBenchmarks(int argc, char** argv) {
    if (!qEnvironmentVariableIsSet("QT_QPA_PLATFORM"))
        qputenv("QT_QPA_PLATFORM", "offscreen");
    // Keep the user's saved window settings out of the measurement.
    QTemporaryDir config;
    qputenv("XDG_CONFIG_HOME", config.path().toUtf8());
    QApplication app(argc, argv);
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}

} // namespace pagora::bench
