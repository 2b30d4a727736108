// Handing a file from a second start to the running window.
//
// Pagora runs once per user (TInstanceLock). The running window listens on a
// local socket beside the lock file; a second start sends it the file it was
// given, the running window opens it and comes to the front, and the second
// start ends. Only the user's own processes may connect: the socket is
// created for the user alone and every peer's user id is checked.
//
// The message is one line "pagora-open <path>\n" (UTF-8, an absolute path,
// or nothing after the space to only bring the window to the front), at most
// kMaxMessage bytes; the answer is "ok\n".
#pragma once

#include <QObject>
#include <QString>

class QLocalServer;
class QLocalSocket;

namespace pagora {

class TInstanceServer : public QObject {
    Q_OBJECT
public:
    static constexpr int kMaxMessage = 16384;

    explicit TInstanceServer(QObject* parent = nullptr);
    ~TInstanceServer() override;

    // The socket's path: beside the instance lock file, ".socket" for ".lock".
    static QString SocketPath();

    // Starts listening at `path` (SocketPath() when empty), replacing a socket
    // left there by an instance that ended; call it only while holding the
    // instance lock. False when the socket cannot be made.
    bool Listen(const QString& path = QString());

signals:
    // A second start asked for `file` (empty: only come to the front).
    void OpenRequested(const QString& file);

private:
    void Accept();
    void Read(QLocalSocket* socket);

    QLocalServer* server_;
};

// In a second start: hands `file` (absolute, or empty) to the window
// listening at `path` (SocketPath() when empty) and waits up to `timeoutMs`
// for its answer. True when the window took it.
bool HandOverToRunningInstance(const QString& file, int timeoutMs = 5000,
                               const QString& path = QString());

} // namespace pagora
