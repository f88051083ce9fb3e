#pragma once
// <data folder>/receipt-signer.pub: the owner's receipt-signing public key for outside agents, who check the
// receipts they are handed against it. Exactly 44 characters of standard base64, no line break. The app
// rewrites it at every launch with the key it signs receipts with.
#include "HarbinodePlatform/Values/Encoding.hpp"

#include <string>

namespace harbinode::ReceiptSignerKey {

// <dataFolder>/receipt-signer.pub
std::string filePath(const std::string& dataFolder);

// Writes the raw 32-byte Ed25519 public key atomically. The folder is not created. Returns false, writing
// nothing, for a key of another size or when the write fails; never throws.
bool publish(const std::string& dataFolder, const Bytes& publicKey);

}  // namespace harbinode::ReceiptSignerKey
