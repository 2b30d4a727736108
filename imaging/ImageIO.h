// The input/output object attached to an image buffer: it holds the save
// parameters, the progress and finish events and the abort flag, loads BMP
// streams into the buffer and (later) saves the buffer in every format.
#pragma once

#include <cstdint>
#include <functional>
#include <string>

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
    // Called by the save operations once the writer has written the whole
    // file, before it is put in place of the target (a job of many files
    // puts them in place in page order). An exception from it drops the file,
    // the target staying as it was, and is passed on.
    std::function<void()> OnBeforeReplace;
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

    // Save operations: each creates `fileName` (UTF-8) anew, converts the
    // buffer in place where the format needs another pixel format, hands
    // the file, the buffer, the parameters and a progress context to the
    // format's writer, and sets FileName and FileType afterwards. Throws
    // EImageError("Cannot create file \"<path>\". <reason>") when the file
    // cannot be created (nothing is written), errors of the writer after
    // the file is closed, and EImageError("Cannot write file \"<path>\".
    // <reason>") when the disk refused data (the partial file stays). The
    // progress event gets 100 and OnFinishWork runs also when the writer
    // raised.
    void SaveBMP(const std::string& fileName);
    void SaveJPEG(const std::string& fileName);
    void SavePNG(const std::string& fileName);
    void SaveTIFF(const std::string& fileName);
    void SaveGIF(const std::string& fileName);
    void SaveJP2(const std::string& fileName);
    void SavePDF(const std::string& fileName);

    // The finish notification every operation ends with, also when it
    // failed: the progress event with 100, then OnFinishWork.
    void FinishWork();

private:
    // The steps every save operation shares; `write` calls the writer.
    void Save(const std::string& fileName, std::int32_t fileType,
              const std::function<void(TStream&, const TProgressContext&)>& write);

    TImageBuffer* buffer_;
    TImageParams params_;
    bool aborting_ = false;
};

} // namespace pagora
