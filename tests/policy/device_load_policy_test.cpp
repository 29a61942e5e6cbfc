// GetDevicePolicy, SetDevicePolicy and SetClassPolicy: per-device entries and the two class
// rules.
#include <gtest/gtest.h>

#include "bootmgr/entry/protocols.h"
#include "bootmgr/policy/device_load_policy.h"
#include "tests/connect/device_fixture.h"
#include "uefi/protocols/boot_manager_policy.h"

namespace bm_test {
namespace {

// PciRoot(0)/Pci(25,0) a network controller; PciRoot(0)/Pci(1,0)/Pci(0,0) an add-in card behind
// a bridge; PciRoot(0)/Pci(2,0) an onboard display whose ROM is embedded in the firmware.
class DeviceLoadPolicyTest : public DeviceTest {
 protected:
  // Members with initialisers are built before this body runs, so the paths declared at the end of
  // the class are already filled in here.
  DeviceLoadPolicyTest() {
    tree.AddPciIo(tree.AddController(nic), 0x02, 0x00);
    tree.AddPciIo(tree.AddController(Path({PciRoot(0), Pci(1, 0)})), 0x06, 0x04);
    tree.AddPciIo(tree.AddController(card), 0x01, 0x04);
    // Both embedded attributes set this device apart from the card: the same kind of ROM path
    // beneath it is not refused by the add-in rule, as the EmbeddedRom case shows.
    tree.AddPciIo(tree.AddController(onboard), 0x03, 0x00,
                  EFI_PCI_IO_ATTRIBUTE_EMBEDDED_ROM | EFI_PCI_IO_ATTRIBUTE_EMBEDDED_DEVICE);
  }
  static EFI_STATUS Get(const Bytes& path, INT32* policy) {
    return gDeviceLoadPolicy.GetDevicePolicy(&gDeviceLoadPolicy, Dp(path), policy);
  }
  // The start value -7 is no verdict, so a call that reports success without writing its result
  // fails the caller's comparison with 0 or 1. EXPECT is used because ASSERT cannot return from a
  // function that yields a value.
  static INT32 PolicyOf(const Bytes& path) {
    INT32 policy = -7;
    EXPECT_EQ(Get(path, &policy), EFI_SUCCESS);
    return policy;
  }
  static EFI_STATUS Set(const Bytes& path, INT32 policy) {
    return gDeviceLoadPolicy.SetDevicePolicy(&gDeviceLoadPolicy, Dp(path), policy);
  }
  // Taking the GUID by value gives the call an address to pass even for a constant; that address
  // is valid only until this helper returns.
  static EFI_STATUS SetClass(EFI_GUID cls, INT32 policy) {
    return gDeviceLoadPolicy.SetClassPolicy(&gDeviceLoadPolicy, &cls, policy);
  }

  const Bytes nic = Path({PciRoot(0), Pci(25, 0)});
  const Bytes card = Path({PciRoot(0), Pci(1, 0), Pci(0, 0)});
  const Bytes onboard = Path({PciRoot(0), Pci(2, 0)});
};

TEST_F(DeviceLoadPolicyTest, InstalledInterfaceCarriesTheOperations) {
  EXPECT_EQ(gDeviceLoadPolicy.Revision, 0x00010000u);
  EXPECT_EQ(gDeviceLoadPolicy.GetDevicePolicy, &GetDevicePolicy);
  EXPECT_EQ(gDeviceLoadPolicy.SetDevicePolicy, &SetDevicePolicy);
  EXPECT_EQ(gDeviceLoadPolicy.SetClassPolicy, &SetClassPolicy);
}

TEST_F(DeviceLoadPolicyTest, RefusesMissingOrIllFormedArguments) {
  INT32 policy = 0;
  // Two ways to be ill formed: node type 6 is not one the UEFI device path format defines, and a
  // node length of 2 is less than the 4-byte node header. The PciRoot node takes 12 bytes, so byte
  // 12 + 2 is the low length byte of the Pci node behind it.
  Bytes badType = Path({PciRoot(0), Node(6, 1, {0, 0})});
  Bytes shortNode = nic;
  shortNode[12 + 2] = 2;
  for (const Bytes* bad : {&badType, &shortNode}) {
    EXPECT_EQ(Get(*bad, &policy), EFI_INVALID_PARAMETER);
    EXPECT_EQ(Set(*bad, 1), EFI_INVALID_PARAMETER);
  }
  EXPECT_EQ(gDeviceLoadPolicy.GetDevicePolicy(&gDeviceLoadPolicy, nullptr, &policy), EFI_INVALID_PARAMETER);
  EXPECT_EQ(gDeviceLoadPolicy.GetDevicePolicy(&gDeviceLoadPolicy, Dp(nic), nullptr), EFI_INVALID_PARAMETER);
  EXPECT_EQ(gDeviceLoadPolicy.SetDevicePolicy(&gDeviceLoadPolicy, nullptr, 1), EFI_INVALID_PARAMETER);
  // None of the refused Set calls may leave an entry behind.
  EXPECT_EQ(DevicePolicyEntryCount(), 0u);
}

TEST_F(DeviceLoadPolicyTest, NothingSetAllowsEverything) {
  // The last path has no controller in the tree, yet the query still succeeds with 0: an unknown
  // device is not an error.
  for (const Bytes& p : {nic, card, Append(card, Offset(0, 0xFFFF)), Path({PciRoot(5)})}) EXPECT_EQ(PolicyOf(p), 0);
}

// The class rules, with both classes set to refuse.
struct ClassCase {
  // Becomes the suffix of the generated test name, so it must be unique in the table and hold only
  // letters, digits and underscores.
  const char* name;
  Bytes path;
  INT32 expected;
};
// GoogleTest finds this by argument-dependent lookup and prints the case name on a failure instead
// of the raw bytes of the struct.
void PrintTo(const ClassCase& c, std::ostream* os) { *os << c.name; }

// The parameter table is built outside any fixture object and cannot use its members. These three
// must stay equal to nic, card and onboard, or the cases would name devices the tree does not
// hold.
const Bytes kNic = Path({PciRoot(0), Pci(25, 0)});
const Bytes kCard = Path({PciRoot(0), Pci(1, 0), Pci(0, 0)});
const Bytes kOnboard = Path({PciRoot(0), Pci(2, 0)});

class ClassRuleTable : public DeviceLoadPolicyTest, public ::testing::WithParamInterface<ClassCase> {};

TEST_P(ClassRuleTable, AppliesToExactlyTheirDevices) {
  ASSERT_EQ(SetClass(EFI_BOOT_MANAGER_POLICY_NETWORK_GUID, 1), EFI_SUCCESS);
  ASSERT_EQ(SetClass(kAddInOptionRomClassGuid, 1), EFI_SUCCESS);
  EXPECT_EQ(PolicyOf(GetParam().path), GetParam().expected);
}

// The network rule matches the controller's own path and nothing beyond it. The option ROM rule
// needs exactly one node behind the PCI function, either an offset or a memory range, so the card
// alone and the card plus two nodes both give 0. NetworkControllerRom is therefore refused by the
// ROM rule, not the network rule. Nothing is registered under PciRoot(3), so neither rule applies
// there.
INSTANTIATE_TEST_SUITE_P(
    Paths, ClassRuleTable,
    ::testing::Values(ClassCase{"NetworkController", kNic, 1},
                      ClassCase{"BeyondTheNetworkController", Append(kNic, Mac(1)), 0},
                      ClassCase{"CardItself", kCard, 0},
                      ClassCase{"CardRomByOffset", Append(kCard, Offset(0, 0xFFFF)), 1},
                      ClassCase{"CardRomByMemoryRange", Append(kCard, MemMap(0xC0000, 0xCFFFF)), 1},
                      ClassCase{"TwoNodesBeyondTheCard", Append(Append(kCard, Offset(0, 0xFFFF)), Mac(1)), 0},
                      ClassCase{"EmbeddedRom", Append(kOnboard, Offset(0, 0xFFFF)), 0},
                      ClassCase{"NetworkControllerRom", Append(kNic, Offset(0, 0xFFFF)), 1},
                      ClassCase{"NoPciFunction", Path({PciRoot(3), Pci(1, 0)}), 0}),
    [](const ::testing::TestParamInfo<ClassCase>& info) { return std::string(info.param.name); });

// Only one rule is on at a time, so the pair (nic, rom) must go from (0, 1) to (1, 0); a shared
// flag would give equal results.
TEST_F(DeviceLoadPolicyTest, EachClassRuleHasItsOwnSwitch) {
  const Bytes rom = Append(card, Offset(0, 0xFFFF));
  ASSERT_EQ(SetClass(kAddInOptionRomClassGuid, 1), EFI_SUCCESS);
  EXPECT_EQ(PolicyOf(nic), 0);
  EXPECT_EQ(PolicyOf(rom), 1);
  ASSERT_EQ(SetClass(kAddInOptionRomClassGuid, 0), EFI_SUCCESS);
  ASSERT_EQ(SetClass(EFI_BOOT_MANAGER_POLICY_NETWORK_GUID, 1), EFI_SUCCESS);
  EXPECT_EQ(PolicyOf(nic), 1);
  EXPECT_EQ(PolicyOf(rom), 0);
}

TEST_F(DeviceLoadPolicyTest, DeviceEntryOverridesTheClassRulesForExactlyItsPath) {
  // The network rule does not reach past the controller, so a 1 for this path can come only from
  // its own entry.
  const Bytes mac = Append(nic, Mac(1));
  ASSERT_EQ(SetClass(EFI_BOOT_MANAGER_POLICY_NETWORK_GUID, 1), EFI_SUCCESS);
  Bytes callerCopy = mac;
  ASSERT_EQ(Set(callerCopy, 1), EFI_SUCCESS);
  callerCopy.assign(callerCopy.size(), 0);  // the entry holds its own copy
  EXPECT_EQ(PolicyOf(mac), 1);
  EXPECT_EQ(PolicyOf(Append(nic, Mac(2))), 0) << "another MAC is another path";

  // Setting 0 removes the entry: the class rules apply again, so the controller stays refused.
  ASSERT_EQ(Set(nic, 1), EFI_SUCCESS);
  EXPECT_EQ(DevicePolicyEntryCount(), 2u);
  ASSERT_EQ(Set(nic, 0), EFI_SUCCESS);
  EXPECT_EQ(DevicePolicyEntryCount(), 1u);
  EXPECT_EQ(PolicyOf(nic), 1);
  ASSERT_EQ(Set(mac, 0), EFI_SUCCESS);
  // With its entry gone the path falls back to the class rules, and none matches it, so the result
  // is 0 while nic stays at 1.
  EXPECT_EQ(PolicyOf(mac), 0);
  EXPECT_EQ(DevicePolicyEntryCount(), 0u);
  // Removing what is not there changes nothing.
  EXPECT_EQ(Set(mac, 0), EFI_SUCCESS);
  EXPECT_EQ(DevicePolicyEntryCount(), 0u);
}

// The list goes a b c, then a c, then a, then a c, then c. Adding c again after the last element
// was removed shows that the end of the list is still linked properly.
TEST_F(DeviceLoadPolicyTest, EntriesAreReplacedAndRemovedAnywhereInTheList) {
  const Bytes a = Path({PciRoot(0), Pci(3, 0)}), b = Path({PciRoot(0), Pci(4, 0)}), c = Path({PciRoot(0), Pci(5, 0)});
  for (const Bytes* p : {&a, &b, &c}) ASSERT_EQ(Set(*p, 1), EFI_SUCCESS);
  ASSERT_EQ(Set(b, 1), EFI_SUCCESS);
  EXPECT_EQ(DevicePolicyEntryCount(), 3u) << "setting again replaces";
  ASSERT_EQ(Set(b, 0), EFI_SUCCESS);  // middle
  ASSERT_EQ(Set(c, 0), EFI_SUCCESS);  // last
  EXPECT_EQ(PolicyOf(a), 1);
  ASSERT_EQ(Set(c, 1), EFI_SUCCESS);  // appended after the first again
  ASSERT_EQ(Set(a, 0), EFI_SUCCESS);  // first
  EXPECT_EQ(PolicyOf(c), 1);
  EXPECT_EQ(PolicyOf(a), 0);
  EXPECT_EQ(PolicyOf(b), 0);
  EXPECT_EQ(DevicePolicyEntryCount(), 1u);
}

TEST_F(DeviceLoadPolicyTest, OnlyZeroAndOneAreVerdicts) {
  ASSERT_EQ(Set(nic, 1), EFI_SUCCESS);
  // nic has an entry and card has none, so a bad value must neither alter an existing entry nor
  // create a new one.
  for (INT32 bad : {2, 7, -1}) {
    EXPECT_EQ(Set(nic, bad), EFI_INVALID_PARAMETER);
    EXPECT_EQ(Set(card, bad), EFI_INVALID_PARAMETER);
    EXPECT_EQ(SetClass(EFI_BOOT_MANAGER_POLICY_NETWORK_GUID, bad), EFI_INVALID_PARAMETER);
  }
  EXPECT_EQ(PolicyOf(nic), 1) << "unchanged";
  EXPECT_EQ(DevicePolicyEntryCount(), 1u);
  EXPECT_EQ(PolicyOf(Path({PciRoot(0), Pci(25, 0), Mac(1)})), 0) << "the class stayed 0";
}

TEST_F(DeviceLoadPolicyTest, OtherClassesAreUnsupported) {
  EXPECT_EQ(SetClass(EFI_BOOT_MANAGER_POLICY_CONSOLE_GUID, 1), EFI_UNSUPPORTED);
  // The class is refused even for 0, which would change nothing for a supported class that is
  // already off.
  EXPECT_EQ(SetClass(EFI_BOOT_MANAGER_POLICY_CONNECT_ALL_GUID, 0), EFI_UNSUPPORTED);
  EXPECT_EQ(gDeviceLoadPolicy.SetClassPolicy(&gDeviceLoadPolicy, nullptr, 1), EFI_INVALID_PARAMETER);
}

// Setting a new entry takes more than one pool allocation, and each round fails a different one.
// When k is 2 the first has already succeeded, so it must be freed again for the live count to
// return to its starting value.
TEST_F(DeviceLoadPolicyTest, ExhaustedPoolLeavesTheListAsItWas) {
  const size_t before = platform.Memory().LiveDriverAllocations();
  for (uint64_t k : {1, 2}) {
    platform.Faults().FailPoolAllocation(k);
    EXPECT_EQ(Set(nic, 1), EFI_OUT_OF_RESOURCES) << "allocation " << k;
    platform.Faults().Clear();
    EXPECT_EQ(DevicePolicyEntryCount(), 0u);
    EXPECT_EQ(platform.Memory().LiveDriverAllocations(), before);
  }
  // The failed attempts must not block a later one.
  EXPECT_EQ(Set(nic, 1), EFI_SUCCESS);
  EXPECT_EQ(PolicyOf(nic), 1);
}

}  // namespace
}  // namespace bm_test
