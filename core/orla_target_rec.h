// The target record that ORLA_TARGET_ADD carries from the packet process to
// the state process: the 288-byte target behind the interface name, then
// its portals, 376 bytes each. Both processes build from this one layout.
//
// The reference fields are meaningless to the receiver (they point into
// the sender's memory) and are never followed.
#pragma once

#include <cstddef>
#include <cstdint>

#include "core/orla_msg.h"

constexpr size_t ORLA_TARGET_NAME_LEN = 256;
constexpr size_t ORLA_PORTAL_TRADDR_LEN = 312;

struct orla_target_rec {
    char name[ORLA_TARGET_NAME_LEN];  // not terminated when it fills all 256 bytes
    uint32_t portal_count;            // portal records that follow
    uint32_t pad0;
    uint64_t portals_ref;  // the sender's list reference: ignored
    uint64_t unread;       // not read; a new target starts as confirmed
    uint32_t io_queue_size;  // 0: not given
    uint32_t pad1;
};
static_assert(sizeof(orla_target_rec) == 288);
static_assert(offsetof(orla_target_rec, name) == 0);
static_assert(offsetof(orla_target_rec, portal_count) == 256);
static_assert(offsetof(orla_target_rec, portals_ref) == 264);
static_assert(offsetof(orla_target_rec, unread) == 272);
static_assert(offsetof(orla_target_rec, io_queue_size) == 280);

struct orla_portal_rec {
    uint32_t port;
    uint32_t pad0;
    char traddr[ORLA_PORTAL_TRADDR_LEN];  // address text, NUL-terminated within the field
    uint8_t unread[56];                    // the sender's working fields: not read
};
static_assert(sizeof(orla_portal_rec) == 376);
static_assert(offsetof(orla_portal_rec, port) == 0);
static_assert(offsetof(orla_portal_rec, traddr) == 8);

// Offsets within the 4020-byte ORLA_TARGET_ADD record.
constexpr size_t ORLA_TARGET_REC_OFFSET = ORLA_TARGET_ADD_PAYLOAD;  // 20
constexpr size_t ORLA_PORTAL_REC_OFFSET = ORLA_TARGET_REC_OFFSET + sizeof(orla_target_rec);
constexpr size_t ORLA_TARGET_ADD_MAX_PORTALS =
    (ORLA_TARGET_ADD_SIZE - ORLA_PORTAL_REC_OFFSET) / sizeof(orla_portal_rec);
static_assert(ORLA_PORTAL_REC_OFFSET == 308);
static_assert(ORLA_TARGET_ADD_MAX_PORTALS == 9);
static_assert(ORLA_TARGET_ADD_SIZE <= CTL_MSG_SIZE);

// ORLA_TARGET_ADD_STOP may carry, in data bytes 0-3 (data_len 4), the
// status the server answered the target query with. A non-zero status
// means the server gave no list: the records before it say nothing about
// which targets are withdrawn. Senders that zero the record say "a list".
constexpr size_t ORLA_LIST_STATUS_LEN = 4;
