"""What the seed_*faults.py scripts share: a scratch copy of the committed
tree (git archive HEAD, never the working tree), its build, a test program
run as a verdict, and one fault at a time written into the copy, built and
taken out again.  Each script keeps its own faults, tests and command line.
"""
import os
import subprocess
import sys
import tempfile


def run(cmd, cwd, timeout):
    return subprocess.run(cmd, cwd=cwd, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL, timeout=timeout).returncode


def fails(build, program, args=(), timeout=300):
    """True when the test program fails or does not finish in time."""
    try:
        return run([os.path.join(build, "tests", program)] + list(args), build, timeout) != 0
    except subprocess.TimeoutExpired:
        return True


class Scratch:
    """The copy in SCRATCH (folder when given, else sys.argv[1], else a new
    temporary folder named by prefix): src, the tree, made once, and build,
    its Debug build of targets with JOBS jobs (jobs when unset)."""

    def __init__(self, prefix, targets, jobs, timeout, folder=None):
        repo = subprocess.run(["git", "rev-parse", "--show-toplevel"], capture_output=True, text=True, check=True).stdout.strip()
        if folder is None:
            folder = sys.argv[1] if len(sys.argv) > 1 else tempfile.mkdtemp(prefix=prefix)
        self.folder = folder
        self.src, self.build = os.path.join(self.folder, "src"), os.path.join(self.folder, "build")
        self.targets = ["--target"] + list(targets)
        self.jobs = os.environ.get("JOBS", jobs)
        self.timeout = timeout
        if not os.path.isdir(self.src):
            os.makedirs(self.src)
            archive = subprocess.run(["git", "archive", "HEAD"], cwd=repo, capture_output=True, check=True).stdout
            subprocess.run(["tar", "-x", "-C", self.src], input=archive, check=True)
        if run(["cmake", "-S", self.src, "-B", self.build, "-DCMAKE_BUILD_TYPE=Debug"], self.folder, timeout) != 0 or \
                not self.rebuild():
            sys.exit("the unchanged tree does not build")

    def rebuild(self):
        return run(["cmake", "--build", self.build, "-j", self.jobs] + self.targets, self.folder, self.timeout) == 0

    def with_fault(self, name, path, old, new, verdict):
        """verdict() on the tree with old replaced by new in path, which is
        then restored.  A fault whose text is not there once exactly, or
        that does not compile, is an error of the script's list."""
        full = os.path.join(self.src, path)
        text = open(full).read()
        if text.count(old) != 1:
            sys.exit("%s: the fault's text is in %s %d times: %r" % (name, path, text.count(old), old))
        try:
            open(full, "w").write(text.replace(old, new))
            if not self.rebuild():
                sys.exit("%s: the fault does not compile: %r" % (name, new))
            return verdict()
        finally:
            open(full, "w").write(text)
