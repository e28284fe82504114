/*
 * list.h - the circular doubly linked lists of the module: the handler
 * registry and the two process lists.  A list is a sentinel head of the
 * node type itself; it is empty when both links point at the head.  The
 * node types keep their own layouts (they are interfaces); all this needs
 * of them is a `next` and a `prev` link of their own type.
 *
 * No locking here: each list has an owner that says who may touch it.
 */
#ifndef CLT_LIST_H
#define CLT_LIST_H

#include <stdlib.h>

template <typename Node> void list_make_empty(Node *head)
{
    head->next = head;
    head->prev = head;
}

/* A head that was never made empty (zero links) holds nothing, too. */
template <typename Node> bool list_is_empty(const Node *head)
{
    return head->next == nullptr || head->next == head;
}

template <typename Node> void list_push_front(Node *head, Node *node)
{
    node->prev = head;
    node->next = head->next;
    head->next->prev = node;
    head->next = node;
}

template <typename Node> void list_push_back(Node *head, Node *node)
{
    node->next = head;
    node->prev = head->prev;
    head->prev->next = node;
    head->prev = node;
}

template <typename Node> void list_unlink(Node *node)
{
    node->prev->next = node->next;
    node->next->prev = node->prev;
}

/* Frees every node (each one malloc'ed), following its next link before
 * freeing it, and leaves the list empty.  A head that was never made empty
 * is left alone. */
template <typename Node> void list_free_all(Node *head)
{
    if (head->next == nullptr)
        return;
    Node *node = head->next;
    while (node != head) {
        Node *next = node->next;
        free(node);
        node = next;
    }
    list_make_empty(head);
}

#endif
