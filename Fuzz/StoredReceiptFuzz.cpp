// Arbitrary bytes as signed-receipts.json. The store splits the array without parsing it and reads each element in
// its own writer's form straight from the bytes, leaving every other form to the JSON parser. Whatever the split
// hands back must lie inside the text, and a record read straight must be exactly the one the parser reads, its
// bytes exactly those the writer would make of it.
#include "HarbinodeCore/Records/ReceiptStore.hpp"
#include "HarbinodeCore/Records/StoredReceiptReader.hpp"
#include "HarbinodePlatform/Values/JsonArrayElements.hpp"

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <optional>
#include <string>
#include <string_view>

using namespace harbinode;

namespace {

using Record = ExecutionRecord<SignedJobReceipt>;

std::optional<Record> parserRead(std::string_view text) {
    try {
        return Record::fromJson(parseJson(text), DateForm::iso8601);
    } catch (const JsonDecodeError&) {
    } catch (const nlohmann::json::exception&) {
    }
    return std::nullopt;
}

void checkElement(std::string_view element) {
    auto read = readStoredReceiptRecord(element);
    if (!read) return;
    const Record straight(std::move(read->idempotencyKey), std::move(read->receipt), read->savedAt);
    const std::optional<Record> parsed = parserRead(element);
    if (!parsed || !(*parsed == straight)) std::abort();
    if (JSONFile::encodeElement(straight.toJson(DateForm::iso8601), JSONFileOptions::storedFile()) != element)
        std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string text(reinterpret_cast<const char*>(data), size);
    checkElement(text);
    if (const auto elements = jsonArrayElements(text)) {
        for (const std::string_view element : *elements) {
            if (element.data() < text.data() || element.data() + element.size() > text.data() + text.size()) std::abort();
            checkElement(element);
        }
    }
    return 0;
}
