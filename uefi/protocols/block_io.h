// Block devices and what lies on them: block I/O and block I/O 2 with the media description,
// disk I/O and disk I/O 2, disk info with its interface GUIDs, the GPT header and partition
// entry with the partition type GUIDs, and the legacy master boot record.
#pragma once

#include "uefi/base.h"

// ---- Block I/O media -----------------------------------------------------------------------
struct EFI_BLOCK_IO_MEDIA {
  // Identifies the medium currently in the device. Callers hand this value back with each read and
  // write, so a request prepared for a medium that has since been swapped can be refused instead
  // of touching the new one.
  UINT32 MediaId;
  BOOLEAN RemovableMedia;
  BOOLEAN MediaPresent;
  BOOLEAN LogicalPartition;
  BOOLEAN ReadOnly;
  BOOLEAN WriteCaching;
  // In bytes. The five BOOLEANs end at offset 9, so three bytes of padding precede this field.
  UINT32 BlockSize;
  // Alignment in bytes that transfer buffers must have; 0 and 1 both mean that any address will
  // do, so do not use the value as a divisor or mask without handling 0.
  UINT32 IoAlign;
  // Address of the last block, not a count: capacity is (LastBlock + 1) * BlockSize. With 512-byte
  // blocks and LastBlock 2047 that is 2048 * 512 bytes, or 1 MiB.
  EFI_LBA LastBlock;
  // Revision 2 and later.
  EFI_LBA LowestAlignedLba;
  // As with the field above, read this only if the protocol's Revision is at least
  // EFI_BLOCK_IO_PROTOCOL_REVISION2; an older producer's structure may end after LastBlock.
  UINT32 LogicalBlocksPerPhysicalBlock;
  // Revision 3 and later.
  UINT32 OptimalTransferLengthGranularity;
};
// The structure is not packed, so these checks pin the compiler's natural padding to the layout
// that firmware uses. Reordering or resizing a field would make both sides read different memory.
static_assert(sizeof(EFI_BLOCK_IO_MEDIA) == 48);
static_assert(offsetof(EFI_BLOCK_IO_MEDIA, RemovableMedia) == 4);
static_assert(offsetof(EFI_BLOCK_IO_MEDIA, ReadOnly) == 7);
static_assert(offsetof(EFI_BLOCK_IO_MEDIA, WriteCaching) == 8);
static_assert(offsetof(EFI_BLOCK_IO_MEDIA, BlockSize) == 12);
static_assert(offsetof(EFI_BLOCK_IO_MEDIA, IoAlign) == 16);
static_assert(offsetof(EFI_BLOCK_IO_MEDIA, LastBlock) == 24);
static_assert(offsetof(EFI_BLOCK_IO_MEDIA, LowestAlignedLba) == 32);
static_assert(offsetof(EFI_BLOCK_IO_MEDIA, LogicalBlocksPerPhysicalBlock) == 40);
static_assert(offsetof(EFI_BLOCK_IO_MEDIA, OptimalTransferLengthGranularity) == 44);

// ---- Block I/O -----------------------------------------------------------------------------
inline constexpr EFI_GUID EFI_BLOCK_IO_PROTOCOL_GUID = {
    0x964E5B21, 0x6459, 0x11D2, {0x8E, 0x39, 0x00, 0xA0, 0xC9, 0x69, 0x72, 0x3B}};

inline constexpr UINT64 EFI_BLOCK_IO_PROTOCOL_REVISION = 0x00010000;
inline constexpr UINT64 EFI_BLOCK_IO_PROTOCOL_REVISION2 = 0x00020001;
// Major revision in the upper 16 bits, minor in the lower: 2 << 16 is 0x20000, plus 31 gives
// 0x2001F. It is above REVISION2 (0x20001), so a plain >= comparison orders the revisions
// correctly.
inline constexpr UINT64 EFI_BLOCK_IO_PROTOCOL_REVISION3 = (2ull << 16) | 31;
static_assert(EFI_BLOCK_IO_PROTOCOL_REVISION3 == 0x0002001F);

// Declared ahead because the function types below take a pointer to the structure that in turn
// holds them.
struct EFI_BLOCK_IO_PROTOCOL;

typedef EFI_STATUS(EFIAPI* EFI_BLOCK_RESET)(IN EFI_BLOCK_IO_PROTOCOL* This, IN BOOLEAN ExtendedVerification);
// Lba counts blocks while BufferSize counts bytes and must be a multiple of the media's BlockSize.
// Reading 4096 bytes from 512-byte blocks at Lba 100 covers blocks 100 to 107, and 107 must not
// exceed LastBlock.
typedef EFI_STATUS(EFIAPI* EFI_BLOCK_READ)(IN EFI_BLOCK_IO_PROTOCOL* This, IN UINT32 MediaId, IN EFI_LBA Lba,
                                           IN UINTN BufferSize, OUT VOID* Buffer);
typedef EFI_STATUS(EFIAPI* EFI_BLOCK_WRITE)(IN EFI_BLOCK_IO_PROTOCOL* This, IN UINT32 MediaId, IN EFI_LBA Lba,
                                            IN UINTN BufferSize, IN VOID* Buffer);
// Forces data held in a device write cache out to the medium; needed before relying on written
// data when Media->WriteCaching is set.
typedef EFI_STATUS(EFIAPI* EFI_BLOCK_FLUSH)(IN EFI_BLOCK_IO_PROTOCOL* This);

// Member order is the binary interface: callers reach each function by its offset, so members
// can't be moved or inserted.
struct EFI_BLOCK_IO_PROTOCOL {
  static constexpr EFI_GUID Guid = EFI_BLOCK_IO_PROTOCOL_GUID;

  UINT64 Revision;
  // Belongs to the producer, which updates it when the medium changes. Consumers read it afresh
  // rather than keeping an old copy, and do not write to it.
  EFI_BLOCK_IO_MEDIA* Media;
  EFI_BLOCK_RESET Reset;
  EFI_BLOCK_READ ReadBlocks;
  EFI_BLOCK_WRITE WriteBlocks;
  EFI_BLOCK_FLUSH FlushBlocks;
};
static_assert(sizeof(EFI_BLOCK_IO_PROTOCOL) == 48);
static_assert(offsetof(EFI_BLOCK_IO_PROTOCOL, Media) == 8);
static_assert(offsetof(EFI_BLOCK_IO_PROTOCOL, ReadBlocks) == 24);

// ---- Block I/O 2 ---------------------------------------------------------------------------
inline constexpr EFI_GUID EFI_BLOCK_IO2_PROTOCOL_GUID = {
    0xA77B2472, 0xE282, 0x4E9F, {0xA2, 0x45, 0xC2, 0xC0, 0xE2, 0x7B, 0xBC, 0xC1}};

// Completion record for one request. With a non-null Event, a successful return means only that
// the request was queued; the outcome is in TransactionStatus once Event is signalled. Until then
// the token and the data buffer must stay valid. With a null Event the call blocks.
struct EFI_BLOCK_IO2_TOKEN {
  EFI_EVENT Event;
  EFI_STATUS TransactionStatus;
};
static_assert(sizeof(EFI_BLOCK_IO2_TOKEN) == 16);

struct EFI_BLOCK_IO2_PROTOCOL;

typedef EFI_STATUS(EFIAPI* EFI_BLOCK_RESET_EX)(IN EFI_BLOCK_IO2_PROTOCOL* This, IN BOOLEAN ExtendedVerification);
typedef EFI_STATUS(EFIAPI* EFI_BLOCK_READ_EX)(IN EFI_BLOCK_IO2_PROTOCOL* This, IN UINT32 MediaId, IN EFI_LBA LBA,
                                              IN OUT EFI_BLOCK_IO2_TOKEN* Token, IN UINTN BufferSize,
                                              OUT VOID* Buffer);
typedef EFI_STATUS(EFIAPI* EFI_BLOCK_WRITE_EX)(IN EFI_BLOCK_IO2_PROTOCOL* This, IN UINT32 MediaId, IN EFI_LBA LBA,
                                               IN OUT EFI_BLOCK_IO2_TOKEN* Token, IN UINTN BufferSize,
                                               IN VOID* Buffer);
typedef EFI_STATUS(EFIAPI* EFI_BLOCK_FLUSH_EX)(IN EFI_BLOCK_IO2_PROTOCOL* This, IN OUT EFI_BLOCK_IO2_TOKEN* Token);

// Unlike the first block I/O protocol, this one has no Revision member, so Media sits at offset 0
// and the two structures can't be cast to one another.
struct EFI_BLOCK_IO2_PROTOCOL {
  static constexpr EFI_GUID Guid = EFI_BLOCK_IO2_PROTOCOL_GUID;

  EFI_BLOCK_IO_MEDIA* Media;
  EFI_BLOCK_RESET_EX Reset;
  EFI_BLOCK_READ_EX ReadBlocksEx;
  EFI_BLOCK_WRITE_EX WriteBlocksEx;
  EFI_BLOCK_FLUSH_EX FlushBlocksEx;
};
static_assert(sizeof(EFI_BLOCK_IO2_PROTOCOL) == 40);

// ---- Disk I/O ------------------------------------------------------------------------------
inline constexpr EFI_GUID EFI_DISK_IO_PROTOCOL_GUID = {
    0xCE345171, 0xBA0B, 0x11D2, {0x8E, 0x4F, 0x00, 0xA0, 0xC9, 0x69, 0x72, 0x3B}};
inline constexpr UINT64 EFI_DISK_IO_PROTOCOL_REVISION = 0x00010000;

struct EFI_DISK_IO_PROTOCOL;

// Offset and BufferSize are both in bytes and need not fall on block boundaries, unlike the block
// I/O calls. The 64-byte partition table of an MBR can thus be read directly at offset 446.
typedef EFI_STATUS(EFIAPI* EFI_DISK_READ)(IN EFI_DISK_IO_PROTOCOL* This, IN UINT32 MediaId, IN UINT64 Offset,
                                          IN UINTN BufferSize, OUT VOID* Buffer);
typedef EFI_STATUS(EFIAPI* EFI_DISK_WRITE)(IN EFI_DISK_IO_PROTOCOL* This, IN UINT32 MediaId, IN UINT64 Offset,
                                           IN UINTN BufferSize, IN VOID* Buffer);

struct EFI_DISK_IO_PROTOCOL {
  static constexpr EFI_GUID Guid = EFI_DISK_IO_PROTOCOL_GUID;

  UINT64 Revision;
  EFI_DISK_READ ReadDisk;
  EFI_DISK_WRITE WriteDisk;
};
static_assert(sizeof(EFI_DISK_IO_PROTOCOL) == 24);

// ---- Disk I/O 2 ----------------------------------------------------------------------------
inline constexpr EFI_GUID EFI_DISK_IO2_PROTOCOL_GUID = {
    0x151C8EAE, 0x7F2C, 0x472C, {0x9E, 0x54, 0x98, 0x28, 0x19, 0x4F, 0x6A, 0x88}};
inline constexpr UINT64 EFI_DISK_IO2_PROTOCOL_REVISION = 0x00020000;

// Same layout and completion rules as EFI_BLOCK_IO2_TOKEN, but a separate type, so the two kinds
// of request can't be mixed by accident.
struct EFI_DISK_IO2_TOKEN {
  EFI_EVENT Event;
  EFI_STATUS TransactionStatus;
};
static_assert(sizeof(EFI_DISK_IO2_TOKEN) == 16);

struct EFI_DISK_IO2_PROTOCOL;

// Takes no token: it applies to the outstanding requests of this protocol instance, not to one
// chosen request.
typedef EFI_STATUS(EFIAPI* EFI_DISK_CANCEL_EX)(IN EFI_DISK_IO2_PROTOCOL* This);
typedef EFI_STATUS(EFIAPI* EFI_DISK_READ_EX)(IN EFI_DISK_IO2_PROTOCOL* This, IN UINT32 MediaId, IN UINT64 Offset,
                                             IN OUT EFI_DISK_IO2_TOKEN* Token, IN UINTN BufferSize,
                                             OUT VOID* Buffer);
typedef EFI_STATUS(EFIAPI* EFI_DISK_WRITE_EX)(IN EFI_DISK_IO2_PROTOCOL* This, IN UINT32 MediaId, IN UINT64 Offset,
                                              IN OUT EFI_DISK_IO2_TOKEN* Token, IN UINTN BufferSize,
                                              IN VOID* Buffer);
typedef EFI_STATUS(EFIAPI* EFI_DISK_FLUSH_EX)(IN EFI_DISK_IO2_PROTOCOL* This, IN OUT EFI_DISK_IO2_TOKEN* Token);

struct EFI_DISK_IO2_PROTOCOL {
  static constexpr EFI_GUID Guid = EFI_DISK_IO2_PROTOCOL_GUID;

  UINT64 Revision;
  EFI_DISK_CANCEL_EX Cancel;
  EFI_DISK_READ_EX ReadDiskEx;
  EFI_DISK_WRITE_EX WriteDiskEx;
  EFI_DISK_FLUSH_EX FlushDiskEx;
};
static_assert(sizeof(EFI_DISK_IO2_PROTOCOL) == 40);

// ---- Disk info -----------------------------------------------------------------------------
inline constexpr EFI_GUID EFI_DISK_INFO_PROTOCOL_GUID = {
    0xD432A67F, 0x14DC, 0x484B, {0xB3, 0xBB, 0x3F, 0x02, 0x70, 0xA8, 0xF1, 0xD4}};

// Values of EFI_DISK_INFO_PROTOCOL.Interface: the kind of bus the disk sits on.
inline constexpr EFI_GUID EFI_DISK_INFO_IDE_INTERFACE_GUID = {
    0x5E948FE3, 0x26D3, 0x42B5, {0xAF, 0x17, 0x61, 0x02, 0x87, 0x18, 0x8D, 0xEC}};
inline constexpr EFI_GUID EFI_DISK_INFO_SCSI_INTERFACE_GUID = {
    0x08F74BAA, 0xEA36, 0x41D9, {0x95, 0x21, 0x21, 0xA7, 0x0F, 0x87, 0x80, 0xBC}};
inline constexpr EFI_GUID EFI_DISK_INFO_USB_INTERFACE_GUID = {
    0xCB871572, 0xC11A, 0x47B5, {0xB4, 0x92, 0x67, 0x5E, 0xAF, 0xA7, 0x77, 0x27}};
inline constexpr EFI_GUID EFI_DISK_INFO_AHCI_INTERFACE_GUID = {
    0x9E498932, 0x4ABC, 0x45AF, {0xA3, 0x4D, 0x02, 0x47, 0x78, 0x7B, 0xE7, 0xC6}};
inline constexpr EFI_GUID EFI_DISK_INFO_NVME_INTERFACE_GUID = {
    0x3AB14680, 0x5D3F, 0x4A4D, {0xBC, 0xDC, 0xCC, 0x38, 0x00, 0x18, 0xC7, 0xF7}};
inline constexpr EFI_GUID EFI_DISK_INFO_UFS_INTERFACE_GUID = {
    0x4B3029CC, 0x6B98, 0x47FB, {0xBC, 0x96, 0x76, 0xDC, 0xB8, 0x04, 0x41, 0xF0}};
inline constexpr EFI_GUID EFI_DISK_INFO_SD_MMC_INTERFACE_GUID = {
    0x8DEEC992, 0xD39C, 0x4A5C, {0xAB, 0x6B, 0x98, 0x6E, 0x14, 0x24, 0x2B, 0x9D}};

struct EFI_DISK_INFO_PROTOCOL;

// The size is in and out: the caller sets it to the capacity of its buffer and gets back the size
// of the data, so it must be set again before each call.
typedef EFI_STATUS(EFIAPI* EFI_DISK_INFO_INQUIRY)(IN EFI_DISK_INFO_PROTOCOL* This, IN OUT VOID* InquiryData,
                                                  IN OUT UINT32* InquiryDataSize);
typedef EFI_STATUS(EFIAPI* EFI_DISK_INFO_IDENTIFY)(IN EFI_DISK_INFO_PROTOCOL* This, IN OUT VOID* IdentifyData,
                                                   IN OUT UINT32* IdentifyDataSize);
typedef EFI_STATUS(EFIAPI* EFI_DISK_INFO_SENSE_DATA)(IN EFI_DISK_INFO_PROTOCOL* This, IN OUT VOID* SenseData,
                                                     IN OUT UINT32* SenseDataSize, OUT UINT8* SenseDataNumber);
typedef EFI_STATUS(EFIAPI* EFI_DISK_INFO_WHICH_IDE)(IN EFI_DISK_INFO_PROTOCOL* This, OUT UINT32* IdeChannel,
                                                    OUT UINT32* IdeDevice);

struct EFI_DISK_INFO_PROTOCOL {
  static constexpr EFI_GUID Guid = EFI_DISK_INFO_PROTOCOL_GUID;

  // Stored by value, which puts Inquiry at offset 16. Compare it with the interface GUIDs above
  // before interpreting returned data, whose format depends on the bus.
  EFI_GUID Interface;
  EFI_DISK_INFO_INQUIRY Inquiry;
  EFI_DISK_INFO_IDENTIFY Identify;
  EFI_DISK_INFO_SENSE_DATA SenseData;
  EFI_DISK_INFO_WHICH_IDE WhichIde;
};
static_assert(sizeof(EFI_DISK_INFO_PROTOCOL) == 48);
static_assert(offsetof(EFI_DISK_INFO_PROTOCOL, Inquiry) == 16);
static_assert(offsetof(EFI_DISK_INFO_PROTOCOL, WhichIde) == 40);

// ---- GUID partition table ------------------------------------------------------------------
inline constexpr UINT64 EFI_PTAB_HEADER_ID = 0x5452415020494645ull;  // "EFI PART"
inline constexpr UINT32 EFI_GPT_HEADER_REVISION = 0x00010000;
// A block number, so the byte position depends on the device: 512 with 512-byte blocks, 4096 with
// 4096-byte blocks.
inline constexpr EFI_LBA PRIMARY_PART_HEADER_LBA = 1;

// A partition entry with this type is free. Used entries may come after it, so a walk over the
// array skips it rather than stopping.
inline constexpr EFI_GUID EFI_PART_TYPE_UNUSED_GUID = {0, 0, 0, {0, 0, 0, 0, 0, 0, 0, 0}};
inline constexpr EFI_GUID EFI_PART_TYPE_EFI_SYSTEM_PART_GUID = {
    0xC12A7328, 0xF81F, 0x11D2, {0xBA, 0x4B, 0x00, 0xA0, 0xC9, 0x3E, 0xC9, 0x3B}};
inline constexpr EFI_GUID EFI_PART_TYPE_LEGACY_MBR_GUID = {
    0x024DEE41, 0x33E7, 0x11D3, {0x9D, 0x69, 0x00, 0x08, 0xC7, 0x81, 0xF3, 0x9F}};

// EFI_PARTITION_ENTRY.Attributes bits.
inline constexpr UINT64 EFI_PARTITION_ATTRIBUTE_REQUIRED_PARTITION = 1ull << 0;
inline constexpr UINT64 EFI_PARTITION_ATTRIBUTE_NO_BLOCK_IO_PROTOCOL = 1ull << 1;
inline constexpr UINT64 EFI_PARTITION_ATTRIBUTE_LEGACY_BIOS_BOOTABLE = 1ull << 2;

#pragma pack(push, 1)
// Packing keeps the size at 92; natural alignment would round it up to 96 because of the 8-byte
// members. The header checksum in Header is calculated over HeaderSize bytes with its own CRC32
// field taken as zero.
struct EFI_PARTITION_TABLE_HEADER {
  EFI_TABLE_HEADER Header;
  // Must equal the block the header was read from, which tells the primary copy from the backup;
  // AlternateLBA points to the other one.
  EFI_LBA MyLBA;
  EFI_LBA AlternateLBA;
  EFI_LBA FirstUsableLBA;
  EFI_LBA LastUsableLBA;
  EFI_GUID DiskGUID;
  EFI_LBA PartitionEntryLBA;
  UINT32 NumberOfPartitionEntries;
  // Stride of the entry array. Entry n starts n * SizeOfPartitionEntry bytes after
  // PartitionEntryLBA; stepping by sizeof(EFI_PARTITION_ENTRY) goes wrong on disks with entries
  // larger than 128 bytes.
  UINT32 SizeOfPartitionEntry;
  // Covers the whole array, unused entries included: 128 entries of 128 bytes make 16384 bytes to
  // checksum.
  UINT32 PartitionEntryArrayCRC32;
};

struct EFI_PARTITION_ENTRY {
  EFI_GUID PartitionTypeGUID;
  EFI_GUID UniquePartitionGUID;
  EFI_LBA StartingLBA;
  // Inclusive, so the length is EndingLBA - StartingLBA + 1. Blocks 2048 to 206847 are 204800
  // blocks, or 100 MiB at 512 bytes each.
  EFI_LBA EndingLBA;
  UINT64 Attributes;
  // 36 UTF-16 code units, 72 bytes, fill the entry from offset 56 to 128. Bound any scan of a name
  // read from disk by the array length.
  CHAR16 PartitionName[36];
};
#pragma pack(pop)
static_assert(sizeof(EFI_PARTITION_TABLE_HEADER) == 92);
static_assert(offsetof(EFI_PARTITION_TABLE_HEADER, MyLBA) == 24);
static_assert(offsetof(EFI_PARTITION_TABLE_HEADER, AlternateLBA) == 32);
static_assert(offsetof(EFI_PARTITION_TABLE_HEADER, FirstUsableLBA) == 40);
static_assert(offsetof(EFI_PARTITION_TABLE_HEADER, LastUsableLBA) == 48);
static_assert(offsetof(EFI_PARTITION_TABLE_HEADER, DiskGUID) == 56);
static_assert(offsetof(EFI_PARTITION_TABLE_HEADER, PartitionEntryLBA) == 72);
static_assert(offsetof(EFI_PARTITION_TABLE_HEADER, NumberOfPartitionEntries) == 80);
static_assert(offsetof(EFI_PARTITION_TABLE_HEADER, SizeOfPartitionEntry) == 84);
static_assert(offsetof(EFI_PARTITION_TABLE_HEADER, PartitionEntryArrayCRC32) == 88);
static_assert(sizeof(EFI_PARTITION_ENTRY) == 128);
static_assert(offsetof(EFI_PARTITION_ENTRY, UniquePartitionGUID) == 16);
static_assert(offsetof(EFI_PARTITION_ENTRY, StartingLBA) == 32);
static_assert(offsetof(EFI_PARTITION_ENTRY, EndingLBA) == 40);
static_assert(offsetof(EFI_PARTITION_ENTRY, Attributes) == 48);
static_assert(offsetof(EFI_PARTITION_ENTRY, PartitionName) == 56);

// ---- Legacy master boot record -------------------------------------------------------------
inline constexpr UINT16 MBR_SIGNATURE = 0xAA55;
inline constexpr UINT8 EXTENDED_DOS_PARTITION = 0x05;
inline constexpr UINT8 PMBR_GPT_PARTITION = 0xEE;  // protective MBR of a GPT disk
inline constexpr UINT8 EFI_PARTITION = 0xEF;       // EFI system partition in an MBR
inline constexpr UINT8 MBR_ACTIVE_PARTITION = 0x80;  // BootIndicator of the bootable partition
inline constexpr UINTN MAX_MBR_PARTITIONS = 4;

#pragma pack(push, 1)
// The head, sector and track bytes are the old geometry form of the range that StartingLBA and
// SizeInLBA give in blocks.
struct MBR_PARTITION_RECORD {
  UINT8 BootIndicator;
  UINT8 StartHead;
  UINT8 StartSector;
  UINT8 StartTrack;
  UINT8 OSIndicator;
  UINT8 EndHead;
  UINT8 EndSector;
  UINT8 EndTrack;
  UINT8 StartingLBA[4];  // little endian, unaligned
  // A block count, not an end address: the last block is start + size - 1.
  UINT8 SizeInLBA[4];    // little endian, unaligned
};

// Packing matters here: the records start at offset 446, and 440 + 4 + 2 + 4 * 16 + 2 adds up to
// exactly 512 bytes. With larger blocks the record fills only the first 512 bytes of block 0.
struct MASTER_BOOT_RECORD {
  UINT8 BootStrapCode[440];
  UINT8 UniqueMbrSignature[4];
  UINT8 Unknown[2];
  MBR_PARTITION_RECORD Partition[MAX_MBR_PARTITIONS];
  // Compared as a little-endian number with MBR_SIGNATURE, so the bytes on disk are 0x55 at offset
  // 510 and 0xAA at 511.
  UINT16 Signature;
};
#pragma pack(pop)
static_assert(sizeof(MBR_PARTITION_RECORD) == 16);
static_assert(offsetof(MBR_PARTITION_RECORD, OSIndicator) == 4);
static_assert(offsetof(MBR_PARTITION_RECORD, StartingLBA) == 8);
static_assert(offsetof(MBR_PARTITION_RECORD, SizeInLBA) == 12);
static_assert(sizeof(MASTER_BOOT_RECORD) == 512);
static_assert(offsetof(MASTER_BOOT_RECORD, UniqueMbrSignature) == 440);
static_assert(offsetof(MASTER_BOOT_RECORD, Partition) == 446);
static_assert(offsetof(MASTER_BOOT_RECORD, Signature) == 510);

// Reads a 4-byte little-endian field of an MBR partition record.
constexpr UINT32 MbrUnpackUint32(const UINT8 (&bytes)[4]) {
  // Each byte is widened before its shift, since a UINT8 would otherwise promote to signed int and
  // a top byte of 0x80 or more would reach the sign bit. Bytes 00 08 00 00 give 0x800, block 2048.
  // Reading bytewise also avoids an unaligned 32-bit access.
  return UINT32(bytes[0]) | (UINT32(bytes[1]) << 8) | (UINT32(bytes[2]) << 16) | (UINT32(bytes[3]) << 24);
}
