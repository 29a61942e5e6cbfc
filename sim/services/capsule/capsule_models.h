// The platform pieces around firmware update that the boot manager's capsule steps meet:
//
// - FirmwareManagementModel: EFI_FIRMWARE_MANAGEMENT_PROTOCOL instances, one per entry of
//   `Instances`, each on its own handle. GetImageInfo answers the usual two-call way (the
//   descriptors of that instance, version 3, with a pool-allocated package version name).
//   SetImage records each call and returns the instance's SetImageStatus; after the boot
//   manager has taken the instance over, its own SetImage is no longer reached.
// - SmmValidationModel: EFI_SMM_COMMUNICATION_PROTOCOL with the BIOS Guard SMM handler behind
//   BIOS_GUARD_SMM_HANDLER_GUID. Function 1 takes a chunk from the buffer (offset 72) and places
//   it in the image being assembled; function 0 validates the assembled image: it must have
//   exactly the announced size and the bytes found at the announced address, and then gets the
//   model's verdict (EFI_SUCCESS unless SetVerdict says otherwise). Every call is recorded.
// - CapsuleHooksModel: the cleanup hook (EFE61723-...) whose Notify is recorded, and the
//   process hook (A340C064-...) whose fifth member is recorded and runs the model's action
//   (returning ProcessStatus when there is none).
// - CapsuleHobsModel: capsules in host memory, announced by one capsule HOB each.
//
//   auto fmp = std::make_shared<FirmwareManagementModel>();   // one BIOS Guard instance
//   auto smm = std::make_shared<SmmValidationModel>();
//   auto capsules = std::make_shared<CapsuleHobsModel>();
//   capsules->Add(MakeCapsule(guid, CAPSULE_FLAGS_POPULATE_SYSTEM_TABLE, payload));
//   machine.AddComponent(fmp); machine.AddComponent(smm); machine.AddComponent(capsules);
//
// White-box tests without a machine call Install(platform) themselves; it enters a ModelScope.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "sim/machine/machine.h"
#include "uefi/protocols/capsule_hooks.h"
#include "uefi/protocols/firmware_management.h"
#include "uefi/system_table.h"

namespace sim::capsule {

// ---- Firmware management -------------------------------------------------------------------------
struct FmpInstanceOptions {
  std::vector<EFI_GUID> ImageTypes = {BIOS_GUARD_FMP_IMAGE_TYPE_GUID};  // one descriptor each
  // The second GetImageInfo call (the one with a buffer) fails with this status, when set.
  std::optional<EFI_STATUS> InfoFailure;
  // The ImageInfoSize the second call reports, when set (a producer that lies about its size).
  std::optional<size_t> ReportedSize;
  EFI_STATUS SetImageStatus = EFI_SUCCESS;
};

struct SetImageCall {
  size_t Instance = 0;
  uint8_t ImageIndex = 0;
  std::vector<uint8_t> Image;
  bool HadVendorCode = false;
  bool HadProgress = false;
};

class FirmwareManagementModel : public machine::ComponentModel {
 public:
  explicit FirmwareManagementModel(std::vector<FmpInstanceOptions> instances = {FmpInstanceOptions{}});
  ~FirmwareManagementModel() override;
  FirmwareManagementModel(const FirmwareManagementModel&) = delete;
  FirmwareManagementModel& operator=(const FirmwareManagementModel&) = delete;

  std::string Name() const override { return "firmware management"; }
  void Install(Platform& platform) override;
  void Uninstall(Platform& platform) override;

  // The protocol interface of instance i, as the handle database holds it.
  EFI_FIRMWARE_MANAGEMENT_PROTOCOL* Protocol(size_t i);
  EFI_HANDLE Handle(size_t i) const;
  // Whether instance i's SetImage slot still holds the model's own function.
  bool SetImageIsOwn(size_t i) const;
  const std::vector<SetImageCall>& SetImageCalls() const { return setImageCalls_; }
  // GetImageInfo calls over all instances.
  size_t GetImageInfoCalls() const { return getImageInfoCalls_; }

  struct Instance;

 private:
  EFI_STATUS GetImageInfo(Instance& instance, UINTN* size, EFI_FIRMWARE_IMAGE_DESCRIPTOR* info, UINT32* version,
                          UINT8* count, UINTN* descriptorSize, UINT32* packageVersion, CHAR16** packageName);
  EFI_STATUS SetImage(Instance& instance, UINT8 index, const VOID* image, UINTN size, const VOID* vendorCode,
                      EFI_FIRMWARE_MANAGEMENT_UPDATE_IMAGE_PROGRESS progress);
  static EFI_STATUS EFIAPI GetImageInfoThunk(EFI_FIRMWARE_MANAGEMENT_PROTOCOL*, UINTN*, EFI_FIRMWARE_IMAGE_DESCRIPTOR*,
                                             UINT32*, UINT8*, UINTN*, UINT32*, CHAR16**);
  static EFI_STATUS EFIAPI SetImageThunk(EFI_FIRMWARE_MANAGEMENT_PROTOCOL*, UINT8, const VOID*, UINTN, const VOID*,
                                         EFI_FIRMWARE_MANAGEMENT_UPDATE_IMAGE_PROGRESS, CHAR16**);

  std::vector<std::unique_ptr<Instance>> instances_;
  Platform* platform_ = nullptr;
  std::vector<SetImageCall> setImageCalls_;
  size_t getImageInfoCalls_ = 0;
};

// Finds the instance whose first descriptor has `imageType` (as a capsule processor would) and
// calls its SetImage with image index 1 and the given progress callback. The abort reason, if
// any, is returned through `abortReason` and its pool freed.
EFI_STATUS SetImageByType(Platform& platform, const EFI_GUID& imageType, const std::vector<uint8_t>& image,
                          EFI_FIRMWARE_MANAGEMENT_UPDATE_IMAGE_PROGRESS progress = nullptr,
                          std::optional<std::u16string>* abortReason = nullptr, UINT8 imageIndex = 1);

// ---- SMM validation ------------------------------------------------------------------------------
struct SmmCall {
  EFI_GUID HeaderGuid{};
  uint64_t MessageLength = 0;
  uint64_t Function = 0;
  uint64_t StatusBefore = 0;  // the status field as the caller left it
  uint64_t Address = 0;
  uint64_t Offset = 0;
  uint64_t Length = 0;
  uint64_t CommSize = 0;       // *CommSize as passed (0 when NULL)
  bool AddressIsChunk = false;  // function 1: Address points at offset 72 of the buffer
  EFI_STATUS Answer = EFI_SUCCESS;  // what the handler stored (or Communicate returned)
};

struct SmmOptions {
  bool Installed = true;
  // Communicate itself fails with this status, when set (nothing reaches the handler).
  std::optional<EFI_STATUS> CommunicateFailure;
  // The handler refuses the chunk of this index (0-based, counted per image) with this status.
  std::optional<std::pair<size_t, EFI_STATUS>> RefuseChunk;
};

class SmmValidationModel : public machine::ComponentModel {
 public:
  explicit SmmValidationModel(SmmOptions options = {});
  ~SmmValidationModel() override;
  SmmValidationModel(const SmmValidationModel&) = delete;
  SmmValidationModel& operator=(const SmmValidationModel&) = delete;

  std::string Name() const override { return "SMM communication"; }
  void Install(Platform& platform) override;
  void Uninstall(Platform& platform) override;

  // The verdict on every image assembled correctly from here on.
  void SetVerdict(EFI_STATUS verdict) { verdict_ = verdict; }
  SmmOptions& Options() { return options_; }
  const std::vector<SmmCall>& Calls() const { return calls_; }
  // The images validated (function 0), as assembled from the chunks, and the answers given.
  const std::vector<std::vector<uint8_t>>& ValidatedImages() const { return validated_; }
  const std::vector<EFI_STATUS>& Verdicts() const { return verdicts_; }
  void ClearCalls() {
    calls_.clear();
    validated_.clear();
    verdicts_.clear();
  }

  struct Interface;

 private:
  EFI_STATUS Communicate(VOID* buffer, UINTN* size);
  EFI_STATUS Handle(uint8_t* buffer, uint64_t commSize, SmmCall& call);
  static EFI_STATUS EFIAPI CommunicateThunk(const EFI_SMM_COMMUNICATION_PROTOCOL*, VOID*, UINTN*);

  SmmOptions options_;
  std::unique_ptr<Interface> interface_;
  EFI_HANDLE handle_ = nullptr;
  Platform* platform_ = nullptr;
  EFI_STATUS verdict_ = EFI_SUCCESS;
  std::vector<uint8_t> assembling_;
  size_t chunksThisImage_ = 0;
  std::vector<SmmCall> calls_;
  std::vector<std::vector<uint8_t>> validated_;
  std::vector<EFI_STATUS> verdicts_;
};

// ---- Capsule hooks -------------------------------------------------------------------------------
class CapsuleHooksModel : public machine::ComponentModel {
 public:
  struct Options {
    bool CleanupHook = true;
    bool ProcessHook = true;
    EFI_STATUS ProcessStatus = EFI_SUCCESS;
  };
  explicit CapsuleHooksModel(Options options);
  CapsuleHooksModel() : CapsuleHooksModel(Options{}) {}
  ~CapsuleHooksModel() override;
  CapsuleHooksModel(const CapsuleHooksModel&) = delete;
  CapsuleHooksModel& operator=(const CapsuleHooksModel&) = delete;

  std::string Name() const override { return "capsule hooks"; }
  void Install(Platform& platform) override;
  void Uninstall(Platform& platform) override;

  // What the process hook does when called (under a ModelScope); its result is the call's.
  void SetProcessAction(std::function<EFI_STATUS(Platform&)> action) { action_ = std::move(action); }
  // The values Notify was called with, over all boots.
  const std::vector<uint64_t>& CleanupCalls() const { return cleanupCalls_; }
  size_t ProcessCalls() const { return processCalls_; }

  struct Interfaces;

 private:
  static EFI_STATUS EFIAPI NotifyThunk(CAPSULE_CLEANUP_HOOK_PROTOCOL*, UINTN);
  static EFI_STATUS EFIAPI RunThunk(VOID);

  Options options_;
  std::unique_ptr<Interfaces> interfaces_;
  EFI_HANDLE handle_ = nullptr;
  Platform* platform_ = nullptr;
  std::function<EFI_STATUS(Platform&)> action_;
  std::vector<uint64_t> cleanupCalls_;
  size_t processCalls_ = 0;
};

// ---- Capsule HOBs --------------------------------------------------------------------------------
struct CapsuleBytes {
  std::vector<uint8_t> Bytes;  // the capsule: EFI_CAPSULE_HEADER, then its body
  // The Length of its HOB, when it should differ from the capsule's size.
  std::optional<uint64_t> HobLength;
};

// A capsule with a 28-byte header (HeaderSize 28, CapsuleImageSize 28 + body size).
CapsuleBytes MakeCapsule(const EFI_GUID& guid, uint32_t flags, const std::vector<uint8_t>& body = {});

class CapsuleHobsModel : public machine::ComponentModel {
 public:
  std::string Name() const override { return "capsule HOBs"; }
  // Capsules keep their address from one boot to the next.
  void Add(CapsuleBytes capsule);
  void Install(Platform& platform) override;

  // The address of capsule i (what its HOB's BaseAddress holds).
  const EFI_CAPSULE_HEADER* Header(size_t i) const;
  size_t Count() const { return capsules_.size(); }

 private:
  struct Stored {
    std::vector<uint64_t> Storage;  // 8-byte aligned
    uint64_t HobLength = 0;
  };
  std::vector<std::unique_ptr<Stored>> capsules_;
};

// The capsule table installed under `guid`, read from the system table: its pointers in order.
// nullopt when there is none.
std::optional<std::vector<const EFI_CAPSULE_HEADER*>> CapsuleTable(Platform& platform, const EFI_GUID& guid);

}  // namespace sim::capsule
