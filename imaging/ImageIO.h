// The input/output object attached to an image buffer: it holds the save
// parameters, the progress and finish events and the abort flag, loads BMP
// streams into the buffer and (later) saves the buffer in every format.
#pragma once

#include <cstdint>
#include <functional>

#include "imaging/ImageBuffer.h"
#include "imaging/ImageParams.h"

namespace pagora {

class TStream;

// Called with the percentage done, 0..100.
using TProgressFunction = std::function<void(int percent)>;

// What every writer gets besides the stream, the buffer and the parameters:
// the progress function (may be empty) and the abort flag of the TImageIO,
// which the writer reads between rows and sets on a short write.
struct TProgressContext {
    TProgressFunction Progress;
    bool* AbortFlag = nullptr;
    // Running state of a writer that reports per row.
    std::int64_t RowCounter = 0;
    double PercentPerRow = 0.0;

    void Report(int percent) const {
        if (Progress)
            Progress(percent);
    }
    bool Aborting() const { return AbortFlag != nullptr && *AbortFlag; }
    void Abort() const {
        if (AbortFlag != nullptr)
            *AbortFlag = true;
    }
};

class TImageIO {
public:
    // `buffer` may be null; it is not owned. The parameters start at their
    // defaults, with Width and Height taken from the buffer.
    explicit TImageIO(TImageBuffer* buffer = nullptr);
    TImageIO(const TImageIO&) = delete;
    TImageIO& operator=(const TImageIO&) = delete;

    TImageBuffer* Buffer() const { return buffer_; }
    void AttachBuffer(TImageBuffer* buffer) { buffer_ = buffer; }

    TImageParams& Params() { return params_; }
    const TImageParams& Params() const { return params_; }

    // The abort flag: cleared when an operation starts, set by the writers
    // on a short write and by anyone who wants the current operation to stop.
    bool Aborting() const { return aborting_; }
    void SetAborting(bool value) { aborting_ = value; }

    // Progress event (percentage), called by the writers and with 100 at the
    // end of every operation.
    TProgressFunction OnProgress;
    // Finish event, called after the final progress report.
    std::function<void()> OnFinishWork;
    // Called after a successful load with the image's resolution, so that the
    // viewer showing the buffer can take it and redraw.
    std::function<void(int dpiX, int dpiY)> OnImageLoaded;

    // A progress context bound to this object's event and abort flag.
    TProgressContext ProgressContext();

    // Reads a BMP image from the stream's current position into the buffer
    // and updates the parameters. Takes uncompressed 24-bit (into pf24RGB)
    // and 1-bit (into pf1g, darker palette entry as black) images with a
    // 40-, 64- or larger info header or the 12-byte core header; top-down
    // and bottom-up rows. Throws EImageError for any other form, and for a
    // malformed or truncated stream, before the buffer is touched. When the
    // buffer cannot hold the image the abort flag is set and the buffer left
    // empty.
    void LoadBitmapStream(TStream& stream);

private:
    void FinishWork();

    TImageBuffer* buffer_;
    TImageParams params_;
    bool aborting_ = false;
};

} // namespace pagora
