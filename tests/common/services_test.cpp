// The firmware data helpers against the platform model: variables, configuration tables and
// HOBs, the DXE services table, PCDs, event groups, progress codes, HII strings, component
// names and the flash area block.
#include <gtest/gtest.h>

#include <cstring>
#include <list>
#include <string>
#include <vector>

#include "common/config_tables.h"
#include "common/controller_name.h"
#include "common/events.h"
#include "common/flash_area.h"
#include "common/hii_strings.h"
#include "common/image_context.h"
#include "common/pcd.h"
#include "common/pool.h"
#include "common/status_code.h"
#include "common/variables.h"
#include "sim/core/platform.h"
#include "sim/services/component_name.h"
#include "sim/services/firmware_volume.h"
#include "sim/services/hii_database.h"
#include "sim/services/hii_packages.h"
#include "uefi/protocols/block_io.h"
#include "uefi/protocols/loaded_image.h"

namespace {

// Runs the firmware data helpers on a simulated platform and checks both their results and what
// the model recorded. ServicesTest owns the platform and an image handle with a loaded image
// record, and Init binds the utility layer to them. Tests that depend on tables, packages or
// volumes install these first and call Init afterwards; the destructor unbinds the layer again.
// The fixtures for HII strings, controller names and the flash area build on this one and add
// their own model objects and shorthand calls.
constexpr EFI_GUID kTestGuid = {0x11111111, 0x2222, 0x3333, {0x44, 0x44, 0x55, 0x55, 0x55, 0x55, 0x55, 0x55}};
// Differs from kTestGuid only in the first field, so a lookup that compares too little finds the
// wrong entry.
constexpr EFI_GUID kOtherGuid = {0x99999999, 0x2222, 0x3333, {0x44, 0x44, 0x55, 0x55, 0x55, 0x55, 0x55, 0x55}};
constexpr EFI_GUID kControllerProtocol = {0xA1B2C3D4, 0x1111, 0x2222, {1, 2, 3, 4, 5, 6, 7, 8}};

// Joins the nodes and adds the end node. Bytes 2 and 3 of each node hold its length, low byte
// first, and must match the bytes given.
std::vector<UINT8> Path(std::initializer_list<std::vector<UINT8>> nodes) {
  std::vector<UINT8> p;
  for (const auto& n : nodes) p.insert(p.end(), n.begin(), n.end());
  p.insert(p.end(), {0x7F, 0xFF, 0x04, 0x00});
  return p;
}
const std::vector<UINT8> kPciNode = {1, 1, 6, 0, 0, 0x1F};
const std::vector<UINT8> kUsbNode = {3, 5, 6, 0, 2, 0};

class ServicesTest : public ::testing::Test {
 protected:
  ServicesTest() {
    sim::ModelScope scope(platform_);
    // The driver's own image handle, with a loaded image record.
    loadedImage_.Revision = EFI_LOADED_IMAGE_PROTOCOL_REVISION;
    loadedImage_.SystemTable = platform_.SystemTable();
    // image_ is still null, which makes the call create a handle and store it there. The record is
    // installed by address, so tests can set loadedImage_.DeviceHandle later and the layer sees
    // it.
    platform_.BootServices()->InstallProtocolInterface(&image_, &EFI_LOADED_IMAGE_PROTOCOL_GUID,
                                                        EFI_NATIVE_INTERFACE, &loadedImage_);
  }
  ~ServicesTest() override { UtilityLayerInit(nullptr, nullptr); }

  // Kept apart from the constructor so that a test can prepare the platform before the layer is
  // bound.
  void Init() { UtilityLayerInit(image_, platform_.SystemTable()); }

  // The interface is stored as a pointer, so iface must stay valid for as long as the handle is
  // used.
  EFI_HANDLE NewHandle(const EFI_GUID& protocol, void* iface) {
    sim::ModelScope scope(platform_);
    EFI_HANDLE h = nullptr;
    platform_.BootServices()->InstallProtocolInterface(&h, &protocol, EFI_NATIVE_INTERFACE, iface);
    return h;
  }
  // h is a copy and not null, so the protocol joins the existing handle and no new one is created.
  void AddProtocol(EFI_HANDLE h, const EFI_GUID& protocol, void* iface) {
    sim::ModelScope scope(platform_);
    platform_.BootServices()->InstallProtocolInterface(&h, &protocol, EFI_NATIVE_INTERFACE, iface);
  }

  // Declared first, so it outlives the other members and those of the derived fixtures, which the
  // model objects built on it rely on.
  sim::Platform platform_;
  EFI_HANDLE image_ = nullptr;
  EFI_LOADED_IMAGE_PROTOCOL loadedImage_{};
};

// ---- Variables ---------------------------------------------------------------------------------

TEST_F(ServicesTest, ReadVariableAlloc) {
  Init();
  // Non-null junk and a size of 99 show that a failed read resets both outputs.
  void* buffer = reinterpret_cast<void*>(1);
  UINTN size = 99;
  EXPECT_EQ(ReadVariableAlloc(u"Missing", &kTestGuid, &buffer, &size), EFI_NOT_FOUND);
  EXPECT_EQ(buffer, nullptr);
  EXPECT_EQ(size, 0u);

  platform_.Variables().Put(u"Thing", kTestGuid, 7, {1, 2, 3, 4, 5});
  ASSERT_EQ(ReadVariableAlloc(u"Thing", &kTestGuid, &buffer, &size), EFI_SUCCESS);
  ASSERT_NE(buffer, nullptr);
  EXPECT_EQ(size, 5u);
  EXPECT_EQ(std::vector<UINT8>(static_cast<UINT8*>(buffer), static_cast<UINT8*>(buffer) + 5),
            (std::vector<UINT8>{1, 2, 3, 4, 5}));
  // On success the buffer belongs to the caller, who must free it.
  FreePool(buffer);
  EXPECT_EQ(ReadVariableAlloc(nullptr, &kTestGuid, &buffer, &size), EFI_INVALID_PARAMETER);
}

TEST_F(ServicesTest, ReadVariableIntoReusesThenReplacesTheBuffer) {
  Init();
  platform_.Variables().Put(u"Grows", kTestGuid, 7, std::vector<UINT8>(8, 0xAA));
  platform_.Variables().Put(u"Small", kTestGuid, 7, std::vector<UINT8>(4, 0xBB));
  // A null buffer with size 0 makes the first read allocate.
  void* buffer = nullptr;
  UINTN size = 0;
  UINT32 attributes = 0;
  // Size and buffer go in and come out: the buffer of one call is offered to the next.
  ASSERT_EQ(ReadVariableInto(u"Grows", &kTestGuid, &attributes, &size, &buffer), EFI_SUCCESS);
  EXPECT_EQ(size, 8u);
  EXPECT_EQ(attributes, 7u);
  void* first = buffer;
  // The attributes are optional, so null is accepted.
  ASSERT_EQ(ReadVariableInto(u"Small", &kTestGuid, nullptr, &size, &buffer), EFI_SUCCESS);
  EXPECT_EQ(buffer, first) << "a smaller variable reuses the buffer";
  EXPECT_EQ(size, 4u);
  EXPECT_EQ(static_cast<UINT8*>(buffer)[0], 0xBB);

  // The failed read keeps the capacity, so the buffer is not mistaken for a smaller one.
  EXPECT_EQ(ReadVariableInto(u"Missing", &kTestGuid, nullptr, &size, &buffer), EFI_NOT_FOUND);
  // A failed read neither frees nor swaps the buffer.
  EXPECT_EQ(buffer, first);

  // 64 bytes do not fit the eight-byte buffer, so the next read replaces it; first must not be
  // used after that.
  platform_.Variables().Put(u"Grows", kTestGuid, 7, std::vector<UINT8>(64, 0xCC));
  ASSERT_EQ(ReadVariableInto(u"Grows", &kTestGuid, nullptr, &size, &buffer), EFI_SUCCESS);
  EXPECT_EQ(size, 64u);
  EXPECT_EQ(static_cast<UINT8*>(buffer)[63], 0xCC);
  FreePool(buffer);  // only the last buffer is the caller's
}

// ---- Configuration tables, HOBs, DXE services -------------------------------------------------

TEST_F(ServicesTest, ConfigurationTables) {
  // Static because the table is registered by address and is compared by that address below.
  static UINT32 table = 0x1234;
  {
    sim::ModelScope scope(platform_);
    platform_.BootServices()->InstallConfigurationTable(&kTestGuid, &table);
  }
  Init();
  void* found = nullptr;
  EXPECT_EQ(FindConfigTable(&kTestGuid, &found), EFI_SUCCESS);
  EXPECT_EQ(found, &table);
  EXPECT_EQ(FindConfigTable(&kOtherGuid, &found), EFI_NOT_FOUND);
  // This form takes the system table as an argument and reports a miss as a null pointer instead
  // of a status.
  EXPECT_EQ(FindConfigTable(platform_.SystemTable(), &kTestGuid), &table);
  EXPECT_EQ(FindConfigTable(platform_.SystemTable(), &kOtherGuid), nullptr);
}

TEST_F(ServicesTest, GuidHobsAreWalkedInOrderNeverTwice) {
  // An entry with another GUID stands between the two matches, so the walk has to step over it.
  // The payloads 1 and 3 tell the matches apart.
  platform_.Hobs().AddGuidHob(kTestGuid, std::vector<UINT8>{1});
  platform_.Hobs().AddGuidHob(kOtherGuid, std::vector<UINT8>{2});
  platform_.Hobs().AddGuidHob(kTestGuid, std::vector<UINT8>{3, 3});
  Init();
  ASSERT_NE(HobList(), nullptr);
  const EFI_HOB_GUID_TYPE* hob = FindGuidHob(&kTestGuid);
  ASSERT_NE(hob, nullptr);
  EXPECT_EQ(static_cast<const UINT8*>(GuidHobData(hob))[0], 1);
  const EFI_HOB_GUID_TYPE* first = hob;
  ASSERT_EQ(NextGuidHob(&kTestGuid, &hob), EFI_SUCCESS);
  EXPECT_NE(hob, first);
  EXPECT_EQ(static_cast<const UINT8*>(GuidHobData(hob))[0], 3);
  // Only a lower bound, since HOB lengths are rounded up to eight bytes and the padding can count
  // as data.
  EXPECT_GE(GuidHobDataSize(hob), 2u);
  const EFI_HOB_GUID_TYPE* last = hob;
  EXPECT_EQ(NextGuidHob(&kTestGuid, &hob), EFI_NOT_FOUND);
  // On a miss the cursor stays on the last match.
  EXPECT_EQ(hob, last);
  EXPECT_EQ(FindGuidHob(&kControllerProtocol), nullptr);
  EXPECT_EQ(NextGuidHob(nullptr, &hob), EFI_INVALID_PARAMETER);
  EXPECT_EQ(NextGuidHob(&kTestGuid, nullptr), EFI_INVALID_PARAMETER);
}

// A HOB list of its own: the handoff table, one HOB of `type` and `length` (its bytes, as far
// as the list goes, after a 24-byte header), and the end-of-list HOB the handoff table names.
// A HOB that does not end before the end-of-list HOB is not read: every walk stops at it.
TEST_F(ServicesTest, EveryHobWalkStopsAtAHobThatRunsPastTheEndOfTheList) {
  struct Case {
    const char* what;
    UINT16 type, length;
    bool found;
  } cases[] = {
      {"capsule that fits", EFI_HOB_TYPE_UEFI_CAPSULE, 24, true},
      {"capsule one byte into the end-of-list HOB", EFI_HOB_TYPE_UEFI_CAPSULE, 25, false},
      {"capsule over the end-of-list HOB", EFI_HOB_TYPE_UEFI_CAPSULE, 32, false},
      {"capsule far past the list", EFI_HOB_TYPE_UEFI_CAPSULE, 0xFFF8, false},
      {"GUID HOB that fits", EFI_HOB_TYPE_GUID_EXTENSION, 24, true},
      {"GUID HOB past the list", EFI_HOB_TYPE_GUID_EXTENSION, 40, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    alignas(8) UINT8 list[56 + 24 + 8] = {};
    auto* phit = reinterpret_cast<EFI_HOB_HANDOFF_INFO_TABLE*>(list);
    phit->Header = {EFI_HOB_TYPE_HANDOFF, 56, 0};
    phit->Version = EFI_HOB_HANDOFF_TABLE_VERSION;
    auto* hob = reinterpret_cast<EFI_HOB_GUID_TYPE*>(list + 56);
    hob->Header = {c.type, c.length, 0};
    hob->Name = kTestGuid;
    auto* end = reinterpret_cast<EFI_HOB_GENERIC_HEADER*>(list + 56 + 24);
    *end = {EFI_HOB_TYPE_END_OF_HOB_LIST, 8, 0};
    phit->EfiEndOfHobList = reinterpret_cast<UINTN>(end);
    {
      sim::ModelScope scope(platform_);
      platform_.BootServices()->InstallConfigurationTable(&EFI_HOB_LIST_GUID, list);
    }
    Init();  // fresh caches
    const EFI_HOB_GENERIC_HEADER* found = nullptr;
    EXPECT_EQ(NextHobOfType(c.type, &found) == EFI_SUCCESS, c.found);
    if (c.found) EXPECT_EQ(found, &hob->Header);
    EXPECT_EQ(NextHobOfType(EFI_HOB_TYPE_END_OF_HOB_LIST, &found), EFI_NOT_FOUND);
    if (c.type == EFI_HOB_TYPE_GUID_EXTENSION) {
      EXPECT_EQ(FindGuidHob(&kTestGuid), c.found ? hob : nullptr);
      const EFI_HOB_GUID_TYPE* first = reinterpret_cast<const EFI_HOB_GUID_TYPE*>(list);
      EXPECT_EQ(NextGuidHob(&kTestGuid, &first) == EFI_SUCCESS, c.found);
    }
  }
  sim::ModelScope scope(platform_);
  platform_.BootServices()->InstallConfigurationTable(&EFI_HOB_LIST_GUID, nullptr);
}

TEST_F(ServicesTest, DxeServicesTable) {
  EFI_DXE_SERVICES* dxe = nullptr;
  // Without a bound system table the lookup must fail with a status rather than follow a null
  // pointer.
  UtilityLayerInit(nullptr, nullptr);
  EXPECT_EQ(DxeServicesTable(&dxe), EFI_INVALID_PARAMETER);
  Init();
  ASSERT_EQ(DxeServicesTable(&dxe), EFI_SUCCESS);
  EXPECT_EQ(dxe, platform_.DxeServices());
  // The output pointer is optional; null merely asks whether the table is there.
  EXPECT_EQ(DxeServicesTable(nullptr), EFI_SUCCESS);
  {
    sim::ModelScope scope(platform_);
    // Installing a null table under an existing GUID removes the entry.
    platform_.BootServices()->InstallConfigurationTable(&EFI_DXE_SERVICES_TABLE_GUID, nullptr);
  }
  Init();  // fresh caches
  EXPECT_EQ(DxeServicesTable(&dxe), EFI_NOT_AVAILABLE_YET);
}

TEST_F(ServicesTest, PcdAccessFindsBothProtocols) {
  Init();
  const PcdProtocols& pcd = PcdAccess();
  void* pi = nullptr;
  void* local = nullptr;
  // The expected pointers come from LocateProtocol itself, so the test does not depend on where
  // the model keeps its protocols.
  platform_.BootServices()->LocateProtocol(&EFI_PCD_PROTOCOL_GUID, nullptr, &pi);
  platform_.BootServices()->LocateProtocol(&PCD_PROTOCOL_GUID, nullptr, &local);
  EXPECT_EQ(pcd.Pi, pi);
  EXPECT_EQ(pcd.Platform, local);
}

// ---- Events and progress codes ----------------------------------------------------------------

int gReadyToBootCalls = 0;
// Used for the ready-to-boot and the legacy event alike, so a count of one also shows that the
// legacy notification stayed quiet.
void EFIAPI CountReadyToBoot(EFI_EVENT, void*) { ++gReadyToBootCalls; }

TEST_F(ServicesTest, EventGroups) {
  Init();
  // The counter is global and would otherwise keep the count of an earlier run.
  gReadyToBootCalls = 0;
  EFI_EVENT event = nullptr;
  ASSERT_EQ(OnReadyToBoot(CountReadyToBoot, &event), EFI_SUCCESS);
  EFI_EVENT empty = nullptr;
  // A null notification is allowed here: the event only joins the group and serves below to signal
  // it. OnLegacyBoot insists on a function.
  ASSERT_EQ(OnReadyToBoot(nullptr, &empty), EFI_SUCCESS);
  EFI_EVENT legacy = nullptr;
  EXPECT_EQ(OnLegacyBoot(nullptr, &legacy), EFI_INVALID_PARAMETER);
  ASSERT_EQ(OnLegacyBoot(CountReadyToBoot, &legacy), EFI_SUCCESS);
  // Signalling the ready-to-boot group runs the notification once (not the legacy one).
  EXPECT_EQ(platform_.BootServices()->SignalEvent(empty), EFI_SUCCESS);
  // The signalled event has no callback of its own; the count rises because the other event
  // belongs to the same group.
  EXPECT_EQ(gReadyToBootCalls, 1);

  const size_t live = platform_.LiveEvents();
  // The upper half of the revision is the major version, here 1. Both registrations must then
  // refuse, leave no event behind and keep the output null.
  platform_.SystemTable()->Hdr.Revision = 0x00010010;
  EFI_EVENT none = nullptr;
  EXPECT_EQ(OnReadyToBoot(nullptr, &none), EFI_UNSUPPORTED);
  EXPECT_EQ(OnLegacyBoot(CountReadyToBoot, &none), EFI_UNSUPPORTED);
  EXPECT_EQ(platform_.LiveEvents(), live);
  EXPECT_EQ(none, nullptr);
}

TEST_F(ServicesTest, ReportProgress) {
  Init();
  ASSERT_EQ(ReportProgress(0x03051005), EFI_SUCCESS);
  ASSERT_FALSE(platform_.StatusCodes().Records().empty());
  // The latest record is the one just reported, whatever came before it.
  const sim::StatusCodeRecord& r = platform_.StatusCodes().Records().back();
  EXPECT_EQ(r.type, EFI_PROGRESS_CODE);
  EXPECT_EQ(r.value, 0x03051005u);
  EXPECT_EQ(r.instance, 0u);
  ASSERT_TRUE(r.caller_id.has_value());
  EXPECT_EQ(*r.caller_id, kDriverCallerGuid);
  EXPECT_TRUE(r.data.empty());
  // Unbinding the layer takes away the service, so the next report must return a status instead of
  // calling through it.
  UtilityLayerInit(nullptr, nullptr);
  EXPECT_EQ(ReportProgress(1), EFI_UNSUPPORTED);
}

// ---- HII strings -----------------------------------------------------------------------------

TEST(BootNameLanguageTest, Choice) {
  struct Case {
    const char* Platform;
    const char* Supported;
    const char* Chosen;
  };
  // zh-Hant-TW shares "zh-Hant-" with zh-Hant-HK but only "zh-" with zh-Hans-CN, so the former is
  // expected.
  const Case cases[] = {
      {"fr-FR", "en-US", "en-US"},
      {"en", "en-US", "en-US"},
      {"en-US", "fr-FR;en-US", "en-US"},
      {"fr", "en-US;fr-FR;fr-CA", "fr-FR"},      // prefix: the first one, at once
      {"fr-CH", "en-US;fr-FR;fr-BE", "fr-BE"},   // agreement up to '-': the last one
      {"de-DE", "fr-FR;it-IT", "fr-FR"},         // nothing fits: the package's first language
      {"de-DE", "en-GB;en-US", "en-US"},          // "en-US" as second candidate
      {"de-DE", "en-GB;it-IT", "en-GB"},          // "en-" agreement with the en-US candidate
      {"zh-Hant-TW", "zh-Hans-CN;zh-Hant-HK", "zh-Hant-HK"},
  };
  for (const Case& c : cases) {
    UINTN start = 0, length = 0;
    ASSERT_TRUE(ChooseBootNameLanguage(c.Platform, std::strlen(c.Platform), c.Supported, std::strlen(c.Supported),
                                       &start, &length))
        << c.Platform;
    // The choice comes back as an offset and a length within the supported list. It is not
    // terminated, so the length is needed to cut it out.
    EXPECT_EQ(std::string(c.Supported + start, length), c.Chosen) << c.Platform << " in " << c.Supported;
  }
  UINTN start = 0, length = 0;
  // An empty list has not even a first language to fall back on, so this is the case that returns
  // false.
  EXPECT_FALSE(ChooseBootNameLanguage("en-US", 5, "", 0, &start, &length));
}

class HiiStringsTest : public ServicesTest {
 protected:
  // The order matters: the package list must be on the image handle before the layer is bound and
  // the strings are registered. list_ is a member because the protocol points at its bytes.
  void RegisterPackages(const std::vector<std::vector<UINT8>>& packages) {
    list_ = sim::BuildPackageList(kTestGuid, packages);
    AddProtocol(image_, EFI_HII_PACKAGE_LIST_PROTOCOL_GUID, list_.data());
    Init();
    ASSERT_EQ(RegisterBootNameStrings(image_, &hii_), EFI_SUCCESS);
    ASSERT_NE(hii_, nullptr);
  }
  // Adds the terminating zero, since the variable holds a C string and not just its letters.
  void SetPlatformLang(const std::string& lang) {
    std::vector<UINT8> bytes(lang.begin(), lang.end());
    bytes.push_back(0);
    platform_.Variables().Put(u"PlatformLang", EFI_GLOBAL_VARIABLE, 7, bytes);
  }
  // The size goes in as bytes, 128 here. The zeroed buffer gives an empty string if a failed call
  // writes nothing.
  std::u16string Fetch(EFI_STRING_ID id, EFI_STATUS* status) {
    CHAR16 buffer[64] = {};
    UINTN size = sizeof(buffer);
    *status = GetBootNameString(id, &size, buffer);
    return buffer;
  }

  // Belongs to this fixture and not to ServicesTest, so that a test on the base fixture can run
  // without any HII database.
  sim::HiiDatabase hiiDb_{platform_};
  std::vector<UINT8> list_;
  EFI_HII_HANDLE hii_ = nullptr;
};

TEST_F(HiiStringsTest, PlatformLanguageNotSupportedFallsBackToEnUs) {
  RegisterPackages({sim::BuildStringPackage("en-US", {u"Hard Drive", u"USB Device"})});
  SetPlatformLang("fr-FR");
  EFI_STATUS status;
  // String ids count from 1, so 2 is the second string of the package.
  EXPECT_EQ(Fetch(2, &status), u"USB Device");
  EXPECT_EQ(status, EFI_SUCCESS);
  // The model records what it was asked for, which shows that the fallback was made before the
  // request and not by the database.
  EXPECT_EQ(hiiDb_.StringRequests().back().language, "en-US");
}

TEST_F(HiiStringsTest, LanguageChoiceAgainstRealPackages) {
  RegisterPackages({sim::BuildStringPackage("en-US", {u"Hard Drive"}),
                    sim::BuildStringPackage("fr-FR", {u"Disque dur"}),
                    sim::BuildStringPackage("de-DE", {u"Festplatte"})});
  struct Case {
    const char* PlatformLang;  // nullptr: the variable is absent
    const char16_t* Expected;
  };
  // de-AT agrees with de-DE up to the '-', and ja-JP fits nothing and gets en-US, the same as a
  // missing variable.
  const Case cases[] = {
      {"en", u"Hard Drive"}, {"fr-FR", u"Disque dur"}, {"fr", u"Disque dur"},
      {"de-AT", u"Festplatte"}, {"ja-JP", u"Hard Drive"}, {nullptr, u"Hard Drive"},
  };
  for (const Case& c : cases) {
    // The variable changes after registration and without a new Init, so the language must be read
    // anew for each string.
    if (c.PlatformLang != nullptr) SetPlatformLang(c.PlatformLang);
    else platform_.Variables().Erase(u"PlatformLang", EFI_GLOBAL_VARIABLE);
    EFI_STATUS status;
    EXPECT_EQ(Fetch(1, &status), c.Expected) << (c.PlatformLang ? c.PlatformLang : "(none)");
    EXPECT_EQ(status, EFI_SUCCESS);
  }
}

TEST_F(HiiStringsTest, ShortBufferAndMissingString) {
  RegisterPackages({sim::BuildStringPackage("en-US", {u"Hard Drive"})});
  CHAR16 small[2];
  UINTN size = sizeof(small);
  EXPECT_EQ(GetBootNameString(1, &size, small), EFI_BUFFER_TOO_SMALL);
  // The needed size is in bytes and includes the terminator: 11 characters of two bytes, 22 in
  // all.
  EXPECT_EQ(size, sizeof(u"Hard Drive"));
  EFI_STATUS status;
  // The package holds a single string, so id 7 lies past its end.
  Fetch(7, &status);
  EXPECT_EQ(status, EFI_NOT_FOUND);
}

TEST_F(ServicesTest, BootNameStringsWithoutHiiAreNotFound) {
  Init();
  EFI_HII_HANDLE h = nullptr;
  // Any error will do here; what counts is that the handle stays null and that later reads report
  // NOT_FOUND.
  EXPECT_NE(RegisterBootNameStrings(image_, &h), EFI_SUCCESS);
  EXPECT_EQ(h, nullptr);
  CHAR16 buffer[8];
  UINTN size = sizeof(buffer);
  EXPECT_EQ(GetBootNameString(1, &size, buffer), EFI_NOT_FOUND);
}

// ---- Component names -------------------------------------------------------------------------

class ControllerNameTest : public ServicesTest {
 protected:
  // The path is moved into paths_ first, because the installed protocol keeps the address of its
  // bytes.
  EFI_HANDLE Device(const std::vector<UINT8>& path) {
    paths_.push_back(path);
    // The controller protocol needs only some address as its interface, so all devices can share
    // one.
    static UINT32 dummy;
    EFI_HANDLE h = NewHandle(kControllerProtocol, &dummy);
    AddProtocol(h, EFI_DEVICE_PATH_PROTOCOL_GUID, paths_.back().data());
    return h;
  }
  std::u16string NameOf(EFI_HANDLE h, bool* found) {
    CHAR16* name = nullptr;
    *found = ControllerName(h, &name);
    return *found ? std::u16string(name) : std::u16string();
  }
  // A list and not a vector: adding a path must not move the earlier ones, whose bytes installed
  // handles point to.
  std::list<std::vector<UINT8>> paths_;
};

TEST_F(ControllerNameTest, TheControllersOwnDriverNamesIt) {
  EFI_HANDLE disk = Device(Path({kPciNode}));
  // The driver supports "en" only, so a request for en-US fails and a second one has to follow.
  sim::NamedDriver driver(platform_, {.ComponentName2 = true, .Languages2 = "en"});
  ASSERT_EQ(driver.Manage(disk, kControllerProtocol), EFI_SUCCESS);
  driver.SetName(disk, nullptr, "en", u"Model Disk");
  Init();
  bool found;
  EXPECT_EQ(NameOf(disk, &found), u"Model Disk");
  EXPECT_TRUE(found);
  ASSERT_GE(driver.Requests().size(), 2u);
  EXPECT_EQ(driver.Requests()[0].language, "en-US");  // asked first, then "en"
  EXPECT_EQ(driver.Requests()[1].language, "en");
}

TEST_F(ControllerNameTest, ComponentNameInEngIsTheLastResort) {
  EFI_HANDLE disk = Device(Path({kPciNode}));
  // Only the older ComponentName protocol is offered; it uses three-letter language codes, hence
  // "eng" below.
  sim::NamedDriver driver(platform_, {.ComponentName2 = false, .ComponentName = true});
  ASSERT_EQ(driver.Manage(disk, kControllerProtocol), EFI_SUCCESS);
  driver.SetName(disk, nullptr, "eng", u"Old Style");
  Init();
  bool found;
  EXPECT_EQ(NameOf(disk, &found), u"Old Style");
}

TEST_F(ControllerNameTest, ParentDriverNamesItsChild) {
  EFI_HANDLE parent = Device(Path({kPciNode}));
  // The child's path is the parent's path with one more node, as for a device behind a bus
  // controller.
  EFI_HANDLE child = Device(Path({kPciNode, kUsbNode}));
  sim::NamedDriver bus(platform_, {});
  ASSERT_EQ(bus.Manage(parent, kControllerProtocol), EFI_SUCCESS);
  ASSERT_EQ(bus.AddChild(parent, child, kControllerProtocol), EFI_SUCCESS);
  // Names are kept per pair of controller and child: the child's name is filed under its parent,
  // while a null child stands for the controller itself.
  bus.SetName(parent, child, "en-US", u"USB Stick");
  bus.SetName(parent, nullptr, "en-US", u"USB Controller");
  Init();
  bool found;
  EXPECT_EQ(NameOf(child, &found), u"USB Stick");
  EXPECT_EQ(NameOf(parent, &found), u"USB Controller");
}

TEST_F(ControllerNameTest, NoNameWithoutAnOwner) {
  EFI_HANDLE parent = Device(Path({kPciNode}));
  EFI_HANDLE child = Device(Path({kPciNode, kUsbNode}));
  sim::NamedDriver bus(platform_, {});
  // The driver manages the parent but does not own the child; and opens of the disk I/O
  // protocol never count.
  ASSERT_EQ(bus.Manage(parent, kControllerProtocol), EFI_SUCCESS);
  // The name exists, so the lookup can fail only because the driver has not opened the parent for
  // this child.
  bus.SetName(parent, child, "en-US", u"Not Mine");
  static UINT32 diskIo;
  AddProtocol(child, EFI_DISK_IO_PROTOCOL_GUID, &diskIo);
  sim::NamedDriver disk(platform_, {});
  // The driver does manage the child and has a name for it, but only through the disk I/O
  // protocol, which must not make it the owner.
  ASSERT_EQ(disk.Manage(child, EFI_DISK_IO_PROTOCOL_GUID), EFI_SUCCESS);
  disk.SetName(child, nullptr, "en-US", u"Via Disk I/O");
  Init();
  bool found;
  NameOf(child, &found);
  EXPECT_FALSE(found);
}

// ---- Flash area block ------------------------------------------------------------------------

std::vector<UINT8> Roml(UINT32 format, UINT32 recordSize, UINT32 count, UINTN recordBytes) {
  // Builds a 16-byte header, the signature and three 32-bit values low byte first, and then record
  // bytes that count up from 0 so that their origin can be read off later. recordBytes is separate
  // from recordSize and count so that tests can make them disagree.
  std::vector<UINT8> b = {'R', 'O', 'M', 'L'};
  for (UINT32 v : {format, recordSize, count})
    for (int i = 0; i < 4; ++i) b.push_back(static_cast<UINT8>(v >> (8 * i)));
  for (UINTN i = 0; i < recordBytes; ++i) b.push_back(static_cast<UINT8>(i));
  return b;
}

class FlashAreaTest : public ServicesTest {
 protected:
  void* Build(EFI_STATUS* status) {
    // Starts as null so that a failed build is seen to hand out nothing.
    void* block = nullptr;
    *status = BuildFlashAreaTable(&block);
    return block;
  }
};

TEST_F(FlashAreaTest, RomlWithThreeRecordsOf40Bytes) {
  sim::FirmwareVolume fv(platform_);
  // The RAW section comes first to show that the layout is looked up by section type and not taken
  // from the first section.
  fv.AddFile(kFlashLayoutFileGuid, EFI_FV_FILETYPE_FREEFORM,
             {sim::Section(EFI_SECTION_RAW, {9, 9}), sim::FreeformSection(kOtherGuid, Roml(0xABCD, 40, 3, 120))});
  // Set before Init, so that the layer finds the volume its own image was loaded from.
  loadedImage_.DeviceHandle = fv.Install();
  Init();
  EFI_STATUS status;
  auto* block = static_cast<UINT8*>(Build(&status));
  ASSERT_EQ(status, EFI_SUCCESS);
  ASSERT_NE(block, nullptr);
  UINT16 type, length;
  UINT32 format, recordSize, stride;
  // The fields are copied out by offset instead of through a struct, so the test checks the byte
  // layout itself.
  std::memcpy(&type, block, 2);
  std::memcpy(&length, block + 2, 2);
  std::memcpy(&format, block + 24, 4);
  std::memcpy(&recordSize, block + 28, 4);
  std::memcpy(&stride, block + 32, 4);
  EXPECT_EQ(type, 4);
  // A 40-byte header and three slots of 48 bytes: 40 + 144 = 184.
  EXPECT_EQ(length, 184);
  EXPECT_EQ(std::memcmp(block + 8, &kFlashAreaGuid, 16), 0);
  EXPECT_EQ(format, 0xABCDu);
  EXPECT_EQ(recordSize, 40u);
  // Each slot holds eight bytes of its own followed by the 40-byte record.
  EXPECT_EQ(stride, 48u);
  for (UINT32 i = 0; i < 3; ++i) {
    const UINT8* record = block + 40 + 48 * i;
    UINT32 offset, zero;
    std::memcpy(&offset, record, 4);
    std::memcpy(&zero, record + 4, 4);
    // Each slot starts with its own offset from the start of the block: 40, 88 and 136.
    EXPECT_EQ(offset, 40 + 48 * i);
    EXPECT_EQ(zero, 0u);
    // The source bytes count up, so record i starts with 40 * i and ends with 40 * i + 39: 0 to
    // 39, 40 to 79, 80 to 119.
    EXPECT_EQ(record[8], static_cast<UINT8>(40 * i));
    EXPECT_EQ(record[47], static_cast<UINT8>(40 * i + 39));
  }
  FreePool(block);
  // One request is enough: the first freeform section already holds a valid layout.
  ASSERT_EQ(fv.SectionRequests().size(), 1u);
  EXPECT_EQ(fv.SectionRequests()[0].type, EFI_SECTION_FREEFORM_SUBTYPE_GUID);
  EXPECT_EQ(fv.SectionRequests()[0].instance, 0u);
}

TEST_F(FlashAreaTest, OtherVolumesAreSearchedInOrder) {
  // The image's own volume and the next one hold no layout file, so the search has to go on to the
  // third.
  sim::FirmwareVolume own(platform_);
  loadedImage_.DeviceHandle = own.Install();
  sim::FirmwareVolume empty(platform_);
  empty.Install();
  sim::FirmwareVolume layout(platform_);
  layout.AddFile(kFlashLayoutFileGuid, EFI_FV_FILETYPE_FREEFORM, {sim::FreeformSection(kOtherGuid, Roml(1, 8, 2, 16))});
  layout.Install();
  Init();
  EFI_STATUS status;
  void* block = Build(&status);
  ASSERT_EQ(status, EFI_SUCCESS);
  UINT16 length;
  std::memcpy(&length, block, 2);
  std::memcpy(&length, static_cast<UINT8*>(block) + 2, 2);
  // The records have only eight bytes, yet the slots stay 48 bytes apart, giving 136.
  EXPECT_EQ(length, 40 + 2 * 48);
  FreePool(block);
  // One request per volume: a miss is not tried again.
  EXPECT_EQ(own.SectionRequests().size(), 1u);
  EXPECT_EQ(empty.SectionRequests().size(), 1u);
  EXPECT_EQ(layout.SectionRequests().size(), 1u);
}

TEST_F(FlashAreaTest, DescriptionsThatDoNotFitAreRefused) {
  struct Case {
    const char* Name;
    std::vector<UINT8> Data;
  };
  // Valid apart from the last letter of the signature, so nothing else can cause the refusal.
  std::vector<UINT8> badSignature = Roml(1, 8, 1, 8);
  badSignature[3] = 'X';
  // Each case breaks one limit: 119 bytes are one short of 3 * 40, 41 exceeds the 40 bytes left in
  // a 48-byte slot, and 1365 slots need 40 + 65520 = 65560 bytes, above 65535. That case has empty
  // records, so missing data cannot be the cause. With count 0xFFFFFFFF the size product wraps in
  // 32 bits, so a check done at that width could pass it.
  const Case cases[] = {
      {"signature", badSignature},
      {"records past the end", Roml(1, 40, 3, 119)},
      {"record larger than its slot", Roml(1, 41, 1, 41)},
      {"count beyond the 16-bit length", Roml(1, 0, 1365, 0)},
      {"count that overflows", Roml(1, 40, 0xFFFFFFFF, 40)},
      {"too short for the header", {'R', 'O', 'M', 'L', 0, 0}},
  };
  for (const Case& c : cases) {
    // A new volume and a new Init for each case keep the previous description out of the search.
    sim::FirmwareVolume fv(platform_);
    fv.AddFile(kFlashLayoutFileGuid, EFI_FV_FILETYPE_FREEFORM, {sim::FreeformSection(kOtherGuid, c.Data)});
    loadedImage_.DeviceHandle = fv.Install();
    Init();
    EFI_STATUS status;
    void* block = Build(&status);
    EXPECT_EQ(status, EFI_NOT_FOUND) << c.Name;
    EXPECT_EQ(block, nullptr) << c.Name;
  }
  // The largest count the length field can carry is accepted.
  std::vector<UINT8> section(16, 0);
  // 1364 slots give 40 + 65472 = 65512 bytes, while one more would pass 65535. The 16 bytes in
  // front take the place of the subtype GUID that precedes the data in such a section.
  std::vector<UINT8> roml = Roml(1, 0, 1364, 0);
  section.insert(section.end(), roml.begin(), roml.end());
  void* block = nullptr;
  // Calls the builder directly with the section contents, so no volume is involved.
  EXPECT_EQ(BuildFlashAreaBlock(section.data(), section.size(), &block), EFI_SUCCESS);
  FreePool(block);
}

TEST_F(FlashAreaTest, NoVolumeNoTable) {
  // The loaded image has no device handle and no volume is installed, so both places to search are
  // empty.
  Init();
  EFI_STATUS status;
  EXPECT_EQ(Build(&status), nullptr);
  EXPECT_EQ(status, EFI_NOT_FOUND);
}

}  // namespace
