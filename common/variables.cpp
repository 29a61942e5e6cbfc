#include "common/variables.h"

#include "common/bytes.h"
#include "common/image_context.h"
#include "common/pool.h"

EFI_STATUS ReadVariableAlloc(const CHAR16* name, const EFI_GUID* guid, void** buffer, UINTN* size) {
  if (name == nullptr || guid == nullptr || buffer == nullptr || size == nullptr)
    return EFI_INVALID_PARAMETER;
  *buffer = nullptr;
  *size = 0;
  EFI_RUNTIME_SERVICES* rt = gImage.RuntimeServices;
  if (rt == nullptr) return EFI_NOT_READY;

  UINTN reported = 0;
  EFI_STATUS status = rt->GetVariable(name, guid, nullptr, &reported, nullptr);
  *size = reported;
  if (status != EFI_BUFFER_TOO_SMALL) return status;

  PoolPtr<UINT8> data(AllocBootPool(reported));
  if (!data) return EFI_OUT_OF_RESOURCES;
  status = rt->GetVariable(name, guid, nullptr, &reported, data.Get());
  *size = reported;
  // On this return data still owns the buffer and frees it; ownership passes to the caller only
  // after success.
  if (EFI_ERROR(status)) return status;
  *buffer = data.Release();
  return status;
}

EFI_STATUS ReadVariableInto(const CHAR16* name, const EFI_GUID* guid, UINT32* attributes,
                            UINTN* size, void** buffer) {
  if (name == nullptr || guid == nullptr || buffer == nullptr || size == nullptr)
    return EFI_INVALID_PARAMETER;
  EFI_RUNTIME_SERVICES* rt = gImage.RuntimeServices;
  if (rt == nullptr) return EFI_NOT_READY;

  // A NULL buffer counts as capacity 0 whatever *size holds, so the first call then only asks for
  // the size.
  UINTN capacity = *buffer != nullptr ? *size : 0;
  UINTN reported = capacity;
  EFI_STATUS status = rt->GetVariable(name, guid, attributes, &reported, *buffer);
  if (status == EFI_BUFFER_TOO_SMALL) {
    FreePool(*buffer);
    *buffer = AllocBootPool(reported);
    if (*buffer == nullptr) {
      *size = 0;
      return EFI_OUT_OF_RESOURCES;
    }
    // Recorded before the retry, which may change reported: growing from 100 to 300 bytes leaves
    // capacity 300 even if the second read fails.
    capacity = reported;
    status = rt->GetVariable(name, guid, attributes, &reported, *buffer);
  }
  // Only a successful read tells the size of the data; otherwise the caller keeps the capacity.
  *size = (!EFI_ERROR(status) && reported <= capacity) ? reported : capacity;
  return status;
}

EFI_STATUS WriteVariableIfChanged(const CHAR16* name, const EFI_GUID* guid, UINT32 attributes, UINTN size,
                                  const void* data) {
  if (name == nullptr || guid == nullptr || (size != 0 && data == nullptr)) return EFI_INVALID_PARAMETER;
  EFI_RUNTIME_SERVICES* rt = gImage.RuntimeServices;
  if (rt == nullptr) return EFI_NOT_READY;
  auto* mutableName = const_cast<CHAR16*>(name);
  auto* mutableGuid = const_cast<EFI_GUID*>(guid);

  UINT32 storedAttributes = 0;
  UINTN storedSize = 0;
  EFI_STATUS status = rt->GetVariable(mutableName, mutableGuid, &storedAttributes, &storedSize, nullptr);
  if (size == 0 || attributes == 0) {
    if (status == EFI_NOT_FOUND) return EFI_NOT_FOUND;
  } else if (status == EFI_BUFFER_TOO_SMALL && storedSize == size) {
    // Small values are compared on the stack; larger ones in a pool copy.
    UINT8 small[128];
    PoolPtr<UINT8> large(size > sizeof(small) ? AllocBootPool(size) : nullptr);
    UINT8* stored = size > sizeof(small) ? large.Get() : small;
    if (stored != nullptr) {
      UINTN got = size;
      status = rt->GetVariable(mutableName, mutableGuid, &storedAttributes, &got, stored);
      if (!EFI_ERROR(status) && got == size && storedAttributes == attributes && CompareBytes(stored, data, size) == 0)
        return EFI_SUCCESS;
    }
  }
  return rt->SetVariable(mutableName, mutableGuid, attributes, size, const_cast<void*>(data));
}
