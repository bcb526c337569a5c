// The second half of loading a scenario: what its keys refer to. Controller and driver names
// are unique, and the steps are followed in order over the USB topology they build, so a
// plug into a port that is taken or on no hub, an unplug of an empty port, I/O to a device
// without storage or past its disk, and a handle used before it is opened or after it is
// closed are refused before anything runs.
#pragma once

#include <vector>

#include "scenario.h"
#include "yaml_reader.h"

namespace olmardc::sim {

// Where the loaded controllers, drivers and steps were written, index for index.
struct Places {
    const std::vector<At>& controllers;
    const std::vector<At>& drivers;
    const std::vector<At>& steps;  // path "steps[i].kind"
};

void CheckReferences(const Scenario& scenario, const Places& places, Reader& reader);

}  // namespace olmardc::sim
