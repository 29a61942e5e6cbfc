/*
 * Wraps the boot services pool calls, with every allocation going through AllocPool, which turns
 * any failure into a null pointer. The services come from gImage, so UtilityLayerInit has to run
 * first.
 */
#include "common/pool.h"

#include "common/bytes.h"
#include "common/image_context.h"

void* AllocPool(EFI_MEMORY_TYPE type, UINTN size) {
  EFI_BOOT_SERVICES* bs = gImage.BootServices;
  if (bs == nullptr || bs->AllocatePool == nullptr) return nullptr;
  void* p = nullptr;
  if (EFI_ERROR(bs->AllocatePool(type, size, &p))) return nullptr;
  return p;
}

void* AllocBootPool(UINTN size) { return AllocPool(EfiBootServicesData, size); }

void* AllocZeroedBootPool(UINTN size) {
  void* p = AllocBootPool(size);
  if (p != nullptr) ZeroBytes(p, size);
  return p;
}

void* DuplicatePool(EFI_MEMORY_TYPE type, UINTN size, const void* source) {
  // A null source is accepted just for size 0, where there is nothing to copy.
  if (source == nullptr && size != 0) return nullptr;
  void* p = AllocPool(type, size);
  if (p != nullptr && p != source) CopyBytes(p, source, size);
  return p;
}

void FreePool(void* buffer) {
  if (buffer == nullptr) return;
  EFI_BOOT_SERVICES* bs = gImage.BootServices;
  if (bs != nullptr && bs->FreePool != nullptr) bs->FreePool(buffer);
}
