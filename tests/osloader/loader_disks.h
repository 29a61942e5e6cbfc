// The disk images the OS loader tests boot from, built once per test run with the real tools
// (sfdisk, mkfs.fat, mtools) by a ctest set-up step.
//
//   "multi.img"  GPT, fixed:
//     partition 1 (EFI system, GUID kMultiEspSignature):
//       \EFI\Microsoft\Boot\bootmgfw.efi "windows-loader"   \EFI\ubuntu\shimx64.efi "ubuntu-shim"
//       \EFI\ubuntu\grubx64.efi "ubuntu-grub"                \EFI\BOOT\BOOTX64.EFI "multi-fallback"
//     partition 2 (basic data, GUID kMultiDataSignature):
//       \EFI\fedora\shim.efi "fedora-shim"                   \EFI\fedora\shimx64.efi "fedora-shimx64"
//   "plain.img"  GPT, one EFI system partition (GUID kPlainSignature): \EFI\BOOT\BOOTX64.EFI
//                "plain-fallback"
//   "windows-large.img"  GPT of 32 GiB (sparse), one EFI system partition (GUID
//                kLargeSignature): \EFI\Microsoft\Boot\bootmgfw.efi "large-windows"
//   "windows-small.img"  GPT, one EFI system partition (GUID kSmallSignature):
//                \EFI\Microsoft\Boot\bootmgfw.efi "small-windows"
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace osloader_test {

extern const std::vector<uint8_t> kMultiEspSignature;
extern const std::vector<uint8_t> kMultiDataSignature;
extern const std::vector<uint8_t> kPlainSignature;
extern const std::vector<uint8_t> kLargeSignature;
extern const std::vector<uint8_t> kSmallSignature;

struct LoaderDisks {
  std::string Multi;
  std::string Plain;
  std::string WindowsLarge;
  std::string WindowsSmall;
};
// The images in OSLOADER_TEST_IMAGES (the set-up step builds them there), else built on first
// use in a directory of this program's own; throws when a tool fails.
const LoaderDisks& Disks();
LoaderDisks BuildDisks();

// The names of the test images on the disks.
std::vector<std::string> TestImageNames();

}  // namespace osloader_test
