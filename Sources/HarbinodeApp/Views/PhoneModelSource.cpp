/*
 * Adapts the phone model to the iPhone section, reading its properties on demand and passing on
 * their changes.
 */
#include "HarbinodeApp/Views/PhoneModelSource.hpp"

namespace harbinode {

std::vector<std::string> PhoneModelSource::phoneNames() const {
    std::vector<std::string> names;
    for (const PairedPhone& phone : model_.phones.get()) names.push_back(phone.name);
    return names;
}

std::vector<Subscription> PhoneModelSource::subscribe(std::function<void()> changed) {
    std::vector<Subscription> all;
    all.push_back(model_.phones.subscribe(changed));
    all.push_back(model_.step.subscribe(changed));
    // The last subscription can take the callback itself; the earlier ones needed copies.
    all.push_back(model_.lastNote.subscribe(std::move(changed)));
    return all;
}

}  // namespace harbinode
