"""asyncio interface of the binding: the library's calls run on one thread of
their own, never on the event loop.

    import asyncio
    from qmxlib.aio import AsyncController

    async def main():
        async with AsyncController("COM1:115200") as c:
            print(await c.read(0x1104))
            await c.write(0x1104, 301, type="UInt16")
            async for change in c.watch([0x1104], timeout=5):
                print(change)
            job = await c.read_all()
            async for percent, state in job.progress():
                print(percent, state)
            await job

    asyncio.run(main())

Cancelling the task that awaits a job aborts the job in the library (a C
call already running on the library's thread finishes first)."""
import asyncio
import concurrent.futures
import functools
import threading

from .controller import ABORTED, COMPLETE, ERROR, Controller, Job, JobProgress, _TERMINAL
from .errors import JobAborted, JobError, QmxTimeout

# The library's state is process-wide and its calls block: one thread runs
# them all, in the order they were made.
_executor = None
_executor_lock = threading.Lock()


def _library_thread():
    global _executor
    with _executor_lock:
        if _executor is None:
            _executor = concurrent.futures.ThreadPoolExecutor(max_workers=1,
                                                              thread_name_prefix="qmxlib")
        return _executor


async def _call(function, *args, **kwargs):
    loop = asyncio.get_running_loop()
    return await loop.run_in_executor(_library_thread(),
                                      functools.partial(function, *args, **kwargs))


class AsyncJob:
    """A job of the library's worker, awaitable: `await job` returns on
    Complete and raises JobError or JobAborted like Job.wait(). Cancelling the
    awaiting task aborts the job."""

    def __init__(self, job: Job, poll: float = 0.02):
        self._job = job
        self._poll = poll
        self.kind = job.kind

    async def status(self):
        """(state, percent) as the library reports them now."""
        return await _call(self._job.status)

    async def cancel(self):
        """Stop the job (QMX_AbortFileTransfer)."""
        await _call(self._job.cancel)

    async def progress(self):
        """(percent, state) each time either changes, until the job ends; state
        by name ("running", "complete", "error", "aborted")."""
        last = None
        while True:
            state, percent = await self.status()
            if (percent, state) != last:
                last = (percent, state)
                yield percent, JobProgress.from_status(state, percent).state
            if state in _TERMINAL or state not in self._job._states or self._job._cancelled:
                return
            await asyncio.sleep(self._poll)

    async def wait(self, timeout: float = None):
        """Wait until the job ends (see Job.wait); QmxTimeout after timeout s."""
        try:
            if timeout is None:
                return await self._finish()
            return await asyncio.wait_for(self._finish(), timeout)
        except asyncio.TimeoutError:
            await self.cancel()
            raise QmxTimeout(f"{self.kind} job still running after {timeout} s") from None

    async def _finish(self):
        try:
            async for _ in self.progress():
                pass
        except asyncio.CancelledError:
            # The task was cancelled: so is the job, in the library.
            await asyncio.shield(_call(self._job.cancel))
            raise
        return await _call(self._job.wait, 0)

    def __await__(self):
        return self.wait().__await__()


class AsyncController:
    """A Controller whose methods are coroutines. Open it with `async with`
    (or `await c.open()`); every call runs on the library's own thread."""

    def __init__(self, port=None, com_dir=None, settings=None):
        self._port = port
        self._com_dir = com_dir
        self._settings = settings
        self.sync = None  # the Controller behind, once opened
        # Watches not yet finished: an async generator left by `break` is
        # only finalised later, and its supervision would refuse every job.
        self._watches = set()

    async def _end_watches(self):
        for watch in list(self._watches):
            await watch.aclose()
            self._watches.discard(watch)

    async def open(self):
        self.sync = await _call(Controller, self._port, self._com_dir, self._settings)
        return self

    async def close(self):
        await self._end_watches()
        if self.sync is not None:
            await _call(self.sync.close)

    async def __aenter__(self):
        return await self.open()

    async def __aexit__(self, *exc):
        await self.close()
        return False

    def _controller(self):
        if self.sync is None:
            raise RuntimeError("AsyncController is not open: use `async with` or await open()")
        return self.sync

    # Device calls that return a value.
    async def identify(self):
        return await _call(self._controller().identify)

    async def read(self, var_id):
        return await _call(self._controller().read, var_id)

    async def read_text(self, var_id):
        return await _call(self._controller().read_text, var_id)

    async def write(self, var_id, value, type=None, timeout=5.0):
        return await _call(self._controller().write, var_id, value, type=type, timeout=timeout)

    async def eval(self, expression, online=False):
        return await _call(self._controller().eval, expression, online=online)

    async def alarms(self, historical=False):
        return await _call(self._controller().alarms, historical)

    async def acknowledge(self, number=None):
        return await _call(self._controller().acknowledge, number)

    async def clock(self):
        return await _call(lambda: self._controller().clock)

    async def set_clock(self, when):
        def assign():
            self._controller().clock = when
        return await _call(assign)

    async def link_statistics(self):
        return await _call(self._controller().link_statistics)

    async def comm_status(self):
        return await _call(self._controller().comm_status)

    # Jobs: posted on the library's thread, awaited on the loop. A job ends
    # the watches first (the worker runs one job at a time).
    async def _post(self, method, *args, **kwargs):
        await self._end_watches()
        return AsyncJob(await _call(method, *args, **kwargs))

    async def read_all(self):
        return await self._post(self._controller().read_all)

    async def write_many(self, items):
        return await self._post(self._controller().write_many, items)

    async def run_function(self, function_id, stage=0):
        return await self._post(self._controller().run_function, function_id, stage)

    async def delay(self, ms):
        return await self._post(self._controller().delay, ms)

    async def download_firmware(self, path, selection, **options):
        return await self._post(self._controller().download_firmware, path, selection,
                                wait=False, **options)

    def watch(self, ids, timeout=None, interval=0.05):
        """An async iterator of (id, value) changes; see _watch."""
        this = []
        changes = self._watch(this, ids, timeout, interval)
        this.append(changes)
        self._watches.add(changes)
        return changes

    async def _watch(self, this, ids, timeout=None, interval=0.05):
        """Like Controller.watch: each change as it comes. The loop sleeps
        between short looks at the library, so other calls go on meanwhile;
        ends after timeout seconds, or when the task is cancelled (which also
        ends the supervision)."""
        controller = self._controller()
        ids = list(ids)
        await _call(controller._start_watch, ids)
        loop = asyncio.get_running_loop()
        deadline = None if timeout is None else loop.time() + timeout
        last = {}
        try:
            while deadline is None or loop.time() < deadline:
                for change in await _call(controller._watch_changes, ids, last):
                    yield change
                await asyncio.sleep(interval)
        finally:
            self._watches.discard(this[0])
            await asyncio.shield(_call(controller._stop_watch))


__all__ = ["AsyncController", "AsyncJob", "COMPLETE", "ERROR", "ABORTED", "JobError",
           "JobAborted"]
