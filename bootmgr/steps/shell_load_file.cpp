/*
 * Serves the built-in shell's PE32 image to load-file callers. BuiltInShellLoadFile chooses the
 * file name, the shell's own or one from a firmware-file node in the path, and tries the volumes
 * recorded in gBds until one answers. SignalEndOfDxe fills that list, so it has to run first.
 */
#include "bootmgr/steps/shell_load_file.h"

#include "bootmgr/entry/driver_state.h"
#include "common/device_path.h"
#include "common/image_context.h"
#include "uefi/pi_protocols.h"

constinit const BuiltInShellDevicePath kBuiltInShellDevicePath = {
    {{MEDIA_DEVICE_PATH, MEDIA_VENDOR_DP, {sizeof(VENDOR_DEVICE_PATH), 0}}, kBuiltInShellVendorGuid},
    {END_DEVICE_PATH_TYPE, END_ENTIRE_DEVICE_PATH_SUBTYPE, {sizeof(EFI_DEVICE_PATH_PROTOCOL), 0}},
};

EFI_STATUS EFIAPI BuiltInShellLoadFile(EFI_LOAD_FILE_PROTOCOL*, EFI_DEVICE_PATH_PROTOCOL* path, BOOLEAN,
                                       UINTN* bufferSize, VOID* buffer) {
  // A null buffer is accepted only with size 0, which is how a caller asks for the size.
  if (bufferSize == nullptr || (*bufferSize != 0 && buffer == nullptr)) return EFI_INVALID_PARAMETER;

  EFI_GUID file = kBuiltInShellFileGuid;
  if (path != nullptr && !IsEndEntireNode(path) && !IsEndInstanceNode(path)) {
    if (path->Type != MEDIA_DEVICE_PATH || path->SubType != MEDIA_PIWG_FW_FILE_DP ||
        NodeLength(path) < sizeof(MEDIA_FW_VOL_FILEPATH_DEVICE_PATH))
      return EFI_INVALID_PARAMETER;
    file = reinterpret_cast<const MEDIA_FW_VOL_FILEPATH_DEVICE_PATH*>(path)->FvFileName;
  }
  if (gBds.FirmwareVolumeHandleCount == 0) return EFI_NOT_FOUND;

  // With no caller buffer the volume is given a placeholder and the caller's size, so that it
  // answers with the size it needs instead of allocating.
  UINT8 placeholder = 0;
  EFI_STATUS last = EFI_NOT_FOUND;
  for (UINTN i = 0; i < gBds.FirmwareVolumeHandleCount; ++i) {
    EFI_FIRMWARE_VOLUME2_PROTOCOL* fv = nullptr;
    if (EFI_ERROR(gImage.BootServices->HandleProtocol(gBds.FirmwareVolumeHandles[i], &EFI_FIRMWARE_VOLUME2_PROTOCOL_GUID,
                                                      reinterpret_cast<void**>(&fv))) ||
        fv == nullptr)
      continue;
    void* target = buffer != nullptr ? buffer : &placeholder;
    // Taken afresh for each volume, because ReadSection may change it even when it fails.
    UINTN size = *bufferSize;
    UINT32 authentication = 0;
    EFI_STATUS status = fv->ReadSection(fv, &file, EFI_SECTION_PE32, 0, &target, &size, &authentication);
    if (EFI_ERROR(status)) {
      last = status;
      continue;
    }
    *bufferSize = size;
    // The firmware volume's too-small answer is a warning, so it passes the EFI_ERROR test above;
    // load-file callers expect an error instead. A query with size 0 for a 900000-byte section
    // sets *bufferSize to 900000 and returns EFI_BUFFER_TOO_SMALL.
    return status == EFI_WARN_BUFFER_TOO_SMALL ? EFI_BUFFER_TOO_SMALL : status;
  }
  return last;
}
