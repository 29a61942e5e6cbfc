// fvbuild: makes the firmware files and the firmware volume a platform integrates, and lists a
// volume's contents.
//
//   fvbuild ffs -o bootmgr.ffs --guid 6CB75332-566A-44D7-AEE9-7FC2BE5E1028 --type driver \
//       --pe32 bootmgr.efi --depex "PUSH 1E5668E2-8481-11D4-BCF1-0080C73C8881 END" \
//       --ui bootmgr --version 1.0 --align 16
//   fvbuild fv -o drivers.fv --name F64FD0BE-ADFE-4E51-A434-E055C8C044DE imgsec.ffs bootmgr.ffs
//   fvbuild list drivers.fv
//
// A host-flavour shared object goes in with --host-image instead of --pe32: in the PE envelope
// the platform model's image checks read, inside a freeform section of the model's host image
// subtype.
#include <CLI/CLI.hpp>

#include <cstdio>
#include <fstream>
#include <map>
#include <string>
#include <vector>

#include "sim/loader/host_image.h"
#include "sim/machine/firmware_volume_format.h"

namespace {

using namespace sim::fv;

bool ReadAll(const std::string& path, Bytes& out) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return false;
  out.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
  return true;
}

bool WriteAll(const std::string& path, const Bytes& bytes) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
  return static_cast<bool>(out);
}

std::u16string Ucs2(const std::string& text) { return std::u16string(text.begin(), text.end()); }

int Fail(const std::string& text) {
  std::fprintf(stderr, "fvbuild: %s\n", text.c_str());
  return 1;
}

const std::map<std::string, EFI_FV_FILETYPE> kFileTypes = {
    {"raw", EFI_FV_FILETYPE_RAW},         {"freeform", EFI_FV_FILETYPE_FREEFORM},
    {"driver", EFI_FV_FILETYPE_DRIVER},   {"application", EFI_FV_FILETYPE_APPLICATION},
    {"dxe-core", EFI_FV_FILETYPE_DXE_CORE}};

std::string SectionName(EFI_SECTION_TYPE t) {
  switch (t) {
    case EFI_SECTION_COMPRESSION: return "COMPRESSION";
    case EFI_SECTION_GUID_DEFINED: return "GUID_DEFINED";
    case EFI_SECTION_PE32: return "PE32";
    case EFI_SECTION_TE: return "TE";
    case EFI_SECTION_DXE_DEPEX: return "DXE_DEPEX";
    case EFI_SECTION_VERSION: return "VERSION";
    case EFI_SECTION_USER_INTERFACE: return "USER_INTERFACE";
    case EFI_SECTION_FREEFORM_SUBTYPE_GUID: return "FREEFORM_SUBTYPE_GUID";
    case EFI_SECTION_RAW: return "RAW";
    default: return "type " + std::to_string(t);
  }
}

std::string Ucs2Text(std::span<const uint8_t> b) {
  std::string s;
  for (size_t i = 0; i + 1 < b.size(); i += 2) {
    const unsigned c = b[i] | b[i + 1] << 8;
    if (!c) break;
    s += c < 0x80 ? static_cast<char>(c) : '?';
  }
  return s;
}

int List(const std::string& path) {
  Bytes bytes;
  if (!ReadAll(path, bytes)) return Fail("cannot read " + path);
  ParsedVolume v;
  std::string why;
  if (ParseVolume(bytes, v, &why) != EFI_SUCCESS) return Fail(path + ": " + why);
  std::printf("volume %s, %llu bytes, %s, erase polarity %d, attributes 0x%08X\n",
              v.Name ? GuidText(*v.Name).c_str() : "(no name)", static_cast<unsigned long long>(v.Length),
              v.FileSystem == EFI_FIRMWARE_FILE_SYSTEM3_GUID ? "FFS3" : "FFS2", v.ErasePolarity ? 1 : 0, v.Attributes);
  for (const ParsedFile& f : v.Files) {
    std::printf("  file %s type 0x%02X at 0x%llX, %zu data bytes, alignment %u\n", GuidText(f.Name).c_str(), f.Type,
                static_cast<unsigned long long>(f.Offset), f.Data.size(), f.Alignment);
    for (const ParsedSection& s : f.Sections) {
      std::printf("    %s, %zu bytes", SectionName(s.Type).c_str(), s.Body.size());
      if (s.Type == EFI_SECTION_USER_INTERFACE) std::printf(": \"%s\"", Ucs2Text(s.Body).c_str());
      if (s.Type == EFI_SECTION_VERSION && s.Body.size() >= 2)
        std::printf(": build %u \"%s\"", s.Body[0] | s.Body[1] << 8, Ucs2Text(s.Body.subspan(2)).c_str());
      if (s.Type == EFI_SECTION_DXE_DEPEX) std::printf(": %s", DepexText(s.Body).c_str());
      std::printf("\n");
    }
  }
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  CLI::App app{"Makes firmware files and firmware volumes, and lists volumes."};
  app.require_subcommand(1);

  CLI::App* ffs = app.add_subcommand("ffs", "make a firmware file");
  std::string out, guid, type = "driver", pe32, hostImage, depex, ui, version, rawFile;
  unsigned align = 1, build = 0;
  bool noChecksum = false;
  ffs->add_option("-o,--output", out, "the .ffs file to write")->required();
  ffs->add_option("-g,--guid", guid, "the file's name")->required();
  ffs->add_option("-t,--type", type, "file type")->check(CLI::IsMember([] {
    std::vector<std::string> names;
    for (const auto& [n, t] : kFileTypes) names.push_back(n);
    return names;
  }()))->capture_default_str();
  ffs->add_option("--pe32", pe32, "a PE32+ image for the PE32 section");
  ffs->add_option("--host-image", hostImage, "a host image for the model's host image section");
  ffs->add_option("--raw", rawFile, "bytes for a RAW section");
  ffs->add_option("--depex", depex, "dependency expression, e.g. \"PUSH <guid> PUSH <guid> AND END\" or \"TRUE\"");
  ffs->add_option("--ui", ui, "the name for the user-interface section");
  ffs->add_option("--version", version, "the text of the version section");
  ffs->add_option("--build-number", build, "the build number of the version section")->capture_default_str();
  ffs->add_option("--align", align, "data alignment in bytes (a power of two up to 16 MiB)")
      ->check(CLI::Range(1u, 1u << 24))
      ->capture_default_str();
  ffs->add_flag("--no-checksum", noChecksum, "no data checksum (the fixed checksum value instead)");

  CLI::App* fv = app.add_subcommand("fv", "make a firmware volume of firmware files");
  std::string fvOut, name;
  unsigned blockSize = 0x1000, polarity = 1;
  uint64_t minimum = 0;
  std::vector<std::string> files;
  fv->add_option("-o,--output", fvOut, "the volume to write")->required();
  fv->add_option("-n,--name", name, "the volume's name GUID (extended header)");
  fv->add_option("--block-size", blockSize, "block size in bytes")->capture_default_str();
  fv->add_option("--erase-polarity", polarity, "the value of erased bits")->check(CLI::Range(0u, 1u))->capture_default_str();
  fv->add_option("--size", minimum, "at least this many bytes");
  fv->add_option("files", files, ".ffs files in volume order")->required();

  CLI::App* list = app.add_subcommand("list", "list a volume's files and sections");
  std::string listPath;
  list->add_option("volume", listPath, "a firmware volume")->required();

  CLI11_PARSE(app, argc, argv);

  if (*list) return List(listPath);

  if (*ffs) {
    FileSpec spec;
    if (!ParseGuidText(guid, spec.Name)) return Fail("\"" + guid + "\" is not a GUID");
    spec.Type = kFileTypes.at(type);
    if (align & (align - 1)) return Fail("alignment " + std::to_string(align) + " is not a power of two");
    spec.Alignment = align;
    spec.DataChecksum = !noChecksum;
    if (!pe32.empty() && !hostImage.empty()) return Fail("--pe32 and --host-image exclude each other");
    Bytes image;
    if (!pe32.empty()) {
      if (!ReadAll(pe32, image)) return Fail("cannot read " + pe32);
      if (image.size() < 2 || image[0] != 'M' || image[1] != 'Z') return Fail(pe32 + " is not a PE32+ image");
      spec.Sections.push_back(EncodeSection(EFI_SECTION_PE32, image));
    }
    if (!hostImage.empty()) {
      if (!ReadAll(hostImage, image)) return Fail("cannot read " + hostImage);
      if (sim::loader::LooksLikeHostImage(image)) image = sim::loader::WrapHostImage(image);
      if (sim::loader::UnwrapHostImage(image).empty()) return Fail(hostImage + " is not a host image");
      spec.Sections.push_back(FreeformSection(kHostImageSectionGuid, image));
    }
    if (!rawFile.empty()) {
      Bytes raw;
      if (!ReadAll(rawFile, raw)) return Fail("cannot read " + rawFile);
      if (spec.Type == EFI_FV_FILETYPE_RAW) spec.Raw = raw;
      else spec.Sections.push_back(EncodeSection(EFI_SECTION_RAW, raw));
    }
    if (!depex.empty()) {
      Bytes code;
      std::string why;
      if (!CompileDepex(depex, code, &why)) return Fail("dependency expression: " + why);
      spec.Sections.push_back(DepexSection(code));
    }
    if (!version.empty() || build) spec.Sections.push_back(VersionSection(static_cast<uint16_t>(build), Ucs2(version)));
    if (!ui.empty()) spec.Sections.push_back(UserInterfaceSection(Ucs2(ui)));
    if (!WriteAll(out, EncodeFile(spec))) return Fail("cannot write " + out);
    return 0;
  }

  VolumeSpec spec;
  if (!name.empty()) {
    EFI_GUID g;
    if (!ParseGuidText(name, g)) return Fail("\"" + name + "\" is not a GUID");
    spec.Name = g;
  }
  spec.BlockSize = blockSize;
  spec.ErasePolarity = polarity == 1;
  spec.MinimumSize = minimum;
  for (const std::string& f : files) {
    Bytes b;
    if (!ReadAll(f, b)) return Fail("cannot read " + f);
    spec.Files.push_back(std::move(b));
  }
  Bytes volume;
  std::string why;
  if (!EncodeVolume(spec, volume, &why)) return Fail(why);
  if (!WriteAll(fvOut, volume)) return Fail("cannot write " + fvOut);
  return 0;
}
