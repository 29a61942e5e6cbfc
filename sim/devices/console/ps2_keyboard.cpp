/*
 * Gives each matching keyboard controller a KeyboardDevice for as long as the driver is started on
 * it. Supported checks the device path and makes a trial open, Start opens the SIO protocol for
 * good, publishes the device and lists its path, and Stop takes these back. states_ holds one
 * entry per started controller and owns its device.
 */
#include "sim/devices/console/ps2_keyboard.h"

#include <cstring>

#include "sim/devices/console/console_variables.h"
#include "uefi/protocols/misc.h"

namespace sim::console {
namespace {

// The last node of the path before its end, if the path holds together.
const EFI_DEVICE_PATH_PROTOCOL* LastNode(const EFI_DEVICE_PATH_PROTOCOL* path) {
  // The walk below relies on reaching an end node, so a path without a valid size is refused
  // first. A path that is only an end node also yields nullptr.
  if (!loader::DevicePathSize(path)) return nullptr;
  const EFI_DEVICE_PATH_PROTOCOL* last = nullptr;
  for (const EFI_DEVICE_PATH_PROTOCOL* n = path; !loader::IsEnd(n); n = loader::NextNode(n)) last = n;
  return last;
}

}  // namespace

Ps2KeyboardDriver::Ps2KeyboardDriver(Platform& platform) : ModelDriver(platform, "PS/2 keyboard", kVersion) {}

// Must happen here: once the base destructor runs, states_ is gone and virtual calls no longer
// reach this class's Stop.
Ps2KeyboardDriver::~Ps2KeyboardDriver() { DisconnectAll(); }

KeyboardDevice* Ps2KeyboardDriver::KeyboardOn(EFI_HANDLE handle) const {
  auto it = states_.find(handle);
  return it == states_.end() ? nullptr : it->second.Keyboard.get();
}

EFI_STATUS Ps2KeyboardDriver::Supported(EFI_HANDLE controller, EFI_DEVICE_PATH_PROTOCOL*) {
  VOID* iface = nullptr;
  EFI_STATUS st = Open(controller, EFI_DEVICE_PATH_PROTOCOL_GUID, &iface, controller, EFI_OPEN_PROTOCOL_GET_PROTOCOL);
  if (EFI_ERROR(st)) return st;
  const EFI_DEVICE_PATH_PROTOCOL* last = LastNode(static_cast<EFI_DEVICE_PATH_PROTOCOL*>(iface));
  if (!last || last->Type != ACPI_DEVICE_PATH || last->SubType != ACPI_DP || loader::NodeLength(last) != 12)
    return EFI_UNSUPPORTED;
  UINT32 hid;
  // The length check for 12 bytes (4 of header, 4 of HID, 4 of UID) keeps this read in bounds;
  // memcpy is used because path nodes may be unaligned.
  std::memcpy(&hid, reinterpret_cast<const uint8_t*>(last) + 4, 4);
  if (hid != PNP0303) return EFI_UNSUPPORTED;
  st = Open(controller, EFI_SIO_PROTOCOL_GUID, &iface, controller, EFI_OPEN_PROTOCOL_BY_DRIVER);
  if (EFI_ERROR(st)) return st;
  // The open was only a trial; left open, it would make the one in Start fail.
  Close(controller, EFI_SIO_PROTOCOL_GUID, controller);
  return EFI_SUCCESS;
}

EFI_STATUS Ps2KeyboardDriver::Start(EFI_HANDLE controller, EFI_DEVICE_PATH_PROTOCOL*) {
  VOID* iface = nullptr;
  EFI_STATUS st = Open(controller, EFI_SIO_PROTOCOL_GUID, &iface, controller, EFI_OPEN_PROTOCOL_BY_DRIVER);
  if (EFI_ERROR(st)) return st;
  PathBytes path = PathOf(controller);
  auto found = scripts_.find(path);
  // The script is chosen once, here, so a later SetScript takes effect at the next start.
  State s{path, std::make_unique<KeyboardDevice>(platform_, found != scripts_.end() ? found->second : default_script_)};
  st = s.Keyboard->Install(controller);
  if (EFI_ERROR(st)) {
    Close(controller, EFI_SIO_PROTOCOL_GUID, controller);
    return st;
  }
  AddConsoleDevice(platform_, u"ConInDev", path);
  states_.emplace(controller, std::move(s));
  return EFI_SUCCESS;
}

EFI_STATUS Ps2KeyboardDriver::Stop(EFI_HANDLE controller, UINTN count, EFI_HANDLE*) {
  auto it = states_.find(controller);
  // A controller this driver no longer holds has nothing left to stop.
  if (it == states_.end()) return count ? EFI_DEVICE_ERROR : EFI_SUCCESS;
  // On refusal the state, the ConInDev entry and the SIO open all remain, so Stop can be tried
  // again.
  if (EFI_ERROR(it->second.Keyboard->Uninstall())) return EFI_DEVICE_ERROR;
  RemoveConsoleDevice(platform_, u"ConInDev", it->second.Path);
  Close(controller, EFI_SIO_PROTOCOL_GUID, controller);
  states_.erase(it);
  return EFI_SUCCESS;
}

}  // namespace sim::console
