#!/usr/bin/env python3
"""Shows that check_dll.py catches each fault it is there for.

Starts from a saved objdump listing of a good driftel.dll (driftel.dll.objdump.txt), makes one
fault per case by editing the listing, and requires check_dll.py to fail naming that fault. The
unchanged listing must pass. Exits 1 naming every case that went wrong.
"""
import subprocess
import sys
import tempfile
from pathlib import Path

HERE = Path(__file__).resolve().parent
CHECKER = HERE / "check_dll.py"
GOOD = (HERE / "driftel.dll.objdump.txt").read_text(encoding="utf-8")

KERNEL32_FIRST = "\t121bc\t  277  DeleteCriticalSection\n"
MSVCRT_HEADER = "\tDLL Name: msvcrt.dll\n"
EXPORT_NAMES = "\t[   0] getModuleProperties\n\t[   1] makeModule\n"


def import_from(dll, *functions):
    """A second import descriptor in front of msvcrt.dll's."""
    rows = "".join(f"\t12{500 + i:03x}\t  {i}  {name}\n" for i, name in enumerate(functions))
    return (MSVCRT_HEADER,
            f"\tDLL Name: {dll}\n\tvma:  Hint/Ord Member-Name Bound-To\n{rows}\n"
            f" 00012014\t00012090 00000000 00000000 000124fc 00012150\n\n{MSVCRT_HEADER}")


def strip_symbols(listing):
    """The listing of the same DLL after strip: no symbol table entries."""
    return "".join(line for line in listing.splitlines(keepends=True)
                   if not (line.startswith("[") and "(sec" in line))


# (case, [edits], text the failure must contain); an edit is a function of the listing or a pair
# (text found once in the good listing, its replacement).
CASES = [
    ("x86-64 image",
     [("file format pei-i386\narchitecture: i386",
       "file format pei-x86-64\narchitecture: i386:x86-64")],
     "not pei-i386"),
    ("PE32+ header", [("Magic\t\t\t010b\t(PE32)", "Magic\t\t\t020b\t(PE32+)")],
     "not 010b"),
    ("an executable, not a DLL", [("Characteristics 0x2306", "Characteristics 0x0306")],
     "lack the DLL flag"),
    ("extra export", [(EXPORT_NAMES, EXPORT_NAMES + "\t[   2] driftelInstanceHandle\n")],
     "unexpected export driftelInstanceHandle"),
    ("DllMain exported", [(EXPORT_NAMES, "\t[   0] DllMain@12\n" + EXPORT_NAMES)],
     "unexpected export DllMain@12"),
    ("missing export", [(EXPORT_NAMES, "\t[   0] getModuleProperties\n")],
     "export makeModule is missing"),
    ("stdcall-decorated export",
     [(EXPORT_NAMES, "\t[   0] getModuleProperties@8\n\t[   1] makeModule\n")],
     "export getModuleProperties is decorated as getModuleProperties@8"),
    ("underscore-decorated export",
     [(EXPORT_NAMES, "\t[   0] getModuleProperties\n\t[   1] _makeModule\n")],
     "export makeModule is decorated as _makeModule"),
    ("no export table",
     [("[Ordinal/Name Pointer] Table\n" + EXPORT_NAMES, "")],
     "no export table"),
    ("entry point is DllMain itself",
     [("AddressOfEntryPoint\t00001390", "AddressOfEntryPoint\t00001540")],
     "AddressOfEntryPoint 0x1540 is _DllMain@12, not _DllMainCRTStartup@12"),
    ("no entry point", [("AddressOfEntryPoint\t00001390", "AddressOfEntryPoint\t00000000")],
     "AddressOfEntryPoint is 0"),
    ("DllMain not defined (runtime default used)",
     [(" 0x00000540 _DllMain@12\n", " 0x00000540 _DllMain_unused\n")],
     "_DllMain@12 is not defined"),
    ("stripped, entry outside code",
     [strip_symbols, ("AddressOfEntryPoint\t00001390", "AddressOfEntryPoint\t00012000")],
     "lies outside .text"),
    ("libstdc++ DLL import", [import_from("libstdc++-6.dll", "_ZdlPv", "_Znwj")],
     "imports from the toolchain runtime libstdc++-6.dll"),
    ("libgcc DLL import", [import_from("libgcc_s_dw2-1.dll", "__udivdi3")],
     "imports from the toolchain runtime libgcc_s_dw2-1.dll"),
    ("winpthread DLL import", [import_from("libwinpthread-1.dll", "pthread_mutex_lock")],
     "imports from the toolchain runtime libwinpthread-1.dll"),
    ("non-system DLL import", [import_from("driftel_helper.dll", "helper")],
     "imports from driftel_helper.dll, which is not one of the allowed system DLLs"),
    ("emulated TLS import", [import_from("libgcc_s_dw2-1.dll", "__emutls_get_address")],
     "imports __emutls_get_address from libgcc_s_dw2-1.dll: emulated TLS"),
    ("emulated TLS linked in",
     [(" 0x000025f0 __Z15threadLocalWordv\n",
       " 0x000025f0 __Z15threadLocalWordv\n"
       "[300](sec  1)(fl 0x00)(ty   20)(scl   2) (nx 0) 0x00002600 ___emutls_get_address\n")],
     "defines ___emutls_get_address: emulated TLS"),
    ("thread-local variable of our own",
     [(" 0x00000004 __tls_end\n",
       " 0x00000004 __tls_end\n"
       "[301](sec  9)(fl 0x00)(ty    0)(scl   3) (nx 0) 0x00000004 __ZL6t_word\n")],
     "thread-local variable __ZL6t_word in .tls"),
    ("thread start", [(KERNEL32_FIRST, KERNEL32_FIRST + "\t121c0\t  230  CreateThread\n")],
     "imports CreateThread from KERNEL32.dll"),
    ("mutex", [(KERNEL32_FIRST, KERNEL32_FIRST + "\t121c0\t  190  CreateMutexA\n")],
     "imports CreateMutexA from KERNEL32.dll"),
    ("wait", [(KERNEL32_FIRST, KERNEL32_FIRST + "\t121c0\t 1530  WaitForSingleObject\n")],
     "imports WaitForSingleObject from KERNEL32.dll"),
    ("stdio lock of our own",
     [(MSVCRT_HEADER, MSVCRT_HEADER + "\tvma:  Hint/Ord Member-Name Bound-To\n"
       "\t12320\t  445  _lock_file\n")],
     "imports _lock_file from msvcrt.dll"),
    ("fiber-local storage", [(KERNEL32_FIRST, KERNEL32_FIRST + "\t121c0\t  420  FlsAlloc\n")],
     "imports FlsAlloc from KERNEL32.dll"),
    # The callback array's second slot pointed at the module's own threadLocalWord.
    ("TLS callback of our own",
     [(" 64593018 f0375864 a0375864 00000000", " 64593018 f0375864 f0355864 00000000")],
     "TLS callback __Z15threadLocalWordv is not the runtime's own"),
    ("TLS callback array without end",
     [(" 64593018 f0375864 a0375864 00000000 00000000",
       " 64593018 f0375864 a0375864 a0375864 a0375864"),
      (" 64593028 00000000", " 64593028 a0375864")],
     "has no end in the listing"),
    ("link time in the PE header",
     [("Time/Date\t\tThu Jan  1 00:00:00 1970", "Time/Date\t\tSat Dec 12 12:26:32 2026")],
     "PE header carries the link time Sat Dec 12 12:26:32 2026"),
    ("link time in the export table",
     [("Time/Date stamp \t\t0\n", "Time/Date stamp \t\t6b1d3d78\n")],
     "export table carries the time stamp 0x6b1d3d78"),
    ("no version resource",
     [("010   Entry: ID: 0x000010,", "010   Entry: ID: 0x000018,")],
     "no version resource"),
    ("no resources at all", [(lambda listing: listing.split("\nThe .rsrc Resource")[0] + "\n"
                              + "Sections:" + listing.split("\nSections:")[1])],
     "no version resource"),
    ("TLS directory not in the listing", [(" 6458c474 00405964", " 6458d474 00405964")],
     "cannot read the TLS directory"),
]


def run_checker(listing):
    with tempfile.NamedTemporaryFile("w", suffix=".txt", delete=False) as file:
        file.write(listing)
        path = file.name
    try:
        result = subprocess.run([sys.executable, str(CHECKER), "--dump", path],
                                stdout=subprocess.PIPE, stderr=subprocess.STDOUT, text=True)
    finally:
        Path(path).unlink()
    return result.returncode, result.stdout


def main():
    failures = []
    code, output = run_checker(GOOD)
    if code != 0:
        failures.append(f"good listing: expected a pass, got exit {code}:\n{output}")
    for case, edits, expected in CASES:
        listing = GOOD
        for edit in edits:
            if callable(edit):
                listing = edit(listing)
                continue
            old, new = edit
            if listing.count(old) != 1:
                failures.append(f"{case}: the edit's anchor {old!r} is not unique in the listing")
                break
            listing = listing.replace(old, new)
        else:
            code, output = run_checker(listing)
            if code != 1 or expected not in output:
                failures.append(f"{case}: expected exit 1 with {expected!r}, got exit {code}:\n"
                                f"{output}")
    for failure in failures:
        print(failure)
    print(f"{len(CASES) + 1 - len(failures)} of {len(CASES) + 1} cases as expected")
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main())
