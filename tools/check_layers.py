#!/usr/bin/env python3
"""Checks the native tree's layering over its include lines.

Every folder of src/ sits on one floor; a file may include headers of its own
folder and of folders on lower floors, and of other modules on the modules'
floor as long as the folders include one another without a cycle. Prints each
upward include and each folder cycle, and the two counts; exits 1 when either
is not zero.

    tools/check_layers.py [SRC_DIR]
"""

import re
import sys
from pathlib import Path

# Floors from the bottom. A folder not named here is a module.
FLOORS = {
    ".": 0,  # build_constants.h
    "support": 0,
    "platform": 1,  # interfaces only
    "secure_store": 1,
    "core": 2,
    "commands": 4,
    "shell": 5,
    "platform/linux": 5,
    "app": 6,
}
MODULES = 3

INCLUDE = re.compile(r'^\s*#\s*include\s+"([^"]+)"', re.M)


def folder_of(relative: str) -> str:
    parts = relative.split("/")
    if len(parts) == 1:
        return "."
    if parts[0] == "platform" and len(parts) > 2 and parts[1] == "linux":
        return "platform/linux"
    return parts[0]


def floor(folder: str) -> int:
    return FLOORS.get(folder, MODULES)


def include_edges(src: Path):
    """(including file, line number, included path, from folder, to folder)."""
    for path in sorted(src.rglob("*")):
        if path.suffix not in (".h", ".cpp", ".in") or not path.is_file():
            continue
        relative = path.relative_to(src).as_posix()
        source_folder = folder_of(relative)
        text = path.read_text(encoding="utf-8", errors="replace")
        for match in INCLUDE.finditer(text):
            target = match.group(1)
            if not (src / target).exists():
                continue  # a generated header or one beside the including file
            target_folder = folder_of(target)
            if target_folder != source_folder:
                line = text.count("\n", 0, match.start()) + 1
                yield relative, line, target, source_folder, target_folder


def folder_cycles(graph):
    """The strongly connected groups of more than one folder (Tarjan)."""
    index, low, stack, on_stack, groups = {}, {}, [], set(), []
    counter = [0]

    def visit(node):
        index[node] = low[node] = counter[0]
        counter[0] += 1
        stack.append(node)
        on_stack.add(node)
        for nxt in sorted(graph.get(node, ())):
            if nxt not in index:
                visit(nxt)
                low[node] = min(low[node], low[nxt])
            elif nxt in on_stack:
                low[node] = min(low[node], index[nxt])
        if low[node] == index[node]:
            group = []
            while True:
                member = stack.pop()
                on_stack.discard(member)
                group.append(member)
                if member == node:
                    break
            if len(group) > 1:
                groups.append(sorted(group))

    for node in sorted(graph):
        if node not in index:
            visit(node)
    return groups


def main() -> int:
    src = Path(sys.argv[1] if len(sys.argv) > 1 else Path(__file__).resolve().parent.parent / "src")
    graph = {}
    upward = []
    for relative, line, target, source_folder, target_folder in include_edges(src):
        graph.setdefault(source_folder, set()).add(target_folder)
        if floor(target_folder) > floor(source_folder):
            upward.append(f"{relative}:{line}: includes {target} from a higher floor "
                          f"({source_folder} -> {target_folder})")
    cycles = folder_cycles(graph)
    for message in upward:
        print(message)
    for group in cycles:
        print("folder cycle: " + " <-> ".join(group))
    print(f"check_layers: {len(upward)} upward includes, {len(cycles)} folder cycles")
    return 1 if upward or cycles else 0


if __name__ == "__main__":
    sys.exit(main())
