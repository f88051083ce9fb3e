/*
 * Settles which copy of the app is first with a non-blocking file lock, and carries a one-line
 * request from a later copy to it over a local socket. The constructor's lock attempt decides what
 * follows: listen() works only with the lock held, while handOver() needs nothing but the folder.
 * Request and reply each end in a newline, which tells the other side that the message is
 * complete.
 */
#include "HarbinodePlatform/Desktop/SingleInstance.hpp"

#include <QByteArray>
#include <QLocalServer>
#include <QLocalSocket>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <thread>
#include <unistd.h>

namespace harbinode {

namespace {

const QByteArray kShow = "show\n";
const QByteArray kShown = "shown\n";
constexpr std::chrono::milliseconds kRetry{100};

QString path(const std::string& folder, const char* name) { return QString::fromStdString(folder + "/" + name); }

}  // namespace

SingleInstance::SingleInstance(std::string folder) : folder_(std::move(folder)) {
    const std::string lock = folder_ + "/" + kLockFileName;
    const int fd = ::open(lock.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY, 0600);
    if (fd < 0) return;
    struct stat info {};
    if (::fstat(fd, &info) != 0 || !S_ISREG(info.st_mode) || info.st_uid != ::geteuid()) {
        ::close(fd);
        return;
    }
    int result = -1;
    do {
        result = ::flock(fd, LOCK_EX | LOCK_NB);
    } while (result != 0 && errno == EINTR);
    if (result == 0) {
        lockFd_ = fd;  // held until this copy ends
        return;
    }
    // errno is read before close() can change it.
    heldElsewhere_ = errno == EWOULDBLOCK;
    ::close(fd);
}

SingleInstance::~SingleInstance() {
    if (server_) server_->close();
    context_.reset();
    // The lock goes last, so that a new first copy cannot set up its socket while this one's is
    // still being taken down.
    if (lockFd_ >= 0) ::close(lockFd_);
}

bool SingleInstance::listen(std::function<void()> show) {
    // Without the lock the socket may belong to a running copy, and removing it below would cut
    // that copy off.
    if (lockFd_ < 0 || server_) return false;
    context_ = std::make_unique<QObject>();
    server_ = new QLocalServer(context_.get());
    server_->setSocketOptions(QLocalServer::UserAccessOption);
    const QString socket = path(folder_, kSocketFileName);
    // Only a copy that died can have left it: this one holds the lock.
    QLocalServer::removeServer(socket);
    if (!server_->listen(socket)) return false;
    QObject::connect(server_, &QLocalServer::newConnection, context_.get(), [this, show = std::move(show)] {
        while (QLocalSocket* peer = server_->nextPendingConnection()) {
            QObject::connect(peer, &QLocalSocket::disconnected, peer, &QObject::deleteLater);
            QObject::connect(peer, &QLocalSocket::readyRead, peer, [peer, show] {
                // A request may arrive in pieces: without a newline this waits for the next
                // readyRead, but drops a peer once more than 64 bytes are pending.
                if (!peer->canReadLine()) {
                    if (peer->bytesAvailable() > 64) peer->abort();
                    return;
                }
                const QByteArray line = peer->readLine(64);
                if (line == kShow) {
                    show();
                    peer->write(kShown);
                    peer->flush();
                }
                peer->disconnectFromServer();
            });
        }
    });
    return true;
}

bool SingleInstance::handOver(std::chrono::milliseconds limit) const {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    auto left = [&] {
        const auto remaining = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
        // Clamped at 0 because Qt takes a wait of -1 as no time limit.
        return static_cast<int>(std::max<std::int64_t>(0, remaining.count()));
    };
    // With a limit of 250 ms and connections refused at once, tries come at about 0, 100 and 200
    // ms, and the last sleep is cut to about 50.
    while (left() > 0) {
        QLocalSocket socket;
        socket.connectToServer(path(folder_, kSocketFileName));
        if (socket.waitForConnected(left())) {
            socket.write(kShow);
            socket.flush();
            QByteArray answer;
            for (;;) {
                answer += socket.readAll();
                if (answer.contains('\n') || left() <= 0) break;
                if (!socket.waitForReadyRead(left())) {
                    answer += socket.readAll();
                    break;
                }
            }
            // Once connected there is no second try: a partial or different answer, or none by the
            // deadline, gives false.
            return answer == kShown;
        }
        // The running copy may not be listening yet.
        std::this_thread::sleep_for(std::min<std::chrono::milliseconds>(kRetry, std::chrono::milliseconds(left())));
    }
    return false;
}

}  // namespace harbinode
