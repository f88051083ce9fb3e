/*
 * Turns what a phone shows into a JSON object and back, with a writer and a reader for each
 * struct; the outer pair calls the inner ones. Both directions have to use the same keys and the
 * same date form, because the reader looks up the very names the writer stored. Reading stops at
 * the first part that throws, so a caller gets a whole snapshot or none.
 */
#include "HarbinodeLink/PhoneSnapshot.hpp"

namespace harbinode {

Json PhoneSnapshot::Node::toJson() const {
    Json json = Json::object();
    json["name"] = name;
    json["detail"] = detail;
    return json;
}

PhoneSnapshot::Node PhoneSnapshot::Node::fromJson(const Json& json) {
    requireObject(json, "PhoneSnapshot.Node");
    return Node{requireString(json, "name"), requireString(json, "detail")};
}

Json PhoneSnapshot::Approval::toJson() const {
    Json json = Json::object();
    json["id"] = id;
    json["title"] = title;
    json["summary"] = summary;
    json["macName"] = macName;
    return json;
}

PhoneSnapshot::Approval PhoneSnapshot::Approval::fromJson(const Json& json) {
    requireObject(json, "PhoneSnapshot.Approval");
    // Filled by position: the values must stand in the order of the struct's fields, and as all
    // four are strings, a swapped pair would still compile.
    return Approval{requireString(json, "id"), requireString(json, "title"), requireString(json, "summary"),
                    requireString(json, "macName")};
}

Json PhoneSnapshot::Result::toJson() const {
    Json json = Json::object();
    json["title"] = title;
    json["succeeded"] = succeeded;
    json["message"] = message;
    json["finishedAt"] = encodeDate(finishedAt, DateForm::number);
    return json;
}

PhoneSnapshot::Result PhoneSnapshot::Result::fromJson(const Json& json) {
    requireObject(json, "PhoneSnapshot.Result");
    return Result{requireString(json, "title"), requireBool(json, "succeeded"), requireString(json, "message"),
                  requireDate(json, "finishedAt", DateForm::number)};
}

Json PhoneSnapshot::toJson() const {
    Json json = Json::object();
    json["coordinatorName"] = coordinatorName;
    Json nodes = Json::array();
    for (const Node& node : macs) nodes.push_back(node.toJson());
    // Written even when there are no nodes, as an empty array, because fromJson requires the key.
    json["macs"] = std::move(nodes);
    if (pending) json["pending"] = pending->toJson();
    // Tests presence, not content: a running text that is present but empty is still written.
    if (running) json["running"] = *running;
    if (lastResult) json["lastResult"] = lastResult->toJson();
    return json;
}

PhoneSnapshot PhoneSnapshot::fromJson(const Json& json) {
    requireObject(json, "PhoneSnapshot");
    PhoneSnapshot snapshot;
    snapshot.coordinatorName = requireString(json, "coordinatorName");
    for (const Json& node : requireArray(json, "macs")) snapshot.macs.push_back(Node::fromJson(node));
    if (const Json* pending = optionalValue(json, "pending")) snapshot.pending = Approval::fromJson(*pending);
    snapshot.running = optionalString(json, "running");
    if (const Json* result = optionalValue(json, "lastResult")) snapshot.lastResult = Result::fromJson(*result);
    return snapshot;
}

}  // namespace harbinode
