// What bootsim shows of a boot besides its steps:
// - the boot variables in the form efibootmgr prints them (BootCurrent, BootNext, Timeout,
//   BootOrder, then each Boot#### with its active flag, description and device path text);
// - the change journal: every SetVariable of a boot variable with the step that made it and the
//   old and new values decoded, recorded by a component that wraps the runtime service;
// - the Secure Boot verdicts: what the image execution information table recorded, the "db"
//   entry that authorised the last image let through, and each refused load.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "sim/core/platform.h"
#include "sim/machine/boot_runner.h"

namespace bootsim {

// Device path text as bootsim prints it everywhere (one place, so that it follows the model's
// text form).
std::string PathText(const std::vector<uint8_t>& path);

// ---- efibootmgr-style view -----------------------------------------------------------------------
struct BootEntryView {
  uint16_t Number = 0;
  bool Active = false;
  bool Hidden = false;
  bool Malformed = false;  // the bytes are not a load option
  std::string Description;
  std::string Path;
  size_t OptionalDataSize = 0;
};

struct BootView {
  std::optional<uint16_t> BootCurrent, BootNext, Timeout;
  std::optional<std::vector<uint16_t>> BootOrder;
  std::vector<BootEntryView> Entries;  // by number
};

BootView ViewOf(const std::vector<sim::Variable>& variables);
// The lines efibootmgr -v would print.
std::vector<std::string> ViewLines(const BootView& view);

// Whether a variable is one of the boot manager's (the global ones that steer booting).
bool IsBootVariable(const std::u16string& name, const EFI_GUID& guid);
// A value of such a variable in one line ("0001,0003", "* Windows Boot Manager  HD(...)").
std::string DecodeValue(const std::u16string& name, const std::optional<std::vector<uint8_t>>& data);
std::string Hex4(uint16_t n);

// ---- Change journal -----------------------------------------------------------------------------
struct JournalEntry {
  unsigned Step = 0;  // 1-based position in the step table; 0 before the first step
  std::string StepName;
  std::u16string Name;
  EFI_GUID Guid{};
  uint32_t Attributes = 0;
  size_t Size = 0;
  EFI_STATUS Status = EFI_SUCCESS;
  std::optional<std::vector<uint8_t>> Old, New;
};

// The component that records the journal and where the steps began (the step hook).
class BootWatcher : public sim::machine::ComponentModel {
 public:
  std::string Name() const override { return "boot watcher"; }
  void Install(sim::Platform& platform) override;
  void Uninstall(sim::Platform& platform) override;
  // What the boot that just ended recorded.
  static std::vector<size_t>& StepTraceAt();
  static std::vector<JournalEntry>& Journal();
};

// ---- Secure Boot verdicts -------------------------------------------------------------------------
struct Verdict {
  std::string Image;     // device path text
  std::string Outcome;   // "authorised", "refused", "recorded (audit mode)"
  std::string Why;       // in words
};

// Read from the platform before it goes: the image execution information table, the db
// authority record and the loads the image services recorded.
std::vector<Verdict> VerdictsOf(sim::Platform& platform, const sim::machine::BootRecord& record);

}  // namespace bootsim
