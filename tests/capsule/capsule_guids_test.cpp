// The GUIDs of the firmware update interfaces against their registry (text) forms, so that a
// byte slipped in transcription fails here rather than as a protocol nobody finds.
#include <gtest/gtest.h>

#include <cstdio>
#include <string>

#include "uefi/pi_protocols.h"
#include "uefi/protocols/capsule_hooks.h"

namespace {

std::string Text(const EFI_GUID& g) {
  char s[37];
  std::snprintf(s, sizeof s, "%08X-%04X-%04X-%02X%02X-%02X%02X%02X%02X%02X%02X", g.Data1, g.Data2, g.Data3, g.Data4[0],
                g.Data4[1], g.Data4[2], g.Data4[3], g.Data4[4], g.Data4[5], g.Data4[6], g.Data4[7]);
  return s;
}

TEST(CapsuleGuids, MatchTheirTextForms) {
  EXPECT_EQ(Text(BIOS_GUARD_FMP_IMAGE_TYPE_GUID), "A6899081-A808-51DA-B29E-465986B44948");
  EXPECT_EQ(Text(BIOS_GUARD_SMM_HANDLER_GUID), "98643255-49B4-4C9F-9338-E48DFBB41B81");
  EXPECT_EQ(Text(CAPSULE_UPDATE_DATA_VARIABLE_GUID), "711C703F-C285-4B10-A3B0-36ECBD3C8BE2");
  EXPECT_EQ(Text(CAPSULE_CLEANUP_HOOK_PROTOCOL_GUID), "EFE61723-F2EE-4B99-8EE7-572E34A3E429");
  EXPECT_EQ(Text(CAPSULE_PROCESS_HOOK_PROTOCOL_GUID), "A340C064-723C-4A9C-A4DD-D5B47A26FBB0");
  EXPECT_EQ(Text(EFI_SMM_COMMUNICATION_PROTOCOL_GUID), "C68ED8E2-9DC6-4CBD-9D94-DB65ACC5C332");
}

}  // namespace
