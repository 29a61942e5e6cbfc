// The device load policy state and the three operations of DeviceLoadPolicyProtocol.
#include "bootmgr/policy/device_load_policy.h"

#include "common/bytes.h"
#include "common/device_path.h"
#include "common/image_context.h"
#include "common/pool.h"
#include "uefi/protocols/boot_manager_policy.h"
#include "uefi/protocols/pci.h"

namespace {

// One per device with a verdict other than 0; it owns its copy of the path.
struct DevicePolicyEntry {
  DevicePolicyEntry* Prev;
  DevicePolicyEntry* Next;
  EFI_DEVICE_PATH_PROTOCOL* Path;
  // In a linked entry this is kDevicePolicyRefuse: SetDevicePolicy rejects values other than 0 and
  // 1, and 0 removes the entry.
  INT32 Policy;
};

// All zero is a valid state: an empty list and no objection from either class. First and Last are
// either both null or both set.
struct DeviceLoadPolicyState {
  DevicePolicyEntry* First;  // DevicePolicyList, in the order the entries were added
  DevicePolicyEntry* Last;
  INT32 NetworkClassPolicy;
  INT32 AddInOptionRomClassPolicy;
};

constinit DeviceLoadPolicyState gPolicy = {};

inline constexpr UINT8 kPciClassNetwork = 0x02;
inline constexpr UINT32 kPciBaseClassOffset = 0x0B;

// Only 0 and 1 are verdicts; negative values are refused along with values above 1.
bool IsPolicyValue(INT32 policy) { return static_cast<UINT32>(policy) <= 1; }

// Matches the whole path byte for byte, so an entry for a controller does not cover an option ROM
// image below it. The path must already be known to be well formed, which both callers check
// first.
DevicePolicyEntry* FindEntry(const EFI_DEVICE_PATH_PROTOCOL* path) {
  const UINTN size = PathSize(path);
  for (DevicePolicyEntry* e = gPolicy.First; e != nullptr; e = e->Next) {
    if (e->Path == nullptr) continue;
    if (PathSize(e->Path) == size && CompareBytes(e->Path, path, size) == 0) return e;
  }
  return nullptr;
}

// Takes the entry out of the list without freeing it. Removing the sole entry sets both First and
// Last to null.
void Unlink(DevicePolicyEntry* e) {
  (e->Prev != nullptr ? e->Prev->Next : gPolicy.First) = e->Next;
  (e->Next != nullptr ? e->Next->Prev : gPolicy.Last) = e->Prev;
}

void Append(DevicePolicyEntry* e) {
  e->Next = nullptr;
  e->Prev = gPolicy.Last;
  (gPolicy.Last != nullptr ? gPolicy.Last->Next : gPolicy.First) = e;
  gPolicy.Last = e;
}

bool IsOptionRomNode(const EFI_DEVICE_PATH_PROTOCOL* node) {
  return (node->Type == HARDWARE_DEVICE_PATH && node->SubType == HW_MEMMAP_DP) ||
         (node->Type == MEDIA_DEVICE_PATH && node->SubType == MEDIA_RELATIVE_OFFSET_RANGE_DP);
}

// The class rules: the verdict for a path with no entry of its own.
INT32 ClassPolicyOf(const EFI_DEVICE_PATH_PROTOCOL* path) {
  // Each failed lookup here ends in kDevicePolicyAllow, so a class verdict applies just to devices
  // that can be identified through PCI I/O.
  EFI_BOOT_SERVICES* bs = gImage.BootServices;
  if (bs == nullptr) return kDevicePolicyAllow;
  auto* remaining = const_cast<EFI_DEVICE_PATH_PROTOCOL*>(path);
  EFI_HANDLE handle = nullptr;
  // Finds the handle with PCI I/O that lies deepest along the path and moves `remaining` to the
  // first node beyond it. What is left tells the cases apart: nothing for the function itself, one
  // node for a ROM image.
  if (EFI_ERROR(bs->LocateDevicePath(&EFI_PCI_IO_PROTOCOL_GUID, &remaining, &handle)) || remaining == nullptr)
    return kDevicePolicyAllow;
  EFI_PCI_IO_PROTOCOL* pciIo = nullptr;
  if (EFI_ERROR(bs->HandleProtocol(handle, &EFI_PCI_IO_PROTOCOL_GUID, reinterpret_cast<void**>(&pciIo))) ||
      pciIo == nullptr)
    return kDevicePolicyAllow;

  if (remaining->Type == END_DEVICE_PATH_TYPE) {
    // The path names the PCI function itself.
    UINT8 baseClass = 0;
    if (!EFI_ERROR(pciIo->Pci.Read(pciIo, EfiPciIoWidthUint8, kPciBaseClassOffset, 1, &baseClass)) &&
        baseClass == kPciClassNetwork)
      return gPolicy.NetworkClassPolicy;
    return kDevicePolicyAllow;
  }

  // The ROM node must be the last one; a longer remainder names something else and gets no
  // objection.
  if (IsOptionRomNode(remaining) && NextNode(remaining)->Type == END_DEVICE_PATH_TYPE) {
    // An option ROM image of the function. Attributes that cannot be read leave the ROM counted
    // as an add-in card's.
    UINT64 attributes = 0;
    pciIo->Attributes(pciIo, EfiPciIoAttributeOperationGet, 0, &attributes);
    if ((attributes & EFI_PCI_IO_ATTRIBUTE_EMBEDDED_ROM) == 0) return gPolicy.AddInOptionRomClassPolicy;
  }
  return kDevicePolicyAllow;
}

}  // namespace

EFI_STATUS EFIAPI GetDevicePolicy(DeviceLoadPolicyProtocol*, const EFI_DEVICE_PATH_PROTOCOL* DevicePath,
                                  INT32* Policy) {
  if (DevicePath == nullptr || Policy == nullptr || EFI_ERROR(PathIsWellFormed(DevicePath)))
    return EFI_INVALID_PARAMETER;
  if (const DevicePolicyEntry* e = FindEntry(DevicePath)) {
    *Policy = e->Policy;
    return EFI_SUCCESS;
  }
  *Policy = kDevicePolicyAllow;
  // With both class verdicts 0 the class rules could yield nothing but 0, so the handle search and
  // PCI access are skipped.
  if (gPolicy.NetworkClassPolicy == 0 && gPolicy.AddInOptionRomClassPolicy == 0) return EFI_SUCCESS;
  *Policy = ClassPolicyOf(DevicePath);
  return EFI_SUCCESS;
}

// A 0 cannot exempt one device from its class: with the network class at 1, setting 0 for a
// network controller removes its entry, and GetDevicePolicy still answers 1.
EFI_STATUS EFIAPI SetDevicePolicy(DeviceLoadPolicyProtocol*, const EFI_DEVICE_PATH_PROTOCOL* DevicePath,
                                  INT32 Policy) {
  if (DevicePath == nullptr || !IsPolicyValue(Policy) || EFI_ERROR(PathIsWellFormed(DevicePath)))
    return EFI_INVALID_PARAMETER;
  if (DevicePolicyEntry* e = FindEntry(DevicePath)) {
    if (Policy == kDevicePolicyAllow) {
      Unlink(e);
      // The path goes first, since the pointer to it is stored in the entry.
      FreePool(e->Path);
      FreePool(e);
    } else {
      e->Policy = Policy;
    }
    return EFI_SUCCESS;
  }
  if (Policy == kDevicePolicyAllow) return EFI_SUCCESS;

  // The smart pointer holds the entry until Release, so a failed path copy frees it and leaves the
  // list unchanged.
  PoolPtr<DevicePolicyEntry> entry(AllocZeroedBootPool(sizeof(DevicePolicyEntry)));
  if (!entry) return EFI_OUT_OF_RESOURCES;
  entry->Path = PathCopy(DevicePath);
  if (entry->Path == nullptr) return EFI_OUT_OF_RESOURCES;
  entry->Policy = Policy;
  Append(entry.Release());
  return EFI_SUCCESS;
}

// Existing entries are left alone, and they still take precedence over the new class verdict.
EFI_STATUS EFIAPI SetClassPolicy(DeviceLoadPolicyProtocol*, const EFI_GUID* Class, INT32 Policy) {
  if (!IsPolicyValue(Policy) || Class == nullptr) return EFI_INVALID_PARAMETER;
  if (*Class == EFI_BOOT_MANAGER_POLICY_NETWORK_GUID) {
    gPolicy.NetworkClassPolicy = Policy;
    return EFI_SUCCESS;
  }
  if (*Class == kAddInOptionRomClassGuid) {
    gPolicy.AddInOptionRomClassPolicy = Policy;
    return EFI_SUCCESS;
  }
  return EFI_UNSUPPORTED;
}

void ResetDeviceLoadPolicy() { gPolicy = {}; }

// Class verdicts are not counted, so 0 does not mean that every device is allowed.
UINTN DevicePolicyEntryCount() {
  UINTN n = 0;
  for (const DevicePolicyEntry* e = gPolicy.First; e != nullptr; e = e->Next) ++n;
  return n;
}
