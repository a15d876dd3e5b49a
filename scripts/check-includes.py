#!/usr/bin/env python3
"""Checks that the includes of src/ follow the layering that src/CMakeLists.txt
declares: every library links exactly the libraries whose headers its files
include, and the external packages it includes. The contracts (api/) also name
other layers' classes by forward declaration; each such class must be defined
in a library that api links, and counts as a use of it. Exits 1 and lists each
breach."""

import pathlib
import re
import sys

ROOT = pathlib.Path(__file__).resolve().parent.parent
SRC = ROOT / "src"

# External include prefixes and the CMake target that provides them.
EXTERNAL = {
    "boost/": "Boost::boost",
    "openssl/": "OpenSSL::SSL",
    "nlohmann/": "nlohmann_json::nlohmann_json",
    "fmt/": "fmt::fmt",
}
# Targets that stand for a system facility rather than headers of their own.
SILENT = {"Threads::Threads", "OpenSSL::Crypto"}
# Folders whose forward declarations count as uses of the library defining the class.
DECLARING = {"api"}

INCLUDE = re.compile(r'\s*#\s*include\s*[<"]([^">]+)[">]')
# "class X;" or "struct X;" at namespace scope (not "friend class X;", "enum class X;").
FORWARD = re.compile(r'^\s*(?:template\s*<[^;]*>\s*)?(?:class|struct)\s+(\w+)\s*;')
# The line that opens a class definition: "class X {", "class X final : public Y {".
DEFINITION = re.compile(r'^\s*(?:class|struct)\s+(\w+)(?!\s*::)\b[^;]*(?:\{|:|$)')


def libraries():
    """folder -> (target, set of DEPS), from the halvik_library calls."""
    text = (SRC / "CMakeLists.txt").read_text()
    libs = {}
    for call in re.finditer(r"halvik_library\(([^)]*)\)", text):
        words = call.group(1).split()
        target, folder = words[0], words[1]
        deps = set()
        if "DEPS" in words:
            deps = set(words[words.index("DEPS") + 1:])
        extra = []
        if "EXTRA" in words:
            i = words.index("EXTRA") + 1
            while i < len(words) and words[i] != "DEPS":
                extra.append(words[i])
                i += 1
        libs[folder] = (target, deps, extra)
    return libs


def files_of(folder, extra):
    base = SRC / "halvik" if folder == "." else SRC / "halvik" / folder
    found = [p for p in base.glob("*") if p.suffix in (".h", ".cpp")]
    for pattern in extra:
        sub = pathlib.Path(pattern.replace("${CMAKE_SOURCE_DIR}/", "")).parent
        found += [p for p in (ROOT / sub).glob("*") if p.suffix in (".h", ".cpp")]
    return found


def definitions(libs):
    """class name -> set of folders whose files define it."""
    defined = {}
    for folder, (_, _, extra) in libs.items():
        for path in files_of(folder, extra):
            for line in path.read_text().splitlines():
                m = DEFINITION.match(line)
                if m and not FORWARD.match(line):
                    defined.setdefault(m.group(1), set()).add(folder)
    return defined


def main():
    libs = libraries()
    defined = definitions(libs)
    target_of = {folder: t for folder, (t, _, _) in libs.items()}
    owner = {}  # directory -> folder key
    for folder, (_, _, extra) in libs.items():
        for p in files_of(folder, extra):
            owner[p.parent] = folder
    breaches = []
    for folder, (target, deps, extra) in sorted(libs.items()):
        used = set()
        for path in files_of(folder, extra):
            for n, line in enumerate(path.read_text().splitlines(), 1):
                where = f"{path.relative_to(ROOT)}:{n}"
                fwd = FORWARD.match(line) if folder in DECLARING else None
                if fwd:
                    name = fwd.group(1)
                    homes = defined.get(name, set())
                    if folder in homes:
                        continue
                    if not homes:
                        breaches.append(f"{where}: {target} names {name}, which no library "
                                        f"defines")
                        continue
                    linked = {target_of[h] for h in homes} & deps
                    if linked:
                        used |= linked
                    else:
                        breaches.append(f"{where}: {target} names {name} of "
                                        f"{', '.join(sorted(target_of[h] for h in homes))} "
                                        f"but does not link it")
                    continue
                m = INCLUDE.match(line)
                if not m:
                    continue
                inc = m.group(1)
                if inc.startswith("halvik/"):
                    header = SRC / inc
                    dep = owner.get(header.parent)
                    if dep is None:
                        breaches.append(f"{where}: {inc} belongs to no library")
                        continue
                    if dep == folder:
                        continue
                    used.add(target_of[dep])
                    if target_of[dep] not in deps:
                        breaches.append(f"{where}: {target} includes {inc} "
                                        f"but does not link {target_of[dep]}")
                    continue
                for prefix, ext in EXTERNAL.items():
                    if inc.startswith(prefix):
                        used.add(ext)
                        if ext not in deps:
                            breaches.append(f"{where}: {target} includes {inc} "
                                            f"but does not link {ext}")
        for dep in sorted(deps - used - SILENT):
            breaches.append(f"src/CMakeLists.txt: {target} links {dep} but includes none of it")
    for b in breaches:
        print(b)
    if breaches:
        print(f"{len(breaches)} include breaches")
        return 1
    print("includes follow the layering")
    return 0


if __name__ == "__main__":
    sys.exit(main())
