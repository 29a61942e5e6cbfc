/*
 * Provides the platform's LoadImage, StartImage, Exit and UnloadImage services. Loading checks the
 * arguments, gets the bytes from the buffer or the device path, has the security protocols judge
 * them, turns them into a test, host or PE image, and installs its protocols on a new handle.
 * Images live in images_ under their handle until Free erases them, and running_ is the stack of
 * those whose entry point is active. Exit passes its result to StartImage through the Image and a
 * longjmp. Boot service calls made here run under ModelScope, calls into driver code under
 * DriverScope.
 */
#include "sim/loader/image_services.h"

#include <cstring>

#include "sim/loader/host_image.h"
#include "uefi/pi_protocols.h"
#include "uefi/protocols/file_system.h"
#include "uefi/protocols/hii.h"

namespace sim::loader {

const char* ImageKindName(ImageKind kind) {
  switch (kind) {
    case ImageKind::Pe: return "PE32+";
    case ImageKind::Host: return "host";
    case ImageKind::Test: return "test";
  }
  return "?";
}

// Must stay at one address while loaded: the installed protocols point at Loaded and at the bytes
// of Info.DevicePath, and Loaded.FilePath points into Info.FilePath. That is why images_ owns it
// through a unique_ptr, and why neither byte vector may be changed while the protocols are
// installed.
struct ImageServices::Image {
  ImageInfo Info;
  EFI_LOADED_IMAGE_PROTOCOL Loaded{};
  // Materialize fills one of Pe, Host and Test, and StartImage picks the entry point by the
  // matching Info.Kind.
  std::unique_ptr<PeImage> Pe;
  std::unique_ptr<HostImage> Host;
  TestImageEntry Test;
  const EFI_HII_PACKAGE_LIST_HEADER* Hii = nullptr;
  // Set before the entry point runs and not cleared afterwards, so an image starts at most once.
  // Exit and UnloadImage also use it to tell whether the image's code has ever run.
  bool Started = false;
  // The security check returned EFI_SECURITY_VIOLATION: the image has a handle and can be
  // unloaded, but StartImage refuses it.
  bool SecurityViolation = false;
  // While it runs: where Exit() returns to, and what it returned.
  std::jmp_buf ExitJump;
  EFI_STATUS ExitStatus = EFI_SUCCESS;
  UINTN ExitDataSize = 0;
  CHAR16* ExitData = nullptr;
};

ImageServices::ImageServices(Platform& platform, Options options) : platform_(platform), options_(std::move(options)) {
  // The hooks capture `this`, so the object must stay where it is until the destructor replaces
  // them with empty ones.
  platform_.SetImageServiceHooks({
      [this](BOOLEAN p, EFI_HANDLE parent, EFI_DEVICE_PATH_PROTOCOL* dp, VOID* src, UINTN size, EFI_HANDLE* out) {
        return LoadImage(p, parent, dp, src, size, out);
      },
      [this](EFI_HANDLE h, UINTN* size, CHAR16** data) { return StartImage(h, size, data); },
      [this](EFI_HANDLE h, EFI_STATUS status, UINTN size, CHAR16* data) { return Exit(h, status, size, data); },
      [this](EFI_HANDLE h) { return UnloadImage(h); },
  });
}

ImageServices::~ImageServices() {
  // The platform may outlive this object; its image slots must not reach a dead one.
  if (Platform::Current() == &platform_) platform_.SetImageServiceHooks({});
}

// Null for a handle that is not an image loaded here; the services turn that into
// EFI_INVALID_PARAMETER.
ImageServices::Image* ImageServices::Lookup(EFI_HANDLE handle) const {
  auto it = images_.find(handle);
  return it == images_.end() ? nullptr : it->second.get();
}

const ImageInfo* ImageServices::Find(EFI_HANDLE handle) const {
  Image* image = Lookup(handle);
  return image ? &image->Info : nullptr;
}

// LoadImage returns through here on each of its paths, so loads_ also holds the failed loads with
// their reason. The status is read before the record is moved away.
EFI_STATUS ImageServices::Record(LoadRecord record) {
  EFI_STATUS status = record.Status;
  loads_.push_back(std::move(record));
  return status;
}

void* ImageServices::LocateProtocol(const EFI_GUID& guid) {
  ModelScope model(platform_);
  void* iface = nullptr;
  if (platform_.BootServices()->LocateProtocol(&guid, nullptr, &iface) != EFI_SUCCESS) return nullptr;
  return iface;
}

// ---- LoadImage -------------------------------------------------------------------------------
EFI_STATUS ImageServices::LoadImage(BOOLEAN bootPolicy, EFI_HANDLE parent, EFI_DEVICE_PATH_PROTOCOL* devicePath,
                                    VOID* source, UINTN sourceSize, EFI_HANDLE* imageHandle) {
  EFI_BOOT_SERVICES* bs = platform_.BootServices();
  LoadRecord record;
  record.Path = source ? "(buffer)" : DevicePathText(devicePath);
  if (!imageHandle || !parent) {
    record.Status = EFI_INVALID_PARAMETER;
    record.Why = "no image handle pointer or no parent";
    return Record(std::move(record));
  }
  {
    ModelScope model(platform_);
    void* parentImage = nullptr;
    if (bs->HandleProtocol(parent, &EFI_LOADED_IMAGE_PROTOCOL_GUID, &parentImage) != EFI_SUCCESS) {
      record.Status = EFI_INVALID_PARAMETER;
      record.Why = "the parent is not an image handle";
      return Record(std::move(record));
    }
  }
  if (!source && !devicePath) {
    record.Status = EFI_NOT_FOUND;
    record.Why = "neither a source buffer nor a device path";
    return Record(std::move(record));
  }
  // Past this check a given path is known to reach its end node within the bound, so the node
  // walks below stay inside it.
  if (devicePath && !DevicePathSize(devicePath)) {
    record.Status = EFI_INVALID_PARAMETER;
    record.Why = "malformed device path";
    return Record(std::move(record));
  }

  std::vector<uint8_t> file;
  EFI_HANDLE device = nullptr;
  // Becomes the part of the path after the device that was found, and ends up in the image's
  // FilePath. When no handle matches a buffer's path, it stays the whole path.
  const EFI_DEVICE_PATH_PROTOCOL* remaining = devicePath;
  bool fromFv = false;
  // Stays 0 for a source buffer, even one whose path leads to a firmware volume, since only
  // ReadByDevicePath obtains a status.
  uint32_t authStatus = 0;
  if (source) {
    file.assign(static_cast<uint8_t*>(source), static_cast<uint8_t*>(source) + sourceSize);
    // The image still comes from somewhere: the handle the path leads to, a firmware volume
    // when that handle produces one.
    if (devicePath) {
      ModelScope model(platform_);
      // LocateDevicePath moves this pointer past the nodes it matched, so it works on a copy that
      // is set back to the full path before the second try.
      EFI_DEVICE_PATH_PROTOCOL* walk = devicePath;
      EFI_HANDLE h = nullptr;
      if (bs->LocateDevicePath(&EFI_FIRMWARE_VOLUME2_PROTOCOL_GUID, &walk, &h) == EFI_SUCCESS) {
        fromFv = true;
        device = h;
        remaining = walk;
      } else {
        walk = devicePath;
        if (bs->LocateDevicePath(&EFI_DEVICE_PATH_PROTOCOL_GUID, &walk, &h) == EFI_SUCCESS) {
          device = h;
          remaining = walk;
        }
      }
    }
  } else {
    EFI_STATUS s = ReadByDevicePath(bootPolicy, devicePath, file, device, remaining, fromFv, authStatus, record.Why);
    if (s != EFI_SUCCESS) {
      record.Status = s;
      return Record(std::move(record));
    }
  }

  // Comes before Materialize, so bytes that are refused here are not mapped. A security violation
  // does not stop the load; it is kept in the image and returned at the end together with a valid
  // handle.
  EFI_STATUS security = Authenticate(devicePath, file, bootPolicy, fromFv, authStatus, record.Why);
  if (EFI_ERROR(security) && security != EFI_SECURITY_VIOLATION) {
    // The only failure here that writes to the caller's handle; the others leave it as it was.
    if (security == EFI_ACCESS_DENIED) *imageHandle = nullptr;
    record.Status = security;
    return Record(std::move(record));
  }

  auto image = std::make_unique<Image>();
  EFI_STATUS s = Materialize(file, *image, record.Why);
  if (s != EFI_SUCCESS) {
    record.Status = s;
    return Record(std::move(record));
  }
  // Stays valid after `image` is moved into the map below, because the move hands over ownership
  // and leaves the object in place.
  Image& img = *image;
  img.SecurityViolation = security == EFI_SECURITY_VIOLATION;
  img.Info.Parent = parent;
  // Both paths are copied, so the installed protocols do not depend on the caller's memory after
  // the return.
  img.Info.DevicePath = CopyDevicePath(devicePath);
  img.Info.FilePath = CopyDevicePath(remaining);
  img.Info.FromFirmwareVolume = fromFv;
  EFI_MEMORY_TYPE code = EfiBootServicesCode, data = EfiBootServicesData;
  MemoryTypesForSubsystem(img.Info.Subsystem, code, data);
  img.Loaded.Revision = EFI_LOADED_IMAGE_PROTOCOL_REVISION;
  img.Loaded.ParentHandle = parent;
  img.Loaded.SystemTable = platform_.SystemTable();
  img.Loaded.DeviceHandle = device;
  // AsDevicePath gives null for empty bytes, so an image loaded from a buffer without a path has a
  // null FilePath.
  img.Loaded.FilePath = AsDevicePath(img.Info.FilePath);
  img.Loaded.ImageCodeType = code;
  img.Loaded.ImageDataType = data;
  img.Info.LoadedImage = &img.Loaded;

  EFI_HANDLE handle = nullptr;
  {
    ModelScope model(platform_);
    // The null handle makes the first call create a new handle; the calls after it add to that
    // one.
    s = bs->InstallProtocolInterface(&handle, &EFI_LOADED_IMAGE_PROTOCOL_GUID, EFI_NATIVE_INTERFACE, &img.Loaded);
    if (s == EFI_SUCCESS)
      s = bs->InstallProtocolInterface(&handle, &EFI_LOADED_IMAGE_DEVICE_PATH_PROTOCOL_GUID, EFI_NATIVE_INTERFACE,
                                       AsDevicePath(img.Info.DevicePath));
    if (s == EFI_SUCCESS && img.Hii)
      s = bs->InstallProtocolInterface(&handle, &EFI_HII_PACKAGE_LIST_PROTOCOL_GUID, EFI_NATIVE_INTERFACE,
                                       const_cast<EFI_HII_PACKAGE_LIST_HEADER*>(img.Hii));
  }
  img.Info.Handle = handle;
  if (s != EFI_SUCCESS) {
    // Free finds and erases the image by its handle, so it has to be in the map first. If the
    // first install failed, the handle is null and Free only erases the entry. `img` is dead after
    // the call.
    images_[handle] = std::move(image);
    Free(&img);
    record.Status = s;
    record.Why = "cannot install the image's protocols";
    return Record(std::move(record));
  }
  images_[handle] = std::move(image);
  *imageHandle = handle;
  record.Handle = handle;
  record.Status = img.SecurityViolation ? EFI_SECURITY_VIOLATION : EFI_SUCCESS;
  return Record(std::move(record));
}

// Tries the sources in order: a firmware volume protocol, the volume lookup in the options, a
// simple file system, then load file 2 and load file. The first source that fits the path decides
// the outcome, so its failure is returned and no later one is tried. `device` and `remaining` are
// set only on success.
EFI_STATUS ImageServices::ReadByDevicePath(BOOLEAN bootPolicy, EFI_DEVICE_PATH_PROTOCOL* path,
                                           std::vector<uint8_t>& file, EFI_HANDLE& device,
                                           const EFI_DEVICE_PATH_PROTOCOL*& remaining, bool& fromFv,
                                           uint32_t& authStatus, std::string& why) {
  EFI_BOOT_SERVICES* bs = platform_.BootServices();
  EFI_DEVICE_PATH_PROTOCOL* walk = path;
  EFI_HANDLE h = nullptr;

  // A firmware volume: through its FV2 producer when there is one, else from the machine's
  // description of its volumes (FvVol(volume)/FvFile(file)).
  {
    ModelScope model(platform_);
    walk = path;
    if (bs->LocateDevicePath(&EFI_FIRMWARE_VOLUME2_PROTOCOL_GUID, &walk, &h) == EFI_SUCCESS) {
      if (walk->Type != MEDIA_DEVICE_PATH || walk->SubType != MEDIA_PIWG_FW_FILE_DP) {
        why = "firmware volume path without a file node";
        return EFI_NOT_FOUND;
      }
      EFI_GUID name;
      // The GUID follows the 4-byte node header and may lie at any alignment, so it is copied out
      // and not read in place.
      std::memcpy(&name, reinterpret_cast<const uint8_t*>(walk) + sizeof(EFI_DEVICE_PATH_PROTOCOL), sizeof name);
      EFI_FIRMWARE_VOLUME2_PROTOCOL* fv = nullptr;
      bs->HandleProtocol(h, &EFI_FIRMWARE_VOLUME2_PROTOCOL_GUID, reinterpret_cast<void**>(&fv));
      // A null buffer asks ReadSection to allocate one from pool, which is freed below once the
      // bytes are copied.
      void* buffer = nullptr;
      UINTN size = 0;
      UINT32 auth = 0;
      EFI_STATUS s;
      size_t skip = 0;
      {
        DriverScope callout(platform_);
        s = fv->ReadSection(fv, &name, EFI_SECTION_PE32, 0, &buffer, &size, &auth);
        // A host image travels in a freeform section of its own subtype.
        for (UINTN i = 0; s == EFI_NOT_FOUND; ++i) {
          // Only EFI_NOT_FOUND from the PE32 attempt leads here; other errors go straight to the
          // caller. The loop steps through the file's freeform sections by index until one starts
          // with the host image GUID or ReadSection fails, as it does when there are no more.
          s = fv->ReadSection(fv, &name, EFI_SECTION_FREEFORM_SUBTYPE_GUID, i, &buffer, &size, &auth);
          if (s != EFI_SUCCESS) break;
          if (size >= sizeof(EFI_GUID) && std::memcmp(buffer, &kHostImageSectionGuid, sizeof(EFI_GUID)) == 0) {
            skip = sizeof(EFI_GUID);
            break;
          }
          // The pointer must be null again before the next call, or ReadSection would take it for
          // a buffer supplied by the caller. Setting the status back to EFI_NOT_FOUND keeps the
          // loop going.
          platform_.Memory().FreePool(buffer);
          buffer = nullptr;
          s = EFI_NOT_FOUND;
        }
      }
      if (s != EFI_SUCCESS) {
        why = "the firmware volume has no PE32 section for the file";
        return s;
      }
      // Drops the subtype GUID in front of a host image: of 5016 bytes read, the last 5000 are
      // kept. For a PE32 section `skip` is 0.
      file.assign(static_cast<uint8_t*>(buffer) + skip, static_cast<uint8_t*>(buffer) + size);
      platform_.Memory().FreePool(buffer);  // the loader's own buffer: not a service call of anyone's
      device = h;
      remaining = walk;
      fromFv = true;
      authStatus = auth;
      return EFI_SUCCESS;
    }
  }
  if (options_.FirmwareVolumes && path->Type == MEDIA_DEVICE_PATH && path->SubType == MEDIA_PIWG_FW_VOL_DP) {
    const EFI_DEVICE_PATH_PROTOCOL* fileNode = NextNode(path);
    // 20 is the 4-byte node header plus a 16-byte GUID, so the two copies below stay inside their
    // nodes. Paths of another shape fall through to the file system and load file sources.
    if (!IsEnd(fileNode) && fileNode->Type == MEDIA_DEVICE_PATH && fileNode->SubType == MEDIA_PIWG_FW_FILE_DP &&
        NodeLength(path) >= 20 && NodeLength(fileNode) >= 20) {
      EFI_GUID volume, name;
      std::memcpy(&volume, reinterpret_cast<const uint8_t*>(path) + 4, sizeof volume);
      std::memcpy(&name, reinterpret_cast<const uint8_t*>(fileNode) + 4, sizeof name);
      FirmwareVolumeImage found;
      if (!options_.FirmwareVolumes(volume, name, found)) {
        why = "no such file in the firmware volume";
        return EFI_NOT_FOUND;
      }
      file = std::move(found.Bytes);
      authStatus = found.AuthenticationStatus;
      fromFv = true;
      ModelScope model(platform_);
      walk = path;
      if (bs->LocateDevicePath(&EFI_DEVICE_PATH_PROTOCOL_GUID, &walk, &h) == EFI_SUCCESS) {
        device = h;
        remaining = walk;
      } else {
        // No handle matches the path, so `device` is left as the caller set it and the rest of the
        // path begins at the file node.
        remaining = fileNode;
      }
      return EFI_SUCCESS;
    }
  }

  // A simple file system.
  {
    EFI_STATUS located;
    {
      ModelScope model(platform_);
      walk = path;
      located = bs->LocateDevicePath(&EFI_SIMPLE_FILE_SYSTEM_PROTOCOL_GUID, &walk, &h);
    }
    // The model scope is closed by now; ReadFromFileSystem opens its own scopes for the lookup and
    // for the driver calls.
    if (located == EFI_SUCCESS) {
      EFI_STATUS s = ReadFromFileSystem(h, walk, file, why);
      if (s == EFI_SUCCESS) {
        device = h;
        remaining = walk;
      }
      return s;
    }
  }

  // Load file 2 is never asked for a boot selection; load file is, with BootPolicy passed on.
  for (int pass = 0; pass < 2; ++pass) {
    const bool loadFile2 = pass == 0;
    if (loadFile2 && bootPolicy) continue;
    const EFI_GUID& guid = loadFile2 ? EFI_LOAD_FILE2_PROTOCOL_GUID : EFI_LOAD_FILE_PROTOCOL_GUID;
    void* iface = nullptr;
    {
      ModelScope model(platform_);
      walk = path;
      // A missing protocol is no error yet: the loop goes on to the other protocol, and the status
      // after the loop covers the case where neither is found.
      if (bs->LocateDevicePath(&guid, &walk, &h) != EFI_SUCCESS) continue;
      if (bs->HandleProtocol(h, &guid, &iface) != EFI_SUCCESS || !iface) continue;
    }
    auto* lf = static_cast<EFI_LOAD_FILE_PROTOCOL*>(iface);  // both protocols have this one member
    const BOOLEAN policy = loadFile2 ? FALSE : bootPolicy;
    UINTN size = 0;
    EFI_STATUS s;
    {
      DriverScope callout(platform_);
      // The first call has no buffer and only asks for the size; the second fetches the data. A
      // driver that answers success with a nonzero size is handled like one that reports a small
      // buffer.
      s = lf->LoadFile(lf, walk, policy, &size, nullptr);
      if (s == EFI_BUFFER_TOO_SMALL || (s == EFI_SUCCESS && size)) {
        file.resize(size);
        s = lf->LoadFile(lf, walk, policy, &size, file.data());
        // The second call may deliver less than announced: 4096 bytes asked and 4000 delivered
        // leaves 4000. The minimum keeps a larger reported size from growing the vector with bytes
        // that were not read.
        file.resize(s == EFI_SUCCESS ? std::min<size_t>(size, file.size()) : 0);
      } else if (s == EFI_SUCCESS) {
        s = EFI_NOT_FOUND;  // nothing to load
      }
    }
    if (s != EFI_SUCCESS) {
      why = loadFile2 ? "load file 2 failed" : "load file failed";
      return s;
    }
    device = h;
    remaining = walk;
    return EFI_SUCCESS;
  }
  why = "no device on the path can supply the file";
  return EFI_NOT_FOUND;
}

// Reads a whole file through the file system protocol of `device`. Once the file is open, each
// outcome is carried in `s` to the single Close at the end, so no step in between may return
// early.
EFI_STATUS ImageServices::ReadFromFileSystem(EFI_HANDLE device, const EFI_DEVICE_PATH_PROTOCOL* remaining,
                                             std::vector<uint8_t>& file, std::string& why) {
  std::u16string name;
  if (!FilePathText(remaining, name)) {
    why = "the path after the file system is not a file path";
    return EFI_NOT_FOUND;
  }
  EFI_SIMPLE_FILE_SYSTEM_PROTOCOL* fs = nullptr;
  {
    ModelScope model(platform_);
    if (platform_.BootServices()->HandleProtocol(device, &EFI_SIMPLE_FILE_SYSTEM_PROTOCOL_GUID,
                                                 reinterpret_cast<void**>(&fs)) != EFI_SUCCESS)
      return EFI_NOT_FOUND;
  }
  DriverScope callout(platform_);
  EFI_FILE_PROTOCOL* root = nullptr;
  EFI_STATUS s = fs->OpenVolume(fs, &root);
  if (s != EFI_SUCCESS) {
    why = "OpenVolume failed";
    return s;
  }
  EFI_FILE_PROTOCOL* f = nullptr;
  s = root->Open(root, &f, name.data(), EFI_FILE_MODE_READ, 0);
  // The opened file is a handle of its own, so the root can be closed at once, whether or not Open
  // succeeded.
  root->Close(root);
  if (s != EFI_SUCCESS) {
    why = "the file cannot be opened";
    return s;
  }
  // The size from the file's information, then the whole file.
  std::vector<uint8_t> info(SIZE_OF_EFI_FILE_INFO + 512);
  // Leaves 512 bytes for the file name behind the fixed fields. When that is too little, GetInfo
  // puts the needed size here and the second call uses it.
  UINTN infoSize = info.size();
  EFI_GUID infoId = EFI_FILE_INFO_ID;
  s = f->GetInfo(f, &infoId, &infoSize, info.data());
  if (s == EFI_BUFFER_TOO_SMALL) {
    info.resize(infoSize);
    s = f->GetInfo(f, &infoId, &infoSize, info.data());
  }
  if (s == EFI_SUCCESS && infoSize >= SIZE_OF_EFI_FILE_INFO) {
    UINT64 fileSize, attribute;
    std::memcpy(&fileSize, info.data() + offsetof(EFI_FILE_INFO, FileSize), 8);
    std::memcpy(&attribute, info.data() + offsetof(EFI_FILE_INFO, Attribute), 8);
    if (attribute & EFI_FILE_DIRECTORY) {
      s = EFI_NOT_FOUND;
      why = "the path names a directory";
    } else if (fileSize > (256u << 20)) {
      // The limit is 256 MiB, 268435456 bytes, and a file of just that size still passes. It
      // bounds the allocation below, whose size comes from the file system driver.
      s = EFI_LOAD_ERROR;
      why = "the file is too large to be an image";
    } else {
      file.resize(fileSize);
      UINTN size = file.size();
      s = f->Read(f, &size, file.data());
      // Read reports how many bytes it delivered, so a short read shrinks the result.
      if (s == EFI_SUCCESS) file.resize(std::min<size_t>(size, file.size()));
      else why = "reading the file failed";
    }
  } else if (s == EFI_SUCCESS) {
    // With fewer bytes than the fixed fields need, the size and attributes would be read from
    // memory that GetInfo did not fill.
    s = EFI_DEVICE_ERROR;
    why = "file information too short";
  } else {
    why = "GetInfo failed";
  }
  f->Close(f);
  return s;
}

// When Security2 is present it judges the bytes, and the older protocol is asked as well only for
// firmware volume images that passed. Without Security2 the older protocol judges the
// authentication status alone. With neither, the image passes.
EFI_STATUS ImageServices::Authenticate(const EFI_DEVICE_PATH_PROTOCOL* path, std::vector<uint8_t>& file,
                                       BOOLEAN bootPolicy, bool fromFv, uint32_t authStatus, std::string& why) {
  // Both lookups come before the driver scope below, since LocateProtocol opens a model scope of
  // its own.
  auto* security2 = static_cast<EFI_SECURITY2_ARCH_PROTOCOL*>(LocateProtocol(EFI_SECURITY2_ARCH_PROTOCOL_GUID));
  auto* security = static_cast<EFI_SECURITY_ARCH_PROTOCOL*>(LocateProtocol(EFI_SECURITY_ARCH_PROTOCOL_GUID));
  EFI_STATUS s = EFI_SUCCESS;
  DriverScope callout(platform_);
  if (security2) {
    s = security2->FileAuthentication(security2, path, file.empty() ? nullptr : file.data(), file.size(), bootPolicy);
    if (s != EFI_SUCCESS) why = "Security2 FileAuthentication: " + StatusName(s);
    // Images from firmware volumes also have the authentication status of their extraction judged.
    if (!EFI_ERROR(s) && fromFv && security) {
      s = security->FileAuthenticationState(security, authStatus, path);
      if (s != EFI_SUCCESS) why = "Security FileAuthenticationState: " + StatusName(s);
    }
  } else if (security) {
    s = security->FileAuthenticationState(security, authStatus, path);
    if (s != EFI_SUCCESS) why = "Security FileAuthenticationState: " + StatusName(s);
  }
  return s;
}

// Recognizes the format, loads the image and fills in its kind and subsystem, plus base, size and
// package list for host and PE images. The host check has to come before the PE check: a wrapped
// host image also parses as PE, and its envelope's entry point is a bare return.
EFI_STATUS ImageServices::Materialize(const std::vector<uint8_t>& file, Image& image, std::string& why) {
  if (LooksLikeTestImage(file)) {
    EFI_STATUS s = ParseTestImage(file, image.Info.TestName, image.Info.Subsystem);
    if (s != EFI_SUCCESS) {
      why = "malformed test image";
      return s;
    }
    // Without a registry a test image counts as not registered and fails to load.
    const TestImageEntry* entry = options_.TestImages ? options_.TestImages->Find(image.Info.TestName) : nullptr;
    if (!entry) {
      why = "test image \"" + image.Info.TestName + "\" is not registered";
      return EFI_LOAD_ERROR;
    }
    image.Info.Kind = ImageKind::Test;
    image.Test = *entry;
    return EFI_SUCCESS;
  }
  std::span<const uint8_t> so = UnwrapHostImage(file);
  // A bare shared object is accepted as well as one in its envelope. `so` is only a view into
  // `file`; HostImage::Load keeps its own copy of the bytes.
  if (so.empty() && LooksLikeHostImage(file)) so = file;
  if (!so.empty()) {
    EFI_STATUS s = HostImage::Load(so, options_.Hardware, image.Host, &why);
    if (s != EFI_SUCCESS) return s;
    image.Info.Kind = ImageKind::Host;
    image.Info.Subsystem = image.Host->Subsystem();
    image.Loaded.ImageBase = image.Host->Base();
    image.Loaded.ImageSize = image.Host->Size();
    image.Hii = image.Host->HiiPackageList();
    return EFI_SUCCESS;
  }
  if (LooksLikePe(file)) {
    EFI_STATUS s = PeImage::Load(file, image.Pe, &why);
    if (s != EFI_SUCCESS) return s;
    image.Info.Kind = ImageKind::Pe;
    image.Info.Subsystem = image.Pe->Subsystem();
    image.Loaded.ImageBase = image.Pe->Base();
    image.Loaded.ImageSize = image.Pe->Size();
    image.Hii = image.Pe->HiiPackageList();
    // Our drivers export their hardware seam; pointing it at the machine's hardware model lets
    // a native image's port, MMIO and MSR accesses (and its pause loops) reach the model
    // instead of the processor, which a process cannot give them.
    if (options_.Hardware) {
      // An image without this export is left as it is and still loads. The copy writes the pointer
      // itself into the image's variable, not the table it points to.
      if (void* seam = image.Pe->FindExport("HardwareSeam", sizeof(const HardwareOps*), kSectionWrite))
        std::memcpy(seam, &options_.Hardware, sizeof(const HardwareOps*));
    }
    return EFI_SUCCESS;
  }
  why = "not an image this platform knows";
  return EFI_UNSUPPORTED;
}

// ---- StartImage, Exit --------------------------------------------------------------------------
EFI_STATUS ImageServices::StartImage(EFI_HANDLE imageHandle, UINTN* exitDataSize, CHAR16** exitData) {
  Image* const img = Lookup(imageHandle);
  if (!img) return EFI_INVALID_PARAMETER;
  if (img->SecurityViolation) return EFI_SECURITY_VIOLATION;
  if (img->Started) return EFI_INVALID_PARAMETER;
  // Set before the entry point runs, so that an Exit from inside it takes the running path and a
  // second start is refused.
  img->Started = true;
  const auto* options = static_cast<const uint8_t*>(img->Loaded.LoadOptions);
  // Taken at start and not at load, because the loader's caller sets the options between the two
  // calls. A null pointer gives an empty range.
  img->Info.LoadOptions.assign(options, options ? options + img->Loaded.LoadOptionsSize : options);
  if (options_.BeforeStart) options_.BeforeStart(img->Info);

  const size_t depth = running_.size();
  running_.push_back(img);
  {
    DriverScope callout(platform_);
    // The first return is 0 and runs the entry point. Exit's longjmp returns here with 1 and skips
    // the block, having already stored the three results in the Image. `img` and `depth` do not
    // change after this point, so they can still be used after the jump.
    if (setjmp(img->ExitJump) == 0) {
      EFI_STATUS returned;
      if (img->Info.Kind == ImageKind::Test) returned = img->Test(imageHandle, platform_.SystemTable());
      else if (img->Info.Kind == ImageKind::Host) returned = img->Host->Entry()(imageHandle, platform_.SystemTable());
      else returned = img->Pe->Entry()(imageHandle, platform_.SystemTable());
      // Returning from the entry point is an Exit with the returned status and no data.
      img->ExitStatus = returned;
      img->ExitDataSize = 0;
      img->ExitData = nullptr;
    }
  }
  // Takes the image off the stack after a normal return and after a jump alike.
  running_.resize(depth);
  // Copied out because Free may destroy the image before the return.
  const EFI_STATUS status = img->ExitStatus;
  // Whatever the image changed in the tables, their headers' CRC32 must still match.
  platform_.CheckTableCrcs(img->Info.TestName.empty() ? "image" : img->Info.TestName);

  // A caller that passes exitData receives the buffer and has to free it; the size is 0 when there
  // is none. Without that pointer nobody else could free the buffer, so it is freed here and any
  // size asked for is 0.
  if (exitData) {
    *exitData = img->ExitData;
    if (exitDataSize) *exitDataSize = img->ExitData ? img->ExitDataSize : 0;
  } else if (img->ExitData) {
    ModelScope model(platform_);
    platform_.BootServices()->FreePool(img->ExitData);
  }
  if (!exitData && exitDataSize) *exitDataSize = 0;
  img->ExitData = nullptr;

  // Runs before Free, while the image's Info still exists.
  if (options_.AfterStart) options_.AfterStart(img->Info, status);
  // Applications, and drivers whose entry failed, do not stay resident.
  if (img->Info.Subsystem == kSubsystemEfiApplication || EFI_ERROR(status)) Free(img);
  return status;
}

EFI_STATUS ImageServices::Exit(EFI_HANDLE imageHandle, EFI_STATUS exitStatus, UINTN exitDataSize, CHAR16* exitData) {
  Image* const img = Lookup(imageHandle);
  if (!img) return EFI_INVALID_PARAMETER;
  if (!img->Started) {
    // An image that was loaded but never started is simply unloaded.
    Free(img);
    return EFI_SUCCESS;
  }
  // Only the innermost running image may exit. If A started B and B is running, Exit on A is
  // refused, as the jump would skip B's StartImage. A resident driver whose entry point has
  // returned is refused too, since its jump target is gone.
  if (running_.empty() || running_.back() != img) return EFI_INVALID_PARAMETER;
  // The results go into the Image because they must outlive the jump. Control does not come back
  // here; it resumes in StartImage.
  img->ExitStatus = exitStatus;
  img->ExitDataSize = exitDataSize;
  img->ExitData = exitData;
  std::longjmp(img->ExitJump, 1);
}

// ---- UnloadImage ---------------------------------------------------------------------------------
EFI_STATUS ImageServices::UnloadImage(EFI_HANDLE imageHandle) {
  Image* const img = Lookup(imageHandle);
  if (!img) return EFI_INVALID_PARAMETER;
  for (Image* r : running_)
    if (r == img) return EFI_ACCESS_DENIED;  // its code is running: it cannot be taken away
  if (img->Started) {
    // A started image may have left pointers to its code around the system, so it goes only if it
    // has set an Unload function and that function agrees. An image that never started skips this
    // and is freed directly.
    if (!img->Loaded.Unload) return EFI_UNSUPPORTED;
    EFI_STATUS s;
    {
      DriverScope callout(platform_);
      s = img->Loaded.Unload(imageHandle);
    }
    // An image that refuses stays loaded with its protocols in place.
    if (EFI_ERROR(s)) return s;
  }
  Free(img);
  return EFI_SUCCESS;
}

// Takes the image out of the system and destroys it, so `img` must not be used after the call. A
// null handle means no protocol was installed, and only the map entry goes.
void ImageServices::Free(Image* img) {
  EFI_BOOT_SERVICES* bs = platform_.BootServices();
  // A copy, since erasing the map entry at the end destroys the Info it came from.
  const EFI_HANDLE handle = img->Info.Handle;
  if (handle) {
    ModelScope model(platform_);
    // What the image opened as an agent is closed, as a DXE core does when an image goes.
    for (EFI_HANDLE h : platform_.Handles()) {
      for (const EFI_GUID& guid : platform_.ProtocolsOn(h)) {
        EFI_OPEN_PROTOCOL_INFORMATION_ENTRY* entries = nullptr;
        UINTN count = 0;
        // The service allocates the entry list, so it is freed below after use. Each entry that
        // names this image as agent is closed with the controller it was opened for.
        if (bs->OpenProtocolInformation(h, &guid, &entries, &count) != EFI_SUCCESS) continue;
        for (UINTN i = 0; i < count; ++i)
          if (entries[i].AgentHandle == handle) bs->CloseProtocol(h, &guid, handle, entries[i].ControllerHandle);
        if (entries) bs->FreePool(entries);
      }
    }
    // Each uninstall passes the same interface pointer that LoadImage installed, because the
    // service matches on it. These calls come before the erase, since the pointers lead into the
    // image and its record.
    if (img->Hii)
      bs->UninstallProtocolInterface(handle, &EFI_HII_PACKAGE_LIST_PROTOCOL_GUID,
                                     const_cast<EFI_HII_PACKAGE_LIST_HEADER*>(img->Hii));
    bs->UninstallProtocolInterface(handle, &EFI_LOADED_IMAGE_DEVICE_PATH_PROTOCOL_GUID,
                                   AsDevicePath(img->Info.DevicePath));
    bs->UninstallProtocolInterface(handle, &EFI_LOADED_IMAGE_PROTOCOL_GUID, &img->Loaded);
  }
  // Destroys the Image together with its PeImage or HostImage; a host image's mapped copy goes
  // back to the pool for the next load.
  images_.erase(handle);
}

}  // namespace sim::loader
