#include "sim/core/device_path_text.h"

#include <cstdlib>
#include <cstring>

#include "common/image_context.h"
#include "imgsec/devpath_text.h"
#include "sim/core/trace.h"

namespace sim {
namespace {

// The formatter takes its pool from the driver-wide boot services. The model lends it a pool of
// its own for the call, so that formatting neither needs a running platform nor shows up among
// the platform's service calls, and puts back whatever a test or an image had set.
EFI_STATUS EFIAPI HostedAllocatePool(EFI_MEMORY_TYPE, UINTN size, VOID** buffer) {
  *buffer = std::malloc(size ? size : 1);
  return *buffer ? EFI_SUCCESS : EFI_OUT_OF_RESOURCES;
}
EFI_STATUS EFIAPI HostedFreePool(VOID* buffer) {
  std::free(buffer);
  return EFI_SUCCESS;
}

EFI_BOOT_SERVICES* HostedBootServices() {
  static EFI_BOOT_SERVICES bs = [] {
    EFI_BOOT_SERVICES b;
    std::memset(&b, 0, sizeof b);
    b.AllocatePool = HostedAllocatePool;
    b.FreePool = HostedFreePool;
    return b;
  }();
  return &bs;
}

// Bytes up to and including the end-of-path node; 0 when malformed within `limit`.
size_t WholePathSize(const uint8_t* p, size_t limit) {
  for (size_t off = 0; off + sizeof(EFI_DEVICE_PATH_PROTOCOL) <= limit;) {
    const size_t len = p[off + 2] | (p[off + 3] << 8);
    if (len < sizeof(EFI_DEVICE_PATH_PROTOCOL) || len > limit - off) return 0;
    if (p[off] == END_DEVICE_PATH_TYPE && p[off + 1] == END_ENTIRE_DEVICE_PATH_SUBTYPE) return off + len;
    off += len;
  }
  return 0;
}

std::string Format(const uint8_t* p, size_t limit) {
  const size_t size = WholePathSize(p, limit);
  if (size == 0) return "(malformed)";
  // The formatter walks the path in place: give it an aligned copy that ends where the path ends.
  std::vector<uint8_t> copy(p, p + size);
  const ImageContext saved = gImage;
  gImage.BootServices = HostedBootServices();
  CHAR16* text = DevicePathToText(reinterpret_cast<const EFI_DEVICE_PATH_PROTOCOL*>(copy.data()), TRUE);
  gImage = saved;
  if (text == nullptr) return "(no memory)";
  std::u16string out;
  for (const CHAR16* c = text; *c; ++c) out.push_back(*c);
  std::free(text);
  return Utf8(out);
}

}  // namespace

std::string DevicePathText(const EFI_DEVICE_PATH_PROTOCOL* path, size_t limit) {
  if (path == nullptr) return "(none)";
  return Format(reinterpret_cast<const uint8_t*>(path), limit);
}

std::string DevicePathText(const std::vector<uint8_t>& path) { return Format(path.data(), path.size()); }

}  // namespace sim
