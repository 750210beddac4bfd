"""SimpooQueue: a breadth-first walk and a small job queue."""

from __future__ import annotations

from quartz_kit.plain_fifo import SimpooQueue

TREE: dict[str, list[str]] = {
    "/": ["etc", "usr"],
    "etc": ["hosts"],
    "usr": ["bin", "lib"],
    "bin": ["python"],
    "hosts": [],
    "lib": [],
    "python": [],
}


def breadth_first(root: str) -> list[str]:
    """Draining iteration sees the items put while it runs: a BFS in one loop."""
    order: list[str] = []
    frontier: SimpooQueue[str] = SimpooQueue([root])
    for node in frontier:
        order.append(node)
        frontier.extend(TREE[node])
    return order


def demo() -> None:
    jobs: SimpooQueue[str] = SimpooQueue(capacity=2)  # grows as needed
    jobs.put("compile")
    jobs.enqueue("test")
    jobs.extend(("package", "upload"))
    print(f"queued {len(jobs)} jobs; next up: {jobs.peek()!r}, last: {jobs.peek(left=False)!r}")
    print(f"run first: {jobs.get()!r}, then {jobs.dequeue()!r}; {jobs.size} left, empty={jobs.empty}")
    print(f"waiting: {jobs!r}; 'deploy' waiting? {'deploy' in jobs} (looking takes nothing)")

    print("breadth-first walk:", " -> ".join(breadth_first("/")))

    rest = list(jobs)  # iterating takes the items out
    print(f"drained {rest}; queue is now {'non-empty' if jobs else 'empty'}")
    try:
        jobs.get()
    except IndexError as exc:
        print(f"get() on an empty queue: IndexError({str(exc)!r})")


if __name__ == "__main__":
    demo()
