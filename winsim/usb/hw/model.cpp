// Device models as data: compiling a field description into the descriptors a device
// returns, raw descriptor bytes, the capture loader and the in-memory disk.
#include <algorithm>
#include <charconv>
#include <cstring>
#include <fstream>
#include <stdexcept>

#include <nlohmann/json.hpp>

#include "text.h"
#include "usb100.h"
#include "winsim/usb.h"

namespace winsim::usb {
namespace {

void Put16(std::vector<uint8_t>& out, uint16_t v)
{
    out.push_back(uint8_t(v));
    out.push_back(uint8_t(v >> 8));
}

// Assigns string indexes in the order strings are met.
struct StringTable {
    std::map<uint8_t, std::u16string> strings;
    uint8_t next = 1;
    uint8_t Add(const std::optional<std::string>& text)
    {
        if (!text) {
            return 0;
        }
        strings[next] = Utf16(*text);
        return next++;
    }
};

uint8_t EndpointAttributes(TransferType type)
{
    return uint8_t(type);
}

void AppendInterface(std::vector<uint8_t>& out, const InterfaceDef& def, uint8_t number,
                     uint8_t alternate, StringTable& strings)
{
    out.insert(out.end(),
               {9, USB_INTERFACE_DESCRIPTOR_TYPE, number, alternate, uint8_t(def.endpoints.size()),
                def.cls, def.subclass, def.protocol, strings.Add(def.string)});
    out.insert(out.end(), def.extra.begin(), def.extra.end());
    for (const EndpointDef& e : def.endpoints) {
        out.insert(out.end(),
                   {7, USB_ENDPOINT_DESCRIPTOR_TYPE, e.address, EndpointAttributes(e.type)});
        Put16(out, e.maxPacket);
        out.push_back(e.interval);
    }
}

std::shared_ptr<Disk> MakeDisk(const std::optional<StorageDef>& storage)
{
    return storage ? std::make_shared<Disk>(*storage) : nullptr;
}

// A hub (device class 9) needs downstream ports; four unless the model says.
unsigned PortsOf(const std::vector<uint8_t>& device, unsigned ports)
{
    return ports == 0 && device.size() > 4 && device[4] == USB_DEVICE_CLASS_HUB ? 4 : ports;
}

}  // namespace

Disk::Disk(const StorageDef& def) : blocks_(def.blocks), blockSize_(def.blockSize)
{
    if (blockSize_ == 0 || blocks_ == 0) {
        throw std::invalid_argument("a disk needs blocks and a block size");
    }
    bytes_.assign(size_t(blocks_) * blockSize_, 0);
    std::copy_n(def.image.begin(), std::min(def.image.size(), bytes_.size()), bytes_.begin());
}

std::vector<uint8_t> Disk::Read(uint64_t lba, uint32_t count) const
{
    std::lock_guard lock(lock_);
    if (lba + count > blocks_) {
        throw std::out_of_range("read beyond the disk");
    }
    auto first = bytes_.begin() + ptrdiff_t(lba * blockSize_);
    return {first, first + ptrdiff_t(size_t(count) * blockSize_)};
}

void Disk::Write(uint64_t lba, const std::vector<uint8_t>& data)
{
    std::lock_guard lock(lock_);
    if (data.size() % blockSize_ != 0 || lba + data.size() / blockSize_ > blocks_) {
        throw std::out_of_range("write beyond the disk or of a partial block");
    }
    std::memcpy(bytes_.data() + lba * blockSize_, data.data(), data.size());
}

Model BuildModel(const DeviceDef& def)
{
    auto model = std::make_shared<DeviceModel>();
    model->name = def.name;
    StringTable strings;
    uint8_t manufacturer = strings.Add(def.manufacturer);
    uint8_t product = strings.Add(def.product);
    uint8_t serial = strings.Add(def.serial);
    std::vector<uint8_t>& d = model->deviceDescriptor;
    d = {18, USB_DEVICE_DESCRIPTOR_TYPE};
    Put16(d, def.bcdUsb);
    d.insert(d.end(), {def.cls, def.subclass, def.protocol, def.maxPacket0});
    Put16(d, def.vid);
    Put16(d, def.pid);
    Put16(d, def.bcdDevice);
    d.insert(d.end(), {manufacturer, product, serial, uint8_t(def.configurations.size())});
    uint8_t value = 1;
    for (const ConfigurationDef& c : def.configurations) {
        std::vector<uint8_t> out = {9,
                                    USB_CONFIGURATION_DESCRIPTOR_TYPE,
                                    0,
                                    0,
                                    uint8_t(c.interfaces.size()),
                                    value++,
                                    strings.Add(c.string),
                                    c.attributes,
                                    c.maxPower};
        for (size_t i = 0; i < c.interfaces.size(); ++i) {
            for (const AssociationDef& a : c.associations) {
                if (a.firstInterface == i) {
                    out.insert(out.end(),
                               {8, USB_INTERFACE_ASSOCIATION_DESCRIPTOR_TYPE, a.firstInterface,
                                a.interfaceCount, a.cls, a.subclass, a.protocol, 0});
                }
            }
            const InterfaceDef& iface = c.interfaces[i];
            AppendInterface(out, iface, uint8_t(i), 0, strings);
            for (size_t alt = 0; alt < iface.alternates.size(); ++alt) {
                AppendInterface(out, iface.alternates[alt], uint8_t(i), uint8_t(alt + 1), strings);
            }
        }
        out[2] = uint8_t(out.size());
        out[3] = uint8_t(out.size() >> 8);
        model->configurations.push_back(std::move(out));
    }
    model->strings = std::move(strings.strings);
    model->speed = def.speed;
    model->ports = PortsOf(model->deviceDescriptor, def.ports);
    model->behaviour = def.behaviour;
    model->disk = MakeDisk(def.storage);
    model->objects = std::make_shared<ObjectStore>(def.media.value_or(MtpDef{}));
    return model;
}

Model RawModel(const RawDef& def)
{
    if (def.device.size() < 8) {
        throw std::invalid_argument("raw device descriptor of " +
                                    std::to_string(def.device.size()) +
                                    " bytes: a device answers at least 8");
    }
    auto model = std::make_shared<DeviceModel>();
    model->name = def.name;
    model->deviceDescriptor = def.device;
    model->configurations = def.configurations;
    for (const auto& [index, text] : def.strings) {
        model->strings[index] = Utf16(text);
    }
    model->speed = def.speed;
    model->ports = PortsOf(model->deviceDescriptor, def.ports);
    model->behaviour = def.behaviour;
    model->disk = MakeDisk(def.storage);
    model->objects = std::make_shared<ObjectStore>(def.media.value_or(MtpDef{}));
    return model;
}

std::vector<uint8_t> ParseHex(std::string_view text)
{
    std::vector<uint8_t> out;
    int high = -1;
    for (char c : text) {
        int nibble;
        if (c >= '0' && c <= '9') {
            nibble = c - '0';
        } else if (c >= 'a' && c <= 'f') {
            nibble = c - 'a' + 10;
        } else if (c >= 'A' && c <= 'F') {
            nibble = c - 'A' + 10;
        } else if (c == ' ' || c == '\t' || c == '\n' || c == ':' || c == '-') {
            if (high >= 0) {
                throw std::invalid_argument("hex byte split by a separator");
            }
            continue;
        } else {
            throw std::invalid_argument(std::string("not a hex digit: '") + c + "'");
        }
        if (high < 0) {
            high = nibble;
        } else {
            out.push_back(uint8_t(high << 4 | nibble));
            high = -1;
        }
    }
    if (high >= 0) {
        throw std::invalid_argument("odd number of hex digits");
    }
    return out;
}

Capture LoadCapture(const std::filesystem::path& file)
{
    std::ifstream in(file, std::ios::binary);
    if (!in) {
        throw std::runtime_error(file.string() + ": cannot be read");
    }
    auto fail = [&](const std::string& what) -> std::runtime_error {
        return std::runtime_error(file.string() + ": " + what);
    };
    nlohmann::json doc = nlohmann::json::parse(in, nullptr, false);
    if (doc.is_discarded() || !doc.is_object()) {
        throw fail("not a JSON object");
    }
    auto str = [&](const char* key) -> std::string {
        auto it = doc.find(key);
        if (it == doc.end() || !it->is_string()) {
            throw fail(std::string("missing string '") + key + "'");
        }
        return it->get<std::string>();
    };
    Capture capture;
    capture.file = file;
    capture.raw.name = file.stem().string();
    try {
        capture.vidPid = str("vid_pid");
        capture.expectedKind = str("expected_kind");
        capture.raw.device = ParseHex(str("device_descriptor_hex"));
        if (auto exact = doc.find("exact_bytes"); exact != doc.end() && exact->is_boolean()) {
            capture.exactBytes = exact->get<bool>();
        }
        auto configs = doc.find("configurations_hex");
        if (configs == doc.end() || !configs->is_array()) {
            throw fail("missing array 'configurations_hex'");
        }
        for (const nlohmann::json& c : *configs) {
            if (!c.is_string()) {
                throw fail("configurations_hex holds a non-string");
            }
            capture.raw.configurations.push_back(ParseHex(c.get<std::string>()));
        }
        if (auto strings = doc.find("strings"); strings != doc.end() && strings->is_object()) {
            for (const auto& [key, value] : strings->items()) {
                int index = 0;
                auto [end, error] = std::from_chars(key.data(), key.data() + key.size(), index);
                if (error != std::errc() || end != key.data() + key.size() || index < 1 ||
                    index > 255 || !value.is_string()) {
                    throw fail("bad string entry '" + key + "'");
                }
                capture.raw.strings[uint8_t(index)] = value.get<std::string>();
            }
        }
    } catch (const std::invalid_argument& e) {
        throw fail(e.what());
    }
    return capture;
}

}  // namespace winsim::usb
