// The memory boot services: tracing, fault injection and misuse reports around MemoryModel.
#include "sim/core/internal.h"

namespace sim {

// Puts the memory boot services in front of MemoryModel. Each thunk opens a ServiceCall, gives up
// with its early status if Begin refuses, and otherwise does the work and passes the result
// through Return. Allocations go through Platform::Impl, which may answer with an injected fault
// before the model is touched; successful page calls also signal the memory map change group.
EFI_STATUS Platform::Impl::AllocatePool(EFI_MEMORY_TYPE type, UINTN size, VOID** buffer) {
  // Faults are consulted only at depth zero, so allocations made while model_depth is raised do
  // not meet injected failures.
  if (model_depth == 0)
    if (auto fault = faults.OnPoolAllocation()) return *fault;
  return memory.AllocatePool(type, size, buffer, CurrentCaller());
}

EFI_STATUS Platform::Impl::AllocatePages(EFI_ALLOCATE_TYPE type, EFI_MEMORY_TYPE memory_type,
                                         UINTN pages, EFI_PHYSICAL_ADDRESS* mem) {
  if (model_depth == 0)
    if (auto fault = faults.OnPageAllocation()) return *fault;
  return memory.AllocatePages(type, memory_type, pages, mem, CurrentCaller());
}

EFI_STATUS Platform::Impl::FreePool(VOID* buffer) { return memory.FreePool(buffer); }

namespace {

EFIAPI EFI_STATUS AllocatePagesThunk(EFI_ALLOCATE_TYPE type, EFI_MEMORY_TYPE memory_type,
                                     UINTN pages, EFI_PHYSICAL_ADDRESS* memory) {
  ServiceCall c(ServiceCall::kBoot, "AllocatePages", TPL_NOTIFY);
  static const char* const kTypes[] = {"AnyPages", "MaxAddress", "Address"};
  // The bound check keeps an invalid type from indexing past kTypes; the model then rejects it
  // with EFI_INVALID_PARAMETER.
  std::string args = std::string(type < MaxAllocateType ? kTypes[type] : "?") + ", " +
                     MemTypeName(memory_type) + ", " + std::to_string(pages) + " pages";
  // For AnyPages *memory is output only and may be uninitialised, so it is not traced. For the
  // other types it is the limit or address asked for, read here before the call overwrites it.
  if (type != AllocateAnyPages && memory) args += ", " + Hex(*memory);
  if (!c.Begin(args)) return c.early_status();
  EFI_STATUS st = c.s.AllocatePages(type, memory_type, pages, memory);
  if (!EFI_ERROR(st)) {
    // Signalled only on success, and dispatched before the service returns.
    c.s.SignalGroup(EFI_EVENT_GROUP_MEMORY_MAP_CHANGE);
    c.s.DispatchPending();
  }
  return c.Return(st);
}

EFIAPI EFI_STATUS FreePagesThunk(EFI_PHYSICAL_ADDRESS memory, UINTN pages) {
  ServiceCall c(ServiceCall::kBoot, "FreePages", TPL_NOTIFY);
  std::string args = Hex(memory) + ", " + std::to_string(pages) + " pages";
  if (!c.Begin(args)) return c.early_status();
  EFI_STATUS st = c.s.memory.FreePages(memory, pages);
  // Only a range that is not allocated is flagged; a misaligned address or zero pages returns an
  // error without a report.
  if (st == EFI_NOT_FOUND) c.s.Flag("FreePages", args, "not pages allocated by AllocatePages");
  if (!EFI_ERROR(st)) {
    c.s.SignalGroup(EFI_EVENT_GROUP_MEMORY_MAP_CHANGE);
    c.s.DispatchPending();
  }
  return c.Return(st);
}

EFIAPI EFI_STATUS GetMemoryMapThunk(UINTN* size, EFI_MEMORY_DESCRIPTOR* map, UINTN* key,
                                    UINTN* descriptor_size, UINT32* version) {
  ServiceCall c(ServiceCall::kBoot, "GetMemoryMap", TPL_NOTIFY);
  if (!c.Begin(size ? std::to_string(*size) + " bytes" : "NULL")) return c.early_status();
  return c.Return(c.s.memory.GetMemoryMap(size, map, key, descriptor_size, version));
}

EFIAPI EFI_STATUS AllocatePoolThunk(EFI_MEMORY_TYPE type, UINTN size, VOID** buffer) {
  ServiceCall c(ServiceCall::kBoot, "AllocatePool", TPL_NOTIFY);
  // The hottest service: its arguments are put into words only for a trace that records them.
  if (!c.Begin(c.s.trace.Enabled() ? MemTypeName(type) + ", " + std::to_string(size) : std::string()))
    return c.early_status();
  return c.Return(c.s.AllocatePool(type, size, buffer));
}

EFIAPI EFI_STATUS FreePoolThunk(VOID* buffer) {
  ServiceCall c(ServiceCall::kBoot, "FreePool", TPL_NOTIFY);
  if (!c.Begin(c.s.trace.Enabled() ? Ptr(buffer) : std::string())) return c.early_status();
  EFI_STATUS st = c.s.FreePool(buffer);
  if (EFI_ERROR(st))
    c.s.Flag("FreePool", Ptr(buffer),
             buffer ? "not a live pool allocation (double free, or not from AllocatePool)"
                    : "FreePool(NULL)");
  return c.Return(st);
}

}  // namespace

// Sets only the five memory slots and leaves the rest of the table as it was.
void FillMemorySlots(EFI_BOOT_SERVICES& bs) {
  bs.AllocatePages = AllocatePagesThunk;
  bs.FreePages = FreePagesThunk;
  bs.GetMemoryMap = GetMemoryMapThunk;
  bs.AllocatePool = AllocatePoolThunk;
  bs.FreePool = FreePoolThunk;
}

}  // namespace sim
