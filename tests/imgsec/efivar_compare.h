// The independent formatter the driver's device path text is compared with: efivar's
// efidp_format_device_path, and the normalisation both sides go through before comparing.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace imgsec_test {

// efivar's text for a path (end node included); empty with ok=false when it refuses the path.
std::string EfivarText(const std::vector<uint8_t>& path, bool& ok);

// The one normalisation both sides go through: numbers are compared by value. The UEFI text
// forms let a numeric field be written in decimal or as a "0x" hexadecimal number, and the
// driver's formatter writes hexadecimal digits in upper case where efivar writes lower case; so
// every "0x" number and every decimal number becomes its decimal value, and every other run of
// hexadecimal digits (GUIDs, byte strings) goes to lower case.
std::string NormaliseNumbers(const std::string& text);

}  // namespace imgsec_test
