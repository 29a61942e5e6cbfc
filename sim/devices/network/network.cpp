/*
 * Binds PCI network controllers and offers a configured boot image through EFI_LOAD_FILE_PROTOCOL
 * on a MAC child handle. Start resolves the configuration once and keeps a copy in the
 * controller's State, and the child takes another copy, so a later Configure has no effect until
 * the controller is stopped and started again. A controller holds at most one child, which Stop
 * must remove before it can release the controller.
 */
#include "sim/devices/network/network.h"

#include <cstring>

namespace sim::network {

// ---- MacDevice ---------------------------------------------------------------------------------

MacDevice::MacDevice(PathBytes path, NicConfig config) : path_(std::move(path)), config_(std::move(config)) {
  // LoadFile casts the protocol pointer back to Wrap, so proto has to stay the first member.
  wrap_.self = this;
  wrap_.proto.LoadFile = LoadFile;
}

// The network boot: with BootPolicy TRUE the remaining path is the end node (boot what the
// server offers). The size comes first with a NULL buffer or one that is too small.
EFI_STATUS EFIAPI MacDevice::LoadFile(EFI_LOAD_FILE_PROTOCOL* This, EFI_DEVICE_PATH_PROTOCOL* FilePath,
                                      BOOLEAN BootPolicy, UINTN* BufferSize, VOID* Buffer) {
  MacDevice* self = reinterpret_cast<Wrap*>(This)->self;
  // Counted before the argument checks, so rejected calls and size queries are included.
  ++self->calls_;
  if (!FilePath || !BufferSize) return EFI_INVALID_PARAMETER;
  if (!BootPolicy) return EFI_UNSUPPORTED;  // a boot server offers a boot file, not named files
  if (FilePath->Type != END_DEVICE_PATH_TYPE) return EFI_NOT_FOUND;
  // Link state is tested before the image, so an unplugged cable gives EFI_NO_MEDIA even when no
  // image is configured.
  if (!self->config_.LinkUp) return EFI_NO_MEDIA;
  const std::vector<uint8_t>& image = self->config_.BootImage;
  if (image.empty()) return EFI_NOT_FOUND;
  if (!Buffer || *BufferSize < image.size()) {
    *BufferSize = image.size();
    return EFI_BUFFER_TOO_SMALL;
  }
  // The buffer is known to be large enough here. With a 4096-byte image and an 8192-byte buffer,
  // 4096 bytes are copied and *BufferSize comes back as 4096.
  std::memcpy(Buffer, image.data(), image.size());
  *BufferSize = image.size();
  return EFI_SUCCESS;
}

// ---- NetworkDriver -----------------------------------------------------------------------------

NetworkDriver::NetworkDriver(Platform& platform) : ModelDriver(platform, "network controller", kVersion) {}

NetworkDriver::~NetworkDriver() { DisconnectAll(); }

MacDevice* NetworkDriver::MacOf(EFI_HANDLE controller) const {
  auto it = states_.find(controller);
  return it == states_.end() ? nullptr : it->second.Mac.get();
}

NicConfig NetworkDriver::ConfigFor(const PathBytes& path, EFI_PCI_IO_PROTOCOL* pci_io) const {
  auto it = configs_.find(path);
  NicConfig c = it == configs_.end() ? NicConfig{} : it->second;
  bool derived = true;
  // Mac[0] is not examined: an address whose last five bytes are zero is replaced whole, including
  // its first byte. The change is made to a copy, so configs_ keeps what was configured.
  for (int i = 1; i < 6; ++i) derived = derived && c.Mac[i] == 0;
  if (derived) {
    // A locally administered address made from the controller's location.
    UINTN seg = 0, bus = 0, dev = 0, fn = 0;
    // Segment 0, bus 0, device 0x19, function 0 gives 02:00:00:00:19:00, the same on each start
    // while the location stays the same.
    pci_io->GetLocation(pci_io, &seg, &bus, &dev, &fn);
    c.Mac[0] = 0x02;
    c.Mac[1] = 0x00;
    c.Mac[2] = static_cast<uint8_t>(seg);
    c.Mac[3] = static_cast<uint8_t>(bus);
    c.Mac[4] = static_cast<uint8_t>(dev);
    c.Mac[5] = static_cast<uint8_t>(fn);
  }
  return c;
}

EFI_STATUS NetworkDriver::Supported(EFI_HANDLE controller, EFI_DEVICE_PATH_PROTOCOL* remaining) {
  // The exact size is required because Start reads the node as a MAC_ADDR_DEVICE_PATH.
  if (!devices::IsEndOrNull(remaining) &&
      (remaining->Type != MESSAGING_DEVICE_PATH || remaining->SubType != MSG_MAC_ADDR_DP ||
       loader::NodeLength(remaining) != sizeof(MAC_ADDR_DEVICE_PATH)))
    return EFI_UNSUPPORTED;
  VOID* iface = nullptr;
  EFI_STATUS st = Open(controller, EFI_DEVICE_PATH_PROTOCOL_GUID, &iface, controller, EFI_OPEN_PROTOCOL_GET_PROTOCOL);
  if (EFI_ERROR(st)) return st;
  st = Open(controller, EFI_PCI_IO_PROTOCOL_GUID, &iface, controller, EFI_OPEN_PROTOCOL_BY_DRIVER);
  // A controller already held by this driver is accepted, so a further Start can add the child
  // after one that was given an end node.
  if (st == EFI_ALREADY_STARTED) return states_.count(controller) ? EFI_SUCCESS : st;
  if (EFI_ERROR(st)) return st;
  auto* pci = static_cast<EFI_PCI_IO_PROTOCOL*>(iface);
  UINT8 base_class = 0;
  st = pci->Pci.Read(pci, EfiPciIoWidthUint8, 0x0B, 1, &base_class);
  // Closed before the result is judged, so the controller is free again on both outcomes.
  Close(controller, EFI_PCI_IO_PROTOCOL_GUID, controller);
  return !EFI_ERROR(st) && base_class == PCI_CLASS_NETWORK ? EFI_SUCCESS : EFI_UNSUPPORTED;
}

EFI_STATUS NetworkDriver::Start(EFI_HANDLE controller, EFI_DEVICE_PATH_PROTOCOL* remaining) {
  auto it = states_.find(controller);
  const bool first = it == states_.end();
  if (first) {
    VOID* iface = nullptr;
    EFI_STATUS st = Open(controller, EFI_PCI_IO_PROTOCOL_GUID, &iface, controller, EFI_OPEN_PROTOCOL_BY_DRIVER);
    if (EFI_ERROR(st)) return st;
    State s;
    s.PciIo = static_cast<EFI_PCI_IO_PROTOCOL*>(iface);
    s.Path = PathOf(controller);
    // Needs the opened PCI I/O, because a derived address comes from the controller's location.
    s.Config = ConfigFor(s.Path, s.PciIo);
    UINT64 supported = 0;
    s.PciIo->Attributes(s.PciIo, EfiPciIoAttributeOperationSupported, 0, &supported);
    s.PciIo->Attributes(s.PciIo, EfiPciIoAttributeOperationEnable, supported & EFI_PCI_DEVICE_ENABLE, nullptr);
    it = states_.emplace(controller, std::move(s)).first;
  }
  State& s = it->second;
  // Returns with the controller bound and its child, if there is one, left as it is.
  if (remaining && remaining->Type == END_DEVICE_PATH_TYPE) return EFI_SUCCESS;
  if (remaining) {
    const auto* mac = reinterpret_cast<const MAC_ADDR_DEVICE_PATH*>(remaining);
    // Just the first 6 bytes of the node's larger address field are compared, along with the
    // interface type.
    if (std::memcmp(&mac->MacAddress, s.Config.Mac, 6) != 0 || mac->IfType != s.Config.IfType) {
      // A mismatch releases the controller only if this call bound it; an earlier binding and its
      // child survive.
      if (first) {
        Close(controller, EFI_PCI_IO_PROTOCOL_GUID, controller);
        states_.erase(it);
      }
      return EFI_NOT_FOUND;
    }
  }
  if (s.Mac) return EFI_SUCCESS;
  auto mac = std::make_unique<MacDevice>(devices::AppendNode(s.Path, devices::MacNode(s.Config.Mac, s.Config.IfType)),
                                         s.Config);
  EFI_STATUS st = InstallPciChild(controller, mac->handle_, mac->path_, EFI_LOAD_FILE_PROTOCOL_GUID, mac->Protocol());
  if (EFI_ERROR(st)) return st;
  // The installed interface lies inside the heap object, so handing over the unique_ptr does not
  // move it.
  s.Mac = std::move(mac);
  return EFI_SUCCESS;
}

EFI_STATUS NetworkDriver::Stop(EFI_HANDLE controller, UINTN count, EFI_HANDLE* children) {
  auto it = states_.find(controller);
  // A controller this driver no longer holds has nothing left to stop.
  if (it == states_.end()) return count ? EFI_DEVICE_ERROR : EFI_SUCCESS;
  State& s = it->second;
  if (count) {
    for (UINTN i = 0; i < count; ++i) {
      // Handles other than the child's are skipped. The null test also covers a handle listed
      // twice, since the first pass resets Mac.
      if (!s.Mac || children[i] != s.Mac->handle_) continue;
      if (EFI_ERROR(RemovePciChild(controller, s.Mac->handle_, s.Mac->path_, EFI_LOAD_FILE_PROTOCOL_GUID,
                                   s.Mac->Protocol())))
        return EFI_DEVICE_ERROR;
      s.Mac.reset();
    }
    return EFI_SUCCESS;
  }
  // The child has to be removed by an earlier call with a nonzero count before PCI I/O is given
  // back.
  if (s.Mac) return EFI_DEVICE_ERROR;
  Close(controller, EFI_PCI_IO_PROTOCOL_GUID, controller);
  states_.erase(it);
  return EFI_SUCCESS;
}

}  // namespace sim::network
