// The platform's image measurement service (protocol 8C4C9A41-BF56-4627-9E0A-C8386D66115C), the
// outside component that turns the image security driver's requests into TCG events:
//
// - MeasurePeImage: the SHA-256 Authenticode digest of the image (OpenSSL; the whole buffer for
//   a file that is not a PE32/PE32+ image), an EFI_IMAGE_LOAD_EVENT as event data (image
//   address, size, link-time address, the device path), EV_EFI_BOOT_SERVICES_APPLICATION into
//   PCR 4 for applications, EV_EFI_BOOT_SERVICES_DRIVER / EV_EFI_RUNTIME_SERVICES_DRIVER into
//   PCR 2 for drivers.
// - MeasureGptOfDisk: locates the disk's block I/O on the path (the path must name the disk
//   exactly), reads and checks the primary GPT header and entry array (signature, CRC32s, sizes,
//   LBAs inside the disk), and logs EV_EFI_GPT_EVENT into PCR 5 with the UEFI_GPT_DATA (the
//   header, the number of used entries, the used entries) and its SHA-256 digest. Each disk is
//   measured once per boot; later requests for it succeed without an event.
//
// Every request is recorded with its arguments and result; Events() is the event log.
// Optionally the service also installs EFI_TCG_PROTOCOL, the TPM driver's protocol whose
// presence the image security driver tests (its members answer EFI_UNSUPPORTED: nothing here
// talks to a TPM through it).
//
//   auto service = std::make_shared<sim::measurement::MeasurementService>();
//   machine.AddComponent(service);   // or service->Install(platform) in a unit test
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "sim/machine/machine.h"
#include "uefi/protocols/image_measurement.h"

namespace sim::measurement {

inline constexpr uint32_t EV_EFI_BOOT_SERVICES_APPLICATION = 0x80000003;
inline constexpr uint32_t EV_EFI_BOOT_SERVICES_DRIVER = 0x80000004;
inline constexpr uint32_t EV_EFI_RUNTIME_SERVICES_DRIVER = 0x80000005;
inline constexpr uint32_t EV_EFI_GPT_EVENT = 0x80000006;

enum class RequestKind { PeImage, GptOfDisk };

struct MeasurementRequest {
  RequestKind Kind = RequestKind::PeImage;
  EFI_STATUS Status = EFI_SUCCESS;
  // MeasurePeImage arguments.
  uint8_t Mode = 0;
  const void* ImageBuffer = nullptr;
  uint64_t ImageSize = 0;
  uint64_t ImageAddress = 0;
  uint16_t ImageType = 0;
  uint64_t Reserved = 0;
  bool HasDevicePath = false;
  std::vector<uint8_t> DevicePath;  // the path handed in (either call), end node included
};

struct MeasurementEvent {
  uint32_t Pcr = 0;
  uint32_t EventType = 0;
  std::vector<uint8_t> Digest;     // SHA-256
  std::vector<uint8_t> EventData;
};

class MeasurementService : public machine::ComponentModel {
 public:
  struct Options {
    bool InstallTcgProtocol = false;
    // The service's protocol appears when the End-of-DXE event group is signalled, as a service
    // dispatched late would; images loaded before then are not measured. (Images the header
    // reader cannot read, such as the host flavour's driver images, are refused by the
    // measurement once the service is there.)
    bool AvailableFromEndOfDxe = false;
  };
  MeasurementService() = default;
  explicit MeasurementService(Options options) : options_(options) {}
  ~MeasurementService() override;

  std::string Name() const override { return "image measurement service"; }
  void Install(Platform& platform) override;
  void Uninstall(Platform& platform) override;

  // Requests and events of the current (or, after Uninstall, the last) boot.
  const std::vector<MeasurementRequest>& Requests() const { return requests_; }
  const std::vector<MeasurementEvent>& Events() const { return events_; }
  // Requests of every boot since construction.
  size_t RequestsOverAllBoots() const { return allRequests_; }

  IMAGE_MEASUREMENT_SERVICE_PROTOCOL* Protocol() { return &protocol_; }
  // The next `count` MeasureGptOfDisk requests fail with `status` (recorded, nothing measured).
  void FailGptRequests(unsigned count, EFI_STATUS status) { failGpt_ = count, failGptStatus_ = status; }

  EFI_STATUS MeasurePeImage(uint8_t mode, const void* buffer, uint64_t size, uint64_t address, uint16_t type,
                            uint64_t reserved, const EFI_DEVICE_PATH_PROTOCOL* path);
  EFI_STATUS MeasureGptOfDisk(const EFI_DEVICE_PATH_PROTOCOL* path);

 private:
  EFI_STATUS MeasureGpt(EFI_HANDLE disk);
  void InstallProtocol();
  static void EFIAPI OnEndOfDxe(EFI_EVENT event, void* context);

  Options options_;
  IMAGE_MEASUREMENT_SERVICE_PROTOCOL protocol_{};
  Platform* platform_ = nullptr;
  EFI_HANDLE handle_ = nullptr;
  EFI_EVENT endOfDxe_ = nullptr;
  std::vector<EFI_HANDLE> measuredDisks_;
  std::vector<MeasurementRequest> requests_;
  std::vector<MeasurementEvent> events_;
  size_t allRequests_ = 0;
  unsigned failGpt_ = 0;
  EFI_STATUS failGptStatus_ = EFI_SUCCESS;
};

// The SHA-256 Authenticode digest of a PE32/PE32+ image (the checksum, the certificate table
// entry and the certificate table left out; sections in file order); empty when the headers do
// not hold together inside the buffer.
std::vector<uint8_t> AuthenticodeSha256(const uint8_t* image, size_t size);

}  // namespace sim::measurement
