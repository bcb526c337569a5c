// Trace sessions of the simulated machine: a session enables providers by GUID at a level
// and keyword filter, and records every event they write that passes, decoded as a trace
// consumer sees it (TraceLogging's self-describing metadata gives names and fields).
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <ostream>
#include <string>
#include <string_view>
#include <vector>

#include "winsim/api.h"
#include "ntdef.h"
#include "nt/etw.h"

namespace winsim::etw {

// TraceLogging field input types (the low five bits of a field's InType byte).
enum InType : UCHAR {
    kInNull = 0,
    kInUnicodeString = 1,  // NUL-terminated UTF-16
    kInAnsiString = 2,     // NUL-terminated 8-bit
    kInInt8 = 3,
    kInUInt8 = 4,
    kInInt16 = 5,
    kInUInt16 = 6,
    kInInt32 = 7,
    kInUInt32 = 8,
    kInInt64 = 9,
    kInUInt64 = 10,
    kInFloat = 11,
    kInDouble = 12,
    kInBool32 = 13,
    kInBinary = 14,  // UINT16 byte count, then the bytes
    kInGuid = 15,
    kInPointerUnsupported = 16,
    kInFileTime = 17,
    kInSystemTime = 18,
    kInSid = 19,
    kInHexInt32 = 20,
    kInHexInt64 = 21,
    kInCountedString = 22,      // UINT16 byte count, then UTF-16
    kInCountedAnsiString = 23,  // UINT16 byte count, then 8-bit characters
    kInStruct = 24,
};

inline constexpr UCHAR kTraceLoggingChannel = 11;

struct Field {
    std::string name;
    UCHAR inType = 0;          // without the chain and count flags
    UCHAR outType = 0;         // 0 when the metadata gives none
    std::string text;          // strings (as UTF-8) and GUIDs ({xxxxxxxx-...})
    uint64_t number = 0;       // integers (signed ones sign-extended), BOOL32, floats as bits
    std::vector<uint8_t> raw;  // the field's payload bytes
};

struct Event {
    GUID provider{};
    std::string providerName;  // from the provider traits; "" when none were given
    std::string name;          // TraceLogging event name; "" for manifest events
    USHORT id = 0;
    UCHAR version = 0;
    UCHAR channel = 0;
    UCHAR level = 0;
    UCHAR opcode = 0;
    USHORT task = 0;
    ULONGLONG keyword = 0;
    bool selfDescribing = false;  // written with TraceLogging metadata
    std::vector<Field> fields;
    std::string error;  // why decoding stopped (malformed metadata or payload); "" if clean

    const Field* FindField(std::string_view fieldName) const
    {
        for (const Field& field : fields) {
            if (field.name == fieldName) {
                return &field;
            }
        }
        return nullptr;
    }
};

// One line: provider/name, level, keyword, fields, error. For failure messages.
WINSIM_API std::string ToString(const Event& event);
inline void PrintTo(const Event& event, std::ostream* os)
{
    *os << ToString(event);
}
WINSIM_API std::string GuidText(const GUID& guid);

// A trace session. Enabling calls the enable callback of every registration of the
// provider (and of later ones, when they register); disabling, and the destructor, tell
// them it is gone. Filtering as ETW: an event passes when its level is 0 or at most the
// session's level (a session level of 0 takes every level), and its keyword is 0, or the
// session's any-mask is 0, or it shares a bit with the any-mask and holds the all-mask.
class WINSIM_API Session {
public:
    Session();
    ~Session();
    Session(const Session&) = delete;
    Session& operator=(const Session&) = delete;

    // Enables, or updates the filter of, the provider in this session.
    void Enable(const GUID& provider, UCHAR level, ULONGLONG matchAnyKeyword = 0,
                ULONGLONG matchAllKeyword = 0);
    void Disable(const GUID& provider);
    // Asks the registrations of an enabled provider to log their state (control code 2).
    void CaptureState(const GUID& provider);

    // The events recorded and still kept, oldest first. A session keeps at most Capacity
    // events: past that, each new one pushes out the oldest (the observer still sees every
    // one), and Dropped counts those pushed out since the last Clear.
    std::vector<Event> Events() const;
    void Clear();
    static constexpr size_t kDefaultCapacity = 65536;
    // 0 keeps nothing: for a session read only through its observer.
    void SetCapacity(size_t events);
    size_t Capacity() const;
    uint64_t Dropped() const;
    // Events kept by every session now: what the host holds for tracing.
    static size_t KeptEverywhere();
    // Called for every event the session records, on the writing thread, after the write
    // has been recorded and outside the kernel's ETW lock.
    void OnEvent(std::function<void(const Event&)> observer);

    struct State;

private:
    std::shared_ptr<State> state_;
};

}  // namespace winsim::etw
