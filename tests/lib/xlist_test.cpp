/*
 * Exercises the doubly linked list from lib/xlist.h through a fixture that initialises one list
 * before each test and clears it afterwards. Nodes are either pointer nodes or typed uint32/int32
 * nodes, and the tests walk them with first/next/prev, which return a node and store its data
 * through an out-parameter. Deletion goes through a cursor that the call moves on to the
 * successor, so a walk can delete as it goes. Death tests check that every typed accessor asserts
 * the kind of the node it reads, and that a count that disagrees with the links is caught.
 */
#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>

#include "lib/xlist.h"

namespace {

// The values a, b and c are members of the fixture, so the pointers the list stores stay valid
// until TearDown clears it.
class ListTest : public testing::Test {
protected:
    void SetUp() override { xlistInit(&list); }
    void TearDown() override { xlistClear(&list); }
    xlist list;
    int a = 1, b = 2, c = 3;
};

TEST_F(ListTest, DeleteThroughTheCursor)
{
    xlistAdd(&list, &a);
    xlistAdd(&list, &b);
    xlistAdd(&list, &c);

    // First: the head moves forward, the cursor holds the successor.
    xlistNode *cur = list.firstNode;
    // A successful delete returns 1 and leaves the cursor on the removed node's successor, here
    // the node holding b.
    ASSERT_EQ(xlistDelete(&list, &cur), 1);
    void *v = nullptr;
    ASSERT_TRUE(xlistGet(cur, &v));
    EXPECT_EQ(v, &b);
    EXPECT_EQ(list.firstNode, cur);
    EXPECT_EQ(cur->prev, nullptr);

    // Last: the tail moves back, the cursor becomes null.
    cur = list.lastNode;
    ASSERT_EQ(xlistDelete(&list, &cur), 1);
    EXPECT_EQ(cur, nullptr);
    EXPECT_EQ(list.lastNode, list.firstNode);
    EXPECT_EQ(list.lastNode->next, nullptr);

    // Only: the list is empty.
    cur = list.firstNode;
    ASSERT_EQ(xlistDelete(&list, &cur), 1);
    EXPECT_EQ(cur, nullptr);
    EXPECT_EQ(xlistCount(&list), 0);
    EXPECT_EQ(list.firstNode, nullptr);
    EXPECT_EQ(list.lastNode, nullptr);
    // With an empty list and a null cursor there is nothing to remove, so delete reports 0.
    EXPECT_EQ(xlistDelete(&list, &cur), 0);
}

TEST_F(ListTest, DeleteEveryNodeWhileWalking)
{
    int values[5] = {};
    for (int &v : values)
        xlistAdd(&list, &v);
    void *v = nullptr;
    // The loop never calls xlistNext: each delete advances cur, and deleting the fifth node sets
    // it to null, which ends the walk.
    xlistNode *cur = xlistFirst(&list, &v);
    int visited = 0;
    while (cur) {
        ++visited;
        xlistDelete(&list, &cur);
    }
    EXPECT_EQ(visited, 5);
    EXPECT_EQ(xlistCount(&list), 0);
}

TEST_F(ListTest, InsertAfterAndInFront)
{
    // A null position means "in front of the head"; on an empty list the new node is both head and
    // tail.
    ASSERT_EQ(xlistAddNext(&list, nullptr, &b), 1);  // empty list: both ends
    EXPECT_EQ(list.firstNode, list.lastNode);
    ASSERT_EQ(xlistAddNext(&list, nullptr, &a), 1);  // in front
    ASSERT_EQ(xlistAddNext(&list, list.lastNode, &c), 1);  // after the last
    int *expect[] = {&a, &b, &c};
    void *v = nullptr;
    int i = 0;
    for (xlistNode *n = xlistFirst(&list, &v); n; n = xlistNext(n, &v))
        EXPECT_EQ(v, expect[i++]);
    EXPECT_EQ(i, 3);
    // And backwards.
    xlistGet(list.lastNode, &v);
    for (xlistNode *n = list.lastNode; n; n = xlistPrev(n, &v))
        EXPECT_EQ(v, expect[--i]);
}

TEST_F(ListTest, NumericNodesAndFind)
{
    xlist nums;
    xlistInit(&nums);
    xlistAddUint32(&nums, 7);
    xlistAddUint32(&nums, 0xffffffffu);
    // The largest uint32 value is found on the tail, and a value that is absent yields null rather
    // than a node.
    EXPECT_EQ(xlistFindUint32(&nums, 0xffffffffu), nums.lastNode);
    EXPECT_EQ(xlistFindUint32(&nums, 8), nullptr);
    uint32_t u = 0;
    EXPECT_EQ(xlistFirstUint32(&nums, &u), nums.firstNode);
    EXPECT_EQ(u, 7u);
    xlistClear(&nums);

    // The same list head is reused after clearing, this time for signed nodes.
    xlistAddInt32(&nums, -5);
    int32_t s = 0;
    EXPECT_EQ(xlistGetInt32(nums.firstNode, &s), 1);
    EXPECT_EQ(s, -5);
    EXPECT_EQ(xlistFindInt32(&nums, -5), nums.firstNode);
    xlistClear(&nums);

    xlistAdd(&list, &a);
    EXPECT_EQ(xlistFind(&list, &a), list.firstNode);
    EXPECT_EQ(xlistFind(&list, &b), nullptr);
}

TEST_F(ListTest, CompareByContents)
{
    xlist other;
    xlistInit(&other);
    // -1 is returned for two empty lists, for a null list and for lists of different lengths, so
    // only a 0 shows equal counts with equal bytes at each pointer.
    EXPECT_EQ(xlistCompare(&list, &other, 4), -1);  // two empty lists
    EXPECT_EQ(xlistCompare(nullptr, &other, 4), -1);
    int x = 42, y = 42, z = 43;
    xlistAdd(&list, &x);
    xlistAdd(&other, &y);
    EXPECT_EQ(xlistCompare(&list, &other, sizeof(int)), 0);  // different pointers, same bytes
    // Repointing the node's data at 43 makes the compared bytes differ while the count stays
    // equal.
    other.firstNode->data.ptr = &z;
    EXPECT_NE(xlistCompare(&list, &other, sizeof(int)), 0);
    xlistAdd(&other, &y);
    EXPECT_EQ(xlistCompare(&list, &other, sizeof(int)), -1);  // counts differ
    xlistClear(&other);
}

TEST_F(ListTest, NullArgumentsAreTolerated)
{
    // A null list counts as -1, which keeps it apart from the 0 of an empty list.
    EXPECT_EQ(xlistCount(nullptr), -1);
    EXPECT_EQ(xlistAdd(nullptr, &a), 0);
    EXPECT_EQ(xlistFirst(nullptr, nullptr), nullptr);
    EXPECT_EQ(xlistNext(nullptr, nullptr), nullptr);
    EXPECT_EQ(xlistGet(nullptr, nullptr), 0);
    xlistClear(nullptr);
    xlist *none = nullptr;
    // xlistFree takes the address of the list pointer, accepts a null one and leaves it null.
    xlistFree(&none);
    EXPECT_EQ(none, nullptr);
}

TEST_F(ListTest, ClearNodesDataAndFree)
{
    // The list itself comes from malloc because xlistFree is handed its address and sets the
    // pointer to null afterwards.
    auto *heap = static_cast<xlist *>(malloc(sizeof(xlist)));
    xlistInit(heap);
    xlistAdd(heap, strdup("one"));
    xlistAdd(heap, strdup("two"));
    xlistClearNodesData(heap);  // frees the strings, keeps the nodes
    EXPECT_EQ(xlistCount(heap), 2);
    xlistFree(&heap);
    EXPECT_EQ(heap, nullptr);
}

using ListDeathTest = ListTest;

TEST_F(ListDeathTest, TypedReadsAssertTheKind)
{
    // The threadsafe style runs each death check in a freshly started copy of the test binary
    // instead of a fork of the current process.
    testing::FLAGS_gtest_death_test_style = "threadsafe";
    xlistAdd(&list, &a);
    uint32_t u = 0;
    int32_t s = 0;
    // Each expected message is the text of the assert that fires: typed reads die on a pointer
    // list, pointer reads on a numeric list.
    EXPECT_DEATH(xlistFindUint32(&list, 1), "list->firstNode->type == xlistUint32_t");
    EXPECT_DEATH(xlistFirstInt32(&list, &s), "list->firstNode->type == xlistInt32_t");
    EXPECT_DEATH(xlistGetUint32(list.firstNode, &u), "node->type == xlistUint32_t");
    EXPECT_DEATH(xlistGetInt32(list.firstNode, &s), "node->type == xlistInt32_t");

    xlist nums;
    xlistInit(&nums);
    xlistAddUint32(&nums, 1);
    xlistAddUint32(&nums, 2);
    void *v = nullptr;
    EXPECT_DEATH(xlistFirst(&nums, &v), "list->firstNode->type == xlistPtr");
    EXPECT_DEATH(xlistGet(nums.firstNode, &v), "node->type == xlistPtr");
    // xlistNext and xlistPrev check the kind of the neighbour they move to, not of the node they
    // are given.
    EXPECT_DEATH(xlistNext(nums.firstNode, &v), "node->next->type == xlistPtr");
    EXPECT_DEATH(xlistPrev(nums.lastNode, &v), "node->prev->type == xlistPtr");
    EXPECT_DEATH(xlistNextInt32(nums.firstNode, &s), "node->next->type == xlistInt32_t");
    EXPECT_DEATH(xlistPrevInt32(nums.lastNode, &s), "node->prev->type == xlistInt32_t");
    EXPECT_DEATH(xlistClearNodesData(&nums), "node->type == xlistPtr");
    xlist ptrs;
    xlistInit(&ptrs);
    xlistAdd(&ptrs, &a);
    xlistAdd(&ptrs, &b);
    EXPECT_DEATH(xlistCompare(&nums, &ptrs, 4), "it1->type == xlistPtr");
    EXPECT_DEATH(xlistCompare(&ptrs, &nums, 4), "it2->type == xlistPtr");
    // A count that disagrees with the links is caught on delete.
    list.count = 5;
    xlistNode *only = list.firstNode;
    EXPECT_DEATH(xlistDelete(&list, &only), "list->count == 1");
    // The count is put back to 1 so that TearDown's clear finds a consistent list.
    list.count = 1;
    xlistClear(&nums);
    xlistClear(&ptrs);
}

}  // namespace
