// The console drivers of one boot together: display controller driver (graphics output),
// graphics console (text output), USB and PS/2 keyboard drivers and the console splitter.
//
//   sim::console::ConsoleModel consoles(platform);
//   consoles.Install();
//   consoles.Ps2Keyboard().DefaultScript()->Add({.AtNs = 1'000'000, .UnicodeChar = u'\r'});
#pragma once

#include "sim/devices/console/console_variables.h"
#include "sim/devices/console/graphics_output.h"
#include "sim/devices/console/keyboard.h"
#include "sim/devices/console/ps2_keyboard.h"
#include "sim/devices/console/splitter.h"
#include "sim/devices/console/text_output.h"
#include "sim/devices/console/usb_keyboard.h"

namespace sim::console {

class ConsoleModel {
 public:
  explicit ConsoleModel(Platform& platform, std::vector<GraphicsMode> modes = {{800, 600}, {1024, 768}});
  ~ConsoleModel();
  // Installs the drivers' bindings and the splitter; throws std::runtime_error on failure.
  void Install();

  DisplayDriver& Display() { return display_; }
  GraphicsConsoleDriver& GraphicsConsole() { return text_; }
  UsbKeyboardDriver& UsbKeyboard() { return usb_kbd_; }
  Ps2KeyboardDriver& Ps2Keyboard() { return ps2_kbd_; }
  ConsoleSplitter& Splitter() { return splitter_; }

 private:
  DisplayDriver display_;
  GraphicsConsoleDriver text_;
  UsbKeyboardDriver usb_kbd_;
  Ps2KeyboardDriver ps2_kbd_;
  ConsoleSplitter splitter_;
};

}  // namespace sim::console
