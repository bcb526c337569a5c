#include "olmardc-svc/log.h"

#include <chrono>
#include <cstdio>
#include <ctime>

namespace olmardc::svc {
namespace {

std::string UtcNow()
{
    auto now = std::chrono::system_clock::now();
    std::time_t seconds = std::chrono::system_clock::to_time_t(now);
    auto millis =
        std::chrono::duration_cast<std::chrono::milliseconds>(now.time_since_epoch()).count() %
        1000;
    std::tm utc{};
#if defined(_WIN32)
    gmtime_s(&utc, &seconds);
#else
    gmtime_r(&seconds, &utc);
#endif
    char text[64];
    std::snprintf(text, sizeof text, "%04d-%02d-%02dT%02d:%02d:%02d.%03dZ", utc.tm_year + 1900,
                  utc.tm_mon + 1, utc.tm_mday, utc.tm_hour, utc.tm_min, utc.tm_sec, int(millis));
    return text;
}

}  // namespace

std::string Printable(const std::string& line)
{
    std::string out;
    for (char c : line) {
        auto u = static_cast<unsigned char>(c);
        if (u < 0x20 || u == 0x7F) {
            char escaped[8];
            std::snprintf(escaped, sizeof escaped, "\\x%02X", unsigned(u));
            out += escaped;
        } else {
            out += c;
        }
    }
    return out;
}

Log::Log(std::function<void(const std::string&)> console) : console_(std::move(console)) {}

bool Log::Open(const std::filesystem::path& file, std::string* error)
{
    std::ofstream out(file, std::ios::app | std::ios::binary);
    if (!out) {
        *error = "cannot open the log file for appending";
        return false;
    }
    file_.emplace(std::move(out));
    return true;
}

void Log::Write(const std::string& line)
{
    std::string shown = Printable(line);
    service_protocol::Locked locked(lock_);
    if (file_) {
        *file_ << UtcNow() << ' ' << shown << "\r\n";
        file_->flush();
    }
    if (console_) {
        console_(shown);
    }
}

}  // namespace olmardc::svc
