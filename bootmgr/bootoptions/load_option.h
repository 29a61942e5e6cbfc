// The Boot#### variable: an EFI_LOAD_OPTION (attributes, file path list length, description,
// file path list, optional data). For the options it creates, this boot manager prefixes the
// optional data with a signature; a legacy device group's entry carries its members there too:
//
//   optional data = PlainSignature                      own data     (ordinary option)
//                 | GroupSignature  member*             own data     (group entry)
//   member        = MemberSignature  length(u32)  attributes  L  description  file paths
//                   PlainSignature  member's own data
//
// where a member's length counts from its MemberSignature to the end of its own data.
#pragma once

#include "bootmgr/bootoptions/boot_option.h"

inline constexpr UINT32 kPlainSignature = 0x4F420000;   // bytes 00 00 42 4F
inline constexpr UINT32 kGroupSignature = 0x4F470000;   // bytes 00 00 47 4F
inline constexpr UINT32 kMemberSignature = 0x4F4E0000;  // bytes 00 00 4E 4F

// Step of SortPriority between consecutive decoded options.
inline constexpr UINT32 kSortPriorityStep = 0x100;

// Whether a Boot#### variable holds together: a description terminated inside the variable,
// and a file path list made of well-formed device paths, each closed by an End-Entire node,
// that fill the declared length exactly. Nothing outside [bytes, bytes + size) is read.
bool IsLoadOptionWellFormed(const void* bytes, UINTN size);

// Appends the record of a Boot#### variable to BootOptionList, and for a group entry its
// members after it, all numbered `optionNumber`. Each record takes *priority as SortPriority,
// which then grows by kSortPriorityStep. A member whose own layout does not fit inside it ends
// the members; its bytes and what follows stay in the group entry's optional data.
//   EFI_INVALID_PARAMETER  NULL arguments, or a variable whose layout does not fit its size
//                          (nothing is appended)
//   EFI_OUT_OF_RESOURCES   the pool ran out; nothing is appended and *priority is as it was
EFI_STATUS DecodeLoadOption(UINT16 optionNumber, const void* bytes, UINTN size, UINT32* priority);

// Builds the variable contents of `option`: for a firmware-created option, the records that
// directly follow it with the same OptionNumber are its members and are written inside it.
// *data is a new pool buffer the caller frees; *memberCount (may be NULL) receives how many
// records after the option were written as members, which the caller skips.
//   EFI_INVALID_PARAMETER  NULL arguments, or a file path list of the option or of a member
//                          longer than the 16-bit length field can state, or a member too
//                          large for its 32-bit length
//   EFI_OUT_OF_RESOURCES   the buffer could not be allocated
EFI_STATUS EncodeLoadOption(const BootOption* option, void** data, UINTN* size, UINTN* memberCount);

// ---- Reading load option variables in place (Boot####, Driver####, SysPrep####) ------------

struct LoadOptionView {
  UINT32 Attributes;
  const UINT8* Description;             // zero-terminated UCS-2, possibly unaligned
  UINTN DescriptionSize;                // bytes, terminator included
  const EFI_DEVICE_PATH_PROTOCOL* FilePath;
  UINT16 FilePathListLength;
  const UINT8* OptionalData;            // NULL when there is none
  UINT32 OptionalDataSize;
};

// Lays the fields of a load option variable over its bytes. False unless the description is
// terminated inside the variable, the file path list fits behind it, and the first device path
// of the list is closed by an End-Entire node inside the list (so that it can be handed to
// LoadImage and walked).
bool ViewLoadOption(const void* bytes, UINTN size, LoadOptionView* view);
