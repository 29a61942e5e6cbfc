// The driver-wide state the utility layer works from: the image handle and the tables the
// firmware passed to the image entry. Plain, constant-initialised data; UtilityLayerInit fills
// it and clears every cache of the utility layer, so that each load of the image starts clean.
#pragma once

#include "uefi/system_table.h"

struct ImageContext {
  EFI_HANDLE ImageHandle;
  EFI_SYSTEM_TABLE* SystemTable;
  EFI_BOOT_SERVICES* BootServices;
  EFI_RUNTIME_SERVICES* RuntimeServices;
};

extern constinit ImageContext gImage;

// Called first by the image entry: records the image handle and system table (and the boot and
// runtime services it points at) and resets the caches of the variable, HOB, configuration
// table, PCD, HII string, status code and trace helpers.
void UtilityLayerInit(EFI_HANDLE imageHandle, EFI_SYSTEM_TABLE* systemTable);
