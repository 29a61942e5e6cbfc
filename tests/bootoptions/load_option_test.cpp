// The Boot#### layout: well-formedness, decoding (with group members) and encoding back.
#include <gtest/gtest.h>

#include <memory>

#include "bootmgr/bootoptions/load_option.h"
#include "common/pool.h"
#include "tests/bootoptions/option_bytes.h"

namespace {

using namespace option_test;

// A copy of the bytes in a heap block of exactly their size, so that ASan reports any read
// past the end.
struct Exact {
  // For empty input one byte is allocated but size stays 0, so code that respects the size never
  // touches it.
  explicit Exact(const Bytes& b) : size(b.size()), data(new uint8_t[b.size() == 0 ? 1 : b.size()]) {
    // The data pointer of an empty vector may be null, and memcpy must not be given a null pointer
    // even for zero bytes.
    if (!b.empty()) std::memcpy(data.get(), b.data(), b.size());
  }
  size_t size;
  std::unique_ptr<uint8_t[]> data;
};

bool WellFormed(const Bytes& b) {
  Exact e(b);
  return IsLoadOptionWellFormed(e.data.get(), e.size);
}

const Bytes kDisk = Path({PciRoot(0), Pci(0x17, 0), Sata(0)});
const Bytes kStick = Path({PciRoot(0), Pci(0x14, 0), Usb(3)});

// A load option is 4 bytes of attributes, a 2-byte length of the file path list at offset 4, the
// description from offset 6 up to its zero character, the list itself and then optional data. Each
// variant below breaks or stretches one part of that layout.
TEST(LoadOptionWellFormed, Cases) {
  Bytes twoPaths = kDisk;
  Append(twoPaths, kStick);
  // Behind the second path two bytes remain inside the list, too few for another 4-byte node
  // header.
  Bytes twoPathsAndSlack = twoPaths;
  Append(twoPathsAndSlack, {0, 0});
  Bytes endInstance = Path({PciRoot(0), Pci(2, 0)});
  // Goes in before the closing end node: an end-instance node and one more 12-byte node, so the
  // list holds two instances and a single End-Entire.
  endInstance.insert(endInstance.end() - 4, {0x7F, 0x01, 0x04, 0x00, 0x02, 0x01, 0x0C, 0x00, 0xD0, 0x41, 0x03,
                                             0x0A, 0x01, 0x00, 0x00, 0x00});
  // Device path node types are 1 to 5 and 0x7F for the end; 6 is none of them.
  Bytes badType = Path({Node(6, 1, {1, 2})});
  Bytes shortNode = Path({PciRoot(0)});
  // The length counts the 4-byte header, so a node cannot be shorter than 4, and a walk that
  // trusted 3 would land inside the node itself.
  shortNode[2] = 3;
  Bytes runsPast = Path({PciRoot(0)});
  runsPast[2] = 40;  // the node claims more than the list holds
  Bytes longEnd = Path({PciRoot(0)});
  // The last two bytes are the end node's length, low byte first. With 8 stored and four bytes
  // appended the sizes add up, yet the list is refused because its final end node must be exactly
  // 4 bytes long.
  longEnd.back() = 0;
  longEnd[longEnd.size() - 2] = 8;
  Append(longEnd, {0, 0, 0, 0});  // End-Entire of length 8 closes the list
  Bytes noTerminatorYet = LoadOption(1, u"", kDisk);
  // A search for the zero character now runs on into the path bytes. Whatever it takes for the
  // description leaves fewer bytes than the list length asks for.
  noTerminatorYet[6] = 'x';  // the description's only zero character is gone
  Bytes noTerminatorAtAll = LoadOption(1, u"abc", kDisk);
  // "abc" with its zero takes bytes 6 to 13; cutting at 12 keeps the three letters and loses the
  // zero.
  noTerminatorAtAll.resize(6 + 6);  // cut inside the description

  struct Case {
    const char* name;
    Bytes bytes;
    bool expected;
  };
  // List length 3 is less than one node header. A list as long as everything after the first 6
  // bytes leaves no room for the description. Seven bytes fall one short of the smallest prefix: 4
  // + 2 and a lone zero character of 2.
  Case cases[] = {
      {"one device path", LoadOption(1, u"Disk", kDisk), true},
      {"with optional data", LoadOption(1, u"Disk", kDisk, {1, 2, 3}), true},
      {"end-only path", LoadOption(1, u"", End()), true},
      {"two device paths", LoadOption(1, u"Two", twoPaths), true},
      {"two paths and two bytes more", LoadOption(1, u"Two", twoPathsAndSlack), false},
      {"end-instance between instances", LoadOption(1, u"Multi", endInstance), true},
      {"file path list length 3", [] { Bytes b = LoadOption(1, u"D", kDisk); b[4] = 3; b[5] = 0; return b; }(), false},
      {"length as long as the rest", [] { Bytes b = LoadOption(1, u"D", kDisk); b[4] = uint8_t(b.size() - 6); b[5] = 0; return b; }(), false},
      {"no terminator before the file paths", noTerminatorYet, false},
      {"cut inside the description", noTerminatorAtAll, false},
      {"node type 6", LoadOption(1, u"D", badType), false},
      {"node shorter than its header", LoadOption(1, u"D", shortNode), false},
      {"node past the list", LoadOption(1, u"D", runsPast), false},
      {"last end node of length 8", LoadOption(1, u"D", longEnd), false},
      {"seven bytes", Bytes(7, 0), false},
      {"empty", Bytes(), false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(WellFormed(c.bytes), c.expected);
  }
}

class LoadOptionCodec : public PlatformTest {
 protected:
  // The copy of the variable is freed on return while the records stay in the list, so tests that
  // look at them afterwards also show that the decoder kept no pointer into its input.
  EFI_STATUS Decode(uint16_t number, const Bytes& b, UINT32* priority) {
    Exact e(b);
    return DecodeLoadOption(number, e.data.get(), e.size, priority);
  }
  Bytes Encode(const BootOption* option, UINTN* members = nullptr) {
    void* data = nullptr;
    UINTN size = 0;
    EXPECT_EQ(EncodeLoadOption(option, &data, &size, members), EFI_SUCCESS);
    Bytes out(static_cast<uint8_t*>(data), static_cast<uint8_t*>(data) + size);
    // The encoder hands over a pool block that the caller has to free; its bytes are copied out
    // first.
    FreePool(data);
    return out;
  }
};

TEST_F(LoadOptionCodec, DecodesTheFieldsOfAnOptionFromOutside) {
  UINT32 priority = 0x100;
  ASSERT_EQ(Decode(0x0007, LoadOption(0x109, u"Windows Boot Manager", kDisk, {0xAA, 0xBB}), &priority), EFI_SUCCESS);
  ASSERT_EQ(BootOptionList.Count, 1u);
  const BootOption* o = BootOptionList.First;
  EXPECT_EQ(o->Attributes, 0x109u);
  EXPECT_EQ(Text16(o->Description), u"Windows Boot Manager");
  EXPECT_EQ(Data(o->FilePathList, o->FilePathListLength), kDisk);
  EXPECT_EQ(Data(o->OptionalData, o->OptionalDataSize), (Bytes{0xAA, 0xBB}));
  EXPECT_EQ(o->OptionNumber, 7);
  EXPECT_EQ(o->SortPriority, 0x100u);
  // priority goes in as the first record's value and comes out as the next one to use, 0x100
  // further for each record made.
  EXPECT_EQ(priority, 0x200u);
  // Two bytes of optional data cannot hold a 4-byte signature, so they stay plain data and the
  // option counts as made by someone else.
  EXPECT_FALSE(o->FirmwareCreated);
  EXPECT_FALSE(o->IsGroupEntry);
}

TEST_F(LoadOptionCodec, PlainSignatureAloneGivesAFirmwareCreatedOptionWithoutData) {
  UINT32 priority = 0x100;
  ASSERT_EQ(Decode(1, LoadOption(1, u"UEFI: USB", kStick, Le32(0x4F420000)), &priority), EFI_SUCCESS);
  const BootOption* o = BootOptionList.First;
  EXPECT_TRUE(o->FirmwareCreated);
  EXPECT_FALSE(o->IsGroupEntry);
  // The signature is taken off while decoding and is not reported as the option's own data.
  EXPECT_EQ(o->OptionalData, nullptr);
  EXPECT_EQ(o->OptionalDataSize, 0u);
  // Encoded again, the option carries PlainSignature and nothing else.
  EXPECT_EQ(Encode(o), LoadOption(1, u"UEFI: USB", kStick, Le32(0x4F420000)));
}

Bytes GroupEntryWithTwoMembers() {
  // Behind the group signature come the members, each with a 4-byte signature, a 4-byte length and
  // a complete load option. Whatever follows the last member belongs to the entry itself.
  Bytes optional = Le32(0x4F470000);
  Append(optional, Member(1, u"SATA0: disk", Path({Bbs(0x02)}), {0x11}));
  Append(optional, Member(9, u"SATA1: disk", Path({Bbs(0x02)}), {}));
  Append(optional, {0x5A, 0x5B});  // the entry's own optional data
  return LoadOption(1, u"Hard Drive", Path({Bbs(0x80)}), optional);
}

TEST_F(LoadOptionCodec, GroupEntryWithTwoMembersDecodesToConsecutiveRecordsAndEncodesBack) {
  const Bytes variable = GroupEntryWithTwoMembers();
  ASSERT_TRUE(WellFormed(variable));
  UINT32 priority = 0x300;
  ASSERT_EQ(Decode(0x10, variable, &priority), EFI_SUCCESS);
  const std::vector<BootOption*> o = Options();
  ASSERT_EQ(o.size(), 3u);
  // Three records used 0x300, 0x400 and 0x500, so 0x600 is next.
  EXPECT_EQ(priority, 0x600u);
  for (size_t i = 0; i < 3; ++i) {
    // The members share the entry's number, and encoding relies on this to find them again.
    EXPECT_EQ(o[i]->OptionNumber, 0x10);
    EXPECT_EQ(o[i]->SortPriority, 0x300u + 0x100u * i);
    EXPECT_TRUE(o[i]->FirmwareCreated);
  }
  EXPECT_TRUE(o[0]->IsGroupEntry);
  EXPECT_FALSE(o[1]->IsGroupEntry);
  EXPECT_EQ(Data(o[0]->OptionalData, o[0]->OptionalDataSize), (Bytes{0x5A, 0x5B}));
  EXPECT_EQ(Text16(o[1]->Description), u"SATA0: disk");
  EXPECT_EQ(Data(o[1]->OptionalData, o[1]->OptionalDataSize), (Bytes{0x11}));
  // A member keeps the attributes stored in its own load option and does not take over the
  // entry's, which are 1.
  EXPECT_EQ(o[2]->Attributes, 9u);
  EXPECT_EQ(o[2]->OptionalDataSize, 0u);

  UINTN members = 0;
  // Encoding starts at the group entry and gathers the records behind it that have the same
  // number; the result must equal the input byte for byte.
  EXPECT_EQ(Encode(o[0], &members), variable);
  EXPECT_EQ(members, 2u);
}

// Whichever pool allocation fails, a group entry comes in with all its members or not at all:
// a partial record would be written back changed.
TEST_F(LoadOptionCodec, AVariableIsDecodedWholeOrNotAtAllWhenThePoolRunsOut) {
  const Bytes variable = GroupEntryWithTwoMembers();
  const size_t before = platform.Memory().LiveDriverAllocations();
  bool sawFailure = false;
  // Each round makes a later allocation fail, which moves the failure through the whole decoding.
  // The first round that succeeds has outrun the allocations decoding needs and ends the loop.
  for (uint64_t k = 1; k <= 20; ++k) {
    SCOPED_TRACE(k);
    platform.Faults().FailPoolAllocation(k);
    UINT32 priority = 0x300;
    const EFI_STATUS status = Decode(0x10, variable, &priority);
    // Lifted at once, because encoding below allocates from the pool too and must not run into the
    // fault.
    platform.Faults().Clear();
    if (status == EFI_SUCCESS) {
      ASSERT_EQ(BootOptionList.Count, 3u);
      EXPECT_EQ(Encode(BootOptionList.First), variable);
      DropAllBootOptions();
      EXPECT_EQ(platform.Memory().LiveDriverAllocations(), before);
      break;
    }
    sawFailure = true;
    EXPECT_EQ(status, EFI_OUT_OF_RESOURCES);
    EXPECT_EQ(BootOptionList.Count, 0u);
    // A failed variable uses up no priorities, so the next one decoded would start at the same
    // value.
    EXPECT_EQ(priority, 0x300u);
    EXPECT_EQ(platform.Memory().LiveDriverAllocations(), before);
  }
  // Without this the test would also pass if the very first round succeeded and no failure had
  // been tried.
  EXPECT_TRUE(sawFailure);
}

TEST_F(LoadOptionCodec, EncodingCollectsMembersOnlyForFirmwareCreatedOptions) {
  auto add = [](uint16_t number, bool firmware, const std::u16string& text) {
    BootOption* o = NewBootOption();
    o->OptionNumber = number;
    o->FirmwareCreated = firmware;
    // The size counts the terminating zero character, at two bytes per character.
    o->Description = static_cast<CHAR16*>(DuplicatePool(EfiBootServicesData, (text.size() + 1) * 2, text.c_str()));
    o->FilePathList = static_cast<UINT8*>(DuplicatePool(EfiBootServicesData, kStick.size(), kStick.data()));
    o->FilePathListLength = kStick.size();
    return o;
  };
  BootOption* user = add(2, false, u"user");
  add(2, false, u"same number");
  // Starts at a value that cannot be right, so that the 0 below must have been written by the
  // encoder.
  UINTN members = 9;
  // An option that is not firmware-created gets no signature, and the record of the same number
  // behind it is left out.
  EXPECT_EQ(Encode(user, &members), LoadOption(1, u"user", kStick));
  EXPECT_EQ(members, 0u);

  DropAllBootOptions();
  BootOption* plain = add(3, true, u"plain");
  add(4, true, u"other number");
  // The next record has number 4 instead of 3, so there is no member and the plain signature is
  // used.
  EXPECT_EQ(Encode(plain, &members), LoadOption(1, u"plain", kStick, Le32(0x4F420000)));
  EXPECT_EQ(members, 0u);

  // A firmware-created option followed by a record of its number becomes a group entry.
  DropAllBootOptions();
  BootOption* head = add(5, true, u"head");
  add(5, true, u"member");
  add(6, true, u"next");
  Bytes expected = Le32(0x4F470000);
  Append(expected, Member(1, u"member", kStick));
  // The group signature replaces the plain one; record 6 has another number and ends the group
  // after one member.
  EXPECT_EQ(Encode(head, &members), LoadOption(1, u"head", kStick, expected));
  EXPECT_EQ(members, 1u);
}

TEST_F(LoadOptionCodec, EncodingRefusesAFilePathListTheLengthFieldCannotHold) {
  BootOption* o = NewBootOption();
  // 0x10000 is one more than the 16-bit length field can hold; cut down to 16 bits it would be
  // stored as 0.
  o->FilePathList = static_cast<UINT8*>(AllocZeroedBootPool(0x10000));
  o->FilePathListLength = 0x10000;
  // Both outputs start out non-zero, which shows that a refused call clears them and leaves the
  // caller no stale pointer to free.
  void* data = reinterpret_cast<void*>(1);
  UINTN size = 1;
  EXPECT_EQ(EncodeLoadOption(o, &data, &size, nullptr), EFI_INVALID_PARAMETER);
  EXPECT_EQ(data, nullptr);
  EXPECT_EQ(size, 0u);
}

// A member whose own lengths do not fit inside it ends the members: what was decoded stays,
// the rest is the group entry's optional data, and nothing outside the variable is read.
TEST_F(LoadOptionCodec, IllFormedMemberLengthsEndTheMembersWithoutReadingOutOfBounds) {
  const Bytes good = Member(1, u"first", Path({Bbs(0x02)}), {0x01});
  const Bytes target = Member(1, u"second", Path({Bbs(0x02)}), {0x02});
  struct Case {
    const char* name;
    Bytes bad;  // the second member as it stands in the variable
  };
  auto withLength = [&](uint32_t length) {
    Bytes m = target;
    // The member's length stands at offset 4, right behind its signature.
    std::memcpy(&m[4], &length, 4);
    return m;
  };
  auto withPathLength = [&](uint16_t length) {
    Bytes m = target;
    // The member header takes 8 bytes and the inner attributes 4, so the inner list length is at
    // offset 12.
    std::memcpy(&m[8 + 4], &length, 2);
    return m;
  };
  Bytes noTerminator = target;
  // Replace every character of the description and its terminator with 'x'.
  for (size_t i = 8 + 6; i < 8 + 6 + Description(u"second").size(); i += 2) noTerminator[i] = 'x';
  // The member is cut right behind its description, and the length below is set to match; the
  // missing zero character is then the only thing wrong with it.
  noTerminator.resize(8 + 6 + Description(u"second").size());
  {
    uint32_t length = static_cast<uint32_t>(noTerminator.size());
    std::memcpy(&noTerminator[4], &length, 4);
  }
  // A length of 0 would keep a walk from moving on, 4 is less than the 8-byte member header, and 9
  // leaves a single byte for the inner option. 0xFFFFFFF0 added to an offset in 32 bits could wrap
  // round and seem to fit.
  const Case cases[] = {
      {"length 0", withLength(0)},
      {"length 4", withLength(4)},
      {"length 9: no room for the header", withLength(9)},
      {"length beyond the variable", withLength(0xFFFFFFF0u)},
      {"file path list longer than the member", withPathLength(0x400)},
      {"file path list one byte past the member", withPathLength(static_cast<uint16_t>(Path({Bbs(0x02)}).size() + 4 + 2))},
      {"description not terminated inside the member", noTerminator},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Bytes optional = Le32(0x4F470000);
    Append(optional, good);
    Append(optional, c.bad);
    const Bytes variable = LoadOption(1, u"Group", Path({Bbs(0x80)}), optional);
    ASSERT_TRUE(WellFormed(variable));  // members are not part of the check
    UINT32 priority = 0x100;
    EXPECT_EQ(Decode(4, variable, &priority), EFI_SUCCESS);
    const std::vector<BootOption*> o = Options();
    ASSERT_EQ(o.size(), 2u);
    EXPECT_TRUE(o[0]->IsGroupEntry);
    EXPECT_EQ(Text16(o[1]->Description), u"first");
    // The rejected member is kept whole, with its own signature and length, which is what makes
    // the exact round trip possible.
    EXPECT_EQ(Data(o[0]->OptionalData, o[0]->OptionalDataSize), c.bad);
    // What was kept encodes back to the same variable.
    EXPECT_EQ(Encode(o[0]), variable);
    DropAllBootOptions();
  }
}

TEST_F(LoadOptionCodec, AMemberCarriesNoMembersOfItsOwn) {
  // A member whose own data starts with GroupSignature and holds a member: the inner bytes stay
  // the member's optional data instead of becoming records.
  Bytes innerData = Le32(0x4F470000);
  Append(innerData, Member(1, u"inner", End()));
  Bytes inner = LoadOption(1, u"outer member", End(), innerData);
  Bytes member;
  Put32(member, 0x4F4E0000);
  // The stored length includes the 8 bytes of signature and length in front of the load option.
  Put32(member, static_cast<uint32_t>(8 + inner.size()));
  Append(member, inner);
  Bytes optional = Le32(0x4F470000);
  Append(optional, member);
  UINT32 priority = 0;
  ASSERT_EQ(Decode(1, LoadOption(1, u"Group", Path({Bbs(0x80)}), optional), &priority), EFI_SUCCESS);
  const std::vector<BootOption*> o = Options();
  ASSERT_EQ(o.size(), 2u);
  EXPECT_FALSE(o[1]->IsGroupEntry);
  // The signature is given a meaning on the outer option only; in a member it neither sets the
  // flag nor is taken off, so innerData comes back complete.
  EXPECT_FALSE(o[1]->FirmwareCreated);
  EXPECT_EQ(Data(o[1]->OptionalData, o[1]->OptionalDataSize), innerData);
}

TEST_F(LoadOptionCodec, AVariableWhoseLayoutDoesNotFitIsNotDecoded) {
  Bytes cut = LoadOption(1, u"abc", kDisk);
  cut.resize(cut.size() - 1);  // the file path list runs past the end
  Bytes unterminated = LoadOption(1, u"abc", {});
  // Ten bytes keep 'a' and 'b' and drop the rest of the description with its zero. The third input
  // in the loop has 5 bytes, less than the 6 that come before the description.
  unterminated.resize(6 + 4);
  UINT32 priority = 0x100;
  for (const Bytes& b : {cut, unterminated, Bytes{1, 0, 0, 0, 0}}) {
    EXPECT_EQ(Decode(1, b, &priority), EFI_INVALID_PARAMETER);
    EXPECT_EQ(BootOptionList.Count, 0u);
  }
  // None of the three refused variables moved the priority on.
  EXPECT_EQ(priority, 0x100u);
}

TEST(LoadOptionView, LaysTheFieldsOverTheVariable) {
  // Owns the bytes and has to outlive the view, whose fields are read through pointers below.
  Exact e(LoadOption(0x3, u"Drv", kDisk, {9, 8, 7}));
  LoadOptionView v;
  ASSERT_TRUE(ViewLoadOption(e.data.get(), e.size, &v));
  EXPECT_EQ(v.Attributes, 3u);
  // Counted in bytes with the terminator: three letters and the zero at two bytes each.
  EXPECT_EQ(v.DescriptionSize, 8u);
  EXPECT_EQ(Bytes(reinterpret_cast<const uint8_t*>(v.FilePath), reinterpret_cast<const uint8_t*>(v.FilePath) + v.FilePathListLength), kDisk);
  EXPECT_EQ(Data(v.OptionalData, v.OptionalDataSize), (Bytes{9, 8, 7}));

  Bytes open = Path({PciRoot(0)});
  open.resize(open.size() - 4);  // no End-Entire node inside the list
  // The second option has an empty list and so no end node either. In the third the description is
  // the single letter 'a' with no zero behind it, and the 4 bytes of list it announces are not
  // there.
  const Bytes refused[] = {LoadOption(1, u"x", open), LoadOption(1, u"x", {}), Bytes{1, 0, 0, 0, 4, 0, 'a', 0}};
  for (const Bytes& b : refused) {
    Exact r(b);
    EXPECT_FALSE(ViewLoadOption(r.data.get(), r.size, &v));
  }
}

}  // namespace
