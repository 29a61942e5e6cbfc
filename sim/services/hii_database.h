// The HII database and HII string protocols of the platform model, working on real package
// lists: NewPackageList keeps a copy of the list, GetLanguages answers from its string
// packages, GetString reads their string blocks. What the drivers do not use (forms, fonts,
// images, keyboard layouts, notifications, NewString/SetString) answers EFI_UNSUPPORTED.
//
//   sim::HiiDatabase hii(platform);            // installs both protocols on a new handle
//   EFI_HII_HANDLE h = hii.Add(packageListBytes);   // as another component would
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "sim/core/platform.h"
#include "uefi/protocols/hii.h"

namespace sim {

class HiiDatabase {
 public:
  explicit HiiDatabase(Platform& platform);
  ~HiiDatabase();
  HiiDatabase(const HiiDatabase&) = delete;
  HiiDatabase& operator=(const HiiDatabase&) = delete;

  EFI_HANDLE Handle() const { return handle_; }
  EFI_HII_DATABASE_PROTOCOL* Database();
  EFI_HII_STRING_PROTOCOL* Strings();

  // Registers a package list from the model's side; nullptr when it is malformed.
  EFI_HII_HANDLE Add(const std::vector<uint8_t>& list, EFI_HANDLE driverHandle = nullptr);
  size_t Count() const;
  // The languages of a registered list in package order (what GetLanguages joins with ';').
  std::vector<std::string> Languages(EFI_HII_HANDLE handle) const;
  // Every GetString call: the language asked for and the identifier.
  struct StringRequest {
    std::string language;
    EFI_STRING_ID id;
  };
  const std::vector<StringRequest>& StringRequests() const;

  struct Impl;

 private:
  Platform& platform_;
  std::unique_ptr<Impl> impl_;
  EFI_HANDLE handle_ = nullptr;
};

}  // namespace sim
