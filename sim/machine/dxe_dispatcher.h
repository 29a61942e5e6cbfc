// The DXE dispatcher of the platform model: finds the DRIVER files of every volume that has
// the FV2 protocol, reads each one's dependency section and name through that protocol, and
// dispatches the drivers as their dependency expressions come true, as PI's DXE dispatcher
// does:
// - an expression (PUSH, AND, OR, NOT, TRUE, FALSE, END) is evaluated against the handle
//   database; drivers that became ready are dispatched in the order they were found, and the
//   expressions are evaluated again until a whole pass dispatches nothing;
// - BEFORE X and AFTER X dispatch a driver right before or right after file X;
// - a leading SOR holds a driver back until the DXE Schedule service names it;
// - a driver file without a dependency section waits for every architectural protocol;
// - a driver whose expression is malformed is never dispatched.
// What was never dispatched, and why, is reported by Pending(). Volumes that appear while
// drivers run (a driver's ProcessFirmwareVolume) are picked up by the next pass.
//
// A boot can end inside a driver's entry, leaving the dispatcher's frames behind for good: no
// frame of it holds anything on the heap while a driver runs.
//
//   DxeDispatcher dispatcher(platform, [&](DxeDispatcher::Driver& d) { ... LoadImage/StartImage ... });
//   dispatcher.Dispatch();
//   for (const auto& p : dispatcher.Pending()) ...
#pragma once

#include <functional>
#include <string>
#include <vector>

#include "sim/core/platform.h"
#include "sim/loader/device_path_util.h"
#include "sim/machine/firmware_volume_format.h"

namespace sim::machine {

class DxeDispatcher {
 public:
  enum class State { Dependent, OnRequest, Scheduled, Dispatching, Dispatched, Untrusted, Malformed };
  struct Driver {
    EFI_HANDLE Volume = nullptr;
    EFI_GUID File{};
    std::string Name;               // its user-interface section, else the file name
    loader::DevicePathBytes Path;   // the volume's device path and FvFile(File)
    bool HasDepex = false;
    fv::Depex Depex;
    State Is = State::Dependent;
    std::string Why;                // Malformed: what is wrong with the expression
  };
  struct PendingDriver {
    std::string Name;
    EFI_GUID File{};
    std::string Why;
  };
  // `start` loads and starts one driver; it sets the driver's state to Untrusted when the
  // security check deferred it (EFI_SECURITY_VIOLATION).
  DxeDispatcher(Platform& platform, std::function<void(Driver&)> start);

  // Dispatches every driver whose dependencies are met. EFI_SUCCESS when one or more were
  // dispatched, EFI_NOT_FOUND when none was, EFI_ALREADY_STARTED when called from a driver
  // that the dispatcher is starting.
  EFI_STATUS Dispatch();
  // The DXE Schedule and Trust services: EFI_NOT_FOUND unless the file is held back on request
  // (Schedule) or was refused as untrusted (Trust).
  EFI_STATUS Schedule(EFI_HANDLE volume, const EFI_GUID& file);
  EFI_STATUS Trust(EFI_HANDLE volume, const EFI_GUID& file);

  std::vector<PendingDriver> Pending() const;
  const std::vector<Driver>& Drivers() const { return drivers_; }

  // The architectural protocols a driver without a dependency section waits for.
  static const std::vector<EFI_GUID>& ArchitecturalProtocols();

 private:
  void Discover();
  bool Ready(const Driver& d) const;
  bool Present(const EFI_GUID& protocol) const;
  void DispatchOne(size_t index);

  Platform& platform_;
  std::function<void(Driver&)> start_;
  std::vector<EFI_HANDLE> volumes_;
  std::vector<Driver> drivers_;
  bool running_ = false;
  size_t dispatched_ = 0;
};

}  // namespace sim::machine
