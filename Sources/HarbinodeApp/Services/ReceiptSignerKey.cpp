/*
 * Publishes the public key as base64 text in a single atomic write and turns every standard
 * exception into false, so a launch can go on without the file.
 */
#include "HarbinodeApp/Services/ReceiptSignerKey.hpp"

#include "HarbinodePlatform/System/FileStore.hpp"

namespace harbinode::ReceiptSignerKey {

std::string filePath(const std::string& dataFolder) { return dataFolder + "/receipt-signer.pub"; }

bool publish(const std::string& dataFolder, const Bytes& publicKey) {
    // The size fixes the text length: 32 bytes are ten groups of three, giving 40 characters, and
    // two bytes left over, giving four more with one "=", 44 in all.
    if (publicKey.size() != 32) return false;
    try {
        AtomicWriteOptions options;
        options.createParentFolders = false;
        writeFileAtomically(filePath(dataFolder), base64Encode(publicKey), options);
        return true;
    } catch (const std::exception&) {
        return false;
    }
}

}  // namespace harbinode::ReceiptSignerKey
