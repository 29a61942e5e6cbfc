// Variable stores as Linux shows them in /sys/firmware/efi/efivars: one file per variable,
// named "Name-guid" (the GUID in lower case), holding the 4-byte attributes then the data.
// Reading a directory (the live one or a copy) gives the non-volatile variables; entries that
// do not hold together are reported and skipped whole, never half-read. Writing makes the same
// layout.
//
//   std::vector<std::string> skipped;
//   std::optional<sim::NvState> store = ImportEfivarfs("/sys/firmware/efi/efivars", 32768, skipped, &error);
//   ExportEfivarfs(store->variables, "out/boot-1", skipped, &error);
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "sim/core/variables.h"

namespace bootsim {

// Nullopt (with `error`) when the directory cannot be read at all; each entry skipped (among them
// one whose data is larger than `maxVariableSize`) adds a line "NAME: why" to `skipped`.
std::optional<sim::NvState> ImportEfivarfs(const std::string& dir, uint64_t maxVariableSize,
                                           std::vector<std::string>& skipped, std::string* error);
// Writes the non-volatile variables of `variables` into `dir` (made when missing; files of the
// efivarfs form already in it are replaced, others left alone); a variable no file name can hold
// adds a line "NAME: why" to `skipped`. False with `error`.
bool ExportEfivarfs(const std::vector<sim::Variable>& variables, const std::string& dir,
                    std::vector<std::string>& skipped, std::string* error);

// The efivarfs file name of a variable.
std::string EfivarfsName(const std::u16string& name, const EFI_GUID& guid);

}  // namespace bootsim
