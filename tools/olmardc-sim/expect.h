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

// Reads the section once the rest of the scenario is read: what it names must exist there
// (ports its steps plug or its controllers, models plugged there, steps by index or by a kind
// the steps hold once, and that have a status).
void ReadExpectations(const Reader::Entry& expect, Reader& reader, Scenario& scenario);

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
