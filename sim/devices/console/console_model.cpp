/*
 * Builds the console drivers on one platform and installs them in a fixed order, display first and
 * splitter last; the first failure skips the rest and throws, with the earlier ones already
 * installed.
 */
#include "sim/devices/console/console_model.h"

#include <stdexcept>

namespace sim::console {

ConsoleModel::ConsoleModel(Platform& platform, std::vector<GraphicsMode> modes)
    : display_(platform, std::move(modes)),
      text_(platform),
      usb_kbd_(platform),
      ps2_kbd_(platform),
      splitter_(platform) {}

ConsoleModel::~ConsoleModel() = default;

void ConsoleModel::Install() {
  if (EFI_ERROR(display_.Install()) || EFI_ERROR(text_.Install()) || EFI_ERROR(usb_kbd_.Install()) ||
      EFI_ERROR(ps2_kbd_.Install()) || EFI_ERROR(splitter_.Install()))
    throw std::runtime_error("cannot install the console drivers");
}

}  // namespace sim::console
