#include "records.h"

#include <unistd.h>

#include <cerrno>

namespace olmardc::sim {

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

}  // namespace olmardc::sim
