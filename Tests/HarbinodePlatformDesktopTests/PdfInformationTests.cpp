// Document information added to a finished PDF (the receipt tests check a real page with poppler).
#include "HarbinodePlatform/Desktop/PdfInformation.hpp"

#include <gtest/gtest.h>

namespace harbinode {
namespace {

TEST(PdfInformation, RefusesWhatIsNotAPdf) {
    for (const std::string& input : {std::string(), std::string("%PDF-1.4\nnot really"), std::string("{\"a\":1}")}) {
        EXPECT_THROW(withPdfInformation(input, {{"Subject", "Passed"}}), PdfInformationError) << input;
    }
}

}  // namespace
}  // namespace harbinode
