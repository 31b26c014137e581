"""tools/setup-debian and the README's commands that use it, run against
stand-ins for the system's tools: as root with no sudo, as a user with sudo,
and as a user without it, on a machine missing packages."""

import os
import re
import shutil
import stat
import subprocess
import tempfile
import unittest

ROOT = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
SETUP = os.path.join(ROOT, "tools", "setup-debian")

# Each stand-in notes its arguments in calls.log and exits 0; dpkg-query
# finds nothing installed; id says the user set by the case.
STAND_IN = """#!/bin/sh
echo "$(basename "$0") $*" >>"$CALLS"
"""
STAND_INS = {
    "apt-get": STAND_IN,
    "dpkg-query": STAND_IN + "exit 1\n",
    "cpack": STAND_IN + "touch quorvel_1.0.0_amd64.deb\n",
    "id": '#!/bin/sh\necho "$AS_UID"\n',
    "sudo": STAND_IN + 'exec "$@"\n',
}


def readme_command(starting):
    """The README's command line that starts with `starting`."""
    with open(os.path.join(ROOT, "README.md"), encoding="utf-8") as readme:
        for line in readme.read().splitlines():
            if line.startswith(starting):
                return re.sub(r"\s+#.*$", "", line)
    raise AssertionError("no command in the README starts with %r" % starting)


class SetupDebian(unittest.TestCase):
    def machine(self, uid, sudo):
        """A folder of stand-ins, the PATH that finds them first, and their log."""
        folder = tempfile.mkdtemp(prefix="setup-debian-")
        self.addCleanup(subprocess.run, ["rm", "-rf", folder])
        tools = os.path.join(folder, "bin")
        os.mkdir(tools)
        for name, script in STAND_INS.items():
            if name == "sudo" and not sudo:
                continue
            path = os.path.join(tools, name)
            with open(path, "w") as written:
                written.write(script)
            os.chmod(path, stat.S_IRWXU)
        # The tree as a checkout has it, and a build folder for cpack.
        subprocess.run(["cp", "-r", os.path.join(ROOT, "tools"), folder], check=True)
        os.mkdir(os.path.join(folder, "build"))
        # The stand-ins and the few real tools the commands use, nothing
        # else: no sudo but a stand-in's, whatever this machine has.
        system = os.path.join(folder, "system")
        os.mkdir(system)
        for program in ("sh", "dirname", "basename", "sed", "awk", "sort", "env", "touch", "cat"):
            os.symlink(shutil.which(program), os.path.join(system, program))
        env = {"PATH": tools + ":" + system, "CALLS": os.path.join(folder, "calls.log"),
               "AS_UID": str(uid), "HOME": folder}
        return folder, env

    def run_in(self, folder, env, command):
        run = subprocess.run([shutil.which("sh"), "-c", command], cwd=folder, env=env,
                             capture_output=True, text=True, timeout=60)
        try:
            with open(env["CALLS"]) as log:
                calls = log.read().splitlines()
        except FileNotFoundError:
            calls = []
        return run, calls

    def test_the_install_line_as_root_without_sudo_and_as_a_user_with_it(self):
        line = readme_command("tools/setup-debian package")
        for uid, sudo in ((0, False), (1000, True)):
            with self.subTest(uid=uid, sudo=sudo):
                folder, env = self.machine(uid, sudo)
                run, calls = self.run_in(folder, env, line)
                self.assertEqual(run.returncode, 0, run.stderr)
                installs = [call for call in calls if call.startswith("apt-get ")
                            and " install " in call]
                # The packages missing, then the package made, with its path.
                self.assertEqual(len(installs), 2, calls)
                self.assertTrue(installs[-1].endswith(
                    " install --no-install-recommends %s/build/quorvel_1.0.0_amd64.deb" % folder),
                    installs[-1])
                through_sudo = [call for call in calls if call.startswith("sudo ")]
                self.assertEqual(len(through_sudo), 3 if sudo else 0, calls)

    def test_without_root_or_sudo_it_says_how_to_go_on(self):
        for use in ("play", "test", "install build/quorvel_1.0.0_amd64.deb"):
            with self.subTest(use=use):
                folder, env = self.machine(1000, False)
                open(os.path.join(folder, "build", "quorvel_1.0.0_amd64.deb"), "w").close()
                run, calls = self.run_in(folder, env, "tools/setup-debian " + use)
                self.assertEqual(run.returncode, 1)
                self.assertEqual(run.stderr.count("\n"), 1, run.stderr)
                self.assertIn("su -c 'tools/setup-debian %s'" % use.replace(
                    "build/", "%s/build/" % folder), run.stderr)
                self.assertFalse([call for call in calls if call.startswith("apt-get")], calls)

    def test_nothing_is_installed_when_nothing_is_missing(self):
        folder, env = self.machine(1000, False)
        with open(os.path.join(folder, "bin", "dpkg-query"), "w") as written:
            written.write('#!/bin/sh\nprintf "ii "\n')
        run, calls = self.run_in(folder, env, "tools/setup-debian test")
        self.assertEqual(run.returncode, 0, run.stderr)
        self.assertIn("nothing is missing", run.stdout)
        self.assertFalse([call for call in calls if call.startswith("apt-get")], calls)

    def test_a_program_from_elsewhere_stands_for_its_package(self):
        # Debian's npm conflicts with a Node.js installed from elsewhere,
        # which brings its own npm: setup-debian must not ask for it.
        for has_npm in (True, False):
            with self.subTest(has_npm=has_npm):
                folder, env = self.machine(0, False)
                if has_npm:
                    npm = os.path.join(folder, "bin", "npm")
                    with open(npm, "w") as written:
                        written.write("#!/bin/sh\n")
                    os.chmod(npm, stat.S_IRWXU)
                run, calls = self.run_in(folder, env, "tools/setup-debian ci")
                self.assertEqual(run.returncode, 0, run.stderr)
                installs = [call for call in calls if call.startswith("apt-get ")
                            and " install " in call]
                self.assertEqual(len(installs), 1, calls)
                self.assertEqual(" npm " in installs[0] + " ", not has_npm, installs[0])


if __name__ == "__main__":
    unittest.main()
