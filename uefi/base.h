// Base types of the UEFI and PI interfaces: integer types, EFIAPI, EFI_STATUS and its values,
// EFI_GUID, handles and the table header. Freestanding: only the compiler's own headers.
//
// Written from the public UEFI 2.x specification (section 2.3.1 "Data Types" and appendix D
// "Status Codes"). Every layout the specification fixes is checked with static_asserts.
#pragma once

#include <stddef.h>
#include <stdint.h>

// The Microsoft x64 calling convention, in both image flavours. In the efi flavour the target
// is x86_64-windows, where it is already the default; on the host it is requested explicitly so
// that the platform model can call real .efi images and host images alike.
#if defined(_WIN64) || defined(__MINGW64__) || (defined(__clang__) && defined(_WIN32))
#define EFIAPI
#else
#define EFIAPI __attribute__((ms_abi))
#endif

// Variable arguments of EFIAPI functions (InstallMultipleProtocolInterfaces and the like): on the
// host an ms_abi variadic function must read its arguments with the Microsoft-convention list.
#if defined(_WIN32)
typedef __builtin_va_list EFI_VA_LIST;
#define EFI_VA_START(ap, last) __builtin_va_start(ap, last)
#define EFI_VA_END(ap) __builtin_va_end(ap)
#else
typedef __builtin_ms_va_list EFI_VA_LIST;
#define EFI_VA_START(ap, last) __builtin_ms_va_start(ap, last)
#define EFI_VA_END(ap) __builtin_ms_va_end(ap)
#endif
#define EFI_VA_ARG(ap, type) __builtin_va_arg(ap, type)

#define IN
#define OUT
#define OPTIONAL
#define CONST const

typedef uint8_t UINT8;
typedef int8_t INT8;
typedef uint16_t UINT16;
typedef int16_t INT16;
typedef uint32_t UINT32;
typedef int32_t INT32;
typedef uint64_t UINT64;
typedef int64_t INT64;
typedef uint64_t UINTN;
typedef int64_t INTN;
typedef unsigned char BOOLEAN;
typedef char CHAR8;
typedef char16_t CHAR16;
typedef void VOID;

static_assert(sizeof(UINTN) == sizeof(void*), "x64 only");
static_assert(sizeof(CHAR16) == 2);

inline constexpr BOOLEAN TRUE = 1;
inline constexpr BOOLEAN FALSE = 0;

typedef UINTN EFI_STATUS;
typedef VOID* EFI_HANDLE;
typedef VOID* EFI_EVENT;
typedef UINTN EFI_TPL;
typedef UINT64 EFI_LBA;
typedef UINT64 EFI_PHYSICAL_ADDRESS;
typedef UINT64 EFI_VIRTUAL_ADDRESS;

struct EFI_GUID {
  UINT32 Data1;
  UINT16 Data2;
  UINT16 Data3;
  UINT8 Data4[8];

  friend constexpr bool operator==(const EFI_GUID& a, const EFI_GUID& b) {
    if (a.Data1 != b.Data1 || a.Data2 != b.Data2 || a.Data3 != b.Data3) return false;
    for (int i = 0; i < 8; ++i)
      if (a.Data4[i] != b.Data4[i]) return false;
    return true;
  }
  friend constexpr bool operator!=(const EFI_GUID& a, const EFI_GUID& b) { return !(a == b); }
};
static_assert(sizeof(EFI_GUID) == 16);
static_assert(alignof(EFI_GUID) == 4);
static_assert(offsetof(EFI_GUID, Data4) == 8);

// Ties a protocol (or any GUID-named structure) to its GUID: every interface structure declares
// `static constexpr EFI_GUID Guid`, and `ProtocolGuid<T>` fails to compile for one that does not.
template <class T>
inline constexpr const EFI_GUID& ProtocolGuid = T::Guid;

struct EFI_TABLE_HEADER {
  UINT64 Signature;
  UINT32 Revision;
  UINT32 HeaderSize;
  UINT32 CRC32;
  UINT32 Reserved;
};
static_assert(sizeof(EFI_TABLE_HEADER) == 24);
static_assert(offsetof(EFI_TABLE_HEADER, CRC32) == 16);

struct EFI_TIME {
  UINT16 Year;
  UINT8 Month;
  UINT8 Day;
  UINT8 Hour;
  UINT8 Minute;
  UINT8 Second;
  UINT8 Pad1;
  UINT32 Nanosecond;
  INT16 TimeZone;
  UINT8 Daylight;
  UINT8 Pad2;
};
static_assert(sizeof(EFI_TIME) == 16);
static_assert(offsetof(EFI_TIME, Nanosecond) == 8);
static_assert(offsetof(EFI_TIME, TimeZone) == 12);

struct EFI_TIME_CAPABILITIES {
  UINT32 Resolution;
  UINT32 Accuracy;
  BOOLEAN SetsToZero;
};
static_assert(sizeof(EFI_TIME_CAPABILITIES) == 12);

struct EFI_MAC_ADDRESS {
  UINT8 Addr[32];
};
struct EFI_IPv4_ADDRESS {
  UINT8 Addr[4];
};
struct EFI_IPv6_ADDRESS {
  UINT8 Addr[16];
};
union EFI_IP_ADDRESS {
  UINT32 Addr[4];
  EFI_IPv4_ADDRESS v4;
  EFI_IPv6_ADDRESS v6;
};
static_assert(sizeof(EFI_IP_ADDRESS) == 16);
static_assert(sizeof(EFI_MAC_ADDRESS) == 32);

// ---- EFI_STATUS ----------------------------------------------------------------------------
inline constexpr EFI_STATUS EFI_ERROR_BIT = 0x8000000000000000ull;
constexpr EFI_STATUS EfiEncodeError(UINTN code) { return EFI_ERROR_BIT | code; }
constexpr bool EFI_ERROR(EFI_STATUS s) { return (s & EFI_ERROR_BIT) != 0; }

inline constexpr EFI_STATUS EFI_SUCCESS = 0;
inline constexpr EFI_STATUS EFI_LOAD_ERROR = EfiEncodeError(1);
inline constexpr EFI_STATUS EFI_INVALID_PARAMETER = EfiEncodeError(2);
inline constexpr EFI_STATUS EFI_UNSUPPORTED = EfiEncodeError(3);
inline constexpr EFI_STATUS EFI_BAD_BUFFER_SIZE = EfiEncodeError(4);
inline constexpr EFI_STATUS EFI_BUFFER_TOO_SMALL = EfiEncodeError(5);
inline constexpr EFI_STATUS EFI_NOT_READY = EfiEncodeError(6);
inline constexpr EFI_STATUS EFI_DEVICE_ERROR = EfiEncodeError(7);
inline constexpr EFI_STATUS EFI_WRITE_PROTECTED = EfiEncodeError(8);
inline constexpr EFI_STATUS EFI_OUT_OF_RESOURCES = EfiEncodeError(9);
inline constexpr EFI_STATUS EFI_VOLUME_CORRUPTED = EfiEncodeError(10);
inline constexpr EFI_STATUS EFI_VOLUME_FULL = EfiEncodeError(11);
inline constexpr EFI_STATUS EFI_NO_MEDIA = EfiEncodeError(12);
inline constexpr EFI_STATUS EFI_MEDIA_CHANGED = EfiEncodeError(13);
inline constexpr EFI_STATUS EFI_NOT_FOUND = EfiEncodeError(14);
inline constexpr EFI_STATUS EFI_ACCESS_DENIED = EfiEncodeError(15);
inline constexpr EFI_STATUS EFI_NO_RESPONSE = EfiEncodeError(16);
inline constexpr EFI_STATUS EFI_NO_MAPPING = EfiEncodeError(17);
inline constexpr EFI_STATUS EFI_TIMEOUT = EfiEncodeError(18);
inline constexpr EFI_STATUS EFI_NOT_STARTED = EfiEncodeError(19);
inline constexpr EFI_STATUS EFI_ALREADY_STARTED = EfiEncodeError(20);
inline constexpr EFI_STATUS EFI_ABORTED = EfiEncodeError(21);
inline constexpr EFI_STATUS EFI_ICMP_ERROR = EfiEncodeError(22);
inline constexpr EFI_STATUS EFI_TFTP_ERROR = EfiEncodeError(23);
inline constexpr EFI_STATUS EFI_PROTOCOL_ERROR = EfiEncodeError(24);
inline constexpr EFI_STATUS EFI_INCOMPATIBLE_VERSION = EfiEncodeError(25);
inline constexpr EFI_STATUS EFI_SECURITY_VIOLATION = EfiEncodeError(26);
inline constexpr EFI_STATUS EFI_CRC_ERROR = EfiEncodeError(27);
inline constexpr EFI_STATUS EFI_END_OF_MEDIA = EfiEncodeError(28);
inline constexpr EFI_STATUS EFI_END_OF_FILE = EfiEncodeError(31);
inline constexpr EFI_STATUS EFI_INVALID_LANGUAGE = EfiEncodeError(32);
inline constexpr EFI_STATUS EFI_COMPROMISED_DATA = EfiEncodeError(33);
inline constexpr EFI_STATUS EFI_IP_ADDRESS_CONFLICT = EfiEncodeError(34);
inline constexpr EFI_STATUS EFI_HTTP_ERROR = EfiEncodeError(35);

inline constexpr EFI_STATUS EFI_WARN_UNKNOWN_GLYPH = 1;
inline constexpr EFI_STATUS EFI_WARN_DELETE_FAILURE = 2;
inline constexpr EFI_STATUS EFI_WARN_WRITE_FAILURE = 3;
inline constexpr EFI_STATUS EFI_WARN_BUFFER_TOO_SMALL = 4;
inline constexpr EFI_STATUS EFI_WARN_STALE_DATA = 5;
inline constexpr EFI_STATUS EFI_WARN_FILE_SYSTEM = 6;
inline constexpr EFI_STATUS EFI_WARN_RESET_REQUIRED = 7;

// PI status: the error bit together with bit 61, which marks codes the PI specification defines.
inline constexpr EFI_STATUS EFI_NOT_AVAILABLE_YET = 0xA000000000000002ull;
