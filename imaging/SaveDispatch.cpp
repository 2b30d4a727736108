// The save operations of TImageIO: one per output format, each picking the
// writer and the pixel format it needs; and TMultiPageSave, their counterpart
// for files of many pages.

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <memory>
#include <utility>

#include "imaging/ImageError.h"
#include "imaging/ImageIO.h"
#include "imaging/MultiPageSave.h"
#include "imaging/Stream.h"
#include "imaging/bmp_writer.h"
#include "imaging/gif_writer.h"
#include "imaging/jp2_writer.h"
#include "imaging/jpeg_writer.h"
#include "imaging/pdf_writer.h"
#include "imaging/png_writer.h"
#include "imaging/tiff_writer.h"

namespace pagora {

namespace {

// JPEG, JPEG 2000 and PDF take 24-bit colour or 1-bit pixels; anything else
// becomes 24-bit colour, in the caller's buffer itself.
void RequireRgbOrBilevel(TImageBuffer* buffer) {
    if (buffer == nullptr || buffer->IsEmpty())
        return;
    if (buffer->PixelFormat() != pf24RGB && buffer->PixelFormat() != pf1g)
        buffer->SetPixelFormat(pf24RGB);
}

std::string AbsolutePath(const std::string& path) {
    std::error_code ec;
    std::filesystem::path absolute = std::filesystem::absolute(path, ec);
    return ec ? path : absolute.string();
}

// "Cannot write file ..." for a stream that failed to write or to close
// (`error` from WriteError, or 0 for an abort asked through the progress
// context).
EImageError WriteFailure(const std::string& fileName, int error) {
    return EImageError(
        "Cannot write file \"" + AbsolutePath(fileName) + "\". " +
        (error != 0 ? FileErrorText(error) : std::string("The save was stopped before the end")));
}

} // namespace

void TImageIO::Save(const std::string& fileName, std::int32_t fileType,
                    const std::function<void(TStream&, const TProgressContext&)>& write) {
    if (buffer_ == nullptr)
        throw EImageError("There is no image to save");
    std::unique_ptr<TFileStream> stream = TFileStream::Create(fileName);
    aborting_ = false;
    const TProgressContext progress = ProgressContext();
    try {
        write(*stream, progress);
        if (!aborting_ && OnBeforeReplace)
            OnBeforeReplace();
        params_.FileName = fileName;
        params_.FileType = fileType;
    } catch (...) {
        stream->Discard();
        FinishWork();
        throw;
    }
    // A full disk, or an abort asked for through the progress context, makes
    // the writer stop early with the abort flag set; the file is then
    // dropped and whatever had the name before stays.
    if (aborting_ && stream->WriteError() == 0) {
        stream->Discard();
        FinishWork();
        throw EImageError("Cannot write file \"" + AbsolutePath(fileName) +
                          "\". The save was stopped before the end");
    }
    const bool closed = stream->Close();
    FinishWork();
    if (!closed || stream->WriteError() != 0) {
        const int error = stream->WriteError() != 0 ? stream->WriteError() : EIO;
        throw EImageError("Cannot write file \"" + AbsolutePath(fileName) + "\". " +
                          FileErrorText(error));
    }
}

void TImageIO::SaveBMP(const std::string& fileName) {
    aborting_ = true;
    Save(fileName, ftBMP, [this](TStream& stream, const TProgressContext& progress) {
        WriteBmpImage(stream, *buffer_, params_, params_.BmpHandleTransparency, progress);
    });
}

void TImageIO::SaveJPEG(const std::string& fileName) {
    aborting_ = true;
    RequireRgbOrBilevel(buffer_);
    Save(fileName, ftJPEG, [this](TStream& stream, const TProgressContext& progress) {
        WriteJpegImage(stream, *buffer_, params_, progress);
    });
}

void TImageIO::SavePNG(const std::string& fileName) {
    aborting_ = true;
    Save(fileName, ftPNG, [this](TStream& stream, const TProgressContext& progress) {
        // The alpha channel, when there is one, goes in as the transparency mask.
        if (buffer_->HasAlphaChannel()) {
            const TTransparencyMask mask =
                MakeTransparencyMask(static_cast<const TImageBuffer&>(*buffer_).AlphaChannel());
            WritePngImage(stream, *buffer_, params_, &mask, progress);
        } else {
            WritePngImage(stream, *buffer_, params_, nullptr, progress);
        }
    });
}

// A new file holds one image: the writer's append form is not used here.
void TImageIO::SaveTIFF(const std::string& fileName) {
    aborting_ = true;
    Save(fileName, ftTIFF, [this](TStream& stream, const TProgressContext& progress) {
        WriteTiffImage(stream, false, *buffer_, progress, params_);
    });
}

void TImageIO::SaveGIF(const std::string& fileName) {
    aborting_ = true;
    Save(fileName, ftGIF, [this](TStream& stream, const TProgressContext& progress) {
        WriteGifImage(stream, *buffer_, params_, progress);
    });
}

void TImageIO::SaveJP2(const std::string& fileName) {
    aborting_ = true;
    // Converted once the file exists: a file that cannot be created leaves
    // the buffer unchanged.
    Save(fileName, ftJP2, [this](TStream& stream, const TProgressContext& progress) {
        RequireRgbOrBilevel(buffer_);
        WriteJp2Image(stream, *buffer_, params_, jfJP2, progress);
    });
}

void TImageIO::SavePDF(const std::string& fileName) {
    // The abort flag stays as it is until the file exists, and the buffer is
    // converted only then: a file that cannot be created leaves it unchanged.
    Save(fileName, ftPDF, [this](TStream& stream, const TProgressContext& progress) {
        RequireRgbOrBilevel(buffer_);
        WritePdfImage(stream, *buffer_, params_, progress);
    });
}

// ------------------------------------------------------------ many pages

TMultiPageSave::TMultiPageSave(std::string fileName, std::int32_t fileType,
                               std::unique_ptr<TFileStream> stream)
    : fileName_(std::move(fileName)), fileType_(fileType), stream_(std::move(stream)) {}

TMultiPageSave::~TMultiPageSave() = default;

std::unique_ptr<TMultiPageSave> TMultiPageSave::CreateTIFF(const std::string& fileName,
                                                           std::optional<std::int32_t> pageCount) {
    std::unique_ptr<TMultiPageSave> save(
        new TMultiPageSave(fileName, ftTIFF, TFileStream::Create(fileName)));
    save->writer_ = std::make_unique<TTiffMultiPageWriter>(*save->stream_, pageCount);
    return save;
}

std::unique_ptr<TMultiPageSave> TMultiPageSave::CreatePDF(const std::string& fileName,
                                                          std::int32_t pageCount,
                                                          TPdfPageSizing sizing) {
    std::unique_ptr<TMultiPageSave> save(
        new TMultiPageSave(fileName, ftPDF, TFileStream::Create(fileName)));
    save->writer_ = std::make_unique<TPdfMultiPageWriter>(*save->stream_, pageCount, sizing);
    return save;
}

void TMultiPageSave::RequireOpen() const {
    if (state_ == TState::Dropped)
        throw EImageError("Cannot go on with file \"" + AbsolutePath(fileName_) +
                          "\": it was dropped after an earlier failure");
    if (state_ == TState::Done)
        throw EImageError("File \"" + AbsolutePath(fileName_) + "\" is already finished");
}

void TMultiPageSave::Drop(TImageIO& io) {
    stream_->Discard();
    state_ = TState::Dropped;
    io.FinishWork();
}

void TMultiPageSave::DropIfAborted(TImageIO& io) {
    // A full disk, or an abort asked for through the progress context.
    if (io.Aborting()) {
        const int error = stream_->WriteError();
        Drop(io);
        throw WriteFailure(fileName_, error);
    }
}

void TMultiPageSave::AddPage(TImageIO& io) {
    RequireOpen();
    io.SetAborting(false);
    try {
        TImageBuffer* buffer = io.Buffer();
        if (buffer == nullptr)
            throw EImageError("There is no image to save");
        // A page the writer refuses anyway leaves the buffer as it was.
        if (fileType_ == ftPDF && writer_->TakesAnotherPage())
            RequireRgbOrBilevel(buffer);
        writer_->AddPage(*buffer, io.Params(), io.ProgressContext());
    } catch (...) {
        Drop(io);
        throw;
    }
    DropIfAborted(io);
    io.FinishWork();
}

void TMultiPageSave::Finish(TImageIO& io) {
    RequireOpen();
    io.SetAborting(false);
    try {
        writer_->Finish(io.Params(), io.ProgressContext());
    } catch (...) {
        Drop(io);
        throw;
    }
    DropIfAborted(io);
    const bool closed = stream_->Close();
    if (!closed || stream_->WriteError() != 0) {
        const int error = stream_->WriteError() != 0 ? stream_->WriteError() : EIO;
        state_ = TState::Dropped; // Close removed the temporary file
        io.FinishWork();
        throw WriteFailure(fileName_, error);
    }
    state_ = TState::Done;
    io.Params().FileName = fileName_;
    io.Params().FileType = fileType_;
    io.FinishWork();
}

} // namespace pagora
