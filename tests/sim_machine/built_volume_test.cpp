// The driver volume and firmware files the build makes: what the model reads from them, and
// what UEFIExtract, a firmware image parser of the ecosystem, finds in them (both files with
// their names, dependency sections and valid checksums, PE32 bodies byte-identical to the
// .efi files).
#include <gtest/gtest.h>

#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "sim/loader/file_bytes.h"
#include "sim/machine/default_machine.h"
#include "sim/machine/firmware_volume_format.h"

#if defined(FIRMWARE_DIR) && defined(EFI_IMAGE_DIR)

namespace sim::machine {
namespace {

namespace fs = std::filesystem;

struct Expected {
  const char* name;
  EFI_GUID file;
  std::string efi;
  std::string depex;
};

std::vector<Expected> Drivers() {
  return {{"imgsec", kImgsecFile, std::string(EFI_IMAGE_DIR) + "/imgsec/imgsec.efi", "TRUE END"},
          {"bootmgr", kBootmgrFile, std::string(EFI_IMAGE_DIR) + "/bootmgr/bootmgr.efi",
           "PUSH 1E5668E2-8481-11D4-BCF1-0080C73C8881 END"}};
}

std::string Text(const fs::path& p) {
  std::ifstream in(p);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

std::string LineWith(const std::string& text, const std::string& start) {
  const size_t at = text.find("\n" + start);
  if (at == std::string::npos) return {};
  return text.substr(at + 1, text.find('\n', at + 1) - at - 1);
}

std::string Ui(const fv::ParsedFile& f) {
  for (const fv::ParsedSection& s : f.Sections)
    if (s.Type == EFI_SECTION_USER_INTERFACE) {
      std::string out;
      for (size_t i = 0; i + 1 < s.Body.size() && s.Body[i]; i += 2) out += static_cast<char>(s.Body[i]);
      return out;
    }
  return {};
}

TEST(BuiltVolume, TheModelFindsBothDriversWithTheirSectionsAndTheFfsFilesAreTheVolumesFiles) {
  const std::vector<uint8_t> volume = loader::ReadFileBytes(std::string(FIRMWARE_DIR) + "/drivers.fv");
  fv::ParsedVolume v;
  std::string why;
  ASSERT_EQ(fv::ParseVolume(volume, v, &why), EFI_SUCCESS) << why;
  ASSERT_TRUE(v.Name.has_value());
  EXPECT_EQ(*v.Name, kDriverVolume);
  EXPECT_TRUE(v.ErasePolarity);
  ASSERT_EQ(v.Files.size(), 2u);
  const std::vector<Expected> drivers = Drivers();
  for (size_t i = 0; i < drivers.size(); ++i) {
    const Expected& want = drivers[i];
    SCOPED_TRACE(want.name);
    const fv::ParsedFile& f = v.Files[i];
    EXPECT_EQ(f.Name, want.file);
    EXPECT_EQ(f.Type, EFI_FV_FILETYPE_DRIVER);
    EXPECT_EQ(Ui(f), want.name);
    std::vector<EFI_SECTION_TYPE> types;
    for (const fv::ParsedSection& s : f.Sections) {
      types.push_back(s.Type);
      if (s.Type == EFI_SECTION_PE32)
        EXPECT_TRUE(std::vector<uint8_t>(s.Body.begin(), s.Body.end()) == loader::ReadFileBytes(want.efi));
      if (s.Type == EFI_SECTION_DXE_DEPEX) EXPECT_EQ(fv::DepexText(s.Body), want.depex);
    }
    EXPECT_EQ(types, (std::vector<EFI_SECTION_TYPE>{EFI_SECTION_PE32, EFI_SECTION_DXE_DEPEX, EFI_SECTION_VERSION,
                                                    EFI_SECTION_USER_INTERFACE}));
    // The .ffs file is the file as the volume holds it, its state bits written for erase
    // polarity 0 there and 1 here.
    std::vector<uint8_t> ffs = loader::ReadFileBytes(std::string(FIRMWARE_DIR) + "/" + want.name + ".ffs");
    ASSERT_EQ(ffs.size(), f.Whole.size());
    EXPECT_EQ(ffs[23], 0x07);
    ffs[23] = static_cast<uint8_t>(~ffs[23]);
    EXPECT_TRUE(ffs == std::vector<uint8_t>(f.Whole.begin(), f.Whole.end()));
  }
  // The host flavour's volume has the same shape, the shared objects in the host image section.
  const std::vector<uint8_t> host = loader::ReadFileBytes(std::string(FIRMWARE_DIR) + "/drivers_host.fv");
  fv::ParsedVolume h;
  ASSERT_EQ(fv::ParseVolume(host, h, &why), EFI_SUCCESS) << why;
  ASSERT_EQ(h.Files.size(), 2u);
  for (size_t i = 0; i < 2; ++i) {
    EXPECT_EQ(h.Files[i].Name, v.Files[i].Name);
    ASSERT_FALSE(h.Files[i].Sections.empty());
    EXPECT_EQ(h.Files[i].Sections[0].Type, EFI_SECTION_FREEFORM_SUBTYPE_GUID);
    EXPECT_EQ(std::memcmp(h.Files[i].Sections[0].Body.data(), &fv::kHostImageSectionGuid, sizeof(EFI_GUID)), 0);
  }
}

TEST(BuiltVolume, UefiExtractFindsBothDriversAsTheBuildMadeThem) {
  char dirName[] = "/tmp/uefiextract-XXXXXX";
  ASSERT_NE(mkdtemp(dirName), nullptr);
  const fs::path dir = dirName;
  fs::copy_file(fs::path(FIRMWARE_DIR) / "drivers.fv", dir / "drivers.fv");
  // Run in the scratch folder on a relative name: the tool never sees a path it could take for
  // an option.
  const std::string command = "cd '" + dir.string() + "' && UEFIExtract drivers.fv all > extract.log 2>&1";
  ASSERT_EQ(std::system(command.c_str()), 0) << Text(dir / "extract.log");
  const std::string report = Text(dir / "drivers.fv.report.txt");
  const fs::path volume = dir / "drivers.fv.dump" / ("0 " + fv::GuidText(kDriverVolume));
  ASSERT_TRUE(fs::is_directory(volume)) << report;
  const std::string volumeInfo = Text(volume / "info.txt");
  EXPECT_NE(volumeInfo.find("Signature: _FVH"), std::string::npos);
  EXPECT_NE(volumeInfo.find("FileSystem GUID: 8C8CE578-8A3D-4F1C-9935-896185C32DD3"), std::string::npos);
  EXPECT_NE(volumeInfo.find("Erase polarity: 1"), std::string::npos);
  EXPECT_NE(LineWith(volumeInfo, "Checksum:").find(", valid"), std::string::npos) << volumeInfo;
  EXPECT_NE(volumeInfo.find("Volume GUID: " + fv::GuidText(kDriverVolume)), std::string::npos);
  for (const Expected& want : Drivers()) {
    SCOPED_TRACE(want.name);
    EXPECT_NE(report.find(fv::GuidText(want.file) + " | " + want.name), std::string::npos) << report;
    fs::path file;
    for (const auto& entry : fs::directory_iterator(volume)) {
      const std::string leaf = entry.path().filename().string();
      if (entry.is_directory() && leaf.size() > strlen(want.name) &&
          leaf.compare(leaf.size() - strlen(want.name), std::string::npos, want.name) == 0)
        file = entry.path();
    }
    ASSERT_FALSE(file.empty());
    const std::string info = Text(file / "info.txt");
    EXPECT_NE(info.find("File GUID: " + fv::GuidText(want.file)), std::string::npos) << info;
    EXPECT_NE(info.find("Subtype: DXE driver"), std::string::npos) << info;
    EXPECT_NE(LineWith(info, "Header checksum:").find(", valid"), std::string::npos) << info;
    EXPECT_NE(LineWith(info, "Data checksum:").find(", valid"), std::string::npos) << info;
    const std::vector<uint8_t> body = loader::ReadFileBytes((file / "0 PE32 image section" / "body.bin").string());
    EXPECT_TRUE(body == loader::ReadFileBytes(want.efi)) << "PE32 body of " << body.size() << " bytes";
    const std::string depex = Text(file / "1 DXE dependency section" / "info.txt");
    // UEFIExtract lists one opcode (with its GUID) a line.
    const std::string listed =
        want.depex == "TRUE END" ? "TRUE\nEND" : "PUSH 1E5668E2-8481-11D4-BCF1-0080C73C8881\nEND";
    EXPECT_NE(depex.find("Parsed expression:\n" + listed), std::string::npos) << depex;
  }
  fs::remove_all(dir);
}

}  // namespace
}  // namespace sim::machine

#endif
