// The load-file service of the built-in shell: serves the shell image (the PE32 section of its
// firmware file) from the firmware volumes recorded at End of DXE.
#pragma once

#include "uefi/device_path.h"
#include "uefi/protocols/file_system.h"

inline constexpr EFI_GUID kBuiltInShellFileGuid = {
    0xC57AD6B7, 0x0515, 0x40A8, {0x9D, 0x21, 0x55, 0x16, 0x52, 0x85, 0x4E, 0x37}};
inline constexpr EFI_GUID kBuiltInShellVendorGuid = {
    0x5023B95C, 0xDB26, 0x429B, {0xA6, 0x48, 0xBD, 0x47, 0x66, 0x4C, 0x80, 0x12}};

// The shell's device path: one media vendor node and the end node.
#pragma pack(push, 1)
struct BuiltInShellDevicePath {
  VENDOR_DEVICE_PATH Vendor;
  EFI_DEVICE_PATH_PROTOCOL End;
};
#pragma pack(pop)
static_assert(sizeof(BuiltInShellDevicePath) == 24);
extern const BuiltInShellDevicePath kBuiltInShellDevicePath;

EFI_STATUS EFIAPI BuiltInShellLoadFile(EFI_LOAD_FILE_PROTOCOL* This, EFI_DEVICE_PATH_PROTOCOL* FilePath,
                                       BOOLEAN BootPolicy, UINTN* BufferSize, VOID* Buffer);
