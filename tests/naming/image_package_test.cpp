// The boot manager's images carry BootNameStrings as a DXE core expects: LoadImage of the real
// .efi file (its "HII" resource) and of the host shared object (its ".hii" section) installs
// EFI_HII_PACKAGE_LIST_PROTOCOL on the image handle, with the bytes the string table makes, and
// the HII database gives the words back from it.
#include <gtest/gtest.h>

#include <cstring>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "bootmgr/strings/boot_name_strings.h"
#include "sim/core/platform.h"
#include "sim/hw/hardware_model.h"
#include "sim/loader/host_image.h"
#include "sim/loader/image_services.h"
#include "sim/services/hii_database.h"
#include "sim/services/hii_packages.h"

namespace {

std::vector<uint8_t> ReadFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::vector<uint8_t>(std::istreambuf_iterator<char>(in), {});
}

class ImagePackageTest : public ::testing::TestWithParam<const char*> {
 protected:
  ImagePackageTest() {
    sim::loader::ImageServices::Options o;
    o.Hardware = hardware_.Ops();
    images_ = std::make_unique<sim::loader::ImageServices>(platform_, std::move(o));
  }

  sim::Platform platform_;
  sim::hw::HardwareModel hardware_;
  std::unique_ptr<sim::loader::ImageServices> images_;
};

TEST_P(ImagePackageTest, LoadedImageCarriesTheStringPackage) {
  const std::vector<uint8_t> file = ReadFile(GetParam());
  ASSERT_FALSE(file.empty()) << GetParam();
  sim::ModelScope scope(platform_);
  EFI_BOOT_SERVICES* bs = platform_.BootServices();
  EFI_HANDLE image = nullptr;
  ASSERT_EQ(bs->LoadImage(FALSE, platform_.CoreImageHandle(), nullptr, const_cast<uint8_t*>(file.data()), file.size(),
                          &image),
            EFI_SUCCESS);
  void* list = nullptr;
  ASSERT_EQ(bs->HandleProtocol(image, &EFI_HII_PACKAGE_LIST_PROTOCOL_GUID, &list), EFI_SUCCESS);
  const auto* header = static_cast<const EFI_HII_PACKAGE_LIST_HEADER*>(list);
  ASSERT_EQ(header->PackageLength, sizeof(gBootNameStringsPackage));
  EXPECT_EQ(std::memcmp(list, &gBootNameStringsPackage, sizeof(gBootNameStringsPackage)), 0);

  // What the HII database makes of it: the package list GUID, one language, the words by id.
  EXPECT_TRUE(header->PackageListGuid == BOOT_NAME_STRINGS_GUID);
  sim::HiiDatabase hii(platform_);
  EFI_HII_DATABASE_PROTOCOL* db = hii.Database();
  EFI_HII_HANDLE handle = nullptr;
  ASSERT_EQ(db->NewPackageList(db, static_cast<EFI_HII_PACKAGE_LIST_HEADER*>(list), nullptr, &handle), EFI_SUCCESS);
  EXPECT_EQ(hii.Languages(handle), std::vector<std::string>{"en-US"});
  EFI_HII_STRING_PROTOCOL* strings = hii.Strings();
  for (UINTN i = 0; i < kBootNameStringCount; ++i) {
    CHAR16 text[64] = {};
    UINTN size = sizeof(text);
    char language[] = "en-US";
    ASSERT_EQ(strings->GetString(strings, language, handle, static_cast<EFI_STRING_ID>(i + 1), text, &size, nullptr),
              EFI_SUCCESS);
    EXPECT_EQ(std::u16string(text), std::u16string(kBootNameStringTexts[i])) << "string " << i + 1;
  }
  EXPECT_EQ(bs->UnloadImage(image), EFI_SUCCESS);
}

INSTANTIATE_TEST_SUITE_P(Flavours, ImagePackageTest, ::testing::Values(BOOTMGR_HOST_IMAGE, BOOTMGR_EFI_IMAGE),
                         [](const ::testing::TestParamInfo<const char*>& info) {
                           return std::string(info.index == 0 ? "host" : "efi");
                         });

TEST(BootNameStringsPackage, TableAndPackageAgree) {
  const auto* bytes = gBootNameStringsPackage.Data;
  auto packages = sim::SplitPackageList(bytes, sizeof(gBootNameStringsPackage));
  ASSERT_TRUE(packages.has_value());
  ASSERT_EQ(packages->size(), 1u);  // the string package (the end package closes the list)
  EXPECT_EQ((*packages)[0].type, EFI_HII_PACKAGE_STRINGS);
  EXPECT_EQ(sim::StringPackageLanguage((*packages)[0]), "en-US");
  const std::vector<std::pair<EFI_STRING_ID, std::u16string>> expected = {
      {1, u"English"}, {2, u"Built-in EFI Shell"}, {10, u"Unknown Device"}, {13, u"UEFI: "},
      {14, u"IPv4 "},  {16, u"Partition"},        {18, u"PXE "},
  };
  for (const auto& [id, text] : expected) {
    std::u16string found;
    ASSERT_EQ(sim::FindString((*packages)[0], id, &found), sim::StringLookup::Found) << id;
    EXPECT_EQ(found, text);
  }
  std::u16string none;
  EXPECT_EQ(sim::FindString((*packages)[0], 19, &none), sim::StringLookup::NotFound);
}

}  // namespace

namespace {

TEST(HostImageHiiSection, FoundInTheImageAndNotInBrokenFiles) {
  std::vector<uint8_t> file = ReadFile(BOOTMGR_HOST_IMAGE);
  uint64_t address = 0, size = 0;
  ASSERT_TRUE(sim::loader::FindHiiSection(file, &address, &size));
  EXPECT_GE(size, sizeof(gBootNameStringsPackage));  // the sanitizers may pad the global
  EXPECT_NE(address, 0u);

  std::vector<uint8_t> truncated(file.begin(), file.begin() + 64);
  EXPECT_FALSE(sim::loader::FindHiiSection(truncated, &address, &size));
  std::vector<uint8_t> headerOnly(file.begin(), file.begin() + 0x40);
  headerOnly.resize(0x40);
  EXPECT_FALSE(sim::loader::FindHiiSection(headerOnly, &address, &size));
  std::vector<uint8_t> notElf(256, 0x41);
  EXPECT_FALSE(sim::loader::FindHiiSection(notElf, &address, &size));
  // Section headers pointing past the end of the file.
  std::vector<uint8_t> bent = file;
  const uint64_t past = bent.size();
  std::memcpy(bent.data() + 0x28, &past, 8);  // e_shoff
  EXPECT_FALSE(sim::loader::FindHiiSection(bent, &address, &size));
}

}  // namespace
