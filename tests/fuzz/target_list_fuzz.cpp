// The state process's handling of target lists: whatever records the
// packet process sends, in whatever order, each interface's binding table
// and availability list stay within their 128 slots without holes, no
// portal is bound twice on one interface, every binding is a portal of its
// own target, and every logout matches an earlier login.
//
// Input: a sequence of steps, each a kind byte and an interface byte, then
// what the kind takes (see step()).
#include <map>
#include <set>
#include <string>
#include <utility>

#include "core/orla_common.h"
#include "nvme/nvme_iface.h"
#include "state/orla_state.h"
#include "tests/fuzz/fuzz_util.h"

namespace {

// Logged-in (interface, portal) pairs, as the NVMe layer would see them.
std::map<std::pair<const state_iface *, const nvme_interface *>, int> logged_in;

int login(nvme_interface *p, state_target *, state_iface *iface)
{
    logged_in[{iface, p}]++;
    return 0;
}
int logout(nvme_interface *p, state_target *, state_iface *iface)
{
    auto it = logged_in.find({iface, p});
    FUZZ_CHECK(it != logged_in.end() && it->second > 0);
    if (--it->second == 0)
        logged_in.erase(it);
    return 0;
}
int rescan(nvme_interface *, state_iface *) { return 0; }
const state_nvme_ops recorder = {login, logout, rescan, nullptr, nullptr, nullptr, nullptr};

const char *const NAMES[] = {"eth2", "eth3"};

struct reader {
    const uint8_t *p;
    size_t left;
    uint8_t byte() { return left ? (--left, *p++) : 0; }
};

bool portal_of(const state_target *t, const nvme_interface *p)
{
    for (const nvme_interface *q = t->portals; q; q = q->next)
        if (q == p)
            return true;
    return false;
}

void check(const state_iface *i)
{
    FUZZ_CHECK(i->targets_count >= 0 && i->targets_count <= STATE_MAX_BINDINGS);
    FUZZ_CHECK(i->avail_count >= 0 && i->avail_count <= STATE_MAX_BINDINGS);
    std::set<std::pair<std::string, std::string>> seen;
    for (int s = 0; s < STATE_MAX_BINDINGS; ++s) {
        const state_target *t = i->si_state.targets[s];
        const nvme_interface *p = i->si_state.portals[s];
        if (s >= i->targets_count) {
            FUZZ_CHECK(!t && !p);
            continue;
        }
        FUZZ_CHECK(t && p && portal_of(t, p) && p->bound);
        FUZZ_CHECK(seen.insert({t->name, p->traddr}).second);
        FUZZ_CHECK(logged_in.count({i, p}) == 1);
    }
    std::set<const nvme_interface *> avail;
    for (int a = 0; a < i->avail_count; ++a)
        FUZZ_CHECK(i->avail[a] && avail.insert(i->avail[a]).second);
}

// One step: START, STOP (with a status byte), QUERY_DONE, an ADD built
// from a name byte, a portal count and address bytes, an ADD of raw bytes,
// a missed ESI, the verification's outcome, or a rescan.
void step(reader &in)
{
    const uint8_t kind = in.byte() % 9;
    const char *ifname = NAMES[in.byte() % 2];
    ctl_msg m;
    memset(&m, 0, sizeof(m));
    orla_set_ifname(m.ifname, ifname);
    switch (kind) {
    case 0: m.type = ORLA_TARGET_ADD_START; break;
    case 1:
        m.type = ORLA_TARGET_ADD_STOP;
        m.data[0] = in.byte() % 4 == 0 ? 9 : 0;
        break;
    case 2: m.type = ORLA_QUERY_DONE; break;
    case 3: {
        orla_target_add_msg t;
        memset(&t, 0, sizeof(t));
        t.type = ORLA_TARGET_ADD;
        orla_set_ifname(t.ifname, ifname);
        snprintf(t.target.name, sizeof(t.target.name), "nqn.t%u", in.byte());
        t.target.portal_count = in.byte() % 12;
        for (size_t k = 0; k < ORLA_TARGET_MAX_PORTALS; ++k) {
            snprintf(t.portals[k].traddr, sizeof(t.portals[k].traddr), "10.0.%u.%u", in.byte() % 2,
                     in.byte());
            t.portals[k].port = 4420 + in.byte() % 2;
        }
        memcpy(&m, &t, sizeof(t));
        break;
    }
    case 4: {
        m.type = ORLA_TARGET_ADD;
        auto *b = reinterpret_cast<uint8_t *>(&m);
        const size_t n = std::min<size_t>(in.left, ORLA_TARGET_ADD_SIZE - ORLA_TARGET_ADD_PAYLOAD);
        memcpy(b + ORLA_TARGET_ADD_PAYLOAD, in.p, n);
        in.p += n;
        in.left -= n;
        break;
    }
    case 5: m.type = ORLA_ESI_MISSED; break;
    case 6: m.type = ORLA_ESI_VERIFY_OK; break;
    case 7: m.type = ORLA_ESI_VERIFY_FAILED; break;
    default: {
        m.type = ORLA_RESCAN;
        const size_t n = std::min<size_t>(in.left, 64);
        memcpy(m.data, in.p, n);
        in.p += n;
        in.left -= n;
        break;
    }
    }
    state_handle_msg(&m);
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int *, char ***)
{
    set_daemon_mode(0);
    log_level = 0;  // refusals of a 129th portal would flood the output
    state_nvme_backend = &recorder;
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    for (const char *name : NAMES) {
        auto *i = static_cast<state_iface *>(calloc(1, sizeof(state_iface)));
        orla_set_ifname(i->ifname, name);
        snprintf(i->ip, sizeof(i->ip), "10.0.%d.250", name[3] - '2');
        i->state = STATE_DT_RECEIVED;
        i->magic = IFACE_MAGIC;
        i->next = state_ifaces;
        state_ifaces = i;
    }
    reader in {data, size};
    while (in.left) {
        step(in);
        for (const state_iface *i = state_ifaces; i; i = i->next)
            check(i);
    }
    // Deletion logs every binding out.
    while (state_ifaces)
        state_delete_iface(&state_ifaces, state_ifaces->ifname);
    FUZZ_CHECK(logged_in.empty());
    state_target_free_all(&state_targets);
    return 0;
}
