/*
 * Implements the shared part of the multi-page writers. It checks the call order and the promised
 * page count, then passes each page to the format's WritePage and the end of the file to WriteEnd.
 * One state goes from Open to Stopped on any abort or exception, or to Finished after a clean end.
 * Once the state has left Open, RequireOpen turns every later call into an EImageError.
 */
#include "imaging/MultiPageWriter.h"

#include <utility>

#include "imaging/ImageError.h"

namespace pagora {

namespace {

// The caller's context, or a copy with an abort flag of its own when it has
// none, so that a short write is always noticed.
struct TCheckedProgress {
    explicit TCheckedProgress(const TProgressContext& caller) : Context(caller) {
        if (Context.AbortFlag == nullptr)
            Context.AbortFlag = &local;
    }
    // Copying is deleted because Context may point at this object's own `local`: a copy would keep
    // a pointer into the original.
    TCheckedProgress(const TCheckedProgress&) = delete;
    TCheckedProgress& operator=(const TCheckedProgress&) = delete;

    bool local = false;
    TProgressContext Context;
};

} // namespace

TMultiPageWriter::TMultiPageWriter(std::string format, std::optional<std::int32_t> pageCount)
    : format_(std::move(format)), pageCount_(pageCount) {
    if (pageCount_ && *pageCount_ < 1)
        throw EImageError("A multi-page " + format_ + " file needs at least one page, not " +
                          std::to_string(*pageCount_));
}

void TMultiPageWriter::RequireOpen(const char* what) const {
    if (state_ == TState::Stopped)
        throw EImageError(std::string("Cannot ") + what + " the " + format_ +
                          " file: an earlier page or step was not written whole");
    if (state_ == TState::Finished)
        throw EImageError(std::string("Cannot ") + what + " the " + format_ +
                          " file: it is already finished");
}

void TMultiPageWriter::AddPage(const TImageBuffer& buffer, TImageParams& params,
                               const TProgressContext& progress) {
    RequireOpen("add a page to");
    // Checked before anything is written, so a page too many raises without stopping the writer.
    // For example, with 3 pages promised, the fourth call finds pagesAdded_ equal to 3.
    if (pageCount_ && pagesAdded_ == *pageCount_)
        throw EImageError("The " + format_ + " file was begun for " + std::to_string(*pageCount_) +
                          (*pageCount_ == 1 ? " page" : " pages") + "; page " +
                          std::to_string(pagesAdded_ + 1) + " is one too many");
    const TCheckedProgress checked(progress);
    // An abort flag already set stops the writer without writing anything and without an error.
    // The page is not counted, and the caller learns of the stop from the flag.
    if (checked.Context.Aborting()) {
        state_ = TState::Stopped;
        return;
    }
    try {
        WritePage(buffer, params, checked.Context, pagesAdded_);
    } catch (...) {
        state_ = TState::Stopped;
        throw;
    }
    if (checked.Context.Aborting()) {
        state_ = TState::Stopped;
        return;
    }
    // Counted only after a page is written whole, so the next WritePage index always equals the
    // number of pages in the file.
    ++pagesAdded_;
}

void TMultiPageWriter::Finish(const TImageParams& params, const TProgressContext& progress) {
    RequireOpen("finish");
    if (pagesAdded_ == 0)
        throw EImageError("The " + format_ + " file has no page yet; it needs at least one");
    // Count errors come before the abort check and leave the state Open, so the caller can still
    // add pages and then finish.
    if (pageCount_ && pagesAdded_ != *pageCount_)
        throw EImageError("The " + format_ + " file was begun for " + std::to_string(*pageCount_) +
                          " pages, but " + std::to_string(pagesAdded_) +
                          (pagesAdded_ == 1 ? " was" : " were") + " added");
    const TCheckedProgress checked(progress);
    if (checked.Context.Aborting()) {
        state_ = TState::Stopped;
        return;
    }
    try {
        WriteEnd(params, checked.Context);
    } catch (...) {
        state_ = TState::Stopped;
        throw;
    }
    // Finished only when the flag is still clear after WriteEnd, which covers a short write that
    // WriteEnd caught.
    state_ = checked.Context.Aborting() ? TState::Stopped : TState::Finished;
}

} // namespace pagora
