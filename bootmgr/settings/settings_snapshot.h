// The settings snapshots: step SyncSettingsSnapshot and the operations it is made of.
//
// The 16-byte control variable "AUPN" carries the requests of another component; a request bit
// asks while it is 0 and is set again when the work is done:
//   byte 0 bit 0  write "AFTP" back into the setup variables (not while bit 7 is 1), then reset
//   byte 0 bit 1  take the "AFTP" snapshot (looked at while bit 0 is 1); clears bit 7
//   byte 0 bit 7  1: no "AFTP" write-back; published, inverted, in "Setup" byte 3046
//   byte 1        the same three bits for "ACTP" (looked at while byte 0 bits 0 and 1 are 1)
//   byte 2        set to 1 at every boot
// "AUPN", "AFTP" and "ACTP" are created full of 0xFF bytes (nothing requested) when missing; a
// snapshot made anew locks its own write-back (bit 7) until it is taken, since it holds no
// settings.
#pragma once

#include "bootmgr/settings/settings_tables.h"

inline constexpr UINTN kControlVariableSize = 16;
// "Setup" byte that tells the setup browser whether an "AFTP" write-back may be asked for.
inline constexpr UINTN kRestoreAllowedSetupOffset = 3046;

// Which snapshots EnsureSnapshotVariables made anew.
struct SnapshotsCreated {
  BOOLEAN Aftp = FALSE;
  BOOLEAN Actp = FALSE;
};

// Creates each of "AUPN" (16 bytes), "AFTP" and "ACTP" (512 bytes) anew, full of 0xFF with
// attributes 7, when it cannot be read (missing, unreadable, or stored larger); a shorter one
// still counts ("AUPN": its missing bytes ask for nothing; a snapshot: it holds the settings it
// has room for). Returns the status of the last creation, or EFI_SUCCESS when all three were in
// place; *created (may be NULL) tells which snapshots were made anew.
EFI_STATUS EnsureSnapshotVariables(SnapshotsCreated* created = nullptr);

// Copies the layout's settings from the setup variables into its snapshot variable and puts the
// signature after them, and writes all 512 bytes (a snapshot stored shorter is made whole). A
// setup variable that cannot be read counts as zero bytes, and so do the bytes a short one lacks.
//   status of reading the snapshot (EFI_NOT_FOUND, EFI_BAD_BUFFER_SIZE for a larger one)
//   status of writing the snapshot back
EFI_STATUS TakeSnapshot(const SnapshotLayout& layout);

// Writes the layout's settings from its snapshot variable back into the setup variables, each
// written back whole with the attributes and size it was read with. A setting that a snapshot
// stored shorter does not hold whole is left as it stands. A setup variable that cannot be read
// is left alone (not created, not rewritten). Whether the snapshot may be written back at all is
// the caller's (the lock bit of "AUPN"). *applied tells whether the snapshot was read.
//   status of reading the snapshot
//   otherwise the first failed write-back's status (the others are still written), or
//   EFI_SUCCESS when every variable read was written back
EFI_STATUS RestoreSnapshot(const SnapshotLayout& layout, BOOLEAN* applied);
