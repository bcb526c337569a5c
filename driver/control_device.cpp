// The control device and its queue of pended service requests.
#include "olmardc.h"
#include "driver/frame.h"

// The control device is not built yet, so there is never one to delete.
extern "C" void OlmarDcDeleteControlDevice(void) {}
