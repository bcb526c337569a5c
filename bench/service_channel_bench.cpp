// The service channel's round trip: action queries made by a driver thread and answered by
// a service thread through the service-protocol library (one service thread keeping 1 or 4
// get-requests pended), and by a service loop written against the Win32 API
// (win32_service_loop.cpp: overlapped DeviceIoControl, an event per get-request), beside a
// bare two-thread ping-pong over the same kernel events, the floor a query's two hand-overs
// can reach on this machine.
#include <benchmark/benchmark.h>

#include <cstring>
#include <thread>

#include "olmardc.h"
#include "service/service_channel.h"
#include "service_protocol/service_protocol.h"
#include "win32_service_loop.h"
#include "winsim/loader.h"
#include "winsim/machine.h"
#include "winsim/user.h"
#include "winsim/win32_host.h"

namespace {

namespace sp = olmardc::service_protocol;

void PingPong(benchmark::State& state)
{
    KEVENT ping, pong;
    KeInitializeEvent(&ping, SynchronizationEvent, FALSE);
    KeInitializeEvent(&pong, SynchronizationEvent, FALSE);
    std::atomic<bool> done{false};
    std::thread partner([&] {
        for (;;) {
            KeWaitForSingleObject(&ping, Executive, KernelMode, FALSE, nullptr);
            if (done) {
                return;
            }
            KeSetEvent(&pong, IO_NO_INCREMENT, FALSE);
        }
    });
    for (auto _ : state) {
        KeSetEvent(&ping, IO_NO_INCREMENT, FALSE);
        KeWaitForSingleObject(&pong, Executive, KernelMode, FALSE, nullptr);
    }
    done = true;
    KeSetEvent(&ping, IO_NO_INCREMENT, FALSE);
    partner.join();
    state.counters["round_trips/s"] =
        benchmark::Counter(double(state.iterations()), benchmark::Counter::kIsRate);
}
BENCHMARK(PingPong)->UseRealTime();

using QueryRoutine = decltype(&OlmarDcQueryUsbAction);

// A machine with one controller (its root hub filtered, so the control device exists); the
// driver's query routine.
QueryRoutine StartMachine(winsim::pnp::RootDeviceHandle* controller)
{
    winsim::machine::Reset();
    winsim::machine::InstallUsbDrivers();
    winsim::machine::InstallUsbClassFilter("olmar_dev_ctrl", OLMARDC_IMAGE);
    *controller = winsim::machine::AddController({"xhci0", 3, 4, {}, 0x8086, 0xA12F, 0x31});
    PDRIVER_OBJECT driver = winsim::pnp::LoadedDriver("olmar_dev_ctrl");
    return reinterpret_cast<QueryRoutine>(
        winsim::ldr::DriverSymbol(driver, "OlmarDcQueryUsbAction"));
}

void StopMachine(winsim::pnp::RootDeviceHandle controller)
{
    winsim::pnp::RemoveRootDevice(controller);
    winsim::pnp::WaitForQuiet();
    winsim::machine::Reset();
}

// Queries made from a driver thread until the benchmark is done: failures counted.
size_t RunQueries(benchmark::State& state, QueryRoutine query)
{
    UsbDeviceInfo info{};
    info.Size = sizeof info;
    ChildEntry entry{};
    entry.DeviceInfo = &info;
    size_t failed = 0;
    for (auto _ : state) {
        failed += !NT_SUCCESS(query(&entry, TRUE));
    }
    state.counters["queries/s"] =
        benchmark::Counter(double(state.iterations()), benchmark::Counter::kIsRate);
    return failed;
}

// A connected service whose pump allows every device.
void Queries(benchmark::State& state)
{
    winsim::pnp::RootDeviceHandle controller{};
    QueryRoutine query = StartMachine(&controller);

    auto process = std::make_unique<winsim::user::Process>(winsim::user::TokenKind::LocalSystem,
                                                           "olmarsvc.exe");
    // The service's calls are Win32 calls, each on a host thread bound to its process.
    std::unique_ptr<sp::Channel> channel;
    winsim::win32::RunOnThread(*process, [&] {
        if (sp::Channel::Open(&channel) != 0 || channel->ServiceStart() != 0 ||
            channel->SetLogLevel(3) != 0) {
            channel.reset();
        }
        return 0u;
    });
    if (!channel || query == nullptr) {
        state.SkipWithError("no control device to talk to");
        winsim::win32::RunOnThread(*process, [&] {
            channel.reset();
            return 0u;
        });
        process.reset();
        winsim::machine::Reset();
        return;
    }
    {
        sp::PumpOptions options;
        options.pendedPerThread = unsigned(state.range(0));
        std::unique_ptr<sp::Pump> pump;
        winsim::win32::RunOnThread(*process, [&] {
            pump = std::make_unique<sp::Pump>(*channel, options, [](const sp::Message& m) {
                return std::optional<ServiceReply>(sp::ActionReply(m.eventId, USB_ACTION_ALLOW, 1));
            });
            return 0u;
        });
        if (RunQueries(state, query) != 0) {
            state.SkipWithError("queries failed");
        }
        winsim::win32::RunOnThread(*process, [&] {
            pump.reset();
            return 0u;
        });
    }
    winsim::win32::RunOnThread(*process, [&] {
        channel->ServiceStop();
        channel.reset();
        return 0u;
    });
    winsim::win32::JoinThreads(*process);
    process.reset();
    StopMachine(controller);
}
BENCHMARK(Queries)->Arg(1)->Arg(4)->UseRealTime();

// The same, answered by the Win32 service loop in a LocalSystem process.
void Win32Queries(benchmark::State& state)
{
    winsim::pnp::RootDeviceHandle controller{};
    QueryRoutine query = StartMachine(&controller);
    auto process = std::make_unique<winsim::user::Process>(winsim::user::TokenKind::LocalSystem,
                                                           "olmarsvc.exe");
    olmardc::bench::Win32ServiceLoop loop;
    auto onService = [&](auto call) {
        return winsim::win32::RunOnThread(*process, [&] { return uint32_t(call()); });
    };
    uint32_t error = onService([&] { return loop.Open(); });
    if (error == 0) {
        error = onService([&] { return loop.Start(unsigned(state.range(0))); });
    }
    if (error != 0 || query == nullptr) {
        state.SkipWithError("the Win32 service did not start");
    } else {
        size_t failed = RunQueries(state, query);
        // Counted once the service's reply returned, which may be after the query's.
        onService([&] { return loop.Stop(); });
        if (failed != 0 || loop.Answered() < uint64_t(state.iterations())) {
            state.SkipWithError("queries failed");
        }
    }
    onService([&] { return loop.Close(); });
    winsim::win32::JoinThreads(*process);
    process.reset();
    StopMachine(controller);
}
BENCHMARK(Win32Queries)->Arg(1)->Arg(4)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
