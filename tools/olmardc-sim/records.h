// The run's records, as the simulated machine sends them to the process that reports: one
// JSON object a line on a pipe, so that everything recorded before a bug check ends the
// machine's process reaches the report.
#pragma once

#include <nlohmann/json.hpp>

#include <mutex>
#include <string>

#include "ntdef.h"

namespace olmardc::sim {

// How records show values: an NTSTATUS as "0x%08X"; bytes as lower-case hex without spaces.
std::string StatusText(NTSTATUS status);
std::string HexText(const uint8_t* bytes, size_t count);

class RecordSink {
public:
    explicit RecordSink(int fd) : fd_(fd) {}
    // Writes one record; from any thread.
    void Write(const nlohmann::ordered_json& record);

private:
    std::mutex lock_;
    int fd_;
};

// From now on this process's bug checks and verifier warnings go to Sink as records too
// ("violation", and a "leak" for each block a leak check found), before the machine stops.
void ReportVerifierTo(RecordSink& sink);

}  // namespace olmardc::sim
