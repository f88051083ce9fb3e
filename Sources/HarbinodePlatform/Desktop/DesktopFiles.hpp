#pragma once
// What the owner can do with a file the app wrote (a receipt's PDF): open it with the desktop's default
// application, or show it selected in the file manager. Main thread; neither waits for the desktop.
#include <memory>
#include <optional>
#include <string>

namespace harbinode {

class DesktopFiles {
public:
    virtual ~DesktopFiles() = default;
    // False when no opener could be started.
    virtual bool open(const std::string& path) = 0;
    // Shows the file selected in the file manager; where none answers, opens its folder instead.
    virtual void showInFiles(const std::string& path) = 0;
};

// `xdg-open` found on PATH, started detached; org.freedesktop.FileManager1.ShowItems on the session bus (or the
// bus at `busAddress`, tests), else the folder through `xdg-open`.
class FreedesktopFiles final : public DesktopFiles {
public:
    explicit FreedesktopFiles(std::optional<std::string> busAddress = std::nullopt);
    ~FreedesktopFiles() override;

    bool open(const std::string& path) override;
    void showInFiles(const std::string& path) override;

private:
    std::optional<std::string> busAddress_;
    std::string connectionName_;
};

}  // namespace harbinode
