/*
 * All shared counters sit behind mutex_ and the condition variable changed_, and every callback
 * runs with the lock released. Run starts the makers and finishers, then loops on the calling
 * thread to admit items and report done_. Makers take admitted items through nextMake_ and leave
 * bytes in bytes_. Finishers take made items strictly in order through nextFinish_, and Complete
 * advances done_. Fail keeps the lowest failing item, and each thread's decrement of running_ lets
 * Run end.
 */
#include "util/PagePipeline.h"

#include <algorithm>
#include <string>
#include <thread>
#include <utility>

#include <sched.h>

namespace pagora {

int HardwareWorkers() {
    // The processors this process may run on (taskset, a container's share),
    // not all those of the machine.
    cpu_set_t set;
    CPU_ZERO(&set);
    int threads = 0;
    // When affinity fails or reports none, hardware_concurrency is used, and its 0 for "unknown"
    // is clamped up to 1.
    if (sched_getaffinity(0, sizeof set, &set) == 0)
        threads = CPU_COUNT(&set);
    if (threads < 1)
        threads = static_cast<int>(std::thread::hardware_concurrency());
    return std::clamp(threads, 1, kMaxWorkers);
}

TPagePipeline::TPagePipeline(TShape shape, TMake make, TFinish finish)
    : shape_(shape), make_(std::move(make)), finish_(std::move(finish)) {
    if (shape.Makers < 1 || shape.Makers > kMaxWorkers || shape.Finishers < 1 ||
        shape.Finishers > kMaxWorkers || shape.InFlight < 1)
        throw std::invalid_argument("a page pipeline takes 1 to " + std::to_string(kMaxWorkers) +
                                    " workers of each kind and at least 1 page in flight");
    if (!make_ || !finish_)
        throw std::invalid_argument("a page pipeline needs a make and a finish stage");
}

TPagePipeline& TPagePipeline::SetAdmit(TAdmit admit) {
    admit_ = std::move(admit);
    return *this;
}

TPagePipeline& TPagePipeline::SetDone(TDone done) {
    doneFn_ = std::move(done);
    return *this;
}

void TPagePipeline::TTurn::Wait() {
    pipeline_.WaitTurn(item_);
}

// done_ == item means every earlier item is complete. A failure at a lower item wakes the waiter
// to throw instead.
void TPagePipeline::WaitTurn(std::size_t item) {
    std::unique_lock lock(mutex_);
    changed_.wait(lock, [&] { return done_ == item || Failed(item); });
    if (done_ != item)
        throw EPipelineStopped();
}

bool TPagePipeline::AdmissionClosed() const {
    return stopped_ || admitted_ == count_ || failure_;
}

// A failure of item 5 followed by one of item 3 leaves failedItem_ at 3.
void TPagePipeline::Fail(std::size_t item, std::exception_ptr failure) {
    if (!failure_ || item < failedItem_) {
        failedItem_ = item;
        failure_ = std::move(failure);
    }
    changed_.notify_all();
}

// Items can complete out of order: with 1 and 2 complete and done_ at 0, completing 0 moves done_
// to 3.
void TPagePipeline::Complete(std::size_t item) {
    states_[item] = TState::Complete;
    while (done_ < count_ && states_[done_] == TState::Complete)
        ++done_;
    changed_.notify_all();
}

void TPagePipeline::MakeLoop(int worker) {
    std::unique_lock lock(mutex_);
    for (;;) {
        // The next item, once admitted; none after a failure at or before it.
        changed_.wait(lock, [&] {
            return nextMake_ < admitted_ || AdmissionClosed() ||
                   (failure_ && nextMake_ >= failedItem_);
        });
        // After an admit stop, items already admitted are still made.
        if (nextMake_ >= admitted_ || (failure_ && nextMake_ >= failedItem_))
            break;
        const std::size_t item = nextMake_++;
        states_[item] = TState::Making;
        lock.unlock();
        std::vector<std::uint8_t> bytes;
        std::exception_ptr failure;
        try {
            bytes = make_(worker, item);
        } catch (...) {
            failure = std::current_exception();
        }
        lock.lock();
        if (failure) {
            Fail(item, std::move(failure));
        } else {
            bytes_[item] = std::move(bytes);
            states_[item] = TState::Made;
            changed_.notify_all();
        }
    }
    // Run ends only once running_ has reached 0.
    --running_;
    changed_.notify_all();
}

void TPagePipeline::FinishLoop(int worker) {
    std::unique_lock lock(mutex_);
    for (;;) {
        // Items are taken strictly in order: the item whose turn comes next
        // is always held by a finisher that is not waiting for a turn, so
        // the finishers waiting for theirs cannot hold up the run.
        const auto ended = [&] {
            return (failure_ && nextFinish_ >= failedItem_) ||
                   (AdmissionClosed() && nextFinish_ >= admitted_);
        };
        changed_.wait(lock, [&] {
            return ended() || (nextFinish_ < admitted_ && states_[nextFinish_] == TState::Made);
        });
        if (ended())
            break;
        const std::size_t item = nextFinish_++;
        states_[item] = TState::Finishing;
        // The bytes are moved out and the slot emptied, so the memory leaves with the finisher.
        std::vector<std::uint8_t> bytes = std::move(bytes_[item]);
        bytes_[item] = {};
        lock.unlock();
        std::exception_ptr failure;
        bool dropped = false;
        try {
            TTurn turn(*this, item);
            finish_(worker, item, std::move(bytes), turn);
        } catch (const EPipelineStopped&) {
            // A dropped item is neither completed nor failed, so done_ stays below it.
            dropped = true;
        } catch (...) {
            failure = std::current_exception();
        }
        lock.lock();
        if (failure)
            Fail(item, std::move(failure));
        else if (!dropped)
            Complete(item);
    }
    --running_;
    changed_.notify_all();
}

TPagePipeline::TOutcome TPagePipeline::Run(std::size_t count) {
    {
        std::lock_guard lock(mutex_);
        count_ = count;
        // With count 0, admission is closed at once, and the threads end without taking an item.
        states_.assign(count, TState::Waiting);
        bytes_.assign(count, {});
        running_ = shape_.Makers + shape_.Finishers;
    }
    std::vector<std::thread> threads;
    threads.reserve(static_cast<std::size_t>(running_));
    const auto joinAll = [&] {
        {
            // Threads that could not be started never run.
            std::lock_guard lock(mutex_);
            // Setting stopped_ closes admission, so the threads already started leave their waits.
            running_ -= shape_.Makers + shape_.Finishers - static_cast<int>(threads.size());
            if (!failure_ && !AdmissionClosed())
                stopped_ = true;
        }
        changed_.notify_all();
        for (std::thread& thread : threads)
            thread.join();
    };
    try {
        for (int k = 0; k < shape_.Makers; ++k)
            threads.emplace_back([this, k] { MakeLoop(k); });
        for (int k = 0; k < shape_.Finishers; ++k)
            threads.emplace_back([this, k] { FinishLoop(k); });
    } catch (...) {
        joinAll();
        throw;
    }

    std::unique_lock lock(mutex_);
    std::size_t told = 0;
    for (;;) {
        // With InFlight 2 and done_ 3, items up to 4 may be admitted.
        if (!AdmissionClosed() && admitted_ - done_ < shape_.InFlight) {
            const std::size_t item = admitted_;
            lock.unlock();
            bool go = true;
            std::exception_ptr failure;
            try {
                go = !admit_ || admit_(item);
            } catch (...) {
                failure = std::current_exception();
            }
            lock.lock();
            if (failure)
                Fail(item, std::move(failure));
            else if (go)
                ++admitted_;
            else
                stopped_ = true;
            changed_.notify_all();
            continue;
        }
        // The count of complete items is reported, and several completions between turns give one
        // call.
        if (told < done_) {
            told = done_;
            lock.unlock();
            std::exception_ptr failure;
            try {
                if (doneFn_)
                    doneFn_(told);
            } catch (...) {
                failure = std::current_exception();
            }
            lock.lock();
            if (failure)
                Fail(told, std::move(failure));
            continue;
        }
        // This is checked last, so the final done_ is reported before the loop ends.
        if (running_ == 0)
            break;
        changed_.wait(lock);
    }
    lock.unlock();
    for (std::thread& thread : threads)
        thread.join();

    TOutcome outcome;
    outcome.Done = done_;
    // Stopped is set only when nothing failed. bytes_ is cleared of any results no finisher took.
    outcome.Stopped = stopped_ && !failure_;
    outcome.FailedItem = failedItem_;
    outcome.Failure = failure_;
    bytes_.clear();
    return outcome;
}

} // namespace pagora
