// Measuring the boot-services data pages in the memory map.
#include "bootmgr/entry/driver_state.h"
#include "common/image_context.h"
#include "common/pool.h"

UINT32 MeasureBootServicesDataPages() {
  EFI_BOOT_SERVICES* bs = gImage.BootServices;
  UINTN mapSize = 0, mapKey = 0, descriptorSize = 0;
  UINT32 descriptorVersion = 0;
  if (bs->GetMemoryMap(&mapSize, nullptr, &mapKey, &descriptorSize, &descriptorVersion) != EFI_BUFFER_TOO_SMALL)
    return 0;
  // The allocation itself may add descriptors: leave room for eight more.
  UINTN bufferSize = mapSize + 8 * descriptorSize;
  PoolPtr<UINT8> map(AllocBootPool(bufferSize));
  if (!map) return 0;
  mapSize = bufferSize;
  if (EFI_ERROR(bs->GetMemoryMap(&mapSize, reinterpret_cast<EFI_MEMORY_DESCRIPTOR*>(map.Get()), &mapKey,
                                 &descriptorSize, &descriptorVersion)))
    return 0;
  // Walk with the reported descriptor size: a firmware may use a larger descriptor than ours.
  if (descriptorSize < sizeof(EFI_MEMORY_DESCRIPTOR)) return 0;
  UINT64 pages = 0;
  for (UINTN offset = 0; offset + descriptorSize <= mapSize; offset += descriptorSize) {
    const auto* d = reinterpret_cast<const EFI_MEMORY_DESCRIPTOR*>(map.Get() + offset);
    if (d->Type == EfiBootServicesData) {
      if (__builtin_add_overflow(pages, d->NumberOfPages, &pages)) return 0;
    }
  }
  return pages > 0xFFFFFFFFull ? 0 : static_cast<UINT32>(pages);
}
