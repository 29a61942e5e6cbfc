// Every protocol and data format header of uefi/protocols in one include.
#pragma once

#include "uefi/protocols/acpi_resources.h"
#include "uefi/protocols/block_io.h"
#include "uefi/protocols/boot_manager_policy.h"
#include "uefi/protocols/driver_model.h"
#include "uefi/protocols/file_system.h"
#include "uefi/protocols/firmware_management.h"
#include "uefi/protocols/graphics.h"
#include "uefi/protocols/hii.h"
#include "uefi/protocols/loaded_image.h"
#include "uefi/protocols/misc.h"
#include "uefi/protocols/nvme.h"
#include "uefi/protocols/pci.h"
#include "uefi/protocols/pe.h"
#include "uefi/protocols/security_db.h"
#include "uefi/protocols/usb.h"
#include "uefi/protocols/win_certificate.h"
