// File access: the simple file system protocol, the file protocol (revision 2, with the
// asynchronous Ex members and EFI_FILE_IO_TOKEN), open modes and file attributes, the file
// information types (EFI_FILE_INFO, EFI_FILE_SYSTEM_INFO, EFI_FILE_SYSTEM_VOLUME_LABEL), and
// the load file and load file 2 protocols through which devices without a file system hand
// out an image.
#pragma once

#include "uefi/base.h"

// Declares the path from a volume handle to file contents: OpenVolume yields the root directory as
// a file object, Open on that object yields further ones, and data then moves through Read and
// Write or their token-based forms. GetInfo and SetInfo exchange variable-length records chosen by
// GUID. A file object stays open until Close or Delete, both of which end its use. The load file
// tables stand apart and return a whole image in one call. Offsets are asserted because these
// tables are shared with separately built firmware.
struct EFI_DEVICE_PATH_PROTOCOL;

// ---- File protocol -------------------------------------------------------------------------
inline constexpr UINT64 EFI_FILE_PROTOCOL_REVISION = 0x00010000;
// Callers test Revision against this value before touching the Ex members, since an older table
// ends before them.
inline constexpr UINT64 EFI_FILE_PROTOCOL_REVISION2 = 0x00020000;
inline constexpr UINT64 EFI_FILE_PROTOCOL_LATEST_REVISION = EFI_FILE_PROTOCOL_REVISION2;

// Open modes. The only valid combinations are READ, READ|WRITE and READ|WRITE|CREATE.
inline constexpr UINT64 EFI_FILE_MODE_READ = 0x0000000000000001ull;
inline constexpr UINT64 EFI_FILE_MODE_WRITE = 0x0000000000000002ull;
// The top bit of the 64-bit value, so a mode must stay unsigned and must not be cut to 32 bits.
// READ|WRITE|CREATE is 0x8000000000000003.
inline constexpr UINT64 EFI_FILE_MODE_CREATE = 0x8000000000000000ull;

// File attributes.
inline constexpr UINT64 EFI_FILE_READ_ONLY = 0x0000000000000001ull;
// Attribute bits overlap the open mode bits in value: 0x2 is also EFI_FILE_MODE_WRITE. Open takes
// the two sets as separate arguments, and swapping them would still compile.
inline constexpr UINT64 EFI_FILE_HIDDEN = 0x0000000000000002ull;
inline constexpr UINT64 EFI_FILE_SYSTEM = 0x0000000000000004ull;
inline constexpr UINT64 EFI_FILE_RESERVED = 0x0000000000000008ull;
// Passed to Open together with the create mode, this bit makes a directory instead of a regular
// file.
inline constexpr UINT64 EFI_FILE_DIRECTORY = 0x0000000000000010ull;
inline constexpr UINT64 EFI_FILE_ARCHIVE = 0x0000000000000020ull;
// The union of the usable bits, 0x01+0x02+0x04+0x10+0x20 = 0x37. The reserved bit 0x08 is left
// out, so masking with this value drops it.
inline constexpr UINT64 EFI_FILE_VALID_ATTR = 0x0000000000000037ull;

// The caller owns the token. For a non-blocking request it must stay in place, with its Buffer,
// until Event is signaled, because the driver writes results back into it.
struct EFI_FILE_IO_TOKEN {
  // Null makes the Ex call block like its plain counterpart; otherwise the event is signaled when
  // the request completes.
  EFI_EVENT Event;
  // Holds the outcome of a non-blocking request once Event is signaled. The status returned by the
  // call itself tells just whether the request was queued.
  EFI_STATUS Status;
  // For ReadEx and WriteEx, the bytes requested on entry and the bytes transferred on completion.
  // Opening and flushing move no data and do not use it.
  UINTN BufferSize;
  VOID* Buffer;
};
static_assert(sizeof(EFI_FILE_IO_TOKEN) == 32);

struct EFI_FILE_PROTOCOL;

// FileName is resolved relative to This, or from the volume root if it starts with a backslash.
// Attributes matter just when a file is being created.
typedef EFI_STATUS(EFIAPI* EFI_FILE_OPEN)(IN EFI_FILE_PROTOCOL* This, OUT EFI_FILE_PROTOCOL** NewHandle,
                                          IN CHAR16* FileName, IN UINT64 OpenMode, IN UINT64 Attributes);
typedef EFI_STATUS(EFIAPI* EFI_FILE_CLOSE)(IN EFI_FILE_PROTOCOL* This);
// The handle is closed even when the file could not be removed. That case returns a warning
// status, which an ordinary error test does not catch, so compare with EFI_SUCCESS.
typedef EFI_STATUS(EFIAPI* EFI_FILE_DELETE)(IN EFI_FILE_PROTOCOL* This);
// At end of file this succeeds with BufferSize 0. On a directory, one call returns one
// EFI_FILE_INFO entry and 0 marks the end; if the buffer is too small, BufferSize receives the
// needed size and the position does not move.
typedef EFI_STATUS(EFIAPI* EFI_FILE_READ)(IN EFI_FILE_PROTOCOL* This, IN OUT UINTN* BufferSize,
                                          OUT VOID* Buffer);
typedef EFI_STATUS(EFIAPI* EFI_FILE_WRITE)(IN EFI_FILE_PROTOCOL* This, IN OUT UINTN* BufferSize,
                                           IN VOID* Buffer);
typedef EFI_STATUS(EFIAPI* EFI_FILE_GET_POSITION)(IN EFI_FILE_PROTOCOL* This, OUT UINT64* Position);
// For a file, the value 0xFFFFFFFFFFFFFFFF moves to the end, which is how to append. A directory
// accepts just 0, which restarts the listing.
typedef EFI_STATUS(EFIAPI* EFI_FILE_SET_POSITION)(IN EFI_FILE_PROTOCOL* This, IN UINT64 Position);
// The usual use is two calls: the first with BufferSize 0 fails with EFI_BUFFER_TOO_SMALL and
// stores the size needed, the second passes a buffer of that size.
typedef EFI_STATUS(EFIAPI* EFI_FILE_GET_INFO)(IN EFI_FILE_PROTOCOL* This, IN EFI_GUID* InformationType,
                                              IN OUT UINTN* BufferSize, OUT VOID* Buffer);
// Takes the size by value because nothing is returned. With EFI_FILE_INFO, a changed FileName
// renames the file and a changed FileSize resizes it.
typedef EFI_STATUS(EFIAPI* EFI_FILE_SET_INFO)(IN EFI_FILE_PROTOCOL* This, IN EFI_GUID* InformationType,
                                              IN UINTN BufferSize, IN VOID* Buffer);
typedef EFI_STATUS(EFIAPI* EFI_FILE_FLUSH)(IN EFI_FILE_PROTOCOL* This);
typedef EFI_STATUS(EFIAPI* EFI_FILE_OPEN_EX)(IN EFI_FILE_PROTOCOL* This, OUT EFI_FILE_PROTOCOL** NewHandle,
                                             IN CHAR16* FileName, IN UINT64 OpenMode, IN UINT64 Attributes,
                                             IN OUT EFI_FILE_IO_TOKEN* Token);
typedef EFI_STATUS(EFIAPI* EFI_FILE_READ_EX)(IN EFI_FILE_PROTOCOL* This, IN OUT EFI_FILE_IO_TOKEN* Token);
typedef EFI_STATUS(EFIAPI* EFI_FILE_WRITE_EX)(IN EFI_FILE_PROTOCOL* This, IN OUT EFI_FILE_IO_TOKEN* Token);
typedef EFI_STATUS(EFIAPI* EFI_FILE_FLUSH_EX)(IN EFI_FILE_PROTOCOL* This, IN OUT EFI_FILE_IO_TOKEN* Token);

// Not installed on handles: a file handle is obtained from OpenVolume or Open.
struct EFI_FILE_PROTOCOL {
  UINT64 Revision;
  EFI_FILE_OPEN Open;
  EFI_FILE_CLOSE Close;
  EFI_FILE_DELETE Delete;
  EFI_FILE_READ Read;
  EFI_FILE_WRITE Write;
  EFI_FILE_GET_POSITION GetPosition;
  EFI_FILE_SET_POSITION SetPosition;
  EFI_FILE_GET_INFO GetInfo;
  EFI_FILE_SET_INFO SetInfo;
  EFI_FILE_FLUSH Flush;
  // Revision 2 and later.
  EFI_FILE_OPEN_EX OpenEx;
  EFI_FILE_READ_EX ReadEx;
  EFI_FILE_WRITE_EX WriteEx;
  EFI_FILE_FLUSH_EX FlushEx;
};
typedef EFI_FILE_PROTOCOL* EFI_FILE_HANDLE;
static_assert(sizeof(EFI_FILE_PROTOCOL) == 120);
static_assert(offsetof(EFI_FILE_PROTOCOL, Open) == 8);
static_assert(offsetof(EFI_FILE_PROTOCOL, GetInfo) == 64);
static_assert(offsetof(EFI_FILE_PROTOCOL, Flush) == 80);
// The 8-byte Revision plus ten pointers gives 88, where a first-revision table ends. Reading from
// here on without the revision check would run past such a table.
static_assert(offsetof(EFI_FILE_PROTOCOL, OpenEx) == 88);
static_assert(offsetof(EFI_FILE_PROTOCOL, FlushEx) == 112);

// ---- Simple file system --------------------------------------------------------------------
inline constexpr EFI_GUID EFI_SIMPLE_FILE_SYSTEM_PROTOCOL_GUID = {
    0x964E5B22, 0x6459, 0x11D2, {0x8E, 0x39, 0x00, 0xA0, 0xC9, 0x69, 0x72, 0x3B}};
inline constexpr UINT64 EFI_SIMPLE_FILE_SYSTEM_PROTOCOL_REVISION = 0x00010000;

struct EFI_SIMPLE_FILE_SYSTEM_PROTOCOL;

// Root is a new file object that the caller must close, like one returned by Open.
typedef EFI_STATUS(EFIAPI* EFI_SIMPLE_FILE_SYSTEM_PROTOCOL_OPEN_VOLUME)(
    IN EFI_SIMPLE_FILE_SYSTEM_PROTOCOL* This, OUT EFI_FILE_PROTOCOL** Root);

struct EFI_SIMPLE_FILE_SYSTEM_PROTOCOL {
  static constexpr EFI_GUID Guid = EFI_SIMPLE_FILE_SYSTEM_PROTOCOL_GUID;

  UINT64 Revision;
  EFI_SIMPLE_FILE_SYSTEM_PROTOCOL_OPEN_VOLUME OpenVolume;
};
static_assert(sizeof(EFI_SIMPLE_FILE_SYSTEM_PROTOCOL) == 16);

// ---- File information types (GetInfo/SetInfo) ----------------------------------------------
inline constexpr EFI_GUID EFI_FILE_INFO_ID = {
    0x09576E92, 0x6D3F, 0x11D2, {0x8E, 0x39, 0x00, 0xA0, 0xC9, 0x69, 0x72, 0x3B}};
inline constexpr EFI_GUID EFI_FILE_SYSTEM_INFO_ID = {
    0x09576E93, 0x6D3F, 0x11D2, {0x8E, 0x39, 0x00, 0xA0, 0xC9, 0x69, 0x72, 0x3B}};
// The label record has its own GUID so that the label can be changed without sending a full
// EFI_FILE_SYSTEM_INFO.
inline constexpr EFI_GUID EFI_FILE_SYSTEM_VOLUME_LABEL_ID = {
    0xDB47D7D3, 0xFE81, 0x11D3, {0x9A, 0x35, 0x00, 0x90, 0x27, 0x3F, 0xC1, 0x4D}};

// Size counts the whole structure including the NUL-terminated FileName.
struct EFI_FILE_INFO {
  static constexpr EFI_GUID Guid = EFI_FILE_INFO_ID;

  // For "a.txt", six CHAR16 including the NUL take 12 bytes, so Size is 80 + 12 = 92.
  UINT64 Size;
  UINT64 FileSize;
  UINT64 PhysicalSize;
  EFI_TIME CreateTime;
  EFI_TIME LastAccessTime;
  EFI_TIME ModificationTime;
  UINT64 Attribute;
  // Declared with one element but runs on for the whole name. Do not size buffers with sizeof,
  // which counts one character plus tail padding; add the name bytes to SIZE_OF_EFI_FILE_INFO.
  CHAR16 FileName[1];
};
// Bytes before FileName.
inline constexpr UINTN SIZE_OF_EFI_FILE_INFO = offsetof(EFI_FILE_INFO, FileName);
static_assert(SIZE_OF_EFI_FILE_INFO == 80);
static_assert(offsetof(EFI_FILE_INFO, FileSize) == 8);
static_assert(offsetof(EFI_FILE_INFO, CreateTime) == 24);
static_assert(offsetof(EFI_FILE_INFO, LastAccessTime) == 40);
static_assert(offsetof(EFI_FILE_INFO, ModificationTime) == 56);
static_assert(offsetof(EFI_FILE_INFO, Attribute) == 72);

struct EFI_FILE_SYSTEM_INFO {
  static constexpr EFI_GUID Guid = EFI_FILE_SYSTEM_INFO_ID;

  UINT64 Size;
  // One byte wide, followed by seven bytes of padding so that VolumeSize is aligned at 16.
  BOOLEAN ReadOnly;
  UINT64 VolumeSize;
  UINT64 FreeSpace;
  UINT32 BlockSize;
  // Starts straight after BlockSize, at 36. The label "EFI" needs 8 bytes with its NUL, which
  // makes the record 44 bytes long.
  CHAR16 VolumeLabel[1];
};
// Bytes before VolumeLabel.
inline constexpr UINTN SIZE_OF_EFI_FILE_SYSTEM_INFO = offsetof(EFI_FILE_SYSTEM_INFO, VolumeLabel);
static_assert(SIZE_OF_EFI_FILE_SYSTEM_INFO == 36);
static_assert(offsetof(EFI_FILE_SYSTEM_INFO, ReadOnly) == 8);
static_assert(offsetof(EFI_FILE_SYSTEM_INFO, VolumeSize) == 16);
static_assert(offsetof(EFI_FILE_SYSTEM_INFO, FreeSpace) == 24);
static_assert(offsetof(EFI_FILE_SYSTEM_INFO, BlockSize) == 32);

// Has no Size member, so the length comes from the BufferSize given to GetInfo or SetInfo.
struct EFI_FILE_SYSTEM_VOLUME_LABEL {
  static constexpr EFI_GUID Guid = EFI_FILE_SYSTEM_VOLUME_LABEL_ID;

  CHAR16 VolumeLabel[1];
};
static_assert(sizeof(EFI_FILE_SYSTEM_VOLUME_LABEL) == 2);

// ---- Load file and load file 2 -------------------------------------------------------------
inline constexpr EFI_GUID EFI_LOAD_FILE_PROTOCOL_GUID = {
    0x56EC3091, 0x954C, 0x11D2, {0x8E, 0x3F, 0x00, 0xA0, 0xC9, 0x69, 0x72, 0x3B}};
inline constexpr EFI_GUID EFI_LOAD_FILE2_PROTOCOL_GUID = {
    0x4006C0C1, 0xFCB3, 0x403E, {0x99, 0x6D, 0x4A, 0x6C, 0x87, 0x24, 0xE0, 0x6D}};

struct EFI_LOAD_FILE_PROTOCOL;
struct EFI_LOAD_FILE2_PROTOCOL;

// BootPolicy TRUE: the request comes from the boot manager and FilePath names a boot selection.
typedef EFI_STATUS(EFIAPI* EFI_LOAD_FILE)(IN EFI_LOAD_FILE_PROTOCOL* This, IN EFI_DEVICE_PATH_PROTOCOL* FilePath,
                                          IN BOOLEAN BootPolicy, IN OUT UINTN* BufferSize,
                                          IN VOID* Buffer OPTIONAL);
// Load file 2 is never used for boot selections: BootPolicy must be FALSE.
typedef EFI_STATUS(EFIAPI* EFI_LOAD_FILE2)(IN EFI_LOAD_FILE2_PROTOCOL* This, IN EFI_DEVICE_PATH_PROTOCOL* FilePath,
                                           IN BOOLEAN BootPolicy, IN OUT UINTN* BufferSize,
                                           IN VOID* Buffer OPTIONAL);

struct EFI_LOAD_FILE_PROTOCOL {
  static constexpr EFI_GUID Guid = EFI_LOAD_FILE_PROTOCOL_GUID;

  // With a null Buffer the call stores the image size in BufferSize and returns
  // EFI_BUFFER_TOO_SMALL; the caller allocates that much and calls again.
  EFI_LOAD_FILE LoadFile;
};
// Same shape as the first load file table, but a separate type and GUID, so a device can offer an
// image here without appearing as a boot choice.
struct EFI_LOAD_FILE2_PROTOCOL {
  static constexpr EFI_GUID Guid = EFI_LOAD_FILE2_PROTOCOL_GUID;

  EFI_LOAD_FILE2 LoadFile;
};
static_assert(sizeof(EFI_LOAD_FILE_PROTOCOL) == 8);
static_assert(sizeof(EFI_LOAD_FILE2_PROTOCOL) == 8);
