// Portal list operations used until the NVMe layer's own unit is merged.
#include <cstdlib>
#include <cstring>

#include "nvme/nvme_iface.h"
#include "state/state_target.h"

nvme_interface *nvme_interface_add(state_target *t)
{
    auto *p = static_cast<nvme_interface *>(calloc(1, sizeof(nvme_interface)));
    if (!p)
        return nullptr;
    nvme_interface **link = &t->portals;
    while (*link)
        link = &(*link)->next;
    *link = p;
    t->portal_count++;
    return p;
}

void nvme_interface_delete_all(state_target *t)
{
    while (nvme_interface *p = t->portals) {
        t->portals = p->next;
        free(p);
    }
    t->portal_count = 0;
}
