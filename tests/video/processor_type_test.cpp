// The processor type behind the graphics root ports, and the root port paths themselves.
#include <gtest/gtest.h>

#include <cstring>

#include "bootmgr/video/video.h"
#include "tests/video/video_fixture.h"

namespace {

struct TypeCase {
  uint32_t Signature;
  uint16_t HostBridge;
  uint8_t Type;
};

TEST(ProcessorType, SignatureAndHostBridgeDecide) {
  const TypeCase cases[] = {
      {0x000906A0, 0x4601, 0}, {0x000906A0, 0x4661, 0}, {0x000906A0, 0x4645, 0},
      {0x000906A0, 0x4602, 2}, {0x000906A0, 0x4622, 2}, {0x000906A0, 0x461C, 2},
      {0x000906A0, 0x4600, 4}, {0x000906A0, 0x4618, 4}, {0x000906A0, 0xFFFF, 4},
      {0x000B06A0, 0xA706, 0}, {0x000B06A0, 0xA70B, 0}, {0x000B06A0, 0xA715, 0},
      {0x000B06A0, 0xA71C, 0}, {0x000B06A0, 0xA70C, 4}, {0x000B06A0, 0xA705, 4},
      {0x000B06A0, 0x4602, 4}, {0x000B06E0, 0x4614, 2}, {0x000B06E0, 0x4618, 2},
      {0x000B06E0, 0x461C, 2}, {0x000B06E0, 0x4601, 4}, {0x000B06E0, 0x4602, 4},
      {0x000806C0, 0x4601, 4}, {0x00000000, 0x4602, 4},
  };
  for (const TypeCase& c : cases)
    EXPECT_EQ(ProcessorTypeOf(c.Signature, c.HostBridge), c.Type)
        << std::hex << "signature " << c.Signature << " host bridge " << c.HostBridge;
}

TEST(ProcessorType, RootPortsFollowTheType) {
  EXPECT_EQ(GraphicsRootPortCount(kProcessorType0), 3u);
  EXPECT_EQ(GraphicsRootPortCount(kProcessorType2), 1u);
  EXPECT_EQ(GraphicsRootPortCount(kProcessorType4), 3u);

  // PciRoot(0)/Pci(6,0), PciRoot(0)/Pci(1,0), PciRoot(0)/Pci(6,2), byte for byte.
  const uint8_t expected[3][22] = {
      {2, 1, 12, 0, 0xD0, 0x41, 0x03, 0x0A, 0, 0, 0, 0, 1, 1, 6, 0, 0, 6, 0x7F, 0xFF, 4, 0},
      {2, 1, 12, 0, 0xD0, 0x41, 0x03, 0x0A, 0, 0, 0, 0, 1, 1, 6, 0, 0, 1, 0x7F, 0xFF, 4, 0},
      {2, 1, 12, 0, 0xD0, 0x41, 0x03, 0x0A, 0, 0, 0, 0, 1, 1, 6, 0, 2, 6, 0x7F, 0xFF, 4, 0},
  };
  for (UINTN i = 0; i < 3; ++i) {
    const GraphicsRootPortPath port = GraphicsRootPort(i);
    EXPECT_EQ(std::memcmp(&port, expected[i], sizeof(port)), 0) << "port " << i;
  }
}

// The signature is CPUID leaf 1 EAX under the mask (stepping and reserved bits dropped); the
// device ID is that of the host bridge at 0/0/0.
class DetectedType : public video_test::VideoTest {};

TEST_F(DetectedType, ReadsCpuidAndTheHostBridge) {
  Build({}, 0x4602);
  std::vector<EFI_HANDLE> handles = {Handle({{0x00, 0}})};
  ASSERT_NE(handles[0], nullptr);
  SetCpuSignature(0xF00906A5);  // extended family bits above the mask, stepping 5
  EXPECT_EQ(DetectProcessorType(handles.data(), handles.size()), kProcessorType2);
  SetCpuSignature(0x000906A0);
  EXPECT_EQ(DetectProcessorType(handles.data(), handles.size()), kProcessorType2);
  SetCpuSignature(0x000B06A0);
  EXPECT_EQ(DetectProcessorType(handles.data(), handles.size()), kProcessorType4);
  // Without the host bridge among the handles the device ID is unknown.
  SetCpuSignature(0x000906A0);
  EXPECT_EQ(DetectProcessorType(nullptr, 0), kProcessorType4);
}

}  // namespace
