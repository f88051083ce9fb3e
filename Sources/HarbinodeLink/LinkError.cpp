#include "HarbinodeLink/LinkError.hpp"

namespace harbinode {

const char* LinkError::what() const noexcept {
    // No text of its own: the generic description that names the type and the case number.
    return "The operation couldn\u2019t be completed. (HarbinodeLink.LinkError error 0.)";
}

}  // namespace harbinode
