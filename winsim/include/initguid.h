// Included by the one source file that defines the GUIDs its headers declare with
// DEFINE_GUID. In the simulation every DEFINE_GUID already defines its GUID in place (a
// file-local constant), so a source that includes this header and one that does not
// build alike; INITGUID is still set for code that tests it.
#pragma once

#include "ntdef.h"

#ifndef INITGUID
#define INITGUID
#endif
