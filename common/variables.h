// Reading UEFI variables into pool buffers.
#pragma once

#include "uefi/system_table.h"

// Reads a variable into a new pool buffer of exactly its size; the caller frees *buffer.
// *buffer is NULL and *size 0 on entry to the read; *size receives the size reported.
//   status of GetVariable  when the size query answers anything but EFI_BUFFER_TOO_SMALL
//   EFI_OUT_OF_RESOURCES   the buffer could not be allocated
//   EFI_INVALID_PARAMETER  NULL arguments;  EFI_NOT_READY before UtilityLayerInit
// On a failed second read the buffer is freed and *buffer stays NULL.
EFI_STATUS ReadVariableAlloc(const CHAR16* name, const EFI_GUID* guid, void** buffer, UINTN* size);

// Reads a variable into a caller-held buffer that grows: *buffer (NULL or pool) holds *size
// bytes. On EFI_BUFFER_TOO_SMALL the old buffer is freed, one of the reported size is allocated
// and stored back, and the read is repeated. On success *size is the variable's size; on
// failure *size is the capacity of *buffer, so that the next call can reuse it. The caller
// frees *buffer after its last use.
//
//   void* buf = nullptr; UINTN size = 0;
//   ReadVariableInto(u"Setup", &kSetupGuid, nullptr, &size, &buf);
//   ReadVariableInto(u"PchSetup", &kPchSetupGuid, nullptr, &size, &buf);   // reuses or grows
//   FreePool(buf);
EFI_STATUS ReadVariableInto(const CHAR16* name, const EFI_GUID* guid, UINT32* attributes,
                            UINTN* size, void** buffer);

// Writes a variable unless the store already holds exactly these bytes under these attributes,
// so that a boot in which nothing changed wears no flash. A deletion (size 0) of a variable that
// does not exist writes nothing either and answers EFI_NOT_FOUND, as SetVariable would. When
// the stored value cannot be compared (no pool for the copy), the write is made.
//   EFI_SUCCESS            written, or already stored as given
//   status of SetVariable  otherwise
EFI_STATUS WriteVariableIfChanged(const CHAR16* name, const EFI_GUID* guid, UINT32 attributes, UINTN size,
                                  const void* data);
