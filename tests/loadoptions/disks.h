// The disk images the load option tests boot from, built once per test program with the real
// tools (sfdisk, mkfs.fat, mtools), and the test images on them.
//
//   GPT disk, partition 1 (EFI system, FAT12, GUID kEspGuid):
//     \EFI\BOOT\BOOTX64.EFI  "fallback-loader"   \EFI\x\loader.efi    "os-loader"
//     \EFI\drv\driver.efi    "option-driver" (boot service driver)
//     \EFI\drv\sysprep.efi   "sysprep-app"       \EFI\drv\app.efi     "driver-named-app"
//   GPT disk, partition 2 (basic data, FAT12, GUID kDataGuid):
//     \EFI\x\loader.efi      "other-loader"
//   USB stick without a partition table (FAT12):
//     \EFI\BOOT\BOOTX64.EFI  "stick-loader"
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace loadopt_test {

// The partitions' unique GUIDs as they stand in a hard-drive node's signature.
extern const std::vector<uint8_t> kEspSignature;
extern const std::vector<uint8_t> kDataSignature;

struct TestDisks {
  std::string Gpt;
  std::string Stick;
};
// The images in LOADOPTIONS_TEST_IMAGES (the ctest set-up step builds them there), else built
// on first use in a directory of this program's own; throws when a tool fails.
const TestDisks& Disks();
// Builds both images into the image directory.
TestDisks BuildDisks();

}  // namespace loadopt_test
