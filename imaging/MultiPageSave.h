// Save dispatch of files of many pages: what SaveTIFF and SavePDF of
// TImageIO are for a file of one page, TMultiPageSave is for a TIFF or PDF
// file that gets its pages one after the other (an export of a page range
// into one file).
//
// Call order: CreateTIFF or CreatePDF, then AddPage once per page in page
// order, each time with the TImageIO whose buffer holds the page, then Finish
// once. Each call works as a save operation does:
// - the file is made through TFileStream::Create, so it is written whole or
//   not at all: its bytes go to a temporary file beside the target, which
//   replaces the target only when Finish succeeds. Destroying the object
//   without a successful Finish, or any failure on the way, drops that
//   temporary file and leaves the target as it was;
// - AddPage clears the TImageIO's abort flag, converts a PDF page that is
//   neither pf24RGB nor pf1g to pf24RGB in the caller's buffer (as SavePDF
//   does), hands the buffer, the TImageIO's parameters and its progress
//   context to the format's multi-page writer (MultiPageWriter.h), and gives
//   the finish notification (progress 100, OnFinishWork) also when it fails;
//   Finish likewise, and sets FileName and FileType once the file is in place;
// - errors are EImageError with the texts of the save operations: "Cannot
//   create file \"<path>\". <reason>" from Create, "Cannot write file
//   \"<path>\". <reason>" for a full disk or an abort ("The save was stopped
//   before the end"), and the writers' own errors. After any of them the file
//   is dropped and every later call raises EImageError.
//
// Memory and cost per page stay the same however many pages the file gets:
// each page is written to the file before AddPage returns.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "imaging/ImageIO.h"
#include "imaging/MultiPageWriter.h"
#include "imaging/Stream.h"
#include "imaging/pdf_writer.h"

namespace pagora {

class TMultiPageSave {
public:
    // A TIFF with one image per page; with `pageCount` each page carries its
    // PageNumber tag (see TTiffMultiPageWriter).
    static std::unique_ptr<TMultiPageSave>
    CreateTIFF(const std::string& fileName, std::optional<std::int32_t> pageCount = std::nullopt);
    // A PDF of `pageCount` pages, each sized by `sizing` (see TPdfMultiPageWriter).
    static std::unique_ptr<TMultiPageSave> CreatePDF(const std::string& fileName,
                                                     std::int32_t pageCount, TPdfPageSizing sizing);

    ~TMultiPageSave();
    TMultiPageSave(const TMultiPageSave&) = delete;
    TMultiPageSave& operator=(const TMultiPageSave&) = delete;

    // Writes the buffer of `io` as the next page.
    void AddPage(TImageIO& io);
    // Ends the file and puts it in place of the target; the information
    // dictionary of a PDF comes from io's parameters.
    void Finish(TImageIO& io);

private:
    enum class TState { Open, Dropped, Done };

    TMultiPageSave(std::string fileName, std::int32_t fileType,
                   std::unique_ptr<TFileStream> stream);
    void RequireOpen() const;
    // Drops the file and notifies `io`.
    void Drop(TImageIO& io);
    // After a page or the end: a full disk or an abort drops the file and
    // raises the write failure.
    void DropIfAborted(TImageIO& io);

    std::string fileName_;
    std::int32_t fileType_;
    TState state_ = TState::Open;
    std::unique_ptr<TFileStream> stream_; // made before the writer on it, gone after it
    std::unique_ptr<TMultiPageWriter> writer_;
};

} // namespace pagora
