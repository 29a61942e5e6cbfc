#include "bootmgr/bootoptions/load_option.h"

#include "common/byte_reader.h"
#include "common/bytes.h"
#include "common/device_path.h"
#include "common/path_view.h"
#include "common/pool.h"
#include "common/strings.h"

namespace {

inline constexpr UINTN kHeaderSize = 6;         // attributes (4) and file path list length (2)
inline constexpr UINTN kMemberHeaderSize = 8;   // MemberSignature and the member's length
inline constexpr UINTN kSignatureSize = 4;

// Where the parts of one EFI_LOAD_OPTION lie inside a byte range.
struct Layout {
  UINT32 Attributes;
  UINT16 FilePathListLength;
  UINTN DescriptionOffset;
  UINTN DescriptionSize;  // terminator included
  UINTN FilePathOffset;
  UINTN OptionalDataOffset;
  UINTN OptionalDataSize;
};

// Offset just past the first zero UCS-2 character in [from, from + span), or 0 when the span
// holds none.
UINTN EndOfString(const ByteReader& r, UINTN from, UINTN span) {
  for (UINTN at = from; span >= 2 && at <= from + span - 2; at += 2) {
    UINT16 c;
    if (!r.Read(at, c)) return 0;
    if (c == 0) return at + 2;
  }
  return 0;
}

// The layout of the load option in `r`: false unless the header, a terminated description and
// the whole file path list lie inside it.
bool ParseLayout(const ByteReader& r, Layout& out) {
  UINT32 attributes;
  UINT16 pathLength;
  if (!r.Read(0, attributes) || !r.Read(4, pathLength)) return false;
  const UINTN pathStart = EndOfString(r, kHeaderSize, r.Size() - kHeaderSize);
  if (pathStart == 0 || !r.Fits(pathStart, pathLength)) return false;
  out.Attributes = attributes;
  out.FilePathListLength = pathLength;
  out.DescriptionOffset = kHeaderSize;
  out.DescriptionSize = pathStart - kHeaderSize;
  out.FilePathOffset = pathStart;
  out.OptionalDataOffset = pathStart + pathLength;
  out.OptionalDataSize = r.Size() - out.OptionalDataOffset;
  return true;
}

// A pool copy of `size` bytes; size 0 gives NULL and counts as success.
bool CopyOut(const UINT8* source, UINTN size, UINT8** out) {
  *out = nullptr;
  if (size == 0) return true;
  *out = static_cast<UINT8*>(DuplicatePool(EfiBootServicesData, size, source));
  return *out != nullptr;
}

// Appends the record of the load option in `r`. `member`: the bytes are a group member's,
// whose own data starts with PlainSignature; a member does not carry members of its own.
EFI_STATUS DecodeOne(UINT16 number, const ByteReader& r, UINT32* priority, bool member) {
  Layout layout;
  if (!ParseLayout(r, layout)) return EFI_INVALID_PARAMETER;

  BootOption* option = NewBootOption();
  if (option == nullptr) return EFI_OUT_OF_RESOURCES;
  option->Attributes = layout.Attributes;
  option->OptionNumber = number;
  option->SortPriority = *priority;
  *priority += kSortPriorityStep;
  UINT8* description = nullptr;
  UINT8* paths = nullptr;
  if (!CopyOut(r.Data() + layout.DescriptionOffset, layout.DescriptionSize, &description) ||
      !CopyOut(r.Data() + layout.FilePathOffset, layout.FilePathListLength, &paths)) {
    FreePool(description);
    DropBootOption(option);
    return EFI_OUT_OF_RESOURCES;
  }
  option->Description = reinterpret_cast<CHAR16*>(description);
  option->FilePathList = paths;
  option->FilePathListLength = layout.FilePathListLength;

  ByteReader data = r.Sub(layout.OptionalDataOffset, layout.OptionalDataSize);
  UINTN at = 0;
  UINT32 signature = 0;
  EFI_STATUS status = EFI_SUCCESS;
  if (data.Read(0, signature)) {
    if (signature == kPlainSignature) {
      option->FirmwareCreated = TRUE;
      at = kSignatureSize;
    } else if (signature == kGroupSignature && !member) {
      option->FirmwareCreated = TRUE;
      option->IsGroupEntry = TRUE;
      at = kSignatureSize;
      // The members, each decoded from the bytes behind its 8-byte header. A member whose
      // length does not cover its own header and layout ends the members.
      UINT32 next, length;
      while (data.Size() - at > kMemberHeaderSize && data.Read(at, next) && next == kMemberSignature &&
             data.Read(at + 4, length)) {
        if (length > data.Size() - at) break;
        if (length < kMemberHeaderSize) break;
        Layout memberLayout;
        const ByteReader memberBytes = data.Sub(at + kMemberHeaderSize, length - kMemberHeaderSize);
        if (!ParseLayout(memberBytes, memberLayout)) break;
        status = DecodeOne(number, memberBytes, priority, true);
        if (EFI_ERROR(status)) break;
        at += length;
      }
    }
  }

  // What is left is the option's own optional data.
  UINT8* own = nullptr;
  if (!CopyOut(data.Data() + at, data.Size() - at, &own)) return EFI_OUT_OF_RESOURCES;
  option->OptionalData = own;
  option->OptionalDataSize = data.Size() - at;
  return status;
}

UINTN DescriptionBytes(const BootOption* option) {
  const UINTN chars = option->Description != nullptr ? Ucs2LengthBounded(option->Description, kMaxStringChars) : 0;
  return (chars + 1) * sizeof(CHAR16);
}

// Bytes of the EFI_LOAD_OPTION part of a record (header, description, file path list); 0 when
// its file path list is too long for the 16-bit length field.
UINTN LoadOptionPartSize(const BootOption* option) {
  if (option->FilePathListLength > 0xFFFF) return 0;
  return kHeaderSize + DescriptionBytes(option) + static_cast<UINTN>(option->FilePathListLength);
}

class Writer {
 public:
  explicit Writer(UINT8* out) : out_(out) {}
  UINTN Offset() const { return at_; }
  void Bytes(const void* source, UINTN size) {
    if (size != 0) CopyBytes(out_ + at_, source, size);
    at_ += size;
  }
  template <class T> void Value(T value) { Bytes(&value, sizeof(value)); }
  void PatchU32(UINTN offset, UINT32 value) { CopyBytes(out_ + offset, &value, sizeof(value)); }

  void LoadOptionPart(const BootOption* option) {
    Value(option->Attributes);
    Value(static_cast<UINT16>(option->FilePathListLength));
    const UINTN description = DescriptionBytes(option) - sizeof(CHAR16);
    Bytes(option->Description, description);
    Value(static_cast<CHAR16>(0));
    Bytes(option->FilePathList, static_cast<UINTN>(option->FilePathListLength));
  }

 private:
  UINT8* out_;
  UINTN at_ = 0;
};

}  // namespace

bool IsLoadOptionWellFormed(const void* bytes, UINTN size) {
  const ByteReader r(bytes, size);
  if (r.Size() < 8) return false;
  UINT16 pathLength;
  if (!r.Read(4, pathLength)) return false;
  if (pathLength < 4) return false;
  if (pathLength >= size - kHeaderSize) return false;
  const UINTN descriptionSpace = size - kHeaderSize - pathLength;
  if (descriptionSpace < 2) return false;
  const UINTN pathStart = EndOfString(r, kHeaderSize, descriptionSpace);
  if (pathStart == 0) return false;

  // The device paths of the list, back to back; the last one ends exactly at the list's end
  // with a plain End-Entire node.
  const ByteReader paths = r.Sub(pathStart, pathLength);
  if (paths.Size() != pathLength || !PathView(paths.Data(), paths.Size()).IsWellFormedList()) return false;
  static constexpr UINT8 kEndEntire[4] = {END_DEVICE_PATH_TYPE, END_ENTIRE_DEVICE_PATH_SUBTYPE, 4, 0};
  return CompareBytes(paths.Data() + pathLength - 4, kEndEntire, 4) == 0;
}

EFI_STATUS DecodeLoadOption(UINT16 optionNumber, const void* bytes, UINTN size, UINT32* priority) {
  if (bytes == nullptr || priority == nullptr) return EFI_INVALID_PARAMETER;
  BootOption* const before = BootOptionList.Last;
  const UINT32 firstPriority = *priority;
  EFI_STATUS status = DecodeOne(optionNumber, ByteReader(bytes, size), priority, false);
  if (EFI_ERROR(status)) {
    // A record that lost a member or its own data would be written back changed: the variable
    // either comes in whole or not at all.
    while (BootOptionList.Last != before) DropBootOption(BootOptionList.Last);
    *priority = firstPriority;
  }
  return status;
}

EFI_STATUS EncodeLoadOption(const BootOption* option, void** data, UINTN* size, UINTN* memberCount) {
  if (option == nullptr || data == nullptr || size == nullptr) return EFI_INVALID_PARAMETER;
  *data = nullptr;
  *size = 0;
  if (memberCount != nullptr) *memberCount = 0;

  UINTN total = LoadOptionPartSize(option);
  if (total == 0 || !CheckedAdd(total, static_cast<UINTN>(option->OptionalDataSize), total))
    return EFI_INVALID_PARAMETER;
  UINTN members = 0;
  if (option->FirmwareCreated) {
    if (!CheckedAdd(total, kSignatureSize, total)) return EFI_INVALID_PARAMETER;
    for (const BootOption* m = option->Next; m != nullptr && m->OptionNumber == option->OptionNumber; m = m->Next) {
      const UINTN part = LoadOptionPartSize(m);
      UINTN memberSize = 0;
      if (part == 0 || !CheckedAdd(part, kMemberHeaderSize + kSignatureSize, memberSize) ||
          !CheckedAdd(memberSize, static_cast<UINTN>(m->OptionalDataSize), memberSize) || memberSize > 0xFFFFFFFFu ||
          !CheckedAdd(total, memberSize, total))
        return EFI_INVALID_PARAMETER;
      ++members;
    }
  }

  auto* buffer = static_cast<UINT8*>(AllocBootPool(total));
  if (buffer == nullptr) return EFI_OUT_OF_RESOURCES;
  Writer w(buffer);
  w.LoadOptionPart(option);
  if (option->FirmwareCreated) {
    w.Value((members != 0 || option->IsGroupEntry) ? kGroupSignature : kPlainSignature);
    const BootOption* m = option->Next;
    for (UINTN i = 0; i < members; ++i, m = m->Next) {
      const UINTN start = w.Offset();
      w.Value(kMemberSignature);
      w.Value(static_cast<UINT32>(0));
      w.LoadOptionPart(m);
      w.Value(kPlainSignature);
      w.Bytes(m->OptionalData, static_cast<UINTN>(m->OptionalDataSize));
      w.PatchU32(start + 4, static_cast<UINT32>(w.Offset() - start));
    }
  }
  w.Bytes(option->OptionalData, static_cast<UINTN>(option->OptionalDataSize));

  *data = buffer;
  *size = total;
  if (memberCount != nullptr) *memberCount = members;
  return EFI_SUCCESS;
}

bool ViewLoadOption(const void* bytes, UINTN size, LoadOptionView* view) {
  if (view == nullptr) return false;
  const ByteReader r(bytes, size);
  Layout layout;
  if (!ParseLayout(r, layout)) return false;
  const UINT8* path = r.Data() + layout.FilePathOffset;
  if (!PathView(path, layout.FilePathListLength).IsWellFormed()) return false;
  if (layout.OptionalDataSize > 0xFFFFFFFFu) return false;
  view->Attributes = layout.Attributes;
  view->Description = r.Data() + layout.DescriptionOffset;
  view->DescriptionSize = layout.DescriptionSize;
  view->FilePath = reinterpret_cast<const EFI_DEVICE_PATH_PROTOCOL*>(path);
  view->FilePathListLength = layout.FilePathListLength;
  view->OptionalData = layout.OptionalDataSize != 0 ? r.Data() + layout.OptionalDataOffset : nullptr;
  view->OptionalDataSize = static_cast<UINT32>(layout.OptionalDataSize);
  return true;
}
