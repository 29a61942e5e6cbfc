// Configuration tables of the system table, the HOB list and the DXE services table.
#pragma once

#include "uefi/dxe_services.h"
#include "uefi/hob.h"
#include "uefi/system_table.h"

// Looks the GUID up in the system table's configuration table.
//   EFI_NOT_FOUND  no entry matches (or there is no configuration table, or no system table)
EFI_STATUS FindConfigTable(const EFI_GUID* guid, void** table);
// The same over a given system table: the table pointer or NULL.
void* FindConfigTable(const EFI_SYSTEM_TABLE* systemTable, const EFI_GUID* guid);

// The HOB list (configuration table EFI_HOB_LIST_GUID), looked up once; NULL when absent.
const void* HobList();

// The boot mode of the phase handoff table, the first HOB of the list; BOOT_WITH_FULL_CONFIGURATION
// when the list does not start with a whole one.
EFI_BOOT_MODE PhitBootMode();

// The first GUID-extension HOB with this GUID, walking from the start of the HOB list to the
// end-of-list HOB; NULL if none.
const EFI_HOB_GUID_TYPE* FindGuidHob(const EFI_GUID* guid);
// Moves past *hob to the next GUID-extension HOB with this GUID and returns it through *hob.
//   EFI_INVALID_PARAMETER  NULL arguments;  EFI_NOT_FOUND  the end-of-list HOB was reached
EFI_STATUS NextGuidHob(const EFI_GUID* guid, const EFI_HOB_GUID_TYPE** hob);
// Moves *hob to the next HOB of `type` after it, or to the first of the list when *hob is NULL.
// The walk ends at the end-of-list HOB, at a HOB too short to step over, and past the end that
// the phase handoff table names.
//   EFI_INVALID_PARAMETER  NULL `hob`;  EFI_NOT_FOUND  no further HOB of the type (or no list)
EFI_STATUS NextHobOfType(UINT16 type, const EFI_HOB_GENERIC_HEADER** hob);
// The data of a GUID-extension HOB and its size in bytes.
const void* GuidHobData(const EFI_HOB_GUID_TYPE* hob);
UINTN GuidHobDataSize(const EFI_HOB_GUID_TYPE* hob);

// The DXE services table (configuration table EFI_DXE_SERVICES_TABLE_GUID), looked up once.
// `table` may be NULL to test for it.
//   EFI_INVALID_PARAMETER  before the driver has its system table
//   EFI_NOT_AVAILABLE_YET  the table is absent
EFI_STATUS DxeServicesTable(EFI_DXE_SERVICES** table);
