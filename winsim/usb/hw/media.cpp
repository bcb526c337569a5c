// The object store of a media model and the ObjectInfo dataset both ends of an MTP
// conversation speak.
#include <stdexcept>

#include "hw/ptp.h"
#include "winsim/usb.h"

namespace winsim::usb {

ObjectStore::ObjectStore(const MtpDef& def) : storageId_(def.storageId)
{
    for (const MtpObject& object : def.objects) {
        Add(object);
    }
}

std::vector<MtpObject> ObjectStore::Objects() const
{
    std::lock_guard guard(lock_);
    std::vector<MtpObject> out;
    for (const auto& [handle, object] : objects_) {
        out.push_back(object);
    }
    return out;
}

std::optional<MtpObject> ObjectStore::Find(uint32_t handle) const
{
    std::lock_guard guard(lock_);
    auto it = objects_.find(handle);
    return it != objects_.end() ? std::optional(it->second) : std::nullopt;
}

uint32_t ObjectStore::Add(MtpObject object)
{
    std::lock_guard guard(lock_);
    if (object.parent != 0 && !objects_.contains(object.parent)) {
        throw std::invalid_argument("object \"" + object.name + "\" in a folder the store lacks");
    }
    object.handle = next_++;
    objects_[object.handle] = object;
    return object.handle;
}

bool ObjectStore::SetData(uint32_t handle, std::vector<uint8_t> data)
{
    std::lock_guard guard(lock_);
    auto it = objects_.find(handle);
    if (it == objects_.end()) {
        return false;
    }
    it->second.data = std::move(data);
    return true;
}

bool ObjectStore::Remove(uint32_t handle)
{
    std::lock_guard guard(lock_);
    if (!objects_.contains(handle)) {
        return false;
    }
    std::vector<uint32_t> doomed{handle};
    for (size_t i = 0; i < doomed.size(); ++i) {
        for (const auto& [h, object] : objects_) {
            if (object.parent == doomed[i]) {
                doomed.push_back(h);
            }
        }
    }
    for (uint32_t h : doomed) {
        objects_.erase(h);
    }
    return true;
}

std::vector<uint8_t> EncodeObjectInfo(const MtpObject& object, uint32_t storage)
{
    ptp::Writer w;
    w.U32(storage).U16(object.format).U16(0).U32(uint32_t(object.data.size()));
    w.U16(0).U32(0).U32(0).U32(0);  // no thumbnail
    w.U32(0).U32(0).U32(0);         // no image dimensions
    w.U32(object.parent).U16(object.format == 0x3001 ? 1 : 0).U32(0).U32(0);
    w.String(object.name).String("").String("").String("");
    return w.bytes;
}

std::optional<MtpObject> DecodeObjectInfo(const std::vector<uint8_t>& dataset, uint32_t* size)
{
    ptp::Reader r(dataset);
    MtpObject object;
    r.U32();  // storage
    object.format = r.U16();
    r.U16();
    uint32_t compressed = r.U32();
    r.U16();
    for (int i = 0; i < 6; ++i) {
        r.U32();
    }
    object.parent = r.U32();
    r.U16();
    r.U32();
    r.U32();
    object.name = r.String();
    if (!r.Ok()) {
        return std::nullopt;
    }
    if (size != nullptr) {
        *size = compressed;
    }
    return object;
}

}  // namespace winsim::usb
