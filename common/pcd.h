// The two PCD protocols, each located on first successful use and then kept.
//
//   const PcdProtocols& pcd = PcdAccess();
//   if (pcd.Platform != nullptr) enabled = pcd.Platform->Get8(586);
#pragma once

#include "uefi/pi_protocols.h"

struct PcdProtocols {
  EFI_PCD_PROTOCOL* Pi;    // token space GUID and token number
  PCD_PROTOCOL* Platform;  // token number
};

// A lookup that fails leaves its pointer NULL and is tried again on the next call.
const PcdProtocols& PcdAccess();
