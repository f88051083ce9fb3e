#pragma once
// Pairing machines from the console: "Add a Mac…" (this machine sends jobs to the one showing a code) and "Take
// jobs from a Mac…" (this machine shows a code and takes jobs), each side's current step, and the "Take jobs"
// switch. Only view state lives here (the typed code, the chosen capabilities, which panel is open); the runs and
// their steps are the pairing model's.
#include "HarbinodeApp/Model/PairingModel.hpp"
#include "HarbinodeApp/Views/ViewKit.hpp"
#include "HarbinodeCore/Capabilities/CapabilityApproval.hpp"

#include <QWidget>

#include <functional>
#include <set>
#include <string>
#include <vector>

class QCheckBox;
class QLabel;
class QLineEdit;
class QPushButton;
class QVBoxLayout;

namespace harbinode {

// The step of a pairing run in progress as the owner sees it, with its answer buttons; shared by both pairing
// screens. `answer` gets the owner's yes or no.
QWidget* pairingStepView(const PairingStep& step, const std::string& relayHost, const std::function<void(bool)>& answer);

class PairingSection : public QWidget {
public:
    // The owner's signing key; throws when it cannot be read.
    using SignerProvider = std::function<CapabilityApprovalSigner()>;

    struct Offer {
        const char* capability;
        const char* label;
    };
    // What the screen offers, in the order it is sent.
    static const std::vector<Offer>& offers();
    // The label of a capability, or the capability itself when the screen does not offer it.
    static std::string labelFor(const std::string& capability);

    PairingSection(PairingModel& pairing, SignerProvider signer, QWidget* parent = nullptr);

    void redraw();
    // The chosen capabilities in the order they are offered.
    std::vector<std::string> offeredCapabilities() const;

    QPushButton* addButton() const { return add_; }
    QPushButton* takeButton() const { return take_; }
    QWidget* addPanel() const { return addPanel_; }
    QWidget* takePanel() const { return takePanel_; }
    QLineEdit* codeField() const { return code_; }
    QCheckBox* switchFor(const std::string& capability) const;
    QPushButton* connectButton() const { return connect_; }
    QCheckBox* takeJobsSwitch() const { return takeJobs_; }
    QLabel* addNote() const { return addNote_; }
    QLabel* takeNote() const { return takeNote_; }

private:
    void connectPressed();

    PairingModel& pairing_;
    SignerProvider signer_;
    std::set<std::string> chosen_{PairingModel::kBuildAndTest};
    QPushButton* add_;
    QPushButton* take_;
    QWidget* addPanel_;
    QWidget* addForm_;
    QVBoxLayout* addStepBox_;
    QLineEdit* code_;
    std::vector<QCheckBox*> switches_;
    QPushButton* connect_;
    QLabel* addNote_;
    QWidget* takePanel_;
    QLabel* remoteLoginWarning_;
    QLabel* tmuxWarning_;
    QVBoxLayout* takeStepBox_;
    QPushButton* showCode_;
    QLabel* takeNote_;
    QCheckBox* takeJobs_;
    QLabel* jobNote_;
    PairingStep shownAddStep_;
    PairingStep shownTakeStep_;
    ViewKit::Redraw redraw_;
};

}  // namespace harbinode
