// Typed doubly linked list. Nodes are tagged with the kind of value they
// hold and every typed read checks the tag, stopping the process with an
// assertion on a mismatch (a programming error, never an input error).
//
// The list owns its nodes, never what a pointer node points to (except
// xlistClearNodesData, which frees the data). No locking: a list shared by
// threads is locked by its owner around every call, iteration included.
//
// Return convention: adds and deletes return 1 when done, 0 otherwise;
// lookups return a node or null; xlistCount returns -1 for a null list.
#pragma once

#include <cstdint>

enum xlistType : int32_t {
    xlistUint32_t = 1,
    xlistInt32_t = 2,
    xlistPtr = 3,
};

struct xlistNode {
    xlistNode *next;
    xlistNode *prev;
    union {
        void *ptr;
        uint32_t u32;
        int32_t i32;
    } data;
    xlistType type;
};

struct xlist {
    int32_t count;
    xlistNode *firstNode;
    xlistNode *lastNode;
};

void xlistInit(xlist *l);
int xlistAdd(xlist *l, void *p);
int xlistAddUint32(xlist *l, uint32_t v);
int xlistAddInt32(xlist *l, int32_t v);
int xlistAddNext(xlist *l, xlistNode *a, void *p);
int xlistDelete(xlist *l, xlistNode **cursor);
int xlistCount(xlist *l);

xlistNode *xlistFirst(xlist *l, void **out);
xlistNode *xlistFirstUint32(xlist *l, uint32_t *out);
xlistNode *xlistFirstInt32(xlist *l, int32_t *out);
xlistNode *xlistNext(xlistNode *n, void **out);
xlistNode *xlistNextUint32(xlistNode *n, uint32_t *out);
xlistNode *xlistNextInt32(xlistNode *n, int32_t *out);
xlistNode *xlistPrev(xlistNode *n, void **out);
xlistNode *xlistPrevUint32(xlistNode *n, uint32_t *out);
xlistNode *xlistPrevInt32(xlistNode *n, int32_t *out);

int xlistGet(xlistNode *n, void **out);
int xlistGetUint32(xlistNode *n, uint32_t *out);
int xlistGetInt32(xlistNode *n, int32_t *out);

xlistNode *xlistFind(xlist *l, void *p);
xlistNode *xlistFindUint32(xlist *l, uint32_t v);
xlistNode *xlistFindInt32(xlist *l, int32_t v);

int xlistCompare(xlist *a, xlist *b, int len);
void xlistClear(xlist *l);
void xlistClearNodesData(xlist *l);
void xlistFree(xlist **pl);
