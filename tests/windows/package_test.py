#!/usr/bin/env python3
"""The release packages and the install scripts.

    package_test.py linux --build BUILD
    package_test.py windows --build BUILD --arch x64|x86 [--other BUILD32]
    package_test.py shapes --script install.ps1 [--script uninstall.ps1]

linux: builds the `package` target of a Linux build, unpacks the .tar.gz
and checks its files, that every program and the library are stripped,
that kestrano-try and kestrano-host answer --version with the build's
version, that kestrano-try check finds the production option file clean,
and that kestrano-host loads the library beside it (no build path).

windows: builds the `package` target of a Windows build (scripts/test-windows
runs it in its Wine prefix), unpacks the zip and checks its files, the
VERSIONINFO of the DLL and the programs (read with pefile) and their
machine type; writes the registry values of install.ps1's own registry
table under Wine with `reg add` into the views it names and reads both
views back with `reg query`; then runs the unpacked kestrano-try.exe
--version and `kestrano-try.exe check` of the installation those values
name, which must be clean. With --other (the x64 run given the x86 build),
the installation is a mixed one: both views are written and the x86
kestrano-try.exe checks the 32-bit view. Also checks that `cmake --install`
of the Windows build writes a registry file with a drive.

shapes: reads the scripts and fails on any command that is not one of the
documented command shapes below (the appcmd, WebAdministration, icacls and
registry forms of docs/iis.md), so that a script never comes to
depend on anything but Windows PowerShell 5.1, WebAdministration, appcmd
and icacls.
"""

import argparse
import os
import re
import shutil
import subprocess
import sys
import tarfile
import tempfile
import zipfile

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, HERE)
SOURCE_DIR = os.path.dirname(os.path.dirname(HERE))

WINDOWS_FILES = {"kestrano.dll", "kestrano-try.exe", "kestrano-report.exe", "x.gif", "x.htm", "t.htm",
                 "kestrano.ini", "install.ps1", "uninstall.ps1", "INSTALL.txt"}
LINUX_FILES = {"libkestrano.so", "kestrano-try", "kestrano-report", "kestrano-host", "x.gif", "x.htm", "t.htm",
               "kestrano.ini", "INSTALL.txt"}
PROGRAMS = {"kestrano.dll": "kestrano.dll", "kestrano-try.exe": "kestrano-try.exe",
            "kestrano-report.exe": "kestrano-report.exe"}
MACHINES = {"x64": 0x8664, "x86": 0x14C}


class Failure(Exception):
    pass


def expect(condition, message):
    if not condition:
        raise Failure(message)


def cache_value(build, name):
    with open(os.path.join(build, "CMakeCache.txt")) as f:
        for line in f:
            if line.startswith(name + ":"):
                return line.split("=", 1)[1].strip()
    raise Failure("%s is not in %s/CMakeCache.txt" % (name, build))


def version_of(build):
    return cache_value(build, "CMAKE_PROJECT_VERSION")


def make_package(build, name):
    """Builds the package target; returns the path of the package `name`."""
    r = subprocess.run(["cmake", "--build", build, "--target", "package"], stdout=subprocess.PIPE,
                       stderr=subprocess.STDOUT, timeout=600)
    expect(r.returncode == 0, "cmake --build %s --target package failed:\n%s" % (build, r.stdout.decode()[-3000:]))
    path = os.path.join(build, "package", name)
    expect(os.path.isfile(path), "the package target wrote no %s" % path)
    return path


def unpacked_names(top, root):
    names = set()
    for dirpath, _, files in os.walk(top):
        for f in files:
            names.add(os.path.relpath(os.path.join(dirpath, f), top))
    return names


# ------------------------------------------------------------------ linux

def elf_is_stripped(path):
    r = subprocess.run(["readelf", "-S", "-W", path], stdout=subprocess.PIPE, check=True)
    sections = r.stdout.decode()
    return ".symtab" not in sections and ".debug_info" not in sections


def run_linux(args):
    version = version_of(args.build)
    arch = os.uname().machine
    base = "kestrano-%s-linux-%s" % (version, arch)
    package = make_package(args.build, base + ".tar.gz")
    work = tempfile.mkdtemp(prefix="kestrano-package-")
    try:
        with tarfile.open(package) as t:
            tops = {m.name.split("/", 1)[0] for m in t.getmembers()}
            expect(tops == {base}, "the archive's top directories are %s, not %s" % (sorted(tops), base))
            t.extractall(work)
        top = os.path.join(work, base)
        names = unpacked_names(top, work)
        expect(names == LINUX_FILES, "the package holds %s; expected %s" % (sorted(names), sorted(LINUX_FILES)))
        for name in ("libkestrano.so", "kestrano-try", "kestrano-report", "kestrano-host"):
            expect(elf_is_stripped(os.path.join(top, name)), "%s is not stripped" % name)
        print("ok %s: files, stripped" % os.path.basename(package))

        # The production option file shows every option the filter reads,
        # each on a line of its own (on, or left off with a blank in front).
        with open(os.path.join(top, "kestrano.ini"), encoding="ascii") as f:
            shown = set(re.findall(r"^ ?;--([a-z0-9]+)[=]", f.read(), re.M))
        known = set()
        config_dir = os.path.join(SOURCE_DIR, "src", "config")
        for name in os.listdir(config_dir):
            if name.endswith(".cc"):
                with open(os.path.join(config_dir, name), encoding="utf-8") as f:
                    known.update(re.findall(r'";--([a-z0-9]+)=', f.read()))
        expect(len(known) > 30 and known <= shown,
               "the packaged kestrano.ini lacks the options %s" % sorted(known - shown))
        print("ok %s: kestrano.ini shows all %d options" % (os.path.basename(package), len(known)))

        # Each tool and each subcommand of kestrano-try; a flag after
        # another option too, where the old parser took it for a value.
        commands = [["kestrano-try"], ["kestrano-try", "sign"], ["kestrano-try", "check"],
                    ["kestrano-try", "sign", "--explain"], ["kestrano-try", "check", "--ini", "x.ini"],
                    ["kestrano-report"], ["kestrano-host"]]
        for command in commands:
            for flag in ("--version", "--help"):
                argv = [os.path.join(top, command[0])] + command[1:] + [flag]
                r = subprocess.run(argv, stdout=subprocess.PIPE, stderr=subprocess.PIPE, timeout=30)
                label = " ".join(command + [flag])
                expect(r.returncode == 0, "%s: exit %d %r" % (label, r.returncode, r.stderr))
                if flag == "--version":
                    expect(r.stdout.decode().split()[:2] == [command[0], version],
                           "%s says %r, not %s %s" % (label, r.stdout, command[0], version))
                else:
                    expect(r.stdout.decode().startswith("usage"), "%s: no usage: %r" % (label, r.stdout))
        print("ok %s: --version and --help" % os.path.basename(package))

        # The installation the unpacked directory is, as INSTALL.txt says.
        logs = os.path.join(work, "logs")
        os.makedirs(logs)
        reg = os.path.join(work, "kestrano.reg")
        with open(reg, "w", newline="\r\n") as f:
            f.write("Windows Registry Editor Version 5.00\n\n"
                    "[HKEY_LOCAL_MACHINE\\SYSTEM\\CurrentControlSet\\Services\\W3SVC\\Parameters]\n"
                    "\"MajorVersion\"=dword:00000005\n\n"
                    "[HKEY_LOCAL_MACHINE\\SOFTWARE\\DRAVOMELKINS\\Kestrano]\n"
                    "\"inidir\"=\"%s\"\n\"logpath\"=\"%s/\"\n" % (top, logs))
        r = subprocess.run([os.path.join(top, "kestrano-try"), "check", "--registry", reg], stdout=subprocess.PIPE,
                           stderr=subprocess.PIPE, timeout=60)
        findings = r.stdout.decode()
        expect(r.returncode == 0 and "error" not in findings and "warning" not in findings,
               "check of the packaged kestrano.ini: exit %d\n%s" % (r.returncode, findings))
        print("ok %s: the production kestrano.ini checks clean" % os.path.basename(package))

        # kestrano-host with no --filter loads the library beside it, from
        # the unpacked directory, however far from the build tree.
        root = os.path.join(work, "site")
        os.makedirs(root)
        host = subprocess.Popen([os.path.join(top, "kestrano-host"), "--registry", reg, "--root", root, "--listen",
                                 "127.0.0.1:0", "--threads", "1"], stdout=subprocess.PIPE, stderr=subprocess.PIPE)
        try:
            line = host.stdout.readline().decode()
        finally:
            host.terminate()
            host.communicate(timeout=30)
        want = "with filter %s " % os.path.join(os.path.realpath(top), "libkestrano.so")
        expect(want in line, "kestrano-host did not load the library beside it: %r" % line)
        print("ok %s: kestrano-host loads the filter beside it" % os.path.basename(package))
    finally:
        shutil.rmtree(work, ignore_errors=True)
    return 0


# ------------------------------------------------------------------ windows

def load_pefile():
    try:
        import pefile  # noqa: F401
    except ImportError:
        # Debian's python3-pefile, for an interpreter that is not Debian's.
        sys.path.append("/usr/lib/python3/dist-packages")
    import pefile
    return pefile


def version_info(pefile, path):
    pe = pefile.PE(path)
    strings = {}
    for group in getattr(pe, "FileInfo", []) or []:
        for entry in group:
            if getattr(entry, "Key", b"") == b"StringFileInfo":
                for table in entry.StringTable:
                    strings.update({k.decode(): v.decode() for k, v in table.entries.items()})
    fixed = pe.VS_FIXEDFILEINFO[0] if getattr(pe, "VS_FIXEDFILEINFO", None) else None
    return pe.FILE_HEADER.Machine, strings, fixed


def registry_rows(script_text):
    """The rows of install.ps1's registry table."""
    m = re.search(r"# ---- begin registry table\r?\n(.*?)# ---- end registry table", script_text, re.S)
    expect(m is not None, "install.ps1 has no registry table")
    rows = []
    for line in m.group(1).splitlines():
        row = re.search(r"@\{ Views = '(\w+)'; Key = '([^']+)'; Name = '(\w+)'; Kind = '(\w+)'; Value = (.+?) \}",
                        line)
        if row:
            rows.append(row.groups())
    expect(len(rows) >= 2, "install.ps1's registry table has %d rows" % len(rows))
    return rows


def evaluate(expression, variables):
    """The value expressions of the table: a variable, a number, or
    (Add-TrailingSeparator $VAR), whose meaning install.ps1 states (one
    backslash at the end, however many were there)."""
    m = re.fullmatch(r"\$(\w+)", expression)
    if m:
        return variables[m.group(1)]
    if re.fullmatch(r"\d+", expression):
        return int(expression)
    m = re.fullmatch(r"\(Add-TrailingSeparator \$(\w+)\)", expression)
    if m:
        return variables[m.group(1)].rstrip("\\") + "\\"
    raise Failure("install.ps1's registry table has a value this test does not know: %s" % expression)


REG_KINDS = {"String": "REG_SZ", "ExpandString": "REG_EXPAND_SZ", "DWord": "REG_DWORD"}


def reg(wine, arguments):
    from wine_support import run_to_end
    r = run_to_end(["/usr/lib/wine/wine64" if wine.loader64 else "wine", "reg"] + arguments, wine.environment())
    return r.returncode, r.stdout.decode("utf-8", "replace")


def query(wine, key, view):
    status, out = reg(wine, ["query", "HKLM\\" + key, "/reg:" + view])
    values = {}
    if status != 0:
        return values
    for line in out.splitlines():
        m = re.match(r"\s+(\S+)\s+(REG_\w+)\s+(.*)$", line)
        if m:
            values[m.group(1)] = (m.group(2), m.group(3).rstrip("\r"))
    return values


def unpack_windows(build, arch, work):
    version = version_of(build)
    name = "win64" if arch == "x64" else "win32"
    base = "kestrano-%s-%s" % (version, name)
    package = make_package(build, base + ".zip")
    with zipfile.ZipFile(package) as z:
        tops = {n.split("/", 1)[0] for n in z.namelist()}
        expect(tops == {base}, "the zip's top directories are %s, not %s" % (sorted(tops), base))
        z.extractall(work)
    return package, os.path.join(work, base), version


def check_windows_package(pefile, package, top, version, arch):
    names = unpacked_names(top, None)
    expect(names == WINDOWS_FILES, "%s holds %s; expected %s" % (package, sorted(names), sorted(WINDOWS_FILES)))
    parts = [int(p) for p in version.split(".")] + [0, 0, 0]
    for name, original in PROGRAMS.items():
        machine, strings, fixed = version_info(pefile, os.path.join(top, name))
        expect(machine == MACHINES[arch], "%s is for machine %#x, not %s" % (name, machine, arch))
        expect(strings.get("FileVersion") == version and strings.get("ProductVersion") == version,
               "%s's VERSIONINFO says %s, not %s" % (name, strings, version))
        expect(strings.get("OriginalFilename") == original, "%s's OriginalFilename is %r" % (name,
                                                                                          strings.get("OriginalFilename")))
        expect(fixed is not None and fixed.FileVersionMS == (parts[0] << 16 | parts[1]) and
               fixed.FileVersionLS == (parts[2] << 16), "%s's fixed file version is not %s" % (name, version))
    with open(os.path.join(top, "install.ps1"), encoding="utf-8") as f:
        script = f.read()
    want_arch = "win64" if arch == "x64" else "win32"
    expect("$PackageArch = '%s'" % want_arch in script, "install.ps1 does not know it is the %s package" % want_arch)
    print("ok %s: files, VERSIONINFO %s, machine" % (os.path.basename(package), version))
    return script


def run_windows(args):
    from wine_support import Wine
    pefile = load_pefile()
    wine = Wine(args.arch)
    work = tempfile.mkdtemp(prefix="kestrano-zip-")
    status = 0
    try:
        package, top, version = unpack_windows(args.build, args.arch, work)
        script = check_windows_package(pefile, package, top, version, args.arch)
        other = None
        if args.other:
            other_pkg, other_top, other_version = unpack_windows(args.other, "x86", os.path.join(work, "x86"))
            check_windows_package(pefile, other_pkg, other_top, other_version, "x86")
            other = other_top

        # The installation as install.ps1 lays it out, on drive C: of the
        # prefix, with a log folder whose name has a blank and no trailing
        # backslash.
        install_dir = os.path.join(wine.drive_c, "Program Files", "Kestrano-%s" % args.arch)
        log_dir = os.path.join(wine.drive_c, "Kestrano logs %s" % args.arch)
        shutil.rmtree(install_dir, ignore_errors=True)
        shutil.copytree(top, install_dir)
        os.makedirs(log_dir, exist_ok=True)
        if other:
            shutil.copy(os.path.join(other, "kestrano.dll"), os.path.join(install_dir, "x86-kestrano.dll"))
            shutil.copy(os.path.join(other, "kestrano-try.exe"), os.path.join(install_dir, "x86-kestrano-try.exe"))
        win_install = wine.windows_path(install_dir)
        win_log = wine.windows_path(log_dir)
        variables = {"InstallDir": win_install, "LogDir": win_log, "EventDll": win_install + "\\kestrano.dll"}

        own_view = "64" if args.arch == "x64" else "32"
        filter_views = [own_view] + (["32"] if other else [])
        native_view = "64"
        for key in {row[1] for row in registry_rows(script)}:
            for view in ("64", "32"):
                reg(wine, ["delete", "HKLM\\" + key, "/f", "/reg:" + view])
        expected = {}
        for views, key, name, kind, expression in registry_rows(script):
            value = evaluate(expression, variables)
            for view in (filter_views if views == "Filter" else [native_view]):
                data = str(value)
                r, out = reg(wine, ["add", "HKLM\\" + key, "/v", name, "/t", REG_KINDS[kind], "/d", data, "/f",
                                    "/reg:" + view])
                expect(r == 0, "reg add %s\\%s /reg:%s failed: %s" % (key, name, view, out))
                shown = "0x%x" % value if kind == "DWord" else data
                expected[(view, key, name)] = (REG_KINDS[kind], shown)
                if key.startswith("SYSTEM\\"):
                    # SYSTEM is one key for both views: 32-bit workers
                    # (and the Event Log) see the same values.
                    expected[("32", key, name)] = expected[("64", key, name)]
        for view in ("64", "32"):
            for key in {row[1] for row in registry_rows(script)}:
                got = query(wine, key, view)
                for name in {row[2] for row in registry_rows(script) if row[1] == key}:
                    want = expected.get((view, key, name))
                    expect(got.get(name) == want, "reg query HKLM\\%s /reg:%s: %s is %r, expected %r"
                           % (key, view, name, got.get(name), want))
        logpath = expected[(own_view, "SOFTWARE\\DRAVOMELKINS\\Kestrano", "logpath")][1]
        expect(logpath == win_log + "\\", "logpath %r has no trailing backslash" % logpath)
        print("ok install.ps1's registry values under Wine: views %s written, both read back" % filter_views)

        # The filter's own view of those values: kestrano-try.exe check of
        # the installation, and --version of the unpacked tool.
        iis = os.path.join(work, "iis.reg")
        with open(iis, "w", newline="\r\n") as f:
            f.write("Windows Registry Editor Version 5.00\n\n"
                    "[HKEY_LOCAL_MACHINE\\SYSTEM\\CurrentControlSet\\Services\\W3SVC\\Parameters]\n"
                    "\"MajorVersion\"=dword:0000000a\n")
        wine.import_registry(iis)
        tools = [(wine, os.path.join(install_dir, "kestrano-try.exe"))]
        if other:
            from wine_support import Wine as W
            wine32 = W("x86")
            wine32.import_registry(iis)
            tools.append((wine32, os.path.join(install_dir, "x86-kestrano-try.exe")))
        for runner, tool in tools:
            st, out, err, _ = runner.run(tool, ["--version"], debugstr=False)
            words = out.decode("utf-8", "replace").split()
            expect(st == 0 and words[:2] == ["kestrano-try", version],
                   "%s --version: exit %d, %r" % (os.path.basename(tool), st, out))
            st, out, err, _ = runner.run(tool, ["check"], debugstr=False)
            findings = out.decode("utf-8", "replace")
            expect(st == 0 and "error" not in findings and "warning" not in findings,
                   "%s check (%s): exit %d\n%s%s" % (os.path.basename(tool), runner.arch, st, findings, err))
            print("ok %s (%s): --version %s, check of the installation clean" % (os.path.basename(tool),
                                                                               runner.arch, version))

        # cmake --install of this build names a directory with a drive.
        prefix = os.path.join(work, "installed")
        r = subprocess.run(["cmake", "--install", args.build, "--prefix", prefix, "--component", "local"],
                           stdout=subprocess.PIPE, stderr=subprocess.STDOUT, timeout=120)
        expect(r.returncode == 0, "cmake --install failed: %s" % r.stdout.decode())
        with open(os.path.join(prefix, "kestrano.reg"), encoding="utf-8") as f:
            text = f.read()
        m = re.search(r'"inidir"="([^"]*)"', text)
        expect(m is not None and re.match(r"^[A-Za-z]:\\\\", m.group(1)),
               "cmake --install wrote an inidir without a drive: %r" % text)
        print("ok cmake --install writes inidir %s" % m.group(1))
    except Failure as e:
        print("FAIL %s" % e)
        status = 1
    finally:
        shutil.rmtree(work, ignore_errors=True)
    return status


# ------------------------------------------------------------------ shapes

# The commands the install scripts may call, each a pattern of the whole
# command as the script writes it (after `& `, for a program). These are
# the forms docs/iis.md lists: Windows PowerShell 5.1's own cmdlets,
# the WebAdministration module's, appcmd.exe, icacls.exe and the .NET
# registry class for both views.
SHAPES = [
    ("module", r"Import-Module WebAdministration"),
    ("core", r"Join-Path .+"),
    ("core", r"Split-Path \S+"),
    ("core", r"Test-Path (-LiteralPath )?\S+"),
    ("core", r"New-Item -ItemType Directory -Force -Path .+"),
    ("core", r"Copy-Item -LiteralPath (\$\w+|\(Join-Path \$\w+ \$\w+\)) -Destination (\$\w+|\(Join-Path \$\w+ \$\w+\))"
             r"( -Force)?"),
    ("core", r"Remove-Item -LiteralPath \S+( -Force)?"),
    ("core", r"Get-ChildItem (-LiteralPath )?\S+"),
    ("core", r"Write-Host .*"),
    ("core", r"Write-Warning .*"),
    ("core", r"Start-Sleep -Seconds \d+"),
    ("core", r"Out-Null"),
    ("core", r"ForEach-Object \{.*"),
    ("core", r"Where-Object \{.*"),
    ("core", r"Select-Object -Unique"),
    ("iis", r"Get-ChildItem IIS:\\AppPools"),
    ("iis", r'Get-Item "IIS:\\(AppPools|Sites)\\\$\w+"'),
    ("iis", r"Get-WebApplication -Site \$Site"),
    ("iis", r"Get-WebAppPoolState -Name \$\w+"),
    ("iis", r"Get-WebConfigurationProperty @where -Filter \"system\.webServer/isapiFilters/filter\[@name='[^']+'\]\" "
            r"-Name path"),
    ("iis", r"Add-WebConfigurationProperty @where -Filter 'system\.webServer/isapiFilters' -Name '\.' -Value \$\w+"),
    ("iis", r"Remove-WebConfigurationProperty @where -Filter 'system\.webServer/isapiFilters' -Name '\.' "
            r"-AtElement @\{ name = \$[\w.]+ \}"),
    ("appcmd", r'\$appcmd (recycle|stop|start) apppool "/apppool\.name:\$\w+"'),
    ("icacls", r'icacls\.exe \$\w+ /grant "\$\{identity\}:\(OI\)\(CI\)(RX|M)" /Q'),
    ("icacls", r"icacls\.exe \$\w+ /remove:g \$identity /Q"),
    ("tool", r"\$tool check"),
    ("registry", r"\[Microsoft\.Win32\.RegistryKey\]::OpenBaseKey\(\[Microsoft\.Win32\.RegistryHive\]::LocalMachine, "
                 r"\$\w+\)"),
    ("registry", r"\[Environment\]::Is64BitOperatingSystem"),
    ("registry", r"\[Microsoft\.Win32\.RegistryValueKind\]\$Row\.Kind"),
]

CMDLET = re.compile(r"(?<![\w$-])([A-Z][a-z]+-[A-Z][A-Za-z0-9]+)\b")
NATIVE = re.compile(r"&\s+([^|;{}()]+?)\s*(?:\||$|;|\}|\))")
STATIC = re.compile(r"\[[\w.]+\]::\w+(?:\([^()]*(?:\([^()]*\)[^()]*)*\))?|\[Microsoft\.Win32\.\w+\]\$\w+\.\w+")


def statements(text):
    """The script's code lines: comments, the comment-based help block and
    quoted texts of Write-Host set aside."""
    text = re.sub(r"<#.*?#>", "", text, flags=re.S)
    for line in text.splitlines():
        code = line.split(" #", 1)[0] if not line.lstrip().startswith("#") else ""
        if code.strip():
            yield code.strip()


def call_text(rest):
    """A call as far as it goes: to the end of its pipeline stage or of the
    bracket it stands in, quoted texts and its own brackets kept whole."""
    depth = 0
    quote = None
    for i, c in enumerate(rest):
        if quote:
            if c == quote:
                quote = None
        elif c in "'\"":
            quote = c
        elif c in "({":
            depth += 1
        elif c in ")}":
            if depth == 0:
                return rest[:i].rstrip()
            depth -= 1
        elif c in "|;" and depth == 0:
            return rest[:i].rstrip()
    return rest.rstrip()


def command_uses(text):
    """Every command the script calls: (kind, the text of the call)."""
    defined = set(re.findall(r"^function ([\w-]+)", text, re.M))
    uses = []
    for code in statements(text):
        for m in NATIVE.finditer(code):
            uses.append(("program", m.group(1).strip()))
        for m in STATIC.finditer(code):
            uses.append(("static", m.group(0)))
        for m in CMDLET.finditer(code):
            name = m.group(1)
            if name in defined or re.match(r"^(Kestrano|Registry)", name):
                continue
            if re.search(r"'[^']*%s[^']*'|\"[^\"]*%s[^\"]*\"" % (re.escape(name), re.escape(name)), code) and \
                    not code.startswith(name):
                continue  # inside a text
            uses.append(("cmdlet", call_text(code[m.start():])))
    return uses


def matches(use):
    kind, call = use
    for _, pattern in SHAPES:
        if re.fullmatch(pattern, call) or (kind == "cmdlet" and re.match(pattern + r"(\s|$)", call)):
            return True
    return False


def run_shapes(args):
    bad = []
    total = 0
    for path in args.script:
        with open(path, encoding="utf-8") as f:
            text = f.read()
        uses = command_uses(text)
        expect(uses, "%s: no command found" % path)
        total += len(uses)
        for use in uses:
            if not matches(use):
                bad.append("%s: %s %r" % (os.path.basename(path), use[0], use[1]))
    if bad:
        print("FAIL commands not among the documented shapes:\n  " + "\n  ".join(bad))
        return 1
    print("ok %d command uses of %s, each a documented shape" % (total, ", ".join(map(os.path.basename, args.script))))
    return 0


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    sub = parser.add_subparsers(dest="mode", required=True)
    p = sub.add_parser("linux")
    p.add_argument("--build", required=True)
    p = sub.add_parser("windows")
    p.add_argument("--build", required=True)
    p.add_argument("--arch", choices=["x64", "x86"], required=True)
    p.add_argument("--other")
    p = sub.add_parser("shapes")
    p.add_argument("--script", action="append", required=True)
    args = parser.parse_args()
    try:
        return {"linux": run_linux, "windows": run_windows, "shapes": run_shapes}[args.mode](args)
    except Failure as e:
        print("FAIL %s" % e)
        return 1


if __name__ == "__main__":
    sys.exit(main())
