// Whole boots of the default machine, in both driver flavours, with the standard device models
// (PCI, displays and keyboards, the LPC bridge, a network controller) and the boot menu
// component: the console variables from one boot to the next, the console markers, the Boot
// Manager Policy protocol and the device load policy as other components see them, the boot
// capabilities, and the hand-off to the boot menu and the fallback after it.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "bootmgr/entry/protocols.h"
#include "bootmgr/steps/steps.h"
#include "sim/devices/console/console_variables.h"
#include "sim/devices/pci/device_set.h"
#include "sim/devices/pci/model_driver.h"
#include "uefi/protocols/block_io.h"
#include "sim/loader/test_image.h"
#include "sim/machine/boot_runner.h"
#include "sim/machine/default_machine.h"
#include "sim/services/boot_menu/boot_menu.h"
#include "tests/scenarios/driver_files.h"
#include "uefi/protocols/boot_manager_policy.h"
#include "uefi/protocols/boot_step_hook.h"

namespace {

using sim::machine::BootEnd;
using sim::machine::BootRecord;
using sim::machine::BootRunner;
using sim::machine::DriverFiles;
using sim::machine::Flavour;
using sim::machine::Machine;
using Bytes = std::vector<uint8_t>;

// Runs whole simulated boots and compares what the boot manager did with what it should leave
// behind. BootScenario::Build assembles a machine with devices, a boot menu and a Watcher, and
// BootRunner then boots it. During the boot the Watcher takes a StepMark before each step and puts
// questions to the policy protocols, storing the results in one BootWatch per boot. Afterwards the
// tests combine those marks with the BootRecord's trace and variable changes. Marks[i] shows the
// state before step i, so the effect of step i is read from Marks[i + 1].
constexpr EFI_GUID kConsoleOutReadyMarker = {0xEF9A3971, 0xC1A0, 0x4A93, {0xBD, 0x40, 0x5A, 0xA1, 0x65, 0xF2, 0xDC, 0x3A}};
constexpr EFI_GUID kConsoleInReadyMarker = {0x2DF1E051, 0x906D, 0x4EFF, {0x86, 0x9D, 0x24, 0xE6, 0x53, 0x78, 0xFB, 0x9E}};
constexpr EFI_GUID kBootStepHookGuid = BOOT_STEP_HOOK_PROTOCOL_GUID;
constexpr EFI_GUID kAddInOptionRomClass = {0x2F7CA0DA, 0x09CE, 0x44A8, {0x84, 0xC9, 0xBB, 0x02, 0x29, 0x8B, 0x55, 0xB8}};

// The PCI function, the NIC model and the policy questions all use this number; if they disagreed,
// the MAC lookup would have no controller to start from.
constexpr uint8_t kNicDevice = 0x19;
constexpr uint32_t kNv = EFI_VARIABLE_NON_VOLATILE | EFI_VARIABLE_BOOTSERVICE_ACCESS | EFI_VARIABLE_RUNTIME_ACCESS;

// An unknown name fails the test and yields 0, so the caller still has a usable index and the run
// goes on.
size_t StepIndex(const char* name) {
  for (size_t i = 0; i < kBootStepCount; ++i)
    if (std::strcmp(BootStepNames[i], name) == 0) return i;
  ADD_FAILURE() << "no step " << name;
  return 0;
}

// Writes the low n bytes of v, lowest first: Le(0x313, 4) gives 13 03 00 00. n may be at most 8,
// since a larger one would shift a 64-bit value by its full width.
Bytes Le(uint64_t v, int n) {
  Bytes b;
  for (int i = 0; i < n; ++i) b.push_back(static_cast<uint8_t>(v >> (8 * i)));
  return b;
}
Bytes Cat(std::initializer_list<Bytes> parts) {
  Bytes out;
  for (const Bytes& p : parts) out.insert(out.end(), p.begin(), p.end());
  return out;
}
// Joins the nodes and appends the end node 7F FF 04 00. PathOf({PciNode(3, 0)}) is 01 01 06 00 00
// 03 7F FF 04 00.
Bytes PathOf(std::initializer_list<Bytes> nodes) { return Cat({Cat(nodes), {0x7F, 0xFF, 4, 0}}); }
// The length 12 covers the 4-byte header, the 4-byte hardware ID and the 4-byte UID.
Bytes PciRootNode(uint32_t uid) { return Cat({{2, 1, 12, 0}, Le(EISA_PNP_ID(0x0A03), 4), Le(uid, 4)}); }
// The function byte comes before the device byte, the reverse of the parameters: PciNode(0x1F, 0)
// ends in 00 1F.
Bytes PciNode(uint8_t dev, uint8_t fn) { return {1, 1, 6, 0, fn, dev}; }
// An offset range as found behind an option ROM's device: 4 bytes of header, 4 reserved, then 8
// each for start and end, 24 in all.
Bytes OffsetNode() { return Cat({{4, 8, 24, 0}, Le(0, 4), Le(0, 8), Le(0xFFFF, 8)}); }
// Cuts off the 4-byte end node so that another instance can follow; p must hold a complete path,
// at least 4 bytes long.
Bytes WithoutEnd(const Bytes& p) { return Bytes(p.begin(), p.end() - 4); }
// Builds a load option without optional data. The order is fixed by the format: attributes, path
// length in two bytes, zero-terminated UTF-16 description, then the path. The description loop
// keeps the low byte of each character, so it suits ASCII text; "Network" takes 16 bytes with its
// terminator.
Bytes Boot0001(const Bytes& path) {
  Bytes desc;
  for (char16_t c : std::u16string(u"Network")) {
    desc.push_back(static_cast<uint8_t>(c));
    desc.push_back(0);
  }
  desc.insert(desc.end(), {0, 0});
  return Cat({Le(LOAD_OPTION_ACTIVE, 4), Le(path.size(), 2), desc, path});
}

// ---- What the boot manager looked like from the outside, step by step --------------------------
using BootStepHook = BootStepHookProtocol;

struct StepMark {
  // Length of the service trace at this moment. Two neighbouring marks bound the calls made while
  // one step ran.
  size_t TraceEntries = 0;
  std::vector<Bytes> ConOutDev;
  bool OutMarker = false;
  bool InMarker = false;
  bool FloppyController = false;  // a handle with the floppy controller's whole path
  bool FloppyBlockIo = false;     // ... carrying a block device
};

// Pci(0x1F,0) is the LPC bridge of the default machine.
const Bytes kFloppyControllerPath =
    PathOf({PciRootNode(0), PciNode(0x1F, 0), Cat({{2, 1, 12, 0}, Le(PNP0604, 4), Le(0, 4)})});

// A controller VenHw(kStallingBusGuid) whose driver accepts any remaining path and starts
// without producing the device it names, so that a remainder below it never shrinks.
constexpr EFI_GUID kStallingBusGuid = {0x5CA11ED0, 0x0B05, 0x4A11, {0x8E, 0x01, 0x02, 0x03, 0x04, 0x05, 0x06, 0x07}};
// A vendor hardware node: 4 bytes of header and the 16 GUID bytes as they lie in memory make the
// length 20.
Bytes StallingBusNode() {
  Bytes n = {1, 4, 20, 0};
  const auto* g = reinterpret_cast<const uint8_t*>(&kStallingBusGuid);
  n.insert(n.end(), g, g + 16);
  return n;
}

class StallingBusDriver : public sim::devices::ModelDriver {
 public:
  explicit StallingBusDriver(sim::Platform& platform) : ModelDriver(platform, "stalling bus", 0x10) {}
  // Disconnecting here, and not in a base destructor, keeps the overridden Stop reachable while
  // controllers are released.
  ~StallingBusDriver() override { DisconnectAll(); }
  // Filled in by Watcher::Install when it creates the handle; Supported accepts this handle alone.
  EFI_HANDLE controller = nullptr;
  std::vector<std::optional<Bytes>> starts;  // the remaining path of each Start

 protected:
  // The remaining path is ignored on purpose: by accepting whatever is asked for, the driver gets
  // started for a child it will not produce.
  EFI_STATUS Supported(EFI_HANDLE c, EFI_DEVICE_PATH_PROTOCOL*) override {
    return c == controller ? EFI_SUCCESS : EFI_UNSUPPORTED;
  }
  EFI_STATUS Start(EFI_HANDLE, EFI_DEVICE_PATH_PROTOCOL* remaining) override {
    // A start without a remaining path is kept as an empty entry. Otherwise the first node's
    // 4-byte header is stored, so PciNode(3, 0) is recorded as 01 01 06 00.
    if (remaining == nullptr) starts.push_back(std::nullopt);
    else starts.push_back(Bytes(reinterpret_cast<uint8_t*>(remaining), reinterpret_cast<uint8_t*>(remaining) + 4));
    return EFI_SUCCESS;
  }
  EFI_STATUS Stop(EFI_HANDLE, UINTN, EFI_HANDLE*) override { return EFI_SUCCESS; }
};

// Answers in the order they were asked. The order matters to the tests, because each answer
// depends on the policies set before it.
struct PolicyAnswers {
  std::vector<std::pair<std::string, INT32>> Verdicts;  // case -> GetDevicePolicy answer
  std::vector<std::pair<std::string, EFI_STATUS>> Statuses;
};

// What one boot showed. An empty optional means the event did not happen, and since it compares
// unequal to any status, a missing call fails the test too.
struct BootWatch {
  std::vector<StepMark> Marks;  // one per step, taken just before it
  std::optional<EFI_STATUS> ConnectFromNotification;
  std::optional<EFI_STATUS> ConnectBelowStallingBus;  // at TPL_APPLICATION, before the last step
  std::vector<std::optional<Bytes>> StallingBusStarts;
  std::optional<EFI_TPL> NotificationTpl;
  PolicyAnswers Policy;
};

// A component that watches the boot: the platform's boot step hook (a snapshot before every
// step, and the device load policy questions before the hand-off), and a notification on the
// Boot Manager Policy protocol that tries to connect from TPL_CALLBACK.
class Watcher : public sim::machine::ComponentModel {
 public:
  // The flag asks for a network boot option written during the boot, because its path contains the
  // MAC device, which is looked up on the running machine.
  explicit Watcher(std::shared_ptr<sim::devices::DeviceSet> devices, bool writeNetworkBootOption)
      : devices_(std::move(devices)), writeBootOption_(writeNetworkBootOption) {}
  std::string Name() const override { return "boot watcher"; }

  // Called once for each boot, so a two-boot run leaves two entries in boots. The hook, event and
  // stalling bus are made afresh against that boot's platform.
  void Install(sim::Platform& platform) override {
    // The step hook passes no context pointer, so BeforeStep finds the watcher through this
    // static.
    current_ = this;
    platform_ = &platform;
    boots.emplace_back();
    EFI_BOOT_SERVICES* bs = platform.BootServices();
    // A null handle makes the installation create a new one; the value from the previous boot
    // belongs to a platform that is gone.
    handle_ = nullptr;
    bs->InstallProtocolInterface(&handle_, &kBootStepHookGuid, EFI_NATIVE_INTERFACE, &hook_);
    // The event must exist before the registration, and registering now, ahead of the boot
    // manager, lets the notification catch the protocol's installation.
    bs->CreateEvent(EVT_NOTIFY_SIGNAL, TPL_CALLBACK, PolicyInstalled, this, &event_);
    bs->RegisterProtocolNotify(&EFI_BOOT_MANAGER_POLICY_PROTOCOL_GUID, event_, &registration_);
    stallingBus_ = std::make_unique<StallingBusDriver>(platform);
    stallingBusPath_ = PathOf({StallingBusNode()});
    // Creates the controller's handle, since the driver's handle is still null. The interface
    // points into stallingBusPath_, which therefore has to outlive the installation unchanged.
    bs->InstallProtocolInterface(&stallingBus_->controller, &EFI_DEVICE_PATH_PROTOCOL_GUID, EFI_NATIVE_INTERFACE,
                                 stallingBusPath_.data());
    stallingBus_->Install();
  }
  void Uninstall(sim::Platform& platform) override {
    // Goes first, while the platform still works, because the driver's destructor disconnects its
    // controllers.
    stallingBus_.reset();
    platform.BootServices()->CloseEvent(event_);
    current_ = nullptr;
    platform_ = nullptr;
  }

  // Kept after Uninstall, since the tests read it when the boots are over.
  std::vector<BootWatch> boots;

 private:
  static void EFIAPI BeforeStep(BootStepHook*) { current_->OnStep(); }
  static void EFIAPI PolicyInstalled(EFI_EVENT, VOID* context) { static_cast<Watcher*>(context)->OnPolicy(); }

  void OnStep() {
    sim::Platform& p = *platform_;
    BootWatch& w = boots.back();
    StepMark m;
    // Taken before the lookups below, so the hook's own calls fall into the range of the step
    // about to run; CallsDuringStep sorts them out by caller.
    m.TraceEntries = p.Trace().Entries().size();
    sim::ModelScope scope(p);
    m.ConOutDev = sim::console::ConsoleDevices(p, u"ConOutDev");
    void* iface = nullptr;
    m.OutMarker = !EFI_ERROR(p.BootServices()->LocateProtocol(&kConsoleOutReadyMarker, nullptr, &iface));
    m.InMarker = !EFI_ERROR(p.BootServices()->LocateProtocol(&kConsoleInReadyMarker, nullptr, &iface));
    // LocateDevicePath moves the pointer along the path, so it works on a local copy.
    Bytes floppy = kFloppyControllerPath;
    auto* remaining = reinterpret_cast<EFI_DEVICE_PATH_PROTOCOL*>(floppy.data());
    EFI_HANDLE controller = nullptr;
    // The lookup also succeeds for a mere ancestor, such as the LPC bridge. Only when nothing but
    // the end node remains has the controller's own handle been found.
    if (!EFI_ERROR(p.BootServices()->LocateDevicePath(&EFI_DEVICE_PATH_PROTOCOL_GUID, &remaining, &controller)) &&
        remaining->Type == END_DEVICE_PATH_TYPE) {
      m.FloppyController = true;
      m.FloppyBlockIo = !EFI_ERROR(p.BootServices()->HandleProtocol(controller, &EFI_BLOCK_IO_PROTOCOL_GUID, &iface));
    }
    w.Marks.push_back(std::move(m));
    // With the new mark stored, size minus one is the index of the step about to run. The
    // questions come just before the hand-off, when the devices have been connected.
    if (w.Marks.size() - 1 == StepIndex("HandOffToBootManagerUi")) AskDeviceLoadPolicy(w.Policy);
    if (w.Marks.size() - 1 == StepIndex("BootFromBootOrder")) ConnectBelowStallingBus(w);
  }

  // Through the Boot Manager Policy protocol, at TPL_APPLICATION: a device below the stalling
  // bus, which the bus never produces.
  void ConnectBelowStallingBus(BootWatch& w) {
    sim::Platform& p = *platform_;
    EFI_BOOT_MANAGER_POLICY_PROTOCOL* policy = nullptr;
    if (EFI_ERROR(p.BootServices()->LocateProtocol(&EFI_BOOT_MANAGER_POLICY_PROTOCOL_GUID, nullptr,
                                                   reinterpret_cast<void**>(&policy))))
      return;
    // Earlier steps may have started this bus as well; clearing leaves the starts caused by the
    // call below.
    stallingBus_->starts.clear();
    Bytes below = PathOf({StallingBusNode(), PciNode(3, 0)});
    sim::DriverScope driver(p);
    w.ConnectBelowStallingBus =
        policy->ConnectDevicePath(policy, reinterpret_cast<EFI_DEVICE_PATH_PROTOCOL*>(below.data()), FALSE);
    // Copied out because the driver is destroyed in Uninstall, before the tests look.
    w.StallingBusStarts = stallingBus_->starts;
  }

  // The questions the image security driver would ask, on the machine's own PCI functions.
  void AskDeviceLoadPolicy(PolicyAnswers& out) {
    // The order of the questions is part of the test, since class and device policies build on
    // each other. An early return leaves the answers empty and also skips the boot option written
    // at the end.
    sim::Platform& p = *platform_;
    EFI_BOOT_SERVICES* bs = p.BootServices();
    DeviceLoadPolicyProtocol* policy = nullptr;
    if (EFI_ERROR(bs->LocateProtocol(&kDeviceLoadPolicyProtocolGuid, nullptr, reinterpret_cast<void**>(&policy)))) return;
    sim::devices::DeviceSetBoot* boot = devices_->Current();
    EFI_HANDLE nic = boot->Pci.HandleOf(0, {{kNicDevice, 0}});
    // The MAC device exists only if the network driver has been connected to the controller, so a
    // missing one ends the questions.
    sim::network::MacDevice* mac = nic ? boot->Network.MacOf(nic) : nullptr;
    if (mac == nullptr) return;
    const Bytes nicPath = PathOf({PciRootNode(0), PciNode(kNicDevice, 0)});
    const Bytes macPath = mac->DevicePath();
    // The card sits behind the bridge at 0x1C and the onboard ROM belongs to device 0x02, which
    // Build marks as embedded. The two answers under the option ROM class differ for that reason.
    const Bytes cardRom = PathOf({PciRootNode(0), PciNode(0x1C, 0), PciNode(0, 0), OffsetNode()});
    const Bytes onboardRom = PathOf({PciRootNode(0), PciNode(0x02, 0), OffsetNode()});
    const Bytes card = PathOf({PciRootNode(0), PciNode(0x1C, 0), PciNode(0, 0)});

    sim::DriverScope driver(p);  // the boot manager's code runs on behalf of the caller
    auto ask = [&](const std::string& name, const Bytes& path) {
      // The start value -1 shows up if a successful call leaves the answer unset, and -100 stands
      // for a failed call; neither can pass for the verdicts 0 or 1.
      INT32 v = -1;
      EFI_STATUS s = policy->GetDevicePolicy(policy, reinterpret_cast<const EFI_DEVICE_PATH_PROTOCOL*>(path.data()), &v);
      out.Verdicts.push_back({name, EFI_ERROR(s) ? -100 : v});
    };
    auto status = [&](const std::string& name, EFI_STATUS s) { out.Statuses.push_back({name, s}); };
    auto set = [&](const Bytes& path, INT32 v) {
      return policy->SetDevicePolicy(policy, reinterpret_cast<const EFI_DEVICE_PATH_PROTOCOL*>(path.data()), v);
    };
    EFI_GUID network = EFI_BOOT_MANAGER_POLICY_NETWORK_GUID, rom = kAddInOptionRomClass;

    // Asked before any policy is set, as the baseline: 0 is expected.
    ask("nic before", nicPath);
    status("network class", policy->SetClassPolicy(policy, &network, 1));
    ask("nic", nicPath);
    // The class covers the controller's own path; the MAC device below it is expected to keep the
    // answer 0.
    ask("mac", macPath);
    status("rom class", policy->SetClassPolicy(policy, &rom, 1));
    ask("card rom", cardRom);
    ask("onboard rom", onboardRom);
    status("card refused", set(card, 1));
    ask("card", card);
    // Setting 0 takes back the refusal of this one device, so the next question must answer 0
    // again.
    status("card cleared", set(card, 0));
    ask("card again", card);
    // Allowing the device does not lift the class policy: the call succeeds, yet the next question
    // must still answer 1.
    status("nic allowed", set(nicPath, 0));
    ask("nic still by class", nicPath);
    status("policy 2", set(card, 2));
    // Leave nothing behind for the images that the rest of the boot loads.
    network = EFI_BOOT_MANAGER_POLICY_NETWORK_GUID;
    policy->SetClassPolicy(policy, &network, 0);
    policy->SetClassPolicy(policy, &rom, 0);

    // Written before the hand-off so that the later BootFromBootOrder step finds it.
    if (writeBootOption_) {
      sim::ModelScope scope(p);
      Bytes option = Boot0001(macPath);
      // BootOrder is a list of 16-bit numbers; the single entry 1 names Boot0001, and its size is
      // 2 bytes.
      UINT16 order = 1;
      p.RuntimeServices()->SetVariable(const_cast<CHAR16*>(u"Boot0001"), &EFI_GLOBAL_VARIABLE, kNv, option.size(),
                                       option.data());
      p.RuntimeServices()->SetVariable(const_cast<CHAR16*>(u"BootOrder"), &EFI_GLOBAL_VARIABLE, kNv, 2, &order);
    }
  }

  // Runs as the protocol notification. If the protocol cannot be located yet, it records nothing.
  void OnPolicy() {
    sim::Platform& p = *platform_;
    BootWatch& w = boots.back();
    EFI_BOOT_MANAGER_POLICY_PROTOCOL* policy = nullptr;
    if (EFI_ERROR(p.BootServices()->LocateProtocol(&EFI_BOOT_MANAGER_POLICY_PROTOCOL_GUID, nullptr,
                                                   reinterpret_cast<void**>(&policy))))
      return;
    w.NotificationTpl = p.CurrentTpl();
    // The path names the machine's display, a real device, so a refusal comes from the task
    // priority and not from a path that cannot be reached.
    Bytes display = PathOf({PciRootNode(0), PciNode(0x02, 0)});
    sim::DriverScope driver(p);
    w.ConnectFromNotification =
        policy->ConnectDevicePath(policy, reinterpret_cast<EFI_DEVICE_PATH_PROTOCOL*>(display.data()), TRUE);
  }

  // One pointer for the whole program, so one watcher can be installed at a time.
  static inline Watcher* current_ = nullptr;
  std::shared_ptr<sim::devices::DeviceSet> devices_;
  bool writeBootOption_;
  sim::Platform* platform_ = nullptr;
  EFI_HANDLE handle_ = nullptr;
  EFI_EVENT event_ = nullptr;
  VOID* registration_ = nullptr;
  // A member because its address is the installed interface; it has to stay valid while the boot
  // runs.
  BootStepHook hook_{BeforeStep};
  std::unique_ptr<StallingBusDriver> stallingBus_;
  Bytes stallingBusPath_;
};

// ---- The machine -------------------------------------------------------------------------------------
struct Rig {
  Machine machine;
  // The tests hold their own references to the components, so menu calls and watcher records can
  // be read after the machine has run.
  std::shared_ptr<sim::devices::DeviceSet> devices;
  std::shared_ptr<sim::boot_menu::BootMenuComponent> menu;
  std::shared_ptr<Watcher> watcher;
};

// Empty when this flavour's driver files are not available, which makes Build return null and the
// test skip.
std::optional<DriverFiles> FilesFor(Flavour flavour) { return scenario::DriverFilesFor(flavour); }

class BootScenario : public ::testing::TestWithParam<Flavour> {
 protected:
  // The default machine with a network controller at Pci(0x19,0) whose network offers the
  // "netboot" application, the standard devices, the boot menu and the watcher.
  std::unique_ptr<Rig> Build(sim::boot_menu::BootMenuBehaviour menu, bool networkBootOption = false,
                             std::function<void(Machine&, sim::devices::DeviceSetConfig&)> adjust = nullptr) {
    std::optional<DriverFiles> files = FilesFor(GetParam());
    if (!files) return nullptr;
    auto rig = std::make_unique<Rig>();
    std::string error;
    if (!BuildDefaultMachine(rig->machine, *files, &error)) {
      // This also returns null, but the failure is recorded first, so the skip that follows does
      // not hide a machine that could not be built.
      ADD_FAILURE() << error;
      return nullptr;
    }
    sim::machine::PciFunction nic;
    nic.Device = kNicDevice;
    nic.VendorId = 0xFACE;
    nic.DeviceId = 0x0900;
    nic.ClassCode = 0x020000;
    nic.Name = "network controller";
    rig->machine.Pci()[0].Functions.push_back(nic);
    // Marks the display as embedded. The onboard ROM question relies on it to get 0 while the
    // option ROM class is refused.
    for (sim::machine::PciFunction& f : rig->machine.Pci()[0].Functions)
      if (f.Device == 0x02) f.Attributes |= EFI_PCI_IO_ATTRIBUTE_EMBEDDED_ROM | EFI_PCI_IO_ATTRIBUTE_EMBEDDED_DEVICE;
    // The application returns at once. Its name must match the one given to MakeTestImage below,
    // which is the image the network offers.
    rig->machine.TestImages().Register("netboot", [](EFI_HANDLE, EFI_SYSTEM_TABLE*) { return EFI_SUCCESS; });

    sim::devices::DeviceSetConfig config;
    sim::network::NicConfig nicConfig;
    nicConfig.BootImage = sim::loader::MakeTestImage("netboot", 10);
    config.Nics.push_back({0, {{kNicDevice, 0}}, nicConfig});
    // Runs after the defaults are in place and before the DeviceSet is built from the machine's
    // PCI list and this configuration, so a test can change both.
    if (adjust) adjust(rig->machine, config);
    rig->devices = std::make_shared<sim::devices::DeviceSet>(rig->machine.Pci(), config);
    rig->menu = std::make_shared<sim::boot_menu::BootMenuComponent>(menu);
    rig->watcher = std::make_shared<Watcher>(rig->devices, networkBootOption);
    rig->machine.AddComponent(rig->devices);
    rig->machine.AddComponent(rig->menu);
    rig->machine.AddComponent(rig->watcher);
    return rig;
  }

  // Calls of `service` the boot manager made while step `step` ran.
  static size_t CallsDuringStep(const BootRecord& boot, const BootWatch& watch, const char* step, const char* service) {
    const size_t i = StepIndex(step);
    // Without a mark after the step its range has no end, and the result is 0. An expected 0
    // therefore says something only if the boot got past that step.
    if (i + 1 >= watch.Marks.size()) return 0;
    size_t n = 0;
    // Half-open range: with marks at 100 and 140 it checks entries 100 to 139. The second bound
    // guards against a trace that is shorter than the mark says.
    for (size_t e = watch.Marks[i].TraceEntries; e < watch.Marks[i + 1].TraceEntries && e < boot.Trace.size(); ++e)
      if (boot.Trace[e].service == service && boot.Trace[e].caller == sim::Caller::Driver) ++n;
    return n;
  }
  static std::optional<Bytes> Written(const BootRecord& boot, const std::u16string& name, uint32_t* attributes = nullptr) {
    // Returns the first change of that name that is not a deletion. Nothing is returned for a
    // variable the boot left alone, and the attributes then keep the caller's value.
    for (const auto& v : boot.Variables)
      if (v.Name == name && v.Guid == EFI_GLOBAL_VARIABLE && v.What != sim::machine::VariableChange::Deleted) {
        if (attributes) *attributes = v.Attributes;
        return v.Data;
      }
    return std::nullopt;
  }
};

// GTEST_SKIP returns from the enclosing function, so this belongs in the test body itself, before
// the first use of rig.
#define REQUIRE_RIG(rig) \
  if (!(rig)) GTEST_SKIP() << "the efi images are not built in this tree"

TEST_P(BootScenario, ConOutOfOneBootIsConnectedEarlyInTheNext) {
  auto rig = Build(sim::boot_menu::BootMenuBehaviour::ReturnAtOnce);
  REQUIRE_RIG(rig);
  // Both boots use the same machine, so the second starts with the ConOut that the first one
  // stored.
  std::vector<BootRecord> boots = BootRunner(rig->machine).Run({.Boots = 2});
  ASSERT_EQ(boots.size(), 2u);
  ASSERT_EQ(rig->watcher->boots.size(), 2u);

  // The first boot remembers the consoles it found.
  std::optional<Bytes> conOut = Written(boots[0], u"ConOut");
  ASSERT_TRUE(conOut.has_value()) << "no ConOut written";
  const std::vector<Bytes> remembered = sim::console::SplitInstances(*conOut);
  // An empty list would let the loop below pass without checking anything.
  ASSERT_FALSE(remembered.empty());

  // The second connects them in ConnectConOut, before ConnectAllHandles runs.
  const BootWatch& second = rig->watcher->boots[1];
  EXPECT_GT(CallsDuringStep(boots[1], second, "ConnectConOut", "LocateDevicePath"), 0u);
  ASSERT_GT(second.Marks.size(), StepIndex("ConnectAllHandles"));
  // This mark was taken before ConnectAllHandles ran, so whatever it lists was connected by an
  // earlier step.
  const std::vector<Bytes>& found = second.Marks[StepIndex("ConnectAllHandles")].ConOutDev;
  for (const Bytes& instance : remembered)
    EXPECT_NE(std::find(found.begin(), found.end(), instance), found.end()) << "a remembered console is not up yet";
  EXPECT_TRUE(second.Marks[StepIndex("ConnectAllHandles")].OutMarker) << "SignalConOutStarted saw ConOutDev";
}

TEST_P(BootScenario, IllFormedConOutIsIgnoredWhole) {
  auto rig = Build(sim::boot_menu::BootMenuBehaviour::ReturnAtOnce);
  REQUIRE_RIG(rig);
  // A good instance, then one with a node of type 6.
  Bytes bad = Cat({WithoutEnd(PathOf({PciRootNode(0), PciNode(0x02, 0)})), {0x7F, 0x01, 4, 0},
                   WithoutEnd(PathOf({PciRootNode(0)})), {6, 1, 4, 0}, {0x7F, 0xFF, 4, 0}});
  // In these bytes 7F 01 04 00 ends the good first instance and 06 01 04 00 is the bad node in the
  // second. The variable is in the store before the boot begins.
  rig->machine.SetVariable(u"ConOut", EFI_GLOBAL_VARIABLE, kNv, bad);
  std::vector<BootRecord> boots = BootRunner(rig->machine).Run({});
  const BootWatch& watch = rig->watcher->boots[0];
  // The first instance alone could be connected, so zero calls show that the whole variable is
  // checked before any part of it is used.
  EXPECT_EQ(CallsDuringStep(boots[0], watch, "ConnectConOut", "LocateDevicePath"), 0u);
  EXPECT_EQ(CallsDuringStep(boots[0], watch, "ConnectConOut", "ConnectController"), 0u);
  // Replaced at the end by the consoles this boot found.
  std::optional<Bytes> conOut = Written(boots[0], u"ConOut");
  ASSERT_TRUE(conOut.has_value());
  EXPECT_FALSE(sim::console::SplitInstances(*conOut).empty());
}

TEST_P(BootScenario, ConsoleVariablesAndMarkersAfterUpdateErrOut) {
  auto rig = Build(sim::boot_menu::BootMenuBehaviour::ReturnAtOnce);
  REQUIRE_RIG(rig);
  std::vector<BootRecord> boots = BootRunner(rig->machine).Run({});
  const BootWatch& watch = rig->watcher->boots[0];
  // The state after UpdateErrOut is the mark of the step behind it, so the boot must have got at
  // least that far.
  ASSERT_GT(watch.Marks.size(), StepIndex("UpdateErrOut") + 1);
  const StepMark& after = watch.Marks[StepIndex("UpdateErrOut") + 1];
  EXPECT_TRUE(after.OutMarker);
  EXPECT_TRUE(after.InMarker);

  uint32_t attr = 0;
  std::optional<Bytes> conOutDev = Written(boots[0], u"ConOutDev");
  ASSERT_TRUE(conOutDev.has_value());
  // The consoles found become the remembered ones: the same bytes as ConOutDev, but stored as
  // non-volatile so that the next boot sees them.
  EXPECT_EQ(Written(boots[0], u"ConOut", &attr), conOutDev);
  EXPECT_EQ(attr, kNv);
  EXPECT_EQ(Written(boots[0], u"ConIn"), Written(boots[0], u"ConInDev"));
  // The console drivers list an error-output device: ErrOut copies that list.
  std::optional<Bytes> errOutDev = Written(boots[0], u"ErrOutDev");
  ASSERT_TRUE(errOutDev.has_value());
  EXPECT_EQ(Written(boots[0], u"ErrOut", &attr), errOutDev);
  EXPECT_EQ(attr, kNv);
}

TEST_P(BootScenario, ErrOutFollowsConOutDevWhenNoConsoleListsErrorOutput) {
  auto rig = Build(sim::boot_menu::BootMenuBehaviour::ReturnAtOnce, false,
                   [](Machine&, sim::devices::DeviceSetConfig& c) { c.ConsolesListErrorOutput = false; });
  REQUIRE_RIG(rig);
  std::vector<BootRecord> boots = BootRunner(rig->machine).Run({});
  std::optional<Bytes> conOutDev = Written(boots[0], u"ConOutDev");
  ASSERT_TRUE(conOutDev.has_value());
  uint32_t attr = 0;
  // With no list from the console drivers, ErrOutDev takes over ConOutDev's bytes. It lacks the
  // non-volatile attribute, whereas ErrOut below has it.
  EXPECT_EQ(Written(boots[0], u"ErrOutDev", &attr), conOutDev);
  EXPECT_EQ(attr, EFI_VARIABLE_BOOTSERVICE_ACCESS | EFI_VARIABLE_RUNTIME_ACCESS);
  EXPECT_EQ(Written(boots[0], u"ErrOut", &attr), conOutDev);
  EXPECT_EQ(attr, kNv);
}

TEST_P(BootScenario, WithoutAnyConsoleOutputErrOutKeepsItsValueAndTheMarkersStillAppear) {
  const Bytes previous = PathOf({PciRootNode(0), PciNode(0x02, 0)});
  auto rig = Build(sim::boot_menu::BootMenuBehaviour::ReturnAtOnce, false,
                   [&](Machine& m, sim::devices::DeviceSetConfig&) {
                     // Removes the display before the devices are built, so no output console can
                     // be found.
                     std::erase_if(m.Pci()[0].Functions, [](const sim::machine::PciFunction& f) { return f.Device == 0x02; });
                     // A value from an earlier boot; a boot without output must not overwrite it
                     // with an empty list.
                     m.SetVariable(u"ErrOut", EFI_GLOBAL_VARIABLE, kNv, previous);
                   });
  REQUIRE_RIG(rig);
  std::vector<BootRecord> boots = BootRunner(rig->machine).Run({});
  EXPECT_FALSE(Written(boots[0], u"ConOutDev").has_value());
  EXPECT_FALSE(Written(boots[0], u"ErrOutDev").has_value());
  EXPECT_FALSE(Written(boots[0], u"ErrOut").has_value()) << "the store's ErrOut is left as it was";
  const BootWatch& watch = rig->watcher->boots[0];
  ASSERT_GT(watch.Marks.size(), StepIndex("UpdateErrOut") + 1);
  EXPECT_FALSE(watch.Marks[StepIndex("SignalConOutStarted") + 1].OutMarker) << "no ConOutDev, no early marker";
  // The output marker is missing after SignalConOutStarted but present here, so components waiting
  // for it are released even without a console.
  EXPECT_TRUE(watch.Marks[StepIndex("UpdateErrOut") + 1].OutMarker);
  EXPECT_TRUE(watch.Marks[StepIndex("UpdateErrOut") + 1].InMarker);
}

struct FloppyCase {
  const char* name;
  sim::isa::FloppyKind kind;
  bool stays;
};

TEST_P(BootScenario, AFloppyControllerWithoutADriveIsRemovedByConnectAllHandles) {
  // Each case builds its own machine, because a controller removed in one boot must not affect the
  // next case.
  for (FloppyCase c : {FloppyCase{"controller only", sim::isa::FloppyKind::ControllerOnly, false},
                       FloppyCase{"with a drive", sim::isa::FloppyKind::WithDrive, true}}) {
    SCOPED_TRACE(c.name);
    auto rig = Build(sim::boot_menu::BootMenuBehaviour::ReturnAtOnce, false,
                     [&](Machine&, sim::devices::DeviceSetConfig& config) {
                       // Device 0x1F on root 0 is the bridge that kFloppyControllerPath names; the
                       // two have to agree for OnStep to find the controller.
                       config.Isa.push_back({.RootUid = 0, .Path = {{0x1F, 0}}, .Config = {.Floppy = c.kind}});
                     });
    REQUIRE_RIG(rig);
    BootRunner(rig->machine).Run({});
    const BootWatch& watch = rig->watcher->boots[0];
    ASSERT_GT(watch.Marks.size(), StepIndex("ConnectAllHandles") + 1);
    // The PS/2 connection brought up the bridge and with it the controller node.
    EXPECT_TRUE(watch.Marks[StepIndex("ConnectAllHandles")].FloppyController);
    const StepMark& after = watch.Marks[StepIndex("ConnectAllHandles") + 1];
    // Before the step the controller exists in both cases. Afterwards it is there with its block
    // device if it has a drive, and gone otherwise.
    EXPECT_EQ(after.FloppyController, c.stays);
    EXPECT_EQ(after.FloppyBlockIo, c.stays);
  }
}

TEST_P(BootScenario, PolicyProtocolsAsOtherComponentsSeeThem) {
  auto rig = Build(sim::boot_menu::BootMenuBehaviour::ReturnAtOnce);
  REQUIRE_RIG(rig);
  BootRunner(rig->machine).Run({});
  const BootWatch& watch = rig->watcher->boots[0];

  // A notification on the Boot Manager Policy protocol runs at TPL_CALLBACK and is refused.
  EXPECT_EQ(watch.NotificationTpl, TPL_CALLBACK);
  // The display path is valid, so this status shows the refusal at TPL_CALLBACK. An empty value,
  // from a notification that did not run, would fail as well.
  EXPECT_EQ(watch.ConnectFromNotification, EFI_UNSUPPORTED);
  // At TPL_APPLICATION, a remainder that the bus's driver does not shrink is tried once.
  EXPECT_EQ(watch.ConnectBelowStallingBus, EFI_NOT_FOUND);
  // One entry means one attempt: the header 01 01 06 00 of PciNode(3, 0), recorded by
  // StallingBusDriver::Start.
  EXPECT_EQ(watch.StallingBusStarts, (std::vector<std::optional<Bytes>>{Bytes{1, 1, 6, 0}}));

  using V = std::vector<std::pair<std::string, INT32>>;
  // Read from top to bottom, the list follows the calls in AskDeviceLoadPolicy. The card goes from
  // 1 to 0 as its own policy is set and cleared, while the network controller stays at 1 because
  // its class still refuses it.
  EXPECT_EQ(watch.Policy.Verdicts, (V{{"nic before", 0},
                                      {"nic", 1},
                                      {"mac", 0},
                                      {"card rom", 1},
                                      {"onboard rom", 0},
                                      {"card", 1},
                                      {"card again", 0},
                                      {"nic still by class", 1}}));
  using S = std::vector<std::pair<std::string, EFI_STATUS>>;
  // The last entry is the attempt to set the value 2; the settings before it used 0 or 1 and
  // succeeded.
  EXPECT_EQ(watch.Policy.Statuses, (S{{"network class", EFI_SUCCESS},
                                      {"rom class", EFI_SUCCESS},
                                      {"card refused", EFI_SUCCESS},
                                      {"card cleared", EFI_SUCCESS},
                                      {"nic allowed", EFI_SUCCESS},
                                      {"policy 2", EFI_INVALID_PARAMETER}}));
}

TEST_P(BootScenario, HandOffPublishesCapabilitiesAndCallsTheMenuThenTheFallbackBoots) {
  auto rig = Build(sim::boot_menu::BootMenuBehaviour::ReturnAtOnce, /*networkBootOption=*/true);
  REQUIRE_RIG(rig);
  std::vector<BootRecord> boots = BootRunner(rig->machine).Run({});
  const BootRecord& boot = boots[0];

  uint32_t attr = 0;
  // The sizes are checked along with the values: four bytes, 13 03 00 00, here and eight bytes for
  // OsIndicationsSupported.
  EXPECT_EQ(Written(boot, u"BootOptionSupport", &attr), Le(0x313, 4));
  // Without the non-volatile attribute, the capabilities are published anew in each boot and not
  // kept from an earlier one.
  EXPECT_EQ(attr, EFI_VARIABLE_BOOTSERVICE_ACCESS | EFI_VARIABLE_RUNTIME_ACCESS);
  EXPECT_EQ(Written(boot, u"OsIndicationsSupported", &attr), Le(0x1F, 8));
  EXPECT_EQ(attr, EFI_VARIABLE_BOOTSERVICE_ACCESS | EFI_VARIABLE_RUNTIME_ACCESS);

  // The menu was called once and returned without booting; BootFromBootOrder then started the
  // network option.
  ASSERT_EQ(rig->menu->Calls().size(), 1u);
  // The menu must be called at application level and not from inside a notification.
  EXPECT_EQ(rig->menu->Calls()[0].Tpl, TPL_APPLICATION);
  EXPECT_FALSE(rig->menu->Calls()[0].Booted.has_value());
  EXPECT_EQ(boot.End, BootEnd::ApplicationStarted) << boot.Detail;
  ASSERT_TRUE(boot.Application.has_value());
  EXPECT_EQ(boot.Application->TestName, "netboot");
  // The 1 ties the start to Boot0001, the option the watcher wrote before the hand-off.
  EXPECT_EQ(boot.Application->BootCurrent, 1);
}

TEST_P(BootScenario, WithoutTheMenuTheFallbackBootsAtOnce) {
  // The hand-off step still gets its mark when no menu is installed, so the watcher writes the
  // network option in this case too.
  auto rig = Build(sim::boot_menu::BootMenuBehaviour::Absent, /*networkBootOption=*/true);
  REQUIRE_RIG(rig);
  std::vector<BootRecord> boots = BootRunner(rig->machine).Run({});
  EXPECT_TRUE(rig->menu->Calls().empty());
  EXPECT_EQ(boots[0].End, BootEnd::ApplicationStarted) << boots[0].Detail;
  ASSERT_TRUE(boots[0].Application.has_value());
  EXPECT_EQ(boots[0].Application->TestName, "netboot");
}

// Each scenario runs once per flavour; one whose driver files are unavailable is reported as
// skipped.
INSTANTIATE_TEST_SUITE_P(Flavours, BootScenario, ::testing::Values(Flavour::Host, Flavour::Efi),
                         [](const ::testing::TestParamInfo<Flavour>& info) {
                           return std::string(sim::machine::FlavourName(info.param));
                         });

}  // namespace
