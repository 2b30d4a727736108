// The page pipeline on its own: items handed on in order, the bound on items
// in flight, the first failure's rule and a stop, over several shapes of
// workers. Stages sleep a little at random so that workers overtake each
// other; the checks hold for any timing.

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <mutex>
#include <random>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "util/PagePipeline.h"

namespace {

using pagora::TPagePipeline;

struct Shape {
    int makers;
    int finishers;
    std::size_t inFlight;
};

// A short random pause, from a generator of each thread's own.
void Jitter() {
    // Each thread keeps its own generator, seeded from a hash of its thread id, so the threads
    // need no lock and their pauses differ.
    thread_local std::minstd_rand random(
        static_cast<unsigned>(std::hash<std::thread::id>()(std::this_thread::get_id())));
    // The pause is 0 to 299 microseconds, which is enough for workers to finish out of item order.
    std::this_thread::sleep_for(std::chrono::microseconds(random() % 300));
}

// Where a stage fails, if anywhere.
enum class FailIn { Nowhere, Make, FinishBeforeTurn, FinishAfterTurn, Admit };

// A stopAt of SIZE_MAX is never reached by the counts used here, so the admit stage accepts every
// item.
struct Case {
    Shape shape;
    std::size_t count;
    FailIn failIn = FailIn::Nowhere;
    std::size_t failAt = 0;
    std::size_t stopAt = SIZE_MAX; // admit says no to this item
};

// What a run did, seen from its callbacks.
struct Record {
    // Guards placed and made, which several worker threads push to at once.
    std::mutex mutex;
    std::vector<std::size_t> placed;      // items past their turn, in that order
    std::vector<std::size_t> doneReports; // the done stage's values
    std::vector<std::size_t> made;
    // Admit asserts that the item it is asked about equals this count, so the tests also check
    // that admit sees items 0, 1, 2, … once each.
    std::size_t admitted = 0;
    // Items between the start of their make and the end of their finish.
    std::atomic<std::size_t> alive{0};
    // The high-water mark of alive that the bound test compares with inFlight.
    std::atomic<std::size_t> maxAlive{0};
};

// Builds the make, finish, admit and done callbacks over one Record, then runs the pipeline on
// items 0 to c.count - 1 and returns its outcome.
TPagePipeline::TOutcome RunCase(const Case& c, Record& record) {
    const auto make = [&](int worker, std::size_t item) {
        EXPECT_GE(worker, 0);
        EXPECT_LT(worker, c.shape.makers);
        // compare_exchange_weak reloads seen when it fails, so the loop ends once maxAlive holds
        // at least this alive. For example, alive 3 and maxAlive 2 store 3, but a racing store of
        // 4 stops the loop.
        const std::size_t alive = ++record.alive;
        std::size_t seen = record.maxAlive;
        while (seen < alive && !record.maxAlive.compare_exchange_weak(seen, alive)) {
        }
        Jitter();
        if (c.failIn == FailIn::Make && item == c.failAt)
            throw std::runtime_error("make " + std::to_string(item));
        {
            std::lock_guard lock(record.mutex);
            record.made.push_back(item);
        }
        // The bytes name the item, so that a mix-up shows.
        return std::vector<std::uint8_t>{static_cast<std::uint8_t>(item),
                                         static_cast<std::uint8_t>(item >> 8)};
    };
    const auto finish = [&](int worker, std::size_t item, std::vector<std::uint8_t> bytes,
                            TPagePipeline::TTurn& turn) {
        EXPECT_LT(worker, c.shape.finishers);
        // A mismatch here would mean that finish was handed another item's bytes.
        EXPECT_EQ(bytes, (std::vector<std::uint8_t>{static_cast<std::uint8_t>(item),
                                                    static_cast<std::uint8_t>(item >> 8)}));
        Jitter();
        // This failure comes before the turn, so the failing item is never placed.
        if (c.failIn == FailIn::FinishBeforeTurn && item == c.failAt)
            throw std::runtime_error("finish " + std::to_string(item));
        // The tests expect placed to read 0, 1, 2, …, so the push happens only after the wait for
        // this item's turn returns.
        turn.Wait();
        {
            std::lock_guard lock(record.mutex);
            record.placed.push_back(item);
        }
        if (c.failIn == FailIn::FinishAfterTurn && item == c.failAt)
            throw std::runtime_error("finish " + std::to_string(item));
        // Alive drops only at the end of finish, so an item counts against the bound from the
        // start of make to here.
        --record.alive;
    };
    TPagePipeline pipeline({c.shape.makers, c.shape.finishers, c.shape.inFlight}, make, finish);
    pipeline.SetAdmit([&](std::size_t item) {
        EXPECT_EQ(item, record.admitted);
        if (c.failIn == FailIn::Admit && item == c.failAt)
            throw std::runtime_error("admit " + std::to_string(item));
        // Refusing leaves admitted unchanged, so a stop at item k leaves admitted equal to k.
        if (item == c.stopAt)
            return false;
        ++record.admitted;
        return true;
    });
    pipeline.SetDone([&](std::size_t done) { record.doneReports.push_back(done); });
    return pipeline.Run(c.count);
}

// Returns 0 to n - 1; for example, n = 3 gives {0, 1, 2}.
std::vector<std::size_t> Iota(std::size_t n) {
    std::vector<std::size_t> items(n);
    for (std::size_t k = 0; k < n; ++k)
        items[k] = k;
    return items;
}

// The fields are makers, finishers and inFlight. They cover a single item in flight, more makers
// than finishers and the reverse.
const Shape kShapes[] = {{1, 1, 1}, {1, 1, 2}, {2, 2, 4}, {3, 2, 6}, {4, 1, 3}, {1, 4, 8}};

TEST(PagePipelineTest, EveryItemIsPlacedAndReportedInOrderWithinTheBound) {
    for (const Shape& shape : kShapes) {
        // Zero items checks a run that does nothing, and 23 items is more than any bound, so the
        // bound is reached.
        for (const std::size_t count : {std::size_t{0}, std::size_t{1}, std::size_t{23}}) {
            SCOPED_TRACE(std::to_string(shape.makers) + " makers, " +
                         std::to_string(shape.finishers) + " finishers, " + std::to_string(count) +
                         " items");
            Record record;
            const auto outcome = RunCase({shape, count}, record);
            EXPECT_FALSE(outcome.Failure);
            EXPECT_FALSE(outcome.Stopped);
            EXPECT_EQ(outcome.Done, count);
            EXPECT_EQ(record.placed, Iota(count));
            EXPECT_LE(record.maxAlive, shape.inFlight);
            // The done stage sees the count grow, ending at every item.
            EXPECT_TRUE(std::is_sorted(record.doneReports.begin(), record.doneReports.end()));
            EXPECT_EQ(std::adjacent_find(record.doneReports.begin(), record.doneReports.end()),
                      record.doneReports.end());
            // An empty run need not report, but every run with items must end on the full count.
            if (count > 0) {
                ASSERT_FALSE(record.doneReports.empty());
                EXPECT_EQ(record.doneReports.back(), count);
            }
        }
    }
}

TEST(PagePipelineTest, TheFirstFailureEndsTheRunWithTheItemsBeforeItComplete) {
    const std::size_t count = 17;
    for (const Shape& shape : kShapes) {
        for (const FailIn where :
             {FailIn::Make, FailIn::FinishBeforeTurn, FailIn::FinishAfterTurn, FailIn::Admit}) {
            // The failure is tried at the first item, in the middle and at the last item.
            for (const std::size_t failAt : {std::size_t{0}, std::size_t{5}, count - 1}) {
                SCOPED_TRACE(std::to_string(shape.makers) + " makers, " +
                             std::to_string(shape.finishers) + " finishers, failing at " +
                             std::to_string(failAt) + " in stage " +
                             std::to_string(static_cast<int>(where)));
                Record record;
                const auto outcome = RunCase({shape, count, where, failAt}, record);
                ASSERT_TRUE(outcome.Failure);
                EXPECT_EQ(outcome.FailedItem, failAt);
                // Done equals failAt, so items 0 to failAt - 1 all completed before the run ended.
                EXPECT_EQ(outcome.Done, failAt);
                // The callbacks build each message with the item's number, so the rethrown error
                // must contain failAt.
                try {
                    std::rethrow_exception(outcome.Failure);
                } catch (const std::runtime_error& e) {
                    EXPECT_NE(std::string(e.what()).find(std::to_string(failAt)),
                              std::string::npos);
                }
                // Nothing after the failing item is placed; a failure after
                // its own turn is placed and still fails the run.
                std::vector<std::size_t> expected = Iota(failAt);
                // FinishAfterTurn throws after the push to placed, so the failing item itself is
                // placed.
                if (where == FailIn::FinishAfterTurn)
                    expected.push_back(failAt);
                EXPECT_EQ(record.placed, expected);
                // No report may count the failing item or any item after it.
                if (!record.doneReports.empty()) {
                    EXPECT_LE(record.doneReports.back(), failAt);
                }
            }
        }
    }
}

TEST(PagePipelineTest, AStopLetsTheAdmittedItemsComplete) {
    for (const Shape& shape : kShapes) {
        for (const std::size_t stopAt : {std::size_t{0}, std::size_t{3}, std::size_t{9}}) {
            SCOPED_TRACE(std::to_string(shape.makers) + " makers, stop at " +
                         std::to_string(stopAt));
            Record record;
            // failAt 0 is unused here because nothing fails; only stopAt shapes the run.
            const auto outcome = RunCase({shape, 12, FailIn::Nowhere, 0, stopAt}, record);
            EXPECT_FALSE(outcome.Failure);
            EXPECT_TRUE(outcome.Stopped);
            EXPECT_EQ(outcome.Done, stopAt);
            EXPECT_EQ(record.placed, Iota(stopAt));
            // Only items below stopAt are made, so making never starts on an item that admit has
            // not accepted.
            for (const std::size_t item : record.made)
                EXPECT_LT(item, stopAt);
        }
    }
}

TEST(PagePipelineTest, ShapesOutsideTheBoundsAreRefused) {
    const auto make = [](int, std::size_t) { return std::vector<std::uint8_t>(); };
    const auto finish = [](int, std::size_t, std::vector<std::uint8_t>, TPagePipeline::TTurn&) {};
    // These are zero makers, zero finishers, zero in flight, one maker more than kMaxWorkers, and
    // negative finishers. The constructor refuses each of them.
    const TPagePipeline::TShape bad[] = {
        {0, 1, 2}, {1, 0, 2}, {1, 1, 0}, {pagora::kMaxWorkers + 1, 1, 2}, {1, -1, 2}};
    for (const TPagePipeline::TShape& shape : bad)
        EXPECT_THROW(TPagePipeline(shape, make, finish), std::invalid_argument);
}

} // namespace
