// Files written whole or not at all, and the documents they may not replace.
//
// Every file the program writes goes through TAtomicFile: the bytes go to a
// hidden temporary file in the target's folder, and only Commit, after they
// are flushed to the disk, renames it over the target. Until then the target
// is what it was (an older file stays intact when the disk fills up or the
// process is stopped), and two programs writing the same name leave one
// complete file. A target that exists and is not an ordinary file (a device
// such as /dev/stdout, a pipe) is written straight through, as is an
// existing, writable file in a folder where no new file may be made.
//
// A process that ends on a signal calls RemovePendingFiles from its handler
// to take away the temporary files of the writes in progress.
//
// Documents being read are registered with AddInputFile; a target that is one
// of them (the same file on the same device, whatever the name) is refused.
#pragma once

#include <cstdio>
#include <string>

namespace pagora {

// Error number of an output that is a document being read. FileErrorText
// gives its text; every other error number is the system's.
constexpr int kErrorOutputIsInput = 10000;

// The text of an error number from TAtomicFile: the system's for errno
// values, ours for kErrorOutputIsInput.
std::string FileErrorText(int error);

class TAtomicFile {
public:
    TAtomicFile() = default;
    // Discards what was written unless Commit succeeded.
    ~TAtomicFile();
    TAtomicFile(const TAtomicFile&) = delete;
    TAtomicFile& operator=(const TAtomicFile&) = delete;

    // Starts a write of `target`. Returns 0, or the error number that stops
    // it: EISDIR for a folder, kErrorOutputIsInput for a document being read,
    // otherwise why no file can be made there (ENOENT, EACCES, ...).
    int Open(const std::string& target);

    // The stream to write to; null before Open and after Commit or Discard.
    std::FILE* Stream() const { return file_; }

    // Flushes what was written to the disk and puts it in place of the
    // target. Returns 0, or the error number of the first failed write,
    // flush or rename; then nothing is left of the write and the target is
    // unchanged (a direct write may have left part of its bytes).
    int Commit();

    // Drops the write: the temporary file is removed, the target unchanged.
    void Discard();

    // Records the system's error number of a write the caller made to
    // Stream() and saw fail, so that Commit refuses; the first one counts.
    void SetWriteError(int error);
    int WriteError() const { return writeError_; }

    const std::string& Target() const { return target_; }
    // Where the bytes go until Commit: the temporary file, or the target
    // itself for a direct write.
    const std::string& WritePath() const { return writePath_; }
    bool Direct() const { return direct_; }

private:
    int OpenTemporary(const std::string& folder, const std::string& base, int mode);

    std::FILE* file_ = nullptr;
    std::string target_;
    std::string writePath_;
    bool direct_ = false;
    int slot_ = -1; // entry in the list of pending files, or -1
    int writeError_ = 0;
};

// Removes the temporary files of every write in progress, waiting for a
// file another thread is making at that moment, and lets no new one be made
// (Open then fails with EINTR). Only async-signal-safe calls: meant for a
// signal handler that ends the process.
void RemovePendingFiles() noexcept;

// The identity of a file: the same on every name and link that leads to it.
struct TFileId {
    unsigned long long Device = 0;
    unsigned long long Inode = 0;
    bool operator==(const TFileId&) const = default;
};

// The identity of the file `path` names (links followed). False when it
// cannot be looked at.
bool FileIdOf(const std::string& path, TFileId& id);

// Registers a document being read, so that no TAtomicFile replaces or
// writes it. Each AddInputFile is undone by one RemoveInputFile.
void AddInputFile(const TFileId& id);
void RemoveInputFile(const TFileId& id);

} // namespace pagora
