# SPDX-License-Identifier: MIT
"""tools/lava-jobs' artifacts folder, which is copied as it is to the lab: what a run
killed outright left is removed by the next run, and a signed disk that is not a
signature of the image being shipped is not shipped beside it."""
import os
import re
import pathlib
import subprocess

import pytest
import yaml

REPO = pathlib.Path(__file__).resolve().parents[2]
from fwtools.media import esp_image

LAVA_JOBS = REPO / "tools" / "lava-jobs"
URL = "https://lab.example.org/fwreport"


def lava_jobs(output, image, signed_disk):
    return subprocess.run(["/usr/bin/python3", LAVA_JOBS, "--artifacts-url", URL,
                           "--image", image, "--signed-disk", signed_disk, output],
                          capture_output=True, text=True, stdin=subprocess.DEVNULL, timeout=120)


def dead_pid():
    """The process ID of a process that has ended."""
    child = subprocess.Popen(["true"])
    child.wait()
    return child.pid


def test_what_a_killed_run_left_is_removed(image_path, tmp_path):
    artifacts, jobs = tmp_path / "out" / "artifacts", tmp_path / "out" / "jobs"
    artifacts.mkdir(parents=True)
    jobs.mkdir()
    # Names as a run's temporary files carry them: NAME.PID.RANDOM.partial.
    dead = dead_pid()
    abandoned = [artifacts / f"fwreport-esp.img.{dead}.k2j4h_x.partial",
                 jobs / f"edk2.yaml.{dead}.a8d9x2q.partial"]
    alive = [artifacts / f"fwreport.efi.{os.getpid()}.q1w2e3r.partial",
             artifacts / "notes.partial", artifacts / f"keep.{dead}.txt"]
    for path in abandoned + alive:
        path.write_bytes(b"part of a file")
    done = lava_jobs(tmp_path / "out", image_path, tmp_path / "no-signed-disk.img")
    assert done.returncode == 0, done.stderr
    assert [path for path in abandoned if path.exists()] == []
    assert [path for path in alive if not path.exists()] == []
    assert (artifacts / "fwreport-esp.img").is_file()


def changed(data):
    """`data` with one byte of its code changed: another image."""
    data = bytearray(data)
    data[0x1000] ^= 0xFF
    return bytes(data)


@pytest.mark.parametrize("kind, why", [
    ("this image signed", None),
    ("another image signed", "holds a signature of another image than {image} (an older "
                             "build?)"),
    ("an unsigned image", "holds an image that is not signed"),
])
def test_only_a_signature_of_this_image_is_shipped(kind, why, image_path, signed_image,
                                                   tmp_path):
    image = tmp_path / "fwreport.efi"
    image.write_bytes(image_path.read_bytes() if kind != "another image signed"
                      else changed(image_path.read_bytes()))
    disk = tmp_path / "fwreport-signed-esp.img"
    esp_image.make_esp_image(image_path if kind == "an unsigned image" else signed_image, disk)
    # An earlier run's link, which must not stay when the disk does not fit.
    artifacts = tmp_path / "out" / "artifacts"
    artifacts.mkdir(parents=True)
    (artifacts / "fwreport-signed-esp.img").symlink_to(disk)
    done = lava_jobs(tmp_path / "out", image, disk)
    assert done.returncode == 0, done.stderr
    link = artifacts / "fwreport-signed-esp.img"
    shipped = kind == "this image signed"
    # Every file a job fetches is among the artifacts, but the secure-boot job's signed
    # disk when it is left out; the ms-keys job then boots the unsigned disk.
    ms_keys = yaml.safe_load((tmp_path / "out" / "jobs" / "ms-keys.yaml").read_text())
    assert ms_keys["job_name"].startswith(
        "fwreport on ms-keys (the image signed with the test key)" if shipped
        else "fwreport on ms-keys (the unsigned image)"), ms_keys["job_name"]
    for job in sorted((tmp_path / "out" / "jobs").glob("*.yaml")):
        for url in urls_in(yaml.safe_load(job.read_text())):
            name = url.removeprefix(URL + "/")
            if not shipped and job.stem == "secure-boot" and name == "fwreport-signed-esp.img":
                continue
            assert (artifacts / name).is_file(), f"{job.stem}: {url}"
    if shipped:
        assert link.resolve() == disk.resolve() and "warning" not in done.stderr
        return
    assert not link.exists() and not link.is_symlink()
    assert (f"lava-jobs: warning: {disk} {why.format(image=image)}; it is not among the "
            "artifacts: the secure-boot job needs it, and the ms-keys job boots the unsigned "
            "disk without it (make signed-disk KEY=... CERT=...)"
            ) in done.stderr.splitlines(), done.stderr


# Artifact URLs that lava-jobs cannot append the files' names to, and why.
REFUSED_URLS = {
    "https://lab.example.org/fwreport?token=1": "a '?' or '#' ends the URL's path",
    "https://lab.example.org/fwreport/?": "a '?' or '#' ends the URL's path",
    "https://lab.example.org/fwreport#top": "a '?' or '#' ends the URL's path",
    "file:///srv/fwreport#": "a '?' or '#' ends the URL's path",
    "https://lab.example.org/fw report": "' ' cannot be in a URL as it is",
    "https://lab.example.org/fw\\report": "'\\\\' cannot be in a URL as it is",
    "https://lab.example.org/{disk}": "'{' cannot be in a URL as it is",
    "https://lab.example.org/%zz": "a '%' that is not followed by two hexadecimal digits",
    "ftp://lab.example.org/fwreport": "not an http://, https:// or file:// URL",
    "https:lab.example.org/fwreport": "not an http://, https:// or file:// URL",
    "lab.example.org/fwreport": "not an http://, https:// or file:// URL",
    "https:///fwreport": "no host",
    "https://lab.example.org:http/fwreport": "its port is not a number",
    "https://ci:secret@lab.example.org/fwreport": "a user or password in the URL",
    "file://lab.example.org/srv/fwreport": "a file:// URL names a folder of this machine",
    "file://srv/fwreport": "a file:// URL names a folder of this machine",
}


@pytest.mark.parametrize("url", REFUSED_URLS)
def test_an_artifact_url_the_names_cannot_follow_is_refused(url, image_path, tmp_path):
    done = subprocess.run(["/usr/bin/python3", LAVA_JOBS, "--artifacts-url", url, "--image",
                           image_path, tmp_path / "out"], capture_output=True, text=True,
                          stdin=subprocess.DEVNULL, timeout=120)
    assert done.returncode == 1
    (line,) = done.stderr.splitlines()
    assert line.startswith(f"lava-jobs: --artifacts-url {url!r}: {REFUSED_URLS[url]}"), line
    assert not (tmp_path / "out").exists()


def urls_in(value):
    """Every `url` of a job, wherever it is."""
    if isinstance(value, dict):
        return [found for key, item in value.items()
                for found in ([item] if key == "url" else urls_in(item))]
    if isinstance(value, list):
        return [found for item in value for found in urls_in(item)]
    return []


@pytest.mark.parametrize("url", ["https://lab.example.org", "https://lab.example.org/a/b/",
                                 "http://[::1]:8000/fw%20report", "file:///srv/fw'report",
                                 "file://localhost/srv/fwreport", "HTTPS://lab.example.org/x"])
def test_every_file_of_a_job_is_its_own_url_below_the_artifact_url(url):
    from fwtools.lava import lava_job
    from fwtools.runner import setups
    base = url.rstrip("/") + "/"
    for setup in setups.SET_UPS:
        if not setup.no_lava_job:
            for job in lava_job.jobs(setup, url, True).values():
                urls = urls_in(job)
                assert urls and len(set(urls)) == len(urls), urls
                assert all(found.startswith(base) and "//" not in found[len(base) - 1:]
                           for found in urls), urls


MARKER = re.compile(r"fwreport-job ([0-9a-f]{16}): ")


def markers_in(output):
    """The markers of the lines a run's jobs look for, and those its disks' scripts echo."""
    found = {}
    for job in sorted((output / "jobs").glob("*.yaml")):
        found[job.name] = set(MARKER.findall(job.read_text()))
    disks = {"fwreport-shell.img": "::/startup.nsh", "fwreport-bootefi-sd.img": "::/boot.scr"}
    for disk, script in disks.items():
        partition = f"{output / 'artifacts' / disk}@@{esp_image.PARTITION_START * esp_image.SECTOR}"
        text = subprocess.run(["mtype", "-i", partition, script], capture_output=True,
                              check=True, env=dict(os.environ, MTOOLSRC=os.devnull)).stdout
        found[disk] = set(MARKER.findall(text.replace(b"\0", b"").decode("latin-1")))
    return found


def test_each_run_has_a_marker_of_its_own_that_its_jobs_and_disks_share(image_path, tmp_path):
    markers = []
    for run in ("one", "two"):
        done = lava_jobs(tmp_path / run, image_path, tmp_path / "no-signed-disk.img")
        assert done.returncode == 0, done.stderr
        found = markers_in(tmp_path / run)
        assert {"edk2.yaml", "rpi3-bootefi.yaml"} <= found.keys()
        used = [marker for marker in found.values() if marker]
        assert len(used) >= 4 and all(marker == used[0] for marker in used), found
        (marker,) = used[0]
        markers.append(marker)
    assert markers[0] != markers[1]


@pytest.mark.parametrize("marker", ["0123456789abcde", "0123456789abcdef0", "0123456789ABCDEF",
                                    "0123456789abcdeg", "$(reboot)"])
def test_a_marker_that_is_not_16_hexadecimal_digits_is_refused(marker, image_path, tmp_path):
    done = subprocess.run(["/usr/bin/python3", LAVA_JOBS, "--artifacts-url", URL, "--image",
                           image_path, "--marker", marker, tmp_path / "out"],
                          capture_output=True, text=True, stdin=subprocess.DEVNULL, timeout=120)
    assert done.returncode == 2
    assert done.stderr.splitlines()[-1] == (f"lava-jobs: error: argument --marker: {marker!r} "
                                            "is not 16 hexadecimal digits (0-9, a-f)")
    assert not (tmp_path / "out").exists()
