// The firmware volume and firmware file system formats, in both directions: building sections,
// firmware files (.ffs) and volumes the way a flash tool lays them out, and reading volume
// bytes back with every header, checksum and length checked. The volume builder (fvbuild) and
// the platform model's FV2 protocol share this one implementation; it is hosted code, and
// nothing in it trusts a size field before checking it against the bytes that are there.
//
//   FileSpec driver{.Name = file, .Type = EFI_FV_FILETYPE_DRIVER, .Alignment = 16};
//   driver.Sections = {EncodeSection(EFI_SECTION_PE32, efiBytes), DepexSection(depex),
//                      UserInterfaceSection(u"bootmgr")};
//   VolumeSpec volume{.Name = volumeName};
//   volume.Files = {EncodeFile(driver)};
//   std::vector<uint8_t> image;
//   if (!EncodeVolume(volume, image, &why)) ...
//   ParsedVolume parsed;
//   if (ParseVolume(image, parsed, &why) != EFI_SUCCESS) ...
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "sim/loader/host_image.h"
#include "uefi/pi_protocols.h"

namespace sim::fv {

using Bytes = std::vector<uint8_t>;

// Host images (shared objects of the host flavour, and the model's test images) travel in a
// freeform section of this subtype, where a PE32+ image has its PE32 section.
inline constexpr EFI_GUID kHostImageSectionGuid = loader::kHostImageSectionGuid;

// The name every pad file carries.
inline constexpr EFI_GUID kPadFileName = {0xFFFFFFFF, 0xFFFF, 0xFFFF, {0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF}};

// The largest size a plain file or section header can state; larger ones use the extended form.
inline constexpr uint64_t kMaxSmallSize = 0xFFFFFF;

// ---- Sections -----------------------------------------------------------------------------------
// A leaf section: the common header (the extended one when the section is larger than 16 MiB)
// followed by `body`.
Bytes EncodeSection(EFI_SECTION_TYPE type, std::span<const uint8_t> body);
Bytes FreeformSection(const EFI_GUID& subtype, std::span<const uint8_t> body);
Bytes UserInterfaceSection(std::u16string_view name);
Bytes VersionSection(uint16_t buildNumber, std::u16string_view text);
Bytes DepexSection(std::span<const uint8_t> expression);

// ---- Dependency expressions ----------------------------------------------------------------------
inline constexpr uint8_t EFI_DEP_BEFORE = 0x00;
inline constexpr uint8_t EFI_DEP_AFTER = 0x01;
inline constexpr uint8_t EFI_DEP_PUSH = 0x02;
inline constexpr uint8_t EFI_DEP_AND = 0x03;
inline constexpr uint8_t EFI_DEP_OR = 0x04;
inline constexpr uint8_t EFI_DEP_NOT = 0x05;
inline constexpr uint8_t EFI_DEP_TRUE = 0x06;
inline constexpr uint8_t EFI_DEP_FALSE = 0x07;
inline constexpr uint8_t EFI_DEP_END = 0x08;
inline constexpr uint8_t EFI_DEP_SOR = 0x09;

// A checked dependency expression.
struct Depex {
  enum class Kind { Expression, Before, After };
  Kind What = Kind::Expression;
  EFI_GUID Target{};               // BEFORE/AFTER: the file it is dispatched next to
  bool ScheduleOnRequest = false;  // SOR: waits for the DXE Schedule service
  Bytes Code;                      // Expression: the opcodes after any SOR, END included
};

// Checks an expression as it stands in a DXE dependency section: BEFORE or AFTER alone with
// their GUID, or an optional leading SOR followed by PUSH/AND/OR/NOT/TRUE/FALSE opcodes that
// leave exactly one value for the END that closes them. False (with `why`) otherwise.
bool ParseDepex(std::span<const uint8_t> bytes, Depex& out, std::string* why);
// Evaluates a checked expression; `present` answers whether a protocol is installed.
template <class Present>
bool EvaluateDepex(const Depex& depex, Present&& present);
// Compiles the text form "PUSH <guid> PUSH <guid> AND END" (opcode names, GUIDs in registry
// form; a trailing END may be left out). False (with `why`) when the text is not an expression
// ParseDepex accepts.
bool CompileDepex(std::string_view text, Bytes& out, std::string* why);
// The text form of an expression (for listings).
std::string DepexText(std::span<const uint8_t> bytes);

// ---- Files ----------------------------------------------------------------------------------------
struct FileSpec {
  EFI_GUID Name{};
  EFI_FV_FILETYPE Type = EFI_FV_FILETYPE_FREEFORM;
  uint32_t Alignment = 1;  // of the file's data within the volume: a power of two up to 16 MiB
  bool DataChecksum = true;
  bool Fixed = false;
  std::vector<Bytes> Sections;  // encoded, each placed at a 4-byte boundary
  Bytes Raw;                    // the whole data of a file without sections (RAW, pad)
};
// The file image as a flash tool writes it, state bits in their positive (erase polarity 0)
// sense: header under construction, header valid, data valid. A file larger than 16 MiB gets
// the extended header.
Bytes EncodeFile(const FileSpec& file);

// ---- Volumes --------------------------------------------------------------------------------------
struct VolumeSpec {
  std::optional<EFI_GUID> Name;  // the extended header's volume name
  uint32_t BlockSize = 0x1000;
  bool ErasePolarity = true;
  uint64_t MinimumSize = 0;
  std::vector<Bytes> Files;  // encoded file images (EncodeFile)
};
// Lays the files out after the header (and the pad file holding the extended header), each at
// the alignment its header asks for, with pad files filling the gaps, free space in the erase
// value up to a whole number of blocks. The file system is FFS3 when a file needs the extended
// header, else FFS2. False (with `why`) when a file image is not well formed.
bool EncodeVolume(const VolumeSpec& spec, Bytes& out, std::string* why);

// ---- Reading ---------------------------------------------------------------------------------------
struct ParsedSection {
  EFI_SECTION_TYPE Type = 0;
  std::span<const uint8_t> Whole;  // header included
  std::span<const uint8_t> Body;   // after the common header
};

struct ParsedFile {
  EFI_GUID Name{};
  EFI_FV_FILETYPE Type = 0;
  EFI_FFS_FILE_ATTRIBUTES Attributes = 0;
  uint8_t State = 0;  // positive sense
  uint64_t Offset = 0;
  std::span<const uint8_t> Whole;  // header included
  std::span<const uint8_t> Data;
  uint32_t Alignment = 1;
  bool HasSections = false;
  // Leaf sections in stream order, those inside encapsulations that need no processing
  // included after their encapsulating section.
  std::vector<ParsedSection> Sections;
};

struct ParsedVolume {
  EFI_GUID FileSystem{};
  EFI_FVB_ATTRIBUTES_2 Attributes = 0;
  uint64_t Length = 0;
  uint16_t HeaderLength = 0;
  std::vector<EFI_FV_BLOCK_MAP_ENTRY> BlockMap;
  std::optional<EFI_GUID> Name;
  bool ErasePolarity = false;
  std::vector<ParsedFile> Files;  // the valid files, pad files left out
};

// Checks a volume: header signature, revision, length, block map, checksum, extended header,
// file system; every file's state, header and data checksums, size within the volume,
// alignment and section stream; erased free space. EFI_UNSUPPORTED for a volume of another
// file system, EFI_VOLUME_CORRUPTED (with `why`) for any damage.
EFI_STATUS ParseVolume(std::span<const uint8_t> bytes, ParsedVolume& out, std::string* why);
// The section stream of a file's data.
EFI_STATUS ParseSections(std::span<const uint8_t> data, std::vector<ParsedSection>& out, std::string* why);

// Checksums as the formats define them.
uint16_t Sum16(std::span<const uint8_t> bytes);
uint8_t Sum8(std::span<const uint8_t> bytes);

std::string GuidText(const EFI_GUID& guid);
struct GuidLess {
  bool operator()(const EFI_GUID& a, const EFI_GUID& b) const { return __builtin_memcmp(&a, &b, sizeof a) < 0; }
};
bool ParseGuidText(std::string_view text, EFI_GUID& out);

// ---- Template definition ----------------------------------------------------------------------------
template <class Present>
bool EvaluateDepex(const Depex& depex, Present&& present) {
  std::vector<bool> stack;
  for (size_t i = 0; i < depex.Code.size();) {
    const uint8_t op = depex.Code[i++];
    switch (op) {
      case EFI_DEP_PUSH: {
        EFI_GUID g;
        __builtin_memcpy(&g, depex.Code.data() + i, sizeof g);
        i += sizeof g;
        stack.push_back(present(g));
        break;
      }
      case EFI_DEP_TRUE: stack.push_back(true); break;
      case EFI_DEP_FALSE: stack.push_back(false); break;
      case EFI_DEP_NOT: stack.back() = !stack.back(); break;
      case EFI_DEP_AND:
      case EFI_DEP_OR: {
        const bool b = stack.back();
        stack.pop_back();
        stack.back() = op == EFI_DEP_AND ? (stack.back() && b) : (stack.back() || b);
        break;
      }
      case EFI_DEP_END: return stack.back();
      default: return false;
    }
  }
  return false;
}

}  // namespace sim::fv
