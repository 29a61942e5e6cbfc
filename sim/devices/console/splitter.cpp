/*
 * Keeps a list of started consoles and points the system table at the first one with output and
 * the first one with input. Start and Stop change the list and then call Refresh, which recomputes
 * the choice from scratch. List order is therefore what decides which console is active.
 */
#include "sim/devices/console/splitter.h"

#include <algorithm>

namespace sim::console {

ConsoleSplitter::ConsoleSplitter(Platform& platform) : ModelDriver(platform, "console splitter", kVersion) {}

ConsoleSplitter::~ConsoleSplitter() { DisconnectAll(); }

std::vector<EFI_HANDLE> ConsoleSplitter::Outputs() const {
  std::vector<EFI_HANDLE> out;
  for (const Console& c : consoles_)
    if (c.Out) out.push_back(c.Handle);
  return out;
}

std::vector<EFI_HANDLE> ConsoleSplitter::Inputs() const {
  std::vector<EFI_HANDLE> out;
  for (const Console& c : consoles_)
    if (c.In) out.push_back(c.Handle);
  return out;
}

// One protocol that can be opened is enough, so a handle already held for output is still accepted
// when its input can be opened.
EFI_STATUS ConsoleSplitter::Supported(EFI_HANDLE controller, EFI_DEVICE_PATH_PROTOCOL*) {
  for (const EFI_GUID* guid : {&EFI_SIMPLE_TEXT_OUTPUT_PROTOCOL_GUID, &EFI_SIMPLE_TEXT_INPUT_PROTOCOL_GUID}) {
    VOID* iface = nullptr;
    if (Open(controller, *guid, &iface, controller, EFI_OPEN_PROTOCOL_BY_DRIVER) == EFI_SUCCESS) {
      Close(controller, *guid, controller);
      return EFI_SUCCESS;
    }
  }
  return EFI_UNSUPPORTED;
}

EFI_STATUS ConsoleSplitter::Start(EFI_HANDLE controller, EFI_DEVICE_PATH_PROTOCOL*) {
  auto it = std::find_if(consoles_.begin(), consoles_.end(), [&](const Console& c) { return c.Handle == controller; });
  // A handle may be started again when its second protocol appears. The copy keeps the half
  // already open, so only the missing one is opened and the console keeps its place in the list.
  Console c = it == consoles_.end() ? Console{controller} : *it;
  VOID* iface = nullptr;
  if (!c.Out && Open(controller, EFI_SIMPLE_TEXT_OUTPUT_PROTOCOL_GUID, &iface, controller,
                     EFI_OPEN_PROTOCOL_BY_DRIVER) == EFI_SUCCESS)
    c.Out = static_cast<EFI_SIMPLE_TEXT_OUTPUT_PROTOCOL*>(iface);
  if (!c.In && Open(controller, EFI_SIMPLE_TEXT_INPUT_PROTOCOL_GUID, &iface, controller,
                    EFI_OPEN_PROTOCOL_BY_DRIVER) == EFI_SUCCESS)
    c.In = static_cast<EFI_SIMPLE_TEXT_INPUT_PROTOCOL*>(iface);
  if (!c.Out && !c.In) return EFI_UNSUPPORTED;
  if (it == consoles_.end()) consoles_.push_back(c);
  else *it = c;
  Refresh();
  return EFI_SUCCESS;
}

EFI_STATUS ConsoleSplitter::Stop(EFI_HANDLE controller, UINTN count, EFI_HANDLE*) {
  auto it = std::find_if(consoles_.begin(), consoles_.end(), [&](const Console& c) { return c.Handle == controller; });
  // A controller this driver no longer holds has nothing left to stop.
  if (it == consoles_.end()) return count ? EFI_DEVICE_ERROR : EFI_SUCCESS;
  if (it->Out) Close(controller, EFI_SIMPLE_TEXT_OUTPUT_PROTOCOL_GUID, controller);
  if (it->In) Close(controller, EFI_SIMPLE_TEXT_INPUT_PROTOCOL_GUID, controller);
  consoles_.erase(it);
  // Has to follow the erase, or the system table could go on pointing at the console just closed.
  Refresh();
  return EFI_SUCCESS;
}

// Output and input are chosen independently: with an input-only console first and one that has
// both second, input comes from the first and output from the second. The pointers into consoles_
// are used only within this call.
void ConsoleSplitter::Refresh() {
  const Console* out = nullptr;
  const Console* in = nullptr;
  for (const Console& c : consoles_) {
    if (!out && c.Out) out = &c;
    if (!in && c.In) in = &c;
  }
  platform_.SetConsoleOut(out ? out->Handle : nullptr, out ? out->Out : nullptr);
  platform_.SetStandardError(out ? out->Handle : nullptr, out ? out->Out : nullptr);
  platform_.SetConsoleIn(in ? in->Handle : nullptr, in ? in->In : nullptr);
  // Comes last because the CRC covers the fields set above.
  platform_.UpdateSystemTableCrc();
}

}  // namespace sim::console
