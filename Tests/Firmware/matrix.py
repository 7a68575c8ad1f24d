#!/usr/bin/env python3
"""make matrix: every firmware and target against every check, in one table
(printed, and written to build/matrix.md). Boots kept by make test are
reused when they are newer than the images, the shell, the firmware and the
harness; the others are booted first, in parallel.

  matrix.py --build DIR [--arch A ...] [--jobs N]
"""
import argparse
import concurrent.futures
import datetime
import glob
import json
import os
import subprocess
import sys

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, HERE)
import firmware  # noqa: E402
import firmwares  # noqa: E402  (on the path through firmware)

# One row per firmware and target: which boot answers which column.
EDK2 = {"shell": "shell", "probe": "probe", "bootmgr": "bootmgr"}
UBOOT = {"shell": "uboot_shell", "probe": "uboot_probe", "bootmgr": "uboot_bootmgr"}
SECURE = {"probe": "secureboot_probe_signed", "bootmgr": "secureboot_signed",
          "secure": ["secureboot_unsigned", "secureboot_probe_unsigned"]}
# No shell for RISC-V: U-Boot's boot manager starts the probe, and Kavu directly.
UBOOT_NO_SHELL = {"probe": "uboot_bootmgr_probe", "bootmgr": "uboot_bootmgr"}
ROWS = [("EDK II", a, EDK2) for a in ("ia32", "x64")] + [("EDK II, Secure Boot", "x64", SECURE)] + \
       [("EDK II", a, EDK2) for a in ("aa64", "arm")] + [("U-Boot", a, UBOOT) for a in ("ia32", "x64", "aa64", "arm")] + \
       [("U-Boot", "riscv64", UBOOT_NO_SHELL)]
COLUMNS = ["firmware", "target", "shell run", "status", "probe", "boot manager", "Secure Boot",
           "Kavu's \"\\n\\r\" on the serial line", "boot (s)"]


def boot_dir(build, arch, scenario):
    return os.path.join(build, "firmware", arch, scenario)


def inputs(build, arch):
    """What a kept boot must be newer than."""
    files = [os.path.join(build, arch, n) for n in ("Kavu.efi", "Probe.efi", "Shell.efi")]
    files += glob.glob(os.path.join(firmware.TOP, "Tools", "*.py")) + [os.path.join(HERE, "firmware.py")]
    machine = firmwares.UBOOT[arch]["machine"]
    files += [firmwares.ARCHES.get(arch, {}).get("code", "")] + [machine[i + 1] for i, a in enumerate(machine)
                                                                  if a in ("-bios", "-kernel")]
    return [f for f in files if os.path.exists(f)]


def fresh(build, arch, scenario):
    out = boot_dir(build, arch, scenario)
    try:
        with open(os.path.join(out, "boot.json")) as f:
            done = json.load(f)["outcome"] == "done"
        kept = os.path.getmtime(os.path.join(out, "serial.log"))
    except (OSError, ValueError, KeyError):
        return False
    return done and all(os.path.getmtime(f) <= kept for f in inputs(build, arch))


def boot(build, arch, scenario):
    done = subprocess.run([sys.executable, os.path.join(HERE, "firmware.py"), "boot", "--arch", arch, "--build", build,
                           "--scenario", scenario, "--out", boot_dir(build, arch, scenario)],
                          stdout=subprocess.PIPE, stderr=subprocess.STDOUT, text=True)
    return done.returncode, done.stdout.strip()


def results(build, arch, scenario):
    """{check: None if it passed, else what failed} for one kept boot."""
    out = boot_dir(build, arch, scenario)
    try:
        log = firmware.read(os.path.join(out, "serial.log"))
        text = firmware.serial_text(log, scenario.startswith("uboot_"))
    except (OSError, AssertionError) as e:
        return {name: str(e) for name in firmware.CHECKS[scenario]}
    found = {}
    for name, check in firmware.CHECKS[scenario].items():
        try:
            check(text, arch, out)
            found[name] = None
        except (AssertionError, firmware.disk.DiskError) as e:
            found[name] = str(e)
    return found


def cell(build, arch, scenario, names, ok):
    """ok, or FAIL with the first failed check and the kept log."""
    found = results(build, arch, scenario)
    failed = [n for n in names if found.get(n, "not run")]
    if failed:
        return f"FAIL {failed[0]}: `{os.path.relpath(boot_dir(build, arch, scenario), os.getcwd())}/serial.log`"
    return ok


def line_ends(build, arch, scenario):
    log = firmware.read(os.path.join(boot_dir(build, arch, scenario), "serial.log"))
    first = b"Test of gSt 1"
    at = log.find(first)
    if at < 0:
        return "—"
    after = log[at + len(first):at + len(first) + 3]
    if after.startswith(b"\n\r"):
        return "as sent (LF CR)"
    if after.startswith(b"\r\n\r"):
        return "each LF turned into CR LF"
    return f"other: {after!r}"


def seconds(build, arch, scenario):
    try:
        with open(os.path.join(boot_dir(build, arch, scenario), "boot.json")) as f:
            kept = json.load(f)
    except (OSError, ValueError):
        return "—"
    return f"{kept['seconds']:.1f}" + (" (retried)" if kept.get("retried") else "")


def row(build, name, arch, boots):
    cells = [name, arch]
    if "shell" in boots:
        cases = firmware.SHELL_CASES
        cells.append(cell(build, arch, boots["shell"], [f"lines_{c}" for c in cases] + ["no_tag_after_run"],
                          f"4 lines exact, {len(cases)}/{len(cases)} command lines"))
        cells.append(cell(build, arch, boots["shell"], [f"status_{c}" for c in cases], f"0x0, {len(cases)}/{len(cases)}"))
    elif arch in firmwares.ARCHES:
        cells += ["— (the firmware refuses the shell)", "—"]
    else:
        cells += ["— (no UEFI Shell for this target)", "—"]
    n = len(firmware.PROBE_CHECKS)
    cells.append(cell(build, arch, boots["probe"], firmware.PROBE_CHECKS + ["summary"], f"{n}/{n}"))
    bootmgr = boots["bootmgr"]
    said = "r = 3" if bootmgr.startswith("uboot") else "Unsupported"
    cells.append(cell(build, arch, bootmgr, list(firmware.CHECKS[bootmgr]), f"no-shell line, {said}"))
    if "secure" in boots:
        unsigned, probe = boots["secure"]
        verdicts = [cell(build, arch, unsigned, list(firmware.CHECKS[unsigned]), "unsigned Kavu refused (Access Denied)"),
                    cell(build, arch, probe, list(firmware.CHECKS[probe]), "LoadImage of unsigned Kavu: EFI_ACCESS_DENIED")]
        cells.append("; ".join(verdicts))
    else:
        cells.append("—")
    main = boots.get("shell", boots["probe"])
    cells += [line_ends(build, arch, main), seconds(build, arch, main)]
    return cells


def versions():
    def package(p):
        done = subprocess.run(["dpkg-query", "-W", "-f", "${Version}", p], capture_output=True, text=True)
        return done.stdout or "not installed"
    git = subprocess.run(["git", "-C", firmware.TOP, "describe", "--always", "--dirty"], capture_output=True, text=True)
    packages = ["ovmf", "ovmf-ia32", "qemu-efi-aarch64", "qemu-efi-arm", "u-boot-qemu", "opensbi", "qemu-system-x86",
                "qemu-system-arm", "qemu-system-misc"]
    return [f"Kavu {git.stdout.strip() or 'unknown'}, {datetime.date.today().isoformat()}; QEMU TCG.",
            "Debian packages: " + ", ".join(f"{p} {package(p)}" for p in packages) + "."]


def main():
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--build", required=True)
    parser.add_argument("--jobs", type=int, default=max(1, (os.cpu_count() or 2) - 1))
    opts = parser.parse_args()
    build = os.path.abspath(opts.build)

    needed = {(arch, s) for _, arch, boots in ROWS for b in boots.values() for s in ([b] if isinstance(b, str) else b)}
    stale = sorted(b for b in needed if not fresh(build, *b))
    print(f"matrix: {len(needed) - len(stale)} boots reused, {len(stale)} to boot", flush=True)
    with concurrent.futures.ThreadPoolExecutor(opts.jobs) as pool:
        for (arch, scenario), (code, said) in zip(stale, pool.map(lambda b: boot(build, *b), stale)):
            if code != 0:
                print(f"matrix: {arch} {scenario}: {said.splitlines()[-1] if said else 'failed'}", flush=True)

    rows = [row(build, *r) for r in ROWS]
    lines = ["# Kavu conformance matrix", "", *versions(), "",
             "| " + " | ".join(COLUMNS) + " |", "|" + "---|" * len(COLUMNS)]
    lines += ["| " + " | ".join(r) + " |" for r in rows]
    failed = sum("FAIL" in c for r in rows for c in r)
    lines += ["", f"{len(rows)} rows, {failed} failing cells. Shell run: the four lines byte for byte after each "
              "command line (none, many arguments, non-ASCII letters), no tag after the runs. Probe: the verdicts of "
              "the recording console at OutputString. Serial line: how the firmware's console rendered line 1's end."]
    text = "\n".join(lines) + "\n"
    print(text)
    with open(os.path.join(build, "matrix.md"), "w") as f:
        f.write(text)
    print(f"[written to {os.path.join(build, 'matrix.md')}]")
    return 1 if failed else 0


if __name__ == "__main__":
    sys.exit(main())
