"""scripts/lint.sh on a small project of its own: what it lints without
LINT_FULL is what differs from the tree that last passed (or, in a fresh
clone, from the upstream commit), with the sources that include a changed
header or a header generated from a changed file; a failing run does not count
as passed; a change to the lint settings, or LINT_FULL=1, lints everything."""

import os
import re
import shutil
import subprocess
import tempfile
import unittest

SOURCE_DIR = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..")
LINT = os.path.join(SOURCE_DIR, "scripts", "lint.sh")

CLANG_TIDY = """Checks: '-*,modernize-use-nullptr'
WarningsAsErrors: '*'
HeaderFilterRegex: '/src/'
"""
# b.cpp reads a header generated from src/page.js: with "int*" there, its
# `return 0;` is a finding.
CMAKELISTS = """cmake_minimum_required(VERSION 3.25)
project(fixture CXX)
set(CMAKE_EXPORT_COMPILE_COMMANDS ON)
add_custom_command(OUTPUT ${CMAKE_BINARY_DIR}/gen/page.h
  COMMAND ${CMAKE_COMMAND} -E make_directory ${CMAKE_BINARY_DIR}/gen
  COMMAND sh ${CMAKE_SOURCE_DIR}/gen.sh ${CMAKE_SOURCE_DIR}/src/page.js ${CMAKE_BINARY_DIR}/gen/page.h
  DEPENDS ${CMAKE_SOURCE_DIR}/gen.sh ${CMAKE_SOURCE_DIR}/src/page.js VERBATIM)
add_library(fixture STATIC src/a.cpp src/b.cpp ${CMAKE_BINARY_DIR}/gen/page.h)
target_include_directories(fixture PRIVATE ${CMAKE_BINARY_DIR}/gen)
"""
FILES = {
    ".gitignore": "build/\n",
    ".clang-tidy": CLANG_TIDY,
    "CMakeLists.txt": CMAKELISTS,
    "gen.sh": 'printf \'using page_type = %s;\\n\' "$(cat "$1")" >"$2"\n',
    "src/a.h": "inline int* a_pointer() { return nullptr; }\n",
    "src/a.cpp": '#include "a.h"\nint* a() { return a_pointer(); }\n',
    "src/b.cpp": '#include "page.h"\npage_type b() { return 0; }\n',
    "src/page.js": "int\n",
}
# What modernize-use-nullptr reports, in the file that holds it.
FINDING = re.compile(r"^(/\S+?):\d+:\d+: error: use nullptr", re.M)
GIT_ENV = {"GIT_AUTHOR_NAME": "t", "GIT_AUTHOR_EMAIL": "t@example.org", "GIT_COMMITTER_NAME": "t",
           "GIT_COMMITTER_EMAIL": "t@example.org", "GIT_CONFIG_GLOBAL": "/dev/null", "GIT_CONFIG_NOSYSTEM": "1"}


class Project:
    """A git repository with the fixture's sources, this checkout's lint.sh and a build tree."""

    def __init__(self, path, files=None, clone_of=None):
        self.path = path
        self.env = dict(os.environ, **GIT_ENV)
        self.env.pop("LINT_FULL", None)
        if clone_of:
            self.git("clone", "-q", clone_of.path, path, cwd=os.path.dirname(path))
        else:
            os.makedirs(path)
            self.git("init", "-q", "-b", "main")
            for name, text in files.items():
                self.write(name, text)
            os.makedirs(os.path.join(path, "scripts"))
            shutil.copy(LINT, os.path.join(path, "scripts/lint.sh"))
            os.chmod(os.path.join(path, "scripts/lint.sh"), 0o755)
            self.commit("fixture")
        self.build = os.path.join(path, "build")
        self.run("cmake", "-S", path, "-B", self.build, "-G", "Ninja")
        self.make()

    def run(self, *argv, cwd=None, env=None):
        done = subprocess.run(list(argv), cwd=cwd or self.path, env=env or self.env, capture_output=True,
                              text=True, timeout=300)
        if done.returncode != 0:
            raise AssertionError(f"{argv} failed:\n{done.stdout}{done.stderr}")
        return done

    def git(self, *argv, cwd=None):
        return self.run("git", *argv, cwd=cwd)

    def write(self, name, text):
        os.makedirs(os.path.dirname(os.path.join(self.path, name)), exist_ok=True)
        with open(os.path.join(self.path, name), "w") as handle:
            handle.write(text)

    def commit(self, message):
        self.git("add", "-A")
        self.git("commit", "-q", "-m", message)

    def make(self):
        self.run("cmake", "--build", self.build)

    def lint(self, **env):
        """Exit status, the first line lint.sh prints, and the files of the findings (relative)."""
        done = subprocess.run([os.path.join(self.path, "scripts/lint.sh"), "build"], cwd=self.path,
                              env=dict(self.env, LINT_JOBS="2", **env), capture_output=True, text=True, timeout=300)
        out = done.stdout + done.stderr
        first = next((line for line in out.splitlines() if line.startswith("lint: ")), "")
        found = sorted({os.path.relpath(path, self.path) for path in FINDING.findall(out)})
        return done.returncode, first, found


class LintSelection(unittest.TestCase):
    def setUp(self):
        for tool in ("clang-tidy-19", "run-clang-tidy-19", "cmake", "ninja", "git"):
            if shutil.which(tool) is None:
                self.fail(f"{tool} is missing")
        self.tmp = tempfile.mkdtemp(prefix="quillmet-lint-")
        self.addCleanup(shutil.rmtree, self.tmp, ignore_errors=True)
        self.project = Project(os.path.join(self.tmp, "origin"), FILES)

    def test_after_a_pass_only_what_differs_and_what_reads_it_is_linted(self):
        p = self.project
        # No record and no upstream: everything, and the pass is recorded.
        self.assertEqual(p.lint(), (0, "lint: every source", []))
        self.assertEqual(p.lint(), (0, "lint: no source differs from " + self.record(), []))

        # Each change in the work tree, committed or not: (files written, what lint.sh must
        # report as found). A header reaches the source that includes it, a page script the
        # source that includes the header made from it, a new file counts untracked.
        cases = [
            ({"src/a.h": "inline int* a_pointer() { return 0; }\n"}, ["src/a.h"]),
            ({"src/page.js": "int*\n"}, ["src/b.cpp"]),
            ({"src/c.h": "inline int* c() { return 0; }\n",
              "src/a.cpp": '#include "a.h"\n#include "c.h"\nint* a() { return a_pointer(); }\n'}, ["src/c.h"]),
        ]
        for files, found in cases:
            with self.subTest(files=sorted(files)):
                saved = {name: self.read(name) for name in files}
                for name, text in files.items():
                    p.write(name, text)
                p.make()
                status, first, reported = p.lint()
                self.assertNotEqual(status, 0)
                self.assertEqual(first, "lint: 1 sources that differ from " + self.record() + " or read what does")
                self.assertEqual(reported, found)
                # A run that failed is not the new record: the next one finds the same.
                self.assertEqual(p.lint()[1:], (first, found))
                for name, text in saved.items():
                    if text is None:
                        os.remove(os.path.join(p.path, name))
                    else:
                        p.write(name, text)
                p.make()
                self.assertEqual(p.lint()[0], 0)

        # Committed and passed: the commit is the new record.
        p.write("src/a.cpp", '#include "a.h"\nint* a() { return a_pointer() ? a_pointer() : nullptr; }\n')
        p.commit("a")
        p.make()
        before = self.record()
        self.assertEqual(p.lint()[:2], (0, f"lint: 1 sources that differ from {before} or read what does"))
        self.assertNotEqual(self.record(), before)
        self.assertEqual(p.lint()[:2], (0, "lint: no source differs from " + self.record()))

    def test_a_fresh_clone_counts_its_upstream_as_passed(self):
        origin = self.project
        # A finding already upstream: a fresh clone trusts the upstream commit and does
        # not look at it, except when told to lint everything or when the settings change.
        origin.write("src/page.js", "int*\n")
        origin.commit("upstream")
        clone = Project(os.path.join(self.tmp, "clone"), clone_of=origin)
        upstream = clone.git("rev-parse", "HEAD").stdout.strip()
        self.assertEqual(clone.lint(), (0, f"lint: no source differs from {upstream}", []))
        # A commit of the clone's own is linted, though a record exists now.
        clone.write("src/a.h", "inline int* a_pointer() { return 0; }\n")
        clone.commit("own")
        clone.make()
        status, first, found = clone.lint()
        self.assertEqual((status, found), (1, ["src/a.h"]))
        self.assertEqual(first, f"lint: 1 sources that differ from {self.record(clone)} or read what does")
        self.assertEqual(clone.lint(LINT_FULL="1"), (1, "lint: every source", ["src/a.h", "src/b.cpp"]))
        clone.write(".clang-tidy", CLANG_TIDY + "# another setting\n")
        self.assertEqual(clone.lint(), (1, "lint: every source (the lint settings or the build changed since "
                                        f"{self.record(clone)})", ["src/a.h", "src/b.cpp"]))

    def read(self, name):
        path = os.path.join(self.project.path, name)
        if not os.path.exists(path):
            return None
        with open(path) as handle:
            return handle.read()

    def record(self, project=None):
        with open(os.path.join((project or self.project).build, "lint-passed")) as handle:
            return handle.read().split()[0]


if __name__ == "__main__":
    unittest.main(verbosity=2)
