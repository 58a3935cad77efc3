"""Runs scripts/demo (on free ports, in a temporary directory, with the
build under test) and reads the addresses it prints."""

import os
import re
import signal
import subprocess
import tempfile
import time

import e2e_support as e2e


class Demo:
    def __init__(self, workdir, large_mb=16):
        e2e.require(e2e.BUILD_DIR, "the build directory")
        self.dir = os.path.join(workdir, "demo")
        self.out_path = os.path.join(workdir, "demo.out")
        env = dict(os.environ,
                   KESTRANO_DEMO_BUILD=e2e.BUILD_DIR,
                   KESTRANO_DEMO_DIR=self.dir,
                   KESTRANO_DEMO_PORT="0",
                   KESTRANO_DEMO_FOREIGN_PORT="0",
                   KESTRANO_DEMO_SECURE_PORT="0",
                   KESTRANO_DEMO_LARGE_MB=str(large_mb),
                   KESTRANO_RUNTIME_DIR=tempfile.mkdtemp(prefix="kestrano-runtime-", dir=workdir))
        with open(self.out_path, "wb") as out:
            # A session of its own, so that a cleanup can end the script and
            # both of its hosts together.
            self.proc = subprocess.Popen([os.path.join(e2e.SOURCE_DIR, "scripts", "demo")], stdout=out,
                                         stderr=subprocess.STDOUT, stdin=subprocess.DEVNULL, env=env,
                                         start_new_session=True)
        deadline = time.monotonic() + 60
        while time.monotonic() < deadline:
            text = self.output()
            if "Ctrl-C stops both hosts." in text:
                break
            if self.proc.poll() is not None:
                raise AssertionError("scripts/demo ended (%d):\n%s" % (self.proc.returncode, text))
            time.sleep(0.05)
        else:
            raise AssertionError("scripts/demo did not start:\n" + self.output())
        text = self.output()
        self.site_url = self._line(text, r"the gallery, through the filter:\s+(\S+)/")
        self.foreign_page = self._line(text, r"a foreign site that hotlinks it:\s+(\S+)")
        self.secure_url = self._line(text, r"the gallery over https:\s+(\S+)/")
        self.no_referrer_page = self._line(text, r"the same, sending no referer:\s+(\S+)")
        self.foreign_secure_page = self._line(text, r"the same, hotlinking over https:\s+(\S+)")
        self.corp_page = self._line(text, r"pictures the browser refuses:\s+(\S+)")
        self.download_page = self._line(text, r"a signed download:\s+(\S+)")
        self.large_file = self._line(text, r"the large file \(one at a time\):\s+(\S+)")
        self.log_path = self._line(text, r"the log \(written[^)]*\):\s+(\S+)")

    def output(self):
        with open(self.out_path, "r", errors="replace") as f:
            return f.read()

    @staticmethod
    def _line(text, pattern):
        match = re.search(pattern, text)
        if not match:
            raise AssertionError("scripts/demo did not print %r:\n%s" % (pattern, text))
        return match.group(1)

    def stop(self, sig=signal.SIGTERM, group=False):
        """Ctrl-C's way out: the script stops both hosts and reports. The
        signal goes to the script alone, or to its whole process group as a
        terminal's Ctrl-C does."""
        if group:
            os.killpg(self.proc.pid, sig)
        else:
            self.proc.send_signal(sig)
        self.proc.wait(timeout=60)
        return self.proc.returncode

    def kill(self):
        if self.proc.poll() is None or self._group_alive():
            try:
                os.killpg(self.proc.pid, signal.SIGKILL)
            except ProcessLookupError:
                pass
            self.proc.wait()

    def _group_alive(self):
        try:
            os.killpg(self.proc.pid, 0)
            return True
        except ProcessLookupError:
            return False


def start_demo(workdir, **kwargs):
    return Demo(workdir, **kwargs)
