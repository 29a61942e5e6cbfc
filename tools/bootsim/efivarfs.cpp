/*
 * Converts between a directory of efivarfs files and the simulator's list of variables. The import
 * goes through the files in sorted order and puts each through a chain of checks, cheapest first;
 * an entry that fails one is reported and left out, and the others go on. The export first clears
 * out files named like variables, then writes one file per non-volatile variable. Both directions
 * rest on the same name form, a variable name, a hyphen and a 36-character GUID, and on a 4-byte
 * attribute word in the host's byte order ahead of the data.
 */
#include "tools/bootsim/efivarfs.h"

#include <algorithm>
#include <cstring>
#include <filesystem>
#include <fstream>

#include "sim/core/trace.h"
#include "sim/machine/machine_file.h"

namespace bootsim {
namespace fs = std::filesystem;

namespace {

// Accepts attribute bits 0 to 6; a file with 0x80 or anything higher set is skipped by the import.
constexpr uint32_t kKnownAttributes = 0x7F;
constexpr size_t kGuidChars = 36;

// Encodes each 16-bit unit by itself, as UCS-2 has no surrogate pairs, so one to three bytes come
// out per character. For example 0xE9 gives C3 A9 and 0x20AC gives E2 82 AC.
std::string Utf8Of(const std::u16string& s) {
  std::string out;
  for (char16_t c : s) {
    if (c < 0x80) {
      out.push_back(char(c));
    } else if (c < 0x800) {
      out.push_back(char(0xC0 | c >> 6));
      out.push_back(char(0x80 | (c & 0x3F)));
    } else {
      out.push_back(char(0xE0 | c >> 12));
      out.push_back(char(0x80 | ((c >> 6) & 0x3F)));
      out.push_back(char(0x80 | (c & 0x3F)));
    }
  }
  return out;
}

}  // namespace

std::string EfivarfsName(const std::u16string& name, const EFI_GUID& guid) {
  std::string g = sim::GuidText(guid);
  // The lambda takes unsigned char because std::tolower is undefined for negative values other
  // than EOF.
  std::transform(g.begin(), g.end(), g.begin(), [](unsigned char c) { return char(std::tolower(c)); });
  return Utf8Of(name) + "-" + g;
}

std::optional<sim::NvState> ImportEfivarfs(const std::string& dir, uint64_t maxVariableSize,
                                           std::vector<std::string>& skipped, std::string* error) {
  std::error_code ec;
  if (!fs::is_directory(dir, ec)) {
    *error = dir + ": expected a directory of variables (Name-GUID files)";
    return std::nullopt;
  }
  std::vector<fs::path> files;
  for (fs::directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec)) files.push_back(it->path());
  if (ec) {
    *error = dir + ": cannot list it: " + ec.message();
    return std::nullopt;
  }
  // Directory order is unspecified. Sorting makes the resulting store repeatable and settles which
  // of two duplicate files is kept.
  std::sort(files.begin(), files.end());
  sim::NvState store;
  std::vector<std::string> files_of;  // the file each variable of `store` came from
  for (const fs::path& p : files) {
    const std::string file = p.filename().string();
    auto skip = [&](const std::string& why) { skipped.push_back(file + ": " + why); };
    if (!fs::is_regular_file(p, ec)) {
      skip("not a regular file");
      continue;
    }
    EFI_GUID guid;
    // The shortest valid name is 38 characters: one for the name, the hyphen and the GUID. Working
    // from the end lets the variable name hold hyphens itself. In "Boot0000-" plus a GUID, 45
    // characters long, the hyphen is at index 8 and the name is the 8 characters before it.
    if (file.size() < kGuidChars + 2 || file[file.size() - kGuidChars - 1] != '-' ||
        !sim::machine::ParseGuidText(file.substr(file.size() - kGuidChars), guid)) {
      skip("the name is not Name-GUID");
      continue;
    }
    std::u16string name;
    if (!sim::machine::Ucs2OfUtf8(file.substr(0, file.size() - kGuidChars - 1), name)) {
      skip("the name is not a variable name (UTF-8 of UCS-2 characters)");
      continue;
    }
    // Sized before it is read: a file larger than any variable the store can hold is no copy of
    // one, and is not read into memory whole.
    const uintmax_t size = fs::file_size(p, ec);
    // The limit applies to the data without the attributes: with 32768, a file of 32772 bytes
    // passes and one of 32773 is skipped. If the size cannot be had, the file goes on to the read
    // below, and the size > 4 test keeps the subtraction from wrapping.
    if (!ec && size > 4 && size - 4 > maxVariableSize) {
      skip("larger than the store's largest variable (" + std::to_string(size - 4) + " bytes of data, at most " +
           std::to_string(maxVariableSize) + ")");
      continue;
    }
    std::ifstream in(p, std::ios::binary);
    std::vector<uint8_t> bytes(std::istreambuf_iterator<char>(in), {});
    // The buffer iterators leave the stream's flags alone, so a fail bit here comes from the open.
    if (!in.eof() && in.fail()) {
      skip("cannot be read");
      continue;
    }
    if (bytes.size() < 4) {
      skip("shorter than its 4-byte attributes (" + std::to_string(bytes.size()) + " bytes)");
      continue;
    }
    uint32_t attributes;
    // On a little-endian host the bytes 07 00 00 00 give 0x7: non-volatile, boot-service and
    // runtime access.
    std::memcpy(&attributes, bytes.data(), 4);
    if (attributes & ~kKnownAttributes) {
      char text[64];
      std::snprintf(text, sizeof text, "unknown attribute bits 0x%X", attributes & ~kKnownAttributes);
      skip(text);
      continue;
    }
    if (!(attributes & EFI_VARIABLE_NON_VOLATILE)) {
      skip("volatile (the firmware makes it again at every boot)");
      continue;
    }
    if (!(attributes & EFI_VARIABLE_BOOTSERVICE_ACCESS)) {
      skip("non-volatile without boot-service access");
      continue;
    }
    if (bytes.size() == 4) {
      skip("no data (a variable holds at least one byte)");
      continue;
    }
    // A copy of efivarfs can hold one variable twice, under its GUID in lower and in upper case;
    // a store holds each name and GUID once, so the first in name order stands.
    const auto same = std::find_if(store.variables.begin(), store.variables.end(),
                                   [&](const sim::Variable& o) { return o.name == name && o.guid == guid; });
    // files_of grows in step with store.variables, so the index of the match also finds the file
    // it came from. Upper-case letters sort before lower-case ones, so of two such copies the one
    // with the upper-case GUID is kept.
    if (same != store.variables.end()) {
      skip("the same variable as " + files_of[size_t(same - store.variables.begin())] + " (the GUID in another case)");
      continue;
    }
    files_of.push_back(file);
    sim::Variable v;
    v.name = name;
    v.guid = guid;
    v.attributes = attributes;
    v.data.assign(bytes.begin() + 4, bytes.end());
    store.variables.push_back(std::move(v));
  }
  return store;
}

bool ExportEfivarfs(const std::vector<sim::Variable>& variables, const std::string& dir,
                    std::vector<std::string>& skipped, std::string* error) {
  std::error_code ec;
  fs::create_directories(dir, ec);
  if (ec) {
    *error = dir + ": cannot make it: " + ec.message();
    return false;
  }
  // Files of an earlier export that no variable has any more go.
  std::vector<fs::path> old;
  // The paths are collected first and removed afterwards, because changing a directory while
  // iterating over it leaves unspecified which entries are seen.
  for (fs::directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec)) {
    const std::string f = it->path().filename().string();
    EFI_GUID g;
    if (f.size() > kGuidChars + 1 && sim::machine::ParseGuidText(f.substr(f.size() - kGuidChars), g))
      old.push_back(it->path());
  }
  for (const fs::path& p : old) fs::remove(p, ec);
  for (const sim::Variable& v : variables) {
    // Volatile variables are passed over without a line in skipped; only names that cannot be
    // files are reported.
    if (!(v.attributes & EFI_VARIABLE_NON_VOLATILE)) continue;
    // A name with a '/' would be a path leading out of the directory; no file can hold it.
    if (v.name.find(u'/') != std::u16string::npos) {
      skipped.push_back(EfivarfsName(v.name, v.guid) + ": a '/' in the name cannot be a file name");
      continue;
    }
    const fs::path p = fs::path(dir) / EfivarfsName(v.name, v.guid);
    std::ofstream out(p, std::ios::binary | std::ios::trunc);
    const uint32_t a = v.attributes;
    out.write(reinterpret_cast<const char*>(&a), 4);
    out.write(reinterpret_cast<const char*>(v.data.data()), std::streamsize(v.data.size()));
    // An open that failed also leaves the stream in a failed state, so this test covers it. Files
    // written before the failure stay in the directory.
    if (!out) {
      *error = p.string() + ": cannot write it";
      return false;
    }
  }
  return true;
}

}  // namespace bootsim
