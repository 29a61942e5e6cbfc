// Builders and readers of HII package lists in the UEFI in-memory format: a package list
// header, packages back to back, an end package. String packages carry a language and string
// blocks.
//
//   auto list = sim::BuildPackageList(kGuid, {sim::BuildStringPackage("en-US", {u"Hard Drive", u"USB"}),
//                                             sim::BuildStringPackage("fr-FR", {u"Disque dur"})});
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "uefi/protocols/hii.h"

namespace sim {

// A string package for `language` whose strings get identifiers 1, 2, ... in order, written as
// one EFI_HII_SIBT_STRING_UCS2 block each and closed by an end block.
std::vector<uint8_t> BuildStringPackage(const std::string& language, const std::vector<std::u16string>& strings);
// A string package with hand-written string blocks (the end block is not added).
std::vector<uint8_t> BuildStringPackageFromBlocks(const std::string& language, const std::vector<uint8_t>& blocks);
// The package list: header, the packages, an end package. Kept 8-byte aligned by the caller if
// needed (the returned vector's storage is suitably aligned for reading).
std::vector<uint8_t> BuildPackageList(const EFI_GUID& guid, const std::vector<std::vector<uint8_t>>& packages);

// One package of a list: its type and bytes (header included).
struct HiiPackage {
  uint8_t type;
  const uint8_t* data;
  size_t size;
};
// The packages of a list, or nothing when the list is malformed (lengths beyond the list, no
// end package, a package shorter than its header).
std::optional<std::vector<HiiPackage>> SplitPackageList(const uint8_t* list, size_t size);

// The language of a string package (empty when malformed).
std::string StringPackageLanguage(const HiiPackage& package);

// Looks string `id` up in a string package's blocks.
enum class StringLookup { Found, NotFound, Malformed };
StringLookup FindString(const HiiPackage& package, EFI_STRING_ID id, std::u16string* out);

}  // namespace sim
