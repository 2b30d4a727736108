/*
 * Implements the byte streams the writers use: a stdio file stream, an in-memory stream that grows
 * as it is written, and a wrapper that caps writes at an offset. A file stream comes either from
 * Create, which works over a TAtomicFile, or from a file opened in place. File writes keep their
 * first failing errno in writeError_, which Close and the callers turn into EImageError texts. A
 * Create stream goes to TAtomicFile's Commit in Close, while Discard or the destructor hands it to
 * TAtomicFile's Discard.
 */
#include "imaging/Stream.h"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <limits>
#include <new>
#include <system_error>

#include <sys/types.h>

#include "imaging/ImageError.h"

namespace pagora {

namespace {

// 64-bit offsets for fseeko/ftello on every Linux target.
static_assert(sizeof(off_t) == 8, "build with 64-bit file offsets (_FILE_OFFSET_BITS=64)");

// The path as the user sees it in a message: made absolute when relative,
// otherwise exactly as given.
std::string FullPath(const std::string& path) {
    std::error_code ec;
    // The error_code form does not throw; when the absolute path cannot be made, the message shows
    // the path as given.
    std::filesystem::path absolute = std::filesystem::absolute(std::filesystem::path(path), ec);
    return ec ? path : absolute.string();
}

[[noreturn]] void ThrowFileError(const char* what, const std::string& path, int error) {
    throw EImageError(std::string(what) + " \"" + FullPath(path) + "\". " +
                      std::generic_category().message(error));
}

std::FILE* OpenFile(const std::string& path, const char* mode, const char* what) {
    // errno is cleared first, so a failing fopen that sets no errno is reported as EIO rather than
    // as a stale value.
    errno = 0;
    std::FILE* file = std::fopen(path.c_str(), mode);
    if (file == nullptr)
        ThrowFileError(what, path, errno != 0 ? errno : EIO);
    return file;
}

} // namespace

// ---------------------------------------------------------------- TFileStream

TFileStream::TFileStream(std::FILE* file, std::string path) : file_(file), path_(std::move(path)) {}

std::unique_ptr<TFileStream> TFileStream::Create(const std::string& path) {
    auto atomic = std::make_unique<TAtomicFile>();
    if (const int error = atomic->Open(path); error != 0)
        throw EImageError("Cannot create file \"" + FullPath(path) + "\". " + FileErrorText(error));
    std::unique_ptr<TFileStream> stream(new TFileStream(atomic->Stream(), path));
    // From here the stream owns the TAtomicFile, and Discard and Close reach the FILE through
    // atomic_ instead of calling fclose on it.
    stream->atomic_ = std::move(atomic);
    return stream;
}

std::unique_ptr<TFileStream> TFileStream::OpenReadWrite(const std::string& path) {
    return Adopt(OpenFile(path, "r+b", "Cannot open file"), path);
}

std::unique_ptr<TFileStream> TFileStream::OpenRead(const std::string& path) {
    return Adopt(OpenFile(path, "rb", "Cannot open file"), path);
}

std::unique_ptr<TFileStream> TFileStream::Adopt(std::FILE* file, const std::string& path) {
    try {
        return std::unique_ptr<TFileStream>(new TFileStream(file, path));
    } catch (...) {
        // If allocating the stream throws, the FILE held by nothing else is closed before the
        // exception goes on.
        std::fclose(file);
        throw;
    }
}

TFileStream::~TFileStream() {
    // Destroying a stream without Close discards it, so a Create stream never gets to Commit that
    // way.
    Discard();
}

void TFileStream::Discard() {
    if (atomic_)
        atomic_->Discard(); // closes file_
    else if (file_ != nullptr)
        std::fclose(file_);
    // With file_ null, later Write, Read and Discard do nothing, Position and Size return -1, and
    // Close reports only an earlier write error.
    file_ = nullptr;
}

bool TFileStream::Close() {
    if (file_ == nullptr)
        return writeError_ == 0;
    if (atomic_) {
        if (writeError_ != 0)
            atomic_->SetWriteError(writeError_);
        const int error = atomic_->Commit();
        file_ = nullptr;
        // A Commit error is kept only when no write error came first, so WriteError() always
        // reports the first failure.
        if (error != 0 && writeError_ == 0)
            writeError_ = error;
        return error == 0;
    }
    errno = 0;
    const bool flushed = std::fflush(file_) == 0;
    if (!flushed && writeError_ == 0)
        writeError_ = errno != 0 ? errno : EIO;
    errno = 0;
    // fclose runs even after a failed flush, so the FILE is released in every case, and the first
    // errno of the two is kept.
    const bool closed = std::fclose(file_) == 0;
    if (!closed && writeError_ == 0)
        writeError_ = errno != 0 ? errno : EIO;
    file_ = nullptr;
    return flushed && closed;
}

void TFileStream::SwitchTo(TLastOp op) {
    // Stdio needs a positioning call between a read and a following write, or a write and a
    // following read. A seek of 0 from the current position is that call and moves nothing.
    if (lastOp_ != TLastOp::None && lastOp_ != op)
        fseeko(file_, 0, SEEK_CUR);
    lastOp_ = op;
}

std::size_t TFileStream::Write(const void* data, std::size_t count) {
    if (file_ == nullptr || count == 0)
        return 0;
    SwitchTo(TLastOp::Write);
    errno = 0;
    const std::size_t written = std::fwrite(data, 1, count, file_);
    // The short count goes back to the caller, who compares it with `count`; only the first error
    // is recorded.
    if (written < count && writeError_ == 0)
        writeError_ = errno != 0 ? errno : EIO;
    return written;
}

std::size_t TFileStream::Read(void* data, std::size_t count) {
    if (file_ == nullptr || count == 0)
        return 0;
    SwitchTo(TLastOp::Read);
    // Reads record no error: a short count means end of file or a read failure alike.
    return std::fread(data, 1, count, file_);
}

std::int64_t TFileStream::Position() const {
    if (file_ == nullptr)
        return -1;
    return static_cast<std::int64_t>(ftello(file_));
}

bool TFileStream::Seek(std::int64_t pos) {
    if (file_ == nullptr || pos < 0)
        return false;
    // An explicit seek is itself the positioning stdio needs, so the next read or write must not
    // switch again.
    lastOp_ = TLastOp::None;
    // The seek first flushes bytes written before it; when they do not fit
    // (a full disk) that is a write failure like a short fwrite.
    errno = 0;
    if (fseeko(file_, static_cast<off_t>(pos), SEEK_SET) == 0)
        return true;
    // ferror separates a failed flush from a bad target position, and only the flush failure
    // counts as a write error.
    if (std::ferror(file_) != 0 && writeError_ == 0)
        writeError_ = errno != 0 ? errno : EIO;
    return false;
}

std::int64_t TFileStream::Size() const {
    if (file_ == nullptr)
        return -1;
    const off_t here = ftello(file_);
    // The size is found by seeking to the end and back, and it is -1 when the current position
    // cannot be read or the end cannot be reached.
    if (here < 0 || fseeko(file_, 0, SEEK_END) != 0)
        return -1;
    const off_t end = ftello(file_);
    fseeko(file_, here, SEEK_SET);
    // The seeks above count as the positioning the C library wants between a
    // read and a write, so the remembered operation stays valid.
    return static_cast<std::int64_t>(end);
}

void WriteFileBytes(const std::string& path, const std::vector<std::uint8_t>& bytes) {
    // Writes the whole file through an atomic Create stream. A short write, a failed Close or a
    // recorded error raises EImageError, using EIO when no errno was kept.
    const std::unique_ptr<TFileStream> file = TFileStream::Create(path);
    const bool written = file->Write(bytes.data(), bytes.size()) == bytes.size();
    const bool closed = file->Close();
    if (!written || !closed || file->WriteError() != 0) {
        const int error = file->WriteError() != 0 ? file->WriteError() : EIO;
        throw EImageError("Cannot write file \"" + path + "\". " + FileErrorText(error));
    }
}

// -------------------------------------------------------------- TMemoryStream

std::size_t TMemoryStream::Write(const void* data, std::size_t count) {
    if (count == 0)
        return 0;
    const auto start = static_cast<std::uint64_t>(pos_);
    // Keeps start + count from wrapping size_t: a position near the top of size_t makes the write
    // store nothing and return 0.
    if (start > std::numeric_limits<std::size_t>::max() - count)
        return 0;
    const std::size_t end = static_cast<std::size_t>(start) + count;
    try {
        if (end > data_.size())
            data_.resize(end); // zero-fills the gap after a seek past the end
    } catch (const std::bad_alloc&) {
        return 0; // out of memory behaves as a full disk: nothing stored
    } catch (const std::length_error&) {
        // A size beyond the vector's max_size is treated like out of memory.
        return 0;
    }
    const auto* bytes = static_cast<const std::uint8_t*>(data);
    std::copy(bytes, bytes + count, data_.begin() + static_cast<std::ptrdiff_t>(start));
    pos_ += static_cast<std::int64_t>(count);
    return count;
}

std::size_t TMemoryStream::Read(void* data, std::size_t count) {
    const auto size = static_cast<std::int64_t>(data_.size());
    // A position at or past the end, which a Seek allows, reads nothing.
    if (count == 0 || pos_ >= size)
        return 0;
    const std::size_t available = static_cast<std::size_t>(size - pos_);
    const std::size_t n = count < available ? count : available;
    const auto first = data_.begin() + static_cast<std::ptrdiff_t>(pos_);
    std::copy(first, first + static_cast<std::ptrdiff_t>(n), static_cast<std::uint8_t*>(data));
    pos_ += static_cast<std::int64_t>(n);
    return n;
}

bool TMemoryStream::Seek(std::int64_t pos) {
    if (pos < 0)
        return false;
    // Any non-negative position is accepted, even past the end; the bytes in between appear only
    // when a later Write zero-fills them.
    pos_ = pos;
    return true;
}

// ------------------------------------------------------------- TLimitedStream

std::size_t TLimitedStream::Write(const void* data, std::size_t count) {
    // The limit is an absolute offset in the inner stream. For example, limit 100 at position 90
    // lets only 10 of 30 bytes through. A position of -1 turns into the largest uint64 value, so
    // nothing is written.
    const auto pos = static_cast<std::uint64_t>(inner_.Position());
    if (pos >= limit_)
        return 0;
    const std::uint64_t room = limit_ - pos;
    const std::size_t n = count < room ? count : static_cast<std::size_t>(room);
    return inner_.Write(data, n);
}

bool TLimitedStream::Seek(std::int64_t pos) {
    // Seeks are passed through unchecked: only writes are capped.
    return inner_.Seek(pos);
}

} // namespace pagora
