/*
 * Models a text console that records what is written and tracks the cursor without drawing
 * anything, and a driver that puts one on each graphics output it starts. The pixel size read at
 * start fixes which text modes the device offers. Its protocol functions share mode_, the
 * structure clients also see through the protocol's Mode pointer. The driver owns the devices
 * through states_, while order_ remembers the sequence in which they started.
 */
#include "sim/devices/console/text_output.h"

#include "sim/devices/console/console_variables.h"

namespace sim::console {

// ---- TextOutputDevice --------------------------------------------------------------------------

TextOutputDevice::TextOutputDevice(Platform&, uint32_t width_pixels, uint32_t height_pixels)
    : width_px_(width_pixels), height_px_(height_pixels) {
  wrap_.self = this;
  EFI_SIMPLE_TEXT_OUTPUT_PROTOCOL& p = wrap_.proto;
  p.Reset = Reset;
  p.OutputString = OutputString;
  p.TestString = TestString;
  p.QueryMode = QueryMode;
  p.SetMode = SetMode;
  p.SetAttribute = SetAttribute;
  p.ClearScreen = ClearScreen;
  p.SetCursorPosition = SetCursorPosition;
  p.EnableCursor = EnableCursor;
  p.Mode = &mode_;
  // Mode numbers run from 0 to 2, but not each is usable: ModeSize refuses mode 1, and mode 2 on
  // small screens.
  mode_.MaxMode = 3;
  mode_.Mode = 0;
  mode_.Attribute = static_cast<INT32>(EFI_TEXT_ATTR(EFI_LIGHTGRAY, EFI_BLACK));
  mode_.CursorVisible = TRUE;
}

// Mode 2 fills the screen with cells of 8 by 19 pixels and exists only if it beats 80x25 both
// ways. 800x600 gives 100 columns and 31 rows; 640x480 gives 80 by 25 and is refused. The outputs
// are written even then, so callers must check the result.
bool TextOutputDevice::ModeSize(UINTN mode, UINTN& columns, UINTN& rows) const {
  switch (mode) {
    case 0: columns = 80, rows = 25; return true;
    case 2:
      columns = width_px_ / 8, rows = height_px_ / 19;
      return columns > 80 && rows > 25;
    default: return false;  // 80x50 is not offered
  }
}

std::pair<UINTN, UINTN> TextOutputDevice::Size() const {
  UINTN c = 80, r = 25;
  ModeSize(static_cast<UINTN>(mode_.Mode), c, r);
  return {c, r};
}

EFI_STATUS EFIAPI TextOutputDevice::Reset(EFI_SIMPLE_TEXT_OUTPUT_PROTOCOL* This, BOOLEAN) {
  TextOutputDevice* self = From(This);
  self->mode_.Attribute = static_cast<INT32>(EFI_TEXT_ATTR(EFI_LIGHTGRAY, EFI_BLACK));
  // SetMode also clears the screen, so a reset homes the cursor and counts as a clear. Cursor
  // visibility is not changed.
  return SetMode(This, 0);
}

EFI_STATUS EFIAPI TextOutputDevice::OutputString(EFI_SIMPLE_TEXT_OUTPUT_PROTOCOL* This, const CHAR16* String) {
  if (!String) return EFI_INVALID_PARAMETER;
  TextOutputDevice* self = From(This);
  std::u16string s;
  // The limit of 1,000,000 characters ends the copy even if no terminator turns up.
  for (size_t i = 0; String[i] && i < 1'000'000; ++i) s.push_back(static_cast<char16_t>(String[i]));
  auto [cols, rows] = self->Size();
  for (char16_t c : s) {
    if (c == u'\r') {
      self->mode_.CursorColumn = 0;
    } else if (c == u'\n') {
      // A line feed keeps the column, so text needs "\r\n" to begin a new line at the left. On the
      // last row the cursor stays where it is, as on a screen that scrolls.
      if (self->mode_.CursorRow + 1 < static_cast<INT32>(rows)) ++self->mode_.CursorRow;
    } else if (c == u'\b') {
      // Backspace stops at column 0 and does not climb to the previous row.
      if (self->mode_.CursorColumn > 0) --self->mode_.CursorColumn;
    } else if (++self->mode_.CursorColumn >= static_cast<INT32>(cols)) {
      // With 80 columns, a character written at column 79 raises the count to 80, and the cursor
      // wraps to the start of the next row, or of the same row if it is the last.
      self->mode_.CursorColumn = 0;
      if (self->mode_.CursorRow + 1 < static_cast<INT32>(rows)) ++self->mode_.CursorRow;
    }
  }
  // Control characters are recorded as they came. The append must precede the move below, which
  // gives s away.
  self->text_ += s;
  self->strings_.push_back(std::move(s));
  return EFI_SUCCESS;
}

EFI_STATUS EFIAPI TextOutputDevice::TestString(EFI_SIMPLE_TEXT_OUTPUT_PROTOCOL*, const CHAR16* String) {
  // Any string counts as printable; the characters are not looked at.
  return String ? EFI_SUCCESS : EFI_INVALID_PARAMETER;
}

EFI_STATUS EFIAPI TextOutputDevice::QueryMode(EFI_SIMPLE_TEXT_OUTPUT_PROTOCOL* This, UINTN ModeNumber, UINTN* Columns,
                                              UINTN* Rows) {
  if (!Columns || !Rows) return EFI_INVALID_PARAMETER;
  TextOutputDevice* self = From(This);
  if (ModeNumber >= static_cast<UINTN>(self->mode_.MaxMode)) return EFI_UNSUPPORTED;
  UINTN c, r;
  // Columns and Rows are written only for a mode that is offered.
  if (!self->ModeSize(ModeNumber, c, r)) return EFI_UNSUPPORTED;
  *Columns = c;
  *Rows = r;
  return EFI_SUCCESS;
}

EFI_STATUS EFIAPI TextOutputDevice::SetMode(EFI_SIMPLE_TEXT_OUTPUT_PROTOCOL* This, UINTN ModeNumber) {
  TextOutputDevice* self = From(This);
  UINTN c, r;
  if (ModeNumber >= static_cast<UINTN>(self->mode_.MaxMode) || !self->ModeSize(ModeNumber, c, r))
    return EFI_UNSUPPORTED;
  // Reached only for an offered mode, so a refused request leaves mode and cursor alone. Selecting
  // the current mode again still clears.
  self->mode_.Mode = static_cast<INT32>(ModeNumber);
  return ClearScreen(This);
}

EFI_STATUS EFIAPI TextOutputDevice::SetAttribute(EFI_SIMPLE_TEXT_OUTPUT_PROTOCOL* This, UINTN Attribute) {
  // An attribute has four foreground bits and three background bits, so 0x7F is the highest
  // accepted and 0x80 is refused.
  if (Attribute & ~static_cast<UINTN>(0x7F)) return EFI_UNSUPPORTED;
  From(This)->mode_.Attribute = static_cast<INT32>(Attribute);
  return EFI_SUCCESS;
}

EFI_STATUS EFIAPI TextOutputDevice::ClearScreen(EFI_SIMPLE_TEXT_OUTPUT_PROTOCOL* This) {
  TextOutputDevice* self = From(This);
  // Counts the clears made by Reset and SetMode as well. The recorded text is kept.
  ++self->clears_;
  self->mode_.CursorColumn = 0;
  self->mode_.CursorRow = 0;
  return EFI_SUCCESS;
}

EFI_STATUS EFIAPI TextOutputDevice::SetCursorPosition(EFI_SIMPLE_TEXT_OUTPUT_PROTOCOL* This, UINTN Column, UINTN Row) {
  TextOutputDevice* self = From(This);
  auto [cols, rows] = self->Size();
  // Positions count from zero within the current mode: in 80x25 the last valid one is column 79,
  // row 24.
  if (Column >= cols || Row >= rows) return EFI_UNSUPPORTED;
  self->mode_.CursorColumn = static_cast<INT32>(Column);
  self->mode_.CursorRow = static_cast<INT32>(Row);
  return EFI_SUCCESS;
}

EFI_STATUS EFIAPI TextOutputDevice::EnableCursor(EFI_SIMPLE_TEXT_OUTPUT_PROTOCOL* This, BOOLEAN Visible) {
  // Turns any nonzero value into TRUE.
  From(This)->mode_.CursorVisible = Visible ? TRUE : FALSE;
  return EFI_SUCCESS;
}

// ---- GraphicsConsoleDriver ---------------------------------------------------------------------

GraphicsConsoleDriver::GraphicsConsoleDriver(Platform& platform)
    : ModelDriver(platform, "graphics console", kVersion) {}

// Has to run while states_ and this class's Stop still exist, since Stop is what removes the
// protocols.
GraphicsConsoleDriver::~GraphicsConsoleDriver() { DisconnectAll(); }

TextOutputDevice* GraphicsConsoleDriver::TextOutputOn(EFI_HANDLE handle) const {
  auto it = states_.find(handle);
  return it == states_.end() ? nullptr : it->second.Text.get();
}

std::vector<EFI_HANDLE> GraphicsConsoleDriver::Started() const { return order_; }

EFI_STATUS GraphicsConsoleDriver::Supported(EFI_HANDLE controller, EFI_DEVICE_PATH_PROTOCOL*) {
  VOID* iface = nullptr;
  // Only checks that a device path is present, without claiming it; Start needs the path for the
  // console variables.
  EFI_STATUS st = Open(controller, EFI_DEVICE_PATH_PROTOCOL_GUID, &iface, controller, EFI_OPEN_PROTOCOL_GET_PROTOCOL);
  if (EFI_ERROR(st)) return st;
  st = Open(controller, EFI_GRAPHICS_OUTPUT_PROTOCOL_GUID, &iface, controller, EFI_OPEN_PROTOCOL_BY_DRIVER);
  if (EFI_ERROR(st)) return st;
  // Undoes the trial open, so that Start can claim the protocol.
  Close(controller, EFI_GRAPHICS_OUTPUT_PROTOCOL_GUID, controller);
  return EFI_SUCCESS;
}

EFI_STATUS GraphicsConsoleDriver::Start(EFI_HANDLE controller, EFI_DEVICE_PATH_PROTOCOL*) {
  VOID* iface = nullptr;
  EFI_STATUS st = Open(controller, EFI_GRAPHICS_OUTPUT_PROTOCOL_GUID, &iface, controller, EFI_OPEN_PROTOCOL_BY_DRIVER);
  if (EFI_ERROR(st)) return st;
  auto* gop = static_cast<EFI_GRAPHICS_OUTPUT_PROTOCOL*>(iface);
  State s;
  s.Path = PathOf(controller);
  // The resolution is read once, so a later graphics mode change does not alter the text modes on
  // offer.
  s.Text = std::make_unique<TextOutputDevice>(platform_, gop->Mode->Info->HorizontalResolution,
                                              gop->Mode->Info->VerticalResolution);
  EFI_HANDLE h = controller;
  st = Bs()->InstallMultipleProtocolInterfaces(&h, &EFI_SIMPLE_TEXT_OUTPUT_PROTOCOL_GUID, s.Text->Protocol(), nullptr);
  if (EFI_ERROR(st)) {
    // Releases the graphics output again; the unpublished text device goes away with s.
    Close(controller, EFI_GRAPHICS_OUTPUT_PROTOCOL_GUID, controller);
    return st;
  }
  // A console device is listed as it comes up, for output and (unless told otherwise) for error
  // output alike.
  AddConsoleDevice(platform_, u"ConOutDev", s.Path);
  if (listsErrorOutput_) AddConsoleDevice(platform_, u"ErrOutDev", s.Path);
  // Moving s transfers only the pointer to the device, so the protocol address already published
  // stays valid.
  states_.emplace(controller, std::move(s));
  order_.push_back(controller);
  return EFI_SUCCESS;
}

EFI_STATUS GraphicsConsoleDriver::Stop(EFI_HANDLE controller, UINTN count, EFI_HANDLE*) {
  auto it = states_.find(controller);
  // A controller this driver no longer holds has nothing left to stop.
  if (it == states_.end()) return count ? EFI_DEVICE_ERROR : EFI_SUCCESS;
  EFI_STATUS st = Bs()->UninstallMultipleProtocolInterfaces(controller, &EFI_SIMPLE_TEXT_OUTPUT_PROTOCOL_GUID,
                                                            it->second.Text->Protocol(), nullptr);
  // If a client keeps the protocol in use, nothing else is undone and the console goes on working.
  if (EFI_ERROR(st)) return EFI_DEVICE_ERROR;
  RemoveConsoleDevice(platform_, u"ConOutDev", it->second.Path);
  if (listsErrorOutput_) RemoveConsoleDevice(platform_, u"ErrOutDev", it->second.Path);
  Close(controller, EFI_GRAPHICS_OUTPUT_PROTOCOL_GUID, controller);
  // Destroys the text device and the path, so it must come after the protocol is uninstalled and
  // the variables are updated.
  states_.erase(it);
  std::erase(order_, controller);
  return EFI_SUCCESS;
}

}  // namespace sim::console
