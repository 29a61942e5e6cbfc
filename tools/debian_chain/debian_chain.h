// The Debian Secure Boot chain on the platform model: the distribution's signed shim, GRUB and
// kernel (taken from their packages by scripts/os_loaders.sh into the build tree) on a GPT disk
// whose EFI system partition has the layout a Debian installation leaves, "Boot0001" made as
// the installer makes it (libefiboot), and Secure Boot on with the published "db" and "dbx".
//
//   debian_chain::Loaders loaders;
//   if (!debian_chain::FindLoaders(debian_chain::DefaultRoot(), loaders, why)) ...;
//   disk_image::TempDir dir;
//   debian_chain::Chain chain = debian_chain::Apply(machine, loaders, {}, dir);
//   BootRunner(machine).Run({.RunApplications = true, .TimeLimitNs = ...});
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "sim/devices/pci/device_set.h"
#include "sim/machine/machine.h"
#include "tools/disk_image/disk_image.h"

namespace debian_chain {

// The files of the packages, extracted.
struct Loaders {
  std::string Shim;    // shimx64.efi.signed (shim-signed)
  std::string Grub;    // grubx64.efi.signed (grub-efi-amd64-signed)
  std::string Kernel;  // vmlinuz-* (linux-image-amd64's image package)
};

// Where the set-up script extracts the packages (a folder of the build tree).
std::string DefaultRoot();
// Finds the three files under `root`; false with the reason when one is missing.
bool FindLoaders(const std::string& root, Loaders& out, std::string& why);

struct Options {
  bool ShimInDbx = false;   // shim's image hash added to "dbx"
  std::string GrubCfg;      // "" : the menu of DefaultGrubCfg()
  // The machine's standard devices (consoles, keyboards); null: Apply adds a DeviceSet.
  std::shared_ptr<sim::devices::DeviceSet> Devices;
};

struct Chain {
  disk_image::BuiltDisk Disk;
  std::vector<uint8_t> Boot0001;   // the load option as libefiboot made it
  std::vector<uint8_t> ShimHashList;  // "dbx" list of shim's hash (ShimInDbx)
  std::string ShimHashHex;         // shim's image hash, upper-case hexadecimal
  std::shared_ptr<sim::devices::DeviceSet> Devices;
};

// The Authenticode SHA-256 of a PE32+ image (what "db" and "dbx" hash entries hold).
std::vector<uint8_t> AuthenticodeSha256(const std::vector<uint8_t>& image);

// One entry of the UEFI image execution information table: what the image security driver
// refused, and the signature of the database entry that refused it.
struct ExecutionRecord {
  uint32_t Action = 0;
  std::string DevicePath;    // text
  std::string SignatureHex;  // the entry's signature data (a hash), upper-case hexadecimal
};
std::vector<ExecutionRecord> ReadExecutionTable(const EFI_SYSTEM_TABLE* st);

// What the loaders wrote on the text consoles of the boot in progress (as UTF-8; call it from
// RunOptions::AfterBoot).
std::string ConsoleText(sim::devices::DeviceSet& devices);

// A grub.cfg with one menu entry that loads the kernel and the initrd from the ESP.
std::string DefaultGrubCfg();
// A newc cpio archive holding one small /init, as an initrd.
std::vector<uint8_t> SmallInitrd();

// Builds the disk in `dir` and sets up `machine` (a default machine): 1 GiB of RAM mapped at its
// addresses, the disk on SATA port 0, the signature service, "db" and "dbx" from `testdata`
// (the folder with db-2011.esl and dbx-x64.esl), the Secure Boot state of user mode, "Boot0001" and "BootOrder". Throws disk_image::ToolError or std::runtime_error.
Chain Apply(sim::machine::Machine& machine, const Loaders& loaders, const Options& options,
            const disk_image::TempDir& dir, const std::string& testdata);

}  // namespace debian_chain
