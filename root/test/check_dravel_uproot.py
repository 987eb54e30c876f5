"""Reads the Dravel file of dravel_uproot_writer with uproot, which shares no
code with ROOT, and checks branch types and values; a second argument is
ROOT's compression setting every branch must have been written with.

The frame written: channel ch, tick t holds 10 ch + t, six ticks, two per
bin; tag "orig" on channels 0-3 with summary 0.5, 1.5, 2.5, 3.5; tag "gauss"
on channels 2 and 3; mask "bad" {1: [(3, 5)], 3: [(0, 2), (4, 6)]}.

uproot reads the vectors and run numbers as arrays. It does not decode the
elements of a TClonesArray written member-wise (ROOT's default for arrays
of TH1F), so for the waveform branches this checks the branch class, the
array's own header (element class and count) and the bin contents that
close each entry, the TArrayF part of the elements.
"""

import struct
import sys

import numpy as np
import uproot  # a missing uproot fails this test


def bins_of(channel):
    """Under- and overflow with the three bins of two ticks each."""
    return [0.0, 20 * channel + 1, 20 * channel + 5, 20 * channel + 9, 0.0]


def check(cond, what):
    if not cond:
        raise SystemExit("FAIL: " + what)


def list_branch(tree, name, typename, expected):
    branch = tree[name]
    check(branch.typename == typename, f"{name} is {branch.typename}, not {typename}")
    values = branch.array(library="np")
    check(len(values) == 1, f"{name} has {len(values)} entries")
    check(np.array_equal(values[0], expected), f"{name} holds {values[0]}, not {expected}")


def clones_header(entry):
    """Element class and count of a TClonesArray entry of an object branch."""
    pos = 1 + entry[0] + 1  # the leaf's class name, NUL-terminated
    pos += 4 + 2  # byte count and version of the array
    pos += 2 + 4 + 4  # its TObject: version, unique id, bits
    pos += 1 + entry[pos]  # its name
    clen = entry[pos]
    cls = bytes(entry[pos + 1 : pos + 1 + clen]).decode()
    pos += 1 + clen
    (count,) = struct.unpack(">i", bytes(entry[pos : pos + 4]))
    return cls, count


def tail_arrays(entry, count, ncells):
    """The TArrayF part of each element, streamed member-wise: every
    element's length, then per element a one-byte marker and its floats."""
    size = 1 + 4 * ncells
    tail = bytes(entry[len(entry) - count * (4 + size) :])
    lengths = struct.unpack(f">{count}i", tail[: 4 * count])
    check(all(n == ncells for n in lengths), f"element lengths {lengths}, not {ncells}")
    out = []
    for k in range(count):
        start = 4 * count + k * size + 1
        out.append(list(struct.unpack(f">{ncells}f", tail[start : start + 4 * ncells])))
    return out


def waveform_branch(tree, name, channels):
    branch = tree[name]
    check(branch.typename == "TClonesArray", f"{name} is {branch.typename}")
    check(type(branch).__name__.startswith("Model_TBranchObject"), f"{name} is a {type(branch).__name__}")
    try:
        decoded = branch.array(library="np")[0]
    except uproot.deserialization.DeserializationError:
        decoded = None
    if decoded is not None:
        # A later uproot may decode the elements; then check them directly.
        hists = [decoded[k] for k in range(len(channels))]
        for ch, hist in zip(channels, hists):
            check(list(hist.values(flow=True)) == bins_of(ch), f"{name} channel {ch}")
        print(f"{name}: uproot decoded {len(hists)} TH1F")
        return
    basket = branch.basket(0)
    entry = basket.data[basket.byte_offsets[0] : basket.byte_offsets[1]]
    cls, count = clones_header(entry)
    check(cls.split(";")[0] == "TH1F", f"{name} holds {cls}")
    check(count == len(channels), f"{name} holds {count} elements, not {len(channels)}")
    for ch, values in zip(channels, tail_arrays(entry, count, 5)):
        check(values == bins_of(ch), f"{name} channel {ch}: {values} != {bins_of(ch)}")
    print(f"{name}: element class {cls}, {count} elements, bins checked from the raw entry; "
          "uproot cannot decode the member-wise TClonesArray")


def main(path, compression=None):
    tree = uproot.open(path)["Event/Sim"]
    if compression is not None:
        check(tree.file.fCompress == compression, f"file setting {tree.file.fCompress}")
        for branch in tree.branches:
            setting = branch.member("fCompress")
            check(setting == compression, f"{branch.name} compressed with {setting}")
    check(tree.classname == "TTree", tree.classname)
    check(tree.num_entries == 1, f"{tree.num_entries} entries")
    for name in ("runNo", "subRunNo", "eventNo"):
        list_branch_value = tree[name].array(library="np")
        check(tree[name].typename == "int32_t", f"{name} is {tree[name].typename}")
        check(list(list_branch_value) == [0], f"{name} holds {list_branch_value}")
    list_branch(tree, "raw_channelId", "std::vector<int32_t>", [0, 1, 2, 3])
    list_branch(tree, "calibGaussian_channelId", "std::vector<int32_t>", [2, 3])
    list_branch(tree, "channelThreshold", "std::vector<double>", [0.5, 1.5, 2.5, 3.5])
    list_branch(tree, "badChannel", "std::vector<int32_t>", [1, 3, 3])
    list_branch(tree, "badBegin", "std::vector<int32_t>", [3, 0, 4])
    list_branch(tree, "badEnd", "std::vector<int32_t>", [5, 2, 6])
    waveform_branch(tree, "raw_wf", [0, 1, 2, 3])
    waveform_branch(tree, "calibGaussian_wf", [2, 3])
    print("uproot read", path)


if __name__ == "__main__":
    if len(sys.argv) not in (2, 3):
        raise SystemExit("usage: check_dravel_uproot.py FILE.root [COMPRESSION]")
    main(sys.argv[1], *(int(arg) for arg in sys.argv[2:]))
