// Reading a BIOS Guard update image: the flash region lines of its text header, the update
// order line, and the signed packages behind the header (layout in uefi/protocols/bios_guard.h).
//
// The image is outside input. Every read goes through a ByteReader over exactly the image's
// bytes: no header field, line or package size can carry a read past its end.
//
//   FlashRegionTable regions;
//   if (EFI_ERROR(ParseFlashRegions(image, &regions))) ...
//   UINT8 order[kMaxOrderBytes];
//   UINTN pairs;
//   if (!EFI_ERROR(DecodeUpdateOrder(image, order, &pairs))) ... order[2 * k + 1] is the
//                                                               position of region k
//   ByteReader package;
//   LocateUpdatePackage(image, regions.Regions[0].FirstPackage, &package);
#pragma once

#include "common/byte_reader.h"
#include "uefi/base.h"
#include "uefi/protocols/bios_guard.h"

inline constexpr UINTN kMaxFlashRegions = 50;
inline constexpr UINTN kMaxUpdatePackages = 108;
inline constexpr UINTN kMaxOrderBytes = 512;
// The type or package count of a region line whose number does not parse.
inline constexpr UINT8 kUnparsedRegionNumber = 255;

// One region line of the text header.
struct FlashRegion {
  CHAR8* Name;         // pool copy, zero-terminated
  UINTN NameLength;    // characters before the terminator
  UINT8 Type;
  UINT8 PackageCount;
  // Sum of the package counts of the regions before this one, a count of 0 counting as 1.
  UINT8 FirstPackage;
};

// The regions of one image, in line order. Owns the names: they are freed with the table.
struct FlashRegionTable {
  FlashRegion Regions[kMaxFlashRegions];
  UINTN Count;
  UINTN TotalPackages;  // sum of the package counts as stored (0 adds nothing)

  FlashRegionTable() : Regions{}, Count(0), TotalPackages(0) {}
  ~FlashRegionTable();
  FlashRegionTable(const FlashRegionTable&) = delete;
  FlashRegionTable& operator=(const FlashRegionTable&) = delete;
};


// Reads the region lines into `table` (which must be empty).
//   EFI_SUCCESS            table->Count regions (possibly none)
//   EFI_INVALID_PARAMETER  no "_ZELPFAT" at offset 8; no line end after offset 4; a line that
//                          runs past the text limit; a 51st line; more than 108 packages
//   EFI_OUT_OF_RESOURCES   a name could not be copied
// On failure the table keeps what was read so far (and frees it with itself).
EFI_STATUS ParseFlashRegions(const ByteReader& image, FlashRegionTable* table);

// Decodes the order line into `order` (kMaxOrderBytes bytes) and gives the number of pairs.
//   EFI_INVALID_PARAMETER  the signature or the configuration marker does not match
//   EFI_ABORTED            the line does not end before H and the end of the image, or it
//                          holds more than 1025 digits
//   EFI_UNSUPPORTED        a character of the line is not a hexadecimal digit
EFI_STATUS DecodeUpdateOrder(const ByteReader& image, UINT8* order, UINTN* pairs);

// Package `index` (0-based), walking the packages from offset H: *package views its whole
// length (header, script, data, certificate), all inside the image.
//   EFI_NOT_FOUND  the walk leaves the image, or goes past the scan limit, before reaching a
//                  package that lies entirely inside the image
EFI_STATUS LocateUpdatePackage(const ByteReader& image, UINTN index, ByteReader* package);
// Bytes of a located package that go to the update area: header, script and data.
UINTN UpdatePackageBodySize(const ByteReader& package);
