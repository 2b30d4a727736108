// Pages made and saved on several threads, handed on in page order.
//
// A run takes the items 0 .. count - 1 (a job's pages, in the order they are
// written) through four stages:
//  1. admit, on the calling thread, in item order, while fewer than InFlight
//     items are admitted and not yet done: the place to stop the run before
//     an item (the window's Esc) or to say which page is next;
//  2. make, on one of Makers threads, in any order: the item's bytes (a page
//     rendered and processed into a BMP in memory). The worker's number
//     (0 .. Makers - 1) lets it use state of its own, such as a renderer;
//  3. finish, on one of Finishers threads, which take the items strictly in
//     item order and then run side by side: the item is encoded and saved.
//     Before a file is put in place the finish calls TTurn::Wait, which
//     returns once every earlier item is done: files appear in item order;
//  4. done, on the calling thread, in item order: the progress.
// Items in flight are bounded by InFlight, so memory stays the same however
// many items there are.
//
// The first failure, the one of the lowest item, ends the run: the items
// before it are completed (a failure among them takes its place), nothing
// after it is started, and an item after it waiting for its turn is told to
// drop its file (TTurn::Wait raises EPipelineStopped), so that no file after
// the failing item is put in place. A stop asked for by admit lets the items
// admitted before it complete.
//
// With Makers and Finishers 1 the run is the serial one: one item is made
// while the one before it is saved. The pipeline knows nothing of pages and
// files; the callbacks do.
#pragma once

#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <exception>
#include <functional>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <vector>

namespace pagora {

// The most workers of a kind a run takes (-j).
inline constexpr int kMaxWorkers = 256;

// The number of threads this process can run at once: the processors it may
// run on (at least 1, at most kMaxWorkers).
int HardwareWorkers();

// Raised by TTurn::Wait in an item that comes after a failed one: its file
// is dropped and the item counts as not done.
class EPipelineStopped : public std::runtime_error {
public:
    EPipelineStopped() : std::runtime_error("stopped after an earlier page failed") {}
};

class TPagePipeline {
public:
    struct TShape {
        int Makers = 1;           // 1 .. kMaxWorkers
        int Finishers = 1;        // 1 .. kMaxWorkers
        std::size_t InFlight = 2; // items admitted and not done, at least 1
    };

    // The turn of one item to put its result in place.
    class TTurn {
    public:
        // Blocks until every item before this one is done; raises
        // EPipelineStopped when one of them failed.
        void Wait();

    private:
        friend class TPagePipeline;
        TTurn(TPagePipeline& pipeline, std::size_t item) : pipeline_(pipeline), item_(item) {}
        TPagePipeline& pipeline_;
        std::size_t item_;
    };

    using TAdmit = std::function<bool(std::size_t item)>;
    using TMake = std::function<std::vector<std::uint8_t>(int worker, std::size_t item)>;
    using TFinish = std::function<void(int worker, std::size_t item,
                                       std::vector<std::uint8_t> bytes, TTurn& turn)>;
    using TDone = std::function<void(std::size_t done)>;

    struct TOutcome {
        std::size_t Done = 0;       // items 0 .. Done - 1 are complete
        bool Stopped = false;       // admit stopped the run
        std::size_t FailedItem = 0; // the lowest item that failed, with Failure
        std::exception_ptr Failure; // what it raised; null when none failed
    };

    // Raises std::invalid_argument for a shape outside the bounds above.
    TPagePipeline(TShape shape, TMake make, TFinish finish);
    TPagePipeline(const TPagePipeline&) = delete;
    TPagePipeline& operator=(const TPagePipeline&) = delete;

    // Optional stages on the calling thread (see above); by default every
    // item is admitted and nothing is told.
    TPagePipeline& SetAdmit(TAdmit admit);
    TPagePipeline& SetDone(TDone done);

    // Runs items 0 .. count - 1 and returns when every thread has ended. An
    // exception from admit or done counts as the failure of the next item
    // to admit or of the item just done. Call once.
    TOutcome Run(std::size_t count);

private:
    enum class TState { Waiting, Making, Made, Finishing, Complete };

    void MakeLoop(int worker);
    void FinishLoop(int worker);
    void WaitTurn(std::size_t item);
    // Records a failure of `item` (the lowest one wins); mutex_ held.
    void Fail(std::size_t item, std::exception_ptr failure);
    // Marks `item` complete and moves done_ over the complete items; mutex_ held.
    void Complete(std::size_t item);
    // No item after admitted_ will come; mutex_ held.
    bool AdmissionClosed() const;
    bool Failed(std::size_t item) const { return failure_ && failedItem_ < item; }

    TShape shape_;
    TMake make_;
    TFinish finish_;
    TAdmit admit_;
    TDone doneFn_;

    std::mutex mutex_;
    std::condition_variable changed_;
    std::size_t count_ = 0;
    std::size_t admitted_ = 0;
    bool stopped_ = false;
    std::size_t nextMake_ = 0;
    std::size_t nextFinish_ = 0;
    std::size_t done_ = 0;
    std::vector<TState> states_;
    std::vector<std::vector<std::uint8_t>> bytes_;
    std::size_t failedItem_ = 0;
    std::exception_ptr failure_;
    int running_ = 0; // worker threads not yet ended
};

} // namespace pagora
