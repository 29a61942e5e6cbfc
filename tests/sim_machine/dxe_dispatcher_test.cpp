// The DXE dispatcher of the model: dispatch order from dependency expressions (protocols that
// appear, BEFORE and AFTER), drivers held back on request until the Schedule service names
// them, drivers that are never dispatched and why (cycles, FALSE, a missing protocol, a
// malformed expression, a BEFORE target that never runs, no dependency section), and
// volumes the model refuses to publish.
#include "sim/machine/dxe_dispatcher.h"

#include <gtest/gtest.h>

#include <cstring>

#include "sim/machine/boot_runner.h"
#include "uefi/dxe_services.h"
#include "uefi/protocols/loaded_image.h"

namespace sim::machine {
namespace {

using loader::MakeTestImage;

EFI_GUID FileGuid(uint8_t n) { return {0xD15B0000u + n, 0x1, 0x2, {3, 4, 5, 6, 7, 8, 9, n}}; }
EFI_GUID ProtocolGuid(uint8_t n) { return {0x9E070000u + n, 0x5, 0x6, {7, 8, 9, 10, 11, 12, 13, n}}; }

std::vector<uint8_t> Guid(const EFI_GUID& g) {
  const auto* p = reinterpret_cast<const uint8_t*>(&g);
  return {p, p + sizeof g};
}
std::vector<uint8_t> Op(uint8_t op, const EFI_GUID* g = nullptr) {
  std::vector<uint8_t> b = {op};
  if (g) {
    const auto bytes = Guid(*g);
    b.insert(b.end(), bytes.begin(), bytes.end());
  }
  return b;
}
std::vector<uint8_t> Code(std::initializer_list<std::vector<uint8_t>> ops) {
  std::vector<uint8_t> out;
  for (const auto& o : ops) out.insert(out.end(), o.begin(), o.end());
  return out;
}
std::vector<uint8_t> Needs(const EFI_GUID& protocol) { return Code({Op(fv::EFI_DEP_PUSH, &protocol), Op(fv::EFI_DEP_END)}); }

EFI_DXE_SERVICES* DxeServices(EFI_SYSTEM_TABLE* st) {
  for (UINTN i = 0; i < st->NumberOfTableEntries; ++i)
    if (st->ConfigurationTable[i].VendorGuid == EFI_DXE_SERVICES_TABLE_GUID)
      return static_cast<EFI_DXE_SERVICES*>(st->ConfigurationTable[i].VendorTable);
  return nullptr;
}

class DxeDispatcherTest : public ::testing::Test {
 protected:
  // A test driver that records that it ran and installs `gives` (when set) on a new handle.
  void AddDriver(const std::string& name, uint8_t id, std::optional<std::vector<uint8_t>> depex,
                 std::optional<EFI_GUID> gives = std::nullopt, loader::TestImageEntry extra = nullptr) {
    machine_->TestImages().Register(name, [this, name, gives, extra](EFI_HANDLE self, EFI_SYSTEM_TABLE* st) {
      ran_.push_back(name);
      if (gives) {
        EFI_HANDLE h = nullptr;
        EFI_GUID g = *gives;
        st->BootServices->InstallProtocolInterface(&h, &g, EFI_NATIVE_INTERFACE, nullptr);
      }
      return extra ? extra(self, st) : EFI_SUCCESS;
    });
    DriverImage d{name, DriverRole::Other, FileGuid(id), MakeTestImage(name, 11), 0, std::move(depex)};
    machine_->AddDriver(std::move(d));
  }
  BootRecord BootOnce() {
    RunOptions options;
    return BootRunner(*machine_).Run(options).at(0);
  }
  std::vector<std::string> DispatchedNames(const BootRecord& r) {
    std::vector<std::string> out;
    for (const DispatchRecord& d : r.Dispatched) out.push_back(d.Name);
    return out;
  }

  std::unique_ptr<Machine> machine_ = std::make_unique<Machine>();
  std::vector<std::string> ran_;
};

TEST_F(DxeDispatcherTest, DriversRunWhenWhatTheyNeedIsThereAndNextToTheirBeforeAndAfterTargets) {
  const EFI_GUID x = ProtocolGuid(1);
  const EFI_GUID gives = FileGuid(2);
  AddDriver("needs-x", 1, Needs(x));
  AddDriver("gives-x", 2, std::nullopt, x);
  AddDriver("before", 3, Code({Op(fv::EFI_DEP_BEFORE, &gives), Op(fv::EFI_DEP_END)}));
  AddDriver("after", 4, Code({Op(fv::EFI_DEP_AFTER, &gives), Op(fv::EFI_DEP_END)}));
  const EFI_GUID y = ProtocolGuid(2);
  AddDriver("x-and-not-y", 5, Code({Op(fv::EFI_DEP_PUSH, &x), Op(fv::EFI_DEP_PUSH, &y), Op(fv::EFI_DEP_NOT),
                                    Op(fv::EFI_DEP_AND), Op(fv::EFI_DEP_END)}));
  const BootRecord r = BootOnce();
  EXPECT_EQ(ran_, (std::vector<std::string>{"before", "gives-x", "after", "needs-x", "x-and-not-y"}));
  EXPECT_EQ(DispatchedNames(r), ran_);
  EXPECT_TRUE(r.NotDispatched.empty());
  EXPECT_EQ(r.End, BootEnd::NoBdsProtocol);
}

TEST_F(DxeDispatcherTest, DriversWhoseDependenciesAreNeverMetAreReportedAndTheBootGoesOn) {
  const EFI_GUID a = ProtocolGuid(1), b = ProtocolGuid(2), nobody = ProtocolGuid(3);
  const EFI_GUID neverDispatched = FileGuid(4);
  AddDriver("cycle-a", 1, Needs(b), a);
  AddDriver("cycle-b", 2, Needs(a), b);
  AddDriver("false", 3, Code({Op(fv::EFI_DEP_FALSE), Op(fv::EFI_DEP_END)}));
  AddDriver("missing", 4, Needs(nobody));
  AddDriver("malformed", 5, Code({Op(fv::EFI_DEP_TRUE), Op(fv::EFI_DEP_AND), Op(fv::EFI_DEP_END)}));
  AddDriver("on-request", 6, Code({Op(fv::EFI_DEP_SOR), Op(fv::EFI_DEP_TRUE), Op(fv::EFI_DEP_END)}));
  AddDriver("before-missing", 7, Code({Op(fv::EFI_DEP_BEFORE, &neverDispatched), Op(fv::EFI_DEP_END)}));
  AddDriver("no-depex", 8, std::vector<uint8_t>{});
  AddDriver("fine", 9, std::nullopt);
  const BootRecord r = BootOnce();
  EXPECT_EQ(ran_, (std::vector<std::string>{"fine"}));
  struct Want {
    const char* name;
    const char* why;
  };
  const Want wants[] = {
      {"cycle-a", "dependencies never met: PUSH"},
      {"cycle-b", "dependencies never met: PUSH"},
      {"false", "dependencies never met: FALSE END"},
      {"missing", "dependencies never met: PUSH 9E070003"},
      {"malformed", "malformed dependency expression: AND"},
      {"on-request", "scheduled on request"},
      {"before-missing", "which was never dispatched"},
      {"no-depex", "waits for every architectural protocol; missing BdsArch SecurityArch"},
  };
  ASSERT_EQ(r.NotDispatched.size(), std::size(wants));
  for (size_t i = 0; i < std::size(wants); ++i) {
    SCOPED_TRACE(wants[i].name);
    EXPECT_EQ(r.NotDispatched[i].Name, wants[i].name);
    EXPECT_NE(r.NotDispatched[i].Why.find(wants[i].why), std::string::npos) << r.NotDispatched[i].Why;
  }
  EXPECT_EQ(r.End, BootEnd::NoBdsProtocol);
}

TEST_F(DxeDispatcherTest, ADriverHeldBackOnRequestRunsOnceTheScheduleServiceNamesIt) {
  const EFI_GUID held = FileGuid(2);
  EFI_STATUS scheduled = EFI_ABORTED, again = EFI_ABORTED, notHeld = EFI_ABORTED, nested = EFI_ABORTED;
  AddDriver("scheduler", 1, std::nullopt, std::nullopt, [&](EFI_HANDLE self, EFI_SYSTEM_TABLE* st) {
    EFI_LOADED_IMAGE_PROTOCOL* li = nullptr;
    st->BootServices->HandleProtocol(self, const_cast<EFI_GUID*>(&EFI_LOADED_IMAGE_PROTOCOL_GUID),
                                     reinterpret_cast<void**>(&li));
    EFI_DXE_SERVICES* dxe = DxeServices(st);
    EFI_GUID file = held, own = FileGuid(1);
    scheduled = dxe->Schedule(li->DeviceHandle, &file);
    again = dxe->Schedule(li->DeviceHandle, &file);
    notHeld = dxe->Schedule(li->DeviceHandle, &own);
    nested = dxe->Dispatch();
    return EFI_SUCCESS;
  });
  AddDriver("held", 2, Code({Op(fv::EFI_DEP_SOR), Op(fv::EFI_DEP_TRUE), Op(fv::EFI_DEP_END)}));
  const BootRecord r = BootOnce();
  EXPECT_EQ(scheduled, EFI_SUCCESS);
  EXPECT_EQ(again, EFI_NOT_FOUND);
  EXPECT_EQ(notHeld, EFI_NOT_FOUND);
  EXPECT_EQ(nested, EFI_ALREADY_STARTED);
  EXPECT_EQ(ran_, (std::vector<std::string>{"scheduler", "held"}));
  EXPECT_TRUE(r.NotDispatched.empty());
}

// A volume of one test driver, as bytes.
std::vector<uint8_t> OneDriverVolume(const EFI_GUID& volumeName, const EFI_GUID& file, const std::string& image) {
  FirmwareVolume v;
  v.Name = volumeName;
  FirmwareFile f;
  f.Name = file;
  f.Type = EFI_FV_FILETYPE_DRIVER;
  std::vector<uint8_t> body = Guid(fv::kHostImageSectionGuid);
  const std::vector<uint8_t> bytes = MakeTestImage(image, 11);
  body.insert(body.end(), bytes.begin(), bytes.end());
  f.Sections = {{EFI_SECTION_FREEFORM_SUBTYPE_GUID, body},
                {EFI_SECTION_DXE_DEPEX, {fv::EFI_DEP_TRUE, fv::EFI_DEP_END}},
                {EFI_SECTION_USER_INTERFACE, {'u', 0, 's', 0, 'e', 0, 'r', 0, 0, 0}}};
  v.Files = {f};
  std::vector<uint8_t> out;
  EXPECT_TRUE(VolumeBytes(v, out, nullptr));
  return out;
}

TEST_F(DxeDispatcherTest, AUsersVolumeIsDispatchedAndADamagedOneIsRefusedWithoutItsDrivers) {
  const EFI_GUID userVolume = {0x05E12F00, 0x1, 0x2, {3, 4, 5, 6, 7, 8, 9, 10}};
  const EFI_GUID userFile = FileGuid(50);
  struct Case {
    const char* what;
    std::function<void(std::vector<uint8_t>&)> damage;
    EFI_STATUS refused;  // EFI_SUCCESS: published
  };
  auto fileAt = [](const std::vector<uint8_t>& v) {
    fv::ParsedVolume p;
    EXPECT_EQ(fv::ParseVolume(v, p, nullptr), EFI_SUCCESS);
    return p.Files.at(0).Offset;
  };
  const Case cases[] = {
      {"whole", [](std::vector<uint8_t>&) {}, EFI_SUCCESS},
      {"bad header checksum", [](std::vector<uint8_t>& v) { v[50] ^= 0x40; }, EFI_VOLUME_CORRUPTED},
      {"file running past the volume",
       [&](std::vector<uint8_t>& v) {
         const size_t at = fileAt(v);
         v[at + 22] = 0x40;
         v[at + 16] = static_cast<uint8_t>(v[at + 16] - 0x40);
       },
       EFI_VOLUME_CORRUPTED},
      {"unknown section type",
       [&](std::vector<uint8_t>& v) {
         const size_t at = fileAt(v);
         v[at + 24 + 3] = 0x30;
         v[at + 17] = static_cast<uint8_t>(v[at + 17] - (0x30 - EFI_SECTION_FREEFORM_SUBTYPE_GUID));
       },
       EFI_VOLUME_CORRUPTED},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    machine_ = std::make_unique<Machine>();
    ran_.clear();
    AddDriver("own", 1, std::nullopt);
    machine_->TestImages().Register("user", [this](EFI_HANDLE, EFI_SYSTEM_TABLE*) {
      ran_.push_back("user");
      return EFI_SUCCESS;
    });
    std::vector<uint8_t> bytes = OneDriverVolume(userVolume, userFile, "user");
    if (c.refused == EFI_SUCCESS) {
      ASSERT_TRUE(machine_->AddVolumeImage(bytes, "user volume"));
    } else {
      c.damage(bytes);
      std::string why;
      EXPECT_FALSE(machine_->AddVolumeImage(bytes, "user volume", &why));
      EXPECT_FALSE(why.empty());
      // Put in place regardless, as a flash part holding it would: the boot refuses it.
      machine_->FirmwareVolumes().push_back(FirmwareVolume{userVolume, "user volume", {}, bytes});
    }
    const BootRecord r = BootOnce();
    if (c.refused == EFI_SUCCESS) {
      EXPECT_EQ(ran_, (std::vector<std::string>{"own", "user"}));
      EXPECT_TRUE(r.RefusedVolumes.empty());
    } else {
      EXPECT_EQ(ran_, (std::vector<std::string>{"own"}));
      ASSERT_EQ(r.RefusedVolumes.size(), 1u);
      EXPECT_EQ(r.RefusedVolumes[0].Label, "user volume");
      EXPECT_EQ(r.RefusedVolumes[0].Status, c.refused);
      EXPECT_FALSE(r.RefusedVolumes[0].Why.empty());
    }
  }
}

}  // namespace
}  // namespace sim::machine
