// The kind checks are part of the contract, in release builds too.
#undef NDEBUG
#include <assert.h>

#include <cstdlib>
#include <cstring>
#include <new>

#include "lib/xlist.h"

// Kind checks stay on in every build type: a failed one is a programming
// error and must stop the process with the expression that failed.
#define XLIST_CHECK(expr) \
    ((expr) ? static_cast<void>(0) : __assert_fail(#expr, "xlist-lib", __LINE__, __func__))

namespace {

// Allocates a zeroed node with non-throwing new, so its next is null, and links it after lastNode;
// on an empty list it becomes firstNode too. On a null list or a failed allocation it returns null
// and the list is left unchanged.
xlistNode *append(xlist *list, xlistType type)
{
    if (!list)
        return nullptr;
    auto *node = new (std::nothrow) xlistNode{};
    if (!node)
        return nullptr;
    node->type = type;
    node->prev = list->lastNode;
    if (list->lastNode)
        list->lastNode->next = node;
    else
        list->firstNode = node;
    list->lastNode = node;
    list->count++;
    return node;
}

// Reads next before each delete, because the node is gone afterwards. Only the nodes are freed,
// never what data.ptr points to. Count and both ends are reset, so the list is empty and can be
// filled again.
void free_nodes(xlist *list)
{
    xlistNode *node = list->firstNode;
    while (node) {
        xlistNode *next = node->next;
        delete node;
        node = next;
    }
    list->count = 0;
    list->firstNode = nullptr;
    list->lastNode = nullptr;
}

}  // namespace

// Only marks the list empty: nodes already linked to it are not freed, so use it on a fresh list
// and xlistClear on a used one.
void xlistInit(xlist *l)
{
    if (!l)
        return;
    l->count = 0;
    l->firstNode = nullptr;
    l->lastNode = nullptr;
}

// Each typed add returns 1 on success and 0 for a null list or a failed allocation. The kind given
// to append is what the later reads check.
int xlistAdd(xlist *l, void *p)
{
    xlistNode *node = append(l, xlistPtr);
    if (!node)
        return 0;
    node->data.ptr = p;
    return 1;
}

int xlistAddUint32(xlist *l, uint32_t v)
{
    xlistNode *node = append(l, xlistUint32_t);
    if (!node)
        return 0;
    node->data.u32 = v;
    return 1;
}

int xlistAddInt32(xlist *l, int32_t v)
{
    xlistNode *node = append(l, xlistInt32_t);
    if (!node)
        return 0;
    node->data.i32 = v;
    return 1;
}

// Inserts after a, or at the front when a is null. Example: with A<->C and a = A, the new B takes
// prev A and next C, then C->prev and A->next point to B. When a is last, or the list is empty,
// lastNode moves to the new node. a must be a node of l.
int xlistAddNext(xlist *l, xlistNode *a, void *p)
{
    if (!l)
        return 0;
    auto *node = new (std::nothrow) xlistNode{};
    if (!node)
        return 0;
    node->type = xlistPtr;
    node->data.ptr = p;
    if (a) {
        node->prev = a;
        node->next = a->next;
        if (a->next)
            a->next->prev = node;
        else
            l->lastNode = node;
        a->next = node;
    } else {
        node->next = l->firstNode;
        if (l->firstNode)
            l->firstNode->prev = node;
        else
            l->lastNode = node;
        l->firstNode = node;
    }
    l->count++;
    return 1;
}

// Unlinks and frees *cursor, but not its data, then moves *cursor to the successor, so a loop can
// delete while it walks. Removing the last node leaves *cursor null. The four branches cover the
// only node, the first, the last and a middle node.
int xlistDelete(xlist *l, xlistNode **cursor)
{
    if (!l || !cursor || !*cursor)
        return 0;
    xlist *list = l;
    xlistNode *node = *cursor;
    xlistNode *succ = node->next;
    if (node == list->firstNode && node == list->lastNode) {
        // A node that is both ends must be the only one; a count that disagrees stops the process.
        XLIST_CHECK(list->count == 1);
        list->firstNode = nullptr;
        list->lastNode = nullptr;
    } else if (node == list->firstNode) {
        list->firstNode = succ;
        succ->prev = nullptr;
    } else if (node == list->lastNode) {
        list->lastNode = node->prev;
        node->prev->next = nullptr;
    } else {
        node->prev->next = succ;
        succ->prev = node->prev;
    }
    list->count--;
    delete node;
    *cursor = succ;
    return 1;
}

// Returns -1 for a null list, so it can be told apart from an empty list's 0.
int xlistCount(xlist *l) { return l ? l->count : -1; }

// out is written only when a first node exists, otherwise it keeps its value. A node of another
// kind fails the check and stops the process. The Uint32 and Int32 forms follow the same rules.
xlistNode *xlistFirst(xlist *l, void **out)
{
    if (!l)
        return nullptr;
    xlist *list = l;
    if (out && list->firstNode) {
        XLIST_CHECK(list->firstNode->type == xlistPtr);
        *out = list->firstNode->data.ptr;
    }
    return list->firstNode;
}

xlistNode *xlistFirstUint32(xlist *l, uint32_t *out)
{
    if (!l)
        return nullptr;
    xlist *list = l;
    if (out && list->firstNode) {
        XLIST_CHECK(list->firstNode->type == xlistUint32_t);
        *out = list->firstNode->data.u32;
    }
    return list->firstNode;
}

xlistNode *xlistFirstInt32(xlist *l, int32_t *out)
{
    if (!l)
        return nullptr;
    xlist *list = l;
    if (out && list->firstNode) {
        XLIST_CHECK(list->firstNode->type == xlistInt32_t);
        *out = list->firstNode->data.i32;
    }
    return list->firstNode;
}

// Returns the successor and writes the successor's value, not n's own. A loop that starts with
// xlistFirst therefore always holds the value of the node it is on.
xlistNode *xlistNext(xlistNode *n, void **out)
{
    if (!n)
        return nullptr;
    xlistNode *node = n;
    if (out && node->next) {
        XLIST_CHECK(node->next->type == xlistPtr);
        *out = node->next->data.ptr;
    }
    return node->next;
}

xlistNode *xlistNextUint32(xlistNode *n, uint32_t *out)
{
    if (!n)
        return nullptr;
    xlistNode *node = n;
    if (out && node->next) {
        XLIST_CHECK(node->next->type == xlistUint32_t);
        *out = node->next->data.u32;
    }
    return node->next;
}

xlistNode *xlistNextInt32(xlistNode *n, int32_t *out)
{
    if (!n)
        return nullptr;
    xlistNode *node = n;
    if (out && node->next) {
        XLIST_CHECK(node->next->type == xlistInt32_t);
        *out = node->next->data.i32;
    }
    return node->next;
}

// Mirrors xlistNext toward the front: returns the predecessor and writes its value.
xlistNode *xlistPrev(xlistNode *n, void **out)
{
    if (!n)
        return nullptr;
    xlistNode *node = n;
    if (out && node->prev) {
        XLIST_CHECK(node->prev->type == xlistPtr);
        *out = node->prev->data.ptr;
    }
    return node->prev;
}

xlistNode *xlistPrevUint32(xlistNode *n, uint32_t *out)
{
    if (!n)
        return nullptr;
    xlistNode *node = n;
    if (out && node->prev) {
        XLIST_CHECK(node->prev->type == xlistUint32_t);
        *out = node->prev->data.u32;
    }
    return node->prev;
}

xlistNode *xlistPrevInt32(xlistNode *n, int32_t *out)
{
    if (!n)
        return nullptr;
    xlistNode *node = n;
    if (out && node->prev) {
        XLIST_CHECK(node->prev->type == xlistInt32_t);
        *out = node->prev->data.i32;
    }
    return node->prev;
}

// Reads the node's own value; returns 0 when either pointer is null.
int xlistGet(xlistNode *n, void **out)
{
    if (!n || !out)
        return 0;
    xlistNode *node = n;
    XLIST_CHECK(node->type == xlistPtr);
    *out = node->data.ptr;
    return 1;
}

int xlistGetUint32(xlistNode *n, uint32_t *out)
{
    if (!n || !out)
        return 0;
    xlistNode *node = n;
    XLIST_CHECK(node->type == xlistUint32_t);
    *out = node->data.u32;
    return 1;
}

int xlistGetInt32(xlistNode *n, int32_t *out)
{
    if (!n || !out)
        return 0;
    xlistNode *node = n;
    XLIST_CHECK(node->type == xlistInt32_t);
    *out = node->data.i32;
    return 1;
}

// Walks from the first node and returns the first node holding the pointer p, compared by address
// and not by contents. Returns null when there is none or the list is null. Every node must be a
// pointer node, or the walk stops the process.
xlistNode *xlistFind(xlist *l, void *p)
{
    void *value = nullptr;
    for (xlistNode *n = xlistFirst(l, &value); n; n = xlistNext(n, &value))
        if (value == p)
            return n;
    return nullptr;
}

xlistNode *xlistFindUint32(xlist *l, uint32_t v)
{
    uint32_t value = 0;
    for (xlistNode *n = xlistFirstUint32(l, &value); n; n = xlistNextUint32(n, &value))
        if (value == v)
            return n;
    return nullptr;
}

xlistNode *xlistFindInt32(xlist *l, int32_t v)
{
    int32_t value = 0;
    for (xlistNode *n = xlistFirstInt32(l, &value); n; n = xlistNextInt32(n, &value))
        if (value == v)
            return n;
    return nullptr;
}

// Compares pairs in order, each with memcmp over len bytes of the pointed data, and returns the
// first non-zero result. All pairs equal gives 0. A null list or differing counts give -1: for
// example, lists of 2 and 3 nodes return -1 without reading any data.
int xlistCompare(xlist *a, xlist *b, int len)
{
    if (!a || !b || a->count != b->count)
        return -1;
    int result = -1;  // two empty lists compare no pair
    for (xlistNode *it1 = a->firstNode, *it2 = b->firstNode; it1 && it2;
         it1 = it1->next, it2 = it2->next) {
        XLIST_CHECK(it1->type == xlistPtr);
        XLIST_CHECK(it2->type == xlistPtr);
        result = memcmp(it1->data.ptr, it2->data.ptr, static_cast<size_t>(len));
        if (result != 0)
            return result;
    }
    return result;
}

// Frees the nodes only; the pointed data stays the caller's to free.
void xlistClear(xlist *l)
{
    if (l)
        free_nodes(l);
}

// Releases each pointer with free(), so the data must come from malloc or a related allocator.
// Nodes stay linked with null pointers, so a second call frees nothing. Every node must be a
// pointer node.
void xlistClearNodesData(xlist *l)
{
    if (!l)
        return;
    for (xlistNode *node = l->firstNode; node; node = node->next) {
        XLIST_CHECK(node->type == xlistPtr);
        free(node->data.ptr);
        node->data.ptr = nullptr;
    }
}

// Frees the nodes and then the list header with free(), so the header must come from malloc; the
// nodes' data is not freed. *pl is nulled even when it was already null.
void xlistFree(xlist **pl)
{
    if (!pl)
        return;
    if (*pl) {
        free_nodes(*pl);
        free(*pl);
    }
    *pl = nullptr;
}
