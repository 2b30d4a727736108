// Files of many pages, written page by page: one TIFF holding an image per
// page (TTiffMultiPageWriter, tiff_writer.h) or one PDF holding a page per
// image (TPdfMultiPageWriter, pdf_writer.h). TMultiPageSave (MultiPageSave.h)
// drives them on a file the way the save operations of TImageIO do.
//
// Contract, the same for both formats:
// - Stream. The writer is made on an output stream positioned where the file
//   is to start, normally a TFileStream from TFileStream::Create at position
//   0. It does not own the stream: the stream outlives the writer, and nobody
//   else writes to it or moves it until Finish has returned.
// - Call order. AddPage once per page, in page order, then Finish once. The
//   number of pages, when given to the constructor, is a promise: a page past
//   it, or Finish with fewer pages, raises EImageError (the writer stays
//   usable). A file needs at least one page.
// - Memory. AddPage writes the page to the stream before it returns and keeps
//   nothing of its pixels or of its encoded data, so memory stays the same
//   whatever the number of pages; what a writer remembers per page is a few
//   bytes of file offsets (see the format's writer). Neither format ever reads
//   the stream back, and the cost of a page does not depend on the pages
//   before it.
// - Per page, AddPage behaves as the format's one-page writer: `params` is
//   read and normalised in the caller's record, progress is reported through
//   `progress`, and its abort flag is read between rows.
// - Aborts and short writes. A stream that takes fewer bytes than offered sets
//   the abort flag, as in every writer (a context without an abort flag gets
//   the writer's own). An abort flag that is set when AddPage or Finish is
//   called, or that is set during it, stops the writer: the file stays
//   incomplete.
// - Errors are EImageError (the JPEG writer's EJpegException among them),
//   with the text the program shows.
// - After an abort or an error the file cannot be completed: every later
//   AddPage and Finish raises EImageError. The caller then drops the stream
//   (TFileStream::Discard) so that the target file stays as it was. The file
//   is complete only when Finish returned without an error and without
//   setting the abort flag.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "imaging/ImageBuffer.h"
#include "imaging/ImageIO.h"
#include "imaging/ImageParams.h"

namespace pagora {

class TMultiPageWriter {
public:
    virtual ~TMultiPageWriter() = default;
    TMultiPageWriter(const TMultiPageWriter&) = delete;
    TMultiPageWriter& operator=(const TMultiPageWriter&) = delete;

    // Writes `buffer` as the next page.
    void AddPage(const TImageBuffer& buffer, TImageParams& params,
                 const TProgressContext& progress);
    // Writes what ends the file. `params` gives the document-wide settings of
    // the format (PDF: the information dictionary; TIFF: none).
    void Finish(const TImageParams& params, const TProgressContext& progress);

    // The number of pages promised to the constructor, if any.
    std::optional<std::int32_t> PageCount() const { return pageCount_; }
    // Pages written whole so far.
    std::int32_t PagesAdded() const { return pagesAdded_; }
    // Whether AddPage would take a page now: the writer has not stopped or
    // finished, and the promised count (if any) is not reached.
    bool TakesAnotherPage() const {
        return state_ == TState::Open && (!pageCount_ || pagesAdded_ < *pageCount_);
    }
    // Whether Finish completed the file.
    bool Finished() const { return state_ == TState::Finished; }

protected:
    // `format` names the file kind in messages ("TIFF", "PDF").
    TMultiPageWriter(std::string format, std::optional<std::int32_t> pageCount);

    // Writes page `index` (from 0). `progress` always has an abort flag.
    virtual void WritePage(const TImageBuffer& buffer, TImageParams& params,
                           const TProgressContext& progress, std::int32_t index) = 0;
    // Writes the end of the file after PagesAdded() pages.
    virtual void WriteEnd(const TImageParams& params, const TProgressContext& progress) = 0;

private:
    enum class TState { Open, Stopped, Finished };
    void RequireOpen(const char* what) const;

    std::string format_;
    std::optional<std::int32_t> pageCount_;
    std::int32_t pagesAdded_ = 0;
    TState state_ = TState::Open;
};

} // namespace pagora
