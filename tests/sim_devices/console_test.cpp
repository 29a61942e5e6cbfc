/*
 * Checks how displays and keyboards become consoles: connecting a controller creates protocols on
 * handles, lists their paths in ConOutDev, ErrOutDev or ConInDev, and lets the splitter point the
 * system table at the first one. Disconnecting undoes these steps, and the tests follow both
 * directions. Setup connects the root bridges without recursion, so a test decides which devices
 * start and in what order, and that order shows in the variables and in the system table. Keyboard
 * input comes from a script of timed strokes, read against the platform's virtual clock.
 */
#include "sim/devices/console/console_model.h"
#include "sim/devices/isa/isa_bus.h"

#include <cstring>

#include "fixture.h"

namespace sim::devtest {
namespace {

using console::KeyScript;

// The models are built from the platform in the base class, so they are destroyed before it.
class ConsoleTest : public DevicesTest {
 protected:
  pci::PciModel pci{platform, DesktopTopology()};
  console::ConsoleModel consoles{platform};
  isa::IsaBusDriver isa{platform};

  void SetUp() override {
    pci.Install();
    consoles.Install();
    ASSERT_EQ(isa.Install(), EFI_SUCCESS);
    // FALSE stops below the root bridges: the PCI handles exist afterwards, but no display or
    // keyboard has started. Tests that expect ConOut to be null at first rely on this.
    for (auto& r : pci.RootBridges()) ASSERT_EQ(bs->ConnectController(r->Handle(), nullptr, nullptr, FALSE), EFI_SUCCESS);
  }
  // Text of the output child's path of a display controller.
  std::string Output(const pci::DevFnPath& path) {
    // The output is a child of the controller, so its path is the PCI path plus one ACPI _ADR
    // node.
    return Text(devices::AppendNode(pci::PciDevicePath(0, path), devices::AcpiAdrNode(console::kDefaultOutputAdr)));
  }
  EFI_STATUS ConnectRecursive(const pci::DevFnPath& path) {
    return bs->ConnectController(pci.HandleOf(0, path), nullptr, nullptr, TRUE);
  }
};

TEST_F(ConsoleTest, DisplayControllersProduceGraphicsAndTextOutputListedInConOutDev) {
  EXPECT_FALSE(platform.Variables().Find(u"ConOutDev", EFI_GLOBAL_VARIABLE));
  ASSERT_EQ(ConnectRecursive({{0x02, 0}}), EFI_SUCCESS);
  const std::string onboard = Output({{0x02, 0}});
  EXPECT_EQ(TextsWith(EFI_GRAPHICS_OUTPUT_PROTOCOL_GUID), (std::vector<std::string>{onboard}));
  EXPECT_EQ(TextsWith(EFI_SIMPLE_TEXT_OUTPUT_PROTOCOL_GUID), (std::vector<std::string>{onboard}));
  EXPECT_EQ(Instances(u"ConOutDev"), (std::vector<std::string>{onboard}));
  EXPECT_EQ(Instances(u"ErrOutDev"), (std::vector<std::string>{onboard}));
  std::vector<uint8_t> data;
  UINT32 attributes = 0;
  ASSERT_TRUE(Var(u"ConOutDev", data, &attributes));
  // Equality, not a mask test: the variable must not be non-volatile, as it describes the devices
  // of this boot.
  EXPECT_EQ(attributes, EFI_VARIABLE_BOOTSERVICE_ACCESS | EFI_VARIABLE_RUNTIME_ACCESS);

  // A second display is appended as a second instance; connecting again duplicates nothing.
  ASSERT_EQ(ConnectRecursive({{0x1C, 0}, {0, 1}}), EFI_SUCCESS);
  ASSERT_EQ(ConnectRecursive({{0x02, 0}}), EFI_SUCCESS);
  const std::string addin = Output({{0x1C, 0}, {0, 1}});
  EXPECT_EQ(Instances(u"ConOutDev"), (std::vector<std::string>{onboard, addin}));
  ASSERT_TRUE(Var(u"ConOutDev", data));
  // Two instances: the first ends with an end-of-instance node, the last with end-of-path.
  EXPECT_EQ(data[data.size() - 3], END_ENTIRE_DEVICE_PATH_SUBTYPE);

  // A display that stops drops out of the list.
  ASSERT_EQ(bs->DisconnectController(pci.HandleOf(0, {{0x02, 0}}), nullptr, nullptr), EFI_SUCCESS);
  EXPECT_EQ(Instances(u"ConOutDev"), (std::vector<std::string>{addin}));
  EXPECT_EQ(TextsWith(EFI_GRAPHICS_OUTPUT_PROTOCOL_GUID), (std::vector<std::string>{addin}));
}

TEST_F(ConsoleTest, RemainingPathSelectsTheOutput) {
  EFI_HANDLE gfx = pci.HandleOf(0, {{0x02, 0}});
  PathBytes end = loader::DevicePathBuilder().End();
  // A remaining path that is just an end node starts the controller without creating an output,
  // hence success with no graphics handle. The controller stays open to a later connect that names
  // an output.
  ASSERT_EQ(bs->ConnectController(gfx, nullptr, loader::AsDevicePath(end), FALSE), EFI_SUCCESS);
  EXPECT_TRUE(HandlesWith(EFI_GRAPHICS_OUTPUT_PROTOCOL_GUID).empty());
  uint32_t other = 0x80010200;
  PathBytes wrong = loader::DevicePathBuilder().Node(ACPI_DEVICE_PATH, ACPI_ADR_DP, &other, 4).End();
  // An _ADR value the controller does not have is refused, and the earlier start stays usable for
  // the matching value below.
  EXPECT_EQ(bs->ConnectController(gfx, nullptr, loader::AsDevicePath(wrong), FALSE), EFI_NOT_FOUND);
  uint32_t adr = console::kDefaultOutputAdr;
  PathBytes right = loader::DevicePathBuilder().Node(ACPI_DEVICE_PATH, ACPI_ADR_DP, &adr, 4).End();
  ASSERT_EQ(bs->ConnectController(gfx, nullptr, loader::AsDevicePath(right), FALSE), EFI_SUCCESS);
  EXPECT_EQ(HandlesWith(EFI_GRAPHICS_OUTPUT_PROTOCOL_GUID).size(), 1u);
  // The display controller decodes now.
  UINT64 attrs = 0;
  auto* io = Proto<EFI_PCI_IO_PROTOCOL>(gfx);
  io->Attributes(io, EfiPciIoAttributeOperationGet, 0, &attrs);
  EXPECT_TRUE(attrs & EFI_PCI_IO_ATTRIBUTE_MEMORY);
}

TEST_F(ConsoleTest, GraphicsOutputModesAndBlt) {
  ASSERT_EQ(ConnectRecursive({{0x02, 0}}), EFI_SUCCESS);
  EFI_HANDLE out = HandlesWith(EFI_GRAPHICS_OUTPUT_PROTOCOL_GUID).front();
  auto* gop = Proto<EFI_GRAPHICS_OUTPUT_PROTOCOL>(out);
  EXPECT_EQ(gop->Mode->MaxMode, 2u);
  UINTN size = 0;
  EFI_GRAPHICS_OUTPUT_MODE_INFORMATION* info = nullptr;
  ASSERT_EQ(gop->QueryMode(gop, 1, &size, &info), EFI_SUCCESS);
  EXPECT_EQ(info->HorizontalResolution, 1024u);
  // QueryMode allocates the information block from pool and the caller owns it.
  bs->FreePool(info);
  // MaxMode is 2, so the valid modes are 0 and 1. The same bad number gives different errors from
  // QueryMode and SetMode.
  EXPECT_EQ(gop->QueryMode(gop, 2, &size, &info), EFI_INVALID_PARAMETER);
  EXPECT_EQ(gop->SetMode(gop, 2), EFI_UNSUPPORTED);
  ASSERT_EQ(gop->SetMode(gop, 1), EFI_SUCCESS);
  EXPECT_EQ(gop->Mode->FrameBufferSize, 1024u * 768u * 4u);

  // Fields run blue, green, red, reserved, so the third value is the red one.
  EFI_GRAPHICS_OUTPUT_BLT_PIXEL red{0, 0, 0xFF, 0};
  ASSERT_EQ(gop->Blt(gop, &red, EfiBltVideoFill, 0, 0, 10, 20, 4, 2, 0), EFI_SUCCESS);
  EFI_GRAPHICS_OUTPUT_BLT_PIXEL back[6] = {};
  // The fill covered x 10 to 13 on rows 20 and 21. Reading six pixels from x 9 on row 20 puts one
  // untouched pixel at each end: back[0] is x 9, back[1] to back[4] are red, back[5] is x 14.
  ASSERT_EQ(gop->Blt(gop, back, EfiBltVideoToBltBuffer, 9, 20, 0, 0, 6, 1, 0), EFI_SUCCESS);
  EXPECT_EQ(back[0].Red, 0);
  EXPECT_EQ(back[1].Red, 0xFF);
  EXPECT_EQ(back[4].Red, 0xFF);
  EXPECT_EQ(back[5].Red, 0);
  // 1020 + 5 = 1025, one pixel past the 1024-wide mode; the request is refused, not clipped.
  EXPECT_EQ(gop->Blt(gop, &red, EfiBltVideoFill, 0, 0, 1020, 0, 5, 1, 0), EFI_INVALID_PARAMETER);
}

TEST_F(ConsoleTest, SplitterPointsTheSystemTableAtTheFirstConsoles) {
  EXPECT_EQ(platform.SystemTable()->ConOut, nullptr);
  ASSERT_EQ(ConnectRecursive({{0x02, 0}}), EFI_SUCCESS);
  ASSERT_EQ(ConnectRecursive({{0x1C, 0}, {0, 1}}), EFI_SUCCESS);
  EFI_SYSTEM_TABLE* st = platform.SystemTable();
  // Kept from before the disconnect, since the front of the started list changes once this display
  // stops.
  EFI_HANDLE first = consoles.GraphicsConsole().Started().front();
  EXPECT_EQ(consoles.Splitter().Outputs().size(), 2u);
  EXPECT_EQ(st->ConsoleOutHandle, first);
  EXPECT_EQ(st->StandardErrorHandle, first);
  ASSERT_NE(st->ConOut, nullptr);
  st->ConOut->OutputString(st->ConOut, reinterpret_cast<const CHAR16*>(u"Hello\r\n"));
  EXPECT_EQ(consoles.GraphicsConsole().TextOutputOn(first)->Text(), u"Hello\r\n");
  // The line feed moves the cursor from row 0 to row 1.
  EXPECT_EQ(consoles.GraphicsConsole().TextOutputOn(first)->Mode().CursorRow, 1);

  // When that console goes, the next one takes its place.
  bs->DisconnectController(pci.HandleOf(0, {{0x02, 0}}), nullptr, nullptr);
  EXPECT_EQ(st->ConsoleOutHandle, consoles.GraphicsConsole().Started().front());
  EXPECT_NE(st->ConsoleOutHandle, first);
}

TEST_F(ConsoleTest, TextOutputModes) {
  ASSERT_EQ(ConnectRecursive({{0x02, 0}}), EFI_SUCCESS);
  auto* out = platform.SystemTable()->ConOut;
  UINTN c = 0, r = 0;
  ASSERT_EQ(out->QueryMode(out, 0, &c, &r), EFI_SUCCESS);
  // Packs both numbers into one comparison: 80 columns and 25 rows give 8025. This works while
  // rows stay below 100.
  EXPECT_EQ(c * 100 + r, 80u * 100 + 25);
  // UEFI reserves mode 1 for 80x50; fifty rows of 19 pixels need 950 lines, more than the 600
  // available. The number stays a gap, and mode 2 still exists.
  EXPECT_EQ(out->QueryMode(out, 1, &c, &r), EFI_UNSUPPORTED);
  ASSERT_EQ(out->QueryMode(out, 2, &c, &r), EFI_SUCCESS);
  EXPECT_EQ(c * 100 + r, 100u * 100 + 31);  // 800x600 in 8x19 cells
  // Mode 0 has columns 0 to 79, so 80 is the first one out of range. After the switch to mode 2,
  // column 99 and row 30 are the last valid cell.
  EXPECT_EQ(out->SetCursorPosition(out, 80, 0), EFI_UNSUPPORTED);
  ASSERT_EQ(out->SetMode(out, 2), EFI_SUCCESS);
  EXPECT_EQ(out->SetCursorPosition(out, 99, 30), EFI_SUCCESS);
  EXPECT_EQ(out->OutputString(out, nullptr), EFI_INVALID_PARAMETER);
}

// Adds a USB keyboard port to the console setup. The script is shared with the port, so strokes a
// test adds after SetUp still reach the keyboard. The port is only installed here; each test
// connects it when it wants the keyboard to start.
class KeyboardTest : public ConsoleTest {
 protected:
  std::shared_ptr<KeyScript> usb_keys = std::make_shared<KeyScript>();
  std::unique_ptr<console::UsbKeyboardPort> port;

  void SetUp() override {
    ConsoleTest::SetUp();
    port = std::make_unique<console::UsbKeyboardPort>(platform, pci::PciDevicePath(0, {{0x14, 0}}), 3, usb_keys);
    ASSERT_EQ(port->Install(), EFI_SUCCESS);
  }
};

TEST_F(KeyboardTest, KeyboardsAreListedInConInDevAsTheyStart) {
  // Connected before the USB port, because the order of starting decides both the list order and
  // which keyboard the splitter takes.
  ASSERT_EQ(ConnectRecursive({{0x1F, 0}}), EFI_SUCCESS);  // ISA bridge: PS/2 keyboard node
  ASSERT_EQ(bs->ConnectController(port->Handle(), nullptr, nullptr, TRUE), EFI_SUCCESS);
  const std::string ps2 = Text(devices::AppendNode(pci::PciDevicePath(0, {{0x1F, 0}}), devices::AcpiNode(PNP0303, 0)));
  std::vector<std::string> got = Instances(u"ConInDev");
  ASSERT_EQ(got.size(), 2u);
  EXPECT_EQ(got[0], ps2);
  EXPECT_EQ(got[1], TextOf(port->Handle()));
  EXPECT_TRUE(Has(port->Handle(), EFI_SIMPLE_TEXT_INPUT_EX_PROTOCOL_GUID));
  // The splitter took the first keyboard.
  EXPECT_EQ(TextOf(platform.SystemTable()->ConsoleInHandle), ps2);
  // Connecting again lists nothing twice.
  bs->ConnectController(port->Handle(), nullptr, nullptr, TRUE);
  EXPECT_EQ(Instances(u"ConInDev").size(), 2u);
  // A mouse is no keyboard.
  EXPECT_EQ(TextsWith(EFI_SIMPLE_TEXT_INPUT_PROTOCOL_GUID).size(), 2u);
}

TEST_F(KeyboardTest, ScriptedStrokesArriveOnTheVirtualClock) {
  // Stroke times are absolute on the platform clock, so they are given relative to the time the
  // test begins.
  const uint64_t t0 = platform.Clock().Now();
  usb_keys->Add({.AtNs = t0 + 2'000'000'000ull, .ScanCode = 0x0C /* F2 */});
  usb_keys->Type(t0 + 3'000'000'000ull, u"ok", 50'000'000);
  usb_keys->Add({.AtNs = t0 + 3'500'000'000ull, .ShiftState = EFI_LEFT_SHIFT_PRESSED});  // shift alone
  usb_keys->Add({.AtNs = t0 + 3'600'000'000ull, .UnicodeChar = u'\r'});
  ASSERT_EQ(bs->ConnectController(port->Handle(), nullptr, nullptr, TRUE), EFI_SUCCESS);
  auto* in = Proto<EFI_SIMPLE_TEXT_INPUT_PROTOCOL>(port->Handle());
  auto* ex = Proto<EFI_SIMPLE_TEXT_INPUT_EX_PROTOCOL>(port->Handle());

  EFI_INPUT_KEY key{};
  EXPECT_EQ(in->ReadKeyStroke(in, &key), EFI_NOT_READY);
  // Waiting for a key returns when the first stroke arrives, not before.
  UINTN index = 99;
  ASSERT_EQ(bs->WaitForEvent(1, &in->WaitForKey, &index), EFI_SUCCESS);
  EXPECT_EQ(index, 0u);
  EXPECT_GE(platform.Clock().Now(), t0 + 2'000'000'000ull);
  // The wait may overshoot the stroke, but by less than 100 ms of virtual time.
  EXPECT_LT(platform.Clock().Now(), t0 + 2'100'000'000ull);
  ASSERT_EQ(in->ReadKeyStroke(in, &key), EFI_SUCCESS);
  EXPECT_EQ(key.ScanCode, 0x0C);
  EXPECT_EQ(in->ReadKeyStroke(in, &key), EFI_NOT_READY);

  // Past the last stroke at 3.6 s, so everything left in the script has arrived.
  platform.Clock().AdvanceTo(t0 + 3'700'000'000ull);
  std::u16string typed;
  EFI_KEY_DATA data{};
  // Both protocols draw from one queue: 'o' is taken here with its shift state, and the plain
  // protocol continues with 'k'.
  ASSERT_EQ(ex->ReadKeyStrokeEx(ex, &data), EFI_SUCCESS);
  EXPECT_EQ(data.KeyState.KeyShiftState, EFI_SHIFT_STATE_VALID);
  typed += static_cast<char16_t>(data.Key.UnicodeChar);
  while (in->ReadKeyStroke(in, &key) == EFI_SUCCESS) typed += static_cast<char16_t>(key.UnicodeChar);
  EXPECT_EQ(typed, u"ok\r");  // the shift stroke alone is not a key for the plain protocol
  // The lone shift counts as taken too, although the plain protocol never returned it.
  EXPECT_EQ(usb_keys->Taken(), usb_keys->Keys().size());
}

// The notify callback receives no context pointer, so its results go through globals; the test
// resets the count before use.
EFI_KEY_DATA g_notified{};
unsigned g_notify_count = 0;
EFI_STATUS EFIAPI OnKey(EFI_KEY_DATA* data) {
  g_notified = *data;
  ++g_notify_count;
  return EFI_SUCCESS;
}

TEST_F(KeyboardTest, KeyNotificationsRunAsTheStrokeArrivesAndResetDropsPendingKeys) {
  g_notify_count = 0;
  const uint64_t t0 = platform.Clock().Now();
  usb_keys->Add({.AtNs = t0 + 1'000'000'000ull, .UnicodeChar = u'a'});
  usb_keys->Add({.AtNs = t0 + 2'000'000'000ull, .ScanCode = 0x17 /* Esc */});
  usb_keys->Add({.AtNs = t0 + 3'000'000'000ull, .UnicodeChar = u'b'});
  ASSERT_EQ(bs->ConnectController(port->Handle(), nullptr, nullptr, TRUE), EFI_SUCCESS);
  auto* ex = Proto<EFI_SIMPLE_TEXT_INPUT_EX_PROTOCOL>(port->Handle());
  EFI_KEY_DATA esc{};
  esc.Key.ScanCode = 0x17;
  VOID* handle = nullptr;
  ASSERT_EQ(ex->RegisterKeyNotify(ex, &esc, OnKey, &handle), EFI_SUCCESS);
  VOID* again = nullptr;
  // Registering the same key and function again returns the existing handle and adds no second
  // entry. That is why one Esc raises the count by one, and why a single unregister later makes
  // the handle invalid.
  ASSERT_EQ(ex->RegisterKeyNotify(ex, &esc, OnKey, &again), EFI_SUCCESS);
  EXPECT_EQ(again, handle);

  // Time passes with nobody reading: the timer delivers the notification at the stroke.
  bs->Stall(2'500'000);
  EXPECT_EQ(g_notify_count, 1u);
  EXPECT_EQ(g_notified.Key.ScanCode, 0x17);
  // Reset drops 'a' and Esc, which had arrived; 'b' still comes.
  ASSERT_EQ(ex->Reset(ex, FALSE), EFI_SUCCESS);
  EFI_KEY_DATA data{};
  EXPECT_EQ(ex->ReadKeyStrokeEx(ex, &data), EFI_NOT_READY);
  // Brings the clock to about 3.5 s, beyond the stroke for 'b'.
  bs->Stall(1'000'000);
  ASSERT_EQ(ex->ReadKeyStrokeEx(ex, &data), EFI_SUCCESS);
  EXPECT_EQ(data.Key.UnicodeChar, u'b');

  ASSERT_EQ(ex->UnregisterKeyNotify(ex, handle), EFI_SUCCESS);
  EXPECT_EQ(ex->UnregisterKeyNotify(ex, handle), EFI_INVALID_PARAMETER);
  EFI_KEY_TOGGLE_STATE toggle = EFI_TOGGLE_STATE_VALID | EFI_NUM_LOCK_ACTIVE;
  ASSERT_EQ(ex->SetState(ex, &toggle), EFI_SUCCESS);
  EXPECT_EQ(ex->SetState(ex, nullptr), EFI_INVALID_PARAMETER);
}

TEST_F(KeyboardTest, StoppedKeyboardLeavesConInDev) {
  ASSERT_EQ(bs->ConnectController(port->Handle(), nullptr, nullptr, TRUE), EFI_SUCCESS);
  // The ISA bridge was not connected recursively, so the USB keyboard is the only one listed.
  EXPECT_EQ(Instances(u"ConInDev").size(), 1u);
  ASSERT_EQ(bs->DisconnectController(port->Handle(), nullptr, nullptr), EFI_SUCCESS);
  // Removing the last instance deletes the variable; it is not left behind empty.
  EXPECT_FALSE(platform.Variables().Find(u"ConInDev", EFI_GLOBAL_VARIABLE));
  EXPECT_EQ(platform.SystemTable()->ConIn, nullptr);
}

}  // namespace
}  // namespace sim::devtest
