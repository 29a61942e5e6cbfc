// A platform with image services, the storage models and the test disks attached: the GPT
// disk behind the AHCI controller (SATA port 0) and the USB stick on xHCI root port 3. Every
// test image on them is registered; each start is recorded with what the image saw.
#pragma once

#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "sim/devices/storage/storage.h"
#include "sim/loader/image_services.h"
#include "tests/bootoptions/option_bytes.h"
#include "tests/loadoptions/disks.h"

namespace loadopt_test {

using option_test::Bytes;

struct StartedImage {
  std::string Name;
  Bytes LoadOptions;
  std::optional<uint16_t> BootCurrent;
  EFI_LOADED_IMAGE_PROTOCOL* LoadedImage = nullptr;
};

class LaunchTest : public option_test::PlatformTest {
 protected:
  explicit LaunchTest(sim::Platform::Options options = {});
  ~LaunchTest() override;

  // The short-form path HD(number, signature)/file (no file node when `file` is empty).
  static Bytes ShortForm(uint32_t number, const Bytes& signature, const std::u16string& file);
  // The full device path of GPT partition `number`.
  Bytes PartitionPath(uint32_t number);
  std::vector<std::string> StartedNames() const;

  sim::loader::TestImageRegistry registry;
  std::unique_ptr<sim::loader::ImageServices> images;
  std::unique_ptr<sim::storage::StorageModel> storage;
  Bytes diskPath, stickPath;
  std::vector<StartedImage> started;
  std::map<std::string, EFI_STATUS> results;  // what an image's entry returns (default success)
};

}  // namespace loadopt_test
