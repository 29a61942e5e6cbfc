// Test images: the file names a registered callable and claims a subsystem.
#include "sim/loader/test_image.h"

#include <gtest/gtest.h>

namespace sim::loader {
namespace {

std::vector<uint8_t> Bytes(std::string_view s) { return std::vector<uint8_t>(s.begin(), s.end()); }

TEST(TestImage, RoundTripsNameAndSubsystem) {
  for (uint16_t subsystem : {10, 11, 12}) {
    std::vector<uint8_t> file = MakeTestImage("os-loader", subsystem);
    ASSERT_TRUE(LooksLikeTestImage(file));
    std::string name;
    uint16_t got = 0;
    ASSERT_EQ(ParseTestImage(file, name, got), EFI_SUCCESS);
    EXPECT_EQ(name, "os-loader");
    EXPECT_EQ(got, subsystem);
  }
}

TEST(TestImage, MalformedOrUnsupportedFilesAreRefused) {
  struct Case {
    const char* text;
    EFI_STATUS want;
  };
  const Case cases[] = {
      {"SIMTEST1\n", EFI_LOAD_ERROR},
      {"SIMTEST1\nname\n", EFI_LOAD_ERROR},
      {"SIMTEST1\n\n11\n", EFI_LOAD_ERROR},
      {"SIMTEST1\nname\n11", EFI_LOAD_ERROR},
      {"SIMTEST1\nname\n1x\n", EFI_LOAD_ERROR},
      {"SIMTEST1\nname\n99999999\n", EFI_LOAD_ERROR},
      {"SIMTEST1\nname\n13\n", EFI_UNSUPPORTED},
      {"SIMTEST2\nname\n11\n", EFI_UNSUPPORTED},
      {"MZ", EFI_UNSUPPORTED},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    std::string name = "untouched";
    uint16_t subsystem = 0;
    EXPECT_EQ(ParseTestImage(Bytes(c.text), name, subsystem), c.want);
    EXPECT_EQ(name, "untouched");
  }
  std::string longName(kTestImageMaxSize, 'a');
  std::string name;
  uint16_t subsystem = 0;
  EXPECT_EQ(ParseTestImage(MakeTestImage(longName, 11), name, subsystem), EFI_LOAD_ERROR);
}

TEST(TestImage, RegistryFindsWhatWasRegistered) {
  TestImageRegistry registry;
  registry.Register("a", [](EFI_HANDLE, EFI_SYSTEM_TABLE*) { return EFI_ABORTED; });
  ASSERT_NE(registry.Find("a"), nullptr);
  EXPECT_EQ((*registry.Find("a"))(nullptr, nullptr), EFI_ABORTED);
  EXPECT_EQ(registry.Find("b"), nullptr);
  registry.Unregister("a");
  EXPECT_EQ(registry.Find("a"), nullptr);
}

}  // namespace
}  // namespace sim::loader
