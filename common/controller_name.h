// The name of a controller as the drivers that manage it (or its parent's drivers) publish it
// through component name 2 / component name.
#pragma once

#include "uefi/system_table.h"

// First the drivers managing the controller itself; then, walking up the controller's device
// path one node at a time, the drivers of the first parent that owns the controller as a child.
// *name points at the driver's own string (not a copy). False when no name was found.
bool ControllerName(EFI_HANDLE controller, CHAR16** name);
