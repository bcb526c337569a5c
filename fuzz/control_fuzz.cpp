// I/O controls of the control device and the hub interface devices, from a LocalSystem
// process: arbitrary codes, buffer lengths and bytes, synchronous or left pending, among
// opens, cancels and closes, while the policy service stops and starts and a device comes
// and goes (so that get-requests have something to carry). When the process exits every
// request it made must have completed, and once the machine is back where it was the
// driver holds the pool it held before.
//
// Input: operations of one byte each (the kind in the low three bits), followed by what
// the kind needs: handle slots, a code (one of the driver's by index, or any 32-bit code),
// buffer lengths and the input bytes.
#include <array>
#include <cstring>
#include <memory>
#include <thread>

#include "harness.h"
#include "winsim/pnp.h"
#include "winsim/user.h"

namespace {

using namespace olmardc::fuzz;
namespace user = winsim::user;

constexpr const char* kPort = "xhci0/2";
constexpr size_t kSlots = 4;
constexpr size_t kMaxOperations = 48;
constexpr ULONG kMaxBuffer = 2048;

// The codes the driver answers, and neighbours of theirs in method and access.
constexpr ULONG kCodes[] = {
    IOCTL_OLMARDC_SERVICE_START,        IOCTL_OLMARDC_SERVICE_STOP,
    IOCTL_OLMARDC_GET_REQUEST,          IOCTL_OLMARDC_SET_ACTION,
    IOCTL_OLMARDC_SET_LOG_LEVEL,        IOCTL_OLMARDC_SET_POLICY_STAMP,
    IOCTL_OLMARDC_RESET_DEVICES,        IOCTL_OLMARUSB_GET_HUB_SYMLINK,
    IOCTL_OLMARUSB_QUERY_SYMLINK,       IOCTL_OLMARDC_RESET_DEVICES + 4,
    IOCTL_OLMARDC_SERVICE_START - 4,    IOCTL_OLMARDC_GET_REQUEST | 3,
    IOCTL_OLMARUSB_GET_HUB_SYMLINK | 1, IOCTL_OLMARDC_SET_ACTION | 0xC000,
};

// A request left pending, with the buffer it may still write.
struct Pending {
    std::vector<uint8_t> input, output;
    std::unique_ptr<user::Request> request;
};

class Session {
public:
    explicit Session(Machine& machine) : machine_(machine) {}

    void Run(Reader& in)
    {
        for (size_t n = 0; n < kMaxOperations && !in.Empty(); ++n) {
            uint8_t op = in.U8();
            size_t slot = (op >> 3) % kSlots;
            switch (op & 7) {
            case 0:
                Open(slot, u"\\\\.\\Global\\OlmarDc");
                break;
            case 1: {
                std::u16string name = u"\\\\.\\OlmarDcUsb";
                name += char16_t(u'0' + (op >> 5) % 4);
                Open(slot, name);
                break;
            }
            case 2:
                if (handles_[slot] != nullptr) {
                    thread_->CloseHandle(handles_[slot]);
                    handles_[slot] = nullptr;
                }
                break;
            case 3:
            case 4:
                Control(in, slot, (op & 7) == 4);
                break;
            case 5:
                if (handles_[slot] != nullptr) {
                    thread_->CancelIo(handles_[slot]);
                }
                break;
            case 6:
                // The service stops, or starts again; its calls run on a thread of its own
                // process, which this host thread cannot join while it is one of ours.
                std::thread([&] {
                    if ((op >> 3) & 1) {
                        machine_.Service().Stop();
                    } else {
                        machine_.Service().Start();
                    }
                }).join();
                break;
            case 7:
                if (plugged_) {
                    Machine::Unplug(kPort);
                } else {
                    Machine::Plug(kPort,
                                  winsim::usb::BuildModel(StickDef("4C530001", {16, 512, {}})));
                }
                plugged_ = !plugged_;
                break;
            }
        }
    }

    // The process exits; every request it made must have ended.
    void End()
    {
        thread_.reset();
        process_.reset();
        for (const Pending& p : pending_) {
            if (p.request->Pending()) {
                Fail("a request was still pending after its process exited");
            }
            Check(p);
        }
        pending_.clear();
        if (plugged_) {
            Machine::Unplug(kPort);
        }
    }

private:
    void Open(size_t slot, std::u16string_view path)
    {
        if (handles_[slot] != nullptr) {
            return;
        }
        HANDLE handle = nullptr;
        if (NT_SUCCESS(thread_->Open(path, GENERIC_READ | GENERIC_WRITE, &handle))) {
            handles_[slot] = handle;
        }
    }

    void Control(Reader& in, size_t slot, bool keep)
    {
        uint8_t pick = in.U8();
        ULONG code = pick < 0xF0 ? kCodes[pick % std::size(kCodes)] : in.U32();
        ULONG inputLength = in.U16() % kMaxBuffer;
        ULONG outputLength = in.U16() % kMaxBuffer;
        std::vector<uint8_t> input = in.Bytes(inputLength);
        input.resize(inputLength);
        // A bad handle is the I/O manager's to refuse: it goes through as it is.
        HANDLE handle = handles_[slot] != nullptr ? handles_[slot] : HANDLE(0x4444);
        if (pending_.size() >= 16) {
            return;
        }
        // Every request is sent overlapped: a get-request waits for a message however it is
        // sent, and a synchronous one would wait here for ever. One that completed at once
        // (the synchronous kind) is checked now; the others when the process exits.
        Pending p;
        p.input = std::move(input);
        p.output.assign(outputLength, 0xCC);
        p.request = std::make_unique<user::Request>(thread_->DeviceIoControlAsync(
            handle, code, inputLength ? p.input.data() : nullptr, inputLength,
            outputLength ? p.output.data() : nullptr, outputLength));
        if (!keep && !p.request->Pending()) {
            Check(p);
            return;
        }
        pending_.push_back(std::move(p));
    }

    static void Check(const Pending& p)
    {
        if (p.request->Information() > p.output.size()) {
            Fail("a request completed with %lu bytes for a %zu-byte buffer",
                 static_cast<unsigned long>(p.request->Information()), p.output.size());
        }
    }

    Machine& machine_;
    // Before the process and its thread, so that it goes after them: their exit cancels what
    // is still pending and waits for it, and only then may the buffers go.
    std::vector<Pending> pending_;
    std::unique_ptr<user::Process> process_ =
        std::make_unique<user::Process>(user::TokenKind::LocalSystem, "fuzzsvc.exe");
    std::unique_ptr<user::Thread> thread_ = std::make_unique<user::Thread>(*process_);
    std::array<HANDLE, kSlots> handles_{};
    bool plugged_ = false;
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    Machine& machine = Machine::Get();
    auto pool = machine.DriverPool();
    {
        Session session(machine);
        Reader in(data, size);
        session.Run(in);
        session.End();
    }
    // Back to a running service with nothing plugged in.
    machine.Service().Start();
    winsim::pnp::WaitForQuiet();
    machine.WaitIdle();
    machine.CheckPool(pool, "after the process exited");
    return 0;
}
