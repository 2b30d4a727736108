// Maps the opaque 32-bit handles of fpdf.h to the engine's own records.
//
// Handles come from one counter shared by every table, so a handle of one kind
// is never a valid handle of another kind. The counter counts up from 1 and
// skips 0 and handles still in use when it wraps, so a closed handle is not
// handed out again until some four billion others have been.
#pragma once

#include <cstdint>
#include <unordered_map>
#include <utility>

namespace pagora::pdfengine {

class HandleCounter {
public:
    // The next handle to try; never 0.
    std::uint32_t Next() {
        if (next_ == 0)
            next_ = 1;
        return next_++;
    }
    // Starts counting at `value` (0 counts as 1); lets tests reach the wrap.
    void Reset(std::uint32_t value = 1) { next_ = value; }

private:
    std::uint32_t next_ = 1;
};

template <typename Record> class HandleTable {
public:
    explicit HandleTable(HandleCounter& counter) : counter_(&counter) {}

    // Stores `record` under a fresh handle (0 only if every handle is taken).
    std::uint32_t Add(Record record) {
        for (std::uint64_t tries = 0; tries <= UINT32_MAX; ++tries) {
            const std::uint32_t handle = counter_->Next();
            if (!records_.contains(handle)) {
                records_.emplace(handle, std::move(record));
                return handle;
            }
        }
        return 0;
    }

    // The record of `handle`, or nullptr for 0, a closed or an unknown handle.
    Record* Find(std::uint32_t handle) {
        const auto found = records_.find(handle);
        return found == records_.end() ? nullptr : &found->second;
    }

    // Removes `handle`; false when there was no such handle.
    bool Erase(std::uint32_t handle) { return records_.erase(handle) != 0; }

    // Calls fn(handle, record) on each record; the table must not change meanwhile.
    template <typename Fn> void ForEach(Fn&& fn) {
        for (auto& [handle, record] : records_)
            fn(handle, record);
    }

    std::size_t Size() const { return records_.size(); }
    void Clear() { records_.clear(); }

private:
    HandleCounter* counter_;
    std::unordered_map<std::uint32_t, Record> records_;
};

} // namespace pagora::pdfengine
