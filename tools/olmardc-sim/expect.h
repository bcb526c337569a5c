// A scenario's `expect` section: what the run must show (a devnode's decision, state or
// identity, a step's status, how many messages of a type the driver sent, no trace event of
// a level), read and checked with the rest of the scenario and held against the report once
// the run is over, so that a scenario can serve as a regression test.
#pragma once

#include <nlohmann/json.hpp>

#include <string>

#include "scenario.h"
#include "yaml_reader.h"

namespace olmardc::sim {

// Reads the section's own keys and values.
void ReadExpectations(const Reader::Entry& expect, Reader& reader, Scenario& scenario);
// What the expectations name must exist in the scenario: ports its steps plug (or its
// controllers), models plugged there, steps (by index, or by a kind the steps hold once) that
// have a status. Resolves a step named by its kind to its index.
void CheckExpectations(Scenario& scenario, Reader& reader);

// Each expectation against the report: {path, line, column, kind, subject, expected, actual,
// met}, in the scenario's order.
nlohmann::ordered_json ExpectationResults(const Scenario& scenario,
                                          const nlohmann::ordered_json& report);
bool AllMet(const nlohmann::ordered_json& results);
// The report's "Expectations" part; "" for a scenario without any.
std::string ExpectationsText(const nlohmann::ordered_json& results);
// One line for an expectation not met: "FILE:LINE: expect.path: subject: expected X, got Y".
std::string UnmetLine(const std::string& file, const nlohmann::ordered_json& result);

}  // namespace olmardc::sim
