// Steps ConnectIntegratedGraphics and ConnectDisplayControllers: the integrated graphics
// controller first and very early, then every display controller in the order that "SaSetup"
// asks for (other cards, the cards behind the processor's graphics ports, the onboard ones).
#include "bootmgr/connect/connect.h"
#include "bootmgr/steps/steps.h"
#include "bootmgr/video/video.h"
#include "common/device_path.h"
#include "common/hw.h"
#include "common/image_context.h"
#include "common/pool.h"
#include "uefi/protocols/graphics.h"

namespace {

// Picks display controllers out of the PCI handles, gathers their device paths in PathList objects
// and hands the result to ConnectDevicePathInstances in the order wanted.
// ConnectIntegratedGraphics takes only the embedded controller at the fixed location below and may
// then blank the screen. ConnectDisplayControllers sorts the controllers into three lists and
// joins them. Whether cards behind the processor's graphics ports form a list of their own depends
// on "SaSetup", and the processor type decides how many ports count.
inline constexpr UINTN kIntegratedGraphicsBus = 0;
inline constexpr UINTN kIntegratedGraphicsDevice = 2;
inline constexpr UINTN kIntegratedGraphicsFunction = 0;

// A multi-instance path that grows one instance at a time; a failed allocation keeps what was
// collected so far.
struct PathList {
  // Owned by the list and freed by its destructor. A copied PathList would free the same path
  // twice, so lists are handled by pointer or reference.
  EFI_DEVICE_PATH_PROTOCOL* Path = nullptr;
  ~PathList() { FreePool(Path); }
  void Add(const EFI_DEVICE_PATH_PROTOCOL* instance) {
    EFI_DEVICE_PATH_PROTOCOL* joined = PathAddInstance(Path, instance);
    if (joined == nullptr) return;
    // The old path is freed only once the longer one exists, which is what keeps the collected
    // instances when an allocation fails.
    FreePool(Path);
    Path = joined;
  }
};

// "SaSetup" into a zeroed buffer of its size; bytes the variable does not hold read as 0.
bool ReadSaSetup(PoolPtr<UINT8>& buffer) {
  // A variable longer than the buffer makes GetVariable fail, so the result is false; a shorter
  // one succeeds and leaves zeros behind its data.
  buffer.Reset(AllocZeroedBootPool(kSaSetupVariableSize));
  if (!buffer) return false;
  UINTN size = kSaSetupVariableSize;
  return !EFI_ERROR(
      gImage.RuntimeServices->GetVariable(u"SaSetup", &kSaSetupVariableGuid, nullptr, &size, buffer.Get()));
}

bool IsEmbedded(EFI_PCI_IO_PROTOCOL* pciIo) {
  UINT64 attributes = 0;
  // If the attributes cannot be read, the device counts as not embedded: the early step passes it
  // over, and the later one sorts it among the cards.
  if (EFI_ERROR(pciIo->Attributes(pciIo, EfiPciIoAttributeOperationGet, 0, &attributes))) return false;
  return (attributes & EFI_PCI_IO_ATTRIBUTE_EMBEDDED_DEVICE) != 0;
}

// Paints the whole current mode of the first graphics output black.
void ClearFirstGraphicsOutput() {
  EFI_GRAPHICS_OUTPUT_PROTOCOL* gop = nullptr;
  if (EFI_ERROR(gImage.BootServices->LocateProtocol(&EFI_GRAPHICS_OUTPUT_PROTOCOL_GUID, nullptr,
                                                    reinterpret_cast<void**>(&gop))) ||
      gop == nullptr || gop->Mode == nullptr)
    return;
  UINTN infoSize = 0;
  EFI_GRAPHICS_OUTPUT_MODE_INFORMATION* rawInfo = nullptr;
  if (EFI_ERROR(gop->QueryMode(gop, gop->Mode->Mode, &infoSize, &rawInfo)) || rawInfo == nullptr) return;
  // QueryMode allocates the mode information and leaves freeing it to the caller.
  PoolPtr<EFI_GRAPHICS_OUTPUT_MODE_INFORMATION> info(rawInfo);
  if (infoSize < sizeof(EFI_GRAPHICS_OUTPUT_MODE_INFORMATION)) return;
  // A zeroed pixel is black, and a video fill repeats this one pixel over the whole rectangle, so
  // no frame-sized buffer is needed.
  EFI_GRAPHICS_OUTPUT_BLT_PIXEL black = {};
  gop->Blt(gop, &black, EfiBltVideoFill, 0, 0, 0, 0, info->HorizontalResolution, info->VerticalResolution, 0);
}

bool BehindGraphicsRootPort(const EFI_DEVICE_PATH_PROTOCOL* path, UINT8 processorType) {
  const UINTN ports = GraphicsRootPortCount(processorType);
  for (UINTN i = 0; i < ports; ++i) {
    const GraphicsRootPortPath port = GraphicsRootPort(i);
    // The comparison starts at the first node of the port's path and runs on through the nodes
    // that follow it in the structure. A prefix match is enough, because a card's own path
    // continues past the port.
    if (PathBeginsWith(path, &port.Root.Header)) return true;
  }
  return false;
}

}  // namespace

// The same id can mean different types under different signatures, so the signature is tested
// first: 0x4618 gives kProcessorType2 under 0x000B06E0 but kProcessorType4 under 0x000906A0.
// Unlisted combinations give kProcessorType4, and so does the id 0xFFFF that DetectProcessorType
// passes when it could not read one.
UINT8 ProcessorTypeOf(UINT32 signature, UINT16 id) {
  switch (signature) {
    case 0x000906A0:
      switch (id) {
        case 0x4601: case 0x4609: case 0x4619: case 0x4621: case 0x4629:
        case 0x4641: case 0x4645: case 0x4649: case 0x4659: case 0x4661:
          return kProcessorType0;
        case 0x4602: case 0x460A: case 0x4614: case 0x4617:
        case 0x461A: case 0x461B: case 0x461C: case 0x4622:
          return kProcessorType2;
        default:
          return kProcessorType4;
      }
    case 0x000B06A0:
      if ((id >= 0xA706 && id <= 0xA70B) || id == 0xA715 || id == 0xA716 || id == 0xA71B || id == 0xA71C)
        return kProcessorType0;
      return kProcessorType4;
    case 0x000B06E0:
      switch (id) {
        case 0x4614: case 0x4617: case 0x4618: case 0x461B: case 0x461C:
          return kProcessorType2;
        default:
          return kProcessorType4;
      }
    default:
      return kProcessorType4;
  }
}

UINT8 DetectProcessorType(const EFI_HANDLE* handles, UINTN count) {
  const UINT32 signature = hw::Cpuid(1).Eax & kProcessorSignatureMask;
  UINT16 deviceId = 0xFFFF;
  for (UINTN i = 0; i < count; ++i) {
    EFI_PCI_IO_PROTOCOL* pciIo = PciIoOf(handles[i]);
    if (pciIo == nullptr) continue;
    UINTN segment = 0, bus = 0, device = 0, function = 0;
    // The id is taken from the device at segment 0, bus 0, device 0, function 0, where the host
    // bridge sits. The search stops there even if reading the id fails.
    if (EFI_ERROR(pciIo->GetLocation(pciIo, &segment, &bus, &device, &function)) || segment != 0 || bus != 0 ||
        device != 0 || function != 0)
      continue;
    UINT16 id = 0xFFFF;
    if (!EFI_ERROR(pciIo->Pci.Read(pciIo, EfiPciIoWidthUint16, PCI_DEVICE_ID_OFFSET, 1, &id))) deviceId = id;
    break;
  }
  return ProcessorTypeOf(signature, deviceId);
}

// The ports counted are the first ones in GraphicsRootPort's table, so for kProcessorType2 only
// index 0, device 6 function 0, is considered.
UINTN GraphicsRootPortCount(UINT8 processorType) { return processorType == kProcessorType2 ? 1 : 3; }

GraphicsRootPortPath GraphicsRootPort(UINTN index) {
  // The two arrays are read in pairs: index 1 is device 1 function 0, index 2 is device 6 function
  // 2. An index of 3 or more falls back to the first pair.
  static constexpr UINT8 kDevice[3] = {6, 1, 6};
  static constexpr UINT8 kFunction[3] = {0, 0, 2};
  if (index >= 3) index = 0;
  GraphicsRootPortPath p = {};
  // A node's length is stored as two bytes, low byte first. These nodes are shorter than 256
  // bytes, so the size goes in the first byte and the second is 0.
  p.Root.Header = {ACPI_DEVICE_PATH, ACPI_DP, {static_cast<UINT8>(sizeof(ACPI_HID_DEVICE_PATH)), 0}};
  p.Root.HID = PNP0A03;
  p.Root.UID = 0;
  p.Port.Header = {HARDWARE_DEVICE_PATH, HW_PCI_DP, {static_cast<UINT8>(sizeof(PCI_DEVICE_PATH)), 0}};
  p.Port.Function = kFunction[index];
  p.Port.Device = kDevice[index];
  p.End = {END_DEVICE_PATH_TYPE, END_ENTIRE_DEVICE_PATH_SUBTYPE, {static_cast<UINT8>(END_DEVICE_PATH_LENGTH), 0}};
  return p;
}

EFI_STATUS ConnectIntegratedGraphics() {
  EFI_BOOT_SERVICES* bs = gImage.BootServices;
  UINTN count = 0;
  EFI_HANDLE* raw = nullptr;
  if (EFI_ERROR(bs->LocateHandleBuffer(ByProtocol, &EFI_PCI_IO_PROTOCOL_GUID, nullptr, &count, &raw)))
    return EFI_SUCCESS;
  PoolPtr<EFI_HANDLE> handles(raw);

  PathList integrated;
  for (UINTN i = 0; i < count; ++i) {
    EFI_PCI_IO_PROTOCOL* pciIo = PciIoOf(handles[i]);
    if (pciIo == nullptr || BaseClassOf(pciIo) != PCI_CLASS_DISPLAY) continue;
    const EFI_DEVICE_PATH_PROTOCOL* path = PathOfHandle(handles[i]);
    if (path == nullptr) continue;
    UINTN segment = 0, bus = 0, device = 0, function = 0;
    if (EFI_ERROR(pciIo->GetLocation(pciIo, &segment, &bus, &device, &function)) || bus != kIntegratedGraphicsBus ||
        device != kIntegratedGraphicsDevice || function != kIntegratedGraphicsFunction)
      continue;
    // The location alone is not enough: the device must also report itself as embedded to be taken
    // as the integrated controller.
    if (!IsEmbedded(pciIo)) continue;
    integrated.Add(path);
  }
  if (integrated.Path == nullptr) return EFI_SUCCESS;
  // Connecting comes before clearing, since a graphics output exists only after a driver has bound
  // to its controller. If "SaSetup" cannot be read, the screen is left alone.
  ConnectDevicePathInstances(integrated.Path);

  PoolPtr<UINT8> saSetup;
  if (ReadSaSetup(saSetup) && saSetup[kSaSetupClearScreenOffset] != 0) ClearFirstGraphicsOutput();
  return EFI_SUCCESS;
}

EFI_STATUS ConnectDisplayControllers() {
  EFI_BOOT_SERVICES* bs = gImage.BootServices;
  UINTN count = 0;
  EFI_HANDLE* raw = nullptr;
  if (EFI_ERROR(bs->LocateHandleBuffer(ByProtocol, &EFI_PCI_IO_PROTOCOL_GUID, nullptr, &count, &raw)))
    return EFI_SUCCESS;
  PoolPtr<EFI_HANDLE> handles(raw);
  PoolPtr<UINT8> saSetup;
  // Without "SaSetup" the step ends here, reports success and connects nothing.
  if (!ReadSaSetup(saSetup)) return EFI_SUCCESS;

  const bool portsAfterOthers = saSetup[kSaSetupGraphicsPortOrderOffset] == kGraphicsPortsAfterOthers;
  // Detection runs only if the ports are to be told apart. Otherwise the type is a filler that is
  // not used, because the test in the loop stops at portsAfterOthers.
  const UINT8 processorType = portsAfterOthers ? DetectProcessorType(handles.Get(), count) : kProcessorType4;
  PathList onboard, graphicsPorts, others;
  for (UINTN i = 0; i < count; ++i) {
    EFI_PCI_IO_PROTOCOL* pciIo = PciIoOf(handles[i]);
    if (pciIo == nullptr || BaseClassOf(pciIo) != PCI_CLASS_DISPLAY) continue;
    const EFI_DEVICE_PATH_PROTOCOL* path = PathOfHandle(handles[i]);
    if (path == nullptr) continue;
    // Being embedded is tested first, so an onboard controller stays in its own list even if its
    // path runs through a graphics port.
    if (IsEmbedded(pciIo))
      onboard.Add(path);
    else if (portsAfterOthers && BehindGraphicsRootPort(path, processorType))
      graphicsPorts.Add(path);
    else
      others.Add(path);
  }

  PathList joined;
  // For an onboard controller A, a card B behind a graphics port and a card C elsewhere, found in
  // that order, the result is C, B, A. If the ports are not told apart, B and C share a list in
  // the order found, giving B, C, A.
  const PathList* order[] = {&others, &graphicsPorts, &onboard};
  for (const PathList* list : order)
    if (list->Path != nullptr) joined.Add(list->Path);
  ConnectDevicePathInstances(joined.Path);
  return EFI_SUCCESS;
}
