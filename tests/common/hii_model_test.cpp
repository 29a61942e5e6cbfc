// The platform model's HII database and string protocols on hand-built package lists: the
// string block kinds, language lists, removal, and malformed lists.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "sim/core/platform.h"
#include "sim/services/hii_database.h"
#include "sim/services/hii_packages.h"

namespace {

// Registers package lists with the HII database model and reads them back by handle, language and
// string id. The sim builders assemble each list as a byte vector, the tests cast it to the
// package list header for NewPackageList, and the returned handle serves the later queries. The
// fixture gives each test a new platform and database, so handles and counts do not carry over.
constexpr EFI_GUID kListGuid = {0x5D1C0A3E, 0x1111, 0x4222, {1, 2, 3, 4, 5, 6, 7, 8}};

// Stores each character low byte first and ends with a 16-bit zero: u"a" becomes 61 00 00 00.
std::vector<uint8_t> Ucs2(const std::u16string& s) {
  std::vector<uint8_t> b;
  for (char16_t c : s) b.insert(b.end(), {static_cast<uint8_t>(c), static_cast<uint8_t>(c >> 8)});
  b.insert(b.end(), {0, 0});
  return b;
}

class HiiModelTest : public ::testing::Test {
 protected:
  // The buffer starts zeroed, so a lookup that fails without writing reads back as an empty
  // string, which the NOT_FOUND cases expect.
  std::u16string Get(EFI_HII_HANDLE h, const char* lang, EFI_STRING_ID id, EFI_STATUS* status) {
    CHAR16 buffer[64] = {};
    UINTN size = sizeof(buffer);
    *status = hii_.Strings()->GetString(hii_.Strings(), lang, h, id, buffer, &size, nullptr);
    return buffer;
  }
  sim::Platform platform_;
  // Declared after platform_ because it is built on it; it is also destroyed first.
  sim::HiiDatabase hii_{platform_};
};

TEST_F(HiiModelTest, StringBlockKinds) {
  // Blocks do not store their ids: ids count up from 1 in block order, so each block shifts the
  // ones behind it.
  std::vector<uint8_t> blocks;
  blocks.push_back(EFI_HII_SIBT_STRING_UCS2);  // 1
  auto one = Ucs2(u"one");
  blocks.insert(blocks.end(), one.begin(), one.end());
  // Skips two ids, so the next string gets 4.
  blocks.insert(blocks.end(), {EFI_HII_SIBT_SKIP1, 2});  // 2, 3 skipped
  blocks.insert(blocks.end(), {EFI_HII_SIBT_STRINGS_UCS2, 2, 0});  // 4, 5
  auto four = Ucs2(u"four"), five = Ucs2(u"five");
  blocks.insert(blocks.end(), four.begin(), four.end());
  blocks.insert(blocks.end(), five.begin(), five.end());
  // The 5 is the length of the whole block: type, subtype, the length byte and two payload bytes.
  // A reader needs it to step over a subtype it does not know, and no id is used up.
  blocks.insert(blocks.end(), {EFI_HII_SIBT_EXT1, 0x99, 5, 0xEE, 0xEE});  // ignored extension
  // The operand is the id to copy, 16 bits low byte first; the block itself takes the next id, 6.
  blocks.insert(blocks.end(), {EFI_HII_SIBT_DUPLICATE, 1, 0});  // 6 = 1
  // SCSU text takes one byte per character here and ends with a single zero byte.
  blocks.insert(blocks.end(), {EFI_HII_SIBT_STRING_SCSU, 'a', 's', 'c', 0});  // 7
  blocks.push_back(EFI_HII_SIBT_END);
  const auto list = sim::BuildPackageList(kListGuid, {sim::BuildStringPackageFromBlocks("en-US", blocks)});
  EFI_HII_HANDLE h = nullptr;
  ASSERT_EQ(hii_.Database()->NewPackageList(hii_.Database(), reinterpret_cast<const EFI_HII_PACKAGE_LIST_HEADER*>(list.data()),
                                           nullptr, &h),
            EFI_SUCCESS);
  struct Case {
    EFI_STRING_ID Id;
    EFI_STATUS Status;
    std::u16string Text;
  };
  const Case cases[] = {{1, EFI_SUCCESS, u"one"},  {2, EFI_NOT_FOUND, u""},    {3, EFI_NOT_FOUND, u""},
                        {4, EFI_SUCCESS, u"four"}, {5, EFI_SUCCESS, u"five"},  {6, EFI_SUCCESS, u"one"},
                        {7, EFI_SUCCESS, u"asc"},  {8, EFI_NOT_FOUND, u""}};
  for (const Case& c : cases) {
    EFI_STATUS status;
    EXPECT_EQ(Get(h, "en-US", c.Id, &status), c.Text) << c.Id;
    EXPECT_EQ(status, c.Status) << c.Id;
  }
  EFI_STATUS status;
  // Id 1 exists, so the error comes from the language alone.
  Get(h, "fr-FR", 1, &status);
  EXPECT_EQ(status, EFI_INVALID_LANGUAGE);
}

TEST_F(HiiModelTest, LanguagesAndRemoval) {
  const auto list = sim::BuildPackageList(
      kListGuid, {sim::BuildStringPackage("en-US", {u"a"}), sim::BuildStringPackage("fr-FR", {u"b"})});
  EFI_HII_HANDLE h = nullptr;
  ASSERT_EQ(hii_.Database()->NewPackageList(hii_.Database(), reinterpret_cast<const EFI_HII_PACKAGE_LIST_HEADER*>(list.data()),
                                           nullptr, &h),
            EFI_SUCCESS);
  // A size of zero asks for the needed length, which comes back with the too-small status.
  UINTN size = 0;
  ASSERT_EQ(hii_.Strings()->GetLanguages(hii_.Strings(), h, nullptr, &size), EFI_BUFFER_TOO_SMALL);
  // Eleven characters and the terminator, 12 bytes.
  EXPECT_EQ(size, sizeof("en-US;fr-FR"));
  std::string langs(size, '\0');
  ASSERT_EQ(hii_.Strings()->GetLanguages(hii_.Strings(), h, langs.data(), &size), EFI_SUCCESS);
  EXPECT_STREQ(langs.c_str(), "en-US;fr-FR");
  EXPECT_EQ(hii_.Database()->RemovePackageList(hii_.Database(), h), EFI_SUCCESS);
  // The handle is stale after the first removal and must not match again.
  EXPECT_EQ(hii_.Database()->RemovePackageList(hii_.Database(), h), EFI_NOT_FOUND);
  size = 0;
  EXPECT_EQ(hii_.Strings()->GetLanguages(hii_.Strings(), h, nullptr, &size), EFI_NOT_FOUND);
}

TEST_F(HiiModelTest, MalformedListsAreRefused) {
  auto list = sim::BuildPackageList(kListGuid, {sim::BuildStringPackage("en-US", {u"a"})});
  std::vector<std::vector<uint8_t>> bad;
  auto noEnd = list;
  // Cuts off the four-byte end package.
  noEnd.resize(noEnd.size() - 4);
  const uint32_t shorter = static_cast<uint32_t>(noEnd.size());
  // The total length follows the 16-byte GUID. It is adjusted to the shorter data, so that the
  // missing end package is the only defect.
  std::memcpy(noEnd.data() + 16, &shorter, 4);
  bad.push_back(noEnd);
  auto packageTooLong = list;
  // The first package header starts at offset 20, behind the GUID and the total length, with its
  // length field low byte first.
  packageTooLong[20] = 0xFF;  // first package length beyond the list
  packageTooLong[21] = 0xFF;
  bad.push_back(packageTooLong);
  for (const auto& b : bad) {
    EFI_HII_HANDLE h = nullptr;
    EXPECT_EQ(hii_.Database()->NewPackageList(hii_.Database(), reinterpret_cast<const EFI_HII_PACKAGE_LIST_HEADER*>(b.data()),
                                             nullptr, &h),
              EFI_INVALID_PARAMETER);
  }
  // A refused list must leave no entry behind.
  EXPECT_EQ(hii_.Count(), 0u);
}

}  // namespace
