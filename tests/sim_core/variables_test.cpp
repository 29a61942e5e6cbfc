// The variable store through the runtime services: attribute rules, sizes, capacity, runtime
// visibility, counters, persistence across resets and in files.
#include <cstdio>
#include <string>
#include <vector>

#include "tests/sim_core/fixture.h"

namespace sim_test {
namespace {

// UEFI gives these the values 1, 2 and 4, so the bare 7 in the persistence test is NV | BS | RT
// and the bare 6 is BS | RT.
constexpr UINT32 NV = EFI_VARIABLE_NON_VOLATILE;
constexpr UINT32 BS = EFI_VARIABLE_BOOTSERVICE_ACCESS;
constexpr UINT32 RT = EFI_VARIABLE_RUNTIME_ACCESS;

class CoreVariables : public PlatformTest {
 protected:
  // Not inlined, and the data held by the caller: an injected reset unwinds out of SetVariable
  // through this frame (see ResetRequested).
  [[gnu::noinline]] EFI_STATUS Set(const char16_t* name, UINT32 attrs, const std::vector<uint8_t>& data,
                                   const EFI_GUID& guid = kVendor) {
    // Empty data goes in as size 0 with a null pointer, which the tests use both to delete and to
    // append nothing.
    return rt_->SetVariable(name, &guid, attrs, data.size(), data.empty() ? nullptr : data.data());
  }
  // Looks under kVendor only. Any failure gives an empty vector, including a variable larger than
  // 4096 bytes, so a test that must tell a missing variable from another failure has to pass `st`.
  std::vector<uint8_t> Get(const char16_t* name, UINT32* attrs = nullptr, EFI_STATUS* st = nullptr) {
    std::vector<uint8_t> buf(4096);
    UINTN size = buf.size();
    EFI_STATUS s = rt_->GetVariable(name, &kVendor, attrs, &size, buf.data());
    if (st) *st = s;
    buf.resize(s == EFI_SUCCESS ? size : 0);
    return buf;
  }
};

TEST_F(CoreVariables, AttributeRules) {
  struct Case {
    UINT32 attrs;
    EFI_STATUS expected;
  } cases[] = {
      {NV | BS | RT, EFI_SUCCESS},
      {NV | BS, EFI_SUCCESS},
      {BS, EFI_SUCCESS},
      {BS | RT, EFI_SUCCESS},
      {RT, EFI_INVALID_PARAMETER},       // runtime access needs boot service access
      {NV, EFI_INVALID_PARAMETER},
      {NV | RT, EFI_INVALID_PARAMETER},
      {NV | BS | RT | EFI_VARIABLE_HARDWARE_ERROR_RECORD, EFI_INVALID_PARAMETER},  // wrong GUID
      {NV | BS | RT | EFI_VARIABLE_TIME_BASED_AUTHENTICATED_WRITE_ACCESS, EFI_UNSUPPORTED},
      {NV | BS | RT | EFI_VARIABLE_AUTHENTICATED_WRITE_ACCESS, EFI_UNSUPPORTED},
      {NV | BS | 0x100, EFI_INVALID_PARAMETER},
  };
  int i = 0;
  for (const Case& c : cases) {
    // Each case gets a fresh name (VarA, VarB and so on). With a shared name, a valid case could
    // be refused merely for differing from the attributes already stored.
    std::u16string name = u"Var" + std::u16string(1, static_cast<char16_t>(u'A' + i++));
    EXPECT_EQ(Set(name.c_str(), c.attrs, {1, 2, 3}), c.expected) << std::hex << c.attrs;
  }
  // The same attributes failed in the table under kVendor; here the name and GUID are the ones for
  // hardware error records, and the write is accepted.
  EXPECT_EQ(rt_->SetVariable(u"HwErrRec0001", &sim::EFI_HARDWARE_ERROR_VARIABLE_GUID,
                             NV | BS | RT | EFI_VARIABLE_HARDWARE_ERROR_RECORD, 1, "x"),
            EFI_SUCCESS);
  EXPECT_EQ(rt_->SetVariable(u"", &kVendor, BS, 1, "x"), EFI_INVALID_PARAMETER);
  EXPECT_EQ(rt_->SetVariable(u"V", &kVendor, BS, 1, nullptr), EFI_INVALID_PARAMETER);
}

TEST_F(CoreVariables, TheSecureBootStateIsTheServicesOwn) {
  // The state is put in place through the store itself, since the service refuses callers these
  // names, as the loop below shows.
  platform_.Variables().PublishSecureBootState({.SecureBoot = 1, .SetupMode = 0, .AuditMode = 0, .DeployedMode = 1});
  const std::vector<std::pair<const char16_t*, uint8_t>> published = {
      {u"SecureBoot", 1}, {u"SetupMode", 0}, {u"AuditMode", 0}, {u"DeployedMode", 1}};
  struct Write {
    const char* name;
    UINT32 attrs;
    std::vector<uint8_t> data;
  } writes[] = {
      {"change with its own attributes", BS | RT, {0}},
      {"store non-volatile (as an OS tool would)", NV | BS | RT, {1}},
      {"delete", 0, {}},
      {"delete with its attributes", BS | RT, {}},
      {"append", BS | RT | EFI_VARIABLE_APPEND_WRITE, {1}},
  };
  // Every kind of write is tried on each variable, and attributes and value are checked after each
  // one, so a refusal that still altered the variable would be caught.
  for (const auto& [name, value] : published) {
    for (const Write& w : writes) {
      SCOPED_TRACE(std::string(w.name) + " " + std::string(name, name + std::char_traits<char16_t>::length(name)));
      EXPECT_EQ(Set(name, w.attrs, w.data, EFI_GLOBAL_VARIABLE), EFI_WRITE_PROTECTED);
      const sim::Variable* v = platform_.Variables().Find(name, EFI_GLOBAL_VARIABLE);
      ASSERT_NE(v, nullptr);
      EXPECT_EQ(v->attributes, BS | RT);
      EXPECT_EQ(v->data, std::vector<uint8_t>{value});
    }
    // Nor can a caller create one the service has not published, and the same names of
    // another vendor are ordinary variables.
    platform_.Variables().Erase(name, EFI_GLOBAL_VARIABLE);
    // With the variable erased there is nothing left to protect, yet creation is refused: the rule
    // hangs on name and GUID, not on an existing entry.
    EXPECT_EQ(Set(name, NV | BS | RT, {1}, EFI_GLOBAL_VARIABLE), EFI_WRITE_PROTECTED);
    EXPECT_EQ(platform_.Variables().Find(name, EFI_GLOBAL_VARIABLE), nullptr);
    EXPECT_EQ(Set(name, NV | BS | RT, {1}), EFI_SUCCESS);
  }
  // Each of the four names saw five refused writes and one refused creation. None of those 24
  // counts, nor do publishing and erasing, which leaves the one kVendor write per name.
  EXPECT_EQ(platform_.Variables().Writes().total, 4u);  // the four of the other vendor
}

TEST_F(CoreVariables, RewriteDeleteAndAppend) {
  ASSERT_EQ(Set(u"Boot0001", NV | BS | RT, {1, 2}), EFI_SUCCESS);
  EXPECT_EQ(Set(u"Boot0001", BS | RT, {3}), EFI_INVALID_PARAMETER);  // other attributes
  UINT32 attrs = 0;
  EXPECT_EQ(Get(u"Boot0001", &attrs), (std::vector<uint8_t>{1, 2}));
  EXPECT_EQ(attrs, NV | BS | RT);
  // The append flag is not part of the attribute comparison, so this matches the stored NV | BS |
  // RT and adds 3, 4 after 1, 2.
  EXPECT_EQ(Set(u"Boot0001", NV | BS | RT | EFI_VARIABLE_APPEND_WRITE, {3, 4}), EFI_SUCCESS);
  EXPECT_EQ(Get(u"Boot0001"), (std::vector<uint8_t>{1, 2, 3, 4}));
  // Size 0 normally deletes, but with the append flag it leaves the variable and its four bytes
  // alone.
  EXPECT_EQ(Set(u"Boot0001", NV | BS | RT | EFI_VARIABLE_APPEND_WRITE, {}), EFI_SUCCESS);
  EXPECT_EQ(Get(u"Boot0001").size(), 4u);
  EXPECT_EQ(Set(u"Boot0001", BS, {}), EFI_INVALID_PARAMETER);  // deletion with other attributes
  EXPECT_EQ(Set(u"Boot0001", NV | BS | RT, {}), EFI_SUCCESS);  // size 0 deletes
  EFI_STATUS st;
  Get(u"Boot0001", nullptr, &st);
  EXPECT_EQ(st, EFI_NOT_FOUND);
  ASSERT_EQ(Set(u"Other", BS, {9}), EFI_SUCCESS);
  EXPECT_EQ(Set(u"Other", 0, {9}), EFI_SUCCESS);  // attributes 0 delete
  // The delete above ignored the data it was given, so a second delete finds nothing.
  EXPECT_EQ(Set(u"Other", 0, {}), EFI_NOT_FOUND);
}

// A time-based authenticated variable (here "db", as a Secure Boot set-up writes it) is deleted
// only by an authenticated write: no plain SetVariable removes it, and nothing is written.
TEST_F(CoreVariables, APlainDeleteOfAnAuthenticatedVariableIsRefused) {
  constexpr UINT32 TA = EFI_VARIABLE_TIME_BASED_AUTHENTICATED_WRITE_ACCESS;
  // Put bypasses the service's rules. SetVariable answers EFI_UNSUPPORTED for this attribute, so
  // the variable could not be created through it.
  platform_.Variables().Put(u"db", EFI_IMAGE_SECURITY_DATABASE_GUID, NV | BS | RT | TA, {1, 2, 3});
  // Read after the Put, so only the refused deletes could move the count.
  const uint64_t writes = platform_.Variables().Writes().total;
  const struct {
    const char* name;
    UINT32 attrs;
    std::vector<uint8_t> data;
  } deletes[] = {
      {"attributes 0", 0, {}},
      {"attributes 0 with data", 0, {9}},
      {"size 0 with the plain attributes", NV | BS | RT, {}},
  };
  for (const auto& d : deletes) {
    EXPECT_EQ(Set(u"db", d.attrs, d.data, EFI_IMAGE_SECURITY_DATABASE_GUID), EFI_SECURITY_VIOLATION) << d.name;
    const sim::Variable* v = platform_.Variables().Find(u"db", EFI_IMAGE_SECURITY_DATABASE_GUID);
    ASSERT_NE(v, nullptr) << d.name;
    EXPECT_EQ(v->data, (std::vector<uint8_t>{1, 2, 3}));
  }
  EXPECT_EQ(platform_.Variables().Writes().total, writes);
}

TEST_F(CoreVariables, GetVariableReportsTheSizeItNeeds) {
  ASSERT_EQ(Set(u"Lang", BS | RT, {'e', 'n', 'g', 0}), EFI_SUCCESS);
  // Two bytes are offered for a four-byte value. The call fails but still reports the needed size
  // and the attributes.
  UINTN size = 2;
  UINT32 attrs = 0;
  uint8_t small[2];
  EXPECT_EQ(rt_->GetVariable(u"Lang", &kVendor, &attrs, &size, small), EFI_BUFFER_TOO_SMALL);
  EXPECT_EQ(size, 4u);
  EXPECT_EQ(attrs, BS | RT);
  // Now large enough for the value, so it is the null buffer that is refused and not the size.
  size = 8;
  EXPECT_EQ(rt_->GetVariable(u"Lang", &kVendor, nullptr, &size, nullptr), EFI_INVALID_PARAMETER);
  EXPECT_EQ(rt_->GetVariable(u"Lang", &kVendor, nullptr, nullptr, small), EFI_INVALID_PARAMETER);
  EXPECT_EQ(rt_->GetVariable(u"Lang", &kProtoA, nullptr, &size, small), EFI_NOT_FOUND);
}

TEST_F(CoreVariables, GetNextVariableNameWalksEveryVariableOnce) {
  Set(u"A", BS, {1});
  Set(u"LongerName", BS, {1});
  Set(u"A", BS, {1}, kProtoA);
  std::vector<std::u16string> seen;
  // The two characters hold "A" and its terminator. "LongerName" needs 11 characters, or 22 bytes,
  // so the call reports 22 and the buffer grows to 11. The resize keeps the previous name, and the
  // GUID is untouched, so the retry resumes from the same place in the walk.
  std::vector<char16_t> name(2, 0);  // too small for "LongerName": grows on demand
  EFI_GUID guid{};
  for (;;) {
    // Set again on each pass, because the call overwrites it with the size of the name it returned
    // or needs.
    UINTN size = name.size() * 2;
    EFI_STATUS st = rt_->GetNextVariableName(&size, name.data(), &guid);
    if (st == EFI_BUFFER_TOO_SMALL) {
      name.resize(size / 2);
      continue;
    }
    if (st == EFI_NOT_FOUND) break;
    ASSERT_EQ(st, EFI_SUCCESS);
    seen.push_back(name.data());
  }
  // "A" appears twice because the walk is keyed on name and GUID together; the name alone would
  // not tell the two apart.
  EXPECT_EQ(seen, (std::vector<std::u16string>{u"A", u"LongerName", u"A"}));
  // A name that is not in the store gives no position to continue from, so it is an invalid
  // argument and not the end of the walk.
  char16_t bogus[] = u"Nope";
  UINTN size = sizeof bogus;
  EXPECT_EQ(rt_->GetNextVariableName(&size, bogus, &guid), EFI_INVALID_PARAMETER);
  // No terminator lies within the given size, so the name must be rejected without reading beyond
  // the array.
  char16_t unterminated[2] = {u'A', u'B'};
  size = sizeof unterminated;
  EXPECT_EQ(rt_->GetNextVariableName(&size, unterminated, &guid), EFI_INVALID_PARAMETER);
}

class CoreVariableCapacity : public PlatformTest {
 protected:
  // The limits are small enough for a few writes to reach them. Overhead counts against the
  // per-variable maximum too: 400 - 50 gives the 350 reported below.
  static sim::Platform::Options Small() {
    sim::Platform::Options o;
    o.variable_limits.nv_capacity = 1000;
    o.variable_limits.volatile_capacity = 500;
    o.variable_limits.max_variable_size = 400;
    o.variable_limits.per_variable_overhead = 50;
    return o;
  }
  // The options have to reach the base constructor, as the platform is built there with its
  // limits.
  CoreVariableCapacity() : PlatformTest(Small()) {}
};

TEST_F(CoreVariableCapacity, CapacityAndQueryVariableInfoAgree) {
  UINT64 max_storage, remaining, max_var;
  ASSERT_EQ(rt_->QueryVariableInfo(NV | BS, &max_storage, &remaining, &max_var), EFI_SUCCESS);
  EXPECT_EQ(max_storage, 1000u);
  EXPECT_EQ(remaining, 1000u);
  EXPECT_EQ(max_var, 350u);
  std::vector<uint8_t> data(300);
  // "V1" costs 6 bytes of name + 300 of data + 50 of overhead.
  ASSERT_EQ(rt_->SetVariable(u"V1", &kVendor, NV | BS, data.size(), data.data()), EFI_SUCCESS);
  ASSERT_EQ(rt_->QueryVariableInfo(NV | BS, &max_storage, &remaining, &max_var), EFI_SUCCESS);
  EXPECT_EQ(remaining, 1000u - 356u);
  ASSERT_EQ(rt_->SetVariable(u"V2", &kVendor, NV | BS, data.size(), data.data()), EFI_SUCCESS);
  // V1 and V2 take 356 each, leaving 1000 - 712 = 288, which is less than the 356 that V3 needs.
  EXPECT_EQ(rt_->SetVariable(u"V3", &kVendor, NV | BS, data.size(), data.data()), EFI_OUT_OF_RESOURCES);
  // Volatile storage is separate.
  EXPECT_EQ(rt_->SetVariable(u"V3", &kVendor, BS, data.size(), data.data()), EFI_SUCCESS);
  // Too large for one variable.
  std::vector<uint8_t> big(345);
  // The 345 bytes are under the reported 350, but the name counts as well: 8 bytes for "Big" with
  // its terminator, 345 of data and 50 of overhead make 403, over 400. The store also lacks room
  // for it, so the status shows that the size limit is checked first.
  EXPECT_EQ(rt_->SetVariable(u"Big", &kVendor, BS | NV, big.size(), big.data()), EFI_INVALID_PARAMETER);
  // A rewrite may reuse its own space.
  ASSERT_EQ(rt_->SetVariable(u"V1", &kVendor, NV | BS, 250, data.data()), EFI_SUCCESS);
  // A query needs a valid storage class: no attributes, or runtime access without boot service
  // access, is refused just as a write would be.
  EXPECT_EQ(rt_->QueryVariableInfo(0, &max_storage, &remaining, &max_var), EFI_INVALID_PARAMETER);
  EXPECT_EQ(rt_->QueryVariableInfo(RT, &max_storage, &remaining, &max_var), EFI_INVALID_PARAMETER);
}

TEST_F(CoreVariables, AfterExitBootServicesOnlyRuntimeVariablesRemain) {
  Set(u"Bs", NV | BS, {1});
  Set(u"Rt", NV | BS | RT, {2});
  Set(u"RtVolatile", BS | RT, {3});
  UINTN size = 0, key = 0, dsize;
  UINT32 ver;
  // The first call, with size 0, only learns how large the map is. The second fills it and yields
  // the key that ExitBootServices must be given, so nothing that could change the memory map may
  // come between that call and the exit.
  ASSERT_EQ(bs_->GetMemoryMap(&size, nullptr, &key, &dsize, &ver), EFI_BUFFER_TOO_SMALL);
  std::vector<uint8_t> map(size);
  ASSERT_EQ(bs_->GetMemoryMap(&size, reinterpret_cast<EFI_MEMORY_DESCRIPTOR*>(map.data()), &key,
                              &dsize, &ver),
            EFI_SUCCESS);
  ASSERT_EQ(bs_->ExitBootServices(platform_.CoreImageHandle(), key), EFI_SUCCESS);
  EFI_STATUS st;
  Get(u"Bs", nullptr, &st);
  EXPECT_EQ(st, EFI_NOT_FOUND);
  EXPECT_EQ(Get(u"Rt"), (std::vector<uint8_t>{2}));
  EXPECT_EQ(Get(u"RtVolatile"), (std::vector<uint8_t>{3}));
  // From here on, only non-volatile variables with runtime access can be written. A volatile one
  // stays readable but is write-protected, and a new one without runtime access is an invalid
  // request.
  EXPECT_EQ(Set(u"Rt", NV | BS | RT, {5}), EFI_SUCCESS);
  EXPECT_EQ(Set(u"New", NV | BS, {5}), EFI_INVALID_PARAMETER);
  EXPECT_EQ(Set(u"RtVolatile", BS | RT, {5}), EFI_WRITE_PROTECTED);
  // A variable hidden by the exit behaves as absent even for a delete, so the caller gets
  // EFI_NOT_FOUND and not a refusal.
  EXPECT_EQ(Set(u"Bs", 0, {}), EFI_NOT_FOUND);
  char16_t name[64] = {0};
  EFI_GUID guid{};
  std::vector<std::u16string> seen;
  // Any failure ends this loop, so the buffer must be big enough for every name; here 64
  // characters are ample. The expected list shows that "Bs" is skipped without breaking the walk.
  for (;;) {
    UINTN n = sizeof name;
    if (rt_->GetNextVariableName(&n, name, &guid) != EFI_SUCCESS) break;
    seen.push_back(name);
  }
  EXPECT_EQ(seen, (std::vector<std::u16string>{u"Rt", u"RtVolatile"}));
}

TEST_F(CoreVariables, CountersTellChangesFromIdenticalRewrites) {
  Set(u"Timeout", NV | BS | RT, {5, 0});
  Set(u"Timeout", NV | BS | RT, {5, 0});
  Set(u"Timeout", NV | BS | RT, {6, 0});
  Set(u"Vol", BS, {1});
  const auto& w = platform_.Variables().Writes();
  // The creation, the change to 6 and the creation of "Vol" are the three changes; the repeated
  // {5, 0} is the identical one. An identical rewrite still counts in the total and in the
  // non-volatile total, which leaves out only "Vol".
  EXPECT_EQ(w.total, 4u);
  EXPECT_EQ(w.changed, 3u);
  EXPECT_EQ(w.identical, 1u);
  EXPECT_EQ(w.nv_total, 3u);
  const sim::Variable* v = platform_.Variables().Find(u"Timeout", kVendor);
  ASSERT_NE(v, nullptr);
  // The variable's own count includes its creation as well as the identical rewrite.
  EXPECT_EQ(v->writes, 3u);
  EXPECT_EQ(v->identical_writes, 1u);
}

TEST(CoreVariablePersistence, AttributesSevenSurviveAResetWhileSixDoNot) {
  sim::NvState nv;
  {
    sim::Platform p;
    EFI_RUNTIME_SERVICES* rt = p.RuntimeServices();
    ASSERT_EQ(rt->SetVariable(u"Keep", &kVendor, 7, 1, "k"), EFI_SUCCESS);
    ASSERT_EQ(rt->SetVariable(u"Lose", &kVendor, 6, 1, "l"), EFI_SUCCESS);
    // The simulated reset never returns to its caller; it throws, and the platform object stays
    // alive so that its log and non-volatile state can still be read.
    EXPECT_THROW(rt->ResetSystem(EfiResetCold, EFI_SUCCESS, 0, nullptr), sim::ResetRequested);
    ASSERT_EQ(p.ResetLog().size(), 1u);
    // Taken before the scope ends and destroys the platform; this state is all that the next one
    // receives.
    nv = p.TakeNvState();
  }
  // Through a file as well.
  std::string path = ::testing::TempDir() + "/sim_core_nv_state.bin";
  ASSERT_TRUE(nv.SaveToFile(path));
  auto loaded = sim::NvState::LoadFromFile(path);
  std::remove(path.c_str());
  ASSERT_TRUE(loaded.has_value());
  sim::Platform::Options o;
  o.nv_state = std::move(*loaded);
  sim::Platform next(std::move(o));
  EFI_RUNTIME_SERVICES* rt = next.RuntimeServices();
  char buf[8];
  UINTN size = sizeof buf;
  UINT32 attrs;
  EXPECT_EQ(rt->GetVariable(u"Keep", &kVendor, &attrs, &size, buf), EFI_SUCCESS);
  EXPECT_EQ(attrs, 7u);
  // The successful read above set the size to 1, so it is restored for the next call.
  size = sizeof buf;
  EXPECT_EQ(rt->GetVariable(u"Lose", &kVendor, &attrs, &size, buf), EFI_NOT_FOUND);
}

TEST(CoreVariablePersistence, CorruptedStateFilesAreRefused) {
  sim::NvState nv;
  nv.variables.push_back({u"X", kVendor, 7, {1, 2, 3}});
  auto bytes = nv.Serialize();
  // The undamaged bytes must load first; otherwise the refusals below would prove nothing about
  // the damage.
  ASSERT_TRUE(sim::NvState::Deserialize(bytes).has_value());
  for (size_t cut : {size_t{4}, bytes.size() / 2, bytes.size() - 1}) {
    std::vector<uint8_t> part(bytes.begin(), bytes.begin() + static_cast<long>(cut));
    EXPECT_FALSE(sim::NvState::Deserialize(part).has_value()) << cut;
  }
  auto huge = bytes;
  // Counted back from the end, 24 trailing bytes, 3 of data and 4 of length put this index on the
  // first byte of the length field. Even as its lowest byte, 0xFF claims at least 255 bytes where
  // 27 remain.
  huge[huge.size() - 24 - 3 - 4] = 0xFF;  // data length field far beyond the end
  EXPECT_FALSE(sim::NvState::Deserialize(huge).has_value());
}

TEST_F(CoreVariables, InjectedFaultsFailOrResetAtTheKthWrite) {
  // The count starts when the fault is armed, and the fault fires once: A is the first write, B
  // the second and fails, and C goes through again.
  platform_.Faults().FailSetVariable(2);
  EXPECT_EQ(Set(u"A", BS, {1}), EFI_SUCCESS);
  EXPECT_EQ(Set(u"B", BS, {1}), EFI_DEVICE_ERROR);
  EXPECT_EQ(Set(u"C", BS, {1}), EFI_SUCCESS);
  EXPECT_EQ(platform_.Variables().Find(u"B", kVendor), nullptr);

  // Only non-volatile writes count here, so N1 is the first, V is passed over and N2 triggers the
  // reset. By default the reset comes before the data is stored, so N2 is missing afterwards.
  platform_.Faults().ResetAtNvWrite(2);
  EXPECT_EQ(Set(u"N1", NV | BS, {1}), EFI_SUCCESS);
  EXPECT_EQ(Set(u"V", BS, {1}), EFI_SUCCESS);  // volatile: not counted
  EXPECT_THROW(Set(u"N2", NV | BS, {1}), sim::ResetRequested);
  EXPECT_EQ(platform_.Variables().Find(u"N2", kVendor), nullptr);  // lost with the power
  // The other side of the same moment: the caller never sees a status, yet N3 is already stored.
  // Code that resumes after a reset has to cope with both outcomes.
  platform_.Faults().ResetAtNvWrite(1, sim::FaultInjector::ResetPoint::AfterWrite);
  EXPECT_THROW(Set(u"N3", NV | BS, {1}), sim::ResetRequested);
  EXPECT_NE(platform_.Variables().Find(u"N3", kVendor), nullptr);
  EXPECT_EQ(platform_.ResetLog().size(), 2u);
}

}  // namespace
}  // namespace sim_test
