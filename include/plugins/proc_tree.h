/*
 * proc_tree.h - the parts of a report that both formatters build alike: the
 * process guid text and the proc_trees array of a process's ancestors.
 *
 * Every item is created in a buffer the calling formatter owns (the tree
 * buffer for the array, node buffer i for node i), never on the heap.  The
 * formatter also supplies how the next record is fetched: the listening
 * formatter pops, the connection formatter picks by index.  Worker thread
 * only, like the formatters.
 */
#ifndef CLT_PLUGINS_PROC_TREE_H
#define CLT_PLUGINS_PROC_TREE_H

#include <stddef.h>
#include <stdint.h>

#include "agent/tavbase/tavbase.h"
#include "clt_net/proc_info.h"

/* The four buffers of a formatter, in bytes.  Together 512 KiB per
 * formatter, reserved for the life of the module; they bound a report. */
enum {
    REPORT_ENVELOPE_SIZE = 204800,
    REPORT_BODY_SIZE = 61440,
    PROC_TREE_SIZE = 61440,
    PROC_TREE_NODE_SIZE = 12288,
    PROC_GUID_TEXT_SIZE = 32,
};

/* Record i of the process tree (i = 0 .. PROC_TREE_MAX - 1), or null when
 * there are no more. */
typedef proc_info *(*proc_tree_fetch)(int index);

/* One node buffer per possible tree node: node i lives in buffer i. */
typedef unsigned char proc_tree_node_buf[PROC_TREE_NODE_SIZE];

namespace {

/* The guid text of a record: "%I64u" for kind 0, "p_%I64u" for kind 1.
 * 0, or -1 (and an empty text) for any other kind. */
[[maybe_unused]] int proc_guid_text(const proc_info *proc, char out[PROC_GUID_TEXT_SIZE])
{
    out[0] = '\0';
    if (proc->guid_kind == PROC_GUID_PLAIN)
        str_snprintf(out, PROC_GUID_TEXT_SIZE, "%I64u", (unsigned long long)proc->guid);
    else if (proc->guid_kind == PROC_GUID_PREFIXED)
        str_snprintf(out, PROC_GUID_TEXT_SIZE, "p_%I64u", (unsigned long long)proc->guid);
    else
        return -1;
    return 0;
}

/* Adds one node object for proc to the array; the node lives in node_buf.
 * A guid kind without a text gives an empty guid rather than no node.
 * 0, or -1 when the node object cannot be created. */
[[maybe_unused]] int add_tree_node(cJSON *array, const proc_info *proc, void *node_buf,
                                   size_t size)
{
    cJSON *node = cJSON_CreateObject2(node_buf, size);
    if (!node) {
        error_output(LOG_WARNING, __FILE_NAME__, __LINE__, "create tree info json fail");
        return -1;
    }
    cjson_buf *buf = cJSON_Buffer(node);
    char guid[PROC_GUID_TEXT_SIZE];
    proc_guid_text(proc, guid);
    cJSON_AddItemToObject2(node, "process_id", cJSON_CreateNumber2((double)proc->pid, buf));
    cJSON_AddItemToObject2(node, "process_guid", cJSON_CreateString2(guid, buf));
    cJSON_AddItemToObject2(node, "process_path", cJSON_CreateString2(proc->path, buf));
    cJSON_AddItemToObject2(node, "process_md5", cJSON_CreateString2(proc->md5, buf));
    cJSON_AddItemToObject2(node, "process_cmd_line", cJSON_CreateString2(proc->cmd_line, buf));
    cJSON_AddItemToObject2(node, "process_user_name", cJSON_CreateString2(proc->user_name, buf));
    cJSON_AddItemToObject2(node, "process_app_type", cJSON_CreateString2(proc->app_type, buf));
    cJSON_AddItemToArray2(array, node);
    return 0;
}

/* Builds the proc_trees array from up to PROC_TREE_MAX fetched records and
 * adds it to the body, but only when it holds at least one node: a process
 * without tree records has no proc_trees member at all.  A node that
 * cannot be created ends the array with the nodes built so far.  0, or -1
 * when the array itself cannot be created. */
[[maybe_unused]] int add_proc_trees(cJSON *body, void *tree_buf, size_t tree_size,
                                    proc_tree_node_buf *nodes, proc_tree_fetch fetch)
{
    cJSON *array = cJSON_CreateArray2(tree_buf, tree_size);
    if (!array) {
        error_output(LOG_WARNING, __FILE_NAME__, __LINE__, "create tree info json fail");
        return -1;
    }
    int appended = 0;
    for (int i = 0; i < PROC_TREE_MAX; i++) {
        proc_info *proc = fetch(i);
        if (!proc)
            break;
        if (add_tree_node(array, proc, nodes[i], sizeof nodes[i]) != 0)
            break;
        appended++;
    }
    if (appended > 0)
        cJSON_AddItemToObject2(body, "proc_trees", array);
    return 0;
}

} // namespace

#endif
