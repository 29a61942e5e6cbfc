/*
 * Models a PCI function whose option ROM images can be fetched by device path, with no real bus
 * access behind it. The constructor fills two protocol tables and builds the function's path,
 * AddImage collects images, and Install puts path, PCI I/O and Load File 2 on one handle. Calls
 * through those tables reach static functions that find the shared Impl by the Owner pointer
 * stored beside each table. ImagePath builds a path whose last node LoadFile later parses and
 * matches, so both depend on the byte layout that OffsetNode writes.
 */
#include "sim/devices/optionrom/option_rom_device.h"

#include <cstring>

#include "sim/loader/device_path_util.h"
#include "uefi/protocols/file_system.h"
#include "uefi/protocols/pci.h"

namespace sim::optionrom {

struct PciOptionRomDevice::Impl {
  struct Image {
    uint64_t Start, End;
    std::vector<uint8_t> Bytes;
  };
  struct PciIface {
    // Protocol has to stay the first member: the callbacks cast the protocol pointer they receive
    // straight to this struct to reach Owner.
    EFI_PCI_IO_PROTOCOL Protocol;
    Impl* Owner;
  };
  struct LoadFileIface {
    EFI_LOAD_FILE2_PROTOCOL Protocol;
    Impl* Owner;
  };
  PciOptionRomOptions options;
  std::vector<Image> images;
  PciIface pci{};
  LoadFileIface loadFile{};
  size_t attributeQueries = 0;

  // A member that answers EFI_UNSUPPORTED, for every signature of the table.
  template <class F> struct Refuse;
  // The specialization takes the parameter list out of the function pointer type, so one body
  // yields a stub with the exact signature and calling convention of the table member.
  template <class... A> struct Refuse<EFI_STATUS(EFIAPI*)(A...)> {
    static EFI_STATUS EFIAPI Call(A...) { return EFI_UNSUPPORTED; }
  };
  template <class F> static F Unsupported() { return &Refuse<F>::Call; }

  static EFI_STATUS EFIAPI Attributes(EFI_PCI_IO_PROTOCOL* This, EFI_PCI_IO_PROTOCOL_ATTRIBUTE_OPERATION op,
                                      UINT64, UINT64* result) {
    if (!This) return EFI_INVALID_PARAMETER;
    Impl* self = reinterpret_cast<PciIface*>(This)->Owner;
    if (op != EfiPciIoAttributeOperationGet && op != EfiPciIoAttributeOperationSupported) return EFI_UNSUPPORTED;
    if (!result) return EFI_INVALID_PARAMETER;
    // Counted before the AttributesFail check, so a Get that ends in EFI_DEVICE_ERROR still
    // counts, while a Supported query or a Get with a null result does not.
    if (op == EfiPciIoAttributeOperationGet) ++self->attributeQueries;
    if (self->options.AttributesFail) return EFI_DEVICE_ERROR;
    *result = self->options.EmbeddedRom ? EFI_PCI_IO_ATTRIBUTE_EMBEDDED_ROM : 0;
    return EFI_SUCCESS;
  }

  // Serves the image named by an Offset node followed by the end node.
  static EFI_STATUS EFIAPI LoadFile(EFI_LOAD_FILE2_PROTOCOL* This, EFI_DEVICE_PATH_PROTOCOL* path,
                                    BOOLEAN bootPolicy, UINTN* size, VOID* buffer) {
    if (!This || !path || !size) return EFI_INVALID_PARAMETER;
    if (bootPolicy) return EFI_UNSUPPORTED;
    Impl* self = reinterpret_cast<LoadFileIface*>(This)->Owner;
    // The total size is tested first, so the fixed offsets read below lie inside the path: 24
    // bytes of range node plus 4 of end node make 28. A path that still has the function's own
    // nodes in front is longer and gives EFI_NOT_FOUND.
    if (loader::DevicePathSize(path) != sizeof(MEDIA_RELATIVE_OFFSET_RANGE_DEVICE_PATH) + 4 ||
        path->Type != MEDIA_DEVICE_PATH || path->SubType != MEDIA_RELATIVE_OFFSET_RANGE_DP)
      return EFI_NOT_FOUND;
    uint64_t start, end;
    // Start and end follow the 4-byte header and 4 reserved bytes. They are copied because a path
    // node need not be aligned for 64-bit reads.
    std::memcpy(&start, reinterpret_cast<const uint8_t*>(path) + 8, 8);
    std::memcpy(&end, reinterpret_cast<const uint8_t*>(path) + 16, 8);
    for (const Image& image : self->images) {
      if (image.Start != start || image.End != end) continue;
      // A null buffer serves as the size query: the caller learns the size from
      // EFI_BUFFER_TOO_SMALL, allocates and calls again.
      if (!buffer || *size < image.Bytes.size()) {
        *size = image.Bytes.size();
        return EFI_BUFFER_TOO_SMALL;
      }
      std::memcpy(buffer, image.Bytes.data(), image.Bytes.size());
      *size = image.Bytes.size();
      return EFI_SUCCESS;
    }
    return EFI_NOT_FOUND;
  }
};

std::vector<uint8_t> OffsetNode(uint64_t start, uint64_t end) {
  std::vector<uint8_t> node(sizeof(MEDIA_RELATIVE_OFFSET_RANGE_DEVICE_PATH), 0);
  node[0] = MEDIA_DEVICE_PATH;
  node[1] = MEDIA_RELATIVE_OFFSET_RANGE_DP;
  // The node is 24 bytes long, so the low length byte holds it all and node[3] stays 0.
  node[2] = static_cast<uint8_t>(node.size());
  std::memcpy(node.data() + 8, &start, 8);
  std::memcpy(node.data() + 16, &end, 8);
  return node;
}

PciOptionRomDevice::PciOptionRomDevice(Platform& platform, PciOptionRomOptions options)
    : platform_(platform), impl_(std::make_unique<Impl>()) {
  impl_->options = options;
  EFI_PCI_IO_PROTOCOL& p = impl_->pci.Protocol;
  p.PollMem = Impl::Unsupported<EFI_PCI_IO_PROTOCOL_POLL_IO_MEM>();
  p.PollIo = Impl::Unsupported<EFI_PCI_IO_PROTOCOL_POLL_IO_MEM>();
  p.Mem.Read = p.Mem.Write = Impl::Unsupported<EFI_PCI_IO_PROTOCOL_IO_MEM>();
  p.Io.Read = p.Io.Write = Impl::Unsupported<EFI_PCI_IO_PROTOCOL_IO_MEM>();
  p.Pci.Read = p.Pci.Write = Impl::Unsupported<EFI_PCI_IO_PROTOCOL_CONFIG>();
  p.CopyMem = Impl::Unsupported<EFI_PCI_IO_PROTOCOL_COPY_MEM>();
  p.Map = Impl::Unsupported<EFI_PCI_IO_PROTOCOL_MAP>();
  p.Unmap = Impl::Unsupported<EFI_PCI_IO_PROTOCOL_UNMAP>();
  p.AllocateBuffer = Impl::Unsupported<EFI_PCI_IO_PROTOCOL_ALLOCATE_BUFFER>();
  p.FreeBuffer = Impl::Unsupported<EFI_PCI_IO_PROTOCOL_FREE_BUFFER>();
  p.Flush = Impl::Unsupported<EFI_PCI_IO_PROTOCOL_FLUSH>();
  p.GetLocation = Impl::Unsupported<EFI_PCI_IO_PROTOCOL_GET_LOCATION>();
  p.Attributes = Impl::Attributes;
  p.GetBarAttributes = Impl::Unsupported<EFI_PCI_IO_PROTOCOL_GET_BAR_ATTRIBUTES>();
  p.SetBarAttributes = Impl::Unsupported<EFI_PCI_IO_PROTOCOL_SET_BAR_ATTRIBUTES>();
  impl_->pci.Owner = impl_.get();
  impl_->loadFile.Protocol.LoadFile = Impl::LoadFile;
  impl_->loadFile.Owner = impl_.get();
  devicePath_ = loader::DevicePathBuilder().PciRoot(options.RootUid).Pci(options.Device, options.Function).End();
}

PciOptionRomDevice::~PciOptionRomDevice() = default;

void PciOptionRomDevice::AddImage(uint64_t start, uint64_t end, std::vector<uint8_t> bytes) {
  impl_->images.push_back({start, end, std::move(bytes)});
  // RomImage points into the vector owned by the first image, so those bytes must live as long as
  // the protocol is in use.
  impl_->pci.Protocol.RomImage = impl_->images.front().Bytes.data();
  impl_->pci.Protocol.RomSize = impl_->images.front().Bytes.size();
}

EFI_HANDLE PciOptionRomDevice::Install() {
  ModelScope scope(platform_);
  // The variadic list ends at a null pointer; a typed variable passes it at pointer width.
  const EFI_GUID* none = nullptr;
  platform_.BootServices()->InstallMultipleProtocolInterfaces(
      &handle_, &EFI_DEVICE_PATH_PROTOCOL_GUID, devicePath_.data(), &EFI_PCI_IO_PROTOCOL_GUID, &impl_->pci.Protocol,
      &EFI_LOAD_FILE2_PROTOCOL_GUID, &impl_->loadFile.Protocol, none);
  return handle_;
}

std::vector<uint8_t> PciOptionRomDevice::ImagePath(size_t index) const {
  // An index past the last image throws std::out_of_range.
  const Impl::Image& image = impl_->images.at(index);
  const std::vector<uint8_t> node = OffsetNode(image.Start, image.End);
  return loader::DevicePathBuilder()
      .Append(reinterpret_cast<const EFI_DEVICE_PATH_PROTOCOL*>(devicePath_.data()))
      .Node(node[0], node[1], node.data() + 4, node.size() - 4)
      .End();
}

const std::vector<uint8_t>& PciOptionRomDevice::ImageBytes(size_t index) const { return impl_->images.at(index).Bytes; }

size_t PciOptionRomDevice::AttributeQueries() const { return impl_->attributeQueries; }

}  // namespace sim::optionrom
