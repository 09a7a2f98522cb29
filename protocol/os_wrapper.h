// Host and adapter inventory: reads facts about the host and its RDMA
// network adapters from /etc/os-release, /sys and /proc, fills one field of
// a vendor_info_record (or a caller's buffer) and prints what it found on
// standard output.
//
// Return convention: 0 on success, -1 on failure (the field stays empty),
// except os_gethostname (the system call's 0 or -1) and
// os_get_nvme_interface_count (the count, 0 on failure).
//
// Every path is read below a root prefix, "" by default. Unit tests point
// it at a fixture tree with os_set_sysroot(); the shipped programs never
// call it, so they always read the real host paths. The prefix is process
// state, not per call: set it before the operations run, not alongside them.
//
// Interface names are rejected (-1) when empty, 16 bytes or longer, "." or
// "..", or holding a '/', so that a name can never lead a path out of the
// interface's own directory.
#pragma once

#include <cstddef>
#include <cstdint>

#include "protocol/kiv_vendor.h"

// The interface list's slot width: names of at most 9 characters.
constexpr size_t OS_IFLIST_SLOT_LEN = 10;

// PCI vendor id of the one adapter maker the inventory names, and the name.
constexpr const char OS_MELLANOX_PCI_VENDOR[] = "0x15b3";
constexpr const char OS_MELLANOX_NAME[] = "Mellanox Technologies Ltd.";

// Current link speed flag words, by speed in Gb/s (0 for any other speed).
constexpr uint32_t OS_SPEED_FLAG_1G = 0x80000000;
constexpr uint32_t OS_SPEED_FLAG_10G = 0x40000000;
constexpr uint32_t OS_SPEED_FLAG_40G = 0x20000000;
constexpr uint32_t OS_SPEED_FLAG_100G = 0x10000000;
constexpr uint32_t OS_SPEED_FLAG_25G = 0x08000000;
constexpr uint32_t OS_SPEED_FLAG_50G = 0x04000000;
constexpr uint32_t OS_SPEED_FLAG_400G = 0x02000000;
uint32_t os_speed_flag(uint32_t gbps);

// Test seam: prefix for every host path; nullptr or "" restores the real
// paths.
void os_set_sysroot(const char *root);

int os_gethostname(vendor_info_record *r);
// PRETTY_NAME of os-release; a missing line leaves the name empty and
// still succeeds.
int os_getosname(vendor_info_record *r);
// The value of the line whose key is exactly ID (an ID_LIKE line is not the
// id). A value is the text between the first and the last double quote of
// the line; an unquoted value is taken as it stands (single quotes
// stripped).
int get_os_id(vendor_info_record *r);
// The kernel does not tell the supported speeds: the interface's speed file
// must exist, the value stored is 0 and the line printed says "Unknown".
int os_get_supported_link_speed(vendor_info_record *r, const char *ifname);
int os_get_current_link_speed(vendor_info_record *r, const char *ifname);
int os_get_bios_version(vendor_info_record *r);
int os_get_adapter_manufacturer(vendor_info_record *r, const char *ifname);
// Model from the VPD identifier string, serial number from the SN keyword
// of the read-only resource. A VPD that ends early, or whose keyword list
// reaches RV first, leaves the serial empty and still succeeds.
int os_get_adapter_model_and_serial_no(vendor_info_record *r, const char *ifname);
int os_get_driver_name_version(vendor_info_record *r);
int os_get_driver_fw_version(vendor_info_record *r, const char *ifname);
int os_get_nvme_interface_count();
// Fills the zero-filled array `slots` of `max` slots of OS_IFLIST_SLOT_LEN
// bytes with the names of the interfaces of every RDMA device, in directory
// order. A name of 10 characters or more does not fit a slot: it is left
// out (never cut, since a cut name could name another interface), a warning
// is logged, and it takes no slot. Returns 0 when at least one device
// directory was read, -1 when there is no device or one cannot be read.
int os_get_nvme_interface_list(int max, char *slots);
