// One running Pagora per user.
//
// The first instance holds an advisory lock (flock) on a lock file in the
// user's runtime folder ($XDG_RUNTIME_DIR, or the temporary folder when that
// is not set); a start that finds the lock taken ends at once. The kernel
// drops the lock when its holder ends in any way, so a lock file left behind
// by a crashed instance does not stop the next start.
#pragma once

#include <string>

namespace pagora {

class TInstanceLock {
public:
    enum class TResult {
        Acquired,      // this is the only instance; the lock is held until destruction
        HeldElsewhere, // another instance runs
        Unavailable,   // the lock file cannot be used (no lock is held; start-up may go on)
    };

    TInstanceLock() = default;
    ~TInstanceLock();
    TInstanceLock(const TInstanceLock&) = delete;
    TInstanceLock& operator=(const TInstanceLock&) = delete;

    // The lock file's path: <runtime folder>/qxsoft_rastoratext.lock, where
    // the runtime folder is $XDG_RUNTIME_DIR when it is an absolute path and
    // otherwise $TMPDIR (or /tmp), with the user id in the file name there
    // because that folder is shared between users.
    static std::string LockPath();

    // Tries to take the lock without waiting.
    TResult Acquire();
    bool Held() const { return fd_ >= 0; }

private:
    int fd_ = -1;
};

} // namespace pagora
