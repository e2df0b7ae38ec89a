"""A process and its descendants as /proc shows them: the tree, CPU time and
memory of each member. Shared by the benchmarks that measure the
application's whole process tree (WebKit's web and network processes are
children of the window's process)."""
import os

TICKS = os.sysconf("SC_CLK_TCK")


def stat_fields(pid):
    """The fields of /proc/<pid>/stat from "state" on (index 1 is the parent)."""
    with open(f"/proc/{pid}/stat") as handle:
        text = handle.read()
    return text[text.rindex(")") + 2:].split()


def name(pid):
    with open(f"/proc/{pid}/comm") as handle:
        return handle.read().strip()


def tree(pid):
    """`pid` first, then every live descendant."""
    children = {}
    for entry in os.listdir("/proc"):
        if entry.isdigit():
            try:
                children.setdefault(int(stat_fields(entry)[1]), []).append(int(entry))
            except (OSError, ValueError, IndexError):
                pass
    out, todo = [], [pid]
    while todo:
        current = todo.pop()
        out.append(current)
        todo += children.get(current, [])
    return out


def cpu_seconds(pid):
    """User plus system time of the process itself."""
    fields = stat_fields(pid)
    return (int(fields[11]) + int(fields[12])) / TICKS


def cpu_by_process(pid):
    """{pid: (name, seconds of user + system time)} over the tree."""
    out = {}
    for p in tree(pid):
        try:
            out[p] = (name(p), cpu_seconds(p))
        except (OSError, ValueError, IndexError):
            pass
    return out


def memory(pid):
    """{"pss", "private", "dirty", "rss"} of one process from smaps_rollup,
    in KiB. PSS charges the process a share of every page it maps, libraries
    included, so it moves with whatever else maps them. Private is
    Private_Clean + Private_Dirty: the pages no other process maps now; its
    clean part (library pages only this process happens to use) still moves
    when another process maps the same library. Dirty is Private_Dirty alone:
    pages this process wrote (its heaps, stacks, written data), which nothing
    else on the machine changes."""
    values = {}
    with open(f"/proc/{pid}/smaps_rollup") as handle:
        for line in handle:
            key, _, rest = line.partition(":")
            parts = rest.split()
            if len(parts) == 2 and parts[1] == "kB":
                values[key] = int(parts[0])
    return {"pss": values.get("Pss", 0),
            "private": values.get("Private_Clean", 0) + values.get("Private_Dirty", 0),
            "dirty": values.get("Private_Dirty", 0),
            "rss": values.get("Rss", 0)}


def memory_by_process(pid):
    """{pid: {"name", "pss", "private", "dirty", "rss"}} over the tree (KiB)."""
    out = {}
    for p in tree(pid):
        try:
            out[p] = dict(name=name(p), **memory(p))
        except (OSError, ValueError):
            pass  # ended between the listing and the read
    return out
