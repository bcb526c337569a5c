#include "records.h"

#include <unistd.h>

#include <cerrno>
#include <cinttypes>
#include <cstdio>

#include "winsim/verifier.h"

namespace olmardc::sim {

std::string StatusText(NTSTATUS status)
{
    char text[16];
    std::snprintf(text, sizeof text, "0x%08X", static_cast<unsigned>(status));
    return text;
}

std::string HexText(const uint8_t* bytes, size_t count)
{
    static const char kDigits[] = "0123456789abcdef";
    std::string out;
    out.reserve(count * 2);
    for (size_t i = 0; i < count; ++i) {
        out += kDigits[bytes[i] >> 4];
        out += kDigits[bytes[i] & 0xF];
    }
    return out;
}

void RecordSink::Write(const nlohmann::ordered_json& record)
{
    std::string line =
        record.dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace);
    line += '\n';
    std::lock_guard guard(lock_);
    for (size_t done = 0; done < line.size();) {
        ssize_t n = ::write(fd_, line.data() + done, line.size() - done);
        if (n < 0 && errno == EINTR) {
            continue;
        }
        if (n <= 0) {
            return;  // the reporting process is gone; nobody is left to tell
        }
        done += size_t(n);
    }
}

namespace {

RecordSink* gVerifierSink = nullptr;

void RecordStop(const winsim::verifier::StopReport& stop)
{
    char code[16], parameters[96];
    std::snprintf(code, sizeof code, "0x%08X", unsigned(stop.code));
    std::snprintf(parameters, sizeof parameters,
                  "0x%" PRIxPTR ", 0x%" PRIxPTR ", 0x%" PRIxPTR ", 0x%" PRIxPTR, stop.parameters[0],
                  stop.parameters[1], stop.parameters[2], stop.parameters[3]);
    gVerifierSink->Write({{"record", "violation"},
                          {"kind", "bugcheck"},
                          {"code", code},
                          {"name", std::string(stop.name)},
                          {"rule", std::string(stop.rule)},
                          {"parameters", parameters},
                          {"call_site", stop.callSite}});
    bool machineEnd = stop.leakCheck == winsim::verifier::LeakCheck::MachineEnd;
    for (const winsim::verifier::LeakedBlock& block : stop.leaks) {
        gVerifierSink->Write({{"record", "leak"},
                              {"image", block.chargedTo},
                              {"bytes", block.bytes},
                              {"tag", block.tag},
                              {"charged_to", block.chargedTo},
                              {"allocated_at", block.allocatedAt},
                              {"found", machineEnd ? "machine end" : "unload"}});
    }
}

void RecordWarning(std::string_view text)
{
    gVerifierSink->Write({{"record", "violation"}, {"kind", "warning"}, {"rule", text}});
}

}  // namespace

void ReportVerifierTo(RecordSink& sink)
{
    gVerifierSink = &sink;
    winsim::verifier::SetStopObserver(RecordStop);
    winsim::verifier::SetWarningObserver(RecordWarning);
}

}  // namespace olmardc::sim
