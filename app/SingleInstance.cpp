/*
 * Holds a per-user exclusive flock on a lock file for as long as the object keeps the descriptor
 * open. Closing it in the destructor, or the process ending, releases the lock for the next start.
 */
#include "app/SingleInstance.h"

#include <cerrno>
#include <cstdlib>

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

namespace pagora {

TInstanceLock::~TInstanceLock() {
    if (fd_ >= 0)
        ::close(fd_);
}

std::string TInstanceLock::LockPath() {
    const char* runtime = std::getenv("XDG_RUNTIME_DIR");
    // The runtime folder belongs to one user; a shared temporary folder gets the user id in the
    // file name instead.
    if (runtime != nullptr && runtime[0] == '/')
        return std::string(runtime) + "/qxsoft_rastoratext.lock";
    const char* tmp = std::getenv("TMPDIR");
    const std::string folder = tmp != nullptr && tmp[0] == '/' ? tmp : "/tmp";
    return folder + "/qxsoft_rastoratext-" + std::to_string(::getuid()) + ".lock";
}

TInstanceLock::TResult TInstanceLock::Acquire() {
    if (fd_ >= 0)
        return TResult::Acquired;
    const std::string path = LockPath();
    // O_NOFOLLOW refuses a symbolic link placed at the path.
    const int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
    if (fd < 0)
        return TResult::Unavailable;
    // In a shared folder the file could be someone else's: do not let another
    // user's file decide whether we start.
    struct stat st {};
    if (::fstat(fd, &st) != 0 || st.st_uid != ::getuid() || !S_ISREG(st.st_mode)) {
        ::close(fd);
        return TResult::Unavailable;
    }
    int rc = 0;
    do {
        rc = ::flock(fd, LOCK_EX | LOCK_NB);
    } while (rc != 0 && errno == EINTR);
    if (rc != 0) {
        const int error = errno;
        ::close(fd);
        // EWOULDBLOCK means another process holds the lock.
        return error == EWOULDBLOCK ? TResult::HeldElsewhere : TResult::Unavailable;
    }
    fd_ = fd;
    return TResult::Acquired;
}

} // namespace pagora
