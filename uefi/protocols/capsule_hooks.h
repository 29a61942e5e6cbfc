// Firmware update around the boot manager: the image type of the BIOS Guard firmware
// management instance, the message through which the BIOS Guard SMM handler validates an update
// image, the vendor GUID of the capsule hand-over variables, and the platform's two capsule
// hook protocols.
//
// SMM validation message (little endian), in a buffer of BIOS_GUARD_SMM_BUFFER_SIZE bytes
// handed whole to EFI_SMM_COMMUNICATION_PROTOCOL.Communicate:
//   0   EFI_GUID  BIOS_GUARD_SMM_HANDLER_GUID
//   16  UINT64    message length: 48
//   24  UINT64    function: 1 = take a chunk, 0 = validate the image
//   32  UINT64    status: BIOS_GUARD_SMM_STATUS_UNANSWERED before the call; the handler's
//                 EFI_STATUS after it
//   40  UINT64    address of the chunk (function 1: offset 72 of the buffer) or of the image
//   48  UINT64    function 1: offset of the chunk within the image; function 0: image size
//   56  UINT64    function 1: chunk length (1 to 65536)
//   64  8 bytes   not used
//   72  65536     chunk data
#pragma once

#include "uefi/base.h"

// ImageTypeId of the first image descriptor of the BIOS Guard firmware management instance.
inline constexpr EFI_GUID BIOS_GUARD_FMP_IMAGE_TYPE_GUID = {
    0xA6899081, 0xA808, 0x51DA, {0xB2, 0x9E, 0x46, 0x59, 0x86, 0xB4, 0x49, 0x48}};

// ---- SMM validation message ------------------------------------------------------------------
inline constexpr EFI_GUID BIOS_GUARD_SMM_HANDLER_GUID = {
    0x98643255, 0x49B4, 0x4C9F, {0x93, 0x38, 0xE4, 0x8D, 0xFB, 0xB4, 0x1B, 0x81}};

inline constexpr UINT64 BIOS_GUARD_SMM_FUNCTION_VALIDATE = 0;
inline constexpr UINT64 BIOS_GUARD_SMM_FUNCTION_CHUNK = 1;
// What the status field holds until the handler answers.
inline constexpr UINT64 BIOS_GUARD_SMM_STATUS_UNANSWERED = 0xA000000000000002ull;
inline constexpr UINT64 BIOS_GUARD_SMM_MESSAGE_LENGTH = 48;
inline constexpr UINTN BIOS_GUARD_SMM_CHUNK_SIZE = 65536;

#pragma pack(push, 1)
struct BIOS_GUARD_SMM_MESSAGE {
  EFI_GUID HeaderGuid;
  UINT64 MessageLength;
  UINT64 Function;
  UINT64 Status;
  UINT64 Address;
  UINT64 Offset;  // function 0: the image size
  UINT64 Length;
  UINT8 Reserved[8];
  UINT8 Chunk[BIOS_GUARD_SMM_CHUNK_SIZE];
};
#pragma pack(pop)
static_assert(offsetof(BIOS_GUARD_SMM_MESSAGE, MessageLength) == 16);
static_assert(offsetof(BIOS_GUARD_SMM_MESSAGE, Function) == 24);
static_assert(offsetof(BIOS_GUARD_SMM_MESSAGE, Status) == 32);
static_assert(offsetof(BIOS_GUARD_SMM_MESSAGE, Address) == 40);
static_assert(offsetof(BIOS_GUARD_SMM_MESSAGE, Offset) == 48);
static_assert(offsetof(BIOS_GUARD_SMM_MESSAGE, Length) == 56);
static_assert(offsetof(BIOS_GUARD_SMM_MESSAGE, Chunk) == 72);
inline constexpr UINTN BIOS_GUARD_SMM_BUFFER_SIZE = sizeof(BIOS_GUARD_SMM_MESSAGE);
static_assert(BIOS_GUARD_SMM_BUFFER_SIZE == 0x10048);

// ---- Capsule hand-over variables -------------------------------------------------------------
// "CapsuleUpdateData", "CapsuleUpdateData1", "CapsuleUpdateData2", ...
inline constexpr EFI_GUID CAPSULE_UPDATE_DATA_VARIABLE_GUID = {
    0x711C703F, 0xC285, 0x4B10, {0xA3, 0xB0, 0x36, 0xEC, 0xBD, 0x3C, 0x8B, 0xE2}};

// ---- Platform capsule hooks ------------------------------------------------------------------
// Called once the capsule variables are gone, before the capsule tables are published. Only the
// first member is used: Notify(This, 0); its result is not looked at.
inline constexpr EFI_GUID CAPSULE_CLEANUP_HOOK_PROTOCOL_GUID = {
    0xEFE61723, 0xF2EE, 0x4B99, {0x8E, 0xE7, 0x57, 0x2E, 0x34, 0xA3, 0xE4, 0x29}};

struct CAPSULE_CLEANUP_HOOK_PROTOCOL;
typedef EFI_STATUS(EFIAPI* CAPSULE_CLEANUP_HOOK_NOTIFY)(CAPSULE_CLEANUP_HOOK_PROTOCOL* This, UINTN Value);

struct CAPSULE_CLEANUP_HOOK_PROTOCOL {
  static constexpr EFI_GUID Guid = CAPSULE_CLEANUP_HOOK_PROTOCOL_GUID;
  CAPSULE_CLEANUP_HOOK_NOTIFY Notify;
};
static_assert(sizeof(CAPSULE_CLEANUP_HOOK_PROTOCOL) == 8);

// Called by the last of the firmware update steps. Only the fifth member is used: it takes no
// arguments and its result is the step's result. The first four belong to the platform.
inline constexpr EFI_GUID CAPSULE_PROCESS_HOOK_PROTOCOL_GUID = {
    0xA340C064, 0x723C, 0x4A9C, {0xA4, 0xDD, 0xD5, 0xB4, 0x7A, 0x26, 0xFB, 0xB0}};

typedef EFI_STATUS(EFIAPI* CAPSULE_PROCESS_HOOK_RUN)(VOID);

struct CAPSULE_PROCESS_HOOK_PROTOCOL {
  static constexpr EFI_GUID Guid = CAPSULE_PROCESS_HOOK_PROTOCOL_GUID;
  VOID* PlatformMembers[4];
  CAPSULE_PROCESS_HOOK_RUN Run;
};
static_assert(sizeof(CAPSULE_PROCESS_HOOK_PROTOCOL) == 40);
static_assert(offsetof(CAPSULE_PROCESS_HOOK_PROTOCOL, Run) == 32);
