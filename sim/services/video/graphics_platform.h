// The platform's graphics component: it publishes the graphics platform protocol
// 6FF23F1D-877C-4B1B-93FC-F142B2EEA6A7 (a UINT32 revision, then GetLimit, GetValue and SetValue
// of one UINT32 graphics setting) and keeps the setting's value. Every call is recorded.
//
// When: a real graphics component publishes the protocol once its graphics output is up, so by
// default the component waits for the first EFI_GRAPHICS_OUTPUT_PROTOCOL installation; it can
// also publish at once (at Install) or only when a test calls Publish().
//
// Excluded drivers: MarkExcludedGraphicsDriver puts protocol 2362EA9C-84E5-4DFF-83BC-B5ACECB57CBB
// on a driver-binding handle, as the platform does for graphics drivers that the boot manager's
// output selection must leave alone.
//
//   auto gfx = std::make_shared<sim::video::GraphicsPlatformComponent>(
//       sim::video::GraphicsPlatformConfig{.Limit = 100, .Value = 7});
//   machine.AddComponent(gfx);
//   ... boot ...
//   EXPECT_EQ(gfx->Calls().back().Name, "SetValue");
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "sim/machine/machine.h"

namespace sim::video {

inline constexpr EFI_GUID kGraphicsPlatformProtocolGuid = {
    0x6FF23F1D, 0x877C, 0x4B1B, {0x93, 0xFC, 0xF1, 0x42, 0xB2, 0xEE, 0xA6, 0xA7}};
inline constexpr EFI_GUID kExcludedGraphicsDriverGuid = {
    0x2362EA9C, 0x84E5, 0x4DFF, {0x83, 0xBC, 0xB5, 0xAC, 0xEC, 0xB5, 0x7C, 0xBB}};

struct GraphicsPlatformProtocol {
  static constexpr EFI_GUID Guid = kGraphicsPlatformProtocolGuid;
  UINT32 Revision;
  EFI_STATUS(EFIAPI* GetLimit)(GraphicsPlatformProtocol* This, UINT32* Limit);
  EFI_STATUS(EFIAPI* GetValue)(GraphicsPlatformProtocol* This, UINT32* Value);
  EFI_STATUS(EFIAPI* SetValue)(GraphicsPlatformProtocol* This, UINT32 Value);
};
static_assert(sizeof(GraphicsPlatformProtocol) == 32);

enum class PublishWhen { FirstGraphicsOutput, AtInstall, OnRequest };

struct GraphicsPlatformConfig {
  UINT32 Revision = 1;
  UINT32 Limit = 0xFFFFFFFF;
  UINT32 Value = 0;  // the component's own value at power-on
  EFI_STATUS GetLimitStatus = EFI_SUCCESS;
  EFI_STATUS GetValueStatus = EFI_SUCCESS;
  PublishWhen When = PublishWhen::FirstGraphicsOutput;
};

struct GraphicsPlatformCall {
  std::string Name;    // "GetLimit", "GetValue", "SetValue"
  UINT32 Argument = 0;  // SetValue's value; what GetLimit/GetValue returned
  EFI_STATUS Status = EFI_SUCCESS;
  EFI_TPL Tpl = 0;
};

class GraphicsPlatformComponent : public machine::ComponentModel {
 public:
  explicit GraphicsPlatformComponent(GraphicsPlatformConfig config = {});
  ~GraphicsPlatformComponent() override;

  std::string Name() const override { return "graphics platform"; }
  void Install(Platform& platform) override;
  void Uninstall(Platform& platform) override;

  // Publishes the protocol now (once per boot); the failure of the install is returned.
  EFI_STATUS Publish();
  bool Published() const { return handle_ != nullptr; }

  GraphicsPlatformConfig& Config() { return config_; }
  UINT32 Value() const { return value_; }
  // Every call over all boots, in order.
  const std::vector<GraphicsPlatformCall>& Calls() const { return calls_; }
  void ClearCalls() { calls_.clear(); }

 private:
  struct Wrap {
    GraphicsPlatformProtocol proto;
    GraphicsPlatformComponent* self;
  };
  static GraphicsPlatformComponent* From(GraphicsPlatformProtocol* p) { return reinterpret_cast<Wrap*>(p)->self; }
  static EFI_STATUS EFIAPI GetLimit(GraphicsPlatformProtocol* This, UINT32* Limit);
  static EFI_STATUS EFIAPI GetValue(GraphicsPlatformProtocol* This, UINT32* Value);
  static EFI_STATUS EFIAPI SetValue(GraphicsPlatformProtocol* This, UINT32 Value);
  static void EFIAPI GraphicsOutputInstalled(EFI_EVENT event, VOID* context);

  GraphicsPlatformConfig config_;
  UINT32 value_;
  Platform* platform_ = nullptr;
  EFI_HANDLE handle_ = nullptr;
  EFI_EVENT watch_ = nullptr;
  VOID* registration_ = nullptr;
  Wrap wrap_{};
  std::vector<GraphicsPlatformCall> calls_;
};

// Marks a driver-binding handle as an excluded graphics driver (see above).
EFI_STATUS MarkExcludedGraphicsDriver(Platform& platform, EFI_HANDLE bindingHandle);

}  // namespace sim::video
