// libFuzzer target for the measured-boot PE reader: the input is an image, in a buffer of
// exactly its size, as the measurement check reads its headers and hands it to the measurement
// service with its path (a file on a GPT partition of a disk the platform has, with a TCG
// protocol present, so that the partition table is offered first).
#include "fuzz/fuzz_firmware.h"
#include "imgsec/measure/image_measure.h"
#include "uefi/protocols/block_io.h"
#include "uefi/protocols/misc.h"

extern "C" EFI_STATUS EFIAPI EfiMain(EFI_HANDLE imageHandle, EFI_SYSTEM_TABLE* systemTable);

namespace {
const uint8_t* gImage_ = nullptr;
size_t gImageSize = 0;

EFI_STATUS EFIAPI MeasurePeImage(UINT8, const VOID* buffer, UINTN size, EFI_PHYSICAL_ADDRESS, UINT16, UINT64,
                                 const EFI_DEVICE_PATH_PROTOCOL*) {
  if (buffer != gImage_ || size != gImageSize) std::abort();  // the image as the caller gave it
  return EFI_SUCCESS;
}
EFI_STATUS EFIAPI MeasureGptOfDisk(const EFI_DEVICE_PATH_PROTOCOL*) { return EFI_SUCCESS; }
IMAGE_MEASUREMENT_SERVICE_PROTOCOL gService{MeasurePeImage, nullptr, MeasureGptOfDisk};
int gTcg;
EFI_BLOCK_IO_MEDIA gMedia{};
EFI_BLOCK_IO_PROTOCOL gBlockIo{};

const UINT8 kDisk[] = {0x02, 0x01, 0x0C, 0x00, 0xD0, 0x41, 0x03, 0x0A, 0x00, 0x00, 0x00, 0x00,  // PciRoot(0)
                       0x01, 0x01, 0x06, 0x00, 0x00, 0x17,                                      // Pci(0x17,0x0)
                       0x03, 0x12, 0x0A, 0x00, 0x00, 0x00, 0xFF, 0xFF, 0x00, 0x00,              // Sata(0,0xFFFF,0)
                       0x7F, 0xFF, 0x04, 0x00};
}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  fuzz::Firmware& fw = fuzz::Firmware::Get();
  fw.Begin();
  fw.Install(reinterpret_cast<EFI_HANDLE>(uintptr_t(0x7C6)), &EFI_TCG_PROTOCOL_GUID, &gTcg);
  fw.Install(reinterpret_cast<EFI_HANDLE>(uintptr_t(0x7C6)), &IMAGE_MEASUREMENT_SERVICE_PROTOCOL_GUID, &gService);
  fw.Install(reinterpret_cast<EFI_HANDLE>(uintptr_t(0xD15C)), &EFI_DEVICE_PATH_PROTOCOL_GUID, const_cast<UINT8*>(kDisk));
  fw.Install(reinterpret_cast<EFI_HANDLE>(uintptr_t(0xD15C)), &EFI_BLOCK_IO_PROTOCOL_GUID, &gBlockIo);
  gBlockIo.Media = &gMedia;
  fw.Start();
  EfiMain(fuzz::Firmware::kImageHandle, fw.System());

  std::vector<uint8_t> path(kDisk, kDisk + sizeof kDisk - 4);
  // HD(1,GPT,...) then \EFI\a.efi
  const UINT8 hd[42] = {0x04, 0x01, 0x2A, 0x00, 1, 0, 0, 0, 0x00, 0x08, 0, 0, 0, 0, 0, 0, 0x00, 0x00, 0x10, 0, 0, 0,
                        0, 0, 0x11, 0x22, 0x33, 0x44, 0x55, 0x66, 0x77, 0x88, 0x99, 0xAA, 0xBB, 0xCC, 0xDD, 0xEE,
                        0xFF, 0x00, 0x02, 0x02};
  path.insert(path.end(), hd, hd + sizeof hd);
  path.insert(path.end(), {0x04, 0x04, 0x10, 0x00, 'a', 0, '.', 0, 'e', 0, 'f', 0, 'i', 0, 0, 0, 0x7F, 0xFF, 0x04, 0x00});
  const auto* file = static_cast<const EFI_DEVICE_PATH_PROTOCOL*>(fw.Copy(path));

  void* image = fw.Copy(std::vector<uint8_t>(data, data + size));
  gImage_ = static_cast<const uint8_t*>(image);
  gImageSize = size;
  MeasuredImageInfo info{};
  ReadMeasuredImageInfo(image, size, &info);
  ImageMeasurement(0, file, image, size, FALSE);
  fw.End();
  return 0;
}
