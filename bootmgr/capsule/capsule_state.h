// The mutable state of the firmware update steps, one constant-initialised record that
// ResetCapsuleState clears.
#pragma once

#include "uefi/pi_protocols.h"

struct CapsuleState {
  // The SMM communication protocol is looked up on the first send only; a failed lookup
  // disables validation for the rest of the boot.
  BOOLEAN SmmLookupDone;
  EFI_SMM_COMMUNICATION_PROTOCOL* SmmCommunication;  // NULL after a failed lookup
  // CleanCapsuleVariables runs once per boot.
  BOOLEAN VariablesCleaned;
};

extern constinit CapsuleState gCapsule;
