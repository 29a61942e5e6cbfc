// The non-volatile state as bytes and files: a small tagged format read back through bounds
// checks (a truncated or corrupted file is refused, never read past its end).
#include <cstring>
#include <fstream>
#include <iterator>

#include "sim/core/variables.h"

namespace sim {
namespace {

// Turns NvState into a flat byte string and back, and moves that string to and from a file.
// Serialize and Deserialize must list the same fields with the same widths in the same order,
// because nothing but the leading magic and the length prefixes describes the layout. Loading ends
// in Deserialize, so a file gets the same checks as bytes in memory.
constexpr char kMagic[8] = {'S', 'I', 'M', 'N', 'V', 'S', 'T', '1'};

// Appends raw object bytes, so numbers take the host's byte order and no padding goes between
// fields.
struct Writer {
  std::vector<uint8_t> out;
  void Bytes(const void* p, size_t n) {
    const uint8_t* b = static_cast<const uint8_t*>(p);
    out.insert(out.end(), b, b + n);
  }
  template <class T>
  void Put(T v) {
    Bytes(&v, sizeof v);
  }
};

// Failure is sticky: after one short read ok stays false and every later Get returns zero, so
// callers can read several fields and test ok once.
struct Reader {
  const std::vector<uint8_t>& in;
  size_t at = 0;
  bool ok = true;
  bool Bytes(void* p, size_t n) {
    // at never passes in.size(), so the subtraction cannot wrap; comparing at + n instead could
    // overflow.
    if (!ok || n > in.size() - at) return ok = false;
    std::memcpy(p, in.data() + at, n);
    at += n;
    return true;
  }
  template <class T>
  T Get() {
    T v{};
    Bytes(&v, sizeof v);
    return v;
  }
};

}  // namespace

std::vector<uint8_t> NvState::Serialize() const {
  Writer w;
  w.Bytes(kMagic, sizeof kMagic);
  w.Put<uint64_t>(boots);
  w.Put<uint32_t>(high_monotonic_count);
  w.Put<int64_t>(rtc_offset_seconds);
  w.Put<int16_t>(rtc_time_zone);
  w.Put<uint8_t>(rtc_daylight);
  w.Put<uint32_t>(static_cast<uint32_t>(variables.size()));
  for (const Variable& v : variables) {
    w.Bytes(&v.guid, sizeof v.guid);
    w.Put<uint32_t>(v.attributes);
    // The name length counts char16_t units, not bytes: a name of 4 units is stored as 4 followed
    // by 8 bytes.
    w.Put<uint32_t>(static_cast<uint32_t>(v.name.size()));
    w.Bytes(v.name.data(), v.name.size() * sizeof(char16_t));
    w.Put<uint32_t>(static_cast<uint32_t>(v.data.size()));
    w.Bytes(v.data.data(), v.data.size());
    w.Put<uint64_t>(v.writes);
    w.Put<uint64_t>(v.changing_writes);
    w.Put<uint64_t>(v.identical_writes);
  }
  return w.out;
}

std::optional<NvState> NvState::Deserialize(const std::vector<uint8_t>& bytes, std::string* error) {
  Reader r{bytes};
  char magic[8];
  if (!r.Bytes(magic, sizeof magic) || std::memcmp(magic, kMagic, sizeof magic) != 0) {
    if (error) *error = "not a non-volatile state file";
    return std::nullopt;
  }
  NvState nv;
  nv.boots = r.Get<uint64_t>();
  nv.high_monotonic_count = r.Get<uint32_t>();
  nv.rtc_offset_seconds = r.Get<int64_t>();
  nv.rtc_time_zone = r.Get<int16_t>();
  nv.rtc_daylight = r.Get<uint8_t>();
  uint32_t count = r.Get<uint32_t>();
  // Testing ok stops a corrupt, huge count at the first record that runs out of bytes.
  for (uint32_t i = 0; r.ok && i < count; ++i) {
    Variable v;
    r.Bytes(&v.guid, sizeof v.guid);
    v.attributes = r.Get<uint32_t>();
    uint32_t chars = r.Get<uint32_t>();
    // Checked before resize so that a bad length cannot trigger a huge allocation. Dividing avoids
    // overflow: with 10 bytes left, 5 units pass and 6 fail.
    if (!r.ok || chars > (bytes.size() - r.at) / 2) {
      r.ok = false;
      break;
    }
    v.name.resize(chars);
    r.Bytes(v.name.data(), chars * sizeof(char16_t));
    uint32_t size = r.Get<uint32_t>();
    if (!r.ok || size > bytes.size() - r.at) {
      r.ok = false;
      break;
    }
    v.data.resize(size);
    r.Bytes(v.data.data(), size);
    v.writes = r.Get<uint64_t>();
    v.changing_writes = r.Get<uint64_t>();
    v.identical_writes = r.Get<uint64_t>();
    nv.variables.push_back(std::move(v));
  }
  // Left-over bytes are refused as well as missing ones.
  if (!r.ok || r.at != bytes.size()) {
    if (error) *error = "truncated or corrupted non-volatile state";
    return std::nullopt;
  }
  return nv;
}

bool NvState::SaveToFile(const std::string& path, std::string* error) const {
  std::vector<uint8_t> bytes = Serialize();
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
  // A failed open also ends up here, since writing to a failed stream does nothing and leaves it
  // failed.
  if (!out) {
    if (error) *error = "cannot write " + path;
    return false;
  }
  return true;
}

std::optional<NvState> NvState::LoadFromFile(const std::string& path, std::string* error) {
  std::ifstream in(path, std::ios::binary);
  if (!in) {
    if (error) *error = "cannot read " + path;
    return std::nullopt;
  }
  // istreambuf_iterator reads raw bytes without skipping whitespace. The extra parentheses keep
  // this from parsing as a function declaration.
  std::vector<uint8_t> bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  return Deserialize(bytes, error);
}

}  // namespace sim
