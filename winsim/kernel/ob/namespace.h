// The object namespace: directories, symbolic links and named device objects under "\".
//
//   \Device          named device objects (IoCreateDevice)
//   \GLOBAL??        the global DOS device names (symbolic links, IoCreateSymbolicLink)
//   \GLOBAL??\Global -> \GLOBAL??
//   \??              -> \GLOBAL??   (one session: its DOS device directory is the global one)
//   \DosDevices      -> \??
//
// So \DosDevices\X, \DosDevices\Global\X, \??\X and \GLOBAL??\X all name one link. Names
// compare case-insensitively. A symbolic link met inside a name is always followed; the
// last component's link only when the caller asks (opening the link itself does not).
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "ob/object.h"
#include "se/security.h"

namespace winsim::ob {

// Names for reports: ASCII kept, anything else as '?'.
std::string Narrow(std::u16string_view text);

// A link keeps its target as the creator's counted string: the text and the MaximumLength
// it came with (at least the text's length; the bytes past the text read as zeros), which
// a query with a ReturnedLength pointer hands back whole. Links the system makes itself
// carry a terminator.
class SymbolicLink final : public Object {
public:
    SymbolicLink(std::u16string path, std::u16string target,
                 std::optional<USHORT> maximumLength = std::nullopt,
                 std::shared_ptr<const se::Descriptor> security = nullptr)
        : path_(std::move(path)), target_(std::move(target)),
          maximumLength_(maximumLength.value_or(USHORT((target_.size() + 1) * sizeof(char16_t)))),
          security_(std::move(security))
    {
    }
    std::string_view TypeName() const override { return "SymbolicLink"; }
    std::string Name() const override;
    const std::u16string& Path() const { return path_; }
    const std::u16string& Target() const { return target_; }
    USHORT TargetMaximumLength() const { return maximumLength_; }
    // Null: the link admits everybody (the links drivers make with IoCreateSymbolicLink).
    const se::Descriptor* Security() const { return security_.get(); }

private:
    const std::u16string path_;
    const std::u16string target_;
    const USHORT maximumLength_;
    const std::shared_ptr<const se::Descriptor> security_;
};

struct Lookup {
    std::shared_ptr<Object> object;   // what the name reached: a directory, link or device
    PDEVICE_OBJECT device = nullptr;  // when it reached a device: referenced for the caller
    std::u16string path;              // the reached object's own full name
    std::u16string remainder;  // past a device, the rest of the name as given ("\x", "\"); else ""
};

// Resolves an absolute Name. STATUS_OBJECT_NAME_NOT_FOUND when the last component is
// missing, STATUS_OBJECT_PATH_NOT_FOUND when an earlier one is, STATUS_OBJECT_NAME_INVALID
// for an empty component before a device (past one, the name is the device's to parse),
// STATUS_OBJECT_PATH_SYNTAX_BAD for a relative name.
NTSTATUS LookupName(std::u16string_view name, bool followLastLink, Lookup* result);

// Names Device; STATUS_OBJECT_NAME_COLLISION when the name is taken.
NTSTATUS InsertDeviceName(std::u16string_view name, PDEVICE_OBJECT device);
// Removes Device's name (IoDeleteDevice).
void RemoveDeviceName(std::u16string_view name, PDEVICE_OBJECT device);
// Creates a symbolic link at Name pointing to Target (taken as text, not checked), whose
// target's MaximumLength is the creator's (at least Target's length), or Target's length
// plus a terminator when not given.
NTSTATUS InsertSymbolicLink(std::u16string_view name, std::u16string_view target,
                            std::optional<USHORT> targetMaximumLength = std::nullopt,
                            std::shared_ptr<const se::Descriptor> security = nullptr);
// Removes the link at Name: STATUS_OBJECT_NAME_NOT_FOUND when there is none,
// STATUS_OBJECT_TYPE_MISMATCH when the name is not a link. Open handles keep the link
// object (still queryable) after its name is gone.
NTSTATUS RemoveSymbolicLink(std::u16string_view name);

}  // namespace winsim::ob
