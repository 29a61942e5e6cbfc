// The ordered table of image checks behind the Security and Security2 architectural protocols.
//
// Each check says which kinds of question it answers (operation bits); a caller asks for a set
// of operations and the table runs, in order, every check that answers one of them and fits the
// question (with or without the image's bytes). Measure checks always run last, so an image is
// measured only after every other check let it through.
//
//   RegisterImageCheck(DeviceBlockCheck, IMAGE_CHECK_VERIFY | IMAGE_CHECK_CONNECT);
//   EFI_STATUS s = RunImageChecks(0x0F, 0, path, buffer, size, bootPolicy);
#pragma once

#include "uefi/device_path.h"

inline constexpr UINT32 IMAGE_CHECK_VERIFY = 0x00000001;
inline constexpr UINT32 IMAGE_CHECK_DEFER = 0x00000002;
inline constexpr UINT32 IMAGE_CHECK_MEASURE = 0x00000004;
inline constexpr UINT32 IMAGE_CHECK_CONNECT = 0x00000008;
inline constexpr UINT32 IMAGE_CHECK_AUTH_STATE = 0x00000010;
inline constexpr UINT32 IMAGE_CHECK_NEEDS_FILE = 0x80000000;

// Operations on an image's bytes, and questions asked without them.
inline constexpr UINT32 kImageOperations = 0x07;
inline constexpr UINT32 kNoImageOperations = 0x18;

// The table grows by this many entries at a time.
inline constexpr UINT32 kImageCheckGrowth = 16;

// (authentication status, file (may be NULL), file buffer (may be NULL), file size, boot policy)
typedef EFI_STATUS (*ImageCheck)(UINT32 authenticationStatus, const EFI_DEVICE_PATH_PROTOCOL* file,
                                 void* fileBuffer, UINTN fileSize, BOOLEAN bootPolicy);

struct ImageCheckEntry {
  UINT32 Operations;
  ImageCheck Check;
};

struct ImageCheckTableState {
  ImageCheckEntry* Entries;  // pool, Capacity entries
  UINT32 Count;
  UINT32 Capacity;
  UINT32 MeasureCount;       // entries with IMAGE_CHECK_MEASURE, all at the end
  UINT32 RegisteredOperations;
};

extern constinit ImageCheckTableState ImageCheckTable;

// Empties the table (the entries of an earlier load are forgotten, not freed: their pool
// belonged to that load's boot services).
void ResetImageCheckTable();

// Adds a check: measure checks at the end, every other check just before the first measure
// check, each group in registration order.
//   EFI_SUCCESS           registered
//   EFI_INVALID_PARAMETER NULL check
//   EFI_OUT_OF_RESOURCES  the full table could not grow; the check is not registered
EFI_STATUS RegisterImageCheck(ImageCheck check, UINT32 operations);

// Runs the eligible checks in table order: a check is eligible when its operations meet the
// image operations (a buffer is given) or the no-image operations (no buffer), and meet
// `operations`. The first error stops the run and is returned; warnings do not stop it.
//   EFI_INVALID_PARAMETER  both file and buffer are NULL
EFI_STATUS RunImageChecks(UINT32 operations, UINT32 authenticationStatus, const EFI_DEVICE_PATH_PROTOCOL* file,
                          void* fileBuffer, UINTN fileSize, BOOLEAN bootPolicy);
