// The DXE services table: the GCD memory space services over GcdMap, I/O space unsupported, and
// the dispatcher services as hooks of the machine description.
#include <algorithm>
#include <cstring>

#include "sim/core/internal.h"

namespace sim {
namespace {

// The second number is a length, not an end address: base 0x1000 with length 0x2000 covers
// addresses up to 0x2FFF.
std::string Range(uint64_t base, uint64_t length) { return Hex(base) + ", " + Hex(length); }

// The memory space thunks hand their arguments to the GCD map unchanged and return its status, so
// range and type checks belong there and not here. GetMemorySpaceMap is the exception, because it
// has to allocate a buffer for the caller.
EFIAPI EFI_STATUS AddMemorySpace(EFI_GCD_MEMORY_TYPE type, EFI_PHYSICAL_ADDRESS base,
                                 UINT64 length, UINT64 caps) {
  ServiceCall c(ServiceCall::kDxe, "AddMemorySpace");
  if (!c.Begin(std::to_string(type) + ", " + Range(base, length))) return c.early_status();
  return c.Return(c.s.gcd.AddMemorySpace(type, base, length, caps));
}

// The trace text shows the allocate type, memory type and length, but not the address, which is
// passed by pointer and is not read here.
EFIAPI EFI_STATUS AllocateMemorySpace(EFI_GCD_ALLOCATE_TYPE atype, EFI_GCD_MEMORY_TYPE type,
                                      UINTN alignment, UINT64 length, EFI_PHYSICAL_ADDRESS* base,
                                      EFI_HANDLE image, EFI_HANDLE device) {
  ServiceCall c(ServiceCall::kDxe, "AllocateMemorySpace");
  if (!c.Begin(std::to_string(atype) + ", " + std::to_string(type) + ", " + Hex(length)))
    return c.early_status();
  return c.Return(c.s.gcd.AllocateMemorySpace(atype, type, alignment, length, base, image, device));
}

// Counterpart of AllocateMemorySpace: the range loses its owner but stays part of the memory
// space.
EFIAPI EFI_STATUS FreeMemorySpace(EFI_PHYSICAL_ADDRESS base, UINT64 length) {
  ServiceCall c(ServiceCall::kDxe, "FreeMemorySpace");
  if (!c.Begin(Range(base, length))) return c.early_status();
  return c.Return(c.s.gcd.FreeMemorySpace(base, length));
}

// Counterpart of AddMemorySpace: the range leaves the memory space altogether, which is a
// different step from freeing it.
EFIAPI EFI_STATUS RemoveMemorySpace(EFI_PHYSICAL_ADDRESS base, UINT64 length) {
  ServiceCall c(ServiceCall::kDxe, "RemoveMemorySpace");
  if (!c.Begin(Range(base, length))) return c.early_status();
  return c.Return(c.s.gcd.RemoveMemorySpace(base, length));
}

// The base may be any address inside a region; the descriptor written to out tells where that
// region starts and how long it is.
EFIAPI EFI_STATUS GetMemorySpaceDescriptor(EFI_PHYSICAL_ADDRESS base,
                                           EFI_GCD_MEMORY_SPACE_DESCRIPTOR* out) {
  ServiceCall c(ServiceCall::kDxe, "GetMemorySpaceDescriptor");
  if (!c.Begin(Hex(base))) return c.early_status();
  return c.Return(c.s.gcd.GetMemorySpaceDescriptor(base, out));
}

// Sets the attributes in force on a range, as opposed to the capabilities, which say which
// attributes the range can take.
EFIAPI EFI_STATUS SetMemorySpaceAttributes(EFI_PHYSICAL_ADDRESS base, UINT64 length, UINT64 attrs) {
  ServiceCall c(ServiceCall::kDxe, "SetMemorySpaceAttributes");
  if (!c.Begin(Range(base, length) + ", " + Hex(attrs))) return c.early_status();
  return c.Return(c.s.gcd.SetMemorySpaceAttributes(base, length, attrs));
}

// Changes what the range supports; the attributes in force are set through
// SetMemorySpaceAttributes.
EFIAPI EFI_STATUS SetMemorySpaceCapabilities(EFI_PHYSICAL_ADDRESS base, UINT64 length, UINT64 caps) {
  ServiceCall c(ServiceCall::kDxe, "SetMemorySpaceCapabilities");
  if (!c.Begin(Range(base, length) + ", " + Hex(caps))) return c.early_status();
  return c.Return(c.s.gcd.SetMemorySpaceCapabilities(base, length, caps));
}

// Gives the caller a private snapshot in pool memory, which the caller releases with FreePool.
// Later changes to the GCD map do not reach it.
EFIAPI EFI_STATUS GetMemorySpaceMap(UINTN* count, EFI_GCD_MEMORY_SPACE_DESCRIPTOR** map) {
  ServiceCall c(ServiceCall::kDxe, "GetMemorySpaceMap");
  if (!c.Begin("")) return c.early_status();
  // Both outputs are checked before anything is allocated, so a rejected call leaves no buffer
  // behind.
  if (!count || !map) return c.Return(EFI_INVALID_PARAMETER);
  const auto& m = c.s.gcd.Map();
  VOID* buf = nullptr;
  // Whatever error the pool reports, the caller sees EFI_OUT_OF_RESOURCES. The outputs are written
  // after the copy, so they keep their old values on this path.
  if (EFI_ERROR(c.s.AllocatePool(EfiBootServicesData, m.size() * sizeof m[0], &buf)))
    return c.Return(EFI_OUT_OF_RESOURCES);
  // The descriptors are copied as raw bytes, while the count handed back is in descriptors: a map
  // of 3 entries gives a buffer of 3 times the descriptor size and a count of 3.
  std::memcpy(buf, m.data(), m.size() * sizeof m[0]);
  *map = static_cast<EFI_GCD_MEMORY_SPACE_DESCRIPTOR*>(buf);
  *count = m.size();
  return c.Return(EFI_SUCCESS);
}

// The I/O space services still go through ServiceCall, so a refusal by Begin takes precedence over
// EFI_UNSUPPORTED. Their parameters are unnamed because none is read.
EFIAPI EFI_STATUS AddIoSpace(EFI_GCD_IO_TYPE, EFI_PHYSICAL_ADDRESS, UINT64) {
  ServiceCall c(ServiceCall::kDxe, "AddIoSpace");
  if (!c.Begin("")) return c.early_status();
  return c.Return(EFI_UNSUPPORTED);
}
EFIAPI EFI_STATUS AllocateIoSpace(EFI_GCD_ALLOCATE_TYPE, EFI_GCD_IO_TYPE, UINTN, UINT64,
                                  EFI_PHYSICAL_ADDRESS*, EFI_HANDLE, EFI_HANDLE) {
  ServiceCall c(ServiceCall::kDxe, "AllocateIoSpace");
  if (!c.Begin("")) return c.early_status();
  return c.Return(EFI_UNSUPPORTED);
}
EFIAPI EFI_STATUS FreeIoSpace(EFI_PHYSICAL_ADDRESS, UINT64) {
  ServiceCall c(ServiceCall::kDxe, "FreeIoSpace");
  if (!c.Begin("")) return c.early_status();
  return c.Return(EFI_UNSUPPORTED);
}
EFIAPI EFI_STATUS RemoveIoSpace(EFI_PHYSICAL_ADDRESS, UINT64) {
  ServiceCall c(ServiceCall::kDxe, "RemoveIoSpace");
  if (!c.Begin("")) return c.early_status();
  return c.Return(EFI_UNSUPPORTED);
}
// The descriptor is left unwritten, so a caller must look at the status before using it.
EFIAPI EFI_STATUS GetIoSpaceDescriptor(EFI_PHYSICAL_ADDRESS, EFI_GCD_IO_SPACE_DESCRIPTOR*) {
  ServiceCall c(ServiceCall::kDxe, "GetIoSpaceDescriptor");
  if (!c.Begin("")) return c.early_status();
  return c.Return(EFI_UNSUPPORTED);
}
// Neither the count nor the map pointer is written, and there is no buffer for the caller to free.
EFIAPI EFI_STATUS GetIoSpaceMap(UINTN*, EFI_GCD_IO_SPACE_DESCRIPTOR**) {
  ServiceCall c(ServiceCall::kDxe, "GetIoSpaceMap");
  if (!c.Begin("")) return c.early_status();
  return c.Return(EFI_UNSUPPORTED);
}

// Without a hook the answer is EFI_NOT_FOUND, the status that a dispatcher gives when it has no
// driver to run.
EFIAPI EFI_STATUS Dispatch() {
  ServiceCall c(ServiceCall::kDxe, "Dispatch", TPL_APPLICATION);
  if (!c.Begin("")) return c.early_status();
  if (!c.s.dispatcher_hooks.Dispatch) return c.Return(EFI_NOT_FOUND);
  // The hook is copied first, so the callable survives if a driver it runs replaces
  // dispatcher_hooks.Dispatch.
  auto hook = c.s.dispatcher_hooks.Dispatch;
  return c.Return(hook());
}
// Without a hook no file can be known to the dispatcher, so the request ends in EFI_NOT_FOUND, as
// for an unknown file.
EFIAPI EFI_STATUS Schedule(EFI_HANDLE fv, const EFI_GUID* file) {
  ServiceCall c(ServiceCall::kDxe, "Schedule");
  if (!c.Begin(G(file))) return c.early_status();
  if (!c.s.dispatcher_hooks.Schedule) return c.Return(EFI_NOT_FOUND);
  auto hook = c.s.dispatcher_hooks.Schedule;
  return c.Return(hook(fv, file));
}
// Follows the same path as Schedule, including EFI_NOT_FOUND when no hook is set; the two differ
// in the hook they call.
EFIAPI EFI_STATUS Trust(EFI_HANDLE fv, const EFI_GUID* file) {
  ServiceCall c(ServiceCall::kDxe, "Trust");
  if (!c.Begin(G(file))) return c.early_status();
  if (!c.s.dispatcher_hooks.Trust) return c.Return(EFI_NOT_FOUND);
  auto hook = c.s.dispatcher_hooks.Trust;
  return c.Return(hook(fv, file));
}
// A missing hook gives EFI_UNSUPPORTED here, not EFI_NOT_FOUND as in the other dispatcher
// services: the operation itself is absent, not a file. The handle is then left unwritten.
EFIAPI EFI_STATUS ProcessFirmwareVolume(const VOID* header, UINTN size, EFI_HANDLE* handle) {
  ServiceCall c(ServiceCall::kDxe, "ProcessFirmwareVolume");
  if (!c.Begin(std::to_string(size) + " bytes")) return c.early_status();
  if (!c.s.dispatcher_hooks.ProcessFirmwareVolume) return c.Return(EFI_UNSUPPORTED);
  auto hook = c.s.dispatcher_hooks.ProcessFirmwareVolume;
  return c.Return(hook(header, size, handle));
}

}  // namespace

// Sets the service pointers and nothing else in the table. A service added above stays unreachable
// through the table until it gets a line here.
void FillDxeServices(EFI_DXE_SERVICES& dxe) {
  dxe.AddMemorySpace = AddMemorySpace;
  dxe.AllocateMemorySpace = AllocateMemorySpace;
  dxe.FreeMemorySpace = FreeMemorySpace;
  dxe.RemoveMemorySpace = RemoveMemorySpace;
  dxe.GetMemorySpaceDescriptor = GetMemorySpaceDescriptor;
  dxe.SetMemorySpaceAttributes = SetMemorySpaceAttributes;
  dxe.GetMemorySpaceMap = GetMemorySpaceMap;
  dxe.AddIoSpace = AddIoSpace;
  dxe.AllocateIoSpace = AllocateIoSpace;
  dxe.FreeIoSpace = FreeIoSpace;
  dxe.RemoveIoSpace = RemoveIoSpace;
  dxe.GetIoSpaceDescriptor = GetIoSpaceDescriptor;
  dxe.GetIoSpaceMap = GetIoSpaceMap;
  dxe.Dispatch = Dispatch;
  dxe.Schedule = Schedule;
  dxe.Trust = Trust;
  dxe.ProcessFirmwareVolume = ProcessFirmwareVolume;
  dxe.SetMemorySpaceCapabilities = SetMemorySpaceCapabilities;
}

}  // namespace sim
