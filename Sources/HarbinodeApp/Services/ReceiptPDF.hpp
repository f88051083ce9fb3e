#pragma once
// A signed receipt as a one-page PDF a person can read, file or share (US Letter, 612 by 792 points, light
// appearance whatever the desktop's), with a JSON copy beside it, in <data folder>/receipts/. The PDF's
// document information carries Title, Creator "Harbinode", Subject "Passed"/"Failed" and Keywords
// "signature:<base64>, signer:<base64>". Needs a QGuiApplication (fonts); runs on any thread (the app keeps a
// receipt in the background), drawing on a writer of its own.
#include "HarbinodeCore/Records/JobReceipt.hpp"

#include <stdexcept>
#include <string>

namespace harbinode::ReceiptPDF {

// Nothing could be drawn, or the PDF could not be written.
class ReceiptPDFError : public std::runtime_error {
public:
    ReceiptPDFError() : std::runtime_error("The file couldn't be saved.") {}
};

// <dataFolder>/receipts/Harbinode-receipt-<first 8 characters of the id, upper case>.pdf. No file access.
std::string url(const SignedJobReceipt& receipt, const std::string& dataFolder);

// The JSON copy beside the PDF: the same name ending in ".json".
std::string jsonCopyPath(const std::string& pdfPath);

// Creates the PDF's folder (and missing parents, default permissions), writes the PDF, then the JSON copy
// (pretty, sorted keys, ISO-8601 dates, "\/"), replacing files of those names.
// Throws FileError when the folder or a file cannot be written (no PDF: no JSON copy; a failed JSON copy
// leaves the PDF), ReceiptPDFError when no PDF could be made.
void write(const SignedJobReceipt& receipt, const std::string& pdfPath);

}  // namespace harbinode::ReceiptPDF
