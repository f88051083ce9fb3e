/*
 * Asks a language model to sort a request into one of the plan actions and turns its JSON answer
 * into a RequestPlan. The instruction text and the schema are built anew for each request from the
 * caller's name lists, and nothing is kept between calls. The keyword plan is computed before the
 * model is touched, so it is ready to return from either early exit.
 */
#include "HarbinodeApp/Model/Planner.hpp"


namespace harbinode::Planner {

namespace {

std::string listOrNone(const std::vector<std::string>& names) {
    if (names.empty()) return "none";
    std::string joined;
    for (std::size_t i = 0; i < names.size(); ++i) {
        // The separator goes before each name but the first, so {"A", "B"} gives "A, B" and a
        // single name stands alone.
        if (i > 0) joined += ", ";
        joined += names[i];
    }
    return joined;
}

}  // namespace

std::string instructions(const std::vector<std::string>& nodeNames, const std::vector<std::string>& projectNames) {
    return "You turn one request into a plan for Harbinode, which can only do three things:\n"
           "build-test: build and run the tests of a Swift package on a Mac.\n"
           "observe-panes: look at the terminal panes on a Mac.\n"
           "status: say how a Mac is doing (heat, power, how busy, free disk). Read-only.\n"
           "Anything else is unknown. Never invent a project or a Mac.\n"
           "Known projects: " +
           listOrNone(projectNames) + ".\nPaired Macs: " + listOrNone(nodeNames) + ".";
}

Json generatedPlanSchema() {
    Json actions = Json::array();
    // The allowed values come from RequestPlan itself, so the schema follows when an action is
    // added there.
    for (RequestPlan::Action action : RequestPlan::allActions()) actions.push_back(std::string(RequestPlan::rawValue(action)));

    Json properties = Json::object();
    properties["action"] = {{"type", "string"}, {"description", "What the person wants done"}, {"enum", actions}};
    properties["project"] = {
        {"type", "string"},
        {"description", "The project name the person mentioned, exactly as one of the known projects, or empty"}};
    properties["mac"] = {
        {"type", "string"},
        {"description", "The Mac the person named, exactly as one of the paired Macs, or empty for whichever is best"}};

    Json schema = Json::object();
    schema["title"] = "GeneratedPlan";
    schema["type"] = "object";
    schema["properties"] = properties;
    // All three keys are required, so the model reports "no project" or "no Mac" as an empty
    // string, which planFromGenerated leaves unset in the plan.
    schema["required"] = Json::array({"action", "project", "mac"});
    schema["additionalProperties"] = false;
    return schema;
}

RequestPlan planFromGenerated(const Json& generated, const std::string& plannedBy) {
    const Json& object = requireObject(generated, "GeneratedPlan");
    const std::string action = requireString(object, "action");
    std::string project = requireString(object, "project");
    std::string mac = requireString(object, "mac");

    RequestPlan plan;
    plan.action = RequestPlan::actionFromRaw(action).value_or(RequestPlan::Action::unknown);
    if (!project.empty()) plan.project = std::move(project);
    if (!mac.empty()) plan.mac = std::move(mac);
    plan.plannedBy = plannedBy;
    return plan;
}

RequestPlan plan(const std::string& text, const std::vector<std::string>& nodeNames,
                 const std::vector<std::string>& projectNames, LanguageModel& model) {
    RequestPlan keywords = RequestPlan::fromKeywords(text, nodeNames, projectNames);
    try {
        // This check sits inside the try, so an exception from it also ends in the keyword plan.
        if (!model.isAvailable()) return keywords;
        LanguageModelRequest request;
        request.instructions = instructions(nodeNames, projectNames);
        request.prompt = text;
        request.schema = generatedPlanSchema();
        request.includeSchemaInPrompt = true;
        // The model may name a project or node the owner never wrote; only written names are kept.
        return planFromGenerated(model.respond(request), model.name()).grounded(text);
    } catch (...) {
        // Catches a failed model call and also the decode error for an answer that lacks a field,
        // so a half-read answer is never returned.
        return keywords;
    }
}

}  // namespace harbinode::Planner
