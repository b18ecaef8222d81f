#!/usr/bin/env python3
"""Checks the layer order of the firmware tree from its #include lines.

Layers, top to bottom (README, Layer map): targets/tarvo/src, applications,
lib, targets/tarvo/{mivo_hal,fatfs,lwip}, core_libs; inside applications,
main, settings and debug over system over services. A file includes from
its own layer or below; the few upward or sideways crossings the design
needs go through a declared interface (a short list of headers) and only
from the modules named for it. No module includes another one's private
header (`*_i.h`), nor a header its module's orlume_module() calls do not
list under PUBLIC_HEADERS. Of host/, device code sees only the library
stand-ins and the host seam headers; the MCU models only from the HAL.

Prints every violation and exits 1 if there is one.
"""

import argparse
import os
import re
import sys

DEVICE_ROOTS = ["core_libs", "lib", "targets", "applications"]
SOURCE_SUFFIXES = (".c", ".cpp", ".h", ".hpp")

LAYER_OF_PREFIX = [
    ("targets/tarvo/src/", 5, "start-up"),
    ("applications/", 4, "applications"),
    ("lib/", 3, "lib"),
    ("targets/tarvo/mivo_hal/", 2, "platform"),
    ("targets/tarvo/fatfs/", 2, "platform"),
    ("targets/tarvo/lwip/", 2, "platform"),
    ("targets/tarvo/mongoose/", 2, "platform"),
    ("core_libs/", 1, "core"),
]

# The order inside applications/: the applications over the libraries of
# system/ (the menus' frame, the command line, the commands) over the
# services they all use.
APPLICATION_TIER_OF_PREFIX = [
    ("applications/main/", 3, "main applications"),
    ("applications/settings/", 3, "settings applications"),
    ("applications/debug/", 3, "debug applications"),
    ("applications/system/", 2, "system libraries"),
    ("applications/services/", 1, "services"),
]

# Files of one folder that form a module of their own (as lib/toolbox's
# CMakeLists.txt builds them into toolbox_storage).
MODULE_OVERRIDES = {
    "lib/toolbox/brightness_setting.cpp": "lib/toolbox_storage",
    "lib/toolbox/brightness_setting.h": "lib/toolbox_storage",
    "lib/toolbox/json_config.cpp": "lib/toolbox_storage",
    "lib/toolbox/json_config.h": "lib/toolbox_storage",
    "lib/toolbox/crc32_calc_file.cpp": "lib/toolbox_storage",
    "lib/toolbox/crc32_calc_file.h": "lib/toolbox_storage",
    "lib/toolbox/md5_calc.cpp": "lib/toolbox_storage",
    "lib/toolbox/md5_calc.h": "lib/toolbox_storage",
    "lib/toolbox/sha256_calc.cpp": "lib/toolbox_storage",
    "lib/toolbox/sha256_calc.h": "lib/toolbox_storage",
    "lib/toolbox/digest_calc_file_i.h": "lib/toolbox_storage",
    "lib/toolbox/path_create_dir.cpp": "lib/toolbox_storage",
    "lib/toolbox/path_create_dir.h": "lib/toolbox_storage",
}

# Declared crossings: interface name -> (headers it offers, modules that may use it).
STORAGE_CLIENTS = ["lib/toolbox_storage", "lib/lvgl_addons", "lib/settings_helpers", "lib/gui_modules",
                   "lib/tar", "lib/fetch", "lib/update_util", "targets/tarvo/mongoose"]
GUI_CLIENTS = ["lib/lvgl_addons", "lib/settings_helpers", "lib/gui_modules"]
INTERFACES = {
    "storage_client": (
        ["applications/services/storage/storage.h",
         "applications/services/storage/filesystem_api_defines.h"],
        STORAGE_CLIENTS),
    "gui_client": (["applications/services/gui/gui.h"], GUI_CLIENTS),
    "input_client": (["applications/services/input/input.h"], GUI_CLIENTS),
    "lottie_client": (["applications/services/lottie/lottie.h"], ["lib/gui_modules"]),
    # The countdown widget reads the time service's UTC.
    "sntp_client": (["applications/services/sntp/sntp.h"], ["lib/gui_modules"]),
    "mivo_hal_interface": (["targets/tarvo/mivo_hal/interface/"], ["core_libs/"]),
    # The row types of the generated application, hook and command tables.
    "norvane_applications": (["targets/tarvo/src/applications.h"],
                             ["applications/services/loader", "applications/system/cli_commands",
                              "applications/settings/settings_menu",
                              "applications/settings/debug_app_list"]),
}

# host/: library stand-ins every layer may use, the MCU models for the HAL,
# and nothing else (the seam's implementation lives there, its header not).
# Matched by leaf folder, wherever under host/ it sits.
HOST_LIBRARY_RE = re.compile(r"^host/(.+/)?(kernel|lvgl|fatfs|lwip|mongoose|tinyusb)/include/")
HOST_ONLY_NAMES = ["host_kernel.h", "host_mongoose.h"]
HOST_MCU_RE = re.compile(r"^host/(.+/)?mcu/include/")
HOST_MCU_USERS = ["targets/tarvo/mivo_hal/"]

INCLUDE_RE = re.compile(r'^\s*#\s*include\s+"([^"]+)"')
# <...> includes are checked when they name a header of host/ (the
# stand-ins are reached that way as the device's libraries would be).
ANGLE_RE = re.compile(r'^\s*#\s*include\s+<([^>]+)>')


MODULE_CALL_RE = re.compile(r"\borlume_module\s*\(")
MODULE_KEYWORDS = {"BARE_HEADERS", "SOURCES", "PUBLIC_HEADERS", "REQUIRES", "PRIV_REQUIRES", "SERVICE", "APPS",
                   "SETTINGS_DESCRIBE", "COMMANDS", "HOOKS"}


def public_headers(root, tops):
    """Folder -> the headers its orlume_module() calls list as public, for
    every folder whose CMakeLists.txt makes a module that way."""
    found = {}
    for top in tops:
        for dirpath, dirnames, filenames in os.walk(os.path.join(root, top)):
            dirnames[:] = sorted(d for d in dirnames if not d.startswith("."))
            if "CMakeLists.txt" not in filenames:
                continue
            with open(os.path.join(dirpath, "CMakeLists.txt"), encoding="utf-8") as f:
                text = "\n".join(line.split("#", 1)[0] for line in f)
            calls = list(MODULE_CALL_RE.finditer(text))
            if not calls:
                continue
            headers = set()
            for call in calls:
                depth, end = 1, call.end()
                while depth and end < len(text):
                    depth += {"(": 1, ")": -1}.get(text[end], 0)
                    end += 1
                keyword = None
                for token in text[call.end():end - 1].split()[1:]:
                    if token in MODULE_KEYWORDS:
                        keyword = token
                    elif keyword == "PUBLIC_HEADERS":
                        headers.add(token)
            found[os.path.relpath(dirpath, root)] = headers
    return found


def layer_of(path):
    for prefix, rank, name in LAYER_OF_PREFIX:
        if path.startswith(prefix):
            return rank, name
    return None, None


def application_tier_of(path):
    for prefix, tier, name in APPLICATION_TIER_OF_PREFIX:
        if path.startswith(prefix):
            return tier, name
    return None, None


def module_of(path):
    if path in MODULE_OVERRIDES:
        return MODULE_OVERRIDES[path]
    parts = path.split("/")
    if parts[0] == "applications":
        return "/".join(parts[:3])
    if parts[0] == "targets":
        return "/".join(parts[:3])
    if parts[0] == "core_libs":
        return "/".join(parts[:3]) if parts[2] != "mivo" else "/".join(parts[:4])
    if parts[0] in ("lib", "host"):
        if parts[1] in ("network",):
            return "/".join(parts[:3])
        return "/".join(parts[:2])
    return parts[0]


def walk(root, tops):
    files = []
    for top in tops:
        for dirpath, dirnames, filenames in os.walk(os.path.join(root, top)):
            dirnames[:] = sorted(d for d in dirnames if not d.startswith("."))
            for name in sorted(filenames):
                if name.endswith(SOURCE_SUFFIXES):
                    files.append(os.path.relpath(os.path.join(dirpath, name), root))
    return files


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--root", default=os.path.join(os.path.dirname(os.path.abspath(__file__)), ".."))
    args = parser.parse_args()
    root = os.path.normpath(args.root)

    device = walk(root, DEVICE_ROOTS)
    known = device + walk(root, ["host"])
    by_suffix = {}
    for path in known:
        parts = path.split("/")
        for i in range(len(parts)):
            by_suffix.setdefault("/".join(parts[i:]), []).append(path)

    exported = public_headers(root, DEVICE_ROOTS)
    violations = []
    for path in device:
        rank, _ = layer_of(path)
        module = module_of(path)
        with open(os.path.join(root, path), encoding="utf-8", errors="replace") as f:
            for number, line in enumerate(f, 1):
                m = INCLUDE_RE.match(line)
                angle = None if m else ANGLE_RE.match(line)
                if not m and not angle:
                    continue
                name = (m or angle).group(1)
                here = os.path.normpath(os.path.join(os.path.dirname(path), name))
                if angle:
                    targets = [t for t in by_suffix.get(name, [])
                               if t.startswith("host/") and t.endswith("/include/" + name)]
                elif here in known:
                    targets = [here]
                else:
                    targets = by_suffix.get(name, [])
                if not targets:
                    continue  # generated or outside the tree
                # An include the build resolves inside the includer's own
                # module or layer wins over a same-named header elsewhere.
                target = next((t for t in targets if module_of(t) == module), None)
                if target is None and len(targets) > 1:
                    violations.append(f"{path}:{number}: \"{name}\" is ambiguous ({', '.join(targets)});"
                                      " include it by its folder-qualified name")
                    continue
                target = target or targets[0]
                problem = check(path, module, rank, target, exported)
                if problem:
                    violations.append(f"{path}:{number}: includes {target}: {problem}")

    for v in violations:
        print(v)
    if violations:
        print(f"{len(violations)} layer violation(s)", file=sys.stderr)
        return 1
    print(f"layers: {len(device)} files checked, no violation")
    return 0


def check(path, module, rank, target, exported):
    target_module = module_of(target)
    if target_module == module:
        return None
    folder, name = os.path.split(target)
    if folder in exported and not path.startswith(folder + "/") and name not in exported[folder]:
        return "not among the PUBLIC_HEADERS of its module's orlume_module()"
    if target.startswith("host/"):
        if os.path.basename(target) in HOST_ONLY_NAMES:
            return "host-only header; go through a host seam"
        if HOST_LIBRARY_RE.match(target):
            return None
        if HOST_MCU_RE.match(target) and any(path.startswith(u) for u in HOST_MCU_USERS):
            return None
        return "host model; only a host seam may reach it"
    if os.path.basename(target).endswith("_i.h"):
        return "private header of another module"
    for name, (headers, users) in INTERFACES.items():
        if any(target == h or (h.endswith("/") and target.startswith(h)) for h in headers):
            if any(module == u or (u.endswith("/") and path.startswith(u)) for u in users):
                return None
    target_rank, target_layer = layer_of(target)
    if target_rank is None:
        return None
    if target_rank < rank:
        return None
    if target_rank == rank:
        # Same layer: the platform modules may use each other, so may libs
        # and applications of one tier.
        tier, _ = application_tier_of(path)
        target_tier, target_tier_name = application_tier_of(target)
        if tier is not None and target_tier is not None and target_tier > tier:
            return f"{target_tier_name} are not below this file's part of applications/"
        return None
    return f"{target_layer} is not below this file's layer, and no declared interface allows it"


if __name__ == "__main__":
    sys.exit(main())
