// The firmware volume protocol over a described volume: files as FFS images, leaf sections by
// type and instance, the two ways of handing out a buffer, and the walk over the files.
#include "sim/machine/firmware_volume.h"

#include <gtest/gtest.h>

namespace sim::machine {
namespace {

// The four GUIDs differ only in their first field. kMissing is never added to the volume, so it
// serves as the key for the not-found cases.
const EFI_GUID kVolume = {0x1, 0x2, 0x3, {4, 5, 6, 7, 8, 9, 10, 11}};
const EFI_GUID kDriver = {0xD, 0x2, 0x3, {4, 5, 6, 7, 8, 9, 10, 11}};
const EFI_GUID kRaw = {0xE, 0x2, 0x3, {4, 5, 6, 7, 8, 9, 10, 11}};
const EFI_GUID kMissing = {0xF, 0x2, 0x3, {4, 5, 6, 7, 8, 9, 10, 11}};

// Members are destroyed in reverse order, so producer_ goes before the platform and the volume it
// was built from; keep the declarations in this order.
class FirmwareVolumeTest : public ::testing::Test {
 protected:
  FirmwareVolumeTest() {
    volume_.Name = kVolume;
    // Two RAW sections make the instance number matter, and the unequal lengths 3, 1 and 2 make
    // the padding between sections visible in the file image.
    volume_.Files.push_back({kDriver, EFI_FV_FILETYPE_DRIVER, EFI_AUTH_STATUS_IMAGE_SIGNED, "driver",
                             {{EFI_SECTION_PE32, {1, 2, 3}}, {EFI_SECTION_RAW, {9}}, {EFI_SECTION_RAW, {8, 7}}}});
    volume_.Files.push_back({kRaw, EFI_FV_FILETYPE_FREEFORM, 0, "raw", {{EFI_SECTION_RAW, {5, 5, 5, 5, 5}}}});
    producer_ = std::make_unique<FirmwareVolumeProducer>(platform_, volume_);
    EXPECT_EQ(producer_->Install(), EFI_SUCCESS);
    fv_ = const_cast<EFI_FIRMWARE_VOLUME2_PROTOCOL*>(producer_->Protocol());
  }
  Platform platform_;
  FirmwareVolume volume_;
  std::unique_ptr<FirmwareVolumeProducer> producer_;
  EFI_FIRMWARE_VOLUME2_PROTOCOL* fv_;
};

TEST_F(FirmwareVolumeTest, TheHandleIsFoundByTheVolumePath) {
  const loader::DevicePathBytes path = loader::DevicePathBuilder().FvVol(kVolume).FvFile(kDriver).End();
  // walk points into the bytes owned by path, so path has to stay alive until the last use of
  // walk.
  auto* walk = const_cast<EFI_DEVICE_PATH_PROTOCOL*>(loader::AsDevicePath(path));
  EFI_HANDLE h = nullptr;
  ASSERT_EQ(platform_.BootServices()->LocateDevicePath(&EFI_FIRMWARE_VOLUME2_PROTOCOL_GUID, &walk, &h), EFI_SUCCESS);
  EXPECT_EQ(h, producer_->Handle());
  // LocateDevicePath moved walk past the matched volume node, which leaves the file node as the
  // remainder.
  EXPECT_EQ(walk->SubType, MEDIA_PIWG_FW_FILE_DP);
}

TEST_F(FirmwareVolumeTest, ReadSectionFindsLeafSectionsByTypeAndInstance) {
  struct Case {
    const EFI_GUID* file;
    EFI_SECTION_TYPE type;
    // Counts from zero among sections of the same type: {9} is the driver's second section but RAW
    // instance 0.
    UINTN instance;
    EFI_STATUS want;
    std::vector<uint8_t> data;
    UINT32 auth;
  };
  const Case cases[] = {
      {&kDriver, EFI_SECTION_PE32, 0, EFI_SUCCESS, {1, 2, 3}, EFI_AUTH_STATUS_IMAGE_SIGNED},
      {&kDriver, EFI_SECTION_RAW, 0, EFI_SUCCESS, {9}, EFI_AUTH_STATUS_IMAGE_SIGNED},
      {&kDriver, EFI_SECTION_RAW, 1, EFI_SUCCESS, {8, 7}, EFI_AUTH_STATUS_IMAGE_SIGNED},
      {&kDriver, EFI_SECTION_RAW, 2, EFI_NOT_FOUND, {}, 0},
      {&kDriver, EFI_SECTION_TE, 0, EFI_NOT_FOUND, {}, 0},
      {&kRaw, EFI_SECTION_RAW, 0, EFI_SUCCESS, {5, 5, 5, 5, 5}, 0},
      {&kMissing, EFI_SECTION_RAW, 0, EFI_NOT_FOUND, {}, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::Message() << int(c.type) << "#" << c.instance);
    // A null buffer asks ReadSection to allocate from pool, which is why each successful case ends
    // in FreePool.
    void* buffer = nullptr;
    UINTN size = 0;
    // Starts at a value no row expects, so the raw file's 0 shows that the call wrote it.
    UINT32 auth = 0xFFFF;
    ASSERT_EQ(fv_->ReadSection(fv_, c.file, c.type, c.instance, &buffer, &size, &auth), c.want);
    if (c.want != EFI_SUCCESS) continue;
    EXPECT_EQ(std::vector<uint8_t>(static_cast<uint8_t*>(buffer), static_cast<uint8_t*>(buffer) + size), c.data);
    EXPECT_EQ(auth, c.auth);
    EXPECT_EQ(platform_.BootServices()->FreePool(buffer), EFI_SUCCESS) << "the caller owns the buffer";
  }
  // Into the caller's buffer: truncated with a warning and the full size.
  uint8_t small[2] = {};
  // A non-null pointer selects the caller's buffer, and size then passes in its capacity of 2.
  void* into = small;
  UINTN size = sizeof small;
  UINT32 auth = 0;
  EXPECT_EQ(fv_->ReadSection(fv_, &kRaw, EFI_SECTION_RAW, 0, &into, &size, &auth), EFI_WARN_BUFFER_TOO_SMALL);
  EXPECT_EQ(size, 5u);
  EXPECT_EQ(small[1], 5);
}

TEST_F(FirmwareVolumeTest, ReadFileGivesTheFfsImageAndGetNextFileWalksTheVolume) {
  EFI_FV_FILETYPE type = 0;
  EFI_FV_FILE_ATTRIBUTES attributes = 0;
  UINT32 auth = 0;
  UINTN size = 0;
  // A null buffer argument returns only size, type and attributes; the later call passes the
  // address of a null pointer to get an allocated image.
  ASSERT_EQ(fv_->ReadFile(fv_, &kDriver, nullptr, &size, &type, &attributes, &auth), EFI_SUCCESS);
  // Three sections: 4+3 bytes, padded to 8, then 4+1 padded to 16, then 4+2.
  EXPECT_EQ(size, 22u);
  EXPECT_EQ(type, EFI_FV_FILETYPE_DRIVER);
  void* buffer = nullptr;
  ASSERT_EQ(fv_->ReadFile(fv_, &kDriver, &buffer, &size, &type, &attributes, &auth), EFI_SUCCESS);
  const auto* b = static_cast<uint8_t*>(buffer);
  EXPECT_EQ(b[0], 7);  // section size, 24 bits, header included
  EXPECT_EQ(b[3], EFI_SECTION_PE32);
  // The first section ends at 7 and is padded to 8, so the second header starts here with size
  // 4+1, and its type byte is at 8+3 = 11.
  EXPECT_EQ(b[8], 5);
  EXPECT_EQ(b[11], EFI_SECTION_RAW);
  EXPECT_EQ(b[16], 6);
  platform_.BootServices()->FreePool(buffer);
  EXPECT_EQ(fv_->ReadFile(fv_, &kMissing, nullptr, &size, &type, &attributes, &auth), EFI_NOT_FOUND);

  for (EFI_FV_FILETYPE filter : {EFI_FV_FILETYPE_ALL, EFI_FV_FILETYPE_FREEFORM}) {
    SCOPED_TRACE(int(filter));
    // A zeroed key starts the walk, and the same key must go into each following call because it
    // carries the position. Each filter gets a fresh one.
    std::vector<uint8_t> key(fv_->KeySize, 0);
    std::vector<EFI_GUID> seen;
    for (;;) {
      // The type is both input and output. Without this reset, the walk over all types would carry
      // on with the driver type returned by the first call and miss kRaw.
      EFI_FV_FILETYPE t = filter;
      EFI_GUID name;
      if (fv_->GetNextFile(fv_, key.data(), &t, &name, &attributes, &size) != EFI_SUCCESS) break;
      seen.push_back(name);
    }
    if (filter == EFI_FV_FILETYPE_ALL) EXPECT_EQ(seen, (std::vector<EFI_GUID>{kDriver, kRaw}));
    else EXPECT_EQ(seen, (std::vector<EFI_GUID>{kRaw}));
  }
  EFI_FV_WRITE_FILE_DATA data{};
  EXPECT_EQ(fv_->WriteFile(fv_, 1, EFI_FV_RELIABLE_WRITE, &data), EFI_WRITE_PROTECTED);
}

}  // namespace
}  // namespace sim::machine
