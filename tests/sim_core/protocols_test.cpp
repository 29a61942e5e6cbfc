// The handle database: install/uninstall rules, protocol notify, locating handles and device
// paths, OpenProtocol attributes and their conflicts.
#include <cstring>
#include <vector>

#include "tests/sim_core/fixture.h"
#include "uefi/device_path.h"

namespace sim_test {
namespace {

// Drives the handle database through the boot services in bs_ and checks status codes, returned
// pointers and platform_'s view of the handles. Install and Agent create handles whose interfaces
// are the addresses of the fixture's ints; Path and Dp supply device paths as raw bytes.
// Notification tests register an event first and then install, so that the callback records what
// arrived. OpenProtocol tests add agent handles as openers and look at which combinations of opens
// are refused and what keeps an interface from being removed.
class CoreProtocols : public PlatformTest {
 protected:
  // The handle is taken by value: null makes the service create a handle and write it into this
  // local copy, while an existing handle gets one more protocol. The check is EXPECT because
  // gtest's fatal ASSERT cannot be used in a function that returns a value.
  EFI_HANDLE Install(const EFI_GUID& g, void* iface, EFI_HANDLE h = nullptr) {
    EXPECT_EQ(bs_->InstallProtocolInterface(&h, &g, EFI_NATIVE_INTERFACE, iface), EFI_SUCCESS);
    return h;
  }
  // Passes no handle, so each call yields a new one. Two agents share one interface pointer and
  // still count as different openers.
  EFI_HANDLE Agent() { return Install(kProtoC, &agent_iface_); }
  // The tests compare the addresses of these and do not read their values. Separate ints are
  // needed so that a returned pointer shows which interface was found.
  int a_ = 1, b_ = 2, agent_iface_ = 3;
};

// Device paths built from nodes: each node is a hardware vendor-less "controller" node with a
// number, which is enough to tell paths apart.
std::vector<uint8_t> Path(std::initializer_list<uint32_t> nodes, bool end = true) {
  std::vector<uint8_t> p;
  for (uint32_t n : nodes) {
    // Value initialization clears the bytes that are not set below, among them the high byte of
    // the node length.
    CONTROLLER_DEVICE_PATH c{};
    c.Header.Type = HARDWARE_DEVICE_PATH;
    c.Header.SubType = HW_CONTROLLER_DP;
    // The length is a 16-bit little-endian value stored in two bytes. Setting the low byte is
    // enough because a node is 8 bytes long: a 4-byte header and a 4-byte controller number.
    c.Header.Length[0] = sizeof c;
    c.ControllerNumber = n;
    const uint8_t* b = reinterpret_cast<const uint8_t*>(&c);
    p.insert(p.end(), b, b + sizeof c);
  }
  // The terminating node is 4 bytes and its length field counts its own header. Path({1, 2}) is
  // therefore 2 * 8 + 4 = 20 bytes. Without this node a reader has no mark at which to stop.
  if (end) p.insert(p.end(), {END_DEVICE_PATH_TYPE, END_ENTIRE_DEVICE_PATH_SUBTYPE, 4, 0});
  return p;
}
// Gives a view into the vector's buffer without copying, so the pointer is good until the vector
// is resized or destroyed. The non-const reference keeps a temporary from being passed.
EFI_DEVICE_PATH_PROTOCOL* Dp(std::vector<uint8_t>& p) {
  return reinterpret_cast<EFI_DEVICE_PATH_PROTOCOL*>(p.data());
}

TEST_F(CoreProtocols, InstallRefusesDuplicatesAndUnknownHandles) {
  EFI_HANDLE h = Install(kProtoA, &a_);
  // The interface differs from the installed one, which shows that the protocol GUID alone makes
  // it a duplicate on this handle.
  EXPECT_EQ(bs_->InstallProtocolInterface(&h, &kProtoA, EFI_NATIVE_INTERFACE, &b_),
            EFI_INVALID_PARAMETER);
  // A non-null value that the database never handed out. It must be refused and not taken as a
  // request for a new handle, which is what null means.
  EFI_HANDLE bogus = &a_;
  EXPECT_EQ(bs_->InstallProtocolInterface(&bogus, &kProtoB, EFI_NATIVE_INTERFACE, &b_),
            EFI_INVALID_PARAMETER);
  VOID* got = nullptr;
  EXPECT_EQ(bs_->HandleProtocol(bogus, &kProtoA, &got), EFI_INVALID_PARAMETER);
  EXPECT_EQ(bs_->HandleProtocol(h, &kProtoA, &got), EFI_SUCCESS);
  EXPECT_EQ(got, &a_);
  EXPECT_EQ(bs_->HandleProtocol(h, &kProtoB, &got), EFI_UNSUPPORTED);
  // got still held &a_ from the successful lookup, so null here proves that the failing call
  // cleared it.
  EXPECT_EQ(got, nullptr);
}

TEST_F(CoreProtocols, UninstallingTheLastProtocolRemovesTheHandle) {
  EFI_HANDLE h = Install(kProtoA, &a_);
  Install(kProtoB, &b_, h);
  // Removal needs both the GUID and the interface pointer to match; &b_ is installed on this
  // handle, but under kProtoB.
  EXPECT_EQ(bs_->UninstallProtocolInterface(h, &kProtoA, &b_), EFI_NOT_FOUND);  // wrong interface
  EXPECT_EQ(bs_->UninstallProtocolInterface(h, &kProtoA, &a_), EFI_SUCCESS);
  // One protocol is left, and that is enough to keep the handle valid until the next uninstall.
  EXPECT_TRUE(platform_.IsHandle(h));
  EXPECT_EQ(bs_->UninstallProtocolInterface(h, &kProtoB, &b_), EFI_SUCCESS);
  EXPECT_FALSE(platform_.IsHandle(h));
}

TEST_F(CoreProtocols, InstallMultipleIsAllOrNothing) {
  EFI_HANDLE h = nullptr;
  EXPECT_EQ(bs_->InstallMultipleProtocolInterfaces(&h, &kProtoA, &a_, &kProtoB, &b_, nullptr),
            EFI_SUCCESS);
  // The handle was null at the call, so the first pair creates it and the second pair joins it
  // there.
  EXPECT_EQ(platform_.ProtocolsOn(h).size(), 2u);
  // The second pair fails (A is already there): B2... nothing of this call stays.
  EFI_HANDLE same = h;
  // C is listed ahead of the failing A, so a missing rollback would leave three protocols on the
  // handle. The call gets a copy of the handle so that h stays as it was for the checks after it.
  EXPECT_EQ(bs_->InstallMultipleProtocolInterfaces(&same, &kProtoC, &b_, &kProtoA, &a_, nullptr),
            EFI_INVALID_PARAMETER);
  EXPECT_EQ(platform_.ProtocolsOn(h).size(), 2u);
  // A device path that another handle already carries is refused.
  auto path = Path({1, 2});
  // Equal bytes at another address: the refusal below has to come from comparing path contents,
  // since the two pointers differ.
  auto copy = path;
  EFI_HANDLE first = nullptr, second = nullptr;
  EXPECT_EQ(bs_->InstallMultipleProtocolInterfaces(&first, &EFI_DEVICE_PATH_PROTOCOL_GUID,
                                                   Dp(path), nullptr),
            EFI_SUCCESS);
  EXPECT_EQ(bs_->InstallMultipleProtocolInterfaces(&second, &kProtoA, &a_,
                                                   &EFI_DEVICE_PATH_PROTOCOL_GUID, Dp(copy), nullptr),
            EFI_ALREADY_STARTED);
  // The call failed as a whole, so no new handle is handed back for A either.
  EXPECT_EQ(second, nullptr);
  // A second device path on one handle is refused.
  auto other = Path({7});
  // No other handle carries path 7, so the cause is the path already on this handle. The status
  // differs from the case of a path taken elsewhere, which gives EFI_ALREADY_STARTED.
  EXPECT_EQ(bs_->InstallMultipleProtocolInterfaces(&first, &EFI_DEVICE_PATH_PROTOCOL_GUID,
                                                   Dp(other), nullptr),
            EFI_INVALID_PARAMETER);
  // C is not on the handle, because the failed install above was rolled back. The list therefore
  // fails at its second pair, after A has matched.
  EXPECT_EQ(bs_->UninstallMultipleProtocolInterfaces(h, &kProtoA, &a_, &kProtoC, &b_, nullptr),
            EFI_INVALID_PARAMETER);
  EXPECT_EQ(platform_.ProtocolsOn(h).size(), 2u);  // A was put back
  EXPECT_EQ(bs_->UninstallMultipleProtocolInterfaces(h, &kProtoA, &a_, &kProtoB, &b_, nullptr),
            EFI_SUCCESS);
  EXPECT_FALSE(platform_.IsHandle(h));
}

// Shared between a test and OnProtocol through the event's context pointer. The registration is
// filled in after the event exists, which works because the callback reads it through that pointer
// when it runs.
struct NotifyCtx {
  EFI_BOOT_SERVICES* bs;
  VOID* registration = nullptr;
  std::vector<EFI_HANDLE> seen;
  // Counted apart from the handles, since one run of the callback can collect several of them.
  int signals = 0;
};

// Each ByRegisterNotify lookup yields one handle that this registration has not yet handed out, so
// the loop repeats until the lookup fails. Stopping after one would leave the rest for a later
// signal.
EFIAPI VOID OnProtocol(EFI_EVENT, VOID* ctx) {
  auto* n = static_cast<NotifyCtx*>(ctx);
  ++n->signals;
  for (;;) {
    EFI_HANDLE h;
    // Set again on each pass because LocateHandle takes the buffer size in and writes a size back
    // through the same variable.
    UINTN size = sizeof h;
    if (n->bs->LocateHandle(ByRegisterNotify, nullptr, n->registration, &size, &h) != EFI_SUCCESS)
      break;
    n->seen.push_back(h);
  }
}

TEST_F(CoreProtocols, ProtocolNotifySeesExactlyOneNewHandlePerInstall) {
  NotifyCtx ctx{bs_};
  // Installed before registering: handed out once too, first, so that a driver that signals its
  // event after registering sees what was already there.
  EFI_HANDLE before = Install(kProtoA, &a_);
  EFI_EVENT e;
  ASSERT_EQ(bs_->CreateEvent(EVT_NOTIFY_SIGNAL, TPL_CALLBACK, OnProtocol, &ctx, &e), EFI_SUCCESS);
  ASSERT_EQ(bs_->RegisterProtocolNotify(&kProtoA, e, &ctx.registration), EFI_SUCCESS);
  // The test runs at TPL_APPLICATION, so the TPL_CALLBACK notification has run by the time Install
  // returns. This first signal collects both before and h1, the next one h2: two signals, three
  // handles.
  EFI_HANDLE h1 = Install(kProtoA, &a_);
  EFI_HANDLE h2 = Install(kProtoA, &b_);
  Install(kProtoB, &b_);  // another protocol: no signal
  EXPECT_EQ(ctx.signals, 2);
  EXPECT_EQ(ctx.seen, (std::vector<EFI_HANDLE>{before, h1, h2}));
  // A reinstall counts as a new arrival of the interface.
  ASSERT_EQ(bs_->ReinstallProtocolInterface(h1, &kProtoA, &a_, &b_), EFI_SUCCESS);
  // h1 appears a second time although it is not a new handle; the lookup follows arrivals of the
  // interface.
  EXPECT_EQ(ctx.seen, (std::vector<EFI_HANDLE>{before, h1, h2, h1}));
  // LocateProtocol with the registration hands out the next new interface only.
  VOID* iface;
  // The callback has already drained the registration. Without the registration this lookup would
  // succeed, as three handles carry the protocol.
  EXPECT_EQ(bs_->LocateProtocol(&kProtoA, ctx.registration, &iface), EFI_NOT_FOUND);
}

TEST_F(CoreProtocols, NotificationsOfAMultipleInstallRunAfterAllInterfacesAreThere) {
  struct Ctx {
    EFI_BOOT_SERVICES* bs;
    VOID* reg;
    bool saw_b = false;
  } ctx{bs_, nullptr};
  // The lambda captures nothing, so it converts to a plain function pointer, and ms_abi gives it
  // the calling convention EFIAPI stands for here. Its state comes in through the context instead.
  auto fn = [](EFI_EVENT, VOID* c) __attribute__((ms_abi)) {
    auto* x = static_cast<Ctx*>(c);
    EFI_HANDLE h;
    UINTN size = sizeof h;
    if (x->bs->LocateHandle(ByRegisterNotify, nullptr, x->reg, &size, &h) == EFI_SUCCESS) {
      VOID* b;
      // Looks for B on the handle that was announced for A, which tells whether the whole list was
      // in place when the callback ran.
      x->saw_b = x->bs->HandleProtocol(h, &kProtoB, &b) == EFI_SUCCESS;
    }
  };
  EFI_EVENT e;
  bs_->CreateEvent(EVT_NOTIFY_SIGNAL, TPL_CALLBACK, fn, &ctx, &e);
  bs_->RegisterProtocolNotify(&kProtoA, e, &ctx.reg);
  EFI_HANDLE h = nullptr;
  // A is listed before B on purpose for this check: a notification sent straight after A was added
  // would find no B and leave saw_b false.
  bs_->InstallMultipleProtocolInterfaces(&h, &kProtoA, &a_, &kProtoB, &b_, nullptr);
  EXPECT_TRUE(ctx.saw_b);
}

TEST_F(CoreProtocols, HandlesComeBackInCreationOrder) {
  std::vector<EFI_HANDLE> made;
  // All five handles share one interface pointer, so nothing but creation order can tell them
  // apart in the result.
  for (int i = 0; i < 5; ++i) made.push_back(Install(kProtoA, &a_));
  // Removing and adding protocols does not reorder handles.
  Install(kProtoB, &b_, made[3]);
  // B goes on made[3] first and on made[1] second. The lookup below must still return made[1]
  // before made[3], so the order follows the handles and not the time B was added.
  Install(kProtoB, &b_, made[1]);
  EFI_HANDLE* buf = nullptr;
  UINTN n = 0;
  ASSERT_EQ(bs_->LocateHandleBuffer(ByProtocol, &kProtoA, nullptr, &n, &buf), EFI_SUCCESS);
  EXPECT_EQ(std::vector<EFI_HANDLE>(buf, buf + n), made);
  // The caller owns the returned buffer. It is freed before buf is reused, and the allocation
  // count at the end of the test would expose a lost one.
  bs_->FreePool(buf);
  ASSERT_EQ(bs_->LocateHandleBuffer(ByProtocol, &kProtoB, nullptr, &n, &buf), EFI_SUCCESS);
  EXPECT_EQ(std::vector<EFI_HANDLE>(buf, buf + n), (std::vector<EFI_HANDLE>{made[1], made[3]}));
  bs_->FreePool(buf);
  UINTN size = 0;
  // With size 0 the call acts as a size query: the null buffer is accepted and the needed byte
  // count comes back, five handles' worth.
  EXPECT_EQ(bs_->LocateHandle(ByProtocol, &kProtoA, nullptr, &size, nullptr), EFI_BUFFER_TOO_SMALL);
  EXPECT_EQ(size, 5 * sizeof(EFI_HANDLE));
  // No match takes precedence over the buffer size, so this is not reported as a buffer that is
  // too small.
  EXPECT_EQ(bs_->LocateHandle(ByProtocol, &kVendor, nullptr, &size, nullptr), EFI_NOT_FOUND);
  EXPECT_EQ(bs_->LocateHandleBuffer(ByProtocol, &kVendor, nullptr, &n, &buf), EFI_NOT_FOUND);
  VOID* iface;
  ASSERT_EQ(bs_->LocateProtocol(&kProtoB, nullptr, &iface), EFI_SUCCESS);
  EXPECT_EQ(iface, &b_);
  // Covers the failed LocateHandleBuffer as well, which must leave no buffer behind.
  EXPECT_EQ(platform_.Memory().LiveDriverAllocations(), 0u);
}

TEST_F(CoreProtocols, LocateDevicePathFindsTheDeepestHandleAndTheRemainingPath) {
  // The four paths form a tree: 1 at the top, 1/2 and 1/9 below it, and 1/2/3 below 1/2. The
  // handle for 1/2/3 carries B and lacks A, so a search for A has to settle for a shorter match.
  auto root = Path({1});
  auto bridge = Path({1, 2});
  auto disk = Path({1, 2, 3});
  auto other = Path({1, 9});
  EFI_HANDLE hroot = nullptr, hbridge = nullptr, hdisk = nullptr, hother = nullptr;
  bs_->InstallMultipleProtocolInterfaces(&hroot, &EFI_DEVICE_PATH_PROTOCOL_GUID, Dp(root), &kProtoA, &a_, nullptr);
  bs_->InstallMultipleProtocolInterfaces(&hbridge, &EFI_DEVICE_PATH_PROTOCOL_GUID, Dp(bridge), &kProtoA, &a_, nullptr);
  bs_->InstallMultipleProtocolInterfaces(&hdisk, &EFI_DEVICE_PATH_PROTOCOL_GUID, Dp(disk), &kProtoB, &b_, nullptr);
  bs_->InstallMultipleProtocolInterfaces(&hother, &EFI_DEVICE_PATH_PROTOCOL_GUID, Dp(other), &kProtoA, &a_, nullptr);

  struct Case {
    std::vector<uint8_t> query;
    const EFI_GUID* protocol;
    EFI_STATUS status;
    EFI_HANDLE handle;
    // Number of leading nodes the match covers, which is how far the call must move the caller's
    // path pointer.
    size_t consumed_nodes;
  } cases[] = {
      {Path({1, 2, 3, 4, 5}), &kProtoA, EFI_SUCCESS, hbridge, 2},  // disk lacks A
      {Path({1, 2, 3, 4, 5}), &kProtoB, EFI_SUCCESS, hdisk, 3},
      {Path({1, 2}), &kProtoA, EFI_SUCCESS, hbridge, 2},           // exact: end node remains
      {Path({1, 7}), &kProtoA, EFI_SUCCESS, hroot, 1},
      {Path({1, 9, 1}), &kProtoA, EFI_SUCCESS, hother, 2},
      {Path({2, 1}), &kProtoA, EFI_NOT_FOUND, nullptr, 0},
      {Path({1}), &kProtoB, EFI_NOT_FOUND, nullptr, 0},             // disk's path is longer
  };
  // Taken by mutable reference because Dp does not accept a const vector.
  for (auto& c : cases) {
    EFI_DEVICE_PATH_PROTOCOL* p = Dp(c.query);
    EFI_HANDLE found = nullptr;
    EXPECT_EQ(bs_->LocateDevicePath(c.protocol, &p, &found), c.status);
    // For a failed search neither the handle nor the pointer is checked.
    if (c.status != EFI_SUCCESS) continue;
    EXPECT_EQ(found, c.handle);
    // p now points into the query at the first unmatched node. For 1/2/3/4/5 with A, two nodes of
    // 8 bytes match, so the offset is 16.
    EXPECT_EQ(reinterpret_cast<uint8_t*>(p) - c.query.data(),
              static_cast<ptrdiff_t>(c.consumed_nodes * sizeof(CONTROLLER_DEVICE_PATH)));
  }
  EFI_DEVICE_PATH_PROTOCOL* null_path = nullptr;
  EFI_HANDLE found;
  EXPECT_EQ(bs_->LocateDevicePath(&kProtoA, &null_path, &found), EFI_INVALID_PARAMETER);
}

TEST_F(CoreProtocols, OpenProtocolConflictTable) {
  constexpr UINT32 kDriver = EFI_OPEN_PROTOCOL_BY_DRIVER;
  constexpr UINT32 kExcl = EFI_OPEN_PROTOCOL_EXCLUSIVE;
  constexpr UINT32 kGet = EFI_OPEN_PROTOCOL_GET_PROTOCOL;
  constexpr UINT32 kChild = EFI_OPEN_PROTOCOL_BY_CHILD_CONTROLLER;
  struct Case {
    // Zero doubles as the mark for skipping the first open.
    UINT32 first;    // opened by agent 1 (0: nothing open)
    bool same_agent;  // the second open is by agent 1 as well
    UINT32 second;
    EFI_STATUS expected;
  } cases[] = {
      {0, false, kDriver, EFI_SUCCESS},
      {kDriver, true, kDriver, EFI_ALREADY_STARTED},
      {kDriver, false, kDriver, EFI_ACCESS_DENIED},
      {kDriver | kExcl, true, kDriver | kExcl, EFI_ALREADY_STARTED},
      {kDriver | kExcl, false, kDriver, EFI_ACCESS_DENIED},
      {kDriver | kExcl, false, kDriver | kExcl, EFI_ACCESS_DENIED},
      {kExcl, false, kDriver, EFI_ACCESS_DENIED},
      {kExcl, false, kExcl, EFI_ACCESS_DENIED},
      {kGet, false, kDriver, EFI_SUCCESS},
      {kGet, false, kDriver | kExcl, EFI_SUCCESS},
      {kDriver | kExcl, false, kGet, EFI_SUCCESS},
      {kDriver | kExcl, false, EFI_OPEN_PROTOCOL_TEST_PROTOCOL, EFI_SUCCESS},
      {kDriver | kExcl, false, kChild, EFI_SUCCESS},
      // Agent 1 is not a driver the model can stop (no driver binding): its BY_DRIVER open stays,
      // so exclusive access is denied.
      {kDriver, false, kDriver | kExcl, EFI_ACCESS_DENIED},
      {kDriver, false, kExcl, EFI_ACCESS_DENIED},
  };
  // New handles are made for each row and nothing is closed, so an open left by one row stays on
  // that row's controller and cannot conflict in the next.
  for (const Case& c : cases) {
    EFI_HANDLE controller = Install(kProtoA, &a_);
    // A child open must name a controller other than the handle being opened, so it needs a handle
    // of its own.
    EFI_HANDLE child = Install(kProtoB, &b_);
    EFI_HANDLE agent1 = Agent(), agent2 = Agent();
    VOID* iface = nullptr;
    if (c.first)
      ASSERT_EQ(bs_->OpenProtocol(controller, &kProtoA, &iface, agent1,
                                  c.first == kChild ? child : controller, c.first),
                EFI_SUCCESS);
    EFI_HANDLE agent = c.same_agent ? agent1 : agent2;
    // Cleared so that the pointer from the first open cannot pass for a result of the second.
    iface = nullptr;
    EFI_STATUS st = bs_->OpenProtocol(controller, &kProtoA, &iface, agent,
                                      c.second == kChild ? child : controller, c.second);
    EXPECT_EQ(st, c.expected) << std::hex << "first " << c.first << " second " << c.second
                              << (c.same_agent ? " same agent" : "");
    // EFI_ALREADY_STARTED still delivers the interface, unlike EFI_ACCESS_DENIED, which has to
    // leave null.
    if (st == EFI_SUCCESS || st == EFI_ALREADY_STARTED) {
      // A test open asks whether the protocol exists and is not expected to deliver a pointer.
      if (c.second != EFI_OPEN_PROTOCOL_TEST_PROTOCOL) EXPECT_EQ(iface, &a_);
    } else {
      EXPECT_EQ(iface, nullptr);
    }
  }
}

TEST_F(CoreProtocols, OpenProtocolValidatesHandlesPerAttribute) {
  EFI_HANDLE controller = Install(kProtoA, &a_);
  EFI_HANDLE agent = Agent();
  VOID* iface;
  // A BY_DRIVER open records who holds the interface and for which controller, so this call
  // without an agent and the next without a controller are both refused.
  EXPECT_EQ(bs_->OpenProtocol(controller, &kProtoA, &iface, nullptr, controller,
                              EFI_OPEN_PROTOCOL_BY_DRIVER), EFI_INVALID_PARAMETER);
  EXPECT_EQ(bs_->OpenProtocol(controller, &kProtoA, &iface, agent, nullptr,
                              EFI_OPEN_PROTOCOL_BY_DRIVER), EFI_INVALID_PARAMETER);
  // The controller passed as the child is the opened handle itself, and a handle cannot be its own
  // child.
  EXPECT_EQ(bs_->OpenProtocol(controller, &kProtoA, &iface, agent, controller,
                              EFI_OPEN_PROTOCOL_BY_CHILD_CONTROLLER), EFI_INVALID_PARAMETER);
  EXPECT_EQ(bs_->OpenProtocol(controller, &kProtoA, &iface, agent, controller, 0x40),
            EFI_INVALID_PARAMETER);
  // The output pointer may be null for a test open, as the next call shows, but not when the
  // interface is requested.
  EXPECT_EQ(bs_->OpenProtocol(controller, &kProtoA, nullptr, agent, controller,
                              EFI_OPEN_PROTOCOL_GET_PROTOCOL), EFI_INVALID_PARAMETER);
  EXPECT_EQ(bs_->OpenProtocol(controller, &kProtoA, nullptr, agent, controller,
                              EFI_OPEN_PROTOCOL_TEST_PROTOCOL), EFI_SUCCESS);
  EXPECT_EQ(bs_->OpenProtocol(controller, &kProtoB, nullptr, agent, controller,
                              EFI_OPEN_PROTOCOL_TEST_PROTOCOL), EFI_UNSUPPORTED);
}

TEST_F(CoreProtocols, OpenProtocolInformationCountsAndCloseRemoves) {
  EFI_HANDLE controller = Install(kProtoA, &a_);
  EFI_HANDLE agent = Agent();
  VOID* iface;
  for (int i = 0; i < 3; ++i)
    bs_->OpenProtocol(controller, &kProtoA, &iface, agent, controller, EFI_OPEN_PROTOCOL_GET_PROTOCOL);
  bs_->OpenProtocol(controller, &kProtoA, &iface, agent, controller, EFI_OPEN_PROTOCOL_BY_DRIVER);
  EFI_OPEN_PROTOCOL_INFORMATION_ENTRY* info;
  UINTN n;
  ASSERT_EQ(bs_->OpenProtocolInformation(controller, &kProtoA, &info, &n), EFI_SUCCESS);
  // Four opens give two entries: the three equal ones fold into one with a count of 3, and the
  // BY_DRIVER open has its own. This is fatal on failure because both entries are indexed below.
  ASSERT_EQ(n, 2u);
  EXPECT_EQ(info[0].Attributes, EFI_OPEN_PROTOCOL_GET_PROTOCOL);
  EXPECT_EQ(info[0].OpenCount, 3u);
  EXPECT_EQ(info[1].Attributes, EFI_OPEN_PROTOCOL_BY_DRIVER);
  bs_->FreePool(info);
  // One close drops both entries of this agent and controller, whatever their counts, so the
  // repeated call finds nothing.
  EXPECT_EQ(bs_->CloseProtocol(controller, &kProtoA, agent, controller), EFI_SUCCESS);
  EXPECT_EQ(bs_->CloseProtocol(controller, &kProtoA, agent, controller), EFI_NOT_FOUND);
  // An installed protocol that nobody has open is a success with zero entries, not an error.
  ASSERT_EQ(bs_->OpenProtocolInformation(controller, &kProtoA, &info, &n), EFI_SUCCESS);
  EXPECT_EQ(n, 0u);
  bs_->FreePool(info);

  EFI_GUID** guids;
  ASSERT_EQ(bs_->ProtocolsPerHandle(controller, &guids, &n), EFI_SUCCESS);
  ASSERT_EQ(n, 1u);
  EXPECT_EQ(*guids[0], kProtoA);
  // Frees the array of pointers; the GUIDs it points to are not the caller's to free.
  bs_->FreePool(guids);
}

TEST_F(CoreProtocols, UninstallOfAnInterfaceAStoppableDriverHoldsIsRefused) {
  EFI_HANDLE controller = Install(kProtoA, &a_);
  EFI_HANDLE agent = Agent();  // holds it BY_DRIVER but is no driver the model can stop
  VOID* iface;
  bs_->OpenProtocol(controller, &kProtoA, &iface, agent, controller, EFI_OPEN_PROTOCOL_BY_DRIVER);
  EXPECT_EQ(bs_->UninstallProtocolInterface(controller, &kProtoA, &a_), EFI_ACCESS_DENIED);
  // A reinstall takes the old interface away first, so the same holder blocks it.
  EXPECT_EQ(bs_->ReinstallProtocolInterface(controller, &kProtoA, &a_, &b_), EFI_ACCESS_DENIED);
  // Without this close the BY_DRIVER open would make the final uninstall fail too.
  bs_->CloseProtocol(controller, &kProtoA, agent, controller);
  // Informational opens do not keep an interface alive.
  bs_->OpenProtocol(controller, &kProtoA, &iface, agent, controller, EFI_OPEN_PROTOCOL_GET_PROTOCOL);
  EXPECT_EQ(bs_->UninstallProtocolInterface(controller, &kProtoA, &a_), EFI_SUCCESS);
}

}  // namespace
}  // namespace sim_test
