// libFuzzer target for the boot-order policies: the outside bytes are "ACTBootOrder",
// "RuvoAssignedBootOrder", "BootOrder" and the Boot#### variables it names, served by a small
// variable store, and the file path lists of the boot option records. The input is a series of
// blocks (a 16-bit length, then that many bytes): ACT, the request, "BootOrder", then one
// Boot#### per block, numbered from 0, each also made into a record whose file path list is
// the block's bytes. Every buffer has exactly its size, so ASan reports any read past it.
// "BootOrder" must come out of the ACT reordering as a permutation of what went in.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "bootmgr/orders/orders.h"
#include "bootmgr/steps/steps.h"
#include "common/bytes.h"
#include "common/pool.h"
#include "fuzz/fuzz_pool.h"

namespace {

struct StoredVariable {
  std::u16string Name;
  EFI_GUID Guid;
  UINT32 Attributes;
  std::vector<uint8_t> Data;
};
std::vector<StoredVariable> gStore;

std::u16string NameOf(const CHAR16* name) {
  std::u16string out;
  for (; name != nullptr && *name != 0 && out.size() < 64; ++name) out.push_back(static_cast<char16_t>(*name));
  return out;
}

StoredVariable* Find(const CHAR16* name, const EFI_GUID* guid) {
  const std::u16string n = NameOf(name);
  for (StoredVariable& v : gStore)
    if (v.Name == n && CompareBytes(&v.Guid, guid, sizeof(EFI_GUID)) == 0) return &v;
  return nullptr;
}

EFI_STATUS EFIAPI GetVariable(const CHAR16* name, const EFI_GUID* guid, UINT32* attributes, UINTN* size, VOID* data) {
  if (name == nullptr || guid == nullptr || size == nullptr) return EFI_INVALID_PARAMETER;
  const StoredVariable* v = Find(name, guid);
  if (v == nullptr) return EFI_NOT_FOUND;
  if (*size < v->Data.size()) {
    *size = v->Data.size();
    return EFI_BUFFER_TOO_SMALL;
  }
  if (data == nullptr) return EFI_INVALID_PARAMETER;
  if (!v->Data.empty()) std::memcpy(data, v->Data.data(), v->Data.size());
  *size = v->Data.size();
  if (attributes != nullptr) *attributes = v->Attributes;
  return EFI_SUCCESS;
}

EFI_STATUS EFIAPI SetVariable(const CHAR16* name, const EFI_GUID* guid, UINT32 attributes, UINTN size,
                              const VOID* data) {
  if (name == nullptr || guid == nullptr || (size != 0 && data == nullptr)) return EFI_INVALID_PARAMETER;
  StoredVariable* v = Find(name, guid);
  if (size == 0 || attributes == 0) {
    if (v == nullptr) return EFI_NOT_FOUND;
    gStore.erase(gStore.begin() + (v - gStore.data()));
    return EFI_SUCCESS;
  }
  const auto* bytes = static_cast<const uint8_t*>(data);
  if (v == nullptr) {
    gStore.push_back({NameOf(name), *guid, attributes, {}});
    v = &gStore.back();
  }
  v->Attributes = attributes;
  v->Data.assign(bytes, bytes + size);
  return EFI_SUCCESS;
}

void Init() {
  static EFI_RUNTIME_SERVICES rt{};
  static EFI_SYSTEM_TABLE st{};
  rt.GetVariable = GetVariable;
  rt.SetVariable = SetVariable;
  st.BootServices = &fuzz::FuzzBootServices();
  st.RuntimeServices = &rt;
  UtilityLayerInit(nullptr, &st);
}

void Put(const std::u16string& name, const EFI_GUID& guid, std::vector<uint8_t> data) {
  if (!data.empty()) gStore.push_back({name, guid, 7, std::move(data)});
}

std::u16string BootName(unsigned number) {
  static const char16_t kDigits[] = u"0123456789ABCDEF";
  std::u16string name = u"Boot";
  for (int shift = 12; shift >= 0; shift -= 4) name.push_back(kDigits[(number >> shift) & 0xF]);
  return name;
}

std::vector<uint16_t> Entries(const std::vector<uint8_t>& data) {
  std::vector<uint16_t> out;
  for (size_t i = 0; i + 1 < data.size(); i += 2) out.push_back(static_cast<uint16_t>(data[i] | data[i + 1] << 8));
  return out;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static bool initialised = (Init(), true);
  (void)initialised;
  gStore.clear();
  DropAllBootOptions();

  std::vector<std::vector<uint8_t>> blocks;
  for (size_t at = 0; at + 2 <= size && blocks.size() < 16;) {
    const size_t length = std::min<size_t>(data[at] | data[at + 1] << 8, size - at - 2);
    blocks.emplace_back(data + at + 2, data + at + 2 + length);
    at += 2 + length;
  }
  blocks.resize(std::max<size_t>(blocks.size(), 3));
  Put(kActBootOrderName, ACT_BOOT_ORDER_GUID, blocks[0]);
  Put(kAssignedBootOrderName, ASSIGNED_BOOT_ORDER_GUID, blocks[1]);
  Put(u"BootOrder", EFI_GLOBAL_VARIABLE, blocks[2]);
  for (size_t i = 3; i < blocks.size(); ++i) {
    const unsigned number = static_cast<unsigned>(i - 3);
    Put(BootName(number), EFI_GLOBAL_VARIABLE, blocks[i]);
    BootOption* option = NewBootOption();
    if (option == nullptr) std::abort();
    option->OptionNumber = static_cast<UINT16>(number);
    option->GroupKey = blocks[i].empty() ? 0 : blocks[i][0];
    option->Attributes = blocks[i].size() > 1 ? blocks[i][1] : LOAD_OPTION_ACTIVE;
    if (!blocks[i].empty()) {
      option->FilePathList = static_cast<UINT8*>(AllocBootPool(blocks[i].size()));
      if (option->FilePathList == nullptr) std::abort();
      std::memcpy(option->FilePathList, blocks[i].data(), blocks[i].size());
      option->FilePathListLength = blocks[i].size();
    }
  }

  WriteDefaultBootOrder();
  ApplyAssignedBootOrder();
  ApplyActBootOrder();

  // The reordering only moves entries: the same numbers, as many times each.
  std::vector<uint16_t> before = Entries(blocks[2]);
  const StoredVariable* order = Find(u"BootOrder", &EFI_GLOBAL_VARIABLE);
  if (blocks[2].empty() != (order == nullptr)) std::abort();
  if (order != nullptr) {
    if (order->Data.size() != blocks[2].size()) std::abort();
    std::vector<uint16_t> after = Entries(order->Data);
    std::sort(before.begin(), before.end());
    std::sort(after.begin(), after.end());
    if (before != after) std::abort();
  }
  DropAllBootOptions();
  return 0;
}
