#pragma once
// Adds entries to a finished PDF's document information (Subject, Keywords...), which Qt's PDF writer cannot
// set itself. On Linux through libqpdf; the pages are copied unchanged.
#include <stdexcept>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace harbinode {

class PdfInformationError : public std::runtime_error {
public:
    PdfInformationError() : std::runtime_error("The PDF's document information couldn't be set.") {}
};

// `entries` are key and text pairs, keys without the leading "/" ("Subject"); a key already present is replaced.
// Returns the whole new document. Throws PdfInformationError when `pdf` is not a readable PDF.
std::string withPdfInformation(std::string_view pdf, const std::vector<std::pair<std::string, std::string>>& entries);

}  // namespace harbinode
