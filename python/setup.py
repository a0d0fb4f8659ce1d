# SPDX-License-Identifier: MIT
"""Builds the extension against the library's header and shared library.

DORVEX_INCLUDE names the folder of dorvex.h (default: ../include) and DORVEX_LIB the
folder of libdorvex.so (default: ../build); the extension finds the library there
at run time too (an rpath), so that a build tree's library works uninstalled.
"""
import os

from setuptools import Extension, setup

HERE = os.path.dirname(os.path.abspath(__file__))
INCLUDE = os.environ.get("DORVEX_INCLUDE", os.path.join(HERE, "..", "include"))
LIB = os.environ.get("DORVEX_LIB", os.path.join(HERE, "..", "build"))
INCLUDE = os.path.abspath(INCLUDE)
LIB = os.path.abspath(LIB)

setup(
    ext_modules=[
        Extension(
            "dorvex._dorvex",
            sources=["src/dorvex_module.c"],
            include_dirs=[INCLUDE],
            library_dirs=[LIB],
            libraries=["dorvex"],
            runtime_library_dirs=[LIB],
            extra_compile_args=["-std=c11", "-Wall", "-Wextra", "-Werror"],
        )
    ],
)
