// A discovery log page as the NVMe tool wrote it, read for one portal and
// then rescanned. Checked against the page itself: the records kept are
// exactly the page's records at the portal's address, in file order, byte
// for byte, never more than the file holds whatever the header claims, and
// counted as kept; a rescan of the same page finds every kept subsystem
// still offered and nothing new; a rescan of an empty page finds every one
// gone; freeing the records uncounts them all.
//
// Input: byte 0 is the length n of the portal's address, the next n bytes
// the address, the rest the page.
#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <vector>

#include "core/orla_common.h"
#include "nvme/nvme_iface.h"
#include "nvme/nvme_rw.h"
#include "tests/fuzz/fuzz_util.h"

namespace {
int page_fd = -1;

void set_page(const uint8_t *data, size_t size)
{
    FUZZ_CHECK(ftruncate(page_fd, 0) == 0);
    FUZZ_CHECK(pwrite(page_fd, data, size, 0) == static_cast<ssize_t>(size));
}

uint64_t le64(const uint8_t *p)
{
    uint64_t v = 0;
    for (int i = 7; i >= 0; --i)
        v = v << 8 | p[i];
    return v;
}

size_t list_length(const disc_log_entry *e)
{
    size_t n = 0;
    for (; e; e = e->next)
        ++n;
    return n;
}
}  // namespace

extern "C" int LLVMFuzzerInitialize(int *, char ***)
{
    set_daemon_mode(0);
    page_fd = memfd_create("discovery-page", MFD_CLOEXEC);
    FUZZ_CHECK(page_fd >= 0);
    // The page is printed for the operator on standard output.
    FUZZ_CHECK(freopen("/dev/null", "w", stdout) != nullptr);
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    static_assert(NVME_TRADDR_LEN > 255, "every address length byte fits the field");
    if (size < 1 || size - 1 < data[0])
        return 0;
    nvme_interface portal{};
    memcpy(portal.traddr, data + 1, data[0]);
    const uint8_t *page = data + 1 + data[0];
    size_t page_len = size - 1 - data[0];
    global_con_count = 0;
    set_page(page, page_len);

    int rc = read_nvme_discovery_logs(&portal, page_fd);
    // A page is taken whole or not at all: a header, and every record it
    // counts behind it.
    uint64_t claimed = page_len < DISC_LOG_BLOCK ? 0 : le64(page + offsetof(disc_log_header, numrec));
    uint64_t present = page_len < DISC_LOG_BLOCK ? 0 : (page_len - DISC_LOG_BLOCK) / DISC_LOG_BLOCK;
    if (page_len < DISC_LOG_BLOCK || claimed > present || claimed > 4096) {
        FUZZ_CHECK(rc == -1 && portal.logs == nullptr && portal.log_count == 0);
        return 0;
    }
    FUZZ_CHECK(rc == 0);

    // The records kept: NVM subsystems over RDMA at the portal's address.
    size_t n = static_cast<size_t>(claimed);
    std::vector<const disc_log_record *> want;
    size_t addr_len = strnlen(portal.traddr, sizeof portal.traddr);
    for (size_t i = 0; i < n; ++i) {
        const auto *rec = reinterpret_cast<const disc_log_record *>(page + DISC_LOG_BLOCK * (i + 1));
        if (space_strip_len(DISC_TRADDR_LEN, rec->traddr) == addr_len &&
            memcmp(rec->traddr, portal.traddr, addr_len) == 0 && rec->subtype == 2 && rec->trtype == 1)
            want.push_back(rec);
    }
    FUZZ_CHECK(portal.log_count == want.size());
    FUZZ_CHECK(list_length(portal.logs) == want.size());
    FUZZ_CHECK(global_con_count == static_cast<long>(want.size()));
    size_t i = 0;
    for (const disc_log_entry *e = portal.logs; e; e = e->next, ++i) {
        const disc_log_record *r = want[i];
        FUZZ_CHECK(e->trtype == r->trtype && e->adrfam == r->adrfam);
        FUZZ_CHECK(e->portid == (r->portid[0] | r->portid[1] << 8));
        FUZZ_CHECK(memcmp(e->trsvcid, r->trsvcid, DISC_TRSVCID_LEN) == 0);
        FUZZ_CHECK(memcmp(e->subnqn, r->subnqn, DISC_SUBNQN_LEN) == 0);
        FUZZ_CHECK(memcmp(e->traddr, r->traddr, DISC_TRADDR_LEN) == 0);
    }

    // The same page again: everything still offered, nothing new.
    FUZZ_CHECK(rescan_read_nvme_discovery_logs(&portal, page_fd) == 0);
    FUZZ_CHECK(portal.log_count == want.size() && list_length(portal.logs) == want.size());
    for (const disc_log_entry *e = portal.logs; e; e = e->next)
        FUZZ_CHECK(e->rescan_exist == 1 && e->rescan_add == 0);

    // A page without records: everything gone.
    static const uint8_t empty[DISC_LOG_BLOCK] = {};
    set_page(empty, sizeof empty);
    FUZZ_CHECK(rescan_read_nvme_discovery_logs(&portal, page_fd) == 0);
    for (const disc_log_entry *e = portal.logs; e; e = e->next)
        FUZZ_CHECK(e->rescan_exist == 0 && e->rescan_add == 0);

    list_del_all_logs(&portal.logs);
    FUZZ_CHECK(global_con_count == 0);
    return 0;
}
