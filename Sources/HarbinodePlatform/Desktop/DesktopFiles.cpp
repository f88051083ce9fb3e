/*
 * Opens a file through a detached xdg-open, or asks the desktop's file manager over D-Bus to show
 * it. The D-Bus call is asynchronous: its result arrives later through the Qt event loop, and an
 * error there, like a missing bus connection, falls back to opening the containing folder.
 */
#include "HarbinodePlatform/Desktop/DesktopFiles.hpp"

#include "HarbinodePlatform/System/DetachedProcess.hpp"
#include "HarbinodePlatform/System/ExecutableFiles.hpp"
#include "HarbinodePlatform/System/Process.hpp"

#include <QDBusConnection>
#include <QDBusMessage>
#include <QDBusPendingCallWatcher>
#include <QDBusPendingReply>
#include <QString>
#include <QStringList>
#include <QUrl>

#include <chrono>
#include <filesystem>

namespace harbinode {

namespace {

constexpr int kFileManagerTimeoutMs = 5000;

QString filesText(const std::string& text) {
    return QString::fromUtf8(text.data(), static_cast<qsizetype>(text.size()));
}

bool openDetached(const std::string& path) {
    const auto environment = currentEnvironment();
    const auto pathValue = environment.find("PATH");
    const auto opener = findProgramOnPath("xdg-open", pathValue == environment.end() ? "/usr/bin:/bin" : pathValue->second);
    if (!opener) return false;
    return launchDetached(*opener, {path}, environment, std::chrono::milliseconds(300)) ==
           DetachedLaunchOutcome::started;
}

}  // namespace

// Qt keeps connections by name, so the object's address in the name keeps two live instances from
// sharing one.
FreedesktopFiles::FreedesktopFiles(std::optional<std::string> busAddress)
    : busAddress_(std::move(busAddress)),
      connectionName_("harbinode-files-" + std::to_string(reinterpret_cast<std::uintptr_t>(this))) {}

FreedesktopFiles::~FreedesktopFiles() {
    // Only the named connection is this object's to end; the session bus connection is shared by
    // the whole process.
    if (busAddress_) QDBusConnection::disconnectFromBus(filesText(connectionName_));
}

bool FreedesktopFiles::open(const std::string& path) { return openDetached(path); }

void FreedesktopFiles::showInFiles(const std::string& path) {
    QDBusConnection bus = busAddress_ ? QDBusConnection::connectToBus(filesText(*busAddress_), filesText(connectionName_))
                                      : QDBusConnection::sessionBus();
    const std::string folder = std::filesystem::path(path).parent_path().string();
    if (!bus.isConnected()) {
        openDetached(folder);
        return;
    }
    QDBusMessage call = QDBusMessage::createMethodCall(
        QStringLiteral("org.freedesktop.FileManager1"), QStringLiteral("/org/freedesktop/FileManager1"),
        QStringLiteral("org.freedesktop.FileManager1"), QStringLiteral("ShowItems"));
    // ShowItems takes URIs, not paths, so a space in the path travels as %20; the second argument
    // is the startup id, left empty.
    call << QStringList{QUrl::fromLocalFile(filesText(path)).toString(QUrl::FullyEncoded)} << QString();
    auto* watcher = new QDBusPendingCallWatcher(bus.asyncCall(call, kFileManagerTimeoutMs));
    // The folder is captured by value because the handler runs after this method has returned,
    // possibly after this object is gone.
    QObject::connect(watcher, &QDBusPendingCallWatcher::finished, [folder](QDBusPendingCallWatcher* finished) {
        // No file manager on the bus: the folder itself is the next best thing.
        if (finished->isError()) openDetached(folder);
        // The watcher has no parent and is still emitting its signal here, so it is deleted later
        // from the event loop.
        finished->deleteLater();
    });
}

}  // namespace harbinode
