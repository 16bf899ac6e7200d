"""A thread-safe, append-only record of events that callers can wait on.

The fakes append what they see (requests, frames, handshakes); tests wait for an entry that
matches a condition, with a timeout, instead of sleeping.
"""

import threading
import time
from typing import Callable, Generic, Iterator, List, Optional, TypeVar

T = TypeVar("T")


class Journal(Generic[T]):
    def __init__(self, what: str) -> None:
        self.what = what
        self._items: List[T] = []
        self._cond = threading.Condition()
        self._closed: Optional[str] = None

    def append(self, item: T) -> int:
        with self._cond:
            self._items.append(item)
            self._cond.notify_all()
            return len(self._items) - 1

    def close(self, reason: str) -> None:
        """No more entries will come; waiters that have no match give up at once."""
        with self._cond:
            self._closed = reason
            self._cond.notify_all()

    def mark(self) -> int:
        """The index that the next entry will get; pass it as `since` to skip older entries."""
        with self._cond:
            return len(self._items)

    def items(self, since: int = 0) -> List[T]:
        with self._cond:
            return list(self._items[since:])

    def __len__(self) -> int:
        with self._cond:
            return len(self._items)

    def __iter__(self) -> Iterator[T]:
        return iter(self.items())

    def wait_for(
        self,
        pred: Optional[Callable[[T], bool]] = None,
        *,
        timeout: float = 10.0,
        since: int = 0,
        what: str = "",
    ) -> T:
        """Returns the first entry at index `since` or later that satisfies `pred`."""
        deadline = time.monotonic() + timeout
        checked = since
        with self._cond:
            while True:
                for item in self._items[checked:]:
                    if pred is None or pred(item):
                        return item
                checked = max(checked, len(self._items))
                if self._closed is not None:
                    raise AssertionError(self._failure(what, f"closed: {self._closed}", since))
                left = deadline - time.monotonic()
                if left <= 0:
                    raise TimeoutError(self._failure(what, f"nothing within {timeout:g} s", since))
                self._cond.wait(left)

    def _failure(self, what: str, why: str, since: int) -> str:
        seen = self._items[since:]
        tail = "".join(f"\n  {item!r}" for item in seen[-8:])
        more = f" (last {min(len(seen), 8)} of {len(seen)})" if seen else ""
        return f"waiting for {self.what}{' ' + what if what else ''}: {why}; seen{more}:{tail or ' none'}"
