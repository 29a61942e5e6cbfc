// The platform's Secure Boot databases for machines that model the vendor's own certificate:
// the published "db" of most PCs (tests/data/secureboot/db-2011.esl) with, when asked for, one
// more EFI_CERT_X509_GUID list holding the platform vendor's certificate under the vendor's
// SignatureOwner. The vendor list is made by efitools' cert-to-efi-sig-list from a certificate
// that openssl makes once per process.
//
//   std::vector<uint8_t> db = sim::secure_setup::DbWithVendorCertificate(dataDir, kVendorOwner);
//   machine.SetVariable(u"db", EFI_IMAGE_SECURITY_DATABASE_GUID, 7, db);
#pragma once

#include <cstdint>
#include <filesystem>
#include <vector>

#include "uefi/base.h"

namespace sim::secure_setup {

// The SignatureOwner of the platform vendor's certificate in "db" (a platform setting; the boot
// manager is built with the same GUID).
inline constexpr EFI_GUID kVendorCertificateOwner = {
    0x3E1F7C52, 0x9A04, 0x4B6D, {0x8F, 0x21, 0x5C, 0xE0, 0x7A, 0x93, 0xD4, 0x16}};

// The bytes of a file (throws when it cannot be read).
std::vector<uint8_t> ReadDataFile(const std::filesystem::path& path);

// The vendor's certificate, DER (made once per process).
const std::vector<uint8_t>& VendorCertificateDer();

// One EFI_SIGNATURE_LIST of type EFI_CERT_X509_GUID with the vendor's certificate owned by
// `owner`, as cert-to-efi-sig-list writes it.
std::vector<uint8_t> VendorCertificateList(const EFI_GUID& owner);

// The published "db" (db-2011.esl in `dataDir`), and the same with the vendor list appended.
std::vector<uint8_t> PublishedDb(const std::filesystem::path& dataDir);
std::vector<uint8_t> DbWithVendorCertificate(const std::filesystem::path& dataDir, const EFI_GUID& owner);

}  // namespace sim::secure_setup
