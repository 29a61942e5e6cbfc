/*
 * Models a BIOS Guard service whose work starts with a write to an I/O port. The protocol gives
 * callers the buffer's address and the port; the port write then calls Run, which records the
 * buffer's contents and writes the next prepared outcome over them. The port is mapped at
 * construction, while the protocol is installed and removed with each boot's platform.
 */
#include "sim/services/bios_guard/bios_guard_service.h"

#include <cstring>

namespace sim::bios_guard {

BiosGuardServiceModel::BiosGuardServiceModel(hw::HardwareModel& hardware, ServiceOptions options)
    : options_(options),
      buffer_(static_cast<size_t>(options.BufferSizeMiB) * BIOS_GUARD_MIB / sizeof(uint64_t)),
      self_(std::make_shared<BiosGuardServiceModel*>(this)) {
  record_.BufferAddress = reinterpret_cast<uint64_t>(buffer_.data());
  record_.BufferSizeMiB = options.BufferSizeMiB;
  record_.IoPort = options.IoPort;
  protocol_.BufferInfo = &record_;
  // The handler captures this shared cell instead of the object, so it can outlive the model; the
  // destructor nulls the cell and later port writes do nothing.
  std::shared_ptr<BiosGuardServiceModel*> self = self_;
  hardware.MapPorts(options.IoPort, 1,
                    {.Read = nullptr,
                     .Write = [self](uint16_t, uint8_t width, uint64_t value) {
                       if (*self != nullptr) (*self)->Run(width, value);
                     }});
}

BiosGuardServiceModel::~BiosGuardServiceModel() { *self_ = nullptr; }

void BiosGuardServiceModel::Install(Platform& platform) {
  if (!options_.Installed) return;
  ModelScope model(platform);
  // A handle from an earlier boot means nothing to this platform; null requests a new one.
  handle_ = nullptr;
  platform.BootServices()->InstallMultipleProtocolInterfaces(&handle_, &BIOS_GUARD_SERVICE_PROTOCOL_GUID,
                                                             &protocol_, nullptr);
}

void BiosGuardServiceModel::Uninstall(Platform& platform) {
  // If another platform is current, only the stored handle is dropped.
  if (handle_ != nullptr && Platform::Current() == &platform) {
    ModelScope model(platform);
    platform.BootServices()->UninstallMultipleProtocolInterfaces(handle_, &BIOS_GUARD_SERVICE_PROTOCOL_GUID,
                                                                 &protocol_, nullptr);
  }
  handle_ = nullptr;
}

void BiosGuardServiceModel::Run(uint8_t width, uint64_t value) {
  Execution run;
  run.PortValue = value;
  run.PortWidth = width;
  uint8_t* buffer = Buffer();
  const size_t area = BufferSize() > BIOS_GUARD_CERTIFICATE_AREA_FROM_END ? UpdateAreaSize() : 0;
  if (area >= BIOS_GUARD_PACKAGE_HEADER_SIZE) {
    uint32_t script, data;
    std::memcpy(&script, buffer + BIOS_GUARD_PACKAGE_SCRIPT_SIZE_OFFSET, 4);
    std::memcpy(&data, buffer + BIOS_GUARD_PACKAGE_DATA_SIZE_OFFSET, 4);
    // The sum is 64-bit because script 0xFFFFFFFF plus data 1 would wrap to 0 in 32 bits and pass
    // the clipping check below.
    uint64_t size = uint64_t{BIOS_GUARD_PACKAGE_HEADER_SIZE} + script + data;
    if (size > area) {
      size = area;
      run.PackageClipped = true;
    }
    run.Package.assign(buffer, buffer + size);
  }
  uint8_t* certificate = nullptr;
  if (area != 0) {
    certificate = buffer + area;
    run.Certificate.assign(certificate, certificate + BIOS_GUARD_CERTIFICATE_SIZE);
  }
  // Outcomes are used in order of starts. With two prepared, the third start gets a default
  // Outcome.
  run.Left = starts_ < outcomes_.size() ? outcomes_[starts_] : Outcome{};
  ++starts_;
  // The status words overwrite the start of both areas, so the copies above must be taken first.
  if (area >= sizeof(uint32_t)) std::memcpy(buffer, &run.Left.UpdateArea, sizeof(uint32_t));
  if (certificate != nullptr) std::memcpy(certificate, &run.Left.CertificateArea, sizeof(uint32_t));
  executions_.push_back(std::move(run));
}

void SetProcessorSupport(hw::HardwareModel& hardware, bool offered, bool enabled) {
  hardware.SetMsr(0xCE, offered ? uint64_t{1} << 35 : 0);
  hardware.SetMsr(0x110, enabled ? uint64_t{1} << 1 : 0);
}

BiosControlRegisters::BiosControlRegisters(hw::HardwareModel& hardware, uint8_t lpc, uint8_t spi)
    : bytes_(std::make_shared<std::array<uint8_t, 2>>(std::array<uint8_t, 2>{lpc, spi})) {
  // The read handlers share these bytes, so they stay valid after this object is gone and see
  // later changes to them.
  std::shared_ptr<std::array<uint8_t, 2>> bytes = bytes_;
  for (size_t i = 0; i < 2; ++i)
    hardware.MapMmio(i == 0 ? kLpcAddress : kSpiAddress, 1,
                     {.Read = [bytes, i](uint64_t, uint8_t) -> uint64_t { return (*bytes)[i]; }, .Write = nullptr});
}

}  // namespace sim::bios_guard
