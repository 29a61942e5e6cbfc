/*
 * Answers the HII database and string protocols from a table of package lists keyed by handle
 * value. Lists enter through AddList, which both NewPackageList and the model's own Add use to
 * copy, check and split the bytes. Queries then look up a list by handle and walk its packages,
 * leaving the decoding of string packages to the helpers from hii_packages. Both protocols sit on
 * one handle and share one Impl, so a list registered through the database is at once visible to
 * string queries.
 */
#include "sim/services/hii_database.h"

#include <cstring>
#include <map>

#include "sim/services/hii_packages.h"

namespace sim {

struct HiiDatabase::Impl {
  // The protocol structures come first so that an interface pointer leads back to its Impl.
  struct DatabaseIface {
    // Has to be the first member of its wrapper, because From casts the protocol pointer to the
    // wrapper. Each protocol carries its own Owner, since the two wrappers lie at different
    // offsets in Impl.
    EFI_HII_DATABASE_PROTOCOL Protocol;
    Impl* Owner;
  } database;
  struct StringIface {
    EFI_HII_STRING_PROTOCOL Protocol;
    Impl* Owner;
  } strings;

  struct List {
    // Must not change once `packages` has been filled, or the pointers there would no longer
    // match.
    std::vector<uint8_t> bytes;
    std::vector<HiiPackage> packages;  // pointing into bytes
    EFI_HANDLE driver;
  };
  // Handle values only grow, so iterating the map visits lists in the order they were registered.
  // Map nodes do not move, so a List pointer stays valid while other lists come and go.
  std::map<uintptr_t, List> lists;  // by handle value
  // Handles are plain numbers that are never dereferenced: 0x4000, 0x4010, 0x4020 and so on.
  // Removal does not give a number back, so a stale handle finds nothing instead of a newer list.
  uintptr_t nextHandle = 0x4000;
  std::vector<StringRequest> requests;

  static Impl* From(const EFI_HII_DATABASE_PROTOCOL* p) {
    return reinterpret_cast<const DatabaseIface*>(p)->Owner;
  }
  static Impl* From(const EFI_HII_STRING_PROTOCOL* p) { return reinterpret_cast<const StringIface*>(p)->Owner; }

  // Gives nullptr for an unknown handle; the callers choose the status, which is not the same for
  // all of them.
  List* Find(EFI_HII_HANDLE h) {
    auto it = lists.find(reinterpret_cast<uintptr_t>(h));
    return it == lists.end() ? nullptr : &it->second;
  }

  // Nothing is stored until the bytes have passed the split, so a malformed list leaves the table
  // and the next handle value untouched.
  EFI_HII_HANDLE AddList(const uint8_t* bytes, size_t size, EFI_HANDLE driver) {
    List l;
    l.bytes.assign(bytes, bytes + size);
    // Serves as the validity check. The split over the stored copy below can be dereferenced
    // directly because it sees the same bytes.
    auto packages = SplitPackageList(l.bytes.data(), l.bytes.size());
    if (!packages) return nullptr;
    l.driver = driver;
    const uintptr_t h = nextHandle;
    nextHandle += 0x10;
    auto& stored = lists[h] = std::move(l);
    // Re-split over the stored copy so that the package pointers refer to it.
    stored.packages = *SplitPackageList(stored.bytes.data(), stored.bytes.size());
    return reinterpret_cast<EFI_HII_HANDLE>(h);
  }

  // ---- EFI_HII_DATABASE_PROTOCOL ----
  static EFI_STATUS EFIAPI NewPackageList(const EFI_HII_DATABASE_PROTOCOL* This,
                                          const EFI_HII_PACKAGE_LIST_HEADER* list, EFI_HANDLE driver,
                                          EFI_HII_HANDLE* handle) {
    if (list == nullptr || handle == nullptr) return EFI_INVALID_PARAMETER;
    Impl* self = From(This);
    // A repeat is refused only for the same list GUID under the same non-null driver handle. The
    // same GUID from another driver, or with no driver, gets a second entry. The GUID can be
    // compared at the start of the bytes because it is the first field of a list.
    for (auto& [h, l] : self->lists)
      if (std::memcmp(l.bytes.data(), &list->PackageListGuid, sizeof(EFI_GUID)) == 0 && l.driver == driver &&
          driver != nullptr)
        return EFI_INVALID_PARAMETER;  // the same list GUID again for this driver handle
    // The protocol passes no size, so the length comes from the list's own header.
    EFI_HII_HANDLE h = self->AddList(reinterpret_cast<const uint8_t*>(list), list->PackageLength, driver);
    if (h == nullptr) return EFI_INVALID_PARAMETER;
    *handle = h;
    return EFI_SUCCESS;
  }
  static EFI_STATUS EFIAPI RemovePackageList(const EFI_HII_DATABASE_PROTOCOL* This, EFI_HII_HANDLE handle) {
    Impl* self = From(This);
    // Erasing drops the bytes together with the package pointers into them; erase returns 0 for a
    // handle that is not registered.
    return self->lists.erase(reinterpret_cast<uintptr_t>(handle)) ? EFI_SUCCESS : EFI_NOT_FOUND;
  }
  static EFI_STATUS EFIAPI UpdatePackageList(const EFI_HII_DATABASE_PROTOCOL*, EFI_HII_HANDLE,
                                             const EFI_HII_PACKAGE_LIST_HEADER*) {
    return EFI_UNSUPPORTED;
  }
  static EFI_STATUS EFIAPI ListPackageLists(const EFI_HII_DATABASE_PROTOCOL* This, UINT8 type, const EFI_GUID*,
                                            UINTN* length, EFI_HII_HANDLE* handles) {
    // Null handles with a length of zero form the size query. The length check below then returns
    // before anything is copied to the null pointer.
    if (length == nullptr || (handles == nullptr && *length != 0)) return EFI_INVALID_PARAMETER;
    Impl* self = From(This);
    std::vector<EFI_HII_HANDLE> found;
    for (auto& [h, l] : self->lists) {
      // EFI_HII_PACKAGE_TYPE_ALL accepts even a list without packages; any other type needs at
      // least one package of that type.
      bool match = type == EFI_HII_PACKAGE_TYPE_ALL;
      for (const HiiPackage& p : l.packages) match = match || p.type == type;
      if (match) found.push_back(reinterpret_cast<EFI_HII_HANDLE>(h));
    }
    if (found.empty()) return EFI_NOT_FOUND;
    const UINTN need = found.size() * sizeof(EFI_HII_HANDLE);
    // Lengths are in bytes. Three matches with 8-byte handles need 24, so a caller offering 16
    // gets no handles, only the value 24 to retry with.
    if (*length < need) {
      *length = need;
      return EFI_BUFFER_TOO_SMALL;
    }
    std::memcpy(handles, found.data(), need);
    *length = need;
    return EFI_SUCCESS;
  }
  static EFI_STATUS EFIAPI ExportPackageLists(const EFI_HII_DATABASE_PROTOCOL* This, EFI_HII_HANDLE handle,
                                              UINTN* size, EFI_HII_PACKAGE_LIST_HEADER* buffer) {
    if (size == nullptr || (buffer == nullptr && *size != 0)) return EFI_INVALID_PARAMETER;
    List* l = From(This)->Find(handle);
    if (l == nullptr) return EFI_NOT_FOUND;
    // The list goes out byte for byte as it was registered, or not at all: a short buffer receives
    // only the required size.
    if (*size < l->bytes.size()) {
      *size = l->bytes.size();
      return EFI_BUFFER_TOO_SMALL;
    }
    std::memcpy(buffer, l->bytes.data(), l->bytes.size());
    *size = l->bytes.size();
    return EFI_SUCCESS;
  }
  static EFI_STATUS EFIAPI RegisterPackageNotify(const EFI_HII_DATABASE_PROTOCOL*, UINT8, const EFI_GUID*,
                                                 EFI_HII_DATABASE_NOTIFY, EFI_HII_DATABASE_NOTIFY_TYPE, EFI_HANDLE*) {
    return EFI_UNSUPPORTED;
  }
  static EFI_STATUS EFIAPI UnregisterPackageNotify(const EFI_HII_DATABASE_PROTOCOL*, EFI_HANDLE) {
    return EFI_UNSUPPORTED;
  }
  static EFI_STATUS EFIAPI FindKeyboardLayouts(const EFI_HII_DATABASE_PROTOCOL*, UINT16*, EFI_GUID*) {
    return EFI_UNSUPPORTED;
  }
  static EFI_STATUS EFIAPI GetKeyboardLayout(const EFI_HII_DATABASE_PROTOCOL*, const EFI_GUID*, UINT16*,
                                             EFI_HII_KEYBOARD_LAYOUT*) {
    return EFI_UNSUPPORTED;
  }
  static EFI_STATUS EFIAPI SetKeyboardLayout(const EFI_HII_DATABASE_PROTOCOL*, const EFI_GUID*) {
    return EFI_UNSUPPORTED;
  }
  static EFI_STATUS EFIAPI GetPackageListHandle(const EFI_HII_DATABASE_PROTOCOL* This, EFI_HII_HANDLE handle,
                                                EFI_HANDLE* driver) {
    if (driver == nullptr) return EFI_INVALID_PARAMETER;
    List* l = From(This)->Find(handle);
    // An unknown handle is an invalid parameter here, because EFI_NOT_FOUND is used for a known
    // list that was registered without a driver. In that case `driver` is still written, as null.
    if (l == nullptr) return EFI_INVALID_PARAMETER;
    *driver = l->driver;
    return l->driver != nullptr ? EFI_SUCCESS : EFI_NOT_FOUND;
  }

  // ---- EFI_HII_STRING_PROTOCOL ----
  static EFI_STATUS EFIAPI NewString(const EFI_HII_STRING_PROTOCOL*, EFI_HII_HANDLE, EFI_STRING_ID*,
                                     const CHAR8*, const CHAR16*, const CHAR16*, const EFI_FONT_INFO*) {
    return EFI_UNSUPPORTED;
  }
  static EFI_STATUS EFIAPI GetString(const EFI_HII_STRING_PROTOCOL* This, const CHAR8* language,
                                     EFI_HII_HANDLE handle, EFI_STRING_ID id, EFI_STRING string, UINTN* size,
                                     EFI_FONT_INFO** fontInfo) {
    Impl* self = From(This);
    // Identifier 0 is rejected because string identifiers start at 1.
    if (language == nullptr || size == nullptr || id == 0 || (string == nullptr && *size != 0))
      return EFI_INVALID_PARAMETER;
    // Logged after the argument checks but before the lookup. A caller that first asks for the
    // size and then fetches the text leaves two entries.
    self->requests.push_back({language, id});
    List* l = self->Find(handle);
    if (l == nullptr) return EFI_NOT_FOUND;
    bool languageFound = false;
    for (const HiiPackage& p : l->packages) {
      // The language has to match exactly, including case; there is no fallback from a regional
      // tag to its base language.
      if (p.type != EFI_HII_PACKAGE_STRINGS || StringPackageLanguage(p) != language) continue;
      languageFound = true;
      std::u16string text;
      const StringLookup r = FindString(p, id, &text);
      // A malformed package ends the search at once, while a package that merely lacks the
      // identifier lets a later package of the same language answer.
      if (r == StringLookup::Malformed) return EFI_NOT_FOUND;
      if (r == StringLookup::NotFound) continue;
      // The size is in bytes and includes the terminator: a text of 5 characters needs (5 + 1) * 2
      // = 12.
      const UINTN need = (text.size() + 1) * sizeof(CHAR16);
      if (*size < need) {
        *size = need;
        return EFI_BUFFER_TOO_SMALL;
      }
      std::memcpy(string, text.c_str(), need);
      *size = need;
      // No font information is kept, so a caller that asks for it gets null and has nothing to
      // free.
      if (fontInfo != nullptr) *fontInfo = nullptr;
      return EFI_SUCCESS;
    }
    // Tells a language that exists without this string from a language the list does not have.
    return languageFound ? EFI_NOT_FOUND : EFI_INVALID_LANGUAGE;
  }
  static EFI_STATUS EFIAPI SetString(const EFI_HII_STRING_PROTOCOL*, EFI_HII_HANDLE, EFI_STRING_ID, const CHAR8*,
                                     const CHAR16*, const EFI_FONT_INFO*) {
    return EFI_UNSUPPORTED;
  }
  // Languages appear in package order, and one that has two packages appears twice. "en-US" and
  // "fr-FR" join to 11 characters and need 12 bytes. A list without string packages succeeds with
  // an empty string of 1 byte.
  static EFI_STATUS EFIAPI GetLanguages(const EFI_HII_STRING_PROTOCOL* This, EFI_HII_HANDLE handle,
                                        CHAR8* languages, UINTN* size) {
    if (size == nullptr || (languages == nullptr && *size != 0)) return EFI_INVALID_PARAMETER;
    List* l = From(This)->Find(handle);
    if (l == nullptr) return EFI_NOT_FOUND;
    std::string joined;
    for (const HiiPackage& p : l->packages) {
      if (p.type != EFI_HII_PACKAGE_STRINGS) continue;
      if (!joined.empty()) joined.push_back(';');
      joined += StringPackageLanguage(p);
    }
    const UINTN need = joined.size() + 1;
    if (*size < need) {
      *size = need;
      return EFI_BUFFER_TOO_SMALL;
    }
    std::memcpy(languages, joined.c_str(), need);
    *size = need;
    return EFI_SUCCESS;
  }
  static EFI_STATUS EFIAPI GetSecondaryLanguages(const EFI_HII_STRING_PROTOCOL*, EFI_HII_HANDLE, const CHAR8*,
                                                 CHAR8*, UINTN*) {
    return EFI_UNSUPPORTED;
  }
};

// The tables are filled by position, so the functions must follow the member order of the protocol
// structures. They are complete before they are installed, as a published interface can be called
// right away.
HiiDatabase::HiiDatabase(Platform& platform) : platform_(platform), impl_(std::make_unique<Impl>()) {
  impl_->database = {{Impl::NewPackageList, Impl::RemovePackageList, Impl::UpdatePackageList,
                      Impl::ListPackageLists, Impl::ExportPackageLists, Impl::RegisterPackageNotify,
                      Impl::UnregisterPackageNotify, Impl::FindKeyboardLayouts, Impl::GetKeyboardLayout,
                      Impl::SetKeyboardLayout, Impl::GetPackageListHandle},
                     impl_.get()};
  impl_->strings = {{Impl::NewString, Impl::GetString, Impl::SetString, Impl::GetLanguages,
                     Impl::GetSecondaryLanguages},
                    impl_.get()};
  ModelScope scope(platform_);
  EFI_BOOT_SERVICES* bs = platform_.BootServices();
  // `handle_` is null here, so this call creates the handle; the next one finds it set and adds
  // the string protocol to the same handle.
  bs->InstallProtocolInterface(&handle_, &EFI_HII_DATABASE_PROTOCOL_GUID, EFI_NATIVE_INTERFACE,
                               &impl_->database.Protocol);
  bs->InstallProtocolInterface(&handle_, &EFI_HII_STRING_PROTOCOL_GUID, EFI_NATIVE_INTERFACE,
                               &impl_->strings.Protocol);
}

// Skipped when another platform is current. Otherwise both interfaces are withdrawn while `impl_`
// is still alive, using the same pointers as at installation.
HiiDatabase::~HiiDatabase() {
  if (Platform::Current() != &platform_ || handle_ == nullptr) return;
  ModelScope scope(platform_);
  EFI_BOOT_SERVICES* bs = platform_.BootServices();
  bs->UninstallProtocolInterface(handle_, &EFI_HII_STRING_PROTOCOL_GUID, &impl_->strings.Protocol);
  bs->UninstallProtocolInterface(handle_, &EFI_HII_DATABASE_PROTOCOL_GUID, &impl_->database.Protocol);
}

EFI_HII_DATABASE_PROTOCOL* HiiDatabase::Database() { return &impl_->database.Protocol; }
EFI_HII_STRING_PROTOCOL* HiiDatabase::Strings() { return &impl_->strings.Protocol; }

// Goes straight to AddList and so skips the duplicate check that NewPackageList makes for a driver
// handle.
EFI_HII_HANDLE HiiDatabase::Add(const std::vector<uint8_t>& list, EFI_HANDLE driverHandle) {
  return impl_->AddList(list.data(), list.size(), driverHandle);
}

size_t HiiDatabase::Count() const { return impl_->lists.size(); }

// An unknown handle gives an empty result, the same as a list without string packages.
std::vector<std::string> HiiDatabase::Languages(EFI_HII_HANDLE handle) const {
  std::vector<std::string> out;
  if (Impl::List* l = impl_->Find(handle))
    for (const HiiPackage& p : l->packages)
      if (p.type == EFI_HII_PACKAGE_STRINGS) out.push_back(StringPackageLanguage(p));
  return out;
}

// Refers to the live log, which grows with later GetString calls.
const std::vector<HiiDatabase::StringRequest>& HiiDatabase::StringRequests() const { return impl_->requests; }

}  // namespace sim
