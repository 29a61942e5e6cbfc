// The memory-type-information check: sizes the memory type buckets for the next boot from what
// this boot used, and asks for a cold reset when a bucket that must not move changed on the first
// boot of a fresh variable store.
#pragma once

#include "uefi/base.h"

// One bucket: the HOB's pages (previous), the pages used in this boot (current) and the proposal
// for the next boot (next).
struct MemoryTypeRecord {
  UINT32 Type;
  UINT32 Previous;
  UINT32 Current;
  UINT32 Next;
};

inline constexpr UINTN kMaxMemoryTypeRecords = 16;
inline constexpr UINT32 kMemoryTypeListEnd = 16;  // EfiMaxMemoryType ends the arrays

// Computes Next for every record against a limit in pages and returns whether the proposal is
// a change worth storing. `bootServicesDataPages` is the current measurement of
// EfiBootServicesData pages (0: unknown) and `entryPages` the measurement at the driver's entry.
bool ProposeNextMemoryTypes(MemoryTypeRecord* records, UINTN count, UINT32 limitPages, UINT32 bootServicesDataPages,
                            UINT32 entryPages);

// The limit for any proposal, in pages: half the non-persistent system memory of the GCD map, at
// most 2 GiB; 2 GiB when the map cannot be read.
UINT32 MemoryTypeLimitPages();

void CheckMemoryTypeInformation(BOOLEAN* resetNeeded);
