"""An asyncio event loop running in a background thread, with blocking calls into it.

Every fake of the simulator runs its servers on such a loop, so that test code (plain,
synchronous pytest functions) and the demo's main thread can drive them with ordinary calls.
"""

import asyncio
import threading
from typing import Any, Awaitable, Callable, Optional


class LoopThread:
    def __init__(self, name: str = "sim-loop") -> None:
        self.loop = asyncio.new_event_loop()
        self._thread = threading.Thread(target=self._run, name=name, daemon=True)
        self._thread.start()

    def _run(self) -> None:
        asyncio.set_event_loop(self.loop)
        self.loop.run_forever()

    def in_loop_thread(self) -> bool:
        return threading.current_thread() is self._thread

    def run(self, coro: Awaitable[Any], timeout: Optional[float] = 30.0) -> Any:
        """Runs a coroutine on the loop and waits for its result (or its exception)."""
        if self.in_loop_thread():
            raise RuntimeError("blocking call made from the simulator's own loop thread")
        future = asyncio.run_coroutine_threadsafe(coro, self.loop)
        try:
            return future.result(timeout)
        except TimeoutError:
            future.cancel()
            raise

    def call(self, fn: Callable[..., Any], *args: Any) -> Any:
        """Runs a plain function on the loop thread and returns its result."""

        async def wrapper() -> Any:
            return fn(*args)

        return self.run(wrapper())

    def stop(self) -> None:
        if self.loop.is_closed():
            return
        self.loop.call_soon_threadsafe(self.loop.stop)
        self._thread.join(timeout=5)
        if not self._thread.is_alive():
            self.loop.close()


_shared: Optional[LoopThread] = None
_shared_lock = threading.Lock()


def shared_loop() -> LoopThread:
    """The process-wide loop that fakes use unless they are given one."""
    global _shared
    with _shared_lock:
        if _shared is None:
            _shared = LoopThread()
        return _shared
