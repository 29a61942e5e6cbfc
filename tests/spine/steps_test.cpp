// The phase steps and the built-in shell's load-file service.
#include <cstring>

#include "bootmgr/steps/shell_load_file.h"
#include "bootmgr/steps/steps.h"
#include "sim/services/firmware_volume.h"
#include "tests/spine/fixture.h"
#include "uefi/pi_protocols.h"

namespace spine_test {
namespace {

using StepsTest = BootManagerTest;

TEST_F(StepsTest, TaggedReservedMemoryBecomesSystemMemoryWithoutItsTag) {
  ASSERT_EQ(RunEntry(), EFI_SUCCESS);
  sim::GcdMap& gcd = platform().Gcd();
  // The tag sits in the top byte, 0x83 here and 0x05 in the other range, while both share the
  // ordinary low capability bits 0xF. Only the first pattern may be converted.
  const uint64_t tagged = 0x0300000000000000ull | 0x8000000000000000ull | 0xF;
  const uint64_t other = 0x0500000000000000ull | 0xF;
  // The two 1 MiB ranges do not touch, so each keeps its own descriptor and can be looked up by
  // its base address.
  ASSERT_EQ(gcd.AddMemorySpace(EfiGcdMemoryTypeReserved, 0x900000000ull, 0x100000, tagged), EFI_SUCCESS);
  ASSERT_EQ(gcd.AddMemorySpace(EfiGcdMemoryTypeReserved, 0x910000000ull, 0x100000, other), EFI_SUCCESS);
  {
    sim::DriverScope driver(platform());
    ReclaimTaggedReservedMemory();
  }
  EFI_GCD_MEMORY_SPACE_DESCRIPTOR d;
  ASSERT_EQ(gcd.GetMemorySpaceDescriptor(0x900000000ull, &d), EFI_SUCCESS);
  EXPECT_EQ(d.GcdMemoryType, EfiGcdMemoryTypeSystemMemory);
  // The whole tag is gone, and the low bits 0xF survive the change of type.
  EXPECT_EQ(d.Capabilities, 0xFull);
  ASSERT_EQ(gcd.GetMemorySpaceDescriptor(0x910000000ull, &d), EFI_SUCCESS);
  EXPECT_EQ(d.GcdMemoryType, EfiGcdMemoryTypeReserved);
}

TEST_F(StepsTest, RunDxeDispatcherCallsDispatchOnce) {
  int dispatched = 0;
  platform().SetDispatcherHooks({.Dispatch = [&] {
    ++dispatched;
    // The status a dispatcher gives when it found nothing to run; the step must neither retry nor
    // stop on it.
    return EFI_NOT_FOUND;
  }});
  ASSERT_EQ(RunEntry(), EFI_SUCCESS);
  sim::DriverScope driver(platform());
  RunDxeDispatcher();
  EXPECT_EQ(dispatched, 1);
}

TEST_F(StepsTest, BootStateIsCreatedOnceAndTheNotifyRunsAtCallback) {
  // The function is the second pointer-sized slot, so the step has to call through offset 8, not
  // through the start of the interface.
  struct Notify {
    void* first;
    EFI_STATUS(EFIAPI* second)();
  };
  // Static because only a lambda without captures converts to a plain function pointer, and such a
  // lambda can still reach static variables.
  static EFI_TPL seenTpl;
  static Notify notify = {nullptr, []() EFIAPI -> EFI_STATUS {
                            seenTpl = sim::Platform::Current()->CurrentTpl();
                            return EFI_SUCCESS;
                          }};
  // Clears a level left by an earlier run, which could otherwise satisfy the TPL check although
  // the notify never ran.
  seenTpl = 0;
  const EFI_GUID notifyGuid = {0x93598EAC, 0xC62B, 0x4DBB, {0x96, 0x76, 0xE0, 0x5E, 0x8C, 0xC3, 0x84, 0x44}};
  const EFI_GUID bootState = {0x60B5E939, 0x0FCF, 0x4227, {0xBA, 0x83, 0x6B, 0xBE, 0xD4, 0x5B, 0xC0, 0xE3}};
  {
    sim::ModelScope model(platform());
    EFI_HANDLE h = nullptr;
    bs_->InstallProtocolInterface(&h, &notifyGuid, EFI_NATIVE_INTERFACE, &notify);
  }
  ASSERT_EQ(RunEntry(), EFI_SUCCESS);
  {
    sim::DriverScope driver(platform());
    MarkBootStateAndNotify();
    // The second call finds the variable present; the write total of 1 below proves that it does
    // not write again.
    MarkBootStateAndNotify();
  }
  const sim::Variable* v = platform().Variables().Find(u"BootState", bootState);
  ASSERT_NE(v, nullptr);
  // 3 is non-volatile plus boot service access, without runtime access.
  EXPECT_EQ(v->attributes, 3u);
  EXPECT_EQ(v->data.size(), 1u);
  EXPECT_EQ(platform().Variables().Writes().total, 1u);
  EXPECT_EQ(seenTpl, TPL_CALLBACK);
  // The raise to TPL_CALLBACK must be undone by the time the step returns.
  EXPECT_EQ(platform().CurrentTpl(), TPL_APPLICATION);
}

// A deferred image load protocol handing out two images: the first refused by Secure Boot, the
// second loadable.
struct FakeDeferred {
  EFI_DEFERRED_IMAGE_LOAD_PROTOCOL protocol;
  // One end-of-path node per image. The address of each array, not its content, tells the two
  // images apart.
  uint8_t paths[2][4];
};

TEST_F(StepsTest, DeferredImagesAreReloadedAndOnesRefusedBySecureBootUnloaded) {
  static FakeDeferred fake;
  fake.protocol.GetImageInfo = [](EFI_DEFERRED_IMAGE_LOAD_PROTOCOL*, UINTN index, EFI_DEVICE_PATH_PROTOCOL** path,
                                  VOID** image, UINTN* size, BOOLEAN* bootOption) EFIAPI -> EFI_STATUS {
    // EFI_NOT_FOUND past the last index is what ends the caller's enumeration.
    if (index >= 2) return EFI_NOT_FOUND;
    // Bytes 7F FF 04 00 form an end-of-path node: type, subtype and a little-endian length of 4.
    fake.paths[index][0] = 0x7F;
    fake.paths[index][1] = 0xFF;
    fake.paths[index][2] = 4;
    fake.paths[index][3] = 0;
    *path = reinterpret_cast<EFI_DEVICE_PATH_PROTOCOL*>(fake.paths[index]);
    *image = nullptr;
    *size = 0;
    *bootOption = index == 1;
    // Only index 1 is reported as a boot option; that flag should come back as the boot policy of
    // its LoadImage call.
    return EFI_SUCCESS;
  };
  std::vector<std::string> calls;
  // The addresses of these elements serve as image handles; their values are not used.
  static int handles[2];
  platform().SetImageServiceHooks({
      .LoadImage = [&](BOOLEAN bootPolicy, EFI_HANDLE, EFI_DEVICE_PATH_PROTOCOL* path, VOID* buffer, UINTN,
                       EFI_HANDLE* out) -> EFI_STATUS {
        // Compares pointers, so the step has to hand on the very path it got from GetImageInfo.
        int index = reinterpret_cast<uint8_t*>(path) == fake.paths[0] ? 0 : 1;
        // The log entry encodes the arguments: image 1 with boot policy set and no source buffer
        // gives "load1b".
        calls.push_back("load" + std::to_string(index) + (bootPolicy ? "b" : "") + (buffer ? "buf" : ""));
        *out = &handles[index];
        // A security violation still delivers a handle, as LoadImage does in UEFI, so the refused
        // image has to be unloaded or it would leak.
        return index == 0 ? EFI_SECURITY_VIOLATION : EFI_SUCCESS;
      },
      .StartImage = [&](EFI_HANDLE h, UINTN*, CHAR16**) -> EFI_STATUS {
        calls.push_back(h == &handles[1] ? "start1" : "start?");
        return EFI_SUCCESS;
      },
      .UnloadImage = [&](EFI_HANDLE h) -> EFI_STATUS {
        calls.push_back(h == &handles[0] ? "unload0" : "unload?");
        return EFI_SUCCESS;
      },
  });
  {
    sim::ModelScope model(platform());
    EFI_HANDLE h = nullptr;
    bs_->InstallProtocolInterface(&h, &EFI_DEFERRED_IMAGE_LOAD_PROTOCOL_GUID, EFI_NATIVE_INTERFACE, &fake.protocol);
  }
  ASSERT_EQ(RunEntry(), EFI_SUCCESS);
  {
    sim::DriverScope driver(platform());
    LoadDeferredImages();
  }
  // Each image is finished before the next is loaded, and the refused one is never started.
  EXPECT_EQ(calls, (std::vector<std::string>{"load0", "unload0", "load1b", "start1"}));
}

class ShellLoadFileTest : public BootManagerTest {
 protected:
  // Filler rather than a real PE image; the tests only compare its size and bytes.
  std::vector<uint8_t> shell_ = std::vector<uint8_t>(3000, 0x5E);

  // Volumes are recorded while End of DXE is signalled, so they must be installed before this
  // call.
  void RecordVolumesAtEndOfDxe() {
    sim::DriverScope driver(platform());
    SignalEndOfDxe();
  }

  EFI_STATUS Load(EFI_DEVICE_PATH_PROTOCOL* path, UINTN* size, void* buffer) {
    sim::DriverScope driver(platform());
    return BuiltInShellLoadFile(nullptr, path, TRUE, size, buffer);
  }
};

TEST_F(ShellLoadFileTest, ArgumentsAreCheckedFirst) {
  ASSERT_EQ(RunEntry(), EFI_SUCCESS);
  UINTN size = 16;
  EXPECT_EQ(Load(nullptr, nullptr, nullptr), EFI_INVALID_PARAMETER);
  // A null buffer with a nonzero size is an error, whereas a null buffer with size 0 is a valid
  // size query.
  EXPECT_EQ(Load(nullptr, &size, nullptr), EFI_INVALID_PARAMETER);
  // A path that is neither empty nor a firmware file node.
  uint8_t pci[] = {1, 1, 6, 0, 0, 0, 0x7F, 0xFF, 4, 0};
  // Size 0 makes the null buffer acceptable, which leaves the PCI node as the only reason for the
  // refusal.
  size = 0;
  EXPECT_EQ(Load(reinterpret_cast<EFI_DEVICE_PATH_PROTOCOL*>(pci), &size, nullptr), EFI_INVALID_PARAMETER);
}

TEST_F(ShellLoadFileTest, WithNoVolumeRecordedTheShellIsNotFound) {
  ASSERT_EQ(RunEntry(), EFI_SUCCESS);
  UINTN size = 0;
  EXPECT_EQ(Load(nullptr, &size, nullptr), EFI_NOT_FOUND);
}

TEST_F(ShellLoadFileTest, TheSizeIsReportedFirstAndThenTheImageRead) {
  // Installed first and without files, so the search has to go on past a volume that lacks the
  // shell.
  sim::FirmwareVolume empty(platform());
  empty.Install();
  sim::FirmwareVolume fv(platform());
  fv.AddFile(kBuiltInShellFileGuid, EFI_FV_FILETYPE_APPLICATION, {sim::Pe32Section(shell_)});
  fv.Install();
  ASSERT_EQ(RunEntry(), EFI_SUCCESS);
  RecordVolumesAtEndOfDxe();
  ASSERT_EQ(gBds.FirmwareVolumeHandleCount, 2u);

  UINTN size = 0;
  // Size 0 asks for the length: the call fails with EFI_BUFFER_TOO_SMALL and stores 3000 in size,
  // which then sizes the buffer for the real read.
  ASSERT_EQ(Load(nullptr, &size, nullptr), EFI_BUFFER_TOO_SMALL);
  EXPECT_EQ(size, shell_.size());
  std::vector<uint8_t> got(size);
  ASSERT_EQ(Load(nullptr, &size, got.data()), EFI_SUCCESS);
  EXPECT_EQ(got, shell_);

  // The same file named by a firmware file node.
  uint8_t node[] = {4, 6, 20, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0x7F, 0xFF, 4, 0};
  // The node is a 4-byte header (type 4, subtype 6, length 20) followed by the 16-byte file GUID,
  // then an end node at byte 20. The copy fills bytes 4 to 19.
  std::memcpy(node + 4, &kBuiltInShellFileGuid, 16);
  size = 0;
  EXPECT_EQ(Load(reinterpret_cast<EFI_DEVICE_PATH_PROTOCOL*>(node), &size, nullptr), EFI_BUFFER_TOO_SMALL);
  EXPECT_EQ(size, shell_.size());
}

}  // namespace
}  // namespace spine_test
