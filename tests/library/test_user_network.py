# SPDX-License-Identifier: MIT
"""The user network every network boot runs on keeps its packets inside QEMU."""
import pathlib

import pytest

from fwtools.runner.qemu import user_network_args


@pytest.mark.parametrize("kwargs, netdev", [
    ({}, "user,id=net0,restrict=on"),
    ({"tftp": "/srv/a,b", "bootfile": "fwreport.efi"},
     "user,id=net0,restrict=on,tftp=/srv/a,,b,bootfile=fwreport.efi"),
    # A template another program fills is kept as it is.
    ({"tftp": "{disk}"}, "user,id=net0,restrict=on,tftp={disk}"),
    ({"bootfile": "http://10.0.2.100/fwreport.efi",
      "guestfwd": ["tcp:10.0.2.100:80-cmd:/x/relay 127.0.0.1,8080"]},
     "user,id=net0,restrict=on,bootfile=http://10.0.2.100/fwreport.efi,"
     "guestfwd=tcp:10.0.2.100:80-cmd:/x/relay 127.0.0.1,,8080"),
])
def test_the_network_is_restricted_and_values_stay_values(kwargs, netdev):
    args = user_network_args("e1000", **kwargs)
    assert args == ["-netdev", netdev, "-device", "e1000,netdev=net0"]


def test_a_folder_is_served_by_its_absolute_path(tmp_path, monkeypatch):
    monkeypatch.chdir(tmp_path)
    (netdev,) = [value for value in user_network_args("e1000", tftp=pathlib.Path("served"))
                 if value.startswith("user,")]
    assert netdev == f"user,id=net0,restrict=on,tftp={tmp_path}/served"
