#include "bootmgr/settings/settings_snapshot.h"

#include "bootmgr/steps/steps.h"
#include "common/bytes.h"
#include "common/image_context.h"
#include "common/pool.h"
#include "common/variables.h"

namespace {

inline constexpr UINT32 kCreateAttributes =
    EFI_VARIABLE_NON_VOLATILE | EFI_VARIABLE_BOOTSERVICE_ACCESS | EFI_VARIABLE_RUNTIME_ACCESS;
inline constexpr UINT8 kSignature[kSnapshotSignatureSize] = {'R', 'U', 'V', 'O'};

inline constexpr UINT8 kWriteBackDone = 0x01;  // clear: write the snapshot back
inline constexpr UINT8 kTakeDone = 0x02;       // clear: take the snapshot
inline constexpr UINT8 kWriteBackLocked = 0x80;

UINTN Smaller(UINTN a, UINTN b) { return a < b ? a : b; }
UINTN Larger(UINTN a, UINTN b) { return a > b ? a : b; }

// A snapshot as stored, into a 512-byte buffer: one stored shorter (an older or cut record)
// still counts, the bytes it does not hold read as 0xFF and *held tells how many it holds.
EFI_STATUS ReadSnapshot(const CHAR16* name, UINT32* attributes, UINT8* buffer, UINTN* held) {
  FillBytes(buffer, kSnapshotSize, 0xFF);
  UINTN got = kSnapshotSize;
  EFI_STATUS status = gImage.RuntimeServices->GetVariable(name, &kSettingsSnapshotGuid, attributes, &got, buffer);
  if (EFI_ERROR(status)) return status;
  if (got > kSnapshotSize) return EFI_BAD_BUFFER_SIZE;
  if (held != nullptr) *held = got;
  return EFI_SUCCESS;
}

// "AUPN": a stored variable shorter than 16 bytes still counts; the bytes it does not hold read
// as 0xFF, which asks for nothing.
EFI_STATUS ReadControl(UINT32* attributes, UINT8* control) {
  FillBytes(control, kControlVariableSize, 0xFF);
  UINTN got = kControlVariableSize;
  return gImage.RuntimeServices->GetVariable(u"AUPN", &kSettingsSnapshotGuid, attributes, &got, control);
}

// A value that is stored already is not written again.
EFI_STATUS WriteSnapshotVariable(const CHAR16* name, UINT32 attributes, UINTN size, void* data) {
  return WriteVariableIfChanged(name, &kSettingsSnapshotGuid, attributes, size, data);
}

// A setup variable read whole into a zero-filled buffer of at least the size the platform gives
// it, so that every row's offset lies inside the buffer even when the stored variable is shorter.
struct SetupVariableCopy {
  PoolPtr<UINT8> Data;
  UINTN Size = 0;  // as stored
  UINT32 Attributes = 0;
};

EFI_STATUS ReadSetupVariable(const SetupVariable& variable, SetupVariableCopy* copy) {
  EFI_RUNTIME_SERVICES* rt = gImage.RuntimeServices;
  UINTN stored = 0;
  EFI_STATUS status = rt->GetVariable(variable.Name, variable.Guid, nullptr, &stored, nullptr);
  if (status != EFI_BUFFER_TOO_SMALL) return EFI_ERROR(status) ? status : EFI_NOT_FOUND;
  copy->Data.Reset(AllocZeroedBootPool(Larger(stored, variable.Size)));
  if (!copy->Data) return EFI_OUT_OF_RESOURCES;
  copy->Size = stored;
  status = rt->GetVariable(variable.Name, variable.Guid, &copy->Attributes, &copy->Size, copy->Data.Get());
  if (EFI_ERROR(status) || copy->Size > stored) {
    copy->Data.Reset();
    return EFI_ERROR(status) ? status : EFI_BAD_BUFFER_SIZE;
  }
  return EFI_SUCCESS;
}

// "Setup" byte 3046: 1 while an "AFTP" write-back may be asked for, else 0.
void PublishRestoreAllowed(UINT8 control0) {
  PoolPtr<UINT8> setup(AllocBootPool(kSetupVariableSize));
  if (!setup) return;
  UINTN size = kSetupVariableSize;
  UINT32 attributes = 0;
  EFI_RUNTIME_SERVICES* rt = gImage.RuntimeServices;
  if (EFI_ERROR(rt->GetVariable(u"Setup", &kSetupVariableGuid, &attributes, &size, setup.Get()))) return;
  if (size <= kRestoreAllowedSetupOffset) return;  // a "Setup" without that byte is not lengthened
  setup[kRestoreAllowedSetupOffset] = (control0 & kWriteBackLocked) == 0 ? 1 : 0;
  // Published at every boot: a byte that stands already is not written to flash again.
  WriteVariableIfChanged(u"Setup", &kSetupVariableGuid, attributes, size, setup.Get());
}

// The written-back settings take effect from the next boot on. The request is acknowledged first;
// without that record the next boot would write back and reset again, for ever, so a failed
// acknowledgement leaves the boot to go on.
EFI_STATUS AcknowledgeAndReset(UINT8* control, UINT32 attributes) {
  EFI_STATUS status = WriteSnapshotVariable(u"AUPN", attributes, kControlVariableSize, control);
  if (EFI_ERROR(status)) return status;
  gImage.RuntimeServices->ResetSystem(EfiResetCold, EFI_SUCCESS, 0, nullptr);
  return EFI_DEVICE_ERROR;
}

enum class Outcome { Stop, ResetNow };

// The requests of one control byte for one snapshot. A take is acknowledged at once; a write-back
// is acknowledged by the caller together with the reset, and only when every setup variable was
// written: otherwise the request stays, and the next boot writes the snapshot back again. A
// snapshot made anew in this boot holds no settings and is never written back.
Outcome HandleRequests(UINT8* request, const SnapshotLayout& layout, UINT8* control, UINT32 attributes,
                       BOOLEAN createdThisBoot) {
  if ((*request & kWriteBackDone) == 0) {
    if ((*request & kWriteBackLocked) != 0) return Outcome::Stop;  // the request stays pending
    if (createdThisBoot) return Outcome::Stop;
    BOOLEAN applied = FALSE;
    const EFI_STATUS status = RestoreSnapshot(layout, &applied);
    if (!applied || EFI_ERROR(status)) return Outcome::Stop;
    *request |= kWriteBackDone;
    return Outcome::ResetNow;
  }
  if ((*request & kTakeDone) == 0) {
    // Only a snapshot that was written is reported as taken: the acknowledgement also lifts the
    // lock on writing it back.
    if (EFI_ERROR(TakeSnapshot(layout))) return Outcome::Stop;
    *request = static_cast<UINT8>((*request & 0x7D) | kTakeDone);
    WriteSnapshotVariable(u"AUPN", attributes, kControlVariableSize, control);
  }
  return Outcome::Stop;
}

}  // namespace

EFI_STATUS EnsureSnapshotVariables(SnapshotsCreated* created) {
  struct Expected {
    const CHAR16* Name;
    UINTN Size;
    BOOLEAN SnapshotsCreated::*Created;
  };
  static constexpr Expected kVariables[] = {{u"AUPN", kControlVariableSize, nullptr},
                                            {u"AFTP", kSnapshotSize, &SnapshotsCreated::Aftp},
                                            {u"ACTP", kSnapshotSize, &SnapshotsCreated::Actp}};
  if (created != nullptr) *created = {};
  UINT8 buffer[kSnapshotSize];
  EFI_STATUS result = EFI_SUCCESS;
  for (const Expected& v : kVariables) {
    const EFI_STATUS read = v.Created == nullptr ? ReadControl(nullptr, buffer)
                                                 : ReadSnapshot(v.Name, nullptr, buffer, nullptr);
    if (!EFI_ERROR(read)) continue;
    FillBytes(buffer, v.Size, 0xFF);
    result = WriteSnapshotVariable(v.Name, kCreateAttributes, v.Size, buffer);
    if (created != nullptr && v.Created != nullptr) created->*v.Created = TRUE;
  }
  return result;
}

EFI_STATUS TakeSnapshot(const SnapshotLayout& layout) {
  // A snapshot stored shorter is written back whole: the 512 bytes with every setting.
  UINT8 snapshot[kSnapshotSize];
  UINT32 attributes = 0;
  EFI_STATUS status = ReadSnapshot(layout.Name, &attributes, snapshot, nullptr);
  if (EFI_ERROR(status)) return status;

  for (const SetupVariable& variable : SetupVariableTable) {
    SetupVariableCopy copy;
    bool present = !EFI_ERROR(ReadSetupVariable(variable, &copy));
    for (const SnapshotSetting* row = layout.Settings; row->Name != nullptr; ++row) {
      if (row->Variable != variable.Id || row->BytesSaved == 0) continue;
      if (present)
        CopyBytes(snapshot + row->SnapshotOffset, copy.Data.Get() + row->VariableOffset, row->BytesSaved);
      else
        ZeroBytes(snapshot + row->SnapshotOffset, row->BytesSaved);
    }
  }
  CopyBytes(snapshot + layout.SignatureOffset, kSignature, kSnapshotSignatureSize);
  return WriteSnapshotVariable(layout.Name, attributes, kSnapshotSize, snapshot);
}

EFI_STATUS RestoreSnapshot(const SnapshotLayout& layout, BOOLEAN* applied) {
  *applied = FALSE;
  UINT8 snapshot[kSnapshotSize];
  UINTN held = 0;
  EFI_STATUS status = ReadSnapshot(layout.Name, nullptr, snapshot, &held);
  if (EFI_ERROR(status)) return status;
  *applied = TRUE;

  EFI_STATUS result = EFI_SUCCESS;
  for (const SetupVariable& variable : SetupVariableTable) {
    SetupVariableCopy copy;
    if (EFI_ERROR(ReadSetupVariable(variable, &copy))) continue;
    for (const SnapshotSetting* row = layout.Settings; row->Name != nullptr; ++row) {
      if (row->Variable != variable.Id || row->BytesRestored == 0) continue;
      // Only the bytes the snapshot keeps go back: the language setting keeps one byte but names
      // two, and the byte after it in the snapshot is nobody's. A row a short snapshot does not
      // hold whole is left as the setting stands.
      const UINTN length = Smaller(row->BytesRestored, row->BytesSaved);
      if (row->SnapshotOffset + length > held) continue;
      CopyBytes(copy.Data.Get() + row->VariableOffset, snapshot + row->SnapshotOffset, length);
    }
    status = gImage.RuntimeServices->SetVariable(variable.Name, variable.Guid, copy.Attributes, copy.Size,
                                                 copy.Data.Get());
    if (EFI_ERROR(status) && !EFI_ERROR(result)) result = status;
  }
  return result;
}

EFI_STATUS SyncSettingsSnapshot() {
  SnapshotsCreated created;
  EnsureSnapshotVariables(&created);

  UINT8 control[kControlVariableSize];
  UINT32 attributes = 0;
  if (!EFI_ERROR(ReadControl(&attributes, control))) {
    control[2] = 1;
    // A snapshot made anew holds no settings: its write-back stays locked until one is taken,
    // in this boot and the next ones.
    if (created.Aftp) control[0] |= kWriteBackLocked;
    if (created.Actp) control[1] |= kWriteBackLocked;
    WriteSnapshotVariable(u"AUPN", attributes, kControlVariableSize, control);
  }
  if (!EFI_ERROR(ReadControl(nullptr, control))) PublishRestoreAllowed(control[0]);

  EFI_STATUS status = ReadControl(&attributes, control);
  if (EFI_ERROR(status)) return status;

  const UINT8 both = kWriteBackDone | kTakeDone;
  Outcome outcome = Outcome::Stop;
  if ((control[0] & both) != both)
    outcome = HandleRequests(&control[0], AftpLayout, control, attributes, created.Aftp);
  else
    outcome = HandleRequests(&control[1], ActpLayout, control, attributes, created.Actp);
  if (outcome == Outcome::ResetNow) return AcknowledgeAndReset(control, attributes);
  return EFI_SUCCESS;
}
