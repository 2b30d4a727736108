// Output streams shared by every image writer.
//
// A writer hands bytes to Write and compares the count the stream accepted
// with what it offered: a short count (a full disk, a size-limited test
// stream) is the writer's signal to set the abort flag and stop after the
// current row. Writers never loop on a short write.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "fileio/SafeFile.h"

namespace pagora {

class TStream {
public:
    virtual ~TStream() = default;

    // Writes up to `count` bytes at the current position and advances past
    // them. Returns the number of bytes accepted (less than `count` when the
    // stream is full or the device failed).
    virtual std::size_t Write(const void* data, std::size_t count) = 0;
    // Reads up to `count` bytes from the current position and advances.
    // Returns the number of bytes read (less at the end of the stream).
    virtual std::size_t Read(void* data, std::size_t count) = 0;
    // Current position in bytes from the start.
    virtual std::int64_t Position() const = 0;
    // Moves to an absolute position (0 <= pos; past the end is allowed and
    // the gap is zero-filled by the next write). Returns false on failure.
    virtual bool Seek(std::int64_t pos) = 0;
    // Total length in bytes.
    virtual std::int64_t Size() const = 0;

    // Writes all bytes or returns false; convenience for writers.
    bool WriteAll(const void* data, std::size_t count) { return Write(data, count) == count; }
};

// A file on disk, read and written through the C library.
class TFileStream final : public TStream {
public:
    // Starts a new file `path` (UTF-8) for writing and reading. The bytes go
    // to a temporary file beside it (see TAtomicFile) and replace `path`
    // only when Close succeeds; a stream destroyed or discarded before that
    // leaves `path` as it was. Throws EImageError("Cannot create file
    // \"<path>\". <error text>") when no file can be made there (also for a
    // folder, and for a document the program is reading); the message shows
    // the path made absolute when it is relative, and the system's text for
    // errno (strerror).
    static std::unique_ptr<TFileStream> Create(const std::string& path);
    // Opens an existing file for reading and writing without truncating it
    // (append mode of the TIFF writer). Throws EImageError("Cannot open file
    // \"<path>\". <system error text>").
    static std::unique_ptr<TFileStream> OpenReadWrite(const std::string& path);
    // Opens an existing file read-only. Throws like OpenReadWrite.
    static std::unique_ptr<TFileStream> OpenRead(const std::string& path);

    ~TFileStream() override;
    TFileStream(const TFileStream&) = delete;
    TFileStream& operator=(const TFileStream&) = delete;

    std::size_t Write(const void* data, std::size_t count) override;
    std::size_t Read(void* data, std::size_t count) override;
    std::int64_t Position() const override;
    bool Seek(std::int64_t pos) override;
    std::int64_t Size() const override;
    const std::string& Path() const { return path_; }
    // Flushes and closes; returns false when data could not be written. A
    // stream made by Create then puts its file in place of the target, or,
    // after any failed write, removes it and leaves the target as it was.
    // The destructor closes too, ignoring errors; for a stream made by
    // Create it discards the file.
    bool Close();
    // Drops a stream made by Create: nothing of it reaches the target.
    // Other streams are closed as by the destructor.
    void Discard();
    // The system's error number of the first write, flush or close that
    // failed (a full disk, a lost device), or 0 when every one succeeded.
    int WriteError() const { return writeError_; }

private:
    // The C library needs a seek between a read and a following write (and
    // the other way round); the stream remembers the last operation to do so.
    enum class TLastOp { None, Read, Write };

    TFileStream(std::FILE* file, std::string path);
    static std::unique_ptr<TFileStream> Adopt(std::FILE* file, const std::string& path);
    void SwitchTo(TLastOp op);

    std::FILE* file_;
    std::unique_ptr<TAtomicFile> atomic_; // set for a stream made by Create
    std::string path_;
    TLastOp lastOp_ = TLastOp::None;
    int writeError_ = 0;
};

// Writes `bytes` as the file `path`, whole or not at all. Throws EImageError("Cannot
// create file ...") when it cannot be created and EImageError("Cannot write
// file \"<path>\". <reason>") when the disk refused data.
void WriteFileBytes(const std::string& path, const std::vector<std::uint8_t>& bytes);

// A growable block of memory. Writing after a seek past the end fills the gap
// with zero bytes.
class TMemoryStream final : public TStream {
public:
    TMemoryStream() = default;
    explicit TMemoryStream(std::vector<std::uint8_t> bytes) : data_(std::move(bytes)) {}

    std::size_t Write(const void* data, std::size_t count) override;
    std::size_t Read(void* data, std::size_t count) override;
    std::int64_t Position() const override { return pos_; }
    bool Seek(std::int64_t pos) override;
    std::int64_t Size() const override { return static_cast<std::int64_t>(data_.size()); }

    const std::vector<std::uint8_t>& Data() const { return data_; }
    std::vector<std::uint8_t>& Data() { return data_; }

private:
    std::vector<std::uint8_t> data_;
    std::int64_t pos_ = 0;
};

// A memory stream that holds at most `limit` bytes, as a disk that fills up:
// a write past the limit stores what fits and returns the shorter count. The
// limit counts positions, so bytes before a seek past the end count too; a
// seek beyond the limit succeeds, but nothing can be written there.
class TLimitedStream final : public TStream {
public:
    explicit TLimitedStream(std::size_t limit) : limit_(limit) {}

    std::size_t Write(const void* data, std::size_t count) override;
    std::size_t Read(void* data, std::size_t count) override { return inner_.Read(data, count); }
    std::int64_t Position() const override { return inner_.Position(); }
    bool Seek(std::int64_t pos) override;
    std::int64_t Size() const override { return inner_.Size(); }

    const std::vector<std::uint8_t>& Data() const { return inner_.Data(); }
    std::size_t Limit() const { return limit_; }

private:
    TMemoryStream inner_;
    std::size_t limit_;
};

} // namespace pagora
