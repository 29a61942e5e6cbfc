/*
 * Simulates the graphics outputs of PCI display controllers, with a pixel vector in memory as the
 * frame buffer. The driver checks a controller in Supported, opens it on the first successful
 * Start and adds one child device per output address; Stop takes the children away before it
 * releases the controller. Protocol calls find their device through This and work on its pixels,
 * which are rebuilt on each mode change. Fills, mode changes and Start calls are recorded along
 * the way.
 */
#include "sim/devices/console/graphics_output.h"

#include <algorithm>
#include <cstring>

namespace sim::console {

// ---- GraphicsOutputDevice ----------------------------------------------------------------------

GraphicsOutputDevice::GraphicsOutputDevice(Platform& platform, PathBytes path, std::vector<GraphicsMode> modes,
                                           uint32_t fill)
    : platform_(platform), fill_(fill), path_(std::move(path)), modes_(std::move(modes)) {
  // The protocol holds pointers to this object's own members and wrap_ points back to the object,
  // so the device has to stay at one address while the protocol is in use.
  wrap_.self = this;
  wrap_.proto.QueryMode = QueryMode;
  wrap_.proto.SetMode = SetMode;
  wrap_.proto.Blt = Blt;
  wrap_.proto.Mode = &mode_;
  mode_.MaxMode = static_cast<UINT32>(modes_.size());
  mode_.Info = &info_;
  mode_.SizeOfInfo = sizeof info_;
  // Needs at least one mode; DisplayDriver's constructor makes sure its list is not empty.
  Select(0);
}

GraphicsOutputDevice::~GraphicsOutputDevice() = default;

EFI_GRAPHICS_OUTPUT_MODE_INFORMATION GraphicsOutputDevice::InfoOf(uint32_t mode) const {
  EFI_GRAPHICS_OUTPUT_MODE_INFORMATION i{};
  i.Version = 0;
  i.HorizontalResolution = modes_[mode].Width;
  i.VerticalResolution = modes_[mode].Height;
  i.PixelFormat = PixelBlueGreenRedReserved8BitPerColor;
  i.PixelsPerScanLine = modes_[mode].Width;
  return i;
}

void GraphicsOutputDevice::Select(uint32_t mode) {
  mode_.Mode = mode;
  info_ = InfoOf(mode);
  // assign may move the pixels to new memory, so the base and size are published again below. A
  // frame buffer address read before a mode change must be read again after it.
  fb_.assign(static_cast<size_t>(info_.PixelsPerScanLine) * info_.VerticalResolution, fill_);
  mode_.FrameBufferBase = reinterpret_cast<EFI_PHYSICAL_ADDRESS>(fb_.data());
  mode_.FrameBufferSize = fb_.size() * sizeof(uint32_t);
}

uint32_t GraphicsOutputDevice::Pixel(uint32_t x, uint32_t y) const {
  // Rows lie one after another: in an 800-pixel-wide mode, x = 5, y = 2 is index 2 * 800 + 5 =
  // 1605. An index past the end throws std::out_of_range.
  return fb_.at(static_cast<size_t>(y) * info_.PixelsPerScanLine + x);
}

EFI_STATUS EFIAPI GraphicsOutputDevice::QueryMode(EFI_GRAPHICS_OUTPUT_PROTOCOL* This, UINT32 ModeNumber,
                                                  UINTN* SizeOfInfo, EFI_GRAPHICS_OUTPUT_MODE_INFORMATION** Info) {
  GraphicsOutputDevice* self = From(This);
  if (!SizeOfInfo || !Info || ModeNumber >= self->modes_.size()) return EFI_INVALID_PARAMETER;
  ModelScope model(self->platform_);
  // The information is returned in pool memory that belongs to the caller, who releases it with
  // FreePool.
  VOID* buf = nullptr;
  if (EFI_ERROR(self->platform_.BootServices()->AllocatePool(EfiBootServicesData, sizeof(EFI_GRAPHICS_OUTPUT_MODE_INFORMATION), &buf)))
    return EFI_OUT_OF_RESOURCES;
  EFI_GRAPHICS_OUTPUT_MODE_INFORMATION info = self->InfoOf(ModeNumber);
  std::memcpy(buf, &info, sizeof info);
  *Info = static_cast<EFI_GRAPHICS_OUTPUT_MODE_INFORMATION*>(buf);
  *SizeOfInfo = sizeof info;
  return EFI_SUCCESS;
}

EFI_STATUS EFIAPI GraphicsOutputDevice::SetMode(EFI_GRAPHICS_OUTPUT_PROTOCOL* This, UINT32 ModeNumber) {
  GraphicsOutputDevice* self = From(This);
  if (ModeNumber >= self->modes_.size()) return EFI_UNSUPPORTED;
  ++self->set_mode_calls_;
  // The constructor's fill value colours only the first screen. It has to be cleared before
  // Select, which fills the new frame buffer with it.
  self->fill_ = 0;
  self->Select(ModeNumber);  // also clears the screen to black
  return EFI_SUCCESS;
}

EFI_STATUS EFIAPI GraphicsOutputDevice::Blt(EFI_GRAPHICS_OUTPUT_PROTOCOL* This, EFI_GRAPHICS_OUTPUT_BLT_PIXEL* Buffer,
                                            EFI_GRAPHICS_OUTPUT_BLT_OPERATION Op, UINTN SrcX, UINTN SrcY, UINTN DstX,
                                            UINTN DstY, UINTN Width, UINTN Height, UINTN Delta) {
  GraphicsOutputDevice* self = From(This);
  if (Op >= EfiGraphicsOutputBltOperationMax || Width == 0 || Height == 0) return EFI_INVALID_PARAMETER;
  if (Op != EfiBltVideoToVideo && !Buffer) return EFI_INVALID_PARAMETER;
  const UINTN w = self->info_.HorizontalResolution, h = self->info_.VerticalResolution;
  const UINTN stride = self->info_.PixelsPerScanLine;
  // x <= w is tested before w - x is formed, so the unsigned subtraction cannot wrap. On an
  // 800-pixel-wide screen, x = 790 with Width 20 fails, as only 10 columns remain.
  auto fits = [&](UINTN x, UINTN y) { return x <= w && y <= h && Width <= w - x && Height <= h - y; };
  // Delta is the buffer's row length in bytes. Zero stands for rows of exactly Width pixels, so
  // Width 10 gives 40.
  if (Delta == 0) Delta = Width * sizeof(EFI_GRAPHICS_OUTPUT_BLT_PIXEL);
  auto* buf = reinterpret_cast<uint8_t*>(Buffer);
  uint32_t* fb = self->fb_.data();
  switch (Op) {
    case EfiBltVideoFill: {
      if (!fits(DstX, DstY)) return EFI_INVALID_PARAMETER;
      uint32_t px;
      // A fill reads just the first pixel of Buffer. Buffer pixels and frame buffer words share
      // one 4-byte layout, so they are copied without conversion.
      std::memcpy(&px, Buffer, 4);
      self->fills_.push_back({px, DstX, DstY, Width, Height});
      for (UINTN y = 0; y < Height; ++y) std::fill_n(fb + (DstY + y) * stride + DstX, Width, px);
      return EFI_SUCCESS;
    }
    case EfiBltVideoToBltBuffer:
      if (!fits(SrcX, SrcY)) return EFI_INVALID_PARAMETER;
      for (UINTN y = 0; y < Height; ++y)
        std::memcpy(buf + (DstY + y) * Delta + DstX * 4, fb + (SrcY + y) * stride + SrcX, Width * 4);
      return EFI_SUCCESS;
    case EfiBltBufferToVideo:
      if (!fits(DstX, DstY)) return EFI_INVALID_PARAMETER;
      for (UINTN y = 0; y < Height; ++y)
        std::memcpy(fb + (DstY + y) * stride + DstX, buf + (SrcY + y) * Delta + SrcX * 4, Width * 4);
      return EFI_SUCCESS;
    case EfiBltVideoToVideo: {
      if (!fits(SrcX, SrcY) || !fits(DstX, DstY)) return EFI_INVALID_PARAMETER;
      // The source is copied out completely before anything is written, so overlapping rectangles,
      // as in scrolling, keep their contents.
      std::vector<uint32_t> tmp(Width * Height);
      for (UINTN y = 0; y < Height; ++y) std::memcpy(&tmp[y * Width], fb + (SrcY + y) * stride + SrcX, Width * 4);
      for (UINTN y = 0; y < Height; ++y) std::memcpy(fb + (DstY + y) * stride + DstX, &tmp[y * Width], Width * 4);
      return EFI_SUCCESS;
    }
    default:
      return EFI_INVALID_PARAMETER;
  }
}

// ---- DisplayDriver -----------------------------------------------------------------------------

DisplayDriver::DisplayDriver(Platform& platform, std::vector<GraphicsMode> modes, uint32_t output_adr)
    : ModelDriver(platform, "display controller", kVersion), modes_(std::move(modes)), adrs_{output_adr} {
  // Device construction selects mode 0, so the list must hold at least one entry.
  if (modes_.empty()) modes_ = {{800, 600}};
}

// This body runs before the members are destroyed, so states_ and its outputs still exist while
// controllers are disconnected.
DisplayDriver::~DisplayDriver() { DisconnectAll(); }

// Gives the output that was started first, or null when the controller is not held or has no
// output yet.
GraphicsOutputDevice* DisplayDriver::OutputOf(EFI_HANDLE controller) const {
  auto it = states_.find(controller);
  return it == states_.end() || it->second.Outputs.empty() ? nullptr : it->second.Outputs.front().get();
}

GraphicsOutputDevice* DisplayDriver::OutputOf(EFI_HANDLE controller, uint32_t adr) const {
  auto it = states_.find(controller);
  if (it == states_.end()) return nullptr;
  for (const auto& o : it->second.Outputs)
    if (o->Adr() == adr) return o.get();
  return nullptr;
}

std::vector<GraphicsOutputDevice*> DisplayDriver::Outputs() const {
  std::vector<GraphicsOutputDevice*> out;
  for (const auto& [h, s] : states_)
    for (const auto& o : s.Outputs) out.push_back(o.get());
  return out;
}

bool DisplayDriver::HasAdr(uint32_t adr) const {
  return std::find(adrs_.begin(), adrs_.end(), adr) != adrs_.end();
}

// A remaining path must begin with an ACPI _ADR node for one of this driver's outputs; 8 bytes are
// the 4-byte header plus one address. A null or end path goes straight to the controller check.
EFI_STATUS DisplayDriver::Supported(EFI_HANDLE controller, EFI_DEVICE_PATH_PROTOCOL* remaining) {
  if (!devices::IsEndOrNull(remaining)) {
    if (remaining->Type != ACPI_DEVICE_PATH || remaining->SubType != ACPI_ADR_DP ||
        loader::NodeLength(remaining) < 8)
      return EFI_UNSUPPORTED;
    UINT32 adr;
    // Copied bytewise because device path nodes need not be aligned.
    std::memcpy(&adr, reinterpret_cast<uint8_t*>(remaining) + 4, 4);
    if (!HasAdr(adr)) return EFI_UNSUPPORTED;
  }
  VOID* iface = nullptr;
  EFI_STATUS st = Open(controller, EFI_PCI_IO_PROTOCOL_GUID, &iface, controller, EFI_OPEN_PROTOCOL_BY_DRIVER);
  // A controller this driver already holds is still supported, so that a later Start can add
  // another output to it.
  if (st == EFI_ALREADY_STARTED) return states_.count(controller) ? EFI_SUCCESS : st;
  if (EFI_ERROR(st)) return st;
  auto* pci = static_cast<EFI_PCI_IO_PROTOCOL*>(iface);
  UINT8 base_class = 0;
  st = pci->Pci.Read(pci, EfiPciIoWidthUint8, 0x0B, 1, &base_class);
  // Closed before the result is judged, so every path leaves the controller as it was found. The
  // byte read at 0x0B is the PCI base class code.
  Close(controller, EFI_PCI_IO_PROTOCOL_GUID, controller);
  if (EFI_ERROR(st) || base_class != PCI_CLASS_DISPLAY) return EFI_UNSUPPORTED;
  return EFI_SUCCESS;
}

EFI_STATUS DisplayDriver::Start(EFI_HANDLE controller, EFI_DEVICE_PATH_PROTOCOL* remaining) {
  StartCall call;
  call.Controller = controller;
  // The path is copied before the attempt, and failed calls are logged too.
  if (remaining) call.Remaining = devices::NodeBytes(remaining);
  call.Result = StartOutput(controller, remaining);
  starts_.push_back(std::move(call));
  // call has been moved from by now, so the result is read from the stored entry.
  return starts_.back().Result;
}

EFI_STATUS DisplayDriver::StartOutput(EFI_HANDLE controller, EFI_DEVICE_PATH_PROTOCOL* remaining) {
  // The output asked for: the default one, or the one the remaining path names.
  uint32_t adr = adrs_.front();
  if (!devices::IsEndOrNull(remaining)) {
    if (remaining->Type != ACPI_DEVICE_PATH || remaining->SubType != ACPI_ADR_DP || loader::NodeLength(remaining) < 8)
      return EFI_UNSUPPORTED;
    std::memcpy(&adr, reinterpret_cast<uint8_t*>(remaining) + 4, 4);
    if (!HasAdr(adr)) return EFI_UNSUPPORTED;
  }
  // Only the first Start opens PCI I/O and saves the attributes; later ones reuse that state and
  // just add outputs.
  auto it = states_.find(controller);
  if (it == states_.end()) {
    VOID* iface = nullptr;
    EFI_STATUS st = Open(controller, EFI_PCI_IO_PROTOCOL_GUID, &iface, controller, EFI_OPEN_PROTOCOL_BY_DRIVER);
    if (EFI_ERROR(st)) return st;
    PathBytes path = PathOf(controller);
    if (path.empty()) {
      Close(controller, EFI_PCI_IO_PROTOCOL_GUID, controller);
      return EFI_UNSUPPORTED;
    }
    State s;
    s.PciIo = static_cast<EFI_PCI_IO_PROTOCOL*>(iface);
    // Saved before anything is enabled, because Stop puts exactly this state back.
    s.PciIo->Attributes(s.PciIo, EfiPciIoAttributeOperationGet, 0, &s.SavedAttributes);
    // The request is limited to supported bits, since Enable fails as a whole if it includes one
    // the device lacks.
    UINT64 supported = 0;
    s.PciIo->Attributes(s.PciIo, EfiPciIoAttributeOperationSupported, 0, &supported);
    s.PciIo->Attributes(s.PciIo, EfiPciIoAttributeOperationEnable,
                        supported & (EFI_PCI_IO_ATTRIBUTE_IO | EFI_PCI_IO_ATTRIBUTE_MEMORY |
                                     EFI_PCI_IO_ATTRIBUTE_VGA_MEMORY | EFI_PCI_IO_ATTRIBUTE_VGA_IO),
                        nullptr);
    it = states_.emplace(controller, std::move(s)).first;
  }
  State& s = it->second;
  // An end node asks for the controller only; the output comes with a later Start.
  if (remaining && remaining->Type == END_DEVICE_PATH_TYPE) return EFI_SUCCESS;
  // With no path given, any existing output will do, even one at another address; a named output
  // has to match by address.
  if (!remaining && !s.Outputs.empty()) return EFI_SUCCESS;
  for (const auto& o : s.Outputs)
    if (o->Adr() == adr) return EFI_SUCCESS;
  PathBytes controller_path = PathOf(controller);
  auto out = std::make_unique<GraphicsOutputDevice>(
      platform_, devices::AppendNode(controller_path, devices::AcpiAdrNode(adr)), modes_, initial_pixel_);
  out->adr_ = adr;
  EFI_STATUS st = InstallPciChild(controller, out->handle_, out->path_, EFI_GRAPHICS_OUTPUT_PROTOCOL_GUID, out->Protocol());
  if (EFI_ERROR(st)) return st;
  // Stored only once its protocol is installed; on failure the unique_ptr destroys the device on
  // return.
  s.Outputs.push_back(std::move(out));
  return EFI_SUCCESS;
}

// Works in two stages: calls with children remove those outputs, and a later call with count 0
// releases the controller, which is refused while an output remains.
EFI_STATUS DisplayDriver::Stop(EFI_HANDLE controller, UINTN count, EFI_HANDLE* children) {
  auto it = states_.find(controller);
  // A controller this driver no longer holds has nothing left to stop.
  if (it == states_.end()) return count ? EFI_DEVICE_ERROR : EFI_SUCCESS;
  State& s = it->second;
  if (count) {
    for (UINTN i = 0; i < count; ++i) {
      auto o = std::find_if(s.Outputs.begin(), s.Outputs.end(), [&](const auto& d) { return d->handle_ == children[i]; });
      // Handles that are not outputs of this controller are skipped without an error.
      if (o == s.Outputs.end()) continue;
      if (EFI_ERROR(RemovePciChild(controller, (*o)->handle_, (*o)->path_, EFI_GRAPHICS_OUTPUT_PROTOCOL_GUID,
                                   (*o)->Protocol())))
        return EFI_DEVICE_ERROR;
      s.Outputs.erase(o);
    }
    return EFI_SUCCESS;
  }
  if (!s.Outputs.empty()) return EFI_DEVICE_ERROR;
  // The attributes are restored while PCI I/O is still open. The two embedded bits only describe
  // the device and cannot be set, so they are masked out.
  s.PciIo->Attributes(s.PciIo, EfiPciIoAttributeOperationSet, s.SavedAttributes & ~(EFI_PCI_IO_ATTRIBUTE_EMBEDDED_DEVICE | EFI_PCI_IO_ATTRIBUTE_EMBEDDED_ROM), nullptr);
  Close(controller, EFI_PCI_IO_PROTOCOL_GUID, controller);
  // s refers into this entry, so erasing it has to come last.
  states_.erase(it);
  return EFI_SUCCESS;
}

}  // namespace sim::console
