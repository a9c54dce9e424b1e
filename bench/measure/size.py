"""The size rows of the benchmark: the launcher stub and a packed hello world
against their targets, each with its bytes per PE section."""
import os
import struct
import subprocess

KB = 1024
STUB_TARGET = 150 * KB
STUB_STRETCH = 128 * KB
PACKED_HELLO_TARGET = 160 * KB


def sections(exe):
    """(name, bytes in the file) of each section of the PE image EXE."""
    with open(exe, "rb") as f:
        data = f.read(4096)
    pe = struct.unpack_from("<I", data, 0x3C)[0]
    count = struct.unpack_from("<H", data, pe + 6)[0]
    optional = struct.unpack_from("<H", data, pe + 20)[0]
    table = pe + 24 + optional
    found = []
    for i in range(count):
        name, _, _, raw_size = struct.unpack_from("<8sIII", data, table + 40 * i)
        found.append((name.rstrip(b"\0").decode("ascii", "replace"), raw_size))
    return found


def figures(exe):
    return {"bytes": os.path.getsize(exe), "sections": sections(exe)}


def measure(pack, stub, bin_dir, work):
    """The stub's figures and those of the hello world packed into it."""
    hello = os.path.join(bin_dir, "bench", "bench_hello.dll")
    out = os.path.join(work, "packed", "hello.exe")
    os.makedirs(os.path.dirname(out), exist_ok=True)
    subprocess.run([pack, "build", "--app", hello, "--stub", stub, "--quiet", "-o", out], check=True)
    return {"stub": figures(stub), "packed_hello": figures(out)}


def breakdown(figure):
    parts = ", ".join("%s %s" % (name, format(size, ",")) for name, size in figure["sections"] if size)
    return "%s bytes (%s)" % (format(figure["bytes"], ","), parts)


def verdict(ok):
    return "met" if ok else "**missed**"


def render(sizes):
    stub, hello = sizes["stub"], sizes["packed_hello"]
    return [
        "| stub size | molber-launcher.exe, as installed (stripped) | %s | <= 150 KB (%s bytes); stretch <= 128 KB "
        "(%s bytes) | %s; stretch %s |" % (
            breakdown(stub), format(STUB_TARGET, ","), format(STUB_STRETCH, ","), verdict(stub["bytes"] <= STUB_TARGET),
            verdict(stub["bytes"] <= STUB_STRETCH)),
        "| packed hello world | bench/hello_app.c (C, static runtime) packed into that stub | %s | <= 160 KB "
        "(%s bytes) | %s |" % (breakdown(hello), format(PACKED_HELLO_TARGET, ","),
                               verdict(hello["bytes"] <= PACKED_HELLO_TARGET)),
    ]
