// The per-interface ESI watchdog: a waiter thread that expects a kick
// (registration reply, ESI, successful verification) at least once every
// esi_timeout_counter x esi_interval seconds and reports a missed ESI to
// the state process while it is armed.
//
// The waiter is a joinable thread owned by its entry: destroying it waits
// until it has gone, so an entry never has two waiters and its objects are
// never reset while one uses them.
#include <chrono>
#include <cstring>

#include "core/orla_common.h"
#include "packet/orla_packet.h"
#include "packet/pkt_stats.h"

namespace
{
constexpr char kiv_unit[] = "orla_packet";

void kick(pkt_iface *entry)
{
    {
        std::lock_guard<std::mutex> hold(entry->esi_kick.lock);
        entry->esi_kick.pending = true;
    }
    entry->esi_kick.wake.notify_one();
}

std::chrono::milliseconds timeout()
{
    // Read at every wait, so a changed setting applies from the next wait.
    int64_t seconds = int64_t{pkt_conf.esi_timeout_counter} * pkt_conf.esi_interval;
    return std::chrono::milliseconds(seconds * pkt_esi_second_ms.load());
}
}  // namespace

std::atomic<int> pkt_esi_waiters{0};

namespace
{
// What the waiter says about itself, taken by the main thread when it
// starts the waiter: the entry's name and socket are the main thread's to
// change while the waiter runs.
struct waiter_id {
    char name[ORLA_IFNAME_LEN + 1];
    int fd;
};

waiter_id id_of(const pkt_iface *entry)
{
    waiter_id id{};
    memcpy(id.name, entry->ifname, ORLA_IFNAME_LEN);
    id.fd = entry->if_fd;
    return id;
}

void run_waiter(pkt_iface *entry, waiter_id id)
{
    KIV_LOG(KIV_LOG_DEBUG, "NEW pkt_ESI_waiter() thread for %s, if_fd=%d\n", id.name, id.fd);
    std::unique_lock<std::mutex> hold(entry->esi_kick.lock);
    entry->esi_kick.pending = false;
    while (entry->esi_run) {
        auto deadline = std::chrono::steady_clock::now() + timeout();
        bool kicked = entry->esi_kick.wake.wait_until(hold, deadline,
                                                      [entry] { return entry->esi_kick.pending; });
        if (kicked) {
            entry->esi_kick.pending = false;
            continue;
        }
        if (entry->esi_armed && entry->esi_run) {
            hold.unlock();
            KIV_LOG(KIV_LOG_ERR, "ESI wasn't received via %s\n", id.name);
            send_ctl_msg_to_state(ORLA_ESI_MISSED, id.name);
            pkt_stats_note_esi_missed();
            hold.lock();
        }
    }
    KIV_LOG(KIV_LOG_DEBUG, "FINISH pkt_ESI_waiter() thread for %s, if_fd=%d\n", id.name, id.fd);
    entry->esi_done = 1;
    --pkt_esi_waiters;
}
}  // namespace

void pkt_ESI_waiter(pkt_iface *entry)
{
    ++pkt_esi_waiters;
    run_waiter(entry, id_of(entry));
}

int pkt_create_ESI_timer(pkt_iface *entry)
{
    if (entry->esi_thread.joinable())
        return 0;
    entry->esi_done = 0;
    entry->esi_run = 1;
    {
        std::lock_guard<std::mutex> hold(entry->esi_kick.lock);
        entry->esi_kick.pending = false;
    }
    // Counted from here, so the count never misses a waiter about to run.
    ++pkt_esi_waiters;
    try {
        entry->esi_thread = std::thread(run_waiter, entry, id_of(entry));
    } catch (const std::system_error &e) {
        --pkt_esi_waiters;
        entry->esi_run = 0;
        KIV_LOG(KIV_LOG_ERR, "Error creating thread for ESI %d\n", e.code().value());
        return 1;
    }
    return 0;
}

void pkt_start_ESI_timer(pkt_iface *entry)
{
    kick(entry);
    entry->esi_armed = 1;
}

void pkt_stop_ESI_timer(pkt_iface *entry) { entry->esi_armed = 0; }

void pkt_restart_ESI_timer(pkt_iface *entry)
{
    pkt_stop_ESI_timer(entry);
    pkt_start_ESI_timer(entry);
}

void pkt_destroy_ESI_timer(pkt_iface *entry)
{
    if (!entry->esi_thread.joinable())
        return;
    entry->esi_run = 0;
    entry->esi_armed = 0;
    kick(entry);
    entry->esi_thread.join();
}
