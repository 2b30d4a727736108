// Saving pages on a thread of their own while the next page renders.
//
// The PDF engine is used by one thread only, so an all-pages export renders
// on its own thread and hands each page, as a BMP file in memory, to a
// TPageWriter. The writer's thread loads the page into its own image buffer
// and saves it through one of TImageIO's save operations, so rendering and
// encoding overlap. At most one page waits in the hand-over slot while one
// is being saved: memory stays the same however many pages there are. The
// page being saved is held once, in the image buffer: its BMP bytes are
// freed as soon as they are loaded.
//
// The first failure ends the writer's thread before any later page is
// written; Put or Finish then raises it as EPageSaveError, naming the page.
// Without Finish (the run ended on the calling thread) the destructor drops
// a page still waiting in the slot and waits for the page being saved.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "imaging/ImageIO.h"
#include "imaging/ImageParams.h"

namespace pagora {

// A page on its way to the writer: its number, the BMP file of its picture
// and the file to save it as.
struct TPageToSave {
    int Number = 0;
    std::string Path;
    std::vector<std::uint8_t> Bmp;
};

// A page's save failed. what() is the save operation's own message, or, when
// memory ran out, "not enough memory for page N (W x H pixels)", which
// names the page itself (NamesPage()); Page() is the page's number.
class EPageSaveError : public std::runtime_error {
public:
    EPageSaveError(int page, const std::string& message, bool namesPage = false)
        : std::runtime_error(message), page_(page), namesPage_(namesPage) {}
    int Page() const noexcept { return page_; }
    bool NamesPage() const noexcept { return namesPage_; }

private:
    int page_;
    bool namesPage_;
};

class TPageWriter {
public:
    using TSave = void (TImageIO::*)(const std::string&);

    // Called on the writer's thread with each page once it is loaded and
    // before it is saved: the place to convert the buffer and set the
    // parameters a page's load would overwrite (format settings).
    using TPrepare = std::function<void(TImageBuffer&, TImageParams&)>;

    // Saves a loaded page: the TImageIO holding it and the page's file name.
    using TSaveFunction = std::function<void(TImageIO&, const std::string&)>;

    // Saves each page with `save`; the writer's TImageIO starts from `params`
    // (the loaded page then sets its size and resolution, as it does in any
    // TImageIO), and `prepare`, when given, readies each loaded page.
    TPageWriter(TSave save, const TImageParams& params, TPrepare prepare = {});
    // The same with any save function, such as adding the page to a file of
    // many pages (TMultiPageSave), called on the writer's thread only.
    TPageWriter(TSaveFunction save, const TImageParams& params, TPrepare prepare = {});
    ~TPageWriter();
    TPageWriter(const TPageWriter&) = delete;
    TPageWriter& operator=(const TPageWriter&) = delete;

    // Hands `page` over, first waiting for the previous page to leave the
    // slot. Raises the failure of an earlier page instead, if there was one.
    void Put(TPageToSave page);

    // Waits until every page handed over is saved, or one failed; raises
    // that failure. The writer takes no pages after it.
    void Finish();

private:
    void Stop(bool dropWaitingPage);
    void Run();
    [[noreturn]] void RaiseFailure() const;

    TSaveFunction save_;
    TImageParams params_;
    TPrepare prepare_;
    std::mutex mutex_;
    std::condition_variable changed_; // the slot, closing_ or the failure changed
    std::optional<TPageToSave> slot_;
    bool closing_ = false;
    // The first failure; set once, by the writer's thread.
    int failedPage_ = 0;
    std::string failure_;
    bool failureNamesPage_ = false;
    std::thread thread_;
};

// What the writer does with each page, for other threads that save pages:
// loads `page` into `io` (whose buffer is `buffer`), its BMP bytes freed as
// soon as they are loaded, readies it with `prepare` when given and saves it
// with `save`. Raises EPageSaveError for any failure, with the texts above.
void SavePageBmp(TImageIO& io, TImageBuffer& buffer, TPageToSave& page,
                 const TPageWriter::TPrepare& prepare, const TPageWriter::TSaveFunction& save);

} // namespace pagora
