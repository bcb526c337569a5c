// ETW: provider registrations and trace sessions. A registration is a host record found by
// its handle; its registration block comes from pool (tag 'EtwR') charged to the image that
// registered, so an image that unloads still registered is reported like any leak (on
// Windows, ETW would later call its enable callback in freed code). One recursive lock
// serialises registrations, enable notifications and writes; it is held across enable
// callbacks, so a callback may itself write events or check whether it is enabled. The lock
// is hidden from ThreadSanitizer (tsan.h): writing an event orders nothing on Windows; the
// driver's own memory (callbacks, event payloads) stays visible.
#include <algorithm>
#include <cstring>
#include <deque>
#include <functional>
#include <map>
#include <mutex>
#include <optional>

#include "common.h"
#include "etw/decode.h"
#include "tsan.h"
#include "winsim/pool.h"

namespace winsim::etw {

namespace {

struct Filter {
    UCHAR level;
    ULONGLONG any;
    ULONGLONG all;
};

bool Passes(const Filter& f, UCHAR level, ULONGLONG keyword)
{
    bool levelPasses = level == 0 || f.level == 0 || level <= f.level;
    bool keywordPasses =
        keyword == 0 || f.any == 0 || ((keyword & f.any) != 0 && (keyword & f.all) == f.all);
    return levelPasses && keywordPasses;
}

struct GuidLess {
    bool operator()(const GUID& a, const GUID& b) const
    {
        return std::memcmp(&a, &b, sizeof(GUID)) < 0;
    }
};

}  // namespace

struct Session::State {
    std::map<GUID, Filter, GuidLess> enabled;
    std::deque<Event> events;  // the newest Capacity
    size_t capacity = Session::kDefaultCapacity;
    uint64_t dropped = 0;
    std::function<void(const Event&)> onEvent;

    void Keep(const Event& event)
    {
        if (capacity == 0) {
            ++dropped;
            return;
        }
        while (events.size() >= capacity) {
            events.pop_front();
            ++dropped;
        }
        events.push_back(event);
    }
};

namespace {

constexpr ULONG kRegistrationTag = pool::Tag("EtwR");
constexpr GUID kNullGuid{};

// The registration block, in pool charged to the registering image.
struct RegistrationBlock {
    GUID provider;
    PETWENABLECALLBACK callback;
    PVOID context;
};

struct Registration {
    RegistrationBlock* block;
    std::vector<uint8_t> traits;  // set with EventProviderSetTraits
};

struct Etw {
    std::recursive_mutex lock;
    std::map<REGHANDLE, Registration> registrations;
    REGHANDLE nextHandle = 0x10001;
    std::vector<Session::State*> sessions;
};

Etw& E()
{
    static Etw* etw = new Etw;  // lives to process exit, like the kernel's own ETW state
    return *etw;
}

// What the enable callback is told: the combination over every session enabling Provider
// (the highest level, 0 counting as all; every any-mask, 0 counting as all keywords; the
// all-masks that apply to every session's events), or nothing when no session enables it.
std::optional<Filter> Combined(const GUID& provider)
{
    std::optional<Filter> combined;
    unsigned level = 0;
    for (Session::State* session : E().sessions) {
        auto it = session->enabled.find(provider);
        if (it == session->enabled.end()) {
            continue;
        }
        const Filter& f = it->second;
        if (!combined) {
            combined = Filter{0, 0, ~0ULL};
        }
        level = std::max(level, f.level == 0 ? 256u : f.level);
        combined->any |= f.any == 0 ? ~0ULL : f.any;
        combined->all &= f.any == 0 ? 0 : f.all;
    }
    if (combined) {
        combined->level = level == 256 ? 0 : UCHAR(level);
    }
    return combined;
}

void Call(const RegistrationBlock& block, ULONG code, const Filter& f)
{
    if (block.callback != nullptr) {
        tsan::Visible driverCode;
        block.callback(&kNullGuid, code, f.level, f.any, f.all, nullptr, block.context);
    }
}

// Tells every registration of Provider about a change in the sessions enabling it.
void Notify(const GUID& provider, std::optional<ULONG> code = std::nullopt)
{
    std::optional<Filter> combined = Combined(provider);
    ULONG control = code.value_or(combined ? EVENT_CONTROL_CODE_ENABLE_PROVIDER
                                           : EVENT_CONTROL_CODE_DISABLE_PROVIDER);
    std::vector<REGHANDLE> handles;
    for (const auto& [handle, registration] : E().registrations) {
        if (IsEqualGUID(&registration.block->provider, &provider)) {
            handles.push_back(handle);
        }
    }
    for (REGHANDLE handle : handles) {
        auto it = E().registrations.find(handle);  // a callback may have unregistered one
        if (it != E().registrations.end()) {
            Call(*it->second.block, control, combined.value_or(Filter{0, 0, 0}));
        }
    }
}

bool AnySessionTakes(const GUID& provider, UCHAR level, ULONGLONG keyword)
{
    for (Session::State* session : E().sessions) {
        auto it = session->enabled.find(provider);
        if (it != session->enabled.end() && Passes(it->second, level, keyword)) {
            return true;
        }
    }
    return false;
}

void RequirePassive(const char* routine, const void* caller)
{
    KIRQL irql = KeGetCurrentIrql();
    if (irql != PASSIVE_LEVEL) {
        verifier::BugCheck(verifier::kIrqlNotLessOrEqual, irql, PASSIVE_LEVEL, 0, 0,
                           std::string(routine) + " called above PASSIVE_LEVEL", caller);
    }
}

}  // namespace

Session::Session() : state_(std::make_shared<State>())
{
    tsan::HiddenLock lock(E().lock);
    E().sessions.push_back(state_.get());
}

Session::~Session()
{
    tsan::HiddenLock lock(E().lock);
    while (!state_->enabled.empty()) {
        GUID provider = state_->enabled.begin()->first;  // a copy: Disable erases the key
        Disable(provider);
    }
    std::erase(E().sessions, state_.get());
}

void Session::Enable(const GUID& provider, UCHAR level, ULONGLONG matchAnyKeyword,
                     ULONGLONG matchAllKeyword)
{
    tsan::HiddenLock lock(E().lock);
    state_->enabled[provider] = Filter{level, matchAnyKeyword, matchAllKeyword};
    Notify(provider);
}

void Session::Disable(const GUID& provider)
{
    tsan::HiddenLock lock(E().lock);
    if (state_->enabled.erase(provider) != 0) {
        Notify(provider);  // the others' combination, or a disable when none is left
    }
}

void Session::CaptureState(const GUID& provider)
{
    tsan::HiddenLock lock(E().lock);
    if (state_->enabled.contains(provider)) {
        Notify(provider, EVENT_CONTROL_CODE_CAPTURE_STATE);
    }
}

void Session::OnEvent(std::function<void(const Event&)> observer)
{
    tsan::HiddenLock lock(E().lock);
    state_->onEvent = std::move(observer);
}

std::vector<Event> Session::Events() const
{
    tsan::HiddenLock lock(E().lock);
    return {state_->events.begin(), state_->events.end()};
}

void Session::Clear()
{
    tsan::HiddenLock lock(E().lock);
    state_->events.clear();
    state_->dropped = 0;
}

void Session::SetCapacity(size_t events)
{
    tsan::HiddenLock lock(E().lock);
    State& s = *state_;
    s.capacity = events;
    while (s.events.size() > events) {
        s.events.pop_front();
        ++s.dropped;
    }
}

size_t Session::Capacity() const
{
    tsan::HiddenLock lock(E().lock);
    return state_->capacity;
}

uint64_t Session::Dropped() const
{
    tsan::HiddenLock lock(E().lock);
    return state_->dropped;
}

size_t Session::KeptEverywhere()
{
    tsan::HiddenLock lock(E().lock);
    size_t kept = 0;
    for (const State* session : E().sessions) {
        kept += session->events.size();
    }
    return kept;
}

}  // namespace winsim::etw

using namespace winsim::etw;

NTKERNELAPI NTSTATUS EtwRegister(LPCGUID ProviderId, PETWENABLECALLBACK EnableCallback,
                                 PVOID CallbackContext, PREGHANDLE RegHandle)
{
    const void* caller = WINSIM_CALLER();
    RequirePassive("EtwRegister", caller);
    if (RegHandle == nullptr || ProviderId == nullptr) {
        return STATUS_INVALID_PARAMETER;
    }
    *RegHandle = 0;
    if (auto status = winsim::faults::ShouldFail("EtwRegister", WINSIM_CALLER())) {
        return *status;
    }
    auto* block = static_cast<RegistrationBlock*>(winsim::pool::Allocate(
        NonPagedPoolNx, sizeof(RegistrationBlock), kRegistrationTag, caller));
    if (block == nullptr) {
        return STATUS_NO_MEMORY;
    }
    *block = RegistrationBlock{*ProviderId, EnableCallback, CallbackContext};
    winsim::tsan::HiddenLock lock(E().lock);
    REGHANDLE handle = E().nextHandle++;
    E().registrations[handle] = Registration{block, {}};
    *RegHandle = handle;
    if (auto combined = Combined(*ProviderId)) {
        Call(*block, EVENT_CONTROL_CODE_ENABLE_PROVIDER, *combined);
    }
    return STATUS_SUCCESS;
}

NTKERNELAPI NTSTATUS EtwUnregister(REGHANDLE RegHandle)
{
    const void* caller = WINSIM_CALLER();
    RequirePassive("EtwUnregister", caller);
    RegistrationBlock* block;
    {
        winsim::tsan::HiddenLock lock(E().lock);
        auto it = E().registrations.find(RegHandle);
        if (it == E().registrations.end()) {
            return STATUS_INVALID_HANDLE;
        }
        block = it->second.block;
        E().registrations.erase(it);
    }
    winsim::pool::Free(block, kRegistrationTag, caller);
    return STATUS_SUCCESS;
}

NTKERNELAPI BOOLEAN EtwProviderEnabled(REGHANDLE RegHandle, UCHAR Level, ULONGLONG Keyword)
{
    winsim::tsan::HiddenLock lock(E().lock);
    auto it = E().registrations.find(RegHandle);
    return it != E().registrations.end() &&
           AnySessionTakes(it->second.block->provider, Level, Keyword);
}

NTKERNELAPI BOOLEAN EtwEventEnabled(REGHANDLE RegHandle, PCEVENT_DESCRIPTOR EventDescriptor)
{
    return EventDescriptor != nullptr &&
           EtwProviderEnabled(RegHandle, EventDescriptor->Level, EventDescriptor->Keyword);
}

NTKERNELAPI NTSTATUS EtwWriteTransfer(REGHANDLE RegHandle, PCEVENT_DESCRIPTOR EventDescriptor,
                                      LPCGUID ActivityId, LPCGUID RelatedActivityId,
                                      ULONG UserDataCount, PEVENT_DATA_DESCRIPTOR UserData)
{
    UNREFERENCED_PARAMETER(ActivityId);
    UNREFERENCED_PARAMETER(RelatedActivityId);
    if (EventDescriptor == nullptr || (UserDataCount != 0 && UserData == nullptr)) {
        return STATUS_INVALID_PARAMETER;
    }
    std::vector<std::function<void(const Event&)>> observers;
    std::optional<Event> event;  // decoded once, for the first session that takes it
    {
        winsim::tsan::HiddenLock lock(E().lock);
        auto it = E().registrations.find(RegHandle);
        if (it == E().registrations.end()) {
            return STATUS_INVALID_HANDLE;
        }
        const GUID& provider = it->second.block->provider;
        for (Session::State* session : E().sessions) {
            auto enabled = session->enabled.find(provider);
            if (enabled == session->enabled.end() ||
                !Passes(enabled->second, EventDescriptor->Level, EventDescriptor->Keyword)) {
                continue;
            }
            if (!event) {
                winsim::tsan::Visible payload;
                event = DecodeEvent(provider, it->second.traits, *EventDescriptor, UserDataCount,
                                    UserData);
            }
            session->Keep(*event);
            if (session->onEvent) {
                observers.push_back(session->onEvent);
            }
        }
    }
    // Outside the lock: an observer may write events itself, as another processor would.
    for (const auto& observer : observers) {
        observer(*event);
    }
    return STATUS_SUCCESS;
}

NTKERNELAPI NTSTATUS EtwSetInformation(REGHANDLE RegHandle, EVENT_INFO_CLASS InformationClass,
                                       PVOID EventInformation, ULONG InformationLength)
{
    winsim::tsan::HiddenLock lock(E().lock);
    auto it = E().registrations.find(RegHandle);
    if (it == E().registrations.end()) {
        return STATUS_INVALID_HANDLE;
    }
    switch (InformationClass) {
    case EventProviderSetTraits: {
        if (EventInformation == nullptr) {
            return STATUS_INVALID_PARAMETER;
        }
        const auto* blob = static_cast<const uint8_t*>(EventInformation);
        std::string name;
        std::string error;
        if (!ParseProviderTraits(blob, InformationLength, name, error)) {
            return STATUS_INVALID_PARAMETER;
        }
        it->second.traits.assign(blob, blob + InformationLength);
        return STATUS_SUCCESS;
    }
    case EventProviderUseDescriptorType:
        return STATUS_SUCCESS;  // descriptor types are always honoured here
    default:
        return STATUS_NOT_SUPPORTED;
    }
}
