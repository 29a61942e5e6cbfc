#include "imgsec/deferred_images.h"

#include "common/bytes.h"
#include "common/device_path.h"
#include "common/pool.h"
#include "imgsec/security.h"

constinit DeferredImageTable gDeferredImages = {};
constinit EFI_DEFERRED_IMAGE_LOAD_PROTOCOL gDeferredImageLoad = {GetDeferredImageInfo};

void ResetDeferredImages() { gDeferredImages = {}; }

namespace {

// The entry for this path: the same pointer, or the same bytes over the same size.
DeferredImageEntry* FindEntry(const EFI_DEVICE_PATH_PROTOCOL* path) {
  const UINTN size = PathSize(path);
  for (UINTN i = 0; i < gDeferredImages.Count; ++i) {
    DeferredImageEntry& e = gDeferredImages.Entries[i];
    // Matches at once when a caller passes back the pointer GetDeferredImageInfo gave it.
    if (e.DevicePath == path) return &e;
    if (e.PathSize == size && CompareBytes(e.DevicePath, path, size) == 0) return &e;
  }
  return nullptr;
}

}  // namespace

EFI_STATUS DeferOrAdmit(const EFI_DEVICE_PATH_PROTOCOL* path, BOOLEAN bootPolicy) {
  // An image handed over as a buffer with no device path comes from no trusted firmware volume:
  // it is held back like any other untrusted image (there is no path to load it again from, so
  // nothing is recorded), and after End-of-DXE it counts as an untrusted image let through.
  if (path == nullptr) {
    if (!gImageSecurity.EndOfDxeSeen) return EFI_ACCESS_DENIED;
    gImageSecurity.UntrustedImageAfterEndOfDxe = true;
    return EFI_SUCCESS;
  }
  DeferredImageEntry* entry = FindEntry(path);
  if (gImageSecurity.EndOfDxeSeen) {
    gImageSecurity.UntrustedImageAfterEndOfDxe = true;
    if (entry != nullptr) entry->Started = TRUE;
    return EFI_SUCCESS;
  }
  if (entry != nullptr) return EFI_ACCESS_DENIED;

  DeferredImageTable& t = gDeferredImages;
  auto* grown = static_cast<DeferredImageEntry*>(AllocBootPool((t.Count + 1) * sizeof(DeferredImageEntry)));
  if (grown == nullptr) return EFI_ACCESS_DENIED;
  if (t.Entries != nullptr) CopyBytes(grown, t.Entries, t.Count * sizeof(DeferredImageEntry));
  FreePool(t.Entries);
  t.Entries = grown;

  EFI_DEVICE_PATH_PROTOCOL* copy = PathCopyChecked(path);
  if (copy == nullptr) return EFI_ACCESS_DENIED;
  t.Entries[t.Count] = {copy, PathSize(copy), bootPolicy, FALSE};
  ++t.Count;
  return EFI_ACCESS_DENIED;
}

EFI_STATUS EFIAPI GetDeferredImageInfo(EFI_DEFERRED_IMAGE_LOAD_PROTOCOL* This, UINTN ImageIndex,
                                       EFI_DEVICE_PATH_PROTOCOL** ImageDevicePath, VOID** Image,
                                       UINTN* ImageSize, BOOLEAN* BootPolicy) {
  if (This == nullptr || ImageDevicePath == nullptr || Image == nullptr || ImageSize == nullptr ||
      BootPolicy == nullptr)
    return EFI_INVALID_PARAMETER;
  DeferredImageTable& t = gDeferredImages;
  if (ImageIndex == 0) {
    // The paths of dropped entries stay allocated: a caller may still hold one.
    UINTN kept = 0;
    // Compacts in place, which works because kept never passes i. With entries A, B, C and B
    // started, C moves from index 2 to 1 and kept ends at 2.
    for (UINTN i = 0; i < t.Count; ++i)
      if (!t.Entries[i].Started) t.Entries[kept++] = t.Entries[i];
    t.Count = kept;
  }
  if (ImageIndex >= t.Count) return EFI_NOT_FOUND;
  *ImageDevicePath = t.Entries[ImageIndex].DevicePath;
  *BootPolicy = t.Entries[ImageIndex].BootPolicy;
  *Image = nullptr;
  *ImageSize = 0;
  return EFI_SUCCESS;
}
