// Discovery log pages: reading what the NVMe tool wrote, keeping a portal's
// records, comparing for a rescan, and the operator printouts.
#include "nvme/nvme_rw.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <memory>

#include "core/orla_common.h"
#include "nvme/nvme_iface.h"
#include "nvme/nvme_session.h"

std::atomic<long> global_con_count {0};

namespace {
constexpr char kiv_unit[] = "nvme_rw";

// Far more subsystems than one discovery controller offers a host; a page
// claiming more is read only this far (4 MiB).
constexpr uint64_t DISC_MAX_RECORDS = 4096;

uint64_t load_le(const uint8_t *p, size_t n)
{
    uint64_t v = 0;
    for (size_t i = n; i-- > 0;)
        v = v << 8 | p[i];
    return v;
}

disc_log_entry *entry_from_record(const disc_log_record *rec)
{
    auto *e = static_cast<disc_log_entry *>(calloc(1, sizeof(disc_log_entry)));
    if (!e) {
        KIV_LOG(KIV_LOG_ERR, "ERROR: No mem\n");
        return nullptr;
    }
    e->trtype = rec->trtype;
    e->adrfam = rec->adrfam;
    e->subtype = rec->subtype;
    e->treq = rec->treq;
    e->portid = static_cast<uint16_t>(load_le(rec->portid, 2));
    e->cntlid = static_cast<uint16_t>(load_le(rec->cntlid, 2));
    memcpy(e->trsvcid, rec->trsvcid, sizeof e->trsvcid);
    memcpy(e->subnqn, rec->subnqn, sizeof e->subnqn);
    memcpy(e->traddr, rec->traddr, sizeof e->traddr);
    return e;
}

disc_log_entry *append(disc_log_entry **list, disc_log_entry *e)
{
    while (*list)
        list = &(*list)->next;
    *list = e;
    return e;
}

constexpr uint8_t TRTYPE_RDMA = 1;
constexpr uint8_t SUBTYPE_NVME = 2;

// The record's address, cut at its padding, equals the portal's text.
bool record_matches(const char *traddr, const nvme_interface *portal)
{
    size_t len = space_strip_len(DISC_TRADDR_LEN, traddr);
    return len == strnlen(portal->traddr, sizeof portal->traddr) && memcmp(traddr, portal->traddr, len) == 0;
}

// A record of the portal's address that the agent connects: an NVM
// subsystem over RDMA. A discovery controller lists itself (subtype 3),
// referrals to other discovery controllers (1) and TCP ports of the same
// subsystems at the same address; none of them is storage to connect here.
bool record_wanted(const disc_log_record &r, const nvme_interface *portal)
{
    if (!record_matches(r.traddr, portal))
        return false;
    if (r.subtype == SUBTYPE_NVME && r.trtype == TRTYPE_RDMA)
        return true;
    KIV_LOG(KIV_LOG_DEBUG, "Skipping discovery record %.*s at %s: subtype %u, transport %s\n",
            static_cast<int>(strnlen(r.subnqn, DISC_SUBNQN_LEN)), r.subnqn, portal->traddr, r.subtype,
            trtype_str(r.trtype));
    return false;
}

struct free_deleter {
    void operator()(void *p) const { free(p); }
};

// Reads the header and then the whole page into one zero-filled buffer.
// The record count is bounded by what the file holds: a lying header can
// neither size a huge allocation nor make the filters read past the data.
// Returns the records and their number, or null.
std::unique_ptr<disc_log_record[], free_deleter> read_page(int fd, size_t *numrec)
{
    disc_log_header hdr;
    if (pread(fd, &hdr, sizeof hdr, 0) != static_cast<ssize_t>(sizeof hdr)) {
        KIV_LOG(KIV_LOG_ERR, "Unable to read/discovery logs not found \n\n");
        return nullptr;
    }
    uint64_t claimed = load_le(hdr.numrec, sizeof hdr.numrec);
    struct stat st {};
    uint64_t present = 0;
    if (fstat(fd, &st) == 0 && st.st_size > static_cast<off_t>(DISC_LOG_BLOCK))
        present = (static_cast<uint64_t>(st.st_size) - DISC_LOG_BLOCK) / DISC_LOG_BLOCK;
    // A page with fewer records than its header counts was cut short (the
    // tool failed or the file was changed under us). Taking its part would
    // make the subsystems past the cut look gone to a rescan, and have
    // their controllers disconnected.
    if (claimed > present || claimed > DISC_MAX_RECORDS) {
        KIV_LOG(KIV_LOG_ERR, "Discovery log claims %llu records and holds %llu: refused\n",
                static_cast<unsigned long long>(claimed), static_cast<unsigned long long>(present));
        return nullptr;
    }
    size_t n = static_cast<size_t>(claimed);
    // One block more than the records: room for a zero record when empty.
    auto buf = std::unique_ptr<disc_log_record[], free_deleter>(
        static_cast<disc_log_record *>(calloc(n + 1, DISC_LOG_BLOCK)));
    if (!buf) {
        KIV_LOG(KIV_LOG_ERR, "ERROR: No mem\n");
        return nullptr;
    }
    size_t want = n * DISC_LOG_BLOCK;
    size_t got = 0;
    while (got < want) {
        ssize_t r = pread(fd, reinterpret_cast<uint8_t *>(buf.get()) + got, want - got,
                          static_cast<off_t>(DISC_LOG_BLOCK + got));
        if (r < 0 && errno == EINTR)
            continue;
        if (r <= 0)
            break;
        got += static_cast<size_t>(r);
    }
    KIV_LOG(KIV_LOG_DEBUG, "read len:%d,  header size :%d header num rec:%d  \n\n",
            static_cast<int>(got + DISC_LOG_BLOCK), static_cast<int>((n + 1) * DISC_LOG_BLOCK),
            static_cast<int>(claimed));
    *numrec = n;
    return buf;
}

void print_dashes(FILE *out, int n)
{
    while (n-- > 0)
        fputc('-', out);
}

void print_row_head(FILE *out, const char *heading)
{
    fprintf(out, "%s\n", heading);
    print_dashes(out, 93);
    fputc('\n', out);
}

void print_row_tail(FILE *out)
{
    fprintf(out, "%27s", "");
    print_dashes(out, 32);
    fprintf(out, "%35s\n", "");
}

// The page comes from a remote controller: its texts reach the operator's
// terminal with control and non-ASCII bytes shown as '?'.
void print_text(FILE *out, const char *lead, const char *field, size_t len)
{
    fputs(lead, out);
    for (size_t i = 0; i < len && field[i]; ++i) {
        auto c = static_cast<unsigned char>(field[i]);
        fputc(c < 0x20 || c >= 0x7f ? '?' : c, out);
    }
}

void print_fields(FILE *out, uint8_t trtype, uint8_t adrfam, const char *trsvcid, const char *traddr)
{
    fprintf(out, "   %s", trtype_str(trtype));
    fprintf(out, "   %s", adrfam_str(adrfam));
    print_text(out, "   ", trsvcid, space_strip_len(DISC_TRSVCID_LEN, trsvcid));
    print_text(out, "   ", traddr, space_strip_len(DISC_TRADDR_LEN, traddr));
}

void print_entries(FILE *out, const disc_log_entry *list, const char *lead, bool flags)
{
    for (const disc_log_entry *e = list; e; e = e->next) {
        fputs(lead, out);
        print_fields(out, e->trtype, e->adrfam, e->trsvcid, e->traddr);
        if (flags)
            fprintf(out, "  %d   %d", e->rescan_exist, e->rescan_add);
        else
            fprintf(out, "  %d   %d", e->portid, e->cntlid);
        print_text(out, "   ", e->subnqn, DISC_SUBNQN_LEN);
        fputc('\n', out);
    }
}

}  // namespace

size_t space_strip_len(int n, const char *s)
{
    size_t len = n > 0 ? static_cast<size_t>(n) : 0;
    while (len > 0 && (s[len - 1] == ' ' || s[len - 1] == '\0'))
        --len;
    return len;
}

size_t disc_field_text(const char *field, size_t width, char *out, size_t out_len)
{
    size_t len = space_strip_len(static_cast<int>(width), field);
    // An embedded NUL ends the text as well.
    len = strnlen(field, len);
    if (len >= out_len)
        len = out_len - 1;
    memcpy(out, field, len);
    out[len] = '\0';
    return len;
}

const char *trtype_str(uint8_t t)
{
    switch (t) {
    case 1: return "rdma";
    case 2: return "fc";
    case 3: return "tcp";
    case 254: return "loop";
    default: return "unrecognized";
    }
}

const char *adrfam_str(uint8_t a)
{
    switch (a) {
    case 0: return "pci";
    case 1: return "ipv4";
    case 2: return "ipv6";
    case 3: return "infiniband";
    case 4: return "fibre-channel";
    case 254: return "loop";
    default: return "unrecognized";
    }
}

disc_log_entry *list_add_log(disc_log_entry **list, const disc_log_record *rec)
{
    disc_log_entry *e = entry_from_record(rec);
    if (!e)
        return nullptr;
    ++global_con_count;
    return append(list, e);
}

void list_del_all_logs(disc_log_entry **list)
{
    while (disc_log_entry *e = *list) {
        *list = e->next;
        free(e);
        --global_con_count;
    }
}

disc_log_entry *rescan_list_add_log(disc_log_entry **list, const disc_log_record *rec)
{
    disc_log_entry *e = entry_from_record(rec);
    return e ? append(list, e) : nullptr;
}

void rescan_newlist_del_all_logs(disc_log_entry **list)
{
    while (disc_log_entry *e = *list) {
        *list = e->next;
        free(e);
    }
}

int filter_and_save_log_records(nvme_interface *portal, const disc_log_record *recs, size_t numrec)
{
    // The new list is built aside and swapped in under the lock, so a
    // worker reading them sees either the old records or the new ones.
    disc_log_entry *kept = nullptr;
    uint64_t count = 0;
    nvme_logs_lock();
    if (portal->logs) {
        KIV_LOG(KIV_LOG_DEBUG, "Discovery logs exists \n\n");
        list_del_all_logs(&portal->logs);
        portal->log_count = 0;
    }
    for (size_t i = 0; i < numrec; ++i)
        if (record_wanted(recs[i], portal) && list_add_log(&kept, &recs[i]))
            ++count;
    portal->logs = kept;
    portal->log_count = count;
    nvme_logs_unlock();
    KIV_LOG(KIV_LOG_DEBUG, "Filter_and_save_log_records:net logs %d, actual logs %d for destined ip:%s\n\n",
            static_cast<int>(numrec), static_cast<int>(count), portal->traddr);
    return 0;
}

disc_log_entry *rescan_create_newnode(disc_log_entry *after, const disc_log_entry *rec)
{
    auto *e = static_cast<disc_log_entry *>(malloc(sizeof(disc_log_entry)));
    if (!e) {
        KIV_LOG(KIV_LOG_ERR, "ERROR: No mem\n");
        return nullptr;
    }
    *e = *rec;
    e->rescan_add = 1;
    e->rescan_exist = 0;
    e->next = nullptr;
    if (after) {
        e->next = after->next;
        after->next = e;
    }
    return e;
}

namespace {
// Two service ids, cut at their padding, are the same text.
bool same_trsvcid(const char *a, const char *b)
{
    size_t la = space_strip_len(DISC_TRSVCID_LEN, a), lb = space_strip_len(DISC_TRSVCID_LEN, b);
    return la == lb && memcmp(a, b, la) == 0;
}
}  // namespace

void rescan_identify_subsys_add_delete(nvme_interface *portal, const disc_log_entry *fresh)
{
    nvme_logs_lock();
    // Only the records kept before this rescan are compared: a new
    // subsystem listed twice must not find its own fresh copy and pass for
    // one still offered, which would leave it unconnected.
    size_t before = 0;
    disc_log_entry *tail = nullptr;
    for (disc_log_entry *k = portal->logs; k; k = k->next) {
        k->rescan_exist = k->rescan_add = 0;
        ++before;
        tail = k;
    }
    for (const disc_log_entry *f = fresh; f; f = f->next) {
        // Every kept record of the subsystem is still offered: a page that
        // lists it twice at this address (two service ids) keeps two, and
        // the second one left unmarked would pass for gone and have its
        // controller disconnected by a rescan that changed nothing.
        bool found = false;
        size_t i = 0;
        for (disc_log_entry *k = portal->logs; k && i < before; k = k->next, ++i) {
            if (strncmp(k->subnqn, f->subnqn, DISC_SUBNQN_LEN) == 0 && same_trsvcid(k->trsvcid, f->trsvcid)) {
                k->rescan_exist = 1;
                found = true;
            }
        }
        if (found)
            continue;
        disc_log_entry *e = rescan_create_newnode(tail, f);
        if (!e)
            continue;
        if (!tail)
            portal->logs = e;
        tail = e;
        ++portal->log_count;
    }
    nvme_logs_unlock();
}

int rescan_filter_and_save_log_records(nvme_interface *portal, const disc_log_record *recs, size_t numrec)
{
    disc_log_entry *fresh = nullptr;
    int count = 0;
    for (size_t i = 0; i < numrec; ++i)
        if (record_wanted(recs[i], portal) && rescan_list_add_log(&fresh, &recs[i]))
            ++count;
    KIV_LOG(KIV_LOG_DEBUG, "Filter_and_save_log_records:net logs %d, actual logs %d for destined ip:%s\n\n",
            static_cast<int>(numrec), count, portal->traddr);
    rescan_tarn_print_discovery_log(stdout, fresh);
    print_old_new_list(stdout, portal, fresh);
    rescan_identify_subsys_add_delete(portal, fresh);
    print_old_new_list(stdout, portal, fresh);
    rescan_newlist_del_all_logs(&fresh);
    return 0;
}

int read_nvme_discovery_logs(nvme_interface *portal, int fd)
{
    size_t numrec = 0;
    auto recs = read_page(fd, &numrec);
    if (!recs)
        return -1;
    tarn_print_discovery_log(stdout, recs.get(), numrec);
    return filter_and_save_log_records(portal, recs.get(), numrec);
}

int rescan_read_nvme_discovery_logs(nvme_interface *portal, int fd)
{
    size_t numrec = 0;
    auto recs = read_page(fd, &numrec);
    if (!recs)
        return -1;
    tarn_print_discovery_log(stdout, recs.get(), numrec);
    return rescan_filter_and_save_log_records(portal, recs.get(), numrec);
}

void tarn_print_discovery_log(FILE *out, const disc_log_record *recs, size_t numrec)
{
    fprintf(out, "\nEntry(%d): trtype  adrfam  trsvcid   traddr   port  cntrlr   subnqn ", static_cast<int>(numrec));
    print_row_head(out, "");
    for (size_t i = 0; i < numrec; ++i) {
        const disc_log_record &r = recs[i];
        fprintf(out, "    %d : ", static_cast<int>(i));
        print_fields(out, r.trtype, r.adrfam, r.trsvcid, r.traddr);
        fprintf(out, "  %d", static_cast<int>(load_le(r.portid, 2)));
        fprintf(out, "   %d", static_cast<int>(load_le(r.cntlid, 2)));
        print_text(out, "   ", r.subnqn, DISC_SUBNQN_LEN);
        fputc('\n', out);
    }
    print_row_tail(out);
}

void rescan_tarn_print_discovery_log(FILE *out, const disc_log_entry *list)
{
    print_row_head(out, "\nEntry : trtype  adrfam  trsvcid   traddr   port  cntrlr   subnqn ");
    print_entries(out, list, "    0 : ", false);
    print_row_tail(out);
}

void print_old_new_list(FILE *out, const nvme_interface *portal, const disc_log_entry *fresh)
{
    print_row_head(out, "\noldlist : trtype  adrfam  trsvcid   traddr  rescan_exist  rescan_add   subnqn ");
    print_entries(out, portal->logs, "   \t", true);
    print_row_tail(out);
    print_row_head(out, "\nnewlist : trtype  adrfam  trsvcid   traddr   port  cntrlr   subnqn ");
    print_entries(out, fresh, "   \t", false);
    print_row_tail(out);
}
