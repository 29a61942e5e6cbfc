// Reconciling the stored boot options with the devices present in this boot: the stored
// options are loaded into BootOptionList, the bootable devices are collected into
// DiscoveredDeviceList and filtered, devices are paired with options, new removable devices get
// firmware-created options, and options whose device is gone are erased (our own) or hidden
// behind the MissingDeviceMarker (the user's and the operating system's), which the next boot
// takes off again before matching.
//
// The steps themselves (InitBootOptionLists, LoadBootOrder, StripMissingDeviceMarker,
// DiscoverBootDevices, FilterBootDevices, AddBuiltInApplicationOption, MatchDevicesToOptions,
// DropUnmatchedFixedDisks, CreateOptionsForNewDevices, RemoveBuiltInOptionUnderSecureBoot,
// RemoveStaleOptions) are declared with the other steps in bootmgr/steps/steps.h; the pieces
// below are what they are made of.
#pragma once

#include "bootmgr/bootoptions/boot_option.h"
#include "common/bytes.h"
#include "uefi/device_path.h"
#include "uefi/system_table.h"

// The hardware vendor node that stands in front of the real path of an option whose device was
// missing: VenHw(99E275E7-75A0-4B37-A2E6-C5385E6C00CB), then an End-Entire node.
inline constexpr EFI_GUID MISSING_DEVICE_MARKER_GUID = {
    0x99E275E7, 0x75A0, 0x4B37, {0xA2, 0xE6, 0xC5, 0x38, 0x5E, 0x6C, 0x00, 0xCB}};
inline constexpr UINTN kMissingDeviceMarkerSize = 24;
// An option that its owner had hidden already when its device went missing carries the marker
// with one data byte, kOwnerHiddenMark: taking the marker off then leaves LOAD_OPTION_HIDDEN
// set, since this manager did not set it.
inline constexpr UINTN kOwnerHiddenMarkerSize = kMissingDeviceMarkerSize + 1;
inline constexpr UINT8 kOwnerHiddenMark = 0x01;

// The bytes of the marker path (24, or 25 with the owner's hidden mark); returns the size.
UINTN WriteMissingDeviceMarker(UINT8 (&bytes)[kOwnerHiddenMarkerSize], bool ownerHidden);
// Takes the MissingDeviceMarker path off the front of the option's list when it starts with one
// and something follows it; true when it did. *ownerHidden (may be NULL) tells whether the
// marker said the option's owner had hidden it.
bool RemoveMissingDeviceMarker(BootOption* option, bool* ownerHidden = nullptr);
// True when the option's first device path is the built-in shell's (read only when that path
// holds together inside the list).
bool HasBuiltInShellPath(const BootOption* option);
// True when the list starts with the marker's vendor node.
inline bool StartsWithMissingDeviceMarker(const UINT8* list, UINT64 length) {
  if (list == nullptr || length < sizeof(VENDOR_DEVICE_PATH)) return false;
  return list[0] == HARDWARE_DEVICE_PATH && list[1] == HW_VENDOR_DP &&
         CompareBytes(list + 4, &MISSING_DEVICE_MARKER_GUID, sizeof(EFI_GUID)) == 0;
}

// The subtype of the last messaging node of a device path (0 when there is none). The walk
// stops at the first End node, at a node shorter than its header, and after `limit` bytes.
UINT8 LastMessagingSubtype(const EFI_DEVICE_PATH_PROTOCOL* path, UINTN limit);

// Whether the option's file path list leads to the device: the first device path for an option
// of the user or an operating system, every device path of the list for a firmware-created one
// (so its NameIdentityPath must fit the device too). Each device path matches when each of its
// instances matches one of the match rules: the path leads to the device's handle; a
// partition short form with a file on it; a file on the device; the any-USB-device class node;
// an HTTP boot address; the device's identity string; a whole disk (no partition, no file) the
// device is a partition of. The legacy rule is not applied here.
bool OptionPathsMatchDevice(const BootOption* option, const DiscoveredDevice* device);
// One instance, closed by an End-Entire node, against the device: the match rules in order.
bool InstanceMatchesDevice(const EFI_DEVICE_PATH_PROTOCOL* instance, UINTN size, const DiscoveredDevice* device);
