"""varnex plot on a viewer-format file gives one PNG per frame histogram; on a
ROOT file that holds no frame (a Dravel file without waveforms) it says so and fails.

usage: check_lumrix_plot.py VARNEX FOLDER  (FOLDER as lumrix_uproot_writer left it)"""
import pathlib
import struct
import subprocess
import sys


def png_size(path):
    data = path.read_bytes()
    if data[:8] != b"\x89PNG\r\n\x1a\n" or data[12:16] != b"IHDR":
        return None
    return struct.unpack(">II", data[16:24])


def main(varnex, folder):
    folder = pathlib.Path(folder)
    failures = []
    pictures = folder / "pictures"
    done = subprocess.run([varnex, "plot", str(folder / "lumrix.root"), "-o", str(pictures)],
                          capture_output=True, text=True)
    if done.returncode != 0:
        failures.append(f"plot failed: {done.stderr}")
    # hu_raw, hv_raw, hw_raw and hv_gauss: summaries of the same names are not pictures.
    want = ["hu_raw.png", "hv_gauss.png", "hv_raw.png", "hw_raw.png"]
    got = sorted(p.name for p in pictures.glob("*.png"))
    if got != want:
        failures.append(f"pictures {got} != {want}")
    if sorted(pathlib.Path(line).name for line in done.stdout.split()) != want:
        failures.append(f"listed {done.stdout!r}")
    for name in got:
        size = png_size(pictures / name)
        if not size or size[0] < 100 or size[1] < 100:
            failures.append(f"{name} is not a picture: {size}")

    other = subprocess.run([varnex, "plot", str(folder / "input.root"), "-o", str(pictures)],
                           capture_output=True, text=True)
    if other.returncode == 0 or "holds no frame to draw" not in other.stderr:
        failures.append(f"a file of another layout: rc {other.returncode}, {other.stderr!r}")
    absent = subprocess.run([varnex, "plot", str(folder / "absent.root")], capture_output=True,
                            text=True)
    if absent.returncode == 0 or "absent.root" not in absent.stderr:
        failures.append(f"an absent file: rc {absent.returncode}, {absent.stderr!r}")

    for what in failures:
        print("FAIL:", what)
    print("varnex plot:", "ok" if not failures else "FAILED")
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main(sys.argv[1], sys.argv[2]))
