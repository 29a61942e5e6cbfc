// SMM validation of a BIOS Guard update image: the image travels chunk by chunk through the
// capsule work buffer to the BIOS Guard SMM handler, which then validates what it assembled.
#include "bootmgr/capsule/capsule.h"
#include "bootmgr/capsule/capsule_state.h"
#include "bootmgr/entry/driver_state.h"
#include "common/bytes.h"
#include "common/image_context.h"

constinit CapsuleState gCapsule = {};

void ResetCapsuleState() { gCapsule = {}; }

namespace {

static_assert(kCapsuleWorkBufferSize == BIOS_GUARD_SMM_BUFFER_SIZE);

// Sends the message prepared in the work buffer (address, offset and length already set) as
// function `function`; the result is what the handler stored in the status field.
EFI_STATUS Send(BIOS_GUARD_SMM_MESSAGE* message, UINT64 function) {
  if (!gCapsule.SmmLookupDone) {
    gCapsule.SmmLookupDone = TRUE;
    EFI_SMM_COMMUNICATION_PROTOCOL* smm = nullptr;
    const EFI_STATUS status = gImage.BootServices->LocateProtocol(&EFI_SMM_COMMUNICATION_PROTOCOL_GUID, nullptr,
                                                                  reinterpret_cast<void**>(&smm));
    if (EFI_ERROR(status)) return status;
    gCapsule.SmmCommunication = smm;
  }
  if (gCapsule.SmmCommunication == nullptr) return static_cast<EFI_STATUS>(BIOS_GUARD_SMM_STATUS_UNANSWERED);

  message->HeaderGuid = BIOS_GUARD_SMM_HANDLER_GUID;
  message->MessageLength = BIOS_GUARD_SMM_MESSAGE_LENGTH;
  message->Function = function;
  message->Status = BIOS_GUARD_SMM_STATUS_UNANSWERED;
  UINTN size = BIOS_GUARD_SMM_BUFFER_SIZE;
  const EFI_STATUS status = gCapsule.SmmCommunication->Communicate(gCapsule.SmmCommunication, message, &size);
  if (EFI_ERROR(status)) return status;
  return static_cast<EFI_STATUS>(message->Status);
}

}  // namespace

EFI_STATUS ValidateInSmm(const VOID* image, UINTN size) {
  if (image == nullptr && size != 0) return EFI_INVALID_PARAMETER;
  auto* message = static_cast<BIOS_GUARD_SMM_MESSAGE*>(gBds.CapsuleWorkBuffer);
  if (message == nullptr) return EFI_OUT_OF_RESOURCES;

  const auto* bytes = static_cast<const UINT8*>(image);
  for (UINTN sent = 0; sent < size;) {
    const UINTN left = size - sent;
    const UINTN chunk = left < BIOS_GUARD_SMM_CHUNK_SIZE ? left : BIOS_GUARD_SMM_CHUNK_SIZE;
    CopyBytes(message->Chunk, bytes + sent, chunk);
    message->Address = reinterpret_cast<UINTN>(message->Chunk);
    message->Offset = sent;
    message->Length = chunk;
    const EFI_STATUS status = Send(message, BIOS_GUARD_SMM_FUNCTION_CHUNK);
    if (EFI_ERROR(status)) return status;
    sent += chunk;
  }

  message->Address = reinterpret_cast<UINTN>(image);
  message->Offset = size;
  return Send(message, BIOS_GUARD_SMM_FUNCTION_VALIDATE);
}
