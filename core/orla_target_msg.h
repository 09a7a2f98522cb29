// The ORLA_TARGET_ADD record: one target announced by a server, with its
// portals, from the packet process to the state process. It has no
// data_len: the target follows the interface name directly, and the record
// is ORLA_TARGET_ADD_SIZE (4020) bytes on the queue. Integers in host byte
// order; bytes not named here are zero and read by nobody.
#pragma once

#include <cstddef>
#include <cstdint>

#include "core/orla_msg.h"

constexpr size_t ORLA_TARGET_NAME_LEN = 256;
constexpr size_t ORLA_TRADDR_LEN = 312;
// Portal records that fit behind the target in 4020 bytes.
constexpr size_t ORLA_TARGET_MAX_PORTALS = 9;

struct __attribute__((packed)) orla_target_rec {
    char name[ORLA_TARGET_NAME_LEN];  // subsystem NQN, NUL-padded
    uint32_t portal_count;            // portal records that follow
    uint8_t unused260[4];
    uint8_t portals_ref[8];  // meaningless to the receiver
    uint8_t unread272[8];
    uint32_t io_queue_size;  // 0: not given
    uint8_t unused284[4];
};
static_assert(sizeof(orla_target_rec) == 288);
static_assert(offsetof(orla_target_rec, name) == 0);
static_assert(offsetof(orla_target_rec, portal_count) == 256);
static_assert(offsetof(orla_target_rec, portals_ref) == 264);
static_assert(offsetof(orla_target_rec, unread272) == 272);
static_assert(offsetof(orla_target_rec, io_queue_size) == 280);
static_assert(offsetof(orla_target_rec, unused284) == 284);

struct __attribute__((packed)) orla_portal_rec {
    uint32_t port;  // transport service port
    uint8_t unused4[4];
    char traddr[ORLA_TRADDR_LEN];  // address text, NUL-terminated
    uint8_t unread320[56];
};
static_assert(sizeof(orla_portal_rec) == 376);
static_assert(offsetof(orla_portal_rec, port) == 0);
static_assert(offsetof(orla_portal_rec, traddr) == 8);
static_assert(offsetof(orla_portal_rec, unread320) == 320);

struct __attribute__((packed)) orla_target_add_msg {
    uint32_t type;  // ORLA_TARGET_ADD
    char ifname[ORLA_IFNAME_LEN];
    orla_target_rec target;
    orla_portal_rec portals[ORLA_TARGET_MAX_PORTALS];
    uint8_t tail[ORLA_TARGET_ADD_SIZE - 308 - ORLA_TARGET_MAX_PORTALS * sizeof(orla_portal_rec)];
};
static_assert(sizeof(orla_target_add_msg) == ORLA_TARGET_ADD_SIZE);
static_assert(offsetof(orla_target_add_msg, ifname) == 4);
static_assert(offsetof(orla_target_add_msg, target) == ORLA_TARGET_ADD_PAYLOAD);
static_assert(offsetof(orla_target_add_msg, portals) == 308);
