/*
 * Runs both ends of the channel. TInstanceServer listens, drops peers of another user, reads one
 * prefixed line per connection, answers and emits OpenRequested. HandOverToRunningInstance is the
 * client that sends such a line and waits for the answer. Each accepted socket is deleted once it
 * disconnects.
 */
#include "app/InstanceChannel.h"

#include <QByteArray>
#include <QLocalServer>
#include <QLocalSocket>

#include <sys/socket.h>
#include <unistd.h>

#include "app/SingleInstance.h"

namespace pagora {

namespace {

constexpr char kPrefix[] = "pagora-open ";
constexpr char kAnswer[] = "ok\n";

// True when the process at the other end of `socket` runs as this user.
bool SameUser(const QLocalSocket& socket) {
    ucred peer{};
    // SO_PEERCRED gives the peer process's credentials; a failed call or a short answer counts as
    // another user.
    socklen_t length = sizeof peer;
    const auto fd = static_cast<int>(socket.socketDescriptor());
    return fd >= 0 && ::getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &peer, &length) == 0 &&
           length == sizeof peer && peer.uid == ::getuid();
}

} // namespace

TInstanceServer::TInstanceServer(QObject* parent)
    : QObject(parent), server_(new QLocalServer(this)) {
    connect(server_, &QLocalServer::newConnection, this, &TInstanceServer::Accept);
}

TInstanceServer::~TInstanceServer() = default;

QString TInstanceServer::SocketPath() {
    QString path = QString::fromStdString(TInstanceLock::LockPath());
    // ".lock" is five characters, replaced by ".socket".
    path.chop(static_cast<int>(QStringLiteral(".lock").size()));
    return path + QStringLiteral(".socket");
}

bool TInstanceServer::Listen(const QString& path) {
    const QString where = path.isEmpty() ? SocketPath() : path;
    server_->setSocketOptions(QLocalServer::UserAccessOption);
    // The lock says no other instance runs: a socket there is a leftover.
    QLocalServer::removeServer(where);
    return server_->listen(where);
}

void TInstanceServer::Accept() {
    // All queued connections are taken at once, since one signal may stand for several.
    while (QLocalSocket* socket = server_->nextPendingConnection()) {
        connect(socket, &QLocalSocket::disconnected, socket, &QObject::deleteLater);
        if (!SameUser(*socket)) {
            socket->abort();
            continue;
        }
        connect(socket, &QLocalSocket::readyRead, this, [this, socket] { Read(socket); });
        // Data that came before the readyRead connection would otherwise wait for more data to
        // arrive.
        if (socket->bytesAvailable() > 0)
            Read(socket);
    }
}

void TInstanceServer::Read(QLocalSocket* socket) {
    if (!socket->canReadLine()) {
        // A line longer than any message is not one of ours.
        if (socket->bytesAvailable() > kMaxMessage)
            socket->abort();
        return;
    }
    const QByteArray line = socket->readLine(kMaxMessage + 1);
    // A line without "\n" was cut at the size limit.
    if (!line.startsWith(kPrefix) || !line.endsWith('\n')) {
        socket->abort();
        return;
    }
    // sizeof kPrefix counts the terminating null, hence the - 1; chopped(1) drops the "\n".
    const QString file = QString::fromUtf8(line.mid(sizeof kPrefix - 1).chopped(1));
    // The answer goes out before the file is opened, so the second start does not wait for the
    // opening.
    socket->write(kAnswer);
    socket->flush();
    socket->disconnectFromServer();
    // A relative name would mean another start's folder: only absolute paths.
    if (file.isEmpty() || file.startsWith(QLatin1Char('/')))
        emit OpenRequested(file);
}

bool HandOverToRunningInstance(const QString& file, int timeoutMs, const QString& path) {
    QLocalSocket socket;
    socket.connectToServer(path.isEmpty() ? TInstanceServer::SocketPath() : path);
    if (!socket.waitForConnected(timeoutMs))
        return false;
    const QByteArray message = kPrefix + file.toUtf8() + '\n';
    // Checked before writing, so an over-long or multi-line path sends nothing.
    if (message.size() > TInstanceServer::kMaxMessage || file.contains(QLatin1Char('\n')))
        return false;
    socket.write(message);
    if (!socket.waitForBytesWritten(timeoutMs))
        return false;
    // Waits until a whole line is in; each wait may take up to timeoutMs.
    while (!socket.canReadLine())
        if (!socket.waitForReadyRead(timeoutMs))
            return false;
    return socket.readLine(16) == kAnswer;
}

} // namespace pagora
