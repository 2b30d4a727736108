#include "fileio/SafeFile.h"

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <climits>
#include <cstring>
#include <mutex>
#include <utility>
#include <vector>

#include <fcntl.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

namespace pagora {

namespace {

// ------------------------------------------------------------ pending files
//
// The temporary files of the writes in progress, for a signal handler to
// remove. A slot is taken (state 1) while its path is copied in and becomes
// visible to the handler only as state 2; the handler reads nothing else.

struct TPendingSlot {
    std::atomic<int> State{0}; // 0 free, 1 being filled, 2 holds a path
    char Path[PATH_MAX]{};
};

constexpr int kPendingSlots = 64;
TPendingSlot g_pending[kPendingSlots];

// Takes a slot for `path`; -1 when the path is too long or every slot is in
// use (the write then goes on; only a signal would leave its file behind).
int TakePendingSlot(const std::string& path) {
    if (path.size() >= PATH_MAX)
        return -1;
    for (int i = 0; i < kPendingSlots; ++i) {
        int expected = 0;
        if (g_pending[i].State.compare_exchange_strong(expected, 1, std::memory_order_acquire)) {
            std::memcpy(g_pending[i].Path, path.c_str(), path.size() + 1);
            g_pending[i].State.store(2, std::memory_order_release);
            return i;
        }
    }
    return -1;
}

void FreePendingSlot(int& slot) {
    if (slot >= 0)
        g_pending[slot].State.store(0, std::memory_order_release);
    slot = -1;
}

// A signal handler runs on one thread while the others go on. So that it
// cannot miss a temporary file another thread is making at that moment,
// making one is a short section the handler waits for: the handler first
// sets g_stopping (no section starts after that), then waits until no
// thread is inside one, then removes what is listed. A thread that the
// handler interrupts inside the section does not wait for itself: its
// open() has either returned or not begun.
std::atomic<int> g_stopping{0};
std::atomic<int> g_creating{0};
thread_local bool t_creating = false;

class TCreatingSection {
public:
    TCreatingSection() {
        g_creating.fetch_add(1);
        t_creating = true;
        entered_ = g_stopping.load() == 0;
        if (!entered_)
            Leave();
    }
    ~TCreatingSection() { Leave(); }
    TCreatingSection(const TCreatingSection&) = delete;
    TCreatingSection& operator=(const TCreatingSection&) = delete;
    // False when the process is ending: no file may be made.
    bool Entered() const { return entered_; }

private:
    void Leave() {
        if (t_creating) {
            t_creating = false;
            g_creating.fetch_sub(1);
        }
    }
    bool entered_ = false;
};

// ------------------------------------------------------------ input files

struct TInputEntry {
    TFileId Id;
    int Count = 0;
};

std::mutex g_inputMutex;
std::vector<TInputEntry> g_inputs;

bool IsInputFile(const TFileId& id) {
    std::lock_guard lock(g_inputMutex);
    return std::any_of(g_inputs.begin(), g_inputs.end(),
                       [&](const TInputEntry& e) { return e.Id == id; });
}

TFileId IdOf(const struct stat& info) {
    return {static_cast<unsigned long long>(info.st_dev),
            static_cast<unsigned long long>(info.st_ino)};
}

// ------------------------------------------------------------ names

// "dir/name" -> {"dir/", "name"}; a name without a folder is in ".".
std::pair<std::string, std::string> SplitPath(const std::string& path) {
    const std::size_t slash = path.rfind('/');
    if (slash == std::string::npos)
        return {"./", path};
    return {path.substr(0, slash + 1), path.substr(slash + 1)};
}

// Twelve hex digits from the kernel's generator (the time and the process
// where it has none): names that no other write picks at the same moment.
std::string RandomSuffix() {
    unsigned char bytes[6] = {};
    if (getrandom(bytes, sizeof bytes, GRND_NONBLOCK) != static_cast<ssize_t>(sizeof bytes)) {
        static std::atomic<unsigned> counter{0};
        const unsigned long long seed = static_cast<unsigned long long>(::getpid()) * 1000003u +
                                        static_cast<unsigned long long>(::time(nullptr)) +
                                        counter.fetch_add(7919);
        for (std::size_t i = 0; i < sizeof bytes; ++i)
            bytes[i] = static_cast<unsigned char>(seed >> (8 * i));
    }
    static const char digits[] = "0123456789abcdef";
    std::string text;
    for (unsigned char b : bytes) {
        text.push_back(digits[b >> 4]);
        text.push_back(digits[b & 15]);
    }
    return text;
}

// Room left in a file name (255 bytes on Linux file systems) for the target's
// own name inside the temporary one: "." + name + "." + 12 digits + ".part".
constexpr std::size_t kMaxNameInTemporary = 255 - 1 - 1 - 12 - 5;

} // namespace

std::string FileErrorText(int error) {
    if (error == kErrorOutputIsInput)
        return "The file is the document being read";
    return std::strerror(error);
}

TAtomicFile::~TAtomicFile() {
    Discard();
}

int TAtomicFile::Open(const std::string& target) {
    Discard();
    target_ = target;
    writeError_ = 0;
    direct_ = false;

    struct stat info {};
    const bool exists = ::stat(target.c_str(), &info) == 0;
    bool replaceable = false; // an ordinary file we may write
    int mode = -1;            // the mode a replaced file keeps
    if (exists) {
        if (IsInputFile(IdOf(info)))
            return kErrorOutputIsInput;
        if (S_ISDIR(info.st_mode))
            return EISDIR;
        if (S_ISREG(info.st_mode)) {
            // A file that may not be written stays as it is, as it would
            // when opened for writing.
            if (::faccessat(AT_FDCWD, target.c_str(), W_OK, AT_EACCESS) != 0)
                return errno;
            replaceable = true;
            mode = static_cast<int>(info.st_mode & 07777);
        }
    }

    int error = 0;
    if (!exists || replaceable) {
        auto [folder, name] = SplitPath(target);
        error = OpenTemporary(folder, name, mode);
        if (error == 0)
            return 0;
        // A folder that takes no new files: an existing file is still
        // written in place, as without the temporary name.
        if (!(replaceable && (error == EACCES || error == EPERM)))
            return error;
    }
    errno = 0;
    file_ = std::fopen(target.c_str(), "w+b");
    if (file_ == nullptr)
        return errno != 0 ? errno : EIO;
    direct_ = true;
    writePath_ = target;
    return 0;
}

int TAtomicFile::OpenTemporary(const std::string& folder, const std::string& name, int mode) {
    const std::string stem =
        name.size() > kMaxNameInTemporary ? name.substr(0, kMaxNameInTemporary) : name;
    for (int attempt = 0; attempt < 100; ++attempt) {
        std::string path = folder + "." + stem + "." + RandomSuffix() + ".part";
        int fd = -1;
        {
            TCreatingSection section;
            if (!section.Entered())
                return EINTR; // the process is ending on a signal
            // Listed before it exists: a signal between the two removes
            // nothing of anyone's, since no other write uses this name.
            slot_ = TakePendingSlot(path);
            fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
        }
        if (fd < 0) {
            const int error = errno;
            FreePendingSlot(slot_);
            if (error == EEXIST)
                continue;
            return error;
        }
        if (mode >= 0)
            ::fchmod(fd, static_cast<mode_t>(mode));
        file_ = ::fdopen(fd, "w+b");
        if (file_ == nullptr) {
            const int error = errno != 0 ? errno : ENOMEM;
            ::close(fd);
            ::unlink(path.c_str());
            FreePendingSlot(slot_);
            return error;
        }
        writePath_ = std::move(path);
        return 0;
    }
    return EEXIST;
}

void TAtomicFile::SetWriteError(int error) {
    if (writeError_ == 0)
        writeError_ = error != 0 ? error : EIO;
}

int TAtomicFile::Commit() {
    if (file_ == nullptr)
        return writeError_ != 0 ? writeError_ : EBADF;
    errno = 0;
    if (std::fflush(file_) != 0)
        SetWriteError(errno);
    // On the disk before it takes the target's name: after a crash the
    // name holds the old file or the whole new one. Pipes and terminals
    // cannot be synced, which is no error.
    if (writeError_ == 0 && ::fdatasync(::fileno(file_)) != 0 && errno != EINVAL && errno != EROFS)
        SetWriteError(errno);
    errno = 0;
    if (std::fclose(file_) != 0)
        SetWriteError(errno);
    file_ = nullptr;
    if (writeError_ == 0 && !direct_ && ::rename(writePath_.c_str(), target_.c_str()) != 0)
        SetWriteError(errno);
    if (writeError_ != 0 && !direct_)
        ::unlink(writePath_.c_str());
    FreePendingSlot(slot_);
    return writeError_;
}

void TAtomicFile::Discard() {
    if (file_ != nullptr) {
        std::fclose(file_);
        file_ = nullptr;
        if (!direct_)
            ::unlink(writePath_.c_str());
    }
    FreePendingSlot(slot_);
}

void RemovePendingFiles() noexcept {
    g_stopping.store(1);
    if (!t_creating) {
        // Another thread's section is a few system calls long; the wait is
        // bounded all the same (two seconds) should that thread be stuck.
        const struct timespec millisecond = {0, 1000000};
        for (int waited = 0; g_creating.load() > 0 && waited < 2000; ++waited)
            ::nanosleep(&millisecond, nullptr);
    }
    for (TPendingSlot& slot : g_pending) {
        if (slot.State.load(std::memory_order_acquire) == 2)
            ::unlink(slot.Path);
    }
}

bool FileIdOf(const std::string& path, TFileId& id) {
    struct stat info {};
    if (::stat(path.c_str(), &info) != 0)
        return false;
    id = IdOf(info);
    return true;
}

void AddInputFile(const TFileId& id) {
    std::lock_guard lock(g_inputMutex);
    for (TInputEntry& entry : g_inputs) {
        if (entry.Id == id) {
            ++entry.Count;
            return;
        }
    }
    g_inputs.push_back({id, 1});
}

void RemoveInputFile(const TFileId& id) {
    std::lock_guard lock(g_inputMutex);
    for (auto it = g_inputs.begin(); it != g_inputs.end(); ++it) {
        if (it->Id == id) {
            if (--it->Count == 0)
                g_inputs.erase(it);
            return;
        }
    }
}

} // namespace pagora
