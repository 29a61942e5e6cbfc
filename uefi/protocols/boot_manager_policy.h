// Boot manager policy: the protocol through which applications ask the boot manager to
// connect a device path or a whole class of devices, and the three device class GUIDs.
#pragma once

#include "uefi/base.h"

struct EFI_DEVICE_PATH_PROTOCOL;

inline constexpr EFI_GUID EFI_BOOT_MANAGER_POLICY_PROTOCOL_GUID = {
    0xFEDF8E0C, 0xE147, 0x11E3, {0x99, 0x03, 0xB8, 0xE8, 0x56, 0x2C, 0xBA, 0xFA}};

// The interface revision defined for the first version of the protocol. A producer may
// report a later minor revision.
inline constexpr UINT64 EFI_BOOT_MANAGER_POLICY_PROTOCOL_REVISION = 0x00010000;

// Device classes for ConnectDeviceClass.
inline constexpr EFI_GUID EFI_BOOT_MANAGER_POLICY_CONSOLE_GUID = {
    0xCAB0E94C, 0xE15F, 0x11E3, {0x91, 0x8D, 0xB8, 0xE8, 0x56, 0x2C, 0xBA, 0xFA}};
inline constexpr EFI_GUID EFI_BOOT_MANAGER_POLICY_NETWORK_GUID = {
    0xD04159DC, 0xE15F, 0x11E3, {0xB2, 0x61, 0xB8, 0xE8, 0x56, 0x2C, 0xBA, 0xFA}};
inline constexpr EFI_GUID EFI_BOOT_MANAGER_POLICY_CONNECT_ALL_GUID = {
    0x113B2126, 0xFC8A, 0x11E3, {0xBD, 0x6C, 0xB8, 0xE8, 0x56, 0x2C, 0xBA, 0xFA}};

struct EFI_BOOT_MANAGER_POLICY_PROTOCOL;

typedef EFI_STATUS(EFIAPI* EFI_BOOT_MANAGER_POLICY_CONNECT_DEVICE_PATH)(IN EFI_BOOT_MANAGER_POLICY_PROTOCOL* This,
                                                                        IN EFI_DEVICE_PATH_PROTOCOL* DevicePath,
                                                                        IN BOOLEAN Recursive);
typedef EFI_STATUS(EFIAPI* EFI_BOOT_MANAGER_POLICY_CONNECT_DEVICE_CLASS)(IN EFI_BOOT_MANAGER_POLICY_PROTOCOL* This,
                                                                         IN EFI_GUID* Class);

struct EFI_BOOT_MANAGER_POLICY_PROTOCOL {
  static constexpr EFI_GUID Guid = EFI_BOOT_MANAGER_POLICY_PROTOCOL_GUID;

  UINT64 Revision;
  EFI_BOOT_MANAGER_POLICY_CONNECT_DEVICE_PATH ConnectDevicePath;
  EFI_BOOT_MANAGER_POLICY_CONNECT_DEVICE_CLASS ConnectDeviceClass;
};
static_assert(sizeof(EFI_BOOT_MANAGER_POLICY_PROTOCOL) == 24);
static_assert(offsetof(EFI_BOOT_MANAGER_POLICY_PROTOCOL, ConnectDevicePath) == 8);
static_assert(offsetof(EFI_BOOT_MANAGER_POLICY_PROTOCOL, ConnectDeviceClass) == 16);
