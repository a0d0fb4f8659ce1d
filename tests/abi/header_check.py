#!/usr/bin/env python3
# SPDX-License-Identifier: MIT
"""Checks the public headers as a caller's compiler sees them.

  header_check.py SOURCE_DIR C_COMPILER CXX_COMPILER WORK_DIR

dorvex.h and dorvex_legacy.h compile clean in C99 and C++11/C++20 with -pedantic
-Wall -Wextra -Werror; every example builds with the C flags; and dorvex.h declares
nothing unprefixed: every macro it defines (gcc -E -dM, less those of <stddef.h> and
<stdint.h>) and every name it declares at file scope (functions, typedefs, struct
and enum tags, enum constants) starts with dorvex_ or DORVEX_.
"""
import glob
import os
import re
import subprocess
import sys

src, cc, cxx, work = sys.argv[1:5]
include = os.path.join(src, "include")
os.makedirs(work, exist_ok=True)
failures = []

C_FLAGS = ["-std=c99", "-pedantic", "-Wall", "-Wextra", "-Werror"]
CXX_FLAGS = [["-std=c++11", "-pedantic", "-Wall", "-Wextra", "-Werror"],
             ["-std=c++20", "-pedantic", "-Wall", "-Wextra", "-Werror"]]


def run(args, what):
    result = subprocess.run(args, capture_output=True, text=True)
    if result.returncode != 0:
        failures.append(what)
        sys.stderr.write(f"header_check: {what} failed:\n{result.stderr}\n")
    return result.stdout


def source(name, text):
    path = os.path.join(work, name)
    with open(path, "w") as f:
        f.write(text)
    return path


# Each header on its own, in C and in C++.
for header in ("dorvex.h", "dorvex_legacy.h"):
    c = source(f"{header}.c", f'#include "{header}"\nint main(void) {{ return 0; }}\n')
    run([cc, *C_FLAGS, "-I", include, "-fsyntax-only", c], f"{header} in C99")
    for flags in CXX_FLAGS:
        cpp = source(f"{header}.cpp", f'#include "{header}"\nint main() {{ return 0; }}\n')
        run([cxx, *flags, "-I", include, "-fsyntax-only", cpp], f"{header} in {flags[0]}")

# The init functions used from both languages, and a palette handed over uncast.
use = """#include "dorvex.h"
int main(void) {
    dorvex_image_info info = dorvex_image_info_init();
    dorvex_picture picture = dorvex_picture_init();
    dorvex_animation_options a = dorvex_animation_options_init();
    dorvex_frame_options f = dorvex_frame_options_init();
    dorvex_frame_info fi = dorvex_frame_info_init();
    dorvex_animation_info ai = dorvex_animation_info_init();
    dorvex_damage d = dorvex_damage_init();
    dorvex_rgba_picture rgba = dorvex_rgba_picture_init();
    dorvex_colour_options co = dorvex_colour_options_init();
    picture.palette = info.palette;
    a.global_palette = ai.global_palette;
    picture.palette = fi.palette;
    a.colour_options = &co;
    rgba.pixels = picture.palette;
    return (int)(d.size + f.size + rgba.size + (size_t)picture.palette + (size_t)a.global_palette) == 0;
}
"""
run([cc, *C_FLAGS, "-I", include, "-fsyntax-only", source("use.c", use)], "the init functions in C99")
for flags in CXX_FLAGS:
    run([cxx, *flags, "-I", include, "-fsyntax-only", source("use.cpp", use)],
        f"the init functions in {flags[0]}")

# Every example builds with the C flags.
for example in sorted(glob.glob(os.path.join(src, "examples", "*.c"))):
    run([cc, *C_FLAGS, "-I", include, "-fsyntax-only", example],
        f"examples/{os.path.basename(example)}")

# Macros: those of dorvex.h, less those the two system headers define.
system = source("system.c", "#include <stddef.h>\n#include <stdint.h>\n")
public = source("public.c", '#include "dorvex.h"\n')
def macros(path):
    out = run([cc, "-std=c99", "-I", include, "-E", "-dM", path], f"gcc -E -dM {path}")
    return {line.split()[1].split("(")[0] for line in out.splitlines() if line.startswith("#define ")}
names = sorted(macros(public) - macros(system))

# Declarations: the file-scope names of the part of the preprocessed text that comes
# from dorvex.h itself.
text = run([cc, "-std=c99", "-I", include, "-E", public], f"gcc -E {public}")
own = []
mine = False
for line in text.splitlines():
    marker = re.match(r'^# \d+ "([^"]+)"', line)
    if marker:
        mine = os.path.basename(marker.group(1)) == "dorvex.h"
        continue
    if mine:
        own.append(line)
tokens = re.findall(r"[A-Za-z_]\w*|\S", "\n".join(own))
KEYWORDS = {"typedef", "struct", "enum", "union", "static", "inline", "const", "extern",
            "void", "char", "short", "int", "long", "unsigned", "signed", "float", "double",
            "for", "return", "sizeof", "if", "else"}
# The types of <stddef.h> and <stdint.h> that the header uses.
SYSTEM_TYPES = {"size_t", "ptrdiff_t", "uint8_t", "uint16_t", "uint32_t", "uint64_t",
                "int8_t", "int16_t", "int32_t", "int64_t", "uintptr_t", "intptr_t"}
declared = set()
braces = 0       # depth of { }
parens = 0       # depth of ( ) at brace depth 0
enum_depth = []  # brace depths of enum bodies
expect_tag = False
for i, tok in enumerate(tokens):
    nxt = tokens[i + 1] if i + 1 < len(tokens) else ""
    prev = tokens[i - 1] if i > 0 else ""
    prev2 = tokens[i - 2] if i > 1 else ""
    if tok in ("struct", "enum", "union"):
        expect_tag = True
        if tok == "enum":
            enum_depth.append(braces + 1)
        continue
    if tok == "{":
        braces += 1
        expect_tag = False
        continue
    if tok == "}":
        if enum_depth and enum_depth[-1] == braces:
            enum_depth.pop()
        braces -= 1
        continue
    if braces == 0 and tok == "(":
        parens += 1
        continue
    if braces == 0 and tok == ")":
        parens -= 1
        continue
    if (not re.match(r"[A-Za-z_]", tok) or tok in KEYWORDS or tok.startswith("__") or
            tok in SYSTEM_TYPES):
        expect_tag = False
        continue
    if expect_tag:
        declared.add(tok)  # a struct or enum tag
        expect_tag = False
        if enum_depth and enum_depth[-1] == braces + 1 and nxt != "{":
            enum_depth.pop()  # "enum tag" used, not defined
        continue
    if enum_depth and enum_depth[-1] == braces and nxt in ("=", ",", "}"):
        declared.add(tok)  # an enum constant
    elif braces == 0 and parens == 0 and nxt in ("(", ";", ",", "[", "="):
        declared.add(tok)  # a function, a typedef or an object
    elif braces == 0 and parens == 1 and prev == "*" and prev2 == "(" and nxt == ")":
        declared.add(tok)  # a pointer-to-function typedef
names += sorted(declared)

unprefixed = [n for n in names if not (n.startswith("dorvex_") or n.startswith("DORVEX_"))]
if unprefixed:
    failures.append("unprefixed names")
    sys.stderr.write("header_check: dorvex.h declares unprefixed names: " + " ".join(unprefixed) + "\n")
if not declared or "dorvex_decoder_new" not in declared or "DORVEX_OK" not in declared:
    failures.append("the declaration scan")
    sys.stderr.write("header_check: the scan of dorvex.h's declarations found too little\n")

if failures:
    sys.exit(1)
print(f"header_check: {len(names)} names of dorvex.h, all prefixed; headers and examples clean")
