# SPDX-License-Identifier: BSD-2-Clause-Patent
"""How a kit build made the images beside it: built.json, which make kit
writes once both images are in place and make check reads to name the
kit in its reports. Its one reader and writer."""
import dataclasses
import json
import os
from typing import Optional

from kavu import cli

NAME = "built.json"
LIMIT = 1 << 16  # bytes: far more than a record takes


@dataclasses.dataclass(frozen=True)
class Settings:
    """What a kit build is made with; None where not given (the default,
    or with the kit's own default toolchain). name: the kit, for reports."""
    kit: Optional[str] = None        # a Debian release whose edk2 built it
    edk2: Optional[str] = None       # or an EDK II tree of one's own
    toolchain: Optional[str] = None
    target: Optional[str] = None
    name: Optional[str] = None

    def describe(self):
        """The kit, the toolchain and the target, in words."""
        return f"{self.name or 'the EDK II kit'}, {self.toolchain} {self.target}"


FIELDS = {f.name for f in dataclasses.fields(Settings)}
NEEDED = {"toolchain", "target", "edk2"}  # older records hold only these


class BuiltError(cli.Failure):
    """A built.json that is not one."""


def read(folder):
    """The Settings built.json in folder records, or None where there is none."""
    path = os.path.join(folder, NAME)
    try:
        kept = json.loads(cli.read_file(path, limit=LIMIT))
    except FileNotFoundError:
        return None
    except (OSError, ValueError, cli.Failure) as e:
        raise BuiltError(f"{path}: not the settings of a kit build ({e}); remove it, or run make kit") from None
    if not isinstance(kept, dict) or not NEEDED <= set(kept) <= FIELDS or \
            not all(v is None or isinstance(v, str) for v in kept.values()):
        raise BuiltError(f"{path}: not the settings of a kit build; remove it, or run make kit")
    return Settings(**kept)


def write(folder, settings):
    cli.write_file(os.path.join(folder, NAME), json.dumps(dataclasses.asdict(settings)) + "\n")


def remove(folder):
    cli.remove(os.path.join(folder, NAME))
