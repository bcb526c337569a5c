// The service channel's round trip: action queries made by a driver thread and answered by
// a service thread through the service-protocol library (one service thread keeping 1 or 4
// get-requests pended), beside a bare two-thread ping-pong over the same kernel events,
// the floor a query's two hand-overs can reach on this machine.
#include <benchmark/benchmark.h>

#include <cstring>
#include <thread>

#include "olmardc.h"
#include "service/service_channel.h"
#include "service_protocol/service_protocol.h"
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

// A machine with one controller (its root hub filtered, so the control device exists) and
// a connected service whose pump allows every device.
void Queries(benchmark::State& state)
{
    winsim::machine::Reset();
    winsim::machine::InstallUsbDrivers();
    winsim::machine::InstallUsbClassFilter("olmar_dev_ctrl", OLMARDC_IMAGE);
    auto controller = winsim::machine::AddController({"xhci0", 3, 4, {}, 0x8086, 0xA12F, 0x31});
    PDRIVER_OBJECT driver = winsim::pnp::LoadedDriver("olmar_dev_ctrl");
    auto query = reinterpret_cast<decltype(&OlmarDcQueryUsbAction)>(
        winsim::ldr::DriverSymbol(driver, "OlmarDcQueryUsbAction"));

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
        UsbDeviceInfo info{};
        info.Size = sizeof info;
        ChildEntry entry{};
        entry.DeviceInfo = &info;
        size_t failed = 0;
        for (auto _ : state) {
            failed += !NT_SUCCESS(query(&entry, TRUE));
        }
        if (failed != 0) {
            state.SkipWithError("queries failed");
        }
        state.counters["queries/s"] =
            benchmark::Counter(double(state.iterations()), benchmark::Counter::kIsRate);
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
    winsim::pnp::RemoveRootDevice(controller);
    winsim::pnp::WaitForQuiet();
    winsim::machine::Reset();
}
BENCHMARK(Queries)->Arg(1)->Arg(4)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
