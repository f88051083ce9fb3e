#pragma once
// The app's widgets over a model of the model tests' kind, drawn offscreen. Views redraw on the next turn of the
// event loop after the model changes; settle() runs it.
#include "HarbinodeApp/Views/MenuBarView.hpp"
#include "HarbinodeCore/Capabilities/CapabilityApproval.hpp"
#include "HarbinodeAppTests/Model/ModelFixture.hpp"

#include <QCoreApplication>
#include <QPushButton>

#include <string>
#include <vector>

namespace harbinode::testing {

// Remembers what the owner asked the desktop to do with a file.
class RecordingDesktopFiles final : public DesktopFiles {
public:
    bool open(const std::string& path) override {
        opened.push_back(path);
        return true;
    }
    void showInFiles(const std::string& path) override { shown.push_back(path); }
    std::vector<std::string> opened;
    std::vector<std::string> shown;
};

inline void settle() {
    for (int i = 0; i < 3; ++i) QCoreApplication::processEvents();
}

// Whether a widget would be on screen when its window is.
inline bool shown(const QWidget* widget) { return widget && !widget->isHidden() && widget->isVisibleTo(widget->window()); }

inline JobReceipt receiptWith(bool succeeded, std::vector<std::string> detail, std::string title = "Build and test atlas on Studio") {
    return JobReceipt(Uuid::random(), std::move(title), "coordinator", "Studio", std::string("0123456789abcdef"),
                      succeeded, succeeded ? "Executed 12 tests, with 0 failures" : "Executed 12 tests, with 2 failures",
                      std::move(detail), 808272005.0, std::nullopt, std::nullopt);
}

class ViewFixture : public ModelFixture {
protected:
    RecordingDesktopFiles files;
    CapabilityApprovalSigner signer{Ed25519PrivateKey::generate()};
    int approvals = 0;
    int declines = 0;

    MenuBarView::Parts parts() {
        MenuBarView::Parts made;
        made.answers.approve = [this] { ++approvals; };
        made.answers.decline = [this] { ++declines; };
        made.files = &files;
        made.now = [this] { return clock->now(); };
        return made;
    }
};

}  // namespace harbinode::testing
