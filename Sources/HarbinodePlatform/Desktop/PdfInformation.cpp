/*
 * Loads a PDF from memory, sets text entries in its information dictionary and writes the result
 * to a new string, turning standard exceptions along the way into PdfInformationError.
 */
#include "HarbinodePlatform/Desktop/PdfInformation.hpp"

#include <qpdf/Buffer.hh>
#include <qpdf/QPDF.hh>
#include <qpdf/QPDFObjectHandle.hh>
#include <qpdf/QPDFWriter.hh>

namespace harbinode {

std::string withPdfInformation(std::string_view pdf, const std::vector<std::pair<std::string, std::string>>& entries) {
    try {
        QPDF document;
        document.setSuppressWarnings(true);
        // qpdf reads from this buffer without copying it, so pdf has to stay valid until the write
        // is done.
        document.processMemoryFile("receipt", pdf.data(), pdf.size());
        QPDFObjectHandle trailer = document.getTrailer();
        QPDFObjectHandle info = trailer.getKey("/Info");
        // A PDF may lack this dictionary; a new one is then made and linked from the trailer.
        if (!info.isDictionary()) {
            info = document.makeIndirectObject(QPDFObjectHandle::newDictionary());
            trailer.replaceKey("/Info", info);
        }
        for (const auto& [key, text] : entries) info.replaceKey("/" + key, QPDFObjectHandle::newUnicodeString(text));

        QPDFWriter writer(document);
        writer.setOutputMemory();
        writer.write();
        std::shared_ptr<Buffer> buffer = writer.getBufferSharedPointer();
        return std::string(reinterpret_cast<const char*>(buffer->getBuffer()), buffer->getSize());
    } catch (const std::exception&) {
        throw PdfInformationError();
    }
}

}  // namespace harbinode
