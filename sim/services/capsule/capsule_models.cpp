/*
 * Simulates the firmware parties of a capsule update and records what they are asked to do. Three
 * models publish protocols in Install and withdraw them in Uninstall: firmware management, SMM
 * validation and the capsule hooks. Their static thunks get from the interface pointer to the
 * owning model by a cast, except the process hook, which has no argument and uses a global.
 * CapsuleHobsModel instead announces stored capsules as HOBs. SetImageByType and CapsuleTable act
 * from the other side, as a caller of firmware management and a reader of the configuration table.
 */
#include "sim/services/capsule/capsule_models.h"

#include <cstring>

#include "sim/core/platform.h"

namespace sim::capsule {

// ---- Firmware management -------------------------------------------------------------------------
struct FirmwareManagementModel::Instance {
  EFI_FIRMWARE_MANAGEMENT_PROTOCOL Protocol{};  // first: This leads back to the instance
  FirmwareManagementModel* Model = nullptr;
  // Position in the constructor's list; SetImage copies it into each recorded call to tell the
  // instances apart.
  size_t Index = 0;
  FmpInstanceOptions Options;
  // Null whenever the protocol is not published, which is how Uninstall knows what to skip.
  EFI_HANDLE Handle = nullptr;
};

namespace {

constexpr char16_t kPackageVersionName[] = u"Model package 1.0";

// These four functions fill the slots that the model does not implement. A caller gets
// EFI_UNSUPPORTED there instead of jumping through a null pointer.
EFI_STATUS EFIAPI Unsupported4(EFI_FIRMWARE_MANAGEMENT_PROTOCOL*, UINT8, VOID*, UINTN*) { return EFI_UNSUPPORTED; }
EFI_STATUS EFIAPI Unsupported5(EFI_FIRMWARE_MANAGEMENT_PROTOCOL*, UINT8, const VOID*, UINTN, UINT32*) {
  return EFI_UNSUPPORTED;
}
EFI_STATUS EFIAPI Unsupported6(EFI_FIRMWARE_MANAGEMENT_PROTOCOL*, UINT32*, CHAR16**, UINT32*, UINT64*, UINT64*) {
  return EFI_UNSUPPORTED;
}
EFI_STATUS EFIAPI Unsupported7(EFI_FIRMWARE_MANAGEMENT_PROTOCOL*, const VOID*, UINTN, const VOID*, UINT32,
                               const CHAR16*) {
  return EFI_UNSUPPORTED;
}

}  // namespace

FirmwareManagementModel::FirmwareManagementModel(std::vector<FmpInstanceOptions> instances) {
  for (size_t i = 0; i < instances.size(); ++i) {
    // Each instance has its own allocation, so the protocol address handed to the platform stays
    // put when the vector grows. The stored `this` likewise ties the instances to this model's
    // address.
    auto instance = std::make_unique<Instance>();
    instance->Model = this;
    instance->Index = i;
    instance->Options = std::move(instances[i]);
    instances_.push_back(std::move(instance));
  }
}

FirmwareManagementModel::~FirmwareManagementModel() = default;

void FirmwareManagementModel::Install(Platform& platform) {
  platform_ = &platform;
  ModelScope model(platform);
  for (auto& instance : instances_) {
    // Every boot starts from the producer's own table.
    instance->Protocol = EFI_FIRMWARE_MANAGEMENT_PROTOCOL{GetImageInfoThunk, Unsupported4, SetImageThunk,
                                                          Unsupported5,      Unsupported6, Unsupported7};
    // A null handle makes the install create a new one. Each instance needs its own, because a
    // handle can carry a given protocol only once.
    instance->Handle = nullptr;
    platform.BootServices()->InstallMultipleProtocolInterfaces(
        &instance->Handle, &EFI_FIRMWARE_MANAGEMENT_PROTOCOL_GUID, &instance->Protocol, nullptr);
  }
}

void FirmwareManagementModel::Uninstall(Platform& platform) {
  // Boot services are called only while this platform is the current one. The handles and the
  // platform pointer are reset in either case, so the next Install starts clean.
  if (Platform::Current() == &platform) {
    ModelScope model(platform);
    for (auto& instance : instances_)
      if (instance->Handle != nullptr)
        platform.BootServices()->UninstallMultipleProtocolInterfaces(
            instance->Handle, &EFI_FIRMWARE_MANAGEMENT_PROTOCOL_GUID, &instance->Protocol, nullptr);
  }
  for (auto& instance : instances_) instance->Handle = nullptr;
  platform_ = nullptr;
}

EFI_FIRMWARE_MANAGEMENT_PROTOCOL* FirmwareManagementModel::Protocol(size_t i) { return &instances_.at(i)->Protocol; }
EFI_HANDLE FirmwareManagementModel::Handle(size_t i) const { return instances_.at(i)->Handle; }
// Tells whether the SetImage slot still holds the model's function or has been replaced since
// Install, which rewrites the table.
bool FirmwareManagementModel::SetImageIsOwn(size_t i) const {
  return instances_.at(i)->Protocol.SetImage == &FirmwareManagementModel::SetImageThunk;
}

EFI_STATUS EFIAPI FirmwareManagementModel::GetImageInfoThunk(EFI_FIRMWARE_MANAGEMENT_PROTOCOL* This, UINTN* size,
                                                             EFI_FIRMWARE_IMAGE_DESCRIPTOR* info, UINT32* version,
                                                             UINT8* count, UINTN* descriptorSize,
                                                             UINT32* packageVersion, CHAR16** packageName) {
  if (This == nullptr) return EFI_INVALID_PARAMETER;
  // The cast works only because Protocol is the first member of Instance; moving it would break
  // both thunks.
  auto* instance = reinterpret_cast<Instance*>(This);
  return instance->Model->GetImageInfo(*instance, size, info, version, count, descriptorSize, packageVersion,
                                       packageName);
}

EFI_STATUS EFIAPI FirmwareManagementModel::SetImageThunk(EFI_FIRMWARE_MANAGEMENT_PROTOCOL* This, UINT8 index,
                                                         const VOID* image, UINTN size, const VOID* vendorCode,
                                                         EFI_FIRMWARE_MANAGEMENT_UPDATE_IMAGE_PROGRESS progress,
                                                         CHAR16** abortReason) {
  if (This == nullptr) return EFI_INVALID_PARAMETER;
  // Cleared before the model runs, so the caller never reads a stale pointer. The model itself
  // supplies no abort text.
  if (abortReason != nullptr) *abortReason = nullptr;
  auto* instance = reinterpret_cast<Instance*>(This);
  return instance->Model->SetImage(*instance, index, image, size, vendorCode, progress);
}

// Follows the usual two-call pattern: a size that is too small brings back the needed one, and a
// second call fills in the descriptors. On success the size becomes ReportedSize if that option is
// set, which lets a test report a size that differs from the bytes written.
EFI_STATUS FirmwareManagementModel::GetImageInfo(Instance& instance, UINTN* size, EFI_FIRMWARE_IMAGE_DESCRIPTOR* info,
                                                 UINT32* version, UINT8* count, UINTN* descriptorSize,
                                                 UINT32* packageVersion, CHAR16** packageName) {
  // Counted before any check, so refused calls and size queries are included.
  ++getImageInfoCalls_;
  if (size == nullptr) return EFI_INVALID_PARAMETER;
  // After Uninstall there is no platform to enter, yet the table can still be called; the scope is
  // therefore optional.
  std::optional<ModelScope> model;
  if (platform_ != nullptr) model.emplace(*platform_);
  const std::vector<EFI_GUID>& types = instance.Options.ImageTypes;
  const size_t needed = types.size() * sizeof(EFI_FIRMWARE_IMAGE_DESCRIPTOR);
  // This comes before the null checks, so a size query may pass null for the other pointers. An
  // instance without image types answers EFI_NOT_FOUND with size 0.
  if (*size < needed || needed == 0) {
    *size = needed;
    return needed == 0 ? EFI_NOT_FOUND : EFI_BUFFER_TOO_SMALL;
  }
  if (info == nullptr || version == nullptr || count == nullptr || descriptorSize == nullptr ||
      packageVersion == nullptr)
    return EFI_INVALID_PARAMETER;
  // The configured failure shows only once the buffer is large enough; a size query before it
  // still gets EFI_BUFFER_TOO_SMALL.
  if (instance.Options.InfoFailure) return *instance.Options.InfoFailure;
  for (size_t i = 0; i < types.size(); ++i) {
    EFI_FIRMWARE_IMAGE_DESCRIPTOR d{};
    // Image indexes start at 1, so the first type in the options gets index 1 and the second index
    // 2.
    d.ImageIndex = static_cast<UINT8>(i + 1);
    d.ImageTypeId = types[i];
    d.ImageId = i + 1;
    d.Version = 1;
    d.AttributesSupported = IMAGE_ATTRIBUTE_IMAGE_UPDATABLE;
    d.AttributesSetting = IMAGE_ATTRIBUTE_IMAGE_UPDATABLE;
    // Copied bytewise, so the caller's buffer needs no particular alignment.
    std::memcpy(reinterpret_cast<uint8_t*>(info) + i * sizeof d, &d, sizeof d);
  }
  *size = instance.Options.ReportedSize.value_or(needed);
  *version = EFI_FIRMWARE_IMAGE_DESCRIPTOR_VERSION;
  *count = static_cast<UINT8>(types.size());
  *descriptorSize = sizeof(EFI_FIRMWARE_IMAGE_DESCRIPTOR);
  *packageVersion = 1;
  // The name is optional. The caller receives a pool copy that it must free, or null when there is
  // no platform or the allocation fails; the call succeeds regardless.
  if (packageName != nullptr) {
    *packageName = nullptr;
    void* copy = nullptr;
    EFI_BOOT_SERVICES* bs = platform_ != nullptr ? platform_->BootServices() : nullptr;
    // The size includes the terminator: 17 characters and the NUL make 36 bytes.
    if (bs != nullptr && bs->AllocatePool(EfiBootServicesData, sizeof kPackageVersionName, &copy) == EFI_SUCCESS) {
      std::memcpy(copy, kPackageVersionName, sizeof kPackageVersionName);
      *packageName = static_cast<CHAR16*>(copy);
    }
  }
  return EFI_SUCCESS;
}

// Nothing is flashed: the call is logged and the instance's configured status returned. The
// progress function is noted but not called.
EFI_STATUS FirmwareManagementModel::SetImage(Instance& instance, UINT8 index, const VOID* image, UINTN size,
                                             const VOID* vendorCode,
                                             EFI_FIRMWARE_MANAGEMENT_UPDATE_IMAGE_PROGRESS progress) {
  SetImageCall call;
  call.Instance = instance.Index;
  call.ImageIndex = index;
  const auto* bytes = static_cast<const uint8_t*>(image);
  // The bytes are copied because the caller's buffer may be gone when a test looks at the record.
  // A null image is recorded as empty, whatever size came with it.
  if (bytes != nullptr) call.Image.assign(bytes, bytes + size);
  call.HadVendorCode = vendorCode != nullptr;
  call.HadProgress = progress != nullptr;
  setImageCalls_.push_back(std::move(call));
  return instance.Options.SetImageStatus;
}

// Finds the first firmware management instance whose first descriptor has the wanted type and
// calls its SetImage. The lookups run in a ModelScope and the SetImage call in a DriverScope. The
// return value is the locate error, EFI_NOT_FOUND when no instance matches, or the status from
// SetImage.
EFI_STATUS SetImageByType(Platform& platform, const EFI_GUID& imageType, const std::vector<uint8_t>& image,
                          EFI_FIRMWARE_MANAGEMENT_UPDATE_IMAGE_PROGRESS progress,
                          std::optional<std::u16string>* abortReason, UINT8 imageIndex) {
  if (abortReason != nullptr) abortReason->reset();
  EFI_BOOT_SERVICES* bs = platform.BootServices();
  UINTN count = 0;
  EFI_HANDLE* handles = nullptr;
  EFI_STATUS status;
  {
    ModelScope model(platform);
    status = bs->LocateHandleBuffer(ByProtocol, &EFI_FIRMWARE_MANAGEMENT_PROTOCOL_GUID, nullptr, &count, &handles);
  }
  // A failed locate leaves no handle buffer to free.
  if (status != EFI_SUCCESS) return status;
  EFI_FIRMWARE_MANAGEMENT_PROTOCOL* target = nullptr;
  for (UINTN i = 0; i < count && target == nullptr; ++i) {
    EFI_FIRMWARE_MANAGEMENT_PROTOCOL* fmp = nullptr;
    ModelScope model(platform);
    if (bs->HandleProtocol(handles[i], &EFI_FIRMWARE_MANAGEMENT_PROTOCOL_GUID, reinterpret_cast<void**>(&fmp)) !=
        EFI_SUCCESS)
      continue;
    UINTN size = 0;
    UINT32 version = 0, packageVersion = 0;
    UINT8 descriptors = 0;
    UINTN descriptorSize = 0;
    // With size 0, a usable instance must answer EFI_BUFFER_TOO_SMALL; any other answer drops it
    // from the search. An instance that passes is asked twice, so its model's call counter rises
    // by 2.
    if (fmp->GetImageInfo(fmp, &size, nullptr, &version, &descriptors, &descriptorSize, &packageVersion, nullptr) !=
        EFI_BUFFER_TOO_SMALL)
      continue;
    // Whole 64-bit words give the descriptors 8-byte alignment. A size of 100 becomes (100 + 7) /
    // 8 = 13 words, or 104 bytes.
    std::vector<uint64_t> buffer((size + 7) / 8);
    auto* info = reinterpret_cast<EFI_FIRMWARE_IMAGE_DESCRIPTOR*>(buffer.data());
    // Only the first descriptor is compared, so a type listed second in an instance is not found.
    // Passing null for the package name avoids a pool string that would need freeing.
    if (fmp->GetImageInfo(fmp, &size, info, &version, &descriptors, &descriptorSize, &packageVersion, nullptr) ==
            EFI_SUCCESS &&
        descriptors > 0 && info->ImageTypeId == imageType)
      target = fmp;
  }
  {
    ModelScope model(platform);
    // The buffer is released before the not-found return, so both outcomes free it. The protocol
    // pointer in target does not depend on it.
    bs->FreePool(handles);
  }
  if (target == nullptr) return EFI_NOT_FOUND;

  std::vector<uint8_t> copy = image;
  if (copy.empty()) copy.push_back(0);  // a valid pointer for an empty image
  // Starts as null, so a SetImage that leaves the argument alone is read as giving no reason.
  CHAR16* reason = nullptr;
  {
    // The slot may hold the boot manager's function by now.
    DriverScope driver(platform);
    status = target->SetImage(target, imageIndex, copy.data(), image.size(), nullptr, progress, &reason);
  }
  // The text is pool memory owned by the caller now. It is copied out if wanted and freed even
  // when abortReason is null.
  if (reason != nullptr) {
    if (abortReason != nullptr) *abortReason = std::u16string(reinterpret_cast<const char16_t*>(reason));
    ModelScope model(platform);
    bs->FreePool(reason);
  }
  return status;
}

// ---- SMM validation ------------------------------------------------------------------------------
struct SmmValidationModel::Interface {
  EFI_SMM_COMMUNICATION_PROTOCOL Protocol{};  // first: This leads back to the model
  SmmValidationModel* Model = nullptr;
};

SmmValidationModel::SmmValidationModel(SmmOptions options)
    : options_(options), interface_(std::make_unique<Interface>()) {
  // Wired once here and not rebuilt by Install, so a change made to the table during one boot is
  // still there in the next.
  interface_->Protocol.Communicate = CommunicateThunk;
  interface_->Model = this;
}

SmmValidationModel::~SmmValidationModel() = default;

void SmmValidationModel::Install(Platform& platform) {
  platform_ = &platform;
  // A half-sent image from an earlier boot must not mix with the next one. The recorded calls and
  // verdicts are kept across boots.
  assembling_.clear();
  chunksThisImage_ = 0;
  if (!options_.Installed) return;
  ModelScope model(platform);
  handle_ = nullptr;
  platform.BootServices()->InstallMultipleProtocolInterfaces(&handle_, &EFI_SMM_COMMUNICATION_PROTOCOL_GUID,
                                                             &interface_->Protocol, nullptr);
}

void SmmValidationModel::Uninstall(Platform& platform) {
  if (handle_ != nullptr && Platform::Current() == &platform) {
    ModelScope model(platform);
    platform.BootServices()->UninstallMultipleProtocolInterfaces(handle_, &EFI_SMM_COMMUNICATION_PROTOCOL_GUID,
                                                                 &interface_->Protocol, nullptr);
  }
  handle_ = nullptr;
  platform_ = nullptr;
}

EFI_STATUS EFIAPI SmmValidationModel::CommunicateThunk(const EFI_SMM_COMMUNICATION_PROTOCOL* This, VOID* buffer,
                                                       UINTN* size) {
  if (This == nullptr) return EFI_INVALID_PARAMETER;
  // Valid only while Protocol stays the first member of Interface.
  const auto* interface = reinterpret_cast<const Interface*>(This);
  return interface->Model->Communicate(buffer, size);
}

// Unpacks the communicate header, then passes messages for the BIOS Guard handler to Handle. There
// are two levels of result: the return value covers delivery, while the handler's own answer is
// written into the message's Status field. A caller that checks only the return value misses a
// refused chunk or a bad verdict.
EFI_STATUS SmmValidationModel::Communicate(VOID* buffer, UINTN* size) {
  SmmCall call;
  call.CommSize = size != nullptr ? *size : 0;
  if (buffer == nullptr) return EFI_INVALID_PARAMETER;
  auto* bytes = static_cast<uint8_t*>(buffer);
  // This refusal and the null buffer above leave no entry in calls_; each later exit records the
  // call.
  if (call.CommSize != 0 && call.CommSize < EFI_SMM_COMMUNICATE_HEADER_SIZE) return EFI_BAD_BUFFER_SIZE;
  // The GUID fills the first 16 bytes and the 8-byte message length follows. Copying avoids any
  // demand on the buffer's alignment.
  std::memcpy(&call.HeaderGuid, bytes, sizeof(EFI_GUID));
  std::memcpy(&call.MessageLength, bytes + 16, 8);
  // Checked ahead of the length and GUID tests, so a configured failure hides whatever they would
  // have reported.
  if (options_.CommunicateFailure) {
    call.Answer = *options_.CommunicateFailure;
    calls_.push_back(call);
    return *options_.CommunicateFailure;
  }
  // The whole message must lie inside the buffer the caller announced.
  const uint64_t commSize = size != nullptr ? *size : EFI_SMM_COMMUNICATE_HEADER_SIZE + call.MessageLength;
  // The length is compared with the room left rather than added to the header size, because a huge
  // value could wrap the sum. With 100 bytes announced and a 24-byte header, a length of 76 passes
  // and 77 is refused. Without a size pointer the message's own length is taken as the bound.
  if (call.MessageLength > commSize - EFI_SMM_COMMUNICATE_HEADER_SIZE) {
    call.Answer = EFI_BAD_BUFFER_SIZE;
    calls_.push_back(call);
    return EFI_BAD_BUFFER_SIZE;
  }
  if (!(call.HeaderGuid == BIOS_GUARD_SMM_HANDLER_GUID)) {
    call.Answer = EFI_NOT_FOUND;
    calls_.push_back(call);
    return EFI_NOT_FOUND;
  }
  const EFI_STATUS answer = Handle(bytes, commSize, call);
  // Written after Handle has run, since Handle records the previous Status value as StatusBefore.
  std::memcpy(bytes + offsetof(BIOS_GUARD_SMM_MESSAGE, Status), &answer, sizeof answer);
  call.Answer = answer;
  calls_.push_back(call);
  return EFI_SUCCESS;
}

// Serves two functions: chunk messages build up an image in assembling_, and a validate message
// compares it with the caller's memory, gives a verdict and starts over. The message fields are
// recorded before any check, so refused messages show them too.
EFI_STATUS SmmValidationModel::Handle(uint8_t* buffer, uint64_t commSize, SmmCall& call) {
  BIOS_GUARD_SMM_MESSAGE header;
  // Copies only the fields in front of Chunk; the chunk bytes stay in the caller's buffer until
  // they have been checked.
  std::memcpy(&header, buffer, offsetof(BIOS_GUARD_SMM_MESSAGE, Chunk));
  call.Function = header.Function;
  call.StatusBefore = header.Status;
  call.Address = header.Address;
  call.Offset = header.Offset;
  call.Length = header.Length;
  if (header.MessageLength < BIOS_GUARD_SMM_MESSAGE_LENGTH) return EFI_BAD_BUFFER_SIZE;

  // The largest image the handler assembles.
  constexpr uint64_t kMaxImage = 64ull << 20;
  if (header.Function == BIOS_GUARD_SMM_FUNCTION_CHUNK) {
    const uint8_t* chunk = buffer + offsetof(BIOS_GUARD_SMM_MESSAGE, Chunk);
    // Recorded for tests only. The data is taken from the message itself, wherever Address points.
    call.AddressIsChunk = header.Address == reinterpret_cast<uint64_t>(chunk);
    // The offset is tested before it is subtracted, so the last comparison cannot wrap. At 16
    // bytes below the 64 MiB limit, a length of 16 still fits and 17 does not.
    if (header.Length == 0 || header.Length > BIOS_GUARD_SMM_CHUNK_SIZE ||
        commSize < offsetof(BIOS_GUARD_SMM_MESSAGE, Chunk) + header.Length || header.Offset > kMaxImage ||
        header.Length > kMaxImage - header.Offset)
      return EFI_BAD_BUFFER_SIZE;
    // Counts from 0 and only after the bounds checks. A refused chunk uses up its number, so
    // sending it again gets the next one and passes: with RefuseChunk at 2, the third chunk fails
    // once per image.
    const size_t index = chunksThisImage_++;
    if (options_.RefuseChunk && options_.RefuseChunk->first == index) return options_.RefuseChunk->second;
    // Grows but never shrinks, so chunks may come in any order or overlap. A first chunk of 0x1000
    // bytes at offset 0x1000 makes the size 0x2000, with zeros in the gap.
    if (assembling_.size() < header.Offset + header.Length) assembling_.resize(header.Offset + header.Length);
    std::memcpy(assembling_.data() + header.Offset, chunk, header.Length);
    return EFI_SUCCESS;
  }
  if (header.Function == BIOS_GUARD_SMM_FUNCTION_VALIDATE) {
    // The assembled bytes are taken out whatever the verdict will be. A moved-from vector has no
    // guaranteed content, hence the explicit clear before the next image.
    std::vector<uint8_t> image = std::move(assembling_);
    assembling_.clear();
    chunksThisImage_ = 0;
    EFI_STATUS verdict = verdict_;
    // In a validate message Offset carries the total length. A mismatch overrides the configured
    // verdict and also keeps the comparison below from running past the assembled bytes.
    if (image.size() != header.Offset) {
      verdict = EFI_SECURITY_VIOLATION;
    } else if (!image.empty() &&
               (header.Address == 0 || std::memcmp(reinterpret_cast<const void*>(header.Address), image.data(),
                                                    image.size()) != 0)) {
      verdict = EFI_SECURITY_VIOLATION;
    }
    // Image and verdict are appended together, so equal indexes in the two lists belong to the
    // same validation.
    validated_.push_back(std::move(image));
    verdicts_.push_back(verdict);
    return verdict;
  }
  return EFI_UNSUPPORTED;
}

// ---- Capsule hooks -------------------------------------------------------------------------------
struct CapsuleHooksModel::Interfaces {
  CAPSULE_CLEANUP_HOOK_PROTOCOL Cleanup{};  // first: This leads back to the model
  CapsuleHooksModel* Model = nullptr;
  // Its function receives no interface pointer, so Model above cannot be reached from it; RunThunk
  // goes through g_processHook instead.
  CAPSULE_PROCESS_HOOK_PROTOCOL Process{};
};

namespace {
// The process hook's member takes no arguments: the one installed model answers it.
CapsuleHooksModel* g_processHook = nullptr;
}  // namespace

CapsuleHooksModel::CapsuleHooksModel(Options options)
    : options_(options), interfaces_(std::make_unique<Interfaces>()) {
  interfaces_->Cleanup.Notify = NotifyThunk;
  interfaces_->Model = this;
  interfaces_->Process.Run = RunThunk;
}

CapsuleHooksModel::~CapsuleHooksModel() {
  // Keeps RunThunk from using a destroyed model; it answers EFI_NOT_READY from here on.
  if (g_processHook == this) g_processHook = nullptr;
}

void CapsuleHooksModel::Install(Platform& platform) {
  platform_ = &platform;
  ModelScope model(platform);
  // Both hooks share this handle: the first install creates it and the second adds to it. If only
  // the process hook is enabled, that install creates the handle.
  handle_ = nullptr;
  if (options_.CleanupHook)
    platform.BootServices()->InstallMultipleProtocolInterfaces(&handle_, &CAPSULE_CLEANUP_HOOK_PROTOCOL_GUID,
                                                               &interfaces_->Cleanup, nullptr);
  if (options_.ProcessHook &&
      platform.BootServices()->InstallMultipleProtocolInterfaces(&handle_, &CAPSULE_PROCESS_HOOK_PROTOCOL_GUID,
                                                                 &interfaces_->Process, nullptr) == EFI_SUCCESS)
    g_processHook = this;
}

void CapsuleHooksModel::Uninstall(Platform& platform) {
  if (handle_ != nullptr && Platform::Current() == &platform) {
    ModelScope model(platform);
    // The hooks are removed in separate calls, so a failure to remove one does not put the other
    // back.
    if (options_.CleanupHook)
      platform.BootServices()->UninstallMultipleProtocolInterfaces(handle_, &CAPSULE_CLEANUP_HOOK_PROTOCOL_GUID,
                                                                   &interfaces_->Cleanup, nullptr);
    if (options_.ProcessHook)
      platform.BootServices()->UninstallMultipleProtocolInterfaces(handle_, &CAPSULE_PROCESS_HOOK_PROTOCOL_GUID,
                                                                   &interfaces_->Process, nullptr);
  }
  handle_ = nullptr;
  platform_ = nullptr;
  if (g_processHook == this) g_processHook = nullptr;
}

EFI_STATUS EFIAPI CapsuleHooksModel::NotifyThunk(CAPSULE_CLEANUP_HOOK_PROTOCOL* This, UINTN value) {
  if (This == nullptr) return EFI_INVALID_PARAMETER;
  auto* interfaces = reinterpret_cast<Interfaces*>(This);
  // Works without a platform check, so a call made after Uninstall is still recorded while the
  // model lives.
  interfaces->Model->cleanupCalls_.push_back(value);
  return EFI_SUCCESS;
}

EFI_STATUS EFIAPI CapsuleHooksModel::RunThunk(VOID) {
  CapsuleHooksModel* self = g_processHook;
  if (self == nullptr || self->platform_ == nullptr) return EFI_NOT_READY;
  // Counted before the action starts, so the count includes a call whose action does not return.
  ++self->processCalls_;
  // Without an action the configured status is the answer; with one, the action's result replaces
  // it.
  if (!self->action_) return self->options_.ProcessStatus;
  ModelScope model(*self->platform_);
  return self->action_(*self->platform_);
}

// ---- Capsule HOBs --------------------------------------------------------------------------------
CapsuleBytes MakeCapsule(const EFI_GUID& guid, uint32_t flags, const std::vector<uint8_t>& body) {
  // The image size covers header and body: a 28-byte header with 100 bytes of body gives 128.
  // HobLength is left unset, so Add will announce the real size unless a test fills it in.
  EFI_CAPSULE_HEADER header{};
  header.CapsuleGuid = guid;
  header.HeaderSize = sizeof header;
  header.Flags = flags;
  header.CapsuleImageSize = static_cast<uint32_t>(sizeof header + body.size());
  CapsuleBytes capsule;
  capsule.Bytes.resize(sizeof header);
  std::memcpy(capsule.Bytes.data(), &header, sizeof header);
  capsule.Bytes.insert(capsule.Bytes.end(), body.begin(), body.end());
  return capsule;
}

void CapsuleHobsModel::Add(CapsuleBytes capsule) {
  auto stored = std::make_unique<Stored>();
  // Rounds up to units of eight bytes and adds a spare one, so even an empty capsule has storage
  // with a real address. For 28 bytes that is 4 + 1 units.
  stored->Storage.assign((capsule.Bytes.size() + 7) / 8 + 1, 0);
  std::memcpy(stored->Storage.data(), capsule.Bytes.data(), capsule.Bytes.size());
  // The announced length can differ from the stored bytes, which lets a test describe a truncated
  // or oversized capsule.
  stored->HobLength = capsule.HobLength.value_or(capsule.Bytes.size());
  capsules_.push_back(std::move(stored));
}

void CapsuleHobsModel::Install(Platform& platform) {
  // The HOB receives the address of the model's own storage, so the model must stay alive as long
  // as the boot uses the capsules.
  for (const auto& c : capsules_)
    platform.Hobs().AddCapsule(reinterpret_cast<uint64_t>(c->Storage.data()), c->HobLength);
}

const EFI_CAPSULE_HEADER* CapsuleHobsModel::Header(size_t i) const {
  return reinterpret_cast<const EFI_CAPSULE_HEADER*>(capsules_.at(i)->Storage.data());
}

// Looks for the first configuration table entry with this GUID and returns its capsule pointers.
// No entry gives nullopt, while a table with count 0 gives an empty list. The pointers still refer
// to the capsules in place; only the pointer array is copied.
std::optional<std::vector<const EFI_CAPSULE_HEADER*>> CapsuleTable(Platform& platform, const EFI_GUID& guid) {
  const EFI_SYSTEM_TABLE* st = platform.SystemTable();
  for (UINTN i = 0; i < st->NumberOfTableEntries; ++i) {
    if (!(st->ConfigurationTable[i].VendorGuid == guid)) continue;
    const auto* table = static_cast<const uint8_t*>(st->ConfigurationTable[i].VendorTable);
    uint32_t n;
    std::memcpy(&n, table, sizeof n);
    std::vector<const EFI_CAPSULE_HEADER*> pointers(n);
    // The array starts at the member's offset rather than right after the count, to follow the
    // structure's layout. Copying also works if the table is not aligned for pointers.
    std::memcpy(pointers.data(), table + offsetof(EFI_CAPSULE_TABLE, CapsulePtr), n * sizeof(void*));
    return pointers;
  }
  return std::nullopt;
}

}  // namespace sim::capsule
