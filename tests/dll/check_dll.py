#!/usr/bin/env python3
"""Checks the shape of the Win32 plug-in DLL as the host's loader sees it.

    check_dll.py [--objdump i686-w64-mingw32-objdump] driftel.dll
    check_dll.py --dump saved.txt           # check a saved objdump listing instead
    check_dll.py --save-dump out.txt driftel.dll

Requires of the DLL:
  - PE32 for i386 (objdump's pei-i386), flagged as a DLL;
  - exactly the exports getModuleProperties and makeModule, undecorated;
  - the entry point is the runtime's _DllMainCRTStartup@12, which calls our DllMain@12
    (checked by symbol when the DLL keeps its symbol table, else: a non-zero entry in code);
  - imports from Windows system DLLs only: never a libgcc, libstdc++ or winpthread DLL, which
    a host machine does not have;
  - no emulated TLS, no TLS callbacks but the runtime's own, no thread-local data of our own;
  - no thread or lock entry points beyond the few listed below with the reason each is there;
  - no link time stamp, in the PE header or the export table, so that two builds of the same
    source are the same file;
  - a version resource, so that the file's properties say what it is.

driftel's own pe.format, pe.exports and pe.imports checks (tools/QNPeChecks.cpp) judge any module's
format, exports and imported DLLs; this script keeps what only the shipped DLL must satisfy on top:
its entry routine, no emulated TLS or foreign TLS callbacks, and the allow-list of thread and lock
imports with the reason for each.

Prints every fault found, one per line, and exits 1 if there is any; 2 if it cannot read the DLL.
"""
import argparse
import datetime
import os
import re
import subprocess
import sys

EXPORTS = {"getModuleProperties", "makeModule"}

# Windows system DLLs a plug-in may import from. The module itself needs only the first two.
SYSTEM_DLLS = {"kernel32.dll", "msvcrt.dll", "ntdll.dll", "user32.dll", "advapi32.dll"}
# Runtime DLLs of the cross toolchain: these must be linked in statically, never imported.
RUNTIME_DLL = re.compile(r"^(libgcc|libstdc\+\+|libwinpthread)", re.IGNORECASE)

# Imports that start threads, wait, or take locks. The module starts no thread and takes no lock;
# the runtime start-up code linked into every mingw-w64 DLL uses a few, and each one allowed here
# says where it comes from (found with the linker's cross-reference map).
SYNC_IMPORT = re.compile(
    r"Thread|CriticalSection|Mutex|Semaphore|Event|SRWLock|ConditionVariable|WaitFor|"
    r"InitOnce|Fls|Tls|Sleep|_beginthread|_endthread|SignalObject|Barrier|^_(un)?lock",
    re.IGNORECASE)
ALLOWED_SYNC_IMPORTS = {
    # The per-thread state of the random source: a TLS slot of the module's own.
    "TlsAlloc": "per-thread random state (module)",
    "TlsFree": "per-thread random state (module)",
    "TlsGetValue": "per-thread random state (module)",
    "TlsSetValue": "per-thread random state (module)",
    # Runtime start-up (tlsthrd.c): the list of thread-exit destructors that the runtime's TLS
    # callback walks; also the stdio lock (mingw_lock.c) and the number formatter's locks
    # (gdtoa misc.c) behind the assertion report printed to stderr.
    "InitializeCriticalSection": "runtime thread-exit list, stdio and number formatting",
    "DeleteCriticalSection": "runtime thread-exit list, stdio and number formatting",
    "EnterCriticalSection": "runtime thread-exit list, stdio and number formatting",
    "LeaveCriticalSection": "runtime thread-exit list, stdio and number formatting",
    # Runtime start-up (crtdll.c): waits while another thread runs the DLL's initialisation.
    "Sleep": "runtime start-up lock",
    # msvcrt's own locks around the runtime's exit-handler table (onexit_table.c) and stdio.
    "_lock": "runtime exit-handler table and stdio",
    "_unlock": "runtime exit-handler table and stdio",
}

# Symbols of the runtime's own TLS support (tlssup.c); any other TLS callback or TLS data is ours.
RUNTIME_TLS_CALLBACKS = {"___dyn_tls_init@12", "___dyn_tls_dtor@12"}
RUNTIME_TLS_SYMBOLS = {".tls", ".tls$", ".tls$ZZZ", "__tls_start", "__tls_end", "___tls_start__",
                       "___tls_end__"}

# How many callback slots are read; far more than the runtime's two.
TLS_CALLBACK_WORDS = 16

# RT_VERSION, the resource type of the version information.
VERSION_RESOURCE_TYPE = 16

# objdump prints the PE header's stamp as a local date; a zero stamp is the epoch in any zone.
CTIME_FORMAT = "%a %b %d %H:%M:%S %Y"
EPOCH = datetime.datetime(1970, 1, 1)
TIME_ZONE_SPAN = datetime.timedelta(hours=14)

ENTRY_SYMBOL = "_DllMainCRTStartup@12"
DLLMAIN_SYMBOL = "_DllMain@12"


class Listing:
    """What the checks need from objdump's -f -p -h -t and -s output."""

    def __init__(self, text):
        self.file_format = _search(r"file format (\S+)", text)
        self.architecture = _search(r"^architecture: ([^,\s]+)", text)
        self.magic = _search(r"^Magic\s+(\S+)", text)
        self.characteristics = _search(r"^Characteristics 0x([0-9a-fA-F]+)", text)
        self.entry = _hex(_search(r"^AddressOfEntryPoint\s+([0-9a-fA-F]+)", text))
        self.image_base = _hex(_search(r"^ImageBase\s+([0-9a-fA-F]+)", text))
        tls = re.search(r"^Entry 9 ([0-9a-fA-F]+) ([0-9a-fA-F]+) Thread Storage Directory", text,
                        re.MULTILINE)
        self.tls_directory = (int(tls.group(1), 16), int(tls.group(2), 16)) if tls else None
        self.sections = _sections(text)
        self.symbols = _symbols(text)
        self.exports = _exports(text)
        self.imports = _imports(text)
        self.memory = _contents(text)
        self.time_stamp = _search(r"^Time/Date\t+(.+)$", text)
        self.export_time_stamp = _search(r"^Time/Date stamp\s+([0-9a-fA-F]+)$", text)
        # Type level of the resource tree: the entries right under "Type Table".
        self.resource_types = [int(t, 16) for t in re.findall(
            r"^[0-9a-fA-F]{3}   Entry: ID: 0x([0-9a-fA-F]+),", text, re.MULTILINE)]

    def has_symbols(self):
        return bool(self.symbols)

    def symbol_rva(self, name):
        """RVA of a defined symbol, or None."""
        for symbol in self.symbols:
            if symbol["name"] == name and symbol["section"] >= 1:
                section = self.section_by_number(symbol["section"])
                if section is not None:
                    return section["vma"] - self.image_base + symbol["value"]
        return None

    def section_by_number(self, number):
        # Symbol tables number sections from 1; objdump -h lists them from 0.
        for section in self.sections:
            if section["index"] == number - 1:
                return section
        return None

    def section_at(self, rva):
        for section in self.sections:
            start = section["vma"] - self.image_base
            if start <= rva < start + section["size"]:
                return section
        return None

    def symbol_at(self, rva):
        names = [s["name"] for s in self.symbols
                 if s["section"] >= 1 and self.symbol_rva(s["name"]) == rva]
        functions = [n for n in names if not n.startswith(".")]
        return (functions or names or [None])[0]

    def word(self, va):
        """The little-endian 32-bit word at a virtual address, or None if not in the listing."""
        data = [self.memory.get(va + i) for i in range(4)]
        return None if None in data else int.from_bytes(bytes(data), "little")


def _search(pattern, text):
    match = re.search(pattern, text, re.MULTILINE)
    return match.group(1) if match else None


def _hex(value):
    return int(value, 16) if value is not None else None


def _sections(text):
    sections = []
    for match in re.finditer(
            r"^\s*(\d+) (\S+)\s+([0-9a-fA-F]{8})\s+([0-9a-fA-F]{8})\s+[0-9a-fA-F]{8}\s+"
            r"[0-9a-fA-F]{8}\s+2\*\*\d+$", text, re.MULTILINE):
        sections.append({"index": int(match.group(1)), "name": match.group(2),
                         "size": int(match.group(3), 16), "vma": int(match.group(4), 16)})
    return sections


def _symbols(text):
    symbols = []
    for match in re.finditer(
            r"^\[\s*\d+\]\(sec\s+(-?\d+)\)\(fl [^)]*\)\(ty\s+[0-9a-fA-F]+\)\(scl\s+(\d+)\) "
            r"\(nx \d+\) 0x([0-9a-fA-F]+) (.+)$", text, re.MULTILINE):
        symbols.append({"section": int(match.group(1)), "storage": int(match.group(2)),
                        "value": int(match.group(3), 16), "name": match.group(4).strip()})
    return symbols


def _exports(text):
    block = re.search(r"^\[Ordinal/Name Pointer\] Table\n((?:\s+\[\s*\d+\] .*\n?)*)", text,
                      re.MULTILINE)
    if not block:
        return None
    return [re.sub(r"^\s+\[\s*\d+\] ", "", line).strip()
            for line in block.group(1).splitlines() if line.strip()]


def _imports(text):
    """{DLL name: [function names]} from the interpreted import tables."""
    imports = {}
    current = None
    for line in text.splitlines():
        dll = re.match(r"^\s+DLL Name: (\S+)", line)
        if dll:
            current = imports.setdefault(dll.group(1), [])
            continue
        if current is None:
            continue
        # "<tab>hint-table address<tab>hint  name"; the descriptor rows have no second tab.
        entry = re.match(r"^\t[0-9a-fA-F]+\t\s*\d+\s+(\S+)", line)
        if entry:
            current.append(entry.group(1))
        elif line.strip() and not line.strip().startswith("vma:"):
            current = None
    return imports


def _contents(text):
    """{virtual address: byte} from the hex lines under "Contents of section"."""
    memory = {}
    inside = False
    for line in text.splitlines():
        if line.startswith("Contents of section"):
            inside = True
            continue
        if not inside:
            continue
        match = re.match(r"^ ([0-9a-fA-F]+) ((?:[0-9a-fA-F]{2,8} ?)+)", line)
        if not match:
            inside = False
            continue
        address = int(match.group(1), 16)
        for byte in bytes.fromhex("".join(match.group(2).split())):
            memory[address] = byte
            address += 1
    return memory


def is_zero_stamp(printed):
    """Whether objdump's printed PE stamp is the epoch (0), in whatever zone it printed it."""
    try:
        when = datetime.datetime.strptime(" ".join(printed.split()), CTIME_FORMAT)
    except ValueError:
        return False
    return abs(when - EPOCH) <= TIME_ZONE_SPAN


def run_objdump(objdump, dll):
    def dump(*options):
        result = subprocess.run([objdump, *options, dll], check=True, stdout=subprocess.PIPE,
                                stderr=subprocess.PIPE, text=True, env={**os.environ, "TZ": "UTC"})
        return result.stdout

    def words(va, count):
        return dump("-s", f"--start-address={va:#x}", f"--stop-address={va + 4 * count:#x}")

    text = dump("-f", "-p", "-h", "-t")
    listing = Listing(text)
    if listing.tls_directory and listing.tls_directory[0] != 0 and listing.image_base:
        # The six words of IMAGE_TLS_DIRECTORY32, then the start of the zero-terminated callback
        # array that its fourth word points to.
        directory_va = listing.image_base + listing.tls_directory[0]
        text += words(directory_va, 6)
        callbacks = Listing(text).word(directory_va + 12)
        if callbacks:
            text += words(callbacks, TLS_CALLBACK_WORDS)
    return text


def check(listing):
    faults = []

    # The host is a 32-bit Windows process: only a PE32 image for i386 loads into it.
    if listing.file_format != "pei-i386":
        faults.append(f"file format is {listing.file_format}, not pei-i386 (PE32 for i386)")
    if listing.architecture != "i386":
        faults.append(f"architecture is {listing.architecture}, not i386")
    if listing.magic is not None and listing.magic.lower() not in ("010b", "0x010b"):
        faults.append(f"optional header magic is {listing.magic}, not 010b (PE32)")
    if listing.characteristics is not None and not int(listing.characteristics, 16) & 0x2000:
        faults.append(f"characteristics 0x{listing.characteristics} lack the DLL flag 0x2000")

    # Exports: the host looks the two entry points up by these exact names.
    if listing.exports is None:
        faults.append("no export table: the host finds neither getModuleProperties nor makeModule")
    else:
        exported = set(listing.exports)
        if len(listing.exports) != len(exported):
            faults.append(f"export table repeats a name: {listing.exports}")
        for name in sorted(EXPORTS - exported):
            decorated = [e for e in exported if e != name and e.strip("_").split("@")[0] == name]
            if decorated:
                faults.append(f"export {name} is decorated as {decorated[0]}: the host looks up "
                              f"the plain name")
            else:
                faults.append(f"export {name} is missing")
        for name in sorted(exported - EXPORTS):
            if not any(name != e and name.strip("_").split("@")[0] == e for e in EXPORTS):
                faults.append(f"unexpected export {name}: only getModuleProperties and "
                              f"makeModule may be exported")

    # Entry routine: the runtime's start-up code, which initialises the runtime and calls DllMain.
    if not listing.entry:
        faults.append("AddressOfEntryPoint is 0: no start-up code runs and DllMain is never called")
    elif listing.has_symbols():
        start_up = listing.symbol_rva(ENTRY_SYMBOL)
        if start_up is None:
            faults.append(f"{ENTRY_SYMBOL} (the runtime's DLL start-up code) is not defined")
        elif start_up != listing.entry:
            actual = listing.symbol_at(listing.entry) or "an unnamed address"
            faults.append(f"AddressOfEntryPoint {listing.entry:#x} is {actual}, not "
                          f"{ENTRY_SYMBOL} at {start_up:#x}")
        if listing.symbol_rva(DLLMAIN_SYMBOL) is None:
            faults.append(f"{DLLMAIN_SYMBOL} is not defined: the start-up code would call the "
                          f"runtime's empty default, not the library's load notification")
    else:
        # A stripped DLL: without names we can only require an entry inside a code section.
        section = listing.section_at(listing.entry)
        if section is None or section["name"] != ".text":
            faults.append(f"AddressOfEntryPoint {listing.entry:#x} lies outside .text")

    # Imports: only from DLLs every Windows machine has.
    for dll, functions in sorted(listing.imports.items()):
        if RUNTIME_DLL.match(dll):
            faults.append(f"imports from the toolchain runtime {dll} ({', '.join(functions[:4])}"
                          f"{', ...' if len(functions) > 4 else ''}): link it statically")
        elif dll.lower() not in SYSTEM_DLLS:
            faults.append(f"imports from {dll}, which is not one of the allowed system DLLs "
                          f"({', '.join(sorted(SYSTEM_DLLS))})")
        for function in functions:
            if "emutls" in function:
                faults.append(f"imports {function} from {dll}: emulated TLS")
            elif SYNC_IMPORT.search(function) and function not in ALLOWED_SYNC_IMPORTS:
                faults.append(f"imports {function} from {dll}: the library starts no thread and "
                              f"takes no lock")

    # Thread-local storage: ours lives in a TLS slot, so the image holds no emulated TLS, no TLS
    # data of its own and no TLS callback but the runtime's.
    for symbol in listing.symbols:
        if "emutls" in symbol["name"] and symbol["section"] >= 1:
            faults.append(f"defines {symbol['name']}: emulated TLS")
    tls_section = next((s for s in listing.sections if s["name"] == ".tls"), None)
    if tls_section is not None:
        number = tls_section["index"] + 1
        for symbol in listing.symbols:
            if symbol["section"] == number and symbol["name"] not in RUNTIME_TLS_SYMBOLS:
                faults.append(f"thread-local variable {symbol['name']} in .tls: use the TLS slot")
    faults.extend(check_tls_callbacks(listing))

    # Reproducible: the linker's clock must not reach the file.
    if listing.time_stamp is None:
        faults.append("no PE header time stamp in the listing")
    elif not is_zero_stamp(listing.time_stamp):
        faults.append(f"PE header carries the link time {listing.time_stamp.strip()}: two builds "
                      f"of the same source differ (link with --no-insert-timestamp)")
    if listing.export_time_stamp is not None and int(listing.export_time_stamp, 16) != 0:
        faults.append(f"export table carries the time stamp 0x{listing.export_time_stamp}: two "
                      f"builds of the same source differ")

    # The file's properties on the host machine come from the version resource.
    if VERSION_RESOURCE_TYPE not in listing.resource_types:
        faults.append("no version resource: the file's properties cannot say what it is")
    return faults


def check_tls_callbacks(listing):
    if not listing.tls_directory or listing.tls_directory[0] == 0:
        return []
    directory_va = listing.image_base + listing.tls_directory[0]
    callbacks = listing.word(directory_va + 12)
    if callbacks is None:
        return [f"cannot read the TLS directory at {directory_va:#x} to list its callbacks"]
    faults = []
    for i in range(TLS_CALLBACK_WORDS):
        callback = listing.word(callbacks + 4 * i)
        if callback is None:
            return faults + [f"TLS callback array at {callbacks:#x} has no end in the listing"]
        if callback == 0:
            return faults
        name = listing.symbol_at(callback - listing.image_base)
        if not listing.has_symbols():
            continue  # a stripped runtime's callbacks cannot be told from others
        if name not in RUNTIME_TLS_CALLBACKS:
            faults.append(f"TLS callback {name or hex(callback)} is not the runtime's own: the "
                          f"loader would run it on every thread start and end")
    return faults + [f"TLS callback array holds more than {TLS_CALLBACK_WORDS - 1} entries"]


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("dll", nargs="?", help="the DLL to check")
    parser.add_argument("--objdump", default="i686-w64-mingw32-objdump")
    parser.add_argument("--dump", help="check this saved listing instead of running objdump")
    parser.add_argument("--save-dump", help="also write the listing to this file")
    args = parser.parse_args()
    if (args.dll is None) == (args.dump is None):
        parser.error("give either a DLL or --dump")

    try:
        if args.dump:
            with open(args.dump, encoding="utf-8") as file:
                text = file.read()
        else:
            text = run_objdump(args.objdump, args.dll)
    except subprocess.CalledProcessError as error:
        print(f"cannot read {args.dll}: {error.stderr.strip() or error}", file=sys.stderr)
        return 2
    except OSError as error:
        print(f"cannot read {args.dump or args.dll}: {error}", file=sys.stderr)
        return 2
    if args.save_dump:
        with open(args.save_dump, "w", encoding="utf-8") as file:
            file.write(text)

    listing = Listing(text)
    faults = check(listing)
    source = args.dump or args.dll
    if faults:
        for fault in faults:
            print(f"{source}: {fault}")
        return 1
    imports = ", ".join(f"{dll} ({len(f)})" for dll, f in sorted(listing.imports.items()))
    print(f"{source}: pei-i386 DLL, exports {', '.join(sorted(listing.exports))}, entry "
          f"{ENTRY_SYMBOL if listing.has_symbols() else hex(listing.entry)}, imports {imports}")
    for dll, functions in sorted(listing.imports.items()):
        for function in functions:
            if function in ALLOWED_SYNC_IMPORTS:
                print(f"  allowed: {function} from {dll}: {ALLOWED_SYNC_IMPORTS[function]}")
    return 0


if __name__ == "__main__":
    sys.exit(main())
