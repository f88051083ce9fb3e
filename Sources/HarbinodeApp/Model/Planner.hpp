#pragma once
// Reads one typed or dictated request into a plan. The keyword plan always comes first; when a language model is
// available it is asked instead, and only the names the request itself contains are kept from its answer. Any
// failure of the model gives the keyword plan, so planning never fails.
#include "HarbinodeCore/Inbox/RequestPlan.hpp"
#include "HarbinodePlatform/Desktop/LanguageModel.hpp"

#include <string>
#include <vector>

namespace harbinode::Planner {

// The session's instructions: what the system can do, then the known projects and paired nodes ("none" for an
// empty list).
std::string instructions(const std::vector<std::string>& nodeNames, const std::vector<std::string>& projectNames);

// The record the model fills: "action" (one of the four plan actions), "project", "mac", all text.
Json generatedPlanSchema();

// Reads "action", "project" and "mac" as text; throws JsonDecodeError when one is missing or not text.
// An action outside the four gives unknown; an empty name gives none.
RequestPlan planFromGenerated(const Json& generated, const std::string& plannedBy);

// Blocks while the model works; runs off the main thread. `nodeNames` are the paired nodes' display names in the
// model's order, `projectNames` the remembered folders' last components, newest first.
RequestPlan plan(const std::string& text, const std::vector<std::string>& nodeNames,
                 const std::vector<std::string>& projectNames, LanguageModel& model);

}  // namespace harbinode::Planner
