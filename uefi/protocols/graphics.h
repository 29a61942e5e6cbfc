// Graphics output: the graphics output protocol with its mode information, pixel formats and
// block transfer, and the EDID discovered, active and override protocols that carry a
// display's EDID block.
#pragma once

#include "uefi/base.h"

// ---- Graphics output -----------------------------------------------------------------------
inline constexpr EFI_GUID EFI_GRAPHICS_OUTPUT_PROTOCOL_GUID = {
    0x9042A9DE, 0x23DC, 0x4A38, {0x96, 0xFB, 0x7A, 0xDE, 0xD0, 0x80, 0x51, 0x6A}};

// Describes where each color sits in a 32-bit pixel: a RedMask of 0x00FF0000 puts red in bits 16
// to 23. The masks must not overlap.
struct EFI_PIXEL_BITMASK {
  UINT32 RedMask;
  UINT32 GreenMask;
  UINT32 BlueMask;
  UINT32 ReservedMask;
};
static_assert(sizeof(EFI_PIXEL_BITMASK) == 16);

enum EFI_GRAPHICS_PIXEL_FORMAT : UINT32 {
  // Names list bytes from the lowest address up, so red is at byte 0 and a little-endian 32-bit
  // write has the form 0x00BBGGRR.
  PixelRedGreenBlueReserved8BitPerColor,
  // Matches the byte order of EFI_GRAPHICS_OUTPUT_BLT_PIXEL, so such pixels can be copied to the
  // frame buffer without swapping colors.
  PixelBlueGreenRedReserved8BitPerColor,
  PixelBitMask,
  // There is no directly addressable frame buffer in such a mode; drawing has to go through Blt.
  PixelBltOnly,
  PixelFormatMax
};

struct EFI_GRAPHICS_OUTPUT_MODE_INFORMATION {
  UINT32 Version;
  UINT32 HorizontalResolution;
  UINT32 VerticalResolution;
  EFI_GRAPHICS_PIXEL_FORMAT PixelFormat;
  // Meaningful just when PixelFormat is PixelBitMask; the other formats fix their own layout.
  EFI_PIXEL_BITMASK PixelInformation;
  // The row stride, which may exceed HorizontalResolution. With 1366 visible pixels and a stride
  // of 1376, row 1 starts at 1376 * 4 = 5504 bytes, not 5464; using the width would skew the
  // picture.
  UINT32 PixelsPerScanLine;
};
static_assert(sizeof(EFI_GRAPHICS_OUTPUT_MODE_INFORMATION) == 36);
static_assert(offsetof(EFI_GRAPHICS_OUTPUT_MODE_INFORMATION, PixelFormat) == 12);
static_assert(offsetof(EFI_GRAPHICS_OUTPUT_MODE_INFORMATION, PixelsPerScanLine) == 32);

struct EFI_GRAPHICS_OUTPUT_PROTOCOL_MODE {
  // A count, so valid mode numbers run from 0 to MaxMode - 1.
  UINT32 MaxMode;
  UINT32 Mode;
  // Describes the current mode and belongs to the firmware, unlike the copy QueryMode allocates
  // for its caller.
  EFI_GRAPHICS_OUTPUT_MODE_INFORMATION* Info;
  UINTN SizeOfInfo;
  // Not usable when the pixel format is PixelBltOnly, so check the format before writing here.
  EFI_PHYSICAL_ADDRESS FrameBufferBase;
  UINTN FrameBufferSize;
};
static_assert(sizeof(EFI_GRAPHICS_OUTPUT_PROTOCOL_MODE) == 40);
static_assert(offsetof(EFI_GRAPHICS_OUTPUT_PROTOCOL_MODE, Info) == 8);
static_assert(offsetof(EFI_GRAPHICS_OUTPUT_PROTOCOL_MODE, FrameBufferBase) == 24);

// Blt buffers use this layout whatever format the screen has; Blt converts between the two.
struct EFI_GRAPHICS_OUTPUT_BLT_PIXEL {
  UINT8 Blue;
  UINT8 Green;
  UINT8 Red;
  UINT8 Reserved;
};
static_assert(sizeof(EFI_GRAPHICS_OUTPUT_BLT_PIXEL) == 4);

// Lets a pixel be handled as one number. On a little-endian machine Red 0x11, Green 0x22, Blue
// 0x33 and Reserved 0 read back as Raw 0x00112233.
union EFI_GRAPHICS_OUTPUT_BLT_PIXEL_UNION {
  EFI_GRAPHICS_OUTPUT_BLT_PIXEL Pixel;
  UINT32 Raw;
};
static_assert(sizeof(EFI_GRAPHICS_OUTPUT_BLT_PIXEL_UNION) == 4);

enum EFI_GRAPHICS_OUTPUT_BLT_OPERATION : UINT32 {
  // Reads one pixel, the first in BltBuffer, and repeats it over the destination rectangle.
  EfiBltVideoFill,
  // The source coordinates refer to the screen and the destination coordinates to BltBuffer;
  // EfiBltBufferToVideo reverses the roles.
  EfiBltVideoToBltBuffer,
  EfiBltBufferToVideo,
  // Copies within the screen, as scrolling does, and needs no BltBuffer.
  EfiBltVideoToVideo,
  EfiGraphicsOutputBltOperationMax
};

struct EFI_GRAPHICS_OUTPUT_PROTOCOL;

// Info: allocated from pool, freed by the caller.
typedef EFI_STATUS(EFIAPI* EFI_GRAPHICS_OUTPUT_PROTOCOL_QUERY_MODE)(
    IN EFI_GRAPHICS_OUTPUT_PROTOCOL* This, IN UINT32 ModeNumber, OUT UINTN* SizeOfInfo,
    OUT EFI_GRAPHICS_OUTPUT_MODE_INFORMATION** Info);
// Success clears the screen and updates the data behind Mode, so reread the frame buffer address,
// size and stride afterwards.
typedef EFI_STATUS(EFIAPI* EFI_GRAPHICS_OUTPUT_PROTOCOL_SET_MODE)(IN EFI_GRAPHICS_OUTPUT_PROTOCOL* This,
                                                                  IN UINT32 ModeNumber);
// Delta: bytes per row of BltBuffer; 0 means Width pixels.
typedef EFI_STATUS(EFIAPI* EFI_GRAPHICS_OUTPUT_PROTOCOL_BLT)(
    IN EFI_GRAPHICS_OUTPUT_PROTOCOL* This, IN OUT EFI_GRAPHICS_OUTPUT_BLT_PIXEL* BltBuffer OPTIONAL,
    IN EFI_GRAPHICS_OUTPUT_BLT_OPERATION BltOperation, IN UINTN SourceX, IN UINTN SourceY, IN UINTN DestinationX,
    IN UINTN DestinationY, IN UINTN Width, IN UINTN Height, IN UINTN Delta OPTIONAL);

struct EFI_GRAPHICS_OUTPUT_PROTOCOL {
  static constexpr EFI_GUID Guid = EFI_GRAPHICS_OUTPUT_PROTOCOL_GUID;

  EFI_GRAPHICS_OUTPUT_PROTOCOL_QUERY_MODE QueryMode;
  EFI_GRAPHICS_OUTPUT_PROTOCOL_SET_MODE SetMode;
  EFI_GRAPHICS_OUTPUT_PROTOCOL_BLT Blt;
  EFI_GRAPHICS_OUTPUT_PROTOCOL_MODE* Mode;
};
static_assert(sizeof(EFI_GRAPHICS_OUTPUT_PROTOCOL) == 32);
static_assert(offsetof(EFI_GRAPHICS_OUTPUT_PROTOCOL, Mode) == 24);

// ---- EDID ----------------------------------------------------------------------------------
inline constexpr EFI_GUID EFI_EDID_DISCOVERED_PROTOCOL_GUID = {
    0x1C0C34F6, 0xD380, 0x41FA, {0xA0, 0x49, 0x8A, 0xD0, 0x6C, 0x1A, 0x66, 0xAA}};
inline constexpr EFI_GUID EFI_EDID_ACTIVE_PROTOCOL_GUID = {
    0xBD8C1056, 0x9F36, 0x44EC, {0x92, 0xA8, 0xA6, 0x33, 0x7F, 0x81, 0x79, 0x86}};
inline constexpr EFI_GUID EFI_EDID_OVERRIDE_PROTOCOL_GUID = {
    0x48ECB431, 0xFB72, 0x45C0, {0xA9, 0x22, 0xF4, 0x58, 0xFE, 0x04, 0x0B, 0xD5}};

// EDID as read from the display.
struct EFI_EDID_DISCOVERED_PROTOCOL {
  static constexpr EFI_GUID Guid = EFI_EDID_DISCOVERED_PROTOCOL_GUID;

  // Zero when no EDID is available, in which case Edid is null. Check it before reading the block.
  UINT32 SizeOfEdid;
  UINT8* Edid;
};
// EDID in use: the discovered one or the platform's override.
struct EFI_EDID_ACTIVE_PROTOCOL {
  static constexpr EFI_GUID Guid = EFI_EDID_ACTIVE_PROTOCOL_GUID;

  UINT32 SizeOfEdid;
  UINT8* Edid;
};
static_assert(sizeof(EFI_EDID_DISCOVERED_PROTOCOL) == 16);
static_assert(offsetof(EFI_EDID_DISCOVERED_PROTOCOL, Edid) == 8);
static_assert(sizeof(EFI_EDID_ACTIVE_PROTOCOL) == 16);

inline constexpr UINT32 EFI_EDID_OVERRIDE_DONT_OVERRIDE = 0x01;
// The attributes are separate bits and can be combined: both together are 0x03.
inline constexpr UINT32 EFI_EDID_OVERRIDE_ENABLE_HOT_PLUG = 0x02;

struct EFI_EDID_OVERRIDE_PROTOCOL;

// Attributes returns the override flags above, and EdidSize the length of the block that Edid
// points to.
typedef EFI_STATUS(EFIAPI* EFI_EDID_OVERRIDE_PROTOCOL_GET_EDID)(IN EFI_EDID_OVERRIDE_PROTOCOL* This,
                                                                IN EFI_HANDLE* ChildHandle,
                                                                OUT UINT32* Attributes, IN OUT UINTN* EdidSize,
                                                                IN OUT UINT8** Edid);

struct EFI_EDID_OVERRIDE_PROTOCOL {
  static constexpr EFI_GUID Guid = EFI_EDID_OVERRIDE_PROTOCOL_GUID;

  EFI_EDID_OVERRIDE_PROTOCOL_GET_EDID GetEdid;
};
static_assert(sizeof(EFI_EDID_OVERRIDE_PROTOCOL) == 8);
