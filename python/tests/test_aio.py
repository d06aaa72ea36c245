"""The asyncio interface against the simulated controller: calls off the
loop, watch as an async iterator, jobs awaited with progress, cancellation."""
import asyncio
import time

import pytest

import qmxlib
from qmxlib.aio import AsyncController

PORT = "COM1:115200,E,8,1@0xF7"


@pytest.mark.asyncio
async def test_read_write_and_identify(sim, settings):
    async with AsyncController(PORT, com_dir=sim.com_dir, settings=settings) as c:
        assert await c.read(0x1104) == 300
        await c.write(0x1104, 451, type="UInt16")
        assert await c.read(0x1104) == 451
        assert await c.identify()
    with pytest.raises(qmxlib.PortClosedError):
        await c.read(0x1104)


@pytest.mark.asyncio
async def test_the_loop_runs_while_the_library_waits(sim, settings):
    # A read that waits out its time-out (no such controller address) must
    # not stop the loop: a ticker keeps ticking meanwhile.
    slow = dict(settings, **{"Max Response Timeout": 300})
    async with AsyncController("COM1:115200,E,8,1@0x05", com_dir=sim.com_dir,
                               settings=slow) as c:
        ticks = 0

        async def ticker():
            nonlocal ticks
            while True:
                await asyncio.sleep(0.01)
                ticks += 1

        task = asyncio.create_task(ticker())
        started = time.monotonic()
        with pytest.raises(qmxlib.NoAnswerError):
            await c.read(0x1104)
        waited = time.monotonic() - started
        task.cancel()
        # At least a third of the 10 ms ticks the wait allowed came through.
        assert ticks >= waited / 0.01 / 3, (ticks, waited)


@pytest.mark.asyncio
async def test_watch_is_an_async_iterator(sim, settings):
    async with AsyncController(PORT, com_dir=sim.com_dir, settings=settings) as c:
        seen = {}
        async for var_id, value in c.watch([0x1104, 0x1107], timeout=10):
            seen[var_id] = value
            if len(seen) == 2:
                break
        assert seen == {0x1104: 300, 0x1107: 1.25}
        # The supervision ended with the loop: a job can be posted again.
        job = await c.delay(10)
        await job


@pytest.mark.asyncio
async def test_a_job_is_awaited_with_its_progress(sim, settings):
    async with AsyncController(PORT, com_dir=sim.com_dir, settings=settings) as c:
        await asyncio.gather(*(asyncio.to_thread(c.sync.store, var_id, 0, type_)
                               for var_id, type_ in [(0x1104, "UInt16"), (0x1107, "Float32")]))
        job = await c.read_all()
        percents = [percent async for percent, state in job.progress()]
        await job
        assert percents[-1] == 100 and percents == sorted(percents)


@pytest.mark.asyncio
async def test_cancelling_the_task_aborts_the_job(sim, settings):
    async with AsyncController(PORT, com_dir=sim.com_dir, settings=settings) as c:
        job = await c.delay(30000)
        task = asyncio.create_task(job.wait())
        await asyncio.sleep(0.2)
        task.cancel()
        with pytest.raises(asyncio.CancelledError):
            await task
        # The library ended the job: its state is Aborted, then idle.
        state, _ = await job.status()
        assert state in (qmxlib.ABORTED, qmxlib.IDLE)
