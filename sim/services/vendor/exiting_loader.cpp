#include "sim/services/vendor/exiting_loader.h"

namespace sim::vendor {

loader::TestImageEntry ExitingLoader(std::optional<EFI_STATUS>* exitStatus, EFI_STATUS afterExit) {
  return [exitStatus, afterExit](EFI_HANDLE image, EFI_SYSTEM_TABLE* st) -> EFI_STATUS {
    EFI_BOOT_SERVICES* bs = st->BootServices;
    EFI_STATUS status = EFI_LOAD_ERROR;
    // The map changes while it is fetched; a loader tries again with a larger buffer. The buffer
    // is pool, as a loader's is: ExitBootServices may reset the machine, which leaves this frame
    // without running its destructors, and the platform releases its memory with the machine.
    for (int attempt = 0; attempt < 4; ++attempt) {
      UINTN size = 0, key = 0, descriptorSize = 0;
      UINT32 version = 0;
      status = bs->GetMemoryMap(&size, nullptr, &key, &descriptorSize, &version);
      if (status != EFI_BUFFER_TOO_SMALL) break;
      size += 8 * (descriptorSize ? descriptorSize : 48);
      void* map = nullptr;
      status = bs->AllocatePool(EfiLoaderData, size, &map);
      if (EFI_ERROR(status)) break;
      status = bs->GetMemoryMap(&size, static_cast<EFI_MEMORY_DESCRIPTOR*>(map), &key, &descriptorSize, &version);
      if (EFI_ERROR(status)) {
        bs->FreePool(map);
        continue;
      }
      status = bs->ExitBootServices(image, key);
      if (status == EFI_INVALID_PARAMETER) bs->FreePool(map);
      if (status != EFI_INVALID_PARAMETER) break;
    }
    if (exitStatus) *exitStatus = status;
    return EFI_ERROR(status) ? status : afterExit;
  };
}

}  // namespace sim::vendor
