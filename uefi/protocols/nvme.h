// NVM Express pass-through: the protocol an NVMe controller driver produces to send admin and
// I/O commands to the controller and its namespaces, with its mode, command, completion and
// command packet structures.
#pragma once

#include "uefi/base.h"

// Defines how a caller hands an NVMe command to the controller's driver and gets the completion
// back. The caller fills a command, supplies room for a completion, links both from a packet that
// also names queue, buffers and timeout, and calls PassThru with a namespace. GetNextNamespace
// supplies namespace ids, which BuildDevicePath and GetNamespace turn into device paths and back.
// Small helpers pack and unpack command dword 0.
struct EFI_DEVICE_PATH_PROTOCOL;

inline constexpr EFI_GUID EFI_NVM_EXPRESS_PASS_THRU_PROTOCOL_GUID = {
    0x52C78312, 0x8EDC, 0x4233, {0x98, 0xF2, 0x1A, 0x1A, 0xA5, 0xE3, 0x88, 0xA5}};

// EFI_NVM_EXPRESS_PASS_THRU_MODE.Attributes.
inline constexpr UINT32 EFI_NVM_EXPRESS_PASS_THRU_ATTRIBUTES_PHYSICAL = 0x0001;
inline constexpr UINT32 EFI_NVM_EXPRESS_PASS_THRU_ATTRIBUTES_LOGICAL = 0x0002;
// Needed for an Event given to PassThru to make the call non-blocking.
inline constexpr UINT32 EFI_NVM_EXPRESS_PASS_THRU_ATTRIBUTES_NONBLOCKIO = 0x0004;
inline constexpr UINT32 EFI_NVM_EXPRESS_PASS_THRU_ATTRIBUTES_CMD_SET_NVM = 0x0008;

struct EFI_NVM_EXPRESS_PASS_THRU_MODE {
  UINT32 Attributes;
  // 0 and 1 mean no alignment requirement; otherwise the transfer and metadata buffers must start
  // on a multiple of this power of two.
  UINT32 IoAlign;
  UINT32 NvmeVersion;
};
static_assert(sizeof(EFI_NVM_EXPRESS_PASS_THRU_MODE) == 12);

// Command dword 0: bits 0-7 opcode, bits 8-9 fused operation, the rest reserved.
typedef UINT32 NVME_CDW0;
// The opcode goes in the low byte. FusedOperation is cut to two bits so that it can't reach the
// reserved ones: NvmeCdw0(0x02, 1) is 0x102, and a fused value of 5 becomes 1.
constexpr NVME_CDW0 NvmeCdw0(UINT8 OpCode, UINT8 FusedOperation) {
  return NVME_CDW0(OpCode) | (NVME_CDW0(FusedOperation & 0x3) << 8);
}
constexpr UINT8 NvmeCdw0OpCode(NVME_CDW0 Cdw0) { return UINT8(Cdw0 & 0xFF); }
constexpr UINT8 NvmeCdw0FusedOperation(NVME_CDW0 Cdw0) { return UINT8((Cdw0 >> 8) & 0x3); }

inline constexpr UINT8 NORMAL_CMD = 0x00;
inline constexpr UINT8 FUSED_FIRST_CMD = 0x01;
inline constexpr UINT8 FUSED_SECOND_CMD = 0x02;

// EFI_NVM_EXPRESS_COMMAND.Flags: which of the optional dwords are meaningful.
inline constexpr UINT8 CDW2_VALID = 0x01;
// One bit per dword: a command that uses Cdw10 and Cdw11 sets 0x04 | 0x08 = 0x0C.
inline constexpr UINT8 CDW3_VALID = 0x02;
inline constexpr UINT8 CDW10_VALID = 0x04;
inline constexpr UINT8 CDW11_VALID = 0x08;
inline constexpr UINT8 CDW12_VALID = 0x10;
inline constexpr UINT8 CDW13_VALID = 0x20;
inline constexpr UINT8 CDW14_VALID = 0x40;
inline constexpr UINT8 CDW15_VALID = 0x80;

struct EFI_NVM_EXPRESS_COMMAND {
  NVME_CDW0 Cdw0;
  // A dword without its bit here may be ignored even if it is non-zero. Three bytes of padding
  // follow.
  UINT8 Flags;
  // Keep this equal to the NamespaceId passed to PassThru.
  UINT32 Nsid;
  UINT32 Cdw2;
  UINT32 Cdw3;
  UINT32 Cdw10;
  UINT32 Cdw11;
  UINT32 Cdw12;
  UINT32 Cdw13;
  UINT32 Cdw14;
  UINT32 Cdw15;
};
static_assert(sizeof(EFI_NVM_EXPRESS_COMMAND) == 44);
static_assert(offsetof(EFI_NVM_EXPRESS_COMMAND, Flags) == 4);
static_assert(offsetof(EFI_NVM_EXPRESS_COMMAND, Nsid) == 8);
static_assert(offsetof(EFI_NVM_EXPRESS_COMMAND, Cdw10) == 20);
static_assert(offsetof(EFI_NVM_EXPRESS_COMMAND, Cdw15) == 40);

// The raw 16-byte completion entry. DW3 holds the device's status field in bits 17 to 31, which
// explains a command that the controller rejected.
struct EFI_NVM_EXPRESS_COMPLETION {
  UINT32 DW0;
  UINT32 DW1;
  UINT32 DW2;
  UINT32 DW3;
};
static_assert(sizeof(EFI_NVM_EXPRESS_COMPLETION) == 16);

// EFI_NVM_EXPRESS_PASS_THRU_COMMAND_PACKET.QueueType.
inline constexpr UINT8 NVME_ADMIN_QUEUE = 0x00;
inline constexpr UINT8 NVME_IO_QUEUE = 0x01;

struct EFI_NVM_EXPRESS_PASS_THRU_COMMAND_PACKET {
  UINT64 CommandTimeout;  // 100 ns units; 0 waits indefinitely
  VOID* TransferBuffer;
  UINT32 TransferLength;
  VOID* MetadataBuffer;
  UINT32 MetadataLength;
  UINT8 QueueType;
  // The command and completion stay in the caller's memory; the packet just points to them.
  EFI_NVM_EXPRESS_COMMAND* NvmeCmd;
  EFI_NVM_EXPRESS_COMPLETION* NvmeCompletion;
};
static_assert(sizeof(EFI_NVM_EXPRESS_PASS_THRU_COMMAND_PACKET) == 56);
static_assert(offsetof(EFI_NVM_EXPRESS_PASS_THRU_COMMAND_PACKET, TransferLength) == 16);
static_assert(offsetof(EFI_NVM_EXPRESS_PASS_THRU_COMMAND_PACKET, MetadataBuffer) == 24);
static_assert(offsetof(EFI_NVM_EXPRESS_PASS_THRU_COMMAND_PACKET, QueueType) == 36);
static_assert(offsetof(EFI_NVM_EXPRESS_PASS_THRU_COMMAND_PACKET, NvmeCmd) == 40);
static_assert(offsetof(EFI_NVM_EXPRESS_PASS_THRU_COMMAND_PACKET, NvmeCompletion) == 48);

// NamespaceId 0xFFFFFFFF starts (GetNextNamespace) or addresses all namespaces (PassThru);
// 0 addresses the controller itself.
inline constexpr UINT32 NVME_ALL_NAMESPACES = 0xFFFFFFFF;
inline constexpr UINT32 NVME_CONTROLLER_NSID = 0;

struct EFI_NVM_EXPRESS_PASS_THRU_PROTOCOL;

// With an Event, the call can return before the command ends, so the packet, its buffers and both
// linked structures must stay valid until the event is signalled.
typedef EFI_STATUS(EFIAPI* EFI_NVM_EXPRESS_PASS_THRU_PASSTHRU)(
    IN EFI_NVM_EXPRESS_PASS_THRU_PROTOCOL* This, IN UINT32 NamespaceId,
    IN OUT EFI_NVM_EXPRESS_PASS_THRU_COMMAND_PACKET* Packet, IN EFI_EVENT Event OPTIONAL);
// Pass the returned id back in to get the next one; EFI_NOT_FOUND ends the walk.
typedef EFI_STATUS(EFIAPI* EFI_NVM_EXPRESS_PASS_THRU_GET_NEXT_NAMESPACE)(
    IN EFI_NVM_EXPRESS_PASS_THRU_PROTOCOL* This, IN OUT UINT32* NamespaceId);
// DevicePath: allocated from pool, freed by the caller.
typedef EFI_STATUS(EFIAPI* EFI_NVM_EXPRESS_PASS_THRU_BUILD_DEVICE_PATH)(
    IN EFI_NVM_EXPRESS_PASS_THRU_PROTOCOL* This, IN UINT32 NamespaceId,
    OUT EFI_DEVICE_PATH_PROTOCOL** DevicePath);
typedef EFI_STATUS(EFIAPI* EFI_NVM_EXPRESS_PASS_THRU_GET_NAMESPACE)(IN EFI_NVM_EXPRESS_PASS_THRU_PROTOCOL* This,
                                                                    IN EFI_DEVICE_PATH_PROTOCOL* DevicePath,
                                                                    OUT UINT32* NamespaceId);

struct EFI_NVM_EXPRESS_PASS_THRU_PROTOCOL {
  static constexpr EFI_GUID Guid = EFI_NVM_EXPRESS_PASS_THRU_PROTOCOL_GUID;

  EFI_NVM_EXPRESS_PASS_THRU_MODE* Mode;
  EFI_NVM_EXPRESS_PASS_THRU_PASSTHRU PassThru;
  EFI_NVM_EXPRESS_PASS_THRU_GET_NEXT_NAMESPACE GetNextNamespace;
  EFI_NVM_EXPRESS_PASS_THRU_BUILD_DEVICE_PATH BuildDevicePath;
  EFI_NVM_EXPRESS_PASS_THRU_GET_NAMESPACE GetNamespace;
};
static_assert(sizeof(EFI_NVM_EXPRESS_PASS_THRU_PROTOCOL) == 40);
