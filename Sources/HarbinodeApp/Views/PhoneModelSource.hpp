#pragma once
// The iPhone section's view of the phone model: the paired phones' names, the pairing step and the last note.
#include "HarbinodeApp/Model/PhoneModel.hpp"
#include "HarbinodeApp/Views/PhoneSection.hpp"

namespace harbinode {

class PhoneModelSource final : public PhoneSection::Source {
public:
    explicit PhoneModelSource(PhoneModel& model) : model_(model) {}

    std::vector<std::string> phoneNames() const override;
    PairingStep step() const override { return model_.step.get(); }
    std::optional<std::string> lastNote() const override { return model_.lastNote.get(); }
    std::vector<Subscription> subscribe(std::function<void()> changed) override;
    void addPhone() override { model_.addPhone(); }
    void answer(bool yes) override { model_.answer(yes); }

private:
    PhoneModel& model_;
};

}  // namespace harbinode
