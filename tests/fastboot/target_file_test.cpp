// PrepareUefiTarget and CheckTargetFile on the storage models: the GPT disk behind the AHCI
// controller with the FAT system partition the load option tests boot from.
#include <gtest/gtest.h>

#include <memory>

#include "bootmgr/fastboot/fast_connect.h"
#include "sim/services/fast_boot/fast_boot_component.h"
#include "tests/loadoptions/launch_fixture.h"

namespace {

using namespace option_test;
using sim::fast_boot::FastBootComponent;
using sim::fast_boot::FastBootConfig;

class TargetFileTest : public loadopt_test::LaunchTest {
 protected:
  TargetFileTest() { ResetFastConnectState(); }
  ~TargetFileTest() override { ResetFastConnectState(); }
  void SetTarget(const Bytes& path) {
    FastBootConfig c;
    c.Record.Enabled = 1;
    c.Record.Mode = 1;
    c.Target = path;
    component = std::make_shared<FastBootComponent>(c);
    sim::ModelScope model(platform);
    component->Install(platform);
  }
  Bytes Target(const std::u16string& file) { return WithNode(PartitionPath(1), FileNode(file)); }
  static const EFI_DEVICE_PATH_PROTOCOL* Dp(const Bytes& b) {
    return reinterpret_cast<const EFI_DEVICE_PATH_PROTOCOL*>(b.data());
  }
  EFI_HANDLE BlockHandle(const Bytes& path) {
    Bytes copy = path;
    auto* remaining = reinterpret_cast<EFI_DEVICE_PATH_PROTOCOL*>(copy.data());
    EFI_HANDLE h = nullptr;
    platform.BootServices()->LocateDevicePath(const_cast<EFI_GUID*>(&EFI_BLOCK_IO_PROTOCOL_GUID), &remaining, &h);
    return h;
  }
  std::shared_ptr<FastBootComponent> component;
};

TEST_F(TargetFileTest, PresentFileOnTheSataDiskIsReady) {
  ASSERT_FALSE(PartitionPath(1).empty());
  SetTarget(Target(u"\\EFI\\x\\loader.efi"));
  EXPECT_EQ(PrepareUefiTarget(), EFI_SUCCESS);
  ASSERT_EQ(component->Calls().size(), 1u);
  EXPECT_EQ(component->Calls()[0].Name, "ShouldAbandon");
  // Nothing was connected again: the SATA node keeps the path out of the instance connection.
  for (const auto& e : platform.Trace().Entries())
    EXPECT_FALSE(e.caller == sim::Caller::Driver && e.service == "ConnectController") << e.ToString();
}

TEST_F(TargetFileTest, MissingFileEndsWithTheErrorOfTheOpen) {
  SetTarget(Target(u"\\EFI\\x\\missing.efi"));
  EXPECT_EQ(PrepareUefiTarget(), EFI_NOT_FOUND);
  EXPECT_TRUE(component->Calls().empty());
}

TEST_F(TargetFileTest, AbortHookAbandonsAReadyTarget) {
  SetTarget(Target(u"\\EFI\\x\\loader.efi"));
  component->Config().ShouldAbandonStatus = EFI_SUCCESS;
  EXPECT_EQ(PrepareUefiTarget(), EFI_NOT_FOUND);
}

TEST_F(TargetFileTest, CheckTargetFileCases) {
  const Bytes present = Target(u"\\EFI\\BOOT\\BOOTX64.EFI");
  EFI_HANDLE partition = BlockHandle(present);
  ASSERT_NE(partition, nullptr);
  EXPECT_EQ(CheckTargetFile(partition, Dp(present)), EFI_SUCCESS);
  EXPECT_EQ(CheckTargetFile(partition, Dp(PartitionPath(1))), EFI_DEVICE_ERROR);
  // A handle without a file system.
  EXPECT_EQ(CheckTargetFile(platform.CoreImageHandle(), Dp(present)), EFI_UNSUPPORTED);
  // A file name without its terminator is still opened by the name the node holds.
  Bytes unterminated = PartitionPath(1);
  Bytes node = FileNode(u"\\EFI\\BOOT\\BOOTX64.EFI");
  node.resize(node.size() - 2);
  node[2] = uint8_t(node.size());
  node[3] = uint8_t(node.size() >> 8);
  unterminated = WithNode(unterminated, node);
  EXPECT_EQ(CheckTargetFile(partition, Dp(unterminated)), EFI_SUCCESS);
}

}  // namespace
