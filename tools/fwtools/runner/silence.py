# SPDX-License-Identifier: MIT
"""How long each set-up's console is silent before the image starts: the figure a
set-up's stall limit is a few times of (SetUp.silence; boot.stall_limit)."""
import concurrent.futures
import dataclasses
import os
import pathlib
import tempfile

from fwtools.cli.errors import UserError
from fwtools.files import file_errors
from . import qemu, setups


@dataclasses.dataclass
class Silences:
    """The longest silence of each boot, by set-up name, and a line for each boot that
    failed ("NAME: why")."""
    figures: dict[str, list[float]]
    failures: list[str]


def boot_one(setup: setups.SetUp, image: pathlib.Path,
             timeout: float) -> tuple[float | None, str | None]:
    """(longest silence in s, None) or (None, why the boot failed)."""
    try:
        with qemu.console_times_kept() as kept:
            setup.boot_path.run(setup, setups.Target(image=image), setup.example, timeout=timeout,
                           on_retry=lambda line: None)
    except UserError as error:
        return None, str(error)
    except OSError as error:
        return None, file_errors.describe(error)
    return max(times.longest_silence() for times in kept), None


def measure(names: list[str], boots: int, image: pathlib.Path, timeout: float) -> Silences:
    """Boots each named set-up `boots` times, all at once, as a loaded machine would run
    them. Warm set-ups save their machine in a folder of this run's own, so that their
    first boots measure the cold boot that saves it and the others the restore."""
    silences = Silences({name: [] for name in names}, [])
    with tempfile.TemporaryDirectory(prefix="fwreport-silence-") as states:
        os.environ["FWREPORT_SAVED_STATES"] = states
        jobs = [setups.BY_NAME[name] for name in names for _ in range(boots)]
        pool = concurrent.futures.ThreadPoolExecutor(len(jobs))
        try:
            futures = {pool.submit(boot_one, setup, image, timeout): setup.name
                       for setup in jobs}
            for future in concurrent.futures.as_completed(futures):
                silence, failure = future.result()
                if failure is None:
                    silences.figures[futures[future]].append(silence)
                else:
                    silences.failures.append(f"{futures[future]}: {failure}")
        except BaseException:
            qemu.stop_all()
            raise
        finally:
            pool.shutdown(wait=True, cancel_futures=True)
    return silences
