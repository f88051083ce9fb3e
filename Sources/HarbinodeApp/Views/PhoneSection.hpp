#pragma once
// The paired iPhones: a header button ("Add iPhone…", or "iPhones (n)…") that opens the panel, the phone link's
// last note beside it, one line per paired phone, and the step of a phone pairing with its answer buttons.
#include "HarbinodeApp/Model/PairingStep.hpp"
#include "HarbinodeApp/Runtime/Property.hpp"
#include "HarbinodeApp/Views/ViewKit.hpp"

#include <QWidget>

#include <functional>
#include <optional>
#include <string>
#include <vector>

class QLabel;
class QPushButton;
class QVBoxLayout;

namespace harbinode {

class PhoneSection : public QWidget {
public:
    // What the section reads and calls: the phone model, or a test's stand-in.
    class Source {
    public:
        virtual ~Source() = default;
        virtual std::vector<std::string> phoneNames() const = 0;  // in the model's order
        virtual PairingStep step() const = 0;
        virtual std::optional<std::string> lastNote() const = 0;
        // Tells `changed` whenever one of the three above changes.
        virtual std::vector<Subscription> subscribe(std::function<void()> changed) = 0;
        virtual void addPhone() = 0;
        virtual void answer(bool yes) = 0;
    };

    explicit PhoneSection(Source& source, QWidget* parent = nullptr);

    void redraw();

    QPushButton* headerButton() const { return header_; }
    QLabel* noteLabel() const { return note_; }
    QWidget* panel() const { return panel_; }
    QStringList phoneLines() const;
    QPushButton* startButton() const { return start_; }

private:
    Source& source_;
    QPushButton* header_;
    QLabel* note_;
    QWidget* panel_;
    QVBoxLayout* phones_;
    QVBoxLayout* stepBox_;
    QPushButton* start_;
    QLabel* outcome_;
    std::optional<PairingStep> shownStep_;
    std::vector<std::string> shownPhones_;
    ViewKit::Redraw redraw_;
    std::vector<Subscription> subscriptions_;
};

}  // namespace harbinode
