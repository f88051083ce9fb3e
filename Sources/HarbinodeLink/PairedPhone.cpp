/*
 * Turns a phone's record into a JSON object and back. Both directions must keep the same four
 * keys, or records written earlier no longer load.
 */
#include "HarbinodeLink/PairedPhone.hpp"

namespace harbinode {

Json PairedPhone::toJson() const {
    Json json = Json::object();
    json["id"] = id;
    json["name"] = name;
    json["approvalKey"] = base64Encode(approvalKey);
    json["pairID"] = pairID;
    return json;
}

PairedPhone PairedPhone::fromJson(const Json& json) {
    requireObject(json, "PairedPhone");
    return PairedPhone{requireString(json, "id"), requireString(json, "name"), requireBase64(json, "approvalKey"),
                       requireString(json, "pairID")};
}

}  // namespace harbinode
