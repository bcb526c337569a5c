// Reading a scenario: every key of the format, typed and checked, into a Scenario. What the
// keys refer to (devices, ports, handles) is checked afterwards along the timeline
// (scenario_check.cpp).
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cctype>
#include <cerrno>
#include <cstdint>
#include <cstring>
#include <fstream>
#include <sstream>
#include <stdexcept>

#include "scenario.h"
#include "expect.h"
#include "scenario_check.h"
#include "yaml_reader.h"

namespace olmardc::sim {
namespace {

namespace usb = winsim::usb;
using Entry = Reader::Entry;

constexpr uint32_t kAllow = 1, kBlock = 2, kRestrict = 3;

bool RegistryPath(std::string_view path)
{
    constexpr std::string_view kRoot = "\\registry\\";
    if (path.size() <= kRoot.size()) {
        return false;
    }
    for (size_t i = 0; i < kRoot.size(); ++i) {
        if (std::tolower(static_cast<unsigned char>(path[i])) != kRoot[i]) {
            return false;
        }
    }
    return path.find("\\\\") == std::string_view::npos && path.back() != '\\';
}

class ScenarioReader {
public:
    ScenarioReader(Scenario& s, Reader& r) : s_(s), r_(r) {}

    void Document(const YAML::Node& root)
    {
        At top{"", 1};
        if (root.IsNull()) {
            r_.Fail(top, "the scenario is empty");
            return;
        }
        auto entries = r_.Entries(
            root, top,
            {"name", "clock", "registry", "devices", "machine", "service", "steps", "expect"});
        for (const Entry& e : entries) {
            if (e.key == "name") {
                s_.name = r_.Text(e).value_or("");
            } else if (e.key == "clock") {
                s_.virtualClock =
                    r_.Choice<bool>(e, {{"virtual", true}, {"real", false}}).value_or(true);
            } else if (e.key == "registry") {
                Registry(e);
            } else if (e.key == "devices") {
                for (const Entry& d : r_.Entries(e.value, e.at)) {
                    DeviceEntry(d);
                }
                BuildDevicesWithLikes();
            } else if (e.key == "machine") {
                Machine(e);
            } else if (e.key == "service") {
                s_.service = Service(e);
            } else if (e.key == "steps") {
                for (const Entry& step : r_.Elements(e.value, e.at)) {
                    StepEntry(step);
                }
            }
        }
        // Read last: what it names (ports, models, steps) must be known by then.
        if (const Entry* expect = r_.Find(entries, "expect")) {
            ReadExpectations(*expect, r_, s_);
        }
    }

private:
    // --- registry ---------------------------------------------------------------------

    void Registry(const Entry& registry)
    {
        for (const Entry& key : r_.Entries(registry.value, registry.at)) {
            if (!RegistryPath(key.key)) {
                r_.Fail(key.at, "not a registry key path: it starts with \\Registry\\ and has "
                                "no empty part");
                continue;
            }
            if (key.value.IsNull() || (key.value.IsMap() && key.value.size() == 0)) {
                s_.registryKeys.push_back(key.key);
                continue;
            }
            for (const Entry& value : r_.Entries(key.value, key.at)) {
                RegistryValueEntry(key.key, value);
            }
        }
    }

    void RegistryValueEntry(const std::string& key, const Entry& e)
    {
        if (!e.value.IsMap() || e.value.size() == 0) {
            r_.Fail(e.at, "a value is a mapping of its type to its data, e.g. {dword: 1}, got " +
                              Describe(e.value));
            return;
        }
        auto typed =
            r_.Entries(e.value, e.at, {"dword", "qword", "sz", "expand_sz", "multi_sz", "binary"});
        if (typed.size() != 1) {
            if (typed.size() > 1) {
                r_.Fail(e.at, "a value has one type, got " + std::to_string(typed.size()));
            }
            return;
        }
        const Entry& t = typed.front();
        RegistryValue v;
        v.key = key;
        v.name = e.key;
        if (t.key == "dword") {
            auto n = r_.Signed(t, INT32_MIN, UINT32_MAX);
            v.type = RegistryValue::Type::Dword;
            v.number = uint32_t(n.value_or(0));
            if (!n) {
                return;
            }
        } else if (t.key == "qword") {
            v.type = RegistryValue::Type::Qword;
            if (t.value.IsScalar() && !t.value.Scalar().starts_with('-')) {
                auto n = r_.Unsigned(t, UINT64_MAX);
                if (!n) {
                    return;
                }
                v.number = *n;
            } else {
                auto n = r_.Signed(t, INT64_MIN, -1);
                if (!n) {
                    return;
                }
                v.number = uint64_t(*n);
            }
        } else if (t.key == "sz" || t.key == "expand_sz") {
            v.type = t.key == "sz" ? RegistryValue::Type::Sz : RegistryValue::Type::ExpandSz;
            auto text = r_.Text(t);
            if (!text) {
                return;
            }
            v.text = *text;
        } else if (t.key == "multi_sz") {
            v.type = RegistryValue::Type::MultiSz;
            auto list = r_.TextList(t);
            if (!list) {
                return;
            }
            v.strings = *list;
        } else {
            v.type = RegistryValue::Type::Binary;
            auto bytes = r_.Hex(t);
            if (!bytes) {
                return;
            }
            v.bytes = *bytes;
        }
        s_.registry.push_back(std::move(v));
    }

    // --- devices ----------------------------------------------------------------------

    std::optional<std::array<uint8_t, 3>> ClassTriple(const Entry& e)
    {
        auto elements = r_.Elements(e.value, e.at);
        if (!e.value.IsSequence() || elements.size() != 3) {
            if (e.value.IsSequence()) {
                r_.Fail(e.at, "expected [class, subclass, protocol], got " +
                                  std::to_string(elements.size()) + " numbers");
            }
            return std::nullopt;
        }
        std::array<uint8_t, 3> out{};
        bool ok = true;
        for (size_t i = 0; i < 3; ++i) {
            auto n = r_.Unsigned(elements[i], 0xFF);
            ok = ok && n.has_value();
            out[i] = uint8_t(n.value_or(0));
        }
        return ok ? std::optional(out) : std::nullopt;
    }

    static usb::Reply ReplyOr(const std::optional<usb::Reply>& reply)
    {
        return reply.value_or(usb::Reply::Normal);
    }

    std::optional<usb::Reply> ReplyChoice(const Entry& e)
    {
        return r_.Choice<usb::Reply>(e, {{"normal", usb::Reply::Normal},
                                         {"fail", usb::Reply::Fail},
                                         {"short", usb::Reply::Short},
                                         {"never", usb::Reply::Never}});
    }

    // A `like` of a hostile answer: the device whose descriptors it answers with, resolved
    // once every device is read.
    struct LikeReference {
        size_t change;
        std::string device;
        At at;
    };

    // One element of `hostile`: another answer from the Nth request of a kind on.
    std::optional<usb::AnswerChange> HostileAnswer(const Entry& e,
                                                   std::vector<LikeReference>& likes, size_t index)
    {
        auto fields = r_.Entries(e.value, e.at,
                                 {"request", "index", "from", "times", "reply", "hex", "like"});
        if (!e.value.IsMap()) {
            r_.Fail(e.at, "a hostile answer is a mapping with at least `request`, got " +
                              Describe(e.value));
            return std::nullopt;
        }
        size_t before = r_.ProblemCount();
        usb::AnswerChange c;
        r_.Require(fields, "request", e.at);
        for (const Entry& f : fields) {
            if (f.key == "request") {
                c.kind =
                    r_.Choice<usb::RequestKind>(
                          f,
                          {{"device_descriptor", usb::RequestKind::DeviceDescriptor},
                           {"configuration_descriptor", usb::RequestKind::ConfigurationDescriptor},
                           {"string_descriptor", usb::RequestKind::StringDescriptor}})
                        .value_or(usb::RequestKind::DeviceDescriptor);
            } else if (f.key == "index") {
                if (auto n = r_.Unsigned(f, 0xFF)) {
                    c.index = uint8_t(*n);
                }
            } else if (f.key == "from") {
                c.from = unsigned(r_.Unsigned(f, 1000000, 1).value_or(1));
            } else if (f.key == "times") {
                c.times = unsigned(r_.Unsigned(f, 1000000).value_or(0));
            } else if (f.key == "reply") {
                c.reply = ReplyOr(ReplyChoice(f));
            } else if (f.key == "hex") {
                if (auto bytes = r_.Hex(f)) {
                    if (bytes->empty()) {
                        r_.Fail(f.at, "an answer of no bytes: use `reply: short` or `fail`");
                    }
                    c.bytes = std::move(*bytes);
                }
            } else if (auto name = r_.Text(f)) {
                likes.push_back({index, *name, f.at});
            }
        }
        if (r_.Find(fields, "hex") != nullptr && r_.Find(fields, "like") != nullptr) {
            r_.Fail(e.at, "a hostile answer takes its bytes from `hex` or from `like`, not both");
        }
        if (c.kind == usb::RequestKind::DeviceDescriptor && c.index && *c.index != 0) {
            r_.Fail(e.at, "a device has one device descriptor: `index` is for configurations "
                          "and strings");
        }
        return r_.ProblemCount() == before ? std::optional(c) : std::nullopt;
    }

    usb::Behaviour Behaviour(const Entry& e, std::vector<LikeReference>& likes)
    {
        usb::Behaviour b;
        for (const Entry& f : r_.Entries(e.value, e.at,
                                         {"device_reply", "configuration_reply", "string_reply",
                                          "transfer_reply", "hostile"})) {
            if (f.key == "hostile") {
                for (const Entry& h : r_.Elements(f.value, f.at)) {
                    if (auto change = HostileAnswer(h, likes, b.changes.size())) {
                        b.changes.push_back(std::move(*change));
                    }
                }
            } else if (f.key == "device_reply") {
                b.deviceDescriptor = ReplyOr(ReplyChoice(f));
            } else if (f.key == "configuration_reply") {
                b.configurationDescriptor = ReplyOr(ReplyChoice(f));
            } else if (f.key == "string_reply") {
                b.stringDescriptor = ReplyOr(ReplyChoice(f));
            } else {
                b.transfers = ReplyOr(r_.Choice<usb::Reply>(f, {{"normal", usb::Reply::Normal},
                                                                {"fail", usb::Reply::Fail},
                                                                {"never", usb::Reply::Never}}));
            }
        }
        return b;
    }

    std::optional<usb::StorageDef> Storage(const Entry& e)
    {
        usb::StorageDef def;
        size_t before = r_.ProblemCount();
        for (const Entry& f : r_.Entries(e.value, e.at, {"blocks", "block_size", "image"})) {
            if (f.key == "blocks") {
                def.blocks = uint32_t(r_.Unsigned(f, 1u << 24, 1).value_or(1));
            } else if (f.key == "block_size") {
                auto size = r_.Unsigned(f, 4096, 1);
                def.blockSize = uint32_t(size.value_or(512));
                if (size && (def.blockSize & (def.blockSize - 1)) != 0) {
                    r_.Fail(f.at, "a block size is a power of two, got " + f.value.Scalar());
                }
            } else {
                def.image = r_.Hex(f).value_or(std::vector<uint8_t>{});
            }
        }
        if (r_.ProblemCount() == before &&
            uint64_t(def.blocks) * def.blockSize > 64ull * 1024 * 1024) {
            r_.Fail(e.at, "a simulated disk holds at most 64 MiB");
        }
        return r_.ProblemCount() == before ? std::optional(def) : std::nullopt;
    }

    std::vector<usb::EndpointDef> Endpoints(const Entry& e)
    {
        std::vector<usb::EndpointDef> out;
        for (const Entry& element : r_.Elements(e.value, e.at)) {
            usb::EndpointDef ep;
            auto fields = r_.Entries(element.value, element.at,
                                     {"address", "type", "max_packet", "interval"});
            if (r_.Require(fields, "address", element.at) == nullptr) {
                continue;
            }
            for (const Entry& f : fields) {
                if (f.key == "address") {
                    ep.address = uint8_t(r_.Unsigned(f, 0xFF).value_or(0x81));
                } else if (f.key == "type") {
                    ep.type = r_.Choice<usb::TransferType>(
                                    f, {{"control", usb::TransferType::Control},
                                        {"isochronous", usb::TransferType::Isochronous},
                                        {"bulk", usb::TransferType::Bulk},
                                        {"interrupt", usb::TransferType::Interrupt}})
                                  .value_or(usb::TransferType::Bulk);
                } else if (f.key == "max_packet") {
                    ep.maxPacket = uint16_t(r_.Unsigned(f, 0xFFFF).value_or(512));
                } else {
                    ep.interval = uint8_t(r_.Unsigned(f, 0xFF).value_or(0));
                }
            }
            out.push_back(ep);
        }
        return out;
    }

    std::optional<std::string> OptionalText(const Entry& e)
    {
        return e.value.IsNull() ? std::nullopt : r_.Text(e);
    }

    std::vector<usb::ConfigurationDef> Configurations(const Entry& e)
    {
        std::vector<usb::ConfigurationDef> out;
        for (const Entry& element : r_.Elements(e.value, e.at)) {
            usb::ConfigurationDef c;
            for (const Entry& f : r_.Entries(element.value, element.at,
                                             {"interfaces", "attributes", "max_power", "string"})) {
                if (f.key == "attributes") {
                    c.attributes = uint8_t(r_.Unsigned(f, 0xFF).value_or(0x80));
                } else if (f.key == "max_power") {
                    c.maxPower = uint8_t(r_.Unsigned(f, 0xFF).value_or(50));
                } else if (f.key == "string") {
                    c.string = OptionalText(f);
                } else {
                    for (const Entry& i : r_.Elements(f.value, f.at)) {
                        usb::InterfaceDef iface;
                        for (const Entry& g :
                             r_.Entries(i.value, i.at, {"class", "string", "endpoints"})) {
                            if (g.key == "class") {
                                auto triple = ClassTriple(g).value_or(std::array<uint8_t, 3>{});
                                iface.cls = triple[0];
                                iface.subclass = triple[1];
                                iface.protocol = triple[2];
                            } else if (g.key == "string") {
                                iface.string = OptionalText(g);
                            } else {
                                iface.endpoints = Endpoints(g);
                            }
                        }
                        c.interfaces.push_back(std::move(iface));
                    }
                }
            }
            out.push_back(std::move(c));
        }
        return out;
    }

    std::map<uint8_t, std::string> RawStrings(const Entry& e)
    {
        std::map<uint8_t, std::string> out;
        for (const Entry& f : r_.Entries(e.value, e.at)) {
            Entry index{f.key, YAML::Node(f.key), f.at};
            auto n = r_.Unsigned(index, 0xFF);
            auto text = r_.Text(f);
            if (n && *n == 0) {
                r_.Fail(f.at, "string index 0 is the language list, not a string");
            } else if (n && text) {
                out[uint8_t(*n)] = *text;
            }
        }
        return out;
    }

    void DeviceEntry(const Entry& d)
    {
        auto fields =
            r_.Entries(d.value, d.at,
                       {"vid", "pid", "bcd_device", "bcd_usb", "class", "max_packet0", "speed",
                        "strings", "configurations", "storage", "ports", "behaviour", "raw"});
        if (!d.value.IsMap()) {
            if (d.value.IsNull()) {
                r_.Fail(d.at, "a device needs its descriptor fields or raw bytes");
            }
            return;
        }
        size_t before = r_.ProblemCount();
        const Entry* raw = r_.Find(fields, "raw");
        std::vector<LikeReference> likes;
        usb::DeviceDef def;
        usb::RawDef rawDef;
        def.name = rawDef.name = d.key;
        for (const Entry& f : fields) {
            if (raw != nullptr && f.key != "raw" && f.key != "storage" && f.key != "ports" &&
                f.key != "behaviour" && f.key != "speed") {
                r_.Fail(f.at, "a raw device takes its descriptor fields from the raw bytes");
                continue;
            }
            if (f.key == "vid") {
                def.vid = uint16_t(r_.Unsigned(f, 0xFFFF).value_or(0));
            } else if (f.key == "pid") {
                def.pid = uint16_t(r_.Unsigned(f, 0xFFFF).value_or(0));
            } else if (f.key == "bcd_device") {
                def.bcdDevice = uint16_t(r_.Unsigned(f, 0xFFFF).value_or(0));
            } else if (f.key == "bcd_usb") {
                def.bcdUsb = uint16_t(r_.Unsigned(f, 0xFFFF).value_or(0));
            } else if (f.key == "class") {
                auto triple = ClassTriple(f).value_or(std::array<uint8_t, 3>{});
                def.cls = triple[0];
                def.subclass = triple[1];
                def.protocol = triple[2];
            } else if (f.key == "max_packet0") {
                def.maxPacket0 = uint8_t(r_.Unsigned(f, 0xFF).value_or(64));
            } else if (f.key == "speed") {
                def.speed = rawDef.speed = r_.Choice<usb::Speed>(f, {{"low", usb::Speed::Low},
                                                                     {"full", usb::Speed::Full},
                                                                     {"high", usb::Speed::High},
                                                                     {"super", usb::Speed::Super}})
                                               .value_or(usb::Speed::High);
            } else if (f.key == "strings") {
                for (const Entry& s :
                     r_.Entries(f.value, f.at, {"manufacturer", "product", "serial"})) {
                    std::optional<std::string> text = OptionalText(s);
                    (s.key == "manufacturer" ? def.manufacturer
                     : s.key == "product"    ? def.product
                                             : def.serial) = text;
                }
            } else if (f.key == "configurations") {
                def.configurations = Configurations(f);
            } else if (f.key == "storage") {
                def.storage = rawDef.storage = Storage(f);
            } else if (f.key == "ports") {
                def.ports = rawDef.ports = unsigned(r_.Unsigned(f, 127, 1).value_or(0));
            } else if (f.key == "behaviour") {
                def.behaviour = rawDef.behaviour = Behaviour(f, likes);
            } else {
                Raw(f, rawDef);
            }
        }
        if (raw == nullptr && r_.Find(fields, "vid") == nullptr) {
            r_.Fail(d.at, "missing key 'vid' (or 'raw' with the descriptor bytes)");
        }
        s_.devices[d.key] = Device{d.key, nullptr};  // known by name, even when broken
        if (r_.ProblemCount() != before) {
            return;
        }
        PendingDevice pending{
            d.key, d.at, raw != nullptr, std::move(def), std::move(rawDef), std::move(likes)};
        if (pending.likes.empty()) {
            BuildDevice(pending);
        } else {
            pendingDevices_.push_back(std::move(pending));  // once its `like`s are built
        }
    }

    // A device read without problems, whose model is built from its definition.
    struct PendingDevice {
        std::string name;
        At at;
        bool raw;
        usb::DeviceDef def;
        usb::RawDef rawDef;
        std::vector<LikeReference> likes;
    };

    void BuildDevice(const PendingDevice& d)
    {
        try {
            s_.devices[d.name].model = d.raw ? usb::RawModel(d.rawDef) : usb::BuildModel(d.def);
        } catch (const std::exception& error) {
            r_.Fail(d.at, error.what());
        }
    }

    // The devices whose hostile answers name another device's descriptors: the named ones
    // are built by now, so each `like` takes its model.
    void BuildDevicesWithLikes()
    {
        for (PendingDevice& d : pendingDevices_) {
            size_t before = r_.ProblemCount();
            usb::Behaviour& behaviour = d.raw ? d.rawDef.behaviour : d.def.behaviour;
            for (const LikeReference& like : d.likes) {
                auto target = s_.devices.find(like.device);
                bool pending =
                    std::any_of(pendingDevices_.begin(), pendingDevices_.end(),
                                [&](const PendingDevice& p) { return p.name == like.device; });
                if (target == s_.devices.end()) {
                    r_.Fail(like.at, "no device '" + like.device + "' is defined");
                } else if (pending) {
                    r_.Fail(like.at, "'" + like.device +
                                         "' answers like another device itself: a `like` names "
                                         "a device whose answers are its own");
                } else if (target->second.model != nullptr) {
                    behaviour.changes[like.change].like = target->second.model;
                }
            }
            if (r_.ProblemCount() == before) {
                BuildDevice(d);
            }
        }
        pendingDevices_.clear();
    }

    void Raw(const Entry& e, usb::RawDef& def)
    {
        auto fields = r_.Entries(e.value, e.at, {"device", "configurations", "strings"});
        if (const Entry* device = r_.Require(fields, "device", e.at)) {
            def.device = r_.Hex(*device).value_or(std::vector<uint8_t>{});
        }
        if (const Entry* configs = r_.Find(fields, "configurations")) {
            for (const Entry& c : r_.Elements(configs->value, configs->at)) {
                def.configurations.push_back(r_.Hex(c).value_or(std::vector<uint8_t>{}));
            }
        }
        if (const Entry* strings = r_.Find(fields, "strings")) {
            def.strings = RawStrings(*strings);
        }
    }

    // --- machine ----------------------------------------------------------------------

    void Machine(const Entry& m)
    {
        for (const Entry& e : r_.Entries(m.value, m.at, {"controllers", "driver", "drivers"})) {
            if (e.key == "controllers") {
                for (const Entry& c : r_.Elements(e.value, e.at)) {
                    Controller(c);
                }
            } else if (e.key == "driver") {
                for (const Entry& f : r_.Entries(e.value, e.at, {"installed"})) {
                    s_.driverInstalled = r_.Bool(f).value_or(true);
                }
            } else {
                for (const Entry& d : r_.Elements(e.value, e.at)) {
                    Driver(d);
                }
            }
        }
    }

    void Controller(const Entry& c)
    {
        auto fields = r_.Entries(c.value, c.at, {"name", "root_hub", "vid", "pid", "revision"});
        usb::ControllerConfig config;
        size_t before = r_.ProblemCount();
        if (const Entry* name = r_.Require(fields, "name", c.at)) {
            config.name = r_.Text(*name).value_or("");
        }
        if (const Entry* root = r_.Require(fields, "root_hub", c.at)) {
            for (const Entry& f :
                 r_.Entries(root->value, root->at, {"usb", "ports", "hardware_ids"})) {
                if (f.key == "usb") {
                    config.usb = unsigned(r_.Unsigned(f, 3, 1).value_or(3));
                } else if (f.key == "ports") {
                    config.ports = unsigned(r_.Unsigned(f, 127, 1).value_or(4));
                } else {
                    for (const std::string& id :
                         r_.TextList(f).value_or(std::vector<std::string>{})) {
                        config.hardwareIds.emplace_back(id.begin(), id.end());
                    }
                }
            }
        }
        for (const Entry& f : fields) {
            if (f.key == "vid" || f.key == "pid" || f.key == "revision") {
                uint16_t n = uint16_t(r_.Unsigned(f, 0xFFFF).value_or(0));
                (f.key == "vid" ? config.vid : f.key == "pid" ? config.pid : config.revision) = n;
            }
        }
        if (r_.ProblemCount() == before || !config.name.empty()) {
            s_.controllers.push_back(std::move(config));
            controllerLines_.push_back(c.at);
        }
    }

    void Driver(const Entry& d)
    {
        auto fields = r_.Entries(d.value, d.at, {"name", "ids", "kind"});
        ExtraDriver driver;
        size_t before = r_.ProblemCount();
        if (const Entry* name = r_.Require(fields, "name", d.at)) {
            driver.name = r_.Text(*name).value_or("");
        }
        if (const Entry* ids = r_.Require(fields, "ids", d.at)) {
            driver.ids = r_.TextList(*ids).value_or(std::vector<std::string>{});
            if (driver.ids.empty() && ids->value.IsSequence()) {
                r_.Fail(ids->at, "a driver serves at least one ID");
            }
        }
        if (const Entry* kind = r_.Find(fields, "kind")) {
            driver.kind = r_.Choice<usb::DriverKind>(*kind, {{"generic", usb::DriverKind::Generic},
                                                             {"storage", usb::DriverKind::Storage},
                                                             {"hub", usb::DriverKind::Hub}})
                              .value_or(usb::DriverKind::Generic);
        }
        if (r_.ProblemCount() == before || !driver.name.empty()) {
            s_.drivers.push_back(std::move(driver));
            driverLines_.push_back(d.at);
        }
    }

    // --- the policy service -------------------------------------------------------------

    std::optional<uint32_t> Action(const Entry& e)
    {
        if (e.value.IsScalar()) {
            const std::string& word = e.value.Scalar();
            if (word == "allow") {
                return kAllow;
            }
            if (word == "block") {
                return kBlock;
            }
            if (word == "restrict") {
                return kRestrict;
            }
            if (!word.empty() && std::isdigit(static_cast<unsigned char>(word[0]))) {
                auto n = r_.Unsigned(e, UINT32_MAX);
                return n ? std::optional(uint32_t(*n)) : std::nullopt;
            }
        }
        r_.Fail(e.at, "expected allow, block, restrict or a number, got " + Describe(e.value));
        return std::nullopt;
    }

    std::optional<Account> AccountOf(const Entry& e)
    {
        return r_.Choice<Account>(
            e, {{"system", Account::System}, {"admin", Account::Admin}, {"user", Account::User}});
    }

    std::optional<Access> AccessOf(const Entry& e)
    {
        return r_.Choice<Access>(e, {{"read", Access::Read},
                                     {"write", Access::Write},
                                     {"read_write", Access::ReadWrite},
                                     {"none", Access::None}});
    }

    std::vector<Rule> Rules(const Entry& e)
    {
        std::vector<Rule> rules;
        for (const Entry& element : r_.Elements(e.value, e.at)) {
            Rule rule;
            auto fields = r_.Entries(element.value, element.at, {"match", "action"});
            if (const Entry* action = r_.Require(fields, "action", element.at)) {
                rule.action = Action(*action).value_or(kAllow);
            }
            if (const Entry* match = r_.Require(fields, "match", element.at)) {
                for (const Entry& m :
                     r_.Entries(match->value, match->at,
                                {"vid", "pid", "serial", "manufacturer", "product", "type"})) {
                    if (m.key == "vid" || m.key == "pid") {
                        auto n = r_.Unsigned(m, 0xFFFF);
                        (m.key == "vid" ? rule.vid : rule.pid) =
                            n ? std::optional(uint16_t(*n)) : std::nullopt;
                    } else if (m.key == "type") {
                        rule.type = r_.Choice<std::string>(m, {{"mass_storage", "mass_storage"},
                                                               {"wpd", "wpd"},
                                                               {"hub", "hub"},
                                                               {"other", "other"}});
                    } else {
                        (m.key == "serial"         ? rule.serial
                         : m.key == "manufacturer" ? rule.manufacturer
                                                   : rule.product) = r_.Text(m);
                    }
                }
            }
            rules.push_back(std::move(rule));
        }
        return rules;
    }

    ServiceSettings Service(const Entry& e)
    {
        ServiceSettings s;
        for (const Entry& f :
             r_.Entries(e.value, e.at,
                        {"account", "start", "get_requests", "output_buffer", "policy_stamp",
                         "default", "rules", "replies", "instance_id_reply"})) {
            if (f.key == "account") {
                s.account = AccountOf(f).value_or(Account::System);
            } else if (f.key == "start") {
                s.start = r_.Bool(f).value_or(true);
            } else if (f.key == "get_requests") {
                s.getRequests = uint32_t(r_.Unsigned(f, 64).value_or(2));
            } else if (f.key == "output_buffer") {
                s.outputBuffer = uint32_t(r_.Unsigned(f, 1u << 20).value_or(896));
            } else if (f.key == "policy_stamp") {
                s.policyStamp = int32_t(r_.Signed(f, 0, INT32_MAX).value_or(1));
            } else if (f.key == "default") {
                s.defaultAction = Action(f).value_or(kAllow);
            } else if (f.key == "rules") {
                s.rules = Rules(f);
            } else if (f.key == "replies") {
                for (const Entry& g : r_.Entries(f.value, f.at, {"mode", "delay"})) {
                    if (g.key == "mode") {
                        s.replies = r_.Choice<ServiceSettings::Replies>(
                                          g, {{"answer", ServiceSettings::Replies::Answer},
                                              {"ignore", ServiceSettings::Replies::Ignore},
                                              {"delay", ServiceSettings::Replies::Delay}})
                                        .value_or(ServiceSettings::Replies::Answer);
                    } else {
                        s.replyDelay = r_.Duration(g).value_or(std::chrono::nanoseconds(0));
                    }
                }
            } else {
                s.instanceIdSuccess =
                    r_.Choice<bool>(f, {{"success", true}, {"failure", false}}).value_or(true);
            }
        }
        return s;
    }

    // --- steps ------------------------------------------------------------------------

    void StepEntry(const Entry& element)
    {
        Step step;
        step.line = element.at.line;
        if (element.value.IsScalar()) {
            step.kind = element.value.Scalar();
        } else if (element.value.IsMap() && element.value.size() == 1) {
            YAML::Node name = element.value.begin()->first;
            step.kind = name.IsScalar() ? name.Scalar() : "?";
        } else {
            r_.Fail(element.at, "a step is a name (idle) or a mapping of one step name to its "
                                "arguments, got " +
                                    Describe(element.value));
            return;
        }
        const Entry args = element.value.IsScalar()
                               ? Entry{"", YAML::Node(), element.at}
                               : Entry{step.kind, element.value.begin()->second,
                                       element.at.Key(step.kind, element.at.line)};
        std::optional<StepAction> action = StepArguments(step.kind, args);
        if (action) {
            step.action = std::move(*action);
            stepPlaces_.push_back(At{element.at.path + "." + step.kind, element.at.line});
            s_.steps.push_back(std::move(step));
        }
    }

    std::optional<StepAction> StepArguments(const std::string& kind, const Entry& a)
    {
        size_t before = r_.ProblemCount();
        std::optional<StepAction> out;
        auto none = [&](StepAction action) {
            if (!a.value.IsNull()) {
                r_.Fail(a.at, "takes no arguments, got " + Describe(a.value));
            }
            return action;
        };
        if (kind == "plug") {
            PlugStep s;
            auto f = r_.Entries(a.value, a.at, {"port", "device"});
            if (const Entry* port = r_.Require(f, "port", a.at)) {
                s.port = r_.Text(*port).value_or("");
            }
            if (const Entry* device = r_.Require(f, "device", a.at)) {
                s.device = r_.Text(*device).value_or("");
            }
            out = s;
        } else if (kind == "unplug") {
            UnplugStep s;
            auto f = r_.Entries(a.value, a.at, {"port"});
            if (const Entry* port = r_.Require(f, "port", a.at)) {
                s.port = r_.Text(*port).value_or("");
            }
            out = s;
        } else if (kind == "unplug_controller") {
            out = UnplugControllerStep{r_.Text(a).value_or("")};
        } else if (kind == "plug_controller") {
            out = PlugControllerStep{r_.Text(a).value_or("")};
        } else if (kind == "idle") {
            out = none(IdleStep{});
        } else if (kind == "reset_devices") {
            out = none(ResetDevicesStep{});
        } else if (kind == "policy") {
            PolicyStep s;
            for (const Entry& f : r_.Entries(a.value, a.at, {"stamp", "default", "rules"})) {
                if (f.key == "stamp") {
                    auto n = r_.Signed(f, 0, INT32_MAX);
                    s.policy.stamp = n ? std::optional(int32_t(*n)) : std::nullopt;
                } else if (f.key == "default") {
                    s.policy.defaultAction = Action(f);
                } else {
                    s.policy.rules = Rules(f);
                }
            }
            out = s;
        } else if (kind == "service") {
            auto action =
                r_.Choice<ServiceStep::Action>(a, {{"start", ServiceStep::Action::Start},
                                                   {"stop", ServiceStep::Action::Stop},
                                                   {"close", ServiceStep::Action::Close}});
            out = ServiceStep{action.value_or(ServiceStep::Action::Start)};
        } else if (kind == "advance") {
            out = AdvanceStep{r_.Duration(a).value_or(std::chrono::nanoseconds(0))};
        } else if (kind == "log_level") {
            out = LogLevelStep{uint32_t(r_.Unsigned(a, UINT32_MAX).value_or(0))};
        } else if (kind == "write") {
            WriteStep s;
            auto f = r_.Entries(a.value, a.at, {"port", "lba", "hex"});
            BlockAddress(f, a, s);
            if (const Entry* hex = r_.Require(f, "hex", a.at)) {
                auto data = r_.Hex(*hex);
                if (data && data->empty()) {
                    r_.Fail(hex->at, "nothing to write");
                }
                s.data = data.value_or(std::vector<uint8_t>{});
            }
            out = s;
        } else if (kind == "read") {
            ReadStep s;
            auto f = r_.Entries(a.value, a.at, {"port", "lba", "blocks"});
            BlockAddress(f, a, s);
            if (const Entry* blocks = r_.Find(f, "blocks")) {
                s.blocks = uint32_t(r_.Unsigned(*blocks, 256, 1).value_or(1));
            }
            out = s;
        } else if (kind == "open") {
            OpenStep s;
            auto f = r_.Entries(a.value, a.at, {"path", "account", "access", "as"});
            if (const Entry* path = r_.Require(f, "path", a.at)) {
                s.path = r_.Text(*path).value_or("");
            }
            if (const Entry* as = r_.Require(f, "as", a.at)) {
                s.as = r_.Text(*as).value_or("");
            }
            if (const Entry* account = r_.Find(f, "account")) {
                s.account = AccountOf(*account).value_or(Account::System);
            }
            if (const Entry* access = r_.Find(f, "access")) {
                s.access = AccessOf(*access).value_or(Access::ReadWrite);
            }
            out = s;
        } else if (kind == "ioctl") {
            out = Ioctl(a);
        } else if (kind == "close") {
            out = CloseStep{r_.Text(a).value_or("")};
        } else if (kind == "snapshot") {
            out = SnapshotStep{r_.Text(a).value_or("")};
        } else {
            r_.Fail(a.at, "unknown step '" + kind +
                              "' (expected one of: plug, unplug, unplug_controller, "
                              "plug_controller, idle, policy, service, advance, log_level, "
                              "reset_devices, write, read, open, ioctl, close, snapshot)");
            return std::nullopt;
        }
        return r_.ProblemCount() == before ? out : std::nullopt;
    }

    // The port and first block of a read or write; the block defaults to 0.
    template <class BlockStep>
    void BlockAddress(const std::vector<Entry>& f, const Entry& a, BlockStep& s)
    {
        if (const Entry* port = r_.Require(f, "port", a.at)) {
            s.port = r_.Text(*port).value_or("");
        }
        if (const Entry* lba = r_.Find(f, "lba")) {
            s.lba = r_.Unsigned(*lba, UINT32_MAX).value_or(0);
        }
    }

    IoctlStep Ioctl(const Entry& a)
    {
        IoctlStep s;
        auto f = r_.Entries(a.value, a.at,
                            {"handle", "path", "account", "access", "code", "input", "output"});
        const Entry* handle = r_.Find(f, "handle");
        const Entry* path = r_.Find(f, "path");
        if ((handle == nullptr) == (path == nullptr) && a.value.IsMap()) {
            r_.Fail(a.at, "give either 'handle' (an open handle) or 'path' (a one-off open)");
        }
        if (handle != nullptr) {
            s.handle = r_.Text(*handle);
            for (const char* key : {"account", "access"}) {
                if (const Entry* e = r_.Find(f, key)) {
                    r_.Fail(e->at, "belongs to the open of the handle, not to the ioctl");
                }
            }
        }
        if (path != nullptr) {
            s.path = r_.Text(*path).value_or("");
        }
        if (const Entry* account = r_.Find(f, "account"); account && path) {
            s.account = AccountOf(*account).value_or(Account::System);
        }
        if (const Entry* access = r_.Find(f, "access"); access && path) {
            s.access = AccessOf(*access).value_or(Access::ReadWrite);
        }
        if (const Entry* code = r_.Require(f, "code", a.at)) {
            s.code = uint32_t(r_.Unsigned(*code, UINT32_MAX).value_or(0));
        }
        if (const Entry* input = r_.Find(f, "input")) {
            s.input = r_.Hex(*input).value_or(std::vector<uint8_t>{});
        }
        if (const Entry* output = r_.Find(f, "output")) {
            s.output = uint32_t(r_.Unsigned(*output, 1u << 20).value_or(0));
        }
        return s;
    }

    Scenario& s_;
    Reader& r_;
    std::vector<PendingDevice> pendingDevices_;

public:
    std::vector<At> controllerLines_, driverLines_;
    std::vector<At> stepPlaces_;
};

}  // namespace

winsim::se::TokenKind TokenOf(Account account)
{
    switch (account) {
    case Account::Admin:
        return winsim::se::TokenKind::Administrator;
    case Account::User:
        return winsim::se::TokenKind::User;
    default:
        return winsim::se::TokenKind::LocalSystem;
    }
}

const char* AccountName(Account account)
{
    switch (account) {
    case Account::Admin:
        return "admin";
    case Account::User:
        return "user";
    default:
        return "system";
    }
}

uint32_t AccessMask(Access access)
{
    constexpr uint32_t kFileReadData = 0x0001, kFileWriteData = 0x0002;
    switch (access) {
    case Access::Read:
        return kFileReadData;
    case Access::Write:
        return kFileWriteData;
    case Access::ReadWrite:
        return kFileReadData | kFileWriteData;
    default:
        return 0;
    }
}

bool NeedsService(const Step& step)
{
    return std::holds_alternative<PolicyStep>(step.action) ||
           std::holds_alternative<ServiceStep>(step.action) ||
           std::holds_alternative<LogLevelStep>(step.action) ||
           std::holds_alternative<ResetDevicesStep>(step.action);
}

LoadResult LoadScenario(const std::string& text, const std::string& file)
{
    LoadResult result;
    result.scenario.file = file;
    Reader reader(file, result.problems);
    YAML::Node root;
    try {
        root = YAML::Load(text);
    } catch (const YAML::Exception& error) {
        bool placed = !error.mark.is_null();
        result.problems.push_back(Problem{file, placed ? error.mark.line + 1 : 0, "",
                                          "not valid YAML or JSON: " + error.msg,
                                          placed ? error.mark.column + 1 : 0});
        return result;
    }
    reader.CheckUtf8(root, At{});
    ScenarioReader scenarioReader(result.scenario, reader);
    scenarioReader.Document(root);
    CheckReferences(result.scenario,
                    Places{scenarioReader.controllerLines_, scenarioReader.driverLines_,
                           scenarioReader.stepPlaces_},
                    reader);
    std::stable_sort(result.problems.begin(), result.problems.end(),
                     [](const Problem& a, const Problem& b) { return a.line < b.line; });
    return result;
}

LoadResult LoadScenarioFile(const std::string& path)
{
    bool standardInput = path == "-";
    std::string name = standardInput ? "standard input" : path;
    int fd = standardInput ? STDIN_FILENO : open(path.c_str(), O_RDONLY | O_CLOEXEC);
    std::string text;
    int error = fd < 0 ? errno : 0;
    char buffer[65536];
    while (error == 0) {
        ssize_t n = read(fd, buffer, sizeof buffer);
        if (n < 0 && errno == EINTR) {
            continue;
        }
        if (n <= 0) {
            error = n < 0 ? errno : 0;
            break;
        }
        text.append(buffer, size_t(n));
    }
    if (fd >= 0 && !standardInput) {
        close(fd);
    }
    if (error != 0) {
        // "No such file or directory" reads as part of the sentence: lower case.
        std::string reason = std::strerror(error);
        if (!reason.empty()) {
            reason[0] = char(std::tolower(static_cast<unsigned char>(reason[0])));
        }
        LoadResult result;
        result.scenario.file = name;
        result.problems.push_back(Problem{name, 0, "", "cannot be read: " + reason});
        return result;
    }
    return LoadScenario(text, name);
}

}  // namespace olmardc::sim
