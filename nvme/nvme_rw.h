// Discovery log pages: the raw 1024-byte blocks the NVMe tool writes, the
// records kept per target portal, the rescan comparison and the operator
// printouts.
//
// Return convention: readers and filters return 0 on success and -1 on
// failure; list operations return nothing or the node they made (null when
// out of memory). Pages are read by the state process's NVMe worker; kept
// records change only under nvme_logs_lock, where the loop reads them too.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <cstdio>

struct nvme_interface;

// ---- the file: NVMe discovery log page (log identifier 70h) --------------

constexpr size_t DISC_LOG_BLOCK = 1024;
constexpr size_t DISC_TRSVCID_LEN = 32;
constexpr size_t DISC_SUBNQN_LEN = 256;
constexpr size_t DISC_TRADDR_LEN = 256;

// First block of the page. Little-endian.
struct disc_log_header {
    uint8_t genctr[8];
    uint8_t numrec[8];
    uint8_t recfmt[2];
    uint8_t reserved[1006];
};
static_assert(sizeof(disc_log_header) == DISC_LOG_BLOCK);
static_assert(offsetof(disc_log_header, genctr) == 0);
static_assert(offsetof(disc_log_header, numrec) == 8);
static_assert(offsetof(disc_log_header, recfmt) == 16);

// Record i of the page, at file offset 1024 * (i + 1).
struct disc_log_record {
    uint8_t trtype;
    uint8_t adrfam;
    uint8_t subtype;
    uint8_t treq;
    uint8_t portid[2];
    uint8_t cntlid[2];
    uint8_t asqsz[2];
    uint8_t reserved0[22];
    char trsvcid[DISC_TRSVCID_LEN];  // space padded
    uint8_t reserved1[192];
    char subnqn[DISC_SUBNQN_LEN];    // NUL padded, unterminated when full
    char traddr[DISC_TRADDR_LEN];    // space padded
    uint8_t tsas[256];
};
static_assert(sizeof(disc_log_record) == DISC_LOG_BLOCK);
static_assert(offsetof(disc_log_record, trtype) == 0);
static_assert(offsetof(disc_log_record, adrfam) == 1);
static_assert(offsetof(disc_log_record, subtype) == 2);
static_assert(offsetof(disc_log_record, treq) == 3);
static_assert(offsetof(disc_log_record, portid) == 4);
static_assert(offsetof(disc_log_record, cntlid) == 6);
static_assert(offsetof(disc_log_record, asqsz) == 8);
static_assert(offsetof(disc_log_record, trsvcid) == 32);
static_assert(offsetof(disc_log_record, subnqn) == 256);
static_assert(offsetof(disc_log_record, traddr) == 512);
static_assert(offsetof(disc_log_record, tsas) == 768);

// ---- kept records ----------------------------------------------------------

// One subsystem a portal's discovery controller offers at the portal's own
// address; heap node of the portal's `logs` list. Text fields are copied
// whole and are not terminated when the source fills them.
struct disc_log_entry {
    disc_log_entry *next;
    uint8_t trtype;
    uint8_t adrfam;
    uint8_t subtype;
    uint8_t treq;
    uint16_t portid;
    uint16_t cntlid;
    char trsvcid[DISC_TRSVCID_LEN];
    char subnqn[DISC_SUBNQN_LEN];
    char traddr[DISC_TRADDR_LEN];
    uint8_t rescan_exist;  // a rescan still found this subsystem
    uint8_t rescan_add;    // a rescan found this subsystem new
};

// Records added by first discoveries and not yet freed, over all portals
// (the NVMe worker adds and frees them).
extern std::atomic<long> global_con_count;

// Reads the page from the open file `fd` and keeps the records for
// `portal`'s address, replacing earlier ones. A missing or short header
// leaves the kept records as they are. 0 or -1.
int read_nvme_discovery_logs(nvme_interface *portal, int fd);
// Reads the page and marks the kept records for a rescan: rescan_exist on
// those still offered, new ones appended with rescan_add. 0 or -1.
int rescan_read_nvme_discovery_logs(nvme_interface *portal, int fd);

// Filters `numrec` records (the page body, header excluded). Return 0.
int filter_and_save_log_records(nvme_interface *portal, const disc_log_record *recs, size_t numrec);
int rescan_filter_and_save_log_records(nvme_interface *portal, const disc_log_record *recs, size_t numrec);

// Appends a copy of `rec` to a portal's kept list and counts it in
// global_con_count; list_del_all_logs frees a kept list and uncounts it.
disc_log_entry *list_add_log(disc_log_entry **list, const disc_log_record *rec);
void list_del_all_logs(disc_log_entry **list);
// The same for a rescan's temporary list, without the counter.
disc_log_entry *rescan_list_add_log(disc_log_entry **list, const disc_log_record *rec);
void rescan_newlist_del_all_logs(disc_log_entry **list);

// Compares a rescan's fresh list with the portal's kept list by subsystem
// NQN, marks the kept records and appends the new ones.
void rescan_identify_subsys_add_delete(nvme_interface *portal, const disc_log_entry *fresh);
// Copy of `rec` marked new (rescan_add 1), linked after `after` when given.
disc_log_entry *rescan_create_newnode(disc_log_entry *after, const disc_log_entry *rec);

// Length of the first `n` bytes of `s` without trailing spaces and NULs.
size_t space_strip_len(int n, const char *s);
// Copies a space-padded field into `out` (terminated, at most out_len - 1
// characters) and returns its length.
size_t disc_field_text(const char *field, size_t width, char *out, size_t out_len);

// Operator printouts (standard output in the daemon).
void tarn_print_discovery_log(FILE *out, const disc_log_record *recs, size_t numrec);
void rescan_tarn_print_discovery_log(FILE *out, const disc_log_entry *list);
void print_old_new_list(FILE *out, const nvme_interface *portal, const disc_log_entry *fresh);
const char *trtype_str(uint8_t t);
const char *adrfam_str(uint8_t a);
