// A test machine for the USB drivers: plays the PnP manager's part for them (IDs,
// capabilities, text, driver choice by hardware then compatible IDs, AddDevice, start,
// bus relations, surprise removal and removal), on the test's thread.
#pragma once

#include <gtest/gtest.h>
#include <ntddk.h>

#include <algorithm>
#include <cwctype>
#include <deque>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "winsim/io.h"
#include "winsim/usb.h"

namespace winsim::testing {

// Runs the life of simulated USB devices on the calling thread by sending PnP IRPs to their
// stacks. Each controller or reported PDO gets a node; Enumerate asks a stack for its bus
// relations, removes the children no longer reported, then identifies, installs and enumerates the
// new ones. The drivers call back through services the constructor registers. An invalidation is
// only queued there, so a change they announce reaches the tree when Settle is called. The lock
// covers the invalidation queue and the interface table, not the nodes.
inline std::string Narrow(const std::u16string& s)
{
    std::string out;
    // Works per UTF-16 unit: a unit from 0x80 up becomes one '?', so a character stored as a
    // surrogate pair gives two.
    for (char16_t c : s) {
        out += c < 0x80 ? char(c) : '?';
    }
    return out;
}

// The captures of real devices, kept with the tests.
inline std::filesystem::path CaptureDir()
{
    return std::filesystem::path(WINSIM_TEST_DATA_DIR) / "usb-descriptors";
}

// The services and the bus are set through free functions and so shared by the process: one
// machine must be gone before the next is made, or the older one's destructor clears the newer
// one's services.
class UsbMachine {
public:
    // Nodes are marked removed but stay in nodes_ until the machine goes, so Node pointers and
    // references remain valid after the device has left.
    struct Node {
        PDEVICE_OBJECT pdo = nullptr;  // referenced while the node is known
        Node* parent = nullptr;
        std::vector<Node*> children;
        std::u16string deviceId, instanceId, description, location;
        std::vector<std::u16string> hardwareIds, compatibleIds;
        DEVICE_CAPABILITIES caps{};
        std::string service;  // the function driver, "" when none matched
        // Empty until Install finds a driver; the driverKeyName service reports an empty key as
        // not found.
        std::u16string driverKey;
        // An error from AddDevice or from the start request stays here and keeps Enumerate away
        // from the node. STATUS_PENDING means Install has not run yet; NT_SUCCESS counts it as
        // success.
        NTSTATUS startStatus = STATUS_PENDING;
        // NodeOf and Live skip removed nodes, so a new device whose PDO reuses an old address gets
        // its own node.
        bool removed = false;
        // The machine created this PDO itself, so the destructor deletes it and Remove drops no
        // reference.
        bool controller = false;
    };

    UsbMachine() : root_("usbtest_root")
    {
        // An IRP that travels down to a controller's PDO ends in RootDispatch, whatever its major
        // function.
        for (PDRIVER_DISPATCH& routine : root_.Object()->MajorFunction) {
            routine = RootDispatch;
        }
        usb::PnpServices services;
        services.driverKeyName = [this](PDEVICE_OBJECT pdo, std::u16string& key) {
            Node* node = NodeOf(pdo);
            if (node == nullptr || node->driverKey.empty()) {
                return STATUS_OBJECT_NAME_NOT_FOUND;
            }
            key = node->driverKey;
            return STATUS_SUCCESS;
        };
        services.registerInterface = [this](PDEVICE_OBJECT pdo, const GUID&, std::u16string& link) {
            Node* node = NodeOf(pdo);
            // The instance ID stands between two '#' signs, which is the form InterfaceEnabled
            // searches for.
            link = u"\\??\\USB#" + (node ? node->instanceId : u"?") +
                   u"#{f18a0e88-c30c-11d0-8815-00a0c906bed8}";
            std::lock_guard lock(lock_);
            // A link starts disabled; registering the same link again disables it again.
            interfaces_[link] = false;
            return STATUS_SUCCESS;
        };
        services.setInterfaceState = [this](const std::u16string& link, bool enable) {
            std::lock_guard lock(lock_);
            interfaces_[link] = enable;
            return STATUS_SUCCESS;
        };
        // Only queues the PDO. Enumerating here would re-enter the tree while a driver is still
        // inside its own call. The relation type is ignored, as Enumerate asks for bus relations
        // alone.
        services.invalidateRelations = [this](PDEVICE_OBJECT pdo, DEVICE_RELATION_TYPE) {
            std::lock_guard lock(lock_);
            invalidated_.push_back(pdo);
        };
        usb::SetPnpServices(services);
    }

    ~UsbMachine()
    {
        // Controllers go in reverse order of adding, by an orderly removal without the surprise
        // request.
        for (auto it = controllers_.rbegin(); it != controllers_.rend(); ++it) {
            Remove(**it, false);
            IoDeleteDevice((*it)->pdo);
        }
        // Cleared after the removals, because drivers may still call the services while they are
        // being removed, and before the members die, because the lambdas hold this.
        usb::SetPnpServices({});
        usb::ResetBus();
    }

    // The registered lambdas hold this, so a copy would leave the services pointing at the first
    // machine.
    UsbMachine(const UsbMachine&) = delete;
    UsbMachine& operator=(const UsbMachine&) = delete;

    // Registers a controller, creates its root-enumerated PDO, starts its driver and
    // enumerates everything behind it.
    Node& AddController(const usb::ControllerConfig& config)
    {
        usb::AddController(config);
        auto node = std::make_unique<Node>();
        node->controller = true;
        EXPECT_EQ(IoCreateDevice(root_.Object(), 0, nullptr, FILE_DEVICE_CONTROLLER, 0, FALSE,
                                 &node->pdo),
                  STATUS_SUCCESS);
        // The flag is set on a new device object and its creator must clear it; while it is set,
        // no driver can attach above the PDO.
        node->pdo->Flags &= ~DO_DEVICE_INITIALIZING;
        usb::BindController(config.name, node->pdo);
        // RootDispatch answers no ID queries, so a controller's IDs come from the bus model and
        // Identify is not run for it. At least one hardware ID is needed for front().
        usb::ControllerIds ids = usb::IdsOfController(config.name);
        node->hardwareIds = ids.hardwareIds;
        node->compatibleIds = ids.compatibleIds;
        node->deviceId = ids.hardwareIds.front();
        // Moving the unique_ptr does not move the Node, so this reference holds after the push
        // below.
        Node& n = *node;
        nodes_.push_back(std::move(node));
        controllers_.push_back(&n);
        Install(n);
        Enumerate(n);
        Settle();
        return n;
    }

    // Handles every invalidation the drivers asked for, as the PnP manager's worker does.
    void Settle()
    {
        // One PDO is handled per round, and handling it may queue others. The queue must be found
        // empty at the start of some round, so 99 invalidations pass and a hundredth ends in the
        // failure below.
        for (int round = 0; round < 100; ++round) {
            PDEVICE_OBJECT pdo;
            {
                // Released before Enumerate: drivers called from there may invalidate again, and
                // that service takes the same non-recursive mutex.
                std::lock_guard lock(lock_);
                if (invalidated_.empty()) {
                    return;
                }
                pdo = invalidated_.front();
                invalidated_.pop_front();
            }
            // A PDO whose node was removed while it waited in the queue is dropped.
            if (Node* node = NodeOf(pdo)) {
                Enumerate(*node);
            }
        }
        ADD_FAILURE() << "bus relations keep changing";
    }

    // Counts queue entries, so a PDO invalidated twice before Settle counts as two.
    size_t PendingInvalidations()
    {
        std::lock_guard lock(lock_);
        return invalidated_.size();
    }

    // Queries the node's bus relations once and applies the answer.
    void Enumerate(Node& node)
    {
        if (node.removed || !NT_SUCCESS(node.startStatus)) {
            return;
        }
        ULONG_PTR info = 0;
        NTSTATUS status =
            SendPnp(node.pdo, IRP_MN_QUERY_DEVICE_RELATIONS, &info, [](PIO_STACK_LOCATION s) {
                s->Parameters.QueryDeviceRelations.Type = BusRelations;
            });
        auto* relations = reinterpret_cast<PDEVICE_RELATIONS>(info);
        // No relations block means that nobody answered, and the children stay. A block with Count
        // 0 is an answer, and removes them all.
        if (!NT_SUCCESS(status) || relations == nullptr) {
            return;
        }
        // Copied because the block belongs to the requester and is freed before the PDOs are used.
        std::vector<PDEVICE_OBJECT> reported(relations->Objects,
                                             relations->Objects + relations->Count);
        ExFreePool(relations);
        std::vector<Node*> fresh;
        for (PDEVICE_OBJECT pdo : reported) {
            Node* known = NodeOf(pdo);
            if (known != nullptr) {
                ObDereferenceObject(pdo);  // the node holds its reference already
                continue;
            }
            // The bus driver handed over one reference with the PDO. The node keeps it until
            // Remove. A PDO listed twice in one answer is already known the second time, so its
            // extra reference is dropped above.
            auto child = std::make_unique<Node>();
            child->pdo = pdo;
            child->parent = &node;
            node.children.push_back(child.get());
            fresh.push_back(child.get());
            nodes_.push_back(std::move(child));
        }
        // Removed children stay in the list, so the flag is tested first; without it each later
        // enumeration would send them the removal again.
        for (Node* child : std::vector<Node*>(node.children)) {
            if (!child->removed &&
                std::find(reported.begin(), reported.end(), child->pdo) == reported.end()) {
                Remove(*child, true);
            }
        }
        // New devices start after the departed ones are removed, so a replaced device's stack is
        // down before its successor's comes up. Install needs the IDs from Identify, and Enumerate
        // needs a started stack.
        for (Node* child : fresh) {
            Identify(*child);
            Install(*child);
            Enumerate(*child);
        }
    }

    Node* NodeOf(PDEVICE_OBJECT pdo)
    {
        for (auto& n : nodes_) {
            if (n->pdo == pdo && !n->removed) {
                return n.get();
            }
        }
        return nullptr;
    }

    // Null until the PDO on that port has been enumerated, and again after its node is removed.
    Node* At(const std::string& portPath) { return NodeOf(usb::PortAt(portPath).pdo); }

    // In order of discovery, controllers included; a parent comes before its children.
    std::vector<Node*> Live()
    {
        std::vector<Node*> out;
        for (auto& n : nodes_) {
            if (!n->removed) {
                out.push_back(n.get());
            }
        }
        return out;
    }

    bool InterfaceEnabled(const std::u16string& instanceId)
    {
        std::lock_guard lock(lock_);
        for (const auto& [link, enabled] : interfaces_) {
            // The '#' on both sides keeps instance "5&1" from matching the link of "5&12".
            if (enabled && link.find(u"#" + instanceId + u"#") != std::u16string::npos) {
                return true;
            }
        }
        return false;
    }

    // Sends a PnP request to the top of Pdo's stack and waits for it.
    template <class Fill>
    static NTSTATUS SendPnp(PDEVICE_OBJECT pdo, UCHAR minor, ULONG_PTR* information, Fill fill)
    {
        // The reference keeps the top device object alive until the request is done, even when the
        // request is a removal.
        PDEVICE_OBJECT top = IoGetAttachedDeviceReference(pdo);
        PIRP irp = IoAllocateIrp(top->StackSize, FALSE);
        // PnP requests start as not supported. A driver that does not handle one leaves the status
        // alone, so the sender can tell that nobody did.
        irp->IoStatus.Status = STATUS_NOT_SUPPORTED;
        PIO_STACK_LOCATION next = IoGetNextIrpStackLocation(irp);
        next->MajorFunction = IRP_MJ_PNP;
        next->MinorFunction = minor;
        fill(next);
        KEVENT event;
        KeInitializeEvent(&event, NotificationEvent, FALSE);
        // Signal runs on success, error and cancel alike, so the wait below ends however the IRP
        // is completed.
        IoSetCompletionRoutine(irp, Signal, &event, TRUE, TRUE, TRUE);
        if (IoCallDriver(top, irp) == STATUS_PENDING) {
            KeWaitForSingleObject(&event, Executive, KernelMode, FALSE, nullptr);
        }
        // Read from the IRP rather than from IoCallDriver, whose result may be just
        // STATUS_PENDING. The IRP is still ours because Signal stopped its completion.
        NTSTATUS status = irp->IoStatus.Status;
        if (information != nullptr) {
            *information = irp->IoStatus.Information;
        }
        IoFreeIrp(irp);
        ObDereferenceObject(top);
        return status;
    }

    // Sends an I/O control (buffered for public ones) to Target and waits for it.
    static NTSTATUS Ioctl(PDEVICE_OBJECT target, ULONG code, PVOID in, ULONG inLength, PVOID out,
                          ULONG outLength, ULONG_PTR* information = nullptr, bool internal = false,
                          PVOID argument1 = nullptr)
    {
        KEVENT event;
        // Zeroed so that Information reads 0 if the request fails before anything is written here.
        IO_STATUS_BLOCK iosb{};
        KeInitializeEvent(&event, NotificationEvent, FALSE);
        // The I/O manager frees this IRP when it completes, so nothing may touch it after
        // IoCallDriver; results come from iosb.
        PIRP irp = IoBuildDeviceIoControlRequest(code, target, in, inLength, out, outLength,
                                                 internal, &event, &iosb);
        if (internal) {
            // Argument1 shares its place with the buffer lengths, as on Windows.
            IoGetNextIrpStackLocation(irp)->Parameters.Others.Argument1 = argument1;
        }
        NTSTATUS status = IoCallDriver(target, irp);
        if (status == STATUS_PENDING) {
            KeWaitForSingleObject(&event, Executive, KernelMode, FALSE, nullptr);
            status = iosb.Status;
        }
        if (information != nullptr) {
            *information = iosb.Information;
        }
        return status;
    }

    // The result is the IRP's status; the URB's header carries its own USBD status, which the
    // caller reads separately.
    static NTSTATUS SubmitUrb(PDEVICE_OBJECT target, PVOID urb)
    {
        return Ioctl(target, 0x00220003 /* IOCTL_INTERNAL_USB_SUBMIT_URB */, nullptr, 0, nullptr, 0,
                     nullptr, true, urb);
    }

private:
    static NTSTATUS Signal(PDEVICE_OBJECT, PIRP, PVOID event)
    {
        KeSetEvent(static_cast<PKEVENT>(event), IO_NO_INCREMENT, FALSE);
        // Leaves the IRP to SendPnp, which reads and frees it. Once the event is set the waiter
        // may already have freed it, so nothing here touches it afterwards.
        return STATUS_MORE_PROCESSING_REQUIRED;
    }

    // The controllers' own PDOs: the root enumerator's, which only accept what is asked.
    static NTSTATUS RootDispatch(PDEVICE_OBJECT, PIRP irp)
    {
        PIO_STACK_LOCATION stack = IoGetCurrentIrpStackLocation(irp);
        // Requests not accepted below go back with the status they came with, such as the
        // STATUS_NOT_SUPPORTED that SendPnp sets.
        NTSTATUS status = irp->IoStatus.Status;
        if (stack->MajorFunction == IRP_MJ_PNP &&
            (stack->MinorFunction == IRP_MN_START_DEVICE ||
             stack->MinorFunction == IRP_MN_REMOVE_DEVICE ||
             stack->MinorFunction == IRP_MN_SURPRISE_REMOVAL)) {
            status = STATUS_SUCCESS;
        }
        // Must come before completion, since it reads the IRP.
        if (stack->MajorFunction == IRP_MJ_POWER) {
            PoStartNextPowerIrp(irp);
        }
        irp->IoStatus.Status = status;
        IoCompleteRequest(irp, IO_NO_INCREMENT);
        return status;
    }

    // Takes over the pool block and frees it. "A\0B\0\0" gives A and B; a null block gives an
    // empty list.
    static std::vector<std::u16string> MultiSz(ULONG_PTR info)
    {
        std::vector<std::u16string> out;
        auto* p = reinterpret_cast<const char16_t*>(info);
        if (p == nullptr) {
            return out;
        }
        while (*p != 0) {
            std::u16string s(p);
            // Steps over the string and its terminator. A zero found there is the end of the whole
            // list.
            p += s.size() + 1;
            out.push_back(std::move(s));
        }
        ExFreePool(reinterpret_cast<PVOID>(info));
        return out;
    }

    // Copies the string and frees the driver's pool block; a null block gives an empty string.
    static std::u16string Sz(ULONG_PTR info)
    {
        if (info == 0) {
            return u"";
        }
        std::u16string s(reinterpret_cast<const char16_t*>(info));
        ExFreePool(reinterpret_cast<PVOID>(info));
        return s;
    }

    // A list comes back as one string with a newline after each ID, so both kinds share a return
    // type; Lines splits it again. A failed query gives "", which Lines turns into no IDs.
    std::u16string QueryId(Node& node, BUS_QUERY_ID_TYPE type, bool multi)
    {
        ULONG_PTR info = 0;
        NTSTATUS status = SendPnp(node.pdo, IRP_MN_QUERY_ID, &info, [type](PIO_STACK_LOCATION s) {
            s->Parameters.QueryId.IdType = type;
        });
        if (!NT_SUCCESS(status)) {
            return u"";
        }
        if (multi) {
            std::u16string joined;
            for (auto& s : MultiSz(info)) {
                joined += s + u'\n';
            }
            return joined;
        }
        return Sz(info);
    }

    static std::vector<std::u16string> Lines(const std::u16string& joined)
    {
        std::vector<std::u16string> out;
        size_t start = 0;
        // For "A\nB\n" the newlines at 1 and 3 give A and B, and the search from 4 ends the loop.
        // Text after the last newline would be dropped.
        for (size_t nl; (nl = joined.find(u'\n', start)) != std::u16string::npos; start = nl + 1) {
            out.push_back(joined.substr(start, nl - start));
        }
        return out;
    }

    void Identify(Node& node)
    {
        node.deviceId = QueryId(node, BusQueryDeviceID, false);
        node.hardwareIds = Lines(QueryId(node, BusQueryHardwareIDs, true));
        node.compatibleIds = Lines(QueryId(node, BusQueryCompatibleIDs, true));
        node.instanceId = QueryId(node, BusQueryInstanceID, false);
        node.caps.Size = sizeof(DEVICE_CAPABILITIES);
        node.caps.Version = 1;
        // All ones means unknown; a bus driver that has an address or a UI number overwrites it.
        node.caps.Address = node.caps.UINumber = 0xFFFFFFFF;
        DEVICE_CAPABILITIES* caps = &node.caps;
        SendPnp(node.pdo, IRP_MN_QUERY_CAPABILITIES, nullptr, [caps](PIO_STACK_LOCATION s) {
            s->Parameters.DeviceCapabilities.Capabilities = caps;
        });
        for (auto [type, out] : {std::pair{DeviceTextDescription, &node.description},
                                 std::pair{DeviceTextLocationInformation, &node.location}}) {
            ULONG_PTR info = 0;
            // type is a structured binding, which a C++17 lambda cannot capture, hence the copy.
            DEVICE_TEXT_TYPE t = type;
            if (NT_SUCCESS(
                    SendPnp(node.pdo, IRP_MN_QUERY_DEVICE_TEXT, &info, [t](PIO_STACK_LOCATION s) {
                        s->Parameters.QueryDeviceText.DeviceTextType = t;
                        s->Parameters.QueryDeviceText.LocaleId = 0x409;
                    }))) {
                *out = Sz(info);
            }
        }
    }

    // Device IDs compare without regard to case. The size test comes first because std::equal
    // reads as many units from b as a has.
    static bool SameId(const std::u16string& a, const std::u16string& b)
    {
        return a.size() == b.size() &&
               std::equal(a.begin(), a.end(), b.begin(), [](char16_t x, char16_t y) {
                   return std::towupper(x) == std::towupper(y);
               });
    }

    // The device's ID order decides, not the drivers' order: a driver serving a hardware ID wins
    // over an earlier registered one that serves just a compatible ID. For the same ID, the first
    // registration wins.
    const usb::DriverRegistration* Match(const Node& node)
    {
        for (const auto* list : {&node.hardwareIds, &node.compatibleIds}) {
            for (const auto& id : *list) {
                for (const auto& r : usb::BuiltInDrivers()) {
                    for (const auto& served : r.ids) {
                        if (SameId(id, served)) {
                            return &r;
                        }
                    }
                }
            }
        }
        return nullptr;
    }

    void Install(Node& node)
    {
        const usb::DriverRegistration* r = Match(node);
        if (r == nullptr) {
            node.startStatus = STATUS_SUCCESS;  // raw: no function driver, nothing to start
            return;
        }
        node.service = r->service;
        // Adding 10000 and cutting the first digit pads to four places: key 12 gives 10012, then
        // "0012". The count runs across all services.
        std::string number = std::to_string(10000 + keys_++).substr(1);
        node.driverKey = u"{36fc9e60-c465-11cf-8056-444553540000}\\" +
                         std::u16string(number.begin(), number.end());
        // DriverEntry runs once per service; later devices of that service get another AddDevice
        // on the same driver object.
        auto& holder = drivers_[r->service];
        if (!holder) {
            holder = std::make_unique<io::DriverHolder>(r->service);
            EXPECT_EQ(usb::DriverEntryFor(r->kind)(holder->Object(), holder->RegistryPath()),
                      STATUS_SUCCESS);
        }
        PDRIVER_OBJECT driver = holder->Object();
        NTSTATUS status = driver->DriverExtension->AddDevice(driver, node.pdo);
        if (!NT_SUCCESS(status)) {
            node.startStatus = status;
            return;
        }
        node.startStatus =
            SendPnp(node.pdo, IRP_MN_START_DEVICE, nullptr, [](PIO_STACK_LOCATION) {});
    }

    // Removes a node and everything behind it, children first. Gone: the device left (it
    // gets a surprise removal first when it was started).
    void Remove(Node& node, bool gone)
    {
        // Each child gets its surprise removal and its removal before this node gets either.
        for (Node* child : node.children) {
            if (!child->removed) {
                Remove(*child, gone);
            }
        }
        // A node without a function driver counts as started here, since Install gives it
        // STATUS_SUCCESS.
        if (gone && NT_SUCCESS(node.startStatus)) {
            SendPnp(node.pdo, IRP_MN_SURPRISE_REMOVAL, nullptr, [](PIO_STACK_LOCATION) {});
        }
        // Sent even after a failed start, because AddDevice may have attached a device that has to
        // come off.
        SendPnp(node.pdo, IRP_MN_REMOVE_DEVICE, nullptr, [](PIO_STACK_LOCATION) {});
        // Set before the reference is dropped, so NodeOf cannot match a PDO that may be freed.
        node.removed = true;
        if (!node.controller) {
            ObDereferenceObject(node.pdo);
        }
    }

    // Declared first and so destroyed last, after the driver holders below.
    io::DriverHolder root_;
    unsigned keys_ = 0;
    std::map<std::string, std::unique_ptr<io::DriverHolder>> drivers_;
    std::vector<std::unique_ptr<Node>> nodes_;
    std::vector<Node*> controllers_;
    std::mutex lock_;
    std::deque<PDEVICE_OBJECT> invalidated_;
    std::map<std::u16string, bool> interfaces_;
};

}  // namespace winsim::testing
